import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { createSession } from "../../../ui/domain/session.js";
import { compositionLine, device, memoryStorage, metaLine, profile, SCALE_ADDRESS, weighIn, weightScaleLine } from "./support.js";

const START = Date.parse("2024-05-17T07:30:00.000Z");

let timers;
const tick = (ms) => timers.tick(ms);

// Lets a fired timer's callback reach the queue, then answers the state once the queue drained.
async function settled(session) {
  await new Promise((resolve) => setImmediate(resolve));
  return session.refreshView();
}

function fixture({ profiles = [], devices = [device()], measurements = [], ...rest } = {}) {
  const storage = memoryStorage({ profiles, devices, measurements, ...rest });
  return { storage, session: createSession({ storage }) };
}

describe("acquisition through ingest", () => {
  let alice;
  beforeEach((t) => {
    timers = t.mock.timers;
    timers.enable({ apis: ["setTimeout", "Date"], now: START });
    alice = profile("Alice");
  });

  test("a complete reading of a registered scale becomes the matched profile's weigh-in at once", async () => {
    const { session, storage } = fixture({ profiles: [alice], measurements: [weighIn(alice, 73, "2024-05-10T07:00:00.000Z")] });
    await session.ingest(metaLine(), Date.now());
    const state = await session.ingest(compositionLine({ kg: 72.5, impedance: 500 }), Date.now());

    assert.equal(state.measurements.length, 2);
    const [, recorded] = state.measurements;
    assert.equal(recorded.profile.uuid, alice.uuid);
    assert.deepEqual(recorded.measures, { weight: 72.5, unit: "kg", impedanceOhms: 500 });
    assert.equal(recorded.receivedAt, "2024-05-17T07:30:00.000Z");
    assert.equal(recorded.reception.bluetooth.address, SCALE_ADDRESS);
    assert.equal(recorded.reception.raw.hex, "0222e8070511071e00f401a438");
    assert.equal(Object.keys(recorded.calculations).length, 13);
    assert.ok(recorded.calculations["Sun*"].fatPercent > 0, "impedance methods were computed");
    assert.equal(state.selectedProfile, "Alice");
    assert.deepEqual(state.pending, []);
    const receipt = state.notifications.find((entry) => entry.type === "pending");
    assert.equal(receipt.text, "uvo-i18n:diagnostic.weighInRecorded");
    assert.equal(receipt.measurementUuid, recorded.uuid);
    assert.deepEqual(receipt.record.bluetoothMetadata, { localName: "MIBFS", companyIds: ["0x0157"] });
    assert.equal(state.notifications.filter((entry) => entry.type === "measurement" && entry.action === "saved").length, 1);
    assert.equal(storage.stored.measurements.length, 2);
  });

  test("a reading without impedance waits 15 s, and an impedance within the wait completes it", async () => {
    const { session } = fixture({ profiles: [alice], measurements: [weighIn(alice, 73, "2024-05-10T07:00:00.000Z")] });
    await session.ingest(compositionLine({ kg: 72.5 }), Date.now());
    tick(14_999);
    assert.equal((await settled(session)).measurements.length, 1, "nothing before the wait ends");
    tick(1);
    const late = await settled(session);
    assert.equal(late.measurements.length, 2);
    assert.equal(late.measurements[1].measures.impedanceOhms, null);

    // A second weighing whose impedance follows 4 s later is one weigh-in with that impedance.
    tick(60_000);
    await session.ingest(compositionLine({ kg: 71, time: [2024, 5, 17, 7, 32, 0] }), Date.now());
    tick(4_000);
    const completed = await session.ingest(compositionLine({ kg: 71, impedance: 480, time: [2024, 5, 17, 7, 32, 0] }), Date.now());
    assert.equal(completed.measurements.length, 3);
    assert.equal(completed.measurements[2].measures.impedanceOhms, 480);
    tick(20_000);
    assert.equal((await settled(session)).measurements.length, 3, "the wait was cancelled");
  });

  test("the same reading repeated every second for two minutes is one weigh-in; after 30 s of silence it is a new one", async () => {
    const { session } = fixture({ profiles: [alice], measurements: [weighIn(alice, 73, "2024-05-10T07:00:00.000Z")] });
    const line = compositionLine({ kg: 72.5 });
    for (let second = 0; second < 120; second += 1) {
      await session.ingest(line, Date.now());
      tick(1_000);
      await settled(session);
    }
    const once = await settled(session);
    assert.equal(once.measurements.length, 2);
    assert.equal(once.notifications.filter((entry) => entry.type === "pending").length, 1, "one receipt");
    tick(30_000);
    await session.ingest(line, Date.now());
    tick(15_000);
    assert.equal((await settled(session)).measurements.length, 3);
  });

  test("an unregistered scale makes a pending weigh-in; registering it records that weigh-in", async () => {
    const { session } = fixture({ profiles: [alice], devices: [], measurements: [weighIn(alice, 73, "2024-05-10T07:00:00.000Z")] });
    const waiting = await session.ingest(weightScaleLine({ kg: 72 }), Date.now());
    assert.equal(waiting.measurements.length, 1);
    assert.equal(waiting.pending.length, 1);
    assert.equal(waiting.pending[0].reason, "device");
    assert.equal(waiting.pending[0].device, null);
    const receipt = waiting.notifications.find((entry) => entry.type === "pending");
    assert.equal(receipt.pendingId, waiting.pending[0].id);
    assert.equal(receipt.text, "uvo-i18n:registerScaleForWeighIn");

    const registered = await session.beginDevice({ name: "Salle de bain", address: SCALE_ADDRESS.toLowerCase() });
    assert.equal(registered.devices.length, 1);
    assert.equal(registered.devices[0].name, "Salle de bain");
    assert.equal(registered.enrollment, null);
    assert.deepEqual(registered.pending, []);
    assert.equal(registered.measurements.length, 2);
    assert.equal(registered.measurements[1].device.uuid, registered.devices[0].uuid);
    assert.equal(registered.notifications.find((entry) => entry.type === "pending").measurementUuid, registered.measurements[1].uuid);
  });

  test("a registration without address is completed by the next weighing of an unregistered scale", async () => {
    const { session } = fixture({ devices: [] });
    const asked = await session.beginDevice({ name: "Balance" });
    assert.equal(asked.enrollment.name, "Balance");
    assert.ok(asked.notifications.some((entry) => entry.type === "enrollment" && entry.text === "uvo-i18n:waitingForScale · Balance"));
    const done = await session.ingest(compositionLine({ kg: 70, stable: false }), Date.now());
    assert.equal(done.devices.length, 1);
    assert.equal(done.devices[0].bluetooth.address, SCALE_ADDRESS);
    assert.equal(done.enrollment, null);
  });

  test("weight match: the closest profile within 10 %, the earlier on a tie; a profile never weighed is never matched", async () => {
    const cases = [
      { kg: 76, expected: "A" },
      { kg: 88, expected: "A" }, // 88 / 80 − 1 exceeds 0.1 by less than the machine epsilon
      { kg: 88.1, expected: null },
    ];
    for (const { kg, expected } of cases) {
      const a = profile("A");
      const b = profile("B");
      const { session } = fixture({
        profiles: [a, b],
        measurements: [weighIn(a, 80, "2024-05-01T07:00:00.000Z"), weighIn(b, 72, "2024-05-02T07:00:00.000Z")],
      });
      const state = await session.ingest(weightScaleLine({ kg }), Date.now());
      const recorded = state.measurements[2];
      assert.equal(recorded?.profile.name ?? null, expected, `${kg} kg`);
      if (!expected) assert.equal(state.pending[0].reason, "profile");
    }

    const first = profile("First");
    const second = profile("Second");
    const tie = fixture({
      profiles: [first, second],
      measurements: [weighIn(second, 70, "2024-05-01T07:00:00.000Z"), weighIn(first, 70, "2024-05-01T08:00:00.000Z")],
    });
    assert.equal((await tie.session.ingest(weightScaleLine({ kg: 70 }), Date.now())).measurements[2].profile.name, "First");

    const newcomer = fixture({ profiles: [profile("Nouveau")] });
    const state = await newcomer.session.ingest(weightScaleLine({ kg: 70 }), Date.now());
    assert.equal(state.measurements.length, 0);
    assert.equal(state.pending[0].reason, "profile");
  });

  test("with an address filter, other scales are ignored unless being registered", async () => {
    const other = "0C1A11000001";
    const { session } = fixture({ profiles: [alice], measurements: [weighIn(alice, 73, "2024-05-10T07:00:00.000Z")] });
    await session.setAddressFilter("a4c13812ab34");
    const ignored = await session.ingest(weightScaleLine({ address: other, kg: 72 }), Date.now());
    assert.equal(ignored.addressFilter, SCALE_ADDRESS);
    assert.deepEqual(ignored.pending, []);
    await session.beginDevice({ name: "Autre", address: "0C:1A:11:00:00:01" });
    const registered = await session.ingest(weightScaleLine({ address: other, kg: 72 }), Date.now());
    assert.ok(registered.devices.some((entry) => entry.name === "Autre"));
    await assert.rejects(session.setAddressFilter("nope"), { message: "Identifiant Bluetooth invalide." });
  });

  test("a failed recording keeps the weighing: the wait records it, and a failed wait reports and retries", async () => {
    const { session, storage } = fixture({ profiles: [alice], measurements: [weighIn(alice, 73, "2024-05-10T07:00:00.000Z")] });
    const heard = [];
    session.subscribe((state) => heard.push(state.acquisitionError));
    await session.load();
    storage.failNext = new Error("disque plein");
    await assert.rejects(session.ingest(compositionLine({ kg: 72.5, impedance: 500 }), Date.now()), { message: "disque plein" });
    assert.equal((await settled(session)).measurements.length, 1);
    tick(15_000);
    assert.equal((await settled(session)).measurements.length, 2, "the wait recorded it");

    tick(60_000);
    const line = compositionLine({ kg: 71, time: [2024, 5, 17, 7, 33, 0] });
    await session.ingest(line, Date.now());
    storage.failNext = new Error("disque plein");
    tick(15_000);
    const failed = await settled(session);
    assert.equal(failed.acquisitionError, "disque plein");
    assert.ok(heard.includes("disque plein"));
    const retried = await session.ingest(line, Date.now());
    assert.equal(retried.measurements.length, 3);
    assert.equal(retried.acquisitionError, null);
  });
});

describe("the session machinery", () => {
  test("the first operation loads; operations run in call order even when one fails", async () => {
    const storage = memoryStorage({ profiles: [profile("Alice"), profile("Bruno")] });
    let loads = 0;
    const load = storage.load;
    storage.load = () => {
      loads += 1;
      return load();
    };
    const session = createSession({ storage });
    const order = [];
    const first = session.selectProfile("Nobody").catch((error) => order.push(error.message));
    const second = session.selectProfile("bruno").then((state) => order.push(state.selectedProfile));
    await Promise.all([first, second]);
    assert.deepEqual(order, ["Profil introuvable.", "Bruno"]);
    assert.equal(loads, 1);
  });

  test("a change of one record keeps every other record, list and map as the very same object", async () => {
    const alice = profile("Alice");
    const bruno = profile("Bruno");
    const history = Array.from({ length: 50 }, (_, i) => weighIn(alice, 70 + i / 10, new Date(Date.UTC(2024, 0, 1 + i)).toISOString()));
    const storage = memoryStorage({
      profiles: [alice, bruno],
      devices: [device()],
      measurements: history,
      profilePreferences: { Alice: { theme: "dark", createdAt: "2024-01-01T00:00:00.000Z" } },
      selectedProfile: "Alice",
      createdAt: "2024-01-01T00:00:00.000Z",
    });
    const session = createSession({ storage });
    await session.load();
    assert.equal(storage.saves.length, 0, "an upgraded session loads without a save");

    await session.saveProfile({ editUuid: bruno.uuid, name: "Bruno", sex: "H", heightCm: 181, age: 41 });
    const { next, previous } = storage.saves.at(-1);
    assert.equal(next.profiles[0], previous.profiles[0], "Alice untouched");
    assert.notEqual(next.profiles[1], previous.profiles[1]);
    assert.equal(next.profiles[1].heightCm, 181);
    assert.ok(next.profiles[1].updatedAt > "2024-01-01T00:00:00.000Z");
    for (const key of ["measurements", "devices", "pending", "profilePreferences", "viewPresets"]) {
      assert.equal(next[key], previous[key], key);
    }

    await session.saveManualMeasurement({ weight: "72,5", profileUuid: alice.uuid, receivedAt: "2024-03-01T08:00:00Z" });
    const added = storage.saves.at(-1);
    assert.equal(added.next.measurements.length, 51);
    assert.equal(added.next.measurements[50].measures.weight, 72.5);
    assert.ok(
      added.previous.measurements.every((record, i) => added.next.measurements[i] === record),
      "every earlier weigh-in is the same object",
    );
  });

  test("a change that changes nothing calls no save", async () => {
    const alice = profile("Alice");
    const storage = memoryStorage({
      profiles: [alice],
      devices: [device()],
      selectedProfile: "Alice",
      profilePreferences: { Alice: { theme: "dark", columns: ["bmi"], createdAt: "2024-01-01T00:00:00.000Z" } },
      createdAt: "2024-01-01T00:00:00.000Z",
    });
    const session = createSession({ storage });
    await session.ingest(metaLine(), Date.now());
    assert.equal(storage.saves.length, 1, "the first META line names the registered scale");
    await session.ingest(metaLine(), Date.now());
    await session.selectProfile("alice");
    await session.setTheme("Alice", "dark");
    await session.setColumnPreference("Alice", "bmi", "columns", true);
    await session.setAddressFilter(null);
    await session.discardPending("unknown");
    await session.ingest("not a frame line", Date.now());
    await session.deleteNotification("unknown");
    assert.equal(storage.saves.length, 1);
  });

  test("a failing change or save leaves the session as it was", async () => {
    const storage = memoryStorage({ profiles: [profile("Alice")] });
    const session = createSession({ storage });
    await session.load();
    const saves = storage.saves.length;
    await assert.rejects(session.saveProfile({ name: "_bad", sex: "H", heightCm: 180, age: 30 }), {
      message: "Indique un nom d’utilisateur de 1 à 64 caractères (lettres, chiffres, espaces, _ ou -).",
    });
    storage.failNext = "uvo-i18n:diagnostic.aFileHasBeenModifiedReload";
    await assert.rejects(session.saveProfile({ name: "Bruno", sex: "H", heightCm: 180, age: 30 }), (error) => error === "uvo-i18n:diagnostic.aFileHasBeenModifiedReload");
    const state = await session.refreshView();
    assert.deepEqual(state.profiles.map((entry) => entry.name), ["Alice"]);
    assert.equal(storage.saves.length, saves);
  });

  test("notifications older than 7 days are pruned down to the 20 most recent", async (t) => {
    t.mock.timers.enable({ apis: ["Date"], now: START });
    const day = 86_400_000;
    const notices = (count, baseMs) =>
      Array.from({ length: count }, (_, i) => ({ id: crypto.randomUUID(), type: "info", text: `n${i}`, date: new Date(baseMs + i * 1000).toISOString() }));
    const old = fixture({ notifications: notices(25, START - 10 * day) });
    const pruned = await old.session.pruneNotifications();
    assert.deepEqual(
      pruned.notifications.map((entry) => entry.text),
      Array.from({ length: 20 }, (_, i) => `n${i + 5}`),
    );
    const today = fixture({ notifications: notices(25, START - 3_600_000) });
    assert.equal((await today.session.recordNotice({ type: "info", text: "fresh" })).notifications.length, 26);
  });

  test("a reload takes a record edited on disk and keeps a newer one changed in memory, saving it again", async () => {
    const alice = profile("Alice");
    const bruno = profile("Bruno");
    const storage = memoryStorage({ profiles: [alice, bruno], createdAt: "2024-01-01T00:00:00.000Z" });
    const session = createSession({ storage });
    await session.saveProfile({ editUuid: bruno.uuid, name: "Bruno", sex: "H", heightCm: 182, age: 40 });
    const memoryVersion = storage.stored.profiles[1];

    // Another writer: a newer Alice, and Bruno as he was before the change above.
    storage.stored = {
      ...storage.stored,
      profiles: [{ ...alice, heightCm: 170, updatedAt: "2099-01-01T00:00:00.000Z" }, bruno],
    };
    const saves = storage.saves.length;
    const state = await session.reload({ source: "test" });
    assert.equal(state.profiles[0].heightCm, 170);
    assert.equal(state.profiles[1].heightCm, 182);
    assert.equal(state.profiles[1].updatedAt, memoryVersion.updatedAt);
    assert.equal(storage.saves.length, saves + 1);
    assert.equal(storage.saves.at(-1).previous.profiles[1].heightCm, 180, "saved against what was loaded");
  });

  test("an older stored session is upgraded once: identifiers, links and a loose top-level columns key", async () => {
    const storage = memoryStorage({
      profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 30 }],
      devices: [{ name: "Balance", registeredAt: "2024-01-01T00:00:00.000Z", bluetooth: { address: SCALE_ADDRESS } }],
      measurements: [
        {
          receivedAt: "2024-02-01T08:00:00+01:00",
          profile: { name: "alice", sex: "F", heightCm: 165, age: 30, ageAtWeighIn: 30 },
          device: { name: "Balance", bluetooth: { address: SCALE_ADDRESS } },
          measures: { weight: 60, unit: "kg" },
        },
      ],
      selectedProfile: "Alice",
      columns: ["weight", "bmi"],
      viewPresets: { measurements: [{ id: crypto.randomUUID(), name: "Vue", layout: {}, chart: { options: { display: "chart", range: [1, 2] } } }], details: [] },
    });
    const session = createSession({ storage });
    const state = await session.load();
    const [alice] = state.profiles;
    const [balance] = state.devices;
    const [record] = state.measurements;
    assert.match(alice.uuid, /^[0-9a-f-]{36}$/);
    assert.equal(balance.createdAt, "2024-01-01T00:00:00.000Z");
    assert.equal(record.profile.uuid, alice.uuid);
    assert.equal(record.device.uuid, balance.uuid);
    assert.equal(record.createdAt, "2024-02-01T07:00:00.000Z");
    assert.deepEqual(state.profilePreferences.Alice, { columns: ["weight", "bmi"] });
    assert.equal(Object.hasOwn(storage.stored, "columns"), false);
    assert.equal(Object.hasOwn(storage.stored.viewPresets.measurements[0].chart.options, "range"), false);
    const saves = storage.saves.length;
    await session.reload();
    assert.equal(storage.saves.length, saves, "the upgraded session loads unchanged");
  });

  test("a storage that answers nothing and refuses to save gives an empty session that refuses changes", async () => {
    const session = createSession({
      storage: {
        load: async () => null,
        save: async () => {
          throw "dataset_locked";
        },
      },
    });
    const state = await session.load();
    assert.deepEqual(
      [state.profiles, state.devices, state.measurements, state.pending, state.notifications, state.selectedProfile, state.addressFilter],
      [[], [], [], [], [], null, null],
    );
    assert.deepEqual(state.viewPresets, { measurements: [], details: [] });
    for (const key of ["languagePreference", "anonymousPreferences", "createdAt", "updatedAt"]) assert.equal(Object.hasOwn(state, key), false, key);
    await assert.rejects(session.recordNotice({ type: "info", text: "x" }), (error) => error === "dataset_locked");
  });
});
