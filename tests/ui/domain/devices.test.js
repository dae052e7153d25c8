import assert from "node:assert/strict";
import { test } from "node:test";
import { applyObservation, enrollmentRequest } from "../../../ui/domain/devices.js";
import { device, SCALE_ADDRESS } from "./support.js";

const reading = { receivedAt: "2024-05-17T07:30:00.000Z", address: SCALE_ADDRESS, serviceUuid: "0x181D", weight: 70, unit: "kg", stable: true, advertisementType: "Gatt", localName: null };

test("a registration request checks the address, the name and its uniqueness", () => {
  const session = { devices: [device(SCALE_ADDRESS, "Salle de bain")] };
  assert.deepEqual(enrollmentRequest(session, { address: "0c:1a:11:00:00:01", name: "  Cuisine " }), { address: "0C:1A:11:00:00:01", name: "Cuisine" });
  assert.deepEqual(enrollmentRequest(session, { address: SCALE_ADDRESS, name: "salle de  bain" }), { address: SCALE_ADDRESS, name: "salle de  bain" }, "its own name");
  const refusals = [
    [{ address: "0C1A11000001", name: "X" }, "Identifiant Bluetooth invalide."],
    [{ name: "Salle-de-bain" }, "Ce nom d’appareil est déjà utilisé."],
    [{ name: "lpt²" }, "Nom d’appareil invalide. Utilise des lettres, chiffres, espaces, tirets ou underscores."],
    [{}, "Nom d’appareil invalide. Utilise des lettres, chiffres, espaces, tirets ou underscores."],
  ];
  for (const [request, message] of refusals) assert.throws(() => enrollmentRequest(session, request), { message }, JSON.stringify(request));
});

test("every line of a registered scale keeps its block current, and a line that tells nothing new changes nothing", () => {
  const known = device();
  const session = { devices: [known] };
  const metadata = { localName: "MIBFS", companyIds: ["0x0157"] };
  assert.equal(applyObservation(session, null, { event: reading }, () => metadata), undefined, "not a registration");
  const [updated] = session.devices;
  assert.notEqual(updated, known);
  assert.equal(updated.name, "Balance");
  assert.ok(updated.updatedAt);
  assert.deepEqual(
    [updated.bluetooth.serviceUuid, updated.bluetooth.advertisementType, updated.bluetooth.localName, updated.bluetooth.model],
    ["0x181D", "Gatt", "MIBFS", "XMTZC05HM"],
  );
  const devices = session.devices;
  applyObservation(session, null, { event: reading }, () => metadata);
  assert.equal(session.devices, devices);

  const renamed = applyObservation(session, { address: SCALE_ADDRESS, name: "Cuisine" }, { event: reading }, () => metadata);
  assert.equal(renamed.name, "Cuisine", "registering a known scale renames it at its next weighing");
  assert.equal(renamed.uuid, known.uuid);
});

test("a registration without address takes the first weighing of an unregistered scale, never one without weight", () => {
  const session = { devices: [] };
  const request = { name: "Balance" };
  assert.equal(applyObservation(session, request, { metadata: { address: SCALE_ADDRESS, localName: "X" } }), undefined);
  assert.equal(applyObservation(session, request, { event: { ...reading, weight: 0 } }), undefined);
  const registered = applyObservation(session, request, { event: reading });
  assert.deepEqual(session.devices, [registered]);
  assert.equal(registered.registeredAt, reading.receivedAt);
  assert.equal(registered.bluetooth.service, "Weight Scale Service");
});
