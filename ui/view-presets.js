// The header of the measurements page and of the weigh-in details while view presets are in use:
// the current layout's name, the picker of saved layouts and the buttons that manage them.
import { deleteIconButton, escapeHtml, sortByName, translate, translateHtml } from "./format.js";

const icon = (paths) =>
  `<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">${paths}</svg>`;

const icons = {
  rename: icon('<path d="M4 20h4L19 9a2.8 2.8 0 0 0-4-4L4 16v4z"/><path d="M13.5 6.5l4 4"/>'),
  save: icon('<path d="M5 4h11l3 3v13H5z"/><path d="M8 4v5h7V4"/><rect x="8" y="13" width="8" height="5"/>'),
  reload: icon('<path d="M19 12a7 7 0 1 1-2.1-5"/><path d="M19 4v4h-4"/>'),
};

function iconButton(label, action, iconName, value) {
  const text = escapeHtml(label);
  const data = value === undefined ? "" : ` data-value="${escapeHtml(value)}"`;
  return `<button class="button view-preset-icon" type="button" data-action="${action}"${data} title="${text}" aria-label="${text}">${icons[iconName]}</button>`;
}

/** The layout's name when no preset is chosen, in the interface language. */
export function defaultViewName(layout) {
  return translate(layout === "details" ? "weighInDetails" : "weighIns");
}

export function renderViewPresetHeader(layout, entry = {}, extraActionsHtml = "") {
  const defaultName = defaultViewName(layout);
  const current = entry?.preset ?? null;
  const modified = Boolean(entry?.modified);
  const currentId = current?.id ?? "";
  const currentName = current?.name ?? defaultName;
  const inactive = new Set((Array.isArray(entry?.modifiedInactiveIds) ? entry.modifiedInactiveIds : []).map((id) => id ?? ""));
  const title = `${currentName}${modified ? " *" : ""}`;

  const presets = sortByName((Array.isArray(entry?.presets) ? entry.presets : []).filter((preset) => preset && typeof preset.name === "string"));
  const entries = [{ id: "", name: defaultName }, ...presets.map((preset) => ({ id: preset.id ?? "", name: preset.name }))];
  const items = entries
    .filter((item) => item.id !== currentId || modified)
    .map((item) => {
      if (inactive.has(item.id)) {
        return (
          `<li class="view-preset-split">` +
          `<button class="button" type="button" data-action="select-view-preset" data-value="${escapeHtml(item.id)}"><span>${escapeHtml(item.name)} *</span></button>` +
          iconButton(translate("reloadNamedViewPreset", { name: item.name }), "reset-view-preset", "reload", item.id) +
          `</li>`
        );
      }
      if (item.id === currentId) {
        return (
          `<li><button class="button" type="button" data-action="reset-view-preset" data-value="${escapeHtml(item.id)}" title="${translateHtml("reloadPreset")}">` +
          `<span>${escapeHtml(item.name)}</span>${icons.reload}</button></li>`
        );
      }
      return `<li><button class="button" type="button" data-action="select-view-preset" data-value="${escapeHtml(item.id)}"><span>${escapeHtml(item.name)}</span></button></li>`;
    });

  const heading = `<h1>${escapeHtml(title)}</h1>`;
  const titleHtml = items.length
    ? `<details class="view-preset-picker"><summary${modified ? "" : ' class="view-preset-chevron"'}>${heading}</summary>` +
      `<ul aria-label="${translateHtml("viewPresets")}">${items.join("")}</ul></details>`
    : heading;
  const rename = current || modified ? iconButton(translate("renameViewPreset"), "rename-view-preset", "rename") : "";
  const actions = [
    current ? deleteIconButton(translate("deleteViewPreset"), "delete-view-preset") : "",
    modified ? iconButton(translate("saveViewPreset"), "save-view-preset", "save") : "",
    extraActionsHtml ?? "",
  ].join("");
  return (
    `<header class="page-header view-preset-header"><div class="view-preset-title">${titleHtml}${rename}</div>` +
    `<div class="view-preset-actions">${actions}</div></header>`
  );
}
