// The page's only way to the native side: commands, events and the shell's plugins.
// Inside the desktop shell it uses the bridge the shell injects; elsewhere the devserver's HTTP bridge.

const bridge = () => (typeof window !== "undefined" ? window.__uvoBridge : undefined);

/** True when the page runs inside the desktop shell. */
export function isDesktopShell() {
  return bridge() !== undefined;
}

function devserverToken() {
  try {
    return new URLSearchParams(window.location.search).get("token") ?? "";
  } catch {
    return "";
  }
}

async function invokeOverHttp(command, args) {
  let response;
  try {
    response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-Uvo-Token": devserverToken() },
      body: JSON.stringify(args ?? {}),
    });
  } catch (error) {
    throw String(error?.message ?? error);
  }
  if (!response.ok) throw `bridge refused the call (${response.status})`;
  const answer = await response.json();
  if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
  return answer.ok;
}

/**
 * Calls a native command with one object of named arguments. Resolves with the decoded answer;
 * rejects with the error text itself (a string).
 */
export function invoke(command, args = {}) {
  const shell = bridge();
  if (shell) return shell.invoke(command, args ?? {});
  return invokeOverHttp(command, args);
}

let eventSource = null;

/** Subscribes to a native event; the handler gets the decoded payload. Resolves with an unlisten function. */
export async function listen(event, handler) {
  const shell = bridge();
  if (shell) return shell.listen(event, handler);
  if (!eventSource) {
    const token = encodeURIComponent(devserverToken());
    eventSource = new EventSource(`/events?token=${token}`);
  }
  const onMessage = (message) => handler(JSON.parse(message.data));
  eventSource.addEventListener(event, onMessage);
  return () => eventSource?.removeEventListener(event, onMessage);
}

function bytesToBase64(bytes) {
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function base64ToBytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/** Native open dialog: answers the chosen path (a list when `multiple`), or null when cancelled. */
export function openDialog(options = {}) {
  return invoke("plugin:dialog|open", { options });
}

/** Native save dialog: answers the chosen path, or null when cancelled. */
export function saveDialog(options = {}) {
  return invoke("plugin:dialog|save", { options });
}

/** Reads a file the user chose in a dialog of this run. */
export async function readFile(path) {
  return base64ToBytes(await invoke("plugin:fs|read_file", { path }));
}

/** Writes a file the user chose in a dialog of this run. */
export function writeFile(path, bytes) {
  return invoke("plugin:fs|write_file", { path, data: bytesToBase64(bytes) });
}

/** Opens an address in the system browser, when the allow-list admits it. */
export function openUrl(url) {
  return invoke("plugin:opener|open_url", { url });
}
