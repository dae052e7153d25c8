// The dataset controller: the activation mode of a sign-in, the server's dataset checked before use,
// bindings and epochs, transitions, invalidation and the revision still to be confirmed.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { createNativeFilesStorage } from "../../ui/adapters.js";
import { createDatasetController } from "../../ui/dataset-controller.js";
import * as domain from "../../ui/domain/session.js";
import { deferred } from "./support/dom.js";

const accountId = "3f0c6a52-8d1e-4b7a-9c2d-5e6f7a8b9c0d";
const revision = "a".repeat(64);
const file = { path: "measures/ann/2024-01-01T08-00-00.000Z.json", contents: "{}\n" };
const withData = { count: 5, from: "2024-01-01T08:00:00.000Z", to: "2024-02-01T08:00:00.000Z", hasData: true };
const empty = { count: 0, from: null, to: null, hasData: false };
const localContext = { datasetId: "local", datasetGeneration: 1, locked: false, accountModeEnabled: false };

// A backend that records its calls; `prepared` is what prepare_account_dataset answers.
function setUp({ prepared = {}, server, choice = "merge", context = localContext, change } = {}) {
  const calls = [];
  const reads = [];
  const choices = [];
  const announced = [];
  const applied = [];
  const backend = {
    context: async () => (calls.push(["context"]), structuredClone(context)),
    prepare: async (id) => (calls.push(["prepare", id]), { ...localContext, accountExists: false, localSummary: empty, accountSummary: empty, syncReady: false, ...prepared }),
    activate: async (...args) => {
      calls.push(["activate", ...args]);
      return { datasetId: accountId, datasetGeneration: 2, locked: false, activeAccountId: accountId, accountModeEnabled: true, syncReady: args[4] === true };
    },
    confirmSync: async (...args) => calls.push(["confirmSync", ...args]),
    logout: async () => (calls.push(["logout"]), { ...localContext, datasetGeneration: 3 }),
  };
  const controller = createDatasetController({
    backend,
    readRemote: async (token) => {
      reads.push(token);
      return typeof server === "function" ? server() : { accountId, files: [], summary: empty, revision, ...server };
    },
    chooseData: async (local, remote) => (choices.push({ local, remote }), typeof choice === "function" ? choice() : choice),
    change: change ?? (async (next, detail, epoch) => applied.push({ next, detail, epoch })),
    access: (state) => announced.push(state),
  });
  const activation = () => calls.find(([name]) => name === "activate");
  return { controller, backend, calls, reads, choices, announced, applied, activation };
}

describe("sign-in mode", () => {
  // device: what this device holds for the account (its dataset, else the local one).
  const rows = [
    ["account dataset here, sync-ready", { accountExists: true, syncReady: true }, undefined, {}, ["existing", false, false]],
    ["no account dataset, sync-ready", { syncReady: true }, undefined, {}, ["attach", false, false]],
    ["account dataset here, both have data: the user merges", { accountExists: true, accountSummary: withData }, { summary: withData, files: [file] }, {}, ["merge", true, true]],
    ["account dataset here, both have data: the user takes the account's", { accountExists: true, accountSummary: withData }, { summary: withData, files: [file] }, { choice: "remote" }, ["remote", true, true]],
    ["local data and account data: the user merges", { localSummary: withData }, { summary: withData, files: [file] }, {}, ["merge", true, true]],
    ["only the server has data, account dataset here", { accountExists: true }, { summary: withData, files: [file] }, {}, ["remote", true, false]],
    ["only the server has data, none here", {}, { summary: withData, files: [file] }, {}, ["remote", true, false]],
    ["account dataset here, server without data", { accountExists: true, accountSummary: withData }, { files: [file] }, {}, ["existing", false, false]],
    ["none here, server without data but with files", { localSummary: withData }, { files: [file] }, {}, ["merge", true, false]],
    ["none here, server without data or files", { localSummary: withData }, {}, {}, ["attach", false, false]],
    ["a count without hasData counts", { localSummary: { count: 3 } }, { summary: { count: 2 }, files: [file] }, {}, ["merge", true, true]],
    ["forced review of a sync-ready dataset asks again", { accountExists: true, syncReady: true, accountSummary: withData }, { summary: withData, files: [file] }, { forceReview: true, choice: "remote" }, ["remote", true, true]],
    // repair
    ["repair, both have data", { accountExists: true, syncReady: true, accountSummary: withData }, { summary: withData, files: [file] }, { repair: true }, ["merge", true, false]],
    ["repair, only the server has data", { accountExists: true, syncReady: true }, { summary: withData, files: [file] }, { repair: true }, ["merge", true, false]],
    ["repair, server without data", { accountExists: true, syncReady: true, accountSummary: withData }, {}, { repair: true }, ["merge", true, false]],
    ["repair, none here, server without data but with files", {}, { files: [file] }, { repair: true }, ["merge", true, false]],
    ["repair, none here, nothing anywhere", {}, {}, { repair: true }, ["attach", false, false]],
  ];

  test("the activation follows the mode table", async () => {
    for (const [name, prepared, server, { choice = "merge", ...options }, [mode, sendsFiles, asked]] of rows) {
      const env = setUp({ prepared, server, choice });
      await env.controller.initialize();
      assert.equal(await env.controller.signIn({ accountId }, "tok", options), true, name);
      const read = server !== undefined;
      assert.deepEqual(env.reads, read ? ["tok"] : [], name);
      assert.equal(env.choices.length > 0, asked, name);
      // The token never reaches the native side's arguments; activate gets it only as its fourth member.
      assert.deepEqual(
        env.activation(),
        ["activate", accountId, mode, sendsFiles ? (server.files ?? []) : undefined, "tok", read ? true : undefined, read ? revision : undefined],
        name,
      );
    }
  });

  test("the choice is given this device's summary and the account's", async () => {
    const mine = { count: 7, from: null, to: null, hasData: true };
    const env = setUp({ prepared: { accountExists: true, accountSummary: mine, localSummary: empty }, server: { summary: withData, files: [file] } });
    await env.controller.initialize();
    await env.controller.signIn({ accountId }, "tok");
    assert.deepEqual(env.choices, [{ local: mine, remote: withData }]);
  });
});

describe("sign-in guards", () => {
  test("an account id that is not a UUID is refused before anything is sent; upper case is the native side's call", async () => {
    for (const bad of [undefined, "", "3f0c6a52-8d1e-4b7a-9c2d", `${accountId}x`, 42]) {
      const env = setUp({ prepared: { syncReady: true } });
      await env.controller.initialize();
      await assert.rejects(env.controller.signIn({ accountId: bad }, "tok"), { message: "invalid_account_id", code: "invalid_account_id" });
      assert.deepEqual(env.calls, [["context"]]);
    }
    const env = setUp({ prepared: { syncReady: true } });
    await env.controller.initialize();
    await env.controller.signIn({ accountId: accountId.toUpperCase() }, "tok");
    assert.deepEqual(env.calls[1], ["prepare", accountId.toUpperCase()]);
  });

  test("a server dataset that cannot be used is invalid_dataset, and nothing is activated", async () => {
    const table = [
      ["another account", { accountId: "00000000-0000-4000-8000-000000000000" }],
      ["files not a list", { files: { path: "a", contents: "" } }],
      ["a file without text contents", { files: [{ path: "profiles/a.json", contents: {} }] }],
      ["a file without a path", { files: [{ contents: "{}" }] }],
      ["a summary that is a text", { summary: "5 weigh-ins" }],
      ["a null summary", { summary: null }],
      ["a summary that is a list", { summary: [5] }],
      ["no dataset at all", null],
    ];
    for (const [name, server] of table) {
      const env = setUp({ server: server === null ? () => null : server });
      await env.controller.initialize();
      await assert.rejects(env.controller.signIn({ accountId }, "tok"), { code: "invalid_dataset" }, name);
      assert.equal(env.activation(), undefined, name);
      assert.equal(env.controller.locked, false, name);
      assert.equal(env.announced.at(-1).pending, false, name);
    }
  });

  test("a cancelled choice activates nothing; a second sign-in meanwhile is a transition error", async () => {
    const asked = deferred();
    let answer = deferred();
    const env = setUp({
      prepared: { localSummary: withData },
      server: { summary: withData, files: [file] },
      choice: () => (asked.resolve(), answer.promise),
    });
    await env.controller.initialize();
    const first = env.controller.signIn({ accountId }, "tok");
    await asked.promise;
    assert.equal(env.controller.locked, true);
    await assert.rejects(env.controller.signIn({ accountId }, "tok"), { code: "dataset_transition" });
    await assert.rejects(env.controller.signOut(), { code: "dataset_transition" });
    answer.resolve(null);
    assert.equal(await first, false);
    assert.equal(env.activation(), undefined);
    assert.equal(env.controller.context.datasetId, "local");
    assert.equal(env.controller.locked, false);

    answer = deferred();
    answer.resolve("merge");
    assert.equal(await env.controller.signIn({ accountId }, "tok"), true);
    assert.equal(env.choices.length, 2);
  });

  test("an invalidation gives the sign-in up after its next step, or leaves it stale once activated", async () => {
    const preparing = deferred();
    const env = setUp({ prepared: { syncReady: true } });
    await env.controller.initialize();
    const prepare = env.backend.prepare;
    env.backend.prepare = async (id) => {
      await preparing.promise;
      return prepare(id);
    };
    const running = env.controller.signIn({ accountId }, "tok");
    env.controller.invalidate();
    const idle = env.controller.waitIdle();
    preparing.resolve();
    assert.equal(await running, false);
    await idle;
    assert.equal(env.activation(), undefined);
    assert.equal(env.controller.locked, true);
    await env.controller.refresh();
    assert.equal(env.controller.locked, false);

    // Invalidated while the new dataset is being applied: the sign-in answers false and stays stale.
    let late;
    const applying = setUp({
      prepared: { syncReady: true },
      change: async (next) => {
        if (next.datasetId === accountId) late();
      },
    });
    late = () => applying.controller.invalidate();
    await applying.controller.initialize();
    assert.equal(await applying.controller.signIn({ accountId }, "tok"), false);
    assert.ok(applying.activation());
    assert.equal(applying.controller.locked, true);
  });
});

describe("bindings and transitions", () => {
  test("a binding is current for its epoch only; an older one refuses in the page after a sign-out", async () => {
    const sent = [];
    const storage = createNativeFilesStorage({ invoke: async (command) => (sent.push(command), null), domain });
    const env = setUp({ prepared: { syncReady: true } });
    assert.throws(() => env.controller.capture(), { code: "dataset_locked", message: "dataset_locked" });
    await env.controller.initialize();
    const local = env.controller.capture();
    assert.deepEqual(local, { datasetId: "local", datasetGeneration: 1, epoch: 1 });
    assert.equal(env.controller.isCurrent(local), true);
    const files = storage.files({ binding: local, current: () => env.controller.isCurrent(local) });

    await env.controller.signIn({ accountId }, "tok");
    assert.equal(env.controller.isCurrent(local), false);
    const account = env.controller.capture();
    assert.deepEqual(account, { datasetId: accountId, datasetGeneration: 2, epoch: 2 });
    assert.deepEqual(env.applied.at(-1).detail, { info: { accountId }, token: "tok", repair: false });

    await env.controller.signOut();
    assert.deepEqual(env.calls.at(-1), ["logout"]);
    assert.equal(env.controller.isCurrent(account), false);
    assert.equal(env.applied.at(-1).detail, undefined);
    await assert.rejects(files.load(), { code: "dataset_changed" });
    assert.deepEqual(sent, []);
  });

  test("a failed application leaves the controller locked until one succeeds", async () => {
    let fail = true;
    const env = setUp({
      change: async () => {
        if (fail) throw new Error("Invalid dataset generation.");
      },
    });
    await assert.rejects(env.controller.initialize(), { message: "Invalid dataset generation." });
    assert.equal(env.controller.locked, true);
    assert.throws(() => env.controller.capture(), { code: "dataset_locked" });
    fail = false;
    await env.controller.refresh();
    assert.equal(env.controller.locked, false);
  });

  test("announcements: pending through a transition, repaired only when a repairing sign-in ends", async () => {
    const env = setUp({
      context: { ...localContext, datasetId: accountId, activeAccountId: accountId, syncReady: true, accountModeEnabled: true },
      prepared: { accountExists: true, syncReady: true },
    });
    await env.controller.initialize();
    await env.controller.signIn({ accountId }, "tok", { repair: true });
    await env.controller.refresh();
    const view = ({ locked, pending, repairing, repaired }) => [locked, pending, repairing, repaired];
    assert.deepEqual(env.announced.map(view), [
      [false, false, false, false],
      [true, true, true, false],
      [false, false, false, true],
      [true, true, false, false],
      [false, false, false, false],
    ]);
    assert.equal(env.applied.at(-2).detail.repair, true);
    env.controller.invalidate();
    assert.deepEqual(env.announced.at(-1), { locked: true, hosted: false, pending: true, repairing: false });
  });
});

describe("revision", () => {
  test("it follows the context and the server, and is confirmed only while pending and current", async () => {
    const env = setUp({ context: { ...localContext, syncRevision: "b".repeat(64) }, prepared: { syncReady: false }, server: {} });
    await env.controller.initialize();
    assert.equal(env.controller.revision, "b".repeat(64));

    await env.controller.signIn({ accountId }, "tok");
    assert.equal(env.controller.revision, revision);
    const stale = { ...env.controller.capture(), epoch: 0 };
    await env.controller.clearRevision(stale);
    assert.equal(env.calls.filter(([name]) => name === "confirmSync").length, 0);
    await env.controller.clearRevision(env.controller.capture());
    assert.deepEqual(env.calls.at(-1), ["confirmSync", accountId, 2]);
    assert.equal(env.controller.revision, undefined);
    assert.equal("syncRevision" in env.controller.context, false);

    const sends = env.calls.length;
    await env.controller.clearRevision();
    assert.equal(env.calls.length, sends);

    await env.controller.signIn({ accountId }, "tok", { forceReview: true });
    await env.controller.signOut();
    assert.equal(env.controller.revision, undefined);
  });
});
