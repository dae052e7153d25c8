// The page shell in Chromium through the devserver: a played weighing becomes a banner and a
// notification (its files: session-weighing.test.js); statuses and their dialog; a dataset moved behind the page; a dataset of
// hostile texts loaded from files.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { cpSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { axeViolations, buildDir, launchChromium, openTrappedPage, readTree, repoRoot, serverInvoke, startDevserver, tempDir } from "./support.js";

const ADDRESS = "A4:C1:38:12:AB:34";

const emit = (server, event, payload) =>
  fetch(`${server.base}/test/emit/${event}`, { method: "POST", headers: { "X-Uvo-Token": server.token }, body: JSON.stringify(payload) });

const statusText = (page) => page.$eval("#status", (element) => element.textContent.trim());

describe("the page shell on a played weighing", () => {
  let data;
  let server;
  let browser;
  let page;
  const errors = [];

  before(async () => {
    data = tempDir("uvo-shell-");
    server = await startDevserver({
      env: { UVO_DATA_DIR: data.dir, UVO_BLE_REPLAY: join(repoRoot, "tests/fixtures/ble_weighing.jsonl") },
      args: ["--test-events"],
    });
    const invoke = serverInvoke(server);
    // A registered scale and a profile whose latest weight is 73 kg.
    const seeding = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
    await seeding.importLegacy({
      profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 40 }],
      devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: ADDRESS } }],
      measurements: [{ receivedAt: "2024-05-10T07:00:00.000Z", profile: { name: "Alice" }, measures: { weight: 73, unit: "kg", impedanceOhms: 510 } }],
    });
    browser = await launchChromium();
    page = await (await browser.newContext({ bypassCSP: true, viewport: { width: 1200, height: 800 } })).newPage();
    page.on("pageerror", (error) => errors.push(error));
    // The banner's openings and closings, timed in the page itself as the class changes: an
    // observer would hear of the opening only after the render of the new weigh-in that follows it.
    await page.addInitScript(() => {
      window.__banner = [];
      const { add, remove } = DOMTokenList.prototype;
      const timed = (original, open) =>
        function (...names) {
          const notices = document.getElementById("notices");
          if (names.includes("is-open") && notices?.classList === this && this.contains("is-open") !== open) window.__banner.push([open, performance.now()]);
          return original.apply(this, names);
        };
      DOMTokenList.prototype.add = timed(add, true);
      DOMTokenList.prototype.remove = timed(remove, false);
    });
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    data?.remove();
  });

  test("the weigh-in shows as a banner that leaves after 3 s, and as a notification", async () => {
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    await page.waitForSelector("#notices.is-open", { timeout: 20_000 });
    assert.equal(await page.textContent("#notices .notification-summary"), "Weigh-in saved");
    assert.deepEqual(await axeViolations(page), [], "the page with its banner");
    await page.waitForSelector("#notices:not(.is-open)", { state: "attached", timeout: 5_000 });
    const [[opened, openedAt], [stillOpen, closedAt]] = await page.evaluate(() => window.__banner);
    assert.deepEqual([opened, stillOpen], [true, false]);
    assert.ok(closedAt - openedAt >= 2_990 && closedAt - openedAt < 3_500, `closed after ${closedAt - openedAt} ms`);
    await page.waitForFunction(() => document.getElementById("notices").childElementCount === 0);

    await page.click("#notifications-icon");
    await page.waitForSelector("#view-content .notification-item");
    const titles = await page.$$eval("#view-content .notification-item strong", (elements) => elements.map((e) => e.textContent));
    assert.deepEqual(titles, ["Weigh-in saved", "Weigh-in received"]);
    assert.equal(await page.getAttribute("#notifications-icon", "aria-pressed"), "true");
    assert.deepEqual(await axeViolations(page), []);
  });

  test("statuses: a running listener is not an error; any other status opens its dialog", async () => {
    await emit(server, "ble-status", "uvo-i18n:diagnostic.activeBluetoothListening");
    await page.waitForFunction(() => document.getElementById("status").textContent.includes("Active Bluetooth listening"));
    assert.equal(await page.$eval("#status", (e) => e.classList.contains("unavailable")), false);
    assert.equal(await page.isHidden("#retry-bluetooth"), true);

    await emit(server, "ble-status", "uvo-i18n:diagnostic.noBluetoothAdapter");
    await page.waitForSelector("#status.unavailable");
    assert.equal(await statusText(page), "Bluetooth unavailable");
    assert.equal(await page.isVisible("#retry-bluetooth"), true);
    assert.equal(await page.getAttribute("#status", "aria-haspopup"), "dialog");
    await page.focus("#status");
    await page.keyboard.press("Enter");
    await page.waitForSelector("#bluetooth-error-dialog[open]");
    assert.equal(await page.textContent("#bluetooth-error-title"), "Bluetooth unavailable");
    assert.equal(await page.textContent("#bluetooth-error-technical"), "uvo-i18n:diagnostic.noBluetoothAdapter");
    assert.notEqual(await page.textContent("#bluetooth-error-message"), "");
    assert.deepEqual(await axeViolations(page), [], "the status dialog");
    await page.keyboard.press("Escape");
    await page.waitForSelector("#bluetooth-error-dialog:not([open])", { state: "attached" });
  });

  test("a dataset moved behind the page: the next action reopens it, the status stays, and saves go through", async () => {
    execFileSync(join(buildDir, "uvo-cmd"), ["logout_dataset"], { env: { ...process.env, UVO_DATA_DIR: data.dir } });
    const themeOf = () => [...readTree(join(data.dir, "local")).entries()].filter(([path]) => path.startsWith("prefs/")).map(([, text]) => JSON.parse(text)?.theme).find(Boolean);

    await page.click("#theme-toggle");
    await page.waitForFunction(() => document.querySelector("#notices .notification-summary")?.textContent === "Data reloaded automatically.", null, { timeout: 10_000 });
    assert.equal(await statusText(page), "Bluetooth unavailable");
    assert.equal(await page.$$eval("#view-content .notification-item.error", (items) => items.length), 0);

    await page.waitForSelector("#theme-toggle:not([disabled])");
    await page.click("#theme-toggle");
    await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    const theme = await page.evaluate(() => document.documentElement.dataset.theme);
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(themeOf(), theme);
    assert.deepEqual(errors, []);
  });
});

describe("a dataset of hostile texts loaded from its files", () => {
  let data;
  let server;
  let browser;
  let page;
  const X = `<img src=x onerror="alert(1)">`;

  before(async () => {
    data = tempDir("uvo-hostile-");
    cpSync(join(repoRoot, "tests/fixtures/hostile_dataset"), join(data.dir, "local"), { recursive: true });
    server = await startDevserver({ env: { UVO_DATA_DIR: data.dir }, args: ["--test-events"] });
    browser = await launchChromium();
    page = await openTrappedPage(await browser.newContext({ bypassCSP: true, viewport: { width: 1200, height: 800 } }), server.url);
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    data?.remove();
  });

  const injected = () => page.evaluate(() => document.querySelectorAll(".shell img, .shell b, dialog img").length + (window.__alerted ? 1 : 0));

  test("every page, detail and dialog of the shell shows the texts as text", async () => {
    // Two profiles: the selector shows, the single-profile name does not.
    assert.equal(await page.isVisible("#profile"), true);
    assert.equal(await page.isHidden("#profile-name"), true);
    const selectOptions = await page.$$eval("#profile option", (options) => options.map((o) => o.textContent));
    assert.ok(selectOptions.some((text) => text.startsWith("Alice <img")), JSON.stringify(selectOptions));

    await page.click("#notifications-icon");
    await page.waitForSelector("#view-content .notification-item");
    const texts = await page.$eval("#view-content", (element) => element.textContent);
    assert.ok(texts.includes(`Erreur ${X}`));
    assert.ok(texts.includes(`Profile · Alice ${X}`));
    assert.equal(await injected(), 0);

    // Each notification that opens here: the weigh-in and the deleted device.
    const openable = await page.$$eval("#view-content [data-action=open-notification]", (buttons) => buttons.map((b) => b.getAttribute("data-value")));
    for (const id of openable) {
      await page.click(`#view-content [data-action=open-notification][data-value="${id}"]`);
      await page.waitForTimeout(50);
      assert.equal(await injected(), 0, id);
      if (await page.isVisible("#back-to-measurements")) await page.click("#back-to-measurements");
      // A notification may lead to another page (a profile, a device): come back to the list.
      if (!(await page.isVisible("#view-content .notification-item"))) await page.click("#notifications-icon");
      await page.waitForSelector("#view-content .notification-item");
    }
    const device = await page.$$eval("#view-content .notification-item strong", (titles) => titles.findIndex((t) => t.textContent === "Device deleted"));
    await page.locator("#view-content .notification-item [data-action=open-notification]").nth(device).click();
    await page.waitForSelector("#view-content article[id^='devices/']");
    assert.ok((await page.textContent("#view-content")).includes(`Old ${X}`));
    assert.equal(await injected(), 0);
    await page.click("#back-to-measurements");

    await emit(server, "ble-status", `${X} "quoted"`);
    await page.waitForSelector("#status.unavailable");
    await page.click("#status");
    await page.waitForSelector("#bluetooth-error-dialog[open]");
    assert.equal(await page.textContent("#bluetooth-error-technical"), `${X} "quoted"`);
    assert.equal(await injected(), 0);
    await page.keyboard.press("Escape");

    for (const nav of ["measurements", "profiles", "devices"]) {
      await page.click(`#navigation [data-page=${nav}]`);
      await page.waitForTimeout(50);
      assert.equal(await injected(), 0, nav);
    }
  });

  test("the lines of an automatic reload name changed records as text", async () => {
    const local = join(data.dir, "local");
    const profilePath = join(local, "profiles/3f1d2c4b-5a69-4e7f-8a1b-2c3d4e5f6a72.json");
    const profile = JSON.parse(readFileSync(profilePath, "utf8"));
    writeFileSync(profilePath, `${JSON.stringify({ ...profile, name: `Bob ${X}`, updatedAt: "2025-03-10T09:00:00.000Z" }, null, 2)}\n`);
    execFileSync(join(buildDir, "uvo-cmd"), ["logout_dataset"], { env: { ...process.env, UVO_DATA_DIR: data.dir } });

    await page.click("#theme-toggle");
    await page.waitForSelector("#notices .notification-reload-files li", { timeout: 10_000 });
    const lines = await page.$$eval("#notices .notification-reload-files li", (items) => items.map((li) => [li.textContent, li.title]));
    assert.ok(lines.some(([text, title]) => text === `Profile · Bob ${X}` && title === text), JSON.stringify(lines));
    assert.equal(await injected(), 0);
  });
});
