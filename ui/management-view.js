// The profiles and devices pages and the strip of pending weigh-ins, as HTML for the page shell.
import {
  actionButton,
  descriptionList,
  deviceDisplayName,
  deviceRows,
  escapeHtml,
  formatDateTime,
  formatDateTimeShort,
  formatDateUtc,
  formatNumber,
  formatWeight,
  nameKey,
  pageHeader,
  personIcon,
  sortByName,
  translate,
  translateHtml,
} from "./format.js";

const empty = (key, extraClass = "") => `<p class="panel empty${extraClass}">${translateHtml(key)}</p>`;

function sexText(sex) {
  if (sex === "F") return translate("female");
  if (sex === "H") return translate("male");
  return "—";
}

function profileArticle(profile, selected) {
  const icon = selected
    ? `<span class="active-profile-icon" role="img" aria-label="${translateHtml("activeProfile")}" title="${translateHtml("activeProfile")}">${personIcon()}</span>`
    : "";
  const buttons = [
    selected ? "" : actionButton(translate("select"), "select-profile", profile.name),
    actionButton(translate("edit"), "edit-profile", profile.name),
  ].join("");
  const age = profile.birthDate
    ? translate("birth", { 0: formatDateUtc(profile.birthDate) })
    : translate("ageInYears", { 0: profile.age ?? "—" });
  const summary = [sexText(profile.sex), age, `${formatNumber(profile.heightCm)} cm`].join(" · ");
  const dates = descriptionList([
    [translate("createdOn"), formatDateTimeShort(profile.createdAt)],
    [translate("lastModification"), formatDateTimeShort(profile.updatedAt)],
  ]);
  return (
    `<article id="profiles/${escapeHtml(profile.uuid)}" tabindex="-1" class="panel list-item">` +
    `<header><h2>${escapeHtml(profile.name)}${icon}</h2><div class="actions">${buttons}</div></header>` +
    `<p class="muted">${escapeHtml(summary)}</p>${dates}</article>`
  );
}

export function renderProfiles(profiles = [], selectedProfile = null) {
  const header = pageHeader(translate("profiles"), undefined, actionButton(translate("createAProfile"), "new-profile", undefined, true));
  const list = Array.isArray(profiles) ? profiles : [];
  if (list.length === 0) return { header, content: empty("noSavedProfiles") };
  const selectedKey = nameKey(selectedProfile);
  const articles = sortByName(list)
    .map((profile) => profileArticle(profile, selectedKey !== null && nameKey(profile.name) === selectedKey))
    .join("");
  return { header, content: `<div class="list">${articles}</div>` };
}

/** One registered scale: its name, the given actions and its description rows. */
export function deviceArticle(device, actionsHtml = "") {
  const actions = actionsHtml ? `<div class="actions">${actionsHtml}</div>` : "";
  return (
    `<article id="devices/${escapeHtml(device?.uuid)}" tabindex="-1" class="panel list-item">` +
    `<header><h2>${escapeHtml(deviceDisplayName(device))}</h2>${actions}</header>${descriptionList(deviceRows(device))}</article>`
  );
}

export function renderDevices(devices = [], addressFilter = null, rawOpen = false, bluetoothAvailable = true) {
  const header = pageHeader(
    translate("devices"),
    undefined,
    bluetoothAvailable ? actionButton(translate("addADevice"), "new-device", undefined, true) : "",
  );
  const parts = [];
  if (bluetoothAvailable && addressFilter) {
    parts.push(
      `<div class="notice filter-notice"><p>${translateHtml("monitoringDevice", { 0: addressFilter })}</p>` +
        `${actionButton(translate("listenToAllDevices"), "clear-filter")}</div>`,
    );
  }
  const list = Array.isArray(devices) ? devices : [];
  if (list.length === 0) parts.push(empty("noDevicesRegistered", " device-list"));
  else {
    const articles = sortByName(list).map((device) => {
      const address = device?.bluetooth?.address;
      const buttons =
        actionButton(translate("edit"), "edit-device", address) +
        (bluetoothAvailable && address !== addressFilter ? actionButton(translate("listenOnlyToThisDevice"), "filter-address", address) : "");
      return deviceArticle(device, buttons);
    });
    parts.push(`<div class="list device-list">${articles.join("")}</div>`);
  }
  if (bluetoothAvailable) {
    parts.push(
      `<details class="panel settings" data-expand="raw"${rawOpen ? " open" : ""}>` +
        `<summary>${translateHtml("rawBluetoothStream")}</summary>` +
        `<pre id="raw-frames">${translateHtml("noFramesReceived")}</pre>` +
        `${actionButton(translate("filterByBluetoothAddress"), "filter-custom")}</details>`,
    );
  }
  return { header, content: parts.join("") };
}

function pendingEntry(entry) {
  const reading = entry?.event ?? {};
  const id = escapeHtml(entry?.id);
  const source = entry?.device ? deviceDisplayName(entry.device) : reading.address;
  const line = [formatWeight(reading), source ?? "—", formatDateTime(reading.receivedAt)].map(escapeHtml).join(" · ");
  const forDevice = entry?.reason === "device";
  const main = forDevice
    ? `<button class="button primary" type="button" data-action="register-pending-device" data-value="${id}">${translateHtml("registerDevice")}</button>`
    : `<button class="button primary" type="button" data-action="assign-profile" data-value="${id}">${translateHtml("assignWeighIn")}</button>`;
  return (
    `<aside class="notice" data-pending-id="${id}">` +
    `<p><strong>${translateHtml("weighInReceived")}</strong> · ${line}</p>` +
    `<p>${translateHtml(forDevice ? "registerScaleForWeighIn" : "chooseWeighInProfile")}</p>` +
    `<div class="actions">${main}${actionButton(translate("discardWeighIn"), "discard", entry?.id ?? "")}</div></aside>`
  );
}

/** The waiting weigh-ins, in order, then a running scale registration. */
export function renderPendingActions({ pending = [], enrollment = null } = {}) {
  const entries = (Array.isArray(pending) ? pending : []).map(pendingEntry);
  if (enrollment) {
    entries.push(
      `<div class="notice enrollment-notice"><p>${translateHtml("waitingForScale", { detail: enrollment.name ?? "" })}</p>` +
        `${actionButton(translate("cancelCapture"), "cancel-device")}</div>`,
    );
  }
  return entries.join("");
}
