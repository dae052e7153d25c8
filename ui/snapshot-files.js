// A dataset as a flat list of files ({ path, contents }) and its ZIP archive: the page's half of
// the path whitelist, reading and writing archives, and reading records out of the files.
import { strToU8, unzipSync, zipSync } from "fflate";

const UUID = "[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}";

/** Record files: profiles, devices and weigh-ins. */
export const recordPathPattern = new RegExp(
  `^(?:profiles/(?:profil-[^/]+|${UUID})\\.json|devices/[^/]+\\.json|measures/[^/]+/[^/]+\\.json)$`,
);

const otherDataPathPattern = new RegExp(
  "^(?:session\\.json|transactions\\.index|interface\\.json" +
    "|prefs/(?:global\\.json|profil[-~][^/]+\\.json)" +
    "|notifications/[^/]+\\.json" +
    "|transactions(?:\\.sent|\\.incoming)?/\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}\\.\\d{6}Z-[0-9a-f-]{36}\\.json" +
    "|prefs/(?:measurements|measurement-details)/[^/]+\\.json)$",
);

const forbiddenCharacter = /[\\:*?"<>|\u0000-\u001f\u007f-\u009f]/;
const reservedName = /^(?:con|prn|aux|nul|com[1-9\u00b9\u00b2\u00b3]|lpt[1-9\u00b9\u00b2\u00b3])$/i;
const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

function isSafeSegment(segment) {
  if (segment === "" || segment.startsWith(".") || segment.endsWith(".") || segment.endsWith(" ")) return false;
  if (forbiddenCharacter.test(segment)) return false;
  const dot = segment.indexOf(".");
  return !reservedName.test(dot < 0 ? segment : segment.slice(0, dot));
}

/** True when the value is a text that the dataset whitelist accepts. */
export function isDataPath(value) {
  if (typeof value !== "string" || loneSurrogate.test(value)) return false;
  if (!value.split("/").every(isSafeSegment)) return false;
  return recordPathPattern.test(value) || otherDataPathPattern.test(value);
}

/** The data path an archive entry stands for, or null. */
export function zipEntryDataPath(name) {
  const entry = name.startsWith("./") ? name.slice(2) : name;
  if (entry.split("/").some((segment) => segment === ".." || segment.includes("\\") || segment.includes(":"))) {
    return null;
  }
  if (isDataPath(entry)) return entry;
  const at = entry.indexOf("data/");
  if (at < 0 || (at > 0 && entry[at - 1] !== "/")) return null;
  const rest = entry.slice(at + "data/".length);
  return isDataPath(rest) ? rest : null;
}

// What one archive may inflate to: a dataset of years of daily weigh-ins with its journal stays
// far below both bounds.
const zipLimits = Object.freeze({ maxEntries: 200_000, maxBytes: 512 * 1024 * 1024 });

function climbsOut(name) {
  const entry = name.startsWith("./") ? name.slice(2) : name;
  return entry.startsWith("/") || /^[A-Za-z]:/.test(entry) || entry.split(/[/\\]/).includes("..");
}

/**
 * The data files of an archive, in archive order. Throws when it holds none and no data/ folder,
 * and when two entries stand for one data path (the import's own rule: letter case aside).
 */
export function readZipSnapshot(bytes, limits = zipLimits) {
  let sawDataFolder = false;
  let kept = 0;
  let total = 0;
  const picked = [];
  const paths = new Set();
  const entries = unzipSync(bytes, {
    filter(entry) {
      if (entry.name === "data/" || entry.name === "./data/") sawDataFolder = true;
      if (climbsOut(entry.name)) throw new Error(`uvo-i18n:diagnostic.invalidDataPath · ${entry.name}`);
      const path = zipEntryDataPath(entry.name);
      if (path === null) return false;
      // Entries are handed back by name, so a second one of a name would silently replace the first.
      const key = path.toLowerCase();
      if (paths.has(key)) throw new Error("Duplicate snapshot path.");
      paths.add(key);
      kept += 1;
      total += Math.max(entry.size, entry.originalSize);
      if (kept > limits.maxEntries || total > limits.maxBytes) throw new Error("uvo-i18n:requestTooLarge");
      picked.push({ name: entry.name, path });
      return true;
    },
  });
  const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
  const files = picked.map(({ name, path }) => ({ path, contents: decoder.decode(entries[name]) }));
  if (files.length === 0 && !sawDataFolder) throw new Error("uvo-i18n:zipWithoutUvoData");
  return files;
}

/** The archive of a list of data files: a data/ folder entry, then one entry per file. */
export function writeZipSnapshot(files) {
  const entries = { "data/": new Uint8Array(0) };
  for (const file of files) entries[`data/${file.path}`] = strToU8(file.contents);
  return zipSync(entries);
}

function upperFirst(text) {
  const [first = "", ...rest] = Array.from(text);
  return first.toLocaleUpperCase("fr") + rest.join("");
}

const uuidPattern = new RegExp(`^${UUID}$`);
const isMissing = (value) => value === undefined || value === null || value === "";

function recordOf(file) {
  const value = JSON.parse(file.contents.startsWith("\ufeff") ? file.contents.slice(1) : file.contents);
  if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error("Objet JSON attendu.");
  return value;
}

/** The profiles, devices and weigh-ins held by the record files of a snapshot. */
export function snapshotToRecords(files) {
  const records = { profiles: [], devices: [], measurements: [] };
  for (const file of files) {
    if (!recordPathPattern.test(file.path)) continue;
    try {
      const record = recordOf(file);
      const stem = file.path.slice(file.path.indexOf("/") + 1, -".json".length);
      if (file.path.startsWith("profiles/")) {
        const legacy = file.path.startsWith("profiles/profil-");
        if (isMissing(record.name) && legacy) record.name = upperFirst(stem.slice("profil-".length));
        if (isMissing(record.uuid) && !legacy) record.uuid = stem;
        records.profiles.push(record);
      } else if (file.path.startsWith("devices/")) {
        if (isMissing(record.uuid) && uuidPattern.test(stem)) record.uuid = stem;
        records.devices.push(record);
      } else {
        records.measurements.push(record);
      }
    } catch (error) {
      throw new Error(`${file.path} · ${error?.message ?? error}`);
    }
  }
  return records;
}
