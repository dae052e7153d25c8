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

import("./bootstrap.js").catch((error) => {
  console.error(error);
});
