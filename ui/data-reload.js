// Errors that say the page's data is stale and must be reloaded, rather than shown.
import { translate, translateMessage } from "./i18n.js";

/** The message keys that ask for a reload. */
const reloadKeys = Object.freeze([
  "diagnostic.aConfigurationHasBeenModifiedReload",
  "diagnostic.aFileAlreadyExistsReloadThe",
  "diagnostic.aFileHasBeenModifiedReload",
  "diagnostic.aFileHasChangedReloadThe",
  "diagnostic.theDataHasChangedReloadThe",
  "diagnostic.theNotificationHasChangedReloadThe",
  "diagnostic.weighInChanged",
]);

/**
 * True when the error (any value: commands reject with their text) asks for a reload. Matching the
 * translated text takes in the reload sentences and codes too, and a reload key with an appended
 * line stays an ordinary error.
 */
export function isDataChangedError(error) {
  const message = typeof error?.message === "string" ? error.message : String(error);
  if (error?.code === "dataset_changed" || message === "dataset_changed") return true;
  const shown = translateMessage(message);
  return reloadKeys.some((key) => translate(key) === shown);
}
