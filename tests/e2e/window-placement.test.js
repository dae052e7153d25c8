// The main window's saved placement under a real window manager (openbox on Xvfb).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { startProgram, startWindowManager, startXvfb, tempDir, until, userEnvironment } from "./support.js";

describe("the main window's placement", () => {
  let xvfb;
  let openbox;
  let home;
  let env;

  const x11 = (program, args) =>
    execFileSync(program, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
  const xdotool = (...args) => x11("xdotool", args).trim();

  const dataDir = () => join(home.dir, "uvo-data");
  const record = () => JSON.parse(readFileSync(join(dataDir(), "installation.json"), "utf8"));
  const fileStamp = () => {
    const s = statSync(join(dataDir(), "installation.json"));
    return `${s.ino}:${s.mtimeMs}`;
  };

  // The trace records of the placement: "restored {...}" and "saved {...}".
  const placements = (program, kind) =>
    program.traces
      .filter((t) => t.kind === "window-placement" && t.detail.startsWith(`${kind} `))
      .map((t) => ({ ms: t.ms, value: JSON.parse(t.detail.slice(kind.length + 1)) }));

  const decided = (program, detail) =>
    program.traces.some((t) => t.kind === "window-placement" && t.detail === detail);

  // Starts the program and answers it once its window is mapped and no save is pending.
  async function open() {
    const program = startProgram({ env });
    await until("the restore", () => placements(program, "restored").length > 0);
    const id = await until("the window", () => {
      try {
        return xdotool("search", "--onlyvisible", "--name", "^úVO$").split("\n")[0];
      } catch {
        return "";
      }
    });
    await settle(program);
    return { program, id };
  }

  async function settle(program) {
    let count = -1;
    while (placements(program, "saved").length !== count) {
      count = placements(program, "saved").length;
      await sleep(400);
    }
  }

  async function close({ program, id }) {
    xdotool("windowactivate", "--sync", id);
    xdotool("key", "alt+F4"); // openbox turns it into a close request
    // An unreferenced timer, so that a prompt exit leaves nothing holding the test process.
    const end = await Promise.race([program.exited, sleep(10_000, null, { ref: false })]);
    if (!end) await program.stop();
  }

  function geometry(id) {
    const out = xdotool("getwindowgeometry", id);
    const [, x, y] = out.match(/Position: (-?\d+),(-?\d+)/);
    const [, w, h] = out.match(/Geometry: (\d+)x(\d+)/);
    return { x: Number(x), y: Number(y), width: Number(w), height: Number(h) };
  }

  before(async () => {
    xvfb = await startXvfb();
    openbox = await startWindowManager(xvfb.display);
    home = tempDir();
    env = userEnvironment(home.dir, { DISPLAY: xvfb.display, UVO_DATA_DIR: dataDir() });
  });

  after(async () => {
    await openbox?.stop();
    await xvfb?.stop();
    home?.remove();
  });

  test("a move is saved soon after it; a focus change alone writes nothing", async () => {
    const window = await open();
    try {
      const moved = Date.now();
      xdotool("windowmove", window.id, "200", "150");
      const saved = await until("the save of the move", () =>
        placements(window.program, "saved").find((p) => p.value.position?.x === 200 && p.value.position?.y === 150),
      );
      // Well past the 150 ms delay, so that a loaded machine passes, and far short of the close.
      assert.ok(saved.ms - moved < 3_000, `saved ${saved.ms - moved} ms after the move`);
      assert.deepEqual(record().window.position, { x: 200, y: 150 });
      await settle(window.program);

      const stamp = fileStamp();
      const saves = placements(window.program, "saved").length;
      const other = spawn("xmessage", ["-geometry", "+900+700", "focus"], {
        env: { ...process.env, DISPLAY: xvfb.display },
        stdio: "ignore",
      });
      try {
        await until("the focus to leave", () => xdotool("getactivewindow") !== window.id, 5_000);
        xdotool("windowactivate", "--sync", window.id);
        await sleep(600);
      } finally {
        other.kill("SIGTERM");
      }
      assert.equal(placements(window.program, "saved").length, saves);
      assert.equal(fileStamp(), stamp);
    } finally {
      await close(window);
    }
  });

  test("a restart restores the size and the position", async () => {
    const first = await open();
    let before;
    try {
      xdotool("windowsize", first.id, "900", "600");
      xdotool("windowmove", first.id, "300", "200");
      await until("the save", () =>
        placements(first.program, "saved").find(
          (p) => p.value.position?.x === 300 && p.value.size?.width === 900 && p.value.size?.height === 600,
        ),
      );
      await settle(first.program);
      before = geometry(first.id);
    } finally {
      await close(first);
    }
    assert.deepEqual(record().window, {
      maximized: false,
      minimized: false,
      position: { x: 300, y: 200 },
      size: { width: 900, height: 600 },
    });
    const second = await open();
    try {
      assert.deepEqual(geometry(second.id), before);
      assert.ok(decided(second.program, "position applied"));
    } finally {
      await close(second);
    }
  });

  test("a stored position applies only with 64 pixels of the window on a monitor", async () => {
    // Xvfb's one monitor is 1600 pixels wide; the window is 900 wide.
    for (const [x, applies] of [
      [1600 - 64, true],
      [1600 - 63, false],
    ]) {
      mkdirSync(dataDir(), { recursive: true });
      writeFileSync(
        join(dataDir(), "installation.json"),
        JSON.stringify({
          window: { position: { x, y: 300 }, size: { width: 900, height: 600 }, maximized: false, minimized: false },
        }),
      );
      const window = await open();
      try {
        assert.ok(decided(window.program, applies ? "position applied" : "position skipped"), `x ${x}`);
        // The window manager pulls a window that sticks out back onto the screen, keeping its height.
        assert.equal(geometry(window.id).width, 900);
        if (applies) assert.equal(record().window.position.y, 300);
      } finally {
        await close(window);
      }
    }
  });
});
