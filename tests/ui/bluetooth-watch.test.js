import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { installDom } from "./support/dom.js";
import { englishAtParisTime } from "./support/paris-time.js";

englishAtParisTime();

const { createBluetoothLog, formatMonitorLine, renderBluetoothMonitor, HELD_LINES, LOG_KEY, RETENTION_MS } = await import("../../ui/bluetooth-watch.js");
const { createWatchDecoder } = await import("../../ui/domain/bluetooth-watch.js");
// Every part of the prefix table, so lines are taken at once (the wait for a part is tested apart).
await (await import("../../ui/shared/mac-prefixes.js")).loadAllMacPrefixes();

const T0 = Date.parse("2024-05-17T07:30:05.000Z");
const SCALE = "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement ";
const OTHER = "112233445566 -60 181D 02A438E8070511071E00 Gatt ";
const HOSTILE = `<img src=x onerror="globalThis.pwned=1">`;
const metaFor = (address, name) => `META ${address} ${Buffer.from(name).toString("base64")} 0157`;

describe("one monitor line", () => {
  const decode = (line) => createWatchDecoder()(line, T0);
  const marked = ({ text, highlights = [] }) => highlights.map(([from, to, kind]) => [text.slice(from, to), kind]);

  test("highlights fall on the prefix, the code inside the label and the decoded values", () => {
    const cases = [
      {
        line: SCALE,
        first: "A4:C1:38:12:AB:34 · Telink Semiconductor (Taipei) Co. Ltd. · Body Composition Service (0x181B) · -71 dBm · Received: 13 B · 72.5 kg · Stable weight · 500 Ω · 17/05/2024, 07:30:00",
        marks: [["A4:C1:38", "known"], ["0x181B", "known"], ["72.5 kg", "decoded"], ["500 Ω", "decoded"]],
      },
      {
        line: "A4C13812AB34 -58 181D 02A438E8070511071E00 Gatt ",
        first: "A4:C1:38:12:AB:34 · Telink Semiconductor (Taipei) Co. Ltd. · Weight Scale Service (0x181D) · GATT · -58 dBm · Received: 10 B · 72.5 kg · Stable weight · 17/05/2024, 07:30:00",
        marks: [["A4:C1:38", "known"], ["0x181D", "known"], ["72.5 kg", "decoded"]],
      },
      {
        line: "PAYLOAD C31A11000001 -60 Manufacturer FFF1 2 0102 ",
        first: "C3:1A:11:00:00:01 · Manufacturer 0xFFF1 · -60 dBm · Received: 2 B",
        marks: [["0xFFF1", "unknown"]],
      },
      {
        line: "PAYLOAD A4C13812AB34 - Announcement 181d 0  ",
        first: "A4:C1:38:12:AB:34 · Telink Semiconductor (Taipei) Co. Ltd. · Advertised service · Weight Scale Service (0x181D) · Received: 0 B",
        marks: [["A4:C1:38", "known"], ["0x181D", "known"]],
      },
    ];
    for (const item of cases) {
      const shown = formatMonitorLine(decode(item.line));
      assert.equal(shown.text.split("\n")[0], item.first, item.line);
      assert.deepEqual(marked(shown), item.marks, item.line);
    }
  });

  test("bytes follow as hexadecimal pairs and printable characters", () => {
    const { text } = formatMonitorLine(decode("PAYLOAD A4C13812AB34 -71 Service 181B 2 0222 TUlCRlM="));
    assert.deepEqual(text.split("\n").slice(1), ["02 22", '·"']);
    assert.match(text, /^A4:C1:38:12:AB:34 · MIBFS · /);
  });
});

function fakeStorage(limit = Infinity) {
  const values = new Map();
  const writes = [];
  return {
    values,
    writes,
    getItem: (key) => (values.has(key) ? values.get(key) : null),
    setItem(key, value) {
      const length = JSON.parse(value).length;
      writes.push([key, length]);
      if (length > limit) {
        const error = new Error("full");
        error.name = "QuotaExceededError";
        throw error;
      }
      values.set(key, value);
    },
    removeItem(key) {
      writes.push([key, 0]);
      values.delete(key);
    },
  };
}

describe("the log", () => {
  let window;
  let clock;
  let timers;
  let frames;
  let storage;
  let log;
  let region;

  const advance = (ms) => {
    clock += ms;
    for (const timer of timers.filter((entry) => entry.at <= clock)) {
      timers.splice(timers.indexOf(timer), 1);
      timer.callback();
    }
  };
  const paint = () => frames.splice(0).forEach((callback) => callback());
  const lines = () => [...region.querySelectorAll(".bluetooth-entry")].map((block) => block.textContent);

  function open(limit, given = fakeStorage(limit)) {
    storage = given;
    log = createBluetoothLog({
      storage,
      now: () => clock,
      requestFrame: (callback) => frames.push(callback),
      cancelFrame: () => frames.splice(0),
      setTimer: (callback, ms) => {
        const timer = { at: clock + ms, callback };
        timers.push(timer);
        return timer;
      },
      clearTimer: (timer) => {
        if (timers.includes(timer)) timers.splice(timers.indexOf(timer), 1);
      },
      target: window,
    });
  }

  function showMonitor() {
    window.document.getElementById("view-content").innerHTML = renderBluetoothMonitor({ addressFilter: null }).content;
    region = window.document.getElementById("bluetooth-log");
    log.attach(region, null);
  }

  beforeEach(() => {
    window = installDom();
    clock = T0;
    timers = [];
    frames = [];
    open();
  });

  test("two lines within a second make one write, a second after the first", () => {
    showMonitor();
    storage.writes.length = 0;
    log.receive(SCALE);
    advance(400);
    log.receive(SCALE);
    advance(599);
    assert.deepEqual(storage.writes, []);
    advance(1);
    assert.deepEqual(storage.writes, [[LOG_KEY, 2]]);
    paint();
    assert.equal(lines().length, 2);
    assert.match(lines()[0], /^\[17\/05\/2024, 09:30:05\] A4:C1:38:12:AB:34 · /);
  });

  test("a full storage drops the oldest quarter of the written list until it fits; the page keeps every line", () => {
    open(50);
    showMonitor();
    for (let i = 0; i < 100; i += 1) log.receive(SCALE);
    paint();
    storage.writes.length = 0;
    advance(1000);
    assert.deepEqual(
      storage.writes.map(([, length]) => length),
      [100, 75, 56, 42],
    );
    assert.equal(JSON.parse(storage.values.get(LOG_KEY)).length, 42, "the newest entries are the ones stored");
    assert.equal(log.size, 100);
    assert.equal(lines().length, 100);
    log.receive(SCALE);
    storage.writes.length = 0;
    advance(1000);
    assert.deepEqual(storage.writes.map(([, length]) => length), [101, 75, 56, 42], "each save starts again from the whole list");
    paint();
    assert.equal(lines().length, 101);

    open(0);
    showMonitor();
    for (let i = 0; i < 5; i += 1) log.receive(SCALE);
    storage.values.set(LOG_KEY, "[]");
    storage.writes.length = 0;
    advance(1000);
    assert.deepEqual(
      storage.writes.map(([, length]) => length),
      [5, 3, 2, 1, 0],
    );
    assert.equal(storage.values.has(LOG_KEY), false, "nothing left: the key goes");
  });

  test("a storage that refuses every write loses nothing on screen or in memory", () => {
    for (const name of ["QuotaExceededError", "SecurityError"]) {
      const refuse = () => {
        throw Object.assign(new Error("refused"), { name });
      };
      open(0, { getItem: () => null, setItem: refuse, removeItem: refuse });
      showMonitor();
      for (let second = 0; second < 5; second += 1) {
        log.receive(SCALE);
        log.receive(OTHER);
        advance(1000);
        paint();
      }
      assert.equal(log.size, 10, name);
      assert.equal(lines().length, 10, name);
      window.dispatchEvent(new window.Event("pagehide"));
      assert.equal(lines().length, 10, name);
    }
  });

  test("the page holds, shows and stores the newest lines only, a stored log too", () => {
    const stored = (at) => ({ at, address: "A4:C1:38:12:AB:34", text: `line ${at - T0}` });
    storage.values.set(LOG_KEY, JSON.stringify(Array.from({ length: HELD_LINES + 3 }, (_, i) => stored(T0 - 10_000 + i))));
    showMonitor();
    assert.equal(lines().length, HELD_LINES);
    assert.match(lines()[0], / line -9997$/, "the three oldest stored lines are not shown");
    for (let i = 0; i < 10; i += 1) {
      advance(1);
      log.receive(SCALE);
    }
    paint();
    assert.equal(log.size, HELD_LINES);
    assert.equal(lines().length, HELD_LINES);
    assert.match(lines()[0], / line -9987$/);
    assert.match(lines().at(-1), /A4:C1:38:12:AB:34 · /);
    advance(1000);
    const written = JSON.parse(storage.values.get(LOG_KEY));
    assert.deepEqual([written.length, written[0].text, written.at(-1).at], [HELD_LINES, "line -9987", T0 + 10]);
  });

  test("entries older than 24 hours go at the next load and from every save; the page keeps them while open", () => {
    storage.values.set(
      LOG_KEY,
      JSON.stringify([
        { at: T0 - RETENTION_MS - 1, address: "A", text: "too old" },
        { at: T0 - 1000, address: "A", text: "recent" },
      ]),
    );
    showMonitor();
    assert.deepEqual(lines().map((line) => line.replace(/^\[[^\]]+\] /, "")), ["recent"]);
    assert.equal(JSON.parse(storage.values.get(LOG_KEY)).length, 1, "the pruned list is written back at once");
    log.receive(SCALE);
    paint();
    advance(RETENTION_MS);
    log.receive(SCALE);
    advance(1000);
    assert.equal(JSON.parse(storage.values.get(LOG_KEY)).length, 1, "only the line of the last day is stored");
    paint();
    assert.equal(log.size, 3);
    assert.equal(lines().length, 3);

    log.attach(null, null);
    showMonitor();
    assert.equal(lines().length, 1, "the next visit shows what storage kept");
  });

  test("each dataset keeps its own log; without a dataset nothing is stored", () => {
    log.reset("account-1");
    showMonitor();
    log.receive(SCALE);
    advance(1000);
    assert.ok(storage.values.has(`${LOG_KEY}:account-1`));
    assert.equal(storage.values.has(LOG_KEY), false);

    log.reset("local");
    showMonitor();
    assert.equal(lines().length, 0, "the local log is another list");
    log.receive(SCALE);
    advance(1000);
    assert.ok(storage.values.has(LOG_KEY));

    log.reset(null);
    showMonitor();
    storage.writes.length = 0;
    log.receive(SCALE);
    advance(1000);
    assert.deepEqual(storage.writes, []);
  });

  test("stored entries of the older form show with their checked highlights", () => {
    const text = "AA:BB:CC:DD:EE:FF · 72.5 kg";
    storage.values.set(
      LOG_KEY,
      JSON.stringify([
        { at: T0, address: "AA:BB:CC:DD:EE:FF", text, highlights: [[0, 8, "known"], [4, 9, "decoded"], [20, 27, "decoded"]] },
        { at: T0, address: "AA:BB:CC:DD:EE:FF", text, highlights: [[20, 99, "decoded"], [0, 8, "bold"], [2.5, 4, "known"], [5, 5, "known"]] },
        { at: T0, address: "AA:BB:CC:DD:EE:FF" },
        { at: "now", address: "AA", text },
      ]),
    );
    showMonitor();
    const blocks = [...region.querySelectorAll(".bluetooth-entry")];
    assert.equal(blocks.length, 2, "entries without text or decoding are dropped");
    assert.deepEqual(
      [...blocks[0].querySelectorAll("span")].map((span) => [span.className, span.textContent]),
      [
        ["bluetooth-id-known", "AA:BB:CC"],
        ["bluetooth-decoded", "72.5 kg"],
      ],
    );
    assert.equal(blocks[1].querySelectorAll("span").length, 0);
    assert.ok(blocks[1].textContent.endsWith(text));
  });

  test("lines are logged only while the monitor is shown, but META lines always name the device", () => {
    log.receive(metaFor("A4C13812AB34", HOSTILE));
    log.receive(SCALE);
    showMonitor();
    assert.equal(log.size, 0);
    log.receive(SCALE);
    paint();
    assert.equal(region.querySelector("img"), null);
    assert.ok(lines()[0].includes(`A4:C1:38:12:AB:34 · ${HOSTILE} · `), "the name from the air is literal text");

    log.attach(null, null); // another page
    assert.equal(log.size, 0);
    assert.equal(storage.values.has(LOG_KEY), true, "leaving writes the pending save");
    log.receive(SCALE);
    assert.equal(log.size, 0);
  });

  test("with a filter, other addresses are neither shown nor stored", () => {
    window.document.getElementById("view-content").innerHTML = renderBluetoothMonitor({ addressFilter: "A4:C1:38:12:AB:34" }).content;
    region = window.document.getElementById("bluetooth-log");
    log.attach(region, "A4:C1:38:12:AB:34");
    log.receive(OTHER);
    log.receive(SCALE);
    advance(1000);
    paint();
    assert.equal(lines().length, 1);
    assert.deepEqual(
      JSON.parse(storage.values.get(LOG_KEY)).map((entry) => entry.address),
      ["A4:C1:38:12:AB:34"],
    );
  });

  test("hiding the page writes a pending save", () => {
    showMonitor();
    log.receive(SCALE);
    storage.writes.length = 0;
    window.dispatchEvent(new window.Event("pagehide"));
    assert.deepEqual(storage.writes, [[LOG_KEY, 1]]);
  });
});

describe("monitor page", () => {
  test("the filter names a registered scale with its address, and the header offers to clear it", () => {
    const devices = [{ name: HOSTILE, bluetooth: { address: "A4:C1:38:12:AB:34" } }];
    const { header, content } = renderBluetoothMonitor({ addressFilter: "A4:C1:38:12:AB:34", devices });
    assert.match(header, /data-action="filter-custom"/);
    assert.match(header, /data-action="clear-filter"/);
    assert.match(header, /class="bluetooth-build">úVO V1\.0\.1\.1000006</);
    assert.ok(content.includes(`Monitoring only &lt;img src=x onerror=&quot;globalThis.pwned=1&quot;&gt; (A4:C1:38:12:AB:34).`));
    const all = renderBluetoothMonitor({ addressFilter: null, devices });
    assert.doesNotMatch(all.header, /clear-filter/);
    assert.match(all.content, /Monitoring all devices\./);
  });
});
