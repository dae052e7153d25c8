// @ts-check
// The page's single owner of one dataset's session: it loads lazily, runs every change as one
// step of a serial queue, versions what changed, saves the new session with the previous one and
// tells its subscribers the view state that the screens draw. The operations live beside it, one
// module per concern; they work on the draft of one mutation step.
import { upgradeIdentities } from "./identities.js";
import { convertNotificationDates, notificationOperations, pruneNotifications } from "./notifications.js";
import { profileOperations } from "./profile-operations.js";
import { createReceivedWeighIns } from "./received-weigh-ins.js";
import { reconcile, stampSession, topLevelDiffers } from "./record-stamps.js";
import { createWeighInIndex, findProfile } from "./records.js";
import { normalizeSession, refuse, selectSingleProfile } from "./session-shape.js";
import { viewPreferenceOperations } from "./view-preferences.js";
import { chartState, migrateChart, modifiedInactiveIds, resolveLayout, selectedPreferences, stripPresetRanges } from "./view-layouts.js";

export { buildDevice, deviceFileKey } from "./devices.js";

const noop = () => {};

/** @typedef {import("./session-types.js").Session} Session */
/** @typedef {import("./session-types.js").ViewState} ViewState */

/**
 * Builds the session over a storage (`load`, `save` and optionally `integrateTransactions`).
 * @param {{
 *   storage?: import("./session-types.js").SessionStorage,
 *   waitMs?: number,
 *   dedupMs?: number,
 *   onWeighing?: (reading: import("./session-types.js").ScaleReading) => void,
 * }} [options]
 */
export function createSession({ storage, waitMs = 15000, dedupMs = 30000, onWeighing } = {}) {
  if (!storage || typeof storage.load !== "function" || typeof storage.save !== "function") throw new TypeError("createSession needs a storage");

  /** @type {Session | null} */
  let current = null;
  let queue = Promise.resolve();
  const subscribers = new Set();
  const weighIns = createWeighInIndex();
  const steps = { enqueue, mutate, operate, notify, viewState, current: () => current };
  const received = createReceivedWeighIns({ steps, weighIns, waitMs, dedupMs, onWeighing });

  function enqueue(body, { autoload = true } = {}) {
    const run = queue.then(async () => {
      if (autoload && !current) await loadCurrent();
      return body();
    });
    queue = run.then(noop, noop);
    return run;
  }

  /* View state and subscribers */

  /** @returns {ViewState} */
  function viewState() {
    const session = current ?? normalizeSession(null);
    const preferences = selectedPreferences(session);
    const measurements = resolveLayout(session, preferences, "measurements");
    const details = resolveLayout(session, preferences, "details");
    const chart = chartState(preferences, measurements);
    return {
      ...session,
      ...measurements.layout,
      ...details.layout,
      viewLayouts: {
        measurements: {
          ...measurements,
          modified: measurements.modified || chart.modified,
          modifiedInactiveIds: modifiedInactiveIds(session, preferences, "measurements", measurements.preset),
        },
        details: { ...details, modifiedInactiveIds: modifiedInactiveIds(session, preferences, "details", details.preset) },
      },
      measurementDisplay: chart.options.display,
      chartOptions: chart.options,
      chartSeries: chart.series,
      chartLastRange: chart.lastRange,
      theme: preferences.theme,
      rawOpen: preferences.rawOpen ?? false,
      detailSectionsOpen: preferences.detailSectionsOpen,
      ...received.viewFields(),
    };
  }

  function notify(detail) {
    if (subscribers.size === 0) return;
    const state = viewState();
    for (const subscriber of [...subscribers]) subscriber(state, detail);
  }

  /* Loading and the mutation step */

  async function loadCurrent() {
    const loaded = normalizeSession(await storage.load());
    let next = loaded;
    if (current) {
      next = reconcile(current, loaded);
      if (next !== loaded) await storage.save(next, loaded);
    }
    current = next;
    try {
      await mutate((session) => {
        upgradeIdentities(session);
        stripPresetRanges(session);
      });
    } catch (error) {
      current = null;
      throw error;
    }
  }

  /**
   * One step: the change works on a draft of the session, which is stamped and saved when it differs.
   * @template T
   * @param {(draft: Session) => T | Promise<T>} change
   * @returns {Promise<T>}
   */
  async function mutate(change) {
    const previous = current;
    const now = Date.now();
    const draft = { ...previous };
    convertNotificationDates(draft);
    pruneNotifications(draft, now);
    const result = await change(draft);
    selectSingleProfile(draft);
    migrateChart(draft);
    pruneNotifications(draft, now);
    stampSession(draft, previous, now);
    if (topLevelDiffers(draft, previous)) {
      await storage.save(draft, previous);
      current = draft;
    }
    return result;
  }

  /**
   * A changing operation: one mutation step, then subscribers hear of it and the view state is the answer.
   * @template T
   * @param {(draft: Session) => T | Promise<T>} change
   * @param {(result: T) => void} [after]
   * @returns {Promise<ViewState>}
   */
  function operate(change, after) {
    return enqueue(async () => {
      const result = await mutate(change);
      after?.(result);
      notify();
      return viewState();
    });
  }

  function profileByKey(session, key) {
    if (key === null || key === undefined) return null;
    return findProfile(session, key) ?? refuse("Profil introuvable.");
  }

  /* Loading, reloading and observing */

  function load() {
    return enqueue(async () => {
      await mutate(noop);
      return viewState();
    });
  }

  // The stored session replaces the one in memory, and the last acquisition error goes with it.
  async function reloadCurrent(detail) {
    await loadCurrent();
    received.clearError();
    notify(detail);
  }

  function reload(detail) {
    return enqueue(
      async () => {
        await reloadCurrent(detail);
        return viewState();
      },
      { autoload: false },
    );
  }

  function refreshView() {
    return enqueue(() => {
      notify();
      return viewState();
    });
  }

  function subscribe(subscriber) {
    subscribers.add(subscriber);
    return () => subscribers.delete(subscriber);
  }

  const operations = {
    load,
    reload,
    refreshView,
    subscribe,
    ...received.operations,
    ...notificationOperations({ operate, weighIns, replayDevice: received.replayDevice }),
    ...viewPreferenceOperations({ operate, profileByKey }),
    ...profileOperations({ operate, profileByKey, received }),
  };
  /** @type {typeof operations & { integrateTransactions?: (transactions: unknown[]) => Promise<string[] | undefined> }} */
  const session = operations;
  if (typeof storage.integrateTransactions === "function") {
    session.integrateTransactions = (transactions) =>
      enqueue(async () => {
        const answer = await storage.integrateTransactions(transactions);
        if (answer?.changed) await reloadCurrent({ source: "sync" });
        return answer?.uuids;
      });
  }
  return session;
}
