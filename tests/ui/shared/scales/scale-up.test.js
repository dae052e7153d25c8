import { test } from "node:test";
import { decodeAdvertisement } from "../../../../ui/shared/scales/scale-up.js";
import { checkTable, octets, payloadOf } from "./fixtures.js";

const ADDRESS = "11:22:33:44:55:66";
const frame = (low = 0x52, echo = octets(ADDRESS)) => [low, 0, 0, ...echo];

test("scale-up starts its weight in the identifier's high byte", () => {
  const named = (code, data, localName = " DA ") => payloadOf({ code, data, localName });
  checkTable(decodeAdvertisement, [
    ["stable under xxE0", named("0x1CE0", frame()), { weight: 72.5, stable: true, model: "Scale Up", brand: undefined }],
    ["measuring under xxD0, reversed echo", named("0x1CD0", frame(0x52, [...octets(ADDRESS)].reverse())), { weight: 72.5, stable: false }],
    ["other low byte", named("0x1CE1", frame()), null],
    ["no echo", named("0x1CE0", frame(0x52, [1, 2, 3, 4, 5, 6])), null],
    ["other name", named("0x1CE0", frame(), "dab"), null],
    ["too light", named("0x00E0", frame(0x31)), null],
  ]);
});
