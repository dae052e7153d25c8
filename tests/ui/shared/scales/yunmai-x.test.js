import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/yunmai-x.js";
import { checkTable, payloadOf, xor } from "./fixtures.js";

// The address reversed is identifier low byte, high byte, then data bytes 0-3.
const ADDRESS = "AA:BB:CC:DD:EE:FF";
const CODE = "0xEEFF";

function frame({ model = [0x0b, 0x74, 0x17], phase = 3, weight = 7250, impedance = 500, head = [0xdd, 0xcc, 0xbb, 0xaa], checksum } = {}) {
  const data = [...head, ...model.slice(0, 2), model[2], 0, phase, weight >> 8, weight & 0xff, impedance >> 8, impedance & 0xff];
  data.push(checksum ?? xor(data, 7, 12));
  return data;
}

test("yunmai-x reads phases, weight and impedance", () => {
  checkTable(decodeAdvertisement, [
    ["phase 3 is stable with impedance", payloadOf({ code: CODE, data: frame(), address: ADDRESS }), { weight: 72.5, stable: true, impedanceOhms: 500, brand: "Yunmai", model: "YMBS-M268" }],
    ["phase 1", payloadOf({ code: CODE, data: frame({ phase: 1 }), address: ADDRESS }), { stable: false, impedanceOhms: null }],
    ["phase 2 second model", payloadOf({ code: CODE, data: frame({ phase: 2, model: [0x06, 0x52, 0x11] }), address: ADDRESS }), { stable: false, impedanceOhms: null, model: "M1827CH" }],
    ["impedance 65535 is none", payloadOf({ code: CODE, data: frame({ impedance: 65535 }), address: ADDRESS }), { impedanceOhms: null, stable: true }],
    ["UUID address skips the echo", payloadOf({ code: "0x0102", data: frame(), address: "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F" }), { weight: 72.5 }],
    ["address mismatch", payloadOf({ code: "0xEEFE", data: frame(), address: ADDRESS }), null],
    ["unknown model number", payloadOf({ code: CODE, data: frame({ model: [0x0b, 0x74, 0x18] }), address: ADDRESS }), null],
    ["phase 0", payloadOf({ code: CODE, data: frame({ phase: 0 }), address: ADDRESS }), null],
    ["bad XOR", payloadOf({ code: CODE, data: frame({ checksum: 0 }), address: ADDRESS }), null],
    ["weight 0", payloadOf({ code: CODE, data: frame({ weight: 0 }), address: ADDRESS }), null],
    ["13 bytes", payloadOf({ code: CODE, data: frame().slice(0, 13), address: ADDRESS }), null],
  ]);
});
