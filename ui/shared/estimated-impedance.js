// @ts-check
// Searches the impedance at which the average fat percentage of all composition methods shows
// the fat percentage that came with a weigh-in, so the impedance-based methods can be shown too.
import { kg } from "./weight.js";

const LOWEST = 1;
const HIGHEST = 3000;
const STEPS = 48;
const START = 500;

// en-US, at most one decimal, half away from zero from the shortest decimal form.
const comparison = new Intl.NumberFormat("en-US", { maximumFractionDigits: 1 });
const written = (value) => comparison.format(value);
const readBack = (value) => Number(written(value).replaceAll(",", ""));

// Offset T and coefficient c of the lean-mass correction of the community formula.
export function miAdjustment(weightKg, heightCm, sex, age) {
  const man = sex === "H";
  const offset = man ? 0.8 : age <= 49 ? 9.25 : 7.25;
  let coefficient = 1;
  if (man && weightKg < 61) coefficient = 0.98;
  if (!man && (weightKg < 50 || weightKg > 60)) {
    coefficient = (weightKg < 50 ? 1.02 : 0.96) * (heightCm > 160 ? 1.03 : 1);
  }
  return { offset, coefficient };
}

const inRange = (z) => Number.isFinite(z) && z >= LOWEST && z <= HIGHEST;

// Finite positive roots of a·z² + b·z + c = 0, ascending, computed without cancellation.
function positiveRoots(a, b, c) {
  const discriminant = b * b - 4 * a * c;
  if (!(discriminant >= 0)) return [];
  const q = -0.5 * (b + (b < 0 ? -1 : 1) * Math.sqrt(discriminant));
  const roots = q === 0 ? [-b / (2 * a)] : [q / a, c / q];
  return [...new Set(roots)].filter((root) => Number.isFinite(root) && root > 0).sort((x, y) => x - y);
}

// Linear models (c0 + c1·z + c2/z) of the methods whose fat percentage depends on z.
function buildModels(weightKg, heightCm, age, sex, target) {
  const man = sex === "H" ? 1 : 0;
  const h2 = (heightCm / 100) ** 2;
  const H2 = heightCm * heightCm;
  const models = {};
  const breakpoints = [LOWEST, HIGHEST];
  const candidates = [];
  const addBreakpoint = (z) => {
    if (inRange(z)) breakpoints.push(z);
  };

  if (weightKg >= 10 && weightKg <= 200 && heightCm <= 220 && age <= 99) {
    const { offset, coefficient } = miAdjustment(weightKg, heightCm, sex, age);
    const k = 100 * (1 - ((9.058 * h2 + 0.32 * weightKg + 12.226 - 0.0542 * age - offset) * coefficient) / weightKg);
    const s = (0.68 * coefficient) / weightKg;
    models.Mi = (z) => {
      const fat = k + s * z;
      if (fat <= 5) return [5, 0, 0];
      if (fat > 63) return [75, 0, 0];
      return [k, s, 0];
    };
    addBreakpoint((5 - k) / s);
    addBreakpoint((63 - k) / s);
    if (target >= 5 && target <= 63) candidates.push((target - k) / s);
  }

  if (age <= 94) {
    const slope = man ? 0.65 : 0.69;
    const base = man ? -10.68 + 0.26 * weightKg : -9.53 + 0.17 * weightKg;
    const model = [100 * (1 - base / weightKg), -2 / weightKg, (-100 * slope * H2) / weightKg];
    models["Sun*"] = () => model;
    for (const lean of [0, weightKg]) positiveRoots(0.02, base - lean, slope * H2).forEach(addBreakpoint);
    candidates.push(...positiveRoots(0.02, base - weightKg * (1 - target / 100), slope * H2));
  }

  if (age > 60) {
    const d = 3.9 + 3.1 * man;
    const model = [100 * (1 - d / weightKg), 0, (-67.1 * H2) / weightKg];
    models["D60*"] = () => model;
    if (weightKg > d) addBreakpoint((0.671 * H2) / (weightKg - d));
    const denominator = weightKg * (1 - target / 100) - d;
    if (denominator > 0) candidates.push((0.671 * H2) / denominator);
  }

  return { models, breakpoints, candidates };
}

export function estimateImpedance(reading, profile, methodsAt) {
  const target = reading?.fatPercent ?? reading?.deviceMetrics?.fatPercent;
  const unit = reading?.unit;
  const weightKg = kg(reading);
  const heightCm = profile?.heightCm;
  const age = profile?.age;
  const sex = profile?.sex;
  if (!(Number.isFinite(target) && target > 0 && target < 100)) return null;
  if (!(Number.isFinite(weightKg) && weightKg > 0) || (unit !== "kg" && unit !== "lb")) return null;
  if (!(Number.isFinite(heightCm) && heightCm > 0) || !(Number.isFinite(age) && age >= 0)) return null;
  if (sex !== "H" && sex !== "F") return null;
  if (typeof methodsAt !== "function") return null;

  const { models, breakpoints, candidates } = buildModels(weightKg, heightCm, age, sex, target);
  const targetText = written(target);
  const cache = new Map();

  function averageAt(z) {
    if (cache.has(z)) return cache.get(z);
    const methods = methodsAt(z) ?? {};
    let total = 0;
    let count = 0;
    const sums = [0, 0, 0];
    for (const [id, metrics] of Object.entries(methods)) {
      const fat = metrics?.fatPercent;
      if (!Number.isFinite(fat)) continue;
      total += fat;
      count += 1;
      const model = models[id] ? models[id](z) : [fat, 0, 0];
      for (let i = 0; i < 3; i += 1) sums[i] += model[i];
    }
    const average = { value: count > 0 ? total / count : NaN, c1: sums[1], c2: sums[2], count };
    cache.set(z, average);
    return average;
  }

  const dependsOnZ = (average) => average.c1 !== 0 || average.c2 !== 0;
  const accepted = (z) => {
    if (!inRange(z)) return false;
    const average = averageAt(z);
    return Number.isFinite(average.value) && dependsOnZ(average) && written(average.value) === targetText;
  };

  const guess = candidates.find(inRange) ?? START;
  if (accepted(guess)) return guess;

  const points = [...new Set(breakpoints)].sort((a, b) => a - b);
  /** @type {[number, number][]} */
  const intervals = [];
  for (let i = 0; i + 1 < points.length; i += 1) {
    const [lo, hi] = [points[i], points[i + 1]];
    const { c1, c2 } = averageAt((lo + hi) / 2);
    if (c1 === 0 && c2 === 0) continue;
    // The average turns where c1·z + c2/z does; split there so each part is monotonic.
    const turn = c1 !== 0 && c2 / c1 > 0 ? Math.sqrt(c2 / c1) : NaN;
    if (lo < turn && turn < hi) intervals.push([lo, turn], [turn, hi]);
    else intervals.push([lo, hi]);
  }
  const distance = ([lo, hi]) => (guess >= lo && guess <= hi ? 0 : Math.min(Math.abs(guess - lo), Math.abs(guess - hi)));
  intervals.sort((a, b) => distance(a) - distance(b) || a[0] - b[0]);

  for (const [lo, hi] of intervals) {
    const middle = (lo + hi) / 2;
    const tries = [lo, hi, middle, ...candidates.filter((z) => z > lo && z < hi)];
    tries.sort((a, b) => Math.abs(a - guess) - Math.abs(b - guess));
    const hit = tries.find(accepted);
    if (hit !== undefined) return hit;

    const { value, c1, c2, count } = averageAt(middle);
    const predict = (z) => value + (c1 * (z - middle) + c2 * (1 / z - 1 / middle)) / count;
    const atLo = predict(lo);
    const atHi = predict(hi);
    if (!Number.isFinite(atLo) || !Number.isFinite(atHi)) continue;
    const goal = readBack(target);
    if (goal < readBack(Math.min(atLo, atHi)) || goal > readBack(Math.max(atLo, atHi))) continue;

    const rising = atLo < atHi;
    let [low, high] = [lo, hi];
    for (let step = 0; step < STEPS; step += 1) {
      const j = (low + high) / 2;
      if (j === low || j === high) break;
      if (accepted(j)) return j;
      const average = averageAt(j).value;
      if (!Number.isFinite(average)) break;
      if (average < target === rising) low = j;
      else high = j;
    }
  }

  // No interval reaches the target at one decimal: the nearest sampled impedance will do.
  let best = null;
  for (const [lo, hi] of intervals) {
    const e = Math.min((hi - lo) / 4, 0.0000001);
    for (const z of [lo, lo + e, hi - e, hi, (lo + hi) / 2]) {
      const average = averageAt(z);
      if (!Number.isFinite(average.value) || !dependsOnZ(average)) continue;
      const gap = Math.abs(average.value - target);
      const away = Math.abs(z - guess);
      if (!best || gap < best.gap || (gap === best.gap && away < best.away)) best = { z, gap, away };
    }
  }
  return best ? best.z : null;
}
