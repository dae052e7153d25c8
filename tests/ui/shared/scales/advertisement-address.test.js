import assert from "node:assert/strict";
import { test } from "node:test";
import { echoesMac, isMacAddress } from "../../../../ui/shared/scales/advertisement-address.js";

test("isMacAddress accepts only six colon-separated pairs", () => {
  for (const [text, expected] of [
    ["A4:C1:38:12:AB:34", true],
    ["a4:c1:38:12:ab:34", true],
    ["A4C13812AB34", false],
    ["A4-C1-38-12-AB-34", false],
    ["0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F", false],
    [undefined, false],
  ]) {
    assert.equal(isMacAddress(text), expected, String(text));
  }
});

test("echoesMac compares six bytes in either order", () => {
  const bytes = Uint8Array.from([0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66]);
  assert.equal(echoesMac(bytes, 1, "11:22:33:44:55:66"), true);
  assert.equal(echoesMac(bytes, 1, "66:55:44:33:22:11", true), true);
  assert.equal(echoesMac(bytes, 1, "66:55:44:33:22:11"), false);
  assert.equal(echoesMac(bytes, 2, "11:22:33:44:55:66"), false, "runs past the end");
  assert.equal(echoesMac(bytes, 1, "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F"), false, "a UUID never matches");
});
