// @ts-check
// One reading per weighing: a scale repeats its advertisement many times while one person stands
// on it, first settling, then stable, sometimes later with the impedance.
import { isCompleteMeasurement, mergeMeasurement } from "../shared/scales/adapter.js";
import { createFrameReader } from "./frame-lines.js";

/** @typedef {import("../shared/scales/adapter.js").ScaleReading} ScaleReading */

/**
 * One weighing: its merged reading, and whether it was recorded or its wait ran out.
 * @typedef {{ event: ScaleReading, committed: boolean, timer: any, lastSeen: number, expired: boolean }} Weighing
 */

/** Readings with the same key belong to the same weighing. */
function readingKey(reading) {
  return JSON.stringify(
    [reading.address, reading.protocol ?? reading.serviceUuid, reading.scaleTime, reading.scaleUserId, reading.weight, reading.unit].map(
      (value) => value ?? null,
    ),
  );
}

/**
 * @param {{
 *   waitMs?: number,
 *   dedupMs?: number,
 *   settle?: (entry: Weighing) => Promise<unknown> | unknown,
 *   fail?: (error: unknown) => void,
 *   onWeighing?: (reading: ScaleReading) => void,
 *   bluetoothFor?: (address: string) => object | undefined,
 * }} [options]
 */
export function createAcquisition({ waitMs = 15000, dedupMs = 30000, settle, fail, onWeighing, bluetoothFor } = {}) {
  const entries = new Map();
  const reader = createFrameReader({ bluetoothFor });
  const { metadataFor } = reader;

  /** @returns {{ event?: ScaleReading, metadata?: import("../shared/device-fields.js").DeviceMetadata }} */
  function observe(line, time) {
    const { metadata, reading } = reader.read(line, time);
    if (metadata) return { metadata };
    return reading ? { event: reading } : {};
  }

  function startWait(entry) {
    entry.timer = setTimeout(() => {
      entry.timer = undefined;
      Promise.resolve()
        .then(() => settle?.(entry))
        .catch((error) => fail?.(error));
    }, waitMs);
  }

  /** @returns {Weighing | undefined} */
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
