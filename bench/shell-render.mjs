// What the page shell costs at a long history (4 profiles with daily weigh-ins, 14,600 in all):
// applying a state with one new notification and with one new weigh-in (only the regions whose
// inputs changed are rebuilt), and describing what a reload changed between two such states.
//   node bench/shell-render.mjs [weigh-ins]
import { performance } from "node:perf_hooks";

import { reloadDiff } from "../ui/data-reload.js";
import { weighInsOf } from "../ui/entry.js";
import { createSession } from "../ui/domain/session.js";
import { notificationText } from "../ui/notifications-view.js";
import { memoryStorage, startTestShell } from "../tests/ui/support/shell-dom.js";

const total = Number(process.argv[2] ?? 14_600);
const DAY = 86_400_000;
const start = Date.parse("1985-01-01T07:00:00.000Z");
const names = ["Alice", "Bob", "Chloé", "David"];
const profiles = names.map((name, i) => ({ uuid: `00000000-0000-4000-8000-00000000000${i}`, name, sex: i % 2 ? "M" : "F", heightCm: 160 + i * 5, age: 40, createdAt: "1985-01-01T00:00:00.000Z" }));
const measurements = Array.from({ length: total }, (_, i) => {
  const profile = profiles[i % profiles.length];
  const receivedAt = new Date(start + Math.floor(i / profiles.length) * DAY + (i % profiles.length) * 60_000).toISOString();
  return {
    uuid: `10000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
    receivedAt,
    createdAt: receivedAt,
    profile: { uuid: profile.uuid, name: profile.name },
    device: { uuid: "20000000-0000-4000-8000-000000000000", name: "Balance" },
    measures: { weight: 60 + (i % 300) / 10, unit: "kg", impedanceOhms: 480 + (i % 40) },
  };
});

function time(label, runs, body) {
  body();
  const samples = [];
  for (let i = 0; i < runs; i += 1) {
    const begin = performance.now();
    body(i);
    samples.push(performance.now() - begin);
  }
  samples.sort((a, b) => a - b);
  console.log(`${label}: median ${samples[Math.floor(runs / 2)].toFixed(2)} ms, best ${samples[0].toFixed(2)} ms (${runs} runs)`);
}

const storage = memoryStorage({ profiles, measurements, selectedProfile: "Alice" });
const { shell, window } = await startTestShell({ storage });
const base = shell.state.viewState;
console.log(`${base.measurements.length} weigh-ins, ${shell.state.displayedWeighIns.length} of the selected profile on the page`);

const content = window.document.getElementById("view-content");
let rebuilds = 0;
// Each write of the region's HTML is one record.
new window.MutationObserver((records) => {
  rebuilds += records.filter((record) => record.target === content).length;
}).observe(content, { childList: true });
const settleObserver = () => new Promise((resolve) => setImmediate(resolve));

let counter = 0;
const withNotice = () => {
  counter += 1;
  return { ...base, notifications: [...base.notifications, { id: `bench-${counter}`, date: new Date(Date.now() + counter).toISOString(), type: "device", action: "saved", record: { name: "Balance" } }] };
};
time("new notification (applyState + render)", 50, () => shell.applyState(withNotice()));
await settleObserver();
console.log(`  view content rebuilt ${rebuilds} times over those states`);

rebuilds = 0;
const weighIn = (i) => ({ ...measurements[0], uuid: `30000000-0000-4000-8000-${String(i).padStart(12, "0")}`, receivedAt: new Date(Date.now() + i * 1000).toISOString() });
time("new weigh-in (applyState + render of the table)", 10, (i = 0) => shell.applyState({ ...base, measurements: [...base.measurements, weighIn(i)] }));
await settleObserver();
console.log(`  view content rebuilt ${rebuilds} times over those states (the weigh-ins changed each time)`);
time("  of which the selected profile's weigh-ins, newest first", 10, () => weighInsOf({ ...base, measurements: [...base.measurements, weighIn(0)] }));

// A reload parses every file afresh: no record of one state is the object of the other.
const session = createSession({ storage: memoryStorage({ profiles, measurements: [...measurements.slice(1), weighIn(99)], selectedProfile: "Alice" }) });
const reloaded = await session.load();
const copy = structuredClone(base);
time("reloadDiff of two states of parsed records", 10, () => reloadDiff(base, reloaded, notificationText));
console.log(`  lines: ${reloadDiff(base, reloaded, notificationText).length}`);
time("reloadDiff, nothing changed", 10, () => reloadDiff(base, copy, notificationText));
window.close();
process.exit(0);
