// Entry module: runs first, then loads the boot module.
import "./styles.css";
import settings from "./build-settings.js";

const buildRecord = Object.freeze({
  version: settings.version,
  build: settings.build,
  modules: ["index", "bootstrap", "main", "preferences", "diagnostics-context", "preload-helper", "core", "startup-installer"],
  endpoint: settings.accountServerOrigin,
  enabled: true,
});

window.uvoBuild = buildRecord;

// The page's crash reporter hooks in here, before anything else of the page runs (and pumps the
// native reports inside the desktop shell); until it exists these do nothing.
const installCrashReporter = () => {};
const capture = () => {};
const pumpBackendCrashReports = () => {};

installCrashReporter(buildRecord);
if (buildRecord.enabled) pumpBackendCrashReports();

// The boot module settles once the main module has loaded; the page stays as far as it got.
import("./bootstrap.js").catch((error) => {
  capture("startup", error);
  console.error(error);
});
