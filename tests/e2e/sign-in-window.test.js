// Signing in from the program's window to an account whose server copy holds a long history: the
// device has none, so the account's dataset comes from the server ("remote"), and while the
// activation writes thousands of files the window keeps drawing and answering.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { startFakeAccountServer, startXvfb } from "./support.js";
import { historyFiles, signInFromTheWindow } from "./window-sign-in.js";

const email = "long@example.org";
const password = "ten years of weigh-ins";

describe("signing in from the program's window", () => {
  let xvfb;
  let fake;

  before(async () => {
    xvfb = await startXvfb();
    fake = await startFakeAccountServer();
  });

  after(async () => {
    await fake?.close();
    await xvfb?.stop();
  });

  test("an account of 3,650 weigh-ins arrives while the window keeps answering", async () => {
    const files = await historyFiles({ people: 1, days: 3650 });
    const [{ accountId }] = (await fake.control.seed({ accounts: [{ email, password, files }] })).accounts;
    const run = await signInFromTheWindow({ xvfb, email, password });
    try {
      const weighIns = readdirSync(join(run.home.dir, "uvo-data", "accounts", accountId, "measures"), { recursive: true })
        .filter((name) => name.endsWith(".json"));
      assert.equal(weighIns.length, 3650);
      // Drawing waits for the main loop: a long command held there would show as one long gap.
      const longest = Math.max(0, ...run.gaps);
      assert.ok(longest < 500, `the window's main loop was held ${longest} ms (gaps: ${run.gaps.join(", ")})`);
    } finally {
      await run.stop();
      run.home.remove();
    }
  });
});
