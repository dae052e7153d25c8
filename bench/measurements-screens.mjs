#!/usr/bin/env node
// Every action of the measurements page at a long history, in the real window's engine (WebKitGTK,
// through bench/webkit_probe.cc under Xvfb) and in Chromium, on the packaged page that the
// devserver serves: four people weighing in daily for ten years (3,650 weigh-ins in the selected
// profile) and one person for forty years (14,600). For each action it prints the time from the
// action to the first paint of its result, the longest gap between two animation frames until the
// view's markup is complete, the time until it is complete, and beside them the time to paint the
// same markup written in one go (in a copy of the page laid over it, so every action meets the page
// as the user has it) and the ratio of the longest gap to it. Ends with all columns and all 17 series.
//   node bench/measurements-screens.mjs [--data DIR] [--engines webkit,chromium] [--cases family,single] [--only a,b]
// The seeded histories are kept (in build/bench-data, or in DIR with --data) and used again on later
// runs (seeding takes minutes);
// --page BUILD-DIR serves the page of another build (its uvo-devserver), for figures before a change;
// --only runs the first load and the actions whose names hold one of the given words.
import { spawn } from "node:child_process";
import { cpSync, mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { parseArgs } from "node:util";

import { createNativeFilesStorage } from "../ui/adapters.js";
import * as domain from "../ui/domain/session.js";
import { metrics } from "../ui/shared/composition.js";
import { buildDir, launchChromium, serverInvoke, startDevserver, startXvfb, tempDir } from "../tests/e2e/support.js";
import { compositionLine } from "../tests/support/scale-data.js";
import { seededFolder } from "./seeded.mjs";

const { values: options } = parseArgs({
  options: {
    data: { type: "string" },
    engines: { type: "string", default: "webkit,chromium" },
    cases: { type: "string", default: "family,single" },
    page: { type: "string" },
    only: { type: "string" },
  },
});
const engines = options.engines.split(",");
const histories = {
  family: { people: 4, days: 3650, label: "3,650 per profile (4 profiles)" },
  single: { people: 1, days: 14_600, label: "14,600 in one profile" },
};
const cases = options.cases.split(",").filter((name) => histories[name]);

const ACTION_TIMEOUT_MS = 180_000;
const QUIET_MS = 1_000;
const WIDTH = 1180;
const HEIGHT = 800;

/* ---------- What runs in the page ---------- */

// Installed at the start of every document: a frame loop that always runs first in its frame, and
// the times at which the view (or the root's theme) was written, with whether the write happened
// inside an animation frame (it is then painted at the end of that frame, else at the next one).
function harness() {
  if (window.__bench) return;
  const native = window.requestAnimationFrame.bind(window);
  let frames = [];
  let writes = [];
  const loop = () => {
    native(loop);
    frames.push(performance.now());
  };
  native(loop);
  const relevant = (records) => {
    const view = document.getElementById("view");
    for (const record of records) {
      if (record.target === document.documentElement && record.attributeName === "data-theme") return true;
      const element = record.target.nodeType === 1 ? record.target : record.target.parentNode;
      if (view && element && view.contains(element)) return true;
    }
    return false;
  };
  const shown = () => Boolean(document.querySelector("#view-content .measurements-table, #view-content .measurement-chart, #view-content .measurement-details"));
  const note = (records, inFrame, at) => {
    if (records.length && relevant(records)) writes.push({ at, inFrame, shown: shown() });
  };
  const observer = new MutationObserver((records) => note(records, false, performance.now()));
  observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  window.requestAnimationFrame = (callback) =>
    native((time) => {
      const began = performance.now();
      try {
        callback(time);
      } finally {
        note(observer.takeRecords(), true, began);
      }
    });

  // The frame that shows a write: the one it happened in, or the next one.
  const paintedAt = (write) => {
    const index = write.inFrame ? frames.findLastIndex((frame) => frame <= write.at) : frames.findIndex((frame) => frame >= write.at);
    return index >= 0 && index + 1 < frames.length ? frames[index + 1] : NaN;
  };

  function figures(t0, { afterLoad = false } = {}) {
    const own = writes.filter((write) => write.at >= t0);
    const first = afterLoad ? own.find((write) => write.shown) : own[0];
    const last = own.at(-1);
    if (!first || !last) return { noWrite: true };
    const end = paintedAt(last);
    let gap = 0;
    let previous = t0;
    for (const frame of frames) {
      if (frame < t0) continue;
      if (frame > end) break;
      gap = Math.max(gap, frame - previous);
      previous = frame;
    }
    return {
      firstPaint: paintedAt(first) - t0,
      longestGap: gap,
      complete: end - t0,
      elements: document.getElementById("view").getElementsByTagName("*").length,
    };
  }

  window.__bench = {
    frame: () => new Promise((resolve) => native(() => resolve())),
    mark() {
      frames = frames.slice(-2);
      writes = [];
      return performance.now();
    },
    // Waits until the view has been written, painted, and left alone for a second. The painting
    // may run on other threads: the frame after the last write must have come.
    async settle(t0, { afterLoad = false } = {}) {
      const deadline = performance.now() + 170_000;
      for (;;) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        const last = writes.filter((write) => write.at >= t0).at(-1);
        const shownOnce = !afterLoad || writes.some((write) => write.shown);
        if (last && shownOnce && Number.isFinite(paintedAt(last)) && performance.now() - last.at >= 1_000) break;
        if (performance.now() > deadline) return { timeout: true };
      }
      return figures(t0, { afterLoad });
    },
    // The same view written in one go, from empty, up to its paint: in a copy of the page laid over
    // it (same styles, same regions, the view empty), so the page itself stays as the user has it
    // for the next action.
    async oneGo() {
      const markup = ["view-header", "view-content"].map((id) => document.getElementById(id).innerHTML);
      const frame = document.createElement("iframe");
      frame.setAttribute("aria-hidden", "true");
      frame.style.cssText = "position: fixed; inset: 0; width: 100vw; height: 100vh; border: 0; z-index: 2147483647";
      document.body.append(frame);
      try {
        const copy = frame.contentDocument;
        const empty = new Set(["view-header", "view-content"]);
        const clone = (node) => {
          const twin = copy.importNode(node, false);
          if (!(node.nodeType === 1 && empty.has(node.id))) {
            for (const child of node.childNodes) if (!(child.nodeName === "SCRIPT" || child === frame)) twin.append(clone(child));
          }
          return twin;
        };
        copy.replaceChild(clone(document.documentElement), copy.documentElement);
        const sheets = [...copy.querySelectorAll('link[rel="stylesheet"]')];
        await Promise.all(sheets.map((link) => (link.sheet ? null : new Promise((resolve) => link.addEventListener("load", resolve, { once: true })))));
        const next = () => new Promise((resolve) => frame.contentWindow.requestAnimationFrame(() => resolve()));
        await next();
        await next();
        const t0 = performance.now();
        copy.getElementById("view-header").innerHTML = markup[0];
        copy.getElementById("view-content").innerHTML = markup[1];
        await next();
        await next();
        return performance.now() - t0;
      } finally {
        frame.remove();
      }
    },
  };
}

// Acts on the page right after a frame, so the timing starts on a frame boundary.
async function act({ click, script } = {}) {
  await window.__bench.frame();
  const t0 = window.__bench.mark();
  if (click) {
    const target = document.querySelector(click);
    if (!target) throw new Error(`nothing matches ${click}`);
    target.click();
  }
  if (script === "profiles") location.hash = "#profiles";
  return t0;
}

/* ---------- Engines ---------- */

async function openChromium(url) {
  const browser = await launchChromium();
  let page;
  const open = async () => {
    page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT }, locale: "en-GB", timezoneId: "Europe/Paris" });
    await page.addInitScript(harness);
    await page.goto(url);
  };
  await open();
  return {
    name: "Chromium",
    run: (fn, arg) => withTimeout(page.evaluate(fn, arg)),
    async reopen() {
      await page.close().catch(() => {});
      await open();
    },
    close: () => browser.close(),
  };
}

async function openWebKit(url, display, home) {
  mkdirSync(home, { recursive: true });
  const init = join(home, "harness.js");
  writeFileSync(init, `(${harness})();`);
  let child;
  let lines;
  const start = () => {
    child = spawn(join(buildDir, "uvo-bench-webkit-probe"), [url, init], {
      env: { ...process.env, DISPLAY: display, HOME: home, XDG_CACHE_HOME: join(home, "cache"), XDG_DATA_HOME: join(home, "data") },
      stdio: ["pipe", "pipe", "ignore"],
      // Its own process group, so its web process ends with it even when it is busy.
      detached: true,
    });
    const queue = [];
    let waiting = null;
    createInterface({ input: child.stdout }).on("line", (line) => {
      if (line === "loaded") return;
      if (line.startsWith("terminated")) line = `error web process ${line}`;
      if (waiting) {
        const resolve = waiting;
        waiting = null;
        resolve(line);
      } else queue.push(line);
    });
    lines = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((resolve) => (waiting = resolve)));
  };
  const end = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // already gone
    }
  };
  start();
  return {
    name: "WebKitGTK",
    async run(fn, arg) {
      // Answered as JSON text: the engine refuses to hand over some results as they are.
      child.stdin.write(`return JSON.stringify((await (${fn})(${JSON.stringify(arg ?? null)})) ?? null);\n//--end\n`);
      const line = await withTimeout(lines());
      if (line.startsWith("error ")) throw new Error(line.slice(6));
      return JSON.parse(JSON.parse(line.slice(7)));
    },
    async reopen() {
      end("SIGKILL");
      start();
    },
    close: async () => end("SIGTERM"),
  };
}

function withTimeout(promise, ms = ACTION_TIMEOUT_MS) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no answer within ${ms / 1000} s`)), ms);
    }),
  ]);
}

async function ready(engine) {
  const end = Date.now() + ACTION_TIMEOUT_MS;
  for (;;) {
    try {
      if (await engine.run(() => document.documentElement.dataset.ready === "true" && Boolean(window.__bench))) return;
    } catch {
      // navigating
    }
    if (Date.now() > end) throw new Error("the page never got ready");
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

/* ---------- The actions ---------- */

// A weighing as the scale sends it now.
const weighingFrame = (weight) => compositionLine({ rssi: -60, name: "", kg: weight, impedance: 500, time: new Date() });

// Controls of the view are found inside it; the toolbar's and the sidebar's by their own selector.
const table = (name, click) => ({ name, click: /^(#|button\[data-page)/.test(click) ? click : `#view-content ${click}` });
const steps = [
  { name: "first state after start", load: true },
  table("column ticked", 'input[data-column="waterL"]'),
  table("column unticked", 'input[data-column="waterL"]'),
  table("split", '.column-toggle[data-value="fatPercent"]'),
  table("combined again", '.column-toggle[data-value="fatPercent"]'),
  table("details from a row", 'tr[data-value="3"] .reading-date'),
  table("back from the details", "#back-to-measurements"),
  { name: "(to Profiles)", script: "profiles", untimed: true },
  table("back from Profiles", 'button[data-page="measurements"]'),
  table("theme change (table)", "#theme-toggle"),
  { ...table("(theme back)", "#theme-toggle"), untimed: true },
  table("display: chart", '[data-action="measurement-display"][data-value="chart"]'),
  table("chart mode: raw", '[data-action="chart-mode"][data-value="raw"]'),
  table("chart mode: trend", '[data-action="chart-mode"][data-value="smooth"]'),
  table("period: 1 year", '[data-action="chart-period"][data-value="365"]'),
  table("period: all time", '[data-action="chart-period"][data-value="all"]'),
  table("legend: BMI in bold", '.chart-series[data-value="bmi"]'),
  { ...table("(legend: BMI hidden)", '.chart-series[data-value="bmi"]'), untimed: true },
  table("legend: BMI visible", '.chart-series[data-value="bmi"]'),
  table("series ticked", 'input[data-column="waterL"]'),
  table("series unticked", 'input[data-column="waterL"]'),
  table("details from a point", '.chart-point[data-series="weight"][data-value="3"]'),
  table("back to the chart", "#back-to-measurements"),
  table("theme change (chart)", "#theme-toggle"),
  { ...table("(theme back)", "#theme-toggle"), untimed: true },
  table("display: table", '[data-action="measurement-display"][data-value="table"]'),
  // Last of the actions: it adds a weigh-in of today, which moves the chart's periods.
  { name: "new weigh-in arriving", weighIn: true },
  { name: "language change (page reloads)", load: true, language: "fr-FR" },
  { name: "all columns, at start", load: true, language: null, allColumns: true },
  table("display: chart, all 17 series", '[data-action="measurement-display"][data-value="chart"]'),
  table("display: table, all columns", '[data-action="measurement-display"][data-value="table"]'),
];

async function runStep(engine, step, context) {
  if (step.load) {
    if (step.allColumns) await context.allColumns();
    if (step.language !== undefined) {
      await engine.run((tag) => {
        if (tag) localStorage.setItem("uvo-interface-language", tag);
        else localStorage.removeItem("uvo-interface-language");
      }, step.language);
    }
    if (context.loaded) await engine.run(() => setTimeout(() => location.reload(), 0));
    context.loaded = true;
    await new Promise((resolve) => setTimeout(resolve, 300));
    await ready(engine);
    return engine.run(() => window.__bench.settle(0, { afterLoad: true }));
  }
  let t0;
  if (step.weighIn) {
    const weight = await engine.run(() => parseFloat(document.querySelector("#view-content .measurement-summary strong")?.textContent ?? "70"));
    const origin = await engine.run(() => {
      window.__bench.mark();
      return performance.timeOrigin;
    });
    context.weighIns += 1;
    const sent = Date.now();
    await fetch(`${context.server.base}/test/emit/ble-frame`, {
      method: "POST",
      headers: { "X-Uvo-Token": context.server.token, "Content-Type": "application/json" },
      body: JSON.stringify(weighingFrame(weight + 0.1 * context.weighIns)),
    });
    t0 = sent - origin;
  } else {
    t0 = await engine.run(act, { click: step.click, script: step.script });
  }
  return engine.run((start) => window.__bench.settle(start), t0);
}

/* ---------- Datasets ---------- */

const allColumns = ["impedanceOhms", "unit", "device", "address", "serviceUuid", "service", "rssiDbm", "scaleTime", "stable", "removed", "hex", "age", "heightCm", "sex", "birthDate", ...metrics.map((metric) => metric.id)];

/* ---------- The run ---------- */

const format = (ms) => (Number.isFinite(ms) ? `${Math.round(ms)}`.padStart(7) : "      –");
const ratio = (a, b) => (Number.isFinite(a) && b > 0 ? (a / b).toFixed(2) : "–").padStart(10);

const work = tempDir("uvo-bench-screens-");
const pageServer = options.page ? resolve(options.page, "uvo-devserver") : "uvo-devserver";
const xvfb = engines.includes("webkit") ? await startXvfb() : null;
try {
  for (const name of cases) {
    const source = await seededFolder(histories[name], options.data);
    for (const engineName of engines) {
      const copy = join(work.dir, `${name}-${engineName}`);
      cpSync(source, copy, { recursive: true, preserveTimestamps: true });
      const server = await startDevserver({ env: { UVO_DATA_DIR: copy }, args: ["--test-events"], program: pageServer });
      const engine = engineName === "webkit" ? await openWebKit(server.url, xvfb.display, join(work.dir, `home-${name}`)) : await openChromium(server.url);
      const context = {
        server,
        weighIns: 0,
        loaded: false,
        async allColumns() {
          const session = createNativeFilesStorage({ invoke: serverInvoke(server), domain }).open({ binding: {}, current: () => true });
          const { selectedProfile } = await session.load();
          for (const column of allColumns) await session.setColumnPreference(selectedProfile, column, "columns", true);
        },
      };
      console.log(`\n${histories[name].label}, ${engine.name} (ms)`);
      console.log(`  ${"action".padEnd(34)} first paint  longest gap  complete   one go  gap/one go  elements`);
      try {
        for (const step of steps) {
          if (options.only && step !== steps[0] && !options.only.split(",").some((word) => step.name.includes(word))) continue;
          let figures;
          try {
            figures = await runStep(engine, step, context);
            if (!step.untimed && !step.load && !figures.noWrite && !figures.timeout) figures.oneGo = await engine.run(() => window.__bench.oneGo());
            if (step.load && !figures.noWrite && !figures.timeout) figures.oneGo = await engine.run(() => window.__bench.oneGo());
          } catch (error) {
            console.log(`  ${step.name.padEnd(34)} failed: ${String(error.message).split("\n")[0]}`);
            await engine.reopen();
            context.loaded = true;
            await ready(engine).catch(() => {});
            continue;
          }
          if (step.untimed) continue;
          if (figures.timeout) {
            console.log(`  ${step.name.padEnd(34)} not complete after ${ACTION_TIMEOUT_MS / 1000} s`);
            continue;
          }
          if (figures.noWrite) {
            console.log(`  ${step.name.padEnd(34)} the view did not change`);
            continue;
          }
          console.log(
            `  ${step.name.padEnd(34)} ${format(figures.firstPaint)}      ${format(figures.longestGap)}    ${format(figures.complete)}  ${format(figures.oneGo)}  ${ratio(figures.longestGap, figures.oneGo)}  ${String(figures.elements).padStart(8)}`,
          );
        }
      } finally {
        await engine.close();
        await server.stop();
      }
    }
  }
} finally {
  await xvfb?.stop();
  work.remove();
}
