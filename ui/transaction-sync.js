// Keeping an account's dataset in step with the account server: a pass downloads what the other
// devices uploaded (integrated by the native side, then acknowledged) and uploads this dataset's
// pending transactions (archived once the server took them). It also drives the sidebar's
// #sync-status button and its #sync-dialog.
//
// Exports (each works on the page's one instance, made by the first call):
//   startSyncTimer(service)   keeps the service, ticks at once and then every minute
//   requestRegularSync()      download then upload (upload only while a server revision is held)
//   requestFullSync()         the user's pass: repair first, upload, then download
//   createTransactionSync(options) → an instance of its own (tests): the three above plus
//     refreshSyncStatus, refreshSyncDialog, idle() (settles once no pass runs or waits)
// Options: window, document, account ({accountRequest, currentToken, refreshAccount}),
// clock ({setTimeout, clearTimeout, now}).
import * as accountModule from "./account.js";
import { isStaleBinding } from "./data-reload.js";
import { formatDateTimeShort, translate } from "./format.js";

const periodMs = 60_000;
const statusDelayMs = 5_000;
const busyDisplayMs = 15_000;
/** The longest upload line in UTF-8 bytes, its line feed aside. */
export const lineCap = 4 * 1024 * 1024 - 29 - 69;
// One upload request: a slow link must still carry it within the client's time-out.
export const requestLineLimit = 1_000;
export const requestByteLimit = 4 * 1024 * 1024;
// A server that hands out new cursors for ever must not hold a pass for ever.
const pageLimit = 1_000;

const encoder = new TextEncoder();
const utf8Length = (text) => encoder.encode(text).byteLength;
const nameOf = (entry) => (typeof entry?.name === "string" ? entry.name : "~");
const byName = (a, b) => {
  const x = nameOf(a);
  const y = nameOf(b);
  return x < y ? -1 : x > y ? 1 : 0;
};
const heldRevision = (revision) => typeof revision === "string" && revision !== "";

/** The RFC 3339 time in a transaction file name ("2024-05-01T06-07-08.123456Z-<uuid>.json"). */
export function transactionNameTime(name) {
  return String(name).slice(0, 27).replace(/^(.{10}T\d{2})-(\d{2})-/, "$1:$2:");
}

/** The upload lines of a pending list, oldest first; lines over the cap stay behind. */
export function uploadLines(pending) {
  const lines = [];
  for (const entry of pending) {
    const transaction = entry?.transaction;
    if (transaction === null || typeof transaction !== "object") continue;
    const text = JSON.stringify({ ...transaction, name: entry.name });
    const bytes = utf8Length(text);
    if (bytes <= lineCap) lines.push({ name: entry.name, uuid: transaction.uuid, text, bytes });
  }
  return lines;
}

/** The lines cut into requests of at most 1,000 lines and 4 MiB of body, in order. */
export function uploadBatches(lines) {
  const batches = [];
  let batch = [];
  let size = 0;
  for (const line of lines) {
    if (batch.length > 0 && (batch.length >= requestLineLimit || size + line.bytes + 1 > requestByteLimit)) {
      batches.push(batch);
      batch = [];
      size = 0;
    }
    batch.push(line);
    size += line.bytes + 1;
  }
  if (batch.length > 0) batches.push(batch);
  return batches;
}

function dialogMarkup() {
  return `<h2 id="sync-dialog-title">${translate("syncPending")}</h2>
    <p id="sync-message"></p>
    <p id="sync-countdown"></p>
    <div class="dialog-actions">
      <button id="sync-close" class="button" type="button">${translate("close")}</button>
      <button id="sync-now" class="button primary" type="button">${translate("syncNow")}</button>
    </div>`;
}

export function createTransactionSync(options = {}) {
  const window = options.window ?? globalThis.window;
  const document = options.document ?? window?.document;
  const account = options.account ?? accountModule;
  const clock = {
    setTimeout: (...args) => (options.clock?.setTimeout ?? globalThis.setTimeout)(...args),
    clearTimeout: (...args) => (options.clock?.clearTimeout ?? globalThis.clearTimeout)(...args),
    now: () => (options.clock?.now ?? Date.now)(),
  };

  let service = null;
  let running = false;
  let queued = null;
  let uploading = false;
  let oldestPending = null;
  let pendingSince = 0;
  let nextTick = 0;
  let tickTimer = null;
  let statusTimer = null;
  let countdownTimer = null;
  // Ticks and passes under way, for `idle`.
  let busy = 0;
  let settleIdle = () => {};
  let idlePromise = Promise.resolve();
  const hold = () => {
    if (busy++ === 0) idlePromise = new Promise((resolve) => (settleIdle = resolve));
  };
  const release = () => {
    if (--busy === 0) settleIdle();
  };

  const byId = (id) => document?.getElementById(id) ?? null;
  const dialog = byId("sync-dialog");
  if (dialog) {
    dialog.setAttribute("aria-labelledby", "sync-dialog-title");
    dialog.innerHTML = dialogMarkup();
    dialog.addEventListener("close", () => refreshSyncDialog());
    byId("sync-close")?.addEventListener("click", () => dialog.close());
    byId("sync-now")?.addEventListener("click", () => requestSyncPass("full"));
  }
  const statusButton = byId("sync-status");
  // The date shown is part of the button's name, so what is seen is also what is said.
  if (statusButton) statusButton.innerHTML = '<span class="nav-glyph" aria-hidden="true">⇅</span><span class="sync-since"></span>';
  statusButton?.addEventListener("click", () => {
    if (!dialog) return;
    if (!dialog.open) dialog.showModal();
    refreshSyncDialog();
  });
  window?.addEventListener("uvo:account", () => {
    requestSyncPass("regular");
    refreshSyncStatus();
    refreshSyncDialog();
  });

  /* Server requests */

  function postTransactions(context, lines, revision) {
    return account.accountRequest("transactions", {
      method: "POST",
      token: context.token,
      body: `${lines.map((line) => line.text).join("\n")}\n`,
      contentType: "application/x-ndjson",
      extraHeaders: heldRevision(revision) ? { "If-Match": revision } : undefined,
    });
  }

  function fetchPendingTransactions(context, cursor) {
    const path = cursor ? `transactions/pending?after=${encodeURIComponent(cursor)}` : "transactions/pending";
    return account.accountRequest(path, { method: "GET", token: context.token });
  }

  function acknowledgeTransactions(context, uuids) {
    return account.accountRequest("transactions/acknowledge", { method: "POST", token: context.token, body: { uuids } });
  }

  /* Passes */

  function requestSyncPass(kind) {
    if (typeof service?.getSyncContext !== "function") return;
    if (running) {
      if (queued !== "full") queued = kind;
      return;
    }
    runSyncPass(kind).catch(() => {
      refreshSyncStatus();
      refreshSyncDialog();
    });
  }

  async function runSyncPass(kind) {
    running = true;
    hold();
    try {
      refreshSyncDialog();
      const full = kind === "full";
      if (full) {
        if (typeof service.prepareSync === "function") await service.prepareSync(true);
        else await account.refreshAccount();
      }
      const context = service.getSyncContext();
      if (!context) {
        notePendingTransactions([]);
        return;
      }
      if (heldRevision(context.revision)) {
        // The server's copy is not confirmed yet: what comes down could rest on a dataset it no longer holds.
        const uploaded = await uploadPendingTransactions(context, full);
        if (full && uploaded === true) await downloadPendingTransactions(context);
      } else if (full) {
        await uploadPendingTransactions(context, true);
        await downloadPendingTransactions(context);
      } else {
        await downloadPendingTransactions(context);
        await uploadPendingTransactions(context);
      }
    } finally {
      running = false;
      if (queued) {
        const next = queued;
        queued = null;
        requestSyncPass(next);
      } else {
        refreshSyncDialog();
      }
      release();
    }
  }

  async function downloadPendingTransactions(context) {
    if (!context.isCurrent()) return false;
    try {
      return await downloadPages(context);
    } catch {
      return false;
    }
  }

  async function downloadPages(context) {
    let cursor = "";
    for (let pages = 0; pages < pageLimit; pages += 1) {
      const page = await fetchPendingTransactions(context, cursor);
      if (!context.isCurrent() || !Array.isArray(page?.transactions)) return false;
      if (page.transactions.length > 0) {
        const sorted = [...page.transactions].sort(byName);
        const uuids = await context.integrateTransactions(sorted);
        if (!context.isCurrent()) return false;
        if (Array.isArray(uuids) && uuids.length > 0) await acknowledgeTransactions(context, uuids);
      }
      const next = page.next;
      if (typeof next !== "string") return true;
      if (next === cursor) return false;
      cursor = next;
      if (!context.isCurrent()) return false;
    }
    return false;
  }

  async function uploadPendingTransactions(context, manual = false) {
    try {
      if (!context.isCurrent()) return undefined;
      const pending = await context.pendingTransactions();
      if (!context.isCurrent() || !Array.isArray(pending)) return undefined;
      notePendingTransactions(pending);
      const lines = uploadLines(pending);
      // Nothing that can be sent is as good as nothing pending: the held revision must not stop every later download.
      if (lines.length === 0) {
        await context.clearRevision();
        return true;
      }
      uploading = true;
      refreshSyncStatus();
      let archived = false;
      let revision = context.revision;
      for (const batch of uploadBatches(lines)) {
        const answer = await postTransactions(context, batch, revision);
        if (!context.isCurrent() || !Array.isArray(answer?.uuids)) return undefined;
        const accepted = new Set(answer.uuids);
        const names = batch.filter((line) => accepted.has(line.uuid)).map((line) => line.name);
        // The revision is confirmed only by an accepted line; until then each request carries it.
        if (names.length > 0) {
          revision = undefined;
          await context.clearRevision();
          await context.archiveTransactions(names);
          archived = true;
        }
        if (!context.isCurrent()) return undefined;
      }
      if (archived && context.isCurrent()) {
        const left = await context.pendingTransactions();
        if (context.isCurrent() && Array.isArray(left)) notePendingTransactions(left);
      }
      return true;
    } catch (error) {
      // Native commands reject with their bare text, the server's answers with a coded error.
      if (isStaleBinding(error) && context.isCurrent()) {
        const Custom = window?.CustomEvent ?? globalThis.CustomEvent;
        window?.dispatchEvent(new Custom("uvo:dataset-conflict", { detail: { accountId: context.datasetId, manual } }));
      }
      return undefined;
    } finally {
      uploading = false;
      refreshSyncStatus();
    }
  }

  function notePendingTransactions(list) {
    if (list.length > 0 && oldestPending === null) pendingSince = clock.now();
    oldestPending = list.length > 0 ? nameOf(list[0]) : null;
    refreshSyncStatus();
  }

  /* Status button and dialog */

  function refreshSyncStatus() {
    clock.clearTimeout(statusTimer);
    statusTimer = null;
    const age = clock.now() - pendingSince;
    const token = account.currentToken();
    const button = byId("sync-status");
    const shown = Boolean(token) && oldestPending !== null && age >= statusDelayMs;
    if (button) {
      button.hidden = !shown;
      button.classList.toggle("syncing", shown && uploading && age < statusDelayMs + busyDisplayMs);
    }
    if (!token || oldestPending === null) {
      if (dialog?.open) dialog.close();
      return;
    }
    const date = formatDateTimeShort(transactionNameTime(oldestPending));
    const message = translate("syncDelay", { date });
    const messageElement = byId("sync-message");
    if (messageElement) messageElement.textContent = message;
    if (button) {
      const since = button.querySelector(".sync-since");
      if (since) since.textContent = date;
      button.title = message;
      button.setAttribute("aria-label", message);
    }
    if (age < statusDelayMs) statusTimer = clock.setTimeout(refreshSyncStatus, statusDelayMs - age);
    else if (uploading && age < statusDelayMs + busyDisplayMs) statusTimer = clock.setTimeout(refreshSyncStatus, statusDelayMs + busyDisplayMs - age);
  }

  function refreshSyncDialog() {
    clock.clearTimeout(countdownTimer);
    countdownTimer = null;
    if (!dialog?.open) return;
    const token = account.currentToken();
    const now = byId("sync-now");
    if (now) {
      const disabled = !token || running;
      // A button that goes dead under the focus would drop the keyboard user out of the dialog.
      if (disabled && document.activeElement === now) byId("sync-close")?.focus();
      now.disabled = disabled;
    }
    const countdown = byId("sync-countdown");
    let text;
    if (!token) text = translate("syncSignInRequired");
    else if (running) text = translate("syncInProgress");
    else {
      const left = Math.max(0, nextTick - clock.now());
      const seconds = Math.ceil(left / 1000);
      text = translate("syncCountdown", { time: `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}` });
      if (left > 0) countdownTimer = clock.setTimeout(refreshSyncDialog, left % 1000 || 1000);
    }
    if (countdown) countdown.textContent = text;
  }

  /* Timer */

  function tick() {
    nextTick = clock.now() + periodMs;
    tickTimer = clock.setTimeout(tick, periodMs);
    refreshSyncDialog();
    const token = account.currentToken();
    hold();
    Promise.resolve(account.refreshAccount())
      .catch(() => undefined)
      .then(() => {
        if (account.currentToken() === token) requestSyncPass("regular");
      })
      .finally(release);
  }

  function startSyncTimer(given) {
    service = given;
    clock.clearTimeout(tickTimer);
    tick();
  }

  return {
    startSyncTimer,
    requestRegularSync: () => requestSyncPass("regular"),
    requestFullSync: () => requestSyncPass("full"),
    refreshSyncStatus,
    refreshSyncDialog,
    /** Settles once no pass runs and none is queued. */
    idle: () => idlePromise,
  };
}

let pageSync = null;
const page = () => (pageSync ??= createTransactionSync());

export const startSyncTimer = (service) => page().startSyncTimer(service);
export const requestRegularSync = () => page().requestRegularSync();
export const requestFullSync = () => page().requestFullSync();
