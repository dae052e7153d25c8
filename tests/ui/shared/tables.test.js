import assert from "node:assert/strict";
import { test } from "node:test";
import { bluetoothCompanies } from "../../../ui/shared/bluetooth-companies.js";
import { bluetoothServices } from "../../../ui/shared/bluetooth-services.js";
import { macPrefixPartStarts } from "../../../ui/shared/mac-prefix-parts.js";
import { loadAllMacPrefixes, macPrefixPart } from "../../../ui/shared/mac-prefixes.js";

test("the service table names the two scale services", () => {
  assert.equal(bluetoothServices["0x181B"], "Body Composition Service");
  assert.equal(bluetoothServices["0x181D"], "Weight Scale Service");
  for (const [key, name] of Object.entries(bluetoothServices)) {
    assert.match(key, /^0x(?:18[0-9A-F]{2}|F[C-F][0-9A-F]{2})$/, key);
    assert.notEqual(key, "0xFFFF");
    if (key.startsWith("0x18")) assert.match(name, /\bService$/, `${key} ${name}`);
    assert.equal(name, name.trim());
    assert.ok(name.length > 0);
  }
});

test("the company table is keyed by four upper-case digits", () => {
  assert.equal(bluetoothCompanies["0x0000"], "Ericsson AB");
  assert.ok(bluetoothCompanies["0x0157"], "the body-composition scales' company is known");
  for (const [key, name] of Object.entries(bluetoothCompanies)) {
    assert.match(key, /^0x[0-9A-F]{4}$/);
    assert.ok(name.length > 0 && name === name.trim(), key);
  }
  assert.ok(Object.isFrozen(bluetoothCompanies) && Object.isFrozen(bluetoothServices));
});

test("the prefix table's parts are consecutive key ranges that merge into one lookup", async () => {
  assert.equal(macPrefixPartStarts.length, 11);
  const parts = await Promise.all(macPrefixPartStarts.map((_, index) => import(`../../../ui/shared/mac-prefixes-${index}.js`)));
  const merged = await loadAllMacPrefixes();
  let total = 0;
  parts.forEach(({ default: part }, index) => {
    // Digit-only keys are enumerated first, so the part's first key is its smallest, not its first listed.
    const smallest = Object.keys(part).reduce((a, b) => (b < a ? b : a));
    assert.equal(smallest, macPrefixPartStarts[index], `the first key of part ${index}`);
    for (const [prefix, name] of Object.entries(part)) {
      assert.match(prefix, /^(?:[0-9A-F]{6}|[0-9A-F]{7}|[0-9A-F]{9})$/);
      assert.equal(macPrefixPart(prefix), index, prefix);
      assert.equal(merged[prefix], name);
      total += 1;
    }
  });
  assert.equal(Object.keys(merged).length, total, "parts do not overlap");
  assert.equal(merged["001A11"], "Google, Inc.");
});
