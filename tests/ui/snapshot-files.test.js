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

test("archives without dataset files are refused unless they hold the data/ folder", () => {
  assert.throws(() => readZipSnapshot(zipSync({ "notes.txt": strToU8("x") })), { message: "uvo-i18n:zipWithoutUvoData" });
  assert.deepEqual(readZipSnapshot(zipSync({ "./data/": new Uint8Array(0), "data/notes.txt": strToU8("x") })), []);
  assert.throws(() => readZipSnapshot(strToU8("not a zip")));
});

test("archives that climb out of data/ or inflate too much are refused whole", () => {
  for (const name of ["data/../../etc/passwd", "../x.json", "/abs/data/session.json", "data\\..\\x"]) {
    const archive = zipSync({ "data/": new Uint8Array(0), "data/session.json": strToU8("{}"), [name]: strToU8("x") });
    assert.throws(() => readZipSnapshot(archive), { message: `uvo-i18n:diagnostic.invalidDataPath · ${name}` }, name);
  }
  const big = zipSync({ "data/session.json": new Uint8Array(5000) });
  assert.throws(() => readZipSnapshot(big, { maxEntries: 10, maxBytes: 4096 }), { message: "uvo-i18n:requestTooLarge" });
  const many = zipSync(Object.fromEntries([1, 2, 3].map((n) => [`data/notifications/${n}.json`, strToU8("{}")])));
  assert.throws(() => readZipSnapshot(many, { maxEntries: 2, maxBytes: 4096 }), { message: "uvo-i18n:requestTooLarge" });
  assert.equal(readZipSnapshot(many, { maxEntries: 3, maxBytes: 4096 }).length, 3);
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
