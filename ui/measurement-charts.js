// The trend chart of the measurements page: one line and one row of points per series over a
// period or a dragged range, raw or smoothed, each series on its own value axis, the adult BMI
// categories behind the BMI series and a date axis drawn for the width it gets. Local time throughout.
import { currentLanguage, escapeHtml, translate } from "./i18n.js";
import { formatDateTime, formatDayMonth, formatDayMonthYear, formatMonthYear } from "./format.js";

const DAY_MS = 86_400_000;
const HALF_WEEK_MS = 3.5 * DAY_MS;
// The largest time a stored range may name; Date itself stops there too.
const TIME_LIMIT = 8.64e15;

const palette = Object.freeze([
  "#5279ee", "#d77a32", "#a369c9", "#2caa94", "#db547b", "#8c9e38", "#448fc1", "#b46e62", "#9087f4",
  "#b69143", "#428c58", "#bf518e", "#338f9d", "#bc6c46", "#806c9e", "#778a3a", "#b75959",
]);

const bmiBands = Object.freeze(
  [
    [16, "severeThinness", "#d54848"],
    [17, "moderateThinness", "#e67e32"],
    [18.5, "mildThinness", "#e5b72c"],
    [25, "normalWeight", "#44a66b"],
    [30, "overweight", "#e5b72c"],
    [35, "obesityI", "#e67e32"],
    [40, "obesityIi", "#d54848"],
    [Infinity, "obesityIii", "#9b61cb"],
  ].map(([upper, key, color]) => Object.freeze({ upper, key, color })),
);

const periods = Object.freeze([
  ["30", "chartThirtyDays"],
  ["90", "chartNinetyDays"],
  ["365", "chartOneYear"],
  ["all", "chartAllTime"],
]);

const statusKeys = { visible: "visible", bold: "inBold", hidden: "hiddenSeries" };

// Number formats of the interface language, made again only when the language changes.
let formats = null;
function language() {
  if (formats?.language !== currentLanguage) {
    formats = {
      language: currentLanguage,
      number: new Intl.NumberFormat(currentLanguage, { maximumFractionDigits: 2 }),
      signed: new Intl.NumberFormat(currentLanguage, { maximumFractionDigits: 2, signDisplay: "exceptZero" }),
      collator: new Intl.Collator(currentLanguage),
      units: new Map(),
      numbers: new Map(),
    };
  }
  return formats;
}

// Weights, impedances and clamped scores repeat across a long history: each value is formatted once.
function chartNumber(value) {
  const formats = language();
  let text = formats.numbers.get(value);
  if (text === undefined) {
    if (formats.numbers.size > 100_000) formats.numbers.clear();
    text = formats.number.format(value);
    formats.numbers.set(value, text);
  }
  return text;
}

function unitFormat(unit) {
  const { units } = language();
  if (!units.has(unit)) {
    units.set(unit, new Intl.NumberFormat(currentLanguage, { style: "unit", unit, unitDisplay: "long", maximumFractionDigits: 1 }));
  }
  return units.get(unit);
}

/* ---------- Local calendar ---------- */

const valid = (ms) => Number.isFinite(ms);

/** Whole local days since 1970-01-01. */
function dayNumber(ms) {
  return Math.floor((ms - new Date(ms).getTimezoneOffset() * 60_000) / DAY_MS);
}

// At the very ends of the time line a local midnight may fall outside what Date can hold; the
// instant itself then stands in for it.
function orSelf(result, ms) {
  return valid(result) ? result : ms;
}

function startOfDay(ms) {
  return orSelf(new Date(ms).setHours(0, 0, 0, 0), ms);
}

function endOfDay(ms) {
  return orSelf(new Date(ms).setHours(23, 59, 59, 999), ms);
}

/** Local midnight that starts the day, the week (from Monday) or the month holding `ms`; NaN off the time line. */
function startOfUnit(ms, unit) {
  const date = new Date(ms);
  if (unit === "week") date.setDate(date.getDate() - ((date.getDay() + 6) % 7));
  else if (unit === "month") date.setDate(1);
  return date.setHours(0, 0, 0, 0);
}

/** `count` days, weeks or calendar months later, on local midnight; NaN off the time line. */
function stepUnit(ms, unit, count = 1) {
  const date = new Date(ms);
  if (unit === "month") date.setMonth(date.getMonth() + count, 1);
  else date.setDate(date.getDate() + (unit === "week" ? 7 * count : count));
  return date.setHours(0, 0, 0, 0);
}

const monthIndex = (ms) => {
  const date = new Date(ms);
  return date.getFullYear() * 12 + date.getMonth();
};

function monthStart(index) {
  const date = new Date(0);
  // setFullYear, unlike the Date constructor, keeps the years 0 to 99 as they are.
  date.setFullYear(Math.floor(index / 12), ((index % 12) + 12) % 12, 1);
  return date.setHours(0, 0, 0, 0);
}

/** A custom range as the session accepts it: two safe integers within the time line, the first smaller. */
export function validRange(range) {
  if (!Array.isArray(range) || range.length !== 2) return null;
  const [start, end] = range;
  const fits = (ms) => Number.isSafeInteger(ms) && Math.abs(ms) <= TIME_LIMIT;
  return fits(start) && fits(end) && start < end ? [start, end] : null;
}

/** [start, end] of a dragged pair of times, widened to whole days, weeks or months. */
export function snapRange(a, b) {
  const [from, to] = a <= b ? [a, b] : [b, a];
  const days = dayNumber(to) - dayNumber(from);
  const unit = days > 30 ? "month" : days > 7 ? "week" : "day";
  let start = startOfUnit(from, unit);
  if (unit === "day") start = stepUnit(start, "day", -1);
  const end = stepUnit(startOfUnit(to, unit), unit, 1) - 1;
  return [orSelf(start, Math.floor(from)), orSelf(end, Math.ceil(to))];
}

/** The length of a range in days, months or years, as the "custom" period button reads it. */
export function rangeLengthLabel([start, end]) {
  const days = dayNumber(end) - dayNumber(start) + 1;
  if (days > 365) return unitFormat("year").format(days / 365);
  if (days > 30) return unitFormat("month").format(days / 30);
  return unitFormat("day").format(days);
}

/* ---------- Values ---------- */

// The date and time with seconds of a weigh-in, kept per record: records keep their identity
// across renders, so a long history is formatted once.
const weighInTimes = new WeakMap();

/** The weigh-in's receipt as date and time with seconds. */
export function weighInTime(weighIn) {
  if (!weighIn || typeof weighIn !== "object") return formatDateTime(undefined);
  const cached = weighInTimes.get(weighIn);
  if (cached?.language === currentLanguage && cached.value === weighIn.receivedAt) return cached.text;
  const text = formatDateTime(weighIn.receivedAt);
  weighInTimes.set(weighIn, { language: currentLanguage, value: weighIn.receivedAt, text });
  return text;
}

function timeOf(value) {
  if (typeof value === "number") return value;
  return typeof value === "string" ? Date.parse(value) : NaN;
}

/**
 * The centred averages of values (NaN for none) at ascending times: the mean of the values within
 * 3.5 days either side, both ends included, in one pass with a sliding window. NaN stays NaN.
 */
function smoothed(times, values) {
  const plotted = new Float64Array(values.length).fill(NaN);
  let lower = 0;
  let upper = 0;
  let sum = 0;
  let count = 0;
  for (let i = 0; i < values.length; i += 1) {
    if (Number.isNaN(values[i])) continue;
    for (; upper < values.length && times[upper] <= times[i] + HALF_WEEK_MS; upper += 1) {
      if (!Number.isNaN(values[upper])) {
        sum += values[upper];
        count += 1;
      }
    }
    for (; times[lower] < times[i] - HALF_WEEK_MS; lower += 1) {
      if (!Number.isNaN(values[lower])) {
        sum -= values[lower];
        count -= 1;
      }
    }
    plotted[i] = sum / count;
  }
  return plotted;
}

/**
 * Sets each sample's `plottedValue` ({time, value}) to its centred average; samples without a
 * finite value get none. Answers the samples.
 */
export function centredAverage(samples) {
  const ordered = samples.map((sample, index) => ({ sample, index })).sort((a, b) => a.sample.time - b.sample.time);
  const values = ordered.map(({ sample }) => (Number.isFinite(sample.value) ? sample.value : NaN));
  const plotted = smoothed(
    ordered.map(({ sample }) => sample.time),
    values,
  );
  ordered.forEach(({ sample }, i) => {
    sample.plottedValue = Number.isNaN(plotted[i]) ? null : plotted[i];
  });
  return samples;
}

function extremes(points) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const point of points) {
    for (const value of [point.value, point.plottedValue]) {
      if (!Number.isFinite(value)) continue;
      if (value < lo) lo = value;
      if (value > hi) hi = value;
    }
  }
  return [lo, hi];
}

// Quotients of exact multiples come out a hair off (0.4 / 0.1 is 4.000000000000001).
const EPSILON = 1e-9;

function axis(min, max, ticks) {
  const length = max - min;
  return { min, max, ticks, y: (value) => (length > 0 ? (100 * (max - value)) / length : 50) };
}

/** A value axis from 0 through the points' values and plotted values, in steps of 1, 2, 2.5, 5 or 10 times a power of ten. */
export function valueAxis(points) {
  return valueAxisOf(...extremes(points));
}

function valueAxisOf(low, high) {
  const lo = Math.min(0, low);
  const hi = Math.max(0, high);
  const span = Math.max((hi - lo) * 1.05, 0.4);
  const power = 10 ** Math.floor(Math.log10(span / 4));
  const step = [1, 2, 2.5, 5, 10].map((factor) => factor * power).find((candidate) => candidate >= (span / 4) * (1 - EPSILON));
  const min = Math.floor(lo / step + EPSILON) * step;
  const max = Math.ceil((lo + span) / step - EPSILON) * step;
  const count = Math.round((max - min) / step) + 1;
  const ticks = Array.from({ length: count }, (_, i) => Number((min + i * step).toPrecision(12)));
  return axis(min, max, ticks);
}

const lowerBound = (index) => (index === 0 ? -Infinity : bmiBands[index - 1].upper);

/** The BMI axis: the adult categories around the points, at least three of them, and their bounds as ticks. */
export function bmiAxis(points) {
  return bmiAxisOf(...extremes(points));
}

function bmiAxisOf(lo, hi) {
  const last = bmiBands.length - 1;
  const bandOf = (value) => bmiBands.findIndex((band) => band.upper > value);
  let first = bandOf(lo);
  let end = bandOf(hi);
  const middle = (index) => (lowerBound(index) + bmiBands[index].upper) / 2;
  if (first === end) {
    first = Math.max(0, first - 1);
    end = Math.min(last, end + 1);
  } else {
    if (first > 0 && lo < middle(first)) first -= 1;
    if (end !== last && hi > middle(end)) end += 1;
  }
  if (end - first < 2) {
    const below = first === 0 ? Infinity : lo - lowerBound(first);
    const above = end === last ? Infinity : bmiBands[end].upper - hi;
    if (below <= above) first -= 1;
    else end += 1;
  }
  const min = first === 0 ? Math.min(15, Math.floor(lo - 0.5)) : lowerBound(first);
  const max = end === last ? Math.max(45, Math.ceil(hi + 0.5)) : bmiBands[end].upper;
  const gap = 0.08 * (max - min);
  const ticks = [min];
  for (let index = first; index <= end; index += 1) {
    const bound = bmiBands[index].upper;
    if (bound - ticks.at(-1) >= gap && max - bound >= gap) ticks.push(bound);
  }
  ticks.push(max);
  const bands = [];
  for (let index = first; index <= end; index += 1) {
    bands.push({ ...bmiBands[index], from: index === first ? min : lowerBound(index), to: Math.min(bmiBands[index].upper, max) });
  }
  return { ...axis(min, max, ticks), bands };
}

/* ---------- Date axis ---------- */

/** Fills the `.chart-dates` element with the ticks of its range for a width in pixels. */
export function dateTicks(element, width) {
  if (!element || !(width > 0)) return;
  const start = Number(element.dataset.start);
  const end = Number(element.dataset.end);
  if (!valid(start) || !valid(end) || end < start) {
    element.replaceChildren();
    return;
  }
  const perDay = width / (dayNumber(end) - dayNumber(start) + 1);
  const unit = perDay >= 12 ? "day" : perDay * 7 >= 12 ? "week" : "month";
  const span = end - start;
  const x = (ms) => (span > 0 ? (width * (ms - start)) / span : width / 2);
  const stop = startOfDay(end);
  // A range from another device may cover millennia: never more than one tick per 2 px.
  const limit = Math.floor(width / 2);
  const times = [];
  if (unit === "month") {
    const every = Math.max(1, Math.ceil((monthIndex(end) - monthIndex(start) + 1) / Math.max(1, limit)));
    let index = monthIndex(start) + 1;
    index += (every - (((index % every) + every) % every)) % every;
    for (let ms = monthStart(index); valid(ms) && ms < stop && times.length < limit; ms = monthStart((index += every))) times.push(ms);
  } else {
    for (let ms = stepUnit(startOfUnit(start, unit), unit); valid(ms) && ms < stop && times.length < limit; ms = stepUnit(ms, unit)) {
      times.push(ms);
    }
  }

  let gap = Infinity;
  for (let i = 1; i < times.length; i += 1) gap = Math.min(gap, x(times[i]) - x(times[i - 1]));
  const every = gap > 0 && gap < Infinity ? Math.max(1, Math.ceil(48 / gap)) : 1;
  const firstLabel = times.findIndex((ms) => x(ms) >= 60);
  const label = unit === "month" ? formatMonthYear : formatDayMonth;

  const tick = (ms, classes, text) => {
    const major = text === undefined ? "" : " chart-date-major";
    const content = text === undefined ? "" : `<span>${escapeHtml(text)}</span>`;
    return `<div class="chart-date-tick${major}${classes}" data-time="${ms}" style="--x:${x(ms).toFixed(2)}px">${content}</div>`;
  };
  const html = [tick(start, " chart-date-start", formatDayMonthYear(start))];
  times.forEach((ms, i) => {
    const labelled = firstLabel >= 0 && i >= firstLabel && (i - firstLabel) % every === 0 && width - x(ms) >= 60;
    html.push(tick(ms, "", labelled ? label(ms) : undefined));
  });
  html.push(tick(end, " chart-date-end", formatDayMonthYear(end)));
  element.innerHTML = html.join("");
}

/* ---------- The chart ---------- */

const pressed = (on) => `aria-pressed="${on ? "true" : "false"}"`;

function controlButton(action, value, label, on, extra = "") {
  return `<button type="button" class="button chart-control" data-action="${action}" data-value="${escapeHtml(value)}" ${pressed(on)}${extra}>${escapeHtml(label)}</button>`;
}

const fullscreenIcon =
  '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M4 9V4h5"/><path d="M20 9V4h-5"/><path d="M4 15v5h5"/><path d="M20 15v5h-5"/></svg>';

function controls(options, range, lastRange) {
  const mode = options.mode === "raw" ? "raw" : "smooth";
  const period = periods.some(([value]) => value === options.period) ? options.period : "all";
  const modes =
    controlButton("chart-mode", "raw", translate("raw"), mode === "raw") +
    controlButton("chart-mode", "smooth", translate("trend"), mode === "smooth", ` title="${escapeHtml(translate("sevenDayCentredAverage"))}"`);
  let periodButtons = "";
  if (lastRange) {
    periodButtons += controlButton("chart-period", "custom", rangeLengthLabel(lastRange), range !== null, ` title="${escapeHtml(translate("lastCustomDateRange"))}"`);
  }
  for (const [value, key] of periods) periodButtons += controlButton("chart-period", value, translate(key), range === null && period === value);
  const full = escapeHtml(translate("fullScreen"));
  return (
    '<div class="chart-controls">' +
    `<div class="button-group" role="group" aria-label="${escapeHtml(translate("chartDisplayMode"))}">${modes}</div>` +
    `<div class="button-group" role="group" aria-label="${escapeHtml(translate("period"))}">${periodButtons}</div>` +
    `<button type="button" class="button icon-button chart-control" data-action="chart-fullscreen" title="${full}" aria-label="${full}" aria-pressed="false">${fullscreenIcon}</button>` +
    "</div>"
  );
}

function legend(series, statuses) {
  const { collator } = language();
  const buttons = [...series]
    .sort((a, b) => collator.compare(a.label, b.label))
    .map((entry) => {
      const status = statuses[entry.id];
      return (
        `<button type="button" class="chart-series" data-action="chart-axis" data-value="${escapeHtml(entry.id)}" data-status="${escapeHtml(status)}" ` +
        `${pressed(status === "bold")} aria-description="${escapeHtml(translate(statusKeys[status] ?? "visible"))}" style="--series-color:${entry.color}">` +
        `<span class="chart-series-swatch" aria-hidden="true"></span>${escapeHtml(entry.label)}</button>`
      );
    })
    .join("");
  return `<div class="chart-legend" role="group" aria-label="${escapeHtml(translate("chartSeries"))}">${buttons}</div>`;
}

// A drawn series works on the chart's shared arrays (`times`, `rows`, `indices`, ascending in time):
// its own raw `values` and `plotted` values (NaN for none) and the positions of its `points`.

function changeLine(active) {
  if (active.points.length < 2) return "";
  const delta = active.values[active.points.at(-1)] - active.values[active.points[0]];
  const signed = language().signed.format(delta);
  const text =
    active.id === "weight"
      ? translate("weightChange", { delta: `${signed} kg` })
      : translate("seriesChange", { series: active.label, delta: signed });
  return `<p class="chart-change">${escapeHtml(text)}</p>`;
}

function bmiReference(active, bands) {
  const latest = active.values[active.points.at(-1)];
  const current = bmiBands.find((band) => latest < band.upper) ?? bmiBands.at(-1);
  const items = bmiBands
    .map((band, index) => {
      let interval;
      if (index === 0) interval = `< ${chartNumber(band.upper)}`;
      else if (index === bmiBands.length - 1) interval = `≥ ${chartNumber(lowerBound(index))}`;
      else interval = translate("bmiInterval", { min: chartNumber(lowerBound(index)), max: chartNumber(band.upper) });
      const shown = bands.some((drawn) => drawn.key === band.key) ? " chart-band-shown" : "";
      return (
        `<li class="chart-bmi-category${shown}" style="--band-color:${band.color}"><span class="chart-band-swatch" aria-hidden="true"></span>` +
        `<span>${escapeHtml(translate(band.key))}</span> <span class="muted">${escapeHtml(interval)}</span></li>`
      );
    })
    .join("");
  const summary = translate("adultBmiCategory", { 0: translate(current.key) });
  return `<details class="chart-bmi-reference"><summary>${escapeHtml(summary)}</summary><ul>${items}</ul></details>`;
}

const coordinate = (value) => value.toFixed(3);

function pointExtremes(drawn) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const j of drawn.points) {
    lo = Math.min(lo, drawn.values[j], drawn.plotted[j]);
    hi = Math.max(hi, drawn.values[j], drawn.plotted[j]);
  }
  return [lo, hi];
}

function path(drawn, chart) {
  // The same line over the same window and axis comes back when only a status or a label changed.
  const key = `${drawn.key}|${drawn.plotted === drawn.values}|${chart.from}|${chart.to}|${drawn.axis.min}|${drawn.axis.max}`;
  const d = kept(chart.paths, drawn.key === undefined ? undefined : key, () => {
    let text = "";
    let open = false;
    for (let j = chart.lo; j < chart.hi; j += 1) {
      const value = drawn.plotted[j];
      if (Number.isNaN(value)) {
        open = false;
        continue;
      }
      text += `${open ? "L" : "M"}${chart.x(j)} ${coordinate(drawn.axis.y(value))}`;
      open = true;
    }
    return text;
  });
  if (chart.paths.size > 64) chart.paths.delete(chart.paths.keys().next().value);
  const active = drawn.active ? " chart-line-active" : "";
  return `<path class="chart-line${active}" data-series="${escapeHtml(drawn.id)}" style="--series-color:${drawn.color}" d="${d}" fill="none" vector-effect="non-scaling-stroke"/>`;
}

// The points of a series from its `from`-th to its `to`-th, in time order.
function points(drawn, chart, from = 0, to = drawn.points.length) {
  const label = escapeHtml(drawn.label);
  const head = `<button type="button" class="chart-point${drawn.active ? " chart-point-active" : ""}" data-action="reading" data-series="${escapeHtml(drawn.id)}" data-value="`;
  let html = "";
  for (let k = from; k < to; k += 1) {
    const j = drawn.points[k];
    const x = chart.x(j);
    const value = escapeHtml(chartNumber(drawn.values[j]));
    const date = chart.date(j);
    html +=
      `${head}${chart.indices[j]}" style="--series-color:${drawn.color};--x:${x}%;--y:${drawn.axis.y(drawn.values[j]).toFixed(3)}%;--tooltip-offset:-${x}%" ` +
      `aria-label="${label} · ${date} · ${value}"><span class="chart-tooltip" aria-hidden="true"><span>${label} · <strong>${value}</strong></span><span>${date}</span></span></button>`;
  }
  return html;
}

/**
 * The points of the drawn series in document order (each series in turn, the active one last), as
 * a list whose markup is made on demand: `slice(from, to)` writes the points from the `from`-th
 * to the one before the `to`-th, `locate(series, index)` answers the place of a weigh-in's point.
 */
function pointList(ordered, chart) {
  const starts = [];
  let count = 0;
  for (const drawn of ordered) {
    starts.push(count);
    count += drawn.points.length;
  }
  // Sample positions of the weigh-ins, for finding a point by its weigh-in's index.
  let sampleOf = null;
  return {
    count,
    slice(from, to) {
      let html = "";
      for (let s = 0; s < ordered.length && from < to; s += 1) {
        const end = starts[s] + ordered[s].points.length;
        if (from >= end) continue;
        const stop = Math.min(to, end);
        html += points(ordered[s], chart, from - starts[s], stop - starts[s]);
        from = stop;
      }
      return html;
    },
    locate(series, index) {
      const s = ordered.findIndex((drawn) => drawn.id === series);
      if (s < 0) return -1;
      if (!sampleOf) {
        sampleOf = new Map();
        chart.indices.forEach((weighIn, j) => sampleOf.set(weighIn, j));
      }
      const j = sampleOf.get(index);
      const list = ordered[s].points;
      let lo = 0;
      let hi = list.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (list[mid] < j) lo = mid + 1;
        else hi = mid;
      }
      return list[lo] === j ? starts[s] + lo : -1;
    },
  };
}

// What a list of weigh-ins gives the chart whatever its options: the weigh-ins with a valid time in
// time order (their times, their places in the list, the records) and, by series, the values read
// and smoothed. A state that changes anything else keeps the same list, and so all of this.
const preparedLists = new WeakMap();

function samplesOf(weighIns) {
  let prepared = preparedLists.get(weighIns);
  if (prepared) return prepared;
  const order = [];
  let sorted = true;
  // The list comes newest first.
  for (let index = weighIns.length - 1; index >= 0; index -= 1) {
    const time = timeOf(weighIns[index]?.receivedAt);
    if (!valid(time)) continue;
    if (order.length && time < order[order.length - 1].time) sorted = false;
    order.push({ index, time });
  }
  if (!sorted) order.sort((a, b) => a.time - b.time);
  const indices = order.map((entry) => entry.index);
  prepared = {
    times: order.map((entry) => entry.time),
    indices,
    rows: indices.map((index) => weighIns[index]),
    values: new Map(),
    smoothed: new Map(),
    positions: new Map(),
    paths: new Map(),
    dates: [],
    datesLanguage: currentLanguage,
  };
  preparedLists.set(weighIns, prepared);
  return prepared;
}

// A value kept under `key` (a series without one is read again each time).
function kept(store, key, make) {
  if (key === undefined) return make();
  let value = store.get(key);
  if (value === undefined) store.set(key, (value = make()));
  return value;
}

/** The period's window: from local midnight of its first day to the last millisecond of its last day. */
function chartWindow(times, options, range) {
  if (range) return [startOfDay(range[0]), endOfDay(range[1])];
  if (times.length === 0) return null;
  const latest = times[times.length - 1];
  const days = Number(options.period);
  const first = options.period !== "all" && days > 0 ? times.find((time) => time >= latest - days * DAY_MS) : times[0];
  return [startOfDay(first), endOfDay(latest)];
}

/**
 * The chart section for the weigh-ins (newest first), the series ({id, label, read}, coloured by
 * position) and the options (period, range, lastRange, mode, statuses, fallbackAge).
 */
export function renderChart(weighIns, series, options = {}) {
  const { before, points: list, after } = chartParts(weighIns, series, options);
  return before + (list ? list.slice(0, list.count) : "") + after;
}

/**
 * The chart section in three parts: the markup before its points (inside `.chart-plot`, after its
 * drawing), the list of points (none without a plot) and the markup after them.
 */
export function chartParts(weighIns, series, options = {}) {
  const statuses = options.statuses && typeof options.statuses === "object" ? options.statuses : {};
  const charted = series.map((entry, i) => ({ ...entry, color: palette[i % palette.length] })).filter((entry) => Object.hasOwn(statuses, entry.id));
  const range = validRange(options.range);
  const lastRange = validRange(options.lastRange);
  const smooth = options.mode !== "raw";

  const { times, indices, rows, ...prepared } = samplesOf(weighIns);
  const window = chartWindow(times, options, range);

  const drawn = [];
  let lo = 0;
  let hi = 0;
  if (window) {
    while (lo < times.length && times[lo] < window[0]) lo += 1;
    hi = lo;
    while (hi < times.length && times[hi] <= window[1]) hi += 1;
    for (const entry of charted) {
      if (statuses[entry.id] === "hidden") continue;
      const values = kept(prepared.values, entry.key, () => {
        const read = new Float64Array(rows.length);
        for (let j = 0; j < rows.length; j += 1) {
          const value = entry.read(rows[j]);
          read[j] = Number.isFinite(value) ? value : NaN;
        }
        return read;
      });
      const pointsInWindow = [];
      for (let j = lo; j < hi; j += 1) if (!Number.isNaN(values[j])) pointsInWindow.push(j);
      if (pointsInWindow.length === 0) continue;
      const plotted = smooth ? kept(prepared.smoothed, entry.key, () => smoothed(times, values)) : values;
      const line = { ...entry, values, plotted, points: pointsInWindow, active: false };
      line.axis = valueAxisOf(...pointExtremes(line));
      drawn.push(line);
    }
  }
  const active = drawn.find((entry) => statuses[entry.id] === "bold") ?? drawn[0];
  if (active) active.active = true;

  const heading =
    '<div class="chart-heading">' +
    `<div class="chart-title"><h2>${escapeHtml(translate("weighInTrends"))}</h2>${active ? changeLine(active) : ""}</div>` +
    controls(options, range, lastRange) +
    "</div>";
  const opening = `<section class="panel measurement-chart" aria-label="${escapeHtml(translate("weighInTrends"))}">${heading}${legend(charted, statuses)}`;
  const section = (body) => `${opening}${body}</section>`;

  if (!active) {
    const someShown = charted.some((entry) => statuses[entry.id] !== "hidden");
    return { before: section(`<p class="empty">${escapeHtml(translate(someShown ? "emptyChart" : "allSeriesHidden"))}</p>`), points: null, after: "" };
  }

  const bands =
    active.id === "bmi" &&
    active.points.every((j) => {
      const age = rows[j]?.profile?.age ?? options.fallbackAge;
      return age === undefined || age === null || !(age < 18);
    });
  if (bands) active.axis = bmiAxisOf(...pointExtremes(active));

  const [from, to] = window;
  const length = to - from;
  // Every series shares the samples' positions and dates: each is worked out once, the positions
  // once for each window.
  const xs = kept(prepared.positions, `${from}|${to}`, () => new Array(rows.length));
  if (prepared.positions.size > 8) prepared.positions.delete(prepared.positions.keys().next().value);
  if (prepared.datesLanguage !== currentLanguage) {
    prepared.dates = [];
    prepared.datesLanguage = currentLanguage;
  }
  const { dates } = prepared;
  const chart = {
    lo,
    hi,
    from,
    to,
    indices,
    paths: prepared.paths,
    x: (j) => (xs[j] ??= coordinate(length > 0 ? (100 * (times[j] - from)) / length : 50)),
    date: (j) => (dates[j] ??= escapeHtml(weighInTime(rows[j]))),
  };

  const values = active.axis.ticks
    .map((tick) => `<span class="chart-value" style="--y:${active.axis.y(tick).toFixed(3)}%">${escapeHtml(chartNumber(tick))}</span>`)
    .join("");
  const bandRects = bands
    ? active.axis.bands
        .map((band) => {
          const top = active.axis.y(band.to);
          return `<rect class="chart-band" x="0" y="${coordinate(top)}" width="100" height="${coordinate(active.axis.y(band.from) - top)}" fill="${band.color}"/>`;
        })
        .join("")
    : "";
  const grid = active.axis.ticks
    .map((tick) => {
      const y = coordinate(active.axis.y(tick));
      return `<line class="chart-grid" x1="0" x2="100" y1="${y}" y2="${y}" vector-effect="non-scaling-stroke"/>`;
    })
    .join("");
  const ordered = [...drawn.filter((entry) => !entry.active), active];
  const title = length > 0 ? ` title="${escapeHtml(translate("dragToSelectDateRange"))}"` : "";
  const before =
    opening +
    '<div class="chart-frame">' +
    `<div class="chart-values" aria-hidden="true">${values}</div>` +
    `<div class="chart-plot" data-start="${from}" data-end="${to}"${title}>` +
    '<div class="chart-selection" hidden></div>' +
    `<svg class="chart-svg" viewBox="0 0 100 100" preserveAspectRatio="none" aria-hidden="true" focusable="false">${bandRects}${grid}${ordered.map((entry) => path(entry, chart)).join("")}</svg>`;
  const after =
    "</div>" +
    `<div class="chart-dates" data-start="${from}" data-end="${to}" aria-hidden="true"></div>` +
    "</div>" +
    (bands ? bmiReference(active, active.axis.bands) : "") +
    "</section>";
  return { before, points: pointList(ordered, chart), after };
}

/* ---------- Observers of a drawn chart ---------- */

/**
 * The resize observers of the chart on the page: the date axis, the wrapping of the heading's
 * controls and the chart's leading space, plus the full-screen button. `connect` runs after each
 * write of the view, `disconnect` before it and at a dataset reset.
 */
export function createChartObservers({ viewScroll, viewHeader, viewContent }) {
  const document = viewContent.ownerDocument;
  const window = document.defaultView;
  let observers = [];
  let hadChart = false;
  // Where the view is kept while the page around it settles: `target` answers the scroll to keep,
  // `at` is the one last given, `width` and `height` the window's size then. At a start the page
  // above the view changes after the first chart: the Bluetooth status comes later, and a narrow
  // window gives it a row of its own. The view is left alone again once the user acts on the page
  // or moves it, the window changes size (the view then keeps its scroll, as the engine does), or
  // the shell places it itself.
  let kept = null;
  // The view's scroll when full screen was asked for: full screen takes the chart out of the view,
  // which the engine then scrolls up to what is left.
  let beforeFullScreen = null;

  const chart = () => viewContent.querySelector(".measurement-chart");
  const inFullScreen = () => document.fullscreenElement === viewContent;

  function refreshFullscreenButton() {
    const button = viewContent.querySelector('[data-action="chart-fullscreen"]');
    if (!button) return;
    const on = inFullScreen();
    const label = translate(on ? "exitFullScreen" : "fullScreen");
    button.setAttribute("aria-pressed", on ? "true" : "false");
    button.title = label;
    button.setAttribute("aria-label", label);
  }

  // The sizes the stylesheet lays the chart out by are kept on elements that stay when the chart is
  // written again, so a new chart has them from its first layout on. Written only when they change:
  // the same value set again would have the page styled anew. Answers whether it changed.
  function keep(element, name, pixels) {
    if (element.style.getPropertyValue(name) === `${pixels}px`) return false;
    element.style.setProperty(name, `${pixels}px`);
    return true;
  }

  // The height of the view's content box, which the chart fills.
  function updateViewHeight(style) {
    keep(viewScroll, "--chart-view-height", Math.max(0, viewScroll.clientHeight - (parseFloat(style.paddingTop) || 0) - (parseFloat(style.paddingBottom) || 0)));
  }

  // Answers the space written, none when the chart is not laid out.
  function updateLeadingSpace() {
    const element = chart();
    if (!element || inFullScreen() || element.getClientRects().length === 0) return null;
    const style = window.getComputedStyle(viewScroll);
    updateViewHeight(style);
    const padding = parseFloat(style.paddingTop) || 0;
    const top = viewScroll.getBoundingClientRect().top + padding;
    const space = Math.max(0, element.getBoundingClientRect().top - top + viewScroll.scrollTop);
    element.style.setProperty("--chart-leading-space", `${space}px`);
    return space;
  }

  function keepAt(target) {
    kept = { target, at: null, width: window.innerWidth, height: window.innerHeight };
    place();
  }

  // Scrolled by someone else since it was kept (its scroll event may not have come yet).
  const moved = () => kept !== null && kept.at !== null && Math.abs(viewScroll.scrollTop - kept.at) > 1;

  function place() {
    if (!kept || inFullScreen()) return;
    if (moved() || window.innerWidth !== kept.width || window.innerHeight !== kept.height) {
      release();
      return;
    }
    // Not while an editor hides it.
    if (chart()?.getClientRects().length) {
      viewScroll.scrollTop = kept.target();
      kept.at = viewScroll.scrollTop;
    }
  }

  // The view's size or what is above the chart changed.
  function relayout() {
    updateLeadingSpace();
    place();
  }

  // The view is left alone from now on: the user acts on the page or moves it, or the shell places it.
  const release = () => {
    kept = null;
  };
  viewScroll.addEventListener("scroll", () => {
    if (moved()) release();
  });
  for (const type of ["pointerdown", "keydown", "wheel", "touchstart"]) document.addEventListener(type, release, { capture: true, passive: true });

  /** Enters or leaves full screen of the view's content; leaving gives the view back its scroll. */
  function toggleFullScreen() {
    if (inFullScreen()) return document.exitFullscreen();
    beforeFullScreen = viewScroll.scrollTop;
    return viewContent.requestFullscreen().catch((error) => {
      beforeFullScreen = null;
      throw error;
    });
  }

  // The heading's width, for the spacing of its controls, and whether it is narrow. Answers whether
  // the width changed.
  function updateHeadingWidth(heading) {
    // Unrounded, as a container's width would be; the heading has no padding or border.
    const width = heading.getBoundingClientRect().width;
    if (viewContent.classList.contains("chart-heading-narrow") !== width <= 340) viewContent.classList.toggle("chart-heading-narrow", width <= 340);
    return keep(viewContent, "--chart-heading-width", width);
  }

  function updateWrap(heading) {
    const [title, controls] = heading.children;
    if (!title || !controls) return;
    controls.classList.toggle("chart-controls-wrapped", controls.getBoundingClientRect().top >= title.getBoundingClientRect().bottom);
  }

  function observe(callback, targets) {
    if (typeof window.ResizeObserver !== "function") return;
    const observer = new window.ResizeObserver(callback);
    for (const target of targets) if (target) observer.observe(target);
    observers.push(observer);
  }

  function disconnect() {
    for (const observer of observers) observer.disconnect();
    observers = [];
  }

  function connect() {
    disconnect();
    const element = chart();
    if (!element) {
      hadChart = false;
      kept = null;
      beforeFullScreen = null;
      if (inFullScreen()) document.exitFullscreen?.().catch(() => {});
      return;
    }
    refreshFullscreenButton();
    const heading = element.querySelector(".chart-heading");
    if (heading) {
      updateHeadingWidth(heading);
      observe(() => {
        updateHeadingWidth(heading);
        updateWrap(heading);
      }, [heading]);
    }
    const dates = element.querySelector(".chart-dates");
    if (dates) observe((entries) => dateTicks(dates, entries.at(-1)?.contentRect.width ?? dates.clientWidth), [dates]);
    updateLeadingSpace();
    const others = [...viewContent.children].filter((child) => !child.contains(element));
    observe(relayout, [viewScroll, viewHeader, ...others]);
    // The chart fills what the content above it leaves of the view, so the view's bottom shows it
    // whole; a chart taller than the view (a narrow window wraps its heading) starts at its top.
    if (!hadChart) keepAt(() => Math.min(viewScroll.scrollHeight, updateLeadingSpace() ?? Infinity));
    else place();
    hadChart = true;
  }

  document.addEventListener("fullscreenchange", () => {
    refreshFullscreenButton();
    if (inFullScreen()) release();
    else if (beforeFullScreen !== null) {
      const top = beforeFullScreen;
      beforeFullScreen = null;
      // The heading is measured as it stands in the view again before the scroll goes back: laid
      // out by its width in full screen for a frame or two, the page above the chart could wrap
      // otherwise, and the view be moved with it. (A chart wider than the view takes a few measures.)
      const heading = chart()?.querySelector(".chart-heading");
      if (heading) {
        let measures = 0;
        while (measures < 4 && updateHeadingWidth(heading)) measures += 1;
        updateWrap(heading);
      }
      keepAt(() => top);
    }
    updateLeadingSpace();
  });

  return { connect, disconnect, refreshFullscreenButton, releaseView: release, toggleFullScreen, updateLeadingSpace };
}
