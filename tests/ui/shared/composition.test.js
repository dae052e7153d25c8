import assert from "node:assert/strict";
import { test } from "node:test";
import { average, calculateComposition, columns, impedanceValue, metrics } from "../../../ui/shared/composition.js";

const round4 = (value) => Math.round(value * 1e4) / 1e4;
const MAN = { sex: "H", age: 40, heightCm: 180 };
const WOMAN = { sex: "F", age: 65, heightCm: 165 };

function assertMetrics(methods, expected) {
  for (const [method, values] of Object.entries(expected)) {
    if (values === "empty") {
      assert.deepEqual(methods[method], {}, `${method} should be empty`);
      continue;
    }
    for (const [metric, value] of Object.entries(values)) {
      assert.equal(round4(methods[method][metric]), value, `${method} ${metric}: ${methods[method][metric]}`);
    }
  }
}

test("a man of 180 cm, 40 years, 80 kg, 500 Ω", () => {
  const result = calculateComposition({ weight: 80, unit: "kg", impedanceOhms: 500 }, MAN);
  assert.equal(result.weightKg, 80);
  assert.equal(result.impedanceOhms, 500);
  assert.ok(!("estimatedImpedanceOhms" in result));
  assert.deepEqual(Object.keys(result.methods), columns.map((column) => column.id), "methods in table order");
  assertMetrics(result.methods, {
    IMC: { bmi: 24.6914 },
    Mi: {
      fatPercent: 23.9926,
      restingEnergy: 1581.36,
      visceralScore: 14.86,
      waterPercent: 52.1411,
      boneKg: 3.0975,
      muscleKg: 57.7085,
      proteinPercent: 19.9945,
      metabolicAge: 35.6227,
    },
    "Sun*": { fatPercent: 22.2, waterL: 44.76 },
    "Jan*": { skeletalMuscleKg: 32.0718 },
    "D60*": "empty",
    Deu: { fatPercent: 22.6296 },
    CUN: { fatPercent: 22.9698 },
    Wat: { waterL: 44.8686 },
    HW: { waterL: 44.7913 },
    MSJ: { restingEnergy: 1732.4 },
    HB: { restingEnergy: 1796.862 },
    Owe: { restingEnergy: 1695 },
    "Cun*": { restingEnergy: 1869.28 },
  });
  assert.deepEqual(Object.keys(result.methods.Mi), [
    "restingEnergy",
    "visceralScore",
    "fatPercent",
    "fatKg",
    "leanKg",
    "fmi",
    "ffmi",
    "waterPercent",
    "waterL",
    "boneKg",
    "muscleKg",
    "proteinPercent",
    "metabolicAge",
  ]);
  const fat = result.methods.Deu;
  assert.equal(round4(fat.fatKg + fat.leanKg), 80);
  assert.equal(round4(fat.fmi), round4(fat.fatKg / 3.24));
});

test("a woman of 165 cm, 65 years, 62 kg without impedance", () => {
  const { methods } = calculateComposition({ weight: 62, unit: "kg", impedanceOhms: null }, WOMAN);
  assert.deepEqual(Object.keys(methods.Mi), ["restingEnergy", "visceralScore"]);
  assertMetrics(methods, {
    Mi: { restingEnergy: 1029.0588, visceralScore: 1 },
    "Sun*": "empty",
    "Jan*": "empty",
    "D60*": "empty",
    "Cun*": "empty",
    Deu: { fatPercent: 36.8778 },
    CUN: { fatPercent: 36.1513 },
  });
});

test("pounds are converted to kilograms", () => {
  assert.equal(round4(calculateComposition({ weight: 176.37, unit: "lb", impedanceOhms: 500 }, MAN).weightKg), 80.0001);
});

test("conditions of the impedance methods", () => {
  const at = (age, impedanceOhms = 500) => calculateComposition({ weight: 80, unit: "kg", impedanceOhms }, { ...MAN, age }).methods;
  const over3000 = at(40, 3001);
  assert.deepEqual(Object.keys(over3000.Mi), ["restingEnergy", "visceralScore"]);
  for (const method of ["Sun*", "Jan*", "Cun*"]) assert.notDeepEqual(over3000[method], {}, method);
  for (const [age, method, computed] of [
    [61, "D60*", true],
    [60, "D60*", false],
    [86, "Jan*", true],
    [87, "Jan*", false],
    [94, "Sun*", true],
    [95, "Sun*", false],
    [95, "Cun*", false],
    [99, "Mi", true],
    [100, "Mi", false],
  ]) {
    assert.equal(Object.keys(at(age)[method]).length > 0, computed, `${method} at ${age}`);
  }
  const withoutImpedance = at(70, 0);
  for (const method of ["Sun*", "Jan*", "D60*", "Cun*"]) assert.deepEqual(withoutImpedance[method], {}, method);
});

test("a fat percentage outside (0, 100) leaves the block empty", () => {
  // BMI 8 makes the Deurenberg estimate negative.
  const { methods } = calculateComposition({ weight: 25.92, unit: "kg", impedanceOhms: null }, { sex: "H", age: 20, heightCm: 180 });
  assert.deepEqual(methods.Deu, {});
  for (const metricsOfMethod of Object.values(methods)) {
    if ("fatPercent" in metricsOfMethod) assert.ok(metricsOfMethod.fatPercent > 0 && metricsOfMethod.fatPercent < 100);
  }
});

test("a fat percentage without impedance gets an estimated impedance", () => {
  for (const reading of [
    { weight: 80, unit: "kg", impedanceOhms: null, fatPercent: 25 },
    { weight: 176.37, unit: "lb", deviceMetrics: { fatPercent: 25 } },
  ]) {
    const result = calculateComposition(reading, MAN);
    assert.ok(result.estimatedImpedanceOhms >= 1 && result.estimatedImpedanceOhms <= 3000);
    assert.equal(result.impedanceOhms, result.estimatedImpedanceOhms);
    assert.notDeepEqual(result.methods["Sun*"], {});
    const shown = average(Object.values(result.methods).map((method) => method.fatPercent));
    assert.equal(shown.toFixed(1), "25.0");
  }
  const measured = calculateComposition({ weight: 80, unit: "kg", impedanceOhms: 500, fatPercent: 25 }, MAN);
  assert.equal(measured.impedanceOhms, 500);
  assert.ok(!("estimatedImpedanceOhms" in measured));
});

test("tables and helpers", () => {
  assert.deepEqual(columns[0], { id: "IMC", label: "Indice de masse corporelle" });
  assert.equal(columns.length, 13);
  assert.deepEqual(metrics.find((metric) => metric.id === "restingEnergy"), { id: "restingEnergy", label: "Énergie au repos (kcal/j)", decimals: 0 });
  assert.ok(!("decimals" in metrics.find((metric) => metric.id === "bmi")));
  for (const [record, expected] of [
    [{ measures: { impedanceOhms: 500 }, calculations: { impedanceOhms: 600 } }, 500],
    [{ measures: { impedanceOhms: null }, calculations: { impedanceOhms: 600 } }, 600],
    [{ impedanceOhms: 480 }, 480],
    [{ measures: { impedanceOhms: 0 }, calculations: { impedanceOhms: Number.NaN } }, null],
    [null, null],
  ]) {
    assert.equal(impedanceValue(record), expected, JSON.stringify(record));
  }
  assert.equal(average([1, "2", null, 3, Number.NaN, Infinity]), 2);
  assert.equal(average([]), null);
});
