// @ts-check
// Body-composition scale broadcasting under identifier 0x06D0 with the reversed address echoed.
import { uint16be, uint16le } from "../bytes.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || payload.code !== "0x06D0" || data.length !== 20 || data[0] !== 1) return null;
  const marker = uint16be(data, 7);
  if (marker !== 0xc0a8 && marker !== 0xc0a9) return null;
  if (isMacAddress(payload.address) && !echoesMac(data, 1, payload.address, true)) return null;
  const weight = (uint16le(data, 10) + data[12] * 65536) / 1000;
  if (weight === 0 || weight > 300) return null;
  const impedance = uint16le(data, 13);
  return {
    weight,
    unit: "kg",
    impedanceOhms: impedance >= 1 && impedance <= 65534 ? impedance : null,
    stable: data[15] === 1,
    removed: false,
    scaleTime: null,
    brand: "Etekcity",
    model: "Fit 8S",
  };
}
