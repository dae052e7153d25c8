import assert from "node:assert/strict";
import { test } from "node:test";
import { decode } from "../../../../ui/shared/scales/weight-scale.js";

const STAMP = "E8070511071E00"; // 2024-05-17 07:30:00

test("the example Weight Measurement value and its refusals", () => {
  assert.deepEqual(decode("02A438" + STAMP), {
    weight: 72.5,
    unit: "kg",
    impedanceOhms: null,
    stable: true,
    removed: false,
    scaleTime: "2024-05-17T07:30:00",
  });
  for (const [description, hex] of [
    ["reserved flag 0x10", "12A438" + STAMP],
    ["one byte longer", "02A438" + STAMP + "00"],
    ["time stamp missing", "02A438"],
    ["weight 0", "020000" + STAMP],
    ["weight not measured", "02FFFF" + STAMP],
    ["two bytes", "00A4"],
    ["sixteen bytes", "0EA438" + STAMP + "01" + "FFFF" + "D606" + "00"],
  ]) {
    assert.equal(decode(hex), null, description);
  }
});

test("optional fields of the Weight Measurement value", () => {
  const close = (actual, expected) => Math.abs(actual - expected) < 1e-9;
  for (const [description, hex, expected] of [
    ["no time stamp", "00A438", { scaleTime: null, weight: 72.5 }],
    ["pounds", "01803E", { unit: "lb", weight: 160 }],
    ["user 3", "04A43803", { scaleUserId: 3 }],
    ["unknown user", "04A438FF", { scaleUserId: undefined }],
    ["BMI and 1750 mm", "08A438EF00D606", { deviceMetrics: { bmi: 23.9, heightCm: 175 } }],
    ["BMI not measured", "08A438FFFFD606", { deviceMetrics: { heightCm: 175 } }],
    ["neither measured", "08A438FFFFFFFF", { deviceMetrics: undefined }],
    ["everything, imperial", "0F803E" + STAMP + "02EF00B102", { unit: "lb", scaleUserId: 2, deviceMetrics: { bmi: 23.9, heightCm: 689 * 0.254 } }],
    ["bad day keeps the weight", "02A438E807041F071E00", { scaleTime: null, weight: 72.5 }],
    ["29 February of 2023", "02A438E707021D071E00", { scaleTime: null, weight: 72.5 }],
  ]) {
    const reading = decode(hex);
    assert.ok(reading, description);
    for (const [key, value] of Object.entries(expected)) {
      if (key === "deviceMetrics" && value) {
        assert.deepEqual(Object.keys(reading.deviceMetrics).sort(), Object.keys(value).sort(), description);
        for (const [metric, number] of Object.entries(value)) assert.ok(close(reading.deviceMetrics[metric], number), `${description}: ${metric}`);
      } else {
        assert.deepEqual(reading[key], value, `${description}: ${key}`);
      }
    }
  }
});
