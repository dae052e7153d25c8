// The management screens in Chromium through the devserver: a played weighing on a fresh dataset
// is logged by the monitor, its scale registered, a profile created and the weigh-in assigned by
// hand, down to the dataset's files and journal; names from the air and from the dataset stay
// literal text; the screens and their editors pass axe-core. UVO_SCREENSHOTS=DIR keeps a picture
// of every screen.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { axeViolations, launchChromium, readTree, repoRoot, serverInvoke, startDevserver, tempDir } from "./support.js";

const ADDRESS = "A4:C1:38:12:AB:34";
const HOSTILE = `<img src=x onerror="window.pwned=1"> "quoted" 'single' & <b>`;
const shots = process.env.UVO_SCREENSHOTS;

let data;
let server;
let browser;

before(async () => {
  data = tempDir("uvo-management-");
  server = await startDevserver({
    env: { UVO_DATA_DIR: data.dir, UVO_BLE_REPLAY: join(repoRoot, "tests/fixtures/ble_weighing.jsonl") },
    args: ["--test-events"],
  });
  browser = await launchChromium();
  if (shots) mkdirSync(shots, { recursive: true });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  data?.remove();
});

async function openPage(context, hash = "") {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(`${server.url}${hash}`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  page.errors = errors;
  return page;
}

const picture = (page, name) => (shots ? page.screenshot({ path: join(shots, `${name}.png`) }) : undefined);

// Serious and critical axe-core findings in the regions these screens draw: the view, the pending
// strip, the editor's buttons and the dialog.
const accessibilityProblems = (page) => axeViolations(page, { include: [["#view"], ["#editor-actions"], ["#editor"]] });

// Presses Tab until the focused element's text matches, as a keyboard user would.
async function tabTo(page, text, limit = 60) {
  for (let i = 0; i < limit; i += 1) {
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => document.activeElement?.textContent?.trim());
    if (focused === text) return;
  }
  throw new Error(`Tab never reached “${text}”`);
}

// Lines emitted before the page's event stream is connected are lost: a status probe tells when it is.
async function whenStreamConnected(page) {
  for (let i = 0; i < 100; i += 1) {
    await emit("ble-status", "uvo-i18n:diagnostic.activeBluetoothListening");
    const shown = await page.locator("#status .status-text").innerText();
    if (shown === "Active Bluetooth listening") return;
    await page.waitForTimeout(100);
  }
  throw new Error("the page's event stream never connected");
}

async function emit(event, payload) {
  const response = await fetch(`${server.base}/test/emit/${event}`, {
    method: "POST",
    headers: { "X-Uvo-Token": server.token, "Content-Type": "application/json" },
    body: JSON.stringify(payload),
  });
  assert.equal(response.status, 200);
}

describe("management screens", { concurrency: false }, () => {
  let context;

  before(async () => {
    context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "en-GB", bypassCSP: true });
  });
  after(() => context?.close());

  test("a played weighing: logged by the monitor, its scale registered, a profile created and the weigh-in assigned by keyboard", async () => {
    const page = await openPage(context, "#bluetooth");
    // The monitor was open while the scale played; the completed weighing leaves it for the measurements.
    await page.waitForFunction(() => location.hash === "#measurements", null, { timeout: 20_000 });
    const logged = await page.evaluate(() => JSON.parse(localStorage.getItem("uvo-bluetooth-log-v1") ?? "[]"));
    assert.ok(logged.every((entry) => entry.address === ADDRESS && entry.decoded?.label));
    assert.ok(
      logged.some((entry) => entry.decoded.weight === 72.5 && entry.decoded.impedanceOhms === 500),
      "the completing reading is in the log",
    );

    const strip = page.locator("#pending-actions");
    await strip.getByText("Register this scale to process the weigh-in.").waitFor();
    await picture(page, "pending-register");
    await tabTo(page, "Register device");
    await page.keyboard.press("Enter");
    await page.locator("#editor-view h1", { hasText: "Add a device" }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.name), "name", "the name field has the focus");
    assert.match(await page.locator("#editor-view .device-details").innerText(), /A4:C1:38:12:AB:34[\s\S]*MIBFS/);
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "editor-device-register");
    await page.keyboard.type("Bathroom");
    await page.keyboard.press("Enter");

    await strip.getByText("Choose a profile for this weigh-in.").waitFor();
    await tabTo(page, "Assign weigh-in");
    await page.keyboard.press("Enter");
    await page.locator("#editor-view h1", { hasText: "Create a profile" }).waitFor();
    assert.equal(await strip.locator("[data-pending-id]").isVisible(), false, "the pending weigh-ins step aside");
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "editor-profile-create");
    await page.keyboard.type("Anne");
    await page.keyboard.press("Tab");
    await page.keyboard.press("F"); // Female
    await page.keyboard.press("Tab");
    await page.keyboard.press("F"); // Fixed age
    await page.keyboard.press("Tab");
    await page.keyboard.type("40");
    await page.keyboard.press("Tab");
    await page.keyboard.type("165");
    await page.keyboard.press("Enter");

    await page.locator("#view-content tr.measurement-new").waitFor();
    assert.equal(await page.locator("#pending-actions").isHidden(), true);
    await picture(page, "measurements-after-assignment");

    const dataset = readTree(join(data.dir, "local"));
    const named = (prefix) => [...dataset].filter(([path]) => path.startsWith(prefix)).map(([, text]) => JSON.parse(text));
    const [weighIn] = named("measures/");
    assert.equal(weighIn.measures.weight, 72.5);
    assert.equal(weighIn.measures.impedanceOhms, 500);
    assert.equal(weighIn.profile.name, "Anne");
    assert.equal(weighIn.device.name, "Bathroom");
    assert.deepEqual(named("profiles/").map((profile) => [profile.name, profile.sex, profile.age]), [["Anne", "F", 40]]);
    assert.deepEqual(named("devices/").map((device) => [device.name, device.bluetooth.address]), [["Bathroom", ADDRESS]]);
    const journal = [...dataset.keys()].filter((path) => path.startsWith("transactions/"));
    const journaled = journal.map((path) => dataset.get(path)).join("\n");
    for (const kind of ["measures/", "profiles/", "devices/"]) assert.ok(journaled.includes(kind), `the journal records the ${kind} file`);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("profiles, devices and the monitor, with their editors, pass axe-core and look whole", async () => {
    const page = await openPage(context, "#profiles");
    await page.locator("#view-content article h2", { hasText: "Anne" }).waitFor();
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "page-profiles");
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.locator("#editor-view h1", { hasText: "Edit profile" }).waitFor();
    await picture(page, "editor-profile-edit");
    await page.locator('#editor-actions [data-action="delete-profile"]').click();
    await page.locator("#editor[open]").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "dialog-delete-profile");
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#editor-view").isHidden(), true, "Escape closes the dialog, then the editor");

    await page.locator('#view-header [data-action="new-profile"]').click();
    await page.locator("#editor-view h1", { hasText: "Create a profile" }).waitFor();
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Devices" }).click();
    await page.locator("#view-content article h2", { hasText: "Bathroom" }).waitFor();
    await page.locator('details[data-expand="raw"] summary').click();
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "page-devices");
    await page.getByRole("button", { name: "Edit", exact: true }).click();
    await page.locator("#editor-view h1", { hasText: "Edit device" }).waitFor();
    await picture(page, "editor-device-edit");
    await page.keyboard.press("Escape");
    await page.locator('#view-content [data-action="filter-custom"]').click();
    await page.locator("#editor-view h1", { hasText: "Filter by Bluetooth address" }).waitFor();
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "editor-filter");
    await page.keyboard.press("Escape");

    await page.getByRole("button", { name: "Measurements" }).click();
    await page.locator('#view-header [data-action="enter-measurement"]').click();
    await page.locator("#editor-view h1", { hasText: "Enter a weigh-in" }).waitFor();
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "editor-manual-weigh-in");
    await page.keyboard.press("Escape");

    await page.locator("#status").click();
    await page.locator("#bluetooth-log .bluetooth-entry").first().waitFor();
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "page-bluetooth");
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a hostile name from the air stays literal in the monitor, the device rows and the editor", async () => {
    const page = await openPage(context, "#bluetooth");
    await whenStreamConnected(page);
    const address = "11:22:33:44:55:66";
    await emit("ble-frame", `META 112233445566 ${Buffer.from(HOSTILE).toString("base64")} 0157`);
    await emit("ble-frame", "112233445566 -60 181B 0222E8070511071E00F401A438 Advertisement ");
    await page.waitForFunction(() => location.hash === "#measurements");
    await page.goBack();
    const entry = page.locator("#bluetooth-log .bluetooth-entry", { hasText: address });
    await entry.waitFor();
    assert.ok((await entry.innerText()).includes(`${address} · ${HOSTILE} · `), await entry.innerText());
    await picture(page, "page-bluetooth-hostile");

    await page.locator(`#pending-actions aside:has-text("${address}") [data-action="register-pending-device"]`).click();
    await page.locator("#editor-view h1", { hasText: "Add a device" }).waitFor();
    assert.ok((await page.locator("#editor-view .device-details").innerText()).includes(HOSTILE));
    await picture(page, "editor-device-hostile");
    await page.locator("#view-editor-form input[name=name]").fill("Attic");
    await page.keyboard.press("Enter");
    // The registered scale's waiting weigh-in is recorded when a profile of the earlier tests
    // matches it, and that opens the measurements: let it happen before leaving for the devices.
    await page.locator("#editor-view").waitFor({ state: "hidden" });
    await page.waitForFunction(() => location.hash === "#measurements", null, { timeout: 2000 }).catch(() => {});
    await page.getByRole("button", { name: "Devices" }).click();
    const article = page.locator("#view-content article", { hasText: "Attic" });
    await article.waitFor();
    assert.ok((await article.innerText()).includes(HOSTILE));
    await picture(page, "page-devices-hostile");

    assert.equal(await page.evaluate(() => document.querySelectorAll("#view img, #pending-actions img, #editor img").length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a weigh-in that matches no profile is assigned from the list of profiles", async () => {
    const page = await openPage(context, "#measurements");
    await whenStreamConnected(page);
    await emit("ble-frame", "A4C13812AB34 -60 181B 0222E8070511071E00F401204E Advertisement ");
    await page.locator("#pending-actions").getByText("Choose a profile for this weigh-in.").waitFor();
    await page.locator('#pending-actions [data-action="assign-profile"]').click();
    await page.locator("#editor-view h1", { hasText: "Assign weigh-in" }).waitFor();
    assert.match(await page.locator("#editor-view form").innerText(), /Weigh-in from 100 kg\./);
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "editor-assignment");
    await page.getByRole("button", { name: "Select Anne", exact: true }).press("Enter");
    await page.locator("#editor-view").waitFor({ state: "hidden" });
    assert.equal(await page.locator("#pending-actions").isHidden(), true);
    assert.deepEqual(page.errors, []);
    await page.close();
  });

  test("a hostile view-preset name stays literal in the header and its editors", async () => {
    // The dataset gains the preset from another window of the same dataset.
    const invoke = serverInvoke(server);
    const session = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
    await session.load();
    await session.setColumnPreference("Anne", "waterPercent", "columns", true);
    await session.changeViewPreset("Anne", "measurements", "save", { id: null, name: HOSTILE });
    await session.setColumnPreference("Anne", "bmi", "columns", false);

    const page = await openPage(context, "#measurements");
    const header = page.locator("#view-header .view-preset-header");
    await header.waitFor();
    assert.equal(await header.locator("h1").innerText(), `${HOSTILE} *`);
    await header.locator("summary").click();
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "header-view-presets");
    await header.locator('[data-action="rename-view-preset"]').click();
    await page.locator("#editor[open]").waitFor();
    assert.equal(await page.locator("#modal-editor-form input[name=name]").inputValue(), HOSTILE);
    assert.deepEqual(await accessibilityProblems(page), []);
    await picture(page, "dialog-view-name");
    await page.keyboard.press("Escape");
    await header.locator('[data-action="delete-view-preset"]').click();
    assert.ok((await page.locator("#editor p:not(.error)").innerText()).includes(`“${HOSTILE}”`));
    await picture(page, "dialog-delete-preset");
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => document.querySelectorAll("img").length), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
  test("Escape while a confirmation saves leaves it open until the save ends", async () => {
    const page = await openPage(context, "#devices");
    await page.locator("#view-content article h2", { hasText: "Attic" }).waitFor();
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route("**/ipc/save_session", async (route) => {
      await held;
      await route.continue();
    });
    await page.locator('#view-content article:has(h2:text-is("Attic")) [data-action="edit-device"]').click();
    await page.locator('#editor-actions [data-action="delete-device"]').click();
    await page.locator("#editor[open]").waitFor();
    await page.locator('#editor button[type="submit"]').click();
    await page.keyboard.press("Escape");
    await page.keyboard.press("Escape");
    await page.waitForTimeout(200);
    assert.equal(await page.locator("#editor").evaluate((dialog) => dialog.open), true);
    assert.equal(await page.locator('#editor button[type="submit"]').isDisabled(), true);
    release();
    await page.locator("#editor").waitFor({ state: "hidden" });
    await page.locator("#view-content article h2", { hasText: "Attic" }).waitFor({ state: "detached" });
    await page.unroute("**/ipc/save_session");
    assert.deepEqual(page.errors, []);
    await page.close();
  });
});
