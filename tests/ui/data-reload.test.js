import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { isDataChangedError, reloadDiff, serialiseSpaced } from "../../ui/data-reload.js";
import { formatDateTime } from "../../ui/format.js";

test("errors that ask for a reload are told apart from ordinary ones", () => {
  const withCode = Object.assign(new Error("Le jeu de données a changé"), { code: "dataset_changed" });
  const cases = [
    ["the code of a binding error", withCode, true],
    ["a rejection with the code", "dataset_changed", true],
    ["the dataset controller's code", new Error("dataset_transition"), true],
    ["a native reload key", "uvo-i18n:diagnostic.aFileHasBeenModifiedReload", true],
    ["each reload key", new Error("uvo-i18n:diagnostic.weighInChanged"), true],
    ["the key that nothing raises", "uvo-i18n:diagnostic.aFileHasChangedReloadThe", true],
    ["a reload key with a detail", "uvo-i18n:diagnostic.aConfigurationHasBeenModifiedReload · presets/x.json", true],
    ["a French reload sentence", new Error("La notification a changé. Recharge les données avant de réessayer."), true],
    ["a native sentence of the same key", "The active dataset changed.", true],
    [
      "a reload key with an appended line",
      "uvo-i18n:diagnostic.aFileHasBeenModifiedReload\nuvo-i18n:diagnostic.notificationLog · e1 · e2",
      false,
    ],
    ["another diagnostic key", "uvo-i18n:diagnostic.invalidLocalData", false],
    ["the lock code", new Error("dataset_locked"), false],
    ["an operating-system error", new Error("EACCES: permission denied"), false],
    ["nothing", undefined, false],
    ["a non-text message", { message: 42 }, false],
  ];
  for (const [why, error, expected] of cases) assert.equal(isDataChangedError(error), expected, why);
});

describe("the spaced serial queue", () => {
  test("three tasks given at once start one second after the previous one ended; a failure does not stop the queue", async () => {
    let clock = 0;
    const sleeps = [];
    const serialise = serialiseSpaced({
      now: () => clock,
      sleep: async (ms) => {
        sleeps.push(ms);
        clock += ms;
      },
    });
    const starts = [];
    const task = (ms, fail = false) => async () => {
      starts.push(clock);
      clock += ms;
      if (fail) throw new Error("refused");
      return ms;
    };
    const results = await Promise.allSettled([serialise(task(250, true)), serialise(task(100)), serialise(task(10))]);
    assert.deepEqual(starts, [0, 1250, 2350]);
    assert.deepEqual(sleeps, [1000, 1000]);
    assert.deepEqual(
      results.map((result) => result.status),
      ["rejected", "fulfilled", "fulfilled"],
    );
  });

  test("a wait with a fraction of a millisecond left sleeps a whole one", async () => {
    let clock = 0;
    const sleeps = [];
    const serialise = serialiseSpaced({ now: () => clock, sleep: async (ms) => sleeps.push(ms) && (clock += ms) });
    await serialise(async () => {
      clock = 0.4;
    });
    await serialise(async () => {});
    assert.deepEqual(sleeps, [1000]);
  });
});

describe("the lines of a reload", () => {
  const label = (notification) => ({ title: `title of ${notification.id}` });
  const profile = (name, extra = {}) => ({ uuid: `p-${name}`, name, ...extra });
  const weighIn = { uuid: "m1", receivedAt: "2025-03-09T07:00:00.000Z", profile: { name: "Alice" }, measures: { weight: 72.5, unit: "kg" } };
  const base = {
    profiles: [profile("Alice"), profile("Bob")],
    devices: [{ uuid: "d1", name: "Balance", bluetooth: { address: "A4:C1:38:12:AB:34" } }],
    measurements: [],
    notifications: [],
    viewPresets: { measurements: [], details: [] },
    profilePreferences: { Alice: { theme: "dark" } },
    selectedProfile: "Alice",
  };
  const when = (value) => formatDateTime(value).replace(/\s+/g, " ");

  const cases = [
    ["nothing changed, though every object is a copy", structuredClone(base), []],
    ["a weigh-in added", { ...base, measurements: [weighIn] }, [`Weigh-in · Alice · 72.5 kg · ${when(weighIn.receivedAt)}`]],
    ["a profile removed and one renamed, in the previous order", { ...base, profiles: [profile("Bob", { heightCm: 180 })] }, ["Profile · Alice", "Profile · Bob"]],
    [
      "a device without a name is named by its model, then its address",
      { ...base, devices: [{ uuid: "d1", bluetooth: { address: "A4:C1:38:12:AB:34", model: "" } }] },
      ["Device · A4:C1:38:12:AB:34"],
    ],
    [
      "a notification is named by its label in the next state",
      { ...base, notifications: [{ id: "n1", date: "2025-03-09T08:00:00.000Z" }] },
      [`Notification · title of n1 · ${when("2025-03-09T08:00:00.000Z")}`],
    ],
    ["a preset of the details layout", { ...base, viewPresets: { measurements: [], details: [{ id: "v1", name: "Mine" }] } }, ["View presets · Mine"]],
    ["one profile's preferences", { ...base, profilePreferences: { Alice: { theme: "light" } } }, ["Profile preferences · Alice"]],
    ["only the selected profile", { ...base, selectedProfile: "Bob" }, ["Global preferences"]],
    ["white space inside a name", { ...base, profiles: [profile("Alice"), { uuid: "p-Bob", name: "Bob\n\t  le  Bricoleur " }] }, ["Profile · Bob le Bricoleur"]],
    ["a name of 300 characters", { ...base, profiles: [profile("Alice"), { uuid: "p-Bob", name: "b".repeat(300) }] }, [`Profile · ${"b".repeat(170)}`]],
    // "Profile · " is 10 units: the astral letter would take units 179 and 180, so it goes whole.
    ["an astral letter across the cut", { ...base, profiles: [profile("Alice"), { uuid: "p-Bob", name: `${"b".repeat(169)}𝒜tail` }] }, [`Profile · ${"b".repeat(169)}`]],
  ];
  for (const [why, next, expected] of cases) {
    test(why, () => {
      const lines = reloadDiff(base, next, label);
      assert.deepEqual(lines, expected);
      for (const line of lines) assert.doesNotThrow(() => encodeURIComponent(line), "no lone surrogate");
    });
  }
});
