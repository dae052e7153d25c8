import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { enGB } from "../../ui/preferences.js";
import { launchChromium, startDevserver } from "./support.js";

// The devserver answers system_locale from its own locale settings.
const belgianFrench = { LANG: "fr_BE.UTF-8", LC_ALL: "fr_BE.UTF-8", LC_MESSAGES: "", LANGUAGE: "" };
const fixtureTitle = "úVO — pesées Bluetooth";

async function boot(browser, url, { locale, route } = {}) {
  // A web view language that is none of the page's leaves the choice to the system language.
  const context = await browser.newContext({ locale });
  const page = await context.newPage();
  const consoleErrors = [];
  const pageErrors = [];
  const assets = [];
  page.on("console", (message) => message.type() === "error" && consoleErrors.push(message.text()));
  page.on("pageerror", (error) => pageErrors.push(error));
  page.on("request", (request) => assets.push(new URL(request.url()).pathname));
  if (route) await page.route(route.pattern, route.handler);
  await page.goto(url);
  await page.waitForSelector("html[data-ready=true]");
  const shown = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    title: document.title,
    heading: document.querySelector(".brand").textContent,
  }));
  return { context, page, consoleErrors, pageErrors, assets, shown };
}

describe("interface language through the devserver", () => {
  let browser;
  before(async () => {
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
  });

  describe("with a French bundle in the build and a Belgian French system", () => {
    let server;
    before(async () => {
      server = await startDevserver({ program: "uvo-fixture-devserver", env: belgianFrench });
    });
    after(async () => {
      await server?.stop();
    });

    test("the page boots in French (France), its bundle fetched as an asset of its own", async () => {
      assert.deepEqual(await server.call("system_locale"), { ok: "fr-BE" });
      const run = await boot(browser, server.url, { locale: "zh-CN" });
      try {
        assert.deepEqual(run.shown, { lang: "fr-FR", title: fixtureTitle, heading: "úVO" });
        assert.ok(run.assets.some((path) => /^\/assets\/fr-FR-[\w-]+\.js$/.test(path)), run.assets.join("\n"));
        assert.deepEqual(run.pageErrors, []);
        assert.deepEqual(run.consoleErrors, []);
      } finally {
        await run.context.close();
      }
    });

    test("a bundle that fails to load leaves English (United Kingdom) and says so on the console", async () => {
      const run = await boot(browser, server.url, {
        locale: "zh-CN",
        route: { pattern: /\/assets\/fr-FR-[\w-]+\.js/, handler: (route) => route.abort("failed") },
      });
      try {
        assert.deepEqual(run.shown, { lang: "en-GB", title: enGB.appTitle, heading: "úVO" });
        // Chromium also reports the failed request itself.
        const lines = run.consoleErrors.filter((text) => !text.startsWith("Failed to load resource"));
        assert.equal(lines.length, 1, run.consoleErrors.join("\n"));
        assert.match(lines[0], /^Could not load translations for fr-FR \S/);
        assert.deepEqual(run.pageErrors, []);
      } finally {
        await run.context.close();
      }
    });

    test("the web view's languages come before the system's", async () => {
      const run = await boot(browser, server.url, { locale: "en-GB" });
      try {
        assert.equal(run.shown.lang, "en-GB");
        assert.ok(!run.assets.some((path) => path.startsWith("/assets/fr-FR-")));
      } finally {
        await run.context.close();
      }
    });
  });

  describe("the packaged page", () => {
    let server;
    before(async () => {
      server = await startDevserver({ env: { LANG: "en_GB.UTF-8", LC_ALL: "", LC_MESSAGES: "", LANGUAGE: "" } });
    });
    after(async () => {
      await server?.stop();
    });

    test("boots in English (United Kingdom) with the form messages of the page", async () => {
      const run = await boot(browser, server.url, { locale: "en-GB" });
      try {
        assert.deepEqual(run.shown, { lang: "en-GB", title: enGB.appTitle, heading: "úVO" });
        assert.deepEqual(run.consoleErrors, []);
        const { page } = run;
        await page.evaluate(() => {
          const form = document.createElement("form");
          form.id = "validity-probe";
          form.innerHTML = `
            <input name="required" required>
            <input name="low" type="number" min="0">
            <input name="high" type="number" max="1500">
            <input name="whole" type="number" step="1">
            <input name="tenth" type="number" step="0.1">
            <input name="email" type="email">
            <input name="url" type="url">`;
          document.body.append(form);
        });
        const typed = { low: "-1", high: "2000", whole: "1.5", tenth: "1.25", email: "nobody.example", url: "not a url" };
        for (const [name, value] of Object.entries(typed)) await page.fill(`#validity-probe [name=${name}]`, value);
        const shown = () =>
          page.evaluate(() => {
            const form = document.getElementById("validity-probe");
            form.checkValidity();
            return Object.fromEntries([...form.elements].map((e) => [e.name, e.validationMessage]));
          });
        const first = await shown();
        // Typing clears the message; the next check judges the field afresh.
        await page.press("#validity-probe [name=email]", "End");
        await page.type("#validity-probe [name=email]", "x");
        const afterTyping = await page.evaluate(() => document.querySelector("#validity-probe [name=email]").validity.customError);
        const checkedAgain = (await shown()).email;
        const afterReset = await page.evaluate(() => {
          const form = document.getElementById("validity-probe");
          form.reset();
          return [...form.elements].map((e) => e.validity.customError);
        });
        const messages = { first, afterTyping, checkedAgain, afterReset };
        assert.deepEqual(messages.first, {
          required: "Fill in this field.",
          low: "Enter a value of at least 0.",
          high: "Enter a value no greater than 1,500.",
          whole: "Enter a whole number.",
          tenth: "Check the value of this field.",
          email: "Enter a valid email address.",
          url: "Check the value of this field.",
        });
        assert.equal(messages.afterTyping, false);
        assert.equal(messages.checkedAgain, "Enter a valid email address.");
        assert.deepEqual(messages.afterReset, [false, false, false, false, false, false, false]);
      } finally {
        await run.context.close();
      }
    });
  });
});
