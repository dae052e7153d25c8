// The table's heading in Chromium through the devserver, on 200 daily weigh-ins and five view
// presets: it stays at the top of the view while the view scrolls, the presets' list opens over
// it, and a column dragged to the left shows its arrow pointing left.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { launchChromium, serverInvoke, startDevserver, tempDir } from "./support.js";
import { weighIns } from "./seed.js";

const PERSON = { name: "Alice Martin", sex: "F", heightCm: 165, age: 41 };
const PRESETS = ["Body water", "Fat", "Morning", "Scale details", "Weekly"];

let data;
let server;
let browser;

before(async () => {
  data = tempDir("uvo-table-header-");
  server = await startDevserver({ env: { UVO_DATA_DIR: data.dir } });
  const session = createNativeFilesStorage({ invoke: serverInvoke(server), domain }).open({ binding: {}, current: () => true });
  await session.importLegacy({ profiles: [PERSON], measurements: weighIns(PERSON, Date.parse("2025-01-01T00:00:00.000Z"), 200, 68.4, 520) });
  await session.selectProfile(PERSON.name);
  for (const [i, name] of PRESETS.entries()) {
    await session.setColumnPreference(PERSON.name, ["waterL", "fatKg", "impedanceOhms", "unit", "age"][i], "columns", true);
    await session.changeViewPreset(PERSON.name, "measurements", "create", { name });
  }
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  data?.remove();
});

async function openPage({ width = 1180, height = 800, colorScheme = "light" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, locale: "en-GB", timezoneId: "Europe/Paris" });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.waitForFunction(() => document.querySelectorAll("#view-content .measurements-table tbody tr").length === 200);
  page.done = () => context.close();
  return page;
}

const frames = (page) => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));

describe("the table's heading", () => {
  test("scrolled by 1,500 px, in both themes and at a narrow width, the heading cells stay at the visible top of the view", async () => {
    for (const options of [{}, { colorScheme: "dark" }, { width: 600, height: 700 }]) {
      const page = await openPage(options);
      try {
        for (const by of [1500, 400, -1900]) {
          await page.evaluate((pixels) => document.getElementById("view-scroll").scrollBy(0, pixels), by);
          await frames(page);
          const seen = await page.evaluate(() => {
            const view = document.getElementById("view-scroll").getBoundingClientRect();
            const table = document.querySelector("#view-content .measurements-table").getBoundingClientRect();
            const cells = [...document.querySelectorAll("#view-content .measurements-table thead th")].map((cell) => cell.getBoundingClientRect().top);
            return { view: view.top, table: table.top, cells, scrolled: document.getElementById("view-scroll").scrollTop };
          });
          const expected = Math.max(seen.table, seen.view - 1);
          for (const top of seen.cells) assert.ok(Math.abs(top - expected) <= 1, `${JSON.stringify(options)} at ${seen.scrolled} px: a heading cell at ${top}, the view's top at ${seen.view}`);
        }
      } finally {
        await page.done();
      }
    }
  });

  test("with five presets, every entry of the open list is what lies under it, also over the pinned heading", async () => {
    const page = await openPage();
    try {
      await page.click("#view-header .view-preset-picker > summary");
      await page.waitForSelector("#view-header .view-preset-picker[open] li");
      // At the top, where the list's last entries lie over the heading, then scrolled until the
      // heading is pinned to the view's top with the last entry still over it.
      for (const pinned of [false, true]) {
        if (pinned) {
          await page.evaluate(() => {
            const view = document.getElementById("view-scroll");
            view.scrollTop += document.querySelector("#view-content .measurements-table").getBoundingClientRect().top - view.getBoundingClientRect().top + 20;
          });
          await frames(page);
        }
        const entries = await page.evaluate(() => {
          const view = document.getElementById("view-scroll").getBoundingClientRect();
          const heading = [...document.querySelectorAll("#view-content thead th")].map((cell) => cell.getBoundingClientRect());
          return [...document.querySelectorAll("#view-header .view-preset-picker li")].map((entry) => {
            const box = entry.getBoundingClientRect();
            // The part of the entry within the view.
            const top = Math.max(box.top, view.top);
            const y = (top + box.bottom) / 2;
            const hits = [0.1, 0.5, 0.9].map((fraction) => entry.contains(document.elementFromPoint(box.left + box.width * fraction, y)));
            const overHeading = heading.some((cell) => cell.top < box.bottom && cell.bottom > top && cell.left < box.right && cell.right > box.left);
            return { text: entry.textContent.trim(), shown: box.bottom - top > 4, hits, overHeading };
          });
        });
        assert.equal(entries.length, 5);
        const where = pinned ? "over the pinned heading" : "at the top";
        assert.ok(entries.some((entry) => entry.shown && entry.overHeading), `${where}: an entry lies over heading cells`);
        for (const entry of entries.filter((each) => each.shown)) assert.deepEqual(entry.hits, [true, true, true], `${entry.text}, ${where}`);
      }
      await page.keyboard.press("Escape");
    } finally {
      await page.done();
    }
  });

  test("a column dragged to the left shows the arrow pointing left, to the right pointing right, the dragged column darker", async () => {
    const page = await openPage();
    try {
      const centre = async (id) => {
        const box = await page.locator(`#view-content thead th[data-drag-column="${id}"]`).boundingBox();
        return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      };
      const look = (id) =>
        page.evaluate((column) => {
          const style = getComputedStyle(document.querySelector(`#view-content thead th[data-drag-column="${column}"]`));
          return style.backgroundImage;
        }, id);
      const from = await centre("bmi");
      await page.mouse.move(from.x, from.y);
      await page.mouse.down();
      const left = await centre("weight");
      await page.mouse.move(left.x, left.y, { steps: 6 });
      assert.ok(await page.evaluate(() => document.querySelector("#view-content .measurements-table").classList.contains("column-drag-left")));
      const [source, target] = [await look("bmi"), await look("weight")];
      for (const image of [source, target]) assert.match(image, /M12 7H2/, "the arrow points left");
      assert.match(source, /rgba\(15, 29, 49, 0\.14\)/, "the dragged column has the darker overlay");
      assert.match(target, /rgba\(82, 121, 238, 0\.14\)/, "the target has the light one");
      const right = await centre("fatPercent");
      await page.mouse.move(right.x, right.y, { steps: 6 });
      assert.ok(!(await page.evaluate(() => document.querySelector("#view-content .measurements-table").classList.contains("column-drag-left"))));
      assert.match(await look("fatPercent"), /M2 7h10/, "the arrow points right");
      await page.mouse.move(from.x, from.y, { steps: 6 });
      await page.mouse.up();
    } finally {
      await page.done();
    }
  });
});
