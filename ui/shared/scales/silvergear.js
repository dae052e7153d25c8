// @ts-check
// Scales whose manufacturer data carries the weight XOR-masked with the identifier's high byte.
import { companyBytes } from "../bytes.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

const NAMES = {
  108: { brand: "Silvergear", model: "108" },
  AAA006: { brand: "INSMART", model: "AAA006" },
  AAA002: { brand: "Foryond", model: "FG263LB" },
  AAA007: { model: "AAA007" },
  AAA013: { model: "AAA013" },
  AAA07A: { brand: "Posture", model: "FG220LB" },
  AAA041: { brand: "beatXP", model: "BXPBMI1004" },
};

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || data.length < 12) return null;
  const company = companyBytes(payload.code);
  if (!company || !/^0x[0-9A-F]{4}$/.test(payload.code)) return null;
  const key = typeof payload.localName === "string" ? payload.localName.trim().toUpperCase() : "";
  const named = Object.hasOwn(NAMES, key) ? NAMES[key] : undefined;
  if (!named && !(payload.code === "0xA0AC" && data.length === 12)) return null;
  if (isMacAddress(payload.address) ? !echoesMac(data, 0, payload.address, true) : !named) return null;

  const [b0, b1, b2, b3, b4, b5] = data.slice(6, 12).map((byte) => byte ^ company.high);
  if (b4 !== 0xad || (b0 + b1 + b2 + b3 + b4) % 32 !== b5 % 32) return null;
  const grams = (b1 & 3) * 65536 + b2 * 256 + b3;
  if (grams === 0 || grams > 250000) return null;
  return { weight: grams / 1000, unit: "kg", impedanceOhms: null, stable: (b0 & 0x80) !== 0, removed: false, scaleTime: null, ...named };
}
