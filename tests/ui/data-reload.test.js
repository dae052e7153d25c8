import assert from "node:assert/strict";
import { test } from "node:test";

import { isDataChangedError } from "../../ui/data-reload.js";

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
