// @ts-check
// The operations on view presets and display preferences.
import { uuid } from "./identities.js";
import { list, refuse } from "./session-shape.js";
import {
  chartState,
  DEFAULT_VIEW_NAMES,
  effectivePreferences,
  layoutDefaults,
  layoutKeys,
  pick,
  preferencesOf,
  RANGE_LIMIT,
  seriesStates,
  storeChartState,
  storePreferences,
  withoutLayout,
  withoutRange,
} from "./view-layouts.js";

/** The preference operations of a session, over its mutation steps. */
export function viewPreferenceOperations({ operate, profileByKey }) {
  /**
   * @param {string | null | undefined} profileKey
   * @param {string} view
   * @param {string} action
   * @param {{ id?: string | null, name?: string }} [target]
   */
  function changeViewPreset(profileKey, view, action, { id = null, name } = {}) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      if (view !== "measurements" && view !== "details") refuse("Vue inconnue.");
      const { preferences, resolution } = effectivePreferences(session, profile, view);
      const presets = resolution.presets;
      const target = id === null || id === undefined ? undefined : presets.find((preset) => preset?.id === id);
      if (id !== null && id !== undefined && !target) refuse("Configuration introuvable.");
      const currentId = resolution.preset?.id ?? null;

      const switchTo = (targetId, base = preferences, kind = action) => {
        const stash = { ...preferences.inactiveLayouts?.[view] };
        const next = withoutLayout(base, view);
        next.viewPresetIds = { ...base.viewPresetIds, [view]: targetId };
        if ((kind === "select" || kind === "reset") && targetId !== currentId) {
          const unsaved = pick(preferences, layoutKeys[view]);
          if (Object.keys(unsaved).length) stash[currentId ?? "default"] = unsaved;
          else delete stash[currentId ?? "default"];
        }
        if (kind === "select" || kind === "delete") Object.assign(next, stash[targetId ?? "default"]);
        delete stash[targetId ?? "default"];
        if (kind === "delete") delete stash[currentId ?? "default"];
        next.inactiveLayouts = { ...preferences.inactiveLayouts, [view]: stash };
        storePreferences(session, profile, next);
      };

      if (action === "select") return switchTo(id);
      if (action === "reset") {
        if (view === "measurements") {
          const columns = [...(target?.layout?.columns ?? layoutDefaults.measurements.columns)];
          const chart = chartState({}, { preset: target, layout: { columns } });
          const state = { options: chart.options, series: chart.series };
          if (chart.options.display === "chart") state.columns = columns;
          return switchTo(id, storeChartState(preferences, chart.key, state));
        }
        return switchTo(id);
      }
      if (action === "delete" && target) {
        session.viewPresets = { ...session.viewPresets, [view]: presets.filter((preset) => preset !== target) };
        return switchTo(null);
      }
      if (!(action === "save" || action === "create" || (action === "rename" && target))) refuse("Action invalide.");

      const presetName = String(name ?? "").trim().normalize("NFC");
      if (presetName.length === 0 || presetName.length > 64) refuse("Saisis un nom de 1 à 64 caractères.");
      if (presetName.toLowerCase() === DEFAULT_VIEW_NAMES[view].toLowerCase()) refuse("Ce nom est réservé à la vue par défaut.");
      const namesake = presets.find((preset) => typeof preset?.name === "string" && preset.name.toLowerCase() === presetName.toLowerCase());
      if (namesake && action !== "save" && (action === "create" || namesake !== target)) refuse("Ce nom est déjà utilisé.");

      if (action === "rename") {
        session.viewPresets = {
          ...session.viewPresets,
          [view]: presets.map((preset) => (preset === target ? { ...preset, name: presetName } : preset)),
        };
        return undefined;
      }

      const presetId = namesake?.id ?? uuid();
      const layout = Object.fromEntries(Object.entries(resolution.layout).map(([key, value]) => [key, [...value]]));
      const preset = { id: presetId, name: presetName, layout };
      let base = preferences;
      if (view === "measurements") {
        const chart = chartState(preferences, resolution);
        preset.chart = { options: withoutRange(chart.options), series: chart.series };
        base = storeChartState(preferences, presetId, {
          options: presetId === chart.key ? chart.options : withoutRange(chart.options),
          series: chart.series,
          columns: layout.columns,
        });
      }
      const listed = namesake ? presets.map((entry) => (entry === namesake ? preset : entry)) : [...presets, preset];
      session.viewPresets = { ...session.viewPresets, [view]: listed };
      return switchTo(presetId, base);
    });
  }

  function setTheme(profileKey, theme) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      if (theme !== "light" && theme !== "dark") refuse("Thème invalide.");
      const preferences = preferencesOf(session, profile);
      if (preferences.theme !== theme) storePreferences(session, profile, { ...preferences, theme });
    });
  }

  function setChartOptions(profileKey, presetId, changes = {}) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const { preferences, resolution } = effectivePreferences(session, profile, "measurements");
      if (presetId !== undefined && presetId !== (resolution.preset?.id ?? null)) return;
      const chart = chartState(preferences, resolution);
      const options = { ...chart.options };
      if (changes.display !== undefined) {
        if (changes.display !== "chart" && changes.display !== "table") refuse("Visualisation des pesées invalide.");
        options.display = changes.display;
      }
      if (changes.mode !== undefined) {
        if (changes.mode !== "raw" && changes.mode !== "smooth") refuse("Mode de graphique invalide.");
        options.mode = changes.mode;
      }
      if (changes.period !== undefined) {
        if (!["30", "90", "365", "all"].includes(changes.period)) refuse("Période invalide.");
        options.period = changes.period;
        delete options.range;
      }
      if (changes.range !== undefined) {
        const range = changes.range;
        const valid =
          Array.isArray(range) &&
          range.length === 2 &&
          range.every((end) => Number.isSafeInteger(end) && Math.abs(end) <= RANGE_LIMIT) &&
          range[0] < range[1];
        if (!valid) refuse("Plage de dates invalide.");
        options.range = [...range];
      }
      const state = { options, series: chart.series, columns: resolution.layout.columns };
      if (chart.lastRange !== undefined) state.lastRange = chart.lastRange;
      storePreferences(session, profile, storeChartState(preferences, chart.key, state));
    });
  }

  function setMeasurementDisplay(profileKey, display, presetId) {
    return setChartOptions(profileKey, presetId, { display });
  }

  function cycleChartSeries(profileKey, presetId, column) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const { preferences, resolution } = effectivePreferences(session, profile, "measurements");
      if ((presetId ?? null) !== (resolution.preset?.id ?? null)) return;
      const chart = chartState(preferences, resolution);
      if (!Object.hasOwn(chart.series, column)) return;
      const cycle = { visible: "bold", bold: "hidden", hidden: "visible" };
      const series = { ...chart.series, [column]: cycle[chart.series[column]] };
      if (series[column] === "bold") {
        for (const other of Object.keys(series)) if (other !== column && series[other] === "bold") series[other] = "visible";
      }
      const state = { options: chart.options, series, columns: resolution.layout.columns };
      storePreferences(session, profile, storeChartState(preferences, chart.key, state));
    });
  }

  function setColumnPreference(profileKey, column, kind, shown) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const valid = typeof column === "string" && column !== "" && (kind === "columns" || kind === "splitColumns") && typeof shown === "boolean";
      if (!valid) refuse("Préférence de colonne invalide.");
      const { preferences, resolution } = effectivePreferences(session, profile, "measurements");
      const present = resolution.layout[kind];
      let next;
      if (shown) next = present.includes(column) ? [...present] : [...present, column];
      else next = present.filter((entry) => entry !== column);
      if (kind === "columns") {
        const chart = chartState(preferences, resolution);
        if (chart.options.display === "chart" || Array.isArray(chart.stored?.columns)) {
          const state = { options: chart.options, series: seriesStates(next, chart.series), columns: next };
          const stored = storeChartState(preferences, chart.key, state);
          delete stored.columns;
          storePreferences(session, profile, stored);
          return;
        }
      }
      storePreferences(session, profile, { ...preferences, [kind]: next });
    });
  }

  function setPanelOpen(profileKey, section, open) {
    return operate((session) => {
      const profile = profileByKey(session, profileKey);
      const preferences = preferencesOf(session, profile);
      if (section === null || section === undefined) storePreferences(session, profile, { ...preferences, rawOpen: open });
      else storePreferences(session, profile, { ...preferences, detailSectionsOpen: { ...preferences.detailSectionsOpen, [section]: open } });
    });
  }

  function mover(view, key) {
    return (profileKey, moved, onto, visible = [], defaults = visible) =>
      operate((session) => {
        const profile = profileByKey(session, profileKey);
        const shown = list(visible);
        if (moved === onto || !shown.includes(moved) || !shown.includes(onto)) return;
        const { preferences, resolution } = effectivePreferences(session, profile, view);
        const order = [...new Set([...resolution.layout[key], ...shown])];
        const position = order.indexOf(onto);
        order.splice(order.indexOf(moved), 1);
        order.splice(position, 0, moved);
        const base = list(resolution.preset?.layout?.[key]);
        const items = new Set([...base, ...order]);
        const completed = (entries) => [...new Set([...entries, ...list(defaults)])].filter((item) => items.has(item));
        const fromBase = completed(base);
        const fromOrder = completed(order);
        const next = { ...preferences };
        if (fromBase.length === fromOrder.length && fromBase.every((item, index) => item === fromOrder[index])) delete next[key];
        else next[key] = order;
        storePreferences(session, profile, next);
      });
  }

  function setLanguagePreference(tag) {
    return operate((session) => {
      if (typeof tag !== "string" || !/^[a-z]{2}(?:-[A-Z]{2})?$/.test(tag)) refuse("uvo-i18n:diagnostic.invalidGlobalPreferences");
      session.languagePreference = tag;
    });
  }

  return {
    changeViewPreset,
    setTheme,
    setMeasurementDisplay,
    setChartOptions,
    cycleChartSeries,
    setColumnPreference,
    setPanelOpen,
    moveColumn: mover("measurements", "columnOrder"),
    moveMethodColumn: mover("details", "methodColumnOrder"),
    moveDetailSection: mover("details", "detailSectionOrder"),
    setLanguagePreference,
  };
}
