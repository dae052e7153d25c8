// Stand-in until the account client lands: no server, no stored session, no requests.
let hooks = {};

export function setAccountHooks(next) {
  hooks = next ?? {};
  return hooks;
}
export function setLanguageHook() {}
export function showDatasetAccess() {}
export const currentToken = () => undefined;
export const storedAccountSession = () => null;
export const accountInfo = () => null;
export const currentAccountId = () => undefined;
export async function refreshAccount() {
  return undefined;
}
export function forgetAccountSession() {}
export async function accountRequest() {
  throw new Error("uvo-i18n:accountServerNotConfigured");
}
