import assert from "node:assert/strict";
import { test } from "node:test";
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";

function recorder(answers = {}) {
  const calls = [];
  const invoke = async (command, args) => {
    calls.push([command, args]);
    const answer = answers[command];
    return typeof answer === "function" ? answer(args) : answer;
  };
  return { calls, invoke };
}

const binding = { datasetId: "local", datasetGeneration: 3, epoch: 1 };

test("the files binding sends the dataset binding with every command and reports recorded transactions", async () => {
  const { calls, invoke } = recorder({ load_session: null, save_session: true, import_files: 2, integrate_transactions: { uuids: [], changed: false } });
  let transactions = 0;
  const storage = createNativeFilesStorage({ invoke, domain });
  assert.deepEqual([storage.kind, storage.synchronizes, storage.remote], ["native-files", true, false]);
  const files = storage.files({ binding, current: () => true, onTransactions: () => (transactions += 1) });
  await files.load();
  assert.equal(await files.save({ a: 1 }, { a: 0 }), true);
  await files.importFiles([{ path: "profiles/x.json", contents: "{}" }]);
  await files.integrateTransactions([{ uuid: "t" }]);
  await files.archiveTransactions(["n"]);
  assert.deepEqual(calls, [
    ["load_session", { datasetId: "local", datasetGeneration: 3 }],
    ["save_session", { changes: { session: { a: 1 }, previous: { a: 0 }, notifications: [], measurements: [] }, datasetId: "local", datasetGeneration: 3 }],
    ["import_files", { files: [{ path: "profiles/x.json", contents: "{}" }], datasetId: "local", datasetGeneration: 3 }],
    ["integrate_transactions", { transactions: [{ uuid: "t" }], datasetId: "local", datasetGeneration: 3 }],
    ["archive_transactions", { names: ["n"], datasetId: "local", datasetGeneration: 3 }],
  ]);
  assert.equal(transactions, 2);
});

test("a binding that is no longer current refuses in the page with dataset_changed", async () => {
  const { calls, invoke } = recorder();
  const files = createNativeFilesStorage({ invoke, domain }).files({ binding, current: () => false });
  await assert.rejects(files.load(), (error) => error.message === "dataset_changed" && error.code === "dataset_changed");
  assert.deepEqual(calls, []);
});

test("the backend's commands and their arguments", async () => {
  const { calls, invoke } = recorder();
  const { backend } = createNativeFilesStorage({ invoke, domain });
  await backend.activate("acc", "existing", undefined, "token", undefined, undefined);
  await backend.activate("acc", "merge", [], "token", true, "ab");
  await backend.confirmSync("acc", 7);
  assert.deepEqual(calls, [
    ["activate_account_dataset", { accountId: "acc", mode: "existing" }],
    ["activate_account_dataset", { accountId: "acc", mode: "merge", remoteFiles: [], syncReady: true, syncRevision: "ab" }],
    ["confirm_dataset_sync", { accountId: "acc", datasetId: "acc", datasetGeneration: 7 }],
  ]);
});

test("open gives a session on the binding whose import reloads it for the state listener", async () => {
  let stored = { profiles: [] };
  const { calls, invoke } = recorder({
    load_session: () => structuredClone(stored),
    save_session: () => false,
    import_files: () => {
      stored = { profiles: [{ uuid: "5d3f0d0e-2b1c-4f6a-9e8d-7c6b5a493827", name: "Alice", sex: "F", heightCm: 165, age: 30 }] };
      return 1;
    },
    export_files: [{ path: "p", contents: "{}" }],
  });
  const states = [];
  const session = createNativeFilesStorage({ invoke, domain }).open({ binding, current: () => true, onState: (state) => states.push(state) });
  await session.load();
  assert.equal(await session.importFiles([]), 1);
  assert.deepEqual(states.at(-1).profiles.map((profile) => profile.name), ["Alice"]);
  assert.deepEqual(await session.exportFiles(), [{ path: "p", contents: "{}" }]);
  assert.equal(typeof session.integrateTransactions, "function");
  assert.ok(calls.every(([, args]) => args.datasetGeneration === 3));
});
