// A lived-in dataset for the look of the page: two profiles, a registered scale, a year of daily
// weigh-ins and a few notifications, written through the program's own commands.
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { calculateComposition } from "../../ui/shared/composition.js";

export const SCALE_ADDRESS = "A4:C1:38:12:AB:34";
const DAY = 24 * 60 * 60 * 1000;

function weighIns(profile, start, days, base, impedance) {
  const list = [];
  for (let day = 0; day < days; day += 1) {
    // A slow drift with a weekly wobble, so the chart has a shape.
    const weight = base - day * 0.012 + Math.sin(day / 3.5) * 0.45 + Math.sin(day / 41) * 1.1;
    const at = new Date(start + day * DAY + 7 * 3600 * 1000 + (day % 5) * 600 * 1000);
    const measures = { weight: Math.round(weight * 10) / 10, unit: "kg", impedanceOhms: Math.round(impedance + Math.sin(day / 9) * 12) };
    list.push({
      receivedAt: at.toISOString(),
      profile: { ...profile, ageAtWeighIn: profile.age },
      measures,
      calculations: calculateComposition(measures, profile).methods,
    });
  }
  return list;
}

/** Seeds the open dataset behind `invoke`; `end` is the day of the last weigh-in. */
export async function seedDataset(invoke, { end = Date.parse("2025-05-10T00:00:00.000Z"), days = 365 } = {}) {
  const session = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
  const start = end - (days - 1) * DAY;
  await session.importLegacy({
    profiles: [
      { name: "Alice Martin", sex: "F", heightCm: 165, age: 41 },
      { name: "Bruno Lefèvre", sex: "H", heightCm: 181, age: 44 },
    ],
    devices: [
      { name: "Bathroom scale", registeredAt: new Date(start - DAY).toISOString(), bluetooth: { address: SCALE_ADDRESS, localName: "MIBFS", serviceUuid: "0000181b-0000-1000-8000-00805f9b34fb" } },
    ],
    measurements: [
      ...weighIns({ name: "Alice Martin", sex: "F", heightCm: 165, age: 41 }, start, days, 68.4, 520),
      ...weighIns({ name: "Bruno Lefèvre", sex: "H", heightCm: 181, age: 44 }, start + 12 * DAY, Math.max(1, Math.floor(days / 3)), 84.2, 470),
    ],
  });
  await session.selectProfile?.("Alice Martin");
  await session.recordNotice({ type: "info", text: "uvo-i18n:zipExported", banner: false });
  await session.recordNotice({ type: "error", text: "Le fichier d'export n'a pas pu être écrit.", banner: false });
  return session;
}
