// The crash-report queue with a fake clock, storage and transport; the report builder over Chromium's
// and WebKit's stacks; the upload against the fake account server.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { after, before, describe, test } from "node:test";

import { startAccountServer } from "../fakes/account-server.mjs";
import {
  buildErrorReport,
  createCrashReporter,
  createUpload,
  queueKey,
  resolveFrameModule,
  sanitizeReport,
} from "../../ui/crash-reporter.js";
import { settle } from "./support/dom.js";

const NOW = 1_700_000_000_000;
const DAY = 86_400_000;
const ACCOUNT = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
const OTHER = "11111111-2222-4333-8444-555555555555";
const TOKEN = `${"a".repeat(32)}.${"b".repeat(64)}`;
const metadata = { version: "1.0.1", build: "01308c6f9bbf", modules: ["account-data-dialog", "account", "main", "index"] };
const ORIGIN = "http://127.0.0.1:8000";

const pageReport = (error = "TypeError", frames = []) => ({
  runtime: "javascript",
  kind: "error",
  version: "1.0.1",
  build: "01308c6f9bbf",
  error,
  frames,
});
const nativeReport = (line = 1) => ({
  runtime: "host",
  kind: "panic",
  version: "1.0.1",
  build: "01308c6f9bbf",
  error: "panic",
  frames: [{ source: "storage/atomic_file.cc", line, column: 3 }],
});
const entry = (createdAt, report = pageReport(), accountId = null) => ({ createdAt, accountId, report });

function memoryStorage(initial = {}, { failWrites = false } = {}) {
  const values = new Map(Object.entries(initial));
  return {
    values,
    getItem: (key) => (values.has(key) ? values.get(key) : null),
    setItem(key, value) {
      if (failWrites) throw new Error("QuotaExceededError");
      values.set(key, String(value));
    },
    queue: () => JSON.parse(values.get(queueKey)),
  };
}

// A transport whose answers the test gives one by one.
function pendingSend() {
  const calls = [];
  const send = (report, token) =>
    new Promise((resolve, reject) => {
      calls.push({ report, token, resolve, reject });
    });
  return { send, calls };
}

function timers() {
  const scheduled = [];
  const cancelled = [];
  let next = 1;
  return {
    scheduled,
    cancelled,
    schedule(callback, delay) {
      const handle = next++;
      scheduled.push({ callback, delay, handle });
      return handle;
    },
    cancel(handle) {
      cancelled.push(handle);
    },
  };
}

function reporterWith({ stored, storage, send, context, now = () => NOW } = {}) {
  const store = storage ?? memoryStorage(stored === undefined ? {} : { [queueKey]: typeof stored === "string" ? stored : JSON.stringify(stored) });
  const clock = timers();
  const transport = send ? { send, calls: [] } : pendingSend();
  const reporter = createCrashReporter({
    storage: store,
    send: transport.send,
    now,
    metadata,
    schedule: clock.schedule,
    cancel: clock.cancel,
    getContext: () => ({ enabled: true, accountId: null, ...context?.() }),
  });
  return { reporter, store, clock, transport };
}

describe("loading the stored queue", () => {
  test("with nothing stored the queue starts empty and is written as []", () => {
    const { store } = reporterWith();
    assert.equal(store.values.get(queueKey), "[]");
  });

  test("a text of 32,768 characters is read, one more character and it is dropped", () => {
    const text = JSON.stringify([entry(NOW - 1)]);
    for (const [length, kept] of [
      [32_768, 1],
      [32_769, 0],
    ]) {
      const { store } = reporterWith({ stored: text.padEnd(length, " ") });
      assert.equal(store.queue().length, kept, `length ${length}`);
    }
  });

  test("of 20 stored entries only the last 16 count, and a bad one among them leaves a gap", () => {
    const stored = Array.from({ length: 20 }, (_, i) => entry(NOW - 1000 + i, pageReport("Error", [{ source: "main", line: i + 1, column: 1 }])));
    stored[10].createdAt = "yesterday";
    const { store } = reporterWith({ stored });
    const lines = store.queue().map((e) => e.report.frames[0].line);
    assert.deepEqual(lines, [5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20]);
  });

  test("entries are kept while younger than seven days and not dated ahead", () => {
    const cases = [
      ["exactly seven days old", NOW - 7 * DAY, false],
      ["a millisecond younger", NOW - 7 * DAY + 1, true],
      ["now", NOW, true],
      ["a millisecond ahead", NOW + 1, false],
      ["not finite", null, false],
    ];
    const { store } = reporterWith({ stored: cases.map(([, at], i) => entry(at, nativeReport(i + 1))) });
    const kept = store.queue().map((e) => cases[e.report.frames[0].line - 1][0]);
    assert.deepEqual(kept, cases.filter(([, , keep]) => keep).map(([name]) => name));
  });

  test("the stored form is rebuilt compact, in member order, with malformed links unlinked and bad reports dropped", () => {
    const upper = ACCOUNT.toUpperCase();
    const stored = [
      { report: { frames: [{ column: 2, line: 1, source: "main", extra: 1 }], error: "Oops", build: "B", version: "1.0", kind: "error", runtime: "javascript", message: "secret" }, accountId: upper, createdAt: NOW - 5 },
      { createdAt: NOW - 4, accountId: ACCOUNT, report: { runtime: "javascript", kind: "panic" } },
      { createdAt: NOW - 3, accountId: ACCOUNT, report: nativeReport() },
      "not an entry",
    ];
    const { store } = reporterWith({ stored });
    assert.equal(
      store.values.get(queueKey),
      `[{"createdAt":${NOW - 5},"accountId":null,"report":{"runtime":"javascript","kind":"error","version":"1.0.1","build":"01308c6f9bbf","error":"Error","frames":[{"source":"main","line":1,"column":2}]}},` +
        `{"createdAt":${NOW - 3},"accountId":"${ACCOUNT}","report":${JSON.stringify(nativeReport())}}]`,
    );
  });

  test("a stored value that is not a list of entries starts an empty queue", () => {
    for (const stored of ["{", '{"a":1}', "null", "42"]) {
      const { store } = reporterWith({ stored });
      assert.equal(store.values.get(queueKey), "[]", stored);
    }
  });

  test("an upper-case account id is unlinked at loading and the report goes without a token", async () => {
    const { reporter, transport } = reporterWith({
      stored: [entry(NOW - 1, pageReport(), ACCOUNT.toUpperCase())],
      context: () => ({ accountId: ACCOUNT, token: TOKEN }),
    });
    reporter.flush();
    assert.equal(transport.calls.length, 1);
    assert.equal(transport.calls[0].token, undefined);
  });
});

describe("normalising a report", () => {
  const frame = (source, line = 1, column = 1) => ({ source, line, column });
  const cases = [
    ["a native report of any error text becomes panic", { ...nativeReport(), error: "segfault" }, { ...nativeReport(), error: "panic" }],
    ["a page error class outside the list becomes Error", pageReport("CustomError"), pageReport("Error")],
    ["DOMException is a page error class", pageReport("DOMException"), pageReport("DOMException")],
    [
      "a five-digit version group and an upper-case build take the page's",
      { ...pageReport(), version: "1.0.10000", build: "01308C6F9BBF" },
      pageReport(),
    ],
    ["the build unknown stays", { ...pageReport(), version: "9999.0.1", build: "unknown" }, { ...pageReport(), version: "9999.0.1", build: "unknown" }],
    ["no frames list gives an empty one", { ...pageReport(), frames: undefined }, pageReport()],
    [
      "of ten frames the first invalid, the second to the eighth stay",
      pageReport("Error", [frame("core"), ...Array.from({ length: 9 }, (_, i) => frame("main", i + 2))]),
      pageReport("Error", Array.from({ length: 7 }, (_, i) => frame("main", i + 2))),
    ],
    [
      "line and column run from 1 to 10,000,000 as integers",
      pageReport("Error", [frame("main", 0), frame("main", 10_000_000, 10_000_000), frame("main", 10_000_001), frame("main", 1.5), frame("main", "7"), frame("main", 1, 0)]),
      pageReport("Error", [frame("main", 10_000_000, 10_000_000)]),
    ],
    [
      "native sources are lower-case words joined by slashes ending in .cc",
      {
        ...nativeReport(),
        frames: ["a/b_c.cc", "a.cc", "a2.cc", "/a.cc", "a//b.cc", "a/B.cc", "a.b.cc", "a.hh", "a/.cc", "main"].map((s) => frame(s)),
      },
      { ...nativeReport(), frames: [frame("a/b_c.cc"), frame("a.cc")] },
    ],
    ["a page frame must name a listed module", pageReport("Error", [frame("storage/a.cc"), frame("index")]), pageReport("Error", [frame("index")])],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(JSON.stringify(sanitizeReport(input, metadata)), JSON.stringify(expected)));
  }

  test("a wrong runtime, or a kind of the other runtime, is refused", () => {
    for (const input of [null, "text", { ...pageReport(), runtime: "native" }, { ...pageReport(), kind: "panic" }, { ...nativeReport(), kind: "error" }]) {
      assert.equal(sanitizeReport(input, metadata), null, JSON.stringify(input));
    }
  });
});

describe("capturing reports", () => {
  const distinct = (i) => pageReport("Error", [{ source: "main", line: i, column: 1 }]);

  test("five reports are taken; the sixth and repeats after the limit are refused", async () => {
    const { reporter, store, transport } = reporterWith();
    for (let i = 1; i <= 5; i += 1) assert.equal(reporter.capture(distinct(i)), true);
    assert.equal(reporter.capture(distinct(6)), false);
    assert.equal(reporter.capture(distinct(1)), false);
    assert.equal(store.queue().length, 5);
    assert.equal(transport.calls.length, 1, "one pass, one upload at a time");
  });

  test("before the limit a repeat answers the save, adds nothing and starts no pass, even once delivered", async () => {
    const { reporter, store, transport } = reporterWith();
    assert.equal(reporter.capture(distinct(1)), true);
    transport.calls[0].resolve(202);
    await settle();
    assert.equal(store.values.get(queueKey), "[]");
    assert.equal(reporter.capture(distinct(1)), true);
    assert.equal(store.values.get(queueKey), "[]");
    assert.equal(transport.calls.length, 1);
  });

  test("after clear a repeat is new again, but earlier captures still count", async () => {
    const { reporter, store } = reporterWith();
    for (let i = 1; i <= 4; i += 1) reporter.capture(distinct(i));
    reporter.clear();
    assert.equal(store.values.get(queueKey), "[]");
    assert.equal(reporter.capture(distinct(1)), true);
    assert.equal(reporter.capture(distinct(2)), false);
    assert.equal(store.queue().length, 1);
  });

  test("without an account id the report is linked to the signed-in account; an explicit null stays unlinked", () => {
    const { reporter, store } = reporterWith({ context: () => ({ accountId: ACCOUNT, token: TOKEN }) });
    reporter.capture(distinct(1));
    reporter.capture(distinct(2), null);
    reporter.capture(distinct(3), OTHER);
    assert.deepEqual(store.queue().map((e) => e.accountId), [ACCOUNT, null, OTHER]);
  });

  test("a refused write answers false, yet the entry is queued and sent", () => {
    const { reporter, transport } = reporterWith({ storage: memoryStorage({}, { failWrites: true }) });
    assert.equal(reporter.capture(distinct(1)), false);
    assert.equal(transport.calls.length, 1);
  });

  test("with reporting off nothing is taken, and the next pass empties the queue unsent", async () => {
    let enabled = true;
    const { reporter, store, transport, clock } = reporterWith({
      stored: [entry(NOW - 1), entry(NOW - 2, nativeReport())],
      context: () => ({ enabled }),
    });
    enabled = false;
    assert.equal(reporter.capture(distinct(1)), false);
    await reporter.flush();
    assert.equal(store.values.get(queueKey), "[]");
    assert.equal(transport.calls.length, 0);
    assert.equal(clock.scheduled.length, 0);
  });
});

describe("sending the queue", () => {
  test("2xx and the final refusals remove the head; other answers and failures keep it and retry after a minute", async () => {
    const outcomes = [
      [200, true],
      [201, true],
      [204, true],
      [400, true],
      [401, true],
      [403, true],
      [404, true],
      [413, true],
      [415, true],
      [302, false],
      [408, false],
      [429, false],
      [500, false],
      ["failure", false],
    ];
    for (const [answer, removed] of outcomes) {
      const { reporter, store, transport, clock } = reporterWith({ stored: [entry(NOW - 2), entry(NOW - 1, nativeReport())] });
      const pass = reporter.flush();
      if (answer === "failure") transport.calls[0].reject(new TypeError("Failed to fetch"));
      else transport.calls[0].resolve(answer);
      await settle();
      if (removed) {
        assert.equal(transport.calls.length, 2, `${answer} goes on with the next entry`);
        assert.deepEqual(transport.calls[1].report, nativeReport());
        transport.calls[1].resolve(500);
      }
      await pass;
      assert.equal(store.queue().length, removed ? 1 : 2, String(answer));
      assert.deepEqual(store.queue()[0].report, removed ? nativeReport() : pageReport(), String(answer));
      assert.deepEqual(clock.scheduled.map((s) => s.delay), [60_000], String(answer));
    }
  });

  test("the retry runs the next pass; a delivered queue schedules nothing more", async () => {
    const { reporter, store, transport, clock } = reporterWith({ stored: [entry(NOW - 1)] });
    reporter.flush();
    transport.calls[0].resolve(503);
    await settle();
    clock.scheduled[0].callback();
    assert.ok(clock.cancelled.includes(clock.scheduled[0].handle), "a pass cancels the pending retry");
    transport.calls[1].resolve(202);
    await settle();
    assert.equal(store.values.get(queueKey), "[]");
    assert.equal(clock.scheduled.length, 1);
  });

  test("a pass drops entries of seven days before sending", async () => {
    let now = NOW;
    const { reporter, store, transport } = reporterWith({ stored: [entry(NOW - DAY), entry(NOW - 1, nativeReport())], now: () => now });
    now = NOW + 6 * DAY;
    reporter.flush();
    assert.deepEqual(transport.calls[0].report, nativeReport());
    transport.calls[0].resolve(202);
    await settle();
    assert.equal(store.values.get(queueKey), "[]");
  });

  test("a linked entry goes with its own account's token only; under another account or none it is dropped unsent", async () => {
    let context = { accountId: OTHER, token: TOKEN };
    const stored = [entry(NOW - 4, nativeReport(1), ACCOUNT), entry(NOW - 3, nativeReport(2), ACCOUNT), entry(NOW - 2, nativeReport(3), ACCOUNT), entry(NOW - 1, nativeReport(4))];
    const { reporter, store, transport } = reporterWith({ stored, context: () => context });
    const sent = [];
    const pass = reporter.flush();
    // The context is read afresh for every entry.
    assert.equal(transport.calls.length, 1);
    sent.push(transport.calls[0]);
    assert.equal(store.queue().length, 1, "the three linked entries are gone");
    assert.equal(sent[0].token, undefined, "the unlinked one goes without a token");
    sent[0].resolve(202);
    await pass;

    const second = reporterWith({ stored: stored.slice(0, 2), context: () => context });
    context = { accountId: ACCOUNT, token: TOKEN };
    second.reporter.flush();
    assert.equal(second.transport.calls[0].token, TOKEN);
    context = { accountId: ACCOUNT };
    second.transport.calls[0].resolve(202);
    await settle();
    assert.equal(second.transport.calls.length, 1, "no token: dropped unsent");
    assert.equal(second.store.values.get(queueKey), "[]");
  });

  test("a capture that pushes out the head being sent leaves nothing more to remove when its answer comes", async () => {
    const stored = Array.from({ length: 16 }, (_, i) => entry(NOW - 100 + i, nativeReport(i + 1)));
    const { reporter, store, transport } = reporterWith({ stored });
    reporter.flush();
    assert.equal(reporter.capture(pageReport()), true);
    assert.equal(store.queue().length, 16);
    assert.equal(store.queue()[0].report.frames[0].line, 2);
    transport.calls[0].resolve(202);
    await settle();
    assert.equal(transport.calls.length, 2);
    assert.equal(transport.calls[1].report.frames[0].line, 2);
    transport.calls[1].resolve(500);
    await settle();
    assert.equal(store.queue().length, 16);
    assert.deepEqual(store.queue().at(-1).report, pageReport());
  });

  test("stop during a pass lets it finish its loop without a retry; later flushes do nothing, captures still store", async () => {
    const { reporter, store, transport, clock } = reporterWith({ stored: [entry(NOW - 3), entry(NOW - 2, nativeReport(1)), entry(NOW - 1, nativeReport(2))] });
    const pass = reporter.flush();
    reporter.stop();
    transport.calls[0].resolve(202);
    await settle();
    transport.calls[1].resolve(500);
    await pass;
    assert.equal(transport.calls.length, 2);
    assert.equal(store.queue().length, 2);
    assert.equal(clock.scheduled.length, 0);
    await reporter.flush();
    assert.equal(transport.calls.length, 2);
    assert.equal(reporter.capture(pageReport("RangeError")), true);
    assert.equal(store.queue().length, 3);
    assert.equal(transport.calls.length, 2);
  });

  test("clear during a pass leaves it nothing more to send", async () => {
    const { reporter, store, transport, clock } = reporterWith({ stored: [entry(NOW - 2), entry(NOW - 1, nativeReport())] });
    const pass = reporter.flush();
    reporter.clear();
    transport.calls[0].resolve(500);
    await pass;
    assert.equal(store.values.get(queueKey), "[]");
    assert.equal(clock.scheduled.length, 0);
  });
});

describe("the page module of a script address", () => {
  const modules = metadata.modules;
  const cases = [
    ["the entry file", `${ORIGIN}/assets/index-DwOeqC3h.js`, "index"],
    ["account-data-dialog beats account", `${ORIGIN}/assets/account-data-dialog-Xy_1-.js`, "account-data-dialog"],
    ["account", `${ORIGIN}/assets/account-AbC.js`, "account"],
    ["a file without a hash", `${ORIGIN}/main.js`, "main"],
    ["a bare ? and #", `${ORIGIN}/assets/main-a.js?#`, "main"],
    ["a query", `${ORIGIN}/assets/main-a.js?v=1`, undefined],
    ["a fragment", `${ORIGIN}/assets/main-a.js#x`, undefined],
    ["another origin", "http://127.0.0.1:8001/assets/main-a.js", undefined],
    ["an unlisted module", `${ORIGIN}/assets/core-484qLD-Q.js`, undefined],
    ["another case", `${ORIGIN}/assets/Main-a.js`, undefined],
    ["an empty hash", `${ORIGIN}/assets/main-.js`, undefined],
    ["a dot in the hash", `${ORIGIN}/assets/main-a.b.js`, undefined],
    ["an escaped hyphen", `${ORIGIN}/assets/main%2Da.js`, undefined],
    ["a directory", `${ORIGIN}/main-a.js/`, undefined],
    ["no URL", "main-a.js", undefined],
    ["evaluated code", "<anonymous>", undefined],
    ["an opaque origin", "data:text/javascript,/main-a.js", undefined],
  ];
  for (const [name, location, expected] of cases) {
    test(name, () => assert.equal(resolveFrameModule(location, ORIGIN, modules), expected));
  }

  test("opaque page origins match nothing", () => {
    assert.equal(resolveFrameModule("uvo://localhost/assets/main-a.js", "null", modules), undefined);
  });
});

describe("building a page report", () => {
  const options = { ...metadata, origin: ORIGIN };
  const main = `${ORIGIN}/assets/main-AbC_1.js`;
  const withStack = (stack, Type = TypeError, message = "x is undefined") => {
    const error = new Type(message);
    error.stack = stack;
    return error;
  };
  const framesOf = (error, extra = {}) => buildErrorReport("error", error, { ...options, ...extra }).frames;

  test("Chromium: the heading is skipped, named and anonymous frames read alike", () => {
    const error = withStack(`TypeError: x is undefined\n    at inner (${main}:10:20)\n    at ${main}:10:20\n    at new Promise (<anonymous>)\n    at eval (eval at run (${main}:1:2), <anonymous>:1:1)\n    at async Promise.all (index 0)`);
    assert.deepEqual(framesOf(error), [
      { source: "main", line: 10, column: 20 },
      { source: "main", line: 10, column: 20 },
    ]);
  });

  test("a heading is never read, whatever it says; a stack that starts with a frame is read from its first line", () => {
    const changed = withStack(`Error: failed at ${main}:1:2\n    at ${main}:3:4`, Error, "failed");
    changed.message = `since changed at ${main}:5:6`;
    const cases = [
      ["a heading that ends in a location", withStack(`Error: failed at ${main}:1:2\n    at ${main}:3:4`, Error, `failed at ${main}:1:2`), [3]],
      ["a heading that no longer equals the error", changed, [3]],
      ["a heading with an address in it", withStack(`Error: ann@${main}:1:2\n    at ${main}:3:4`, Error, `ann@${main}:1:2`), [3]],
      ["WebKit: a named frame first", withStack(`inner@${main}:7:8\n@${main}:9:1`), [7, 9]],
      ["WebKit: an anonymous frame first", withStack(`@${main}:9:1`), [9]],
      ["WebKit: native code first", withStack(`forEach@[native code]\nmodule code@${main}:2:3`), [2]],
    ];
    for (const [why, error, lines] of cases) assert.deepEqual(framesOf(error).map((frame) => frame.line), lines, why);
  });

  test("WebKit, captured from the window: every frame of the entry file, native code skipped", () => {
    const fixtures = JSON.parse(readFileSync(new URL("../fixtures/webkit_stacks.json", import.meta.url), "utf8"));
    const local = (text) => text.replaceAll("uvo://localhost", ORIGIN);
    const byLabel = Object.fromEntries(fixtures.map((f) => [f.label, f]));
    const report = (label, Type = TypeError) => {
      const fixture = byLabel[label];
      const error = new Type(fixture.string.slice(fixture.string.indexOf(": ") + 2));
      assert.equal(String(error), fixture.string);
      error.stack = local(fixture.stack);
      return buildErrorReport("error", error, { ...options, filename: fixture.filename && local(fixture.filename), line: fixture.lineno, column: fixture.colno });
    };
    const at = (line, column) => ({ source: "index", line, column });
    assert.deepEqual(report("sync").frames, [at(2, 1615), at(2, 1663), at(2, 1646), at(2, 1677)]);
    assert.equal(report("sync").error, "TypeError");
    assert.deepEqual(report("async", RangeError).frames, [at(2, 1805)]);
    assert.deepEqual(report("eval", EvalError).frames, [at(3, 280)]);
    assert.deepEqual(report("event").frames, [at(3, 267), at(3, 259)]);
  });

  test("the event's location comes first, and twice when the stack repeats it", () => {
    const error = withStack(`TypeError: x is undefined\n    at f (${main}:5:6)`);
    assert.deepEqual(framesOf(error, { filename: main, line: 5, column: 6 }), [
      { source: "main", line: 5, column: 6 },
      { source: "main", line: 5, column: 6 },
    ]);
    assert.deepEqual(framesOf("not an error", { filename: main, line: 5, column: 6 }), [{ source: "main", line: 5, column: 6 }]);
    assert.deepEqual(framesOf(undefined, { filename: main, line: 0, column: 0 }), []);
  });

  test("line and column from 1 to 10,000,000, leading zeros read away", () => {
    const lines = [`${main}:0:1`, `${main}:1:0`, `${main}:10000001:1`, `${main}:10000000:10000000`, `${main}:007:08`, `f (${main}:)`, `f (${main})`];
    const error = withStack(["TypeError: x is undefined", ...lines.map((l) => `    at ${l}`)].join("\n"));
    assert.deepEqual(framesOf(error), [
      { source: "main", line: 10_000_000, column: 10_000_000 },
      { source: "main", line: 7, column: 8 },
    ]);
  });

  test("ten readable locations give the first eight", () => {
    const error = withStack(["TypeError: x is undefined", ...Array.from({ length: 10 }, (_, i) => `    at ${main}:${i + 1}:1`)].join("\n"));
    assert.deepEqual(framesOf(error).map((f) => f.line), [1, 2, 3, 4, 5, 6, 7, 8]);
  });

  test("at most 24 lines after the heading, or 24 of a stack without one, and 8,192 characters are read", () => {
    // Thirty frames whose line numbers say where they stand; only the first and last of those read can count.
    const frames = (first) => Array.from({ length: 30 }, (_, i) => (i === first || i === first + 23 || i === first + 24 ? `    at ${main}:${i + 1}:1` : "    at <anonymous>"));
    const webkit = (first) => Array.from({ length: 30 }, (_, i) => (i === first || i === first + 23 || i === first + 24 ? `f@${main}:${i + 1}:1` : "f@[native code]"));
    const cases = [
      ["Chromium: lines 2 to 25", ["TypeError: x is undefined", ...frames(0)], [1, 24]],
      ["WebKit: lines 1 to 24", webkit(0), [1, 24]],
    ];
    for (const [why, lines, expected] of cases) assert.deepEqual(framesOf(withStack(lines.join("\n"))).map((f) => f.line), expected, why);

    const line = `    at ${main}:1:1`;
    const heading = "TypeError: x is undefined\n";
    const head = heading + "#".repeat(8_192 - heading.length - 1 - line.length) + "\n";
    assert.equal(`${head}${line}`.length, 8_192);
    assert.deepEqual(framesOf(withStack(`${head}${line}`)).map((f) => f.line), [1]);
    assert.deepEqual(framesOf(withStack(`${head}#${line}`)).map((f) => f.line), [], "the last digit falls after the cut");
  });

  test("the error class: a listed name stays, anything else is Error", () => {
    class ValidationError extends Error {
      name = "ValidationError";
    }
    const cases = [
      [new TypeError("t"), "TypeError"],
      [new ValidationError("v"), "Error"],
      [Object.assign(new Error("r"), { name: "RangeError" }), "RangeError"],
      [{ name: "TypeError", stack: `TypeError\n    at ${main}:1:1` }, "Error"],
      ["a text", "Error"],
      [undefined, "Error"],
    ];
    for (const [error, expected] of cases) {
      const report = buildErrorReport("unhandledrejection", error, options);
      assert.equal(report.error, expected, String(error?.name ?? error));
      if (!(error instanceof Error)) assert.deepEqual(report.frames, []);
    }
  });

  test("the report carries nothing but its six members, in order", () => {
    const report = buildErrorReport("startup", new Error("secret /home/ann"), options);
    assert.equal(JSON.stringify(report), '{"runtime":"javascript","kind":"startup","version":"1.0.1","build":"01308c6f9bbf","error":"Error","frames":[]}');
  });
});

describe("the upload", () => {
  let server;

  before(async () => {
    server = await startAccountServer({ port: 0 });
  });

  after(async () => {
    await server.close();
  });

  const fakeTimer = () => {
    const timers = [];
    return {
      timers,
      setTimeout: (callback, delay) => timers.push({ callback, delay, cleared: false }) - 1,
      clearTimeout: (handle) => {
        if (timers[handle]) timers[handle].cleared = true;
      },
    };
  };

  function recordingFetch() {
    const requests = [];
    return { requests, fetch: (url, init) => (requests.push({ url, init }), globalThis.fetch(url, init)) };
  }

  test("posts the report as JSON, with a bearer token only when there is one, and nothing of the page's", async () => {
    server.control.reset();
    const [account] = server.control.seed({ accounts: [{ email: "ann@example.org", password: "secret-pass", devices: ["d"] }] }).accounts;
    const clock = fakeTimer();
    const { requests, fetch } = recordingFetch();
    const send = createUpload({ endpoint: server.origin, fetch, ...clock });
    assert.equal(await send(pageReport(), undefined), 202);
    assert.equal(await send(nativeReport(), account.tokens.d), 202);
    assert.equal(await send(nativeReport(), TOKEN), 401);

    assert.deepEqual(
      requests.map((r) => ({ ...r.init, signal: undefined })),
      [pageReport(), nativeReport(), nativeReport()].map((report, i) => ({
        method: "POST",
        headers: i === 0 ? { "Content-Type": "application/json" } : { "Content-Type": "application/json", Authorization: `Bearer ${i === 1 ? account.tokens.d : TOKEN}` },
        credentials: "omit",
        referrerPolicy: "no-referrer",
        redirect: "error",
        signal: undefined,
        body: JSON.stringify(report),
        keepalive: true,
      })),
    );
    const log = server.control.log();
    assert.deepEqual(log.map((r) => [r.method, r.path, r.body]), [
      ["POST", "crash-reports", JSON.stringify(pageReport())],
      ["POST", "crash-reports", JSON.stringify(nativeReport())],
      ["POST", "crash-reports", JSON.stringify(nativeReport())],
    ]);
    assert.equal(log[0].headers["content-type"], "application/json");
    for (const name of ["authorization", "cookie", "referer"]) assert.equal(log[0].headers[name], undefined, name);
    assert.equal(log[1].headers.authorization, `Bearer ${account.tokens.d}`);
    assert.deepEqual(clock.timers.map((t) => [t.delay, t.cleared]), [
      [5_000, true],
      [5_000, true],
      [5_000, true],
    ]);
  });

  test("an answer that has not come within five seconds fails the upload", async () => {
    server.control.reset();
    server.control.script({ responses: [{ status: 202, body: {}, delay: 6_000 }] });
    const clock = fakeTimer();
    const send = createUpload({ endpoint: server.origin, fetch: globalThis.fetch, ...clock });
    const upload = send(pageReport());
    await new Promise((resolve) => setTimeout(resolve, 50));
    clock.timers[0].callback();
    await assert.rejects(upload, { name: "AbortError" });
  });

  test("without a usable server nothing is requested: none configured, or plain HTTP off this machine", async () => {
    for (const [endpoint, requested] of [
      ["", false],
      ["https://accounts.invalid", false],
      ["https://accounts.invalid:8443", false],
      ["http://192.168.1.20:8080", false],
      ["http://accounts.example", false],
      ["ftp://127.0.0.1", false],
      ["http://localhost:9", true],
      ["http://[::1]:9", true],
      ["https://accounts.example", true],
    ]) {
      const requests = [];
      const send = createUpload({
        endpoint,
        fetch: async (url) => (requests.push(url), { status: 202 }),
        setTimeout: () => 0,
        clearTimeout: () => {},
      });
      if (requested) assert.equal(await send(pageReport()), 202, endpoint);
      else await assert.rejects(send(pageReport()), undefined, endpoint);
      assert.deepEqual(requests, requested ? [`${endpoint}/v1/crash-reports`] : [], endpoint);
    }
  });
});
