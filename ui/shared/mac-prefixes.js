// @ts-check
// Hardware-address prefix registries (MA-L, MA-M, MA-S), shipped in parts that are loaded when a
// look-up first needs one and merged into one lookup: most starts never show an address's owner.
import { macPrefixPartStarts } from "./mac-prefix-parts.js";

// Each part stays a file of its own, fetched only when it is imported.
const loaders = [
  () => import("./mac-prefixes-0.js"),
  () => import("./mac-prefixes-1.js"),
  () => import("./mac-prefixes-2.js"),
  () => import("./mac-prefixes-3.js"),
  () => import("./mac-prefixes-4.js"),
  () => import("./mac-prefixes-5.js"),
  () => import("./mac-prefixes-6.js"),
  () => import("./mac-prefixes-7.js"),
  () => import("./mac-prefixes-8.js"),
  () => import("./mac-prefixes-9.js"),
  () => import("./mac-prefixes-10.js"),
];

/** The loaded parts merged: one keyed object, so that every look-up is a single property access. */
export const macPrefixes = {};
const loaded = new Set();
const loading = new Map();

/** The part whose key range holds `prefix` (the parts are consecutive ranges of the sorted keys). */
export function macPrefixPart(prefix) {
  let low = 0;
  let high = macPrefixPartStarts.length - 1;
  while (low < high) {
    const middle = (low + high + 1) >> 1;
    if (macPrefixPartStarts[middle] <= prefix) low = middle;
    else high = middle - 1;
  }
  return low;
}

/** True once part `index` is in `macPrefixes`. */
export const macPrefixPartLoaded = (index) => loaded.has(index);

/** Loads part `index` once (later calls share the first load) and merges it into `macPrefixes`. */
export function loadMacPrefixPart(index) {
  if (loaded.has(index)) return Promise.resolve();
  if (!loading.has(index)) {
    const load = loaders[index]().then(
      ({ default: part }) => {
        Object.assign(macPrefixes, part);
        loaded.add(index);
        loading.delete(index);
      },
      (error) => {
        // A failed fetch may be tried again by the next look-up.
        loading.delete(index);
        throw error;
      },
    );
    loading.set(index, load);
  }
  return /** @type {Promise<void>} */ (loading.get(index));
}

/** Loads every part (tests and tools that walk the whole table). */
export function loadAllMacPrefixes() {
  return Promise.all(loaders.map((_, index) => loadMacPrefixPart(index))).then(() => macPrefixes);
}
