import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { buildDir, startProgram, startXvfb, tempDir, userEnvironment } from "./support.js";

function command(env, name, args) {
  const result = spawnSync(join(buildDir, "uvo-cmd"), args === undefined ? [name] : [name, JSON.stringify(args)], {
    env: { ...process.env, ...env },
    encoding: "utf8",
  });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

describe("crash reports of the running program", () => {
  let xvfb;

  before(async () => {
    xvfb = await startXvfb();
  });

  after(async () => {
    await xvfb?.stop();
  });

  // The web view's script engine puts its own handlers for these two in place once the page has
  // called the native side; the program's must still see the failure first.
  for (const signal of ["SIGSEGV", "SIGBUS"]) {
    test(`a ${signal} after the page has booted leaves one report`, async () => {
      const home = tempDir();
      const env = userEnvironment(home.dir);
      try {
        const program = startProgram({ env: { ...env, DISPLAY: xvfb.display } });
        await program.waitFor("command", "start_bluetooth");
        // The first command has been answered, so the script engine is in place in this process.
        await new Promise((r) => setTimeout(r, 500));
        program.child.kill(signal);
        const { signal: ended } = await program.exited;
        assert.equal(ended, signal, program.stderr());

        const reports = command(env, "pending_crash_reports");
        assert.equal(reports.length, 1, JSON.stringify(reports));
        const [report] = reports;
        assert.match(report.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
        assert.deepEqual(report.report, {
          runtime: "host",
          kind: "panic",
          version: "1.0.1",
          build: "01308c6f9bbf",
          error: "panic",
          frames: [],
        });
        assert.equal(report.account_id, null);
        assert.ok(Math.abs(report.created_at - Date.now() / 1000) < 120);

        assert.equal(command(env, "acknowledge_crash_reports", { ids: [report.id] }), null);
        assert.deepEqual(command(env, "pending_crash_reports"), []);
      } finally {
        home.remove();
      }
    });
  }
});
