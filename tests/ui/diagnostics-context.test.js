// The diagnostics setting: the stored flag, a refused write, the account before and after the account
// module hands it over; and its control in the account dialog.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { accountClient, createPage } from "./account-support.js";

const ENDPOINT = "http://127.0.0.1:47810";
const ACCOUNT = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const TOKEN = `${"aB3".repeat(10)}cd.${"0f".repeat(32)}`;
const sessionKey = `uvo-account:${ENDPOINT}`;
const session = (extra = {}) => JSON.stringify({ email: "ann@example.org", token: TOKEN, accountId: ACCOUNT, info: {}, ...extra });

let instances = 0;
// The module keeps one state per page; every test gets a page of its own.
const freshModule = () => import(`../../ui/diagnostics-context.js?page=${(instances += 1)}`);

// A window whose storage can be told to refuse reads or writes.
function fakeWindow(stored = {}) {
  const values = new Map(Object.entries(stored));
  const events = [];
  const failing = { read: false, write: false };
  const window = {
    failing,
    values,
    events,
    Event: class {
      constructor(type) {
        this.type = type;
      }
    },
    localStorage: {
      getItem(key) {
        if (failing.read) throw new Error("SecurityError");
        return values.has(key) ? values.get(key) : null;
      },
      setItem(key, value) {
        if (failing.write) throw new Error("QuotaExceededError");
        values.set(key, String(value));
      },
    },
    dispatchEvent(event) {
      events.push(event.type);
      return true;
    },
  };
  return window;
}

describe("the diagnostics context", () => {
  test("the stored flag: only 0 turns reporting off", async () => {
    const { diagnosticsContext } = await freshModule();
    const cases = [
      [undefined, true],
      ["0", false],
      ["1", true],
      ["", true],
      ["false", true],
      ["off", true],
      [" 0", true],
    ];
    for (const [stored, enabled] of cases) {
      const window = fakeWindow(stored === undefined ? {} : { "uvo-diagnostics-enabled": stored });
      assert.equal(diagnosticsContext(window, ENDPOINT).enabled, enabled, JSON.stringify(stored));
    }
    const unreadable = fakeWindow({ "uvo-diagnostics-enabled": "0", [sessionKey]: session() });
    unreadable.failing.read = true;
    assert.deepEqual(diagnosticsContext(unreadable, ENDPOINT), { enabled: true, accountId: null });
    assert.deepEqual(diagnosticsContext({}, ENDPOINT), { enabled: true, accountId: null }, "no storage at all");
  });

  test("a refused write while turning reporting off keeps it off for the page's life", async () => {
    const { diagnosticsContext, setDiagnosticsEnabled } = await freshModule();
    const window = fakeWindow({ "uvo-diagnostics-enabled": "1" });
    window.failing.write = true;
    assert.equal(setDiagnosticsEnabled(window, false), true);
    assert.equal(window.values.get("uvo-diagnostics-enabled"), "1");
    assert.equal(diagnosticsContext(window, ENDPOINT).enabled, false);
    assert.deepEqual(window.events, ["uvo:diagnostics"]);

    // A refused write of on replaces the held choice; the next write that succeeds lets storage decide.
    setDiagnosticsEnabled(window, true);
    assert.equal(diagnosticsContext(window, ENDPOINT).enabled, true);
    setDiagnosticsEnabled(window, false);
    window.failing.write = false;
    window.values.set("uvo-diagnostics-enabled", "0");
    setDiagnosticsEnabled(window, true);
    assert.equal(window.values.get("uvo-diagnostics-enabled"), "1");
    window.values.set("uvo-diagnostics-enabled", "0");
    assert.equal(diagnosticsContext(window, ENDPOINT).enabled, false, "the stored value decides again");
    assert.equal(window.events.length, 4, "every call tells the listeners, the same value included");

    // A new page reads the stored value again.
    const reloaded = await freshModule();
    const stored = fakeWindow({ "uvo-diagnostics-enabled": "1" });
    assert.equal(reloaded.diagnosticsContext(stored, ENDPOINT).enabled, true);
  });

  test("before the account module hands over, the stored session is read at every request", async () => {
    const { diagnosticsContext } = await freshModule();
    const window = fakeWindow({ "uvo-diagnostics-enabled": "0" });
    assert.deepEqual(diagnosticsContext(window, ENDPOINT), { enabled: false, accountId: null });
    window.values.set(sessionKey, session());
    assert.deepEqual(diagnosticsContext(window, ENDPOINT), { enabled: false, accountId: ACCOUNT, token: TOKEN });
    assert.deepEqual(diagnosticsContext(window, "http://127.0.0.1:1"), { enabled: false, accountId: null }, "another server's key");
    window.values.set(sessionKey, "{not json");
    assert.deepEqual(diagnosticsContext(window, ENDPOINT), { enabled: false, accountId: null });
  });

  test("once handed over, the account module's account alone counts, null included", async () => {
    const { diagnosticsContext, setDiagnosticsAccount } = await freshModule();
    const window = fakeWindow({ [sessionKey]: session() });
    setDiagnosticsAccount(null);
    assert.deepEqual(diagnosticsContext(window, ENDPOINT), { enabled: true, accountId: null });
    setDiagnosticsAccount({ accountId: ACCOUNT, token: "bad" });
    assert.deepEqual(diagnosticsContext(window, ENDPOINT), { enabled: true, accountId: null }, "no falling back to the stored one");
    setDiagnosticsAccount(JSON.parse(session()));
    assert.deepEqual(diagnosticsContext(window, ENDPOINT), { enabled: true, accountId: ACCOUNT, token: TOKEN });
  });

  test("an account is given only with a well-formed identifier and token together", async () => {
    const { diagnosticsContext, setDiagnosticsAccount } = await freshModule();
    const hex = (n) => "a".repeat(n);
    const cases = [
      ["valid", {}, true],
      ["36 hyphens", { accountId: "-".repeat(36) }, true],
      ["an upper-case token", { token: `${"A".repeat(32)}.${"F".repeat(64)}` }, true],
      ["an upper-case identifier", { accountId: ACCOUNT.toUpperCase() }, false],
      ["35 characters", { accountId: ACCOUNT.slice(1) }, false],
      ["31 digits", { token: `${hex(31)}.${hex(64)}` }, false],
      ["33 digits", { token: `${hex(33)}.${hex(64)}` }, false],
      ["another separator", { token: `${hex(32)}:${hex(64)}` }, false],
      ["a trailing line break", { token: `${hex(32)}.${hex(64)}\n` }, false],
      ["no token", { token: undefined }, false],
      ["no identifier", { accountId: undefined }, false],
      ["a number", { accountId: 42 }, false],
    ];
    for (const [name, change, valid] of cases) {
      setDiagnosticsAccount({ ...JSON.parse(session()), ...change });
      const answer = diagnosticsContext(fakeWindow(), ENDPOINT);
      const account = { ...JSON.parse(session()), ...change };
      assert.deepEqual(answer, valid ? { enabled: true, accountId: account.accountId, token: account.token } : { enabled: true, accountId: null }, name);
      assert.equal(Object.hasOwn(answer, "token"), valid, name);
    }
  });
});

describe("the crash-report control of the account dialog", () => {
  const setUp = (options = {}) => {
    const page = createPage(options);
    const client = accountClient(page, { endpoint: ENDPOINT, diagnostics: options.diagnostics });
    return { page, client, box: page.byId("account-diagnostics") };
  };

  test("sits between the access notice and the sign-in form, outside the form", () => {
    const { page } = setUp();
    const dialog = page.byId("account-dialog");
    const order = [...dialog.querySelectorAll("#account-access-notice, .diagnostics-preference, #account-diagnostics-explanation, #account-form")].map(
      (element) => element.id || element.className,
    );
    assert.deepEqual(order, ["account-access-notice", "diagnostics-preference", "account-diagnostics-explanation", "account-form"]);
    assert.equal(page.byId("account-form").contains(page.byId("account-diagnostics")), false);
    assert.equal(page.byId("account-diagnostics-label").textContent, "Send diagnostic data");
  });

  test("with full storage, turning reports off stays off after the dialog closes", async () => {
    const diagnostics = await freshModule();
    const { page, box } = setUp({ diagnostics });
    assert.equal(box.checked, true);
    const storage = page.window.localStorage;
    const { setItem } = page.window.Storage.prototype;
    page.window.Storage.prototype.setItem = function refuse(key, value) {
      if (key === "uvo-diagnostics-enabled") throw new page.window.DOMException("full", "QuotaExceededError");
      return setItem.call(this, key, value);
    };
    const heard = [];
    page.window.addEventListener("uvo:diagnostics", () => heard.push(diagnostics.diagnosticsContext(page.window, ENDPOINT).enabled));
    box.checked = false;
    box.dispatchEvent(new page.window.Event("change"));
    assert.deepEqual(heard, [false], "the listeners already hear the choice");
    const dialog = page.byId("account-dialog");
    dialog.showModal();
    dialog.close();
    await Promise.resolve();
    assert.equal(box.checked, false);
    assert.equal(storage.getItem("uvo-diagnostics-enabled"), null);
  });

  test("a storage event of any key refreshes the checkbox; closing the dialog hides the explanation", async () => {
    const diagnostics = await freshModule();
    const { page, box } = setUp({ diagnostics });
    page.window.localStorage.setItem("uvo-diagnostics-enabled", "0");
    page.storageEvent("uvo-crash-reports-v1");
    assert.equal(box.checked, false);
    const help = page.byId("account-diagnostics-help");
    help.click();
    assert.equal(help.getAttribute("aria-expanded"), "true");
    page.byId("account-dialog").showModal();
    page.byId("account-dialog").close();
    assert.deepEqual([page.byId("account-diagnostics-explanation").hidden, help.getAttribute("aria-expanded")], [true, "false"]);
  });
});
