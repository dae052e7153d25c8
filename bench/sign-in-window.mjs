#!/usr/bin/env node
// A second computer's first sign-in, in the program's own window (build/uvo-account under Xvfb)
// against the fake account server: the account's server copy holds a long history of the page's
// shape and the device none, so the dataset comes from the server ("remote"). Prints the time
// from pressing Return to the account's dataset loaded, and how long the window's main loop was
// held at the longest (it draws and answers only between), beside the number of holds past 50 ms.
//   node bench/sign-in-window.mjs [weigh-ins...]    (default: 3650 14600; one person)
import { startFakeAccountServer, startXvfb } from "../tests/e2e/support.js";
import { historyFiles, signInFromTheWindow } from "../tests/e2e/window-sign-in.js";

const sizes = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (sizes.length === 0) sizes.push(3650, 14_600);

const xvfb = await startXvfb();
const fake = await startFakeAccountServer();
try {
  for (const [i, count] of sizes.entries()) {
    const email = `person${i}@example.org`;
    const password = "a long history";
    const files = await historyFiles({ people: 1, days: count });
    await fake.control.seed({ accounts: [{ email, password, files }] });
    const run = await signInFromTheWindow({ xvfb, email, password, timeoutMs: 600_000 });
    await run.stop();
    run.home.remove();
    const longest = Math.max(0, ...run.gaps);
    console.log(`${String(count).padStart(6)} weigh-ins from the server: signed in and loaded in ${run.took} ms; ` +
      `the window's main loop held at most ${longest} ms, ${run.gaps.filter((g) => g > 50).length} times past 50 ms`);
  }
} finally {
  await fake.close();
  await xvfb.stop();
}
