#!/usr/bin/env node
// What one more line costs the Bluetooth monitor's layout when the log already shows many: the
// page's own stylesheet, the monitor's regions and blocks of its lines (their text and highlights
// as formatMonitorLine makes them), one block appended and the log scrolled to its end, as the
// monitor draws. Each count runs with the stylesheet as built and with content-visibility on the
// blocks, in Chromium (playwright) and in WebKitGTK (its MiniBrowser under Xvfb); the figures are
// milliseconds of the append and the layout it forces, the median of five appends.
//   node bench/monitor-layout.mjs [lines shown, comma-separated, default 2000,5000,10000]
import { execFileSync, spawn } from "node:child_process";
import { readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { buildDir, launchChromium, startXvfb, tempDir } from "../tests/e2e/support.js";

Object.defineProperty(globalThis, "navigator", { value: { languages: ["en-GB"] }, configurable: true });
const { formatMonitorLine } = await import("../ui/bluetooth-watch.js");
const { createWatchDecoder } = await import("../ui/domain/bluetooth-watch.js");

const counts = (process.argv[2] ?? "2000,5000,10000").split(",").map(Number);
const VARIANTS = {
  "as built": "",
  "with content-visibility": ".bluetooth-entry { content-visibility: auto; contain-intrinsic-size: auto 4.5em; }",
};

// A phone's advertisement as the monitor shows it, numbered so that no two lines are alike.
const decode = createWatchDecoder();
decode("META C0FFEE000001 UGhvbmUgMQ== 004C", Date.now());
const shownLine = (i) => formatMonitorLine(decode(`PAYLOAD C0FFEE000001 -70 Manufacturer 004C 7 100501${i.toString(16).toUpperCase().padStart(8, "0")} UGhvbmUgMQ==`, Date.now()));

function page(dir, stylesheet, count, extra) {
  const lines = Array.from({ length: count + 5 }, (_, i) => shownLine(i));
  const file = join(dir, `monitor-${count}-${extra ? "cv" : "built"}.html`);
  writeFileSync(
    file,
    `<!doctype html><html lang="en-GB"><head><meta charset="utf-8"><link rel="stylesheet" href="file://${stylesheet}"><style>${extra}</style></head>
<body><div class="shell"><aside class="sidebar"></aside><main class="workspace"><div class="toolbar"></div><main><section id="view"><div id="pending-actions"></div>
<div id="view-scroll"><div id="view-header"></div><div id="view-content"><p class="muted">Monitoring all devices.</p><div id="bluetooth-log" class="panel" role="region" tabindex="0"></div></div></div></section></main></main></div>
<script>
const lines = ${JSON.stringify(lines)};
const region = document.getElementById("bluetooth-log");
const classes = { decoded: "bluetooth-decoded", known: "bluetooth-id-known", unknown: "bluetooth-id-unknown" };
function block({ text, highlights = [] }) {
  const element = document.createElement("div");
  element.className = "bluetooth-entry";
  element.append("[24/12/2025, 17:00:00] ");
  let at = 0;
  for (const [from, to, kind] of highlights) {
    element.append(text.slice(at, from));
    const span = document.createElement("span");
    span.className = classes[kind];
    span.textContent = text.slice(from, to);
    element.append(span);
    at = to;
  }
  element.append(text.slice(at));
  return element;
}
const fragment = document.createDocumentFragment();
for (const line of lines.slice(0, ${count})) fragment.append(block(line));
region.append(fragment);
region.scrollTop = region.scrollHeight;
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
(async () => {
  await frames();
  const times = [];
  for (const line of lines.slice(${count})) {
    const start = performance.now();
    const atEnd = region.scrollHeight - region.scrollTop - region.clientHeight <= 1;
    region.append(block(line));
    if (atEnd) region.scrollTop = region.scrollHeight;
    times.push(performance.now() - start);
    await frames();
  }
  times.sort((a, b) => a - b);
  console.log("APPEND " + times[2].toFixed(1));
})();
</script></body></html>`,
  );
  return file;
}

const miniBrowser = join(execFileSync("pkg-config", ["--variable=libdir", "webkit2gtk-4.1"], { encoding: "utf8" }).trim(), "webkit2gtk-4.1/MiniBrowser");

function inWebKit(display, file) {
  return new Promise((resolve, reject) => {
    const child = spawn(miniBrowser, ["--enable-write-console-messages-to-stdout=true", `file://${file}`], {
      env: { ...process.env, DISPLAY: display },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let out = "";
    const timer = setTimeout(() => {
      child.kill("SIGTERM");
      reject(new Error(`MiniBrowser gave no figure for ${file}`));
    }, 300_000);
    // The console's lines come on its standard error, whatever the setting's name says.
    child.stderr.on("data", (chunk) => {
      out += chunk;
      const found = /APPEND ([0-9.]+)/.exec(out);
      if (found) {
        clearTimeout(timer);
        child.kill("SIGTERM");
        resolve(Number(found[1]));
      }
    });
  });
}

async function inChromium(browser, file) {
  const tab = await browser.newPage({ viewport: { width: 1180, height: 800 } });
  const figure = new Promise((resolve) => tab.on("console", (message) => message.text().startsWith("APPEND ") && resolve(Number(message.text().slice(7)))));
  await tab.goto(`file://${file}`);
  const ms = await figure;
  await tab.close();
  return ms;
}

const assets = join(buildDir, "ui-dist/assets");
const stylesheet = join(assets, readdirSync(assets).find((name) => /^index-.*\.css$/.test(name)));
const work = tempDir("uvo-monitor-layout-");
const browser = await launchChromium();
const xvfb = await startXvfb();
try {
  console.log("lines shown | Chromium: as built, with content-visibility (ms) | WebKitGTK: as built, with content-visibility (ms)");
  for (const count of counts) {
    const files = Object.values(VARIANTS).map((extra) => page(work.dir, stylesheet, count, extra));
    const chromium = [];
    const webkit = [];
    for (const file of files) {
      chromium.push(await inChromium(browser, file));
      webkit.push(await inWebKit(xvfb.display, file));
    }
    console.log(`${count} | ${chromium.map((ms) => ms.toFixed(1)).join(", ")} | ${webkit.map((ms) => ms.toFixed(1)).join(", ")}`);
  }
} finally {
  await browser.close();
  await xvfb.stop();
  work.remove();
}
