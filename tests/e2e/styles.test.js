// The stylesheet in Chromium through the devserver, on a lived-in dataset: both themes, the narrow
// widths, controls that fit their boxes, room for the table's focus ring, motion, and axe-core on
// every page in both themes.
// UVO_SCREENSHOTS=DIR keeps a picture of every page in both themes and at both sizes.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { axeViolations, launchChromium, repoRoot, serverInvoke, startDevserver, tempDir } from "./support.js";
import { seedDataset } from "./seed.js";

const shots = process.env.UVO_SCREENSHOTS;
const PAGES = ["measurements", "profiles", "devices", "notifications", "bluetooth"];

let browser;
let server;
let data;

before(async () => {
  data = tempDir("uvo-styles-");
  server = await startDevserver({ env: { UVO_DATA_DIR: data.dir, UVO_BLE_REPLAY: join(repoRoot, "tests/fixtures/ble_weighing.jsonl") } });
  await seedDataset(serverInvoke(server));
  browser = await launchChromium();
  if (shots) mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  data?.remove();
});

async function openPage({ width = 1180, height = 800, colorScheme = "light", reducedMotion = "no-preference", hash = "" } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, colorScheme, reducedMotion, bypassCSP: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(`${server.url}${hash}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  page.errors = errors;
  page.done = () => context.close();
  return page;
}

async function show(page, name) {
  await page.evaluate((hash) => (location.hash = hash), name);
  await page.waitForFunction((hash) => document.querySelector(`[data-page="${hash}"]`)?.getAttribute("aria-current") === "page" || hash === "notifications" || hash === "bluetooth", name);
  // Let resize observers and the monitor's frame settle.
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

// The colours that the page is drawn with, read back as the browser resolved them.
const paint = (page) =>
  page.evaluate(() => {
    const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
    const root = getComputedStyle(document.documentElement);
    return {
      scheme: root.colorScheme,
      page: style("body").backgroundColor,
      ink: style("body").color,
      surface: style(".toolbar").backgroundColor,
      line: style(".toolbar").borderBottomColor,
      bmiOpacity: Number(root.getPropertyValue("--bmi-band-opacity")),
      sidebar: style(".sidebar").backgroundColor,
      sidebarInk: style(".sidebar").color,
      nav: style('.nav-button:not([aria-current="page"])').color,
      themeIcon: style("#theme-toggle", "::before").maskImage.includes("circle") ? "sun" : "moon",
      themeColour: document.querySelector('meta[name="theme-color"]').content,
    };
  });

const LIGHT = { scheme: "light", page: "rgb(245, 247, 250)", ink: "rgb(21, 36, 59)", surface: "rgb(255, 255, 255)", line: "rgb(220, 227, 236)", bmiOpacity: 0.26 };
const DARK = { scheme: "dark", page: "rgb(16, 24, 39)", ink: "rgb(232, 238, 248)", surface: "rgb(24, 36, 55)", line: "rgb(53, 67, 90)", bmiOpacity: 0.55 };
const SIDEBAR = { sidebar: "rgb(18, 31, 51)", sidebarInk: "rgb(232, 241, 252)", nav: "rgb(182, 199, 222)" };

describe("themes", () => {
  test("the palette follows data-theme, else the system, and the sidebar keeps its colours", async () => {
    const cases = [
      { system: "light", theme: null, expected: { ...LIGHT, themeIcon: "moon" } },
      { system: "dark", theme: null, expected: { ...DARK, themeIcon: "sun" } },
      { system: "dark", theme: "light", expected: { ...LIGHT, themeIcon: "moon" } },
      { system: "light", theme: "dark", expected: { ...DARK, themeIcon: "sun" } },
    ];
    for (const { system, theme, expected } of cases) {
      const page = await openPage({ colorScheme: system });
      try {
        await page.evaluate((value) => {
          if (value) document.documentElement.dataset.theme = value;
          else delete document.documentElement.dataset.theme;
        }, theme);
        const { themeColour, ...shown } = await paint(page);
        assert.deepEqual(shown, { ...expected, ...SIDEBAR }, `${system} system, theme ${theme}`);
      } finally {
        await page.done();
      }
    }
  });

  test("without a stored theme a change of the system's scheme turns the page at once", async () => {
    const page = await openPage({ colorScheme: "dark" });
    try {
      const dark = await paint(page);
      assert.deepEqual([dark.page, dark.themeColour, dark.themeIcon], [DARK.page, "#101827", "sun"]);
      await page.emulateMedia({ colorScheme: "light" });
      await page.waitForFunction(() => document.querySelector('meta[name="theme-color"]').content === "#f5f7fa");
      const light = await paint(page);
      assert.deepEqual([light.page, light.themeColour, light.themeIcon], [LIGHT.page, "#f5f7fa", "moon"]);
    } finally {
      await page.done();
    }
  });
});

describe("layout", () => {
  test("above 720 px the sidebar is a column beside the view; at 720 px a bar above it", async () => {
    for (const [width, beside] of [[721, true], [720, false]]) {
      const page = await openPage({ width, height: 700 });
      try {
        const boxes = await page.evaluate(() => {
          const box = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
          return { sidebar: box(".sidebar"), workspace: box(".workspace"), columns: getComputedStyle(document.querySelector(".shell")).gridTemplateColumns.split(" ").length };
        });
        if (beside) {
          assert.equal(boxes.columns, 2);
          assert.equal(boxes.sidebar.width, 214);
          assert.equal(boxes.workspace.left, 214);
          assert.equal(boxes.sidebar.height, 700);
        } else {
          assert.equal(boxes.columns, 1);
          assert.equal(boxes.sidebar.width, 720);
          assert.ok(boxes.workspace.top >= boxes.sidebar.bottom - 0.5, JSON.stringify(boxes));
        }
      } finally {
        await page.done();
      }
    }
  });

  test("a description list's label column takes its longest word; only a word too wide for 40 % of the window breaks", async () => {
    // A list of the width a narrow window's panels give it, and wider.
    const cases = [
      { width: 400, list: 330, label: "Age", column: 100, split: false },
      { width: 400, list: 330, label: "Herstellerkennungen", column: "word", split: false },
      { width: 400, list: 330, label: "Anmeldung der Herstellerkennungen", column: "word", split: false },
      { width: 400, list: 330, label: "Donaudampfschifffahrtsgesellschaftskapitän", column: 160, split: true },
      { width: 1180, list: 700, label: "Herstellerkennungen", column: (700 - 16) * (0.8 / 2.8), split: false },
    ];
    for (const c of cases) {
      const page = await openPage({ width: c.width, height: 800 });
      try {
        const seen = await page.evaluate(({ list, label }) => {
          const holder = document.createElement("div");
          holder.style.width = `${list}px`;
          holder.innerHTML = `<dl><dt>${label}</dt><dd>AA:BB:CC:DD:EE:FF</dd><dt>Age</dt><dd>40</dd></dl>`;
          document.querySelector("#view-content").prepend(holder);
          const term = holder.querySelector("dt");
          const text = term.firstChild;
          // Each word's width on one line, and whether one lies on two.
          const words = [...text.data.matchAll(/\S+/g)].map((word) => {
            const range = document.createRange();
            range.setStart(text, word.index);
            range.setEnd(text, word.index + word[0].length);
            const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
            return { width: rects.reduce((sum, rect) => sum + rect.width, 0), lines: new Set(rects.map((rect) => Math.round(rect.top))).size };
          });
          return { column: term.getBoundingClientRect().width, value: holder.querySelector("dd").getBoundingClientRect().width, words };
        }, c);
        const name = `${c.width} px, "${c.label}"`;
        const widest = Math.max(...seen.words.map((word) => word.width));
        const column = c.column === "word" ? widest : c.column;
        assert.ok(Math.abs(seen.column - column) < 1, `${name}: the label's column is ${seen.column} px, not ${column}`);
        assert.equal(seen.words.some((word) => word.lines > 1), c.split, `${name}: a word split or not`);
        assert.ok(Math.abs(seen.value - (c.list - 16 - seen.column)) < 1, `${name}: the value has the rest`);
      } finally {
        await page.done();
      }
    }
  });

  test("no button, .button or h1 overflows its box, at 1180×800 and 400×450, on every page and with an editor open", async () => {
    const overflowing = (page) =>
      page.evaluate(() => {
        const found = [];
        const visible = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility !== "hidden";
        for (const element of document.querySelectorAll("button, .button, h1")) {
          if (!visible(element) || element.closest("dialog:not([open]), [inert] #notices")) continue;
          const box = element.getBoundingClientRect();
          const name = `${element.localName}${element.id ? `#${element.id}` : ""} "${element.textContent.trim().slice(0, 30)}"`;
          // Its content spills out of it.
          if (element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1) found.push(`${name} spills`);
          // An ancestor that does not scroll sideways cuts it off.
          for (let parent = element.parentElement; parent; parent = parent.parentElement) {
            const overflow = getComputedStyle(parent).overflowX;
            if (overflow === "auto" || overflow === "scroll") break;
            if (overflow === "visible" && parent !== document.documentElement) continue;
            const frame = parent === document.documentElement ? { left: 0, right: innerWidth } : parent.getBoundingClientRect();
            if (box.left < frame.left - 0.5 || box.right > frame.right + 0.5) found.push(`${name} cut by ${parent.localName}.${parent.className}`);
            break;
          }
        }
        return found;
      });
    for (const [width, height] of [[1180, 800], [400, 450]]) {
      const page = await openPage({ width, height });
      try {
        for (const name of ["measurements", "devices", "notifications", "bluetooth"]) {
          await show(page, name);
          assert.deepEqual(await overflowing(page), [], `${name} at ${width}×${height}`);
        }
        await show(page, "measurements");
        await page.click('[data-action="measurement-display"][data-value="chart"]');
        await page.waitForSelector(".measurement-chart");
        assert.deepEqual(await overflowing(page), [], `chart at ${width}×${height}`);
        await page.click('[data-action="measurement-display"][data-value="table"]');
        await page.click(".reading-date");
        await page.waitForSelector(".measurement-details");
        assert.deepEqual(await overflowing(page), [], `details at ${width}×${height}`);
        await show(page, "profiles");
        await page.click('[data-action="edit-profile"]');
        await page.waitForSelector("#editor-view:not([hidden]) form");
        assert.deepEqual(await overflowing(page), [], `profile editor at ${width}×${height}`);
        await page.click('#editor-actions [data-action="close-editor"]');
        await show(page, "devices");
        await page.click('[data-action="new-device"]');
        await page.waitForSelector("#editor-view:not([hidden]) form, #editor[open]");
        assert.deepEqual(await overflowing(page), [], `device editor at ${width}×${height}`);
        assert.deepEqual(page.errors, []);
      } finally {
        await page.done();
      }
    }
  });

  test("Tab onto the weigh-ins table brings it into the view with room for its focus ring, at 1180×800 and 400×800", async () => {
    for (const width of [1180, 400]) {
      const page = await openPage({ width, height: 800 });
      try {
        await show(page, "measurements");
        await page.click('[data-action="measurement-display"][data-value="table"]');
        let place = null;
        for (let presses = 0; presses < 4 && !place?.focused; presses += 1) {
          await page.keyboard.press("Tab");
          place = await page.evaluate(() => {
            const table = document.querySelector("#view-content .table-scroll");
            return { focused: document.activeElement === table, top: table.getBoundingClientRect().top - document.getElementById("view-scroll").getBoundingClientRect().top };
          });
        }
        assert.ok(place.focused, `${width} px: the table has the focus`);
        // The ring lies 2 px outside the table and is 3 px wide.
        assert.ok(place.top >= 5, `${width} px: the table's top ${place.top} px below the view's`);
      } finally {
        await page.done();
      }
    }
  });
});

describe("measurements", () => {
  test("method columns draw ink on their colour in light, the two swapped in dark", async () => {
    for (const colorScheme of ["light", "dark"]) {
      const page = await openPage({ colorScheme });
      try {
        await page.click(".reading-date");
        const header = await page.waitForSelector(".comparison-table .method-header");
        const shown = await header.evaluate((element) => {
          const style = getComputedStyle(element);
          const probe = document.createElement("span");
          const resolve = (value) => {
            probe.style.color = value;
            document.body.append(probe);
            const colour = getComputedStyle(probe).color;
            probe.remove();
            return colour;
          };
          return {
            ink: style.color,
            background: style.backgroundColor,
            methodInk: resolve(element.style.getPropertyValue("--method-ink")),
            methodBg: resolve(element.style.getPropertyValue("--method-bg")),
          };
        });
        const expected = colorScheme === "light" ? [shown.methodInk, shown.methodBg] : [shown.methodBg, shown.methodInk];
        assert.deepEqual([shown.ink, shown.background], expected, colorScheme);
        assert.notEqual(shown.methodInk, shown.methodBg);
      } finally {
        await page.done();
      }
    }
  });

  test("a point's tooltip stays inside the plot at both edges", async () => {
    for (const width of [1180, 400]) {
      const page = await openPage({ width, height: width === 400 ? 700 : 800 });
      try {
        await page.click('[data-action="measurement-display"][data-value="chart"]');
        await page.waitForSelector(".chart-point");
        await page.evaluate(() => {
          const points = [...document.querySelectorAll(".chart-point")];
          const byX = (point) => point.getBoundingClientRect().left;
          points.reduce((a, b) => (byX(b) < byX(a) ? b : a)).dataset.edge = "left";
          points.reduce((a, b) => (byX(b) > byX(a) ? b : a)).dataset.edge = "right";
        });
        const edges = [];
        for (const edge of ["left", "right"]) {
          // Focus from the keyboard, as a keyboard user reaches a point.
          await page.keyboard.press("Shift");
          await page.focus(`.chart-point[data-edge="${edge}"]`);
          edges.push(await page.evaluate((side) => {
            const plot = document.querySelector(".chart-plot").getBoundingClientRect();
            const tip = document.querySelector(`.chart-point[data-edge="${side}"] .chart-tooltip`);
            const box = tip.getBoundingClientRect();
            return { shown: getComputedStyle(tip).display !== "none", left: box.left - plot.left, right: plot.right - box.right };
          }, edge));
        }
        for (const [edge, tip] of [["left", edges[0]], ["right", edges[1]]]) {
          assert.ok(tip.shown, `${edge} at ${width}`);
          assert.ok(tip.left >= -1 && tip.right >= -1, `${edge} at ${width}: ${JSON.stringify(tip)}`);
        }
      } finally {
        await page.done();
      }
    }
  });
});

describe("motion and the monitor", () => {
  test("the synchronisation icon turns, at most ten times, unless reduced motion is asked for; banners slide only then too", async () => {
    for (const reducedMotion of ["no-preference", "reduce"]) {
      const page = await openPage({ reducedMotion });
      try {
        const motion = await page.evaluate(() => {
          const sync = document.getElementById("sync-status");
          sync.hidden = false;
          sync.classList.add("syncing");
          const icon = getComputedStyle(sync, "::before");
          const banner = document.createElement("article");
          banner.className = "notice notification-banner";
          document.getElementById("notices").append(banner);
          const slide = getComputedStyle(banner);
          return { name: icon.animationName, turns: icon.animationIterationCount, period: icon.animationDuration, slide: slide.transitionDuration };
        });
        if (reducedMotion === "reduce") {
          assert.equal(motion.name, "none");
          assert.equal(motion.slide, "0s");
        } else assert.deepEqual(motion, { name: "sync-turn", turns: "10", period: "1.5s", slide: "0.18s" });
      } finally {
        await page.done();
      }
    }
  });

  test("a notification of several lines shows each of them on its own line on the page", async () => {
    const page = await openPage({ hash: "#notifications" });
    try {
      await show(page, "notifications");
      const shown = await page.evaluate(() => {
        const title = document.querySelector(".notification-item.error .notification-summary strong");
        return { text: title.innerText, lines: Math.round(title.getBoundingClientRect().height / parseFloat(getComputedStyle(title).lineHeight)) };
      });
      assert.deepEqual(shown, { text: "No space left on device\nIncomplete rollback: profiles/alice-martin.json", lines: 2 });
    } finally {
      await page.done();
    }
  });

  test("the crash-report setting is a row of its checkbox and a round help button 8 px beside it, in the dialog's colours", async () => {
    for (const [colorScheme, palette] of [["light", LIGHT], ["dark", DARK]]) {
      const page = await openPage({ colorScheme });
      try {
        await page.click("#account-button");
        await page.waitForSelector("#account-dialog[open]");
        const shown = await page.evaluate(() => {
          const row = document.querySelector(".diagnostics-preference");
          const [label, help] = [row.querySelector("label"), row.querySelector(".diagnostics-help")];
          const [rowBox, labelBox, helpBox] = [row, label, help].map((element) => element.getBoundingClientRect());
          const style = getComputedStyle(help);
          return {
            margins: [getComputedStyle(row).marginTop, getComputedStyle(row).marginBottom],
            gap: Math.round(helpBox.left - labelBox.right),
            centred: Math.abs(helpBox.top + helpBox.height / 2 - (rowBox.top + rowBox.height / 2)) < 1,
            size: [helpBox.width, helpBox.height],
            round: style.borderRadius,
            look: [style.borderTopWidth, style.borderTopColor, style.backgroundColor, style.color, style.fontFamily === getComputedStyle(row).fontFamily, style.cursor],
          };
        });
        assert.deepEqual(shown, {
          margins: ["14px", "14px"],
          gap: 8,
          centred: true,
          size: [28, 28],
          round: "50%",
          look: ["1px", palette.line, "rgba(0, 0, 0, 0)", palette.ink, true, "pointer"],
        }, colorScheme);
      } finally {
        await page.done();
      }
    }
  });

  test("an empty monitor says so in the interface language", async () => {
    const french = await startDevserver({
      program: "uvo-fixture-devserver",
      env: { UVO_DATA_DIR: join(data.dir, "french"), LANG: "fr_FR.UTF-8", LC_ALL: "fr_FR.UTF-8", LANGUAGE: "" },
    });
    const context = await browser.newContext({ locale: "zh-CN" });
    try {
      const page = await context.newPage();
      await page.goto(`${french.url}#bluetooth`);
      await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
      await page.waitForSelector("#bluetooth-log");
      const shown = await page.evaluate(() => {
        const log = document.getElementById("bluetooth-log");
        return { lang: document.documentElement.lang, empty: log.childElementCount === 0, text: getComputedStyle(log, "::before").content };
      });
      assert.deepEqual(shown, { lang: "fr-FR", empty: true, text: '"[fr] No frames received."' });
    } finally {
      await context.close();
      await french.stop();
    }
  });
});

describe("accessibility and looks", () => {
  test("every page passes axe-core in both themes (colour contrast included)", async () => {
    for (const colorScheme of ["light", "dark"]) {
      for (const [width, height] of [[1180, 800], [400, 450]]) {
        const page = await openPage({ width, height, colorScheme });
        try {
          for (const name of PAGES) {
            await show(page, name);
            if (name === "bluetooth") await page.waitForTimeout(300);
            if (shots) await page.screenshot({ path: join(shots, `${name}-${colorScheme}-${width}.png`) });
            assert.deepEqual(await axeViolations(page), [], `${name}, ${colorScheme}, ${width}`);
          }
          const axeProblems = async (where) => assert.deepEqual(await axeViolations(page), [], `${where}, ${colorScheme}, ${width}`);
          await show(page, "measurements");
          await page.click('[data-action="measurement-display"][data-value="chart"]');
          await page.waitForSelector(".measurement-chart");
          if (shots) await page.screenshot({ path: join(shots, `chart-${colorScheme}-${width}.png`) });
          await axeProblems("chart");
          await page.click('[data-action="measurement-display"][data-value="table"]');
          await page.click(".reading-date");
          await page.waitForSelector(".measurement-details");
          if (shots) await page.screenshot({ path: join(shots, `details-${colorScheme}-${width}.png`) });
          await axeProblems("details");
          await show(page, "profiles");
          await page.click('[data-action="edit-profile"]');
          await page.waitForSelector("#editor-view:not([hidden]) form");
          if (shots) await page.screenshot({ path: join(shots, `profile-editor-${colorScheme}-${width}.png`) });
          assert.deepEqual(await axeViolations(page), [], `editor, ${colorScheme}`);
        } finally {
          await page.done();
        }
      }
    }
  });
});

// Last: the stored theme outlives the page and would steer the tests above.
describe("the theme toggle", () => {
  test("switches the whole page between light and dark", async () => {
    const page = await openPage({ colorScheme: "light" });
    try {
      for (const [theme, colours, colour] of [["dark", DARK, "#101827"], ["light", LIGHT, "#f5f7fa"]]) {
        await page.click("#theme-toggle");
        await page.waitForFunction((wanted) => document.documentElement.dataset.theme === wanted && !document.getElementById("theme-toggle").disabled, theme);
        const shown = await paint(page);
        assert.deepEqual([shown.page, shown.surface, shown.sidebar, shown.themeColour], [colours.page, colours.surface, SIDEBAR.sidebar, colour]);
      }
    } finally {
      await page.done();
    }
  });
});
