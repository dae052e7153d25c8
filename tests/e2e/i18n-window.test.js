import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import fixtureFrench from "../fixtures/locales/fr-FR.js";
import { enGB } from "../../ui/preferences.js";
import { seedLanguageDataset, trendDescription } from "./language-dataset.js";
import { commandInvoke, startProgram, startXvfb, tempDir, userEnvironment } from "./support.js";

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
});
