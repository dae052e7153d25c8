// The program's window in a few languages, taken from the locale variables: its title, and a text
// of the page read through the accessibility bus.
// UVO_SCREENSHOTS=DIR also walks the screens of the language checks in a wide and a narrow window
// and keeps a picture of each; where to click is measured in Chromium on the same dataset.
import assert from "node:assert/strict";
import { execFile, execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";
import { promisify } from "node:util";

import de from "../../ui/locales/de.js";
import el from "../../ui/locales/el.js";
import enUS from "../../ui/locales/en-US.js";
import fi from "../../ui/locales/fi.js";
import ga from "../../ui/locales/ga.js";
import mt from "../../ui/locales/mt.js";
import nl from "../../ui/locales/nl.js";
import sv from "../../ui/locales/sv.js";
import { languageScreens, seedLanguageDataset, trendDescription } from "./language-dataset.js";
import { commandInvoke, launchChromium, startDevserver, startProgram, startXvfb, tempDir, userEnvironment } from "./support.js";

const shots = process.env.UVO_SCREENSHOTS;
const sizes = [
  { width: 1180, height: 800 },
  { width: 400, height: 450 },
];

const cases = [
  { tag: "de", bundle: de, locale: { LANG: "de_DE.UTF-8" } },
  { tag: "fi", bundle: fi, locale: { LANG: "fi_FI.UTF-8" } },
  { tag: "el", bundle: el, locale: { LANG: "el_GR.UTF-8" } },
  { tag: "ga", bundle: ga, locale: { LANG: "ga_IE.UTF-8" } },
  { tag: "mt", bundle: mt, locale: { LANG: "mt_MT.UTF-8" } },
  { tag: "en-US", bundle: enUS, locale: { LANG: "en_US.UTF-8" } },
  // The first of LANGUAGE goes before LANG, as for the program's messages.
  { tag: "sv", bundle: sv, locale: { LANG: "de_DE.UTF-8", LANGUAGE: "sv:de" } },
  // A locale this machine lacks still names the language.
  { tag: "nl", bundle: nl, locale: { LANG: "nl_NL.UTF-8" }, lacking: true },
];

// Where each screen's control stands in the wide window, laid out by Chromium in the same
// language. (Narrow layouts wrap differently in the two engines, so the narrow pictures are taken
// by shrinking the window once a screen is open.)
async function controlCentres(browser, server, tag) {
  const context = await browser.newContext({ locale: tag, viewport: sizes[0] });
  try {
    const page = await context.newPage();
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    const points = [];
    for (const screen of languageScreens) {
      const box = await page.locator(screen.press).boundingBox();
      points.push([Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)]);
      await page.click(screen.press);
      await page.waitForSelector(screen.ready);
    }
    return points;
  } finally {
    await context.close();
  }
}

describe("the program's window in the language of the locale variables", () => {
  let xvfb;
  let browser;
  let locales;

  // Dates and numbers follow the C library's locale, so the test compiles the locales it uses,
  // but for the one that stands for a locale the machine lacks.
  before(async () => {
    locales = tempDir("uvo-locales-");
    const names = new Set(cases.filter((c) => !c.lacking).map((c) => c.locale.LANG));
    await Promise.all(
      [...names].map((name) => {
        const [language] = name.split(".");
        return promisify(execFile)("localedef", ["-i", language, "-f", "UTF-8", join(locales.dir, `${language}.UTF-8`)]);
      }),
    );
    xvfb = await startXvfb();
    if (shots) {
      mkdirSync(shots, { recursive: true });
      browser = await launchChromium();
    }
  });

  after(async () => {
    await browser?.close();
    await xvfb?.stop();
    locales?.remove();
  });

  for (const c of cases) {
    test(`${Object.entries(c.locale).map(([name, value]) => `${name}=${value}`).join(" ")} gives ${c.tag}`, async () => {
      const home = tempDir("uvo-language-window-");
      const env = userEnvironment(home.dir, { DISPLAY: xvfb.display, LOCPATH: locales.dir, LC_ALL: "", LC_MESSAGES: "", LANGUAGE: "", ...c.locale });
      const x11 = (tool, args) => execFileSync(tool, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
      let program;
      let server;
      try {
        await seedLanguageDataset(commandInvoke(env));
        let centres;
        if (shots) {
          server = await startDevserver({ env: { UVO_DATA_DIR: env.UVO_DATA_DIR } });
          centres = await controlCentres(browser, server, c.tag);
          await server.stop();
        }
        program = startProgram({ env });
        await program.waitFor("title", c.bundle.appTitle);
        // The main module runs only once the language is set.
        await program.waitFor("command", "start_bluetooth");
        assert.equal(await trendDescription(program, c.bundle), c.bundle.sevenDayCentredAverage);
        if (!shots) return;

        const window = x11("xdotool", ["search", "--onlyvisible", "--name", "^úVO"]).trim().split("\n")[0];
        const resize = async ({ width, height }) => {
          x11("xdotool", ["windowsize", "--sync", window, String(width), String(height)]);
          await sleep(600);
        };
        const picture = (name) => {
          const geometry = Object.fromEntries(
            x11("xdotool", ["getwindowgeometry", "--shell", window]).trim().split("\n").map((line) => line.split("=")),
          );
          x11("scrot", ["-o", "-a", `${geometry.X},${geometry.Y},${geometry.WIDTH},${geometry.HEIGHT}`, join(shots, `window-${c.tag}-${name}.png`)]);
        };
        await resize(sizes[0]);
        for (const [step, screen] of languageScreens.entries()) {
          const [left, top] = centres[step];
          x11("xdotool", ["mousemove", "--window", window, String(left), String(top), "click", "1"]);
          await sleep(500);
          picture(`${sizes[0].width}-${screen.name}`);
          await resize(sizes[1]);
          picture(`${sizes[1].width}-${screen.name}`);
          await resize(sizes[0]);
        }
      } finally {
        await server?.stop();
        await program?.stop();
        home.remove();
      }
    });
  }
});
