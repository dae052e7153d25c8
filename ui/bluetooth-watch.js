// The Bluetooth monitor page: what the radio hears, line by line, while the page is shown, and the
// log of the last 24 hours of shown lines kept in the page's storage, one per dataset.
import settings from "./build-settings.js";
import { createWatchDecoder } from "./domain/bluetooth-watch.js";
import { loadMacManufacturer, macManufacturerReady } from "./shared/mac-manufacturer.js";
import {
  actionButton,
  escapeHtml,
  formatDateTime,
  formatNumber,
  formatScaleTime,
  formatWeight,
  translate,
  translateHtml,
} from "./format.js";

export const LOG_KEY = "uvo-bluetooth-log-v1";
export const RETENTION_MS = 86_400_000;
// The newest lines the page holds, shows and stores. Each new line lays the whole log out again,
// which in WebKitGTK takes some 120 ms at 5,000 lines and 290 ms at 10,000, and a window left on a
// busy radio never caught up with 20,000 (bench/monitor-layout.mjs, bench/monitor-page.mjs).
export const HELD_LINES = 5_000;
const SAVE_DELAY_MS = 1000;
const SEPARATOR = " · ";
const ANNOUNCED = "Service annoncé · ";
const HIGHLIGHT_CLASSES = { decoded: "bluetooth-decoded", known: "bluetooth-id-known", unknown: "bluetooth-id-unknown" };

/** The storage key of a dataset's log; none without a dataset identifier. */
function logKey(datasetId) {
  if (datasetId === "local") return LOG_KEY;
  return typeof datasetId === "string" && datasetId !== "" ? `${LOG_KEY}:${datasetId}` : null;
}

// The sender of a frame line: the first field, after the kind of a META or PAYLOAD line.
function lineAddress(line) {
  const fields = line.split(" ", 2);
  return fields[0] === "META" || fields[0] === "PAYLOAD" ? fields[1] : fields[0];
}

function buildText() {
  const code = settings.versionCode === undefined || settings.versionCode === null ? "" : `.${settings.versionCode}`;
  return `úVO V${settings.version}${code}`;
}

export function renderBluetoothMonitor(state = {}) {
  const filter = state?.addressFilter ?? null;
  const title = translate("bluetoothMonitor");
  const actions =
    actionButton(translate("filterByBluetoothAddress"), "filter-custom") +
    (filter ? actionButton(translate("listenToAllDevices"), "clear-filter") : "");
  const header =
    `<header class="page-header bluetooth-header"><div><div class="bluetooth-heading">` +
    `<h1 title="${escapeHtml(title)}">${escapeHtml(title)}</h1><small class="bluetooth-build">${escapeHtml(buildText())}</small></div></div>` +
    `<div class="actions">${actions}</div></header>`;
  let scope;
  if (filter) {
    const device = (Array.isArray(state?.devices) ? state.devices : []).find((entry) => entry?.bluetooth?.address === filter);
    scope = translate("monitoringDevice", { 0: device ? `${device.name} (${filter})` : filter });
  } else scope = translate("monitoringAllDevices");
  const content =
    `<p class="muted">${escapeHtml(scope)}</p>` +
    `<div id="bluetooth-log" class="panel" role="region" aria-label="${translateHtml("bluetoothFramesReceived")}" tabindex="0" data-empty-text="${translateHtml("noFramesReceived")}"></div>`;
  return { header, content };
}

function localisedLabel(label, code) {
  let rest = typeof label === "string" ? label : "";
  const announced = rest.startsWith(ANNOUNCED);
  if (announced) rest = rest.slice(ANNOUNCED.length);
  if (code !== undefined && code !== null) {
    if (rest === `Fabricant ${code}`) rest = translate("unknownManufacturer", { code });
    else if (rest === `Service ${code}`) rest = translate("unknownService", { code });
  }
  return announced ? translate("announcementService", { service: rest }) : rest;
}

const present = (value) => value !== undefined && value !== null && value !== "";

/** One decoded line as text, with [start, end, kind] ranges to highlight. */
export function formatMonitorLine(line) {
  const highlights = [];
  const label = localisedLabel(line?.label, line?.code);
  const parts = [];
  let labelStart = -1;
  let offset = 0;
  const add = (part, isLabel = false) => {
    if (!present(part)) return;
    if (parts.length) offset += SEPARATOR.length;
    if (isLabel) labelStart = offset;
    parts.push(String(part));
    offset += String(part).length;
  };
  add(line?.address);
  add([line?.localName, line?.model].filter(present).join(" "));
  add(line?.macManufacturer);
  add(label, true);
  if (line?.advertisementType === "Gatt") add("GATT");
  if (typeof line?.rssi === "number" && Number.isFinite(line.rssi)) add(`${line.rssi} dBm`);
  if (typeof line?.bytes === "number") add(translate("bytesReceived", { count: formatNumber(line.bytes, 0) }));
  let text = parts.join(SEPARATOR);

  if (line?.prefixStatus && present(line?.address)) highlights.push([0, 8, line.prefixStatus]);
  if (line?.codeStatus && labelStart >= 0 && present(line?.code)) {
    const at = label.lastIndexOf(String(line.code));
    if (at >= 0) highlights.push([labelStart + at, labelStart + at + String(line.code).length, line.codeStatus]);
  }
  const decoded = (shown) => {
    highlights.push([text.length, text.length + shown.length, "decoded"]);
    text += shown;
  };
  if (typeof line?.weight === "number" && Number.isFinite(line.weight)) {
    text += SEPARATOR;
    decoded(formatWeight({ weight: line.weight, unit: line.unit }));
    text += SEPARATOR + translate(line.removed ? "scaleUnloaded" : line.stable ? "stableWeight" : "unstableWeight");
    if (typeof line.impedanceOhms === "number" && Number.isFinite(line.impedanceOhms)) {
      text += SEPARATOR;
      decoded(`${formatNumber(line.impedanceOhms)} Ω`);
    }
    if (present(line.scaleTime)) text += SEPARATOR + formatScaleTime(line.scaleTime);
  }
  if (typeof line?.hex === "string" && line.hex.length >= 2) {
    const pairs = line.hex.toUpperCase().match(/[0-9A-F]{2}/g) ?? [];
    const chars = pairs.map((pair) => {
      const byte = Number.parseInt(pair, 16);
      return byte >= 32 && byte <= 126 ? String.fromCharCode(byte) : "·";
    });
    if (pairs.length) text += `\n${pairs.join(" ")}\n${chars.join("")}`;
  }
  return highlights.length ? { text, highlights } : { text };
}

// Highlights that come from storage are checked: in order, inside the text, of a known kind.
function validHighlights(highlights, length) {
  const valid = [];
  let end = 0;
  for (const range of Array.isArray(highlights) ? highlights : []) {
    if (!Array.isArray(range) || range.length !== 3) continue;
    const [from, to, kind] = range;
    if (!Number.isInteger(from) || !Number.isInteger(to) || !Object.hasOwn(HIGHLIGHT_CLASSES, kind)) continue;
    if (from < end || to <= from || to > length) continue;
    valid.push(range);
    end = to;
  }
  return valid;
}

// Names from the air are only ever text nodes: no part of a line is parsed as HTML.
function lineBlock(document, at, text, highlights) {
  const block = document.createElement("div");
  block.className = "bluetooth-entry";
  block.append(document.createTextNode(`[${formatDateTime(at)}] `));
  let position = 0;
  for (const [from, to, kind] of validHighlights(highlights, text.length)) {
    if (from > position) block.append(document.createTextNode(text.slice(position, from)));
    const span = document.createElement("span");
    span.className = HIGHLIGHT_CLASSES[kind];
    span.textContent = text.slice(from, to);
    block.append(span);
    position = to;
  }
  if (position < text.length) block.append(document.createTextNode(text.slice(position)));
  return block;
}

function isQuotaError(error) {
  return (
    error?.name === "QuotaExceededError" || error?.name === "NS_ERROR_DOM_QUOTA_REACHED" || error?.code === 22 || error?.code === 1014
  );
}

const usable = (entry) =>
  entry !== null &&
  typeof entry === "object" &&
  typeof entry.at === "number" &&
  Number.isFinite(entry.at) &&
  typeof entry.address === "string" &&
  (typeof entry.text === "string" || (entry.decoded !== null && typeof entry.decoded === "object" && typeof entry.decoded.label === "string"));

/**
 * The monitor's log. Lines are kept only while the monitor's region is in the page, the newest
 * HELD_LINES of them; the list is written at most once a second and when the page is hidden.
 * Storage holds at most 24 hours of it, and less when its quota is reached; what the page shows
 * and holds in memory stays while it is open.
 */
export function createBluetoothLog({
  storage,
  now = () => Date.now(),
  requestFrame = (callback) => (globalThis.requestAnimationFrame ? globalThis.requestAnimationFrame(callback) : setTimeout(callback, 16)),
  cancelFrame = (handle) => (globalThis.cancelAnimationFrame ? globalThis.cancelAnimationFrame(handle) : clearTimeout(handle)),
  setTimer = (callback, ms) => setTimeout(callback, ms),
  clearTimer = (handle) => clearTimeout(handle),
  target = globalThis,
} = {}) {
  const store = () => {
    try {
      return storage ?? globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  };
  let decoder = createWatchDecoder();
  let key = LOG_KEY;
  let entries = [];
  // The block of each rendered entry, or null for one the filter hid, so the oldest leave the region with their entry.
  let blocks = [];
  let region = null;
  let filter = null;
  let frame = null;
  let timer = null;
  // Lines that wait, in order, for the part of the prefix table that names their sender.
  let waiting = [];

  function load() {
    let parsed;
    try {
      parsed = JSON.parse(store()?.getItem(key) ?? "[]");
    } catch {
      parsed = [];
    }
    const cutoff = now() - RETENTION_MS;
    return Array.isArray(parsed) ? parsed.filter((entry) => usable(entry) && entry.at >= cutoff).slice(-HELD_LINES) : [];
  }

  // Drops the lines past the newest HELD_LINES from memory and from the region; a reader scrolled
  // up keeps the lines in sight where they are.
  function keepNewest() {
    const extra = entries.length - HELD_LINES;
    if (extra <= 0) return;
    const shown = Math.min(extra, blocks.length);
    const reading = shown > 0 && region?.isConnected && region.scrollHeight - region.scrollTop - region.clientHeight > 1;
    const height = reading ? region.scrollHeight : 0;
    for (const block of blocks.slice(0, shown)) block?.remove();
    blocks = blocks.slice(shown);
    entries = entries.slice(extra);
    if (reading) region.scrollTop -= height - region.scrollHeight;
  }

  function save() {
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
    keepNewest();
    const storage = key ? store() : null;
    if (!storage) return;
    const cutoff = now() - RETENTION_MS;
    // Only the written list is shortened: the lines on screen stay while the page is open.
    let written = entries.filter((entry) => entry.at >= cutoff);
    for (;;) {
      try {
        if (written.length === 0) storage.removeItem(key);
        else storage.setItem(key, JSON.stringify(written));
        return;
      } catch (error) {
        if (!isQuotaError(error) || written.length === 0) return;
        written = written.slice(Math.ceil(written.length / 4));
      }
    }
  }

  function flush() {
    if (timer !== null) save();
  }

  function cancelPendingFrame() {
    if (frame !== null) {
      cancelFrame(frame);
      frame = null;
    }
  }

  function render() {
    if (!region?.isConnected) return;
    keepNewest();
    if (blocks.length >= entries.length) return;
    const document = region.ownerDocument;
    const atEnd = region.scrollHeight - region.scrollTop - region.clientHeight <= 1;
    const fragment = document.createDocumentFragment();
    for (const entry of entries.slice(blocks.length)) {
      let block = null;
      if (!filter || entry.address === filter) {
        try {
          const shown = entry.decoded ? formatMonitorLine(entry.decoded) : { text: entry.text, highlights: entry.highlights };
          block = lineBlock(document, entry.at, shown.text, shown.highlights);
        } catch {
          block = null;
        }
      }
      blocks.push(block);
      if (block) fragment.append(block);
    }
    region.append(fragment);
    if (atEnd) region.scrollTop = region.scrollHeight;
  }

  function scheduleRender() {
    if (frame !== null) return;
    frame = requestFrame(() => {
      frame = null;
      render();
    });
  }

  function take(line, at) {
    const decoded = decoder(line, at);
    if (!decoded || !region?.isConnected || (filter && decoded.address !== filter)) return;
    entries.push({ at, address: decoded.address, decoded });
    // Frames drop the oldest lines; without frames (a hidden window) this keeps memory bounded.
    if (entries.length >= 2 * HELD_LINES) keepNewest();
    if (timer === null) timer = setTimer(save, SAVE_DELAY_MS);
    scheduleRender();
  }

  async function drain(queue) {
    while (queue === waiting && queue.length > 0) {
      await loadMacManufacturer(lineAddress(queue[0][0]));
      if (queue !== waiting) return;
      const [line, at] = queue.shift();
      take(line, at);
    }
  }

  target?.addEventListener?.("pagehide", flush);

  return {
    reset(datasetId) {
      flush();
      cancelPendingFrame();
      region?.replaceChildren();
      region = null;
      entries = [];
      blocks = [];
      filter = null;
      waiting = [];
      decoder = createWatchDecoder();
      key = logKey(datasetId);
    },

    attach(element, addressFilter = null) {
      const next = element ?? null;
      if (next === region) return;
      if (next && !region) {
        entries = load();
        save();
      } else if (!next) {
        flush();
        entries = [];
      }
      cancelPendingFrame();
      region = next;
      filter = addressFilter ?? null;
      blocks = [];
      render();
    },

    receive(line) {
      if (typeof line !== "string") return;
      if (!region?.isConnected && !line.startsWith("META ")) return;
      const at = now();
      if (waiting.length === 0 && macManufacturerReady(lineAddress(line))) {
        take(line, at);
        return;
      }
      waiting.push([line, at]);
      if (waiting.length === 1) drain(waiting);
    },

    /** What the log holds in memory (for the page's tests and benchmark). */
    get size() {
      return entries.length;
    },
  };
}
