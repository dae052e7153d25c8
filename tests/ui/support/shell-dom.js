// The page's own index.html in jsdom, with the few browser pieces jsdom lacks, and a shell started
// on it over a real session whose storage is an object in memory.
import { readFileSync } from "node:fs";
import { JSDOM } from "jsdom";
import { createShell } from "../../../ui/entry.js";
import { createSession } from "../../../ui/domain/session.js";
import { addDialogMethods, settle as settleTurns } from "./dom.js";

const html = readFileSync(new URL("../../../ui/index.html", import.meta.url), "utf8").replace(/<script[^>]*><\/script>/g, "");

/** A jsdom window on the page; its timers are node's, so `mock.timers` drives them. */
export function pageWindow(hash = "#measurements") {
  const dom = new JSDOM(html, { url: `http://127.0.0.1/${hash}`, pretendToBeVisual: true });
  const { window } = dom;
  window.setTimeout = (...args) => setTimeout(...args);
  window.clearTimeout = (id) => clearTimeout(id);
  addDialogMethods(window);
  window.Element.prototype.scrollIntoView ??= () => {};
  return window;
}

/** A storage that keeps the saved session in memory and counts its loads and saves. */
export function memoryStorage(initial = null) {
  const storage = {
    disk: initial,
    loads: 0,
    saves: 0,
    failLoad: [],
    failSave: [],
    async load() {
      storage.loads += 1;
      if (storage.failLoad.length) throw storage.failLoad.shift();
      return storage.disk === null ? null : structuredClone(storage.disk);
    },
    async save(session) {
      storage.saves += 1;
      if (storage.failSave.length) throw storage.failSave.shift();
      storage.disk = structuredClone(session);
      return true;
    },
  };
  return storage;
}

/**
 * Starts a shell whose service is a real session over `storage`. Answers the shell, its window, the
 * storage and what the service recorded (status calls, full passes asked for, reopenings), and what
 * `prepare` (called with the window before the shell starts) answered.
 */
export async function startTestShell({ storage = memoryStorage(), hash, service: extra = {}, shellOptions = {}, prepare } = {}) {
  const window = pageWindow(hash);
  const prepared = prepare?.(window);
  const calls = { fullSyncs: 0, regularSyncs: 0, reopens: 0 };
  let session = createSession({ storage });
  let callbacks;
  const service = new Proxy(
    {},
    {
      get(_, name) {
        if (name in extra) return extra[name];
        if (name === "native") return true;
        if (name === "reopen") {
          return async () => {
            calls.reopens += 1;
            window.dispatchEvent(new window.CustomEvent("uvo:dataset-reset", { detail: { datasetId: "local", epoch: calls.reopens + 1 } }));
            session = createSession({ storage });
            session.subscribe((state, meta) => callbacks.onState(state, meta));
            callbacks.onState(await session.load());
          };
        }
        if (name === "retryBluetooth") return async () => {};
        return session[name];
      },
    },
  );
  const shell = createShell({
    document: window.document,
    window,
    serialise: shellOptions.serialise,
    sync: {
      requestFullSync: () => {
        calls.fullSyncs += 1;
      },
      requestRegularSync: () => {
        calls.regularSyncs += 1;
      },
      startSyncTimer() {},
    },
    account: {},
    plugins: false,
    createService: async (onState, onStatus) => {
      callbacks = { onState, onStatus };
      session.subscribe((state, meta) => onState(state, meta));
      onState(await session.load());
      return service;
    },
    ...shellOptions,
  });
  await shell.start();
  return { shell, window, storage, calls, callbacks, session: () => session, prepared };
}

/** Lets every pending promise reaction run. */
export const settle = (rounds = 20) => settleTurns(rounds);
