// Accounts and synchronisation in Chromium, through build/uvo-account-devserver (whose page talks
// to the fake account server at 127.0.0.1:47810): signing in with weigh-ins on both sides and
// merging, signing out, and a weighing played on one device reaching the other's data folder.
// UVO_SCREENSHOTS=DIR keeps a picture of the synchronisation dialog.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { axeViolations, launchChromium, readTree, repoRoot, serverInvoke, startDevserver, startFakeAccountServer, tempDir, until } from "./support.js";

const shots = process.env.UVO_SCREENSHOTS;
const email = "ann@example.org";
const password = "correct horse battery";

let fake;
let browser;
const cleanup = [];

before(async () => {
  fake = await startFakeAccountServer();
  browser = await launchChromium();
  if (shots) mkdirSync(shots, { recursive: true });
});

after(async () => {
  for (const step of cleanup.reverse()) await step();
  await browser?.close();
  await fake?.close();
});

async function device({ replay } = {}) {
  const data = tempDir("uvo-account-sync-");
  const env = { UVO_DATA_DIR: data.dir };
  if (replay) env.UVO_BLE_REPLAY = replay;
  const server = await startDevserver({ program: "uvo-account-devserver", env });
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "en-GB" });
  cleanup.push(async () => {
    await context.close();
    await server.stop();
    data.remove();
  });
  const invoke = serverInvoke(server);
  return { data, server, context, invoke };
}

async function openPage(context, url) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(url);
  await page.waitForFunction(() => document.documentElement.dataset.ready === "true");
  page.errors = errors;
  return page;
}

// Signs in through the account dialog; `whenSignedIn` runs before the dialog is closed (a data choice, say).
async function signIn(page, whenSignedIn = async () => {}) {
  await page.locator("#account-button").click();
  await page.locator("#account-email-input").fill(email);
  await page.locator("#account-password").fill(password);
  await page.locator("#account-submit").click();
  await whenSignedIn();
  await page.locator("#account-submit", { hasText: "Sign out" }).waitFor();
  await page.locator("#account-close").click();
  await page.locator("#account-dialog").waitFor({ state: "hidden" });
}

const dataFiles = (root) => new Map([...readTree(root)].filter(([path]) => !path.startsWith("transactions")));

const activeAccount = (node) => until("the account's dataset", async () => {
  const context = await node.invoke("get_dataset_context");
  return !context.locked && context.syncReady && context.activeAccountId;
});

describe("accounts and synchronisation in the browser", { concurrency: false }, () => {
  test("sign-in with weigh-ins on both sides, merged; sign-out deletes the old token and locks the installation", async () => {
    fake.control.reset();
    const serverWeighIn = { uuid: "5b0a3c2e-1111-4c3b-9d6e-0a1b2c3d4e5f", receivedAt: "2024-02-01T07:00:00.000Z", profile: null, measures: { weight: 81, unit: "kg", impedanceOhms: null }, createdAt: "2024-02-01T07:00:00.000Z" };
    const [account] = fake.control.seed({
      accounts: [{ email, password, files: [{ path: "measures/_sans-profil/2024-02-01T07-00-00.000Z.json", contents: `${JSON.stringify(serverWeighIn, null, 2)}\n` }] }],
    }).accounts;
    const node = await device();
    const session = createNativeFilesStorage({ invoke: node.invoke, domain }).open({ binding: {}, current: () => true });
    await session.saveManualMeasurement({ weight: 72, unit: "kg", receivedAt: "2024-03-01T07:00:00.000Z" });

    const page = await openPage(node.context, node.server.url);
    await signIn(page, () => page.locator("#account-data-dialog").getByRole("button", { name: "Merge both datasets" }).click());
    assert.equal(await activeAccount(node), account.accountId);

    const dataset = join(node.data.dir, "accounts", account.accountId);
    await until("the merged journal to be sent", () => readTree(join(dataset, "transactions")).size === 0);
    const weights = [...dataFiles(dataset)].filter(([path]) => path.startsWith("measures/")).map(([, text]) => JSON.parse(text).measures.weight).sort();
    assert.deepEqual(weights, [72, 81]);
    assert.ok(readdirSync(join(node.data.dir, "backups")).some((name) => name.startsWith("anonymous-")), "the local dataset is kept aside");
    const requests = fake.control.log().map((entry) => `${entry.method} ${entry.path}`);
    const tokenAt = requests.indexOf("POST device-tokens");
    assert.ok(tokenAt >= 0 && requests.indexOf("GET dataset") > tokenAt, requests.join(", "));
    const uploads = fake.control.log().filter((entry) => entry.method === "POST" && entry.path === "transactions");
    assert.ok(uploads.length > 0);
    assert.match(uploads[0].headers["if-match"], /^[0-9a-f]{64}$/);
    assert.ok(uploads.some((entry) => entry.body.includes('"weight":72')), "this device's weigh-in went to the server");

    const token = await page.evaluate(() => JSON.parse(localStorage.getItem("uvo-account:http://127.0.0.1:47810")).token);
    fake.control.clearLog();
    await page.locator("#account-button").click();
    await page.locator("#account-submit", { hasText: "Sign out" }).click();
    await until("the token's deletion", () => fake.control.log().some((entry) => entry.method === "DELETE"));
    const deleted = fake.control.log().find((entry) => entry.method === "DELETE");
    assert.equal(deleted.path, "device-tokens");
    assert.equal(deleted.headers.authorization, `Bearer ${token}`);
    const context = await until("the installation to lock", async () => {
      const answer = await node.invoke("get_dataset_context");
      return answer.locked && answer;
    });
    assert.equal(context.accountModeEnabled, true);
    assert.deepEqual(page.errors, []);
  });

  test("a weighing played on A reaches B's data folder after B's Sync now", async () => {
    fake.control.reset();
    fake.control.seed({ accounts: [{ email, password }] });
    // The scale steps in once A has had time to sign in.
    const replay = join(tempDir("uvo-replay-").dir, "weighing.jsonl");
    const lines = readFileSync(join(repoRoot, "tests/fixtures/ble_weighing.jsonl"), "utf8").split("\n");
    const first = lines.findIndex((line) => line.startsWith('{"wait"'));
    lines.splice(first, 0, '{"wait": 4000}');
    writeFileSync(replay, lines.join("\n"));

    const b = await device();
    const pageB = await openPage(b.context, b.server.url);
    await signIn(pageB);
    const accountId = await activeAccount(b);

    const a = await device({ replay });
    const pageA = await openPage(a.context, a.server.url);
    await signIn(pageA);
    await activeAccount(a);
    const datasetA = join(a.data.dir, "accounts", accountId);
    await until(
      "A to send the weighing",
      () => readTree(join(datasetA, "transactions")).size === 0 && [...readTree(join(datasetA, "transactions.sent")).values()].some((text) => text.includes("72.5")),
      30_000,
    );
    const datasetB = join(b.data.dir, "accounts", accountId);
    assert.equal([...dataFiles(datasetB).values()].some((text) => text.includes("72.5")), false);

    // B's next change cannot reach the server, so it waits, and the button says so.
    fake.control.script({
      responses: [
        { method: "GET", path: "transactions/pending", status: 503, body: { error: "unavailable" } },
        { method: "POST", path: "transactions", status: 503, body: { error: "unavailable" } },
      ],
    });
    await pageB.locator("#theme-toggle").click();
    const status = pageB.locator("#sync-status");
    await status.waitFor({ state: "visible", timeout: 15_000 });
    assert.match(await status.getAttribute("aria-label"), /^Data has been waiting to be sent since \d\d\/\d\d\/\d{4}/);
    if (shots) await pageB.screenshot({ path: join(shots, "sync-status.png") });
    await status.focus();
    await pageB.keyboard.press("Enter");
    const dialog = pageB.locator("#sync-dialog");
    await dialog.waitFor({ state: "visible" });
    assert.match(await pageB.locator("#sync-countdown").innerText(), /^Next automatic sync in \d:\d\d$/);
    assert.deepEqual(await axeViolations(pageB, { include: [["#sync-dialog"], ["#navigation"]] }), []);
    if (shots) await pageB.screenshot({ path: join(shots, "sync-dialog.png") });
    await pageB.keyboard.press("Tab");
    assert.equal(await pageB.evaluate(() => document.activeElement?.id), "sync-now");
    fake.control.clearLog();
    await pageB.keyboard.press("Enter");

    await until("the weighing in B's data folder", () => [...dataFiles(datasetB).values()].some((text) => text.includes("72.5")));
    await until("B's change to be sent", () => readTree(join(datasetB, "transactions")).size === 0);
    assert.ok(fake.control.log().some((entry) => entry.method === "POST" && entry.path === "transactions"));
    await status.waitFor({ state: "hidden" });
    assert.deepEqual(pageA.errors, []);
    assert.deepEqual(pageB.errors, []);
  });
});
