import assert from "node:assert/strict";
import { test } from "node:test";
import { fromBase64, fromHex, uint16be, uint16le } from "../../../ui/shared/bytes.js";

test("fromBase64 decodes UTF-8 names and never throws", () => {
  for (const [text, expected] of [
    ["TUlCRlM=", "MIBFS"],
    ["w4lsb8Ovc2U=", "Éloïse"],
    ["", ""],
    ["/w==", "\uFFFD"], // a lone 0xFF byte is not UTF-8
    ["TUlCRlM", ""], // unpadded
    ["TU=lCRlM", ""],
    ["T!lC", ""],
    [null, ""],
  ]) {
    assert.equal(fromBase64(text), expected, String(text));
  }
});

test("fromHex and the 16-bit readers", () => {
  assert.deepEqual([...fromHex("00aBfF")], [0x00, 0xab, 0xff]);
  assert.deepEqual([...fromHex("")], []);
  for (const bad of ["abc", "zz", " 00", null]) assert.equal(fromHex(bad), null, String(bad));
  const bytes = fromHex("f401a438");
  assert.equal(uint16le(bytes, 0), 500);
  assert.equal(uint16be(bytes, 2), 0xa438);
  assert.ok(Number.isNaN(uint16le(bytes, 3)), "past the end");
});
