// @ts-check
// Scale families that repeat the sender's hardware address inside their payload; checking that
// echo keeps other devices' look-alike frames out.

const MAC = /^[0-9A-Fa-f]{2}(?::[0-9A-Fa-f]{2}){5}$/;

export function isMacAddress(text) {
  return typeof text === "string" && MAC.test(text);
}

// The address's six octets (reversed when asked) equal the six bytes from offset.
export function echoesMac(bytes, offset, address, reversed = false) {
  if (!isMacAddress(address) || !bytes || !Number.isInteger(offset) || offset < 0) return false;
  if (bytes.length < offset + 6) return false;
  const octets = address.split(":").map((pair) => parseInt(pair, 16));
  if (reversed) octets.reverse();
  return octets.every((octet, i) => bytes[offset + i] === octet);
}
