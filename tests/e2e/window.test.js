import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { buildDir, startProgram, startXvfb, tempDir, userEnvironment } from "./support.js";

function windowNames(display) {
  const out = execFileSync("xwininfo", ["-root", "-tree"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  return [...out.matchAll(/^\s+0x[0-9a-f]+ "([^"]*)": .* (\d+)x(\d+)\+/gm)].map((m) => ({
    name: m[1],
    width: Number(m[2]),
    height: Number(m[3]),
  }));
}

describe("the program's window", () => {
  let xvfb;
  let home;

  before(async () => {
    xvfb = await startXvfb();
    home = tempDir();
  });

  after(async () => {
    await xvfb?.stop();
    home?.remove();
  });

  test("opens the window titled úVO and boots the packaged page", async () => {
    const env = userEnvironment(home.dir, { DISPLAY: xvfb.display });
    const program = startProgram({ env });
    try {
      // The boot module's first command, then the main module's.
      await program.waitFor("command", "system_locale");
      await program.waitFor("command", "start_bluetooth");
      const main = windowNames(xvfb.display).find((w) => w.name === "úVO");
      assert.ok(main, JSON.stringify(windowNames(xvfb.display)));
      assert.equal(main.width, 1180);
      assert.equal(main.height, 800);
      // The web view keeps its storage in a private per-user folder.
      const identifierDirs = execFileSync("ls", [join(home.dir, "data")], { encoding: "utf8" }).trim().split("\n");
      const webview = join(home.dir, "data", identifierDirs[0], "webview");
      assert.equal(statSync(webview).mode & 0o777, 0o700);
    } finally {
      await program.stop();
    }
  });

  test("without a display the program says it cannot start", () => {
    const env = { ...process.env, HOME: home.dir };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    const result = spawnSync(join(buildDir, "uvo"), [], { env, encoding: "utf8", timeout: 20_000 });
    assert.notEqual(result.status, 0);
    assert.match(result.stderr, /impossible de démarrer úVO/);
  });
});
