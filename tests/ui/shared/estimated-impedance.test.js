import assert from "node:assert/strict";
import { test } from "node:test";
import { calculateComposition } from "../../../ui/shared/composition.js";
import { estimateImpedance } from "../../../ui/shared/estimated-impedance.js";

const shown = new Intl.NumberFormat("en-US", { maximumFractionDigits: 1 });

// All methods at a trial impedance, through the public composition entry point.
const methodsFor = (reading, profile) => (z) => calculateComposition({ ...reading, fatPercent: undefined, impedanceOhms: z }, profile).methods;

function averageFat(methods) {
  const fats = Object.values(methods).map((method) => method.fatPercent).filter(Number.isFinite);
  return fats.length ? fats.reduce((a, b) => a + b, 0) / fats.length : NaN;
}

test("preconditions give null", () => {
  const profile = { sex: "H", age: 40, heightCm: 180 };
  for (const [reading, who] of [
    [{ weight: 80, unit: "kg", fatPercent: 0 }, profile],
    [{ weight: 80, unit: "kg", fatPercent: 100 }, profile],
    [{ weight: 80, unit: "st", fatPercent: 25 }, profile],
    [{ weight: 0, unit: "kg", fatPercent: 25 }, profile],
    [{ weight: 80, unit: "kg" }, profile],
    [{ weight: 80, unit: "kg", fatPercent: 25 }, { ...profile, sex: "X" }],
    [{ weight: 80, unit: "kg", fatPercent: 25 }, { ...profile, age: -1 }],
    [{ weight: 80, unit: "kg", fatPercent: 25 }, { ...profile, heightCm: 0 }],
  ]) {
    assert.equal(estimateImpedance(reading, who, methodsFor(reading, who)), null, JSON.stringify([reading, who]));
  }
});

test("a target reached at the start guess is answered at once", () => {
  // Only the community formula: its exact candidate is the start guess.
  const k = 100 * (1 - (9.058 * 3.24 + 0.32 * 80 + 12.226 - 0.0542 * 40 - 0.8) / 80);
  const s = 0.68 / 80;
  const calls = [];
  const answer = estimateImpedance({ weight: 80, unit: "kg", fatPercent: 25 }, { sex: "H", age: 40, heightCm: 180 }, (z) => {
    calls.push(z);
    return { Mi: { fatPercent: k + s * z } };
  });
  assert.ok(Math.abs(answer - (25 - k) / s) < 1e-9);
  assert.equal(calls.length, 1);
});

test("an unreachable target falls back to the nearest sampled impedance", () => {
  const reading = { weight: 80, unit: "kg", fatPercent: 2 };
  const profile = { sex: "H", age: 40, heightCm: 180 };
  const methodsAt = methodsFor(reading, profile);
  const answer = estimateImpedance(reading, profile, methodsAt);
  assert.ok(answer >= 1 && answer <= 3000);
  const gap = Math.abs(averageFat(methodsAt(answer)) - 2);
  for (let z = 1; z <= 3000; z += 1) assert.ok(Math.abs(averageFat(methodsAt(z)) - 2) >= gap - 1e-9, `closer at ${z}`);
});

test("over a grid of profiles the answer reproduces the target at one decimal, or is the nearest", () => {
  let found = 0;
  let fallbacks = 0;
  for (const sex of ["H", "F"]) {
    for (const heightCm of [155, 185]) {
      for (const age of [25, 70, 96, 105]) {
        for (const weight of [55, 90]) {
          for (const fatPercent of [12, 22.05, 33.3, 45]) {
            const reading = { weight, unit: "kg", fatPercent };
            const profile = { sex, heightCm, age };
            const methodsAt = methodsFor(reading, profile);
            const answer = estimateImpedance(reading, profile, methodsAt);
            const label = JSON.stringify({ ...profile, weight, fatPercent, answer });
            assert.ok(answer >= 1 && answer <= 3000, label);
            const reached = averageFat(methodsAt(answer));
            if (shown.format(reached) === shown.format(fatPercent)) {
              found += 1;
              continue;
            }
            // The fallback: no impedance shows the target, and none comes closer.
            fallbacks += 1;
            for (let z = 1; z <= 3000; z += 1) {
              const value = averageFat(methodsAt(z));
              assert.notEqual(shown.format(value), shown.format(fatPercent), `${label} missed z=${z}`);
              assert.ok(Math.abs(value - fatPercent) >= Math.abs(reached - fatPercent) - 1e-6, `${label} closer at z=${z}`);
            }
          }
        }
      }
    }
  }
  assert.ok(found > 0 && fallbacks > 0);
});

test("from 100 years only the over-60 method moves with the impedance", () => {
  const reading = { weight: 80, unit: "kg", fatPercent: 40 };
  const profile = { sex: "F", age: 100, heightCm: 165 };
  const methodsAt = methodsFor(reading, profile);
  const answer = estimateImpedance(reading, profile, methodsAt);
  const methods = methodsAt(answer);
  assert.deepEqual(methods.Mi, {});
  assert.deepEqual(methods["Sun*"], {});
  assert.equal(shown.format(averageFat(methods)), "40");
});
