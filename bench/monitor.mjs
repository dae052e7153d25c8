#!/usr/bin/env node
// The Bluetooth monitor's two costly moments, in jsdom: opening the page on a full day's stored
// log (load, prune, write back, render what it holds), and one save after a busy radio sent twice
// as many lines, with a browser's storage quota (5 million characters) in force.
//   node bench/monitor.mjs [stored entries, default 10000]
import { performance } from "node:perf_hooks";
import { JSDOM } from "jsdom";

Object.defineProperty(globalThis, "navigator", { value: { languages: ["en-GB"] }, configurable: true });
const { createBluetoothLog, LOG_KEY, renderBluetoothMonitor } = await import("../ui/bluetooth-watch.js");
const { createWatchDecoder } = await import("../ui/domain/bluetooth-watch.js");
// The whole prefix table, as a monitor that has heard every kind of sender holds it.
await (await import("../ui/shared/mac-prefixes.js")).loadAllMacPrefixes();

const count = Number(process.argv[2]) || 10_000;
const QUOTA = 5_000_000;
const LINES = [
  "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=",
  "PAYLOAD A4C13812AB34 -80 Service fe95 2 3120 TUlCRlM=",
  "PAYLOAD C31A11000001 -60 Manufacturer FFF1 6 010203040506 ",
];

// A storage with a browser's quota: what does not fit throws QuotaExceededError.
function quotaStorage() {
  const values = new Map();
  const used = () => [...values].reduce((total, [key, value]) => total + key.length + value.length, 0);
  return {
    values,
    getItem: (key) => values.get(key) ?? null,
    setItem(key, value) {
      const others = used() - (values.has(key) ? key.length + values.get(key).length : 0);
      if (others + key.length + value.length > QUOTA) {
        const error = new Error("quota");
        error.name = "QuotaExceededError";
        throw error;
      }
      values.set(key, value);
    },
    removeItem: (key) => values.delete(key),
  };
}

function storedEntries(total, now) {
  const decode = createWatchDecoder();
  decode("META A4C13812AB34 TUlCRlM= 0157", now);
  return Array.from({ length: total }, (_, i) => {
    const at = now - 86_000_000 + Math.floor((i * 86_000_000) / total);
    const decoded = decode(LINES[i % LINES.length], at);
    return { at, address: decoded.address, decoded };
  });
}

function page() {
  const { window } = new JSDOM("<!doctype html><body><div id=view-content></div></body>");
  globalThis.document = window.document;
  window.document.getElementById("view-content").innerHTML = renderBluetoothMonitor({ addressFilter: null }).content;
  return { window, region: window.document.getElementById("bluetooth-log") };
}

const now = Date.now();
const entries = storedEntries(count, now);

{
  const storage = quotaStorage();
  storage.setItem(LOG_KEY, JSON.stringify(entries));
  const { window, region } = page();
  const log = createBluetoothLog({ storage, target: window, requestFrame: () => 0, cancelFrame: () => {} });
  const start = performance.now();
  log.attach(region, null);
  const ms = performance.now() - start;
  const size = storage.getItem(LOG_KEY).length;
  console.log(`open on ${count} stored entries (${(size / 1e6).toFixed(1)} M characters): ${ms.toFixed(0)} ms, ${region.childElementCount} lines shown`);
}

{
  const storage = quotaStorage();
  const { window, region } = page();
  let save = null;
  const log = createBluetoothLog({
    storage,
    target: window,
    requestFrame: () => 0,
    cancelFrame: () => {},
    setTimer: (callback) => {
      save = callback;
      return 1;
    },
    clearTimer: () => {},
  });
  log.attach(region, null);
  // A busy radio: twice the stored day's lines, about 8 M characters, well past the quota.
  const received = count * 2;
  for (let i = 0; i < received; i += 1) log.receive(LINES[i % LINES.length]);
  const start = performance.now();
  save();
  const ms = performance.now() - start;
  console.log(
    `one save after ${received} lines received: ${ms.toFixed(0)} ms, ${log.size} held (${(storage.getItem(LOG_KEY).length / 1e6).toFixed(1)} M characters stored)`,
  );
  const again = performance.now();
  log.receive(LINES[0]);
  save();
  console.log(`the next save: ${(performance.now() - again).toFixed(0)} ms, ${log.size} held`);
}
