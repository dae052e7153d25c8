import assert from "node:assert/strict";
import { test } from "node:test";
import { ailinkKey, decodeAdvertisement, teaDecrypt } from "../../../../ui/shared/scales/ailink.js";
import { checkTable, octets, payloadOf, sum } from "./fixtures.js";

const ADDRESS = "11:22:33:44:55:66";
const DELTA = 0x9e3779b9;

function teaEncrypt(v0, v1, [k0, k1, k2, k3]) {
  let total = 0;
  for (let i = 0; i < 32; i += 1) {
    total = (total + DELTA) >>> 0;
    v0 = (v0 + ((((v1 << 4) + k0) ^ (v1 + total) ^ ((v1 >>> 5) + k1)) >>> 0)) >>> 0;
    v1 = (v1 + ((((v0 << 4) + k2) ^ (v0 + total) ^ ((v0 >>> 5) + k3)) >>> 0)) >>> 0;
  }
  return [v0, v1];
}

const le = (word) => [word & 0xff, (word >>> 8) & 0xff, (word >>> 16) & 0xff, word >>> 24];

// L: weight high byte, decimals in bits 17-18, phase; R: impedance bytes and weight low byte.
function frame({ left = 0x0202ff00, right = 0x00f401d5, echo = [...octets(ADDRESS)].reverse(), checksum } = {}) {
  const [a, b] = teaEncrypt(left, right, ailinkKey);
  const data = [1, ...echo, 0, ...le(a), ...le(b), 0x12, 0x34];
  data[7] = checksum ?? sum(data, 8, 17);
  return data;
}

test("TEA decryption undoes the reference encryption", () => {
  const key = [0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210];
  assert.deepEqual(teaDecrypt(...teaEncrypt(0xdeadbeef, 0x00c0ffee, key), key), [0xdeadbeef, 0x00c0ffee]);
  // Published TEA vector: zero key and block encrypt to 41EA3A0A 94BAA940.
  assert.deepEqual(teaEncrypt(0, 0, [0, 0, 0, 0]), [0x41ea3a0a, 0x94baa940]);
});

test("ailink decrypts its block after checking echo and checksum", () => {
  checkTable(decodeAdvertisement, [
    ["stable with impedance", payloadOf({ code: "0x0301", data: frame() }), { weight: 72.5, stable: true, impedanceOhms: 500, brand: "AiLink", model: "EL1" }],
    ["measuring phase has no impedance", payloadOf({ code: "0x0301", data: frame({ left: 0x02020200 }) }), { weight: 72.5, stable: false, impedanceOhms: null }],
    ["UUID address named el1", payloadOf({ code: "0x0301", data: frame(), address: "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F", localName: "EL1" }), { weight: 72.5 }],
    ["wrong checksum is refused before decryption", payloadOf({ code: "0x0301", data: frame({ checksum: 0 }) }), null],
    ["echo not reversed", payloadOf({ code: "0x0301", data: frame({ echo: octets(ADDRESS) }) }), null],
    ["phase 5", payloadOf({ code: "0x0301", data: frame({ left: 0x02020500 }) }), null],
    ["reserved bits", payloadOf({ code: "0x0301", data: frame({ left: 0x020aff00 }) }), null],
    ["too light", payloadOf({ code: "0x0301", data: frame({ left: 0x0002ff00, right: 0x00f40109 }) }), null],
  ]);
});
