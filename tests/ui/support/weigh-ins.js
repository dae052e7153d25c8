// Weigh-in records shaped as the session stores them, and a parser of the markup that shows them.
import { JSDOM } from "jsdom";

const profile = { uuid: "0b7c4f53-64a4-4f43-9a55-7b0a3c5e2f10", name: "Alice", sex: "F", age: 40, ageAtWeighIn: 40, heightCm: 165 };
const device = {
  uuid: "5f1a4a3e-7a53-4f0e-a3b4-3d4f7f0c9a21",
  name: "Bathroom",
  registeredAt: "2024-01-01T08:00:00.000Z",
  createdAt: "2024-01-01T08:00:00.000Z",
  bluetooth: { address: "A4:C1:38:12:AB:34", serviceUuid: "0x181B", service: "Body Composition Service" },
};

let counter = 0;
/** A Bluetooth weigh-in at `receivedAt` with its calculations; `overrides` replace whole keys. */
export function weighIn(calculateComposition, receivedAt, { weight = 72.5, impedanceOhms = 500, ...overrides } = {}) {
  counter += 1;
  const measures = { weight, unit: "kg", impedanceOhms };
  const person = overrides.profile ?? profile;
  return {
    uuid: `00000000-0000-4000-8000-${String(counter).padStart(12, "0")}`,
    receivedAt,
    createdAt: receivedAt,
    profile: person,
    device,
    measures,
    calculations: person ? calculateComposition(measures, person).methods : null,
    reception: {
      raw: { hex: "0222e8070511071e00f401a438" },
      bluetooth: { address: device.bluetooth.address, serviceUuid: "0x181B", service: "Body Composition Service", rssiDbm: -71 },
      scale: { stable: true, removed: false, scaleTime: "2024-05-17T07:30:00" },
    },
    ...overrides,
  };
}

/** A document fragment of the given HTML, for querying rendered markup. */
export function parse(html) {
  const dom = new JSDOM(`<!doctype html><body>${html}</body>`);
  return dom.window.document.body;
}
