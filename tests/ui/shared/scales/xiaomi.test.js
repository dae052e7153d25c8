import assert from "node:assert/strict";
import { test } from "node:test";
import { decode, identify } from "../../../../ui/shared/scales/xiaomi.js";

// unit, control, year low first, month, day, hour, minute, second, impedance, weight.
const EXAMPLE = "0222E8070511071E00F401A438";
const withByte = (offset, value) => EXAMPLE.slice(0, offset * 2) + value + EXAMPLE.slice(offset * 2 + 2);

test("the example Body Composition frame", () => {
  assert.deepEqual(decode(EXAMPLE), {
    weight: 72.5,
    unit: "kg",
    impedanceOhms: 500,
    stable: true,
    removed: false,
    scaleTime: "2024-05-17T07:30:00",
  });
  assert.deepEqual(decode(EXAMPLE.toLowerCase()), decode(EXAMPLE));
});

test("variants of the Body Composition frame", () => {
  for (const [description, hex, expected] of [
    ["no impedance flag", withByte(1, "20"), { impedanceOhms: null, stable: true }],
    ["load removed, settling", withByte(1, "82"), { stable: false, removed: true, impedanceOhms: 500 }],
    ["pounds", withByte(0, "03"), { unit: "lb", weight: 0x38a4 / 100 }],
    ["impedance 65533", EXAMPLE.replace("F401", "FDFF"), { impedanceOhms: null }],
    ["impedance 65534", EXAMPLE.replace("F401", "FEFF"), { impedanceOhms: null }],
    ["impedance 65532", EXAMPLE.replace("F401", "FCFF"), { impedanceOhms: 65532 }],
    ["impedance 0", EXAMPLE.replace("F401", "0000"), { impedanceOhms: null }],
    ["year 1969", EXAMPLE.replace("E807", "B107"), { scaleTime: null, weight: 72.5 }],
    ["year 1970, other fields unchecked", EXAMPLE.replace("E8070511", "B2071F20"), { scaleTime: "1970-31-32T07:30:00" }],
  ]) {
    const reading = decode(hex);
    for (const [key, value] of Object.entries(expected)) assert.deepEqual(reading?.[key], value, `${description}: ${key}`);
  }
  for (const bad of [withByte(0, "04"), EXAMPLE.slice(0, 24), EXAMPLE + "00", "zz" + EXAMPLE.slice(2), ""]) {
    assert.equal(decode(bad), null, bad);
  }
});

test("identify names the two models only with company 0x0157", () => {
  assert.deepEqual(identify({ localName: "MIBFS", companyIds: ["0x0157"] }), { brand: "Xiaomi", model: "XMTZC05HM" });
  assert.deepEqual(identify({ localName: "MIBCS", companyIds: ["0x0001", "0x0157"] }), { brand: "Xiaomi", model: "XMTZC02HM" });
  assert.equal(identify({ localName: "MIBFS", companyIds: ["0x0158"] }), undefined);
  assert.equal(identify({ localName: "MIBFS" }), undefined);
  assert.equal(identify({ localName: "Other", companyIds: ["0x0157"] }), undefined);
});
