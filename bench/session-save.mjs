#!/usr/bin/env node
// What a save costs on a long history, through the real native side: one new weigh-in, one weigh-in
// deleted, and a profile deleted with its weigh-ins (ten) and its preferences;
// - end to end: the page's session ingests a reading, or deletes, and saves through the dataset
//   storage, over the devserver's bridge, into the data folder;
// - native alone: a prepared argument text, in both forms of save_session: posted to the devserver
//   for the time (parse, checks, writes, journal), and given to `uvo-cmd save_session -` for the
//   peak memory of a program that does nothing else.
// For each: median time, bytes sent, and peak resident memory (end to end: the devserver's during
// the save, beside what it held before it); then each deletion's time over the new weigh-in's in
// the same run, and each figure's growth from the shortest history to the longest.
// Records have the shape the page writes (13 calculations and a device copy, about 2.2 kB); four
// people weigh in daily, seventeen guests have ten weigh-ins each, and the history comes with its
// journal as the page's saves leave it.
//   node bench/session-save.mjs [weigh-ins...]     (default: 1000 14600; UVO_BUILD_DIR picks the build)
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";

import { createNativeFilesStorage } from "../ui/adapters.js";
import * as domain from "../ui/domain/session.js";
import { sessionChanges } from "../ui/domain/session-changes.js";
import { buildDir, startDevserver, tempDir } from "../tests/e2e/support.js";
import { compositionLine, SCALE_ADDRESS } from "../tests/support/scale-data.js";
import { childPid, median, mib } from "./process-tree.mjs";

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 14_600);
const CHANGES = 15;
// Deletions in each way, and the guests whose profiles they delete: one each, end to end and in
// both forms natively (and one more in each form through uvo-cmd).
const DELETIONS = 5;
const GUESTS = 3 * DELETIONS + 2;
const GUEST_WEIGH_INS = 10;

// A complete Body Composition reading of the registered scale, a minute apart each.
const line = (i) => compositionLine({ kg: 72 + (i % 10) / 10, impedance: 500, time: [2024, 12, 31, 23, i % 60, 0] });

// A weigh-in as the page records it, made once by the page's own session and then copied.
async function template() {
  let stored = null;
  const session = domain.createSession({ storage: { load: async () => null, save: async (next) => void (stored = next) } });
  await session.importLegacy({
    profiles: [{ name: "P0", sex: "F", heightCm: 165, age: 40 }],
    devices: [{ name: "Balance", registeredAt: "2015-01-01T08:00:00.000Z", bluetooth: { address: SCALE_ADDRESS } }],
    measurements: [{ receivedAt: "2015-01-01T07:00:00.000Z", profile: { name: "P0" }, measures: { weight: 73, unit: "kg", impedanceOhms: 510 } }],
  });
  await session.ingest(line(0), Date.parse("2015-01-02T07:00:00.000Z"));
  return { weighIn: stored.measurements.at(-1), device: stored.devices[0] };
}

const fileText = (value) => `${JSON.stringify(value, null, 2)}\n`;
function put(root, path, value) {
  const full = join(root, path);
  mkdirSync(join(full, ".."), { recursive: true });
  writeFileSync(full, fileText(value));
}

// The dataset of a history saved weigh-in by weigh-in through the page: each weigh-in with its
// notification, the notifications pruned twenty at a time, and every change journaled as its save
// journals it (a pending transaction file and an index line each: about two a weigh-in). The
// guests' weigh-ins come first and count in the history.
function generate(root, count, { weighIn, device }) {
  const dataset = join(root, "local");
  const start = Date.parse("2015-01-01T07:00:00.000Z");
  let clock = start * 1000;
  const index = [];
  const journal = (operation) => {
    const uuid = crypto.randomUUID();
    clock += 1000;
    const time = new Date(Math.floor(clock / 1000)).toISOString().replace("Z", "").replaceAll(":", "-");
    const name = `${time}${String(clock % 1000).padStart(3, "0")}Z-${uuid}.json`;
    const transaction = operation.length === 1
      ? { data: (({ type, ...data }) => data)(operation[0]), type: operation[0].type, uuid }
      : { data: operation, type: "batch", uuid };
    put(dataset, `transactions/${name}`, transaction);
    index.push(uuid);
  };
  const save = (path, value) => {
    put(dataset, path, value);
    journal([{ type: "create", path, value }]);
  };
  const person = (name, p) => ({
    uuid: crypto.randomUUID(), name, sex: p % 2 ? "M" : "F", heightCm: 160 + 5 * (p % 4), age: 40, createdAt: "2015-01-01T06:00:00.000Z",
  });
  const profiles = [0, 1, 2, 3].map((p) => person(`P${p}`, p));
  const guests = Array.from({ length: GUESTS }, (_, g) => person(`G${g}`, g));
  for (const profile of [...profiles, ...guests]) save(`profiles/${profile.uuid}.json`, profile);
  for (const guest of guests) save(`prefs/profil-${guest.name}.json`, { theme: "dark" });
  save(`devices/${device.uuid}.json`, device);
  const notes = [];
  const guestWeighIns = GUESTS * GUEST_WEIGH_INS;
  for (let i = 0; i < count; i += 1) {
    const guest = i < guestWeighIns;
    const profile = guest ? guests[Math.floor(i / GUEST_WEIGH_INS)] : profiles[i % 4];
    const receivedAt = guest
      ? new Date(start - 86_400_000 * (1 + (i % GUEST_WEIGH_INS)) + Math.floor(i / GUEST_WEIGH_INS) * 60_000).toISOString()
      : new Date(start + Math.floor(i / 4) * 86_400_000 + (i % 4) * 60_000).toISOString();
    const record = {
      ...weighIn,
      uuid: crypto.randomUUID(),
      receivedAt,
      createdAt: receivedAt,
      profile: { ...weighIn.profile, uuid: profile.uuid, name: profile.name, sex: profile.sex, heightCm: profile.heightCm },
      measures: { ...weighIn.measures, weight: 72 + (i % 10) / 10 },
    };
    save(`measures/${profile.uuid}/${receivedAt.replaceAll(":", "-")}.json`, record);
    const id = crypto.randomUUID();
    save(`notifications/${id}.json`, { id, date: receivedAt, createdAt: receivedAt, updatedAt: receivedAt, type: "measurement", text: "uvo-i18n:weighInSaved" });
    notes.push(`notifications/${id}.json`);
    if (notes.length === 40) {
      const pruned = notes.splice(0, 20);
      for (const path of pruned) rmSync(join(dataset, path));
      journal(pruned.map((path) => ({ type: "delete", path })));
    }
  }
  save("prefs/global.json", { selectedProfile: "P0", createdAt: "2015-01-01T06:00:00.000Z" });
  writeFileSync(join(dataset, "transactions.index"), `${index.join("\n")}\n`);
}

// Resets the peak resident size of a process (Linux), then reads it back later.
const resetPeak = (pid) => writeFileSync(`/proc/${pid}/clear_refs`, "5");
const statusKb = (pid, field) => Number(readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(`^${field}:\\s+(\\d+)`, "m"))[1]);
const peakKb = (pid) => statusKb(pid, "VmHWM");

// The peak resident size of one uvo-cmd run of the command with the argument text on its input.
function commandPeakKb(root, name, text) {
  const run = spawnSync("/usr/bin/time", ["-f", "%M", join(buildDir, "uvo-cmd"), name, "-"], {
    input: text,
    encoding: "utf8",
    maxBuffer: 1 << 28,
    env: { ...process.env, UVO_DATA_DIR: root },
  });
  if (run.status !== 0) throw new Error(`uvo-cmd ${name}: ${run.stderr}`);
  return Number(run.stderr.trim().split("\n").at(-1));
}

// The devserver this process started: its child whose program is uvo-devserver.
const devserverPid = () => childPid("cmdline", (line) => line.includes("uvo-devserver"));


async function run(count, shape) {
  const data = tempDir("uvo-bench-save-");
  generate(data.dir, count, shape);
  // A real history's folders are untouched since its last day: the data folder's caches trust what
  // they read of a folder once its last change (which cannot be dated back) has settled.
  await new Promise((resolve) => setTimeout(resolve, 2100));
  const server = await startDevserver({ env: { UVO_DATA_DIR: data.dir } });
  const pid = devserverPid();
  try {
    const sent = [];
    const post = async (name, body) => {
      const response = await fetch(`${server.base}/ipc/${name}`, {
        method: "POST",
        headers: { "X-Uvo-Token": server.token, "Content-Type": "application/json" },
        body,
      });
      const answer = await response.json();
      if (Object.hasOwn(answer, "err")) throw new Error(`${name}: ${answer.err}`);
      return answer.ok;
    };
    const invoke = (name, args = {}) => {
      const body = JSON.stringify(args);
      if (name === "save_session") sent.push(body.length);
      return post(name, body);
    };
    const session = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
    let state = await session.load();
    const resident = statusKb(pid, "VmRSS");
    if (state.measurements.length !== count) throw new Error(`loaded ${state.measurements.length} weigh-ins`);

    // End to end, through the page's session: each operation timed from its call to its answer.
    const figures = () => ({ times: [], bytes: [], peaks: [] });
    const ends = { new: figures(), deleted: figures(), profile: figures() };
    const endToEnd = async (r, operation) => {
      sent.length = 0;
      resetPeak(pid);
      const began = performance.now();
      const before = state;
      state = await operation();
      r.times.push(performance.now() - began);
      r.peaks.push(peakKb(pid));
      r.bytes.push(sent.reduce((a, b) => a + b, 0));
      if (state.measurements === before.measurements) throw new Error("nothing was recorded");
    };
    const at = Date.parse("2025-12-31T07:00:00.000Z");
    for (let i = 0; i < CHANGES; i += 1) await endToEnd(ends.new, () => session.ingest(line(i + 1), at + i * 60_000));
    // Weigh-ins of the people, from the middle of the history.
    const middle = () => Math.floor(state.measurements.length / 2);
    for (let i = 0; i < DELETIONS; i += 1) await endToEnd(ends.deleted, () => session.deleteMeasurement(state.measurements[middle()]));
    for (let i = 0; i < DELETIONS; i += 1) await endToEnd(ends.profile, () => session.deleteProfile(`G${i}`));

    // Native alone: the argument text is ready before the clock starts; each kind's last one goes
    // through uvo-cmd, alone in its process.
    const changes = {
      new: (previous, i, form) => {
        const receivedAt = new Date(at + (CHANGES + i + (form === "full" ? 0 : 100)) * 60_000).toISOString();
        const added = { ...previous.measurements.at(-1), uuid: crypto.randomUUID(), receivedAt, createdAt: receivedAt };
        return { ...previous, measurements: [...previous.measurements, added] };
      },
      deleted: (previous) => {
        const gone = Math.floor(previous.measurements.length / 2);
        return { ...previous, measurements: previous.measurements.filter((_, k) => k !== gone) };
      },
      profile: (previous, i, form) => {
        const name = `G${DELETIONS + (form === "full" ? 0 : DELETIONS + 1) + i}`;
        const guest = previous.profiles.find((profile) => profile.name === name);
        const { [name]: _dropped, ...preferences } = previous.profilePreferences;
        return {
          ...previous,
          profiles: previous.profiles.filter((profile) => profile !== guest),
          measurements: previous.measurements.filter((record) => record.profile?.uuid !== guest.uuid),
          profilePreferences: preferences,
        };
      },
    };
    const native = {};
    let previous = state;
    for (const form of ["full", "changes"]) {
      for (const [kind, change] of Object.entries(changes)) {
        const r = (native[`${kind} ${form}`] = figures());
        const runs = kind === "new" ? CHANGES : DELETIONS;
        for (let i = 0; i < runs + 1; i += 1) {
          const next = change(previous, i, form);
          const body = JSON.stringify(form === "full" ? { session: next, previous } : { changes: sessionChanges(next, previous) });
          if (i === runs) {
            r.peaks.push(commandPeakKb(data.dir, "save_session", body));
          } else {
            const began = performance.now();
            if ((await post("save_session", body)) !== true) throw new Error("nothing recorded");
            r.times.push(performance.now() - began);
            r.bytes.push(body.length);
          }
          previous = next;
        }
      }
    }
    return { ends, native, resident };
  } finally {
    await server.stop();
    if (process.env.BENCH_KEEP) console.log(`kept ${data.dir}`);
    else data.remove();
  }
}

const shape = await template();
console.log(`one weigh-in record: ${JSON.stringify(shape.weighIn).length} bytes of JSON; ${CHANGES} new weigh-ins and ${DELETIONS} ` +
  `of each deletion (a guest's profile: ${GUEST_WEIGH_INS} weigh-ins and a preference file) in each way, medians`);
const KINDS = { new: "new weigh-in        ", deleted: "one weigh-in deleted", profile: "a profile deleted   " };
const results = [];
const report = (count, label, r, extra = "") =>
  console.log(`${String(count).padStart(6)} weigh-ins, ${label}: ${median(r.times).toFixed(1)} ms, ` +
    `${(median(r.bytes) / 1024).toFixed(1)} kB sent, peak ${mib(Math.max(...r.peaks))} MiB${extra}`);
const ms = (r) => median(r.times);
for (const count of sizes) {
  const result = await run(count, shape);
  results.push({ count, ...result });
  const { ends, native, resident } = result;
  for (const [kind, label] of Object.entries(KINDS)) {
    report(count, `${label}, end to end             `, ends[kind], kind === "new" ? ` (the devserver held ${mib(resident)} MiB before)` : "");
    report(count, `${label}, native alone, full form`, native[`${kind} full`]);
    report(count, `${label}, native alone, changes  `, native[`${kind} changes`]);
  }
  for (const kind of ["deleted", "profile"]) {
    const over = (pick) => (ms(pick(kind)) / ms(pick("new"))).toFixed(2);
    console.log(`${String(count).padStart(6)} weigh-ins, ${KINDS[kind].trim()} over a new weigh-in: end to end ${over((k) => ends[k])}, ` +
      `native alone ${over((k) => native[`${k} changes`])} (full form ${over((k) => native[`${k} full`])})`);
  }
}
if (results.length >= 2) {
  const [small, large] = [results[0], results.at(-1)];
  for (const kind of Object.keys(KINDS)) {
    const ratio = (pick) => (ms(pick(large)) / ms(pick(small))).toFixed(2);
    console.log(`ratio ${large.count}/${small.count}, ${KINDS[kind].trim()}: end to end ${ratio((r) => r.ends[kind])}, ` +
      `native alone ${ratio((r) => r.native[`${kind} changes`])} (full form ${ratio((r) => r.native[`${kind} full`])})`);
  }
}
