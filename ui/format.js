// Values turned into text and small pieces of HTML, in the interface language: dates, numbers,
// weights, name order, description lists, buttons, page headers and the rows that describe a scale.
import { currentLanguage, escapeHtml, translate, translateHtml, translateMessage } from "./i18n.js";
import { nameKey as profileNameKey } from "./shared/profile-fields.js";

export { escapeHtml, translate, translateHtml, translateMessage };

const missing = "—";
const dateFields = new Set(["day", "month", "year"]);

function usesTwelveHourClock(language) {
  const { hourCycle } = new Intl.DateTimeFormat(language, { timeStyle: "short" }).resolvedOptions();
  return hourCycle === "h11" || hourCycle === "h12";
}

// Writes the date with "/" between its numbers in the language's order, the time as the language does.
function composeDate(format, value) {
  const date = new Date(value ?? "");
  if (Number.isNaN(date.getTime())) return missing;
  const parts = format.formatToParts(date);
  let last = -1;
  parts.forEach((part, index) => {
    if (dateFields.has(part.type)) last = index;
  });
  const datePart = parts
    .filter((part) => dateFields.has(part.type))
    .map((part) => part.value)
    .join("/");
  if (!parts.some((part) => part.type === "hour")) return datePart;
  const rest = parts
    .slice(last + 1)
    .map((part) => part.value)
    .join("");
  return datePart + (rest.startsWith(". ") ? rest.slice(1) : rest);
}

/** The helpers that depend on the language, for one language tag. */
export function createFormatters(language) {
  const hour = usesTwelveHourClock(language) ? "numeric" : "2-digit";
  const dateOnly = { day: "2-digit", month: "2-digit", year: "numeric" };
  const withSeconds = { ...dateOnly, hour, minute: "2-digit", second: "2-digit" };
  const formats = {
    dateTimeSeconds: new Intl.DateTimeFormat(language, withSeconds),
    dateTime: new Intl.DateTimeFormat(language, { ...dateOnly, hour, minute: "2-digit" }),
    date: new Intl.DateTimeFormat(language, { ...dateOnly, timeZone: "UTC" }),
    dateTimeSecondsUtc: new Intl.DateTimeFormat(language, { ...withSeconds, timeZone: "UTC" }),
    dayMonth: new Intl.DateTimeFormat(language, { day: "2-digit", month: "2-digit" }),
    year: new Intl.DateTimeFormat(language, { year: "numeric" }),
    monthYear: new Intl.DateTimeFormat(language, { month: "short", year: "numeric" }),
  };
  const numbers = [0, 1].map((digits) => new Intl.NumberFormat(language, { maximumFractionDigits: digits }));
  const collator = new Intl.Collator(language, { sensitivity: "base" });
  const partOf = (format, ms, type) => format.formatToParts(new Date(ms)).find((part) => part.type === type)?.value;
  const validTime = (ms) => typeof ms === "number" && !Number.isNaN(new Date(ms).getTime());

  const formatNumber = (value, decimals = 1) =>
    typeof value === "number" && Number.isFinite(value) ? numbers[decimals >= 1 ? 1 : 0].format(value) : missing;
  const formatDayMonth = (ms) => (validTime(ms) ? composeDate(formats.dayMonth, ms) : missing);

  return {
    formatDateTime: (value) => composeDate(formats.dateTimeSeconds, value),
    formatDateTimeShort: (value) => composeDate(formats.dateTime, value),
    formatDateUtc: (value) => composeDate(formats.date, value),
    // The scale's own clock reading, shown as it was read whatever the machine's time zone.
    formatScaleTime: (text) => (text ? composeDate(formats.dateTimeSecondsUtc, `${text}Z`) : missing),
    formatDayMonth,
    formatDayMonthYear: (ms) => (validTime(ms) ? `${formatDayMonth(ms)}\n${partOf(formats.year, ms, "year")}` : missing),
    formatMonthYear: (ms) =>
      validTime(ms) ? `${partOf(formats.monthYear, ms, "month")}\n${partOf(formats.monthYear, ms, "year")}` : missing,
    formatNumber,
    formatWeight: (reading) =>
      typeof reading?.weight === "number" && Number.isFinite(reading.weight)
        ? `${formatNumber(reading.weight)} ${reading.unit === "lb" ? "lb" : "kg"}`
        : missing,
    sortByName: (records) => [...records].sort((a, b) => collator.compare(String(a?.name ?? ""), String(b?.name ?? ""))),
  };
}

// Made on first use, once the interface language is fixed; a change of language reloads the page.
let formatters = null;
function current() {
  if (formatters?.language !== currentLanguage) formatters = { language: currentLanguage, ...createFormatters(currentLanguage) };
  return formatters;
}

export const formatDateTime = (value) => current().formatDateTime(value);
export const formatDateTimeShort = (value) => current().formatDateTimeShort(value);
export const formatDateUtc = (value) => current().formatDateUtc(value);
export const formatScaleTime = (text) => current().formatScaleTime(text);
export const formatDayMonth = (ms) => current().formatDayMonth(ms);
export const formatDayMonthYear = (ms) => current().formatDayMonthYear(ms);
export const formatMonthYear = (ms) => current().formatMonthYear(ms);
export const formatNumber = (value, decimals = 1) => current().formatNumber(value, decimals);
export const formatWeight = (reading) => current().formatWeight(reading);
export const sortByName = (records) => current().sortByName(records);

/** The key under which names compare (trimmed, without accents, lower-cased); nothing gives none. */
export const nameKey = (name) => (name === null || name === undefined ? null : profileNameKey(name));

export function descriptionList(pairs) {
  const rows = pairs
    .map(([label, value]) => `<dt>${escapeHtml(label)}</dt><dd>${value === null || value === undefined ? missing : escapeHtml(value)}</dd>`)
    .join("");
  return `<dl>${rows}</dl>`;
}

// A button's value attribute; none for a missing value.
const dataValue = (value) => (value === undefined || value === null ? "" : ` data-value="${escapeHtml(value)}"`);

export function actionButton(label, action, value, primary = false) {
  return `<button class="button${primary ? " primary" : ""}" type="button" data-action="${escapeHtml(action)}"${dataValue(value)}>${escapeHtml(label)}</button>`;
}

const trashIcon =
  '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M4 7h16"/><path d="M9 7V4.5h6V7"/><path d="M6 7l1 13h10l1-13"/><path d="M10 11v6"/><path d="M14 11v6"/></svg>';

export function deleteIconButton(label, action, value) {
  const text = escapeHtml(label);
  return `<button class="button icon-button" type="button" data-action="${escapeHtml(action)}"${dataValue(value)} title="${text}" aria-label="${text}">${trashIcon}</button>`;
}

export function pageHeader(title, subtitle, actionsHtml = "") {
  const sub = subtitle ? `<p class="muted">${escapeHtml(subtitle)}</p>` : "";
  return `<header class="page-header"><div><h1>${escapeHtml(title)}</h1>${sub}</div>${actionsHtml ?? ""}</header>`;
}

export function personIcon() {
  return (
    '<svg viewBox="0 0 20 20" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round">' +
    '<circle cx="10" cy="6.5" r="3.5"/><path d="M3.5 17.5c0-3.6 2.9-6 6.5-6s6.5 2.4 6.5 6"/></svg>'
  );
}

export function deviceDisplayName(device) {
  return device?.source === "manual" ? translate("manualEntry") : device?.name;
}

const joinPresent = (values, separator) => {
  const present = (values ?? []).filter((value) => value !== null && value !== undefined && value !== "");
  return present.length ? present.join(separator) : undefined;
};

function modelSourceText(source) {
  if (source === "advertisement") return translate("modelFromAdvertisement");
  if (source === "measurement") return translate("modelFromMeasurement");
  return source;
}

/** The description rows of a registered scale; none for a manual device. */
export function deviceRows(device) {
  if (!device || device.source === "manual") return [];
  const bluetooth = device.bluetooth ?? {};
  return [
    [translate("bluetoothAddress"), bluetooth.address],
    [translate("service"), joinPresent([bluetooth.serviceUuid, bluetooth.service], " · ")],
    [translate("advertisedName"), bluetooth.localName],
    [translate("announcementType"), bluetooth.advertisementType],
    [translate("manufacturerIdentifiers"), joinPresent(bluetooth.companyIds, ", ")],
    [translate("manufacturers"), joinPresent(bluetooth.manufacturers, ", ")],
    [translate("macPrefixManufacturer"), bluetooth.macManufacturer],
    [translate("brand"), bluetooth.brand],
    [translate("model"), bluetooth.model],
    [translate("modelSource"), modelSourceText(bluetooth.modelSource)],
    [translate("registeredOn"), device.registeredAt ? formatDateTimeShort(device.registeredAt) : undefined],
    [translate("lastModification"), device.updatedAt ? formatDateTimeShort(device.updatedAt) : undefined],
  ];
}

/** The error that a dataset action meets when its dataset is no longer the current one. */
export function datasetChangedError() {
  const error = new Error("dataset_changed");
  error.code = "dataset_changed";
  return error;
}
