// The labels of the description lists in the program's window (WebKitGTK under Xvfb), 400 px wide,
// in the bundles with the longest words: each label's text stays inside its column and short of
// its value, and none of its words is split between two lines, on the devices page, the profiles
// page and a weigh-in's details with every section open. The texts' extents and lines are read
// through the accessibility bus.
// UVO_SCREENSHOTS=DIR keeps a picture of each screen.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import da from "../../ui/locales/da.js";
import de from "../../ui/locales/de.js";
import el from "../../ui/locales/el.js";
import enUS from "../../ui/locales/en-US.js";
import fi from "../../ui/locales/fi.js";
import hu from "../../ui/locales/hu.js";
import { openEveryDetailSection, seedLanguageDataset } from "./language-dataset.js";
import { accessibleNodes, commandInvoke, startProgram, startXvfb, tempDir, until, userEnvironment } from "./support.js";

const shots = process.env.UVO_SCREENSHOTS;
// "Herstellerkennungen", "Valmistajatunnisteet", "Annonceringstype", "Αναγνωριστικά κατασκευαστή",
// "Announcement type", "Gyártóazonosítók"
const cases = [
  { tag: "de", bundle: de, LANG: "de_DE.UTF-8" },
  { tag: "fi", bundle: fi, LANG: "fi_FI.UTF-8" },
  { tag: "da", bundle: da, LANG: "da_DK.UTF-8" },
  { tag: "el", bundle: el, LANG: "el_GR.UTF-8" },
  { tag: "en-US", bundle: enUS, LANG: "en_US.UTF-8" },
  { tag: "hu", bundle: hu, LANG: "hu_HU.UTF-8" },
];

// The gap between a list's two columns.
const GAP = 16;

// Each label whose text runs out of its column. (The bus gives a label's box as wide as its text, so
// the value's column, a gap to its right, tells where the label's ends.)
function overruns(terms) {
  const found = [];
  terms.forEach((node, index) => {
    const value = terms[index + 1];
    if (node.role !== "description term" || value?.role !== "description value" || Math.abs(value.box.y - node.box.y) >= 4) return;
    const right = node.ink.x + node.ink.width;
    if (right > value.box.x - GAP + 1) found.push(`"${node.text}" out of its column by ${right - value.box.x + GAP} px, beside "${value.text}"`);
  });
  return found;
}

// Each label with a word split between two lines: a line that ends inside a word (not after a space,
// a hyphen or a slash) and a next line that goes on with it.
function splitWords(terms) {
  return terms
    .filter((node) => node.role === "description term")
    .flatMap((node) =>
      node.lines.slice(1).flatMap((line, index) => {
        const before = node.lines[index];
        return /[^\s\-‐/]$/u.test(before) && /^\S/u.test(line) ? [`"${node.text}" split as "${node.lines.join(" / ")}"`] : [];
      }),
    );
}

describe("the description lists' labels in a narrow window", () => {
  let xvfb;

  before(async () => {
    xvfb = await startXvfb();
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await xvfb?.stop();
  });

  for (const c of cases) {
    test(`${c.tag}: every label inside its column and its words whole at 400 px`, async () => {
      const home = tempDir("uvo-labels-window-");
      const env = userEnvironment(home.dir, { DISPLAY: xvfb.display, LANG: c.LANG, LANGUAGE: "", LC_ALL: "", LC_MESSAGES: "" });
      const x11 = (...args) => execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
      let program;
      try {
        await seedLanguageDataset(commandInvoke(env));
        await openEveryDetailSection(commandInvoke(env));

        program = startProgram({ env });
        await program.waitFor("command", "start_bluetooth");
        const id = x11("xdotool", "search", "--onlyvisible", "--name", "^úVO").trim().split("\n")[0];
        x11("xdotool", "windowsize", "--sync", id, "400", "800");
        // The labels once `ready` shows, the same twice running.
        const labels = async (screen, ready) => {
          let last = null;
          const terms = await until(`${c.tag}: the labels of ${screen}`, async () => {
            const now = await program.terms();
            const text = JSON.stringify(now);
            const settled = now?.some(ready) && text === last;
            last = text;
            return settled ? now : null;
          }, 20_000, 300);
          if (shots) x11("scrot", "-o", join(shots, `window-labels-${c.tag}-${screen}.png`));
          return terms;
        };
        const found = [];
        const check = (screen, terms) => found.push(...[...overruns(terms), ...splitWords(terms)].map((text) => `${screen}: ${text}`));

        await program.accessible(c.bundle.devices);
        check("devices", await labels("devices", (node) => node.text === c.bundle.manufacturerIdentifiers));
        await program.accessible(c.bundle.profiles);
        check("profiles", await labels("profiles", (node) => node.text === c.bundle.createdOn));
        await program.accessible(c.bundle.measurements);
        const reading = await until("a weigh-in's button", async () =>
          accessibleNodes(await program.accessible()).find((node) => node.role === "push button" && /2024/.test(node.name)));
        await program.accessible(reading.name);
        check("details", await labels("details", (node) => node.text === c.bundle.sexUsed));
        assert.deepEqual(found, []);
      } finally {
        await program?.stop();
        home.remove();
      }
    });
  }
});
