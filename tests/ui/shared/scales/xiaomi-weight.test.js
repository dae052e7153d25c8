import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/xiaomi-weight.js";
import { checkTable, payloadOf } from "./fixtures.js";

// control, weight low first, then year 2024 low first, 17 May, 07:30:00.
const frame = (control, weight = [0xa4, 0x38], time = [0xe8, 0x07, 5, 17, 7, 30, 0]) => [control, ...weight, ...time];
const service = (data, localName = null) => payloadOf({ kind: "Service", code: "0x181D", data, localName, address: "C8:47:8C:00:00:01" });

test("xiaomi-weight accepts Weight Scale service data and refuses look-alikes", () => {
  checkTable(decodeAdvertisement, [
    ["stable kilograms with clock", service(frame(0x22)), { weight: 72.5, unit: "kg", stable: true, removed: false, scaleTime: "2024-05-17T07:30:00", brand: "Xiaomi", model: undefined }],
    ["named second generation", service(frame(0x22), "MI SCALE2"), { model: "XMTZC04HM" }],
    ["pounds", service(frame(0x23, [0x80, 0x3e])), { weight: 160, unit: "lb" }],
    ["0x12 reads as kilograms", service(frame(0x12)), { weight: 72.5, unit: "kg", stable: false }],
    ["load removed", service(frame(0xa2)), { removed: true, stable: true }],
    ["bad clock but known model", service(frame(0x22, undefined, [0xe8, 0x07, 13, 1, 0, 0, 0]), "MI_SCALE"), { scaleTime: null, model: "XMTZC01HM", weight: 72.5 }],
    ["bad clock and no model", service(frame(0x22, undefined, [0xe8, 0x07, 13, 1, 0, 0, 0])), null],
    ["manufacturer data", payloadOf({ code: "0x181D", data: frame(0x22) }), null],
    ["other service", payloadOf({ kind: "Service", code: "0x181B", data: frame(0x22) }), null],
    ["nine bytes", service(frame(0x22).slice(0, 9)), null],
    ["unknown control", service(frame(0x24)), null],
    ["weight 0", service(frame(0x22, [0, 0])), null],
    ["weight not measured", service(frame(0x22, [0xff, 0xff])), null],
  ]);
});
