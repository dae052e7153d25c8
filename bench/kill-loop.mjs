#!/usr/bin/env node
// Kills `uvo-cmd save_session` at random moments of saves of a changing session, sent in turn
// whole and in the change form the page sends, then checks what a fresh opening leaves: a dataset
// that loads, every data file equal to its last journal entry, every transaction in the index,
// nothing left behind. Every figure but the kills must be 0.
//   node bench/kill-loop.mjs [kills, default 300]
// Uses UVO_BUILD_DIR (default build/) and a data folder of its own under the system's temporary
// folder; the end waits a minute for the temporary files of the last kills to come of age.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, rmSync, lstatSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { sessionChanges } from "../ui/domain/session-changes.js";

const kills = Number(process.argv[2]) || 300;
const here = dirname(fileURLToPath(import.meta.url));
const cmd = resolve(process.env.UVO_BUILD_DIR || join(here, "..", "build"), "uvo-cmd");
const root = mkdtempSync(join(tmpdir(), "uvo-kill-loop-"));
const dataset = join(root, "local");
const env = { ...process.env, UVO_DATA_DIR: root };

// The arguments go through standard input: a grown session is longer than a command line takes.
function run(name, args) {
  const done = spawnSync(cmd, [name, "-"], { env, input: JSON.stringify(args), encoding: "utf8", maxBuffer: 1 << 28 });
  return { ok: done.status === 0, out: done.stdout, err: done.stderr.trim() };
}

// One save, killed after `delay` ms unless it ends first; resolves with how it ended.
function killedSave(args, delay) {
  return new Promise((done) => {
    const child = spawn(cmd, ["save_session", "-"], { env, stdio: ["pipe", "pipe", "pipe"] });
    child.stdin.on("error", () => {});  // killed before it read them all
    child.stdin.end(JSON.stringify(args));
    let err = "";
    child.stderr.on("data", (d) => (err += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), delay);
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      done({ killed: signal === "SIGKILL", code, err: err.trim() });
    });
  });
}

const stamp = (n) => new Date(Date.UTC(2024, 0, 1) + n * 60_000).toISOString();
const id = (kind, n) => `${kind}0000000-0000-4000-8000-${n.toString(16).padStart(12, "0")}`;

// The arguments of the save of `next` over `previous`: both sessions, or every other step the
// changes between them, as the page sends them.
const saveArgs = (next, previous, step) => (step % 2 ? { changes: sessionChanges(next, previous) } : { session: next, previous });

// The next session: every few steps a new profile, a weigh-in, a deleted weigh-in (a deletion
// save), and always a notification, a preference and the selected profile.
function change(session, step) {
  // The weigh-ins it keeps are the same objects, as in the page's sessions.
  const n = { ...structuredClone({ ...session, measurements: [] }), measurements: [...session.measurements] };
  const t = stamp(1000 + step);
  n.updatedAt = t;
  if (step % 9 === 4 && n.measurements.length > 1) {
    n.measurements.splice(step % n.measurements.length, 1);
    return n;
  }
  if (n.profiles.length < 3 && step % 5 === 0) {
    n.profiles.push({ uuid: id("a", step), name: `Profil ${step}`, createdAt: t, updatedAt: t });
  } else if (n.profiles.length) {
    const p = n.profiles[step % n.profiles.length];
    p.note = `pas ${step}`;
    p.updatedAt = t;
  }
  if (n.profiles.length) {
    const owner = n.profiles[step % n.profiles.length];
    n.measurements.push({
      uuid: id("b", step), createdAt: t, receivedAt: t, weight: 60 + (step % 300) / 10, unit: "kg",
      profile: { uuid: owner.uuid }, device: { source: "scale" },
    });
    n.selectedProfile = owner.uuid;
    n.profilePreferences[owner.name] = { unit: step % 2 ? "kg" : "lb", createdAt: t, updatedAt: t };
  }
  const notification = n.notifications.find((x) => x.id === id("c", step % 4));
  if (notification) Object.assign(notification, { text: `pas ${step}`, updatedAt: t });
  else n.notifications.push({ id: id("c", step % 4), date: t, createdAt: t, updatedAt: t, type: "info", text: `pas ${step}` });
  return n;
}

function walk(dir, prefix = "") {
  const out = [];
  for (const name of readdirSync(dir)) {
    const path = prefix ? `${prefix}/${name}` : name;
    const stat = lstatSync(join(dir, name));
    out.push({ path, dir: stat.isDirectory() });
    if (stat.isDirectory() && !name.startsWith(".")) out.push(...walk(join(dir, name), path));
  }
  return out;
}

const sorted = (v) =>
  Array.isArray(v) ? v.map(sorted) : v && typeof v === "object"
    ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sorted(v[k])])) : v;
const same = (a, b) => JSON.stringify(sorted(a)) === JSON.stringify(sorted(b));
const isDataFile = (p) =>
  !/(^|\/)\./.test(p) && /^(profiles|devices|notifications)\/[^/]+\.json$|^measures\/[^/]+\/[^/]+\.json$|^prefs\/.+\.json$/.test(p);
const parse = (text) => JSON.parse(text.replace(/^\uFEFF+/, ""));

// Data files that differ from their last journal entry, and transactions missing from the index.
function audit() {
  const entries = walk(dataset);
  const last = new Map();
  const names = entries.filter((e) => /^transactions\/[^/.][^/]*\.json$/.test(e.path)).map((e) => e.path).sort();
  for (const name of names) {
    const t = parse(readFileSync(join(dataset, name), "utf8"));
    const ops = t.type === "batch" ? t.data : [{ ...t.data, type: t.type }];
    for (const op of ops) last.set(op.path, op.type === "delete" ? null : op.value);
  }
  let missed = 0;
  const present = new Set();
  for (const e of entries) {
    if (e.dir || !isDataFile(e.path)) continue;
    present.add(e.path);
    if (!last.has(e.path) || !same(last.get(e.path), parse(readFileSync(join(dataset, e.path), "utf8")))) missed++;
  }
  for (const [path, value] of last) if (value !== null && !present.has(path)) missed++;
  const index = existsSync(join(dataset, "transactions.index"))
    ? new Set(readFileSync(join(dataset, "transactions.index"), "utf8").split("\n")) : new Set();
  for (const name of names) if (!index.has(name.slice(-41, -5))) missed++;
  return missed;
}

// What no finished command leaves: temporary files or folders, change notes, the lock or a lock
// moved aside on its way out.
function leftovers() {
  return [...walk(root).filter((e) =>
    /(^|\/)(\.tmp[A-Za-z0-9]{6}|\.pending-[^/]*|\.installation\.lock(\.(recovered|released)-[0-9a-f-]{36})?)$/.test(e.path))]
    .map((e) => e.path);
}

const first = run("load_session", {});
if (!first.ok) throw new Error(`cannot open the data folder: ${first.err}`);
let session = JSON.parse(first.out);

// How long a whole save takes, to spread the kills over it.
let step = 0;
const started = performance.now();
for (let i = 0; i < 5; i++, step++) {
  const next = change(session, step);
  const saved = run("save_session", saveArgs(next, session, step));
  if (!saved.ok) throw new Error(`a save failed: ${saved.err}`);
  session = next;
}
const span = (performance.now() - started) / 5;

let killed = 0, broken = 0, missed = 0, busy = 0, failed = 0;
while (killed < kills) {
  const next = change(session, step);
  const end = await killedSave(saveArgs(next, session, step++), Math.random() * span * 1.1);
  if (end.killed) killed++;
  else if (end.code !== 0) {
    if (end.err === "installation_busy") busy++;
    else if (!end.err.startsWith("uvo-i18n:diagnostic.")) failed++;
  }
  // The page reloads after a save that did not answer: a fresh opening.
  const loaded = run("load_session", {});
  if (!loaded.ok) {
    if (loaded.err === "installation_busy") busy++;
    broken++;
    continue;
  }
  session = JSON.parse(loaded.out);
  missed += audit();
}

// The last kills' temporary files are younger than a minute; one more opening once they are not.
await new Promise((r) => setTimeout(r, 61_000));
const final = run("load_session", {});
if (!final.ok) broken++;
const left = leftovers();
const figures = {
  kills: killed,
  brokenDatasets: broken,
  changesTheJournalMisses: missed + audit(),
  leftovers: left.length,
  busyAnswers: busy,
  otherFailures: failed,
  saveMs: Number(span.toFixed(1)),
  records: { profiles: session.profiles.length, weighIns: session.measurements.length },
};
console.log(JSON.stringify(figures, null, 2));
if (left.length) console.log(left.join("\n"));
rmSync(root, { recursive: true, force: true });
process.exitCode = broken || figures.changesTheJournalMisses || left.length || busy || failed ? 1 : 0;
