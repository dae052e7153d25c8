// Lived-in datasets written through the program's own commands: the look of the page (two
// profiles, a registered scale, a year of daily weigh-ins, a few notifications), and long
// histories for the benchmarks (several people weighing in daily for years).
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { calculateComposition } from "../../ui/shared/composition.js";

export const SCALE_ADDRESS = "A4:C1:38:12:AB:34";
const DAY = 24 * 60 * 60 * 1000;

const SCALE = {
  name: "Bathroom scale",
  bluetooth: { address: SCALE_ADDRESS, localName: "MIBFS", serviceUuid: "0000181b-0000-1000-8000-00805f9b34fb" },
};

// What a received weigh-in keeps of the scale and of the advertisement that carried it.
function receivedFrom(device, at, weight, impedance) {
  const hex = (value, bytes) => value.toString(16).toUpperCase().padStart(bytes * 2, "0");
  const le16 = (value) => hex(value & 0xff, 1) + hex(value >> 8, 1);
  return {
    device: { ...device, bluetooth: { ...device.bluetooth, advertisementType: "Advertisement", service: "Body Composition" } },
    reception: {
      address: SCALE_ADDRESS,
      rssi: -61,
      serviceUuid: "0x181B",
      advertisementType: "Advertisement",
      frame: `0226${le16(at.getUTCFullYear())}${hex(at.getUTCMonth() + 1, 1)}${hex(at.getUTCDate(), 1)}0700${le16(impedance)}${le16(Math.round(weight * 200))}`,
    },
  };
}

/**
 * Daily weigh-ins of one person from `start` for `days` days. The weight wanders slowly around
 * `base` (a few kilograms over years, a weekly wobble), so it stays plausible over any span.
 */
export function weighIns(profile, start, days, base, impedance, device = null) {
  const list = [];
  for (let day = 0; day < days; day += 1) {
    const weight = base - 4 * Math.sin(day / 700) + Math.sin(day / 3.5) * 0.45 + Math.sin(day / 41) * 1.1;
    const at = new Date(start + day * DAY + 7 * 3600 * 1000 + (day % 5) * 600 * 1000);
    const measures = { weight: Math.round(weight * 10) / 10, unit: "kg", impedanceOhms: Math.round(impedance + Math.sin(day / 9) * 12) };
    list.push({
      receivedAt: at.toISOString(),
      profile: { ...profile, ageAtWeighIn: profile.age },
      measures,
      calculations: calculateComposition(measures, profile).methods,
      ...(device ? receivedFrom(device, at, measures.weight, measures.impedanceOhms) : {}),
    });
  }
  return list;
}

function openSession(invoke) {
  return createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
}

/** Seeds the open dataset behind `invoke`; `end` is the day of the last weigh-in. */
export async function seedDataset(invoke, { end = Date.parse("2025-05-10T00:00:00.000Z"), days = 365 } = {}) {
  const session = openSession(invoke);
  const start = end - (days - 1) * DAY;
  await session.importLegacy({
    profiles: [
      { name: "Alice Martin", sex: "F", heightCm: 165, age: 41 },
      { name: "Bruno Lefèvre", sex: "H", heightCm: 181, age: 44 },
    ],
    devices: [{ ...SCALE, registeredAt: new Date(start - DAY).toISOString() }],
    measurements: [
      ...weighIns({ name: "Alice Martin", sex: "F", heightCm: 165, age: 41 }, start, days, 68.4, 520),
      ...weighIns({ name: "Bruno Lefèvre", sex: "H", heightCm: 181, age: 44 }, start + 12 * DAY, Math.max(1, Math.floor(days / 3)), 84.2, 470),
    ],
  });
  await session.selectProfile?.("Alice Martin");
  await session.recordNotice({ type: "info", text: "uvo-i18n:zipExported", banner: false });
  // A failed save whose undo failed too: the error's second line names what was left behind.
  await session.recordNotice({
    type: "error",
    text: "No space left on device\nuvo-i18n:diagnostic.incompleteRollback · profiles/alice-martin.json",
    banner: false,
  });
  return session;
}

const PEOPLE = [
  { name: "Alice Martin", sex: "F", heightCm: 165, age: 41, base: 68.4, impedance: 520 },
  { name: "Bruno Lefèvre", sex: "H", heightCm: 181, age: 44, base: 84.2, impedance: 470 },
  { name: "Chloé Martin", sex: "F", heightCm: 158, age: 15, base: 51.0, impedance: 560 },
  { name: "Denis Martin", sex: "H", heightCm: 174, age: 12, base: 43.5, impedance: 590 },
];

/**
 * A long history of the shape the page records from a scale (profile, device and reception
 * copies, the thirteen methods' results; about 2.2 kB a file): `people` (1 to 4) weigh in daily
 * for `days` days up to `end`, through one import, so every file is in the journal. The first
 * person is selected.
 */
export async function seedHistory(invoke, { people = 4, days = 3650, end = Date.parse("2025-05-10T00:00:00.000Z") } = {}) {
  const session = openSession(invoke);
  const start = end - (days - 1) * DAY;
  const registeredAt = new Date(start - DAY).toISOString();
  const device = { ...SCALE, registeredAt, createdAt: registeredAt };
  const chosen = PEOPLE.slice(0, Math.max(1, Math.min(people, PEOPLE.length)));
  await session.importLegacy({
    profiles: chosen.map(({ name, sex, heightCm, age }) => ({ name, sex, heightCm, age })),
    devices: [{ ...SCALE, registeredAt }],
    measurements: chosen.flatMap(({ name, sex, heightCm, age, base, impedance }) =>
      weighIns({ name, sex, heightCm, age }, start, days, base, impedance, device)),
  });
  await session.selectProfile?.(chosen[0].name);
  return session;
}
