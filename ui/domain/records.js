// @ts-check
// Profiles and weigh-ins of the session: the latest weight of each profile, the weight match that
// assigns a received weigh-in, and the merge of older or imported records.
import { findProfile, nameKey, profileFields } from "../shared/profile-fields.js";
import { kg } from "../shared/history.js";
import { timeMs } from "../shared/record-version.js";
import { measurementSlot } from "./identities.js";
import { ADDRESS } from "./devices.js";
import { list } from "./session-shape.js";

export { findProfile, profileFields };

// 10 % plus the rounding error of one division, so that 88 kg against 80 kg still matches.
const MATCH_LIMIT = 0.1 + Number.EPSILON;

const profileReference = (record) =>
  record?.profile?.uuid ?? (typeof record?.profile?.name === "string" ? nameKey(record.profile.name) : null);

function addLatest(latest, record) {
  const name = record?.profile?.name;
  if (typeof name !== "string" || name === "") return;
  if (!(kg(record) > 0)) return;
  const at = timeMs(record.receivedAt);
  if (at === undefined) return;
  const key = profileReference(record);
  const held = latest.get(key);
  // On equal times the later one in the list wins.
  if (!held || at >= held.at) latest.set(key, { at, record });
}

/** The latest weigh-in of each profile, keyed by profile `uuid`, else by the name key. */
export function latestWeights(measurements) {
  const latest = new Map();
  for (const record of measurements ?? []) addLatest(latest, record);
  return new Map([...latest].map(([key, { record }]) => [key, record]));
}

/** The profile whose latest weight lies within 10 % of the reading, the closest first, the earlier on a tie. */
export function matchWeight(reading, profiles, latest) {
  const readingKg = kg(reading);
  if (!(readingKg > 0)) return undefined;
  let best;
  let bestDeviation = Infinity;
  for (const profile of profiles ?? []) {
    const held = (profile?.uuid && latest.get(profile.uuid)) || (typeof profile?.name === "string" && latest.get(nameKey(profile.name)));
    if (!held) continue;
    const deviation = Math.abs(readingKg / kg(held) - 1);
    if (deviation <= MATCH_LIMIT && deviation < bestDeviation) {
      best = profile;
      bestDeviation = deviation;
    }
  }
  return best;
}

// Lists made by appending to another list remember it, so that what was already indexed or
// stamped in the earlier list need not be looked at again.
const appendedTo = new WeakMap();

/** A new list: `list` followed by `entries`. */
export function appendRecords(list, entries) {
  const longer = list.concat(entries);
  appendedTo.set(longer, list);
  return longer;
}

/** Whether `list` was made from `base` by appending, in one or more steps. */
export function isAppendedTo(list, base) {
  for (let origin = appendedTo.get(list); origin !== undefined; origin = appendedTo.get(origin)) if (origin === base) return true;
  return false;
}

/** Whether `list` holds every entry of `base` at its own place. */
function extendsList(list, base) {
  if (!Array.isArray(list) || !Array.isArray(base) || list.length < base.length) return false;
  if (list === base || isAppendedTo(list, base)) return true;
  for (let i = 0; i < base.length; i += 1) if (base[i] !== list[i]) return false;
  return true;
}

/**
 * Slots and latest weights of the weigh-in list, kept across changes: most changes append to
 * the list, so the index of the previous list is extended instead of rebuilt.
 */
export function createWeighInIndex() {
  let list = null;
  let profiles = null;
  let slots = new Map();
  let latest = new Map();

  function sync(measurements, profileList) {
    if (measurements === list && profileList === profiles) return;
    let from = 0;
    if (list && profileList === profiles && extendsList(measurements, list)) {
      from = list.length;
    } else {
      slots = new Map();
      latest = new Map();
    }
    for (let i = from; i < measurements.length; i += 1) {
      const record = measurements[i];
      const slot = measurementSlot(record, profileList);
      if (!slots.has(slot)) slots.set(slot, record);
      addLatest(latest, record);
    }
    list = measurements;
    profiles = profileList;
  }

  return {
    /** The weigh-in recorded in a slot, if any. */
    bySlot(session, slot) {
      sync(session.measurements, session.profiles);
      return slots.get(slot);
    },
    /** The latest weigh-in of each profile, as `latestWeights` answers it. */
    latest(session) {
      sync(session.measurements, session.profiles);
      return { get: (key) => latest.get(key)?.record };
    },
  };
}

// Whether two JSON values hold the same data, whatever the order of their members.
function sameData(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length && keys.every((key) => Object.hasOwn(b, key) && sameData(a[key], b[key]));
}

/**
 * The weigh-in of the list that `chosen` stands for: that very record, else the only one with its
 * uuid, else the one of its uuid that holds the same data; never another that merely shares its
 * uuid (a dataset may hold two records with one uuid).
 * @template T
 * @param {T[]} measurements
 * @param {any} chosen
 * @returns {T | undefined}
 */
export function findWeighIn(measurements, chosen) {
  if (measurements.includes(chosen)) return chosen;
  if (!chosen?.uuid) return undefined;
  const sharing = measurements.filter((entry) => /** @type {any} */ (entry)?.uuid === chosen.uuid);
  return sharing.length === 1 ? sharing[0] : sharing.find((entry) => sameData(entry, chosen));
}

const weighInError = "Pesée importée invalide.";
const deviceError = "Fiche Bluetooth importée invalide.";

function importedProfile(profile) {
  const fields = profileFields(profile ?? {});
  for (const key of ["uuid", "createdAt", "updatedAt"]) if (profile?.[key] !== undefined) fields[key] = profile[key];
  return fields;
}

function importedDevice(device) {
  const address = device?.bluetooth?.address;
  if (typeof device?.name !== "string" || typeof address !== "string" || !ADDRESS.test(address)) throw new Error(deviceError);
  return { ...device, bluetooth: { ...device.bluetooth, address: address.toUpperCase() } };
}

function checkedWeighIn(record) {
  const measures = record?.measures ?? record;
  const valid =
    record &&
    typeof record === "object" &&
    timeMs(record.receivedAt) !== undefined &&
    typeof measures?.weight === "number" &&
    measures.weight > 0 &&
    (measures.unit === "kg" || measures.unit === "lb");
  if (!valid) throw new Error(weighInError);
  return record;
}

// Appends the entries whose key and uuid are both new; answers the very list when none is.
function appendNew(existing, imported, keyOf) {
  const keys = new Set(existing.map(keyOf));
  const ids = new Set(existing.map((entry) => entry?.uuid).filter(Boolean));
  const added = [];
  for (const entry of imported) {
    const key = keyOf(entry);
    if (keys.has(key) || (entry.uuid && ids.has(entry.uuid))) continue;
    keys.add(key);
    if (entry.uuid) ids.add(entry.uuid);
    added.push(entry);
  }
  return added.length ? appendRecords(existing, added) : existing;
}

/** Older or imported records merged after the session's own; every record is checked first. */
export function mergeLegacy(session, records = {}) {
  const profiles = list(records.profiles).map(importedProfile);
  const devices = list(records.devices).map(importedDevice);
  const measurements = list(records.measurements).map(checkedWeighIn);
  const mergedProfiles = appendNew(session.profiles ?? [], profiles, (profile) => nameKey(profile?.name ?? ""));
  const mergedDevices = appendNew(session.devices ?? [], devices, (device) => device?.bluetooth?.address);
  const mergedMeasurements = appendNew(session.measurements ?? [], measurements, (record) => measurementSlot(record, mergedProfiles));
  return { profiles: mergedProfiles, devices: mergedDevices, measurements: mergedMeasurements };
}
