import assert from "node:assert/strict";
import { test } from "node:test";
import { creationDate, isNewer, sameContent, stampRecord, versionDate } from "../../../ui/shared/record-version.js";

const NOW = Date.parse("2024-05-17T07:30:00.000Z");

test("an unchanged record keeps the previous object and its dates, whatever the next one carries", () => {
  const previous = { uuid: "p", name: "Alice", createdAt: "2024-01-01T00:00:00.000Z", updatedAt: "2024-02-01T00:00:00.000Z" };
  const next = { name: "Alice", uuid: "p", createdAt: "2030-01-01T00:00:00.000Z", updatedAt: "2030-01-01T00:00:00.000Z" };
  assert.equal(stampRecord(next, previous, NOW), previous);
  // Only a creation date the previous version lacks is taken over.
  const undated = { uuid: "p", name: "Alice" };
  assert.deepEqual(stampRecord({ ...undated, createdAt: "2024-01-01T10:00:00+02:00" }, undated, NOW), { ...undated, createdAt: "2024-01-01T08:00:00.000Z" });
});

test("a changed record is always strictly newer than the version it replaces", () => {
  const cases = [
    // [previous, expected createdAt, expected updatedAt]
    [{ createdAt: "2024-01-01T00:00:00.000Z" }, "2024-01-01T00:00:00.000Z", "2024-05-17T07:30:00.000Z"],
    [{ createdAt: "2024-01-01T00:00:00.000Z", updatedAt: "2024-05-17T08:30:00.000Z" }, "2024-01-01T00:00:00.000Z", "2024-05-17T08:30:00.001Z"],
    [{ updatedAt: "2024-05-17T08:30:00.000Z" }, "2024-05-17T08:30:00.000Z", "2024-05-17T08:30:00.001Z"],
    [{}, "2024-03-03T00:00:00.000Z", "2024-05-17T07:30:00.000Z"],
  ];
  for (const [dates, createdAt, updatedAt] of cases) {
    const stamped = stampRecord({ name: "new", receivedAt: "2024-03-03T00:00:00Z" }, { name: "old", ...dates }, NOW);
    assert.deepEqual([stamped.name, stamped.createdAt, stamped.updatedAt], ["new", createdAt, updatedAt], JSON.stringify(dates));
  }
  assert.equal(stampRecord({ name: "new" }, { name: "old" }, NOW).createdAt, "2024-05-17T07:30:00.000Z", "then now");
});

test("a new record: offsets are normalised and a date without time is no date", () => {
  assert.deepEqual(stampRecord({ a: 1, createdAt: "2024-01-01T10:00:00+02:00" }, undefined, NOW), { a: 1, createdAt: "2024-01-01T08:00:00.000Z" });
  assert.equal(stampRecord({ createdAt: "2024-01-01", registeredAt: "2024-02-01T00:00:00z" }, undefined, NOW).createdAt, "2024-02-01T00:00:00.000Z");
  assert.equal(stampRecord({ createdAt: "2024-01-01" }, undefined, NOW).createdAt, "2024-05-17T07:30:00.000Z");
  assert.equal(stampRecord({ updatedAt: 1_700_000_000_000 }, undefined, NOW).updatedAt, "2023-11-14T22:13:20.000Z");
});

test("dates: the chain of creation keys, numeric dates, and what counts as newer", () => {
  assert.equal(creationDate({ date: 0 }), "1970-01-01T00:00:00.000Z");
  assert.equal(creationDate({ date: 1.5 }), undefined);
  assert.equal(creationDate({ createdAt: "soon", receivedAt: "2024-01-01T00:00:00.123456Z" }), "2024-01-01T00:00:00.123Z");
  assert.equal(versionDate({ createdAt: "2024-01-01T00:00:00Z", updatedAt: "2024-01-02T00:00:00Z" }), "2024-01-02T00:00:00.000Z");
  assert.equal(isNewer({ updatedAt: "2024-01-02T00:00:00Z" }, { updatedAt: "2024-01-02T01:00:00+01:00" }), false, "same instant");
  assert.equal(isNewer({ createdAt: "2024-01-01T00:00:00Z" }, {}), true);
  assert.equal(isNewer({}, { createdAt: "2024-01-01T00:00:00Z" }), false);
});

test("same content ignores key order, not array order", () => {
  assert.equal(sameContent({ a: [1, { b: 2, c: 3 }] }, { a: [1, { c: 3, b: 2 }] }), true);
  assert.equal(sameContent([1, 2], [2, 1]), false);
  assert.equal(sameContent({ a: undefined }, {}), false);
  assert.equal(sameContent({ 0: 1 }, [1]), false);
  assert.equal(sameContent(null, {}), false);
});
