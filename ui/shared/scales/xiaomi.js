// @ts-check
// Body Composition service data (181B advertisements) of the body-composition scales.
import { fromHex, uint16le } from "../bytes.js";

export const serviceUuid = "0x181B";
export const waitsForImpedance = true;
export const models = Object.freeze(["XMTZC02HM", "XMTZC05HM"]);

const pad = (value) => String(value).padStart(2, "0");

export function decode(hex) {
  const bytes = fromHex(hex);
  if (!bytes || bytes.length !== 13 || (bytes[0] !== 0x02 && bytes[0] !== 0x03)) return null;
  const pounds = bytes[0] === 0x03;
  const control = bytes[1];
  const rawImpedance = uint16le(bytes, 9);
  const year = uint16le(bytes, 2);
  // Only the year tells a set clock from an unset one; the other fields are taken as sent.
  const scaleTime =
    year >= 1970 && year <= 9999
      ? `${year}-${pad(bytes[4])}-${pad(bytes[5])}T${pad(bytes[6])}:${pad(bytes[7])}:${pad(bytes[8])}`
      : null;
  return {
    weight: uint16le(bytes, 11) / (pounds ? 100 : 200),
    unit: pounds ? "lb" : "kg",
    impedanceOhms: control & 0x02 && rawImpedance > 0 && rawImpedance < 65533 ? rawImpedance : null,
    stable: (control & 0x20) !== 0,
    removed: (control & 0x80) !== 0,
    scaleTime,
  };
}

export function identify(information) {
  const companyIds = information?.companyIds;
  if (!Array.isArray(companyIds) || !companyIds.includes("0x0157")) return undefined;
  if (information.localName === "MIBFS") return { brand: "Xiaomi", model: "XMTZC05HM" };
  if (information.localName === "MIBCS") return { brand: "Xiaomi", model: "XMTZC02HM" };
  return undefined;
}
