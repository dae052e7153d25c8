// @ts-check
// Turns frame lines into scale readings: what the three line parsers share, the two weigh-in
// decoders (181B advertisements, 181D notifications) and the chain of scale-family decoders.
import { fromBase64, fromHex } from "../bytes.js";
import * as xiaomi from "./xiaomi.js";
import * as weightScale from "./weight-scale.js";
import * as xiaomiWeight from "./xiaomi-weight.js";
import * as eufy from "./eufy.js";
import * as silvergear from "./silvergear.js";
import * as senssunIfB7 from "./senssun-if-b7.js";
import * as okok from "./okok.js";
import * as qnBroadcast from "./qn-broadcast.js";
import * as yunmaiX from "./yunmai-x.js";
import * as picoocMiniLite from "./picooc-mini-lite.js";
import * as etekcityFit8s from "./etekcity-fit-8s.js";
import * as scaleUp from "./scale-up.js";
import * as ailink from "./ailink.js";

const UUID = "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}";
const ADDRESS_TEXT = `[0-9A-F]{12}|${UUID}`;

export const ADDRESS = new RegExp(`^(?:${ADDRESS_TEXT})$`, "i");
export const defaultServiceUuid = "0x181B";

const PAYLOAD_LINE = new RegExp(
  `^PAYLOAD (${ADDRESS_TEXT}) (-|-?\\d+) (Service128|Service|Manufacturer|Announcement) ` +
    `([0-9A-F]{4}|${UUID}) (\\d+) ((?:[0-9A-F]{2})*) ([A-Za-z0-9+/=]*)$`,
  "i",
);
const SCALE_LINE = new RegExp(
  `^(${ADDRESS_TEXT}) (-|NA|-?\\d+)(?: ([0-9A-F]{4}))? ((?:[0-9A-F]{2}){3,15})(?: (\\w+) ([A-Za-z0-9+/=]*))?$`,
  "i",
);
const KINDS = { service128: "Service128", service: "Service", manufacturer: "Manufacturer", announcement: "Announcement" };

/**
 * A decoder of weigh-in frames of one service, for some scale models.
 * @typedef {object} ScalePort
 * @property {string} serviceUuid
 * @property {readonly string[]} models
 * @property {(hex: string) => object | null} decode
 * @property {(information: object) => { brand: string, model: string } | undefined} [identify]
 * @property {boolean} [waitsForImpedance]
 */

/** @type {readonly ScalePort[]} */
export const scalePorts = Object.freeze([xiaomi, weightScale]);

export const advertisementDecoders = Object.freeze({
  "xiaomi-weight": xiaomiWeight,
  eufy,
  silvergear,
  "senssun-if-b7": senssunIfB7,
  okok,
  "qn-broadcast": qnBroadcast,
  "yunmai-x": yunmaiX,
  "picooc-mini-lite": picoocMiniLite,
  "etekcity-fit-8s": etekcityFit8s,
  "scale-up": scaleUp,
  ailink,
});

export function canonicalAddress(text) {
  const upper = String(text).toUpperCase();
  if (upper.length !== 12 || !/^[0-9A-F]{12}$/.test(upper)) return upper;
  const s = (i) => upper.slice(i, i + 2);
  return `${s(0)}:${s(2)}:${s(4)}:${s(6)}:${s(8)}:${s(10)}`;
}

function parseRssi(text) {
  return text === "-" || text.toUpperCase() === "NA" ? null : Number(text);
}

export function parsePayload(line) {
  const match = typeof line === "string" ? PAYLOAD_LINE.exec(line) : null;
  if (!match) return null;
  const [, address, rssi, kind, code, count, hex, name] = match;
  const bytes = Number(count);
  if (bytes * 2 !== hex.length) return null;
  const localName = fromBase64(name);
  return {
    address: canonicalAddress(address),
    rssi: parseRssi(rssi),
    kind: KINDS[kind.toLowerCase()],
    code: code.length === 4 ? `0x${code.toUpperCase()}` : code.toLowerCase(),
    bytes,
    hex: hex.toLowerCase(),
    localName: localName === "" ? null : localName,
  };
}

function parseScaleLine(line) {
  const match = typeof line === "string" ? SCALE_LINE.exec(line) : null;
  if (!match) return null;
  const [, address, rssi, service, hex, type, name] = match;
  const parsed = {
    address: canonicalAddress(address),
    serviceUuid: service ? `0x${service.toUpperCase()}` : defaultServiceUuid,
    rssi: parseRssi(rssi),
    hex: hex.toLowerCase(),
  };
  if (type !== undefined) {
    const localName = fromBase64(name);
    parsed.advertisementType = type;
    parsed.localName = localName === "" ? null : localName;
  }
  return parsed;
}

/** @param {{ serviceUuid?: string | null, model?: string }} [scale] */
export function findScalePort({ serviceUuid, model } = {}) {
  const matching = scalePorts.filter((port) => port.serviceUuid === serviceUuid);
  return matching.find((port) => port.models.includes(model)) ?? matching[0];
}

/**
 * @param {string} hex
 * @param {{ serviceUuid?: string | null, model?: string }} [scale]
 */
export function decodeMeasurement(hex, { serviceUuid, model } = {}) {
  const port = findScalePort({ serviceUuid, model });
  if (!port) return null;
  try {
    return port.decode(hex) ?? null;
  } catch {
    return null;
  }
}

export function identifyScale(information) {
  if (!information) return undefined;
  for (const port of scalePorts) {
    const answer = port.identify?.(information);
    if (answer) return answer;
  }
  return undefined;
}

function decodeScaleAdvertisement(payload, metadata) {
  if (payload.bytes === 0 || payload.kind === "Announcement") return null;
  const data = fromHex(payload.hex);
  if (!data) return null;
  const offered = { ...payload, data, localName: payload.localName ?? metadata?.localName ?? null };
  for (const [protocol, family] of Object.entries(advertisementDecoders)) {
    let decoded = null;
    try {
      decoded = family.decodeAdvertisement(offered);
    } catch {
      // A family that trips over a stranger's payload simply does not recognise it.
    }
    if (decoded) return { ...decoded, protocol };
  }
  return null;
}

/**
 * The decoded reading of one frame line. Only `receivedAt` and `address` are always there; the
 * decoder that read the bytes sets what it found.
 * @typedef {object} ScaleReading
 * @property {string} receivedAt
 * @property {string} address
 * @property {string | null} [serviceUuid]
 * @property {number | null} [rssi]
 * @property {string} [advertisementType]
 * @property {string | null} [localName]
 * @property {string} [manufacturerId]
 * @property {string} [hex]
 * @property {number} [weight]
 * @property {"kg" | "lb"} [unit]
 * @property {number | null} [impedanceOhms]
 * @property {number} [fatPercent]
 * @property {boolean} [stable]
 * @property {boolean} [removed]
 * @property {string | null} [scaleTime]
 * @property {number} [scaleUserId]
 * @property {Record<string, unknown>} [deviceMetrics]
 * @property {boolean} [waitsForImpedance]
 * @property {string} [protocol]
 * @property {string} [brand]
 * @property {string} [model]
 */

/** @typedef {ReturnType<typeof parsePayload>} PayloadLine */

/**
 * A caller that has parsed the line already hands its PAYLOAD reading (or null) as `payload`.
 * `bluetoothFor` gives what is known of an address, which lets the receiver identify the model.
 * @param {{ bluetoothFor?: (address: string) => Record<string, any> | undefined }} [options]
 */
export function createReceiver({ bluetoothFor } = {}) {
  /** @type {(line: string, now?: number, payload?: PayloadLine) => ScaleReading | null} */
  return function receive(line, now = Date.now(), payload = parsePayload(line)) {
    const scaleLine = payload ? null : parseScaleLine(line);
    if (!payload && !scaleLine) return null;
    const address = (payload ?? scaleLine).address;
    const metadata = bluetoothFor?.(address) ?? undefined;

    if (payload) {
      const decoded = decodeScaleAdvertisement(payload, metadata);
      if (!decoded) return null;
      const manufacturer = payload.kind === "Manufacturer";
      const base = {
        address,
        serviceUuid: manufacturer ? null : payload.code,
        rssi: payload.rssi,
        localName: payload.localName ?? metadata?.localName ?? null,
        advertisementType: payload.kind,
      };
      if (manufacturer) base.manufacturerId = payload.code;
      return { receivedAt: new Date(now).toISOString(), ...base, ...decoded, hex: payload.hex };
    }

    const { hex, ...base } = scaleLine;
    const lineName = scaleLine.localName;
    const identified = identifyScale(metadata && { ...metadata, localName: lineName || metadata.localName });
    const model = identified?.model ?? metadata?.model;
    const decoded = decodeMeasurement(hex, { serviceUuid: scaleLine.serviceUuid, model });
    return { receivedAt: new Date(now).toISOString(), ...base, ...decoded, hex };
  };
}

export function isCompleteMeasurement(reading) {
  if (!reading) return false;
  if (reading.waitsForImpedance === true) return false;
  if (reading.waitsForImpedance === false) return true;
  if (reading.impedanceOhms > 0) return true;
  if (typeof reading.protocol === "string" && Object.hasOwn(advertisementDecoders, reading.protocol)) return true;
  const port = findScalePort({ serviceUuid: reading.serviceUuid, model: reading.model });
  return port?.waitsForImpedance === false;
}

const hasImpedance = (reading) => reading.impedanceOhms !== null && reading.impedanceOhms !== undefined && reading.impedanceOhms !== 0;

export function mergeMeasurement(previous, next) {
  if (!previous) return next;
  if (!next) return previous;
  if (!hasImpedance(next) && !next.deviceMetrics && next.waitsForImpedance !== false) return previous;
  const merged = { ...next };
  if (next.impedanceOhms === null || next.impedanceOhms === undefined) {
    if (previous.impedanceOhms !== undefined) merged.impedanceOhms = previous.impedanceOhms;
  }
  if (previous.deviceMetrics || next.deviceMetrics) {
    merged.deviceMetrics = { ...previous.deviceMetrics, ...next.deviceMetrics };
  }
  return merged;
}
