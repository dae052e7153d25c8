// Every interface language in Chromium through the devserver, on a seeded dataset: the page takes
// the browser's language, shows no message key and no English left untranslated, and no button or
// heading outgrows its box and no description list's label its column or splits a word, on the
// screens people use most and on every screen with a description list, in a wide and a narrow
// window. Long words (German compounds, Finnish cases) are the usual culprits; the cure is a
// shorter translation for a button, a wider column for a label.
// UVO_SCREENSHOTS=DIR keeps a picture of each screen for a few languages of long or unusual texts.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, test } from "node:test";

import { enGB } from "../../ui/preferences.js";
import { languageScreens, openEveryDetailSection, seedLanguageDataset } from "./language-dataset.js";
import { launchChromium, repoRoot, serverInvoke, startDevserver, tempDir } from "./support.js";

const localesDir = join(repoRoot, "ui/locales");
const bundles = new Map([["en-GB", enGB]]);
for (const name of readdirSync(localesDir).filter((file) => file.endsWith(".js")).sort()) {
  bundles.set(name.slice(0, -".js".length), (await import(pathToFileURL(join(localesDir, name)).href)).default);
}

const sizes = [
  { width: 1180, height: 800 },
  { width: 400, height: 450 },
];
const shots = process.env.UVO_SCREENSHOTS;
const pictured = new Set(["de", "fi", "el", "ga", "mt", "en-US"]);

// The other screens with description lists, after those: the registration of the waiting scale, a
// weigh-in's details, and the detail of each notification that opens on the notifications page.
const listScreens = [
  { name: "registration-editor", press: "#pending-actions [data-action=register-pending-device]", ready: "#editor-view:not([hidden]) h1", close: true },
  languageScreens.find((screen) => screen.name === "measurements"),
  // By the keyboard: a row scrolled into view by a click can lie under the table's pinned header.
  { name: "details", press: "#view-content [data-action=reading] .reading-date", ready: "#view-content .measurement-details", keyboard: true },
  { name: "notifications", press: "#notifications-icon", ready: "#view-content .notification-item", each: "#view-content [data-action=open-notification]" },
];

// The buttons and headings on screen whose text does not fit: wider than their own box, reaching
// out of the box that holds them (where that box does not scroll in that direction), or with a
// word split between two lines; and the labels whose text runs out of their column.
function overflowing() {
  // Also false inside a closed <details>, whose content still has boxes in Chromium.
  const shown = (element) => element.checkVisibility({ visibilityProperty: true });
  const holder = (element) => {
    let parent = element.parentElement;
    while (parent && ["contents", "inline"].includes(getComputedStyle(parent).display)) parent = parent.parentElement;
    return parent;
  };
  const name = (element) =>
    `${element.localName}${element.id ? `#${element.id}` : ""}${[...element.classList].map((c) => `.${c}`).join("")}`;
  // Each word of the element's text that lies on more than one line.
  const splitWords = (element) => {
    const split = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const word of node.data.matchAll(/[^\s\-‐/]+[\-‐/]?/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const lines = new Set([...range.getClientRects()].filter((rect) => rect.width > 0).map((rect) => Math.round(rect.top)));
        if (lines.size > 1) split.push(`“${word[0]}” broken over ${lines.size} lines`);
      }
    }
    return split;
  };
  const found = [];
  for (const element of document.querySelectorAll("button, .button, h1, h2")) {
    if (!shown(element)) continue;
    const problems = [];
    if (element.scrollWidth > element.clientWidth + 1) problems.push(`text ${element.scrollWidth}px in ${element.clientWidth}px`);
    const parent = holder(element);
    if (parent) {
      const box = element.getBoundingClientRect();
      const outer = parent.getBoundingClientRect();
      const style = getComputedStyle(parent);
      const scrolls = (overflow) => overflow === "auto" || overflow === "scroll";
      // A negative margin places the box outside on purpose, by that much.
      const own = getComputedStyle(element);
      const reach = (side) => 1 + Math.max(0, -parseFloat(own[`margin${side}`]));
      if (!scrolls(style.overflowX) && (box.left < outer.left - reach("Left") || box.right > outer.right + reach("Right"))) {
        problems.push(`spans ${Math.round(box.left)}–${Math.round(box.right)} of ${name(parent)} ${Math.round(outer.left)}–${Math.round(outer.right)}`);
      }
      if (!scrolls(style.overflowY) && (box.top < outer.top - reach("Top") || box.bottom > outer.bottom + reach("Bottom"))) {
        problems.push(`spans ${Math.round(box.top)}–${Math.round(box.bottom)} down ${name(parent)} ${Math.round(outer.top)}–${Math.round(outer.bottom)}`);
      }
    }
    // A stylesheet that lets words break anywhere keeps them inside, split between two letters.
    problems.push(...splitWords(element));
    if (problems.length > 0) found.push(`${name(element)} “${element.textContent.trim()}”: ${problems.join(", ")}`);
  }
  // A description list's label keeps inside its column, its words whole: the column takes the
  // longest of them.
  for (const term of document.querySelectorAll("dt")) {
    if (!shown(term)) continue;
    const problems = splitWords(term);
    const range = document.createRange();
    range.selectNodeContents(term);
    const right = Math.max(...[...range.getClientRects()].map((rect) => rect.right));
    const box = term.getBoundingClientRect();
    if (right > box.right + 1) problems.push(`text ${Math.round(right - box.right)}px out of its column`);
    if (problems.length > 0) found.push(`${name(term)} “${term.textContent.trim()}”: ${problems.join(", ")}`);
  }
  return found;
}

// Every text on screen: the visible text nodes, split where the page joins parts with " · ", and
// the labels, titles and placeholders of visible elements.
function shownTexts() {
  const texts = new Set([document.title]);
  const add = (text) => {
    for (const part of text.split(" · ")) if (part.trim()) texts.add(part.trim());
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    if (node.parentElement?.checkVisibility({ visibilityProperty: true })) add(node.data);
  }
  for (const element of document.querySelectorAll("[aria-label], [title], [placeholder]")) {
    if (!element.checkVisibility({ visibilityProperty: true })) continue;
    for (const name of ["aria-label", "title", "placeholder"]) if (element.hasAttribute(name)) add(element.getAttribute(name));
  }
  return [...texts];
}

// Texts of the screen that are a message key, or the English of a key the bundle words otherwise.
function untranslated(texts, bundle) {
  const own = new Set(Object.values(bundle));
  const english = new Set(Object.entries(enGB).filter(([key, text]) => bundle[key] !== text).map(([, text]) => text));
  return texts.filter((text) => !own.has(text) && (Object.hasOwn(enGB, text) || english.has(text)));
}

// A few languages at a time: the screens only read the dataset.
describe("every interface language in Chromium", { concurrency: 3 }, () => {
  let data;
  let server;
  let browser;

  before(async () => {
    data = tempDir("uvo-languages-");
    // A system language that no table holds: the browser's language alone decides.
    server = await startDevserver({ env: { UVO_DATA_DIR: data.dir, LANG: "C.UTF-8", LC_ALL: "", LC_MESSAGES: "", LANGUAGE: "" } });
    await seedLanguageDataset(serverInvoke(server));
    await openEveryDetailSection(serverInvoke(server));
    browser = await launchChromium();
    if (shots) mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    data?.remove();
  });

  for (const [tag, bundle] of bundles) {
    test(`${tag}: its own tag and title, no key or English left, every button, heading and label whole`, async () => {
      const context = await browser.newContext({ locale: tag, viewport: sizes[0] });
      try {
        const page = await context.newPage();
        page.setDefaultTimeout(5_000);
        const errors = [];
        page.on("pageerror", (error) => errors.push(error.message));
        await page.goto(server.url);
        await page.waitForSelector("html[data-ready=true]");
        const shown = await page.evaluate(() => ({
          lang: document.documentElement.lang,
          title: document.title,
          brand: document.querySelector(".brand").textContent,
        }));
        assert.deepEqual(shown, { lang: tag, title: bundle.appTitle, brand: "úVO" });

        const problems = [];
        const texts = new Set();
        for (const size of sizes) {
          await page.setViewportSize(size);
          // `read` adds the screen's texts to those checked for translation.
          const check = async (name, ready, read = true) => {
            for (const problem of await page.evaluate(overflowing)) problems.push(`${size.width}×${size.height} ${name}: ${problem}`);
            if (read) for (const text of await page.evaluate(shownTexts)) texts.add(text);
            if (shots && pictured.has(tag)) {
              // In the narrow window the screen's own part may sit below the strips above it.
              await page.locator(ready).first().evaluate((element) => element.scrollIntoView({ block: "nearest" }));
              await page.screenshot({ path: join(shots, `${tag}-${size.width}-${name}.png`) });
            }
          };
          for (const screen of languageScreens) {
            await page.click(screen.press);
            await page.waitForSelector(screen.ready);
            await check(screen.name, screen.ready);
          }
          // The confirmation, then the editor.
          await page.keyboard.press("Escape");
          await page.keyboard.press("Escape");
          await page.waitForSelector("#editor-view", { state: "hidden" });
          // Their lists show what the scale sent as it came ("Advertisement"): only their layout is checked.
          for (const screen of listScreens) {
            const control = page.locator(screen.press).first();
            if (screen.keyboard) {
              await control.focus();
              await page.keyboard.press("Enter");
            } else await control.click();
            await page.waitForSelector(screen.ready);
            if (!screen.each) await check(screen.name, screen.ready, false);
            if (screen.close) {
              await page.keyboard.press("Escape");
              await page.waitForSelector("#editor-view", { state: "hidden" });
            }
            for (const id of screen.each ? await page.locator(screen.each).evaluateAll((buttons) => buttons.map((button) => button.dataset.value)) : []) {
              await page.click(`${screen.each}[data-value="${id}"]`);
              await page.waitForFunction(() => !document.querySelector("#view-content .notification-item"));
              if ((await page.locator("#view-content dt").count()) > 0) await check(`notification-${id}`, "#view-content dl", false);
              await page.click(screen.press);
              await page.waitForSelector(screen.ready);
            }
          }
        }
        assert.deepEqual(untranslated([...texts], bundle), []);
        assert.deepEqual(problems, []);
        assert.deepEqual(errors, []);
      } finally {
        await context.close();
      }
    });
  }
});
