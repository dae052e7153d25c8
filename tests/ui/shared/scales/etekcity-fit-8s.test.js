import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/etekcity-fit-8s.js";
import { checkTable, octets, payloadOf } from "./fixtures.js";

const ADDRESS = "11:22:33:44:55:66";

function frame({ grams = 72500, impedance = 500, state = 1, marker = [0xc0, 0xa8], echo = [...octets(ADDRESS)].reverse(), first = 1 } = {}) {
  const data = Array(20).fill(0);
  data[0] = first;
  data.splice(1, 6, ...echo);
  data[7] = marker[0];
  data[8] = marker[1];
  data[10] = grams & 0xff;
  data[11] = (grams >> 8) & 0xff;
  data[12] = grams >> 16;
  data[13] = impedance & 0xff;
  data[14] = impedance >> 8;
  data[15] = state;
  return data;
}

test("etekcity-fit-8s accepts its 20-byte frames", () => {
  checkTable(decodeAdvertisement, [
    ["stable with impedance", payloadOf({ code: "0x06D0", data: frame() }), { weight: 72.5, impedanceOhms: 500, stable: true, brand: "Etekcity", model: "Fit 8S" }],
    ["second marker, measuring", payloadOf({ code: "0x06D0", data: frame({ marker: [0xc0, 0xa9], state: 0, impedance: 0 }) }), { stable: false, impedanceOhms: null }],
    ["echo not reversed", payloadOf({ code: "0x06D0", data: frame({ echo: octets(ADDRESS) }) }), null],
    ["wrong marker", payloadOf({ code: "0x06D0", data: frame({ marker: [0xc0, 0xaa] }) }), null],
    ["first byte not 1", payloadOf({ code: "0x06D0", data: frame({ first: 2 }) }), null],
    ["above 300 kg", payloadOf({ code: "0x06D0", data: frame({ grams: 300001 }) }), null],
    ["other identifier", payloadOf({ code: "0x06D1", data: frame() }), null],
  ]);
});
