// @ts-check
// Scales that broadcast under the reserved identifier 0xFFFF with an AA BB header.
import { uint16le } from "../bytes.js";

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || payload.code !== "0xFFFF" || data.length < 19) return null;
  if (data[0] !== 0xaa || data[1] !== 0xbb) return null;
  const weight = uint16le(data, 17) / 100;
  if (!(weight >= 0.5 && weight <= 300)) return null;
  const reading = { weight, unit: "kg", impedanceOhms: null, stable: (data[15] & 0x20) !== 0, removed: false, scaleTime: null };
  if (data[19] === 0x51 && data[20] === 0x0e && data[21] === 0x03) {
    return { ...reading, stable: (data[15] & 0x21) !== 0, brand: "FITINDEX", model: "FT-26R" };
  }
  return reading;
}
