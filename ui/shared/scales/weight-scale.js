// @ts-check
// Weight Measurement characteristic (2A9D) of the standard Weight Scale service (181D).
import { fromHex, uint16le } from "../bytes.js";
import { scaleTimestamp } from "./timestamp.js";

export const serviceUuid = "0x181D";
export const waitsForImpedance = false;
export const models = Object.freeze([]);

const IMPERIAL = 0x01;
const TIME_STAMP = 0x02;
const USER_ID = 0x04;
const BMI_HEIGHT = 0x08;
const NOT_MEASURED = 65535;

export function decode(hex) {
  const bytes = fromHex(hex);
  if (!bytes || bytes.length < 3 || bytes.length > 15) return null;
  const flags = bytes[0];
  if (flags & 0xf0) return null;
  const expected = 3 + (flags & TIME_STAMP ? 7 : 0) + (flags & USER_ID ? 1 : 0) + (flags & BMI_HEIGHT ? 4 : 0);
  if (bytes.length !== expected) return null;
  const imperial = (flags & IMPERIAL) !== 0;
  const rawWeight = uint16le(bytes, 1);
  if (rawWeight === 0 || rawWeight === NOT_MEASURED) return null;

  const reading = {
    weight: rawWeight / (imperial ? 100 : 200),
    unit: imperial ? "lb" : "kg",
    impedanceOhms: null,
    stable: true,
    removed: false,
    scaleTime: flags & TIME_STAMP ? scaleTimestamp(bytes, 3) : null,
  };
  let offset = flags & TIME_STAMP ? 10 : 3;
  if (flags & USER_ID) {
    if (bytes[offset] !== 255) reading.scaleUserId = bytes[offset];
    offset += 1;
  }
  if (flags & BMI_HEIGHT) {
    const metrics = {};
    const bmi = uint16le(bytes, offset);
    const height = uint16le(bytes, offset + 2);
    if (bmi !== NOT_MEASURED) metrics.bmi = bmi / 10;
    // Metric heights come in millimetres, imperial ones in tenths of an inch.
    if (height !== NOT_MEASURED) metrics.heightCm = height * (imperial ? 0.254 : 0.1);
    if (Object.keys(metrics).length > 0) reading.deviceMetrics = metrics;
  }
  return reading;
}
