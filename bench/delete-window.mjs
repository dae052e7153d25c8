#!/usr/bin/env node
// A deletion in the real window (build/uvo under Xvfb) on one person's long history: one weigh-in
// deleted from its details, and the profile deleted with all its weigh-ins, beside a weigh-in typed
// in by hand, each on a fresh copy of the seeded data folder. For each it prints the time from the
// confirming click to the save's answer, split where the save reached the native side (the page's
// share before it, the native save after it), and each deletion over the new weigh-in. Where to
// click is measured in Chromium on the same data folder, laid out at the window's size; the window
// is driven with xdotool, and each save is checked to have added or removed its weigh-in files.
// With --baseline DIR, the program of another build (its uvo) runs each round too, just before
// this one, so figures before a change are taken under the same load; BENCH_SHOTS=DIR keeps a
// picture of each step.
//   node bench/delete-window.mjs [weigh-ins...] [--rounds N] [--baseline DIR]
//   (default: 1000 14600, 3 rounds; UVO_BUILD_DIR picks the build)
import { execFileSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { parseArgs } from "node:util";

import { buildDir, launchChromium, startDevserver, startXvfb } from "../tests/e2e/support.js";
import { median } from "./process-tree.mjs";
import { homeWithCopy, seededFolder } from "./seeded.mjs";
import { startWindow } from "./windows.mjs";

const { values: options, positionals } = parseArgs({
  allowPositionals: true,
  options: { rounds: { type: "string", default: "3" }, baseline: { type: "string" } },
});
const sizes = positionals.map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(1000, 14_600);
const rounds = Math.max(1, Number(options.rounds));
const WIDTH = 1180;
const HEIGHT = 800;
// The programs timed: this build's, after the baseline's when there is one.
const programs = [
  ...(options.baseline ? [{ label: "baseline", program: relative(buildDir, resolve(options.baseline, "uvo")) }] : []),
  { label: options.baseline ? "this build" : "", program: "uvo" },
];

// Each flow: the controls pressed in order, each waited for before it is pressed; the last one is
// the confirmation, whose save is timed. `type` is typed after its control is pressed. Each says
// how many weigh-in files its save adds (below zero: removes), counted once it answered.
const flows = {
  "new weigh-in typed in": {
    change: () => 1,
    steps: [
      { press: '[data-action="enter-measurement"]', ready: "#view-editor-form-weight" },
      { press: "#view-editor-form-weight", type: "71,4" },
      { press: 'button[type="submit"][form="view-editor-form"]' },
    ],
  },
  "one weigh-in deleted from its details": {
    change: () => -1,
    steps: [
      { press: '#view-content tr[data-value="0"] .reading-date', ready: "#delete-measurement-button" },
      { press: "#delete-measurement-button", ready: 'dialog#editor[open] button[type="submit"]' },
      { press: 'dialog#editor[open] button[type="submit"]' },
    ],
  },
  "the profile deleted with its weigh-ins": {
    change: (files) => -files,
    steps: [
      { press: 'button[data-page="profiles"]', ready: '#view-content [data-action="edit-profile"]' },
      { press: '#view-content [data-action="edit-profile"]', ready: '[data-action="delete-profile"]' },
      { press: '[data-action="delete-profile"]', ready: 'dialog#editor[open] button[type="submit"]' },
      { press: 'dialog#editor[open] button[type="submit"]' },
    ],
  },
};

// The centre of each control of a flow, laid out by Chromium on a copy of the data folder.
async function centres(browser, folder, steps) {
  const home = homeWithCopy(folder, "uvo-bench-delete-layout-");
  const server = await startDevserver({ env: { UVO_DATA_DIR: home.data } });
  const context = await browser.newContext({ locale: "en-US", viewport: { width: WIDTH, height: HEIGHT } });
  try {
    const page = await context.newPage();
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    await page.waitForSelector('#view-content tr[data-value="0"]');
    const points = [];
    for (const step of steps.slice(0, -1)) {
      const box = await page.locator(step.press).first().boundingBox();
      points.push([Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]);
      await page.locator(step.press).first().click();
      if (step.type) await page.keyboard.type(step.type);
      if (step.ready) await page.waitForSelector(step.ready);
    }
    const last = await page.locator(steps.at(-1).press).first().boundingBox();
    points.push([Math.round(last.x + last.width / 2), Math.round(last.y + last.height / 2)]);
    return points;
  } finally {
    await context.close();
    await server.stop();
    home.remove();
  }
}

// A quiet main loop: no gap reported for `quietMs`, so the first state's table is complete.
async function settled(window, quietMs = 3000, timeoutMs = 120_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const last = window.traces.filter((t) => t.kind === "main-loop-gap").at(-1)?.ms ?? window.readyAt;
    if (Date.now() - Math.max(last, window.readyAt) >= quietMs || Date.now() > end) return;
    await sleep(200);
  }
}

// The weigh-in files of a data folder's dataset.
const weighInFiles = (data) =>
  readdirSync(join(data, "local", "measures"), { withFileTypes: true })
    .filter((entry) => entry.isDirectory())
    .reduce((sum, entry) => sum + readdirSync(join(data, "local", "measures", entry.name)).length, 0);

async function timeFlow(display, folder, { steps, change, shots }, points, program) {
  const x11 = (args) => execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  const picture = (name) => {
    if (process.env.BENCH_SHOTS) execFileSync("scrot", ["-o", join(process.env.BENCH_SHOTS, `${shots}-${name}.png`)], { env: { ...process.env, DISPLAY: display } });
  };
  const window = await startWindow(display, folder, { program });
  try {
    await settled(window);
    const id = x11(["search", "--onlyvisible", "--name", "^úVO"]).trim().split("\n")[0];
    x11(["windowsize", "--sync", id, String(WIDTH), String(HEIGHT)]);
    await sleep(500);
    for (const [i, step] of steps.slice(0, -1).entries()) {
      x11(["mousemove", "--window", id, String(points[i][0]), String(points[i][1]), "click", "1"]);
      if (step.type) x11(["type", "--delay", "20", step.type]);
      await sleep(1500);
      picture(i);
    }
    const saves = (kind) => window.traces.filter((t) => t.kind === kind && t.detail === "save_session");
    const before = saves("command").length;
    const files = weighInFiles(window.data);
    const [left, top] = points.at(-1);
    const clicked = Date.now();
    x11(["mousemove", "--window", id, String(left), String(top), "click", "1"]);
    const deadline = Date.now() + 120_000;
    while (saves("answer").length <= before && Date.now() < deadline) await sleep(20);
    const answer = saves("answer")[before];
    if (!answer) throw new Error("no save answered");
    const command = saves("command")[before];
    const made = weighInFiles(window.data) - files;
    if (made !== change(files)) throw new Error(`the save changed ${made} weigh-in files out of ${files}`);
    if (process.env.BENCH_SHOTS) {
      await sleep(3000);
      picture("done");
    }
    return { whole: answer.ms - clicked, page: command.ms - clicked, native: answer.ms - command.ms };
  } finally {
    await window.stop();
  }
}

const browser = await launchChromium();
const xvfb = await startXvfb();
try {
  console.log(`window ${WIDTH}x${HEIGHT}, ${rounds} rounds each, medians [all runs: click to answer]`);
  for (const count of sizes) {
    const folder = await seededFolder({ people: 1, days: count });
    const lines = [];
    for (const [name, flow] of Object.entries(flows)) {
      const points = await centres(browser, folder, flow.steps);
      const runs = programs.map(() => []);
      for (let round = 0; round < rounds; round += 1)
        for (const [k, { program }] of programs.entries())
          runs[k].push(await timeFlow(xvfb.display, folder, { ...flow, shots: `${count}-${name.split(" ").slice(0, 2).join("-")}-${k}` }, points, program));
      for (const [k, { label }] of programs.entries()) {
        const pick = (key) => median(runs[k].map((run) => run[key]));
        lines.push({ name, label, whole: pick("whole"), page: pick("page"), native: pick("native"), all: runs[k].map((run) => run.whole) });
      }
    }
    for (const line of lines) {
      const base = lines.find((other) => other.label === line.label);
      const ratio = line === base ? "" : `; ${(line.whole / base.whole).toFixed(1)}x the new weigh-in's, native ${(line.native / base.native).toFixed(1)}x`;
      console.log(`${String(count).padStart(6)} weigh-ins${line.label ? `, ${line.label}` : ""}, ${line.name}: click to answer ${line.whole} ms ` +
        `(page ${line.page} ms, native save ${line.native} ms)${ratio} [${line.all.join(", ")}]`);
    }
  }
} finally {
  await xvfb.stop();
  await browser.close();
}
