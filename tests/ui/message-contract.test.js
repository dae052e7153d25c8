// The texts that the native side and the page emit must be the ones the message tables know:
// a message key that the table lacks, or a sentence one character off the map's, reaches the
// user as raw text.
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import { describe, test } from "node:test";

import { enGB, sentenceKeys } from "../../ui/preferences.js";
import { literalsOf, sourceFiles, stringLiterals } from "./support/source-strings.js";

const root = fileURLToPath(new URL("../..", import.meta.url));
// The tables themselves and the language bundles hold texts, not emitted messages.
const files = sourceFiles(root, ["src", "ui"], ["ui/preferences.js", "ui/locales"]);
const literals = literalsOf(root, files);
const where = (literal) => `${literal.file}:${literal.line}`;

const keyPattern = /uvo-i18n:([A-Za-z0-9_.]*[A-Za-z0-9_])/g;

function editDistance(a, b, limit) {
  let previous = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i += 1) {
    const row = [i];
    let best = i;
    for (let j = 1; j <= b.length; j += 1) {
      row[j] = Math.min(previous[j] + 1, row[j - 1] + 1, previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1));
      best = Math.min(best, row[j]);
    }
    if (best > limit) return limit + 1;
    previous = row;
  }
  return previous[b.length];
}

// What a hurried eye cannot tell apart: apostrophes, quotes, ellipses, spaces, case, final stops.
const loosely = (text) =>
  text
    .normalize("NFC")
    .replace(/[’‘`]/g, "'")
    .replace(/[“”«»]/g, '"')
    .replace(/…/g, "...")
    .replace(/[\s\u00a0\u202f]+/g, " ")
    .replace(/[\s.!]+$/, "")
    .trim()
    .toLowerCase();

// Characters counted in 64 buckets; the larger side of their differences bounds the edit distance from below.
function histogram(text) {
  const counts = new Int32Array(64);
  for (let i = 0; i < text.length; i += 1) counts[text.charCodeAt(i) & 63] += 1;
  return counts;
}

function bagDistance(a, b) {
  let extra = 0;
  let missing = 0;
  for (let i = 0; i < 64; i += 1) {
    const d = a[i] - b[i];
    if (d > 0) extra += d;
    else missing -= d;
  }
  return Math.max(extra, missing);
}

/** A check of texts against source texts: answers the source that a text almost, but not exactly, is. */
function nearMisses(sources) {
  const prepared = sources.map((source) => ({
    source,
    loose: loosely(source),
    counts: histogram(source),
    limit: source.length >= 12 ? 2 : 1,
  }));
  const exact = new Set(sources);
  return (text) => {
    if (exact.has(text)) return null;
    const loose = loosely(text);
    let counts = null;
    for (const candidate of prepared) {
      if (loose === candidate.loose) return candidate.source;
      if (Math.abs(text.length - candidate.source.length) > candidate.limit) continue;
      counts ??= histogram(text);
      if (bagDistance(counts, candidate.counts) > candidate.limit) continue;
      if (editDistance(text, candidate.source, candidate.limit) <= candidate.limit) return candidate.source;
    }
    return null;
  };
}

const plainSources = sentenceKeys.map(([source]) => source).filter((source) => !source.includes("{detail}"));
const templateEnds = sentenceKeys
  .map(([source]) => source)
  .filter((source) => source.includes("{detail}"))
  .flatMap((source) => source.split("{detail}"))
  .filter((part) => part.length >= 8);
// Literals that only look like a code: the body class of a locked dataset is not "dataset_locked".
const notMessages = ["dataset-locked"];
const knownTexts = new Set([...Object.values(enGB), ...plainSources, ...templateEnds, ...notMessages]);
const nearSentence = nearMisses(plainSources);
const nearTemplateEnd = nearMisses(templateEnds);

describe("message texts in the sources", () => {
  test("the scanner reads literals and skips comments and regular expressions", () => {
    const js = stringLiterals(
      'const a = "x\\"y"; // "not this"\n/* "nor this" */ const r = /["\']/g; return /"/.test(b) ? `t${c}u` : \'z\';',
      { javascript: true },
    );
    assert.deepEqual(js.map((l) => l.text), ['x"y', "t", "u", "z"]);
    const cc = stringLiterals('auto s = R"(a "b")"; // "c"\nauto t = "d\\n";', { javascript: false });
    assert.deepEqual(cc.map((l) => [l.text, l.line]), [['a "b"', 1], ["d\n", 2]]);
  });

  test("every uvo-i18n: key in native and page sources is a key of the table", () => {
    const unknown = [];
    for (const literal of literals) {
      for (const [, key] of literal.text.matchAll(keyPattern)) {
        if (!Object.hasOwn(enGB, key)) unknown.push(`${where(literal)} ${key}`);
      }
    }
    assert.deepEqual(unknown, []);
    assert.ok(files.some((file) => file.startsWith("src/")) && files.some((file) => file.startsWith("ui/")));
  });

  test("diagnostic keys carry a detail exactly when their text shows one", () => {
    const wrong = [];
    for (const literal of literals) {
      for (const match of literal.text.matchAll(keyPattern)) {
        const key = match[1];
        if (!key.startsWith("diagnostic.") || !Object.hasOwn(enGB, key)) continue;
        const rest = literal.text.slice(match.index + match[0].length);
        const wantsDetail = enGB[key].includes("{detail}");
        // At the literal's end the detail may be joined in code; anything else must agree.
        if (rest === "") continue;
        if (wantsDetail !== rest.startsWith(" · ")) wrong.push(`${where(literal)} ${literal.text}`);
      }
    }
    assert.deepEqual(wrong, []);
  });

  test("sentences and codes close to the map's are the map's, character for character", () => {
    const misses = [];
    for (const literal of literals) {
      const text = literal.text;
      if (text.length < 6 || text.length > 240 || knownTexts.has(text)) continue;
      const near = nearSentence(text);
      if (near) misses.push(`${where(literal)} ${JSON.stringify(text)} is not ${JSON.stringify(near)}`);
      // A literal shaped like a template's head or tail must be that head or tail.
      if (/(: | · | « )$/.test(text) || /^ ».*\.$/.test(text)) {
        const part = nearTemplateEnd(text);
        if (part) misses.push(`${where(literal)} ${JSON.stringify(text)} is not ${JSON.stringify(part)}`);
      }
    }
    assert.deepEqual(misses, []);
  });

  test("the check itself catches near misses", () => {
    const cases = [
      ["Invalid account UUID", "Invalid account UUID."],
      ["Profil introuvable", "Profil introuvable."],
      ["Identifie la balance avant d'attribuer la pesée.", "Identifie la balance avant d’attribuer la pesée."],
      ["Démarrage du Bluetooth...", "Démarrage du Bluetooth…"],
      ["Invalid synchronisation revision.", "Invalid synchronization revision."],
      ["dataset_changd", "dataset_changed"],
    ];
    for (const [text, source] of cases) assert.equal(nearSentence(text), source, text);
    for (const text of ["Invalid transaction date.", "Unexpected data directory.", "Weigh-in recorded."]) {
      assert.equal(nearSentence(text), null, text);
    }
    assert.equal(nearTemplateEnd("Invalid data path:"), "Invalid data path: ");
  });
});
