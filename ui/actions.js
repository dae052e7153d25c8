// The page's actions: the shell's own rows of the action table (notifications), the one delegated
// click listener that runs every `data-action` control, and the fixed controls of toolbar and sidebar.
import { translate } from "./format.js";
import { i18nMessage } from "./i18n.js";
import { openNotificationTarget } from "./management-actions.js";
import * as syncModule from "./transaction-sync.js";

const findNotification = (shell, id) => shell.state.viewState.notifications.find((entry) => entry?.id === id);

/** The shell's rows of the action table. */
export function shellActions(shell) {
  const dropBanner = (id) => {
    shell.state.bannerQueue = shell.state.bannerQueue.filter((entry) => entry.id !== id);
    if (shell.state.shownBanner?.id === id) shell.closeBanner();
  };
  return {
    async "open-notification"(id) {
      const notification = findNotification(shell, id);
      // The management screens open what belongs to them; the rest opens on the notifications page.
      if (!notification || (await openNotificationTarget(shell, notification))) return undefined;
      shell.state.openNotificationId = id;
      shell.render();
      shell.element("view-scroll").scrollTop = 0;
      shell.element("back-to-measurements").focus();
      return undefined;
    },
    "delete-notification"(id) {
      shell.editors.confirmDeletion(translate("deleteNotification"), translate("confirmDeleteNotification"), async () => {
        await shell.service.deleteNotification(id);
        dropBanner(id);
      });
    },
    "delete-all-notifications"() {
      shell.editors.confirmDeletion(translate("clearAllNotifications"), translate("confirmDeleteAllNotifications"), async () => {
        await shell.service.deleteAllNotifications();
        shell.state.bannerQueue = [];
        shell.closeBanner();
      });
    },
    async "restore-notification"(id) {
      const notification = findNotification(shell, id);
      await shell.service.restoreNotification(id);
      if (notification?.type === "device" && notification.record?.uuid) shell.navigate("devices", notification.record.uuid);
    },
  };
}

// A click made with the keyboard has no pointer position.
const pointerClick = (event) => event.detail > 0 || event.pointerType === "mouse" || event.pointerType === "touch" || event.pointerType === "pen";

function outside(dialog, event) {
  const box = dialog.getBoundingClientRect();
  return event.clientX < box.left || event.clientX > box.right || event.clientY < box.top || event.clientY > box.bottom;
}

/** Every dialog closes on a press and click on its backdrop, unless its `cancel` is refused. */
function installBackdropClose(dialog) {
  let pressed = false;
  dialog.addEventListener("pointerdown", (event) => {
    pressed = event.target === dialog && outside(dialog, event);
  });
  dialog.addEventListener("click", (event) => {
    const wasPressed = pressed;
    pressed = false;
    if (!wasPressed || event.target !== dialog || !pointerClick(event) || !outside(dialog, event)) return;
    const cancel = new dialog.ownerDocument.defaultView.Event("cancel", { cancelable: true });
    if (dialog.dispatchEvent(cancel)) dialog.close();
  });
}

/**
 * The page's listeners: the delegated click on `main`, the fixed controls, backdrops and Escape.
 * `hooks` gives the status click and the theme toggle, which live with the state they read.
 */
export function installPageListeners(shell, hooks = {}) {
  const { sync = syncModule } = hooks;
  const handlers = shell.handlers;
  const $ = shell.element;
  const document = $("view").ownerDocument;
  const run = (name, value, element) => {
    const handler = handlers[name];
    if (handler) return shell.runAction(() => handler(value, element));
    return undefined;
  };

  const main = document.querySelector("main");
  main.addEventListener("click", (event) => {
    const target = event.target;
    if (typeof target?.closest !== "function") return;
    // A click anywhere in a header cell that holds a split toggle counts as a click on the toggle.
    const control = target.closest("[data-action]") ?? target.closest("th")?.querySelector("[data-action=split-column]");
    if (!control || !main.contains(control) || control.closest("#notices")) return;
    const name = control.getAttribute("data-action");
    if (!Object.hasOwn(handlers, name)) return;
    event.preventDefault();
    run(name, control.hasAttribute("data-value") ? control.getAttribute("data-value") : undefined, control);
  });

  $("notices").addEventListener("click", () => shell.closeBanner());

  // Open panels are stored per profile; a panel that a render drew open is not a change.
  $("view").addEventListener(
    "toggle",
    (event) => {
      const panel = event.target;
      if (panel?.tagName !== "DETAILS") return;
      const raw = panel.matches('[data-expand="raw"]');
      if (panel.matches('[data-expand="columns"]')) shell.state.columnsOpen = panel.open;
      if (raw) shell.refreshRawFrames();
      const key = raw ? "raw" : panel.getAttribute("data-detail-section");
      const states = shell.state.panelStates;
      if (key === null || !states.has(key) || states.get(key) === panel.open) return;
      states.set(key, panel.open);
      const profile = shell.state.viewState.selectedProfile ?? null;
      shell.runAction(() => shell.service.setPanelOpen(profile, raw ? null : key, panel.open));
    },
    true,
  );

  for (const button of $("navigation").querySelectorAll("[data-page]")) {
    button.addEventListener("click", () => {
      const page = button.getAttribute("data-page");
      if (shell.editorOpen()) shell.editors?.closeView();
      if (page === "measurements" && shell.state.detailsRecord && shell.currentPage() === "measurements" && handlers["back-to-measurements"]) {
        run("back-to-measurements");
        return;
      }
      shell.navigate(page);
    });
  }

  $("profile-icon").addEventListener("click", () => {
    const profiles = shell.state.viewState.profiles;
    if (profiles.length >= 2) $("navigation").querySelector('[data-page="profiles"]')?.click();
    else if (profiles.length === 1) run("edit-profile", profiles[0]?.name);
    else if (!shell.editorOpen()) run("new-profile");
  });

  $("profile").addEventListener("change", (event) => {
    const value = event.target.value;
    if (shell.editorOpen()) shell.editors?.closeView();
    shell.state.detailsRecord = null;
    shell.state.newWeighInUuid = null;
    shell.runAction(() => shell.service.selectProfile(value || null)).finally(() => shell.render());
  });

  $("notifications-icon").addEventListener("click", () => {
    if (shell.editorOpen()) shell.editors?.closeView();
    shell.state.openNotificationId = null;
    if (shell.currentPage() === "notifications") shell.render();
    else shell.navigate("notifications");
  });

  $("back-to-measurements").addEventListener("click", () => {
    if (shell.currentPage() === "notifications") {
      shell.state.openNotificationId = null;
      shell.render();
    } else {
      run("back-to-measurements");
    }
  });

  $("delete-measurement-button").addEventListener("click", () => run("delete-measurement"));

  $("status").addEventListener("click", (event) => hooks.onStatusClick?.(event));
  $("retry-bluetooth").addEventListener("click", () => shell.runAction(() => shell.service.retryBluetooth()));
  $("theme-toggle").addEventListener("click", () => hooks.theme?.());
  $("reload-data").addEventListener("click", () => shell.requestReload(false));

  const importButton = $("import-data");
  const fileInput = $("import-files");
  const runImport = async (importer) => {
    const epoch = shell.state.pageEpoch;
    importButton.disabled = true;
    try {
      const answer = await shell.runAction(async () => {
        const imported = await importer();
        if (imported === undefined || imported === null || epoch !== shell.state.pageEpoch) return imported;
        await shell.service.recordNotice({ type: "info", text: i18nMessage("importCompleted"), banner: true });
        if (epoch === shell.state.pageEpoch) sync.requestFullSync?.();
        return imported;
      });
      return answer;
    } finally {
      if (epoch === shell.state.pageEpoch) importButton.disabled = false;
    }
  };
  shell.runImport = runImport;
  importButton.addEventListener("click", () => {
    if (shell.plugins) runImport(() => shell.service.pickLegacy());
    else fileInput.click();
  });
  fileInput.addEventListener("change", () => {
    const file = fileInput.files?.[0];
    if (!file) return;
    runImport(() => shell.service.importLegacy(file)).finally(() => {
      fileInput.value = "";
    });
  });

  const exportButton = $("export-data");
  exportButton.addEventListener("click", () => {
    const epoch = shell.state.pageEpoch;
    exportButton.disabled = true;
    shell
      .runAction(async () => {
        const written = await shell.service.exportData();
        if (written === true && epoch === shell.state.pageEpoch) {
          await shell.service.recordNotice({ type: "info", text: i18nMessage("zipExported"), banner: true });
        }
      })
      .finally(() => {
        if (epoch === shell.state.pageEpoch) exportButton.disabled = false;
      });
  });

  for (const dialog of document.querySelectorAll("dialog")) installBackdropClose(dialog);
  for (const button of document.querySelectorAll("#bluetooth-error-dialog [data-dialog-close]")) {
    button.addEventListener("click", () => $("bluetooth-error-dialog").close());
  }

  document.addEventListener("click", (event) => {
    for (const picker of document.querySelectorAll(".view-preset-picker[open]")) {
      if (!picker.contains(event.target)) picker.open = false;
    }
  });

  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || document.querySelector("dialog[open]")) return;
    if (shell.editorOpen()) {
      event.preventDefault();
      shell.editors?.closeView();
      return;
    }
    const picker = document.activeElement?.closest?.(".view-preset-picker[open]");
    if (picker) {
      event.preventDefault();
      picker.open = false;
      picker.querySelector("summary")?.focus();
    }
  });
}
