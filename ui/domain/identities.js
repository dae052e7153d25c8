// @ts-check
// Identities of the session's records: the keys by which weigh-ins are recognised across
// versions, and the upgrade that gives older records identifiers and links on every load.
import { calculateComposition } from "../shared/composition.js";
import { findProfile, nameKey } from "../shared/profile-fields.js";
import { creationDate, timeMs } from "../shared/record-version.js";

export const uuid = () => crypto.randomUUID();

export function identify(record) {
  return record && typeof record === "object" && !record.uuid ? { ...record, uuid: uuid() } : record;
}

const keyOfName = (name) => (typeof name === "string" ? nameKey(name) : null);
const positive = (value) => Number.isFinite(value) && value > 0;
const addressOf = (record) => record?.reception?.bluetooth?.address ?? record?.device?.bluetooth?.address ?? null;

/** The weigh-in slot: one profile weighing in at one instant, as a comparable text. */
export function measurementSlot(record, profiles = []) {
  const profile = record?.profile;
  let reference = profile?.uuid ?? record?.profileUuid ?? null;
  if (reference === null && typeof profile?.name === "string") {
    reference = findProfile({ profiles }, profile.name)?.uuid ?? nameKey(profile.name);
  }
  return JSON.stringify([reference, timeMs(record?.receivedAt) ?? null]);
}

/** The content key: the same stored data, whatever its identifiers. */
export function measurementKey(record) {
  const measures = record?.measures ?? record;
  return JSON.stringify([
    keyOfName(record?.profile?.name),
    record?.receivedAt ?? null,
    addressOf(record),
    record?.reception?.bluetooth?.serviceUuid ?? record?.device?.bluetooth?.serviceUuid ?? null,
    measures?.weight ?? null,
    measures?.unit ?? null,
    measures?.impedanceOhms ?? null,
  ]);
}

/** The receipt key of a reading, or of the weigh-in recorded from it. */
function receiptKey(item) {
  if (item?.measures || item?.reception) {
    return JSON.stringify([
      item.receivedAt ?? null,
      addressOf(item),
      item.measures?.weight ?? null,
      item.measures?.unit ?? null,
      item.reception?.raw?.hex ?? null,
    ]);
  }
  return JSON.stringify([item?.receivedAt ?? null, item?.address ?? null, item?.weight ?? null, item?.unit ?? null, item?.hex ?? null]);
}

function reestimated(record) {
  const measures = record.measures ?? record;
  const fat = measures.fatPercent ?? measures.deviceMetrics?.fatPercent;
  if (positive(measures.impedanceOhms) || positive(record.calculations?.impedanceOhms)) return undefined;
  if (!(Number.isFinite(fat) && fat > 0 && fat < 100) || !record.profile) return undefined;
  const profile = { ...record.profile, age: record.profile.ageAtWeighIn ?? record.profile.age };
  const result = calculateComposition(measures, profile);
  if (!positive(result.estimatedImpedanceOhms)) return undefined;
  return { ...result.methods, impedanceOhms: result.estimatedImpedanceOhms };
}

function upgradedBlock(record, key, olderKey, fallback) {
  const block = record[key];
  let id;
  if (block && typeof block === "object" && Object.hasOwn(block, "uuid")) id = block.uuid;
  else if (Object.hasOwn(record, olderKey)) id = record[olderKey];
  else id = fallback ?? null;
  id ??= null;
  if ((block === undefined || block === null) && id === null) return { value: block, changed: false };
  if (block && typeof block === "object" && Object.hasOwn(block, "uuid") && block.uuid === id) return { value: block, changed: false };
  return { value: block && typeof block === "object" ? { ...block, uuid: id } : { uuid: id }, changed: true };
}

/** The weigh-in with identifiers and links; the very same object when it needs nothing. */
export function upgradeMeasurement(record, profileUuid = undefined, deviceUuid = undefined, preferredUuid = undefined) {
  if (!record || typeof record !== "object") return record;
  const calculations = reestimated(record);
  const profile = upgradedBlock(record, "profile", "profileUuid", profileUuid);
  const device = upgradedBlock(record, "device", "deviceUuid", deviceUuid);
  const created = creationDate(record);
  const hadOlder = Object.hasOwn(record, "profileUuid") || Object.hasOwn(record, "deviceUuid");
  if (
    record.uuid &&
    !hadOlder &&
    record.createdAt === created &&
    !Object.hasOwn(record, "updatedAt") &&
    !profile.changed &&
    !device.changed &&
    calculations === undefined
  ) {
    return record;
  }
  const { profileUuid: _p, deviceUuid: _d, updatedAt: _u, ...rest } = record;
  const upgraded = { ...rest, uuid: record.uuid || preferredUuid || uuid() };
  if (created !== undefined) upgraded.createdAt = created;
  if (profile.value !== undefined || Object.hasOwn(record, "profile")) upgraded.profile = profile.value;
  if (device.value !== undefined || Object.hasOwn(record, "device")) upgraded.device = device.value;
  if (calculations !== undefined) upgraded.calculations = calculations;
  return upgraded;
}

/** Maps a list, answering the very list when no entry changed. */
export function mapList(list, fn) {
  if (!Array.isArray(list)) return list;
  let changed = false;
  const out = list.map((entry) => {
    const next = fn(entry);
    if (next !== entry) changed = true;
    return next;
  });
  return changed ? out : list;
}

// A key held by two records with different identifiers finds nothing.
function addUnique(index, key, record) {
  const held = index.get(key);
  if (held === undefined) index.set(key, record);
  else if (held !== null && held.uuid !== record.uuid) index.set(key, null);
}

/** Gives every record of a loaded or imported session its identifiers and links (in place). */
export function upgradeIdentities(session) {
  session.profiles = mapList(session.profiles, identify);
  session.devices = mapList(session.devices, (device) => {
    let next = identify(device);
    if (next && typeof next === "object" && next.createdAt === undefined) {
      const created = creationDate(next);
      if (created !== undefined) next = { ...next, createdAt: created };
    }
    return next;
  });

  const profileMap = new Map();
  for (const profile of session.profiles ?? []) {
    const key = keyOfName(profile?.name);
    if (key !== null && !profileMap.has(key)) profileMap.set(key, profile.uuid);
  }
  const deviceMap = new Map();
  for (const device of session.devices ?? []) {
    const address = device?.bluetooth?.address;
    if (address && !deviceMap.has(address)) deviceMap.set(address, device.uuid);
  }
  const profileFor = (record) => profileMap.get(keyOfName(record?.profile?.name));
  const deviceFor = (record) => deviceMap.get(record?.device?.bluetooth?.address ?? record?.reception?.bluetooth?.address);

  session.measurements = mapList(session.measurements, (record) => upgradeMeasurement(record, profileFor(record), deviceFor(record)));

  // The content and receipt indexes are built, in the same order, only when a record lacks its
  // link: a history whose records all carry theirs loads without keying every weigh-in.
  const indexed = [];
  const lazyIndex = (keyOf) => {
    let map = null;
    return {
      add: (record) => map && addUnique(map, keyOf(record), record),
      get: (key) => {
        if (!map) {
          map = new Map();
          for (const record of indexed) addUnique(map, keyOf(record), record);
        }
        return map.get(key);
      },
    };
  };
  const byContent = lazyIndex(measurementKey);
  const index = (record) => {
    if (!record || typeof record !== "object") return;
    indexed.push(record);
    byContent.add(record);
  };
  for (const record of session.measurements ?? []) index(record);

  const upgradeKept = (record, deletedProfileUuid) => {
    if (!record || typeof record !== "object") return record;
    const found = record.uuid ? undefined : byContent.get(measurementKey(record)) ?? undefined;
    const upgraded = upgradeMeasurement(
      record,
      found?.profile?.uuid ?? deletedProfileUuid ?? profileFor(record),
      found?.device?.uuid ?? deviceFor(record),
      found?.uuid,
    );
    index(upgraded);
    return upgraded;
  };

  session.notifications = mapList(session.notifications, (notification) => {
    if (!notification?.action || !notification.record || typeof notification.record !== "object") return notification;
    if (notification.type === "profile" || notification.type === "device") {
      const record = identify(notification.record);
      let measurements = notification.measurements;
      if (notification.type === "profile" && Array.isArray(measurements)) {
        measurements = mapList(measurements, (entry) => upgradeKept(entry, record.uuid));
      }
      if (record === notification.record && measurements === notification.measurements) return notification;
      return { ...notification, record, ...(measurements !== undefined ? { measurements } : {}) };
    }
    if (notification.type === "measurement") {
      const record = upgradeKept(notification.record);
      return record === notification.record ? notification : { ...notification, record };
    }
    return notification;
  });

  const byReceipt = lazyIndex(receiptKey);
  const pendingById = new Map((session.pending ?? []).map((entry) => [entry?.id, entry]));

  session.notifications = mapList(session.notifications, (notification) => {
    if (notification?.type !== "pending" || !notification.record?.event) return notification;
    if (notification.measurementUuid !== undefined && notification.measurementUuid !== null) return notification;
    const pendingId = notification.pendingId ?? notification.id;
    const waiting = pendingById.get(pendingId);
    const found = waiting ? undefined : byReceipt.get(receiptKey(notification.record.event)) ?? undefined;
    if (!found && Object.hasOwn(notification, "measurementUuid")) return notification;
    const event = notification.record.event;
    const upgraded = {
      ...notification,
      pendingId,
      deviceUuid: found?.device?.uuid ?? notification.record.device?.uuid ?? deviceMap.get(event.address) ?? null,
      profileUuid: found?.profile?.uuid ?? null,
      measurementUuid: found?.uuid ?? null,
      record: { ...notification.record, bluetoothMetadata: notification.record.bluetoothMetadata ?? waiting?.bluetoothMetadata ?? null },
    };
    if (found) upgraded.text = "uvo-i18n:diagnostic.weighInRecorded";
    return upgraded;
  });
}
