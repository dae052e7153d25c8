// @ts-check
// Scales whose first manufacturer bytes, after the identifier, are the reversed sender address.
import { companyBytes, uint16be, xorOf } from "../bytes.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

const MODELS = new Map([
  [750615, "YMBS-M268"],
  [414225, "M1827CH"],
]);

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || data.length !== 14) return null;
  const company = companyBytes(payload.code);
  const model = MODELS.get(uint16be(data, 4) * 256 + data[6]);
  if (!company || !model) return null;
  const prefix = [company.low, company.high, data[0], data[1], data[2], data[3]];
  if (isMacAddress(payload.address) && !echoesMac(prefix, 0, payload.address, true)) return null;
  if (xorOf(data, 7, 12) !== data[13]) return null;
  const phase = data[8];
  if (phase < 1 || phase > 3) return null;
  const weight = uint16be(data, 9) / 100;
  if (weight === 0 || weight > 300) return null;
  const impedance = uint16be(data, 11);
  return {
    weight,
    unit: "kg",
    impedanceOhms: phase === 3 && impedance >= 1 && impedance <= 65534 ? impedance : null,
    stable: phase === 3,
    removed: false,
    scaleTime: null,
    brand: "Yunmai",
    model,
  };
}
