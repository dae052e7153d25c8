// The weigh-ins table of a ten-year history (3,650 weigh-ins) in the program's real window under
// Xvfb, where the table is wider than its panel: at 400 px, and at full width with every column
// ticked. Far down the table, past the 65,504 px at which the window's compositor stops clipping a
// scroller with rounded corners, the rows still show their text under the pinned heading, and the
// table still scrolls sideways; all read from the screen's pixels. UVO_SCREENSHOTS=DIR keeps a
// picture of each place.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { cpuTicks, processTree } from "../../bench/process-tree.mjs";
import { defaultColumnOrder } from "../../ui/measurements-view.js";
import { serverInvoke, startDevserver, startFramebufferXvfb, startProgram, tempDir, userEnvironment } from "./support.js";
import { seedHistory } from "./seed.js";

const shots = process.env.UVO_SCREENSHOTS;
const DAYS = 3650;
const HEIGHT = 800;
const PAGE = "#f5f7fa";
const HEADING = "#f0f4fa";
// Taller than any row, whose text may stand on its first line only.
const BAND = 66;

// The window and its web view at rest: the table is whole once the page has stopped writing it.
async function atRest(pid) {
  const ticks = () => processTree(pid).reduce((sum, { pid: each }) => sum + cpuTicks(each), 0);
  let quiet = 0;
  let last = ticks();
  while (quiet < 2) {
    await sleep(1000);
    const now = ticks();
    quiet = now - last <= 3 ? quiet + 1 : 0;
    last = now;
  }
}

// Text is dark ink or link blue; every background and border of the table is light.
const ink = (colour) => {
  const [r, g, b] = [1, 3, 5].map((at) => parseInt(colour.slice(at, at + 2), 16));
  return r + g + b < 3 * 140;
};

describe("a long table wider than its panel, in the program's window", () => {
  let xvfb;
  let fb;
  let work;
  const folders = {};

  before(async () => {
    fb = tempDir("uvo-fb-");
    work = tempDir("uvo-long-table-");
    xvfb = await startFramebufferXvfb(fb.dir);
    folders.default = join(work.dir, "default");
    folders.all = join(work.dir, "all");
    const server = await startDevserver({ env: { UVO_DATA_DIR: folders.all } });
    try {
      const session = await seedHistory(serverInvoke(server), { people: 1, days: DAYS });
      cpSync(folders.all, folders.default, { recursive: true });
      const { selectedProfile } = await session.load();
      for (const column of defaultColumnOrder.slice(2)) await session.setColumnPreference(selectedProfile, column, "columns", true);
    } finally {
      await server.stop();
    }
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await xvfb?.stop();
    fb?.remove();
    work?.remove();
  });

  const x11 = (program, args) => execFileSync(program, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });

  for (const { name, width, columns } of [
    { name: "400 px wide", width: 400, columns: "default" },
    { name: "full width, every column ticked", width: 1180, columns: "all" },
  ]) {
    test(`${name}: the bottom and the middle of the table show their rows`, { timeout: 240_000 }, async () => {
      const home = tempDir();
      const env = userEnvironment(home.dir, { DISPLAY: xvfb.display });
      cpSync(folders[columns], env.UVO_DATA_DIR, { recursive: true });
      const program = startProgram({ env });
      try {
        await program.waitFor("command", "start_bluetooth", 30_000);
        const id = x11("xdotool", ["search", "--onlyvisible", "--name", "^úVO$"]).trim().split("\n")[0];
        x11("xdotool", ["windowsize", "--sync", id, String(width), String(HEIGHT)]);
        const geometry = x11("xdotool", ["getwindowgeometry", "--shell", id]);
        const [x0, y0] = ["X", "Y"].map((axis) => Number(new RegExp(`^${axis}=(\\d+)`, "m").exec(geometry)[1]));
        await atRest(program.child.pid);

        // The panel's sides, as the styles lay them out: the sidebar is a column above 720 px.
        const padding = Math.min(27, Math.max(9, 0.02 * width));
        const left = Math.ceil((width > 720 ? 214 : 0) + padding) + 2;
        const right = Math.floor(width - padding) - 2;
        const wheel = (button, times) => {
          x11("xdotool", ["mousemove", "--window", id, String(Math.round((left + right) / 2)), String(HEIGHT - 200)]);
          x11("xdotool", ["click", "--repeat", String(times), "--delay", "1", String(button)]);
        };
        // What the window shows of the table: its heading pinned to the view's top, then rows down
        // to the panel's bottom (at the bottom of the table, its edge is in sight), every band of
        // the height of a row or two with its text.
        async function look(place, { bottomInSight = false } = {}) {
          await sleep(1500);
          if (shots) x11("scrot", ["-o", join(shots, `long-table-${width}-${place}.png`)]);
          const screen = xvfb.snapshot();
          const line = (y, test) => {
            let count = 0;
            for (let x = left; x < right; x += 2) if (test(screen.pixel(x0 + x, y0 + y))) count += 1;
            return count / Math.ceil((right - left) / 2);
          };
          let top = 0;
          while (top < HEIGHT && line(top, (colour) => colour === HEADING) < 0.2) top += 1;
          let heading = top;
          while (heading < HEIGHT && line(heading, (colour) => colour === HEADING) >= 0.2) heading += 1;
          let bottom = HEIGHT - 1;
          while (bottom > heading && line(bottom, (colour) => colour === PAGE) >= 0.5) bottom -= 1;
          assert.ok(heading - top >= 30 && bottom - heading > 300, `${place}: a pinned heading (${top} to ${heading}) above the rows (to ${bottom})`);
          if (bottomInSight) assert.ok(bottom < HEIGHT - 5, `${place}: the panel's bottom edge in sight (${bottom})`);
          const bands = [];
          for (let y = heading + 1; y + BAND < bottom - 14; y += BAND) {
            let found = 0;
            for (let dy = 0; dy < BAND; dy += 2) found += line(y + dy, ink);
            bands.push(Math.round(found * 100));
          }
          assert.ok(bands.every((share) => share > 0), `${place}: text in every band of rows, found ${bands.join(", ")}`);
        }

        // Down to the bottom of the table, then back up by about 60,000 px: both lie past 65,504 px.
        wheel(5, 4000);
        await look("bottom", { bottomInSight: true });
        wheel(4, 700);
        await look("middle");
        // Sideways, the rows still show: other columns come into sight.
        x11("xdotool", ["click", "--repeat", "20", "--delay", "1", "7"]);
        await look("middle-aside");
      } finally {
        await program.stop();
        home.remove();
      }
    });
  }
});
