#!/usr/bin/env node
// What the Bluetooth monitor costs after a busy radio, in the page as it ships: a played radio
// (fifty phones advertising) streams the lines while the monitor is open, then, after a pause,
// one more line, whose drawing and save are timed. Chromium through the devserver (lines shown,
// heap and DOM nodes read over the DevTools protocol; the drawing's animation frame and the save's
// serialisations and writes timed in the page) and WebKitGTK in the program's window under Xvfb
// (memory and processor time of the program's process tree, read from /proc: how long the page
// stays busy after the stream, and what the one more line costs).
//   node bench/monitor-page.mjs [lines received, comma-separated, default 5000,20000,50000]
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { execFileSync } from "node:child_process";
import { setTimeout as sleep } from "node:timers/promises";

import { launchChromium, startDevserver, startProgram, startXvfb, tempDir, userEnvironment } from "../tests/e2e/support.js";
import { cpuTicks, processTree, pssKb, TICK_MS } from "./process-tree.mjs";

const counts = (process.argv[2] ?? "5000,20000,50000").split(",").map(Number);
const PHONES = 50;
const PROBE = "1005FFFFFFFFFF";
// How a line's bytes show in the monitor: "10 05 01 00 00 27 0F".
const shownBytes = (hex) => hex.match(/../g).join(" ");
const lastBytes = (lines) => shownBytes(`100501${(lines - 1).toString(16).toUpperCase().padStart(8, "0")}`);
const OPEN_MS = 8000;
// Long enough for the page to have drawn and saved the stream before the probe line comes.
const probeAfterMs = (lines) => 10_000 + lines;

// The radio: the phones' standing state, a pause while the monitor opens, the stream, then one line.
function replayScript(dir, lines) {
  const hex = (value) => value.toString(16).toUpperCase().padStart(8, "0");
  const address = (i) => `C0:FF:EE:00:00:${i.toString(16).toUpperCase().padStart(2, "0")}`;
  const out = ['{"adapter": "hci0", "state": "on"}'];
  for (let i = 0; i < PHONES; i += 1) out.push(JSON.stringify({ peripheral: address(i), name: `Phone ${i}`, rssi: -70, manufacturerData: { "004c": "10050100000000" } }));
  out.push(JSON.stringify({ wait: OPEN_MS }));
  for (let k = 0; k < lines; k += 1) {
    out.push(JSON.stringify({ event: "manufacturerData", peripheral: address(k % PHONES), data: { "004c": `100501${hex(k)}` } }));
    if (k % 100 === 99) out.push('{"wait": 5}');
  }
  out.push(JSON.stringify({ wait: probeAfterMs(lines) }));
  out.push(JSON.stringify({ event: "manufacturerData", peripheral: address(0), data: { "004c": PROBE } }));
  const file = join(dir, "radio.jsonl");
  writeFileSync(file, `${out.join("\n")}\n`);
  return file;
}

// Times every serialisation of the log and every write of its key, as the page makes them, and
// every animation-frame callback (the log draws its new lines in one).
function timeSaves() {
  window.__saves = [];
  window.__frames = [];
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) =>
    frame((time) => {
      const start = performance.now();
      try {
        callback(time);
      } finally {
        window.__frames.push(performance.now() - start);
      }
    });
  const { stringify } = JSON;
  JSON.stringify = function (value, ...rest) {
    if (!Array.isArray(value) || !value[0]?.decoded) return stringify.call(this, value, ...rest);
    const start = performance.now();
    const text = stringify.call(this, value, ...rest);
    window.__saves.push({ step: "serialise", entries: value.length, ms: performance.now() - start });
    return text;
  };
  const { setItem } = Storage.prototype;
  Storage.prototype.setItem = function (key, value) {
    if (!String(key).startsWith("uvo-bluetooth-log")) return setItem.call(this, key, value);
    const start = performance.now();
    try {
      return setItem.call(this, key, value);
    } finally {
      window.__saves.push({ step: "write", ms: performance.now() - start });
    }
  };
}

async function inChromium(browser, lines) {
  const home = tempDir();
  const replay = replayScript(home.dir, lines);
  const server = await startDevserver({ env: { UVO_DATA_DIR: join(home.dir, "data"), UVO_BLE_REPLAY: replay } });
  try {
    const page = await browser.newPage({ viewport: { width: 1180, height: 800 } });
    await page.addInitScript(timeSaves);
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = async () => Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    await page.goto(`${server.url}#bluetooth`);
    await page.waitForSelector("html[data-ready=true]");
    const last = () => page.evaluate(() => document.querySelector("#bluetooth-log")?.lastElementChild?.textContent ?? "");
    const settled = async (bytes) => {
      while (!(await last()).includes(bytes)) await sleep(200);
      for (let saves = -1; ; ) {
        await sleep(2000);
        const now = await page.evaluate(() => window.__saves.length);
        if (now === saves) return;
        saves = now;
      }
    };
    await settled(lastBytes(lines));
    await cdp.send("HeapProfiler.collectGarbage");
    const memory = await metrics();
    const held = await page.evaluate(() => document.querySelectorAll("#bluetooth-log .bluetooth-entry").length);
    await page.evaluate(() => {
      window.__saves.length = 0;
      window.__frames.length = 0;
    });
    await settled(shownBytes(PROBE));
    const { saves, frames } = await page.evaluate(() => ({ saves: window.__saves, frames: window.__frames }));
    await page.close();
    return {
      held,
      heapMb: memory.JSHeapUsedSize / 1e6,
      nodes: memory.Nodes,
      drawMs: Math.max(0, ...frames),
      saveMs: saves.reduce((total, step) => total + step.ms, 0),
      attempts: saves.filter((step) => step.step === "write").length,
      written: saves.filter((step) => step.step === "serialise").at(-1)?.entries ?? 0,
    };
  } finally {
    await server.stop();
    home.remove();
  }
}

// Memory (proportional set size, kB) and processor time (clock ticks) of a process tree.
function tree(root) {
  let pss = 0;
  let ticks = 0;
  for (const { pid } of processTree(root)) {
    pss += pssKb(pid);
    ticks += cpuTicks(pid);
  }
  return { pss, ticks };
}

// The moment the tree went quiet (at most a tick of processor time in 700 ms), or null when it did not within the time.
async function quiet(pid, timeoutMs = 120_000) {
  const end = Date.now() + timeoutMs;
  let last = tree(pid).ticks;
  let since = Date.now();
  for (;;) {
    await sleep(700);
    const now = tree(pid).ticks;
    if (now - last <= 1) return since;
    if (Date.now() > end) return null;
    last = now;
    since = Date.now();
  }
}

async function inWebKit(xvfb, statusAt, lines) {
  const home = tempDir();
  const replay = replayScript(home.dir, lines);
  const program = startProgram({ env: userEnvironment(home.dir, { DISPLAY: xvfb.display, UVO_BLE_REPLAY: replay }) });
  try {
    const started = await program.waitFor("command", "start_bluetooth");
    const x11 = (args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
    const id = x11(["search", "--onlyvisible", "--name", "^úVO$"]).trim().split("\n")[0];
    await sleep(1000);
    x11(["mousemove", "--window", id, String(statusAt[0]), String(statusAt[1]), "click", "1"]);
    await sleep(Math.max(0, OPEN_MS - (Date.now() - started.ms) - 1000));
    const idle = tree(program.child.pid);
    // The radio plays from about the start of listening: the stream (some 10,000 lines a second),
    // then the probe line.
    const streamEnd = started.ms + OPEN_MS + lines / 10;
    const probeAt = streamEnd + probeAfterMs(lines);
    await sleep(Math.max(0, streamEnd - Date.now()) + 1000);
    const drawn = await quiet(program.child.pid, probeAt - 1500 - Date.now());
    const streamed = tree(program.child.pid);
    const result = { pssMb: streamed.pss / 1000, growthMb: (streamed.pss - idle.pss) / 1000, drawnS: (drawn - streamEnd) / 1000 };
    // Still drawing the stream when the probe line comes: the page never caught up.
    if (drawn === null) return { ...result, drawnS: Number.NaN, probeMs: Number.NaN };
    await sleep(Math.max(0, probeAt - 1000 - Date.now()));
    const held = tree(program.child.pid);
    await sleep(2500);
    await quiet(program.child.pid);
    const probed = tree(program.child.pid);
    return { ...result, probeMs: (probed.ticks - held.ticks) * TICK_MS };
  } finally {
    await program.stop();
    home.remove();
  }
}

const browser = await launchChromium();
const xvfb = await startXvfb();
try {
  const probe = await browser.newPage({ viewport: { width: 1180, height: 800 } });
  const home = tempDir();
  const server = await startDevserver({ env: { UVO_DATA_DIR: home.dir } });
  await probe.goto(server.url);
  await probe.waitForSelector("html[data-ready=true]");
  const statusAt = await probe.evaluate(() => {
    const box = document.querySelector("#status .status-text").getBoundingClientRect();
    return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
  });
  await probe.close();
  await server.stop();
  home.remove();

  console.log(
    "lines received | Chromium: lines shown, JS heap MB, DOM nodes; one more line: drawing ms, save ms (writes tried, entries written) | WebKitGTK: process tree MB (growth while streaming), quiet s after the stream; one more line: processor ms",
  );
  for (const lines of counts) {
    const c = await inChromium(browser, lines);
    const w = await inWebKit(xvfb, statusAt, lines);
    const webkit = Number.isNaN(w.probeMs) ? `still busy ${(probeAfterMs(lines) / 1000).toFixed(0)} s after the stream` : `${w.drawnS.toFixed(1)}; ${w.probeMs.toFixed(0)}`;
    console.log(
      `${lines} | ${c.held}, ${c.heapMb.toFixed(1)}, ${c.nodes}; ${c.drawMs.toFixed(0)}, ${c.saveMs.toFixed(0)} (${c.attempts}, ${c.written}) | ${w.pssMb.toFixed(0)} (+${w.growthMb.toFixed(0)}), ${webkit}`,
    );
  }
} finally {
  await browser.close();
  await xvfb.stop();
}
