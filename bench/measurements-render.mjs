#!/usr/bin/env node
// Cost of the measurements page with a long history (daily weigh-ins of the real shape, with the
// thirteen methods' results): building the HTML of the table (default and all columns) and of the
// chart (weight alone and all 17 series), the render after one new weigh-in, and the date axis on
// a resize. With Chromium on PATH it also times writing each page into a document and laying it
// out up to the next frame (the first paint), with the page's stylesheet.
//   node bench/measurements-render.mjs [weigh-ins, default 14600] [runs, default 5]
import { readFileSync } from "node:fs";
import { performance } from "node:perf_hooks";

process.env.TZ ??= "Europe/Paris";
Object.defineProperty(globalThis, "navigator", { value: { languages: ["en-GB"], language: "en-GB" }, configurable: true, writable: true });

const count = Number(process.argv[2]) || 14_600;
const runs = Number(process.argv[3]) || 5;
const { renderMeasurements } = await import("../ui/measurements-view.js");
const { dateTicks } = await import("../ui/measurement-charts.js");
const { metrics } = await import("../ui/shared/composition.js");
const { weighIns } = await import("../tests/support/scale-data.js");

const profile = { uuid: crypto.randomUUID(), name: "Alice", sex: "F", age: 40, heightCm: 165 };
const device = {
  uuid: crypto.randomUUID(),
  name: "Bathroom",
  registeredAt: "1985-01-01T08:00:00.000Z",
  createdAt: "1985-01-01T08:00:00.000Z",
  bluetooth: { address: "A4:C1:38:12:AB:34", serviceUuid: "0x181B", service: "Body Composition Service", localName: "MIBFS", advertisementType: "Advertisement" },
};

// Newest first, as the page lists them, up to 31 December 2024; the one of 1 January 2025 arrives
// after them.
const [arriving, ...history] = weighIns(profile, Date.UTC(2025, 0, 1) - count * 86_400_000, count + 1, 72, 490, device).reverse();
const allColumns = ["impedanceOhms", "unit", "device", "address", "serviceUuid", "service", "rssiDbm", "scaleTime", "stable", "removed", "hex", "age", "heightCm", "sex", "birthDate", ...metrics.map((m) => m.id)];
const allSeries = Object.fromEntries(["weight", "impedanceOhms", ...metrics.map((m) => m.id)].map((id) => [id, id === "weight" ? "bold" : "visible"]));

const render = (list, columns, display, statuses, newUuid = null) =>
  renderMeasurements(list, "Alice", columns, [], [], false, "", null, display, { statuses, mode: "smooth", period: "all" }, newUuid).content;
// Records keep their identity across renders and the view keeps what it formatted for each; a
// first paint meets records it has never seen, so each run gets fresh copies.
const fresh = () => history.map((record) => ({ ...record }));

// Each case prepares its records, untimed, and answers the timed render.
const first = (columns, display, statuses) => () => {
  const list = fresh();
  return () => render(list, columns, display, statuses);
};
const afterNewWeighIn = () => {
  const before = fresh();
  render(before, ["bmi", "fatPercent"], "table", { weight: "bold" });
  const added = { ...arriving, uuid: crypto.randomUUID() };
  return () => render([added, ...before], ["bmi", "fatPercent"], "table", { weight: "bold" }, added.uuid);
};
const cases = [
  ["table, default columns", first(["bmi", "fatPercent"], "table", { weight: "bold" })],
  ["table, all columns", first(allColumns, "table", { weight: "bold" })],
  ["chart, weight", first(["bmi", "fatPercent"], "chart", { weight: "bold" })],
  ["chart, all 17 series", first(allColumns, "chart", allSeries)],
  ["table after one new weigh-in", afterNewWeighIn],
];

function median(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const built = [];
console.log(`${count} weigh-ins, median of ${runs} runs (after one warm-up)`);
for (const [name, prepare] of cases) {
  const times = [];
  let html = "";
  for (let i = 0; i <= runs; i += 1) {
    const run = prepare();
    const began = performance.now();
    html = run();
    if (i > 0) times.push(performance.now() - began);
  }
  built.push([name, html]);
  console.log(`  ${name.padEnd(30)} HTML ${median(times).toFixed(1).padStart(8)} ms  (${(html.length / 1e6).toFixed(1)} MB)`);
}

// The date axis of the whole history, drawn again for each width of a window being resized.
const axis = { dataset: { start: String(Date.parse(history.at(-1).receivedAt)), end: String(Date.parse(history[0].receivedAt)) }, innerHTML: "", replaceChildren() {} };
const widths = Array.from({ length: 200 }, (_, i) => 600 + i * 5);
for (const width of widths) dateTicks(axis, width);
const began = performance.now();
for (const width of widths) dateTicks(axis, width);
console.log(`  ${"date axis, one resize".padEnd(30)} ${((performance.now() - began) / widths.length).toFixed(3).padStart(8)} ms`);

let launchChromium;
try {
  ({ launchChromium } = await import("../tests/e2e/support.js"));
  const browser = await launchChromium();
  try {
    const tab = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const styles = readFileSync(new URL("../ui/styles.css", import.meta.url), "utf8");
    await tab.setContent(`<!doctype html><html><head><style>${styles}</style></head><body><main><div id="view-content"></div></main></body></html>`);
    console.log("  in Chromium: write and lay out, up to the next frame");
    for (const [name, html] of built) {
      // Large pages cross the protocol in chunks, outside the timing.
      await tab.evaluate(() => {
        window.markup = [];
      });
      for (let at = 0; at < html.length; at += 8_000_000) await tab.evaluate((chunk) => window.markup.push(chunk), html.slice(at, at + 8_000_000));
      const times = [];
      try {
        for (let i = 0; i < runs; i += 1) {
          times.push(
            await tab.evaluate(
              () =>
                new Promise((resolve) => {
                  const content = document.getElementById("view-content");
                  const markup = window.markup.join("");
                  content.innerHTML = "";
                  void content.offsetHeight;
                  const began = performance.now();
                  content.innerHTML = markup;
                  void content.offsetHeight;
                  requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - began)));
                }),
            ),
          );
        }
        console.log(`  ${name.padEnd(30)} paint ${median(times).toFixed(1).padStart(7)} ms`);
      } catch (error) {
        console.log(`  ${name.padEnd(30)} paint failed: ${error.message.split("\n")[0]}`);
        break;
      }
    }
  } finally {
    await browser.close();
  }
} catch (error) {
  console.log(`  (no Chromium timing: ${error.message})`);
}
