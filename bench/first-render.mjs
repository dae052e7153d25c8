// Start to the first rendered state (`html[data-ready=true]`) of the real window under Xvfb, on a
// year of weigh-ins, beside a minimal WebKitGTK program that serves one page from a custom scheme
// and answers one message. The program's page asks `play_update` right after it marks itself
// ready, so that command's trace is the mark. One warm-up launch of each, then one timed run.
//   node bench/first-render.mjs
import { spawn } from "node:child_process";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { buildDir, serverInvoke, startDevserver, startProgram, startXvfb, tempDir, userEnvironment } from "../tests/e2e/support.js";
import { seedDataset } from "../tests/e2e/seed.js";

const xvfb = await startXvfb();
const home = tempDir("uvo-bench-render-");
const env = userEnvironment(home.dir, { DISPLAY: xvfb.display });

async function realWindow() {
  const started = Date.now();
  const program = startProgram({ env });
  const mark = await program.waitFor("command", "play_update", 60_000);
  await program.stop();
  return mark.ms - started;
}

async function minimalWindow() {
  const started = Date.now();
  const child = spawn(join(buildDir, "uvo-bench-minimal-webview"), [], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const at = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the minimal program never rendered")), 60_000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      const match = /^rendered (\d+)$/.exec(line);
      if (match) {
        clearTimeout(timer);
        resolve(Number(match[1]));
      }
    });
  });
  await new Promise((resolve) => (child.exitCode === null ? child.once("exit", resolve) : resolve()));
  return at - started;
}

try {
  const server = await startDevserver({ env: { UVO_DATA_DIR: env.UVO_DATA_DIR } });
  try {
    await seedDataset(serverInvoke(server));
  } finally {
    await server.stop();
  }
  await minimalWindow();
  await realWindow();
  const minimal = await minimalWindow();
  const real = await realWindow();
  console.log(`minimal WebKitGTK program, start -> page ready and one message answered: ${minimal} ms`);
  console.log(`úVO window on a year of weigh-ins, start -> html[data-ready=true]: ${real} ms`);
  console.log(`ratio: ${(real / minimal).toFixed(2)}`);
} finally {
  await xvfb.stop();
  home.remove();
}
