// The chart in the program's window (WebKitGTK under Xvfb) on two years of daily weigh-ins, narrow
// and at full width: each of its controls, clicked, and a range dragged on its plot leave the view where
// it was, the control clicked still under the pointer; leaving full screen, by its button or by
// Escape, puts the view back where it was; and started again on the chart, the window shows it where
// a click does, its dates in sight. Where things stand is read through the accessibility bus.
// UVO_SCREENSHOTS=DIR keeps a picture of the window after each click.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { seedHistory } from "./seed.js";
import { restedExtents as rested, serverInvoke, startDevserver, startFramebufferXvfb, startProgram, startWindowManager, startXvfb, tempDir, until, userEnvironment } from "./support.js";

const HEIGHT = 800;
const HEADING = "heading:Weigh-in trends";
const CHART = "landmark:Weigh-in trends";
// In an order where each click changes something: the chart opens in the trend of all time.
const CONTROLS = ["Raw", "Trend", "30 days", "90 days", "1 year", "All time", "BMI (kg/m²)", "Weight (kg)"].map((name) => `toggle button:${name}`);
const shots = process.env.UVO_SCREENSHOTS;

// Long enough for every period to differ from the next; the points of a raw chart of ten years
// would keep the window's accessibility bus busy for seconds at each read.
async function seedChartHistory() {
  const seeded = tempDir("uvo-chart-window-");
  const server = await startDevserver({ env: { UVO_DATA_DIR: seeded.dir } });
  try {
    await seedHistory(serverInvoke(server), { people: 1, days: 730 });
  } finally {
    await server.stop();
  }
  return seeded;
}

const centre = (box) => [box.x + Math.round(box.width / 2), box.y + Math.round(box.height / 2)];

describe("the chart's controls in the program's window", () => {
  let xvfb;
  let fb;
  let seeded;

  before(async () => {
    fb = tempDir("uvo-fb-");
    xvfb = await startFramebufferXvfb(fb.dir);
    seeded = await seedChartHistory();
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await xvfb?.stop();
    seeded?.remove();
    fb?.remove();
  });

  const x11 = (...args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });

  for (const width of [400, 1180]) {
    test(`at ${width} px, every control and a dragged range keep the chart where it stood`, async () => {
      // Each width on the history as seeded: the chart shown for the first time, in its trend of all time.
      const home = tempDir("uvo-chart-window-");
      // In English, whatever the machine's locale: the nodes are found by their names.
      const env = userEnvironment(home.dir, { DISPLAY: xvfb.display, LANG: "en_US.UTF-8", LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "" });
      cpSync(seeded.dir, env.UVO_DATA_DIR, { recursive: true });
      const program = startProgram({ env });
      try {
        await program.waitFor("command", "start_bluetooth");
        const id = x11("xdotool", "search", "--onlyvisible", "--name", "^úVO$").trim().split("\n")[0];
        x11("xdotool", "windowsize", "--sync", id, String(width), String(HEIGHT));
        const saves = () => program.traces.filter((t) => t.kind === "command" && t.detail === "save_session").length;
        const rest = (names) => rested(program, names);
        // Each click saves the chart's options; the view is judged once that is done and the page rests.
        async function acted(label, send, names) {
          const count = saves();
          send();
          await until(`${label} saved`, () => saves() > count, 60_000, 50);
          const boxes = await rest(names);
          if (shots) x11("scrot", "-o", join(shots, `window-chart-${width}-${label.replaceAll(/[^a-z0-9]+/gi, "-")}.png`));
          return boxes;
        }
        const click = (box) => () => x11("xdotool", "mousemove", "--window", id, ...centre(box).map(String), "click", "1");

        const display = (await rest(["toggle button:Chart"]))["toggle button:Chart"];
        const opened = await acted("the chart shown", click(display), [HEADING, "toggle button:Chart"]);
        // Narrow, the chart does not fit below what is above it: the view is scrolled down to it.
        if (width === 400) assert.ok(opened["toggle button:Chart"].y < display.y - 100, "the view scrolled to the chart");

        for (const control of CONTROLS) {
          const seen = await rest([HEADING, control]);
          const now = await acted(control, click(seen[control]), [HEADING, control]);
          assert.ok(Math.abs(now[HEADING].y - seen[HEADING].y) <= 1, `${control}: the heading moved from ${seen[HEADING].y} to ${now[HEADING].y}`);
          // The heading's controls are centred beside its title, whose line of change follows the period.
          const [x, y] = centre(seen[control]);
          const box = now[control];
          assert.ok(x >= box.x && x < box.x + box.width && y >= box.y && y < box.y + box.height, `${control}: no longer under the pointer (${JSON.stringify(box)})`);
        }

        // A range dragged across the plot, between the legend and the dates.
        async function dragged(label) {
          const seen = await rest([HEADING, CHART]);
          const chart = seen[CHART];
          const y = String(chart.y + chart.height - 110);
          const xs = [0.85, 0.75, 0.65, 0.55, 0.45].map((share) => String(chart.x + Math.round(chart.width * share)));
          const drag = () => x11("xdotool", "mousemove", "--window", id, xs[0], y, "mousedown", "1", ...xs.slice(1).flatMap((x) => ["mousemove", "--window", id, x, y]), "mouseup", "1");
          const now = await acted(label, drag, [HEADING, CHART]);
          assert.ok(Math.abs(now[HEADING].y - seen[HEADING].y) <= 1, `${label}: the heading moved from ${seen[HEADING].y} to ${now[HEADING].y}`);
        }
        await dragged("a range dragged");

        if (width === 400) {
          // Lower, the chart is taller than the view: wheeled to its bottom, a range dragged there.
          x11("xdotool", "windowsize", "--sync", id, String(width), "640");
          const view = (await rest(["landmark:Measurements"]))["landmark:Measurements"];
          x11("xdotool", "mousemove", "--window", id, ...centre(view).map(String), "click", "--repeat", "12", "--delay", "30", "5");
          const bottom = await rest([CHART, "landmark:Measurements"]);
          assert.ok(bottom[CHART].y + bottom[CHART].height < view.y + view.height && bottom[CHART].y < view.y, "the view wheeled to the chart's bottom");
          await dragged("a range dragged at the bottom of a taller chart");
        }
      } finally {
        await program.stop();
        home.remove();
      }
    });
  }
});

// Under a window manager, as people have it: full screen is the whole screen, and the window comes
// back to its size after the page has left full screen.
describe("the chart's place after full screen and at a start, in the program's window", () => {
  let xvfb;
  let openbox;
  let seeded;

  before(async () => {
    xvfb = await startXvfb();
    openbox = await startWindowManager(xvfb.display);
    seeded = await seedChartHistory();
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await openbox?.stop();
    await xvfb?.stop();
    seeded?.remove();
  });

  const x11 = (...args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
  const picture = (name) => shots && x11("scrot", "-o", "-u", join(shots, `window-chart-${name}.png`));
  const geometry = (id) => x11("xdotool", "getwindowgeometry", id).match(/Geometry: (\d+x\d+)/)[1];
  const RESTART = "push button:Restart Bluetooth";

  // The program on a copy of the seeded history, its window `width` × HEIGHT, the chart shown by a
  // click; answers the program, its window and the boxes of the chart's heading, the chart and the view.
  async function chartShown(width) {
    const home = tempDir("uvo-chart-place-");
    const env = userEnvironment(home.dir, { DISPLAY: xvfb.display, LANG: "en_US.UTF-8", LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "" });
    cpSync(seeded.dir, env.UVO_DATA_DIR, { recursive: true });
    const program = startProgram({ env });
    await program.waitFor("command", "start_bluetooth", 60_000);
    const id = await until("the window", () => x11("xdotool", "search", "--onlyvisible", "--name", "^úVO$").trim().split("\n")[0]);
    x11("xdotool", "windowsize", "--sync", id, String(width), String(HEIGHT));
    // With the Bluetooth status shown, which takes a row of its own in a narrow window.
    const display = (await rested(program, ["toggle button:Chart", RESTART]))["toggle button:Chart"];
    x11("xdotool", "mousemove", "--window", id, ...centre(display).map(String), "click", "1");
    const shown = await rested(program, [HEADING, CHART, "landmark:Measurements"]);
    picture(`${width}-shown-by-a-click`);
    return { home, env, program, id, shown };
  }

  for (const width of [400, 700, 1180]) {
    test(`at ${width} px, leaving full screen by its button or by Escape puts the view back where it was`, async () => {
      const { home, program, id, shown } = await chartShown(width);
      try {
        const windowed = geometry(id);
        let before = shown;
        for (const way of ["button", "Escape"]) {
          const full = (await rested(program, ["toggle button:Full screen"]))["toggle button:Full screen"];
          x11("xdotool", "mousemove", "--window", id, ...centre(full).map(String), "click", "1");
          const exit = (await rested(program, ["toggle button:Exit full screen", HEADING]))["toggle button:Exit full screen"];
          assert.notEqual(geometry(id), windowed, "the window went full screen");
          picture(`${width}-full-screen`);
          if (way === "button") x11("xdotool", "mousemove", "--window", id, ...centre(exit).map(String), "click", "1");
          else x11("xdotool", "key", "Escape");
          const after = await until("the window back to its size", async () => (geometry(id) === windowed ? rested(program, [HEADING, "toggle button:Full screen"]) : null), 60_000);
          picture(`${width}-left-full-screen-by-${way}`);
          assert.ok(Math.abs(after[HEADING].y - before[HEADING].y) <= 1, `left by ${way}: the heading moved from ${before[HEADING].y} to ${after[HEADING].y}`);
          before = after;
        }
      } finally {
        await program.stop();
        home.remove();
      }
    });
  }

  for (const width of [400, 700]) {
    test(`at ${width} px, started again on the chart, the window shows it where a click does, its dates in sight`, async () => {
      const first = await chartShown(width);
      let program = first.program;
      try {
        await program.stop();
        // The window comes back at its saved size, on the chart.
        program = startProgram({ env: first.env });
        await program.waitFor("command", "start_bluetooth", 60_000);
        const again = await rested(program, [HEADING, CHART, "landmark:Measurements", RESTART]);
        picture(`${width}-started-on-the-chart`);
        assert.ok(Math.abs(again[HEADING].y - first.shown[HEADING].y) <= 1, `the heading at ${again[HEADING].y}, at ${first.shown[HEADING].y} when a click shows it`);
        const view = again["landmark:Measurements"];
        const chart = again[CHART];
        assert.ok(chart.y + chart.height <= view.y + view.height, `the chart ends at ${chart.y + chart.height}, below the view's bottom at ${view.y + view.height}`);
      } finally {
        await program.stop();
        first.home.remove();
      }
    });
  }
});
