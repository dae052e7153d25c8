import assert from "node:assert/strict";
import { test } from "node:test";
import { globalMac, macManufacturer } from "../../../ui/shared/mac-manufacturer.js";
import { loadAllMacPrefixes } from "../../../ui/shared/mac-prefixes.js";

// The whole table, so every prefix can be looked up (loading on first use is tested on its own).
const macPrefixes = await loadAllMacPrefixes();

test("globalMac keeps universally administered unicast addresses only", () => {
  for (const [address, expected] of [
    ["a4:c1:38:12:ab:34", "A4C13812AB34"],
    ["A4C13812AB34", "A4C13812AB34"],
    ["02:11:22:33:44:55", undefined],
    ["41:11:22:33:44:55", undefined],
    ["C3:11:22:33:44:55", undefined],
    ["01:00:5E:00:00:01", undefined],
    ["A4-C1-38-12-AB-34", undefined],
    ["0B2C4D6E-1A2B-3C4D-5E6F-7A8B9C0D1E2F", undefined],
    [undefined, undefined],
  ]) {
    assert.equal(globalMac(address), expected, String(address));
  }
});

test("macManufacturer prefers MA-S, then MA-M, then MA-L", () => {
  assert.equal(macManufacturer("A4:C1:38:12:AB:34"), macPrefixes.A4C138);
  assert.equal(macManufacturer("02:C1:38:12:AB:34"), undefined);
  assert.equal(macManufacturer("FF:FF:FC:00:00:00"), undefined);
  const padded = (prefix) => (prefix + "000000").slice(0, 12);
  let checked = 0;
  for (const [prefix, name] of Object.entries(macPrefixes)) {
    if (prefix.length === 6 || !globalMac(padded(prefix))) continue;
    assert.equal(macManufacturer(padded(prefix)), name, prefix);
    checked += 1;
  }
  assert.ok(checked > 0);
  // A block of the registration authority resolves to the organisation it was assigned to.
  const assigned = Object.keys(macPrefixes).find((prefix) => prefix.length === 9 && /Registration Authority/i.test(macPrefixes[prefix.slice(0, 6)] ?? ""));
  assert.ok(assigned);
  assert.notEqual(macManufacturer(padded(assigned)), macPrefixes[assigned.slice(0, 6)]);
});
