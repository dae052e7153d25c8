// @ts-check
// Smart scales that broadcast their weight in manufacturer data, in three frame formats.
import { companyBytes, uint16le, xorOf } from "../bytes.js";
import { echoesMac } from "./advertisement-address.js";

const MODEL_NAME = /^eufy\s+(T9130|T9146|T9147|T9148|T9149|T9150|C20|C1|P1|P2 Pro|P2|P3)\b/i;
const MODEL_ALIASES = { C20: "T9130", C1: "T9146", P1: "T9147", P2: "T9148", "P2 PRO": "T9149", P3: "T9150" };
const FORMAT_1_STATUS = new Set([1, 5, 21, 37, 69, 101, 133, 165, 197, 229]);

function eufyModel(localName) {
  const match = typeof localName === "string" ? MODEL_NAME.exec(localName) : null;
  if (!match) return undefined;
  const name = match[1].toUpperCase();
  return MODEL_ALIASES[name] ?? name;
}

// The advertised address is the company identifier's high byte followed by the first five bytes.
function addressCheck(payload, data) {
  const company = companyBytes(payload.code);
  return company !== null && echoesMac([company.high, ...data.slice(0, 5)], 0, payload.address);
}

function heartRate(value) {
  return value >= 25 && value <= 240 ? value : undefined;
}

function result(weight, stable, model, extra = {}) {
  if (!(weight > 0) || weight > 250) return null;
  const { heartRateBpm, ...rest } = extra;
  const reading = { weight, unit: "kg", impedanceOhms: null, stable, removed: false, scaleTime: null, brand: "Eufy" };
  if (model) reading.model = model;
  Object.assign(reading, rest);
  if (heartRateBpm !== undefined) reading.deviceMetrics = { heartRateBpm };
  return reading;
}

function format1(data, model) {
  const status = data[10];
  if (data.length < 18 || data[5] !== 0 || !FORMAT_1_STATUS.has(status)) return null;
  const stable = status !== 1;
  const weight = uint16le(data, 12) / 100;
  if (!model) return result(weight, stable, model);
  const t9130 = model === "T9130";
  let impedanceOhms = null;
  if (status & (t9130 ? 0x40 : 0x20) && data.length >= 19) {
    const value = uint16le(data, 17) / 10;
    if (value >= 100 && value <= 1500) impedanceOhms = value;
  }
  const heart = (t9130 ? status & 0x80 : data[11] & 0x80) ? heartRate(data[15]) : undefined;
  const waitsForImpedance = !(status === 229 || (impedanceOhms !== null && heart !== undefined));
  return result(weight, stable, model, { impedanceOhms, heartRateBpm: heart, waitsForImpedance });
}

function format2(data, model) {
  if (data.length !== 18 || data[4] !== 0xcf || data[13] === 2 || xorOf(data, 4, 13) !== data[14]) return null;
  return result(uint16le(data, 7) / 100, data[13] === 0, model);
}

function format3(data, model) {
  if (data.length !== 19 || data[6] !== 0xcf) return null;
  const heart = model === "T9149" && (data[8] & 0xc0) === 0xc0 ? heartRate(data[7]) : undefined;
  return result(uint16le(data, 9) / 100, data[15] === 0, model, { heartRateBpm: heart });
}

export function decodeAdvertisement(payload) {
  const data = payload?.data;
  if (!data) return null;
  if (payload.kind !== "Manufacturer") return null;
  const model = eufyModel(payload.localName);
  if (model === "T9130" || model === "T9150" || (!model && data.length >= 18 && data[5] === 0 && addressCheck(payload, data))) {
    return format1(data, model);
  }
  if (model === "T9146" || model === "T9147") return format2(data, model);
  if (model === "T9148" || model === "T9149" || (!model && payload.code === "0xFF48")) return format3(data, model);
  return null;
}
