// Lived-in datasets written through the program's own commands: the look of the page (two
// profiles, a registered scale, a year of daily weigh-ins, a few notifications), and long
// histories for the benchmarks (several people weighing in daily for years).
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { SCALE_ADDRESS, weighIns } from "../support/scale-data.js";

export { SCALE_ADDRESS, weighIns };

const DAY = 24 * 60 * 60 * 1000;

const SCALE = {
  name: "Bathroom scale",
  bluetooth: { address: SCALE_ADDRESS, localName: "MIBFS", serviceUuid: "0000181b-0000-1000-8000-00805f9b34fb" },
};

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
 * copies, the thirteen methods' results; about 2.9 kB a file): `people` (1 to 4) weigh in daily
 * for `days` days up to `end`, through one import, so every file is in the journal. The first
 * person is selected.
 */
export async function seedHistory(invoke, { people = 4, days = 3650, end = Date.parse("2025-05-10T00:00:00.000Z") } = {}) {
  const session = openSession(invoke);
  const start = end - (days - 1) * DAY;
  const registeredAt = new Date(start - DAY).toISOString();
  // The copy of the scale that each weigh-in keeps, as received from it.
  const device = {
    ...SCALE,
    registeredAt,
    createdAt: registeredAt,
    bluetooth: { ...SCALE.bluetooth, advertisementType: "Advertisement", service: "Body Composition" },
  };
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
