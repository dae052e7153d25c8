import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { buildDir, repoRoot, tempDir } from "./support.js";

test("the packaged page holds exactly one asset per language bundle, and none for English (United Kingdom)", () => {
  const tags = readdirSync(join(repoRoot, "ui/locales")).map((name) => name.replace(/\.js$/, ""));
  assert.equal(tags.length, 25);
  // Hashes are eight characters of [A-Za-z0-9_-]; "pt-PT" is not taken for "pt" and a hash.
  const assets = readdirSync(join(buildDir, "ui-dist/assets")).map((name) => /^(.+)-[\w-]{8}\.js$/.exec(name)?.[1]).filter(Boolean);
  const count = (tag) => assets.filter((name) => name === tag).length;
  assert.deepEqual(tags.filter((tag) => count(tag) !== 1).map((tag) => `${tag}: ${count(tag)}`), []);
  assert.equal(count("en-GB"), 0);
});

test("the credits name every library the page ships and the program links, each with licence texts the page holds", () => {
  const legal = join(buildDir, "ui-dist/legal");
  const components = JSON.parse(readFileSync(join(legal, "components.json"), "utf8"));
  const credits = readFileSync(join(legal, "THIRD_PARTY.md"), "utf8");
  const named = new Set(components.map((component) => component.name));
  // What the page bundles (its npm dependencies and the build's module loader) and what the native build links.
  const pkg = JSON.parse(readFileSync(join(repoRoot, "package.json"), "utf8"));
  const cmake = readFileSync(join(repoRoot, "CMakeLists.txt"), "utf8");
  const linked = {
    "gtk+-3.0": "gtk3",
    "webkit2gtk-4.1": "webkitgtk",
    "glib-2.0": "glib",
    libbrotlienc: "brotli",
    nlohmann_json: "nlohmann-json",
    simdjson: "simdjson",
    ICU: "icu",
  };
  for (const found of cmake.matchAll(/(?:pkg_check_modules\(\w+ REQUIRED IMPORTED_TARGET|find_package\()([^)\n]*)/g)) {
    for (const word of found[1].trim().split(/\s+/)) {
      // GIO comes with GLib and the decoder with Brotli; libsoup serves only the test servers.
      if (["PkgConfig", "Threads", "REQUIRED", "COMPONENTS", "uc", "i18n", "gio-2.0", "libbrotlidec", "libsoup-3.0"].includes(word) || /^[0-9.]+$/.test(word)) continue;
      assert.ok(Object.hasOwn(linked, word), `${word} is linked but not mapped to a credit`);
    }
  }
  for (const name of [...Object.keys(pkg.dependencies), "vite", ...Object.values(linked)]) assert.ok(named.has(name), `${name} is not credited`);
  for (const component of components) {
    for (const file of [component.file, ...(component.files ?? [])].filter(Boolean)) {
      assert.ok(readFileSync(join(legal, file), "utf8").length > 200, `${component.name}: ${file}`);
      assert.ok(credits.includes(`\`${file}\``), `THIRD_PARTY.md names ${file}`);
    }
    if (!component.license.startsWith("LicenseRef-")) assert.ok(component.file || component.files, `${component.name} has a licence text`);
  }
});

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
