// Entry module: installs the crash reporter before anything else of the page runs, starts the pump of
// the native side's reports when a command bridge is there, then loads the boot module.
import "./styles.css";
import settings from "./build-settings.js";
import { installCrashReporter } from "./crash-reporter.js";
import { diagnosticsContext } from "./diagnostics-context.js";

const pumpIntervalMs = 60_000;

export const buildMetadata = Object.freeze({
  version: settings.version,
  build: settings.build,
  // The names a page frame may carry; the first that fits a script file wins.
  modules: Object.freeze([
    "account-data-dialog",
    "account",
    "bluetooth-watch",
    "bootstrap",
    "crash-reporter",
    "data-reload",
    "dataset-controller",
    "diagnostics-context",
    "editors",
    "entry",
    "format",
    "i18n",
    "legacy-import",
    "main",
    "management-view",
    "measurement-charts",
    "measurements-view",
    "notifications-view",
    "play-update-flow",
    "play-updates",
    "preferences",
    "pwa-install",
    "service",
    "startup-installer",
    "transaction-sync",
    "view-presets",
    "web-session",
    "index",
    "adapters",
    "browser-storage",
    "preview-storage",
    "snapshot-files",
  ]),
  // The account client's address, so the diagnostics find its stored session under the same key.
  endpoint: String(settings.accountServerOrigin ?? "").replace(/\/+$/, ""),
  enabled: true,
});

// The desktop shell's bridge, or the devserver's (its address carries the bridge token).
function commandBridgePresent() {
  if (window.__uvoBridge !== undefined) return true;
  try {
    return new URLSearchParams(window.location.search).has("token");
  } catch {
    return false;
  }
}

/** Hands the native side's crash reports to the page's queue and acknowledges what it took or dropped. */
function pumpBackendCrashReports(reporter, invoke) {
  const context = () => diagnosticsContext(window, buildMetadata.endpoint);
  const configure = async () => {
    const { enabled, accountId } = context();
    await invoke("configure_crash_reporting", { allowed: enabled, accountId: accountId ?? null });
  };
  const reconfigure = () => {
    configure().catch(() => {});
  };
  window.addEventListener("uvo:diagnostics", reconfigure);
  window.addEventListener("storage", reconfigure);

  let running = false;
  async function run() {
    if (running) return;
    running = true;
    try {
      await configure();
      const pending = await invoke("pending_crash_reports");
      const ids = [];
      const { enabled, accountId } = context();
      for (const element of Array.isArray(pending) ? pending : []) {
        const { id, report } = element;
        const linkedTo = element.account_id ?? null;
        if (!enabled) {
          ids.push(id);
        } else if (linkedTo !== null && linkedTo !== accountId) {
          // Recorded under another account, or under one while nobody is signed in now.
          ids.push(id);
        } else if (reporter.capture(report, linkedTo)) {
          ids.push(id);
        }
      }
      if (ids.length > 0) await invoke("acknowledge_crash_reports", { ids });
    } catch {
      // what was not acknowledged is offered again by the next run
    } finally {
      running = false;
    }
  }
  run();
  window.setInterval(run, pumpIntervalMs);
}

const installed = installCrashReporter(window, buildMetadata);

if (buildMetadata.enabled && commandBridgePresent()) {
  import("./core.js").then(
    ({ invoke }) => pumpBackendCrashReports(installed.reporter, invoke),
    () => {},
  );
}

// The boot module settles once the main module has loaded; the page stays as far as it got.
import("./bootstrap.js").catch((error) => {
  installed.capture("startup", error);
  console.error(error);
});
