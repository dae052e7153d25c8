// The page shell over a real session in memory: banners, pruning, data reloads and the dataset reset.
import assert from "node:assert/strict";
import { afterEach, beforeEach, describe, mock, test } from "node:test";

import { serialiseSpaced } from "../../ui/data-reload.js";
import { emptyViewState } from "../../ui/entry.js";
import { formatDateTime } from "../../ui/format.js";
import { memoryStorage, settle, startTestShell } from "./support/shell-dom.js";

const DAY = 24 * 60 * 60 * 1000;
const START = Date.parse("2025-03-10T09:00:00.000Z");

const spacedQueue = () => serialiseSpaced({ now: () => Date.now() });

async function advance(ms) {
  mock.timers.tick(ms);
  await settle();
}

beforeEach(() => mock.timers.enable({ apis: ["setTimeout", "Date"], now: START }));
afterEach(() => mock.timers.reset());

function bannerText(window) {
  const notices = window.document.getElementById("notices");
  return notices.classList.contains("is-open") ? notices.querySelector(".notification-summary")?.textContent : null;
}

describe("banners", () => {
  test("an information banner closes after 3 s, the next one shows 180 ms after the close began, an error stays", async () => {
    const { shell, window } = await startTestShell({ shellOptions: { serialise: spacedQueue() } });
    const notices = window.document.getElementById("notices");
    assert.ok(notices.hasAttribute("inert"));

    await shell.service.recordNotice({ type: "info", text: "uvo-i18n:zipExported", banner: true });
    await shell.service.recordNotice({ type: "info", text: "uvo-i18n:importCompleted", banner: true });
    await shell.service.recordNotice({ type: "error", text: "Le disque est plein.", banner: true });
    await settle();
    assert.equal(bannerText(window), "ZIP archive exported.");
    assert.ok(!notices.hasAttribute("inert"));

    await advance(2999);
    assert.equal(bannerText(window), "ZIP archive exported.");
    await advance(1);
    assert.equal(bannerText(window), null, "closing");
    assert.ok(notices.hasAttribute("inert"));
    await advance(179);
    assert.equal(notices.querySelector(".notification-summary")?.textContent, "ZIP archive exported.", "still leaving");
    await advance(1);
    assert.equal(bannerText(window), "Import complete.");

    await advance(3000);
    await advance(180);
    assert.equal(bannerText(window), "Le disque est plein.");
    assert.equal(notices.querySelector("article").getAttribute("role"), "alert");
    await advance(60_000);
    assert.equal(bannerText(window), "Le disque est plein.", "an error waits to be dismissed");

    notices.querySelector("[data-action=dismiss-banner]").click();
    await advance(180);
    assert.equal(notices.childElementCount, 0);
  });

  test("a dataset's first notifications and those of a synchronisation or an import are listed, not announced", async () => {
    const stored = {
      profiles: [],
      notifications: [{ id: "old", date: new Date(START - 1000).toISOString(), type: "error", text: "Ancienne erreur.", banner: true }],
    };
    const { shell, window } = await startTestShell({ storage: memoryStorage(stored) });
    await settle();
    assert.equal(bannerText(window), null);
    assert.equal(shell.state.viewState.notifications.length, 1);

    const arriving = (id) => ({
      ...shell.state.viewState,
      notifications: [...shell.state.viewState.notifications, { id, date: new Date(Date.now()).toISOString(), type: "error", text: id, banner: true }],
    });
    for (const source of ["sync", "import"]) {
      shell.applyState(arriving(`from ${source}`), { source });
      assert.equal(bannerText(window), null, source);
    }
    shell.applyState(arriving("from this page"));
    assert.equal(bannerText(window), "from this page");
  });

  test("an error that cannot be recorded still shows as a banner", async () => {
    const storage = memoryStorage();
    const { shell, window } = await startTestShell({ storage });
    storage.failSave.push(new Error("EACCES: permission denied"));
    shell.showError(new Error("Le fichier est verrouillé."));
    await settle();
    assert.equal(bannerText(window), "Le fichier est verrouillé.");
  });
});

describe("pruning of notifications", () => {
  const notifications = (count) =>
    Array.from({ length: count }, (_, i) => ({ id: `n${i}`, date: new Date(START - 8 * DAY + i * 1000).toISOString(), type: "info", text: "x" }));

  for (const [count, expected] of [
    [21, 1],
    [20, 0],
  ]) {
    test(`${count} notifications, the oldest 8 days old: ${expected ? "pruned 100 ms later" : "nothing scheduled"}`, async () => {
      let pruned = 0;
      const pruneNotifications = async () => {
        pruned += 1;
      };
      const { shell } = await startTestShell({ service: { pruneNotifications } });
      shell.applyState({ ...emptyViewState(), notifications: notifications(count) });
      await advance(99);
      assert.equal(pruned, 0);
      await advance(1);
      assert.equal(pruned, expected);
      await advance(30 * DAY);
      assert.equal(pruned, expected);
    });
  }
});

describe("data reload", () => {
  const alice = { uuid: "7b0c3f0e-2b1d-4c55-9c39-2b9fb1b8a001", name: "Alice", sex: "F", heightCm: 165, age: 40, createdAt: "2025-01-01T00:00:00.000Z" };
  const weighIn = {
    uuid: "7b0c3f0e-2b1d-4c55-9c39-2b9fb1b8a002",
    receivedAt: "2025-03-09T07:00:00.000Z",
    createdAt: "2025-03-09T07:00:00.000Z",
    profile: { uuid: alice.uuid, name: "Alice" },
    measures: { weight: 72.5, unit: "kg" },
  };
  const conflict = () => new Error("uvo-i18n:diagnostic.aFileHasBeenModifiedReload · measures/x.json");
  const notices = (state, key) => state.notifications.filter((entry) => entry.text === `uvo-i18n:${key}`);

  test("two conflicts and a click before the reload starts give one reload, one notice with the changes and one full pass", async () => {
    const storage = memoryStorage({ profiles: [alice] });
    const { shell, window, calls } = await startTestShell({ storage, shellOptions: { serialise: spacedQueue() } });
    const loadsBefore = storage.loads;
    storage.disk = { ...storage.disk, measurements: [weighIn] };

    shell.showError(conflict());
    shell.showError(conflict());
    window.document.getElementById("reload-data").click();
    await advance(0);

    assert.equal(storage.loads - loadsBefore, 1);
    const state = shell.state.viewState;
    const automatic = notices(state, "dataReloadedAutomatically");
    assert.equal(automatic.length, 1);
    assert.equal(notices(state, "dataReloadedManually").length, 0);
    assert.deepEqual(automatic[0].reloadFiles, [`Weigh-in · Alice · 72.5 kg · ${formatDateTime(weighIn.receivedAt).replace(/\s+/g, " ")}`]);
    assert.equal(calls.fullSyncs, 1);
    assert.equal(state.measurements.length, 1);
  });

  test("a reload that meets a moved generation reopens the dataset once, says so, and later saves go through", async () => {
    const storage = memoryStorage({ profiles: [alice] });
    const { shell, window, calls } = await startTestShell({ storage, shellOptions: { serialise: spacedQueue() } });
    storage.failSave.push("dataset_changed");
    storage.failLoad.push("dataset_changed");

    window.document.getElementById("theme-toggle").click();
    await advance(0);
    await advance(1000);
    await advance(0);

    assert.equal(calls.reopens, 1);
    const automatic = notices(shell.state.viewState, "dataReloadedAutomatically");
    assert.equal(automatic.length, 1);
    assert.equal(shell.state.viewState.notifications.filter((entry) => entry.type === "error").length, 0);

    await shell.service.setTheme(null, "dark");
    assert.equal(storage.disk.anonymousPreferences?.theme ?? storage.disk.profilePreferences?.Alice?.theme, "dark");
  });

  test("a reload that fails again is an error notice and starts no further reload", async () => {
    const storage = memoryStorage({ profiles: [alice] });
    const { shell, window, calls } = await startTestShell({ storage, shellOptions: { serialise: spacedQueue() } });
    storage.failLoad.push(conflict());
    shell.showError(conflict());
    await advance(0);
    await advance(5000);
    assert.equal(calls.reopens, 0);
    const errors = shell.state.viewState.notifications.filter((entry) => entry.type === "error");
    assert.equal(errors.length, 1);
    assert.match(bannerText(window), /^A file has been modified/);
  });
});

describe("dataset reset", () => {
  test("drops the page's state but keeps the last Bluetooth status, which the listener does not repeat", async () => {
    const { shell, window, callbacks } = await startTestShell();
    const status = window.document.getElementById("status");
    callbacks.onStatus("Bluetooth adapter off", true, "uvo-i18n:diagnostic.noBluetoothAdapter");
    shell.state.rawFrames.push("[x] line");
    shell.state.openNotificationId = "n1";
    const epoch = shell.state.pageEpoch;

    window.dispatchEvent(new window.CustomEvent("uvo:dataset-reset", { detail: { datasetId: "local", epoch: 2 } }));

    assert.equal(shell.state.pageEpoch, epoch + 1);
    assert.deepEqual(shell.state.rawFrames, []);
    assert.equal(shell.state.openNotificationId, null);
    assert.equal(status.textContent.trim(), "Bluetooth unavailable");
    assert.ok(status.classList.contains("unavailable"));
    assert.equal(status.getAttribute("aria-controls"), "bluetooth-error-dialog");
    assert.equal(window.document.getElementById("retry-bluetooth").hidden, false);
  });
});

describe("the Bluetooth status line", () => {
  // What the service passes on for each status the listener announces.
  const statuses = {
    starting: ["Starting Bluetooth listening…", false, "uvo-i18n:diagnostic.startingBluetoothListening"],
    active: ["Active Bluetooth listening", false, "uvo-i18n:diagnostic.activeBluetoothListening"],
    noAdapter: ["Bluetooth unavailable · No adapter", true, "uvo-i18n:bluetoothUnavailable · uvo-i18n:bluetoothNoAdapter"],
    lost: ["Bluetooth unavailable · Adapter lost", true, "uvo-i18n:bluetoothUnavailable · uvo-i18n:diagnostic.bluetoothAdapterIsNoLongerAvailable"],
  };

  // Each case starts from a failed listener; `steps` are statuses or pauses (ms), in order.
  for (const [why, steps, expected] of [
    ["a retry that fails the same way changes nothing", ["starting", "noAdapter", 4000, "starting", "noAdapter"], { detail: "noAdapter", mutations: 0 }],
    ["a retry that starts listening shows it at once", ["starting", "active"], { detail: "active", mutations: 1 }],
    ["a retry that fails otherwise is the new failure at once", ["starting", "lost"], { detail: "lost", mutations: 0 }],
    ["a retry just begun shows nothing yet", ["starting", 999], { detail: "noAdapter", mutations: 0 }],
    ["a retry still starting after a second says so", ["starting", 1000], { detail: "starting", mutations: 1 }],
  ]) {
    test(why, async () => {
      const { shell, window, callbacks } = await startTestShell();
      callbacks.onStatus(...statuses.noAdapter);
      const changed = [];
      const observer = new window.MutationObserver((records) => changed.push(...records));
      for (const id of ["status", "retry-bluetooth"]) {
        observer.observe(window.document.getElementById(id), { attributes: true, childList: true, characterData: true, subtree: true });
      }
      for (const step of steps) {
        if (typeof step === "number") mock.timers.tick(step);
        else callbacks.onStatus(...statuses[step]);
      }
      await settle();
      observer.disconnect();
      assert.equal(shell.status.detail, statuses[expected.detail][2]);
      const status = window.document.getElementById("status");
      const error = statuses[expected.detail][1];
      assert.equal(status.textContent.trim(), error ? "Bluetooth unavailable" : statuses[expected.detail][0]);
      assert.equal(status.classList.contains("unavailable"), error);
      assert.equal(window.document.getElementById("retry-bluetooth").hidden, !error);
      // One change of state is one batch of writes; none at all when nothing visible changed.
      assert.equal(changed.length > 0 ? 1 : 0, expected.mutations, `${changed.length} mutations`);
    });
  }
});

describe("routes, the profile selector and a weigh-in that arrives", () => {
  const profile = (n) => ({ uuid: `7b0c3f0e-2b1d-4c55-9c39-2b9fb1b8b00${n}`, name: `P${n}`, sex: "F", heightCm: 165, age: 40 });

  test("unknown and empty hashes show the measurements page; a device hash focuses its article when it exists", async () => {
    const device = { uuid: "7b0c3f0e-2b1d-4c55-9c39-2b9fb1b8c001", name: "Balance", registeredAt: "2025-01-01T00:00:00.000Z", bluetooth: { address: "A4:C1:38:12:AB:34" } };
    for (const [hash, page, focused] of [
      ["", "measurements", null],
      ["#nowhere/123", "measurements", null],
      [`#devices/${device.uuid}`, "devices", `devices/${device.uuid}`],
      ["#devices/7b0c3f0e-0000-4c55-9c39-2b9fb1b8c001", "devices", null],
    ]) {
      const { shell, window } = await startTestShell({ storage: memoryStorage({ devices: [device] }), hash });
      shell.onHashChange();
      assert.equal(shell.currentPage(), page, hash);
      assert.equal(window.document.activeElement?.id || null, focused, hash);
      const current = window.document.querySelector("#navigation [aria-current=page]")?.getAttribute("data-page") ?? null;
      assert.equal(current, page, hash);
    }
  });

  test("one profile shows its name, two show the selector", async () => {
    for (const [profiles, selectShown, nameShown] of [
      [[profile(1)], false, true],
      [[profile(1), profile(2)], true, false],
    ]) {
      const { window } = await startTestShell({ storage: memoryStorage({ profiles }) });
      const $ = (id) => window.document.getElementById(id);
      assert.equal(!$("profile").hidden, selectShown);
      assert.equal(!$("profile-name").hidden, nameShown);
      if (nameShown) assert.equal($("profile-name").textContent, "P1");
      assert.equal($("profile-icon").getAttribute("aria-label"), nameShown ? "Edit profile P1" : "Open profiles");
    }
  });

  test("received lines: the last 50 that are not PAYLOAD lines, newest first, shown as text", async () => {
    const { shell, window } = await startTestShell();
    const frames = window.document.createElement("details");
    frames.open = true;
    frames.innerHTML = '<pre id="raw-frames"></pre>';
    window.document.getElementById("view-content").append(frames);
    for (let i = 0; i < 60; i += 1) shell.receiveLine(`A4C13812AB34 -71 181B 0${i} Advertisement <b>x</b>`);
    shell.receiveLine("PAYLOAD A4C13812AB34 -71 Manufacturer 0157");
    assert.equal(shell.state.rawFrames.length, 50);
    assert.match(shell.state.rawFrames[0], /^\[.+\] A4C13812AB34 -71 181B 059 Advertisement <b>x<\/b>$/);
    const pre = window.document.getElementById("raw-frames");
    assert.equal(pre.querySelector("b"), null);
    assert.equal(pre.textContent.split("\n").length, 50);
  });
});

describe("deleting a weigh-in", () => {
  test("removes the one whose details are open, never another of the same uuid", async () => {
    // Two weigh-ins with one uuid: a dataset may hold such a pair from files copied by hand.
    const uuid = "5d6f0e2a-8c41-4b7e-9a3d-2f1e0c9b8a70";
    const owner = { uuid: "7b0c3f0e-2b1d-4c55-9c39-2b9fb1b8b001", name: "Alice", sex: "F", heightCm: 165, age: 40 };
    const at = (receivedAt, weight) => ({ uuid, receivedAt, createdAt: receivedAt, profile: { uuid: owner.uuid, name: "Alice" }, measures: { weight, unit: "kg" } });
    const original = at("2025-03-01T07:00:00.000Z", 73);
    const storage = memoryStorage({ profiles: [owner], selectedProfile: "Alice", measurements: [original, at("2025-03-05T07:00:00.000Z", 99)] });
    const { shell, window } = await startTestShell({ storage });
    // The uuid alone cannot tell them apart.
    await assert.rejects(shell.service.deleteMeasurement({ uuid }), { message: "Pesée introuvable." });
    const $ = (selector) => window.document.querySelector(selector);
    const row = [...window.document.querySelectorAll("#view-content tbody tr[data-action=reading]")].find((tr) => tr.textContent.includes("99"));
    row.querySelector(".reading-date").click();
    await settle();
    assert.ok($("#view-content .measurement-details"));
    // Another state while the details are open: the page finds their weigh-in again in it.
    await shell.service.recordNotice({ type: "info", text: "uvo-i18n:zipExported" });
    await settle();
    $("#delete-measurement-button").click();
    await settle();
    $('#editor button[type="submit"]').click();
    await settle();
    assert.deepEqual(storage.disk.measurements, [original]);
  });
});
