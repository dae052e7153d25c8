// What a scale sends and what the page keeps of it, for the tests and the benchmarks: frame lines
// as the native side passes them to the page, and histories of daily weigh-ins as the page
// records them.
import { calculateComposition } from "../../ui/shared/composition.js";

/** Bytes as upper-case hexadecimal pairs: `value` over `bytes` bytes, most significant first. */
export const hex = (value, bytes = 1) => value.toString(16).toUpperCase().padStart(bytes * 2, "0");
/** A 16-bit value, low byte first. */
export const le16 = (value) => hex(value & 0xff) + hex((value >> 8) & 0xff);

/** The registered scale of the fixtures, as the lines carry its address and as the page writes it. */
export const SCALE = "A4C13812AB34";
export const SCALE_ADDRESS = "A4:C1:38:12:AB:34";
// Its local name, MIBFS, in Base64.
const SCALE_NAME = "TUlCRlM=";

const DAY = 86_400_000;
const TIME = [2024, 5, 17, 7, 30, 0];

// Year, month, day, hour, minute and second, from a list or from a date's UTC fields.
const fields = (time) =>
  time instanceof Date
    ? [time.getUTCFullYear(), time.getUTCMonth() + 1, time.getUTCDate(), time.getUTCHours(), time.getUTCMinutes(), time.getUTCSeconds()]
    : time;
const dateBytes = (time) => {
  const [year, ...rest] = fields(time);
  return le16(year) + rest.map((value) => hex(value)).join("");
};

// The weight as the scale counts it: 5 g steps (1/200 kg), rounded, so 72.1 kg reads back 72.1.
const kilograms = (kg) => le16(Math.round(kg * 200));

/**
 * Body Composition service data (181B, 13 bytes) of a reading in kilograms; `time` is the scale's
 * clock, as [year, month, day, hour, minute, second] or a date (its UTC fields).
 */
export function compositionData({ kg, impedance = null, stable = true, removed = false, time = TIME }) {
  const control = (impedance ? 0x02 : 0) | (stable ? 0x20 : 0) | (removed ? 0x80 : 0);
  return hex(0x02) + hex(control) + dateBytes(time) + le16(impedance ?? 0) + kilograms(kg);
}

/** The six-field line of a Body Composition advertisement. */
export function compositionLine({ address = SCALE, rssi = -71, name = SCALE_NAME, ...reading }) {
  return `${address} ${rssi} 181B ${compositionData(reading)} Advertisement ${name}`;
}

/** The six-field line of a Weight Scale (181D) notification, complete at once; `time` adds its time stamp. */
export function weightScaleLine({ address = SCALE, rssi = -58, kg, time = null }) {
  const data = time === null ? hex(0x00) + kilograms(kg) : hex(0x02) + kilograms(kg) + dateBytes(time);
  return `${address} ${rssi} 181D ${data} Gatt `;
}

/** The META line of the scale: its name and the company identifier it advertises. */
export const metaLine = (address = SCALE) => `META ${address} ${SCALE_NAME} 0157`;

/**
 * Daily weigh-ins of one person from `start` (ms) for `days` days, oldest first, as the page records
 * them: a profile copy, the thirteen methods' results and, with a `device` (the copy each weigh-in
 * keeps), the reception of the Body Composition advertisement that carried it. The weight wanders
 * slowly around `base` (a few kilograms over years, a weekly wobble), so it stays plausible over
 * any span.
 */
export function weighIns(profile, start, days, base, impedance, device = null) {
  const person = { ...profile, ageAtWeighIn: profile.age };
  return Array.from({ length: days }, (_, day) => {
    const weight = base - 4 * Math.sin(day / 700) + Math.sin(day / 3.5) * 0.45 + Math.sin(day / 41) * 1.1;
    const at = new Date(start + day * DAY + 7 * 3600 * 1000 + (day % 5) * 600 * 1000);
    const receivedAt = at.toISOString();
    const measures = { weight: Math.round(weight * 10) / 10, unit: "kg", impedanceOhms: Math.round(impedance + Math.sin(day / 9) * 12) };
    const reception = () => ({
      raw: { hex: compositionData({ kg: measures.weight, impedance: measures.impedanceOhms, time: at }).toLowerCase() },
      bluetooth: { address: device.bluetooth.address, serviceUuid: "0x181B", service: "Body Composition Service", rssiDbm: -61 },
      scale: { stable: true, removed: false, scaleTime: receivedAt.slice(0, 19) },
    });
    return {
      uuid: crypto.randomUUID(),
      receivedAt,
      createdAt: receivedAt,
      profile: person,
      measures,
      calculations: calculateComposition(measures, profile).methods,
      ...(device ? { device, reception: reception() } : {}),
    };
  });
}
