// The sidebar's synchronisation button and its dialog on a fake clock, over a service and server
// that answer at once (or hold the upload open while the test looks).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { formatDateTimeShort, translate } from "../../ui/format.js";
import { createTransactionSync } from "../../ui/transaction-sync.js";
import { createClock, createPage } from "./account-support.js";
import { settle } from "./support/dom.js";

process.env.TZ = "UTC";

const oldest = "2024-05-01T06-07-08.123456Z-0b7c9f0e-4a43-4f57-9b0e-8d8a1c6a9e51.json";
const pending = [
  { name: oldest, transaction: { uuid: "0b7c9f0e-4a43-4f57-9b0e-8d8a1c6a9e51", type: "create", data: { path: "profiles/p.json", value: {} } } },
  { name: "2024-05-02T06-07-08.000000Z-1b7c9f0e-4a43-4f57-9b0e-8d8a1c6a9e51.json", transaction: null },
];

function setUp({ holdUpload = false } = {}) {
  const page = createPage({ sync: true });
  const clock = createClock();
  let token = "token";
  let finishUpload = () => {};
  const account = {
    currentToken: () => token,
    refreshAccount: async () => ({}),
    async accountRequest(path) {
      if (path === "transactions/pending") return { transactions: [], next: null };
      if (path === "transactions" && holdUpload) await new Promise((resolve) => (finishUpload = resolve));
      // Nothing taken: the list stays pending.
      return { uuids: [] };
    },
  };
  const service = {
    getSyncContext: () =>
      token && {
        datasetId: "a",
        token,
        pendingTransactions: async () => pending,
        archiveTransactions: async () => null,
        integrateTransactions: async () => [],
        clearRevision: async () => {},
        isCurrent: () => true,
      },
  };
  const sync = createTransactionSync({ window: page.window, document: page.document, account, clock });
  return {
    page,
    clock,
    sync,
    service,
    button: page.byId("sync-status"),
    dialog: page.byId("sync-dialog"),
    countdown: () => page.byId("sync-countdown").textContent,
    finishUpload: () => finishUpload(),
    signOut() {
      token = undefined;
      page.window.dispatchEvent(new page.window.CustomEvent("uvo:account", { detail: { reason: "signout" } }));
    },
  };
}

describe("the status button", () => {
  test("shows after 5 s of pending with the oldest pending time, and says syncing only from 5 s to 20 s while an upload runs", async () => {
    const env = setUp({ holdUpload: true });
    env.sync.startSyncTimer(env.service);
    // The page's answers run without moving the clock.
    await settle();
    const timeline = [
      [4_999, { hidden: true, syncing: false }],
      [5_000, { hidden: false, syncing: true }],
      [19_999, { hidden: false, syncing: true }],
      [20_000, { hidden: false, syncing: false }],
    ];
    let at = 0;
    for (const [time, expected] of timeline) {
      await env.clock.advance(time - at);
      at = time;
      assert.deepEqual({ hidden: env.button.hidden, syncing: env.button.classList.contains("syncing") }, expected, `at ${time} ms`);
    }
    const label = translate("syncDelay", { date: formatDateTimeShort("2024-05-01T06:07:08.123456Z") });
    assert.match(label, /2024.*6:07/);
    assert.equal(env.button.getAttribute("aria-label"), label);
    assert.equal(env.button.title, label);
    env.finishUpload();
    await env.sync.idle();
  });

  test("an upload that ends before 5 s never shows as syncing; signing out hides the button and closes the dialog", async () => {
    const env = setUp();
    env.sync.startSyncTimer(env.service);
    await env.sync.idle();
    await env.clock.advance(5_000);
    assert.equal(env.button.hidden, false);
    assert.equal(env.button.classList.contains("syncing"), false);
    env.button.click();
    assert.equal(env.dialog.open, true);

    env.signOut();
    await env.sync.idle();
    assert.equal(env.button.hidden, true);
    assert.equal(env.dialog.open, false);
  });
});

describe("the dialog", () => {
  test("counts down to the next tick: 1:00 right after it, 0:59 a second later; Sync now is off while a pass runs", async () => {
    const env = setUp({ holdUpload: true });
    env.sync.startSyncTimer(env.service);
    await settle();
    env.button.click();
    assert.equal(env.page.byId("sync-dialog-title").textContent, translate("syncPending"));
    assert.equal(env.countdown(), translate("syncInProgress"));
    assert.equal(env.page.byId("sync-now").disabled, true);
    env.finishUpload();
    await env.sync.idle();

    assert.equal(env.countdown(), translate("syncCountdown", { time: "1:00" }));
    assert.equal(env.page.byId("sync-now").disabled, false);
    await env.clock.advance(1_000);
    assert.equal(env.countdown(), translate("syncCountdown", { time: "0:59" }));
    await env.clock.advance(58_000);
    assert.equal(env.countdown(), translate("syncCountdown", { time: "0:01" }));
  });
});
