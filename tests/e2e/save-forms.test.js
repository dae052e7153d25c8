// The two forms of save_session against each other: the page's session runs a random sequence of
// operations, and every save goes to one data folder as the change form and to another as both
// whole sessions. Both folders must then hold the same dataset files byte for byte, the same
// journal (operations in the same order; transaction ids and times aside), and every answer must
// be the same, conflicts included: now and then a file is changed in both folders between saves,
// as another device would. One difference is by design: the change form names the weigh-ins a
// deletion removes and reads only their files, where both whole sessions check every stored
// record, so a deletion that meets another device's change elsewhere in the data goes through the
// change form only; the other folder then takes what it made. UVO_SEED replays a run; the seed is
// in every failure message.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { after, test } from "node:test";

import { sessionChanges } from "../../ui/domain/session-changes.js";
import { createSession } from "../../ui/domain/session.js";
import { compositionLine } from "../support/scale-data.js";
import { buildDir, tempDir } from "./support.js";

const seed = Number(process.env.UVO_SEED) || Math.floor(Math.random() * 2 ** 31);
const STEPS = 70;
const ADDRESS = "A4:C1:38:12:AB:34";
const DATA_CHANGED = "uvo-i18n:diagnostic.theDataHasChangedReloadThe";

const home = tempDir("uvo-save-forms-");
after(() => home.remove());

// A small seeded generator, so a failing sequence can be run again.
function generator(state) {
  return () => {
    state = (state + 0x6d2b79f5) | 0;
    let t = Math.imul(state ^ (state >>> 15), 1 | state);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function command(root, name, args) {
  const run = spawnSync(join(buildDir, "uvo-cmd"), [name, "-"], {
    input: JSON.stringify(args),
    encoding: "utf8",
    maxBuffer: 1 << 28,
    env: { ...process.env, UVO_DATA_DIR: root, XDG_STATE_HOME: join(home.dir, "state"), HOME: home.dir },
  });
  assert.ok(run.status === 0 || run.status === 1, `uvo-cmd ${name} ended with ${run.status} ${run.signal ?? ""}: ${run.stderr} (seed ${seed})`);
  return run.status === 0 ? { ok: JSON.parse(run.stdout) } : { err: run.stderr.replace(/\n$/, "") };
}

// A record's text with its members in sorted order, to compare contents.
const canonical = (value) =>
  Array.isArray(value) ? `[${value.map(canonical).join(",")}]`
  : value && typeof value === "object" ? `{${Object.keys(value).sort().map((key) => `${JSON.stringify(key)}:${canonical(value[key])}`).join(",")}}`
  : JSON.stringify(value);

// Path to text of the dataset's files, and the journal's operations in order.
function dataset(root) {
  const base = join(root, "local");
  const files = {};
  const journal = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir).sort()) {
      const path = join(dir, entry);
      const name = relative(base, path).split("\\").join("/");
      if (statSync(path).isDirectory()) walk(path);
      else if (name.startsWith("transactions/")) journal.push(name);
      else if (name !== "transactions.index") files[name] = readFileSync(path, "utf8");
    }
  };
  walk(base);
  const operations = journal.sort().map((name) => {
    const { uuid: _id, ...rest } = JSON.parse(readFileSync(join(base, name), "utf8"));
    return rest;
  });
  const index = readFileSync(join(base, "transactions.index"), { encoding: "utf8", flag: "a+" }).split("\n").filter(Boolean);
  return { files, operations, indexed: index.length };
}

test("every save gives the same files, journal and answer through both forms", async () => {
  const random = generator(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  const changeRoot = join(home.dir, "changes");
  const fullRoot = join(home.dir, "full");
  const context = [];
  const note = (what) => context.push(what);
  const where = () => `seed ${seed}, after: ${context.slice(-6).join(" | ")}`;
  let saves = 0;
  let conflicts = 0;
  let deletionsOfTheChangeFormOnly = 0;

  const same = () => {
    const a = dataset(changeRoot);
    const b = dataset(fullRoot);
    assert.deepEqual(Object.keys(a.files), Object.keys(b.files), `the same files (${where()})`);
    for (const path of Object.keys(a.files)) assert.equal(a.files[path], b.files[path], `${path} (${where()})`);
    assert.deepEqual(a.operations, b.operations, `the same journal (${where()})`);
    assert.equal(a.indexed, b.indexed, `the same index (${where()})`);
  };

  const storage = {
    async load() {
      const a = command(changeRoot, "load_session", {});
      const b = command(fullRoot, "load_session", {});
      assert.deepEqual(a, b, `the same loaded session (${where()})`);
      if (a.err) throw a.err;
      return a.ok;
    },
    async save(next, previous) {
      const changes = sessionChanges(next, previous);
      const a = command(changeRoot, "save_session", { changes });
      const b = command(fullRoot, "save_session", { session: next, previous });
      saves += 1;
      const deletion = next.profiles.length < previous.profiles.length || (changes.measurements ?? []).some((item) => !Object.hasOwn(item, "session"));
      if (deletion && a.ok !== undefined && b.err === DATA_CHANGED) {
        deletionsOfTheChangeFormOnly += 1;
        note("deleted through the change form only");
        // Every record file it removed held a record that the page removed (the full form's failed
        // save changed nothing).
        const before = dataset(fullRoot).files;
        const after = dataset(changeRoot).files;
        const removed = ["profiles", "devices", "measurements"].flatMap((kind) => previous[kind].filter((record) => !next[kind].includes(record)).map(canonical));
        for (const path of Object.keys(before).filter((name) => !(name in after) && /^(profiles|devices|measures)\//.test(name)))
          assert.ok(removed.includes(canonical(JSON.parse(before[path]))), `${path} held a removed record (${where()})`);
        rmSync(join(fullRoot, "local"), { recursive: true, force: true });
        cpSync(join(changeRoot, "local"), join(fullRoot, "local"), { recursive: true });
      } else {
        assert.deepEqual(a, b, `the same answer (${where()})`);
      }
      same();
      if (a.err) {
        conflicts += 1;
        throw new Error(a.err);
      }
      return a.ok;
    },
  };
  for (const root of [changeRoot, fullRoot]) mkdirSync(root, { recursive: true });
  const session = createSession({ storage });
  await session.importLegacy({
    profiles: [
      { name: "Alice", sex: "F", heightCm: 165, age: 40 },
      { name: "Bruno", sex: "M", heightCm: 180, age: 35 },
    ],
    devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: ADDRESS } }],
    measurements: [
      { receivedAt: "2024-05-10T07:00:00.000Z", profile: { name: "Alice" }, measures: { weight: 73, unit: "kg", impedanceOhms: 510 } },
      { receivedAt: "2024-05-10T07:05:00.000Z", profile: { name: "Bruno" }, measures: { weight: 85, unit: "kg", impedanceOhms: 480 } },
    ],
  });

  // Another device's change, made alike in both folders.
  const plant = (state) => {
    const kinds = [];
    const profile = state.profiles.length ? pick(state.profiles) : null;
    if (profile) kinds.push(["profile", `profiles/${profile.uuid}.json`, { ...profile, heightCm: 150 + Math.floor(random() * 40), updatedAt: "2099-01-01T00:00:00.000Z" }]);
    const notification = state.notifications.length ? pick(state.notifications) : null;
    if (notification) kinds.push(["notification", `notifications/${notification.id}.json`, { ...notification, text: "elsewhere", updatedAt: "2099-01-01T00:00:00.000Z" }]);
    if (profile) {
      const receivedAt = new Date(Date.UTC(2023, 0, 1) + Math.floor(random() * 1e9)).toISOString();
      const weighIn = { uuid: crypto.randomUUID(), receivedAt, createdAt: receivedAt, profile: { uuid: profile.uuid, name: profile.name }, measures: { weight: 70, unit: "kg" } };
      kinds.push(["weigh-in", `measures/${profile.uuid}/${receivedAt.replaceAll(":", "-")}.json`, weighIn]);
    }
    kinds.push(["global", "prefs/global.json", { selectedProfile: null, addressFilter: "AA:BB:CC:DD:EE:FF", updatedAt: "2099-01-01T00:00:00.000Z" }]);
    const [kind, path, value] = pick(kinds);
    note(`planted ${kind}`);
    for (const root of [changeRoot, fullRoot]) {
      mkdirSync(join(root, "local", path, ".."), { recursive: true });
      writeFileSync(join(root, "local", path), `${JSON.stringify(value, null, 2)}\n`);
    }
  };
  const removeFile = (state) => {
    const measurement = state.measurements.length ? pick(state.measurements) : null;
    if (!measurement?.profile?.uuid) return;
    note("removed a weigh-in's file");
    for (const root of [changeRoot, fullRoot])
      rmSync(join(root, "local", "measures", measurement.profile.uuid, `${measurement.receivedAt.replaceAll(":", "-")}.json`), { force: true });
  };

  let minute = 0;
  const operations = [
    [5, "a scale reading", (s) => {
      minute += 1;
      const kg = pick([73, 85]) + (minute % 10) / 10;
      const line = compositionLine({ kg, impedance: 500, time: [2024, 12, 31, 23, minute % 60, 0] });
      return session.ingest(line, Date.parse("2024-06-01T07:00:00.000Z") + minute * 3_600_000);
    }],
    [3, "a weigh-in typed in", (s) => session.saveManualMeasurement({ weight: String(60 + Math.floor(random() * 30)), profileUuid: s.profiles.length ? pick(s.profiles).uuid : null, receivedAt: new Date(Date.UTC(2024, 2, 1) + Math.floor(random() * 4e9)).toISOString() })],
    [2, "a weigh-in deleted", (s) => s.measurements.length && session.deleteMeasurement(pick(s.measurements))],
    [2, "a profile added", () => session.saveProfile({ name: `P${Math.floor(random() * 1000)}`, sex: pick(["F", "M"]), heightCm: 170, age: 30 })],
    [2, "a profile edited", (s) => {
      const profile = s.profiles.length ? pick(s.profiles) : null;
      return profile && session.saveProfile({ ...profile, editUuid: profile.uuid, heightCm: 150 + Math.floor(random() * 40) });
    }],
    [1, "a profile deleted with its weigh-ins", (s) => s.profiles.length > 1 && session.deleteProfile(pick(s.profiles).name)],
    [2, "something restored", (s) => {
      const deleted = s.notifications.filter((n) => n.action === "deleted" && !n.restored);
      return deleted.length && session.restoreNotification(pick(deleted).id, random() < 0.5);
    }],
    [2, "a notification dismissed", (s) => s.notifications.length && session.deleteNotification(pick(s.notifications).id)],
    [1, "a notice", () => session.recordNotice({ type: "error", text: `uvo-i18n:diagnostic.weighInChanged` })],
    [1, "a view preset", (s) => session.changeViewPreset(s.profiles.length ? pick(s.profiles).name : null, pick(["measurements", "details"]), "create", { name: `V${Math.floor(random() * 100)}` })],
    [2, "a display preference", (s) => session.setTheme(s.profiles.length ? pick(s.profiles).name : null, pick(["dark", "light"]))],
    [1, "a column moved", (s) => session.moveColumn(s.profiles.length ? pick(s.profiles).name : null, "weight", "date", ["date", "weight", "fatPercent"])],
    [1, "a profile selected", (s) => session.selectProfile(s.profiles.length ? pick(s.profiles).name : null)],
    [1, "an address filter", () => session.setAddressFilter(pick([null, "A4:C1:38:12:AB:34"]))],
    [1, "an import", () => session.importLegacy({ measurements: [{ receivedAt: new Date(Date.UTC(2022, 0, 1) + Math.floor(random() * 1e9)).toISOString(), profile: { name: "Alice" }, measures: { weight: 71, unit: "kg" } }] })],
    [2, "an outside change", (s) => plant(s)],
    [1, "an outside removal", (s) => removeFile(s)],
  ];
  const total = operations.reduce((sum, [weight]) => sum + weight, 0);
  const choose = () => {
    let at = random() * total;
    for (const operation of operations) if ((at -= operation[0]) < 0) return operation;
    return operations.at(-1);
  };

  let state = await session.load();
  same();
  for (let step = 0; step < STEPS; step += 1) {
    const [, name, run] = choose();
    note(name);
    try {
      await run(state);
    } catch (error) {
      // A refusal of the page or a stale-data answer; the page then reads the dataset again.
      if (error instanceof assert.AssertionError) throw error;
      note(`refused: ${String(error?.message ?? error).split("\n")[0]}`);
      await session.reload();
    }
    state = await session.refreshView();
  }
  same();
  assert.ok(saves > 20, `the sequence saved (${where()})`);
  if (process.env.UVO_SAVE_FORMS_VERBOSE) console.log(`${saves} saves, ${conflicts} errors, ${deletionsOfTheChangeFormOnly} deletions of the change form only`, context.join(" | "));
});
