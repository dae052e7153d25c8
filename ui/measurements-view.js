// The measurements page (settings panel, latest weight, and the trend chart or the table of the
// selected profile's weigh-ins) and the details of one weigh-in. Both answer HTML for the shell;
// every value that reaches the markup, attributes included, is escaped.
import settings from "./build-settings.js";
import {
  deviceDisplayName,
  deviceRows,
  descriptionList,
  formatDateTime,
  formatDateTimeShort,
  formatDateUtc,
  formatNumber,
  formatScaleTime,
  formatWeight,
  nameKey,
  pageHeader,
} from "./format.js";
import { currentLanguage, escapeHtml, translate } from "./i18n.js";
import { chartParts, weighInTime } from "./measurement-charts.js";
import { average, columns as compositionMethods, impedanceValue, metrics as compositionMetrics } from "./shared/composition.js";
import { kg } from "./shared/weight.js";

const missing = "—";

const methodLooks = [
  ["▰", "#153873", "#dce9ff"],
  ["●", "#882d16", "#ffe4d7"],
  ["◆", "#724909", "#fef0c5"],
  ["▲", "#27583f", "#dcf2e4"],
  ["■", "#68294f", "#f7dff0"],
  ["⬣", "#245567", "#dbf0f5"],
  ["★", "#583678", "#eadff7"],
  ["◈", "#12524e", "#d7f0ea"],
  ["◇", "#633d25", "#f4e8dc"],
  ["✚", "#672e2e", "#fde1e1"],
  ["▣", "#344767", "#e1e9f3"],
  ["◉", "#3c501a", "#e8efda"],
  ["✦", "#4b3476", "#eae5ff"],
];

const doi = {
  "Sun*": "10.1093/ajcn/77.2.331",
  "Jan*": "10.1152/jappl.2000.89.2.465",
  "D60*": "10.1093/ajcn/51.1.3",
  Deu: "10.1079/bjn19910073",
  CUN: "10.2337/dc11-1334",
  Wat: "10.1093/ajcn/33.1.27",
  HW: "10.1136/jcp.24.3.234",
  MSJ: "10.1093/ajcn/51.2.241",
  HB: "10.1093/ajcn/40.1.168",
  Owe: "10.1093/ajcn/44.1.1",
  "Cun*": "10.1093/ajcn/33.11.2372",
};
// Owen's formula for men is the later of the two publications.
const owenMaleDoi = "10.1093/ajcn/46.6.875";

/** The thirteen methods in their order, with their symbol and colours by position. */
const methods = Object.freeze(
  compositionMethods.map(({ id }, index) => {
    const [symbol, ink, background] = methodLooks[index % methodLooks.length];
    return Object.freeze({ id, labelKey: `method.${id.replace("*", "")}`, symbol, ink, background, style: `--method-ink:${ink};--method-bg:${background}` });
  }),
);
const methodById = new Map(methods.map((method) => [method.id, method]));

/** The address of a method's publication (or reference), for the weigh-in's profile. */
function methodReference(id, profile) {
  if (id === "IMC") return settings.bmiReference;
  if (id === "Mi") return settings.communityFormulaReference;
  const code = id === "Owe" && profile?.sex === "H" ? owenMaleDoi : doi[id];
  return code ? `https://${settings.doiResolverHost}/${code}` : null;
}

const shortName = (method) => (method.id === "IMC" ? translate("bmiShort") : method.id);

const metrics = Object.freeze(compositionMetrics.map(({ id, decimals }) => Object.freeze({ id, labelKey: `metric.${id}`, decimals: decimals ?? 1 })));
const metricById = new Map(metrics.map((metric) => [metric.id, metric]));

const measuredOf = (weighIn) => weighIn?.measures ?? weighIn ?? {};
const bluetoothOf = (weighIn) => weighIn?.reception?.bluetooth;
const scaleOf = (weighIn) => weighIn?.reception?.scale;

function sexText(sex) {
  if (sex === "F") return translate("female");
  if (sex === "H") return translate("male");
  return sex;
}

/** The optional plain columns, in their default order. */
export const plainColumns = Object.freeze(
  [
    ["impedanceOhms", "impedanceOhms", "number", (w) => impedanceValue(w)],
    ["unit", "unit", "text", (w) => measuredOf(w).unit],
    ["device", "device", "text", (w) => (w?.device ? deviceDisplayName(w.device) : undefined)],
    ["address", "bluetoothAddress", "text", (w) => bluetoothOf(w)?.address ?? w?.device?.bluetooth?.address],
    ["serviceUuid", "serviceId", "text", (w) => bluetoothOf(w)?.serviceUuid],
    ["service", "bluetoothService", "text", (w) => bluetoothOf(w)?.service],
    ["rssiDbm", "bluetoothSignalDbm", "number", (w) => bluetoothOf(w)?.rssiDbm],
    ["scaleTime", "scaleClock", "text", (w) => formatScaleTime(scaleOf(w)?.scaleTime)],
    ["stable", "stabilisedWeight", "yes-no", (w) => scaleOf(w)?.stable],
    ["removed", "loadRemoved", "yes-no", (w) => scaleOf(w)?.removed],
    ["hex", "rawFrame", "text", (w) => w?.reception?.raw?.hex],
    ["age", "ageAtWeighIn", "number", (w) => w?.profile?.ageAtWeighIn ?? w?.profile?.age],
    ["heightCm", "heightUsedCm", "number", (w) => w?.profile?.heightCm],
    ["sex", "sexUsed", "text", (w) => sexText(w?.profile?.sex)],
    ["birthDate", "profileDateOfBirth", "text", (w) => (w?.profile?.birthDate ? formatDateUtc(w.profile.birthDate) : undefined)],
  ].map(([id, key, kind, value]) => Object.freeze({ id, key, kind, value })),
);
const plainById = new Map(plainColumns.map((column) => [column.id, column]));

/** Every column of the table in its default order. */
export const defaultColumnOrder = Object.freeze(["date", "weight", ...plainColumns.map((c) => c.id), ...metrics.map((m) => m.id)]);

const headerOf = (id) => translate(plainById.get(id)?.key ?? metricById.get(id)?.labelKey ?? id);

/** A cell's text by the kind of its value: yes or no, a number, "—" for nothing, else the text. */
function valueText(value, decimals = 1) {
  if (value === true) return translate("yes");
  if (value === false) return translate("no");
  if (typeof value === "number") return formatNumber(value, decimals);
  if (value === null || value === undefined || value === "") return missing;
  return String(value);
}

const metricValue = (weighIn, method, metric) => {
  const value = weighIn?.calculations?.[method]?.[metric];
  return Number.isFinite(value) ? value : null;
};

const methodIndex = new Map(methods.map((method, index) => [method.id, index]));
const metricIndex = new Map(metrics.map((metric, index) => [metric.id, index]));

// Records keep their identity across states, and a weigh-in's results never change: what is read
// from one is kept with it, and what is read from a list with the list.
const resultMasks = new WeakMap();
const listMethods = new WeakMap();
const combinedValues = new WeakMap();

// For each metric, one bit per method that gives it a finite value in this weigh-in.
function resultMask(weighIn) {
  let mask = resultMasks.get(weighIn);
  if (mask) return mask;
  mask = new Int32Array(metrics.length);
  const calculations = weighIn?.calculations;
  if (calculations && typeof calculations === "object") {
    // Only the keys a result holds are looked at, so a long history stays cheap.
    for (const method in calculations) {
      const m = methodIndex.get(method);
      const results = calculations[method];
      if (m === undefined || !results || typeof results !== "object") continue;
      for (const metric in results) {
        const k = metricIndex.get(metric);
        if (k !== undefined && Number.isFinite(results[metric])) mask[k] |= 1 << m;
      }
    }
  }
  if (weighIn && typeof weighIn === "object") resultMasks.set(weighIn, mask);
  return mask;
}

/** For each metric, the methods (in method order) that give it a finite value in at least one weigh-in. */
function methodsWithValues(weighIns) {
  const known = listMethods.get(weighIns);
  if (known) return known;
  const found = new Int32Array(metrics.length);
  for (const weighIn of weighIns) {
    const mask = resultMask(weighIn);
    for (let k = 0; k < found.length; k += 1) found[k] |= mask[k];
  }
  const withValues = new Map(metrics.map((metric, k) => [metric.id, methods.filter((_, m) => found[k] & (1 << m)).map((method) => method.id)]));
  listMethods.set(weighIns, withValues);
  return withValues;
}

/** The mean of the finite values that the methods give the metric, or null. */
function combined(weighIn, metric, methodIds) {
  const calculations = weighIn?.calculations;
  if (!calculations || typeof calculations !== "object") return null;
  let sum = 0;
  let count = 0;
  for (const method of methodIds) {
    const value = calculations[method]?.[metric];
    if (Number.isFinite(value)) {
      sum += value;
      count += 1;
    }
  }
  return count > 0 ? sum / count : null;
}

// What a combined value is kept under: the metric and the methods it is the mean of.
const combinedKey = (metric, methodIds) => `${metric}:${methodIds.join(",")}`;

// The same, kept with the weigh-in under `key` (see combinedKey).
function combinedOf(weighIn, metric, methodIds, key) {
  if (!weighIn || typeof weighIn !== "object") return combined(weighIn, metric, methodIds);
  let values = combinedValues.get(weighIn);
  if (!values) combinedValues.set(weighIn, (values = new Map()));
  let value = values.get(key);
  if (value === undefined) values.set(key, (value = combined(weighIn, metric, methodIds)));
  return value;
}

// Lists from preference files may hold anything; only known, distinct ids count, in their order.
function orderedIds(order, allowed) {
  const seen = new Set();
  for (const id of Array.isArray(order) ? order : []) if (typeof id === "string" && allowed.has(id)) seen.add(id);
  return [...seen];
}

function withOrder(order, shown, defaults) {
  const first = orderedIds(order, new Set(shown));
  const placed = new Set(first);
  return [...first, ...defaults.filter((id) => shown.includes(id) && !placed.has(id))];
}

const attribute = (name, value) => ` ${name}="${escapeHtml(value)}"`;
const dragColumn = (id) => attribute("data-drag-column", id);
const defaultOrder = (ids) => attribute("data-default-order", JSON.stringify(ids));

/* ---------- Column search ---------- */

function searchAlternatives(text) {
  return (nameKey(text ?? "") ?? "")
    .split(",")
    .map((alternative) => alternative.trim().split(/\s+/).filter(Boolean))
    .filter((words) => words.length > 0);
}

function matchesSearch(header, alternatives) {
  if (alternatives.length === 0) return true;
  const key = nameKey(header) ?? "";
  return alternatives.some((words) => words.every((word) => key.includes(word)));
}

/** Shows the chooser's options that the search text matches (commas separate alternatives, spaces join words). */
export function filterColumnOptions(view, searchText) {
  const alternatives = searchAlternatives(searchText);
  for (const option of view?.querySelectorAll?.(".column-option") ?? []) {
    option.hidden = !matchesSearch(option.getAttribute("data-column-option") ?? "", alternatives);
  }
}

/* ---------- Settings panel ---------- */

const chartIcon =
  '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M4 4v16h16"/><path d="M7 15l4-5 3 3 5-6"/></svg>';
const tableIcon =
  '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">' +
  '<rect x="4" y="5" width="16" height="14" rx="1.5"/><path d="M4 10h16"/><path d="M4 14.5h16"/><path d="M10 5v14"/></svg>';

function displaySwitch(display) {
  const button = (value, key, icon) => {
    const label = escapeHtml(translate(key));
    return `<button type="button" class="button icon-button" data-action="measurement-display" data-value="${value}" title="${label}" aria-label="${label}" aria-pressed="${display === value}">${icon}</button>`;
  };
  return (
    `<div class="button-group display-switch" role="group" aria-label="${escapeHtml(translate("weighInDisplay"))}">` +
    button("chart", "chart", chartIcon) +
    button("table", "table", tableIcon) +
    "</div>"
  );
}

function columnChooser({ display, shown, split, withValues, open, search }) {
  const { compare } = new Intl.Collator(currentLanguage);
  const ids = display === "chart" ? ["impedanceOhms", ...metrics.map((m) => m.id)] : [...plainColumns.map((c) => c.id), ...metrics.map((m) => m.id)];
  const alternatives = searchAlternatives(search);
  const options = ids
    .map((id) => ({ id, header: headerOf(id) }))
    .sort((a, b) => compare(a.header, b.header))
    .map(({ id, header }) => {
      const text = escapeHtml(header);
      let splitButton = "";
      if (display !== "chart" && (withValues.get(id)?.length ?? 0) > 1) {
        const isSplit = split.has(id);
        const label = translate(isSplit ? "recombineColumns" : "splitColumns");
        splitButton =
          `<button type="button" class="button split-toggle" data-action="split-column" data-value="${escapeHtml(id)}" aria-pressed="${isSplit}"` +
          `${attribute("aria-label", `${label} ${header}`)}>${escapeHtml(label)}</button>`;
      }
      const hidden = matchesSearch(header, alternatives) ? "" : " hidden";
      return (
        `<div class="column-option"${attribute("data-column-option", header)}${hidden}>` +
        `<label><input type="checkbox" data-column="${escapeHtml(id)}"${shown.has(id) ? " checked" : ""}> ${text}</label>${splitButton}</div>`
      );
    })
    .join("");
  const filter = escapeHtml(translate("filterData"));
  return (
    `<details class="settings" data-expand="columns"${open ? " open" : ""}><summary>${escapeHtml(translate("data"))}</summary>` +
    `<input type="search" class="column-search" aria-label="${filter}" placeholder="${filter}" value="${escapeHtml(search ?? "")}">` +
    `<div class="column-options">${options}</div></details>`
  );
}

function settingsPanel(context) {
  const chooser = context.profile ? columnChooser(context) : `<span class="settings-label">${escapeHtml(translate("visualisation"))}</span>`;
  return `<div class="panel measurement-settings">${displaySwitch(context.display)}${chooser}</div>`;
}

function summary(latest) {
  return (
    '<div class="panel measurement-summary">' +
    `<span>${escapeHtml(translate("latestWeight"))}</span> <strong>${escapeHtml(formatWeight(measuredOf(latest)))}</strong>` +
    `<small class="muted">${escapeHtml(formatDateTimeShort(latest?.receivedAt))}</small></div>`
  );
}

/* ---------- The table ---------- */

// The cells of one column for one weigh-in depend only on this key (and the language): rows built
// for one choice of columns keep the cells of the columns that another choice shares.
const groupKey = (column) => `${column.id}:${column.split}:${column.methodIds.join(",")}`;

// The column layouts of the tables written lately, by signature, so a row built under one can be
// brought to another cell by cell.
const layouts = new Map();
function remember(signature, columns) {
  layouts.delete(signature);
  layouts.set(signature, columns.map((column) => ({ key: groupKey(column), size: column.split ? column.methodIds.length + 1 : 1 })));
  if (layouts.size > 8) layouts.delete(layouts.keys().next().value);
}

/**
 * The table in parts: its opening markup up to its body, the list of body rows and the closing
 * markup. The rows' markup is made on demand (`slice`); each row's weigh-in is `key(i)`; rows
 * built under another column layout can be brought to this one (`repatch`) and rows built for
 * another place renumbered (`retag`).
 */
function tableParts(weighIns, shownIds, { split, withValues, columnOrder, newWeighInUuid }) {
  const ordered = withOrder(columnOrder, shownIds, defaultColumnOrder);
  const columns = ordered.map((id) => {
    const metric = metricById.get(id);
    const methodIds = metric ? withValues.get(id) : [];
    const canSplit = methodIds.length > 1;
    return { id, metric, plain: plainById.get(id), methodIds, valueKey: combinedKey(id, methodIds), canSplit, split: canSplit && split.has(id), drag: dragColumn(id) };
  });
  const anySplit = columns.some((column) => column.split);

  const firstRow = columns
    .map((column) => {
      const fixed = { date: "date", weight: "weight" }[column.id];
      const header = escapeHtml(fixed ? translate(fixed) : headerOf(column.id));
      const title = column.canSplit
        ? `<button type="button" class="column-toggle" data-action="split-column" data-value="${escapeHtml(column.id)}" aria-expanded="${column.split}">${header}</button>`
        : header;
      const span = column.split ? ` scope="colgroup" colspan="${column.methodIds.length + 1}"` : ` scope="col"${anySplit ? ' rowspan="2"' : ""}`;
      const numeric = column.id === "weight" || column.metric || column.plain?.kind === "number" ? ' class="numeric"' : "";
      return `<th${span}${numeric}${column.drag}><span class="column-title">${title}</span></th>`;
    })
    .join("");
  const secondRow = anySplit
    ? columns
        .filter((column) => column.split)
        .map(
          (column) =>
            `<th scope="col" class="numeric"${column.drag}>${escapeHtml(translate("average"))}</th>` +
            column.methodIds
              .map((id) => {
                const method = methodById.get(id);
                return (
                  `<th scope="col" class="method-header numeric" style="${method.style}"${attribute("title", translate(method.labelKey))}${column.drag}>` +
                  `<span class="column-title"><span aria-hidden="true">${method.symbol}</span> ${escapeHtml(shortName(method))}</span></th>`
                );
              })
              .join(""),
        )
        .join("")
    : "";
  const head = `<thead><tr>${firstRow}</tr>${anySplit ? `<tr>${secondRow}</tr>` : ""}</thead>`;

  // Records keep their identity across renders: a row's cells are built again only when its columns change.
  const signature = `${currentLanguage}|${columns.map(groupKey).join("|")}`;
  remember(signature, columns);
  const cellsOf = (weighIn) => {
    const cached = weighIn && typeof weighIn === "object" ? rowCache.get(weighIn) : undefined;
    if (cached?.signature === signature) return cached.cells;
    const cells = rowCells(weighIn, columns);
    if (weighIn && typeof weighIn === "object") rowCache.set(weighIn, { signature, cells });
    return cells;
  };
  const isNew = (index) => Boolean(newWeighInUuid) && weighIns[index]?.uuid === newWeighInUuid;
  const row = (index) => `<tr data-action="reading" data-value="${index}"${isNew(index) ? ' class="measurement-new" aria-current="true"' : ""}>${cellsOf(weighIns[index])}</tr>`;

  const label = escapeHtml(translate("weighIns"));
  const wrapper =
    `<div class="panel table-scroll pinned-header" tabindex="0" role="region" aria-label="${label}">` +
    `<table class="measurements-table" aria-label="${label}"${defaultOrder(defaultColumnOrder)}>`;
  const rows = {
    count: weighIns.length,
    slice(from, to) {
      let html = "";
      for (let index = from; index < to; index += 1) html += row(index);
      return html;
    },
    key: (index) => weighIns[index],
    locate: (series, index) => (Number.isInteger(index) && index >= 0 && index < weighIns.length ? index : -1),
    marked: newWeighInUuid ? weighIns.findIndex((weighIn) => weighIn?.uuid === newWeighInUuid) : -1,
    signature,
    /** Gives a row built for another place the place `index`: its value and the new weigh-in's mark. */
    retag(element, index) {
      const value = String(index);
      if (element.getAttribute("data-value") !== value) element.setAttribute("data-value", value);
      const marked = isNew(index);
      if (marked === element.classList.contains("measurement-new")) return;
      if (marked) {
        element.setAttribute("class", "measurement-new");
        element.setAttribute("aria-current", "true");
      } else {
        element.removeAttribute("class");
        element.removeAttribute("aria-current");
      }
    },
    /**
     * Brings rows ([element, index] pairs) built under the layout `from` to this one: the cells of
     * shared columns stay (moved when the order changed), the others are written. False when
     * `from` is not known any more.
     */
    repatch(entries, from) {
      const before = layouts.get(from);
      if (!before) return false;
      const offsets = new Map();
      let offset = 0;
      for (const group of before) {
        offsets.set(group.key, [offset, group.size]);
        offset += group.size;
      }
      const kept = columns.map((column) => offsets.get(groupKey(column)));
      const missing = columns.filter((_, c) => !kept[c]);
      const document = entries[0]?.[0]?.ownerDocument;
      if (!document) return true;
      let fresh = [];
      if (missing.length) {
        const template = document.createElement("template");
        template.innerHTML = `<table><tbody>${entries.map(([, index]) => `<tr>${rowCells(weighIns[index], missing)}</tr>`).join("")}</tbody></table>`;
        fresh = [...template.content.querySelector("tbody").rows];
      }
      entries.forEach(([element, index], e) => {
        const old = [...element.children];
        const added = fresh[e] ? [...fresh[e].children] : [];
        const cells = [];
        let next = 0;
        columns.forEach((column, c) => {
          const size = column.split ? column.methodIds.length + 1 : 1;
          if (kept[c]) cells.push(...old.slice(kept[c][0], kept[c][0] + kept[c][1]));
          else {
            cells.push(...added.slice(next, next + size));
            next += size;
          }
        });
        const wanted = new Set(cells);
        for (const cell of old) if (!wanted.has(cell)) cell.remove();
        let cursor = element.firstElementChild;
        for (const cell of cells) {
          if (cell === cursor) cursor = cursor.nextElementSibling;
          else element.insertBefore(cell, cursor);
        }
        this.retag(element, index);
      });
      return true;
    },
  };
  return { wrapper, head, open: `${wrapper}${head}<tbody>`, rows, close: "</tbody></table></div>" };
}

const rowCache = new WeakMap();

function rowCells(weighIn, columns) {
  let cells = "";
  for (const column of columns) {
    if (column.id === "date") {
      const date = weighInTime(weighIn);
      cells += `<td${column.drag}><button type="button" class="reading-date"${attribute("aria-label", translate("openWeighIn", { 0: date }))}>${escapeHtml(date)}</button></td>`;
    } else if (column.id === "weight") {
      cells += `<td class="numeric"${column.drag}><strong>${escapeHtml(formatWeight(measuredOf(weighIn)))}</strong></td>`;
    } else if (column.plain) {
      const numeric = column.plain.kind === "number" ? ' class="numeric"' : "";
      cells += `<td${numeric}${column.drag}>${escapeHtml(valueText(column.plain.value(weighIn)))}</td>`;
    } else {
      const { decimals } = column.metric;
      cells += `<td class="numeric"${column.drag}>${escapeHtml(valueText(combinedOf(weighIn, column.id, column.methodIds, column.valueKey), decimals))}</td>`;
      if (column.split) {
        for (const id of column.methodIds) {
          cells += `<td class="method-value numeric" style="${methodById.get(id).style}"${column.drag}>${escapeHtml(valueText(metricValue(weighIn, id, column.id), decimals))}</td>`;
        }
      }
    }
  }
  return cells;
}

/* ---------- The measurements page ---------- */

// A weigh-in from a file or another device may lack its weight or hold something else there:
// it has no point on the weight line rather than one at 0 kg.
function weightKg(weighIn) {
  const weight = measuredOf(weighIn).weight;
  return typeof weight === "number" && Number.isFinite(weight) ? kg(weighIn) : null;
}

/** The chart's series: weight in kilograms, impedance, then each metric's combined value. */
function chartSeries(withValues) {
  // `key` names what a series reads, so its values are read once for a list of weigh-ins.
  return [
    { id: "weight", key: "weight", label: translate("weightKg"), read: weightKg },
    { id: "impedanceOhms", key: "impedanceOhms", label: translate("impedanceOhms"), read: (w) => impedanceValue(w) },
    ...metrics.map((metric) => {
      const methodIds = withValues.get(metric.id);
      const key = combinedKey(metric.id, methodIds);
      return { id: metric.id, key, label: translate(metric.labelKey), read: (w) => combinedOf(w, metric.id, methodIds, key) };
    }),
  ];
}

/**
 * The measurements page. `weighIns` are the selected profile's, newest first; `chartOptions` are the
 * chart's options with `lastRange`, `statuses` and the selected profile's age as `fallbackAge`.
 */
export function renderMeasurements(
  weighIns,
  selectedProfile,
  columns,
  splitColumns,
  columnOrder,
  chooserOpen,
  searchText,
  header,
  display,
  chartOptions,
  newWeighInUuid,
) {
  const list = Array.isArray(weighIns) ? weighIns : [];
  const chosen = new Set(orderedIds(columns, new Set([...plainById.keys(), ...metricById.keys()])));
  const split = new Set(orderedIds(splitColumns, metricById));
  const withValues = methodsWithValues(list);
  const context = { profile: selectedProfile, display, shown: chosen, split, withValues, open: chooserOpen, search: searchText };
  const panel = selectedProfile || list.length > 0 ? settingsPanel(context) : "";
  const head = header || pageHeader(translate("weighIns"));

  if (list.length === 0) {
    const key = selectedProfile ? "noWeighInsForProfile" : "chooseProfileToViewWeighIns";
    return { header: head, content: `${panel}<p class="panel empty">${escapeHtml(translate(key))}</p>` };
  }
  const before = summary(list[0]) + panel;
  if (display === "chart") {
    const chart = chartParts(list, chartSeries(withValues), chartOptions ?? {});
    const build = chart.points ? { kind: "chart", before, open: chart.before, list: chart.points, container: ".chart-plot", after: chart.after } : null;
    return progressive(head, build, before + chart.before + chart.after);
  }
  const shownIds = ["date", "weight", ...plainColumns.filter((c) => chosen.has(c.id)).map((c) => c.id), ...metrics.filter((m) => chosen.has(m.id)).map((m) => m.id)];
  const parts = tableParts(list, shownIds, { split, withValues, columnOrder, newWeighInUuid });
  return progressive(head, { kind: "table", before, open: parts.open, wrapper: parts.wrapper, head: parts.head, list: parts.rows, container: ".measurements-table > tbody", after: parts.close });
}

/**
 * A view whose content can also be written a part at a time: `build` holds the markup before the
 * table or chart (`before`), from there up to its rows or points (`open`), the list of rows or
 * points and the markup after them. `content` is the whole markup in one string, made when asked for.
 */
function progressive(header, build, plain) {
  if (!build) return { header, content: plain };
  const markup = () => build.before + build.open + build.list.slice(0, build.list.count) + build.after;
  let content;
  return {
    header,
    build,
    get content() {
      content ??= markup();
      return content;
    },
  };
}

/* ---------- Weigh-in details ---------- */

const detailSections = Object.freeze(["methods", "measures", "profile", "reception", "device"]);
const ownKeys = new Set(["uuid", "profileUuid", "deviceUuid", "receivedAt", "createdAt", "profile", "device", "measures", "calculations", "reception"]);
const oldShapeKeys = new Set(["weight", "unit", "impedanceOhms"]);

const rounded = (key, value) => (typeof value === "number" ? Math.round(value * 10) / 10 : value);

function link(method, profile, content) {
  const href = methodReference(method.id, profile);
  return `<a class="method-source"${attribute("href", href)} target="_blank" rel="noopener noreferrer" draggable="false">${content}</a>`;
}

function comparison(weighIn, shown) {
  const header = shown
    .map((method) => {
      const content = `<span class="column-title"><span aria-hidden="true">${method.symbol}</span> ${escapeHtml(shortName(method))}</span>`;
      return `<th scope="col" class="method-header numeric" style="${method.style}"${attribute("title", translate(method.labelKey))}${dragColumn(method.id)}>${link(method, weighIn.profile, content)}</th>`;
    })
    .join("");
  const rows = metrics
    .map((metric) => {
      const values = shown.map((method) => metricValue(weighIn, method.id, metric.id));
      if (!values.some((value) => value !== null)) return "";
      const cells = shown
        .map((method, i) => `<td class="method-value numeric" style="${method.style}"${dragColumn(method.id)}>${escapeHtml(valueText(values[i], metric.decimals))}</td>`)
        .join("");
      return `<tr><th scope="row">${escapeHtml(translate(metric.labelKey))}</th><td class="numeric">${escapeHtml(valueText(average(values), metric.decimals))}</td>${cells}</tr>`;
    })
    .join("");
  const label = escapeHtml(translate("comparisonOfMethods"));
  return (
    `<div class="panel table-scroll pinned-header comparison-scroll" tabindex="0" role="region" aria-label="${label}">` +
    `<table class="comparison-table"${defaultOrder(methods.map((method) => method.id))}>` +
    `<thead><tr><th scope="col">${escapeHtml(translate("measurementField"))}</th><th scope="col" class="numeric">${escapeHtml(translate("average"))}</th>${header}</tr></thead>` +
    `<tbody>${rows}</tbody></table></div>`
  );
}

function methodLegend(weighIn, shown) {
  const entries = shown
    .map((method) => {
      const content = `<span aria-hidden="true">${method.symbol}</span> ${escapeHtml(shortName(method))} · ${escapeHtml(translate(method.labelKey))}`;
      return `<li class="method-legend-entry" style="${method.style}">${link(method, weighIn.profile, content)}</li>`;
    })
    .join("");
  return `<ul class="method-legend">${entries}</ul><p class="muted">${escapeHtml(translate("methodsMarkedWithAnAsteriskUse"))}</p>`;
}

const deviceMetricKeys = { bmi: "bmiShort", heightCm: "heightCm", heartRateBpm: "heartRateBpm", electrodeContact: "electrodeContact", fatPercent: "metric.fatPercent" };

function measuresList(weighIn, measured) {
  const pairs = [
    [translate("weight"), formatNumber(measured.weight)],
    [translate("unit"), measured.unit],
    [translate("impedanceOhms"), formatNumber(impedanceValue(weighIn))],
  ];
  const measuredFat = typeof measured.fatPercent === "number";
  if (measuredFat) pairs.push([translate("metric.fatPercent"), formatNumber(measured.fatPercent)]);
  const extra = measured.deviceMetrics;
  if (extra && typeof extra === "object") {
    for (const [key, value] of Object.entries(extra)) {
      if (!Number.isFinite(value) || (key === "fatPercent" && measuredFat)) continue;
      pairs.push([Object.hasOwn(deviceMetricKeys, key) ? translate(deviceMetricKeys[key]) : key, formatNumber(value)]);
    }
  }
  return descriptionList(pairs);
}

function profileList(profile) {
  return descriptionList([
    [translate("name"), profile.name ?? translate("temporaryProfile")],
    [translate("sexUsed"), sexText(profile.sex)],
    [translate("ageAtWeighIn"), formatNumber(profile.ageAtWeighIn ?? profile.age)],
    [translate("heightUsedCm"), formatNumber(profile.heightCm)],
    [translate("profileDateOfBirth"), profile.birthDate ? formatDateUtc(profile.birthDate) : undefined],
  ]);
}

function receptionList(weighIn) {
  const from = plainColumns.findIndex((column) => column.id === "address");
  const to = plainColumns.findIndex((column) => column.id === "hex");
  const pairs = plainColumns.slice(from, to + 1).map((column) => [translate(column.key), valueText(column.value(weighIn))]);
  const bluetooth = bluetoothOf(weighIn);
  if (bluetooth?.manufacturerId !== undefined && bluetooth?.manufacturerId !== null) pairs.push([translate("manufacturerIdentifiers"), valueText(bluetooth.manufacturerId)]);
  const userId = scaleOf(weighIn)?.userId;
  if (userId !== undefined && userId !== null) pairs.push([translate("scaleUserId"), valueText(userId, 0)]);
  return descriptionList(pairs);
}

function extraContent(key, value) {
  const text = key === "updatedAt" ? formatDateTime(value) : JSON.stringify(value, rounded, 2);
  return `<pre>${escapeHtml(text)}</pre>`;
}

/**
 * The details of one weigh-in: weight line, comparison of the methods, notes on the impedance and
 * the sections (`methodOrder`, `sectionOrder` and `openSections` come from the details layout).
 * `dateFormat` formats the weigh-in's date (`{ seconds: true }` stands for the date with seconds).
 */
export function renderWeighInDetails(weighIn, methodOrder, sectionOrder, openSections, header, dateFormat = formatDateTimeShort) {
  const formatDate = typeof dateFormat === "function" ? dateFormat : dateFormat?.seconds ? formatDateTime : formatDateTimeShort;
  const record = weighIn ?? {};
  const measured = measuredOf(record);
  const oldShape = !record.measures;
  const hasValue = (method) => metrics.some((metric) => metricValue(record, method.id, metric.id) !== null);
  const shown = withOrder(methodOrder, methods.map((m) => m.id), methods.map((m) => m.id))
    .map((id) => methodById.get(id))
    .filter(hasValue);

  const supplied = Number.isFinite(measured.fatPercent) ? measured.fatPercent : measured.deviceMetrics?.fatPercent;
  const impedance = impedanceValue(record);
  const measuredImpedance = measured.impedanceOhms;
  const notes = [];
  const calculated = !(typeof measuredImpedance === "number" && measuredImpedance > 0) && impedance !== null;
  if (calculated) {
    notes.push(["calculated-impedance", translate("impedanceCalculatedFromBodyFat", { 0: formatNumber(impedance) })]);
    const obtained = average(methods.map((method) => metricValue(record, method.id, "fatPercent")));
    if (Number.isFinite(supplied) && obtained !== null && formatNumber(supplied) !== formatNumber(obtained)) {
      notes.push([
        "impedance-approximation",
        translate("impedanceApproximation", { 0: formatNumber(supplied), 1: formatNumber(obtained), 2: formatNumber(Math.abs(supplied - obtained)) }),
      ]);
    }
  }
  if (impedance === null && typeof supplied === "number" && supplied > 0 && supplied < 100) {
    notes.push(["unavailable-impedance", translate("impedanceUnavailableFromBodyFat", { 0: formatNumber(supplied) })]);
  }
  if (record.createdAt !== undefined && record.createdAt !== null) {
    notes.push(["measurement-created-on", `${translate("createdOn")} : ${formatDateTime(record.createdAt)}`]);
  }

  const sections = new Map();
  if (shown.length) sections.set("methods", [translate("calculationMethods"), methodLegend(record, shown)]);
  sections.set("measures", [translate("measurements"), measuresList(record, measured)]);
  if (record.profile && typeof record.profile === "object") sections.set("profile", [translate("profileAtWeighIn"), profileList(record.profile)]);
  if (record.reception && typeof record.reception === "object") sections.set("reception", [translate("receptionDetails"), receptionList(record)]);
  if (record.device && typeof record.device === "object") {
    sections.set("device", [translate("scaleAtWeighIn"), descriptionList([[translate("name"), deviceDisplayName(record.device)], ...deviceRows(record.device)])]);
  }
  const extraIds = [];
  for (const [key, value] of Object.entries(record)) {
    if (value === null || value === undefined || ownKeys.has(key) || (oldShape && oldShapeKeys.has(key))) continue;
    const id = `extra:${key}`;
    extraIds.push(id);
    sections.set(id, [key === "updatedAt" ? translate("lastModification") : key, extraContent(key, value)]);
  }
  const allIds = [...detailSections, ...extraIds];
  const open = openSections && typeof openSections === "object" ? openSections : {};
  const sectionHtml = withOrder(sectionOrder, [...sections.keys()], allIds)
    .map((id) => {
      const [title, content] = sections.get(id);
      return `<details${attribute("data-detail-section", id)}${open[id] === true ? " open" : ""}><summary>${escapeHtml(title)}</summary>${content}</details>`;
    })
    .join("");

  const weightLine = `<p class="measurement-weight-line"><strong>${escapeHtml(formatWeight(measured))}</strong> · ${escapeHtml(formatDate(record.receivedAt))}</p>`;
  const noteHtml = notes.map(([className, text]) => `<p class="muted ${className}">${escapeHtml(text)}</p>`).join("");
  const content =
    `<div class="measurement-details"${defaultOrder(allIds)}>` + weightLine + (shown.length ? comparison(record, shown) : "") + noteHtml + sectionHtml + "</div>";
  return { header: header || pageHeader(translate("weighInDetails")), content };
}

/* ---------- Focus and scroll across a render ---------- */

const chartControls = new Set(["chart-period", "chart-mode", "chart-axis", "chart-fullscreen"]);

/** What the focus and the scrolls of the view were before the view is written again. */
export function rememberViewFocus(view) {
  const focused = view?.ownerDocument?.activeElement;
  const inside = focused && view.contains(focused) ? focused : null;
  const action = inside?.getAttribute("data-action");
  const tableScroller = view?.querySelector(".table-scroll:not(.comparison-scroll)") ?? null;
  return {
    tableScroller,
    tableScrollLeft: tableScroller?.scrollLeft ?? 0,
    comparisonScrollLeft: view?.querySelector(".comparison-scroll")?.scrollLeft ?? 0,
    column: inside?.getAttribute("data-column") ?? null,
    split: action === "split-column" ? { value: inside.getAttribute("data-value"), header: inside.classList.contains("column-toggle") } : null,
    display: action === "measurement-display" ? inside.getAttribute("data-value") : null,
    chart: chartControls.has(action) ? { action, value: inside.getAttribute("data-value") } : null,
    search: Boolean(inside?.classList.contains("column-search")),
  };
}

/** A value quoted inside an attribute selector. */
export const selectorValue = (value) => String(value).replace(/["\\]/g, "\\$&");

/** Gives the focus and the scrolls back after the view was written; `details` says the details are shown. */
export function restoreViewFocus(view, memo, { details = false, columnSearch = "" } = {}) {
  if (!view || !memo) return;
  if (details) {
    const comparisonTable = view.querySelector(".comparison-scroll");
    if (comparisonTable) comparisonTable.scrollLeft = memo.comparisonScrollLeft;
    return;
  }
  filterColumnOptions(view, columnSearch);
  let target = null;
  if (memo.split) {
    const toggles = view.querySelectorAll(`[data-action="split-column"][data-value="${selectorValue(memo.split.value)}"]`);
    target = [...toggles].find((element) => element.classList.contains("column-toggle") === memo.split.header) ?? toggles[0] ?? null;
  } else if (memo.display) target = view.querySelector(`[data-action="measurement-display"][data-value="${selectorValue(memo.display)}"]`);
  else if (memo.chart) {
    const value = memo.chart.value === null ? ":not([data-value])" : `[data-value="${selectorValue(memo.chart.value)}"]`;
    target = view.querySelector(`[data-action="${memo.chart.action}"]${value}`);
  } else if (memo.search) target = view.querySelector(".column-search");
  else if (memo.column) target = view.querySelector(`input[data-column="${selectorValue(memo.column)}"]`);
  target?.focus({ preventScroll: true });
  // A table brought up to date in place kept its scroll; setting it again would lay it out now.
  const scroller = view.querySelector(".table-scroll:not(.comparison-scroll)");
  if (scroller && scroller !== memo.tableScroller) scroller.scrollLeft = memo.tableScrollLeft;
}
