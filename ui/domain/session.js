// The page's single owner of one dataset's session: it loads lazily, runs every change as one
// step of a serial queue, versions what changed, saves the new session with the previous one and
// tells its subscribers the view state that the screens draw.
import { metrics } from "../shared/composition.js";
import { historyRecord } from "../shared/history.js";
import { nameKey, profileAt } from "../shared/profile-fields.js";
import { creationDate, globalKeys, isNewer, isoTime, normalizeTime, sameContent, stampRecord, timeMs } from "../shared/record-version.js";
import { canonicalAddress } from "../shared/scales/adapter.js";
import { createAcquisition } from "./acquisition.js";
import { ADDRESS, applyObservation, enrollmentRequest, findDevice } from "./devices.js";
import { mapList, measurementSlot, upgradeIdentities, uuid } from "./identities.js";
import { appendRecords, createWeighInIndex, findProfile, isAppendedTo, matchWeight, mergeLegacy, profileFields } from "./records.js";

export { buildDevice, deviceFileKey } from "./devices.js";

const WEEK_MS = 7 * 86_400_000;
const RECENT_KEPT = 20;
const BANNER_MS = 3000;
const RECORD_TYPES = new Set(["profile", "device", "measurement"]);
const RECORD_ACTIONS = new Set(["saved", "restored", "deleted"]);
const DEFAULT_VIEW_NAMES = { measurements: "Pesées", details: "Détails de la pesée" };
const RANGE_LIMIT = 8.64e15;

const text = {
  chooseProfile: "uvo-i18n:chooseWeighInProfile",
  registerScale: "uvo-i18n:registerScaleForWeighIn",
  recorded: "uvo-i18n:diagnostic.weighInRecorded",
  alreadyRecorded: "uvo-i18n:diagnostic.weighInAlreadyRecorded",
  discarded: "uvo-i18n:weighInDiscarded",
  waitingForScale: "uvo-i18n:waitingForScale · ",
};

function refuse(message) {
  throw new Error(message);
}

const list = (value) => (Array.isArray(value) ? value : []);

function without(entries, predicate) {
  return entries.some(predicate) ? entries.filter((entry) => !predicate(entry)) : entries;
}

/* ---------- Layouts and chart states ---------- */

const layoutDefaults = Object.freeze({
  measurements: Object.freeze({ columns: Object.freeze(["bmi", "fatPercent"]), splitColumns: Object.freeze([]), columnOrder: Object.freeze([]) }),
  details: Object.freeze({ methodColumnOrder: Object.freeze([]), detailSectionOrder: Object.freeze([]) }),
});
const layoutKeys = Object.freeze({
  measurements: Object.freeze(Object.keys(layoutDefaults.measurements)),
  details: Object.freeze(Object.keys(layoutDefaults.details)),
});
const presetKey = (preset) => preset?.id ?? "default";

function withoutLayout(preferences, view) {
  const copy = { ...preferences };
  for (const key of layoutKeys[view]) delete copy[key];
  return copy;
}

function pick(object, keys) {
  const picked = {};
  for (const key of keys) if (object?.[key] !== undefined) picked[key] = object[key];
  return picked;
}

const SET_KEYS = new Set(["columns", "splitColumns"]);
const SERIES_STATES = new Set(["visible", "bold", "hidden"]);
const chartedMetrics = ["impedanceOhms", ...metrics.map((metric) => metric.id)];

function layoutDiffers(key, value, base) {
  if (value.length !== base.length) return true;
  if (SET_KEYS.has(key)) return value.some((item) => !base.includes(item));
  return value.some((item, index) => item !== base[index]);
}

/** The layout of a view: its selected preset, the layout values and whether they differ from the preset's. */
function resolveLayout(session, preferences, view) {
  const q = preferences ?? {};
  const presets = session?.viewPresets?.[view] ?? [];
  const id = q.viewPresetIds?.[view];
  const preset = id === undefined || id === null ? undefined : presets.find((entry) => entry?.id === id);
  const base = preset?.layout ?? layoutDefaults[view];
  const ownLooked = id === undefined || id === null || preset !== undefined;
  const layout = {};
  let modified = false;
  for (const key of layoutKeys[view]) {
    const baseValue = Array.isArray(base?.[key]) ? base[key] : layoutDefaults[view][key];
    let value;
    if (ownLooked && Array.isArray(q[key])) value = q[key];
    else if (view === "measurements" && key === "columns" && Array.isArray(q.chartByView?.[presetKey(preset)]?.columns)) {
      value = q.chartByView[presetKey(preset)].columns;
    } else value = baseValue;
    layout[key] = value;
    if (layoutDiffers(key, value, baseValue)) modified = true;
  }
  return { presets, preset, layout, modified };
}

/** The state of each charted series of the given columns. */
function seriesStates(columns, stored) {
  const charted = ["weight", ...chartedMetrics.filter((column) => (columns ?? []).includes(column))];
  const states = {};
  for (const column of charted) {
    const state = stored?.[column];
    states[column] = SERIES_STATES.has(state) ? state : column === "weight" ? "bold" : "visible";
  }
  return states;
}

function presetOptions(preset) {
  return { display: "table", mode: "smooth", period: "all", ...preset?.chart?.options };
}

/** The chart state of the measurements view for the preferences and their resolution. */
function chartState(preferences, { preset, layout }) {
  const q = preferences ?? {};
  const key = presetKey(preset);
  const base = presetOptions(preset);
  const stored = q.chartByView?.[key];
  let options;
  if (stored && typeof stored === "object" && stored.options) options = stored.options;
  else {
    options = { ...base };
    if (q.measurementDisplay === "chart" && !preset?.chart) options.display = "chart";
    Object.assign(options, q.chartOptionsByView?.[key]);
  }
  const lastRange = stored?.lastRange ?? options.range;
  const series = seriesStates(layout.columns, stored?.series ?? q.chartSeriesByView?.[key] ?? preset?.chart?.series);
  const baseline = seriesStates(layout.columns, preset?.chart?.series);
  const modified =
    options.display !== base.display ||
    options.mode !== base.mode ||
    options.period !== base.period ||
    Object.keys(series).some((column) => series[column] !== baseline[column]);
  return { key, stored, options, series, lastRange, modified };
}

/** The preferences with a chart state stored under its key, keeping the last custom range. */
function storeChartState(preferences, key, state) {
  const q = preferences ?? {};
  const held = q.chartByView?.[key];
  const lastRange = state.options?.range ?? state.lastRange ?? held?.lastRange ?? held?.options?.range;
  const { lastRange: _ignored, ...rest } = state;
  const entry = lastRange ? { ...rest, lastRange } : rest;
  return { ...q, chartByView: { ...q.chartByView, [key]: entry } };
}

function withoutRange(options) {
  const { range, ...rest } = options ?? {};
  return rest;
}

/** Preferences as they would stand after switching a view to the preset `id` (null: default view). */
function switchedPreferences(preferences, view, id) {
  const q = withoutLayout(preferences, view);
  q.viewPresetIds = { ...preferences.viewPresetIds, [view]: id };
  Object.assign(q, preferences.inactiveLayouts?.[view]?.[id ?? "default"]);
  return q;
}

/** Identifiers (null for the default view) of the other presets of a view that hold unsaved changes. */
function modifiedInactiveIds(session, preferences, view, selected) {
  const q = preferences ?? {};
  const current = selected?.id ?? null;
  const ids = [null, ...(session?.viewPresets?.[view] ?? []).map((preset) => preset?.id)];
  return ids.filter((id) => {
    if (id === current) return false;
    const switched = switchedPreferences(q, view, id);
    const resolution = resolveLayout(session, switched, view);
    return resolution.modified || (view === "measurements" && chartState(switched, resolution).modified);
  });
}

/* ---------- Session shape ---------- */

/** A loaded session with the defaults filled in; a top-level `columns` of an older layout moves into the selected profile's preferences. */
function normalizeSession(loaded) {
  const session = loaded && typeof loaded === "object" && !Array.isArray(loaded) ? { ...loaded } : {};
  for (const key of ["profiles", "devices", "measurements", "pending", "notifications"]) {
    if (!Array.isArray(session[key])) session[key] = [];
  }
  if (session.selectedProfile === undefined) session.selectedProfile = null;
  if (!session.profilePreferences || typeof session.profilePreferences !== "object") session.profilePreferences = {};
  const presets = session.viewPresets && typeof session.viewPresets === "object" ? session.viewPresets : {};
  if (!Array.isArray(presets.measurements) || !Array.isArray(presets.details)) {
    session.viewPresets = { ...presets, measurements: list(presets.measurements), details: list(presets.details) };
  }
  if (session.addressFilter === undefined) session.addressFilter = null;
  if (Object.hasOwn(session, "columns")) {
    const { columns } = session;
    delete session.columns;
    const selected = session.selectedProfile;
    if (selected && Array.isArray(columns) && !session.profilePreferences[selected]) {
      session.profilePreferences = { ...session.profilePreferences, [selected]: { columns } };
    }
  }
  return session;
}

// Notifications are never changed in place, so each one's date is parsed once.
const notificationDates = new WeakMap();
function dateOf(notification) {
  if (!notification || typeof notification !== "object") return undefined;
  if (!notificationDates.has(notification)) notificationDates.set(notification, timeMs(notification.date));
  return notificationDates.get(notification);
}

function convertNotificationDates(session) {
  if (!session.notifications.some((entry) => typeof entry?.date === "number")) return;
  session.notifications = session.notifications.map((entry) =>
    typeof entry?.date === "number" && timeMs(entry.date) !== undefined ? { ...entry, date: isoTime(entry.date) } : entry,
  );
}

/** Keeps the notifications of the last 7 days and, whatever their age, the 20 most recent. */
function pruneNotifications(session, now) {
  const entries = session.notifications;
  if (entries.length <= RECENT_KEPT) return;
  const cutOff = now - WEEK_MS;
  const dates = entries.map((entry) => dateOf(entry) ?? -Infinity);
  if (dates.every((date) => date > cutOff)) return;
  // On equal dates the earlier in the list counts as more recent.
  const recent = new Set(
    dates
      .map((date, index) => index)
      .sort((a, b) => dates[b] - dates[a] || a - b)
      .slice(0, RECENT_KEPT),
  );
  session.notifications = entries.filter((entry, index) => dates[index] > cutOff || recent.has(index));
}

const recordKeys = {
  profiles: (profile) => (profile?.uuid ? `u:${profile.uuid}` : `n:${typeof profile?.name === "string" ? nameKey(profile.name) : ""}`),
  devices: (device) => (device?.uuid ? `u:${device.uuid}` : `a:${device?.bluetooth?.address ?? ""}`),
  notifications: (notification) => `i:${notification?.id}`,
  presets: (preset) => `i:${preset?.id}`,
};
const measurementKeyAgainst = (profiles) => (record) => (record?.uuid ? `u:${record.uuid}` : `s:${measurementSlot(record, profiles)}`);

function keyMap(entries, keyOf) {
  const map = new Map();
  for (const entry of entries) {
    const key = keyOf(entry);
    if (!map.has(key)) map.set(key, entry);
  }
  return map;
}

// A new record keeps its own object when it already carries its normalised dates.
function stampNew(entry, now) {
  const updatedAt = entry.updatedAt;
  if (entry.createdAt === creationDate(entry) && (updatedAt === undefined || updatedAt === normalizeTime(updatedAt))) return entry;
  return stampRecord(entry, undefined, now);
}

/**
 * Stamps the entries of a changed list against the previous list. Entries that are the very
 * objects of the previous list are skipped without looking at them, so appending to a long
 * history costs nothing per kept record.
 */
function stampList(next, previous, keyOf, asNew, now) {
  if (next === previous) return next;
  const before = list(previous);
  if (Array.isArray(previous) && next.length > before.length && isAppendedTo(next, previous)) {
    // Only the appended entries are new; the list itself stays unless one of them is re-dated.
    let tail;
    for (let index = before.length; index < next.length; index += 1) {
      const entry = next[index];
      const kept = entry && typeof entry === "object" ? stampNew(entry, now) : entry;
      if (kept !== entry) (tail ??= next.slice(before.length))[index - before.length] = kept;
    }
    return tail ? appendRecords(before, tail) : next;
  }
  let byKey;
  let same = next.length === before.length;
  // While every earlier entry is the previous list's own at its place, an entry past its end is
  // new: the previous list cannot hold it elsewhere.
  let aligned = true;
  const out = next.map((entry, index) => {
    let kept = entry;
    if (entry && typeof entry === "object" && before[index] !== entry) {
      let held;
      if (!(aligned && index >= before.length)) {
        aligned = false;
        byKey ??= keyMap(before, keyOf);
        held = byKey.get(keyOf(entry));
      }
      if (held !== entry) kept = asNew || held === undefined ? stampNew(entry, now) : stampRecord(entry, held, now);
    }
    if (kept !== before[index]) same = false;
    return kept;
  });
  return same ? previous : out;
}

// A map of records by name (the profiles' display preferences), stamped like a list.
function stampMap(next, previous, now) {
  if (next === previous) return next;
  const before = previous && typeof previous === "object" ? previous : {};
  const out = {};
  let same = Object.keys(next).length === Object.keys(before).length;
  for (const [name, value] of Object.entries(next)) {
    const held = before[name];
    const kept = value === held || !value || typeof value !== "object" ? value : stampRecord(value, held, now);
    if (kept !== held) same = false;
    out[name] = kept;
  }
  return same ? previous : out;
}

function hasContent(value) {
  return Array.isArray(value) ? value.length > 0 : value !== null && value !== undefined;
}

/** Versions what changed in `next` against `previous`, keeping unchanged values as the previous objects. */
function stampSession(next, previous, now) {
  for (const kind of ["profiles", "devices", "notifications"]) {
    next[kind] = stampList(next[kind], previous[kind], recordKeys[kind], false, now);
  }
  next.measurements = stampList(next.measurements, previous.measurements, measurementKeyAgainst(next.profiles), true, now);

  if (next.viewPresets !== previous.viewPresets) {
    const before = previous.viewPresets ?? {};
    const views = {};
    let same = Object.keys(next.viewPresets).length === Object.keys(before).length;
    for (const [view, presets] of Object.entries(next.viewPresets)) {
      views[view] = Array.isArray(presets) ? stampList(presets, before[view], recordKeys.presets, false, now) : presets;
      if (views[view] !== before[view]) same = false;
    }
    next.viewPresets = same ? previous.viewPresets : views;
  }
  next.profilePreferences = stampMap(next.profilePreferences, previous.profilePreferences, now);

  let globalChanged = false;
  for (const key of globalKeys) {
    if (next[key] === previous[key]) continue;
    if (sameContent(next[key], previous[key])) {
      if (Object.hasOwn(previous, key)) next[key] = previous[key];
      else delete next[key];
    } else globalChanged = true;
  }
  if (!globalChanged) return;
  const block = (session) => {
    const picked = pick(session, globalKeys);
    if (session.createdAt !== undefined) picked.createdAt = session.createdAt;
    if (session.updatedAt !== undefined) picked.updatedAt = session.updatedAt;
    return picked;
  };
  const hadBlock =
    previous.createdAt !== undefined || previous.updatedAt !== undefined || globalKeys.some((key) => hasContent(previous[key]));
  const stamped = stampRecord(block(next), hadBlock ? block(previous) : undefined, now);
  next.createdAt = stamped.createdAt;
  if (stamped.updatedAt !== undefined) next.updatedAt = stamped.updatedAt;
}

function topLevelDiffers(next, previous) {
  const keys = new Set([...Object.keys(next), ...Object.keys(previous)]);
  for (const key of keys) if (next[key] !== previous[key] || Object.hasOwn(next, key) !== Object.hasOwn(previous, key)) return true;
  return false;
}

/* ---------- Reconciliation after a reload ---------- */

function keepNewer(loaded, current, keyOf) {
  const mine = keyMap(list(current), keyOf);
  return mapList(loaded, (entry) => {
    const held = mine.get(keyOf(entry));
    return held !== undefined && isNewer(held, entry) ? held : entry;
  });
}

/** The freshly loaded session, with every record changed in memory but not yet stored kept when newer. */
function reconcile(current, loaded) {
  const result = { ...loaded };
  for (const kind of ["profiles", "devices", "notifications"]) result[kind] = keepNewer(loaded[kind], current[kind], recordKeys[kind]);
  const byMeasurement = measurementKeyAgainst(loaded.profiles);
  result.measurements = keepNewer(loaded.measurements, current.measurements, byMeasurement);

  const views = {};
  let presetsKept = false;
  for (const [view, presets] of Object.entries(loaded.viewPresets)) {
    views[view] = Array.isArray(presets) ? keepNewer(presets, current.viewPresets?.[view], recordKeys.presets) : presets;
    if (views[view] !== presets) presetsKept = true;
  }
  if (presetsKept) result.viewPresets = views;

  let preferencesKept = false;
  const preferences = { ...loaded.profilePreferences };
  for (const [name, value] of Object.entries(loaded.profilePreferences)) {
    const mine = current.profilePreferences?.[name];
    if (mine !== undefined && isNewer(mine, value)) {
      preferences[name] = mine;
      preferencesKept = true;
    }
  }
  if (preferencesKept) result.profilePreferences = preferences;

  if (isNewer(current, loaded)) {
    for (const key of [...globalKeys, "createdAt", "updatedAt"]) {
      if (Object.hasOwn(current, key)) result[key] = current[key];
      else delete result[key];
    }
  }
  return sameContent(result, loaded) ? loaded : result;
}

/* ---------- Preferences of a profile ---------- */

function preferencesOf(session, profile) {
  const preferences = profile ? session.profilePreferences?.[profile.name] : session.anonymousPreferences;
  return preferences && typeof preferences === "object" ? preferences : {};
}

function storePreferences(session, profile, preferences) {
  if (profile) session.profilePreferences = { ...session.profilePreferences, [profile.name]: preferences };
  else session.anonymousPreferences = preferences;
}

/** The preferences an operation works on: a view whose preset no longer exists falls back to the default view. */
function effectivePreferences(session, profile, view) {
  let preferences = preferencesOf(session, profile);
  let resolution = resolveLayout(session, preferences, view);
  const id = preferences.viewPresetIds?.[view];
  if (id !== undefined && id !== null && !resolution.preset) {
    preferences = withoutLayout(preferences, view);
    preferences.viewPresetIds = { ...preferences.viewPresetIds, [view]: null };
    resolution = resolveLayout(session, preferences, view);
  }
  return { preferences, resolution };
}

function selectedPreferences(session) {
  const name = session.selectedProfile;
  const preferences = name ? session.profilePreferences?.[name] : session.anonymousPreferences;
  return preferences && typeof preferences === "object" ? preferences : {};
}

/** Moves older chart fields of the selected preferences into a stored chart state. */
function migrateChart(session) {
  const preferences = selectedPreferences(session);
  const resolution = resolveLayout(session, preferences, "measurements");
  const chart = chartState(preferences, resolution);
  if (chart.stored !== undefined) return;
  const older = preferences.chartOptionsByView?.[chart.key] !== undefined || preferences.chartSeriesByView?.[chart.key] !== undefined;
  const shown = chart.options.display === "chart";
  if (!resolution.preset && !shown && !older) return;
  const state = { options: chart.options, series: chart.series };
  if (shown || older) state.columns = resolution.layout.columns;
  const stored = storeChartState(preferences, chart.key, state);
  const name = session.selectedProfile;
  if (name) session.profilePreferences = { ...session.profilePreferences, [name]: stored };
  else session.anonymousPreferences = stored;
}

function selectSingleProfile(session) {
  if (session.selectedProfile || session.profiles.length !== 1) return;
  const [profile] = session.profiles;
  if (typeof profile?.name !== "string") return;
  if (session.measurements.every((record) => typeof record?.profile?.name === "string" && record.profile.name !== "")) {
    session.selectedProfile = profile.name;
  }
}

function stripPresetRanges(session) {
  const presets = session.viewPresets.measurements;
  const stripped = mapList(presets, (preset) =>
    preset?.chart?.options && Object.hasOwn(preset.chart.options, "range")
      ? { ...preset, chart: { ...preset.chart, options: withoutRange(preset.chart.options) } }
      : preset,
  );
  if (stripped !== presets) session.viewPresets = { ...session.viewPresets, measurements: stripped };
}

/* ---------- Manual weigh-ins ---------- */

const DECIMAL = /^(?:\d+(?:[.,]\d*)?|[.,]\d+)$/;
const MANUAL_TIME = /^(\d{4})-(\d{2})-(\d{2})T([01]\d|2[0-3]):([0-5]\d):([0-5]\d)(?:\.(\d{1,3}))?(?:Z|([+-])(\d{2}):(\d{2}))$/;

function manualNumber(value) {
  if (typeof value === "number") return value;
  if (typeof value !== "string") return NaN;
  const trimmed = value.trim();
  return DECIMAL.test(trimmed) ? Number(trimmed.replace(",", ".")) : NaN;
}

function manualInstant(value) {
  const match = typeof value === "string" ? MANUAL_TIME.exec(value) : null;
  if (!match) return undefined;
  const [, year, month, day, hour, minute, second, fraction = "0", sign, offsetHours, offsetMinutes] = match;
  const y = Number(year);
  const m = Number(month);
  const d = Number(day);
  const calendar = new Date(Date.UTC(2000, m - 1, d));
  calendar.setUTCFullYear(y);
  if (calendar.getUTCFullYear() !== y || calendar.getUTCMonth() !== m - 1 || calendar.getUTCDate() !== d) return undefined;
  let offset = 0;
  if (sign) {
    if (Number(offsetHours) > 23 || Number(offsetMinutes) > 59) return undefined;
    offset = (sign === "-" ? -1 : 1) * (Number(offsetHours) * 60 + Number(offsetMinutes)) * 60_000;
  }
  const ms = calendar.getTime() + ((Number(hour) * 60 + Number(minute)) * 60 + Number(second)) * 1000 + Number(fraction.padEnd(3, "0")) - offset;
  return Number.isFinite(ms) && Math.abs(ms) <= RANGE_LIMIT ? ms : undefined;
}

const blank = (value) => value === undefined || value === null || (typeof value === "string" && value.trim() === "");

/* ---------- The session object ---------- */

const messageOf = (error) => (error instanceof Error ? error.message : String(error));
const noop = () => {};

/** Builds the session over a storage (`load`, `save` and optionally `integrateTransactions`). */
export function createSession({ storage, waitMs = 15000, dedupMs = 30000, onWeighing } = {}) {
  if (!storage || typeof storage.load !== "function" || typeof storage.save !== "function") throw new TypeError("createSession needs a storage");

  let current = null;
  let queue = Promise.resolve();
  const subscribers = new Set();
  let enrollment = null;
  let acquisitionError = null;
  const weighIns = createWeighInIndex();

  const acquisition = createAcquisition({
    waitMs,
    dedupMs,
    onWeighing,
    bluetoothFor: (address) => findDevice(current, address)?.bluetooth,
    settle,
    fail(error) {
      acquisitionError = messageOf(error);
      notify();
    },
  });

  function enqueue(body, { autoload = true } = {}) {
    const run = queue.then(async () => {
      if (autoload && !current) await loadCurrent();
      return body();
    });
    queue = run.then(noop, noop);
    return run;
  }

  /* View state and subscribers */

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
      enrollment: enrollment ?? null,
      acquisitionError: acquisitionError ?? null,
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

  /** A changing operation: one mutation step, then subscribers hear of it and the view state is the answer. */
  function operate(change, after) {
    return enqueue(async () => {
      const result = await mutate(change);
      after?.(result);
      notify();
      return viewState();
    });
  }

  /* Steps shared by the operations (they work on the draft of one mutation step) */

  function makeNotification(session, keys) {
    let latest = -Infinity;
    for (const entry of session.notifications) {
      const date = dateOf(entry);
      if (date !== undefined && date > latest) latest = date;
    }
    const notification = { id: uuid(), date: isoTime(Math.max(Date.now(), latest + 1)), actor: session.selectedProfile ?? null };
    if (RECORD_TYPES.has(keys.type) && RECORD_ACTIONS.has(keys.action)) {
      notification.banner = true;
      notification.durationMs = BANNER_MS;
    }
    Object.assign(notification, keys);
    session.notifications = [...session.notifications, notification];
    return notification;
  }

  const isPendingNotification = (pendingId) => (entry) => entry?.type === "pending" && entry.pendingId === pendingId;

  function updatePendingNotification(session, pendingId, fields) {
    const index = session.notifications.findIndex(isPendingNotification(pendingId));
    if (index < 0) return;
    const notifications = [...session.notifications];
    notifications[index] = { ...notifications[index], ...fields };
    session.notifications = notifications;
  }

  // The weigh-in already recorded in the slot that one of this profile (or of nobody) at this instant takes.
  function recordedInSlot(session, profile, receivedAt) {
    const slot = measurementSlot({ profile: { uuid: profile?.uuid ?? null, name: profile?.name ?? null }, receivedAt }, session.profiles);
    return weighIns.bySlot(session, slot);
  }

  function addWeighIn(session, reading, profile, device, pendingId) {
    const existing = recordedInSlot(session, profile, reading.receivedAt);
    const record = existing ?? historyRecord(reading, profile ?? null, device ?? null);
    if (pendingId !== undefined) {
      const notification = session.notifications.find(isPendingNotification(pendingId));
      if (notification) {
        const fields = {
          reason: null,
          text: existing ? text.alreadyRecorded : text.recorded,
          measurementUuid: record.uuid ?? null,
          profileUuid: record.profile?.uuid ?? null,
          deviceUuid: record.device?.uuid ?? null,
        };
        if (notification.replaying) Object.assign(fields, { replaying: false, restoredAt: isoTime(Date.now()) });
        updatePendingNotification(session, pendingId, fields);
      }
    }
    if (existing) return;
    session.measurements = appendRecords(session.measurements, [record]);
    makeNotification(session, { type: "measurement", action: "saved", record });
    session.selectedProfile = profile?.name ?? null;
  }

  function recordReading(session, reading, pendingId = uuid(), extraMetadata = undefined, replay = false) {
    const device = findDevice(session, reading.address);
    const profile = device && !replay ? matchWeight(reading, session.profiles, weighIns.latest(session)) : undefined;
    const bluetoothMetadata = { ...acquisition.metadataFor(reading.address), ...extraMetadata };
    const reason = device ? "profile" : "device";
    const fields = {
      reason,
      deviceUuid: device?.uuid ?? null,
      profileUuid: null,
      measurementUuid: null,
      text: device ? text.chooseProfile : text.registerScale,
      record: { event: reading, bluetoothMetadata },
    };
    if (session.notifications.some(isPendingNotification(pendingId))) updatePendingNotification(session, pendingId, fields);
    else makeNotification(session, { type: "pending", pendingId, ...fields });
    session.pending = without(session.pending, (entry) => entry?.id === pendingId);
    if (profile) addWeighIn(session, reading, profile, device, pendingId);
    else session.pending = [...session.pending, { id: pendingId, event: reading, device: device ?? null, reason, bluetoothMetadata }];
  }

  function replayDevice(session, device) {
    const address = device?.bluetooth?.address;
    const waiting = session.pending.filter((entry) => entry?.reason === "device" && entry.event?.address === address);
    for (const entry of waiting) recordReading(session, entry.event, entry.id, entry.bluetoothMetadata);
  }

  function refreshPendingMetadata(session, address) {
    const cached = acquisition.metadataFor(address);
    session.pending = mapList(session.pending, (entry) => {
      if (entry?.event?.address !== address) return entry;
      const metadata = { ...entry.bluetoothMetadata, ...cached };
      if (JSON.stringify(metadata) === JSON.stringify(entry.bluetoothMetadata)) return entry;
      const notification = session.notifications.find(isPendingNotification(entry.id));
      if (notification) updatePendingNotification(session, entry.id, { record: { ...notification.record, bluetoothMetadata: metadata } });
      return { ...entry, bluetoothMetadata: metadata };
    });
  }

  function profileByKey(session, key) {
    if (key === null || key === undefined) return null;
    return findProfile(session, key) ?? refuse("Profil introuvable.");
  }

  /* Acquisition */

  function settle(entry) {
    return enqueue(async () => {
      if (entry.committed) return;
      entry.expired = true;
      await mutate((session) => recordReading(session, entry.event));
      acquisition.commit(entry);
      acquisitionError = null;
      notify();
    });
  }

  function ingest(line, time = Date.now()) {
    return enqueue(async () => {
      const observation = acquisition.observe(line, time);
      const { event, metadata } = observation;
      if (!event && !metadata) return viewState();
      const address = event?.address ?? metadata?.address;
      const listened = !current.addressFilter || current.addressFilter === address;
      const target = Boolean(enrollment) && (enrollment.address ? enrollment.address === address : !findDevice(current, address));
      if (!listened && !target) return viewState();
      const entry = event ? acquisition.accept(event, time) : undefined;
      const before = current;
      const request = enrollment;
      let registered;
      await mutate((session) => {
        registered = applyObservation(session, request, observation, acquisition.metadataFor);
        if (registered) {
          makeNotification(session, { type: "device", action: "saved", record: registered, actor: request.actor ?? null });
          replayDevice(session, registered);
        }
        if (metadata) refreshPendingMetadata(session, address);
        if (entry) recordReading(session, entry.event);
      });
      if (registered) enrollment = null;
      let clearedError = false;
      if (entry) {
        acquisition.commit(entry);
        clearedError = acquisitionError !== null;
        acquisitionError = null;
      }
      if (current !== before || registered || clearedError) notify();
      return viewState();
    });
  }

  /* Received weigh-ins and devices */

  function confirmProfile({ id, name, profile } = {}) {
    return operate((session) => {
      const pending = session.pending.find((entry) => entry?.id === id) ?? refuse("Pesée en attente introuvable.");
      let chosen;
      if (name !== undefined && name !== null) chosen = findProfile(session, name) ?? refuse("Profil introuvable.");
      else if (profile !== undefined && profile !== null) chosen = { ...profileFields({ ...profile, name: "Temporaire" }), name: null };
      const device = findDevice(session, pending.event?.address) ?? refuse("Identifie la balance avant d’attribuer la pesée.");
      addWeighIn(session, pending.event, chosen, device, id);
      session.pending = without(session.pending, (entry) => entry === pending);
    });
  }

  function discardPending(id) {
    return operate((session) => {
      if (!session.pending.some((entry) => entry?.id === id)) return;
      session.pending = without(session.pending, (entry) => entry?.id === id);
      updatePendingNotification(session, id, { reason: null, text: text.discarded, replaying: false });
    });
  }

  function replayReceipt(notificationId) {
    return operate((session) => {
      const notification =
        session.notifications.find((entry) => entry?.id === notificationId && entry.type === "pending" && entry.record?.event) ??
        refuse("Réception de pesée introuvable.");
      if (session.pending.some((entry) => entry?.id === notification.pendingId)) return;
      const recorded = notification.measurementUuid;
      if (recorded && session.measurements.some((record) => record?.uuid === recorded)) refuse("Cette pesée est déjà disponible.");
      if (
        recorded &&
        session.notifications.some((entry) => entry?.type === "measurement" && entry.action === "deleted" && entry.record?.uuid === recorded)
      ) {
        refuse("Cette pesée peut être restaurée depuis son historique.");
      }
      updatePendingNotification(session, notification.pendingId, { replaying: true });
      recordReading(session, notification.record.event, notification.pendingId, notification.record.bluetoothMetadata, true);
    });
  }

  function beginDevice({ name, address } = {}) {
    return enqueue(async () => {
      const request = enrollmentRequest(current, { address, name });
      const actor = current.selectedProfile ?? null;
      const waiting = request.address && current.pending.find((entry) => entry?.reason === "device" && entry.event?.address === request.address);
      if (waiting) {
        await mutate((session) => {
          const lookup = (key) => ({ ...waiting.bluetoothMetadata, ...acquisition.metadataFor(key) });
          const device = applyObservation(session, request, { event: waiting.event }, lookup);
          if (device) {
            makeNotification(session, { type: "device", action: "saved", record: device, actor });
            replayDevice(session, device);
          }
        });
        enrollment = null;
      } else {
        const id = uuid();
        await mutate((session) => makeNotification(session, { type: "enrollment", enrollmentId: id, text: `${text.waitingForScale}${request.name}` }));
        enrollment = { ...request, id, actor };
      }
      notify();
      return viewState();
    });
  }

  function cancelDevice() {
    return enqueue(() => {
      enrollment = null;
      notify();
      return viewState();
    });
  }

  function renameDevice({ address, name } = {}) {
    return operate(
      (session) => {
        const request = enrollmentRequest(session, { address, name });
        const device = findDevice(session, request.address) ?? refuse("Appareil introuvable.");
        if (device.name !== request.name) {
          const renamed = { ...device, name: request.name, updatedAt: isoTime(Date.now()) };
          session.devices = session.devices.map((entry) => (entry === device ? renamed : entry));
          makeNotification(session, { type: "device", action: "saved", record: renamed });
          session.pending = mapList(session.pending, (entry) =>
            entry?.device?.bluetooth?.address === request.address ? { ...entry, device: renamed } : entry,
          );
        }
        return request;
      },
      (request) => {
        if (enrollment?.address === request.address) enrollment = { ...enrollment, name: request.name };
      },
    );
  }

  function deleteDevice(address) {
    return operate(
      (session) => {
        const device = findDevice(session, address) ?? refuse("Appareil introuvable.");
        makeNotification(session, { type: "device", action: "deleted", record: device });
        session.devices = without(session.devices, (entry) => entry === device);
        if (session.addressFilter === address) session.addressFilter = null;
        session.pending = mapList(session.pending, (entry) => {
          if (entry?.event?.address !== address) return entry;
          updatePendingNotification(session, entry.id, { reason: "device", text: text.registerScale });
          return { ...entry, device: null, reason: "device" };
        });
      },
      () => {
        if (enrollment?.address === address) enrollment = null;
      },
    );
  }

  function setAddressFilter(value) {
    return operate((session) => {
      if (value === null || value === undefined || value === "") {
        session.addressFilter = null;
        return;
      }
      const address = canonicalAddress(String(value).trim());
      if (!ADDRESS.test(address)) refuse("Identifiant Bluetooth invalide.");
      session.addressFilter = address;
    });
  }

  /* Notifications */

  function recordNotice(keys = {}) {
    return operate((session) => {
      makeNotification(session, keys);
    });
  }

  function restoreNotification(id, withMeasurements = false, editedFields = undefined) {
    return operate((session) => {
      const notification =
        session.notifications.find((entry) => entry?.id === id && entry.action === "deleted") ?? refuse("Notification de suppression introuvable.");
      const record = notification.record ?? {};
      const restoreMs = Math.max(
        Date.now() + 1,
        (timeMs(notification.date) ?? -1) + 1,
        (timeMs(record.updatedAt) ?? timeMs(record.createdAt) ?? -1) + 1,
      );
      const restoredAt = isoTime(restoreMs);
      const restored = { ...record, updatedAt: restoredAt };
      const alreadyRestored = "Cet élément a déjà été restauré.";

      if (notification.type === "profile") {
        if (session.profiles.some((profile) => profile?.uuid && profile.uuid === record.uuid)) refuse(alreadyRestored);
        let profile = restored;
        if (editedFields) {
          profile = { ...profileFields(editedFields), uuid: record.uuid };
          if (record.createdAt !== undefined) profile.createdAt = record.createdAt;
          profile.updatedAt = restoredAt;
        }
        const wanted = nameKey(String(profile.name ?? ""));
        if (session.profiles.some((entry) => typeof entry?.name === "string" && nameKey(entry.name) === wanted)) refuse("Un profil porte déjà ce nom.");
        session.profiles = [...session.profiles, profile];
        if (notification.preferences) session.profilePreferences = { ...session.profilePreferences, [profile.name]: notification.preferences };
        if (withMeasurements) {
          const restoredRecords = [];
          for (const entry of list(notification.measurements)) {
            const candidate = { ...entry, updatedAt: restoredAt };
            const slot = measurementSlot(candidate, session.profiles);
            if (weighIns.bySlot(session, slot) || restoredRecords.some((other) => measurementSlot(other, session.profiles) === slot)) continue;
            restoredRecords.push(candidate);
          }
          if (restoredRecords.length) session.measurements = appendRecords(session.measurements, restoredRecords);
        }
        makeNotification(session, { type: "profile", action: "restored", record: profile });
      } else if (notification.type === "device") {
        const request = enrollmentRequest(session, { address: record.bluetooth?.address, name: record.name });
        if (findDevice(session, request.address)) refuse("Cet appareil est déjà enregistré.");
        session.devices = [...session.devices, restored];
        replayDevice(session, restored);
        makeNotification(session, { type: "device", action: "restored", record: restored });
      } else if (notification.type === "measurement") {
        if (weighIns.bySlot(session, measurementSlot(restored, session.profiles))) refuse(alreadyRestored);
        const named = record.profile && (record.profile.uuid || typeof record.profile.name === "string");
        const owner = record.profile?.uuid
          ? session.profiles.find((profile) => profile?.uuid === record.profile.uuid)
          : typeof record.profile?.name === "string"
            ? findProfile(session, record.profile.name)
            : undefined;
        if (named && !owner) refuse("Restaure d’abord le profil de cette pesée.");
        session.measurements = appendRecords(session.measurements, [restored]);
        makeNotification(session, { type: "measurement", action: "restored", record: restored });
      }
      session.notifications = session.notifications.map((entry) =>
        entry?.id === notification.id ? { ...entry, restored: true, restoredAt: isoTime(Date.now()) } : entry,
      );
    });
  }

  function deleteNotification(id) {
    return operate((session) => {
      session.notifications = without(session.notifications, (entry) => entry?.id === id);
    });
  }

  function deleteAllNotifications() {
    return operate((session) => {
      if (session.notifications.length) session.notifications = [];
    });
  }

  function pruneNotificationsNow() {
    return operate(noop);
  }

  /* View presets and display preferences */

  function changeViewPreset(profileKey, view, action, { id = null, name } = {}) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      if (view !== "measurements" && view !== "details") refuse("Vue inconnue.");
      const { preferences, resolution } = effectivePreferences(session, profile, view);
      const presets = resolution.presets;
      const target = id === null || id === undefined ? undefined : presets.find((preset) => preset?.id === id);
      if (id !== null && id !== undefined && !target) refuse("Configuration introuvable.");
      const currentId = resolution.preset?.id ?? null;

      const switchTo = (targetId, base = preferences, kind = action) => {
        const stash = { ...preferences.inactiveLayouts?.[view] };
        const next = withoutLayout(base, view);
        next.viewPresetIds = { ...base.viewPresetIds, [view]: targetId };
        if ((kind === "select" || kind === "reset") && targetId !== currentId) {
          const unsaved = pick(preferences, layoutKeys[view]);
          if (Object.keys(unsaved).length) stash[currentId ?? "default"] = unsaved;
          else delete stash[currentId ?? "default"];
        }
        if (kind === "select" || kind === "delete") Object.assign(next, stash[targetId ?? "default"]);
        delete stash[targetId ?? "default"];
        if (kind === "delete") delete stash[currentId ?? "default"];
        next.inactiveLayouts = { ...preferences.inactiveLayouts, [view]: stash };
        storePreferences(session, profile, next);
      };

      if (action === "select") return switchTo(id);
      if (action === "reset") {
        if (view === "measurements") {
          const columns = [...(target?.layout?.columns ?? layoutDefaults.measurements.columns)];
          const chart = chartState({}, { preset: target, layout: { columns } });
          const state = { options: chart.options, series: chart.series };
          if (chart.options.display === "chart") state.columns = columns;
          return switchTo(id, storeChartState(preferences, chart.key, state));
        }
        return switchTo(id);
      }
      if (action === "delete" && target) {
        session.viewPresets = { ...session.viewPresets, [view]: presets.filter((preset) => preset !== target) };
        return switchTo(null);
      }
      if (!(action === "save" || action === "create" || (action === "rename" && target))) refuse("Action invalide.");

      const presetName = String(name ?? "").trim().normalize("NFC");
      if (presetName.length === 0 || presetName.length > 64) refuse("Saisis un nom de 1 à 64 caractères.");
      if (presetName.toLowerCase() === DEFAULT_VIEW_NAMES[view].toLowerCase()) refuse("Ce nom est réservé à la vue par défaut.");
      const namesake = presets.find((preset) => typeof preset?.name === "string" && preset.name.toLowerCase() === presetName.toLowerCase());
      if (namesake && action !== "save" && (action === "create" || namesake !== target)) refuse("Ce nom est déjà utilisé.");

      if (action === "rename") {
        session.viewPresets = {
          ...session.viewPresets,
          [view]: presets.map((preset) => (preset === target ? { ...preset, name: presetName } : preset)),
        };
        return undefined;
      }

      const presetId = namesake?.id ?? uuid();
      const layout = Object.fromEntries(Object.entries(resolution.layout).map(([key, value]) => [key, [...value]]));
      const preset = { id: presetId, name: presetName, layout };
      let base = preferences;
      if (view === "measurements") {
        const chart = chartState(preferences, resolution);
        preset.chart = { options: withoutRange(chart.options), series: chart.series };
        base = storeChartState(preferences, presetId, {
          options: presetId === chart.key ? chart.options : withoutRange(chart.options),
          series: chart.series,
          columns: layout.columns,
        });
      }
      const listed = namesake ? presets.map((entry) => (entry === namesake ? preset : entry)) : [...presets, preset];
      session.viewPresets = { ...session.viewPresets, [view]: listed };
      return switchTo(presetId, base);
    });
  }

  function setTheme(profileKey, theme) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      if (theme !== "light" && theme !== "dark") refuse("Thème invalide.");
      const preferences = preferencesOf(session, profile);
      if (preferences.theme !== theme) storePreferences(session, profile, { ...preferences, theme });
    });
  }

  function setChartOptions(profileKey, presetId, changes = {}) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const { preferences, resolution } = effectivePreferences(session, profile, "measurements");
      if (presetId !== undefined && presetId !== (resolution.preset?.id ?? null)) return;
      const chart = chartState(preferences, resolution);
      const options = { ...chart.options };
      if (changes.display !== undefined) {
        if (changes.display !== "chart" && changes.display !== "table") refuse("Visualisation des pesées invalide.");
        options.display = changes.display;
      }
      if (changes.mode !== undefined) {
        if (changes.mode !== "raw" && changes.mode !== "smooth") refuse("Mode de graphique invalide.");
        options.mode = changes.mode;
      }
      if (changes.period !== undefined) {
        if (!["30", "90", "365", "all"].includes(changes.period)) refuse("Période invalide.");
        options.period = changes.period;
        delete options.range;
      }
      if (changes.range !== undefined) {
        const range = changes.range;
        const valid =
          Array.isArray(range) &&
          range.length === 2 &&
          range.every((end) => Number.isSafeInteger(end) && Math.abs(end) <= RANGE_LIMIT) &&
          range[0] < range[1];
        if (!valid) refuse("Plage de dates invalide.");
        options.range = [...range];
      }
      const state = { options, series: chart.series, columns: resolution.layout.columns };
      if (chart.lastRange !== undefined) state.lastRange = chart.lastRange;
      storePreferences(session, profile, storeChartState(preferences, chart.key, state));
    });
  }

  function setMeasurementDisplay(profileKey, display, presetId) {
    return setChartOptions(profileKey, presetId, { display });
  }

  function cycleChartSeries(profileKey, presetId, column) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const { preferences, resolution } = effectivePreferences(session, profile, "measurements");
      if ((presetId ?? null) !== (resolution.preset?.id ?? null)) return;
      const chart = chartState(preferences, resolution);
      if (!Object.hasOwn(chart.series, column)) return;
      const cycle = { visible: "bold", bold: "hidden", hidden: "visible" };
      const series = { ...chart.series, [column]: cycle[chart.series[column]] };
      if (series[column] === "bold") {
        for (const other of Object.keys(series)) if (other !== column && series[other] === "bold") series[other] = "visible";
      }
      const state = { options: chart.options, series, columns: resolution.layout.columns };
      storePreferences(session, profile, storeChartState(preferences, chart.key, state));
    });
  }

  function setColumnPreference(profileKey, column, kind, shown) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const valid = typeof column === "string" && column !== "" && (kind === "columns" || kind === "splitColumns") && typeof shown === "boolean";
      if (!valid) refuse("Préférence de colonne invalide.");
      const { preferences, resolution } = effectivePreferences(session, profile, "measurements");
      const present = resolution.layout[kind];
      let next;
      if (shown) next = present.includes(column) ? [...present] : [...present, column];
      else next = present.filter((entry) => entry !== column);
      if (kind === "columns") {
        const chart = chartState(preferences, resolution);
        if (chart.options.display === "chart" || Array.isArray(chart.stored?.columns)) {
          const state = { options: chart.options, series: seriesStates(next, chart.series), columns: next };
          const stored = storeChartState(preferences, chart.key, state);
          delete stored.columns;
          storePreferences(session, profile, stored);
          return;
        }
      }
      storePreferences(session, profile, { ...preferences, [kind]: next });
    });
  }

  function setPanelOpen(profileKey, section, open) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const preferences = preferencesOf(session, profile);
      if (section === null || section === undefined) storePreferences(session, profile, { ...preferences, rawOpen: open });
      else storePreferences(session, profile, { ...preferences, detailSectionsOpen: { ...preferences.detailSectionsOpen, [section]: open } });
    });
  }

  function mover(view, key) {
    return (profileKey, moved, onto, visible = [], defaults = visible) =>
      operate((session) => {
        const profile = profileByKey(session, profileKey);
        const shown = list(visible);
        if (moved === onto || !shown.includes(moved) || !shown.includes(onto)) return;
        const { preferences, resolution } = effectivePreferences(session, profile, view);
        const order = [...new Set([...resolution.layout[key], ...shown])];
        const position = order.indexOf(onto);
        order.splice(order.indexOf(moved), 1);
        order.splice(position, 0, moved);
        const base = list(resolution.preset?.layout?.[key]);
        const items = new Set([...base, ...order]);
        const completed = (entries) => [...new Set([...entries, ...list(defaults)])].filter((item) => items.has(item));
        const fromBase = completed(base);
        const fromOrder = completed(order);
        const next = { ...preferences };
        if (fromBase.length === fromOrder.length && fromBase.every((item, index) => item === fromOrder[index])) delete next[key];
        else next[key] = order;
        storePreferences(session, profile, next);
      });
  }

  function setLanguagePreference(tag) {
    return operate((session) => {
      if (typeof tag !== "string" || !/^[a-z]{2}(?:-[A-Z]{2})?$/.test(tag)) refuse("uvo-i18n:diagnostic.invalidGlobalPreferences");
      session.languagePreference = tag;
    });
  }

  /* Profiles, manual weigh-ins and imports */

  function selectProfile(key) {
    return operate((session) => {
      session.selectedProfile = key === null || key === undefined ? null : profileByKey(session, key).name;
    });
  }

  function saveProfile(input = {}) {
    return operate((session) => {
      const fields = profileFields(input);
      const actor = session.selectedProfile ?? null;
      const editing = !blank(input.editUuid) || !blank(input.editName);
      if (editing) {
        const edited =
          (!blank(input.editUuid) && findProfile(session, input.editUuid)) ||
          (!blank(input.editName) && findProfile(session, input.editName)) ||
          refuse("Profil introuvable.");
        const other = findProfile(session, fields.name);
        if (other && other !== edited) refuse("Ce nom de profil est déjà utilisé.");
        if (session.selectedProfile === edited.name) session.selectedProfile = fields.name;
        if (fields.name !== edited.name && session.profilePreferences?.[edited.name] !== undefined) {
          const { [edited.name]: moved, ...others } = session.profilePreferences;
          session.profilePreferences = { ...others, [fields.name]: moved };
        }
        const profile = { uuid: edited.uuid, ...fields };
        if (edited.createdAt !== undefined) profile.createdAt = edited.createdAt;
        profile.updatedAt = isoTime(Date.now());
        session.profiles = session.profiles.map((entry) => (entry === edited ? profile : entry));
      } else {
        if (findProfile(session, fields.name)) refuse("Ce nom de profil est déjà utilisé.");
        session.profiles = [...session.profiles, { uuid: uuid(), ...fields, createdAt: isoTime(Date.now()) }];
        if (!session.selectedProfile) session.selectedProfile = fields.name;
      }
      makeNotification(session, { type: "profile", action: "saved", record: findProfile(session, fields.name), actor });
    });
  }

  function deleteProfile(key) {
    return operate((session) => {
      const profile = profileByKey(session, key);
      if (!profile) refuse("Profil introuvable.");
      const wanted = nameKey(profile.name);
      const owned = (record) =>
        record?.profile?.uuid ? record.profile.uuid === profile.uuid : typeof record?.profile?.name === "string" && nameKey(record.profile.name) === wanted;
      const measurements = session.measurements.filter(owned);
      const preferences = session.profilePreferences?.[profile.name];
      const keys = { type: "profile", action: "deleted", record: profile, measurements };
      if (preferences !== undefined) keys.preferences = preferences;
      makeNotification(session, keys);
      session.profiles = without(session.profiles, (entry) => entry === profile);
      if (measurements.length) session.measurements = session.measurements.filter((record) => !owned(record));
      if (preferences !== undefined) {
        const { [profile.name]: _removed, ...others } = session.profilePreferences;
        session.profilePreferences = others;
      }
      if (session.selectedProfile === profile.name) session.selectedProfile = null;
    });
  }

  function saveManualMeasurement({ weight, unit = "kg", fatPercent, profileUuid, receivedAt } = {}) {
    return operate((session) => {
      const kilos = manualNumber(weight);
      if (!(Number.isFinite(kilos) && kilos > 0)) refuse("uvo-i18n:manualWeightInvalid");
      if (unit !== "kg" && unit !== "lb") refuse("uvo-i18n:manualUnitInvalid");
      const fatGiven = !blank(fatPercent);
      const fat = fatGiven ? manualNumber(fatPercent) : undefined;
      if (fatGiven && !(fat > 0 && fat < 100)) refuse("uvo-i18n:manualFatInvalid");
      const instant = receivedAt === undefined ? Date.now() : manualInstant(receivedAt);
      if (instant === undefined) refuse("uvo-i18n:manualDateInvalid");
      let profile = null;
      if (profileUuid === undefined) profile = session.selectedProfile ? findProfile(session, session.selectedProfile) ?? null : null;
      else if (profileUuid !== null) profile = session.profiles.find((entry) => entry?.uuid === profileUuid) ?? refuse("uvo-i18n:manualProfileMissing");
      if (fatGiven && !profile) refuse("uvo-i18n:manualProfileRequired");
      if (profile?.birthDate && profileAt(profile, new Date(instant)).age < 0) refuse("uvo-i18n:manualDateBeforeBirth");
      const reading = { weight: kilos, unit, receivedAt: isoTime(instant), impedanceOhms: null };
      if (fatGiven) reading.fatPercent = fat;
      if (recordedInSlot(session, profile, reading.receivedAt)) refuse("uvo-i18n:manualDuplicate");
      addWeighIn(session, reading, profile, { source: "manual" });
    });
  }

  function deleteMeasurement(measurement) {
    return operate((session) => {
      const record =
        (measurement?.uuid
          ? session.measurements.find((entry) => entry?.uuid === measurement.uuid)
          : session.measurements.find((entry) => entry === measurement)) ?? refuse("Pesée introuvable.");
      makeNotification(session, { type: "measurement", action: "deleted", record });
      session.measurements = without(session.measurements, (entry) => entry === record);
    });
  }

  function importLegacy(records = {}) {
    return operate((session) => {
      Object.assign(session, mergeLegacy(session, records));
      upgradeIdentities(session);
      for (const device of [...session.devices]) replayDevice(session, device);
    });
  }

  /* Loading, reloading and observing */

  function load() {
    return enqueue(async () => {
      await mutate(noop);
      return viewState();
    });
  }

  function reload(detail) {
    return enqueue(
      async () => {
        await loadCurrent();
        acquisitionError = null;
        notify(detail);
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

  const session = {
    load,
    reload,
    refreshView,
    subscribe,
    ingest,
    confirmProfile,
    discardPending,
    replayReceipt,
    beginDevice,
    cancelDevice,
    renameDevice,
    deleteDevice,
    setAddressFilter,
    recordNotice,
    restoreNotification,
    deleteNotification,
    deleteAllNotifications,
    pruneNotifications: pruneNotificationsNow,
    changeViewPreset,
    setTheme,
    setMeasurementDisplay,
    setChartOptions,
    cycleChartSeries,
    setColumnPreference,
    setPanelOpen,
    moveColumn: mover("measurements", "columnOrder"),
    moveMethodColumn: mover("details", "methodColumnOrder"),
    moveDetailSection: mover("details", "detailSectionOrder"),
    setLanguagePreference,
    selectProfile,
    saveProfile,
    deleteProfile,
    saveManualMeasurement,
    deleteMeasurement,
    importLegacy,
  };
  if (typeof storage.integrateTransactions === "function") {
    session.integrateTransactions = (transactions) =>
      enqueue(async () => {
        const answer = await storage.integrateTransactions(transactions);
        if (answer?.changed) {
          await loadCurrent();
          acquisitionError = null;
          notify({ source: "sync" });
        }
        return answer?.uuids;
      });
  }
  return session;
}
