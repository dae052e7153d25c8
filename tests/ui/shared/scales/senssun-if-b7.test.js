import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/senssun-if-b7.js";
import { checkTable, octets, payloadOf, sum } from "./fixtures.js";

const ADDRESS = "11:22:33:44:55:66";

function frame({ weight = 7250, status = 0xa1, echo = octets(ADDRESS), checksum } = {}) {
  const data = [0x02, 0x03, 0x11, ...echo, 0, weight >> 8, weight & 0xff, 0, 0, status, 0];
  data.push(checksum ?? sum(data, 9, 15));
  return data;
}

test("senssun-if-b7 accepts its 17-byte frames", () => {
  checkTable(decodeAdvertisement, [
    ["stable", payloadOf({ code: "0x0100", data: frame() }), { weight: 72.5, stable: true, brand: "Senssun", model: "IF_B7" }],
    ["measuring", payloadOf({ code: "0x0100", data: frame({ status: 0x01 }) }), { stable: false }],
    ["UUID address with its name", payloadOf({ code: "0x0100", data: frame({ echo: [0, 0, 0, 0, 0, 0] }), address: "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F", localName: "if_b7" }), { weight: 72.5 }],
    ["UUID address without the name", payloadOf({ code: "0x0100", data: frame(), address: "0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F" }), null],
    ["no echo", payloadOf({ code: "0x0100", data: frame({ echo: [1, 2, 3, 4, 5, 6] }) }), null],
    ["unknown status", payloadOf({ code: "0x0100", data: frame({ status: 0x05 }) }), null],
    ["bad checksum", payloadOf({ code: "0x0100", data: frame({ checksum: 0 }) }), null],
    ["above 300 kg", payloadOf({ code: "0x0100", data: frame({ weight: 30001 }) }), null],
    ["other identifier", payloadOf({ code: "0x0101", data: frame() }), null],
  ]);
});
