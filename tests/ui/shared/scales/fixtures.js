// Builders for scale payloads as the decoder chain receives them.
import assert from "node:assert/strict";

export const hexOf = (bytes) => Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");

export function payloadOf({ kind = "Manufacturer", code, data, address = "11:22:33:44:55:66", localName = null }) {
  const bytes = Uint8Array.from(data);
  return { address, rssi: -60, kind, code, bytes: bytes.length, hex: hexOf(bytes), localName, data: bytes };
}

export const octets = (address) => address.split(":").map((pair) => parseInt(pair, 16));

export const xor = (bytes, from, to, seed = 0) => bytes.slice(from, to + 1).reduce((a, b) => a ^ b, seed);
export const sum = (bytes, from, to) => bytes.slice(from, to + 1).reduce((a, b) => a + b, 0) & 0xff;

// Each expected key must match; a key expected as undefined must be absent.
export function assertReading(actual, expected, message) {
  if (expected === null) {
    assert.equal(actual, null, message);
    return;
  }
  assert.ok(actual, `${message}: expected a reading`);
  for (const [key, value] of Object.entries(expected)) {
    if (value === undefined) assert.ok(!(key in actual), `${message}: ${key} should be absent`);
    else if (typeof value === "number" && !Number.isInteger(value)) assert.ok(Math.abs(actual[key] - value) < 1e-9, `${message}: ${key} ${actual[key]} ≠ ${value}`);
    else assert.deepEqual(actual[key], value, `${message}: ${key}`);
  }
}

// Runs a table of [description, payload, expected] through a family decoder.
export function checkTable(decode, cases) {
  for (const [description, payload, expected] of cases) {
    let actual;
    assert.doesNotThrow(() => {
      actual = decode(payload);
    }, description);
    assertReading(actual, expected, description);
  }
}
