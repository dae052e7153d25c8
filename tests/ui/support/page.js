// A small stand-in for the page's globals (document, storage, navigator, location) in node.

export class FakeElement {
  constructor(attributes = {}) {
    this.attributes = new Map(Object.entries(attributes));
    this.textContent = "";
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
}

const RealDateTimeFormat = Intl.DateTimeFormat;

// The web view's default locale of date formatting, the last candidate of the language choice.
function setDefaultDateLocale(locale) {
  Intl.DateTimeFormat = function DateTimeFormat(...args) {
    const format = new RealDateTimeFormat(...args);
    if (args[0] !== undefined) return format;
    return { resolvedOptions: () => ({ ...format.resolvedOptions(), locale }) };
  };
}

export function installPage({ elements = [], languages = [], language, stored = {}, dateLocale = "zh-CN" } = {}) {
  setDefaultDateLocale(dateLocale);
  const storage = new Map(Object.entries(stored));
  const page = {
    reloads: 0,
    storage,
    elements,
    document: {
      documentElement: { lang: "en-GB" },
      title: "úVO",
      // Only the attribute selectors the page uses: [name].
      querySelectorAll(selector) {
        const name = /^\[([\w-]+)\]$/.exec(selector)?.[1];
        if (!name) throw new Error(`unsupported selector ${selector}`);
        return elements.filter((element) => element.attributes.has(name));
      },
    },
  };
  globalThis.document = page.document;
  globalThis.localStorage = {
    getItem: (key) => (storage.has(key) ? storage.get(key) : null),
    setItem: (key, value) => storage.set(key, String(value)),
    removeItem: (key) => storage.delete(key),
  };
  Object.defineProperty(globalThis, "navigator", {
    value: { languages, language: language ?? languages[0] },
    configurable: true,
    writable: true,
  });
  globalThis.location = { reload: () => (page.reloads += 1) };
  return page;
}

export function removePage() {
  Intl.DateTimeFormat = RealDateTimeFormat;
  delete globalThis.document;
  delete globalThis.localStorage;
  delete globalThis.location;
  Object.defineProperty(globalThis, "navigator", { value: undefined, configurable: true, writable: true });
}

let instance = 0;
/** A fresh copy of the i18n module, with its own state. */
export function freshI18n() {
  instance += 1;
  return import(`../../../ui/i18n.js?instance=${instance}`);
}
