// Notifications: their titles and texts, the notifications page, the detail of an opened one, and
// the record a notification speaks of, live or deleted.
import {
  deleteIconButton,
  descriptionList,
  escapeHtml,
  formatDateTime,
  formatDateUtc,
  formatNumber,
  formatWeight,
  pageHeader,
  translate,
  translateMessage,
} from "./format.js";
import { keptText } from "./domain/notifications.js";
import { deviceArticle } from "./management-view.js";
import { impedanceValue } from "./shared/composition.js";

const titleKeys = {
  measurement: { saved: "measurementSaved", deleted: "measurementDeleted", restored: "measurementRestored" },
  profile: { saved: "profileSaved", deleted: "profileDeleted", restored: "profileRestored" },
  device: { saved: "deviceSaved", deleted: "deviceDeleted", restored: "deviceRestored" },
};

const positive = (value) => typeof value === "number" && Number.isFinite(value) && value > 0;
const hasOwnKeys = (value) => value !== null && typeof value === "object" && Object.keys(value).length > 0;
const validDate = (value) => value !== undefined && value !== null && !Number.isNaN(new Date(value).getTime());

function pendingDeviceName(notification, state) {
  const registered = notification.deviceUuid ? state?.devices?.find((device) => device?.uuid === notification.deviceUuid) : undefined;
  if (registered?.name) return registered.name;
  const entry = state?.pending?.find((pending) => String(pending?.id) === String(notification.pendingId));
  return entry?.device?.name ?? notification.record?.device?.name ?? notification.record?.event?.address;
}

function measurementText(notification) {
  const record = notification.record ?? {};
  const values = record.measures ?? record;
  const measured = values.impedanceOhms;
  let impedance;
  if (positive(measured)) {
    impedance = notification.action === "deleted" ? translate("withImpedance") : translate("receivedImpedance", { 0: formatNumber(measured) });
  } else if (positive(impedanceValue(record))) {
    impedance = translate("estimatedImpedance", { 0: formatNumber(impedanceValue(record)) });
  } else {
    impedance = translate("withoutImpedance");
  }
  const calculated = hasOwnKeys(record.calculations);
  const profileName = record.profile?.name;
  let profile;
  if (profileName) {
    profile = [calculated ? translate("calculationsSaved") : null, translate("selectedProfile", { profile: profileName })].filter(Boolean).join(" · ");
  } else {
    profile = translate(calculated ? "calculationWithoutSavedProfile" : "withoutProfileOrCalculation");
  }
  return `${formatWeight(values)} · ${formatDateTime(record.receivedAt)} · ${impedance} · ${profile}. ${actorText(notification)}`;
}

function actorText(notification) {
  return notification.actor ? translate("activeProfileNotice", { 0: notification.actor }) : translate("noActiveProfile");
}

/** The title and text of a notification, in the interface language. */
export function notificationText(notification, state) {
  if (!notification) return { title: "", text: "" };
  if (notification.type === "pending") {
    const discarded = notification.text === "uvo-i18n:weighInDiscarded" || notification.text === "Pesée ignorée.";
    return {
      title: translate(discarded ? "weighInDiscarded" : "weighInReceived"),
      text: `${formatWeight(notification.record?.event)} · ${pendingDeviceName(notification, state) ?? ""}`,
    };
  }
  // One that came with an archive may hold a text of any length.
  if (!notification.action) return { title: String(translateMessage(keptText(notification.text ?? ""))), text: "" };
  const key = titleKeys[notification.type]?.[notification.action];
  const title = translate(key ?? "notifications");
  if (notification.type === "measurement") return { title, text: measurementText(notification) };
  return { title, text: `${notification.record?.name ?? ""} · ${actorText(notification)}` };
}

const lineBreak = /\r\n|\n|\r/;
// A banner shows the title's first line only.
const firstLine = (title) => title.replace(/^\s+/, "").split(lineBreak)[0].replace(/\s+$/, "");
// HTML folds line breaks into spaces; on the page each line of a title keeps its own line.
const titleLines = (title) => title.split(lineBreak).map(escapeHtml).join("<br>");

/** The summary of a notification as HTML: the whole of it on the page, the title's first line in a banner. */
export function notificationSummary(notification, state, full = false) {
  const { title, text } = notificationText(notification, state);
  const parts = [`<strong>${full ? titleLines(title) : escapeHtml(firstLine(title))}</strong>`];
  const lines = Array.isArray(notification?.reloadFiles) ? notification.reloadFiles : [];
  const list = lines.length
    ? `<ul class="notification-reload-files">${lines.map((line) => `<li title="${escapeHtml(line)}">${escapeHtml(line)}</li>`).join("")}</ul>`
    : "";
  if (!full) return parts.join("") + list;
  const when = notification.type === "pending" ? notification.record?.event?.receivedAt : notification.date;
  parts.push(`<small>${escapeHtml(formatDateTime(when))}</small>`);
  if (text) parts.push(`<span>${escapeHtml(text)}</span>`);
  parts.push(list);
  if (validDate(notification.restoredAt)) {
    const key = notification.type === "measurement" ? "measurementRestoredOn" : "restoredOn";
    parts.push(`<small>${escapeHtml(translate(key, { date: formatDateTime(notification.restoredAt) }))}</small>`);
  }
  return parts.join("");
}

const dateMs = (notification) => {
  const ms = new Date(notification?.date ?? "").getTime();
  return Number.isNaN(ms) ? -Infinity : ms;
};

/** The notifications page: newest first, each with its delete button. */
export function renderNotifications(state) {
  const notifications = [...(state?.notifications ?? [])].filter(Boolean).sort((a, b) => dateMs(b) - dateMs(a));
  const deleteAll = notifications.length
    ? `<button class="button" type="button" data-action="delete-all-notifications">${escapeHtml(translate("deleteAll"))}</button>`
    : "";
  const header = pageHeader(translate("notifications"), null, deleteAll);
  if (!notifications.length) return { header, content: `<p class="panel empty">${escapeHtml(translate("noNotifications"))}</p>` };
  const items = notifications.map((notification) => {
    const summary = notificationSummary(notification, state, true);
    const opens = Boolean(notification.action) || notification.type === "pending";
    const body = opens
      ? `<button class="notification-summary" type="button" data-action="open-notification" data-value="${escapeHtml(notification.id)}">${summary}</button>`
      : `<div class="notification-summary">${summary}</div>`;
    const remove = deleteIconButton(translate("deleteNotificationPermanently"), "delete-notification", notification.id);
    return `<article class="notice notification-item${notification.type === "error" ? " error" : ""}">${body}${remove}</article>`;
  });
  return { header, content: `<div class="list notification-list">${items.join("")}</div>` };
}

const listOf = { measurement: "measurements", profile: "profiles", device: "devices" };

/** The notification with the record it speaks of: live, deleted (its latest deletion), or missing. */
export function resolveNotification(state, notification) {
  if (!notification) return notification;
  const pending = notification.type === "pending";
  const type = pending ? "measurement" : notification.type;
  const uuid = pending ? notification.measurementUuid : notification.record?.uuid;
  const list = state?.[listOf[type]];
  if (!Array.isArray(list) || !uuid) return notification;
  const live = list.find((record) => record?.uuid === uuid);
  if (live) return { ...notification, type, record: live, live: true, restored: notification.action === "deleted" };
  const deletions = (state.notifications ?? []).filter(
    (entry) => entry?.type === type && entry.action === "deleted" && entry.record?.uuid === uuid,
  );
  if (deletions.length) {
    const latest = deletions.reduce((a, b) => (dateMs(b) > dateMs(a) ? b : a));
    return { ...latest, restored: false };
  }
  return pending ? notification : { ...notification, missing: true };
}

/** The header of an opened notification, with what became of its record. */
export function notificationDetailHeader(resolved, title) {
  let subtitle = null;
  if (resolved?.action === "deleted" && !resolved.live) subtitle = translate("thisItemHasBeenRemoved");
  else if (resolved?.restored) subtitle = translate("thisItemHasBeenRestored");
  else if (resolved?.missing) subtitle = translate("thisItemWasNotFound");
  return pageHeader(title, subtitle);
}

/** The detail of an opened profile or device notification. */
export function renderNotificationDetail(resolved) {
  const record = resolved?.record ?? {};
  if (resolved?.type === "device") {
    return { header: notificationDetailHeader(resolved, translate("device")), content: deviceArticle(record) };
  }
  const rows = [[translate("sexForCalculations"), record.sex === "F" ? translate("female") : translate("male")]];
  if (record.birthDate) rows.push([translate("dateOfBirth"), formatDateUtc(record.birthDate)]);
  else rows.push([translate("age"), record.age]);
  rows.push([translate("heightCm"), record.heightCm]);
  if (Array.isArray(resolved?.measurements)) rows.push([translate("savedWeighIns"), formatNumber(resolved.measurements.length, 0)]);
  return {
    header: notificationDetailHeader(resolved, record.name ?? ""),
    content: `<section class="panel">${descriptionList(rows)}</section>`,
  };
}
