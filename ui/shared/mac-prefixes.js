// @ts-check
// Hardware-address prefix registries (MA-L, MA-M, MA-S), shipped in parts and merged into one lookup.
import part0 from "./mac-prefixes-0.js";
import part1 from "./mac-prefixes-1.js";
import part2 from "./mac-prefixes-2.js";
import part3 from "./mac-prefixes-3.js";
import part4 from "./mac-prefixes-4.js";
import part5 from "./mac-prefixes-5.js";
import part6 from "./mac-prefixes-6.js";
import part7 from "./mac-prefixes-7.js";
import part8 from "./mac-prefixes-8.js";
import part9 from "./mac-prefixes-9.js";
import part10 from "./mac-prefixes-10.js";

export const macPrefixParts = Object.freeze([part0, part1, part2, part3, part4, part5, part6, part7, part8, part9, part10]);

// One keyed object, so that every look-up is a single property access.
export function mergeMacPrefixes(parts = macPrefixParts) {
  const table = {};
  for (const part of parts) Object.assign(table, part);
  return Object.freeze(table);
}

export const macPrefixes = mergeMacPrefixes();

export default macPrefixes;
