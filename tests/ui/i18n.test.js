import assert from "node:assert/strict";
import { register } from "node:module";
import { afterEach, describe, mock, test } from "node:test";

import { enGB } from "../../ui/preferences.js";
import { FakeElement, freshI18n, installPage, removePage } from "./support/page.js";

register("./support/bundle-hook.js", import.meta.url);

const french = () => import("../fixtures/locales/fr-FR.js");
// A bundle per language that names itself in its title, so a test sees which one was loaded.
function bundlesFor(tags) {
  return Object.fromEntries(tags.map((tag) => [`./locales/${tag}.js`, async () => ({ default: { appTitle: tag } })]));
}

afterEach(() => {
  removePage();
  delete globalThis.uvoTestBundles;
  delete globalThis.window;
  mock.restoreAll();
});

describe("language tags", () => {
  test("normalise to a tag of the language list, or none", async () => {
    const { normalizeLanguageTag } = await freshI18n();
    const cases = [
      ["fr-BE", "fr-FR"],
      ["de-AT", "de"],
      ["pt-BR", "pt-PT"],
      ["sv_SE", "sv"],
      ["zh-CN", null],
      ["en", "en-GB"],
      ["en-US", "en-US"],
      ["FR-ca", "fr-CA"],
      ["fr", "fr-FR"],
      ["fr-Latn-CH", "fr-FR"],
      ["ga-IE", "ga"],
      ["C", null],
      ["", null],
      ["not a tag", null],
      [null, null],
      [42, null],
    ];
    for (const [input, expected] of cases) assert.equal(normalizeLanguageTag(input), expected, String(input));
  });
});

describe("choosing the interface language", () => {
  const cases = [
    { why: "web view languages in order", languages: ["fr-BE", "en-US"], expected: "fr-FR" },
    { why: "dataset preference over the stored choice", dataset: "pt-BR", stored: { "uvo-interface-language": "de" }, expected: "pt-PT" },
    { why: "an unusable dataset preference gives way to the stored choice", dataset: "zh-CN", stored: { "uvo-interface-language": "it" }, expected: "it" },
    { why: "stored choice over the account", stored: { "uvo-interface-language": "it", "uvo-account-language": '{"preference":"es","google":"de"}' }, languages: ["fr"], expected: "it" },
    { why: "account language over Google's", stored: { "uvo-account-language": '{"preference":"es","google":"de"}' }, languages: ["fr"], expected: "es" },
    { why: "Google's language over the web view", stored: { "uvo-account-language": '{"google":"de"}' }, languages: ["fr"], expected: "de" },
    { why: "invalid stored JSON counts as none", stored: { "uvo-account-language": "{oops" }, languages: ["nl-BE"], expected: "nl" },
    { why: "the web view's primary language after its list", languages: ["zh-CN", "ja"], language: "hu-HU", expected: "hu" },
    { why: "the system language after the web view", languages: ["zh-CN"], system: "fr_BE", expected: "fr-FR" },
    { why: "date formatting's locale without a system language", languages: ["ja"], dateLocale: "sk-SK", expected: "sk" },
    { why: "English (United Kingdom) when nothing matches", languages: ["ja"], system: "zh-TW", expected: "en-GB" },
  ];
  for (const c of cases) {
    test(c.why, async () => {
      installPage({ languages: c.languages ?? [], language: c.language, stored: c.stored, dateLocale: c.dateLocale });
      globalThis.uvoTestBundles = bundlesFor(["fr-FR", "pt-PT", "it", "es", "de", "nl", "hu", "sk"]);
      const i18n = await freshI18n();
      await i18n.initI18n(c.system ?? null, c.dataset ?? null);
      assert.equal(i18n.currentLanguage, c.expected);
      assert.equal(document.documentElement.lang, c.expected);
      assert.equal(document.title, c.expected === "en-GB" ? enGB.appTitle : c.expected);
    });
  }

  test("before initI18n the stored values decide and the English table is used", async () => {
    installPage({ stored: { "uvo-interface-language": "de" } });
    const i18n = await freshI18n();
    assert.equal(i18n.currentLanguage, "de");
    assert.equal(i18n.translate("cancel"), "Cancel");
  });
});

describe("initI18n", () => {
  test("loads the bundle and translates the marked elements", async () => {
    const heading = new FakeElement({ "data-i18n": "weighIns" });
    const field = new FakeElement({ "data-i18n-placeholder": "filterData", "data-i18n-aria-label": "filterData" });
    const button = new FakeElement({ "data-i18n-title": "fullScreen" });
    installPage({ elements: [heading, field, button], languages: ["fr-BE"] });
    globalThis.uvoTestBundles = { "./locales/fr-FR.js": french };
    const i18n = await freshI18n();
    await i18n.initI18n(null, null);
    assert.equal(document.documentElement.lang, "fr-FR");
    assert.equal(document.title, "úVO — pesées Bluetooth");
    assert.equal(heading.textContent, "[fr] Weigh-ins");
    assert.equal(field.getAttribute("placeholder"), "[fr] Filter");
    assert.equal(field.getAttribute("aria-label"), "[fr] Filter");
    assert.equal(button.getAttribute("title"), "[fr] Full screen");
    assert.equal(i18n.translateMessage("Profil introuvable."), "[fr] Profile not found.");
  });

  for (const [why, bundles] of [
    ["a bundle that fails to load", { "./locales/de.js": async () => Promise.reject(new Error("offline")) }],
    ["a language without a bundle", {}],
    ["a bundle without a table", { "./locales/de.js": async () => ({ default: "nope" }) }],
  ]) {
    test(`${why} leaves English (United Kingdom) and says so on the console`, async () => {
      installPage({ languages: ["de-DE"] });
      globalThis.uvoTestBundles = bundles;
      const logged = mock.method(console, "error", () => {});
      const i18n = await freshI18n();
      await i18n.initI18n(null, null);
      assert.equal(i18n.currentLanguage, "en-GB");
      assert.equal(document.documentElement.lang, "en-GB");
      assert.equal(document.title, enGB.appTitle);
      assert.equal(logged.mock.callCount(), 1);
      const [line, error] = logged.mock.calls[0].arguments;
      assert.equal(line, "Could not load translations for de");
      assert.ok(error instanceof Error);
    });
  }
});

describe("translate", () => {
  test("takes the current table, then English, then the key; fills only given placeholders", async () => {
    installPage({ languages: ["fr-FR"] });
    globalThis.uvoTestBundles = {
      "./locales/fr-FR.js": async () => ({ default: { cancel: "Annuler", close: "", minimumValue: "Au moins {min}." } }),
    };
    const i18n = await freshI18n();
    await i18n.initI18n(null, null);
    const cases = [
      [["cancel"], "Annuler"],
      [["close"], ""],
      [["delete"], "Delete"],
      [["no.such.key"], "no.such.key"],
      [["constructor"], "constructor"],
      [["minimumValue", { min: 5 }], "Au moins 5."],
      [["minimumValue"], "Au moins {min}."],
      [["bmiInterval", { min: 18.5 }], "18.5 to < {max}"],
      [["bmiInterval", { min: 0, max: null }], "0 to < null"],
      [["bmiInterval", Object.create({ min: 1, max: 2 })], "{min} to < {max}"],
      [["impedanceApproximation", { 0: 20, 1: 21.5, 2: 1.5 }], "Closest approximation: supplied body fat 20%, obtained 21.5% (difference: 1.5 percentage points)."],
      [["waitingForScale", { detail: "{detail}" }], "Waiting for a weigh-in from “{detail}”. Step on the scale to send its data."],
    ];
    for (const [args, expected] of cases) assert.equal(i18n.translate(...args), expected, JSON.stringify(args));
    assert.equal(i18n.i18nMessage("diagnostic.weighInRecorded"), "uvo-i18n:diagnostic.weighInRecorded");
  });

  test("escapeHtml and translateHtml neutralise hostile text", async () => {
    const { escapeHtml, translateHtml } = await freshI18n();
    assert.equal(
      escapeHtml(`<img src=x onerror="alert('x')">&amp;`),
      "&lt;img src=x onerror=&quot;alert(&#39;x&#39;)&quot;&gt;&amp;amp;",
    );
    assert.equal(escapeHtml(null), "");
    assert.equal(escapeHtml(undefined), "");
    assert.equal(escapeHtml(0), "0");
    assert.equal(translateHtml("bmiInterval", { min: 16, max: 17 }), "16 to &lt; 17");
    assert.equal(translateHtml("confirmDeleteDevice", { 0: "<script>x</script>" }), "Delete the device “&lt;script&gt;x&lt;/script&gt;”?");
  });
});

describe("translateMessage", () => {
  test("follows its cascade", async () => {
    const { translateMessage } = await freshI18n();
    const t = (key) => enGB[key];
    const reloadLine = "uvo-i18n:diagnostic.aFileHasBeenModifiedReload";
    const cases = [
      ["a sentence of the domain code", "Profil introuvable.", t("diagnostic.profileNotFound")],
      ["a native sentence", "UVO_DATA_DIR must be an absolute path.", t("diagnostic.invalidLocalData")],
      ["an import's own sentence", "Duplicate snapshot path.", "Two files have the same name."],
      ["a code", "dataset_locked", t("localAccountRequired")],
      ["another code", "dataset_transition", t("diagnostic.theDataHasChangedReloadThe")],
      ["a key", "uvo-i18n:diagnostic.weighInRecorded", t("diagnostic.weighInRecorded")],
      ["a detail the text does not show", "uvo-i18n:diagnostic.weighInRecorded · 12 kg", t("diagnostic.weighInRecorded")],
      ["a detail", "uvo-i18n:diagnostic.invalidDataPath · measures/a.json", "Invalid data path · measures/a.json"],
      ["a nested message", "uvo-i18n:bluetoothUnavailable · uvo-i18n:bluetoothNoAdapter", `Bluetooth unavailable · ${t("bluetoothNoAdapter")}`],
      ["a detail split at its dots", "uvo-i18n:bluetoothUnavailable · Profil introuvable. · raw", "Bluetooth unavailable · Profile not found. · raw"],
      ["a detail over lines", "uvo-i18n:diagnostic.notificationLog · a\nb", "Log: a\nb"],
      [
        "two lines, each translated",
        `${reloadLine}\nuvo-i18n:diagnostic.incompleteRollback · Objet JSON attendu. · /tmp/x`,
        `${t("diagnostic.aFileHasBeenModifiedReload")}\nIncomplete rollback: Expected JSON object. · /tmp/x`,
      ],
      ["a plain line before a message line", "disk full\nuvo-i18n:diagnostic.notificationLog · e1 · e2", "disk full\nLog: e1 · e2"],
      ["a template", "Invalid data path: profiles/x.json", "Invalid data path · profiles/x.json"],
      ["a template's detail stays as sent", "Invalid measurement path: Profil introuvable.", "Invalid data path · Profil introuvable."],
      ["a template without a placeholder in its key", "Ambiguous interrupted migration: legacy", t("diagnostic.dataMigrationFailed")],
      [
        "a template with head and tail",
        "En attente d’une pesée de l’appareil « Balance « salle » ». Montez sur la balance pour envoyer ses données.",
        "Waiting for a weigh-in from “Balance « salle »”. Step on the scale to send its data.",
      ],
      ["a head without room for its tail", "Fichier modifié ·", "Fichier modifié ·"],
      ["parts joined by dots", "profiles/a.json · Objet JSON attendu.", "profiles/a.json · Expected JSON object."],
      ["an unknown key stays visible", "uvo-i18n:nope.missing", "uvo-i18n:nope.missing"],
      ["an unknown key with known parts", "uvo-i18n:nope · Pesée introuvable.", "uvo-i18n:nope · Weigh-in not found."],
      ["a malformed message text", "uvo-i18n:diagnostic.weighInRecorded ·x", "uvo-i18n:diagnostic.weighInRecorded ·x"],
      ["anything else", "ENOSPC: no space left on device", "ENOSPC: no space left on device"],
      ["a line feed without a message text", "Profil introuvable.\nPesée introuvable.", "Profil introuvable.\nPesée introuvable."],
    ];
    for (const [why, message, expected] of cases) assert.equal(translateMessage(message), expected, why);
    const error = new Error("x");
    for (const value of [null, undefined, 42, error]) assert.equal(translateMessage(value), value);
  });
});

describe("changing the language", () => {
  test("setInterfaceLanguage stores the normalised tag and reloads only for another language", async () => {
    const page = installPage({ languages: ["de"] });
    globalThis.uvoTestBundles = bundlesFor(["de", "fr-FR"]);
    const i18n = await freshI18n();
    await i18n.initI18n(null, null);
    i18n.setInterfaceLanguage("de-CH");
    assert.equal(page.storage.get("uvo-interface-language"), "de");
    assert.equal(page.reloads, 0);
    i18n.setInterfaceLanguage("fr_BE");
    assert.equal(page.storage.get("uvo-interface-language"), "fr-FR");
    assert.equal(page.reloads, 1);
    i18n.setInterfaceLanguage("zh");
    assert.equal(page.storage.has("uvo-interface-language"), false);
  });

  test("setAccountLanguages stores both tags; an account language in English reloads once", async () => {
    const page = installPage({ languages: ["de-DE"] });
    globalThis.uvoTestBundles = bundlesFor(["de"]);
    const i18n = await freshI18n();
    await i18n.initI18n(null, null);
    i18n.setAccountLanguages("en", "pt-BR");
    assert.deepEqual(JSON.parse(page.storage.get("uvo-account-language")), { preference: "en-GB", google: "pt-PT" });
    assert.equal(page.reloads, 1);
    i18n.setAccountLanguages(null, "xx-YY");
    assert.deepEqual(JSON.parse(page.storage.get("uvo-account-language")), {});
    assert.equal(page.reloads, 1);
  });

  test("a bundle that failed to load does not make every sign-in reload the page", async () => {
    const page = installPage({ languages: ["de-DE"] });
    mock.method(console, "error", () => {});
    const i18n = await freshI18n();
    await i18n.initI18n(null, null);
    assert.equal(i18n.currentLanguage, "en-GB");
    i18n.setAccountLanguages(null, null);
    assert.equal(page.reloads, 0);
    i18n.setAccountLanguages("it", null);
    assert.equal(page.reloads, 1);
  });
});

describe("readLanguagePreference", () => {
  function shellAnswering(answers) {
    const calls = [];
    globalThis.window = {
      __uvoBridge: {
        invoke: async (command, args) => {
          calls.push([command, args]);
          return answers[command];
        },
      },
    };
    return calls;
  }

  test("reads the open dataset's preference", async () => {
    const calls = shellAnswering({
      get_dataset_context: { locked: false, datasetId: "local", datasetGeneration: 3 },
      load_language_preference: "fr-CA",
    });
    const { readLanguagePreference } = await freshI18n();
    assert.equal(await readLanguagePreference(), "fr-CA");
    assert.deepEqual(calls[1], ["load_language_preference", { datasetId: "local", datasetGeneration: 3 }]);
  });

  test("answers none for a locked dataset without reading it", async () => {
    const calls = shellAnswering({ get_dataset_context: { locked: true, datasetId: "x", datasetGeneration: 1 } });
    const { readLanguagePreference } = await freshI18n();
    assert.equal(await readLanguagePreference(), null);
    assert.deepEqual(calls.map(([command]) => command), ["get_dataset_context"]);
  });
});
