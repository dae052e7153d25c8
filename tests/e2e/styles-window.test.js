// The program's real window (WebKitGTK) under Xvfb, on a lived-in dataset: the update flow asks once
// at start and again when the window gains focus, shows nothing while no update exists, every page
// is drawn in the light and the dark theme, a narrow window shows a chart from its top, a
// tooltip does not come back over the dialog its click opened, and the table's focus ring shows
// whole when the keyboard brings the table into the view. The screen's pixels are read from
// Xvfb's own frame buffer file, what is in sight from the accessible tree.
// UVO_SCREENSHOTS=DIR keeps a picture of every page in both themes, of the narrow chart and of the
// dialog (with scrot).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { accessibleNodes, launchChromium, repoRoot, restedExtents, serverInvoke, startDevserver, startFramebufferXvfb, startProgram, tempDir, until, userEnvironment } from "./support.js";
import { seedDataset } from "./seed.js";

const shots = process.env.UVO_SCREENSHOTS;
const WIDTH = 1180;
const HEIGHT = 800;
// The banner's and the toolbar's colours in the light and the dark theme (the theme test leaves the
// window dark for the tests after it).
const BANNERS = ["#eff5ff", "#1c3050"];
const TOOLBARS = ["#ffffff", "#182437"];
// The background of GTK's tooltips.
const TOOLTIP = "#000000";
// The focus ring's colour, in both themes.
const FOCUS = "#4d87ff";
// What a window's start, and what follows it, is waited for at most: a busy machine is slow.
const START_MS = 90_000;

// Where the controls stand at the window's size: the same page and stylesheet laid out by Chromium.
async function controlCentres(url) {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
    await page.goto(url);
    await page.waitForSelector("html[data-ready=true]");
    return await page.evaluate(() => {
      const centre = (selector) => {
        const box = document.querySelector(selector).getBoundingClientRect();
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
      };
      return {
        measurements: centre('[data-page="measurements"]'),
        profiles: centre('[data-page="profiles"]'),
        devices: centre('[data-page="devices"]'),
        notifications: centre("#notifications-icon"),
        bluetooth: centre("#status .status-text"),
        theme: centre("#theme-toggle"),
        account: centre("#account-button"),
      };
    });
  } finally {
    await browser.close();
  }
}

describe("the program's window, styled", () => {
  let xvfb;
  let home;
  let fb;
  let env;
  let centres;

  before(async () => {
    home = tempDir();
    fb = tempDir("uvo-fb-");
    xvfb = await startFramebufferXvfb(fb.dir);
    // A played weighing keeps Bluetooth listening, so the status line leads to the monitor.
    env = userEnvironment(home.dir, { DISPLAY: xvfb.display, UVO_BLE_REPLAY: join(repoRoot, "tests/fixtures/ble_weighing.jsonl") });
    const server = await startDevserver({ env: { UVO_DATA_DIR: env.UVO_DATA_DIR, UVO_BLE_REPLAY: env.UVO_BLE_REPLAY } });
    try {
      await seedDataset(serverInvoke(server));
      centres = await controlCentres(server.url);
    } finally {
      await server.stop();
    }
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await xvfb?.stop();
    home?.remove();
    fb?.remove();
  });

  const x11 = (program, args) => execFileSync(program, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });

  async function openWindow() {
    const program = startProgram({ env });
    // A busy machine starts the window slowly: the waits on the start go by what the program reports.
    await program.waitFor("command", "start_bluetooth", START_MS);
    const id = x11("xdotool", ["search", "--onlyvisible", "--name", "^úVO$"]).trim().split("\n")[0];
    const geometry = x11("xdotool", ["getwindowgeometry", "--shell", id]);
    const [x, y] = ["X", "Y"].map((name) => Number(new RegExp(`^${name}=(\\d+)`, "m").exec(geometry)[1]));
    const at = (left, top) => xvfb.pixel(x + left, y + top);
    // The played weighing is announced by a banner above the toolbar for 3 s: the checks begin
    // once it has come and gone. The banner follows the weigh-in's save, however long the replay
    // and the save took.
    await program.waitFor("answer", "save_session", START_MS);
    await until("the played weigh-in's banner", () => BANNERS.includes(at(700, 3)), START_MS, 50);
    await until("the banner to leave", () => TOOLBARS.includes(at(700, 3)), START_MS, 50);
    return { program, id, x, y, at, click: ([left, top]) => x11("xdotool", ["mousemove", "--window", id, String(left), String(top), "click", "1"]) };
  }

  // Whether a node of the window's accessible tree that `match` picks is in sight.
  async function inSight(program, match) {
    const node = accessibleNodes(await program.accessible()).find(match);
    assert.ok(node, "no such node in the window");
    return node.states.includes("showing");
  }

  const updateCalls = (program) => program.traces.filter((t) => t.kind === "command" && t.detail === "play_update").length;

  // Waits until `check` holds or START_MS have passed; the assertions after it tell what is wrong.
  const settled = (check) => until("the window to settle", check, START_MS, 50).catch(() => false);

  const rested = (program, names) => restedExtents(program, names, START_MS);

  test("one update request at start and one when the window gains focus; while unavailable nothing shows and nothing polls", async () => {
    const window = await openWindow();
    try {
      await window.program.waitFor("command", "play_update");
      await sleep(1500);
      assert.equal(updateCalls(window.program), 1);
      // Away to the root window and back, so the window gains focus whatever it had.
      const root = /Window id: (0x[0-9a-f]+)/.exec(x11("xwininfo", ["-root"]))[1];
      x11("xdotool", ["windowfocus", "--sync", root]);
      await sleep(300);
      x11("xdotool", ["windowfocus", "--sync", window.id]);
      await settled(() => updateCalls(window.program) >= 2);
      assert.equal(updateCalls(window.program), 2);
      // No poll follows an "unavailable" answer.
      await sleep(2500);
      assert.equal(updateCalls(window.program), 2);
      // The toolbar is the workspace's first row (no banner above it) and no dialog dims the window.
      assert.equal(window.at(700, 3), "#ffffff");
      assert.equal(window.at(5, HEIGHT - 5), "#121f33");
      assert.equal(window.at(222, HEIGHT - 8), "#f5f7fa");
    } finally {
      await window.program.stop();
    }
  });

  test("every page in light and dark, the toggle switching the window's palette but not the sidebar's", async () => {
    const window = await openWindow();
    try {
      for (const [theme, page, surface] of [["light", "#f5f7fa", "#ffffff"], ["dark", "#101827", "#182437"]]) {
        if (theme === "dark") {
          window.click(centres.theme);
          await settled(() => window.at(700, 3) === surface);
        }
        for (const name of ["measurements", "profiles", "devices", "notifications", "bluetooth"]) {
          window.click(centres[name]);
          await settled(() => window.at(700, 3) === surface && window.at(222, HEIGHT - 8) === page);
          if (shots) x11("scrot", ["-o", join(shots, `window-${name}-${theme}.png`)]);
          assert.equal(window.at(5, HEIGHT - 5), "#121f33", `${name}, ${theme}`);
          assert.deepEqual([window.at(700, 3), window.at(222, HEIGHT - 8)], [surface, page], `${name}, ${theme}`);
        }
      }
    } finally {
      await window.program.stop();
    }
  });

  test("in a narrow window, the chart chosen from the table shows from its top", async () => {
    const window = await openWindow();
    try {
      x11("xdotool", ["windowsize", "--sync", window.id, "400", "700"]);
      await rested(window.program, ["toggle button:Chart"]);
      await until("the chart", () => window.program.accessible("Chart"));
      await until("the chart's heading", () => inSight(window.program, (node) => node.role === "heading" && node.name === "Weigh-in trends"), START_MS, 200);
      await rested(window.program, ["heading:Weigh-in trends"]);
      if (shots) x11("scrot", ["-o", join(shots, "window-narrow-chart.png")]);
      // Taller than the view there, the chart cannot show whole: its heading and controls come first.
      assert.equal(await inSight(window.program, (node) => node.role === "heading" && node.name.startsWith("Weigh-ins")), false);
    } finally {
      // The window keeps its size for the next start.
      x11("xdotool", ["windowsize", "--sync", window.id, String(WIDTH), String(HEIGHT)]);
      const saved = () => window.program.traces.findLast((record) => record.kind === "window-placement")?.detail ?? "";
      await until("the size saved", () => saved().startsWith("saved") && saved().includes(`"width":${WIDTH}`), START_MS);
      await window.program.stop();
    }
  });

  test("a button's tooltip does not come over the dialog that its click opened", async () => {
    const window = await openWindow();
    try {
      // Pointed at and clicked at once, as a tap does: the tooltip of the hover would come after the click.
      window.click(centres.account);
      await sleep(1500);
      if (shots) x11("scrot", ["-o", join(shots, "window-dialog-after-a-click.png")]);
      // GTK puts a tooltip below the pointer; the cursor that Xvfb draws in its frame buffer stops above this.
      const [left, top] = centres.account;
      const screen = xvfb.snapshot();
      let covered = 0;
      for (let y = top + 26; y < top + 56; y += 2) {
        for (let x = left - 50; x < left + 60; x += 4) if (screen.pixel(window.x + x, window.y + y) === TOOLTIP) covered += 1;
      }
      assert.equal(covered, 0);
    } finally {
      await window.program.stop();
    }
  });

  test("Tab onto the table brings it into the view with its focus ring whole below the toolbar, narrow and wide, dark and light", async () => {
    const window = await openWindow();
    const names = ["toggle button:Table", "landmark:Weigh-ins", "landmark:Measurements"];
    const boxes = () => rested(window.program, names);
    try {
      for (const [theme, toolbar] of [["dark", TOOLBARS[1]], ["light", TOOLBARS[0]]]) {
        if (window.at(700, 3) !== toolbar) {
          x11("xdotool", ["windowsize", "--sync", window.id, String(WIDTH), String(HEIGHT)]);
          await rested(window.program, ["toggle button:Table"]);
          window.click(centres.theme);
          await until(`the ${theme} theme`, () => window.at(700, 3) === toolbar, START_MS, 50);
        }
        for (const width of [WIDTH, 400]) {
          x11("xdotool", ["windowsize", "--sync", window.id, String(width), String(HEIGHT)]);
          // The table shown (the chart test left the chart), the view at its top with the table below
          // the fold, and the keyboard's walk begun from the display switch.
          const toggle = (await rested(window.program, ["toggle button:Table"]))["toggle button:Table"];
          window.click([toggle.x + Math.round(toggle.width / 2), toggle.y + Math.round(toggle.height / 2)]);
          const start = await boxes();
          assert.ok(start["landmark:Weigh-ins"].y > start["landmark:Measurements"].y, `${theme}, ${width} px: the table's top in sight`);
          // One Tab at a time, each judged once the window rests.
          let seen = start;
          for (let presses = 0; presses < 4 && seen["landmark:Weigh-ins"].y === start["landmark:Weigh-ins"].y; presses += 1) {
            x11("xdotool", ["key", "Tab"]);
            seen = await boxes();
          }
          if (shots) x11("scrot", ["-o", join(shots, `window-table-focus-${theme}-${width}.png`)]);
          const table = seen["landmark:Weigh-ins"];
          const view = seen["landmark:Measurements"];
          assert.ok(table.y < start["landmark:Weigh-ins"].y, `${theme}, ${width} px: the table brought up to the top of the view`);
          // The ring: 3 px wide, 2 px outside the table, above its top edge and in the view.
          assert.ok(table.y - 5 >= view.y, `${theme}, ${width} px: the ring's top at ${table.y - 5}, the view's at ${view.y}`);
          const screen = xvfb.snapshot();
          for (const left of [40, Math.round(table.width / 2), table.width - 40]) {
            const ring = [5, 4, 3].map((above) => screen.pixel(window.x + table.x + left, window.y + table.y - above));
            assert.deepEqual(ring, [FOCUS, FOCUS, FOCUS], `${theme}, ${width} px: the ring at ${left} px`);
          }
          // Back to the top of the view for the next width.
          x11("xdotool", ["key", "Home"]);
          await boxes();
        }
      }
    } finally {
      x11("xdotool", ["windowsize", "--sync", window.id, String(WIDTH), String(HEIGHT)]);
      await window.program.stop();
    }
  });
});
