// @ts-check
// Version dates of records: every record carries its own, so that a newer version always wins
// when datasets edited on several devices meet. Pure functions; "now" defaults to the clock.

const TIME_TEXT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(Z|[+-]\d{2}:\d{2})$/i;

/** The keys versioned together by the session's own dates. */
export const globalKeys = Object.freeze(["selectedProfile", "pending", "addressFilter", "anonymousPreferences", "languagePreference"]);

/** Milliseconds of a valid time (ISO text with zone, or whole milliseconds), else undefined. */
export function timeMs(value) {
  let ms;
  if (typeof value === "number") {
    if (!Number.isSafeInteger(value)) return undefined;
    ms = new Date(value).getTime();
  } else if (typeof value === "string") {
    if (!TIME_TEXT.test(value)) return undefined;
    // Date.parse wants upper-case separators and at most millisecond precision.
    const text = value.toUpperCase().replace(/\.(\d{1,3})\d*/, ".$1");
    ms = Date.parse(text);
  } else {
    return undefined;
  }
  return Number.isFinite(ms) ? ms : undefined;
}

/** The normalised form of a valid time (ISO UTC with milliseconds), else undefined. */
export function normalizeTime(value) {
  const ms = timeMs(value);
  return ms === undefined ? undefined : new Date(ms).toISOString();
}

export const isoTime = (ms) => new Date(ms).toISOString();

const nowMs = (now) => (now instanceof Date ? now.getTime() : typeof now === "number" ? now : Date.now());

export function creationDate(object) {
  if (!object || typeof object !== "object") return undefined;
  for (const key of ["createdAt", "registeredAt", "receivedAt", "date"]) {
    const time = normalizeTime(object[key]);
    if (time !== undefined) return time;
  }
  return undefined;
}

export function versionDate(object) {
  if (!object || typeof object !== "object") return undefined;
  return normalizeTime(object.updatedAt) ?? creationDate(object);
}

export function isNewer(a, b) {
  const va = versionDate(a);
  if (va === undefined) return false;
  const vb = versionDate(b);
  return vb === undefined || Date.parse(va) > Date.parse(vb);
}

export function sameContent(a, b) {
  if (a === b) return true;
  if (!a || !b || typeof a !== "object" || typeof b !== "object") return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const key of keys) {
    if (!Object.hasOwn(b, key) || !sameContent(a[key], b[key])) return false;
  }
  return true;
}

function withoutDates(record) {
  const { createdAt, updatedAt, ...content } = record;
  return content;
}

/**
 * The version of `next` to keep against `previous`: the previous object itself when the content
 * did not change, else the new content with an `updatedAt` strictly after the previous version,
 * even when this machine's clock is behind.
 */
export function stampRecord(next, previous = undefined, now = undefined) {
  const t = nowMs(now);
  const content = withoutDates(next);
  if (!previous || typeof previous !== "object") {
    const stamped = { ...content, createdAt: creationDate(next) ?? isoTime(t) };
    const updatedAt = normalizeTime(next.updatedAt);
    if (updatedAt !== undefined) stamped.updatedAt = updatedAt;
    return stamped;
  }
  if (sameContent(content, withoutDates(previous))) {
    const createdAt = normalizeTime(next.createdAt);
    if (createdAt !== undefined && normalizeTime(previous.createdAt) === undefined) return { ...previous, createdAt };
    return previous;
  }
  const version = versionDate(previous);
  const updatedMs = version === undefined ? t : Math.max(t, Date.parse(version) + 1);
  const createdAt = creationDate(previous) ?? normalizeTime(previous.updatedAt) ?? creationDate(next) ?? isoTime(t);
  return { ...content, createdAt, updatedAt: isoTime(updatedMs) };
}
