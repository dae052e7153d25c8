// The page's crash reports: one queue in the page's storage that every report, the page's own and the
// native side's, goes through on its way to the account server; the capture of the window's uncaught
// errors and rejections; and the upload itself. Nothing here reports a failure of its own.
import { diagnosticsContext } from "./diagnostics-context.js";

export const pageRuntime = "javascript";
export const nativeRuntime = "host";
export const queueKey = "uvo-crash-reports-v1";

const longestStoredText = 32_768;
const queueLength = 16;
const ageLimitMs = 604_800_000;
const framesPerReport = 8;
const highestPosition = 10_000_000;
const capturesPerReporter = 5;
const retryDelayMs = 60_000;
const uploadTimeoutMs = 5_000;
const stackCharacters = 8_192;
const stackLines = 24;
const finalRefusals = new Set([400, 401, 403, 404, 413, 415]);
const errorClasses = new Set([
  "Error",
  "TypeError",
  "RangeError",
  "ReferenceError",
  "SyntaxError",
  "URIError",
  "EvalError",
  "AggregateError",
  "DOMException",
]);
const pageKinds = new Set(["error", "unhandledrejection", "startup"]);
const versionPattern = /^[0-9]{1,4}\.[0-9]{1,4}\.[0-9]{1,4}$/;
const buildPattern = /^(?:[0-9a-f]{12}|unknown)$/;
const nativeSourcePattern = /^[a-z_]+(?:\/[a-z_]+)*\.cc$/;
const accountIdPattern = /^[0-9a-f-]{36}$/;
const stackLocation = /(\S+):([0-9]+):([0-9]+)\)?$/;
// A frame of WebKit's stacks, which have no heading: "name@address:line:column", "@address…",
// "name@[native code]". A heading ("TypeError: …") has a colon before any "@".
const webkitFrame = /^[^@:]*@(?:\[native code\]|\S+:[0-9]+:[0-9]+)$/;

const isObject = (value) => value !== null && typeof value === "object";
const isPosition = (value) => Number.isInteger(value) && value >= 1 && value <= highestPosition;

/**
 * The report as the queue keeps and sends it, or null when it cannot be kept.
 * @param {any} input
 * @param {{version: string, build: string, modules: string[]}} metadata
 */
export function sanitizeReport(input, metadata) {
  if (!isObject(input)) return null;
  const { runtime, kind } = input;
  const native = runtime === nativeRuntime;
  if (!native && runtime !== pageRuntime) return null;
  if (native ? kind !== "panic" : !pageKinds.has(kind)) return null;
  const modules = Array.isArray(metadata.modules) ? metadata.modules : [];
  const frames = [];
  for (const frame of Array.isArray(input.frames) ? input.frames.slice(0, framesPerReport) : []) {
    if (!isObject(frame)) continue;
    const { source, line, column } = frame;
    const known = typeof source === "string" && (native ? nativeSourcePattern.test(source) : modules.includes(source));
    if (known && isPosition(line) && isPosition(column)) frames.push({ source, line, column });
  }
  const version = typeof input.version === "string" && versionPattern.test(input.version) ? input.version : metadata.version;
  const build = typeof input.build === "string" && buildPattern.test(input.build) ? input.build : metadata.build;
  const error = native ? "panic" : errorClasses.has(input.error) ? input.error : "Error";
  return { runtime, kind, version, build, error, frames };
}

// Bare timers: the page's own, called unbound.
const defaultSchedule = (callback, delay) => globalThis.setTimeout(callback, delay);
const defaultCancel = (handle) => globalThis.clearTimeout(handle);
const defaultContext = () => ({ enabled: true, accountId: null });

/**
 * The report queue. Options: storage, send(report, token) → status, now, metadata, schedule, cancel,
 * getContext → {enabled, accountId, token?}.
 */
export function createCrashReporter(options) {
  const { storage, send, metadata } = options;
  const now = options.now ?? Date.now;
  const schedule = options.schedule ?? defaultSchedule;
  const cancel = options.cancel ?? defaultCancel;
  const getContext = options.getContext ?? defaultContext;

  /** @type {{createdAt: number, accountId: string | null, report: object}[]} */
  let queue = [];
  let busy = false;
  let stopped = false;
  let retry;
  let captures = 0;
  const keys = new Set();

  function save() {
    if (!storage) return false;
    try {
      const entries = queue.map(({ createdAt, accountId, report }) => ({ createdAt, accountId, report }));
      storage.setItem(queueKey, JSON.stringify(entries));
      return true;
    } catch {
      return false;
    }
  }

  function load() {
    let stored;
    try {
      const text = storage ? storage.getItem(queueKey) : null;
      stored = typeof text === "string" ? text : "[]";
      stored = stored.length > longestStoredText ? [] : JSON.parse(stored);
    } catch {
      stored = [];
    }
    if (!Array.isArray(stored)) stored = [];
    const moment = now();
    for (const element of stored.slice(-queueLength)) {
      try {
        if (!isObject(element)) continue;
        const { createdAt, accountId } = element;
        if (!Number.isFinite(createdAt) || createdAt > moment || createdAt <= moment - ageLimitMs) continue;
        if (!isObject(element.report)) continue;
        const report = sanitizeReport(element.report, metadata);
        if (report === null) continue;
        const linked = typeof accountId === "string" && accountIdPattern.test(accountId) ? accountId : null;
        queue.push({ createdAt, accountId: linked, report });
      } catch {
        // an entry that cannot be read is dropped
      }
    }
    save();
  }

  function stopRetry() {
    cancel(retry);
    retry = undefined;
  }

  function remove(entry) {
    const at = queue.indexOf(entry);
    if (at >= 0) queue.splice(at, 1);
  }

  async function pass() {
    try {
      const moment = now();
      queue = queue.filter((entry) => entry.createdAt > moment - ageLimitMs);
      while (queue.length > 0) {
        const head = queue[0];
        const context = getContext();
        if (context?.enabled !== true) {
          queue = [];
          break;
        }
        const token = typeof context.token === "string" && context.token !== "" ? context.token : undefined;
        // A linked report goes only with its own account's token, never unlinked or under another.
        if (head.accountId !== null && (context.accountId !== head.accountId || token === undefined)) {
          remove(head);
          save();
          continue;
        }
        const status = await send(head.report, head.accountId !== null ? token : undefined);
        if (!((status >= 200 && status <= 299) || finalRefusals.has(status))) break;
        remove(head);
        save();
      }
    } catch {
      // the head stays and waits for the retry
    } finally {
      busy = false;
      save();
      if (queue.length > 0 && !stopped) retry = schedule(() => flush(), retryDelayMs);
    }
  }

  function flush() {
    if (busy || stopped) return Promise.resolve();
    busy = true;
    stopRetry();
    return pass();
  }

  function capture(report, accountId) {
    try {
      const context = getContext();
      const account = accountId !== undefined ? accountId : (context?.accountId ?? null);
      if (context?.enabled !== true) return false;
      const normalised = sanitizeReport(report, metadata);
      if (normalised === null || captures >= capturesPerReporter) return false;
      const key = JSON.stringify([account, normalised]);
      if (keys.has(key)) return save();
      keys.add(key);
      captures += 1;
      queue.push({ createdAt: now(), accountId: account, report: normalised });
      if (queue.length > queueLength) queue.splice(0, queue.length - queueLength);
      const saved = save();
      flush();
      return saved;
    } catch {
      return false;
    }
  }

  function clear() {
    queue = [];
    keys.clear();
    save();
    stopRetry();
  }

  function stop() {
    stopped = true;
    stopRetry();
  }

  load();
  return { capture, flush, clear, stop };
}

/**
 * The page module that a script address belongs to, or undefined.
 * @param {string} location
 * @param {string} origin the page's own origin
 * @param {string[]} modules
 */
export function resolveFrameModule(location, origin, modules) {
  let url;
  try {
    url = new URL(location);
  } catch {
    return undefined;
  }
  // Opaque origins are never the same origin, even though both read "null".
  if (url.origin === "null" || url.origin !== origin) return undefined;
  if (url.search !== "" || url.hash !== "") return undefined;
  const file = url.pathname.slice(url.pathname.lastIndexOf("/") + 1);
  return modules.find(
    (name) => file === `${name}.js` || (file.startsWith(`${name}-`) && /^[A-Za-z0-9_-]+\.js$/.test(file.slice(name.length + 1))),
  );
}

/**
 * A page report of an error value. Options: version, build, modules, origin, and for error events
 * filename, line and column.
 */
export function buildErrorReport(kind, error, options) {
  const frames = [];
  const consider = (location, line, column) => {
    if (frames.length >= framesPerReport) return;
    const source = resolveFrameModule(location, options.origin, options.modules);
    if (source === undefined) return;
    const [l, c] = [Number(line), Number(column)];
    if (isPosition(l) && isPosition(c)) frames.push({ source, line: l, column: c });
  };
  if (typeof options.filename === "string" && options.filename !== "") consider(options.filename, options.line, options.column);

  const isError = error instanceof Error;
  if (isError && typeof error.stack === "string") {
    const lines = error.stack.slice(0, stackCharacters).split("\n");
    // Chromium heads its stacks with a line of the error's text, never read whatever it says;
    // WebKit's stacks start with the innermost frame.
    const webkit = webkitFrame.test(lines[0].trim());
    const frameLines = webkit ? lines.slice(0, stackLines) : lines.slice(1, stackLines + 1);
    for (const raw of frameLines) {
      const found = stackLocation.exec(raw.trim());
      if (!found) continue;
      const text = found[1];
      const location = webkit ? text.slice(text.indexOf("@") + 1) : text.slice(text.lastIndexOf("(") + 1);
      consider(location, found[2], found[3]);
    }
  }
  const name = isError ? error.name : undefined;
  return {
    runtime: pageRuntime,
    kind,
    version: options.version,
    build: options.build,
    error: typeof name === "string" && errorClasses.has(name) ? name : "Error",
    frames,
  };
}

const loopbackHosts = new Set(["127.0.0.1", "[::1]", "localhost"]);

// Where reports go, or null: no server configured, or plain HTTP off this machine (a token in clear).
function uploadAddress(endpoint) {
  if (typeof endpoint !== "string" || endpoint === "") return null;
  let url;
  try {
    url = new URL(endpoint);
  } catch {
    return null;
  }
  if (url.hostname.endsWith(".invalid") || endpoint.endsWith(".invalid")) return null;
  if (url.protocol !== "https:" && !(url.protocol === "http:" && loopbackHosts.has(url.hostname))) return null;
  return `${endpoint}/v1/crash-reports`;
}

/**
 * The upload of one report: answers the status of the server's answer, or fails. Options: endpoint,
 * fetch, setTimeout, clearTimeout.
 */
export function createUpload({ endpoint, fetch, setTimeout, clearTimeout }) {
  const address = uploadAddress(endpoint);
  return async function send(report, token) {
    if (address === null) throw new Error("no account server to send crash reports to");
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), uploadTimeoutMs);
    try {
      /** @type {Record<string, string>} */
      const headers = { "Content-Type": "application/json" };
      if (typeof token === "string" && token !== "") headers.Authorization = `Bearer ${token}`;
      const response = await fetch(address, {
        method: "POST",
        headers,
        credentials: "omit",
        referrerPolicy: "no-referrer",
        redirect: "error",
        signal: controller.signal,
        body: JSON.stringify(report),
        keepalive: true,
      });
      return response.status;
    } finally {
      clearTimeout(timer);
    }
  };
}

/**
 * Installs the page's capture of uncaught errors and rejections and its upload; answers {capture,
 * reporter}. `seams` replaces the window's fetch and timers and the queue's clock (tests).
 */
export function installCrashReporter(window, metadata, seams = {}) {
  if (metadata.enabled === false) return { capture() {} };
  let storage;
  try {
    storage = window.localStorage ?? undefined;
  } catch {
    storage = undefined;
  }
  const send = createUpload({
    endpoint: metadata.endpoint,
    fetch: seams.fetch ?? ((address, init) => window.fetch(address, init)),
    setTimeout: seams.setTimeout ?? ((callback, delay) => window.setTimeout(callback, delay)),
    clearTimeout: seams.clearTimeout ?? ((handle) => window.clearTimeout(handle)),
  });
  const context = () => diagnosticsContext(window, metadata.endpoint);
  const reporter = createCrashReporter({
    storage,
    metadata,
    getContext: context,
    send,
    now: seams.now,
    schedule: seams.schedule,
    cancel: seams.cancel,
  });

  function capture(kind, error, location) {
    try {
      const report = buildErrorReport(kind, error, { ...metadata, origin: window.location.origin, ...location });
      reporter.capture(report);
    } catch {
      // an error that cannot be described is not reported
    }
  }

  window.addEventListener("error", (event) => {
    if (!(event instanceof window.ErrorEvent)) return;
    capture("error", event.error, { filename: event.filename, line: event.lineno, column: event.colno });
  });
  window.addEventListener("unhandledrejection", (event) => capture("unhandledrejection", event.reason));
  const followSetting = () => {
    if (context().enabled) reporter.flush();
    else reporter.clear();
  };
  window.addEventListener("uvo:diagnostics", followSetting);
  window.addEventListener("storage", followSetting);
  window.addEventListener("online", () => reporter.flush());
  reporter.flush();
  return { capture, reporter };
}
