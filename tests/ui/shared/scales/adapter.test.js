import assert from "node:assert/strict";
import { test } from "node:test";
import {
  ADDRESS,
  advertisementDecoders,
  canonicalAddress,
  createReceiver,
  decodeMeasurement,
  defaultServiceUuid,
  findScalePort,
  identifyScale,
  isCompleteMeasurement,
  mergeMeasurement,
  parsePayload,
} from "../../../../ui/shared/scales/adapter.js";
import * as yunmaiX from "../../../../ui/shared/scales/yunmai-x.js";
import { hexOf, xor } from "./fixtures.js";

const NOW = Date.parse("2024-05-17T07:30:05.123Z");
const EXAMPLE = "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=";
const UUID = "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F";

test("addresses", () => {
  assert.equal(canonicalAddress("a4c13812ab34"), "A4:C1:38:12:AB:34");
  assert.equal(canonicalAddress(UUID.toLowerCase()), UUID);
  assert.ok(ADDRESS.test("a4c13812ab34") && ADDRESS.test(UUID));
  assert.ok(!ADDRESS.test("A4:C1:38:12:AB:34") && !ADDRESS.test("A4C13812AB3"));
  assert.equal(defaultServiceUuid, "0x181B");
});

test("parsePayload reads the PAYLOAD form", () => {
  for (const [line, expected] of [
    [
      "PAYLOAD A4C13812AB34 - Announcement 181d 0  ",
      { address: "A4:C1:38:12:AB:34", rssi: null, kind: "Announcement", code: "0x181D", bytes: 0, hex: "", localName: null },
    ],
    [
      "payload a4c13812ab34 -67 manufacturer 0157 3 0A0B0C TUlCRlM=",
      { address: "A4:C1:38:12:AB:34", rssi: -67, kind: "Manufacturer", code: "0x0157", bytes: 3, hex: "0a0b0c", localName: "MIBFS" },
    ],
    [
      `PAYLOAD ${UUID.toLowerCase()} 12 SERVICE128 0000FE95-0000-1000-8000-00805F9B34FB 1 ff `,
      { address: UUID, rssi: 12, kind: "Service128", code: "0000fe95-0000-1000-8000-00805f9b34fb", bytes: 1, hex: "ff", localName: null },
    ],
    ["PAYLOAD A4C13812AB34 - Service FE95 2 0A0B0C ", null],
    ["PAYLOAD A4C13812AB34 NA Service FE95 1 0A ", null],
    ["PAYLOAD A4C13812AB34 - Beacon FE95 1 0A ", null],
    ["PAYLOAD A4C13812AB34 - Service FE9 1 0A ", null],
    ["PAYLOAD A4C13812AB34 - Service FE95 1 0A !", null],
    ["META A4C13812AB34 TUlCRlM= 0157", null],
  ]) {
    assert.deepEqual(parsePayload(line), expected, line);
  }
});

test("the receiver reads six-field lines", () => {
  const receive = createReceiver();
  assert.deepEqual(receive(EXAMPLE, NOW), {
    receivedAt: "2024-05-17T07:30:05.123Z",
    address: "A4:C1:38:12:AB:34",
    serviceUuid: "0x181B",
    rssi: -71,
    advertisementType: "Advertisement",
    localName: "MIBFS",
    weight: 72.5,
    unit: "kg",
    impedanceOhms: 500,
    stable: true,
    removed: false,
    scaleTime: "2024-05-17T07:30:00",
    hex: "0222e8070511071e00f401a438",
  });
  const gatt = receive("A4C13812AB34 -58 181D 02A438E8070511071E00 Gatt ", NOW);
  assert.equal(gatt.serviceUuid, "0x181D");
  assert.equal(gatt.advertisementType, "Gatt");
  assert.equal(gatt.localName, null);
  assert.equal(gatt.weight, 72.5);

  const bare = receive("a4c13812ab34 na 0222e8070511071e00f401a438", NOW);
  assert.equal(bare.serviceUuid, "0x181B", "no SVC means Body Composition");
  assert.equal(bare.rssi, null);
  assert.ok(!("advertisementType" in bare) && !("localName" in bare), "no TYPE, no name");
  assert.equal(bare.impedanceOhms, 500);

  assert.equal(receive("A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement T===", NOW).localName, null);
  const undecoded = receive("A4C13812AB34 -71 181B 0422E8070511071E00F401A438 Advertisement ", NOW);
  assert.ok(undecoded && !("weight" in undecoded), "a reading without decoded keys");
  const foreign = receive("A4C13812AB34 - FFF0 010203", NOW);
  assert.equal(foreign.serviceUuid, "0xFFF0");
  assert.ok(!("weight" in foreign));

  for (const line of ["A4C13812AB34 -71 181B 0222 Advertisement ", `A4C13812AB34 -71 181D ${"00".repeat(16)} Gatt `, "hello", ""]) {
    assert.equal(receive(line, NOW), null, line);
  }
});

test("the receiver runs the family chain over PAYLOAD lines", () => {
  const metadata = new Map([["11:22:33:44:55:66", { localName: "Bathroom" }]]);
  const receive = createReceiver({ bluetoothFor: (address) => metadata.get(address) });
  const qn = [0xaa, 0xbb, ...Array(13).fill(0), 0x20, 0, 0x52, 0x1c];
  const reading = receive(`PAYLOAD 112233445566 -60 Manufacturer FFFF 19 ${hexOf(qn)} `, NOW);
  assert.deepEqual(reading, {
    receivedAt: "2024-05-17T07:30:05.123Z",
    address: "11:22:33:44:55:66",
    serviceUuid: null,
    rssi: -60,
    localName: "Bathroom",
    advertisementType: "Manufacturer",
    manufacturerId: "0xFFFF",
    weight: 72.5,
    unit: "kg",
    impedanceOhms: null,
    stable: true,
    removed: false,
    scaleTime: null,
    protocol: "qn-broadcast",
    hex: hexOf(qn),
  });
  const service = receive("PAYLOAD C8478C000001 -60 Service 181D 10 22A438E8070511071E00 ", NOW);
  assert.equal(service.serviceUuid, "0x181D");
  assert.equal(service.protocol, "xiaomi-weight");
  assert.ok(!("manufacturerId" in service));

  assert.equal(receive("PAYLOAD 112233445566 -60 Manufacturer 1234 2 0102 ", NOW), null, "no family recognises it");
  assert.equal(receive("PAYLOAD C8478C000001 - Announcement 181D 0  ", NOW), null);
});

test("the first family of the chain wins an overlap", () => {
  // Both the okok VF0 format and yunmai-x accept this payload.
  const data = [0, 0, 0xd5, 0x02, 0x0b, 0x74, 0x17, 0, 3, 0x1c, 0x52, 0x01, 0xf4];
  data.push(xor(data, 7, 12));
  const offered = { address: UUID, kind: "Manufacturer", code: "0xF0FF", localName: "adv", data: Uint8Array.from(data) };
  assert.ok(yunmaiX.decodeAdvertisement(offered), "yunmai-x alone accepts it");
  const keys = Object.keys(advertisementDecoders);
  assert.ok(keys.indexOf("okok") < keys.indexOf("yunmai-x"));
  const reading = createReceiver()(`PAYLOAD ${UUID} - Manufacturer F0FF 14 ${hexOf(data)} YWR2`, NOW);
  assert.equal(reading.protocol, "okok");
  assert.equal(reading.model, "OKOK VF0");
});

test("ports, identification and decodeMeasurement", () => {
  assert.equal(findScalePort({ serviceUuid: "0x181B", model: "XMTZC02HM" }).serviceUuid, "0x181B");
  assert.equal(findScalePort({ serviceUuid: "0x181D" }).waitsForImpedance, false);
  assert.equal(findScalePort({ serviceUuid: "0xFFF0" }), undefined);
  assert.deepEqual(identifyScale({ localName: "MIBCS", companyIds: ["0x0157"] }), { brand: "Xiaomi", model: "XMTZC02HM" });
  assert.equal(identifyScale(undefined), undefined);
  assert.equal(decodeMeasurement("0222E8070511071E00F401A438", { serviceUuid: "0x181B" }).weight, 72.5);
  assert.equal(decodeMeasurement("0222E8070511071E00F401A438", { serviceUuid: "0xFFF0" }), null);
});

test("isCompleteMeasurement", () => {
  for (const [description, reading, expected] of [
    ["181B without impedance", { serviceUuid: "0x181B", impedanceOhms: null }, false],
    ["181B with impedance", { serviceUuid: "0x181B", impedanceOhms: 500 }, true],
    ["181D", { serviceUuid: "0x181D", impedanceOhms: null }, true],
    ["family reading", { serviceUuid: null, protocol: "qn-broadcast", impedanceOhms: null }, true],
    ["family reading that waits", { protocol: "eufy", impedanceOhms: null, waitsForImpedance: true }, false],
    ["waiting wins over an impedance", { serviceUuid: "0x181B", impedanceOhms: 500, waitsForImpedance: true }, false],
    ["explicitly done", { serviceUuid: "0x181B", impedanceOhms: null, waitsForImpedance: false }, true],
    ["unknown protocol and service", { serviceUuid: "0xFFF0", protocol: "toString" }, false],
  ]) {
    assert.equal(isCompleteMeasurement(reading), expected, description);
  }
});

test("mergeMeasurement keeps what a weighing learned", () => {
  const first = { weight: 72.4, stable: true, impedanceOhms: null, deviceMetrics: { heartRateBpm: 60 } };
  const repeat = { weight: 72.5, stable: true, impedanceOhms: null };
  assert.equal(mergeMeasurement(first, repeat), first, "nothing new: the earlier reading whole");
  const withImpedance = { weight: 72.5, stable: false, impedanceOhms: 500 };
  assert.deepEqual(mergeMeasurement(first, withImpedance), { weight: 72.5, stable: false, impedanceOhms: 500, deviceMetrics: { heartRateBpm: 60 } });
  const done = { weight: 72.6, impedanceOhms: null, waitsForImpedance: false };
  assert.deepEqual(mergeMeasurement({ weight: 72.5, impedanceOhms: 480 }, done), { weight: 72.6, impedanceOhms: 480, waitsForImpedance: false });
  const metrics = { weight: 72.5, deviceMetrics: { bmi: 22 } };
  assert.deepEqual(mergeMeasurement(first, metrics), { weight: 72.5, impedanceOhms: null, deviceMetrics: { heartRateBpm: 60, bmi: 22 } });
});

test("no decoder throws on arbitrary bytes, and what they accept is a plausible weight", () => {
  // A fixed-seed generator keeps failures reproducible.
  let seed = 0x2545f491;
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 2 ** 32;
  };
  const byte = () => Math.floor(next() * 256);
  const kinds = ["Manufacturer", "Service", "Announcement"];
  const codes = ["0x181D", "0x0100", "0x0301", "0x06D0", "0xFFFF", "0x20CA", "0x11CA", "0x01C0", "0xF0FF", "0xA0AC", "0xFF48", "0x1CE0"];
  const names = [null, "", "adv", "yoda1", "tzc", "da", "el1", "PICOOC-L", "IF_B7", "eufy C20", "eufy P2 Pro", "MI SCALE2", "AAA006"];
  const addresses = ["11:22:33:44:55:66", UUID, "AB:01:02:03:04:05"];
  const pick = (list) => list[Math.floor(next() * list.length)];
  for (const [, family] of Object.entries(advertisementDecoders)) {
    for (const broken of [null, undefined, {}, { kind: "Manufacturer", code: "0x0301" }, { kind: "Manufacturer", code: 5, data: new Uint8Array(20) }]) {
      assert.equal(family.decodeAdvertisement(broken), null);
    }
  }
  const receive = createReceiver();
  for (let round = 0; round < 20000; round += 1) {
    const data = Uint8Array.from({ length: Math.floor(next() * 24) }, byte);
    const offered = { address: pick(addresses), kind: pick(kinds), code: pick(codes), localName: pick(names), data, hex: hexOf(data), bytes: data.length };
    for (const [protocol, family] of Object.entries(advertisementDecoders)) {
      const reading = family.decodeAdvertisement(offered);
      if (reading === null) continue;
      assert.ok(reading.weight > 0 && reading.weight <= 300, `${protocol} ${reading.weight}`);
      assert.ok(reading.unit === "kg" || reading.unit === "lb", protocol);
      assert.equal(typeof reading.stable, "boolean", protocol);
    }
    const hex = hexOf(data.slice(0, 15));
    for (const serviceUuid of ["0x181B", "0x181D"]) {
      const reading = decodeMeasurement(hex, { serviceUuid });
      if (reading) assert.ok(Number.isFinite(reading.weight) && reading.weight >= 0, hex);
    }
    assert.doesNotThrow(() => receive(`PAYLOAD ${offered.address.replaceAll(":", "")} -1 ${offered.kind} ${offered.code.slice(2)} ${data.length} ${hexOf(data)} `));
  }
});
