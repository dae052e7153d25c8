// @ts-check
// The organisation that owns a hardware address's prefix, for universally administered addresses.
import { macPrefixes } from "./mac-prefixes.js";

const ADDRESS = /^(?:[0-9A-Fa-f]{12}|[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5})$/;

// Random and locally administered addresses carry no registered prefix.
export function globalMac(address) {
  if (typeof address !== "string" || !ADDRESS.test(address)) return undefined;
  const mac = address.replaceAll(":", "").toUpperCase();
  return (parseInt(mac.slice(0, 2), 16) & 0x03) === 0 ? mac : undefined;
}

export function macManufacturer(address) {
  const mac = globalMac(address);
  if (!mac) return undefined;
  // MA-S, then MA-M, then MA-L: the most specific registry wins.
  for (const length of [9, 7, 6]) {
    const prefix = mac.slice(0, length);
    if (Object.hasOwn(macPrefixes, prefix)) return macPrefixes[prefix];
  }
  return undefined;
}
