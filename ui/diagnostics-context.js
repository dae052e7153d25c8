// Whether crash reports may be kept and sent, and the signed-in account they belong to. One state per
// page: the entry's crash reporter asks before the account module has loaded, so until that module
// hands over its account the stored session is read directly.

const flagKey = "uvo-diagnostics-enabled";
const accountIdPattern = /^[0-9a-f-]{36}$/;
const tokenPattern = /^[0-9A-Fa-f]{32}\.[0-9A-Fa-f]{64}$/;

// The user's choice when the storage refused it; it holds until a write succeeds or the page reloads.
let flagOverride;
let linked = false;
let linkedAccount = null;

/** Where the account module keeps the signed-in session of the server at `endpoint`. */
export const accountSessionKey = (endpoint) => `uvo-account:${endpoint}`;

function storageOf(window) {
  return window.localStorage;
}

/**
 * @param {Window} window
 * @param {string} endpoint the account server's base address
 * @returns {{enabled: boolean, accountId: string | null, token?: string}}
 */
export function diagnosticsContext(window, endpoint) {
  let enabled = true;
  try {
    enabled = storageOf(window).getItem(flagKey) !== "0";
  } catch {
    // unreadable storage leaves reporting on
  }
  if (flagOverride !== undefined) enabled = flagOverride;

  let account;
  if (linked) {
    account = linkedAccount;
  } else {
    try {
      account = JSON.parse(storageOf(window).getItem(accountSessionKey(endpoint)) ?? "null");
    } catch {
      account = undefined;
    }
  }

  const valid =
    account !== null &&
    typeof account === "object" &&
    typeof account.accountId === "string" &&
    accountIdPattern.test(account.accountId) &&
    typeof account.token === "string" &&
    tokenPattern.test(account.token);
  /** @type {{enabled: boolean, accountId: string | null, token?: string}} */
  const answer = { enabled, accountId: valid ? account.accountId : null };
  if (valid) answer.token = account.token;
  return answer;
}

/** The account module's signed-in account (null when nobody is); from the first call on it alone counts. */
export function setDiagnosticsAccount(account) {
  linked = true;
  linkedAccount = account;
}

/** Stores the user's choice and tells the listeners; a refused write keeps the choice for this page. */
export function setDiagnosticsEnabled(window, on) {
  const enabled = Boolean(on);
  try {
    storageOf(window).setItem(flagKey, enabled ? "1" : "0");
    flagOverride = undefined;
  } catch {
    flagOverride = enabled;
  }
  window.dispatchEvent(new window.Event("uvo:diagnostics"));
  return true;
}
