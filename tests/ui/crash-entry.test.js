// The entry module in a jsdom page: the installed capture of the window's errors, the pump of native
// reports through a recording bridge, and the capture of a failed start.
import assert from "node:assert/strict";
import { register } from "node:module";
import { afterEach, describe, test } from "node:test";
import { JSDOM } from "jsdom";

import { installCrashReporter } from "../../ui/crash-reporter.js";

register("./support/entry-hook.js", import.meta.url);

// The account server the entry hook gives the build settings.
const ENDPOINT = "http://127.0.0.1:47810";
const A = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const B = "11111111-2222-4333-8444-555555555555";
const TOKEN = `${"a".repeat(32)}.${"b".repeat(64)}`;
const signedInAs = (accountId) => ({ [`uvo-account:${ENDPOINT}`]: JSON.stringify({ email: "ann@example.org", token: TOKEN, accountId, info: {} }) });
const nativeReport = (line) => ({
  runtime: "host",
  kind: "panic",
  version: "1.0.1",
  build: "01308c6f9bbf",
  error: "panic",
  frames: [{ source: "lib.cc", line, column: 1 }],
});
const envelope = (id, accountId, report = nativeReport(Number(id.replace(/\D/g, "")) || 1)) => ({ id, created_at: 1, report, account_id: accountId });

const settle = async (rounds = 5) => {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
};

let pages = [];
let entries = 0;
afterEach(() => {
  for (const window of pages) window.close();
  pages = [];
  delete globalThis.window;
  delete globalThis.uvoTestBoot;
});

function page({ stored = {}, url = "http://127.0.0.1/" } = {}) {
  const { window } = new JSDOM("<!doctype html><body></body>", { url });
  pages.push(window);
  for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
  const uploads = [];
  window.fetch = async (address, init) => {
    uploads.push({ address, report: JSON.parse(init.body), authorization: init.headers.Authorization });
    return { status: 202 };
  };
  return { window, uploads, queue: () => JSON.parse(window.localStorage.getItem("uvo-crash-reports-v1")) };
}

/** Runs a fresh entry module in a page with a bridge whose commands answer through `answer`. */
async function startEntry({ stored, answer = () => null, boot } = {}) {
  const env = page({ stored });
  const calls = [];
  const ticks = [];
  env.window.__uvoBridge = {
    invoke: async (command, args) => {
      calls.push([command, args]);
      return answer(command, args);
    },
    listen: async () => () => {},
  };
  env.window.setInterval = (callback, delay) => ticks.push({ callback, delay });
  globalThis.window = env.window;
  globalThis.uvoTestBoot = boot;
  entries += 1;
  const module = await import(`../../ui/index.js?entry=${entries}`);
  // The pump starts once the command module has loaded.
  for (let i = 0; i < 200 && calls.length === 0; i += 1) await new Promise((resolve) => setTimeout(resolve, 10));
  await settle();
  const named = (name) => calls.filter(([command]) => command === name).map(([, args]) => args);
  return { ...env, module, calls, ticks, named };
}

describe("the installed capture", () => {
  const metadata = { version: "1.0.1", build: "01308c6f9bbf", modules: ["main", "index"], endpoint: "http://127.0.0.1:47810", enabled: true };

  test("an uncaught error is reported with the event's location first; other error events are ignored", async () => {
    const { window, uploads } = page();
    installCrashReporter(window, metadata);
    const error = new window.TypeError("x is undefined");
    error.stack = "TypeError: x is undefined\n    at f (http://127.0.0.1/assets/main-Ab1.js:3:4)";
    window.dispatchEvent(new window.ErrorEvent("error", { error, filename: "http://127.0.0.1/assets/index-Zz9.js", lineno: 1, colno: 2 }));
    window.dispatchEvent(new window.Event("error"));
    await settle();
    assert.deepEqual(uploads, [
      {
        address: "http://127.0.0.1:47810/v1/crash-reports",
        authorization: undefined,
        report: {
          runtime: "javascript",
          kind: "error",
          version: "1.0.1",
          build: "01308c6f9bbf",
          error: "TypeError",
          frames: [
            { source: "index", line: 1, column: 2 },
            { source: "main", line: 3, column: 4 },
          ],
        },
      },
    ]);
  });

  test("a rejection with a text is reported without frames, also when the storage cannot be reached", async () => {
    const { window, uploads } = page();
    Object.defineProperty(window, "localStorage", {
      get() {
        throw new window.DOMException("denied", "SecurityError");
      },
    });
    installCrashReporter(window, metadata);
    window.dispatchEvent(Object.assign(new window.Event("unhandledrejection"), { reason: "plain text" }));
    await settle();
    assert.deepEqual(uploads.map((u) => [u.report.kind, u.report.error, u.report.frames]), [["unhandledrejection", "Error", []]]);
  });

  test("turning reporting off clears the queue; the network coming back flushes it", async () => {
    const { window, uploads, queue } = page();
    let online = false;
    window.fetch = async (address, init) => {
      if (!online) throw new TypeError("Failed to fetch");
      uploads.push(JSON.parse(init.body));
      return { status: 202 };
    };
    const { capture } = installCrashReporter(window, metadata);
    capture("error", new window.RangeError("r"));
    await settle();
    assert.equal(queue().length, 1);
    online = true;
    window.dispatchEvent(new window.Event("online"));
    await settle();
    assert.deepEqual(queue(), []);
    assert.equal(uploads.length, 1);

    online = false;
    capture("error", new window.SyntaxError("s"));
    await settle();
    window.localStorage.setItem("uvo-diagnostics-enabled", "0");
    window.dispatchEvent(new window.Event("uvo:diagnostics"));
    assert.deepEqual(queue(), []);
  });
});

describe("the native report pump", () => {
  // Three pending reports (unlinked, linked to A, linked to B) and one the queue refuses.
  const pending = [envelope("n1", null), envelope("a2", A), envelope("b3", B), envelope("bad", null, { runtime: "host", kind: "error" })];
  const rows = [
    ["reporting off: every id acknowledged, nothing taken", { "uvo-diagnostics-enabled": "0", ...signedInAs(A) }, ["n1", "a2", "b3", "bad"], []],
    ["signed in as A: the unlinked and A's taken, B's dropped", signedInAs(A), ["n1", "a2", "b3"], [[1, undefined], [2, `Bearer ${TOKEN}`]]],
    ["nobody signed in: only the unlinked taken", {}, ["n1", "a2", "b3"], [[1, undefined]]],
  ];
  for (const [name, stored, acknowledged, sent] of rows) {
    test(name, async () => {
      const entry = await startEntry({ stored, answer: (command) => (command === "pending_crash_reports" ? pending : null) });
      assert.deepEqual(entry.calls.map(([command]) => command), ["configure_crash_reporting", "pending_crash_reports", "acknowledge_crash_reports"]);
      assert.deepEqual(entry.named("acknowledge_crash_reports"), [{ ids: acknowledged }]);
      assert.deepEqual(entry.uploads.map((u) => [u.report.frames[0].line, u.authorization]), sent);
      assert.deepEqual(entry.ticks.map((t) => t.delay), [60_000]);
    });
  }

  test("the setting goes to the native side at every run and every change", async () => {
    const entry = await startEntry({ stored: signedInAs(A), answer: (command) => (command === "pending_crash_reports" ? [] : null) });
    assert.deepEqual(entry.named("configure_crash_reporting"), [{ allowed: true, accountId: A }]);
    assert.equal(entry.named("acknowledge_crash_reports").length, 0, "an empty list is not acknowledged");
    entry.window.localStorage.setItem("uvo-diagnostics-enabled", "0");
    entry.window.dispatchEvent(new entry.window.Event("uvo:diagnostics"));
    entry.window.localStorage.clear();
    entry.window.dispatchEvent(new entry.window.StorageEvent("storage", { key: null }));
    await settle();
    assert.deepEqual(entry.named("configure_crash_reporting").slice(1), [
      { allowed: false, accountId: A },
      { allowed: true, accountId: null },
    ]);
  });

  test("a failed configure ends the run before the reports are asked for", async () => {
    const entry = await startEntry({ answer: (command) => (command === "configure_crash_reporting" ? Promise.reject("busy") : []) });
    assert.deepEqual(entry.calls.map(([command]) => command), ["configure_crash_reporting"]);
    entry.ticks[0].callback();
    await settle();
    assert.equal(entry.named("configure_crash_reporting").length, 2, "the next tick runs again");
  });

  test("a tick while a run waits is dropped; the next one runs", async () => {
    let release;
    const entry = await startEntry({
      answer: (command) => (command === "pending_crash_reports" ? new Promise((resolve) => (release = resolve)) : null),
    });
    entry.ticks[0].callback();
    await settle();
    assert.equal(entry.named("pending_crash_reports").length, 1);
    release([envelope("n1", null)]);
    await settle();
    assert.deepEqual(entry.named("acknowledge_crash_reports"), [{ ids: ["n1"] }]);
    entry.ticks[0].callback();
    await settle();
    assert.equal(entry.named("pending_crash_reports").length, 2);
  });

  test("once the page's five captures are used, native reports stay in the native store", async () => {
    const six = Array.from({ length: 6 }, (_, i) => envelope(`n${i + 1}`, null));
    const entry = await startEntry({ answer: (command) => (command === "pending_crash_reports" ? six : null) });
    assert.deepEqual(entry.named("acknowledge_crash_reports"), [{ ids: ["n1", "n2", "n3", "n4", "n5"] }]);
    entry.ticks[0].callback();
    await settle();
    assert.equal(entry.named("pending_crash_reports").length, 2);
    assert.equal(entry.named("acknowledge_crash_reports").length, 1, "the limit refuses repeats too: nothing more acknowledged");
  });
});

describe("the page's start", () => {
  test("a boot module that fails gives one startup report, then one console entry", async (t) => {
    const order = [];
    const failure = new TypeError("cannot boot");
    t.mock.method(console, "error", (error) => order.push(["console", error]));
    const env = page();
    env.window.fetch = async (address, init) => {
      order.push(["upload", JSON.parse(init.body)]);
      return { status: 202 };
    };
    env.window.setInterval = () => assert.fail("no pump outside a shell");
    globalThis.window = env.window;
    entries += 1;
    const copy = `?entry=${entries}`;
    globalThis.uvoTestBoot = (booting) => (booting === copy ? Promise.reject(failure) : undefined);
    const { buildMetadata } = await import(`../../ui/index.js${copy}`);
    for (let i = 0; i < 200 && order.length < 2; i += 1) await new Promise((resolve) => setTimeout(resolve, 10));
    assert.deepEqual(order, [
      ["upload", { runtime: "javascript", kind: "startup", version: "1.0.1", build: "01308c6f9bbf", error: "TypeError", frames: [] }],
      ["console", failure],
    ]);
    assert.equal(buildMetadata.modules.length, 32);
    assert.deepEqual(buildMetadata.modules.slice(0, 2), ["account-data-dialog", "account"]);
  });
});
