// The measurements page in Chromium through the devserver: a played weighing arrives on a dataset
// with a registered scale and a profile at 73 kg and a few weeks of history; then the table, the
// details and the chart are driven with the mouse and the keyboard. With UVO_SCREENSHOT_DIR set,
// the table, the details and the chart with the BMI bands are saved there.
import assert from "node:assert/strict";
import { cpSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { metrics } from "../../ui/shared/composition.js";
import { weighIns } from "../support/scale-data.js";
import { axeViolations, launchChromium, openTrappedPage, repoRoot, serverInvoke, startDevserver, tempDir, until } from "./support.js";

const ADDRESS = "A4:C1:38:12:AB:34";
const DAY = 86_400_000;
const markup = '<img src=x onerror="window.injected = true">';
const hostileKey = `note "${markup}"`;

let data;
let server;
let browser;
let page;
let storage;

// Daily weigh-ins up to yesterday, about 73 kg, so the played 72.5 kg matches the profile; the
// sixth newest carries texts from outside.
function history(days) {
  const device = { name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: ADDRESS, serviceUuid: "0x181B", service: "Body Composition Service" } };
  const list = weighIns({ name: "Alice", sex: "F", age: 40, heightCm: 165 }, new Date().setHours(0, 0, 0, 0) - days * DAY, days, 73, 500, device);
  const hostile = list.at(-6);
  hostile.device = { ...device, name: `Balance ${markup}` };
  hostile[hostileKey] = { text: markup };
  return list;
}

// What the dataset holds now, read afresh from its files.
async function stored() {
  return storage.open({ binding: {}, current: () => true }).load();
}

const view = (selector) => page.locator(`#view-content ${selector}`);
const focused = () => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200) ?? "");
const scrolls = () =>
  page.evaluate(() => ({
    top: document.getElementById("view-scroll").scrollTop,
    left: document.querySelector("#view-content .table-scroll")?.scrollLeft ?? 0,
  }));

async function screenshot(name) {
  const dir = process.env.UVO_SCREENSHOT_DIR;
  if (dir) await page.screenshot({ path: join(dir, `chromium-${name}.png`) });
}

async function drag(from, to, steps = 8) {
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  await page.mouse.move(to.x, to.y, { steps });
  await page.mouse.up();
}

const centre = async (locator) => {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
};

before(async () => {
  data = tempDir("uvo-measurements-");
  server = await startDevserver({ env: { UVO_DATA_DIR: data.dir, UVO_BLE_REPLAY: join(repoRoot, "tests/fixtures/ble_weighing.jsonl") } });
  storage = createNativeFilesStorage({ invoke: serverInvoke(server), domain });
  await storage.open({ binding: {}, current: () => true }).importLegacy({
    profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 40 }],
    devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: ADDRESS } }],
    measurements: history(45),
  });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1100, height: 800 }, locale: "en-GB", timezoneId: "Europe/Paris" });
  await page.goto(server.url);
  await page.waitForSelector("html[data-ready=true]");
});

after(async () => {
  await browser?.close();
  await server?.stop();
  data?.remove();
});

describe("the measurements page", () => {
  test("the played weighing arrives as the table's new row", async () => {
    await page.waitForSelector("#view-content tr.measurement-new", { timeout: 20_000 });
    assert.equal(await view('tbody tr[data-action="reading"]').count(), 46);
    await screenshot("table");
  });

  test("the chooser adds columns, and their checkboxes follow the session", async () => {
    await page.click('#view-content details[data-expand="columns"] > summary');
    for (const column of ["impedanceOhms", "address", "rssiDbm", "hex", "waterL", "restingEnergy"]) {
      await page.check(`#view-content input[data-column="${column}"]`);
      await page.waitForSelector(`#view-content thead th[data-drag-column="${column}"]`);
    }
    assert.deepEqual((await stored()).columns, ["bmi", "fatPercent", "impedanceOhms", "address", "rssiDbm", "hex", "waterL", "restingEnergy"]);
    await page.fill("#view-content .column-search", "water, energy");
    const shown = await page.$$eval("#view-content .column-option:not([hidden])", (options) => options.map((option) => option.dataset.columnOption));
    assert.deepEqual(shown, ["Resting energy (kcal/d)", "Total water (% of weight)", "Total water (L)"]);
    await page.fill("#view-content .column-search", "");
    await page.click('#view-content details[data-expand="columns"] > summary');
  });

  test("a row opens its details, and going back gives the row its focus and the view its scrolls", async () => {
    await page.evaluate(() => {
      document.querySelector("#view-content .table-scroll").scrollLeft = 150;
      document.getElementById("view-scroll").scrollTop = 500;
    });
    const before = await scrolls();
    assert.ok(before.left > 0 && before.top > 0, JSON.stringify(before));
    await view('tr[data-value="14"] td[data-drag-column="weight"]').click();
    await page.waitForSelector("#view-content .measurement-details");
    assert.match(await focused(), /id="back-to-measurements"/);
    assert.equal((await scrolls()).top, 0);
    await page.click("#back-to-measurements");
    await page.waitForSelector("#view-content .measurements-table");
    assert.match(await focused(), /View weigh-in from/);
    assert.equal(await page.evaluate(() => document.activeElement.closest("tr").dataset.value), "14");
    assert.deepEqual(await scrolls(), before);
  });

  test("a 40 px drag on a row pans the table and opens nothing; a header dropped on another column writes the order", async () => {
    const cell = view('tr[data-value="3"] td[data-drag-column="bmi"]');
    const from = await centre(cell);
    const left = (await scrolls()).left;
    await drag(from, { x: from.x + 40, y: from.y });
    assert.equal(await view(".measurement-details").count(), 0);
    assert.equal((await scrolls()).left, left - 40);

    await page.evaluate(() => {
      document.querySelector("#view-content .table-scroll").scrollLeft = 0;
      document.getElementById("view-scroll").scrollTop = 0;
    });
    const header = async (id) => {
      const box = await view(`thead th[data-drag-column="${id}"]`).boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    await drag(await header("address"), await header("weight"));
    await page.waitForFunction(() => document.querySelectorAll("#view-content thead th")[1]?.dataset.dragColumn === "address");
    const order = (await stored()).columnOrder;
    assert.deepEqual(order.slice(0, 3), ["date", "address", "weight"]);
  });

  test("the details keep outside text as text, and deleting from them returns to the table", async () => {
    await view('tr[data-value="6"] .reading-date').click();
    await page.waitForSelector("#view-content .measurement-details");
    await page.click('#view-content details[data-detail-section="device"] > summary');
    assert.equal(await page.evaluate(() => window.injected ?? false), false);
    assert.equal(await view(`details[data-detail-section="extra:${hostileKey.replaceAll('"', '\\"')}"] summary`).textContent(), hostileKey);
    assert.equal(await view("img").count(), 0);
    assert.deepEqual(await axeViolations(page, "#view"), []);
    await screenshot("details");

    await page.click("#delete-measurement-button");
    await page.click('#editor button[type="submit"]');
    await page.waitForSelector("#view-content .measurements-table");
    assert.equal(await view('tbody tr[data-action="reading"]').count(), 45);
    assert.equal((await stored()).measurements.length, 45);
  });

  test("the chart draws each series' points, changes period, and a dragged range becomes the custom one", async () => {
    await page.click('#view-content [data-action="measurement-display"][data-value="chart"]');
    await page.waitForSelector("#view-content .measurement-chart .chart-point");
    const series = await page.$$eval("#view-content .chart-series", (buttons) => buttons.filter((b) => b.dataset.status !== "hidden").map((b) => b.dataset.value));
    assert.equal(await view(".chart-point").count(), series.length * 45);
    // Each point's centre lies at --x of the plot's width and --y of its height.
    const offset = await page.evaluate(() => {
      const plot = document.querySelector("#view-content .chart-plot").getBoundingClientRect();
      let worst = 0;
      for (const point of document.querySelectorAll("#view-content .chart-point")) {
        const box = point.getBoundingClientRect();
        const x = plot.left + (plot.width * parseFloat(point.style.getPropertyValue("--x"))) / 100;
        const y = plot.top + (plot.height * parseFloat(point.style.getPropertyValue("--y"))) / 100;
        worst = Math.max(worst, Math.abs(box.left + box.width / 2 - x), Math.abs(box.top + box.height / 2 - y), Math.abs(box.width - 20), Math.abs(box.height - 20));
      }
      return worst;
    });
    assert.ok(offset < 0.5, `a point ${offset} px off its place`);
    await page.waitForFunction(() => document.querySelectorAll("#view-content .chart-date-tick").length > 2);
    const leading = await view(".measurement-chart").evaluate((chart) => parseFloat(chart.style.getPropertyValue("--chart-leading-space")));
    assert.ok(leading > 0, `leading space ${leading}`);
    // On a resize the date axis is drawn again for its width, and the heading's controls wrap or not.
    const ticksAt = () => view(".chart-dates").innerHTML();
    const ticksChanged = (old) => page.waitForFunction((html) => document.querySelector("#view-content .chart-dates").innerHTML !== html, old);
    let before = await ticksAt();
    await page.setViewportSize({ width: 1800, height: 800 });
    await ticksChanged(before);
    await page.waitForSelector("#view-content .chart-controls:not(.chart-controls-wrapped)");
    before = await ticksAt();
    await page.setViewportSize({ width: 560, height: 800 });
    await ticksChanged(before);
    await page.waitForSelector("#view-content .chart-controls.chart-controls-wrapped");
    await page.setViewportSize({ width: 1100, height: 800 });

    await page.click('#view-content [data-action="chart-period"][data-value="30"]');
    await page.waitForSelector('#view-content [data-action="chart-period"][data-value="30"][aria-pressed="true"]');
    assert.ok((await view('.chart-point[data-series="weight"]').count()) <= 31);

    const plot = await view(".chart-plot").boundingBox();
    await drag({ x: plot.x + plot.width * 0.8, y: plot.y + 40 }, { x: plot.x + plot.width * 0.3, y: plot.y + 40 });
    await page.waitForSelector('#view-content [data-action="chart-period"][data-value="custom"][aria-pressed="true"]');
    assert.match(await view('[data-value="custom"]').textContent(), /^\d+(\.\d)? (days|months?)$/);
    const range = (await stored()).chartOptions.range;
    assert.ok(Array.isArray(range) && range[0] < range[1]);

    await page.click('#view-content [data-action="chart-period"][data-value="all"]');
    await page.click('#view-content .chart-series[data-value="bmi"]');
    await page.waitForSelector('#view-content .chart-series[data-value="bmi"][data-status="bold"]');
    assert.ok((await view(".chart-band").count()) >= 3);
    assert.match(await view(".chart-bmi-reference summary").textContent(), /^Adult BMI category · /);
    assert.deepEqual(await axeViolations(page, "#view"), []);
    await screenshot("chart");

    await page.click('#view-content [data-action="chart-fullscreen"]');
    await page.waitForFunction(() => document.fullscreenElement?.id === "view-content");
    await page.waitForSelector('#view-content [data-action="chart-fullscreen"][aria-pressed="true"][title="Exit full screen"]');
    await page.click('#view-content [data-action="chart-fullscreen"]');
    await page.waitForFunction(() => document.fullscreenElement === null);
    await page.waitForSelector('#view-content [data-action="chart-fullscreen"][aria-pressed="false"][title="Full screen"]');
  });

  test("the keyboard alone opens a point's details and comes back to that point", async () => {
    const point = view('.chart-point[data-series="bmi"][data-value="10"]');
    await point.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector("#view-content .measurement-details");
    assert.match(await focused(), /id="back-to-measurements"/);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#view-content .measurement-chart");
    assert.match(await focused(), /data-series="bmi" data-value="10"/);

    await page.focus('#view-content [data-action="chart-mode"][data-value="raw"]');
    await page.keyboard.press("Space");
    await page.waitForSelector('#view-content [data-action="chart-mode"][data-value="raw"][aria-pressed="true"]');
    assert.match(await focused(), /data-action="chart-mode" data-value="raw"/);
    await page.focus('#view-content [data-action="measurement-display"][data-value="table"]');
    await page.keyboard.press("Enter");
    await page.waitForSelector("#view-content .measurements-table");
    assert.match(await focused(), /data-action="measurement-display" data-value="table"/);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Enter");
    assert.equal(await view('details[data-expand="columns"]').getAttribute("open"), "");
    assert.deepEqual(await axeViolations(page, "#view"), []);
  });

  test("narrow and wide, each chart control clicked, a range dragged and full screen left leave the view where it was, the control under the pointer", async () => {
    await page.click('#view-content [data-action="measurement-display"][data-value="chart"]');
    await page.waitForSelector("#view-content .measurement-chart .chart-point");
    const modes = ['[data-action="chart-mode"][data-value="smooth"]', '[data-action="chart-mode"][data-value="raw"]'];
    const others = ['[data-action="chart-period"][data-value="30"]', '[data-action="chart-period"][data-value="all"]', '.chart-series[data-value="weight"]', '.chart-series[data-value="bmi"]'];
    // What a click changes on its control: pressed or not, a series' status.
    const stateOf = (selector) => page.evaluate((sel) => {
      const element = document.querySelector(`#view-content ${sel}`);
      return `${element?.getAttribute("aria-pressed")} ${element?.dataset.status}`;
    }, selector);
    const lowest = () => page.evaluate(() => {
      const scroller = document.getElementById("view-scroll");
      return scroller.scrollHeight - scroller.clientHeight;
    });
    try {
      // Lower, the chart is taller than the view: at its bottom only the plot is in sight.
      for (const [width, height, clicked] of [[400, 800, true], [1100, 800, true], [400, 600, false]]) {
        await page.setViewportSize({ width, height });
        // Scrolled as far as the view goes: where a write that made the page shorter for a moment would lose it.
        await page.evaluate(() => {
          const scroller = document.getElementById("view-scroll");
          scroller.scrollTop = scroller.scrollHeight;
        });
        await page.waitForTimeout(200);
        // The mode not chosen first, so that each click changes it.
        const controls = (await view(modes[0]).getAttribute("aria-pressed")) === "true" ? [modes[1], modes[0]] : modes;
        for (const selector of clicked ? [...controls, ...others] : []) {
          const control = view(selector);
          const before = { top: (await scrolls()).top, box: await control.boundingBox() };
          if (width < 1000) assert.ok(before.top > 0, `${width}×${height}: the view scrolls`);
          const [x, y] = [before.box.x + before.box.width / 2, before.box.y + before.box.height / 2];
          const state = await stateOf(selector);
          await page.mouse.click(x, y);
          await until(`${selector} clicked`, async () => (await stateOf(selector)) !== state, 5000, 20);
          await page.waitForTimeout(150);
          const after = { top: (await scrolls()).top, box: await control.boundingBox() };
          // Only a page made shorter below the view (the BMI bands' key going) may bring it up.
          assert.equal(after.top, Math.min(before.top, await lowest()), `${width}×${height}, ${selector}: the view moved`);
          // Where the pointer is on the page, when the view had to come up.
          const at = y + before.top - after.top;
          assert.ok(x >= after.box.x && x < after.box.x + after.box.width && at >= after.box.y && at < after.box.y + after.box.height, `${width}×${height}, ${selector}: not under the pointer`);
        }
        const top = (await scrolls()).top;
        const plot = await view(".chart-plot").boundingBox();
        const y = Math.min(plot.y + plot.height - 20, height - 40);
        await drag({ x: plot.x + plot.width * 0.8, y }, { x: plot.x + plot.width * 0.4, y });
        await page.waitForSelector('#view-content [data-action="chart-period"][data-value="custom"][aria-pressed="true"]');
        await page.waitForTimeout(150);
        assert.equal((await scrolls()).top, Math.min(top, await lowest()), `${width}×${height}, a dragged range: the view moved`);
        await page.click('#view-content [data-action="chart-period"][data-value="all"]');
        // Into full screen and out by its button: the view comes back where it was.
        await page.waitForTimeout(150);
        const windowed = (await scrolls()).top;
        await page.click('#view-content [data-action="chart-fullscreen"]');
        await page.waitForFunction(() => document.fullscreenElement?.id === "view-content");
        await page.click('#view-content [data-action="chart-fullscreen"]');
        await page.waitForFunction(() => document.fullscreenElement === null);
        await page.waitForTimeout(150);
        assert.equal((await scrolls()).top, windowed, `${width}×${height}, full screen left: the view moved`);
      }
    } finally {
      await page.setViewportSize({ width: 1100, height: 800 });
    }
  });
});

describe("started on the chart in a narrow window", () => {
  let chartData;
  let chartServer;

  before(async () => {
    chartData = tempDir("uvo-measurements-start-");
    // No scale played: Bluetooth is unavailable, and its status then takes a row of its own above the view.
    chartServer = await startDevserver({ env: { UVO_DATA_DIR: chartData.dir } });
    const session = createNativeFilesStorage({ invoke: serverInvoke(chartServer), domain }).open({ binding: {}, current: () => true });
    await session.importLegacy({ profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 40 }], measurements: history(45) });
  });

  after(async () => {
    await chartServer?.stop();
    chartData?.remove();
  });

  test("the chart stands where a click shows it, its dates in sight", async () => {
    const open = () => browser.newPage({ viewport: { width: 400, height: 800 }, locale: "en-GB", timezoneId: "Europe/Paris" });
    let chartPage = await open();
    try {
      // Where the chart's heading and bottom stand against the view's bottom, once the same three frames running.
      const rested = () =>
        chartPage.evaluate(async () => {
          const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
          const read = () => {
            const view = document.getElementById("view-scroll").getBoundingClientRect();
            const chart = document.querySelector("#view-content .measurement-chart").getBoundingClientRect();
            return { heading: document.querySelector("#view-content .chart-heading").getBoundingClientRect().top, bottom: chart.bottom, viewBottom: view.bottom };
          };
          let seen = [];
          while (seen.length < 3 || seen.some((text) => text !== seen[0])) {
            await frame();
            seen = [...seen, JSON.stringify(read())].slice(-3);
          }
          return read();
        });
      const ready = async () => {
        await chartPage.waitForSelector("html[data-ready=true]");
        await chartPage.waitForSelector("#retry-bluetooth:not([hidden])");
      };
      await chartPage.goto(chartServer.url);
      await ready();
      await chartPage.click('#view-content [data-action="measurement-display"][data-value="chart"]');
      await chartPage.waitForSelector("#view-content .measurement-chart .chart-point");
      const clicked = await rested();
      assert.ok(clicked.bottom <= clicked.viewBottom, JSON.stringify(clicked));
      // The page started again in a new tab (a reload would bring back the view's place), on the
      // chart its display now names.
      await chartPage.close();
      chartPage = await open();
      await chartPage.goto(chartServer.url);
      await ready();
      await chartPage.waitForSelector("#view-content .measurement-chart .chart-point");
      const started = await rested();
      assert.ok(Math.abs(started.heading - clicked.heading) <= 1, `the heading at ${started.heading}, at ${clicked.heading} when a click shows it`);
      assert.ok(started.bottom <= started.viewBottom, `the chart ends at ${started.bottom}, below the view's bottom at ${started.viewBottom}`);
    } finally {
      await chartPage.close();
    }
  });
});

describe("a dataset of hostile texts, on the measurements page", () => {
  let hostileData;
  let hostileServer;
  let hostilePage;
  const profileName = 'Alice <img src=x onerror="alert(1)">';
  const extraKey = 'note "quoted" <img src=x onerror="alert(3)">';

  before(async () => {
    hostileData = tempDir("uvo-measurements-hostile-");
    cpSync(join(repoRoot, "tests/fixtures/hostile_dataset"), join(hostileData.dir, "local"), { recursive: true });
    hostileServer = await startDevserver({ env: { UVO_DATA_DIR: hostileData.dir } });
    const call = serverInvoke(hostileServer);
    // Every column of the table, so that every field of the weigh-ins is drawn.
    const session = createNativeFilesStorage({ invoke: call, domain }).open({ binding: {}, current: () => true });
    const columns = ["impedanceOhms", "unit", "device", "address", "serviceUuid", "service", "rssiDbm", "scaleTime", "stable", "removed", "hex", "age", "heightCm", "sex", "birthDate"];
    for (const column of [...columns, ...metrics.map((metric) => metric.id)]) await session.setColumnPreference(profileName, column, "columns", true);
    hostilePage = await openTrappedPage(browser, hostileServer.url, { viewport: { width: 1100, height: 800 }, locale: "en-GB", timezoneId: "Europe/Paris" });
  });

  after(async () => {
    await hostilePage?.close();
    await hostileServer?.stop();
    hostileData?.remove();
  });

  const injected = () => hostilePage.evaluate(() => document.querySelectorAll("#view img, #view script").length + (window.__alerted ? 1 : 0));

  test("markup in names, reception fields, raw data and keys stays text in the table, the details and the chart's tooltips", async () => {
    await hostilePage.waitForSelector('#view-content tr[data-value="1"] td[data-drag-column="hex"]');
    const cell = (id) => hostilePage.textContent(`#view-content tr[data-value="1"] td[data-drag-column="${id}"]`);
    assert.equal(await cell("hex"), '00<img src=x onerror="alert(3)">');
    assert.equal(await cell("service"), "<script>window.__alerted = true</script>");
    assert.equal(await cell("address"), 'A4:C1:38:12:AB:34"><img src=x onerror="alert(3)">');
    assert.match(await cell("device"), /^Scale <img src=x onerror="alert\(3\)"> "quoted" 'single' & <b>bold<\/b>$/);
    assert.equal(await injected(), 0);

    await hostilePage.click('#view-content tr[data-value="1"] .reading-date');
    await hostilePage.waitForSelector("#view-content .measurement-details");
    for (const summary of await hostilePage.$$("#view-content .measurement-details > details > summary")) await summary.click();
    const extra = hostilePage.locator("#view-content .measurement-details > details").filter({ hasText: extraKey });
    assert.equal(await extra.getAttribute("data-detail-section"), `extra:${extraKey}`);
    assert.match(await extra.locator("pre").textContent(), /"text": "<img src=x onerror=\\"alert\(3\)\\">"/);
    const reception = await hostilePage.textContent('#view-content [data-detail-section="reception"]');
    assert.ok(reception.includes('"><img src=x onerror="alert(3)">'), reception);
    assert.equal(await injected(), 0);
    await hostilePage.click("#back-to-measurements");

    await hostilePage.click('#view-content [data-action="measurement-display"][data-value="chart"]');
    const point = hostilePage.locator('#view-content .chart-point[data-series="weight"][data-value="1"]');
    await point.hover();
    await hostilePage.waitForSelector('#view-content .chart-point[data-series="weight"][data-value="1"] .chart-tooltip', { state: "visible" });
    assert.match(await point.getAttribute("aria-label"), /^Weight \(kg\) · 08\/03\/2025, 08:00:00 · 72\.1$/);
    assert.equal(await injected(), 0);
  });
});
