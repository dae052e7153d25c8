// Crash reports on their way to the fake account server: page errors and native reports from the
// page in Chromium (through the devserver built for the fake), the opt-out checkbox, and a native
// report leaving the program's own window.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";

import { axeViolations, buildDir, launchChromium, startDevserver, startFakeAccountServer, startProgram, startXvfb, tempDir, until, userEnvironment } from "./support.js";

const PORT = 47810; // the address these builds were made for
const IDENTIFIER = "app.uvo.desktop";
const nativeReport = {
  runtime: "host",
  kind: "panic",
  version: "1.0.1",
  build: "01308c6f9bbf",
  error: "panic",
  frames: [{ source: "storage/atomic_file.cc", line: 42, column: 7 }],
};

function seedNativeStore(env, envelopes) {
  const folder = join(env.XDG_STATE_HOME, IDENTIFIER);
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(join(folder, "crash-reports-v1.json"), JSON.stringify(envelopes), { mode: 0o600 });
}

const envelope = (id, report = nativeReport) => ({ id, created_at: Math.floor(Date.now() / 1000) - 60, report, account_id: null });

function nativePending(env) {
  const result = spawnSync(join(buildDir, "uvo-cmd"), ["pending_crash_reports"], { env: { ...process.env, ...env }, encoding: "utf8" });
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout);
}

const uploads = (fake) => fake.control.log().filter((entry) => entry.method === "POST" && entry.path === "crash-reports");

// An uncaught TypeError thrown inside a module of the page: the setting's own function given no window.
const throwInPageModule = (page) =>
  page.evaluate(async () => {
    const href = document.querySelector('link[rel="modulepreload"][href*="/diagnostics-context-"]').href;
    const exports = Object.values(await import(href));
    const store = exports.find((fn) => String(fn).includes("dispatchEvent"));
    setTimeout(store, 0, null, true);
  });

describe("crash reports from the page in Chromium", () => {
  let fake;
  let browser;

  before(async () => {
    fake = await startFakeAccountServer();
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await fake?.close();
  });

  beforeEach(() => fake.control.reset());

  // A devserver of its own, with its own native store; the page opened in a fresh context.
  async function openPage({ envelopes, stored = {} } = {}) {
    const home = tempDir("uvo-crash-");
    const env = userEnvironment(home.dir);
    if (envelopes) seedNativeStore(env, envelopes);
    const server = await startDevserver({ program: "uvo-account-devserver", env });
    const context = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on("console", (message) => message.type() === "error" && errors.push(message.text()));
    await page.addInitScript((entries) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      for (const [key, value] of entries) localStorage.setItem(key, value);
    }, Object.entries(stored));
    await page.goto(server.url);
    await page.waitForSelector("#account-diagnostics", { state: "attached" });
    return {
      env,
      server,
      page,
      errors,
      async close() {
        await context.close();
        await server.stop();
        home.remove();
      },
    };
  }

  test("an uncaught TypeError reaches the server within a second as one anonymous report", async () => {
    const run = await openPage();
    try {
      await until("the page to load", () => run.page.evaluate(() => document.querySelector("#view-content")?.textContent !== "Loading data…"));
      fake.control.clearLog();
      const started = Date.now();
      await throwInPageModule(run.page);
      const [upload] = await until("the report", () => uploads(fake).length > 0 && uploads(fake), 5_000);
      assert.ok(Date.now() - started < 1_000, `${Date.now() - started} ms`);
      const report = JSON.parse(upload.body);
      assert.match(upload.body, /^\{"runtime":"javascript","kind":"error","version":"1\.0\.1","build":"01308c6f9bbf","error":"TypeError","frames":\[/);
      // Chromium names the event's location and then repeats it as the top of the stack.
      assert.equal(report.frames.length, 2, upload.body);
      assert.deepEqual(report.frames[0], report.frames[1]);
      assert.equal(report.frames[0].source, "diagnostics-context");
      assert.equal(upload.headers["content-type"], "application/json");
      assert.equal(upload.headers.origin, run.server.base);
      for (const name of ["authorization", "cookie", "referer"]) assert.equal(upload.headers[name], undefined, name);
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(uploads(fake).length, 1);
      assert.equal(await run.page.evaluate(() => localStorage.getItem("uvo-crash-reports-v1")), "[]");
    } finally {
      await run.close();
    }
  });

  test("signed in, a report goes with that account's token", async () => {
    const [account] = fake.control.seed({ accounts: [{ email: "ann@example.org", password: "secret-pass", devices: ["d"] }] }).accounts;
    const token = account.tokens.d;
    const session = { email: account.email, token, accountId: account.accountId, info: { accountId: account.accountId, email: account.email } };
    const run = await openPage({ stored: { [`uvo-account:http://127.0.0.1:${PORT}`]: JSON.stringify(session) } });
    try {
      await run.page.waitForSelector('#account-button[data-connected="true"]', { state: "attached" });
      await run.page.evaluate(() => setTimeout(() => null.x));
      const [upload] = await until("the report", () => uploads(fake).length > 0 && uploads(fake));
      assert.equal(upload.headers.authorization, `Bearer ${token}`);
      assert.equal(JSON.parse(upload.body).error, "TypeError");
    } finally {
      await run.close();
    }
  });

  test("a report left in the native store reaches the server and leaves the store", async () => {
    const run = await openPage({ envelopes: [envelope("7b0c6a52-8d4e-4f5a-9b1c-2d3e4f5a6b7c")] });
    try {
      const [upload] = await until("the native report", () => uploads(fake).length > 0 && uploads(fake));
      assert.equal(upload.body, JSON.stringify(nativeReport));
      await until("the native store to be emptied", () => nativePending(run.env).length === 0);
    } finally {
      await run.close();
    }
  });

  test("turned off by keyboard: 0 stored, the queue emptied, nothing sent, the native store emptied", async () => {
    // The page refuses this one, so it waits in the native store.
    const refused = { ...nativeReport, kind: "error" };
    const run = await openPage({ envelopes: [envelope("1f2e3d4c-5b6a-4798-8a9b-0c1d2e3f4a5b", refused)] });
    try {
      // The first run of the pump, at load, leaves it there.
      await new Promise((resolve) => setTimeout(resolve, 1_000));
      assert.equal(nativePending(run.env).length, 1);
      // Something waiting in the queue: the server answers 500.
      fake.control.script({ responses: [{ status: 500, body: {}, method: "POST", path: "crash-reports" }] });
      await run.page.evaluate(() => setTimeout(() => null.x));
      await until("the first attempt", () => uploads(fake).length === 1);
      assert.equal(JSON.parse(await run.page.evaluate(() => localStorage.getItem("uvo-crash-reports-v1"))).length, 1);

      await run.page.focus("#account-button");
      await run.page.keyboard.press("Enter");
      await run.page.waitForSelector("#account-dialog[open]");
      assert.deepEqual(await axeViolations(run.page, "#account-dialog"), []);
      await run.page.focus("#account-diagnostics");
      await run.page.keyboard.press("Space");
      assert.equal(await run.page.isChecked("#account-diagnostics"), false);
      assert.equal(await run.page.evaluate(() => localStorage.getItem("uvo-diagnostics-enabled")), "0");
      assert.equal(await run.page.evaluate(() => localStorage.getItem("uvo-crash-reports-v1")), "[]");
      await until("the native store to be emptied", () => nativePending(run.env).length === 0);

      fake.control.clearLog();
      await run.page.evaluate(() => setTimeout(() => null.y));
      await new Promise((resolve) => setTimeout(resolve, 1_000));
      assert.deepEqual(uploads(fake), []);
      assert.equal(await run.page.evaluate(() => localStorage.getItem("uvo-crash-reports-v1")), "[]");
      await run.page.keyboard.press("Escape");
      await run.page.waitForSelector("#account-dialog:not([open])", { state: "attached" });
      assert.equal(await run.page.isChecked("#account-diagnostics"), false);
    } finally {
      await run.close();
    }
  });
});

describe("crash reports from the program's window", () => {
  let xvfb;
  let fake;

  before(async () => {
    xvfb = await startXvfb();
    fake = await startFakeAccountServer();
  });

  after(async () => {
    await fake?.close();
    await xvfb?.stop();
  });

  test("a native report reaches the server through the page's pump, sent from uvo://localhost", async () => {
    const home = tempDir("uvo-crash-window-");
    const env = userEnvironment(home.dir, { DISPLAY: xvfb.display });
    seedNativeStore(env, [envelope("3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f")]);
    const program = startProgram({ env, program: "uvo-account" });
    try {
      const [upload] = await until("the native report", () => uploads(fake).length > 0 && uploads(fake), 30_000);
      assert.equal(upload.body, JSON.stringify(nativeReport));
      assert.equal(upload.headers.origin, "uvo://localhost");
      assert.equal(upload.headers.authorization, undefined);
      await until("the acknowledgement", () => program.traces.some((t) => t.kind === "command" && t.detail === "acknowledge_crash_reports"), 10_000);
    } finally {
      await program.stop();
      home.remove();
    }
  });
});
