// Boot module: the interface language first, so that nothing shows untranslated, then the form
// messages, then the main module.
import { invoke } from "./core.js";
import { initI18n, readLanguagePreference } from "./i18n.js";
import { startPlayUpdates } from "./play-updates.js";
import { installValidityMessages } from "./validity-messages.js";

// A failed request counts as no answer.
function answerOrNone(request) {
  try {
    return Promise.resolve(request()).then((answer) => answer ?? null, () => null);
  } catch {
    return Promise.resolve(null);
  }
}

const [systemLanguage, datasetLanguage] = await Promise.all([
  answerOrNone(() => invoke("system_locale")),
  answerOrNone(readLanguagePreference),
]);
await initI18n(systemLanguage, datasetLanguage);
installValidityMessages();
await import("./main.js");
startPlayUpdates();
