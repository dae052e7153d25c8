// Boot module: asks the native side for the system language, then loads the main module.
import { invoke, isDesktopShell } from "./core.js";

async function optional(promise) {
  try {
    return await promise;
  } catch {
    return null;
  }
}

const systemLocale = await optional(isDesktopShell() ? invoke("system_locale") : Promise.resolve(null));
document.documentElement.dataset.systemLocale = systemLocale ?? "";

await import("./main.js");
