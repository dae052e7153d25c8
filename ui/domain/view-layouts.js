// @ts-check
// How a view is laid out for one profile's preferences: the selected preset, the layout values,
// the chart state of the measurements view, and whether any of it differs from the preset.
import { metrics } from "../shared/composition.js";
import { mapList } from "./identities.js";

export const DEFAULT_VIEW_NAMES = { measurements: "Pesées", details: "Détails de la pesée" };
export const RANGE_LIMIT = 8.64e15;

export const layoutDefaults = Object.freeze({
  measurements: Object.freeze({ columns: Object.freeze(["bmi", "fatPercent"]), splitColumns: Object.freeze([]), columnOrder: Object.freeze([]) }),
  details: Object.freeze({ methodColumnOrder: Object.freeze([]), detailSectionOrder: Object.freeze([]) }),
});
export const layoutKeys = Object.freeze({
  measurements: Object.freeze(Object.keys(layoutDefaults.measurements)),
  details: Object.freeze(Object.keys(layoutDefaults.details)),
});
const presetKey = (preset) => preset?.id ?? "default";

export function withoutLayout(preferences, view) {
  const copy = { ...preferences };
  for (const key of layoutKeys[view]) delete copy[key];
  return copy;
}

export function pick(object, keys) {
  const picked = {};
  for (const key of keys) if (object?.[key] !== undefined) picked[key] = object[key];
  return picked;
}

const SET_KEYS = new Set(["columns", "splitColumns"]);
const SERIES_STATES = new Set(["visible", "bold", "hidden"]);
const chartedMetrics = ["impedanceOhms", ...metrics.map((metric) => metric.id)];

function layoutDiffers(key, value, base) {
  if (value.length !== base.length) return true;
  if (SET_KEYS.has(key)) return value.some((item) => !base.includes(item));
  return value.some((item, index) => item !== base[index]);
}

/** The layout of a view: its selected preset, the layout values and whether they differ from the preset's. */
export function resolveLayout(session, preferences, view) {
  const q = preferences ?? {};
  const presets = session?.viewPresets?.[view] ?? [];
  const id = q.viewPresetIds?.[view];
  const preset = id === undefined || id === null ? undefined : presets.find((entry) => entry?.id === id);
  const base = preset?.layout ?? layoutDefaults[view];
  const ownLooked = id === undefined || id === null || preset !== undefined;
  /** @type {Record<string, string[]>} */
  const layout = {};
  let modified = false;
  for (const key of layoutKeys[view]) {
    const baseValue = Array.isArray(base?.[key]) ? base[key] : layoutDefaults[view][key];
    let value;
    if (ownLooked && Array.isArray(q[key])) value = q[key];
    else if (view === "measurements" && key === "columns" && Array.isArray(q.chartByView?.[presetKey(preset)]?.columns)) {
      value = q.chartByView[presetKey(preset)].columns;
    } else value = baseValue;
    layout[key] = value;
    if (layoutDiffers(key, value, baseValue)) modified = true;
  }
  return { presets, preset, layout, modified };
}

/** The state of each charted series of the given columns. */
export function seriesStates(columns, stored) {
  const charted = ["weight", ...chartedMetrics.filter((column) => (columns ?? []).includes(column))];
  /** @type {Record<string, import("./session-types.js").SeriesState>} */
  const states = {};
  for (const column of charted) {
    const state = stored?.[column];
    states[column] = SERIES_STATES.has(state) ? state : column === "weight" ? "bold" : "visible";
  }
  return states;
}

function presetOptions(preset) {
  return { display: "table", mode: "smooth", period: "all", ...preset?.chart?.options };
}

/** The chart state of the measurements view for the preferences and their resolution. */
export function chartState(preferences, { preset, layout }) {
  const q = preferences ?? {};
  const key = presetKey(preset);
  const base = presetOptions(preset);
  const stored = q.chartByView?.[key];
  let options;
  if (stored && typeof stored === "object" && stored.options) options = stored.options;
  else {
    options = { ...base };
    if (q.measurementDisplay === "chart" && !preset?.chart) options.display = "chart";
    Object.assign(options, q.chartOptionsByView?.[key]);
  }
  const lastRange = stored?.lastRange ?? options.range;
  const series = seriesStates(layout.columns, stored?.series ?? q.chartSeriesByView?.[key] ?? preset?.chart?.series);
  const baseline = seriesStates(layout.columns, preset?.chart?.series);
  const modified =
    options.display !== base.display ||
    options.mode !== base.mode ||
    options.period !== base.period ||
    Object.keys(series).some((column) => series[column] !== baseline[column]);
  return { key, stored, options, series, lastRange, modified };
}

/** The preferences with a chart state stored under its key, keeping the last custom range. */
export function storeChartState(preferences, key, state) {
  const q = preferences ?? {};
  const held = q.chartByView?.[key];
  const lastRange = state.options?.range ?? state.lastRange ?? held?.lastRange ?? held?.options?.range;
  const { lastRange: _ignored, ...rest } = state;
  const entry = lastRange ? { ...rest, lastRange } : rest;
  return { ...q, chartByView: { ...q.chartByView, [key]: entry } };
}

export function withoutRange(options) {
  const { range, ...rest } = options ?? {};
  return rest;
}

/** Preferences as they would stand after switching a view to the preset `id` (null: default view). */
function switchedPreferences(preferences, view, id) {
  const q = withoutLayout(preferences, view);
  q.viewPresetIds = { ...preferences.viewPresetIds, [view]: id };
  Object.assign(q, preferences.inactiveLayouts?.[view]?.[id ?? "default"]);
  return q;
}

/** Identifiers (null for the default view) of the other presets of a view that hold unsaved changes. */
export function modifiedInactiveIds(session, preferences, view, selected) {
  const q = preferences ?? {};
  const current = selected?.id ?? null;
  const ids = [null, ...(session?.viewPresets?.[view] ?? []).map((preset) => preset?.id)];
  return ids.filter((id) => {
    if (id === current) return false;
    const switched = switchedPreferences(q, view, id);
    const resolution = resolveLayout(session, switched, view);
    return resolution.modified || (view === "measurements" && chartState(switched, resolution).modified);
  });
}

/* ---------- Preferences of a profile ---------- */

export function preferencesOf(session, profile) {
  const preferences = profile ? session.profilePreferences?.[profile.name] : session.anonymousPreferences;
  return preferences && typeof preferences === "object" ? preferences : {};
}

export function storePreferences(session, profile, preferences) {
  if (profile) session.profilePreferences = { ...session.profilePreferences, [profile.name]: preferences };
  else session.anonymousPreferences = preferences;
}

/** The preferences an operation works on: a view whose preset no longer exists falls back to the default view. */
export function effectivePreferences(session, profile, view) {
  let preferences = preferencesOf(session, profile);
  let resolution = resolveLayout(session, preferences, view);
  const id = preferences.viewPresetIds?.[view];
  if (id !== undefined && id !== null && !resolution.preset) {
    preferences = withoutLayout(preferences, view);
    preferences.viewPresetIds = { ...preferences.viewPresetIds, [view]: null };
    resolution = resolveLayout(session, preferences, view);
  }
  return { preferences, resolution };
}

// Preferences are stored under the profile's name alone, so the selected name stands for its profile.
const selectedOwner = (session) => (session.selectedProfile ? { name: session.selectedProfile } : null);

export function selectedPreferences(session) {
  return preferencesOf(session, selectedOwner(session));
}

/** Moves older chart fields of the selected preferences into a stored chart state. */
export function migrateChart(session) {
  const preferences = selectedPreferences(session);
  const resolution = resolveLayout(session, preferences, "measurements");
  const chart = chartState(preferences, resolution);
  if (chart.stored !== undefined) return;
  const older = preferences.chartOptionsByView?.[chart.key] !== undefined || preferences.chartSeriesByView?.[chart.key] !== undefined;
  const shown = chart.options.display === "chart";
  if (!resolution.preset && !shown && !older) return;
  const state = { options: chart.options, series: chart.series };
  if (shown || older) state.columns = resolution.layout.columns;
  storePreferences(session, selectedOwner(session), storeChartState(preferences, chart.key, state));
}

/** Custom ranges belong to a profile's chart state, never to a preset. */
export function stripPresetRanges(session) {
  const presets = session.viewPresets.measurements;
  const stripped = mapList(presets, (preset) =>
    preset?.chart?.options && Object.hasOwn(preset.chart.options, "range")
      ? { ...preset, chart: { ...preset.chart, options: withoutRange(preset.chart.options) } }
      : preset,
  );
  if (stripped !== presets) session.viewPresets = { ...session.viewPresets, measurements: stripped };
}
