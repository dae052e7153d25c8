import assert from "node:assert/strict";
import { test } from "node:test";
import { scaleTimestamp } from "../../../../ui/shared/scales/timestamp.js";

const at = (year, month, day, hour = 0, minute = 0, second = 0) => [0xee, year & 0xff, year >> 8, month, day, hour, minute, second];

test("scaleTimestamp checks every calendar field", () => {
  for (const [bytes, expected] of [
    [at(2024, 5, 17, 7, 30, 0), "2024-05-17T07:30:00"],
    [at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59"],
    [at(2000, 2, 29), "2000-02-29T00:00:00"],
    [at(1582, 1, 1), "1582-01-01T00:00:00"],
    [at(2023, 2, 29), null],
    [at(1900, 2, 29), null],
    [at(2024, 4, 31), null],
    [at(2024, 0, 1), null],
    [at(2024, 13, 1), null],
    [at(2024, 1, 0), null],
    [at(2024, 1, 1, 24), null],
    [at(2024, 1, 1, 0, 60), null],
    [at(2024, 1, 1, 0, 0, 60), null],
    [at(1581, 12, 31), null],
    [at(10000, 1, 1), null],
  ]) {
    assert.equal(scaleTimestamp(Uint8Array.from(bytes), 1), expected, bytes.join(","));
  }
  assert.equal(scaleTimestamp(Uint8Array.from(at(2024, 5, 17).slice(0, 7)), 1), null, "one byte short");
});
