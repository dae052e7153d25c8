// The application service over fake native commands and events: routing of frame lines, statuses,
// the account reactions, imports and exports.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as domain from "../../ui/domain/session.js";
import { createAppService, exportFileName } from "../../ui/service.js";
import { loadMacManufacturer } from "../../ui/shared/mac-manufacturer.js";
import { writeZipSnapshot } from "../../ui/snapshot-files.js";
import { settle } from "./support/shell-dom.js";

const weighingLine = "A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=";
// The part of the prefix table that names the scale's owner, so its lines are taken at once.
await loadMacManufacturer("A4:C1:38:12:AB:34");

function fakeNative({ context = { datasetId: "local", datasetGeneration: 3, locked: false, accountModeEnabled: false }, session = null } = {}) {
  const calls = [];
  const handlers = {};
  const answers = {
    get_dataset_context: () => context,
    load_session: () => session,
    save_session: () => true,
    start_bluetooth: () => null,
    import_files: () => ({ imported: 1 }),
    export_files: () => [{ path: "profiles/p.json", contents: "{}" }],
  };
  return {
    calls,
    answers,
    emit: (event, payload) => handlers[event]?.(payload),
    invoke: async (command, args) => {
      calls.push({ command, args });
      const answer = answers[command];
      if (!answer) throw `unknown command ${command}`;
      return answer(args);
    },
    listen: async (event, handler) => {
      handlers[event] = handler;
      return () => {};
    },
  };
}

const noAccount = {
  setAccountHooks() {},
  showDatasetAccess() {},
  currentToken: () => undefined,
  storedAccountSession: () => null,
  accountInfo: () => null,
  currentAccountId: () => undefined,
  refreshAccount: async () => undefined,
  forgetAccountSession() {},
  accountRequest: async () => {
    throw new Error("no server");
  },
};

async function build({ native = fakeNative(), account = noAccount, options = {}, onDataChanged = () => false } = {}) {
  const seen = { states: [], statuses: [], frames: [], errors: [], syncs: 0 };
  const target = new EventTarget();
  const service = await createAppService(
    (state, meta) => seen.states.push({ state, meta }),
    (text, error = false, detail) => seen.statuses.push({ text, error, detail }),
    (line) => seen.frames.push(line),
    () => {},
    () => {
      seen.syncs += 1;
    },
    onDataChanged,
    (task) => task(),
    { invoke: native.invoke, listen: native.listen, account, target, onError: (error) => seen.errors.push(error), ...options },
  );
  return { service, seen, native, target };
}

describe("frame lines and statuses", () => {
  test("a line reaches the monitor and, unless it is a PAYLOAD line, the session; nothing while the installation is locked", async () => {
    const cases = [
      ["open dataset, weighing line", false, weighingLine, true, true],
      ["open dataset, PAYLOAD line", false, "PAYLOAD A4C13812AB34 -71 Manufacturer 0157 6 34AB1238C1A4 TUlCRlM=", true, false],
      ["locked installation", true, weighingLine, false, false],
    ];
    for (const [why, locked, line, monitored, ingested] of cases) {
      const native = fakeNative({ context: { datasetId: locked ? null : "local", datasetGeneration: 1, locked, accountModeEnabled: locked } });
      const { seen } = await build({ native });
      const states = seen.states.length;
      native.emit("ble-frame", line);
      await settle();
      assert.equal(seen.frames.includes(line), monitored, `${why}: monitor`);
      // A complete reading of an unknown scale becomes a pending weigh-in: a new state and a save.
      const sessionSaw = seen.states.length > states && native.calls.some((call) => call.command === "save_session");
      assert.equal(sessionSaw, ingested, `${why}: session`);
    }
  });

  test("statuses: only the three of a starting or running listener are not errors", async () => {
    const { seen, native } = await build();
    assert.deepEqual(seen.statuses[0], { text: "Starting Bluetooth…", error: false, detail: undefined });
    for (const [payload, error] of [
      ["uvo-i18n:bluetoothStarting", false],
      ["uvo-i18n:diagnostic.startingBluetoothListening", false],
      ["uvo-i18n:diagnostic.activeBluetoothListening", false],
      ["uvo-i18n:diagnostic.noBluetoothAdapter", true],
      ['<img src=x onerror="alert(1)">', true],
    ]) {
      native.emit("ble-status", payload);
      assert.deepEqual(seen.statuses.at(-1).error, error, payload);
      assert.equal(seen.statuses.at(-1).detail, payload);
    }
  });

  test("a failed start leaves the service usable and says why", async () => {
    const native = fakeNative();
    native.answers.start_bluetooth = () => {
      throw "No Bluetooth adapter.";
    };
    const { seen, service } = await build({ native });
    await settle();
    assert.deepEqual(seen.statuses.at(-1), { text: "Bluetooth unavailable · No Bluetooth adapter.", error: true, detail: "No Bluetooth adapter." });
    assert.equal(typeof (await service.load()), "object");
  });
});

describe("account reactions", () => {
  test("errors of the background resume and of the storage reaction go to the error display, not the Bluetooth line", async () => {
    const account = {
      ...noAccount,
      storedAccountSession: () => ({ email: "a@example.org", token: "t" }),
      refreshAccount: async () => {
        throw new Error("uvo-i18n:accountServerUnavailable");
      },
    };
    const { seen, target } = await build({ account });
    await settle();
    target.dispatchEvent(new CustomEvent("uvo:account", { detail: { reason: "storage" } }));
    await settle();
    assert.equal(seen.errors.length, 2);
    assert.ok(seen.errors.every((error) => error.message === "uvo-i18n:accountServerUnavailable"));
    assert.ok(seen.statuses.every((status) => !status.error));
  });

  test("a locked installation in account mode forgets the stored session before resuming it", async () => {
    let forgotten = 0;
    let refreshed = 0;
    let stored = { email: "a@example.org", token: "t" };
    const account = {
      ...noAccount,
      storedAccountSession: () => stored,
      forgetAccountSession: () => {
        forgotten += 1;
        stored = null;
      },
      refreshAccount: async () => {
        refreshed += 1;
      },
    };
    const native = fakeNative({ context: { datasetId: null, datasetGeneration: 1, locked: true, accountModeEnabled: true } });
    await build({ native, account });
    await settle();
    assert.equal(forgotten, 1);
    assert.equal(refreshed, 0);
  });
});

describe("a dataset transition", () => {
  test("while it holds the controller every operation fails as a rejected promise, never as a throw at the call", async () => {
    let hooks;
    const { service, seen } = await build({ account: { ...noAccount, setAccountHooks: (given) => (hooks = given) } });
    const names = Object.keys(domain.createSession({ storage: { load: async () => null, save: async () => true } })).filter(
      (name) => !["subscribe", "load", "reload", "refreshView"].includes(name),
    );
    assert.ok(names.includes("pruneNotifications"));
    service.controller.invalidate();
    for (const name of names) {
      let answer;
      assert.doesNotThrow(() => (answer = service[name]()), name);
      await assert.rejects(answer, { code: "dataset_locked" }, name);
    }
    // The blank session still answers the reads that a locked page makes.
    assert.ok(await service.refreshView());

    // An expired account session leaves the dataset as it is.
    await service.controller.refresh();
    const { epoch, context } = service.controller;
    const states = seen.states.length;
    await hooks.onExpired();
    assert.deepEqual([service.controller.epoch, service.controller.context, service.controller.locked, seen.states.length], [epoch, context, false, states]);
  });
});

describe("import and export", () => {
  const profileFile = (name) => ({ path: `profiles/${"0".repeat(8)}-0000-4000-8000-${"0".repeat(12)}.json`, contents: JSON.stringify({ name, sex: "F", heightCm: 165, age: 40 }) });

  test("an archive is checked before anything is sent, and its state arrives marked as an import", async () => {
    const { service, seen, native } = await build();
    const before = seen.states.length;
    const file = (files) => ({ arrayBuffer: async () => writeZipSnapshot(files).buffer });

    await assert.rejects(service.importLegacy(file([{ path: "profiles/profil-x.json", contents: "{ not json" }])));
    assert.equal(native.calls.filter((call) => call.command === "import_files").length, 0);

    assert.deepEqual(await service.importLegacy(file([profileFile("Alice")])), { imported: 1 });
    const sent = native.calls.filter((call) => call.command === "import_files");
    assert.equal(sent.length, 1);
    assert.equal(sent[0].args.datasetGeneration, 3);
    assert.equal(seen.states.at(-1).meta?.source, "import");
    assert.ok(seen.states.length > before);
    assert.equal(seen.syncs > 0, true, "a recorded import asks for a pass");
  });

  test("the export proposes the UTC date and writes the archive only when a path was chosen", async () => {
    // 00:30 on 1 February 2025 two hours east of UTC is still 31 January there.
    assert.equal(exportFileName(Date.parse("2025-02-01T00:30:00+02:00")), "uvo-data-2025-01-31.zip");
    const written = [];
    let chosen = null;
    const options = {
      now: () => Date.parse("2025-02-01T00:30:00+02:00"),
      saveDialog: async (dialog) => {
        written.push(dialog.defaultPath);
        return chosen;
      },
      writeFile: async (path, bytes) => written.push([path, bytes.length > 0]),
    };
    const { service } = await build({ options });
    assert.equal(await service.exportData(), false);
    chosen = "/tmp/out.zip";
    assert.equal(await service.exportData(), true);
    assert.deepEqual(written, ["uvo-data-2025-01-31.zip", "uvo-data-2025-01-31.zip", ["/tmp/out.zip", true]]);
  });
});
