// A dataset as a flat list of files ({ path, contents }) and its ZIP archive: the page's half of
// the path whitelist, reading and writing archives, and reading records out of the files.
import { Inflate, inflateSync, strFromU8, strToU8, ZipPassThrough, zipSync } from "fflate";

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

// What one archive may inflate to, entry by entry and in all, with room to spare in both engines: the
// page imported twice these in each. Ten years of four people's daily weigh-ins with their journal
// are 82 MiB in 29,000 files, none over 600 KB; a profile deleted with its weigh-ins is one file.
const zipLimits = Object.freeze({ maxEntries: 100_000, maxEntryBytes: 32 * 1024 * 1024, maxBytes: 128 * 1024 * 1024 });

const invalidZip = () => new Error("uvo-i18n:diagnostic.invalidZipFile");
const tooLarge = () => new Error("uvo-i18n:requestTooLarge");

function climbsOut(name) {
  const entry = name.startsWith("./") ? name.slice(2) : name;
  return entry.startsWith("/") || /^[A-Za-z]:/.test(entry) || entry.split(/[/\\]/).includes("..");
}

// The entries that the archive's central directory lists, with what is needed to check them.
function directoryEntries(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const u16 = (at) => view.getUint16(at, true);
  const u32 = (at) => view.getUint32(at, true);
  const u64 = (at) => u32(at) + u32(at + 4) * 2 ** 32;
  let end = bytes.length - 22;
  while (end >= 0 && u32(end) !== 0x06054b50) {
    if (bytes.length - end > 22 + 0xffff) throw invalidZip();
    end -= 1;
  }
  if (end < 0) throw invalidZip();
  let count = u16(end + 10);
  let at = u32(end + 16);
  if (end >= 20 && u32(end - 20) === 0x07064b50) {
    const zip64 = u64(end - 12);
    if (u32(zip64) === 0x06064b50) {
      count = u64(zip64 + 32);
      at = u64(zip64 + 48);
    }
  }
  const entries = [];
  for (let i = 0; i < count; i += 1) {
    if (u32(at) !== 0x02014b50) throw invalidZip();
    const flags = u16(at + 8);
    const nameLength = u16(at + 28);
    const extraLength = u16(at + 30);
    const name = strFromU8(bytes.subarray(at + 46, at + 46 + nameLength), !(flags & 0x800));
    const entry = { name, flags, method: u16(at + 10), crc: u32(at + 16), size: u32(at + 20), originalSize: u32(at + 24), local: u32(at + 42) };
    // Sizes and offset that do not fit 32 bits are in the zip64 extra field, in this order: each
    // within what the field declares, and the field within the entry's extra data.
    const wide = ["originalSize", "size", "local"].filter((key) => entry[key] === 0xffffffff);
    const extraEnd = at + 46 + nameLength + extraLength;
    for (let extra = at + 46 + nameLength; wide.length && extra + 4 <= extraEnd; extra += 4 + u16(extra + 2)) {
      if (u16(extra) !== 1) continue;
      if (8 * wide.length > u16(extra + 2) || extra + 4 + u16(extra + 2) > extraEnd) throw invalidZip();
      wide.forEach((key, n) => (entry[key] = u64(extra + 4 + 8 * n)));
      break;
    }
    entries.push(entry);
    at += 46 + nameLength + extraLength + u16(at + 32);
  }
  return { entries, u16, u32 };
}

// Inflating in one piece into a buffer one byte longer than declared stops at the end of the deflate
// block that passes that size: with this much input at most, an entry that holds more than it
// declares costs little before it is refused, and a longer one is inflated by pieces.
const ONE_PIECE_INPUT = 64 * 1024;

// The entry's bytes, refused unless they are exactly as many as declared and match its CRC-32.
function entryBytes(bytes, entry, u16, u32) {
  const local = entry.local;
  if (u32(local) !== 0x04034b50 || u16(local + 6) & 1) throw invalidZip();
  const start = local + 30 + u16(local + 26) + u16(local + 28);
  if (start + entry.size > bytes.length) throw invalidZip();
  const data = bytes.subarray(start, start + entry.size);
  let out;
  if (entry.method === 0) {
    if (entry.size !== entry.originalSize) throw invalidZip();
    out = data;
  } else if (data.length <= ONE_PIECE_INPUT) {
    out = inflateSync(data, { out: new Uint8Array(entry.originalSize + 1) });
    if (out.length !== entry.originalSize) throw invalidZip();
  } else {
    out = new Uint8Array(entry.originalSize);
    let length = 0;
    const inflater = new Inflate((chunk) => {
      if (length + chunk.length > out.length) throw invalidZip();
      out.set(chunk, length);
      length += chunk.length;
    });
    const piece = 16 * 1024;
    for (let at = 0; at < data.length || at === 0; at += piece) inflater.push(data.subarray(at, at + piece), at + piece >= data.length);
    if (length !== out.length) throw invalidZip();
  }
  const check = new ZipPassThrough("");
  check.ondata = () => {};
  check.push(out, true);
  if (check.crc >>> 0 !== entry.crc) throw invalidZip();
  return out;
}

/**
 * The data files of an archive, in archive order. Throws when it holds none and either no data/
 * folder or other entries, and when two entries stand for one data path (the import's own rule:
 * letter case aside). Sizes are judged by what the archive declares, before anything is inflated.
 */
export function readZipSnapshot(bytes, limits = zipLimits) {
  let directory;
  try {
    directory = directoryEntries(bytes);
  } catch (error) {
    throw error instanceof RangeError ? invalidZip() : error;
  }
  let sawDataFolder = false;
  let passedOver = false;
  let total = 0;
  const picked = [];
  const paths = new Set();
  for (const entry of directory.entries) {
    const { name } = entry;
    if (name === "data/" || name === "./data/") sawDataFolder = true;
    if (climbsOut(name)) throw new Error(`uvo-i18n:diagnostic.invalidDataPath · ${name}`);
    const path = zipEntryDataPath(name);
    if (path === null) {
      passedOver ||= !name.endsWith("/");
      continue;
    }
    // Encrypted, or packed in a way the page does not read.
    if (entry.flags & 1 || (entry.method !== 0 && entry.method !== 8)) throw invalidZip();
    // A second entry of a name would silently stand for the first.
    const key = path.toLowerCase();
    if (paths.has(key)) throw new Error("Duplicate snapshot path.");
    paths.add(key);
    total += entry.originalSize;
    if (picked.length >= limits.maxEntries || entry.originalSize > limits.maxEntryBytes || total > limits.maxBytes) throw tooLarge();
    picked.push({ entry, path });
  }
  if (picked.length === 0 && (!sawDataFolder || passedOver)) throw new Error("uvo-i18n:zipWithoutUvoData");
  const decoder = new TextDecoder("utf-8", { ignoreBOM: true });
  try {
    return picked.map(({ entry, path }) => ({ path, contents: decoder.decode(entryBytes(bytes, entry, directory.u16, directory.u32)) }));
  } catch (error) {
    throw error instanceof RangeError || error?.code !== undefined ? invalidZip() : error;
  }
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
