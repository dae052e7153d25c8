// @ts-check
// The session's notifications: how they are dated, made and pruned, and the operations on them.
import { nameKey } from "../shared/profile-fields.js";
import { isoTime, timeMs } from "../shared/record-version.js";
import { enrollmentRequest, findDevice } from "./devices.js";
import { measurementSlot, uuid } from "./identities.js";
import { appendRecords, findProfile, profileFields } from "./records.js";
import { list, refuse, without } from "./session-shape.js";

const WEEK_MS = 7 * 86_400_000;
const RECENT_KEPT = 20;
const BANNER_MS = 3000;
const RECORD_TYPES = new Set(["profile", "device", "measurement"]);
const RECORD_ACTIONS = new Set(["saved", "restored", "deleted"]);
// A failure's text may repeat what it failed on; the notification keeps its start.
const TEXT_KEPT = 2000;

/** The start of a long notification text, as a notification keeps it. */
export function keptText(text) {
  if (typeof text !== "string" || text.length <= TEXT_KEPT) return text;
  const end = /[\ud800-\udbff]/.test(text[TEXT_KEPT - 1]) ? TEXT_KEPT - 1 : TEXT_KEPT;
  return `${text.slice(0, end)}…`;
}

// Notifications are never changed in place, so each one's date is parsed once.
const notificationDates = new WeakMap();
function dateOf(notification) {
  if (!notification || typeof notification !== "object") return undefined;
  if (!notificationDates.has(notification)) notificationDates.set(notification, timeMs(notification.date));
  return notificationDates.get(notification);
}

export function convertNotificationDates(session) {
  if (!session.notifications.some((entry) => typeof entry?.date === "number")) return;
  session.notifications = session.notifications.map((entry) =>
    typeof entry?.date === "number" && timeMs(entry.date) !== undefined ? { ...entry, date: isoTime(entry.date) } : entry,
  );
}

/** Keeps the notifications of the last 7 days and, whatever their age, the 20 most recent. */
export function pruneNotifications(session, now) {
  const entries = session.notifications;
  if (entries.length <= RECENT_KEPT) return;
  const cutOff = now - WEEK_MS;
  const dates = entries.map((entry) => dateOf(entry) ?? -Infinity);
  if (dates.every((date) => date > cutOff)) return;
  // On equal dates the earlier in the list counts as more recent.
  const recent = new Set(
    dates
      .map((date, index) => index)
      .sort((a, b) => dates[b] - dates[a] || a - b)
      .slice(0, RECENT_KEPT),
  );
  session.notifications = entries.filter((entry, index) => dates[index] > cutOff || recent.has(index));
}

/**
 * Adds a notification dated after every other one; saved, restored and deleted records get a banner.
 * @param {import("./session-types.js").Session} session
 * @param {Record<string, any>} keys
 * @returns {import("./session-types.js").Notification}
 */
export function makeNotification(session, keys) {
  let latest = -Infinity;
  for (const entry of session.notifications) {
    const date = dateOf(entry);
    if (date !== undefined && date > latest) latest = date;
  }
  const notification = { id: uuid(), date: isoTime(Math.max(Date.now(), latest + 1)), actor: session.selectedProfile ?? null };
  if (RECORD_TYPES.has(keys.type) && RECORD_ACTIONS.has(keys.action)) {
    notification.banner = true;
    notification.durationMs = BANNER_MS;
  }
  Object.assign(notification, keys);
  if (Object.hasOwn(keys, "text")) notification.text = keptText(keys.text);
  session.notifications = [...session.notifications, notification];
  return notification;
}

export const isPendingNotification = (pendingId) => (entry) => entry?.type === "pending" && entry.pendingId === pendingId;

export function updatePendingNotification(session, pendingId, fields) {
  const index = session.notifications.findIndex(isPendingNotification(pendingId));
  if (index < 0) return;
  const notifications = [...session.notifications];
  notifications[index] = { ...notifications[index], ...fields };
  session.notifications = notifications;
}

/** The notification operations of a session, over its mutation steps. */
export function notificationOperations({ operate, weighIns, replayDevice }) {
  function recordNotice(keys = {}) {
    return operate((session) => {
      makeNotification(session, keys);
    });
  }

  function restoreNotification(id, withMeasurements = false, editedFields = undefined) {
    return operate((session) => {
      const notification =
        session.notifications.find((entry) => entry?.id === id && entry.action === "deleted") ?? refuse("Notification de suppression introuvable.");
      const record = notification.record ?? {};
      const restoreMs = Math.max(
        Date.now() + 1,
        (timeMs(notification.date) ?? -1) + 1,
        (timeMs(record.updatedAt) ?? timeMs(record.createdAt) ?? -1) + 1,
      );
      const restoredAt = isoTime(restoreMs);
      const restored = { ...record, updatedAt: restoredAt };
      const alreadyRestored = "Cet élément a déjà été restauré.";

      if (notification.type === "profile") {
        if (session.profiles.some((profile) => profile?.uuid && profile.uuid === record.uuid)) refuse(alreadyRestored);
        let profile = restored;
        if (editedFields) {
          profile = { ...profileFields(editedFields), uuid: record.uuid };
          if (record.createdAt !== undefined) profile.createdAt = record.createdAt;
          profile.updatedAt = restoredAt;
        }
        const wanted = nameKey(String(profile.name ?? ""));
        if (session.profiles.some((entry) => typeof entry?.name === "string" && nameKey(entry.name) === wanted)) refuse("Un profil porte déjà ce nom.");
        session.profiles = [...session.profiles, profile];
        if (notification.preferences) session.profilePreferences = { ...session.profilePreferences, [profile.name]: notification.preferences };
        if (withMeasurements) {
          const restoredRecords = [];
          for (const entry of list(notification.measurements)) {
            const candidate = { ...entry, updatedAt: restoredAt };
            const slot = measurementSlot(candidate, session.profiles);
            if (weighIns.bySlot(session, slot) || restoredRecords.some((other) => measurementSlot(other, session.profiles) === slot)) continue;
            restoredRecords.push(candidate);
          }
          if (restoredRecords.length) session.measurements = appendRecords(session.measurements, restoredRecords);
        }
        makeNotification(session, { type: "profile", action: "restored", record: profile });
      } else if (notification.type === "device") {
        const request = enrollmentRequest(session, { address: record.bluetooth?.address, name: record.name });
        if (findDevice(session, request.address)) refuse("Cet appareil est déjà enregistré.");
        session.devices = [...session.devices, restored];
        replayDevice(session, restored);
        makeNotification(session, { type: "device", action: "restored", record: restored });
      } else if (notification.type === "measurement") {
        if (weighIns.bySlot(session, measurementSlot(restored, session.profiles))) refuse(alreadyRestored);
        const named = record.profile && (record.profile.uuid || typeof record.profile.name === "string");
        const owner = record.profile?.uuid
          ? session.profiles.find((profile) => profile?.uuid === record.profile.uuid)
          : typeof record.profile?.name === "string"
            ? findProfile(session, record.profile.name)
            : undefined;
        if (named && !owner) refuse("Restaure d’abord le profil de cette pesée.");
        session.measurements = appendRecords(session.measurements, [restored]);
        makeNotification(session, { type: "measurement", action: "restored", record: restored });
      }
      session.notifications = session.notifications.map((entry) =>
        entry?.id === notification.id ? { ...entry, restored: true, restoredAt: isoTime(Date.now()) } : entry,
      );
    });
  }

  function deleteNotification(id) {
    return operate((session) => {
      session.notifications = without(session.notifications, (entry) => entry?.id === id);
    });
  }

  function deleteAllNotifications() {
    return operate((session) => {
      if (session.notifications.length) session.notifications = [];
    });
  }

  function pruneNotificationsNow() {
    return operate(noop);
  }

  return {
    recordNotice,
    restoreNotification,
    deleteNotification,
    deleteAllNotifications,
    pruneNotifications: pruneNotificationsNow,
  };
}

const noop = () => {};
