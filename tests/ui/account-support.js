// Shared by the account tests: a jsdom page with the regions the account module touches (and the
// dialog behaviour jsdom lacks), an account client on it, and a clock that only moves when a test says so.
import { JSDOM } from "jsdom";

import { createAccountClient } from "../../ui/account.js";
import { settle } from "./support/dom.js";

const pageHtml = `<!doctype html><html lang="en-GB"><body>
  <main class="shell"><nav><button id="account-button" type="button"><span id="account-connection-status"></span></button></nav></main>
  <dialog id="editor"></dialog>
  <dialog id="account-dialog"></dialog>
  <dialog id="account-data-dialog"></dialog>
</body></html>`;

// jsdom has the element but not its behaviour: modal opening, closing with a value, the close event.
function addDialogBehaviour(window) {
  const proto = window.HTMLDialogElement.prototype;
  const values = new WeakMap();
  Object.defineProperty(proto, "open", {
    configurable: true,
    get() {
      return this.hasAttribute("open");
    },
    set(value) {
      this.toggleAttribute("open", Boolean(value));
    },
  });
  Object.defineProperty(proto, "returnValue", {
    configurable: true,
    get() {
      return values.get(this) ?? "";
    },
    set(value) {
      values.set(this, String(value));
    },
  });
  proto.showModal = function showModal() {
    this.setAttribute("open", "");
  };
  proto.close = function close(value) {
    if (!this.open) return;
    if (value !== undefined) this.returnValue = value;
    this.removeAttribute("open");
    this.dispatchEvent(new window.Event("close"));
  };
}

/**
 * A page at http://127.0.0.1/ with local storage, the sidebar's account button and the empty dialogs;
 * with `sync`, also the synchronisation button and its dialog.
 */
export function createPage({ stored = {}, sync = false } = {}) {
  const dom = new JSDOM(pageHtml, { url: "http://127.0.0.1/", pretendToBeVisual: true });
  const { window } = dom;
  addDialogBehaviour(window);
  if (sync) {
    window.document.querySelector("nav").insertAdjacentHTML("beforeend", '<button type="button" id="sync-status" hidden></button>');
    window.document.body.insertAdjacentHTML("beforeend", '<dialog id="sync-dialog"></dialog>');
  }
  for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
  const events = [];
  for (const name of ["uvo:account", "uvo:dataset-access", "uvo:diagnostics"]) {
    window.addEventListener(name, (event) => events.push({ name, detail: event.detail }));
  }
  return {
    window,
    document: window.document,
    events,
    byId: (id) => window.document.getElementById(id),
    /** The Escape key on a dialog: a cancellable cancel event, then closing unless it was prevented. */
    escape(dialog) {
      const event = new window.Event("cancel", { cancelable: true });
      if (dialog.dispatchEvent(event)) dialog.close();
    },
    submit(form) {
      form.dispatchEvent(new window.Event("submit", { cancelable: true }));
    },
    /** Another page of the same origin changed the storage. */
    storageEvent(key) {
      window.dispatchEvent(new window.StorageEvent("storage", { key }));
    },
    close: () => window.close(),
  };
}

/** Local storage holding the session of `account` ({accountId, email, token}) with `endpoint`; `extra` replaces members. */
export const signedInStorage = (endpoint, { accountId, email, token }, extra = {}) => ({
  [`uvo-account:${endpoint}`]: JSON.stringify({ email, token, accountId, info: { accountId, email }, ...extra }),
});

/**
 * An account client on the page, in British English, without the in-app Google sign-in, opening
 * nothing and changing no language; `options` (endpoint, clock, ...) replace or add to these.
 */
export function accountClient(page, options = {}) {
  return createAccountClient({
    window: page.window,
    makerSite: "https://uvo.example",
    invoke: async (name) => (name === "google_auth_available" ? false : Promise.reject("unknown command")),
    openUrl: async () => {},
    ...options,
    languages: { current: () => "en-GB", setAccountLanguages() {}, setInterfaceLanguage() {}, ...options.languages },
  });
}

/** Timers that fire only through `advance`; `waitFor` resolves once a timer of that delay is pending. */
export function createClock(start = 1_000_000) {
  let now = start;
  let sequence = 0;
  const timers = new Map();
  const waiters = new Set();
  const pendingOf = (delay) => [...timers.values()].filter((timer) => delay === undefined || timer.delay === delay);
  const notify = () => {
    for (const waiter of waiters) {
      if (pendingOf(waiter.delay).length > 0) {
        waiters.delete(waiter);
        waiter.resolve();
      }
    }
  };
  return {
    now: () => now,
    setTimeout(callback, delay = 0) {
      sequence += 1;
      timers.set(sequence, { at: now + delay, delay, callback });
      notify();
      return sequence;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    pending: (delay) => pendingOf(delay).length,
    waitFor(delay) {
      return new Promise((resolve) => {
        waiters.add({ delay, resolve });
        notify();
      });
    },
    async advance(ms) {
      const target = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, timer]) => timer.at <= target).sort(([, a], [, b]) => a.at - b.at)[0];
        if (!due) break;
        const [id, timer] = due;
        timers.delete(id);
        now = timer.at;
        timer.callback();
        // Real I/O (the fake server) still has to run between two steps of the clock.
        await settle();
      }
      now = target;
      await settle();
    },
  };
}

/** Waits (in real time, bounded) until the condition holds; for answers that cross the loopback. */
export async function eventually(condition, what = "the condition", limitMs = 5000) {
  const until = Date.now() + limitMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}
