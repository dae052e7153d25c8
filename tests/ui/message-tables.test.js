import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { basename, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { describe, test } from "node:test";

import { languageNames } from "../../ui/i18n.js";
import { enGB, sentenceKeys } from "../../ui/preferences.js";

const repoRoot = fileURLToPath(new URL("../..", import.meta.url));
const keys = Object.keys(enGB);
const family = (prefix) => keys.filter((key) => key.startsWith(prefix));
const placeholders = (text) => [...new Set(text.match(/\{\w+\}/g) ?? [])].sort();

describe("the English (United Kingdom) table", () => {
  test("holds the plain keys, then the diagnostic, metric and method families", () => {
    const plain = keys.filter((key) => !key.includes("."));
    assert.equal(plain.length, 352);
    assert.deepEqual(
      [family("diagnostic.").length, family("metric.").length, family("method.").length],
      [86, 15, 13],
    );
    assert.equal(keys.length, 466);
    // Families are written as blocks after the plain keys.
    const order = keys.map((key) => (key.includes(".") ? key.slice(0, key.indexOf(".")) : ""));
    assert.deepEqual([...new Set(order)], ["", "diagnostic", "metric", "method"]);
    for (const [key, text] of Object.entries(enGB)) assert.ok(typeof text === "string" && text.trim() !== "", key);
  });

  test("diagnostic keys are named after their English text", () => {
    // Short names of the message's subject instead of its words.
    const subjectNames = new Set(
      [
        "expectedJsonObjectAtPath", "identifyScaleFirst", "incompatibleDataName", "invalidImportedDevice",
        "invalidPresetId", "missingWeighInCharacteristic", "notificationLog", "restoreWeighInProfileFirst",
        "weighInAlreadyAvailable", "weighInCanBeRestored", "weighInChanged", "weighInIgnored", "invalidLocalData",
        "dataMigrationFailed", "datasetMissing", "datasetAlreadyExists", "installationBusy",
      ].map((name) => `diagnostic.${name}`),
    );
    const nameOf = (text) => {
      const words = text
        .replace(/\{detail\}/g, "")
        .split(/\s+/)
        .map((word) => word.replace(/^--/, "").replace(/[^\p{L}\p{N}-]/gu, ""))
        .filter(Boolean)
        .slice(0, 6)
        .flatMap((word) => word.split("-"))
        .filter(Boolean);
      return words
        .map((word, i) => {
          const lower = word === word.toUpperCase() ? word.charAt(0) + word.slice(1).toLowerCase() : word;
          return i === 0 ? lower.charAt(0).toLowerCase() + lower.slice(1) : lower.charAt(0).toUpperCase() + lower.slice(1);
        })
        .join("");
    };
    const named = family("diagnostic.").filter((key) => !subjectNames.has(key));
    assert.equal(named.length, 69);
    for (const key of named) {
      const expected = key.slice("diagnostic.".length).replace(/2$/, "");
      assert.equal(nameOf(enGB[key]), expected, `${key}: "${enGB[key]}"`);
    }
  });

  test("diagnostic texts end with a full stop, except the Bluetooth statuses and the texts with a detail", () => {
    const bluetooth = new Set(
      [
        "activeBluetoothListening", "allowNearbyDevicesInAndroidSettings", "bluetoothAdapterIsNoLongerAvailable",
        "bluetoothDisabledEnableItInAndroid", "bluetoothStreamWasInterrupted", "missingWeighInCharacteristic",
        "startingBluetoothListening",
      ].map((name) => `diagnostic.${name}`),
    );
    const withDetail = [
      "expectedJsonObjectAtPath", "incompleteRollback", "invalidDataPath", "invalidTransactionUuid", "notificationLog",
      "unexpectedSymbolicLink",
    ].map((name) => `diagnostic.${name}`);
    for (const key of family("diagnostic.")) {
      const text = enGB[key];
      assert.deepEqual(placeholders(text), withDetail.includes(key) ? ["{detail}"] : [], key);
      if (withDetail.includes(key)) assert.ok(text.endsWith("{detail}"), key);
      else if (bluetooth.has(key)) assert.ok(!text.endsWith("."), key);
      else assert.ok(text.endsWith("."), key);
    }
    assert.equal(enGB["diagnostic.startingBluetoothListening"].at(-1), "\u2026");
  });
});

describe("the sentence map", () => {
  test("maps its sentences, codes and templates to keys of the table", () => {
    assert.equal(sentenceKeys.length, 163);
    const sources = sentenceKeys.map(([source]) => source);
    assert.equal(new Set(sources).size, sources.length, "a source text is listed twice");
    for (const [source, key] of sentenceKeys) assert.ok(Object.hasOwn(enGB, key), `${source} → ${key}`);
    const templates = sentenceKeys.filter(([source]) => source.includes("{detail}")).map(([source]) => source);
    assert.deepEqual(templates.slice(5, 10), [
      "Ambiguous interrupted migration: {detail}",
      "Invalid data path: {detail}",
      "Unexpected data path: {detail}",
      "Unexpected data directory: {detail}",
      "Invalid measurement path: {detail}",
    ]);
    assert.equal(templates.length, 13);
    const codes = sentenceKeys.filter(([source]) => /^[a-z]+(_[a-z]+)+$/.test(source));
    assert.equal(codes.length, 13);
  });
});

// Every bundle of the build (ui/locales) and the test bundles.
function bundleFiles() {
  const dirs = [join(repoRoot, "ui/locales"), join(repoRoot, "tests/fixtures/locales")];
  return dirs.flatMap((dir) => {
    try {
      return readdirSync(dir)
        .filter((name) => name.endsWith(".js"))
        .map((name) => join(dir, name));
    } catch {
      return [];
    }
  });
}

describe("language bundles", () => {
  const files = bundleFiles();
  test("there is at least one bundle to check", () => assert.ok(files.length > 0));
  for (const file of files) {
    test(`${basename(file)} translates exactly the keys of the English table, placeholder for placeholder`, async () => {
      const tag = basename(file, ".js");
      assert.ok(Object.hasOwn(languageNames, tag) && tag !== "en-GB", `${tag} is not a language of the list`);
      const bundle = (await import(pathToFileURL(file).href)).default;
      assert.deepEqual(Object.keys(bundle).sort(), [...keys].sort());
      for (const key of keys) {
        assert.ok(typeof bundle[key] === "string" && bundle[key].trim() !== "", `${tag} ${key} is empty`);
        assert.deepEqual(placeholders(bundle[key]), placeholders(enGB[key]), `${tag} ${key}`);
      }
    });
  }
});
