// @ts-check
// The organisation that owns a hardware address's prefix, for universally administered addresses.
// A look-up reads the parts of the prefix table that `loadMacManufacturer` has loaded for it.
import { loadMacPrefixPart, macPrefixes, macPrefixPart, macPrefixPartLoaded } from "./mac-prefixes.js";

const ADDRESS = /^(?:[0-9A-Fa-f]{12}|[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5})$/;
// MA-S, then MA-M, then MA-L: the most specific registry wins.
const LENGTHS = [9, 7, 6];

// Random and locally administered addresses carry no registered prefix.
export function globalMac(address) {
  if (typeof address !== "string" || !ADDRESS.test(address)) return undefined;
  const mac = address.replaceAll(":", "").toUpperCase();
  return (parseInt(mac.slice(0, 2), 16) & 0x03) === 0 ? mac : undefined;
}

// The parts a look-up of `mac` reads: those holding its three prefixes.
const partsOf = (mac) => [...new Set(LENGTHS.map((length) => macPrefixPart(mac.slice(0, length))))];

/** True when `macManufacturer` can answer for `address` without loading anything. */
export function macManufacturerReady(address) {
  const mac = globalMac(address);
  return !mac || partsOf(mac).every(macPrefixPartLoaded);
}

/**
 * Loads what a look-up of `address` reads. A part that cannot be fetched leaves its prefixes
 * unknown, which is no error; the next call tries it again.
 */
export async function loadMacManufacturer(address) {
  const mac = globalMac(address);
  if (!mac) return;
  await Promise.all(partsOf(mac).map((index) => loadMacPrefixPart(index).catch(() => {})));
}

export function macManufacturer(address) {
  const mac = globalMac(address);
  if (!mac) return undefined;
  for (const length of LENGTHS) {
    const prefix = mac.slice(0, length);
    if (Object.hasOwn(macPrefixes, prefix)) return macPrefixes[prefix];
  }
  return undefined;
}
