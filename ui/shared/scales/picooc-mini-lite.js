// @ts-check
// A small body-fat scale announcing itself as PICOOC-L, with a checksum over identifier and data.
import { companyBytes, sumOf, uint16be } from "../bytes.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || data.length !== 14) return null;
  if (String(payload.localName ?? "").toUpperCase() !== "PICOOC-L") return null;
  const company = companyBytes(payload.code);
  if (!company) return null;
  const prefix = [company.low, company.high, data[0], data[1], data[2], data[3]];
  if (isMacAddress(payload.address) && !echoesMac(prefix, 0, payload.address)) return null;
  if (((company.low + company.high + sumOf(data, 0, 13)) & 0xff) !== 255) return null;
  const weight = uint16be(data, 6) / 20;
  if (!(weight >= 0.5 && weight <= 300)) return null;
  const impedance = uint16be(data, 8);
  return {
    weight,
    unit: "kg",
    impedanceOhms: impedance >= 1 && impedance <= 65534 ? impedance / 10 : null,
    stable: data[4] === 0x39,
    removed: false,
    scaleTime: null,
    brand: "PICOOC",
    model: "Mini Lite",
  };
}
