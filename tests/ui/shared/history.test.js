import assert from "node:assert/strict";
import { test } from "node:test";
import { historyRecord, kg, receptionRecord } from "../../../ui/shared/history.js";

const reading = {
  receivedAt: "2024-05-17T07:30:00.000Z",
  address: "A4:C1:38:12:AB:34",
  serviceUuid: "0x181B",
  rssi: -71,
  hex: "0222e8070511071e00f401a438",
  weight: 72.5,
  unit: "kg",
  impedanceOhms: 500,
  stable: true,
  removed: false,
  scaleTime: "2024-05-17T07:30:00",
};
const profile = { uuid: "6f0c4f1e-1b7a-4c39-9a53-4f3c2d8d1e11", name: "Alice", sex: "F", heightCm: 165, birthDate: "1990-05-18" };
const scale = { uuid: "d2b7c1aa-2f4e-4a40-8c61-2b0f1f0e9a55", name: "Balance", bluetooth: { address: reading.address, model: "XMTZC05HM" } };

test("a weigh-in from a scale reading: profile at that date, thirteen methods, reception data", () => {
  const record = historyRecord(reading, profile, scale);
  assert.deepEqual(Object.keys(record), ["uuid", "receivedAt", "createdAt", "profile", "device", "measures", "calculations", "reception"]);
  assert.equal(record.createdAt, reading.receivedAt);
  assert.deepEqual(record.profile, {
    uuid: profile.uuid,
    name: "Alice",
    sex: "F",
    age: 33, // the day before the 34th birthday
    ageAtWeighIn: 33,
    heightCm: 165,
    birthDate: "1990-05-18",
  });
  assert.equal(record.device, scale);
  assert.deepEqual(record.measures, { weight: 72.5, unit: "kg", impedanceOhms: 500 });
  assert.deepEqual(Object.keys(record.calculations), ["IMC", "Mi", "Sun*", "Jan*", "D60*", "Deu", "CUN", "Wat", "HW", "MSJ", "HB", "Owe", "Cun*"]);
  assert.deepEqual(record.reception, {
    raw: { hex: reading.hex },
    bluetooth: { serviceUuid: "0x181B", service: "Body Composition Service", address: reading.address, rssiDbm: -71 },
    scale: { stable: true, removed: false, scaleTime: "2024-05-17T07:30:00" },
  });
});

test("the reception record fills the flags a reading lacks from its bytes", () => {
  const bare = { receivedAt: reading.receivedAt, address: reading.address, hex: reading.hex, scaleUserId: 3, protocol: "xiaomi-weight" };
  assert.deepEqual(receptionRecord(bare), {
    raw: { hex: reading.hex },
    bluetooth: { serviceUuid: "0x181B", service: "Body Composition Service", address: reading.address, rssiDbm: null, protocol: "xiaomi-weight" },
    scale: { stable: true, removed: false, scaleTime: "2024-05-17T07:30:00", userId: 3 },
  });
  assert.deepEqual(receptionRecord({ address: null }).raw, null);
  assert.equal(receptionRecord({ address: null }).bluetooth.serviceUuid, null);
});

test("a manual weigh-in has no reception, and a fat percentage of the scale is kept with the measures", (t) => {
  t.mock.timers.enable({ apis: ["Date"], now: Date.parse("2024-06-01T12:00:00.000Z") });
  const manual = historyRecord({ receivedAt: "2024-05-30T08:00:00.000Z", weight: 150, unit: "lb", impedanceOhms: null, fatPercent: 25 }, null, { source: "manual" });
  assert.equal(manual.createdAt, "2024-06-01T12:00:00.000Z");
  assert.equal(manual.reception, null);
  assert.equal(manual.calculations, null);
  assert.equal(manual.profile, null);
  assert.deepEqual(manual.measures, { weight: 150, unit: "lb", impedanceOhms: null, fatPercent: 25 });
  const scaleFat = historyRecord({ ...reading, deviceMetrics: { fatPercent: 30, bmi: 26 } }, null, null);
  assert.deepEqual(scaleFat.measures, { weight: 72.5, unit: "kg", impedanceOhms: 500, fatPercent: 30, deviceMetrics: { fatPercent: 30, bmi: 26 } });
  assert.equal(kg(manual), 150 * 0.45359237);
  assert.equal(kg({ weight: 70, unit: "kg" }), 70);
});
