// The interface language: which language the page speaks, its table of texts, and the translation
// of message keys and of the error and status texts that reach the page.
import { invoke } from "./core.js";
import { bundleLoaders } from "./locale-bundles.js";
import { enGB, sentenceKeys } from "./preferences.js";

/** The interface languages, in the order of the language list: tag to the language's own name. */
export const languageNames = Object.freeze({
  bg: "Български",
  cs: "Čeština",
  da: "Dansk",
  de: "Deutsch",
  el: "Ελληνικά",
  "en-GB": "English (UK)",
  "en-US": "English (US)",
  es: "Español",
  et: "Eesti",
  fi: "Suomi",
  "fr-FR": "Français (France)",
  "fr-CA": "Français (Canada)",
  ga: "Gaeilge",
  hr: "Hrvatski",
  hu: "Magyar",
  it: "Italiano",
  lt: "Lietuvių",
  lv: "Latviešu",
  mt: "Malti",
  nl: "Nederlands",
  pl: "Polski",
  "pt-PT": "Português (Portugal)",
  ro: "Română",
  sk: "Slovenčina",
  sl: "Slovenščina",
  sv: "Svenska",
});

const defaultLanguage = "en-GB";
// Bare languages that stand for one of their regional variants.
const regionalDefaults = { en: "en-GB", fr: "fr-FR", pt: "pt-PT" };
const messagePrefix = "uvo-i18n:";
const interfaceLanguageKey = "uvo-interface-language";
const accountLanguageKey = "uvo-account-language";

const hasOwn = (object, key) => object != null && Object.prototype.hasOwnProperty.call(object, key);

/** A tag of the language list for any language tag (fr-BE gives fr-FR, sv_SE gives sv), or null. */
export function normalizeLanguageTag(value) {
  if (typeof value !== "string") return null;
  let locale;
  try {
    locale = new Intl.Locale(value.replaceAll("_", "-"));
  } catch {
    return null;
  }
  if (locale.region) {
    const regional = `${locale.language}-${locale.region}`;
    if (hasOwn(languageNames, regional)) return regional;
  }
  const language = regionalDefaults[locale.language] ?? locale.language;
  return hasOwn(languageNames, language) ? language : null;
}

// Storage may be missing or refuse access; either way its values count as none.
function readStored(key) {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeStored(key, value) {
  try {
    if (value === null) globalThis.localStorage?.removeItem(key);
    else globalThis.localStorage?.setItem(key, value);
  } catch {
    // the choice still holds for this page
  }
}

function storedAccountLanguages() {
  try {
    const value = JSON.parse(readStored(accountLanguageKey));
    return value !== null && typeof value === "object" ? value : {};
  } catch {
    return {};
  }
}

function webViewLanguages() {
  const navigator = globalThis.navigator;
  if (!navigator) return [];
  return [...Array.from(navigator.languages ?? []), navigator.language];
}

function dateFormattingLocale() {
  try {
    return new Intl.DateTimeFormat().resolvedOptions().locale;
  } catch {
    return null;
  }
}

let explicitPreference = normalizeLanguageTag(readStored(interfaceLanguageKey));
let systemLanguage = null;
let table = enGB;

function resolveLanguage() {
  const account = storedAccountLanguages();
  const candidates = [
    explicitPreference ?? account.preference,
    account.google,
    ...webViewLanguages(),
    systemLanguage ?? dateFormattingLocale(),
  ];
  for (const candidate of candidates) {
    const tag = normalizeLanguageTag(candidate);
    if (tag) return tag;
  }
  return defaultLanguage;
}

/** The tag of the language the page speaks. */
export let currentLanguage = resolveLanguage();
// What the resolution gave at start-up, before a bundle that failed to load put en-GB in its place;
// a later change is measured against it, so a missing bundle cannot reload the page over and over.
let resolvedLanguage = currentLanguage;

async function loadBundle(tag) {
  const file = `/${tag}.js`;
  const entry = Object.entries(bundleLoaders()).find(([path]) => path.endsWith(file));
  if (!entry) throw new Error(`no language bundle for ${tag}`);
  const bundle = (await entry[1]())?.default;
  if (bundle === null || typeof bundle !== "object") throw new Error(`the bundle for ${tag} holds no table`);
  return bundle;
}

function translatePage() {
  const document = globalThis.document;
  if (!document) return;
  document.documentElement.lang = currentLanguage;
  document.title = translate("appTitle");
  for (const element of document.querySelectorAll("[data-i18n]")) {
    element.textContent = translate(element.getAttribute("data-i18n"));
  }
  for (const attribute of ["aria-label", "title", "placeholder"]) {
    for (const element of document.querySelectorAll(`[data-i18n-${attribute}]`)) {
      element.setAttribute(attribute, translate(element.getAttribute(`data-i18n-${attribute}`)));
    }
  }
}

/**
 * Fixes the language for the life of the page: resolves it with the system language and the
 * dataset's preference, loads its bundle (en-GB when that fails) and translates the marked elements.
 */
export async function initI18n(system, datasetPreference) {
  systemLanguage = system ?? null;
  explicitPreference =
    normalizeLanguageTag(datasetPreference) ?? normalizeLanguageTag(readStored(interfaceLanguageKey));
  currentLanguage = resolveLanguage();
  resolvedLanguage = currentLanguage;
  table = enGB;
  if (currentLanguage !== defaultLanguage) {
    try {
      table = await loadBundle(currentLanguage);
    } catch (error) {
      console.error(`Could not load translations for ${currentLanguage}`, error);
      currentLanguage = defaultLanguage;
      table = enGB;
    }
  }
  translatePage();
}

/** The dataset's language preference; none while the dataset is locked. */
export async function readLanguagePreference() {
  const context = await invoke("get_dataset_context");
  if (context?.locked) return null;
  return invoke("load_language_preference", {
    datasetId: context?.datasetId,
    datasetGeneration: context?.datasetGeneration,
  });
}

function reloadWhenChanged() {
  if (resolveLanguage() !== resolvedLanguage) globalThis.location?.reload();
}

/** The language the user chose in the interface (none to forget it); reloads when that changes the language. */
export function setInterfaceLanguage(tag) {
  explicitPreference = normalizeLanguageTag(tag);
  writeStored(interfaceLanguageKey, explicitPreference);
  reloadWhenChanged();
}

/** The signed-in account's language and its Google account's (none at sign-out). */
export function setAccountLanguages(accountLanguage, googleLanguage) {
  const languages = {};
  const preference = normalizeLanguageTag(accountLanguage);
  const google = normalizeLanguageTag(googleLanguage);
  if (preference) languages.preference = preference;
  if (google) languages.google = google;
  writeStored(accountLanguageKey, JSON.stringify(languages));
  reloadWhenChanged();
}

/** The text of a key in the current language (else English, else the key), with {name} placeholders filled. */
export function translate(key, values = {}) {
  const text = hasOwn(table, key) ? table[key] : hasOwn(enGB, key) ? enGB[key] : key;
  return String(text).replace(/\{(\w+)\}/g, (placeholder, name) =>
    hasOwn(values, name) ? String(values[name]) : placeholder,
  );
}

/** Any value as text with the HTML special characters escaped; null and absent give "". */
export function escapeHtml(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(
    /[&<>"']/g,
    (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c],
  );
}

export function translateHtml(key, values = {}) {
  return escapeHtml(translate(key, values));
}

/** The message text that names a key. */
export function i18nMessage(key) {
  return messagePrefix + key;
}

const sentences = new Map(sentenceKeys);
const templates = sentenceKeys
  .filter(([source]) => source.includes("{detail}"))
  .map(([source, key]) => {
    const at = source.indexOf("{detail}");
    return { head: source.slice(0, at), tail: source.slice(at + "{detail}".length), key };
  });
const messagePattern = /^uvo-i18n:([A-Za-z0-9_.]+)(?: · ([\s\S]*))?$/;

/**
 * The text to show for an error or status: message texts ("uvo-i18n:" key, optionally " · " detail),
 * known sentences and codes, templates, and texts made of such parts; anything else unchanged.
 */
export function translateMessage(message) {
  if (typeof message !== "string") return message;
  if (message.includes(`\n${messagePrefix}`)) return message.split("\n").map(translateMessage).join("\n");
  if (sentences.has(message)) return translate(sentences.get(message));
  if (message.startsWith(messagePrefix)) {
    const match = messagePattern.exec(message);
    if (match && hasOwn(enGB, match[1])) {
      return match[2] === undefined ? translate(match[1]) : translate(match[1], { detail: translateMessage(match[2]) });
    }
  }
  for (const { head, tail, key } of templates) {
    if (message.length >= head.length + tail.length && message.startsWith(head) && message.endsWith(tail)) {
      return translate(key, { detail: message.slice(head.length, message.length - tail.length) });
    }
  }
  if (message.includes(" · ")) return message.split(" · ").map(translateMessage).join(" · ");
  return message;
}
