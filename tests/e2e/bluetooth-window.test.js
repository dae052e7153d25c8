// The Bluetooth status line in the program's real window under Xvfb, read from the screen's pixels
// (the status dot is green while listening, grey while Bluetooth is unavailable): a played adapter
// is switched off, stays off through two retries, and comes back. UVO_SCREENSHOTS=DIR keeps a
// picture of each change.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { launchChromium, startDevserver, startFramebufferXvfb, startProgram, tempDir, until, userEnvironment } from "./support.js";

const shots = process.env.UVO_SCREENSHOTS;
const LISTENING = "#61d4a4";
const UNAVAILABLE = "#8da5c2";
// Played from the first listening session on: the adapter goes off 1.5 s in and back on 10.5 s in.
// The failed session is retried 4 s after it ended, so at 5.5 s and 9.5 s (the adapter still off),
// and the retry at 13.5 s listens again.
const OFF_AT = 1500;
const BACK_AT = 13_500;
const script = [
  { adapter: "hci0", state: "on" },
  { wait: OFF_AT },
  { event: "adapterState", adapter: "hci0", state: "off" },
  { wait: 9000 },
  { event: "adapterState", adapter: "hci0", state: "on" },
];

// Where the status dot stands at the window's size: the same page laid out by Chromium.
async function dotCentre(dir) {
  const server = await startDevserver({ env: { UVO_DATA_DIR: join(dir, "layout-data") } });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1180, height: 800 } });
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    return await page.$eval("#status .status-dot", (dot) => {
      const box = dot.getBoundingClientRect();
      return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
    });
  } finally {
    await browser.close();
    await server.stop();
  }
}

describe("the Bluetooth status line in the program's window", () => {
  let home;
  let fb;
  let xvfb;
  let centre;

  before(async () => {
    home = tempDir();
    fb = tempDir("uvo-fb-");
    xvfb = await startFramebufferXvfb(fb.dir);
    centre = await dotCentre(home.dir);
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await xvfb?.stop();
    fb?.remove();
    home?.remove();
  });

  test("an adapter that goes and comes back shows at once; the retries in between leave the line alone", async () => {
    const replay = join(home.dir, "adapter.jsonl");
    writeFileSync(replay, script.map((line) => JSON.stringify(line)).join("\n"));
    const env = userEnvironment(home.dir, { DISPLAY: xvfb.display, UVO_BLE_REPLAY: replay });
    const program = startProgram({ env });
    const x11 = (tool, args) => execFileSync(tool, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
    try {
      await program.waitFor("command", "play_update", 30_000);
      const id = await until("the window", () => {
        try {
          return x11("xdotool", ["search", "--onlyvisible", "--name", "^úVO$"]).trim().split("\n")[0];
        } catch {
          return "";
        }
      });
      const geometry = x11("xdotool", ["getwindowgeometry", "--shell", id]);
      const [x, y] = ["X", "Y"].map((name) => Number(new RegExp(`^${name}=(\\d+)`, "m").exec(geometry)[1]));
      // The dot's column, searched upwards too: the restart button under the line lifts it.
      const dot = () => {
        for (let dy = -120; dy <= 40; dy += 1) {
          const colour = xvfb.pixel(x + centre[0], y + centre[1] + dy);
          if (colour === LISTENING || colour === UNAVAILABLE) return colour;
        }
        return null;
      };
      const shot = (name) => {
        if (shots) x11("scrot", ["-o", join(shots, `window-bluetooth-${name}.png`)]);
      };

      // The play clock starts when the first listening session subscribes, right after the page
      // asked for Bluetooth. From then on, the colour of the dot every 50 ms, as runs of one colour.
      const started = (await program.waitFor("command", "start_bluetooth")).ms;
      const runs = [];
      while (Date.now() - started < BACK_AT + 2500) {
        const colour = dot();
        if (colour && runs.at(-1)?.colour !== colour) {
          runs.push({ colour, at: Date.now() - started });
          shot(`${runs.length}-${colour === LISTENING ? "listening" : "unavailable"}`);
        }
        await sleep(50);
      }
      const summary = JSON.stringify(runs);
      assert.deepEqual(runs.map((run) => run.colour), [LISTENING, UNAVAILABLE, LISTENING], summary);
      // Each change shows within a moment of the status that brought it.
      for (const [run, due] of [[runs[1], OFF_AT], [runs[2], BACK_AT]]) {
        assert.ok(run.at >= due && run.at < due + 1000, `${run.colour} at ${run.at} ms, due at ${due} ms: ${summary}`);
      }
    } finally {
      await program.stop();
    }
  });
});
