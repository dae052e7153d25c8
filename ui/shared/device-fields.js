// @ts-check
// What the program knows of a scale's hardware: its name rules, the META line parser, and the
// Bluetooth block of a device built from readings and advertised metadata.
import { bluetoothCompanies } from "./bluetooth-companies.js";
import { bluetoothServices } from "./bluetooth-services.js";
import { fromBase64 } from "./bytes.js";
import { macManufacturer } from "./mac-manufacturer.js";
import { nameKey } from "./profile-fields.js";
import { ADDRESS, canonicalAddress, defaultServiceUuid, identifyScale } from "./scales/adapter.js";

const NAME_ERROR = "Nom d’appareil invalide. Utilise des lettres, chiffres, espaces, tirets ou underscores.";
const DEVICE_NAME = /^[\p{L}\p{N}][\p{L}\p{N} _-]{0,63}$/u;
// Names the file system of the desktop reserves, whatever their case.
const RESERVED = /^(?:CON|PRN|AUX|NUL|COM[1-9¹²³]|LPT[1-9¹²³])$/i;
const META_LINE = new RegExp(`^META (${ADDRESS.source.slice(1, -1)}) ([A-Za-z0-9+/=]*) ((?:[0-9A-F]{4}(?:,[0-9A-F]{4})*)?)$`, "i");

const lookup = (table, key) => (typeof key === "string" && Object.hasOwn(table, key) ? table[key] : null);

export function serviceName(serviceUuid) {
  return lookup(bluetoothServices, serviceUuid);
}

export function companyName(companyId) {
  return lookup(bluetoothCompanies, companyId);
}

export function normalizeName(name) {
  const text = String(name ?? "").trim().normalize("NFC");
  if (!DEVICE_NAME.test(text) || RESERVED.test(text)) throw new Error(NAME_ERROR);
  return text;
}

export function deviceFileKey(name) {
  return nameKey(name).replace(/ +/g, "-");
}

/**
 * What a META line says of one address.
 * @typedef {object} DeviceMetadata
 * @property {string} address
 * @property {string} [localName]
 * @property {string[]} [companyIds]
 */

/** @returns {DeviceMetadata | null} */
export function parseDeviceMetadata(line) {
  const match = typeof line === "string" ? META_LINE.exec(line) : null;
  if (!match) return null;
  const [, address, name, ids] = match;
  const metadata = { address: canonicalAddress(address) };
  const localName = fromBase64(name).trim();
  if (localName) metadata.localName = localName;
  if (ids) metadata.companyIds = [...new Set(ids.split(",").map((id) => `0x${id.toUpperCase()}`))].sort();
  return metadata;
}

export function mergeDeviceMetadata(device, metadata, { resolveMac = true } = {}) {
  const bluetooth = { ...device?.bluetooth };
  if (metadata?.localName) bluetooth.localName = metadata.localName;
  if (Array.isArray(metadata?.companyIds) && metadata.companyIds.length > 0) {
    bluetooth.companyIds = [...metadata.companyIds];
    bluetooth.manufacturers = metadata.companyIds.map(companyName);
  }
  if (Array.isArray(bluetooth.manufacturers) && bluetooth.manufacturers.some((name) => name !== null && name !== undefined)) {
    delete bluetooth.macManufacturer;
  } else if (resolveMac) {
    const owner = macManufacturer(bluetooth.address ?? metadata?.address);
    if (owner) bluetooth.macManufacturer = owner;
  }
  const identified = identifyScale(bluetooth);
  if (identified) {
    bluetooth.brand = identified.brand;
    bluetooth.model = identified.model;
    bluetooth.modelSource = "advertisement";
  } else if (bluetooth.modelSource === "advertisement") {
    delete bluetooth.brand;
    delete bluetooth.model;
    delete bluetooth.modelSource;
  }
  return bluetooth;
}

export function buildDevice(name, reading, metadata = undefined) {
  const serviceUuid = reading.serviceUuid === undefined ? defaultServiceUuid : reading.serviceUuid;
  const bluetooth = {
    address: reading.address,
    serviceUuid,
    service: serviceName(serviceUuid),
    localName: reading.localName ?? null,
    advertisementType: reading.advertisementType ?? null,
  };
  if (reading.protocol) bluetooth.protocol = reading.protocol;
  if (reading.brand) bluetooth.brand = reading.brand;
  if (reading.model) {
    bluetooth.model = reading.model;
    bluetooth.modelSource = "measurement";
  }
  const device = { name: normalizeName(name), registeredAt: reading.receivedAt, createdAt: reading.receivedAt, bluetooth };
  device.bluetooth = mergeDeviceMetadata(device, metadata);
  return device;
}
