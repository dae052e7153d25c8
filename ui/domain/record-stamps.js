// @ts-check
// Versions of the session's records: what a change stamps, and what a reload keeps of the records
// changed in memory but not yet stored.
import { nameKey } from "../shared/profile-fields.js";
import { creationDate, globalKeys, isNewer, normalizeTime, sameContent, stampRecord } from "../shared/record-version.js";
import { mapList, measurementSlot } from "./identities.js";
import { appendRecords, isAppendedTo } from "./records.js";
import { list } from "./session-shape.js";
import { pick } from "./view-layouts.js";

/** @typedef {import("./session-types.js").Session} Session */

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

/**
 * Versions what changed in `next` against `previous`, keeping unchanged values as the previous objects.
 * @param {Session} next
 * @param {Session} previous
 * @param {number} now
 */
export function stampSession(next, previous, now) {
  for (const kind of ["profiles", "devices", "notifications"]) {
    next[kind] = stampList(next[kind], previous[kind], recordKeys[kind], false, now);
  }
  next.measurements = stampList(next.measurements, previous.measurements, measurementKeyAgainst(next.profiles), true, now);

  if (next.viewPresets !== previous.viewPresets) {
    const before = previous.viewPresets ?? {};
    const views = /** @type {Session["viewPresets"]} */ ({});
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

export function topLevelDiffers(next, previous) {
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

/**
 * The freshly loaded session, with every record changed in memory but not yet stored kept when newer.
 * @param {Session} current
 * @param {Session} loaded
 * @returns {Session}
 */
export function reconcile(current, loaded) {
  const result = { ...loaded };
  for (const kind of ["profiles", "devices", "notifications"]) result[kind] = keepNewer(loaded[kind], current[kind], recordKeys[kind]);
  const byMeasurement = measurementKeyAgainst(loaded.profiles);
  result.measurements = keepNewer(loaded.measurements, current.measurements, byMeasurement);

  const views = /** @type {Session["viewPresets"]} */ ({});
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
