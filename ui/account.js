// The account server client: the one road to the server (`accountRequest`), the signed-in session
// in the page's storage, sign-in with a password or through Google, registration, Google linking,
// refresh, expiry, sign-out, and the account dialog #account-dialog. It never switches datasets
// itself: the application service's hooks do that before a session is stored.
//
// Exports (each works on the page's one client, made by the first call; startAccountClient makes it
// explicitly, with options for another window, address or collaborators):
//   startAccountClient(options?) → client      builds the client once: reads the stored session,
//                                              fills #account-dialog and wires its controls
//   createAccountClient(options) → client      a client of its own (tests)
//   accountRequest(path, {method = "POST", body, token, contentType = "application/json",
//                  extraHeaders, signal}) → Promise<answer | undefined>
//   readRemote(token) → Promise<ServerDataset>  GET dataset for the dataset controller
//   setAccountHooks({beforeSignIn, beforeSignOut, onExpired, onCancelled})
//   setLanguageHook(fn)                        the session's setLanguagePreference
//   showDatasetAccess(state)                   {locked, hosted, pending, repairing, repaired}
//   currentToken() → string | undefined        storedAccountSession() → AccountSession | null
//   accountInfo() → description | null         currentAccountId() → string | undefined
//   refreshAccount() → Promise<description | undefined>   (never rejects)
//   forgetAccountSession()                     local sign-out, no server call
//   accountServerConfigured() → boolean        accountEndpoint() → the server's base address
// Options of createAccountClient: window, endpoint, makerSite, googleOrigin, fetch, clock
// ({setTimeout, clearTimeout, now}), invoke, openUrl, languages ({current, setAccountLanguages,
// setInterfaceLanguage}), diagnostics ({setDiagnosticsAccount, diagnosticsContext, setDiagnosticsEnabled}).
import settings from "./build-settings.js";
import { invoke as coreInvoke, openUrl as coreOpenUrl } from "./core.js";
import * as diagnosticsModule from "./diagnostics-context.js";
import {
  currentLanguage,
  escapeHtml,
  languageNames,
  setAccountLanguages as i18nSetAccountLanguages,
  setInterfaceLanguage as i18nSetInterfaceLanguage,
  translate,
  translateMessage,
} from "./i18n.js";

const requestTimeoutMs = 15_000;
const googlePollMs = 1_500;
const googleLifetimeMs = 300_000;
const googlePath = "/o/oauth2/v2/auth";
const deviceKey = "uvo-account-device";
const closedBodyClass = "dataset-locked";

// The server's error codes and the messages they stand for.
const errorKeys = {
  account_exists: "accountAlreadyExists",
  google_disabled: "googleSignInDisabled",
  google_busy: "accountServerBusy",
  google_attempt_expired: "googleRequestExpired",
  google_failed: "googleSignInFailed",
  google_conflict: "googleLinkConflict",
  google_wrong_account: "chooseLinkedGoogleAccount",
  google_unverified_email: "googleEmailNotVerified",
  google_not_linked: "googleAccountNotLinked",
  invalid_token: "sessionExpired",
  token_expired: "sessionExpired",
  invalid_credentials: "incorrectEmailAddressOrPassword",
  invalid_credentials_format: "checkCredentials",
};

const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);

function messageError(key, code) {
  const error = new Error(translate(key));
  if (code !== undefined) error.code = code;
  return error;
}

/** The error of a server answer that is not a success, by its `error` code. */
export function serverError(code) {
  const known = typeof code === "string" && Object.prototype.hasOwnProperty.call(errorKeys, code);
  return messageError(known ? errorKeys[code] : "accountServerError", typeof code === "string" ? code : undefined);
}

// Storage that is missing, refuses access or is full: shown as "Local account storage is unavailable".
class StorageFailure extends Error {}

function storageCall(window, action) {
  try {
    const storage = window.localStorage;
    if (!storage) throw new Error("no local storage");
    return action(storage);
  } catch (error) {
    throw new StorageFailure(error?.message ?? String(error));
  }
}

const googleLogo =
  '<svg class="google-logo" viewBox="0 0 18 18" width="18" height="18" aria-hidden="true" focusable="false">' +
  '<path fill="#4285F4" d="M17.64 9.2c0-.64-.06-1.25-.16-1.84H9v3.48h4.84a4.14 4.14 0 0 1-1.8 2.72v2.26h2.92c1.7-1.57 2.68-3.88 2.68-6.62z"/>' +
  '<path fill="#34A853" d="M9 18c2.43 0 4.47-.8 5.96-2.18l-2.92-2.26c-.8.54-1.84.86-3.04.86-2.34 0-4.33-1.58-5.04-3.7H.96v2.33A9 9 0 0 0 9 18z"/>' +
  '<path fill="#FBBC05" d="M3.96 10.72A5.4 5.4 0 0 1 3.68 9c0-.6.1-1.18.28-1.72V4.95H.96A9 9 0 0 0 0 9c0 1.45.35 2.83.96 4.05l3-2.33z"/>' +
  '<path fill="#EA4335" d="M9 3.58c1.32 0 2.5.45 3.44 1.35l2.58-2.58A9 9 0 0 0 .96 4.95l3 2.33C4.67 5.16 6.66 3.58 9 3.58z"/></svg>';

function accountDialogMarkup() {
  const text = (key) => escapeHtml(translate(key));
  return `
    <h2 id="account-title">${text("signInHeading")}</h2>
    <p id="account-access-notice" class="account-access-notice" hidden>${text("localAccountRequired")}</p>
    <div class="diagnostics-preference">
      <label><input type="checkbox" id="account-diagnostics" checked /> <span id="account-diagnostics-label" data-i18n="sendCrashReports">${text("sendCrashReports")}</span></label>
      <button id="account-diagnostics-help" class="diagnostics-help" type="button" aria-labelledby="account-diagnostics-label account-diagnostics-help" aria-expanded="false" aria-controls="account-diagnostics-explanation">?</button>
    </div>
    <p id="account-diagnostics-explanation" class="muted" hidden data-i18n="crashReportsExplanation">${text("crashReportsExplanation")}</p>
    <form id="account-form" class="account-form">
      <p id="account-email" class="account-email" hidden></p>
      <div id="account-fields" class="account-fields">
        <div class="field">
          <label for="account-email-input">${text("emailAddress")}</label>
          <input id="account-email-input" name="email" type="email" autocomplete="email" required />
        </div>
        <div class="field">
          <label for="account-password">${text("password")}</label>
          <input id="account-password" name="password" type="password" autocomplete="current-password" required />
        </div>
      </div>
      <div id="account-google-fields" class="account-google-fields" hidden>
        <div class="field">
          <label for="account-google-password" id="account-google-password-label">${text("currentPassword")}</label>
          <input id="account-google-password" type="password" autocomplete="current-password" />
        </div>
        <div id="account-google-confirmation-field" class="field" hidden>
          <label for="account-google-confirmation">${text("newPasswordConfirmation")}</label>
          <input id="account-google-confirmation" type="password" autocomplete="new-password" />
        </div>
      </div>
      <div class="field">
        <label for="account-language">${text("language")}</label>
        <select id="account-language" name="language"></select>
      </div>
      <p id="account-error" class="account-error" role="alert"></p>
      <p id="account-google-status" class="muted" role="status" hidden>${text("completeGoogleSignIn")}</p>
      <button id="account-google" class="button google-button" type="button">${googleLogo}<span class="account-google-text">Google</span></button>
      <p class="account-links">
        <a data-account-public-page="/uvo/privacy-policy" target="_blank" rel="noopener noreferrer">${text("privacyPolicy")}</a>
        <a data-account-public-page="/uvo/delete-account" target="_blank" rel="noopener noreferrer">${text("requestAccountDeletion")}</a>
      </p>
      <div class="dialog-actions">
        <button id="account-switch" class="button" type="button">${text("createAccount")}</button>
        <button id="account-close" class="button" type="button">${text("close")}</button>
        <button id="account-submit" class="button primary" type="submit">${text("signIn")}</button>
      </div>
    </form>`;
}

/** Fills the page's #account-dialog (or builds it at the end of the body) and answers it. */
export function renderAccountDialog(document) {
  let dialog = document.getElementById("account-dialog");
  if (!dialog) {
    dialog = document.createElement("dialog");
    dialog.id = "account-dialog";
    document.body.append(dialog);
  }
  dialog.setAttribute("aria-labelledby", "account-title");
  dialog.innerHTML = accountDialogMarkup();
  return dialog;
}

const randomHex = (window, bytes) =>
  Array.from((window.crypto ?? globalThis.crypto).getRandomValues(new Uint8Array(bytes)), (byte) =>
    byte.toString(16).padStart(2, "0"),
  ).join("");

export function createAccountClient(options = {}) {
  const window = options.window ?? globalThis.window;
  const endpoint = String(options.endpoint ?? settings.accountServerOrigin ?? "").replace(/\/+$/, "");
  const makerSite = String(options.makerSite ?? settings.makerSite ?? "").replace(/\/+$/, "");
  const googleOrigin = options.googleOrigin ?? `https://${settings.googleAccountsHost ?? "accounts.google.com"}`;
  const fetchFn = options.fetch ?? ((...args) => globalThis.fetch(...args));
  const clock = {
    setTimeout: (...args) => (options.clock?.setTimeout ?? globalThis.setTimeout)(...args),
    clearTimeout: (...args) => (options.clock?.clearTimeout ?? globalThis.clearTimeout)(...args),
    now: () => (options.clock?.now ?? Date.now)(),
  };
  const invoke = options.invoke ?? coreInvoke;
  const openUrl = options.openUrl ?? coreOpenUrl;
  const languages = {
    current: options.languages?.current ?? (() => currentLanguage),
    setAccountLanguages: options.languages?.setAccountLanguages ?? i18nSetAccountLanguages,
    setInterfaceLanguage: options.languages?.setInterfaceLanguage ?? i18nSetInterfaceLanguage,
  };
  const diagnostics = {
    setDiagnosticsAccount: diagnosticsModule.setDiagnosticsAccount,
    diagnosticsContext: diagnosticsModule.diagnosticsContext,
    setDiagnosticsEnabled: diagnosticsModule.setDiagnosticsEnabled,
    ...options.diagnostics,
  };
  const configured = endpoint !== "" && !endpoint.endsWith(".invalid");
  const sessionKey = diagnosticsModule.accountSessionKey(endpoint);

  // ---- state
  let session = null;
  let description = null;
  let verified = false;
  let attempt = 0;
  let canceller = new AbortController();
  let busy = false;
  let registering = false;
  let registrationLanguage = null;
  let googleStep = false;
  let waitingForGoogle = false;
  let googleAttempt = { cancelled: false };
  let currentSignIn = null;
  let forgettingToken = null;
  let refreshInFlight = null;
  let deferredMessage = null;
  let access = { locked: false, hosted: false, pending: false, repairing: false, repaired: false };
  let languageHook = null;
  let hooks = null;

  // ---- requests

  async function accountRequest(path, { method = "POST", body, token, contentType = "application/json", extraHeaders, signal } = {}) {
    if (!configured) throw messageError("accountServerNotConfigured");
    const headers = { ...extraHeaders };
    if (body !== undefined) headers["Content-Type"] = contentType;
    if (token) headers.Authorization = `Bearer ${token}`;
    const own = new AbortController();
    const abort = () => own.abort();
    if (signal?.aborted) abort();
    else signal?.addEventListener("abort", abort, { once: true });
    const timer = clock.setTimeout(abort, requestTimeoutMs);
    let response;
    let parsed;
    try {
      response = await fetchFn(`${endpoint}/v1/${path}`, {
        method,
        headers,
        body: body === undefined ? undefined : contentType === "application/json" ? JSON.stringify(body) : body,
        credentials: "omit",
        redirect: "error",
        signal: own.signal,
      });
      if (response.status !== 204) {
        const text = await response.text();
        try {
          parsed = text === "" ? undefined : JSON.parse(text);
        } catch {
          parsed = undefined;
        }
      }
      // An answer that arrives after the abort is as good as none.
      if (own.signal.aborted) throw new Error("aborted");
    } catch {
      throw messageError("accountServerUnavailable");
    } finally {
      clock.clearTimeout(timer);
      signal?.removeEventListener("abort", abort);
    }
    if (response.status === 204) return undefined;
    if (!response.ok || parsed === undefined || parsed === null) throw serverError(parsed?.error);
    return parsed;
  }

  const readRemote = (token) => accountRequest("dataset", { method: "GET", token });

  // Sent and forgotten: a token that nobody will use must not stay alive on the server.
  function deleteToken(token) {
    accountRequest("device-tokens", { method: "DELETE", token }).catch(() => {});
  }

  // ---- storage

  function readStoredSession() {
    if (!configured) return null;
    const text = storageCall(window, (storage) => storage.getItem(sessionKey));
    if (text === null) return null;
    const value = JSON.parse(text);
    if (!isObject(value) || typeof value.email !== "string" || typeof value.token !== "string") return null;
    if (value.token === "" || value.token === forgettingToken) return null;
    return value;
  }

  const writeStoredSession = (value) => storageCall(window, (storage) => storage.setItem(sessionKey, JSON.stringify(value)));

  function storedAccountSession() {
    try {
      return readStoredSession();
    } catch {
      return null;
    }
  }

  const currentToken = () => storedAccountSession()?.token;

  function deviceId() {
    return storageCall(window, (storage) => {
      const stored = storage.getItem(deviceKey);
      if (typeof stored === "string" && /^[0-9a-f]{32}$/.test(stored)) return stored;
      const made = randomHex(window, 16);
      storage.setItem(deviceKey, made);
      return made;
    });
  }

  // ---- events

  const dispatch = (name, detail) => window.dispatchEvent(new window.CustomEvent(name, { detail }));

  // ---- the dialog's elements

  const document = window.document;
  const dialog = renderAccountDialog(document);
  const element = (id) => dialog.querySelector(`#${id}`);
  const ui = {
    title: element("account-title"),
    notice: element("account-access-notice"),
    diagnostics: element("account-diagnostics"),
    diagnosticsHelp: element("account-diagnostics-help"),
    explanation: element("account-diagnostics-explanation"),
    form: element("account-form"),
    email: element("account-email"),
    fields: element("account-fields"),
    emailInput: element("account-email-input"),
    password: element("account-password"),
    googleFields: element("account-google-fields"),
    googlePasswordLabel: element("account-google-password-label"),
    googlePassword: element("account-google-password"),
    confirmationField: element("account-google-confirmation-field"),
    confirmation: element("account-google-confirmation"),
    language: element("account-language"),
    error: element("account-error"),
    googleStatus: element("account-google-status"),
    google: element("account-google"),
    googleText: dialog.querySelector(".account-google-text"),
    googleLogo: dialog.querySelector(".google-logo"),
    switch: element("account-switch"),
    close: element("account-close"),
    submit: element("account-submit"),
    publicLinks: [...dialog.querySelectorAll("[data-account-public-page]")],
  };

  const installationClosed = () => access.locked === true && !access.repairing;
  const messageOf = (error) =>
    error instanceof StorageFailure ? translate("accountStorageUnavailable") : translateMessage(error?.message ?? String(error));

  function showError(text) {
    ui.error.textContent = text ?? "";
  }

  function setDeferredMessage(text) {
    const previous = deferredMessage;
    deferredMessage = text;
    if (dialog.open && (ui.error.textContent === "" || ui.error.textContent === previous)) showError(text);
  }

  function clearDeferredMessage() {
    if (deferredMessage !== null && ui.error.textContent === deferredMessage) showError("");
    deferredMessage = null;
  }

  function resetForm() {
    ui.form.reset();
    ui.googlePassword.value = "";
    ui.confirmation.value = "";
  }

  function fillLanguages() {
    const collator = new Intl.Collator(languages.current());
    const entries = Object.entries(languageNames).sort(([, a], [, b]) => collator.compare(a, b));
    ui.language.replaceChildren(
      ...entries.map(([tag, name]) => {
        const option = document.createElement("option");
        option.value = tag;
        option.textContent = name;
        option.lang = tag;
        return option;
      }),
    );
  }

  function redraw() {
    const signedIn = session !== null;
    const text = (target, key) => (target.textContent = translate(key));

    const button = document.getElementById("account-button");
    const status = document.getElementById("account-connection-status");
    const statusText = translate(verified ? "accountConnected" : "accountDisconnected");
    if (button) {
      button.dataset.connected = String(verified);
      button.title = statusText;
    }
    if (status) status.textContent = statusText;

    text(ui.title, signedIn ? "account" : registering ? "createAccount" : "signInHeading");
    ui.email.hidden = !signedIn;
    ui.email.textContent = session?.email ?? "";

    ui.fields.hidden = signedIn;
    ui.emailInput.disabled = ui.password.disabled = busy || signedIn;
    ui.password.setAttribute("autocomplete", registering ? "new-password" : "current-password");

    ui.language.disabled = busy || !(languageHook !== null || registering || installationClosed());
    ui.language.value = registering ? (registrationLanguage ?? languages.current()) : languages.current();

    ui.switch.hidden = signedIn || !configured;
    ui.switch.disabled = busy;
    text(ui.switch, registering ? "backToSignIn" : "createAccount");

    const withoutPassword = description?.hasPassword === false;
    ui.googleFields.hidden = !googleStep;
    text(ui.googlePasswordLabel, withoutPassword ? "newPassword" : "currentPassword");
    ui.googlePassword.setAttribute("autocomplete", withoutPassword ? "new-password" : "current-password");
    ui.confirmationField.hidden = !withoutPassword;

    const linked = signedIn && description?.googleLinked === true;
    ui.google.hidden = signedIn && description === null;
    ui.google.disabled = busy;
    ui.googleLogo.toggleAttribute("hidden", linked);
    if (signedIn) {
      text(ui.googleText, linked ? "unlinkGoogle" : "linkGoogle");
      ui.google.removeAttribute("aria-label");
    } else if (registering) {
      text(ui.googleText, "registerWithGoogle");
      ui.google.removeAttribute("aria-label");
    } else {
      ui.googleText.textContent = "Google";
      ui.google.setAttribute("aria-label", translate("signInWithGoogle"));
    }
    ui.googleStatus.hidden = !waitingForGoogle;

    const cancelling = waitingForGoogle || googleStep;
    ui.close.disabled = busy && !waitingForGoogle;
    ui.close.hidden = installationClosed() && !cancelling;
    text(ui.close, cancelling ? "cancel" : "close");
    ui.close.classList.toggle("primary", description !== null);

    ui.submit.disabled = busy || !configured;
    ui.submit.hidden = googleStep;
    ui.submit.classList.toggle("primary", !signedIn);
    text(ui.submit, signedIn ? "signOut" : registering ? "submitAccountRegistration" : "signIn");

    ui.form.setAttribute("aria-busy", String(busy));
    for (const link of ui.publicLinks) {
      try {
        const url = new URL(`${makerSite}${link.dataset.accountPublicPage}`);
        url.searchParams.set("lang", languages.current());
        link.href = url.href;
      } catch {
        link.removeAttribute("href");
      }
    }
  }

  // ---- session

  function resetAttempt() {
    attempt += 1;
    canceller.abort();
    canceller = new AbortController();
    googleAttempt.cancelled = true;
    googleStep = false;
    waitingForGoogle = false;
    busy = false;
    registering = false;
    registrationLanguage = null;
    resetForm();
    showError("");
  }

  function applySession(next, nextDescription, isVerified) {
    if (next && registering) registering = false;
    session = next;
    diagnostics.setDiagnosticsAccount(next);
    window.dispatchEvent(new window.Event("uvo:diagnostics"));
    description = nextDescription ?? next?.info ?? null;
    verified = isVerified;
    refreshInFlight = null;
    googleStep = false;
    clearDeferredMessage();
    redraw();
  }

  /** Forgets the session; answers whether the stored copy could be removed. */
  function forgetSession(reason) {
    forgettingToken = session?.token ?? currentToken() ?? null;
    resetAttempt();
    let removed = true;
    try {
      storageCall(window, (storage) => storage.removeItem(sessionKey));
    } catch {
      removed = false;
    }
    applySession(null, null, false);
    dispatch("uvo:account", { reason });
    if (!removed) setDeferredMessage(translate("accountStorageUnavailable"));
    return removed;
  }

  /** Reads the stored session and applies it when it is another one; answers a message on failure. */
  function loadStoredSession() {
    let stored;
    try {
      stored = readStoredSession();
    } catch {
      return translate("savedSessionUnavailable");
    }
    if ((stored?.token ?? null) !== (session?.token ?? null)) applySession(stored, stored?.info, false);
    return null;
  }

  const announceLocked = () => showDatasetAccess({ locked: true, hosted: false, pending: true, repairing: false });

  async function cancelSignIn(record) {
    if (currentToken() === record.previous) await hooks?.onCancelled?.(record.token, record.accountId);
  }

  async function completeSignIn(email, token, given, forAttempt) {
    if (typeof email !== "string" || typeof token !== "string" || token === "") throw messageError("invalidServerSession");
    const previous = currentToken();
    const giveUp = () => {
      if (currentToken() !== token) deleteToken(token);
      return false;
    };
    const moved = () => forAttempt !== attempt || currentToken() !== previous;
    let info = given;
    if (!isObject(info) || typeof info.accountId !== "string" || typeof info.email !== "string") {
      try {
        info = await accountRequest("account", { method: "GET", token, signal: canceller.signal });
      } catch (error) {
        giveUp();
        throw error;
      }
      if (!isObject(info) || typeof info.email !== "string") {
        giveUp();
        throw messageError("invalidServerSession");
      }
    }
    if (moved()) return giveUp();
    const record = { attempt: forAttempt, token, accountId: info.accountId, previous };
    currentSignIn = record;
    try {
      let accepted = true;
      if (hooks?.beforeSignIn) {
        try {
          accepted = await hooks.beforeSignIn(info, token);
        } catch (error) {
          if (!moved()) await cancelSignIn(record).catch(() => {});
          giveUp();
          throw error;
        }
      }
      if (moved()) {
        if (hooks) announceLocked();
        return giveUp();
      }
      if (accepted === false) return giveUp();
      const next = { email, token, accountId: info.accountId, info };
      try {
        writeStoredSession(next);
      } catch (error) {
        announceLocked();
        await cancelSignIn(record).catch(() => {});
        giveUp();
        throw error;
      }
      forgettingToken = null;
      applySession(next, info, true);
      dispatch("uvo:account", { reason: "signin" });
      resetForm();
      return true;
    } finally {
      if (currentSignIn === record) currentSignIn = null;
    }
  }

  async function expiredSignOut(token) {
    if (token === undefined || token !== currentToken()) return;
    const email = session?.email;
    const removed = forgetSession("expired");
    const mine = attempt;
    try {
      await hooks?.onExpired?.();
    } catch {
      // the session is gone either way
    }
    if (mine !== attempt || session !== null) return;
    if (dialog.open && typeof email === "string") ui.emailInput.value = email;
    setDeferredMessage(translate(removed ? "sessionExpired" : "accountStorageUnavailable"));
  }

  function refreshAccount() {
    if (!session) return Promise.resolve(undefined);
    if (refreshInFlight) return refreshInFlight.promise;
    const entry = {};
    const token = session.token;
    const { signal } = canceller;
    const replaced = () => refreshInFlight !== entry || currentToken() !== token;
    entry.promise = (async () => {
      try {
        const answer = await accountRequest("account", { method: "GET", token, signal });
        if (replaced()) return undefined;
        if (!isObject(answer) || typeof answer.email !== "string") throw serverError();
        if (session.accountId && answer.accountId !== session.accountId) throw serverError("invalid_token");
        const next = { ...session, accountId: answer.accountId, info: answer };
        writeStoredSession(next);
        session = next;
        description = answer;
        verified = true;
        clearDeferredMessage();
        return answer;
      } catch (error) {
        // A refresh abandoned with its attempt says nothing about the session.
        if (replaced() || signal.aborted) return undefined;
        verified = false;
        googleStep = false;
        if (error?.code === "invalid_token" || error?.code === "token_expired") {
          await expiredSignOut(token);
        } else {
          setDeferredMessage(messageOf(error));
        }
        return undefined;
      } finally {
        if (refreshInFlight === entry) refreshInFlight = null;
        redraw();
      }
    })();
    refreshInFlight = entry;
    return entry.promise;
  }

  // ---- access display

  function showDatasetAccess(state = {}) {
    access = {
      ...access,
      ...state,
      pending: state.pending ?? false,
      repairing: state.repairing ?? false,
      repaired: state.repaired ?? false,
    };
    const closed = installationClosed();
    const shell = document.querySelector(".shell");
    if (shell) {
      shell.toggleAttribute("inert", access.locked === true);
      shell.hidden = closed;
    }
    document.body.classList.toggle(closedBodyClass, closed);
    ui.notice.hidden = !closed;
    ui.notice.textContent = translate("localAccountRequired");
    if (closed) {
      for (const open of document.querySelectorAll("dialog[open]")) {
        if (open !== dialog && open.id !== "account-data-dialog") open.close();
      }
      if (!access.pending && !dialog.open) dialog.showModal();
    }
    redraw();
    dispatch("uvo:dataset-access", { ...access });
  }

  // ---- dialog actions

  function openAccountDialog() {
    registering = false;
    registrationLanguage = null;
    const message = loadStoredSession();
    showError(configured ? (message ?? deferredMessage ?? "") : translate("accountServerNotConfigured"));
    redraw();
    if (!dialog.open) dialog.showModal();
    refreshAccount();
  }

  async function signInWithPassword() {
    if (busy || !configured) return;
    const email = ui.emailInput.value.trim().toLowerCase();
    const password = ui.password.value;
    const mine = attempt;
    const signal = canceller.signal;
    busy = true;
    showError("");
    redraw();
    try {
      const locale = registrationLanguage ?? undefined;
      if (registering) {
        await accountRequest("accounts", { body: { email, password, locale }, signal });
        registering = false;
      }
      const answer = await accountRequest("device-tokens", { body: { email, password, deviceId: deviceId() }, signal });
      if (!(await completeSignIn(email, answer?.token, answer, mine))) return;
      languages.setAccountLanguages(answer.locale ?? locale, answer.googleLocale);
      await refreshAccount();
    } catch (error) {
      if (mine === attempt) showError(messageOf(error));
    } finally {
      if (mine === attempt) {
        busy = false;
        redraw();
        (session ? ui.submit : ui.emailInput).focus();
      }
    }
  }

  async function signOutFromDialog() {
    if (busy) return;
    const token = session.token;
    const mine = attempt;
    busy = true;
    showError("");
    redraw();
    try {
      await hooks?.beforeSignOut?.();
    } catch (error) {
      if (mine === attempt) {
        busy = false;
        showError(messageOf(error));
        redraw();
      }
      return;
    }
    if (mine !== attempt) return;
    forgetSession("signout");
    deleteToken(token);
    resetForm();
    languages.setAccountLanguages();
    await refreshAccount();
  }

  function isGoogleUrl(value) {
    if (typeof value !== "string") return false;
    try {
      const url = new URL(value);
      return url.origin === googleOrigin && url.pathname === googlePath;
    } catch {
      return false;
    }
  }

  const wait = (ms) => new Promise((resolve) => clock.setTimeout(resolve, ms));

  async function signInWithGoogle(action, fields, token, forAttempt, cancel) {
    const stale = () => cancel.cancelled || forAttempt !== attempt;
    let nativeTab = false;
    try {
      nativeTab = (await invoke("google_auth_available")) === true;
    } catch {
      nativeTab = false;
    }
    const body = { action, interfaceLocale: languages.current(), ...fields };
    if (nativeTab) body.returnMode = "android-auth-tab";
    const start = await accountRequest("google/start", { body, token, signal: canceller.signal });
    if (!isGoogleUrl(start?.url)) throw messageError("invalidGoogleUrl");
    if (stale()) return undefined;
    if (nativeTab) {
      let answer;
      try {
        if (start.returnMode !== "android-auth-tab") throw new Error("return mode");
        answer = await invoke("google_auth", { url: start.url, state: start.state });
      } catch {
        throw messageError("googleSignInFailed", "google_failed");
      }
      if (answer?.returned !== true) throw messageError("googleSignInFailed", "google_failed");
    } else {
      try {
        await openUrl(start.url);
      } catch {
        throw messageError("googleSignInFailed", "google_failed");
      }
    }
    const deadline = clock.now() + googleLifetimeMs;
    while (clock.now() < deadline && !stale()) {
      await wait(googlePollMs);
      if (stale()) return undefined;
      // Not tied to the attempt's canceller: a token issued while the user gave up must still
      // reach the page, so that it can be deleted.
      const answer = await accountRequest("google/finish", { body: { state: start.state, secret: start.secret }, token });
      if (stale()) {
        if (typeof answer?.token === "string" && answer.token !== "" && answer.token !== currentToken()) deleteToken(answer.token);
        return undefined;
      }
      if (answer?.pending !== true) return answer;
    }
    if (stale()) return undefined;
    throw messageError("googleRequestExpired", "google_attempt_expired");
  }

  async function onGoogleButton() {
    if (busy || ui.google.hidden) return;
    if (!configured) {
      showError(translate("accountServerNotConfigured"));
      return;
    }
    const signedIn = session !== null;
    if (signedIn && !googleStep) {
      googleStep = true;
      showError("");
      redraw();
      ui.googlePassword.focus();
      return;
    }
    const action = signedIn ? (description?.googleLinked ? "unlink" : "link") : registering ? "register" : "login";
    const password = ui.googlePassword.value;
    if (signedIn) {
      if (password === "") {
        showError(translate("enterThePassword"));
        return;
      }
      if (action === "unlink" && description?.hasPassword === false && password !== ui.confirmation.value) {
        showError(translate("bothPasswordsMustBeTheSame"));
        return;
      }
    }
    busy = true;
    const cancel = { cancelled: false };
    googleAttempt = cancel;
    waitingForGoogle = action !== "unlink";
    showError("");
    redraw();
    const mine = attempt;
    const token = session?.token;
    let fields = {};
    try {
      fields = signedIn ? { password } : { deviceId: deviceId(), locale: registrationLanguage ?? undefined };
      const result =
        action === "unlink"
          ? await accountRequest("google/unlink", { body: { password }, token, signal: canceller.signal })
          : await signInWithGoogle(action, fields, token, mine, cancel);
      if (result && mine === attempt && currentToken() === token) {
        if (!signedIn) {
          if (!(await completeSignIn(result.email, result.token, result, mine))) return;
        } else {
          applySession(session, result, true);
        }
        languages.setAccountLanguages(result.locale ?? fields.locale, result.googleLocale);
        googleStep = false;
      }
    } catch (error) {
      if (mine === attempt && !cancel.cancelled) showError(error?.message ? messageOf(error) : translate("googleSignInFailed"));
    } finally {
      if (mine === attempt) {
        ui.googlePassword.value = "";
        ui.confirmation.value = "";
        if (cancel.cancelled) googleStep = false;
        waitingForGoogle = false;
        busy = false;
        redraw();
        (googleStep ? ui.googlePassword : ui.google).focus();
      }
    }
  }

  function onCloseRequest() {
    if (waitingForGoogle) {
      const record = currentSignIn?.attempt === attempt ? currentSignIn : null;
      resetAttempt();
      redraw();
      if (!record) return;
      busy = true;
      redraw();
      const mine = attempt;
      cancelSignIn(record)
        .catch((error) => {
          if (mine === attempt) showError(messageOf(error));
        })
        .finally(() => {
          if (mine !== attempt) return;
          busy = false;
          redraw();
        });
      return;
    }
    if (googleStep) {
      googleStep = false;
      resetForm();
      showError("");
      redraw();
      return;
    }
    if (!busy && !installationClosed()) dialog.close();
  }

  function onSwitch() {
    registering = !registering;
    ui.password.value = "";
    showError("");
    redraw();
    ui.emailInput.focus();
  }

  async function onLanguageChange() {
    const tag = ui.language.value;
    if (busy) return;
    if (registering) {
      registrationLanguage = tag;
      return;
    }
    const locked = installationClosed();
    if (!languageHook && !locked) return;
    busy = true;
    redraw();
    try {
      if (!locked) await languageHook(tag);
      await languages.setInterfaceLanguage(tag);
    } catch (error) {
      ui.language.value = languages.current();
      showError(messageOf(error));
    } finally {
      busy = false;
      redraw();
      ui.language.focus();
    }
  }

  function refreshDiagnostics() {
    try {
      ui.diagnostics.checked = diagnostics.diagnosticsContext(window, endpoint)?.enabled !== false;
    } catch {
      ui.diagnostics.checked = true;
    }
  }

  function hideExplanation() {
    ui.explanation.hidden = true;
    ui.diagnosticsHelp.setAttribute("aria-expanded", "false");
  }

  function onStorage(event) {
    refreshDiagnostics();
    if (!configured || (event.key !== null && event.key !== sessionKey)) return;
    let stored;
    try {
      stored = readStoredSession();
    } catch {
      stored = null;
    }
    if ((stored?.token ?? null) === (session?.token ?? null)) return;
    if (hooks) announceLocked();
    resetAttempt();
    const choice = document.getElementById("account-data-dialog");
    if (choice?.open) choice.close("cancel");
    applySession(stored, stored?.info, false);
    dispatch("uvo:account", { reason: "storage" });
    refreshAccount();
  }

  // ---- wiring

  fillLanguages();
  ui.form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (googleStep) onGoogleButton();
    else if (session) signOutFromDialog();
    else signInWithPassword();
  });
  ui.google.addEventListener("click", () => onGoogleButton());
  ui.close.addEventListener("click", () => onCloseRequest());
  ui.switch.addEventListener("click", () => onSwitch());
  ui.language.addEventListener("change", () => onLanguageChange());
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    onCloseRequest();
  });
  dialog.addEventListener("close", () => {
    resetForm();
    hideExplanation();
    queueMicrotask(refreshDiagnostics);
  });
  ui.diagnostics.addEventListener("change", () => diagnostics.setDiagnosticsEnabled(window, ui.diagnostics.checked));
  ui.diagnosticsHelp.addEventListener("click", () => {
    const show = ui.explanation.hidden;
    ui.explanation.hidden = !show;
    ui.diagnosticsHelp.setAttribute("aria-expanded", String(show));
  });
  for (const link of ui.publicLinks) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      Promise.resolve()
        .then(() => openUrl(link.href))
        .catch(() => showError(translate("accountServerUnavailable")));
    });
  }
  document.addEventListener("click", (event) => {
    if (event.target?.closest?.("#account-button")) openAccountDialog();
  });
  window.addEventListener("storage", onStorage);
  window.addEventListener("uvo:session-expired", (event) => {
    const token = event.detail?.token;
    if (token !== undefined && token === currentToken()) expiredSignOut(token);
  });

  refreshDiagnostics();
  loadStoredSession();
  redraw();

  return {
    endpoint,
    configured,
    accountRequest,
    readRemote,
    setAccountHooks(given) {
      hooks = given ?? null;
    },
    setLanguageHook(fn) {
      languageHook = typeof fn === "function" ? fn : null;
      redraw();
    },
    showDatasetAccess,
    currentToken,
    storedAccountSession,
    accountInfo: () => description,
    currentAccountId: () => description?.accountId ?? session?.accountId,
    refreshAccount,
    forgetAccountSession: () => {
      forgetSession("signout");
    },
    openAccountDialog,
    dialog,
  };
}

let pageClient = null;

/** The page's client, built on first use. */
export function startAccountClient(options) {
  pageClient ??= createAccountClient(options);
  return pageClient;
}

const page = () => startAccountClient();

export const accountRequest = (path, options) => page().accountRequest(path, options);
export const readRemote = (token) => page().readRemote(token);
export const setAccountHooks = (hooks) => page().setAccountHooks(hooks);
export const setLanguageHook = (fn) => page().setLanguageHook(fn);
export const showDatasetAccess = (state) => page().showDatasetAccess(state);
export const currentToken = () => page().currentToken();
export const storedAccountSession = () => page().storedAccountSession();
export const accountInfo = () => page().accountInfo();
export const currentAccountId = () => page().currentAccountId();
export const refreshAccount = () => page().refreshAccount();
export const forgetAccountSession = () => page().forgetAccountSession();
export const accountServerConfigured = () => page().configured;
export const accountEndpoint = () => page().endpoint;
