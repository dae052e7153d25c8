import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { register } from "node:module";
import { join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { afterEach, describe, test } from "node:test";

import { enGB } from "../../ui/preferences.js";
import { installPage, removePage } from "./support/page.js";

// The page modules are imported after the hook, so that their bundle loaders are the test's.
register("./support/bundle-hook.js", import.meta.url);
const i18n = await import("../../ui/i18n.js");
const { isDataChangedError } = await import("../../ui/data-reload.js");

const localesDir = fileURLToPath(new URL("../../ui/locales/", import.meta.url));
const tags = readdirSync(localesDir)
  .filter((name) => name.endsWith(".js"))
  .map((name) => name.slice(0, -".js".length))
  .sort();
const bundles = new Map(
  await Promise.all(
    tags.map(async (tag) => [tag, (await import(pathToFileURL(join(localesDir, `${tag}.js`)).href)).default]),
  ),
);
const keys = Object.keys(enGB);

// Texts that a language writes exactly as English does, each one reviewed: the authors and years of
// the method labels (every language), the BMI abbreviation, and words a language shares with English.
const everyLanguage = "every language";
const bmiAsInEnglish = ["cs", "da", "de", "fi", "ga", "hu", "mt", "nl", "pl", "sk", "sv"];
const sameAsEnglish = {
  "method.Sun": everyLanguage,
  "method.Jan": everyLanguage,
  "method.Deu": everyLanguage,
  "method.CUN": everyLanguage,
  "method.Wat": everyLanguage,
  "method.MSJ": everyLanguage,
  bmiShort: bmiAsInEnglish,
  "metric.bmi": bmiAsInEnglish,
  model: ["cs", "da", "hr", "nl", "pl", "ro", "sk", "sl"],
  data: ["da", "sv"],
  name: ["de"],
  trend: ["de", "nl", "sv"],
  period: ["sv"],
  account: ["it", "nl"],
  password: ["it"],
  no: ["es", "it"],
  chartSeries: ["es"],
  visible: ["es", "fr-CA", "fr-FR"],
  date: ["fr-CA", "fr-FR"],
  notifications: ["fr-CA", "fr-FR"],
  reloadNotification: ["fr-CA", "fr-FR"],
  service: ["fr-CA", "fr-FR"],
  unknownService: ["fr-CA", "fr-FR"],
};
const mayEqualEnglish = (key, tag) => sameAsEnglish[key] === everyLanguage || sameAsEnglish[key]?.includes(tag);

// British spellings that American English respells: -ise/-isation, -our, -tre, doubled l, and single words.
const britishSpelling = new RegExp(
  [
    String.raw`\b\w*[ai]lis(?:e|es|ed|ing|ation)\b`,
    String.raw`\b(?:organ|recogn|synchron|custom|author|priorit|summar|minim|maxim|optim|categor|standard|apolog|emphas|memor)is(?:e|es|ed|ing|ation)\b`,
    String.raw`\banalys(?:e|ed|ing)\b`,
    String.raw`\b(?:col|behavi|fav|hon|neighb|flav|lab|hum|od|arm|endeav|sav)our`,
    String.raw`\b(?:cent|met|lit|fib|theat)re[ds]?\b`,
    String.raw`\b(?:cancell|travell|labell|modell|signall)(?:ed|ing)\b`,
    String.raw`\b(?:licence|programmes?|catalogue|dialogue|judgement|defence|offence|enrolment|ageing|grey|whilst|at the weekend)\b`,
  ].join("|"),
  "i",
);
// Texts that American English words differently although nothing in them is a British spelling, each reviewed.
const americanWording = {
  requiredField: "American forms ask to fill out a field",
};

describe("the language bundles", () => {
  test("are one file for each language of the list but the built-in English (United Kingdom)", () => {
    assert.deepEqual(tags, Object.keys(i18n.languageNames).filter((tag) => tag !== "en-GB").sort());
  });

  test("translate every text but those of the reviewed list", () => {
    const untranslated = {};
    // en-US is English too; its differences are checked by spelling below.
    for (const tag of tags.filter((tag) => tag !== "en-US")) {
      const same = keys.filter((key) => bundles.get(tag)[key] === enGB[key] && !mayEqualEnglish(key, tag));
      if (same.length > 0) untranslated[tag] = same;
    }
    assert.deepEqual(untranslated, {});
  });

  test("American English keeps the English texts but for British spellings and reviewed wordings", () => {
    const american = bundles.get("en-US");
    assert.ok(american, "no en-US bundle");
    const respelled = keys.filter((key) => britishSpelling.test(enGB[key]));
    assert.ok(respelled.includes("visualisation"), "the British spellings are no longer recognised");
    for (const key of keys) {
      if (respelled.includes(key)) assert.doesNotMatch(american[key], britishSpelling, key);
      else if (key in americanWording) assert.notEqual(american[key], enGB[key], key);
      else assert.equal(american[key], enGB[key], key);
    }
  });

  test("keep the authors, years and names of the calculation methods as they are", () => {
    const names = {
      Cun: ["Cunningham", "1980", "Sun"],
      D60: ["Deurenberg", "1990"],
      HB: ["Harris", "Benedict", "Roza", "Shizgal", "1984"],
      HW: ["Hume", "Weyers", "1971"],
      Mi: ["Mi Fit"],
      Owe: ["Owen", "1986", "1987"],
      Sun: ["Sun", "2003"],
      Jan: ["Janssen", "2000"],
      Deu: ["Deurenberg", "1991"],
      CUN: ["Gómez-Ambrosi", "CUN-BAE", "2012"],
      Wat: ["Watson", "1980"],
      MSJ: ["Mifflin", "St Jeor", "1990"],
    };
    for (const [tag, bundle] of bundles) {
      for (const [method, words] of Object.entries(names)) {
        for (const word of words) assert.ok(bundle[`method.${method}`].includes(word), `${tag} method.${method}: ${word}`);
      }
    }
  });
});

describe("errors that ask for a reload", () => {
  afterEach(() => {
    removePage();
    delete globalThis.uvoTestBundles;
  });

  // The message keys that the page takes for "the data changed" while the given language is in use.
  async function reloadingKeys(tag) {
    installPage({ languages: [tag] });
    globalThis.uvoTestBundles = { [`./locales/${tag}.js`]: async () => ({ default: bundles.get(tag) }) };
    await i18n.initI18n(null, null);
    assert.equal(i18n.currentLanguage, tag);
    return keys.filter((key) => isDataChangedError(`uvo-i18n:${key}`));
  }

  test("are the same in every language: no ordinary error shares a reload text", async () => {
    const english = await reloadingKeys("en-GB");
    assert.ok(english.includes("diagnostic.theDataHasChangedReloadThe"));
    const mistaken = {};
    for (const tag of tags) {
      const extra = (await reloadingKeys(tag)).filter((key) => !english.includes(key));
      if (extra.length > 0) mistaken[tag] = extra;
    }
    assert.deepEqual(mistaken, {});
  });
});
