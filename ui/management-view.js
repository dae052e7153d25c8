// Stand-in until the profiles and devices pages land: names and the device rows, no forms.
import { actionButton, descriptionList, deviceRows, escapeHtml, formatWeight, pageHeader, sortByName, translate } from "./format.js";

export function renderProfiles(profiles = [], selected) {
  const items = sortByName(profiles).map(
    (profile) =>
      `<article class="panel list-item" id="profiles/${escapeHtml(profile?.uuid)}" tabindex="-1"><h2>${escapeHtml(profile?.name)}${profile?.name === selected ? " ✓" : ""}</h2></article>`,
  );
  return { header: pageHeader(translate("profiles")), content: `<div class="list">${items.join("")}</div>` };
}

export function deviceArticle(device, actions = "") {
  const buttons = actions ? `<div class="actions">${actions}</div>` : "";
  return `<article id="devices/${escapeHtml(device?.uuid)}" tabindex="-1" class="panel list-item"><header><h2>${escapeHtml(device?.name)}</h2>${buttons}</header>${descriptionList(deviceRows(device))}</article>`;
}

export function renderDevices(devices = []) {
  const items = sortByName(devices).map((device) => deviceArticle(device));
  const content = items.length
    ? `<div class="list device-list">${items.join("")}</div>`
    : `<p class="panel empty device-list">${escapeHtml(translate("noDevicesRegistered"))}</p>`;
  return { header: pageHeader(translate("devices")), content };
}

export function renderPendingActions({ pending = [], enrollment = null } = {}) {
  const items = pending.map(
    (entry) =>
      `<div class="pending-item" data-pending-id="${escapeHtml(entry?.id)}"><span>${escapeHtml(formatWeight(entry?.event))} · ${escapeHtml(entry?.event?.address)}</span>${actionButton(translate("discardWeighIn"), "discard", entry?.id)}</div>`,
  );
  if (enrollment) items.push(`<div class="pending-item">${actionButton(translate("cancel"), "cancel-device")}</div>`);
  return items.join("");
}
