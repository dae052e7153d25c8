// The long table of the measurements page in the program's window (WebKitGTK under Xvfb), narrow
// and at full width: Home and Ctrl+Home go to the top, End and Ctrl+End to the bottom (the last
// row in sight), PageUp and PageDown by a page, while the rows are still written and once they all
// are, with nothing clicked (the focus on the page's body) and after a click on a heading cell or
// on a row (its details opened and closed again). Where the view stands is read through the
// accessibility bus (the boxes of the view, of the page's heading and of the table), what is
// painted from Xvfb's frame buffer. UVO_SCREENSHOTS=DIR keeps a picture of the window after each
// key. (The same table in Chromium: long-history.test.js.)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { seedHistory } from "./seed.js";
import { serverInvoke, startDevserver, startFramebufferXvfb, startProgram, tempDir, until, userEnvironment } from "./support.js";

// Over a thousand rows: the table is written in many frames.
const DAYS = 1200;
const HEIGHT = 800;
const PAGE = "#f5f7fa";
// A button under the pointer.
const HOVER = "#edf3fd";
const EVEN_ROW = "#f9fbfe";
// The blue of the rows' dates, antialiased or not.
const isDateInk = (colour) => {
  const [red, , blue] = [1, 3, 5].map((at) => parseInt(colour.slice(at, at + 2), 16));
  return blue - red > 80;
};
const shots = process.env.UVO_SCREENSHOTS;

// Where each key takes the view from `top`, in a view that scrolls up to `max` by pages of `page`.
const moves = {
  Home: () => 0,
  "ctrl+Home": () => 0,
  End: (top, max) => max,
  "ctrl+End": (top, max) => max,
  Prior: (top, max, page) => Math.max(0, top - page),
  Next: (top, max, page) => Math.min(max, top + page),
};
// Once the table is whole: each key from where the one before left the view, so that each moves it.
const AFTER_BUILD = ["Home", "End", "Prior", "ctrl+Home", "Next", "ctrl+End"];

// By window width, the keys pressed while the rows are written, for each way the focus got where
// it is. With nothing clicked, into the table written as the program starts, once its first rows
// are painted; after a click on a heading cell, into the one written as the page opens again from
// the profiles, the click and the keys sent at once; after a click on a row, into the one written
// upwards from that row as its details close, the click on Back and the keys sent at once. The
// rows take many frames more. Each of those clicks is made where the pointer already is: the
// engine hands keys on to the page at once but holds a click back while a move before it is still
// being taken, so on a busy machine keys sent with a move and a click would come first, to the
// element the focus was on.
const widths = [
  { width: 1180, nothing: ["End"], heading: ["ctrl+End", "Prior"], row: ["ctrl+Home", "Next"] },
  { width: 400, nothing: ["ctrl+End"], heading: ["Next", "Next"], row: ["Home"] },
];

describe("the long table's keys in the program's window", () => {
  let xvfb;
  let fb;
  let home;
  let env;

  before(async () => {
    fb = tempDir("uvo-fb-");
    xvfb = await startFramebufferXvfb(fb.dir);
    home = tempDir("uvo-long-history-window-");
    // In English, whatever the machine's locale: the nodes are found by their names.
    env = userEnvironment(home.dir, { DISPLAY: xvfb.display, LANG: "en_US.UTF-8", LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "" });
    const server = await startDevserver({ env: { UVO_DATA_DIR: env.UVO_DATA_DIR } });
    try {
      await seedHistory(serverInvoke(server), { people: 1, days: DAYS });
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

  const x11 = (...args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });

  // The program's window at `width`, as it opens with the table being written: keys and clicks
  // (each list of them sent at once), the rows painted, and where its view stands.
  async function openWindow(width) {
    const program = startProgram({ env });
    await program.waitFor("command", "start_bluetooth");
    const id = x11("xdotool", "search", "--onlyvisible", "--name", "^úVO$").trim().split("\n")[0];
    const geometry = Object.fromEntries(x11("xdotool", "getwindowgeometry", "--shell", id).trim().split("\n").map((line) => line.split("=")));
    assert.equal(Number(geometry.WIDTH), width, "the window opens at the width it was left at");
    // The keyboard's focus on the window, with no click.
    x11("xdotool", "windowfocus", "--sync", id);
    const screen = () => {
      const at = xvfb.snapshot();
      return (x, y) => at.pixel(Number(geometry.X) + x, Number(geometry.Y) + y);
    };
    const clicks = (points) => points.flatMap(([x, y]) => ["mousemove", "--window", id, String(x), String(y), "click", "1"]);
    // The view's bottom shows rows (an even one among them), or only the page's background.
    const bottom = (test) => {
      const at = screen();
      return test(Array.from({ length: 90 }, (_, k) => at(Math.round(width / 2), HEIGHT - 1 - k)));
    };
    return {
      program,
      id,
      screen,
      // `press`: a click where the pointer is.
      send: ({ click = [], press = false, keys = [] }) =>
        x11("xdotool", ...clicks(click), ...(press ? ["click", "1"] : []), ...(keys.length ? ["key", "--delay", "20", ...keys] : [])),
      point: ([x, y]) => x11("xdotool", "mousemove", "--window", id, String(x), String(y)),
      rowsPainted: () => until("rows at the bottom of the view", () => bottom((column) => column.includes(EVEN_ROW)), 20_000, 20),
      nothingPainted: () => until("no rows at the bottom of the view", () => bottom((column) => column.every((colour) => colour === PAGE)), 20_000, 20),
    };
  }

  test("Home, End, PageUp and PageDown, with Ctrl or not, during the build and after it, with nothing clicked and after a click on a heading or a row", async () => {
    let window = null;
    try {
      for (const [round, { width, ...during }] of widths.entries()) {
        window = await openWindow(width);
        const { program, send } = window;
        // The view is padded by 12 px above and by 2vw (9 to 27 px) below.
        const paddingBottom = Math.min(27, Math.max(9, width * 0.02));
        const centre = (box) => [box.x + Math.round(box.width / 2), box.y + Math.round(box.height / 2)];

        // Where the view stands: how far it is scrolled (its heading scrolls first), how far it
        // can be, by how much a page key moves it; the boxes of the view and the table.
        async function seen() {
          const names = ["landmark:Measurements", "heading:Weigh-ins", "landmark:Weigh-ins", "push button:Profiles", "push button:Measurements"];
          const boxes = await program.extents(...names);
          const [view, heading, table, profiles, measurements] = names.map((name) => boxes?.[name]);
          if (!view || !heading || !table) return null;
          const scrolled = view.y + 12 - heading.y;
          const max = Math.round(table.y + table.height - view.y + scrolled + paddingBottom - view.height);
          return { scrolled, max, page: Math.trunc(view.height * 0.875), view, table, nav: { profiles, measurements } };
        }
        // The view at rest over the whole table: the same three times running (the first answer
        // comes once the page is done writing).
        let whole = null;
        const rested = () => {
          const last = [];
          return until("the view at rest with every row", async () => {
            const now = await seen();
            last.push(JSON.stringify(now));
            const same = now && last.length >= 3 && last.slice(-3).every((text) => text === last.at(-1)) && (whole === null || now.table.height === whole);
            return same ? now : null;
          }, 60_000, 100);
        };

        let from = 0;
        let shot = 0;
        // The view where the keys take it from `from`; at the bottom, the table's last row in sight
        // and painted, and under it the view's padding (past the focused table's outline).
        async function landed(keys, name) {
          const now = await rested();
          const expected = keys.reduce((top, key) => moves[key](top, now.max, now.page), from);
          const label = `${width} px, ${name}, ${keys.join(" ")}`;
          if (shots) x11("scrot", "-o", join(shots, `window-keys-${width}-${String(shot++).padStart(2, "0")}-${name.replaceAll(/[ ,]+/g, "-")}-${keys.join("-")}.png`));
          assert.ok(Math.abs(now.scrolled - expected) <= 1, `${label}: at ${now.scrolled} px, not ${expected} (${JSON.stringify(now)})`);
          if (expected === now.max) {
            const end = now.table.y + now.table.height;
            const at = window.screen();
            const band = Array.from({ length: 24 * 160 }, (_, k) => at(now.table.x + 8 + (k % 160), end - 32 + Math.trunc(k / 160)));
            assert.ok(end <= now.view.y + now.view.height, `${label}: the last row in sight`);
            assert.ok(band.some(isDateInk), `${label}: the last row's date painted`);
            assert.equal(at(now.table.x + Math.round(now.table.width / 2), now.view.y + now.view.height - 1), PAGE, `${label}: the view's padding under it`);
          }
          from = now.scrolled;
          return now;
        }
        async function afterBuild(name) {
          for (const key of AFTER_BUILD) {
            send({ keys: [key] });
            await landed([key], `${name}, after the build`);
          }
        }

        // Nothing clicked: the table written as the program starts.
        await window.rowsPainted();
        send({ keys: during.nothing });
        whole = (await landed(during.nothing, "nothing clicked, during the build")).table.height;
        await afterBuild("nothing clicked");

        // The page opened again from the profiles, a heading cell clicked and the keys pressed
        // while its rows are written. The page opens again by a press through the accessibility bus,
        // the pointer waiting over the heading cell.
        send({ keys: ["Home"] });
        const atTop = await landed(["Home"], "before the heading");
        send({ click: [centre(atTop.nav.profiles)] });
        await window.nothingPainted();
        window.point([atTop.table.x + 40, atTop.table.y + 20]);
        assert.ok((await program.extents("press:push button:Measurements"))?.["press:push button:Measurements"], "the Measurements button pressed");
        await window.rowsPainted();
        from = 0;
        send({ press: true, keys: during.heading });
        await landed(during.heading, "a heading clicked, during the build");
        await afterBuild("a heading clicked");

        // A row in the middle of the view opened and closed again: the table is written upwards
        // from it, at the scroll it had, the keys pressed at once.
        send({ keys: ["Prior"] });
        const beforeRow = await landed(["Prior"], "before the row");
        send({ click: [[beforeRow.table.x + 60, beforeRow.view.y + Math.round(beforeRow.view.height / 2)]] });
        const back = await until("the details' Back button", async () => (await program.extents("push button:Go back"))?.["push button:Go back"]);
        window.point(centre(back));
        await until("the Back button under the pointer", () => window.screen()(back.x + 4, back.y + Math.round(back.height / 2)) === HOVER, 20_000, 20);
        send({ press: true, keys: during.row });
        await landed(during.row, "a row clicked, during the build");
        await afterBuild("a row clicked");

        // The next width, kept for the next start.
        const next = widths[round + 1];
        if (next) {
          x11("xdotool", "windowsize", "--sync", window.id, String(next.width), String(HEIGHT));
          await until("the window's size kept", () => program.traces.some((t) => t.kind === "window-placement" && t.detail.startsWith("saved") && t.detail.includes(`"width":${next.width}`)), 10_000);
        }
        await program.stop();
        window = null;
      }
    } finally {
      await window?.program.stop();
    }
  });
});
