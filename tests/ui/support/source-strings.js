// The string literals of C++ and JavaScript sources, comments left out, for checks of the texts
// that the code emits. A scanner, not a parser: good enough for the project's own sources.
import { readdirSync, readFileSync } from "node:fs";
import { extname, join, relative } from "node:path";

// Characters after which a "/" in JavaScript starts a regular expression rather than a division.
const regexStart = new Set(["(", ",", "=", ":", "[", "!", "&", "|", "?", "{", "}", ";", "+", "-", "*", "%", "<", ">", "~", "^", ""]);
const regexAfterWord = new Set(["return", "typeof", "case", "do", "else", "in", "of", "yield", "await", "void", "delete", "throw", "new"]);

/** The literals of one source text, each { text, line }; a template literal gives its static parts. */
export function stringLiterals(source, { javascript }) {
  const found = [];
  let i = 0;
  let line = 1;
  let previous = ""; // last significant character, for the regular-expression guess
  const n = source.length;
  const push = (text, at) => found.push({ text, line: at });

  // C++ escapes give bytes of UTF-8 ("\xC2\xB7" is a middle dot), JavaScript's give code points.
  const utf8 = new TextDecoder();
  const readEscape = () => {
    const next = source[i + 1];
    const simple = { n: "\n", t: "\t", r: "\r", "0": "\0", v: "\v", f: "\f", b: "\b", a: "\x07" }[next];
    if (next === "x") {
      const hex = /^[0-9a-fA-F]*/.exec(source.slice(i + 2, i + (javascript ? 4 : 10)))[0];
      i += 2 + hex.length;
      if (!hex) return "x";
      return javascript ? String.fromCodePoint(parseInt(hex, 16)) : [parseInt(hex, 16) & 0xff];
    }
    if (next === "u" || next === "U") {
      const braced = javascript && source[i + 2] === "{";
      const hex = braced ? source.slice(i + 3, source.indexOf("}", i)) : source.slice(i + 2, i + (next === "u" ? 6 : 10));
      i += braced ? hex.length + 4 : 2 + hex.length;
      return String.fromCodePoint(parseInt(hex, 16));
    }
    if (!javascript && /[0-7]/.test(next)) {
      const octal = /^[0-7]{1,3}/.exec(source.slice(i + 1))[0];
      i += 1 + octal.length;
      return [parseInt(octal, 8) & 0xff];
    }
    if (next === "\n") line += 1;
    i += 2;
    return simple ?? next;
  };

  const readQuoted = (quote) => {
    const start = line;
    let text = "";
    let bytes = [];
    const flushBytes = () => {
      if (bytes.length) text += utf8.decode(new Uint8Array(bytes));
      bytes = [];
    };
    i += 1;
    while (i < n && source[i] !== quote) {
      if (source[i] === "\\" && i + 1 < n) {
        const decoded = readEscape();
        if (Array.isArray(decoded)) bytes.push(...decoded);
        else {
          flushBytes();
          text += decoded;
        }
        continue;
      }
      flushBytes();
      if (source[i] === "\n") {
        if (quote !== "`") break; // an unterminated literal: stop at the line's end
        line += 1;
      }
      if (quote === "`" && source[i] === "$" && source[i + 1] === "{") {
        push(text, start);
        text = "";
        let depth = 0;
        for (i += 1; i < n; i += 1) {
          if (source[i] === "{") depth += 1;
          else if (source[i] === "}" && --depth === 0) break;
          else if (source[i] === "\n") line += 1;
        }
        i += 1;
        continue;
      }
      text += source[i];
      i += 1;
    }
    flushBytes();
    i += 1;
    push(text, start);
  };

  while (i < n) {
    const c = source[i];
    if (c === "\n") {
      line += 1;
      i += 1;
      continue;
    }
    if (c === " " || c === "\t" || c === "\r") {
      i += 1;
      continue;
    }
    if (c === "/" && source[i + 1] === "/") {
      while (i < n && source[i] !== "\n") i += 1;
      continue;
    }
    if (c === "/" && source[i + 1] === "*") {
      const end = source.indexOf("*/", i + 2);
      const stop = end < 0 ? n : end + 2;
      for (let k = i; k < stop; k += 1) if (source[k] === "\n") line += 1;
      i = stop;
      continue;
    }
    if (!javascript && c === "R" && source[i + 1] === '"') {
      const open = source.indexOf("(", i + 2);
      const delimiter = `)${source.slice(i + 2, open)}"`;
      const close = source.indexOf(delimiter, open + 1);
      const text = source.slice(open + 1, close < 0 ? n : close);
      push(text, line);
      line += text.split("\n").length - 1;
      i = close < 0 ? n : close + delimiter.length;
      previous = '"';
      continue;
    }
    if (c === '"' || c === "'" || (javascript && c === "`")) {
      readQuoted(c);
      previous = '"';
      continue;
    }
    if (/[\w$]/.test(c)) {
      let end = i;
      while (end < n && /[\w$]/.test(source[end])) end += 1;
      const word = source.slice(i, end);
      previous = regexAfterWord.has(word) ? "(" : "a";
      i = end;
      if (!javascript && word.endsWith("R") && source[i] === '"') i -= 1; // a raw string's prefix
      continue;
    }
    if (javascript && c === "/" && regexStart.has(previous)) {
      let inClass = false;
      for (i += 1; i < n && source[i] !== "\n"; i += 1) {
        if (source[i] === "\\") i += 1;
        else if (source[i] === "[") inClass = true;
        else if (source[i] === "]") inClass = false;
        else if (source[i] === "/" && !inClass) break;
      }
      i += 1;
      previous = "/";
      continue;
    }
    previous = c === ")" || c === "]" ? "a" : c;
    i += 1;
  }
  return found;
}

/** Every .cc, .hh and .js file under the given folders, relative to root, skipping the excluded paths. */
export function sourceFiles(root, folders, excluded = []) {
  const files = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const path = join(dir, entry.name);
      const rel = relative(root, path).split("\\").join("/");
      if (excluded.some((prefix) => rel === prefix || rel.startsWith(`${prefix}/`))) continue;
      if (entry.isDirectory()) walk(path);
      else if ([".cc", ".hh", ".js", ".mjs"].includes(extname(entry.name))) files.push(rel);
    }
  };
  for (const folder of folders) walk(join(root, folder));
  return files.sort();
}

/** The literals of every file, each { file, line, text }. */
export function literalsOf(root, files) {
  return files.flatMap((file) => {
    const source = readFileSync(join(root, file), "utf8");
    const javascript = /\.m?js$/.test(file);
    return stringLiterals(source, { javascript }).map((literal) => ({ file, ...literal }));
  });
}
