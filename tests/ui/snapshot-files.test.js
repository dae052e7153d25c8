import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";
import { strToU8, Zip, ZipPassThrough, zipSync } from "fflate";

import {
  isDataPath,
  readZipSnapshot,
  recordPathPattern,
  snapshotToRecords,
  writeZipSnapshot,
  zipEntryDataPath,
} from "../../ui/snapshot-files.js";

const cases = JSON.parse(readFileSync(new URL("../fixtures/data_paths.json", import.meta.url), "utf8"));
const id = "0f8fad5b-d9cb-469f-a165-70867728950e";

test("the page applies the shared whitelist table", () => {
  for (const c of cases) {
    assert.equal(isDataPath(c.path), c.page, `${c.why}: ${JSON.stringify(c.path)}`);
    assert.equal(recordPathPattern.test(c.path) && isDataPath(c.path), c.record, `${c.why}: ${c.path}`);
  }
  for (const value of [null, undefined, 42, ["session.json"], { path: "session.json" }, "devices/\ud800.json"]) {
    assert.equal(isDataPath(value), false, String(value));
  }
});

test("archive entry names map onto data paths", () => {
  const table = [
    [`profiles/${id}.json`, `profiles/${id}.json`],
    [`./profiles/${id}.json`, `profiles/${id}.json`],
    [`data/profiles/${id}.json`, `profiles/${id}.json`],
    [`./data/profiles/${id}.json`, `profiles/${id}.json`],
    [`backup/data/profiles/${id}.json`, `profiles/${id}.json`],
    [`mydata/profiles/${id}.json`, null],
    [`data/../profiles/${id}.json`, null],
    [`data/profiles\\${id}.json`, null],
    [`C:/data/profiles/${id}.json`, null],
    ["data/", null],
    ["data/notes.txt", null],
  ];
  for (const [name, expected] of table) assert.equal(zipEntryDataPath(name), expected, name);
});

test("written archives read back in order, with a data/ folder entry first", () => {
  const files = [
    { path: `profiles/${id}.json`, contents: '{\n  "name": "Zoé"\n}\n' },
    { path: "prefs/global.json", contents: "\ufeff{}\n" },
    { path: "measures/x/2024-03-05T06-08-09.123Z.json", contents: "{}" },
  ];
  const archive = writeZipSnapshot(files);
  assert.deepEqual(readZipSnapshot(archive), files);
  assert.deepEqual(readZipSnapshot(writeZipSnapshot([])), []);
});

test("archives that hold no dataset file are refused, unless they hold nothing but the data/ folder", () => {
  const folder = { "./data/": new Uint8Array(0) };
  for (const entries of [
    { "notes.txt": strToU8("x") },
    { ...folder, "data/notes.txt": strToU8("x") },
    { ...folder, "data\\profiles\\x.json": strToU8("{}"), "data\\prefs\\global.json": strToU8("{}") },
  ]) {
    assert.throws(() => readZipSnapshot(zipSync(entries)), { message: "uvo-i18n:zipWithoutUvoData" }, Object.keys(entries).join());
  }
  assert.deepEqual(readZipSnapshot(zipSync({ ...folder, "data/prefs/": new Uint8Array(0) })), []);
});

// The archive of `entries` with `edit(view, central, local, bytes)` applied to the headers of its last entry.
function altered(entries, edit, options) {
  const bytes = zipSync(entries, options);
  const view = new DataView(bytes.buffer);
  let end = bytes.length - 22;
  while (view.getUint32(end, true) !== 0x06054b50) end -= 1;
  let central = view.getUint32(end + 16, true);
  for (let i = 1; i < view.getUint16(end + 10, true); i += 1) {
    central += 46 + view.getUint16(central + 28, true) + view.getUint16(central + 30, true) + view.getUint16(central + 32, true);
  }
  edit(view, central, view.getUint32(central + 42, true), bytes);
  return bytes;
}

function crc32(bytes) {
  const entry = new ZipPassThrough("");
  entry.ondata = () => {};
  entry.push(bytes, true);
  return entry.crc;
}

test("corrupt, encrypted, mis-sized and unreadable archives are refused as invalid ZIP files", () => {
  const text = strToU8('{"selectedProfile": "Anne", "languagePreference": "fr"}');
  const entries = { "data/": new Uint8Array(0), "data/prefs/global.json": text };
  const both = (view, central, local, offset, value, size = 32) => {
    const set = size === 32 ? "setUint32" : "setUint16";
    view[set](central + offset, value, true);
    view[set](local + offset - 2, value, true);
  };
  const flags = (view, at) => view.getUint16(at, true) | 1;
  let seed = 7;
  const noise = Uint8Array.from({ length: 100_000 }, () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return seed & 0xff;
  });
  const long = { "data/": new Uint8Array(0), "data/prefs/global.json": noise };
  const cases = [
    ["content changed after the archive was made", altered(entries, (view, c, local, bytes) => {
      bytes[local + 30 + view.getUint16(local + 26, true) + 3] ^= 1;
    }, { level: 0 })],
    ["checksum that does not match", altered(entries, (view, c, l) => both(view, c, l, 16, view.getUint32(c + 16, true) ^ 1))],
    ["encrypted, said by the directory", altered(entries, (view, c) => view.setUint16(c + 8, flags(view, c + 8), true))],
    ["encrypted, said by the entry's own header", altered(entries, (view, c, l) => view.setUint16(l + 6, flags(view, l + 6), true))],
    // Fewer bytes declared than it holds, with the checksum of the bytes declared.
    ["holds more than it declares", altered(entries, (view, c, l) => {
      both(view, c, l, 24, 10);
      both(view, c, l, 16, crc32(text.subarray(0, 10)));
    })],
    ["holds less than it declares", altered(entries, (view, c, l) => both(view, c, l, 24, text.length + 10))],
    // Past what is inflated in one piece.
    ["long, and holds more than it declares", altered(long, (view, c, l) => {
      both(view, c, l, 24, 70_000);
      both(view, c, l, 16, crc32(noise.subarray(0, 70_000)));
    })],
    ["long, and holds less than it declares", altered(long, (view, c, l) => both(view, c, l, 24, noise.length + 1))],
    ["stored, with two sizes", altered(entries, (view, c, l) => both(view, c, l, 24, text.length - 1), { level: 0 })],
    ["an unknown compression", altered(entries, (view, c, l) => both(view, c, l, 10, 12, 16))],
    ["cut short", writeZipSnapshot([{ path: "prefs/global.json", contents: "{}" }]).subarray(0, 60)],
    ["not an archive", strToU8("not a zip")],
  ];
  for (const [what, archive] of cases) {
    assert.throws(() => readZipSnapshot(archive), { message: "uvo-i18n:diagnostic.invalidZipFile" }, what);
  }
  for (const [archive, bytes] of [[altered(entries, () => {}), text], [zipSync(long), noise]]) {
    assert.deepEqual(readZipSnapshot(archive), [{ path: "prefs/global.json", contents: new TextDecoder("utf-8", { ignoreBOM: true }).decode(bytes) }]);
  }
});

// The archive of `entries` in zip64 form: in the directory every size and offset reads 0xFFFFFFFF
// and is held by a zip64 extra field after the entry's own. The field declares `declared` bytes,
// its three values and zeros after them, and keeps `held` of those inside the entry's extra data;
// the rest, as the entry's comment, follows right after. The end record leads through a locator
// to a zip64 one.
function zip64Of(entries, { declared = 24, held = declared } = {}) {
  const bytes = zipSync(entries);
  const view = new DataView(bytes.buffer);
  const end = bytes.length - 22;
  const count = view.getUint16(end + 10, true);
  const parts = [bytes.subarray(0, view.getUint32(end + 16, true))];
  for (let i = 0, at = parts[0].length; i < count; i += 1) {
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const header = bytes.slice(at, at + 46 + nameLength);
    const headerView = new DataView(header.buffer);
    const field = new DataView(new ArrayBuffer(4 + Math.max(declared, 24)));
    field.setUint16(0, 1, true);
    field.setUint16(2, declared, true);
    // Original size, compressed size, offset of the local header.
    [24, 20, 42].forEach((offset, n) => {
      field.setBigUint64(4 + 8 * n, BigInt(view.getUint32(at + offset, true)), true);
      headerView.setUint32(offset, 0xffffffff, true);
    });
    headerView.setUint16(30, extraLength + 4 + held, true);
    headerView.setUint16(32, commentLength + field.byteLength - 4 - held, true);
    const extra = at + 46 + nameLength;
    parts.push(header, bytes.subarray(extra, extra + extraLength), new Uint8Array(field.buffer),
      bytes.subarray(extra + extraLength, extra + extraLength + commentLength));
    at = extra + extraLength + commentLength;
  }
  const directoryStart = parts[0].length;
  const directoryEnd = parts.reduce((sum, part) => sum + part.length, 0);
  // The zip64 end record (its size, the versions, the counts, the directory's size and offset),
  // its locator, and an end record that sends the reader to them.
  const tail = new DataView(new ArrayBuffer(56 + 20 + 22));
  tail.setUint32(0, 0x06064b50, true);
  tail.setBigUint64(4, 44n, true);
  tail.setUint16(12, 45, true);
  tail.setUint16(14, 45, true);
  tail.setBigUint64(24, BigInt(count), true);
  tail.setBigUint64(32, BigInt(count), true);
  tail.setBigUint64(40, BigInt(directoryEnd - directoryStart), true);
  tail.setBigUint64(48, BigInt(directoryStart), true);
  tail.setUint32(56, 0x07064b50, true);
  tail.setBigUint64(64, BigInt(directoryEnd), true);
  tail.setUint32(72, 1, true);
  tail.setUint32(76, 0x06054b50, true);
  tail.setUint16(84, 0xffff, true);
  tail.setUint16(86, 0xffff, true);
  tail.setUint32(88, 0xffffffff, true);
  tail.setUint32(92, 0xffffffff, true);
  return new Uint8Array(Buffer.concat([...parts, new Uint8Array(tail.buffer)]));
}

test("zip64 archives are read through their zip64 records, each value inside the field that holds it", () => {
  const files = [
    { path: "prefs/global.json", contents: '{"selectedProfile": "Anne"}' },
    { path: `profiles/${id}.json`, contents: '{"name": "Zoé"}' },
  ];
  // Another extra field comes first in the directory, as some writers put one.
  const timestamp = { extra: { 0x5455: new Uint8Array([1, 0, 0, 0, 0]) } };
  const entries = { "data/": new Uint8Array(0) };
  for (const file of files) entries[`data/${file.path}`] = [strToU8(file.contents), timestamp];
  assert.deepEqual(readZipSnapshot(zip64Of(entries)), files);
  // With the disk number after the three values.
  assert.deepEqual(readZipSnapshot(zip64Of(entries, { declared: 28 })), files);
  // Each value but the last still at its place: read past the field, the archive would import.
  for (const [what, shape] of [
    ["a field declared too short for its three values", { declared: 16 }],
    ["a field that runs past the entry's extra data", { declared: 24, held: 16 }],
  ]) {
    assert.throws(() => readZipSnapshot(zip64Of(entries, shape)), { message: "uvo-i18n:diagnostic.invalidZipFile" }, what);
  }
});

test("archives that climb out of data/ or inflate too much are refused whole", () => {
  for (const name of ["data/../../etc/passwd", "../x.json", "/abs/data/session.json", "data\\..\\x"]) {
    const archive = zipSync({ "data/": new Uint8Array(0), "data/session.json": strToU8("{}"), [name]: strToU8("x") });
    assert.throws(() => readZipSnapshot(archive), { message: `uvo-i18n:diagnostic.invalidDataPath · ${name}` }, name);
  }
  const limits = { maxEntries: 3, maxEntryBytes: 4096, maxBytes: 6000 };
  const tooLarge = { message: "uvo-i18n:requestTooLarge" };
  assert.throws(() => readZipSnapshot(zipSync({ "data/session.json": new Uint8Array(5000) }), limits), tooLarge);
  const two = zipSync({ "data/session.json": new Uint8Array(3000), "data/interface.json": new Uint8Array(3001) });
  assert.throws(() => readZipSnapshot(two, limits), tooLarge);
  const many = zipSync(Object.fromEntries([1, 2, 3, 4].map((n) => [`data/notifications/${n}.json`, strToU8("{}")])));
  assert.throws(() => readZipSnapshot(many, limits), tooLarge);
  assert.equal(readZipSnapshot(many, { ...limits, maxEntries: 4 }).length, 4);
  // Judged by the sizes the archive declares, before anything is inflated: what it holds is no deflate data.
  for (const declared of [500 * 1024 * 1024, 2 ** 32 - 2]) {
    const bomb = altered({ "data/": new Uint8Array(0), "data/prefs/global.json": strToU8("{}") }, (view, central, local) => {
      view.setUint32(central + 24, declared, true);
      view.setUint32(local + 22, declared, true);
    });
    assert.throws(() => readZipSnapshot(bomb), tooLarge, String(declared));
  }
});

// fflate's object form cannot hold one name twice; its streaming form can.
function archiveOf(entries) {
  const chunks = [];
  const zip = new Zip((error, chunk) => {
    if (error) throw error;
    chunks.push(chunk);
  });
  for (const [name, text] of entries) {
    const entry = new ZipPassThrough(name);
    zip.add(entry);
    entry.push(strToU8(text), true);
  }
  zip.end();
  return new Uint8Array(Buffer.concat(chunks));
}

test("two entries for one data path refuse the archive", () => {
  const weighIn = ["data/measures/a/2024.json", "{}"];
  for (const other of ["data/measures/a/2024.json", "measures/a/2024.json", "./data/measures/a/2024.json",
    "backup/data/measures/A/2024.json"]) {
    const archive = archiveOf([["data/", ""], weighIn, [other, '{"a":1}']]);
    assert.throws(() => readZipSnapshot(archive), { message: "Duplicate snapshot path." }, other);
  }
  const distinct = archiveOf([["data/", ""], weighIn, ["data/measures/a/2025.json", "{}"]]);
  assert.deepEqual(readZipSnapshot(distinct).map((f) => f.path), ["measures/a/2024.json", "measures/a/2025.json"]);
});

test("snapshot records fill in names and identifiers from their file names", () => {
  const records = snapshotToRecords([
    { path: "profiles/profil-émilie.json", contents: "\ufeff{}" },
    { path: `profiles/${id.toUpperCase()}.json`, contents: '{"name": "Anne", "uuid": ""}' },
    { path: "devices/AA-BB.json", contents: "{}" },
    { path: `devices/${id}.json`, contents: '{"uuid": null}' },
    { path: "measures/x/y.json", contents: '{"weight": 70}' },
    { path: "prefs/global.json", contents: "not even JSON" },
  ]);
  assert.deepEqual(records.profiles, [{ name: "Émilie" }, { name: "Anne", uuid: id.toUpperCase() }]);
  assert.deepEqual(records.devices, [{}, { uuid: id }]);
  assert.deepEqual(records.measurements, [{ weight: 70 }]);
  for (const contents of ["[]", "null", "7"]) {
    assert.throws(() => snapshotToRecords([{ path: "devices/a.json", contents }]), {
      message: "devices/a.json · Objet JSON attendu.",
    });
  }
  assert.throws(() => snapshotToRecords([{ path: "devices/a.json", contents: "{" }]), /^Error: devices\/a\.json · /);
});
