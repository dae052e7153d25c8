import assert from "node:assert/strict";
import { test } from "node:test";
import { measurementKey, measurementSlot, upgradeIdentities, upgradeMeasurement } from "../../../ui/domain/identities.js";

const alice = { uuid: "6f0c4f1e-1b7a-4c39-9a53-4f3c2d8d1e11", name: "Éloïse", sex: "F", heightCm: 165, age: 30 };
const address = "A4:C1:38:12:AB:34";

test("one profile at one millisecond is one slot, whatever the weights; a name finds its profile", () => {
  const a = { profile: { uuid: alice.uuid, name: "Éloïse" }, receivedAt: "2024-01-01T10:00:00.000Z", measures: { weight: 60 } };
  const b = { profile: { name: "eloise" }, receivedAt: "2024-01-01T11:00:00+01:00", measures: { weight: 61 } };
  assert.equal(measurementSlot(a, [alice]), measurementSlot(b, [alice]));
  assert.notEqual(measurementSlot(b, []), measurementSlot(a, []), "without the profile the name key stands alone");
  assert.notEqual(measurementSlot({ ...a, receivedAt: "2024-01-01T10:00:00.001Z" }, [alice]), measurementSlot(a, [alice]));
  assert.notEqual(measurementKey(a), measurementKey(b), "the content key sees the weights");
});

test("upgrading a weigh-in: the same object when it needs nothing, else identifiers and a normalised creation date", () => {
  const upgraded = {
    uuid: "e1c4d4b0-5b6f-4a37-9a53-0d1e2f3a4b5c",
    receivedAt: "2024-01-01T10:00:00.000Z",
    createdAt: "2024-01-01T10:00:00.000Z",
    profile: { uuid: alice.uuid, name: "Éloïse" },
    device: { source: "manual", uuid: null },
    measures: { weight: 60, unit: "kg", impedanceOhms: null },
  };
  assert.equal(upgradeMeasurement(upgraded, "other", "other"), upgraded);

  const older = {
    receivedAt: "2024-01-01T11:00:00+01:00",
    profileUuid: alice.uuid,
    updatedAt: "2024-02-01T00:00:00.000Z",
    profile: { name: "Éloïse" },
    device: { source: "manual" },
    measures: { weight: 60, unit: "kg" },
  };
  const result = upgradeMeasurement(older, undefined, undefined, "f0f0f0f0-0000-4000-8000-000000000000");
  assert.deepEqual(result, {
    receivedAt: "2024-01-01T11:00:00+01:00",
    profile: { name: "Éloïse", uuid: alice.uuid },
    device: { source: "manual", uuid: null },
    measures: { weight: 60, unit: "kg" },
    uuid: "f0f0f0f0-0000-4000-8000-000000000000",
    createdAt: "2024-01-01T10:00:00.000Z",
  });
});

test("a weigh-in with a fat percentage but no impedance gets an estimated one on upgrade", () => {
  const record = {
    uuid: "e1c4d4b0-5b6f-4a37-9a53-0d1e2f3a4b5c",
    receivedAt: "2024-01-01T10:00:00.000Z",
    createdAt: "2024-01-01T10:00:00.000Z",
    profile: { uuid: alice.uuid, name: "Éloïse", sex: "F", heightCm: 165, age: 30, ageAtWeighIn: 30 },
    device: { source: "manual", uuid: null },
    measures: { weight: 60, unit: "kg", impedanceOhms: null, fatPercent: 27 },
    calculations: null,
  };
  const upgraded = upgradeMeasurement(record);
  assert.notEqual(upgraded, record);
  assert.ok(upgraded.calculations.impedanceOhms > 0);
  assert.equal(upgradeMeasurement(upgraded), upgraded, "once estimated it stays");
});

test("a session of older records gains identifiers and links; an upgraded one passes through unchanged", () => {
  const measurement = { receivedAt: "2024-01-01T10:00:00.000Z", profile: { name: "éloïse" }, reception: { bluetooth: { address }, raw: { hex: "ab" } }, measures: { weight: 60, unit: "kg", impedanceOhms: 500 } };
  const session = {
    profiles: [{ name: "Éloïse", sex: "F", heightCm: 165, age: 30 }],
    devices: [{ name: "Balance", registeredAt: "2023-12-01T00:00:00Z", bluetooth: { address } }],
    measurements: [measurement],
    pending: [],
    notifications: [
      // A deletion notice holding a copy of the stored weigh-in, without identifier.
      { id: "n1", type: "measurement", action: "deleted", record: { ...measurement } },
      // The receipt of that weigh-in, in its older form.
      { id: "n2", type: "pending", record: { event: { receivedAt: measurement.receivedAt, address, weight: 60, unit: "kg", hex: "ab" }, device: null } },
      { id: "n3", type: "info", text: "x" },
    ],
  };
  upgradeIdentities(session);
  const [profile] = session.profiles;
  const [device] = session.devices;
  const [record] = session.measurements;
  assert.equal(device.createdAt, "2023-12-01T00:00:00.000Z");
  assert.equal(record.profile.uuid, profile.uuid);
  assert.equal(record.device.uuid, device.uuid);
  assert.equal(session.notifications[0].record.uuid, record.uuid, "the copy found its weigh-in by content");
  assert.deepEqual(
    (({ pendingId, deviceUuid, profileUuid, measurementUuid, text }) => ({ pendingId, deviceUuid, profileUuid, measurementUuid, text }))(session.notifications[1]),
    { pendingId: "n2", deviceUuid: device.uuid, profileUuid: profile.uuid, measurementUuid: record.uuid, text: "uvo-i18n:diagnostic.weighInRecorded" },
  );
  assert.equal(session.notifications[1].record.bluetoothMetadata, null);

  const arrays = ["profiles", "devices", "measurements", "pending", "notifications"].map((key) => session[key]);
  upgradeIdentities(session);
  assert.deepEqual(
    ["profiles", "devices", "measurements", "pending", "notifications"].map((key, i) => session[key] === arrays[i]),
    [true, true, true, true, true],
  );
});
