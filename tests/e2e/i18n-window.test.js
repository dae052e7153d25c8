import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import fixtureFrench from "../fixtures/locales/fr-FR.js";
import de from "../../ui/locales/de.js";
import { enGB } from "../../ui/preferences.js";
import { seedLanguageDataset, trendDescription } from "./language-dataset.js";
import { accessibleNodes, commandInvoke, startProgram, startXvfb, tempDir, until, userEnvironment } from "./support.js";

describe("interface language in the program's window", () => {
  let xvfb;
  let home;

  // The web view takes its languages from the locale in force, so the test compiles the two it uses.
  before(async () => {
    xvfb = await startXvfb();
    home = tempDir();
    mkdirSync(join(home.dir, "locale"));
    await Promise.all(
      ["en_GB", "fr_BE"].map((name) =>
        promisify(execFile)("localedef", ["-i", name, "-f", "UTF-8", join(home.dir, "locale", `${name}.UTF-8`)]),
      ),
    );
  });

  after(async () => {
    await xvfb?.stop();
    home?.remove();
  });

  const environment = (locale, dir) => ({
    LOCPATH: join(home.dir, "locale"),
    DISPLAY: xvfb.display,
    ...userEnvironment(dir),
    LANG: locale,
    LC_ALL: "",
    LC_MESSAGES: "",
    LANGUAGE: "",
  });

  // The page's title is the translation of appTitle once the language is set; the page's own
  // texts tell English (United Kingdom) from the American English a web view falls back to.
  const cases = [
    { why: "the packaged page in English (United Kingdom)", program: "uvo", locale: "en_GB.UTF-8", bundle: enGB },
    { why: "a build with a French bundle on a French system", program: "uvo-fixture", locale: "fr_BE.UTF-8", bundle: fixtureFrench },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const user = tempDir();
      const env = environment(c.locale, user.dir);
      await seedLanguageDataset(commandInvoke(env));
      const program = startProgram({ program: c.program, env });
      try {
        await program.waitFor("command", "system_locale");
        await program.waitFor("title", c.bundle.appTitle);
        // The main module runs only after the language is set.
        await program.waitFor("command", "start_bluetooth");
        assert.equal(await trendDescription(program, c.bundle), c.bundle.sevenDayCentredAverage);
      } finally {
        await program.stop();
        user.remove();
      }
    });
  }

  // The page starts again in the new language; the view, which scrolls in a region of its own, must
  // come back where it was, not where a first showing of the chart would take it.
  test("a change of language made at the top of a narrow window comes back at the top", async () => {
    const user = tempDir();
    const env = environment("en_GB.UTF-8", user.dir);
    const x11 = (tool, args) => execFileSync(tool, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
    await seedLanguageDataset(commandInvoke(env));
    const program = startProgram({ env });
    const heading = (bundle) => async () =>
      accessibleNodes(await program.accessible()).find((node) => node.role === "heading" && node.name.startsWith(bundle.weighIns));
    try {
      await program.waitFor("command", "start_bluetooth");
      // The chart chosen in a wide window fits there, and the view stays at its top when it narrows.
      await until("the chart", () => program.accessible(enGB.chart));
      const window = x11("xdotool", ["search", "--onlyvisible", "--name", "^úVO$"]).trim().split("\n")[0];
      x11("xdotool", ["windowsize", "--sync", window, "400", "450"]);
      await until("the page's heading in sight", async () => (await heading(enGB)())?.states.includes("showing"));
      await until("the account dialog", () => program.accessible(enGB.accountDisconnected));
      await until("the list of languages", () => program.accessible(enGB.language));
      // Two up from English (United Kingdom): Deutsch.
      await sleep(500);
      x11("xdotool", ["key", "Up", "Up", "Return"]);
      await program.waitFor("title", de.appTitle);
      await until("the main module again", () => program.traces.filter((t) => t.kind === "command" && t.detail === "start_bluetooth").length === 2);
      const shown = await until("the page in German", heading(de));
      assert.ok(shown.states.includes("showing"), `the heading ${shown.name} is out of sight`);
    } finally {
      await program.stop();
      user.remove();
    }
  });
});
