// @ts-check
// Byte helpers shared by the frame-line parsers and the scale decoders. None of them throws.

const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const HEX = /^(?:[0-9A-Fa-f]{2})*$/;
const utf8 = new TextDecoder("utf-8");

// Standard padded Base64 holding UTF-8 text; anything undecodable reads as the empty text.
export function fromBase64(text) {
  if (typeof text !== "string" || !BASE64.test(text)) return "";
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return utf8.decode(bytes);
  } catch {
    return "";
  }
}

// Bytes of a text of hexadecimal pairs (either case), or null when it is not one.
export function fromHex(text) {
  if (typeof text !== "string" || !HEX.test(text)) return null;
  const bytes = new Uint8Array(text.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(text.substr(i * 2, 2), 16);
  return bytes;
}

function byteAt(bytes, offset) {
  const value = bytes?.[offset];
  return Number.isInteger(value) ? value : NaN;
}

// 16-bit value at an offset, low byte first; NaN past the end.
export function uint16le(bytes, offset) {
  return byteAt(bytes, offset) + byteAt(bytes, offset + 1) * 256;
}

// 16-bit value at an offset, high byte first; NaN past the end.
export function uint16be(bytes, offset) {
  return byteAt(bytes, offset) * 256 + byteAt(bytes, offset + 1);
}

// XOR of bytes[from..to] (both included), starting from seed.
export function xorOf(bytes, from, to, seed = 0) {
  let value = seed;
  for (let i = from; i <= to; i += 1) value ^= bytes[i];
  return value;
}

// Sum of bytes[from..to] (both included), modulo 256.
export function sumOf(bytes, from, to) {
  let value = 0;
  for (let i = from; i <= to; i += 1) value += bytes[i];
  return value & 0xff;
}

// The 16-bit company identifier of a manufacturer payload code ("0x" and 4 digits) as its two bytes.
export function companyBytes(code) {
  if (typeof code !== "string" || !/^0x[0-9A-Fa-f]{4}$/.test(code)) return null;
  const id = parseInt(code.slice(2), 16);
  return { high: id >> 8, low: id & 0xff };
}
