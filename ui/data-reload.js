// Errors that say the page's data is stale and must be reloaded, rather than shown.
import { formatDateTime, formatWeight } from "./format.js";
import { translate, translateMessage } from "./i18n.js";
import { globalKeys, sameContent } from "./shared/record-version.js";

/** The message keys that ask for a reload. */
const reloadKeys = Object.freeze([
  "diagnostic.aConfigurationHasBeenModifiedReload",
  "diagnostic.aFileAlreadyExistsReloadThe",
  "diagnostic.aFileHasBeenModifiedReload",
  "diagnostic.aFileHasChangedReloadThe",
  "diagnostic.theDataHasChangedReloadThe",
  "diagnostic.theNotificationHasChangedReloadThe",
  "diagnostic.weighInChanged",
]);

/** The text of a failure: commands reject with their text, anything else with an error. */
export const messageOf = (error) => (typeof error?.message === "string" ? error.message : String(error));

/** True when another process moved the dataset's generation, so the page's binding is stale. */
export function isStaleBinding(error) {
  return error?.code === "dataset_changed" || messageOf(error) === "dataset_changed";
}

/**
 * True when the error (any value: commands reject with their text) asks for a reload. Matching the
 * translated text takes in the reload sentences and codes too, and a reload key with an appended
 * line stays an ordinary error.
 */
export function isDataChangedError(error) {
  if (isStaleBinding(error)) return true;
  const shown = translateMessage(messageOf(error));
  return reloadKeys.some((key) => translate(key) === shown);
}

/**
 * A serial queue whose tasks start one at a time, each at least `spacingMs` after the previous one
 * settled. The clock and the sleep are the page's unless given (tests drive them).
 */
export function serialiseSpaced({ spacingMs = 1000, now = () => performance.now(), sleep = (ms) => new Promise((r) => setTimeout(r, ms)) } = {}) {
  let tail = Promise.resolve();
  let lastEnd = -Infinity;
  return function serialise(task) {
    const run = tail.then(async () => {
      for (let wait = lastEnd + spacingMs - now(); wait > 0; wait = lastEnd + spacingMs - now()) await sleep(Math.ceil(wait));
      try {
        return await task();
      } finally {
        lastEnd = now();
      }
    });
    tail = run.then(
      () => {},
      () => {},
    );
    return run;
  };
}

const lineLimit = 180;

// The first 180 UTF-16 units without splitting a surrogate pair: a lone half is not JSON the native side accepts.
function cutLine(text) {
  if (text.length <= lineLimit) return text;
  const high = text.charCodeAt(lineLimit - 1);
  return text.slice(0, high >= 0xd800 && high <= 0xdbff ? lineLimit - 1 : lineLimit);
}

function reloadLine(parts) {
  const texts = parts
    .filter((part) => part !== undefined && part !== null && part !== "")
    .map((part) => String(part).replace(/\s+/g, " ").trim())
    .filter((part) => part !== "");
  return cutLine(texts.join(" · "));
}

function keyed(list, keyOf) {
  const map = new Map();
  for (const record of Array.isArray(list) ? list : []) {
    const key = keyOf(record);
    if (key !== undefined && key !== null) map.set(key, record);
  }
  return map;
}

function changedRecords(previousList, nextList, keyOf) {
  const before = keyed(previousList, keyOf);
  const after = keyed(nextList, keyOf);
  const keys = [...before.keys(), ...[...after.keys()].filter((key) => !before.has(key))];
  return keys.filter((key) => !sameContent(before.get(key), after.get(key))).map((key) => after.get(key) ?? before.get(key));
}

/** The lines that say what changed between two session states, in a fixed order of kinds. */
export function reloadDiff(previous = {}, next = {}, notificationLabel = () => ({})) {
  const lines = [];
  const add = (records, partsOf) => {
    for (const record of records) lines.push(reloadLine(partsOf(record)));
  };
  add(changedRecords(previous.profiles, next.profiles, (p) => p?.uuid ?? p?.name), (p) => [translate("profile"), p?.name]);
  add(changedRecords(previous.devices, next.devices, (d) => d?.uuid ?? d?.bluetooth?.address), (d) => [
    translate("device"),
    d?.name || d?.bluetooth?.model || d?.bluetooth?.address,
  ]);
  add(
    changedRecords(previous.measurements, next.measurements, (m) => m?.uuid ?? JSON.stringify([m?.profile?.name ?? null, m?.receivedAt ?? null])),
    (m) => [translate("reloadWeighIn"), m?.profile?.name || m?.device?.name, formatWeight(m?.measures ?? m), formatDateTime(m?.receivedAt)],
  );
  add(changedRecords(previous.notifications, next.notifications, (n) => n?.id), (n) => [
    translate("reloadNotification"),
    notificationLabel(n, next)?.title,
    formatDateTime(n?.date),
  ]);
  for (const layout of ["measurements", "details"]) {
    add(changedRecords(previous.viewPresets?.[layout], next.viewPresets?.[layout], (p) => p?.id), (p) => [translate("viewPresets"), p?.name]);
  }
  const before = previous.profilePreferences ?? {};
  const after = next.profilePreferences ?? {};
  const keys = [...Object.keys(before), ...Object.keys(after).filter((key) => !Object.hasOwn(before, key))];
  for (const key of keys) if (!sameContent(before[key], after[key])) lines.push(reloadLine([translate("reloadProfilePreferences"), key]));
  if (globalKeys.some((key) => !sameContent(previous[key], next[key]))) lines.push(reloadLine([translate("reloadGlobalPreferences")]));
  return lines;
}
