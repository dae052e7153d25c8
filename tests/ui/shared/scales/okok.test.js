import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/okok.js";
import { checkTable, octets, payloadOf, xor } from "./fixtures.js";

const ADDRESS = "11:22:33:44:55:66";
const UUID = "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F";
const POUND = 0.45359237;

function v20({ state = 5, weight = 7250, echo = octets(ADDRESS), checksum } = {}) {
  const data = [0x0b, 0, 0, 0, 0, 1, state, 0, weight >> 8, weight & 0xff, 0, 0];
  data.push(checksum ?? xor(data, 0, 11, 0x20), ...echo);
  return data;
}

function v11({ mode = 0, raw = 725, stones, checksum } = {}) {
  const data = Array(23).fill(0);
  data[3] = stones ? stones[0] : raw >> 8;
  data[4] = stones ? stones[1] : raw & 0xff;
  data[9] = mode;
  data[16] = checksum ?? xor(data, 0, 15, 0xdb);
  return data;
}

function c0({ state = 0x25, weight = 7250, contact = 0, b4 = 0, b5 = 0, tail = octets(ADDRESS) } = {}) {
  return [weight >> 8, weight & 0xff, contact >> 8, contact & 0xff, b4, b5, state, ...tail];
}

test("okok V20 (0x20CA)", () => {
  checkTable(decodeAdvertisement, [
    ["stable, hundredths", payloadOf({ code: "0x20CA", data: v20() }), { weight: 72.5, stable: true, model: "OKOK V20", unit: "kg" }],
    ["tenths, measuring", payloadOf({ code: "0x20CA", data: v20({ state: 4, weight: 7250 }) }), { weight: 72.5, stable: false }],
    ["state 1 divides by ten", payloadOf({ code: "0x20CA", data: v20({ state: 1, weight: 725 }) }), { weight: 72.5, stable: true }],
    ["UUID address named adv", payloadOf({ code: "0x20CA", data: v20(), address: UUID, localName: "ADV" }), { weight: 72.5 }],
    ["UUID address unnamed", payloadOf({ code: "0x20CA", data: v20(), address: UUID }), null],
    ["bad XOR", payloadOf({ code: "0x20CA", data: v20({ checksum: 0 }) }), null],
    ["state 2", payloadOf({ code: "0x20CA", data: v20({ state: 2 }) }), null],
  ]);
});

test("okok V11 (0x11CA) reads every unit mode as kilograms", () => {
  const named = (data, localName = "chipsea-ble") => payloadOf({ code: "0x11CA", data, localName, address: UUID });
  checkTable(decodeAdvertisement, [
    ["kilograms in tenths", named(v11()), { weight: 72.5, stable: true, model: "OKOK V11" }],
    ["divisor 1", named(v11({ mode: 0x02, raw: 72 })), { weight: 72 }],
    ["divisor 100", named(v11({ mode: 0x04, raw: 7250 })), { weight: 72.5 }],
    ["half units", named(v11({ mode: 0x08, raw: 1450 })), { weight: 72.5 }],
    ["pounds", named(v11({ mode: 0x10, raw: 1600 })), { weight: 160 * POUND, unit: "kg" }],
    ["stones and pounds", named(v11({ mode: 0x18, stones: [11, 60] })), { weight: (154 + 6) * POUND }],
    ["yoda1 name", named(v11(), "Yoda1-X"), { weight: 72.5 }],
    ["yoda2 name", named(v11(), "yoda2"), null],
    ["no name", named(v11(), null), null],
    ["bad XOR", named(v11({ checksum: 1 })), null],
    ["above 300 kg", named(v11({ raw: 3001 })), null],
  ]);
});

test("okok C0 family and VF0", () => {
  checkTable(decodeAdvertisement, [
    ["echo at 7, any xxC0 identifier", payloadOf({ code: "0x01C0", data: c0() }), { weight: 72.5, stable: true, model: "OKOK C0", brand: undefined }],
    ["tenths", payloadOf({ code: "0x7FC0", data: c0({ state: 0x20, weight: 725 }) }), { weight: 72.5, stable: false }],
    ["yoda1 with a UUID address needs no echo", payloadOf({ code: "0x01C0", data: c0({ tail: [9, 9, 9, 9, 9, 9] }), address: UUID, localName: "yoda1" }), { weight: 72.5 }],
    ["yoda1 with a hardware address and zero tail", payloadOf({ code: "0x01C0", data: c0({ tail: [0, 0, 0, 0, 0, 0] }), localName: "yoda0" }), { weight: 72.5 }],
    ["yoda1 with a hardware address and a foreign tail", payloadOf({ code: "0x01C0", data: c0({ tail: [9, 9, 9, 9, 9, 9] }), localName: "yoda1" }), null],
    [
      "Fitelo with electrode contact",
      payloadOf({ code: "0x02C0", data: c0({ contact: 5000, b5: 2, tail: [0, 0, 0, 0, 0, 0] }), address: UUID, localName: "TZC" }),
      { brand: "Fitelo", model: "FIT PRO 2025-1", deviceMetrics: { electrodeContact: 1 } },
    ],
    ["Fitelo needs a non-hardware address", payloadOf({ code: "0x02C0", data: c0({ contact: 5000, b5: 2, tail: [0, 0, 0, 0, 0, 0] }), localName: "tzc" }), null],
    ["unknown state", payloadOf({ code: "0x01C0", data: c0({ state: 0x22 }) }), null],
    ["VF0", payloadOf({ code: "0xF0FF", data: [0, 0, 0xd5, 0x02], localName: "adv" }), { weight: 72.5, stable: false, model: "OKOK VF0" }],
    ["VF0 unnamed", payloadOf({ code: "0xF0FF", data: [0, 0, 0xd5, 0x02] }), null],
    ["other identifier", payloadOf({ code: "0x01C1", data: c0() }), null],
  ]);
});
