import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { createSession } from "../../../ui/domain/session.js";
import { device, memoryStorage, profile, SCALE_ADDRESS, weighIn, weightScaleLine } from "./support.js";

function fixture(stored = {}) {
  const storage = memoryStorage(stored);
  return { storage, session: createSession({ storage }) };
}

const alice = () => profile("Alice", { sex: "F", heightCm: 165, birthDate: "2000-03-15", age: undefined });

describe("manual weigh-ins", () => {
  test("refusals, in the order the fields are checked", async () => {
    const owner = alice();
    const { session, storage } = fixture({ profiles: [owner], selectedProfile: "Alice", measurements: [weighIn(owner, 60, "2024-02-01T10:00:00.000Z")] });
    const cases = [
      [{ weight: 0 }, "uvo-i18n:manualWeightInvalid"],
      [{ weight: "72.5kg" }, "uvo-i18n:manualWeightInvalid"],
      [{ weight: 72, unit: "st" }, "uvo-i18n:manualUnitInvalid"],
      [{ weight: 72, fatPercent: "100" }, "uvo-i18n:manualFatInvalid"],
      [{ weight: 72, receivedAt: "2024-02-30T10:00:00Z" }, "uvo-i18n:manualDateInvalid"],
      [{ weight: 72, receivedAt: "2024-02-01T24:00:00Z" }, "uvo-i18n:manualDateInvalid"],
      [{ weight: 72, receivedAt: "2024-02-01 10:00:00Z" }, "uvo-i18n:manualDateInvalid"],
      [{ weight: 72, profileUuid: crypto.randomUUID() }, "uvo-i18n:manualProfileMissing"],
      [{ weight: 72, fatPercent: 20, profileUuid: null }, "uvo-i18n:manualProfileRequired"],
      [{ weight: 72, receivedAt: "1999-06-01T10:00:00Z" }, "uvo-i18n:manualDateBeforeBirth"],
      [{ weight: 61, receivedAt: "2024-02-01T11:00:00+01:00" }, "uvo-i18n:manualDuplicate"],
    ];
    await session.load();
    const saves = storage.saves.length;
    for (const [input, message] of cases) await assert.rejects(session.saveManualMeasurement(input), { message }, JSON.stringify(input));
    assert.equal(storage.saves.length, saves);
  });

  test("a decimal comma is read, a fat percentage estimates the impedance, and a weigh-in without profile deselects", async () => {
    const owner = alice();
    const { session } = fixture({ profiles: [owner], selectedProfile: "Alice" });
    const withFat = await session.saveManualMeasurement({ weight: "62,4", fatPercent: "28,5", receivedAt: "2024-06-01T07:00:00.250+02:00" });
    const [record] = withFat.measurements;
    assert.equal(record.receivedAt, "2024-06-01T05:00:00.250Z");
    assert.deepEqual(record.measures, { weight: 62.4, unit: "kg", impedanceOhms: null, fatPercent: 28.5 });
    assert.deepEqual(record.device, { source: "manual" });
    assert.equal(record.reception, null);
    assert.equal(record.profile.age, 24);
    assert.ok(record.calculations.impedanceOhms >= 1 && record.calculations.impedanceOhms <= 3000, "estimated impedance");

    const anonymous = await session.saveManualMeasurement({ weight: 80, profileUuid: null, receivedAt: "2024-06-02T07:00:00Z" });
    assert.equal(anonymous.measurements[1].profile, null);
    assert.equal(anonymous.measurements[1].calculations, null);
    assert.equal(anonymous.selectedProfile, null);
  });
});

describe("profiles", () => {
  test("the first profile created is selected, a second leaves the selection; names are unique by name key", async () => {
    const { session } = fixture();
    const first = await session.saveProfile({ name: "Éloïse", sex: "femme", heightCm: "168,5", age: "35" });
    assert.equal(first.selectedProfile, "Éloïse");
    assert.deepEqual(
      { ...first.profiles[0], uuid: undefined, createdAt: undefined },
      { name: "Éloïse", sex: "F", heightCm: 168.5, age: 35, uuid: undefined, createdAt: undefined },
    );
    const saved = first.notifications.at(-1);
    assert.deepEqual([saved.type, saved.action, saved.record.name, saved.actor, saved.banner, saved.durationMs], ["profile", "saved", "Éloïse", null, true, 3000]);
    const second = await session.saveProfile({ name: "Marc", sex: "H", heightCm: 180, age: 40 });
    assert.equal(second.selectedProfile, "Éloïse");
    for (const name of ["ELOISE", " eloïse "]) {
      await assert.rejects(session.saveProfile({ name, sex: "F", heightCm: 160, age: 30 }), { message: "Ce nom de profil est déjà utilisé." });
    }
    await assert.rejects(session.saveProfile({ editName: "Marc", name: "Eloise", sex: "H", heightCm: 180, age: 40 }), {
      message: "Ce nom de profil est déjà utilisé.",
    });
    await assert.rejects(session.saveProfile({ editName: "Nobody", name: "Nobody", sex: "H", heightCm: 180, age: 40 }), { message: "Profil introuvable." });
  });

  test("renaming moves the preferences and keeps the selection and identifier", async () => {
    const owner = profile("Alice");
    const { session } = fixture({ profiles: [owner], selectedProfile: "Alice", profilePreferences: { Alice: { theme: "dark" } } });
    const state = await session.saveProfile({ editUuid: owner.uuid, name: "Alicia", sex: "H", heightCm: 180, age: 40 });
    assert.equal(state.profiles[0].uuid, owner.uuid);
    assert.equal(state.profiles[0].createdAt, owner.createdAt);
    assert.equal(state.selectedProfile, "Alicia");
    assert.deepEqual(Object.keys(state.profilePreferences), ["Alicia"]);
    assert.equal(state.theme, "dark");
  });

  test("deleting a profile keeps its weigh-ins and preferences in the notification, from which it is restored", async () => {
    const owner = profile("Alice");
    const stranger = profile("Zoé");
    const first = weighIn(owner, 60, "2024-02-01T10:00:00.000Z");
    const { session } = fixture({
      profiles: [owner, stranger],
      selectedProfile: "Alice",
      measurements: [first, weighIn(stranger, 50, "2024-02-01T10:00:00.000Z"), { ...weighIn(owner, 61, "2024-02-02T10:00:00.000Z"), profile: { name: "alice" } }],
      profilePreferences: { Alice: { theme: "dark" } },
    });
    const weighInNotice = (await session.deleteMeasurement({ uuid: first.uuid })).notifications.at(-1);
    const deleted = await session.deleteProfile("Alice");
    assert.deepEqual(deleted.profiles.map((entry) => entry.name), ["Zoé"]);
    assert.equal(deleted.measurements.length, 1);
    assert.equal(deleted.selectedProfile, "Zoé", "deselected, then the only profile left is selected");
    assert.deepEqual(deleted.profilePreferences, {});
    const notice = deleted.notifications.at(-1);
    assert.equal(notice.measurements.length, 1, "the weigh-in linked by name only belongs to it too");
    assert.deepEqual(notice.preferences, { theme: "dark" });
    await assert.rejects(session.restoreNotification(weighInNotice.id), { message: "Restaure d’abord le profil de cette pesée." });

    await session.saveProfile({ name: "ALICE", sex: "F", heightCm: 170, age: 30 });
    await assert.rejects(session.restoreNotification(notice.id), { message: "Un profil porte déjà ce nom." });
    const restored = await session.restoreNotification(notice.id, true, { name: "Alice B", sex: "F", heightCm: 166, age: 41 });
    const back = restored.profiles.find((entry) => entry.uuid === owner.uuid);
    assert.equal(back.name, "Alice B");
    assert.ok(back.updatedAt > notice.date);
    assert.equal(restored.measurements.length, 2);
    assert.equal(restored.profilePreferences["Alice B"].theme, "dark");
    assert.equal(restored.notifications.find((entry) => entry.id === notice.id).restored, true);
    assert.equal(restored.notifications.at(-1).action, "restored");
    await assert.rejects(session.restoreNotification(notice.id), { message: "Cet élément a déjà été restauré." });
    assert.equal((await session.restoreNotification(weighInNotice.id)).measurements.length, 3, "its profile is back");
    await assert.rejects(session.restoreNotification(crypto.randomUUID()), { message: "Notification de suppression introuvable." });
  });
});

describe("imports", () => {
  test("existing records win, addresses are upper-cased, and one bad weigh-in fails the whole import", async () => {
    const owner = profile("Alice");
    const { session, storage } = fixture({ profiles: [owner] });
    const imported = await session.importLegacy({
      profiles: [{ name: "alice", sex: "F", heightCm: 150, age: 20 }, { name: "Bruno", sex: "H", heightCm: 175, age: 50 }],
      devices: [{ name: "Balance", bluetooth: { address: SCALE_ADDRESS.toLowerCase() } }],
      measurements: [{ receivedAt: "2024-01-05T08:00:00Z", profile: { name: "Bruno" }, weight: 80, unit: "kg" }],
    });
    assert.deepEqual(imported.profiles.map((entry) => [entry.name, entry.heightCm]), [["Alice", 180], ["Bruno", 175]]);
    assert.equal(imported.devices[0].bluetooth.address, SCALE_ADDRESS);
    assert.match(imported.devices[0].uuid, /^[0-9a-f-]{36}$/);
    assert.equal(imported.measurements[0].profile.uuid, imported.profiles[1].uuid, "linked by the upgrade");

    const saves = storage.saves.length;
    const bad = [
      [{ measurements: [{ receivedAt: "2024-01-05T08:00:00Z", measures: { weight: 80, unit: "st" } }] }, "Pesée importée invalide."],
      [{ measurements: [{ receivedAt: "yesterday", measures: { weight: 80, unit: "kg" } }] }, "Pesée importée invalide."],
      [{ devices: [{ name: "X", bluetooth: { address: "A4C13812AB34" } }] }, "Fiche Bluetooth importée invalide."],
      [{ profiles: [{ name: "Carl", sex: "H", heightCm: 90, age: 20 }] }, "Indique --taille en centimètres, entre 100 et 250."],
    ];
    for (const [records, message] of bad) await assert.rejects(session.importLegacy(records), { message });
    assert.equal(storage.saves.length, saves);
  });

  test("an imported device replays its waiting weigh-ins", async () => {
    const owner = profile("Alice");
    const { session } = fixture({ profiles: [owner], devices: [], measurements: [weighIn(owner, 70, "2024-01-01T08:00:00.000Z")] });
    const waiting = await session.ingest(weightScaleLine({ kg: 70.5 }), Date.now());
    assert.equal(waiting.pending.length, 1);
    const imported = await session.importLegacy({ devices: [device()] });
    assert.deepEqual(imported.pending, []);
    assert.equal(imported.measurements.length, 2);
  });
});
