// @ts-check
// A scale named "da" whose weight starts in the identifier's high byte.
import { companyBytes } from "../bytes.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || data.length !== 9) return null;
  if (String(payload.localName ?? "").trim().toLowerCase() !== "da") return null;
  const company = companyBytes(payload.code);
  if (!company || (company.low !== 0xd0 && company.low !== 0xe0)) return null;
  if (isMacAddress(payload.address) && !echoesMac(data, 3, payload.address) && !echoesMac(data, 3, payload.address, true)) {
    return null;
  }
  const weight = (company.high * 256 + data[0]) / 100;
  if (!(weight >= 0.5 && weight <= 300)) return null;
  return { weight, unit: "kg", impedanceOhms: null, stable: company.low === 0xe0, removed: false, scaleTime: null, model: "Scale Up" };
}
