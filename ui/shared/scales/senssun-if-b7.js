// @ts-check
// Body-fat scale broadcasting its weight in manufacturer data under identifier 0x0100.
import { sumOf, uint16be } from "../bytes.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

const STATUS = new Set([0x01, 0x02, 0xa1, 0xa2]);

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer" || payload.code !== "0x0100" || data.length !== 17) return null;
  if (data[0] !== 0x02 || data[1] !== 0x03 || data[2] !== 0x11) return null;
  const sender = isMacAddress(payload.address)
    ? echoesMac(data, 3, payload.address)
    : String(payload.localName ?? "").toUpperCase() === "IF_B7";
  if (!sender || sumOf(data, 9, 15) !== data[16]) return null;
  const status = data[14];
  if (!STATUS.has(status)) return null;
  const weight = uint16be(data, 10) / 100;
  if (weight === 0 || weight > 300) return null;
  return {
    weight,
    unit: "kg",
    impedanceOhms: null,
    stable: (status & 0xf0) === 0xa0,
    removed: false,
    scaleTime: null,
    brand: "Senssun",
    model: "IF_B7",
  };
}
