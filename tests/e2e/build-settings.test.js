import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { repoRoot, tempDir } from "./support.js";

test("a settings file given to the page build replaces the committed one", () => {
  const work = tempDir();
  try {
    const settings = JSON.parse(readFileSync(join(repoRoot, "config/settings.json"), "utf8"));
    settings.accountServerOrigin = "http://127.0.0.1:43210";
    const file = join(work.dir, "settings.json");
    writeFileSync(file, JSON.stringify(settings));
    const out = join(work.dir, "dist");
    execFileSync(process.execPath, [join(repoRoot, "node_modules/vite/bin/vite.js"), "build", "--logLevel", "error"], {
      cwd: repoRoot,
      env: { ...process.env, UVO_SETTINGS_FILE: file, UVO_UI_OUT: out },
    });
    const bundle = readdirSync(join(out, "assets"))
      .filter((name) => name.endsWith(".js"))
      .map((name) => readFileSync(join(out, "assets", name), "utf8"))
      .join("\n");
    assert.ok(bundle.includes("http://127.0.0.1:43210"));
    assert.ok(!bundle.includes(JSON.parse(readFileSync(join(repoRoot, "config/settings.json"), "utf8")).accountServerOrigin));
  } finally {
    work.remove();
  }
});
