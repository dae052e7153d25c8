// The measurements page in Chromium through the devserver at ten years of daily weigh-ins (3,650):
// every action shows its first rows or the chart's lines at once and the rest follows between
// frames; axe-core finds nothing serious while the rest is added and once it is there; the focus
// comes back from the details to the same row or point, however far down it was.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { axeViolations, launchChromium, serverInvoke, startDevserver, tempDir, until } from "./support.js";
import { compositionLine } from "../support/scale-data.js";
import { seedHistory } from "./seed.js";

const DAYS = 3650;

let data;
let server;
let browser;
let page;
let weighInsShown = DAYS;

before(async () => {
  data = tempDir("uvo-long-history-");
  server = await startDevserver({ env: { UVO_DATA_DIR: data.dir }, args: ["--test-events"] });
  // Up to yesterday, so a weigh-in arriving now is the next one and a year back holds a year of them.
  await seedHistory(serverInvoke(server), { people: 1, days: DAYS, end: new Date().setUTCHours(0, 0, 0, 0) - 86_400_000 });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1180, height: 800 }, locale: "en-GB", timezoneId: "Europe/Paris" });
  // The rows on the page at each frame of the first build, until they are all there.
  await page.addInitScript((total) => {
    window.__rowsByFrame = [];
    const look = () => {
      const rows = document.querySelector("#view-content .measurements-table tbody")?.rows.length ?? 0;
      if (rows !== window.__rowsByFrame.at(-1)) window.__rowsByFrame.push(rows);
      if (rows < total) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  }, DAYS);
  await page.goto(server.url);
  await page.waitForSelector("html[data-ready=true]");
});

after(async () => {
  await browser?.close();
  await server?.stop();
  data?.remove();
});

const count = (selector) => page.evaluate((s) => document.querySelectorAll(s).length, selector);
const rows = () => count("#view-content .measurements-table tbody tr");
const focused = () => page.evaluate(() => document.activeElement?.outerHTML.slice(0, 160) ?? "");
// Frames held back, as on a slow machine: what is not written yet stays so until they come.
const holdFrames = () =>
  page.evaluate(() => {
    const native = window.requestAnimationFrame.bind(window);
    const held = [];
    window.requestAnimationFrame = (callback) => held.push(callback);
    window.__releaseFrames = () => {
      window.requestAnimationFrame = native;
      for (const callback of held) native(callback);
    };
  });
const releaseFrames = () => page.evaluate(() => window.__releaseFrames());
// The first row in sight (under the heading, which rides along) and the view's scroll.
const inSight = () =>
  page.evaluate(() => {
    const view = document.getElementById("view-scroll");
    const top = view.getBoundingClientRect().top;
    const row = [...document.querySelectorAll("#view-content tbody tr")].find((element) => element.getBoundingClientRect().bottom > top + 1);
    return { index: Number(row?.dataset.value), scrollTop: Math.round(view.scrollTop) };
  });

// The table is whole once every weigh-in has its row, each with the cells of every column, and
// each row carries its index. A sanitizer build's delete, answer and reload take over 20 s.
async function tableComplete(cells) {
  const shape = () =>
    page.evaluate(() => {
      const body = document.querySelector("#view-content .measurements-table tbody");
      const rows = [...(body?.rows ?? [])];
      return { count: rows.length, cells: [...new Set(rows.map((row) => row.cells.length))], values: rows.every((row, i) => row.dataset.value === String(i)) };
    });
  const seen = await until("every row and cell", async () => {
    const now = await shape();
    return now.count === weighInsShown && now.cells.length === 1 && (cells === null || cells === undefined || now.cells[0] === cells) ? now : null;
  }, 60_000, 50);
  assert.ok(seen.values, "each row carries its index");
}

// The chart is whole once every shown series has a point for each weigh-in of the period.
async function chartComplete(perSeries = weighInsShown) {
  const series = await page.evaluate(() => [...document.querySelectorAll("#view-content .chart-series")].filter((button) => button.dataset.status !== "hidden").length);
  await until("every point", async () => (await count("#view-content .chart-point")) === series * perSeries, 20_000, 50);
}

// The whole view, but of its thousands of rows and points only the first ones: they are made alike,
// and axe-core compares every node it checks with every element named here, so the rest goes as
// one excluded body or plot.
const checked = {
  include: [["#view"], ["#view-content tbody tr:nth-child(-n+40)"], ["#view-content .chart-plot > :not(.chart-point)"], ["#view-content .chart-plot > .chart-point:nth-child(-n+80)"]],
  exclude: [["#view-content tbody"], ["#view-content .chart-plot"]],
};

// An action whose result shows at once. Audited: axe-core also runs while the rest is still being
// added and once it is there (it reads the whole document each time, seconds at this size, so a
// few actions of each kind of view are audited).
async function act(run, { whole, partial, audit = false }) {
  await run();
  await page.waitForFunction(partial, null, { timeout: 10_000, polling: "raf" });
  const during = audit ? await axeViolations(page, checked) : [];
  await whole();
  assert.deepEqual(during, [], "while the rest is added");
  if (audit) assert.deepEqual(await axeViolations(page, checked), [], "once it is all there");
}

const click = (selector) => () => page.click(selector);
const someRows = () => {
  const written = document.querySelectorAll("#view-content .measurements-table tbody tr").length;
  return written > 0;
};

describe("ten years of weigh-ins", () => {
  test("the first state shows the first rows and then every row", async () => {
    await page.waitForSelector("#view-content .measurements-table tbody tr");
    await tableComplete(4);
    const painted = (await page.evaluate(() => window.__rowsByFrame)).filter((rows) => rows > 0);
    assert.ok(painted[0] < DAYS && painted.length > 2, `rows at the frames of the build: ${painted.join(", ")}`);
    assert.deepEqual(await axeViolations(page, checked), []);
  });

  test("a column ticked adds its cell to every row, a split its methods' cells, and both go again", async () => {
    const steps = [
      ['#view-content input[data-column="waterL"]', 5],
      ['#view-content .column-toggle[data-value="fatPercent"]', null],
      ['#view-content .column-toggle[data-value="fatPercent"]', 5],
      ['#view-content input[data-column="waterL"]', 4],
    ];
    for (const [index, [selector, cells]] of steps.entries()) {
      await act(selector.includes("input") ? () => page.evaluate((s) => document.querySelector(s).click(), selector) : click(selector), {
        partial: someRows,
        whole: () => tableComplete(cells),
        audit: index < 2,
      });
    }
  });

  test("back from the details of a row far down: that row has the focus, in the same place on screen", async () => {
    await page.evaluate(() => (document.getElementById("view-scroll").scrollTop = 2600 * 44));
    const before = await page.evaluate(() => {
      const view = document.getElementById("view-scroll").getBoundingClientRect();
      const row = [...document.querySelectorAll("#view-content tbody tr")].find((element) => element.getBoundingClientRect().top > view.top + 200);
      return { value: row.dataset.value, top: row.getBoundingClientRect().top, scroll: document.getElementById("view-scroll").scrollTop };
    });
    await page.click(`#view-content tr[data-value="${before.value}"] .reading-date`);
    await page.waitForSelector("#view-content .measurement-details");
    await page.keyboard.press("Enter");
    await page.waitForSelector(`#view-content tr[data-value="${before.value}"]`);
    const back = await page.evaluate(() => ({
      value: document.activeElement.closest("tr")?.dataset.value,
      top: document.activeElement.closest("tr")?.getBoundingClientRect().top,
    }));
    assert.equal(back.value, before.value);
    assert.ok(Math.abs(back.top - before.top) < 2, `the row at ${back.top}, before at ${before.top}`);
    await tableComplete(4);
    const after = await page.evaluate((value) => ({
      top: document.querySelector(`#view-content tr[data-value="${value}"]`).getBoundingClientRect().top,
      scroll: document.getElementById("view-scroll").scrollTop,
    }), before.value);
    assert.ok(Math.abs(after.top - before.top) < 2 && Math.abs(after.scroll - before.scroll) < 2, JSON.stringify({ before, after }));
    assert.match(await focused(), /class="reading-date"/);
  });

  test("another page and back: the table again from its top", async () => {
    await page.click('button[data-page="profiles"]');
    await page.waitForSelector("#view-content .list");
    await act(click('button[data-page="measurements"]'), { partial: someRows, whole: () => tableComplete(4) });
    assert.equal(await page.evaluate(() => document.getElementById("view-scroll").scrollTop), 0);
  });

  test("while the table is still written, a key lands where it would on the whole table, whichever way the rows come", async () => {
    // The table written upwards from a row far down (back from its details, the row focused) or
    // from its top (the page opened again, a row focused).
    const builds = {
      async upwards() {
        await page.evaluate(() => {
          const view = document.getElementById("view-scroll");
          view.scrollTop += document.querySelector('#view-content tr[data-value="3000"]').getBoundingClientRect().top - view.getBoundingClientRect().top - 300;
        });
        await page.click('#view-content tr[data-value="3000"] .reading-date');
        await page.waitForSelector("#view-content .measurement-details");
        await page.click("#back-to-measurements");
        await page.waitForSelector('#view-content tr[data-value="3000"]');
      },
      async downwards() {
        await page.click('button[data-page="profiles"]');
        await page.waitForSelector("#view-content .list");
        await page.click('button[data-page="measurements"]');
        await page.waitForSelector('#view-content tr[data-value="2"]');
        await page.focus('#view-content tr[data-value="2"] .reading-date');
      },
    };
    const cases = [
      ["upwards", "Home"],
      ["upwards", "Control+Home"],
      ["upwards", "PageUp"],
      ["upwards", "End"],
      ["downwards", "End"],
      ["downwards", "Control+End"],
      ["downwards", "PageDown PageDown PageDown"],
      ["downwards", "Home"],
    ];
    const rested = async () => {
      await tableComplete(4);
      let last = null;
      return until("the view at rest", async () => {
        const now = await inSight();
        const same = JSON.stringify(now) === JSON.stringify(last);
        last = now;
        return same ? now : null;
      }, 20_000, 200);
    };
    for (const [build, key] of cases) {
      // On the whole table first.
      await builds[build]();
      await rested();
      for (const each of key.split(" ")) await page.keyboard.press(each);
      const whole = await rested();
      await holdFrames();
      try {
        await builds[build]();
        assert.ok((await rows()) < weighInsShown, `${build}, ${key}: pressed while the rows are written`);
        for (const each of key.split(" ")) await page.keyboard.press(each);
      } finally {
        await releaseFrames();
      }
      const seen = await rested();
      assert.ok(seen.index === whole.index && Math.abs(seen.scrollTop - whole.scrollTop) <= 2, `${build}, ${key}: ${JSON.stringify({ seen, whole })}`);
    }
  });

  test("a weigh-in arriving while the table is written upwards from a row far down is the first row, marked, focused and in sight at the top; every other row moves down by one", async () => {
    const weight = await page.evaluate(() => parseFloat(document.querySelector("#view-content .measurement-summary strong").textContent));
    const at = new Date();
    const line = compositionLine({ rssi: -60, name: "", kg: weight + 0.3, impedance: 500, time: at });
    const second = await page.evaluate(() => document.querySelector('#view-content tr[data-value="0"] .reading-date').textContent);
    await page.click('#view-content tr[data-value="3000"] .reading-date');
    await page.waitForSelector("#view-content .measurement-details");
    await holdFrames();
    try {
      await page.click("#back-to-measurements");
      await page.waitForSelector('#view-content tr[data-value="3000"]');
      assert.ok((await rows()) < weighInsShown, "the weigh-in comes while the rows above are written");
      weighInsShown += 1;
      const response = await fetch(`${server.base}/test/emit/ble-frame`, { method: "POST", headers: { "X-Uvo-Token": server.token }, body: JSON.stringify(line) });
      assert.equal(response.status, 200);
      await page.waitForSelector("#view-content tr.measurement-new");
    } finally {
      await releaseFrames();
    }
    await tableComplete(4);
    assert.equal(await page.evaluate(() => document.querySelector("#view-content tr.measurement-new").dataset.value), "0");
    assert.match(await focused(), /class="reading-date"/);
    assert.deepEqual(await inSight(), { index: 0, scrollTop: 0 });
    assert.equal(await page.evaluate(() => document.querySelector('#view-content tr[data-value="1"] .reading-date').textContent), second);
    assert.deepEqual(await axeViolations(page, checked), []);
  });

  test("a weigh-in deleted from its details: the row now at its place has the focus, at the scroll the details were opened from", async () => {
    for (const last of [false, true]) {
      const index = last ? weighInsShown - 1 : 2000;
      await page.evaluate((at) => {
        const view = document.getElementById("view-scroll");
        view.scrollTop += document.querySelector(`#view-content tr[data-value="${at}"]`).getBoundingClientRect().top - view.getBoundingClientRect().top - 300;
      }, index);
      const before = await inSight();
      await page.click(`#view-content tr[data-value="${index}"] .reading-date`);
      await page.waitForSelector("#view-content .measurement-details");
      await page.click("#delete-measurement-button");
      await page.click('#editor button[type="submit"]');
      weighInsShown -= 1;
      await tableComplete(4);
      const row = String(Math.min(index, weighInsShown - 1));
      await until("the focus on a row", () => page.evaluate(() => document.activeElement?.closest("tr")?.dataset.value ?? null));
      assert.equal(await page.evaluate(() => document.activeElement.closest("tr").dataset.value), row, last ? "the last row" : "the next row");
      assert.match(await focused(), /class="reading-date"/);
      const bottom = await page.evaluate(() => {
        const view = document.getElementById("view-scroll");
        return Math.round(view.scrollHeight - view.clientHeight);
      });
      // As far as the view, one row shorter, goes.
      assert.ok(Math.abs((await inSight()).scrollTop - Math.min(before.scrollTop, bottom)) <= 2, JSON.stringify({ before, after: await inSight(), bottom }));
    }
  });

  test("the chart: the display switch, its mode, a period, the legend and a series ticked each end with every point", async () => {
    const steps = [
      click('#view-content [data-action="measurement-display"][data-value="chart"]'),
      click('#view-content [data-action="chart-mode"][data-value="raw"]'),
      click('#view-content [data-action="chart-period"][data-value="all"]'),
      click('#view-content .chart-series[data-value="bmi"]'),
      () => page.evaluate(() => document.querySelector('#view-content input[data-column="waterL"]').click()),
      click('#view-content [data-action="chart-mode"][data-value="smooth"]'),
    ];
    // The display switch and a series ticked are audited.
    for (const [index, step] of steps.entries()) {
      await act(step, { partial: () => Boolean(document.querySelector("#view-content .chart-line")), whole: chartComplete, audit: index === 0 || index === 4 });
    }
    assert.equal(await count('#view-content .chart-point.chart-point-active[data-series="bmi"]'), weighInsShown);
    // A year back from the latest weigh-in (today's): a year of days, and today.
    await act(click('#view-content [data-action="chart-period"][data-value="365"]'), {
      partial: () => Boolean(document.querySelector('#view-content [data-action="chart-period"][data-value="365"][aria-pressed="true"]')),
      whole: async () => {
        const year = await until("a year of weight points", async () => {
          const found = await count('#view-content .chart-point[data-series="weight"]');
          return found >= 365 && found <= 366 ? found : 0;
        }, 20_000, 50);
        await chartComplete(year);
      },
    });
    await act(click('#view-content [data-action="chart-period"][data-value="all"]'), { partial: () => Boolean(document.querySelector("#view-content .chart-line")), whole: chartComplete });
  });

  test("back from the details of a point, by keyboard: the same point has the focus", async () => {
    const point = '#view-content .chart-point[data-series="weight"][data-value="3000"]';
    await page.focus(point);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#view-content .measurement-details");
    assert.match(await focused(), /id="back-to-measurements"/);
    await page.keyboard.press("Enter");
    await page.waitForSelector("#view-content .measurement-chart");
    assert.match(await focused(), /data-series="weight" data-value="3000"/);
    await chartComplete();
    assert.match(await focused(), /data-series="weight" data-value="3000"/);
  });

  test("a theme change and a language change leave the view whole", async () => {
    const theme = await page.evaluate(() => document.documentElement.dataset.theme ?? null);
    await page.click("#theme-toggle");
    await page.waitForFunction((before) => (document.documentElement.dataset.theme ?? null) !== before, theme);
    await chartComplete();
    await page.click('#view-content [data-action="measurement-display"][data-value="table"]');
    await tableComplete(5);
    await page.evaluate(() => localStorage.setItem("uvo-interface-language", "fr-FR"));
    await page.reload();
    await page.waitForSelector("html[data-ready=true]");
    await page.waitForSelector("#view-content .measurements-table tbody tr");
    await tableComplete(5);
    assert.equal(await page.evaluate(() => document.documentElement.lang), "fr-FR");
    assert.deepEqual(await axeViolations(page, checked), []);
  });
});
