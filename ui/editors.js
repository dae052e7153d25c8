// Stand-in until the editors land: the confirmation dialog only, so deletions can be confirmed.
import { escapeHtml, translate } from "./format.js";

export function createEditors(dialog, view, actions, onToggle = () => {}, onDataChanged = () => false, epoch = () => 0) {
  let viewOpen = false;

  function confirmDeletion(title, text, submit) {
    const opened = epoch();
    dialog.innerHTML =
      `<h2 id="dialog-title">${escapeHtml(title)}</h2><form method="dialog" id="modal-editor-form" class="editor-form"><p>${escapeHtml(text)}</p>` +
      `<p class="notice error" role="alert" hidden></p></form><div class="actions">` +
      `<button class="button" type="button" data-action="close-editor">${escapeHtml(translate("cancel"))}</button>` +
      `<button class="button primary" type="submit" form="modal-editor-form">${escapeHtml(translate("delete"))}</button></div>`;
    const form = dialog.querySelector("form");
    const alert = form.querySelector("[role=alert]");
    dialog.querySelector("[data-action=close-editor]").addEventListener("click", () => dialog.close());
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (epoch() !== opened) return;
      try {
        await submit();
        if (epoch() === opened) dialog.close();
      } catch (error) {
        if (epoch() !== opened) return;
        alert.textContent = onDataChanged(error) ? translate("saveInterruptedByDataChange") : String(error?.message ?? error);
        alert.hidden = false;
      }
    });
    dialog.showModal?.();
  }

  return {
    confirmDeletion,
    get viewOpen() {
      return viewOpen;
    },
    closeView() {
      if (!viewOpen) return;
      viewOpen = false;
      view.hidden = true;
      view.replaceChildren();
      actions.hidden = true;
      actions.replaceChildren();
      onToggle(false);
    },
    reset() {
      if (dialog.open) dialog.close();
      dialog.replaceChildren();
      view.replaceChildren();
      view.hidden = true;
      actions.replaceChildren();
      actions.hidden = true;
      viewOpen = false;
    },
  };
}
