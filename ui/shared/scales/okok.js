// @ts-check
// The chip maker's broadcast formats, told apart by the identifier that leads the payload.
import { uint16be, uint16le, xorOf } from "../bytes.js";
import { POUND_KG } from "../weight.js";
import { echoesMac, isMacAddress } from "./advertisement-address.js";

const YODA = /^yoda[01]/i;

function elevenName(name) {
  const lower = name.toLowerCase();
  return lower === "chipsea-ble" || lower === "adv" || YODA.test(name);
}

function reading(weight, stable, extra) {
  if (!(weight > 0) || weight > 300) return null;
  return { weight, unit: "kg", impedanceOhms: null, stable, removed: false, scaleTime: null, ...extra };
}

function v20(payload, data, name) {
  if (data.length !== 19 || data[0] !== 0x0b || data[5] !== 1 || ![1, 4, 5].includes(data[6])) return null;
  const sender = isMacAddress(payload.address) ? echoesMac(data, 13, payload.address) : name.toLowerCase() === "adv";
  if (!sender || xorOf(data, 0, 11, 0x20) !== data[12]) return null;
  const weight = uint16be(data, 8) / (data[6] & 0x04 ? 100 : 10);
  return reading(weight, (data[6] & 0x01) !== 0, { model: "OKOK V20" });
}

function v11(data, name) {
  if (data.length !== 23 || !elevenName(name) || xorOf(data, 0, 15, 0xdb) !== data[16]) return null;
  const mode = data[9];
  const divisor = [10, 1, 100, 10][(mode >> 1) & 3];
  const raw = uint16be(data, 3);
  let weight;
  switch ((mode >> 3) & 3) {
    case 0:
      weight = raw / divisor;
      break;
    case 1:
      weight = raw / (2 * divisor);
      break;
    case 2:
      weight = (raw / divisor) * POUND_KG;
      break;
    default:
      // Stones and pounds.
      weight = (14 * data[3] + data[4] / divisor) * POUND_KG;
  }
  return reading(weight, true, { model: "OKOK V11" });
}

function c0(payload, data, name) {
  if (data.length !== 13 || ![0x20, 0x21, 0x24, 0x25].includes(data[6])) return null;
  const contact = uint16be(data, 2);
  const mac = isMacAddress(payload.address);
  const fitelo =
    name.toLowerCase() === "tzc" && (data[6] & 0x04) !== 0 && data[4] === 0 && data[5] === 2 && (contact === 0 || contact === 5000);
  const accepted =
    echoesMac(data, 7, payload.address) ||
    (YODA.test(name) && (!mac || data.slice(7, 13).every((byte) => byte === 0))) ||
    (fitelo && !mac);
  if (!accepted) return null;
  const weight = uint16be(data, 0) / (data[6] & 0x04 ? 100 : 10);
  const extra = fitelo
    ? { brand: "Fitelo", model: "FIT PRO 2025-1", deviceMetrics: { electrodeContact: contact > 0 ? 1 : 0 } }
    : { model: "OKOK C0" };
  return reading(weight, (data[6] & 0x01) !== 0, extra);
}

function vf0(data, name) {
  if (data.length < 4 || !elevenName(name)) return null;
  return reading(uint16le(data, 2) / 10, false, { model: "OKOK VF0" });
}

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (typeof payload.code !== "string") return null;
  const name = typeof payload.localName === "string" ? payload.localName.trim() : "";
  if (payload.code === "0x20CA") return v20(payload, data, name);
  if (payload.code === "0x11CA") return v11(data, name);
  if (/^0x[0-9A-F]{2}C0$/.test(payload.code)) return c0(payload, data, name);
  if (payload.code === "0xF0FF") return vf0(data, name);
  return null;
}
