// @ts-check
// Body-fat scale module that broadcasts one TEA-encrypted block under identifier 0x0301.
import { sumOf } from "../bytes.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

// The module's fixed key, as four 32-bit words.
export const ailinkKey = Object.freeze([0x00000000, 0x00000000, 0x00000000, 0x00000000]);

const DELTA = 0x9e3779b9;

function word(bytes, offset) {
  return (bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (bytes[offset + 3] << 24)) >>> 0;
}

// Standard TEA decryption of one 64-bit block: 32 cycles.
export function teaDecrypt(v0, v1, key) {
  const [k0, k1, k2, k3] = key;
  let sum = Math.imul(DELTA, 32) >>> 0;
  for (let i = 0; i < 32; i += 1) {
    v1 = (v1 - ((((v0 << 4) + k2) ^ (v0 + sum) ^ ((v0 >>> 5) + k3)) >>> 0)) >>> 0;
    v0 = (v0 - ((((v1 << 4) + k0) ^ (v1 + sum) ^ ((v1 >>> 5) + k1)) >>> 0)) >>> 0;
    sum = (sum - DELTA) >>> 0;
  }
  return [v0, v1];
}

export function decodeAdvertisement(payload, key = ailinkKey) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || payload.code !== "0x0301" || data.length !== 18 || data[0] !== 1) return null;
  const sender = isMacAddress(payload.address)
    ? echoesMac(data, 1, payload.address, true)
    : String(payload.localName ?? "").toLowerCase() === "el1";
  if (!sender || sumOf(data, 8, 17) !== data[7]) return null;

  const [left, right] = teaDecrypt(word(data, 8), word(data, 12), key);
  const phase = (left >>> 8) & 0xff;
  if ((phase > 4 && phase !== 255) || ((left >>> 16) & 0x38) !== 0 || left >>> 31 !== 0) return null;
  const weight = ((left >>> 24) * 256 + (right & 0xff)) / 10 ** ((left >>> 17) & 3);
  if (!(weight >= 1 && weight <= 300)) return null;
  const stable = phase === 255;
  const impedance = (right & 0xff00) + ((right >>> 16) & 0xff);
  return {
    weight,
    unit: "kg",
    impedanceOhms: stable && impedance >= 1 && impedance <= 65534 ? impedance : null,
    stable,
    removed: false,
    scaleTime: null,
    brand: "AiLink",
    model: "EL1",
  };
}
