// One reading per weighing: a scale repeats its advertisement many times while one person stands
// on it, first settling, then stable, sometimes later with the impedance.
import { parseDeviceMetadata } from "../shared/device-fields.js";
import { createReceiver, isCompleteMeasurement, mergeMeasurement } from "../shared/scales/adapter.js";

const METADATA_LIMIT = 256;

/** Readings with the same key belong to the same weighing. */
function readingKey(reading) {
  return JSON.stringify(
    [reading.address, reading.protocol ?? reading.serviceUuid, reading.scaleTime, reading.scaleUserId, reading.weight, reading.unit].map(
      (value) => value ?? null,
    ),
  );
}

export function createAcquisition({ waitMs = 15000, dedupMs = 30000, settle, fail, onWeighing, bluetoothFor } = {}) {
  const metadata = new Map();
  const entries = new Map();

  const metadataFor = (address) => metadata.get(address);
  const receive = createReceiver({
    raw: true,
    bluetoothFor(address) {
      const bluetooth = bluetoothFor?.(address);
      const cached = metadataFor(address);
      return bluetooth || cached ? { ...bluetooth, ...cached } : undefined;
    },
  });

  function remember({ address, ...fields }) {
    const old = metadata.get(address);
    metadata.delete(address);
    if (metadata.size >= METADATA_LIMIT) metadata.delete(metadata.keys().next().value);
    metadata.set(address, { ...old, ...fields });
  }

  function observe(line, time) {
    const meta = parseDeviceMetadata(line);
    if (meta) {
      remember(meta);
      return { metadata: meta };
    }
    const event = receive(line, time);
    return event ? { event } : {};
  }

  function startWait(entry) {
    entry.timer = setTimeout(() => {
      entry.timer = undefined;
      Promise.resolve()
        .then(() => settle?.(entry))
        .catch((error) => fail?.(error));
    }, waitMs);
  }

  function accept(reading, time) {
    if (!reading || reading.stable !== true || reading.removed === true || !(reading.weight > 0)) return undefined;
    for (const [key, entry] of entries) {
      if (entry.committed && time - entry.lastSeen >= dedupMs) entries.delete(key);
    }
    const key = readingKey(reading);
    let entry = entries.get(key);
    if (!entry) {
      entry = { event: reading, committed: false, timer: undefined, lastSeen: time, expired: false };
      entries.set(key, entry);
      startWait(entry);
    }
    entry.lastSeen = time;
    if (entry.committed) return undefined;
    onWeighing?.(reading);
    if (entry.event !== reading) entry.event = mergeMeasurement(entry.event, reading);
    return isCompleteMeasurement(reading) || entry.expired ? entry : undefined;
  }

  function commit(entry) {
    entry.committed = true;
    if (entry.timer !== undefined) clearTimeout(entry.timer);
    entry.timer = undefined;
  }

  return { observe, accept, commit, metadataFor };
}
