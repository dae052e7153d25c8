import assert from "node:assert/strict";
import { test } from "node:test";
import { bluetoothCompanies } from "../../../ui/shared/bluetooth-companies.js";
import { bluetoothServices } from "../../../ui/shared/bluetooth-services.js";
import { macPrefixParts, macPrefixes, mergeMacPrefixes } from "../../../ui/shared/mac-prefixes.js";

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

test("the prefix table merges its parts into one lookup", () => {
  assert.equal(macPrefixParts.length, 11);
  const merged = mergeMacPrefixes(macPrefixParts);
  let total = 0;
  for (const part of macPrefixParts) {
    for (const [prefix, name] of Object.entries(part)) {
      assert.match(prefix, /^(?:[0-9A-F]{6}|[0-9A-F]{7}|[0-9A-F]{9})$/);
      assert.equal(merged[prefix], name);
      total += 1;
    }
  }
  assert.equal(Object.keys(macPrefixes).length, total, "parts do not overlap");
  assert.ok(Object.isFrozen(macPrefixes));
  assert.equal(macPrefixes["001A11"], "Google, Inc.");
});
