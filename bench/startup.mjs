// Memory of the real window's start-up under Xvfb, on an empty data folder, one person's ten years
// (3,650 weigh-ins) and a family's (14,600), beside the floor (a minimal WebKitGTK program that
// serves one page and answers one message): the proportional set size (PSS) of the process tree,
// sampled from the start until `settle` seconds after the first state was shown, at its peak and
// settled (the mean of the last second), for the program itself (native), the web view's page
// process (web) and its network process apart. One run per program, one after the other.
//   node bench/startup.mjs [settle seconds]      (default 10; UVO_BUILD_DIR picks the build)
import { startXvfb } from "../tests/e2e/support.js";
import { mib, pssByRole } from "./process-tree.mjs";
import { HISTORIES, seededFolder } from "./seeded.mjs";
import { startFloor, startWindow } from "./windows.mjs";

const settleMs = Math.max(2, Number(process.argv[2] ?? 10)) * 1000;
const ROLES = ["native", "web", "network", "total"];
const folders = [];
for (const history of HISTORIES) folders.push(await seededFolder(history));

// Samples the program's tree every 100 ms from its start until `settleMs` after its first state.
async function measure(launch) {
  const samples = [];
  let pid = null;
  let stopped = false;
  const sampler = (async () => {
    while (!stopped) {
      if (pid !== null) samples.push({ at: Date.now(), ...pssByRole(pid) });
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const program = await launch((started) => {
    pid = started;
  });
  const end = program.readyAt + settleMs;
  await new Promise((r) => setTimeout(r, Math.max(0, end - Date.now())));
  stopped = true;
  await sampler;
  await program.stop();
  const peak = Object.fromEntries(ROLES.map((role) => [role, Math.max(...samples.map((s) => s[role]))]));
  const last = samples.filter((s) => s.at >= end - 1000);
  const settled = Object.fromEntries(ROLES.map((role) => [role, last.reduce((a, s) => a + s[role], 0) / last.length]));
  return { peak, settled };
}

const line = (label, { peak, settled }, baseline) => {
  const parts = (values) => ROLES.map((role) => `${role} ${mib(values[role])}`).join(", ");
  const ratio = baseline ? ` — peak ${(peak.total / baseline.peak.total).toFixed(2)}x the empty program's` : "";
  console.log(`${label}\n  peak MiB: ${parts(peak)}\n  settled MiB: ${parts(settled)}${ratio}`);
};

const xvfb = await startXvfb();
try {
  const floor = await measure((onStart) => startFloor(xvfb.display, { stay: true, onStart }));
  const real = [];
  for (const folder of folders) real.push(await measure((onStart) => startWindow(xvfb.display, folder, { onStart })));
  console.log(`PSS of the process tree, sampled every 100 ms until ${settleMs / 1000} s after the first state`);
  line("floor (minimal WebKitGTK program)", floor);
  console.log(`  the empty program's peak is ${(real[0].peak.total / floor.peak.total).toFixed(2)}x the floor's`);
  for (const [i, history] of HISTORIES.entries()) line(`úVO window, ${history.label}`, real[i], i === 0 ? null : real[0]);
} finally {
  await xvfb.stop();
}
