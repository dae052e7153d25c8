import { execFile } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { enGB } from "../../ui/preferences.js";
import { startProgram, startXvfb, tempDir, userEnvironment } from "./support.js";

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

  const environment = (locale) => ({
    LOCPATH: join(home.dir, "locale"),
    DISPLAY: xvfb.display,
    ...userEnvironment(home.dir),
    LANG: locale,
    LC_ALL: "",
    LC_MESSAGES: "",
    LANGUAGE: "",
  });

  // The page's title is the translation of appTitle once the language is set.
  const cases = [
    { why: "the packaged page in English (United Kingdom)", program: "uvo", locale: "en_GB.UTF-8", title: enGB.appTitle },
    { why: "a build with a French bundle on a French system", program: "uvo-fixture", locale: "fr_BE.UTF-8", title: "úVO — pesées Bluetooth" },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      const program = startProgram({ program: c.program, env: environment(c.locale) });
      try {
        await program.waitFor("command", "system_locale");
        await program.waitFor("title", c.title);
        // The main module runs only after the language is set.
        await program.waitFor("command", "start_bluetooth");
      } finally {
        await program.stop();
      }
    });
  }
});
