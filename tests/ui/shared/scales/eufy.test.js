import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/eufy.js";
import { checkTable, payloadOf, xor } from "./fixtures.js";

const ADDRESS = "AB:01:02:03:04:05";

// Format 1: address bytes 0-4, byte 5 zero, status at 10, flags at 11, weight at 12, heart at 15,
// impedance (tenths) at 17.
function format1({ status = 37, flags = 0, weight = 7250, heart = 0, impedance = 5000, length = 19 } = {}) {
  const data = [1, 2, 3, 4, 5, 0, 0, 0, 0, 0, status, flags, weight & 0xff, weight >> 8, 0, heart, 0, impedance & 0xff, impedance >> 8];
  return data.slice(0, length);
}

function format2({ state = 0, weight = 7250, checksum } = {}) {
  const data = [0, 0, 0, 0, 0xcf, 0, 0, weight & 0xff, weight >> 8, 0, 0, 0, 0, state, 0, 0, 0, 0];
  data[14] = checksum ?? xor(data, 4, 13);
  return data;
}

function format3({ state = 0, weight = 7250, heart = 70, heartFlags = 0xc0 } = {}) {
  const data = Array(19).fill(0);
  data[6] = 0xcf;
  data[7] = heart;
  data[8] = heartFlags;
  data[9] = weight & 0xff;
  data[10] = weight >> 8;
  data[15] = state;
  return data;
}

const eufy = (data, localName = null, code = "0xAB42", address = ADDRESS) => payloadOf({ code, data, localName, address });

test("eufy format 1 without a model relies on the address check", () => {
  checkTable(decodeAdvertisement, [
    ["address check holds", eufy(format1({ length: 18 })), { weight: 72.5, unit: "kg", stable: true, brand: "Eufy", model: undefined, impedanceOhms: null, waitsForImpedance: undefined }],
    ["status 1 is unstable", eufy(format1({ status: 1 })), { stable: false }],
    ["status outside the list", eufy(format1({ status: 2 })), null],
    ["first octet differs from the identifier", eufy(format1(), null, "0xAC42"), null],
    ["random other address", eufy(format1(), null, "0xAB42", "AB:09:02:03:04:05"), null],
    ["above 250 kg", eufy(format1({ weight: 25100 })), null],
    ["service data", payloadOf({ kind: "Service", code: "0xAB42", data: format1(), address: ADDRESS }), null],
  ]);
});

test("eufy format 1 with a model reads impedance and heart rate", () => {
  checkTable(decodeAdvertisement, [
    ["C20 maps to T9130, impedance flag 0x40", eufy(format1({ status: 69 }), "eufy C20"), { model: "T9130", impedanceOhms: 500, waitsForImpedance: true, deviceMetrics: undefined }],
    ["T9130 final status 229 with heart rate", eufy(format1({ status: 229, heart: 70 }), "eufy T9130 Smart"), { impedanceOhms: 500, deviceMetrics: { heartRateBpm: 70 }, waitsForImpedance: false }],
    ["impedance out of range", eufy(format1({ status: 69, impedance: 900 }), "eufy C20"), { impedanceOhms: null }],
    ["impedance needs 19 bytes", eufy(format1({ status: 69, length: 18 }), "eufy C20"), { impedanceOhms: null }],
    ["P3 uses flag 0x20 and byte 11 for the heart", eufy(format1({ status: 37, flags: 0x80, heart: 80 }), "EUFY p3"), { model: "T9150", impedanceOhms: 500, deviceMetrics: { heartRateBpm: 80 }, waitsForImpedance: false }],
    ["heart rate out of range is dropped", eufy(format1({ status: 37, flags: 0x80, heart: 20 }), "eufy P3"), { deviceMetrics: undefined, waitsForImpedance: true }],
    ["a model needs no address check", eufy(format1(), "eufy P3", "0x1234", "00:00:00:00:00:01"), { weight: 72.5 }],
  ]);
});

test("eufy formats 2 and 3", () => {
  checkTable(decodeAdvertisement, [
    ["C1 is T9146, format 2 stable", eufy(format2(), "eufy C1"), { model: "T9146", weight: 72.5, stable: true }],
    ["format 2 measuring", eufy(format2({ state: 1 }), "eufy P1"), { model: "T9147", stable: false }],
    ["format 2 state 2 refused", eufy(format2({ state: 2 }), "eufy T9146"), null],
    ["format 2 bad checksum", eufy(format2({ checksum: 0x55 }), "eufy C1"), null],
    ["P2 Pro is T9149 with heart rate", eufy(format3(), "eufy P2 Pro"), { model: "T9149", weight: 72.5, stable: true, deviceMetrics: { heartRateBpm: 70 } }],
    ["P2 is T9148 without heart rate", eufy(format3(), "eufy P2"), { model: "T9148", deviceMetrics: undefined }],
    ["heart needs both flag bits", eufy(format3({ heartFlags: 0x80 }), "eufy P2 Pro"), { deviceMetrics: undefined }],
    ["no model, code 0xFF48", eufy(format3({ state: 1 }), null, "0xFF48", "C0:00:00:00:00:01"), { model: undefined, stable: false }],
    ["format 3 needs 19 bytes", eufy(format3().slice(0, 18), "eufy P2"), null],
    ["a longer word is no model name", eufy(format3(), "eufy P2X", "0xFF47"), null],
  ]);
});
