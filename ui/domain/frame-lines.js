// @ts-check
// Reads frame lines as they reach the page: a META line goes into a cache of what each address
// last said of itself, any other line becomes its PAYLOAD fields and the scale reading it carries.
// The acquisition and the Bluetooth monitor each hold a reader of their own.
import { parseDeviceMetadata } from "../shared/device-fields.js";
import { createReceiver, parsePayload } from "../shared/scales/adapter.js";

/** @typedef {import("../shared/device-fields.js").DeviceMetadata} DeviceMetadata */
/** @typedef {import("../shared/scales/adapter.js").ScaleReading} ScaleReading */

const CACHE_LIMIT = 256;

/**
 * `bluetoothFor` gives what else is known of an address (a registered device's `bluetooth`
 * block), which the cached metadata overlays when a reading is decoded. A META line overlays the
 * address's cached fields, or with `replaceMetadata` replaces them.
 * @param {{ bluetoothFor?: (address: string) => object | undefined, replaceMetadata?: boolean }} [options]
 */
export function createFrameReader({ bluetoothFor, replaceMetadata = false } = {}) {
  /** @type {Map<string, Omit<DeviceMetadata, "address">>} */
  const cache = new Map();

  const metadataFor = (address) => cache.get(address);
  const receive = createReceiver({
    bluetoothFor(address) {
      const bluetooth = bluetoothFor?.(address);
      const cached = metadataFor(address);
      return bluetooth || cached ? { ...bluetooth, ...cached } : undefined;
    },
  });

  // The newest address goes last; when the cache is full, the oldest makes room.
  function remember({ address, ...fields }) {
    const old = replaceMetadata ? undefined : cache.get(address);
    cache.delete(address);
    if (cache.size >= CACHE_LIMIT) cache.delete(cache.keys().next().value);
    cache.set(address, { ...old, ...fields });
  }

  /**
   * `metadata` for a META line; otherwise `payload` and `reading`, each null when the line has none.
   * @returns {{ metadata: DeviceMetadata | null, payload: import("../shared/scales/adapter.js").PayloadLine, reading: ScaleReading | null }}
   */
  function read(line, time = Date.now()) {
    const metadata = parseDeviceMetadata(line);
    if (metadata) {
      remember(metadata);
      return { metadata, payload: null, reading: null };
    }
    const payload = parsePayload(line);
    return { metadata: null, payload, reading: receive(line, time, payload) };
  }

  return { read, metadataFor };
}
