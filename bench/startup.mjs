// Start-up of the real program under Xvfb: time from process start to the page's first script
// (its first command reaching the native side) and peak memory of the process tree.
//   node bench/startup.mjs [runs]
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";

import { startProgram, startXvfb, tempDir, userEnvironment } from "../tests/e2e/support.js";

const runs = Number(process.argv[2] ?? 5);

// Proportional set size (kB) of a process and all its descendants, read from /proc: shared
// library pages are split between the processes that map them, so the sum is not inflated.
function treeRssKb(root) {
  const parents = new Map();
  const rss = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const status = readFileSync(`/proc/${entry}/status`, "utf8");
      parents.set(Number(entry), Number(status.match(/^PPid:\s+(\d+)/m)?.[1]));
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, "utf8");
      rss.set(Number(entry), Number(rollup.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0));
    } catch {
      // the process ended while we looked
    }
  }
  let total = 0;
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    total += rss.get(pid) ?? 0;
    for (const [child, parent] of parents) if (parent === pid) stack.push(child);
  }
  return total;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const xvfb = await startXvfb();
const firstScript = [];
const ready = [];
const peaks = [];
for (let i = 0; i < runs; i += 1) {
  const home = tempDir();
  const env = userEnvironment(home.dir, { DISPLAY: xvfb.display });
  const started = Date.now();
  const program = startProgram({ env });
  let peak = 0;
  const sampler = setInterval(() => {
    peak = Math.max(peak, treeRssKb(program.child.pid));
  }, 20);
  const first = await program.waitFor("command");
  const last = await program.waitFor("command", "start_bluetooth");
  await new Promise((r) => setTimeout(r, 1000));
  clearInterval(sampler);
  await program.stop();
  home.remove();
  firstScript.push(first.ms - started);
  ready.push(last.ms - started);
  peaks.push(peak);
}
await xvfb.stop();

console.log(`runs: ${runs}`);
console.log(`process start -> page's first script: median ${median(firstScript)} ms (all: ${firstScript.join(", ")})`);
console.log(`process start -> main module running: median ${median(ready)} ms`);
console.log(`peak memory (PSS) of the process tree: median ${(median(peaks) / 1024).toFixed(1)} MiB (max ${(Math.max(...peaks) / 1024).toFixed(1)} MiB)`);
