// The real window at rest under Xvfb, with no Bluetooth adapter, no weigh-in and no account, beside
// the floor (a minimal WebKitGTK program that serves one page and answers one message): processor
// time and wake-ups (voluntary context switches, each a thread that slept and woke) of the process
// tree over `seconds`, once `warm` seconds have passed since the first state. The X server's
// processor time is given too: a repaint costs it as well. One run of each.
//   node bench/idle.mjs [seconds] [warm]       (default 30 and 10; UVO_BUILD_DIR picks the build)

import { startXvfb } from "../tests/e2e/support.js";
import { childPid, counterDelta, cpuTicks, threadCounters, TICK_MS } from "./process-tree.mjs";
import { HISTORIES, seededFolder } from "./seeded.mjs";
import { startFloor, startWindow } from "./windows.mjs";

const seconds = Math.max(1, Number(process.argv[2] ?? 30));
const warmMs = Math.max(0, Number(process.argv[3] ?? 10)) * 1000;
const empty = await seededFolder(HISTORIES[0]);

// The X server this process started, found among its children.
const xServerPid = () => childPid("comm", (name) => name.trim() === "Xvfb");

async function idle(program, xPid) {
  try {
    await new Promise((r) => setTimeout(r, Math.max(0, program.readyAt + warmMs - Date.now())));
    const before = threadCounters(program.pid);
    const xBefore = cpuTicks(xPid);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const after = threadCounters(program.pid);
    const xCpuS = ((cpuTicks(xPid) - xBefore) * TICK_MS) / 1000;
    return { ...counterDelta(before, after), xCpuS };
  } finally {
    await program.stop();
  }
}

const report = (label, { sums, busiest, threadsEnded, xCpuS }) => {
  const role = (name) => sums[name] ?? { cpuS: 0, wakeups: 0 };
  const roles = ["native", "web", "network", "other"].filter((name) => sums[name]);
  console.log(`${label}: ${role("total").cpuS.toFixed(3)} s of processor time, ${(role("total").wakeups / seconds).toFixed(1)} wake-ups a second`);
  console.log(`  by process: ${roles.map((name) => `${name} ${role(name).cpuS.toFixed(3)} s, ${(role(name).wakeups / seconds).toFixed(1)}/s`).join("; ")}`);
  console.log(`  busiest threads (wake-ups): ${busiest.slice(0, 5).map((t) => `${t.role}/${t.name} ${t.wakeups}`).join(", ")}` +
    `${threadsEnded ? `; ${threadsEnded} threads ended meanwhile (not counted)` : ""}`);
  console.log(`  X server: ${xCpuS.toFixed(2)} s of processor time`);
  return role("total");
};

const xvfb = await startXvfb();
try {
  const xPid = xServerPid();
  const floor = await idle(await startFloor(xvfb.display, { stay: true }), xPid);
  const real = await idle(await startWindow(xvfb.display, empty), xPid);
  console.log(`idle for ${seconds} s, from ${warmMs / 1000} s after the first state`);
  const f = report("floor (minimal WebKitGTK program)", floor);
  const r = report("úVO window, empty data folder, no adapter, no account", real);
  console.log(`ratio to the floor: processor time ${(r.cpuS / f.cpuS).toFixed(2)}x, wake-ups ${(r.wakeups / f.wakeups).toFixed(2)}x`);
} finally {
  await xvfb.stop();
}
