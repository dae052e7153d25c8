// @ts-check
// Weight Scale service data broadcast by the first two generations of the maker's weight scales.
import { uint16le } from "../bytes.js";
import { scaleTimestamp } from "./timestamp.js";

const MODELS = { "MI SCALE2": "XMTZC04HM", MI_SCALE: "XMTZC01HM" };

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Service" || payload.code !== "0x181D" || data.length !== 10) return null;
  const control = data[0];
  const cleared = control & ~0xe0;
  if (cleared !== 0x02 && cleared !== 0x03 && cleared !== 0x12) return null;
  const raw = uint16le(data, 1);
  if (raw === 0 || raw === 65535) return null;
  const scaleTime = scaleTimestamp(data, 3);
  const model = Object.hasOwn(MODELS, payload.localName ?? "") ? MODELS[payload.localName] : undefined;
  // Without a name to go by, only a valid clock tells this frame from another 181D payload.
  if (scaleTime === null && !model) return null;
  const pounds = cleared === 0x03;
  const reading = {
    weight: raw / (pounds ? 100 : 200),
    unit: pounds ? "lb" : "kg",
    impedanceOhms: null,
    stable: (control & 0x20) !== 0,
    removed: (control & 0x80) !== 0,
    scaleTime,
    brand: "Xiaomi",
  };
  if (model) reading.model = model;
  return reading;
}
