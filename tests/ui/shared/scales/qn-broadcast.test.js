import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/qn-broadcast.js";
import { checkTable, payloadOf } from "./fixtures.js";

function frame({ weight = 7250, state = 0x20, header = [0xaa, 0xbb], tail = [] } = {}) {
  const data = [...header, ...Array(17).fill(0), ...tail];
  data[15] = state;
  data[17] = weight & 0xff;
  data[18] = weight >> 8;
  return data;
}

test("qn-broadcast accepts AA BB frames under 0xFFFF", () => {
  checkTable(decodeAdvertisement, [
    ["stable", payloadOf({ code: "0xFFFF", data: frame() }), { weight: 72.5, stable: true, brand: undefined }],
    ["measuring", payloadOf({ code: "0xFFFF", data: frame({ state: 0x01 }) }), { stable: false }],
    ["FT-26R counts bit 0x01 as stable", payloadOf({ code: "0xFFFF", data: frame({ state: 0x01, tail: [0x51, 0x0e, 0x03] }) }), { stable: true, brand: "FITINDEX", model: "FT-26R" }],
    ["lightest accepted", payloadOf({ code: "0xFFFF", data: frame({ weight: 50 }) }), { weight: 0.5 }],
    ["too light", payloadOf({ code: "0xFFFF", data: frame({ weight: 49 }) }), null],
    ["wrong header", payloadOf({ code: "0xFFFF", data: frame({ header: [0xaa, 0xbc] }) }), null],
    ["18 bytes", payloadOf({ code: "0xFFFF", data: frame().slice(0, 18) }), null],
    ["other identifier", payloadOf({ code: "0xFFFE", data: frame() }), null],
  ]);
});
