// The two programs the window benchmarks compare, started under one Xvfb: the real window on a copy
// of a seeded data folder, and the floor, a minimal WebKitGTK program that serves one page from a
// custom scheme and answers one message. Each tells `onStart` its process id as soon as it runs,
// and answers the id, when its first state was shown (epoch ms), and stop(); the real window also
// its data folder. `program` names another build of the window, as startProgram takes it.
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { buildDir, startProgram, tempDir, userEnvironment } from "../tests/e2e/support.js";
import { homeWithCopy } from "./seeded.mjs";

/**
 * The real window on a copy of `folder`. Its page asks `play_update` right after it marks itself
 * ready (`html[data-ready=true]`), so that command's trace is the mark.
 */
export async function startWindow(display, folder, { onStart = () => {}, program: name = "uvo" } = {}) {
  const home = homeWithCopy(folder);
  const env = userEnvironment(home.dir, { DISPLAY: display });
  const started = Date.now();
  const program = startProgram({ env, program: name });
  onStart(program.child.pid);
  try {
    const mark = await program.waitFor("command", "play_update", 120_000);
    return {
      pid: program.child.pid,
      data: home.data,
      started,
      readyAt: mark.ms,
      traces: program.traces,
      async stop() {
        await program.stop();
        home.remove();
      },
    };
  } catch (error) {
    await program.stop();
    home.remove();
    throw error;
  }
}

/** The floor; with `stay` it keeps running after its page answered, until stop(). */
export async function startFloor(display, { stay = false, onStart = () => {} } = {}) {
  const home = tempDir("uvo-bench-floor-");
  const env = userEnvironment(home.dir, { DISPLAY: display });
  const started = Date.now();
  const child = spawn(join(buildDir, "uvo-bench-minimal-webview"), stay ? ["--stay"] : [], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "inherit"],
    detached: true,
  });
  onStart(child.pid);
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const stop = async () => {
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    await exited;
    // The web view's helpers end with their parent; give them a moment before the folder goes.
    await new Promise((r) => setTimeout(r, 200));
    home.remove();
  };
  try {
    const readyAt = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the minimal program never rendered")), 60_000);
      createInterface({ input: child.stdout }).on("line", (line) => {
        const match = /^rendered (\d+)$/.exec(line);
        if (match) {
          clearTimeout(timer);
          resolve(Number(match[1]));
        }
      });
    });
    if (!stay) await exited;
    return { pid: child.pid, started, readyAt, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}
