import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/silvergear.js";
import { checkTable, octets, payloadOf } from "./fixtures.js";

const ADDRESS = "11:22:33:44:55:66";
const UUID = "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F";

// Bytes 0-5 echo the address reversed; bytes 6-11 are b0..b5 masked with the key.
function frame({ key = 0xa0, grams = 72500, b0 = 0x80, b4 = 0xad, checksum, echo = [...octets(ADDRESS)].reverse(), extra = [] } = {}) {
  const b = [b0, (grams >> 16) & 3, (grams >> 8) & 0xff, grams & 0xff, b4];
  b.push(checksum ?? b.reduce((s, x) => s + x, 0) % 32);
  return [...echo, ...b.map((x) => x ^ key), ...extra];
}

test("silvergear accepts masked weights from named scales or the 0xA0AC identifier", () => {
  checkTable(decodeAdvertisement, [
    ["unnamed 0xA0AC of 12 bytes", payloadOf({ code: "0xA0AC", data: frame(), localName: "Other" }), { weight: 72.5, stable: true, brand: undefined, model: undefined }],
    ["unnamed 0xA0AC of 13 bytes", payloadOf({ code: "0xA0AC", data: frame({ extra: [0] }) }), null],
    ["named from the table, trimmed", payloadOf({ code: "0xB1C2", data: frame({ key: 0xb1, extra: [1, 2] }), localName: " aaa006 " }), { brand: "INSMART", model: "AAA006" }],
    ["named without a brand", payloadOf({ code: "0x0102", data: frame({ key: 0x01, b0: 0 }), localName: "AAA013" }), { model: "AAA013", brand: undefined, stable: false }],
    ["named with a UUID address needs no echo", payloadOf({ code: "0x0102", data: frame({ key: 0x01, echo: [0, 0, 0, 0, 0, 0] }), address: UUID, localName: "108" }), { brand: "Silvergear", model: "108" }],
    ["unnamed with a UUID address", payloadOf({ code: "0xA0AC", data: frame({ echo: [0, 0, 0, 0, 0, 0] }), address: UUID }), null],
    ["echo not reversed", payloadOf({ code: "0xA0AC", data: frame({ echo: octets(ADDRESS) }) }), null],
    ["marker byte wrong", payloadOf({ code: "0xA0AC", data: frame({ b4: 0xac }) }), null],
    ["checksum wrong", payloadOf({ code: "0xA0AC", data: frame({ checksum: 3 }) }), null],
    ["zero grams", payloadOf({ code: "0xA0AC", data: frame({ grams: 0 }) }), null],
    ["above 250 kg", payloadOf({ code: "0xA0AC", data: frame({ grams: 250001 }) }), null],
    ["service data", payloadOf({ kind: "Service", code: "0xA0AC", data: frame() }), null],
  ]);
});
