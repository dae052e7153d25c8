import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/picooc-mini-lite.js";
import { checkTable, payloadOf } from "./fixtures.js";

// The address is identifier low byte, high byte, then data bytes 0-3, in that order.
const ADDRESS = "AA:BB:CC:DD:EE:FF";
const CODE = "0xBBAA";

function frame({ weight = 1450, impedance = 5000, state = 0x39, head = [0xcc, 0xdd, 0xee, 0xff], fix = 0 } = {}) {
  const data = [...head, state, 0, weight >> 8, weight & 0xff, impedance >> 8, impedance & 0xff, 0, 0, 0, 0];
  const total = (0xaa + 0xbb + data.reduce((a, b) => a + b, 0)) & 0xff;
  data[13] = (255 - total + fix + 256) & 0xff;
  return data;
}

test("picooc-mini-lite needs its name, the address echo and the checksum", () => {
  const named = (data, extra = {}) => payloadOf({ code: CODE, data, address: ADDRESS, localName: "picooc-l", ...extra });
  checkTable(decodeAdvertisement, [
    ["stable with impedance", named(frame()), { weight: 72.5, impedanceOhms: 500, stable: true, brand: "PICOOC", model: "Mini Lite" }],
    ["measuring", named(frame({ state: 0x38 })), { stable: false }],
    ["impedance 0 is none", named(frame({ impedance: 0 })), { impedanceOhms: null }],
    ["unnamed", named(frame(), { localName: null }), null],
    ["reversed address", named(frame({ head: [0xdd, 0xcc, 0xbb, 0xaa] }), { code: "0xEEFF" }), null],
    ["bad checksum", named(frame({ fix: 1 })), null],
    ["too light", named(frame({ weight: 9 })), null],
  ]);
});
