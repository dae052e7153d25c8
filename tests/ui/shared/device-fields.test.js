import assert from "node:assert/strict";
import { test } from "node:test";
import { bluetoothCompanies } from "../../../ui/shared/bluetooth-companies.js";
import { buildDevice, deviceFileKey, mergeDeviceMetadata, normalizeName, parseDeviceMetadata } from "../../../ui/shared/device-fields.js";
import { macManufacturer } from "../../../ui/shared/mac-manufacturer.js";
import { loadAllMacPrefixes } from "../../../ui/shared/mac-prefixes.js";

await loadAllMacPrefixes();

const NAME_ERROR = "Nom d’appareil invalide. Utilise des lettres, chiffres, espaces, tirets ou underscores.";
const SCALE = "A4:C1:38:12:AB:34";

test("device names", () => {
  for (const [name, expected] of [
    ["  Balance de Léa ", "Balance de Léa"],
    ["Cafe\u0301_2-b", "Café_2-b"],
    ["Весы " + "ж".repeat(59), "Весы " + "ж".repeat(59)],
    ["9" + "a".repeat(63), "9" + "a".repeat(63)],
    ["COM10", "COM10"],
  ]) {
    assert.equal(normalizeName(name), expected);
  }
  for (const name of ["COM1", "lpt²", "con", "Nul", "   ", "", "a".repeat(65), "_balance", "-b", "a/b", "a.b", null]) {
    assert.throws(() => normalizeName(name), { message: NAME_ERROR }, String(name));
  }
  assert.equal(deviceFileKey("  Balance   de Léa "), "balance-de-lea");
});

test("parseDeviceMetadata reads META lines", () => {
  assert.deepEqual(parseDeviceMetadata("META A4C13812AB34 TUlCRlM= 0157"), { address: SCALE, localName: "MIBFS", companyIds: ["0x0157"] });
  assert.deepEqual(parseDeviceMetadata("meta a4c13812ab34  1234,00ff,00FF"), { address: SCALE, companyIds: ["0x00FF", "0x1234"] });
  assert.deepEqual(parseDeviceMetadata("META A4C13812AB34 IE1JQkZTIA== "), { address: SCALE, localName: "MIBFS" });
  for (const line of ["META A4C13812AB34 TUlCRlM=", "META A4C13812AB34 TUlCRlM= 157", "META A4:C1:38:12:AB:34 TUlCRlM= 0157", "PAYLOAD x"]) {
    assert.equal(parseDeviceMetadata(line), null, line);
  }
});

test("mergeDeviceMetadata identifies scales and keeps the prefix owner only without company names", () => {
  const device = { bluetooth: { address: SCALE, localName: null } };
  const identified = mergeDeviceMetadata(device, { localName: "MIBFS", companyIds: ["0x0157"] });
  assert.deepEqual(identified, {
    address: SCALE,
    localName: "MIBFS",
    companyIds: ["0x0157"],
    manufacturers: [bluetoothCompanies["0x0157"]],
    brand: "Xiaomi",
    model: "XMTZC05HM",
    modelSource: "advertisement",
  });
  assert.deepEqual(device, { bluetooth: { address: SCALE, localName: null } }, "the device is not changed");

  const renamed = mergeDeviceMetadata({ bluetooth: identified }, { localName: "Other" });
  assert.ok(!("brand" in renamed) && !("model" in renamed) && !("modelSource" in renamed));
  const measured = { bluetooth: { address: SCALE, brand: "Eufy", model: "T9146", modelSource: "measurement" } };
  assert.equal(mergeDeviceMetadata(measured, { localName: "Other" }).model, "T9146");

  const unknownIds = mergeDeviceMetadata(device, { companyIds: ["0xFFF1"] });
  assert.deepEqual(unknownIds.manufacturers, [null]);
  assert.equal(unknownIds.macManufacturer, macManufacturer(SCALE));
  const known = mergeDeviceMetadata({ bluetooth: unknownIds }, { companyIds: ["0x0157", "0xFFF1"] });
  assert.ok(!("macManufacturer" in known));
  assert.deepEqual(known.manufacturers, [bluetoothCompanies["0x0157"], null]);

  const kept = mergeDeviceMetadata({ bluetooth: { address: "02:00:00:00:00:01", macManufacturer: "Earlier" } }, {});
  assert.equal(kept.macManufacturer, "Earlier", "nothing found keeps the stored owner");
  assert.ok(!("macManufacturer" in mergeDeviceMetadata(device, {}, { resolveMac: false })));
  assert.equal(mergeDeviceMetadata({ bluetooth: {} }, { address: SCALE }).macManufacturer, macManufacturer(SCALE));
});

test("buildDevice", () => {
  const receivedAt = "2024-05-17T07:30:05.123Z";
  const device = buildDevice(" Balance ", { receivedAt, address: SCALE });
  assert.deepEqual(device, {
    name: "Balance",
    registeredAt: receivedAt,
    createdAt: receivedAt,
    bluetooth: {
      address: SCALE,
      serviceUuid: "0x181B",
      service: "Body Composition Service",
      localName: null,
      advertisementType: null,
      macManufacturer: macManufacturer(SCALE),
    },
  });
  const family = buildDevice("Pèse", {
    receivedAt,
    address: "C3:00:00:00:00:01",
    serviceUuid: null,
    advertisementType: "Manufacturer",
    protocol: "eufy",
    brand: "Eufy",
    model: "T9146",
  });
  assert.deepEqual(family.bluetooth, {
    address: "C3:00:00:00:00:01",
    serviceUuid: null,
    service: null,
    localName: null,
    advertisementType: "Manufacturer",
    protocol: "eufy",
    brand: "Eufy",
    model: "T9146",
    modelSource: "measurement",
  });
  const metadata = { localName: "MIBFS", companyIds: ["0x0157"] };
  assert.equal(buildDevice("B", { receivedAt, address: SCALE, serviceUuid: "0x181D" }, metadata).bluetooth.modelSource, "advertisement");
  assert.throws(() => buildDevice("AUX", { receivedAt, address: SCALE }), { message: /^Nom d’appareil invalide/ });
});
