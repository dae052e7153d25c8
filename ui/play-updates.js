// The update banner above the toolbar and the dialog that offers an update, driven by the update flow.
import { invoke, isDesktopShell } from "./core.js";
import { translate } from "./i18n.js";
import { createPlayUpdateFlow, isPollingStatus } from "./play-update-flow.js";

/** The progress bar's maximum and value for a state: no value gives an indeterminate bar. */
export function progressOf(state) {
  const total = Number(state.total);
  const max = Number.isFinite(total) && total > 0 ? total : 1;
  if (!(total > 0)) return { max, value: null };
  // An answer without a usable byte count is at its start, not a broken bar.
  const bytes = Number(state.bytes);
  const done = Number.isFinite(bytes) ? bytes : 0;
  return { max, value: Math.min(Math.max(done, 0), max) };
}

/** Starts the update flow of the desktop shell; answers it, or nothing outside the shell. */
export function startPlayUpdates() {
  if (!isDesktopShell()) return undefined;
  const doc = document;
  const view = window;
  const banner = doc.getElementById("play-update");
  const dialog = doc.getElementById("play-update-dialog");
  if (!banner || !dialog) return undefined;
  const button = banner.querySelector(".link-button");
  const statusText = banner.querySelector('[role="status"]');
  const progress = banner.querySelector("progress");
  let deferredOffer = false;

  function showOffer() {
    if (doc.hidden || doc.querySelector("dialog[open]")) {
      deferredOffer = true;
      return;
    }
    deferredOffer = false;
    dialog.showModal();
    dialog.querySelector("[data-update-yes]")?.focus();
  }

  function render(state) {
    const { status } = state;
    if (status !== "available") {
      deferredOffer = false;
      if (dialog.open) dialog.close();
    }
    banner.hidden = status === "unavailable";
    button.textContent = translate(status === "downloaded" ? "playUpdateRestart" : "playUpdateAvailable");
    button.disabled = isPollingStatus(status);
    statusText.textContent = state.failed
      ? translate("playUpdateFailed")
      : status === "downloading"
        ? translate("playUpdateDownloading")
        : status === "installing"
          ? translate("playUpdateInstalling")
          : "";
    progress.hidden = status !== "downloading";
    if (status === "downloading") {
      const { max, value } = progressOf(state);
      progress.max = max;
      if (value === null) progress.removeAttribute("value");
      else progress.value = value;
    }
  }

  const flow = createPlayUpdateFlow({ invoke, render, offer: showOffer });

  button.addEventListener("click", () => flow.update());
  dialog.querySelector("[data-update-yes]")?.addEventListener("click", () => {
    dialog.close();
    flow.update();
  });
  dialog.querySelector("[data-update-no]")?.addEventListener("click", () => dialog.close());

  const returned = () => {
    if (doc.hidden) return;
    flow.refresh();
    if (deferredOffer) showOffer();
  };
  doc.addEventListener("visibilitychange", returned);
  view.addEventListener("focus", returned);
  view.addEventListener("online", returned);
  // Close events do not bubble: only the capture phase hears every dialog of the page.
  doc.addEventListener("close", (event) => {
    if (event.target?.localName === "dialog" && deferredOffer) showOffer();
  }, true);
  view.addEventListener("pagehide", () => flow.dispose(), { once: true });

  flow.start();
  return flow;
}
