// @ts-check
// Thirteen published body-composition estimates, computed side by side from one weigh-in and the
// profile at that weigh-in. Results stay full doubles; rounding belongs to the display.
import { estimateImpedance, miAdjustment } from "./estimated-impedance.js";
import { kg } from "./weight.js";

export const columns = Object.freeze(
  [
    ["IMC", "Indice de masse corporelle"],
    ["Mi", "Mi Fit communautaire (rétro-ingénierie)"],
    ["Sun*", "Sun et al. (2003)"],
    ["Jan*", "Janssen et al. (2000)"],
    ["D60*", "Deurenberg et al. (1990), après 60 ans"],
    ["Deu", "Deurenberg et al. (1991)"],
    ["CUN", "Gómez-Ambrosi et al. (CUN-BAE, 2012)"],
    ["Wat", "Watson et al. (1980)"],
    ["HW", "Hume et Weyers (1971)"],
    ["MSJ", "Mifflin–St Jeor et al. (1990)"],
    ["HB", "Harris–Benedict révisé par Roza et Shizgal (1984)"],
    ["Owe", "Owen et al. (1986–1987, formule poids)"],
    ["Cun*", "Cunningham (1980), avec la masse maigre de Sun"],
  ].map(([id, label]) => Object.freeze({ id, label })),
);

export const metrics = Object.freeze(
  [
    ["bmi", "IMC (kg/m²)"],
    ["fatPercent", "Masse grasse (%)"],
    ["fatKg", "Masse grasse (kg)"],
    ["leanKg", "Masse maigre (kg)"],
    ["fmi", "Indice masse grasse (kg/m²)"],
    ["ffmi", "Indice masse maigre (kg/m²)"],
    ["waterL", "Eau totale (L)"],
    ["waterPercent", "Eau totale (% du poids)"],
    ["muscleKg", "Masse musculaire Mi Fit (kg)"],
    ["skeletalMuscleKg", "Muscle squelettique (kg)"],
    ["boneKg", "Masse osseuse estimée (kg)"],
    ["proteinPercent", "Protéines estimées (%)"],
    ["visceralScore", "Score de graisse viscérale"],
    ["restingEnergy", "Énergie au repos (kcal/j)", 0],
    ["metabolicAge", "Âge métabolique (ans)", 0],
  ].map(([id, label, decimals]) => Object.freeze(decimals === undefined ? { id, label } : { id, label, decimals })),
);

const clamp = (x, lo, hi) => Math.min(hi, Math.max(lo, x));
const positive = (value) => Number.isFinite(value) && value > 0;

function fatBlock(p, w, h2) {
  if (!(p > 0 && p < 100)) return {};
  const fatKg = (w * p) / 100;
  const leanKg = w - fatKg;
  return { fatPercent: p, fatKg, leanKg, fmi: fatKg / h2, ffmi: leanKg / h2 };
}

function waterBlock(litres, w) {
  if (!(litres > 0 && litres < w)) return {};
  return { waterL: litres, waterPercent: (100 * litres) / w };
}

function miMethod({ w, h, a, man, z, h2 }) {
  if (w < 10 || w > 200 || h > 220 || a > 99) return {};
  const energy = man ? 877.8 + 14.916 * w - 0.726 * h - 8.976 * a : 864.6 + 10.2036 * w - 0.39336 * h - 6.204 * a;
  const restingEnergy = energy > (man ? 2322 : 2996) ? 5000 : clamp(energy, 500, 10000);
  let visceral;
  if (man) {
    visceral = h < 1.6 * w ? (305 * w) / (0.0826 * h * h - 0.4 * h + 48) - 2.9 + 0.15 * a : (0.765 - 0.0015 * h) * w - 0.143 * h + 0.15 * a - 5;
  } else {
    visceral = w > 0.5 * h - 13 ? (500 * w) / (1.45 * h + 0.1158 * h * h - 120) - 6 + 0.07 * a : (0.691 - 0.0048 * h) * w - 0.027 * h - 0.93 * a;
  }
  const result = { restingEnergy, visceralScore: clamp(visceral, 1, 50) };
  if (!(Number.isFinite(z) && z > 0 && z <= 3000)) return result;

  const lean = 9.058 * h2 + 0.32 * w + 12.226 - 0.0068 * z - 0.0542 * a;
  const { offset, coefficient } = miAdjustment(w, h, man ? "H" : "F", a);
  const p = 100 * (1 - ((lean - offset) * coefficient) / w);
  const fat = fatBlock(clamp(p > 63 ? 75 : p, 5, 75), w, h2);
  Object.assign(result, fat);

  const o = 0.7 * (100 - fat.fatPercent);
  const g = o <= 50 ? 1.02 : 0.98;
  const waterPercent = clamp((o * g >= 65 ? 75 : o) * g, 35, 75);
  let bone = lean * 0.05158 - (man ? 0.18016894 : 0.245691014);
  bone = bone > 2.2 ? bone + 0.1 : bone - 0.1;
  if (bone > (man ? 5.2 : 5.1)) bone = 8;
  const boneKg = clamp(bone, 0.5, 8);
  let muscle = fat.leanKg - boneKg;
  if (muscle >= (man ? 93.5 : 84)) muscle = 120;
  const muscleKg = clamp(muscle, 10, 120);
  const metabolic = man
    ? -0.7471 * h + 0.9161 * w + 0.4184 * a + 0.0517 * z + 54.2267
    : -1.1165 * h + 1.5784 * w + 0.4615 * a + 0.0415 * z + 83.2548;
  return Object.assign(result, {
    waterPercent,
    waterL: (w * waterPercent) / 100,
    boneKg,
    muscleKg,
    proteinPercent: clamp((100 * muscleKg) / w - waterPercent, 5, 32),
    metabolicAge: clamp(metabolic, 15, 80),
  });
}

// All methods for a weight in kilograms, a profile and an impedance (impedance methods stay
// empty without one).
function computeMethods(w, profile, z) {
  const h = profile?.heightCm;
  const a = profile?.age;
  const man = profile?.sex === "H";
  const m = man ? 1 : 0;
  const f = 1 - m;
  const h2 = (h / 100) ** 2;
  const bmi = w / h2;
  const hasZ = Number.isFinite(z) && z > 0;
  const ri = (h * h) / z;

  const sun = {};
  if (hasZ && a <= 94) {
    const lean = man ? -10.68 + 0.65 * ri + 0.26 * w + 0.02 * z : -9.53 + 0.69 * ri + 0.17 * w + 0.02 * z;
    const water = man ? 1.2 + 0.45 * ri + 0.18 * w : 3.75 + 0.45 * ri + 0.11 * w;
    Object.assign(sun, fatBlock(100 * (1 - lean / w), w, h2), waterBlock(water, w));
  }
  const cunningham = hasZ && a <= 94 && sun.leanKg !== undefined ? { restingEnergy: 500 + 22 * sun.leanKg } : {};
  const d60 = hasZ && a > 60 ? fatBlock(100 * (1 - (3.9 + 0.671 * ri + 3.1 * m) / w), w, h2) : {};
  const janssen = {};
  if (hasZ && a <= 86) {
    const skeletal = 0.401 * ri + 3.825 * m - 0.071 * a + 5.102;
    if (skeletal > 0 && skeletal < w) janssen.skeletalMuscleKg = skeletal;
  }
  const cun =
    -44.988 + 0.503 * a + 10.689 * f + 3.172 * bmi - 0.026 * bmi ** 2 + 0.181 * bmi * f - 0.02 * bmi * a - 0.005 * bmi ** 2 * f + 0.00021 * bmi ** 2 * a;

  return {
    IMC: { bmi },
    Mi: miMethod({ w, h, a, man, z, h2 }),
    "Sun*": sun,
    "Jan*": janssen,
    "D60*": d60,
    Deu: fatBlock(1.2 * bmi + 0.23 * a - 10.8 * m - 5.4, w, h2),
    CUN: fatBlock(cun, w, h2),
    Wat: waterBlock(man ? 2.447 - 0.09516 * a + 0.1074 * h + 0.3362 * w : -2.097 + 0.1069 * h + 0.2466 * w, w),
    HW: waterBlock(man ? -14.012934 + 0.194786 * h + 0.296785 * w : -35.270121 + 0.344547 * h + 0.183809 * w, w),
    MSJ: { restingEnergy: 9.99 * w + 6.25 * h - 4.92 * a + 166 * m - 161 },
    HB: { restingEnergy: man ? 88.362 + 13.397 * w + 4.799 * h - 5.677 * a : 447.593 + 9.247 * w + 3.098 * h - 4.33 * a },
    Owe: { restingEnergy: man ? 879 + 10.2 * w : 795 + 7.18 * w },
    "Cun*": cunningham,
  };
}

export function calculateComposition(reading, profile) {
  const weightKg = kg(reading);
  const impedance = reading?.impedanceOhms;
  const fat = reading?.fatPercent ?? reading?.deviceMetrics?.fatPercent;
  if (!positive(impedance) && Number.isFinite(fat) && fat > 0 && fat < 100) {
    const estimate = estimateImpedance(reading, profile, (z) => computeMethods(weightKg, profile, z));
    if (estimate !== null) {
      return { weightKg, impedanceOhms: estimate, methods: computeMethods(weightKg, profile, estimate), estimatedImpedanceOhms: estimate };
    }
  }
  return { weightKg, impedanceOhms: impedance ?? null, methods: computeMethods(weightKg, profile, impedance) };
}

export function impedanceValue(record) {
  const measured = record?.measures ? record.measures.impedanceOhms : record?.impedanceOhms;
  if (positive(measured)) return measured;
  if (positive(record?.impedanceOhms)) return record.impedanceOhms;
  const estimate = record?.calculations?.impedanceOhms;
  return positive(estimate) ? estimate : null;
}

export function average(values) {
  const finite = Array.isArray(values) ? values.filter(Number.isFinite) : [];
  return finite.length > 0 ? finite.reduce((sum, value) => sum + value, 0) / finite.length : null;
}
