// The trend chart's axes, range snapping, smoothing, date axis and markup, in Paris time.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { JSDOM } from "jsdom";
import { parse, weighIn } from "./support/weigh-ins.js";
import { englishAtParisTime } from "./support/paris-time.js";

englishAtParisTime();
const { bmiAxis, centredAverage, dateTicks, rangeLengthLabel, renderChart, snapRange, valueAxis } = await import("../../ui/measurement-charts.js");
const { calculateComposition } = await import("../../ui/shared/composition.js");

const DAY = 86_400_000;
const local = (...parts) => new Date(...parts).getTime();
const points = (...values) => values.map((value) => ({ value, plottedValue: value }));

describe("value axes", () => {
  test("the value axis always holds 0 and steps by 1, 2, 2.5, 5 or 10 times a power of ten", () => {
    const cases = [
      [[70, 80], [0, 25, 50, 75, 100]],
      [[400, 550], [0, 200, 400, 600]],
      [[0.1], [0, 0.1, 0.2, 0.3, 0.4]],
      [[-3, 2], [-4, -2, 0, 2, 4]],
    ];
    for (const [values, ticks] of cases) {
      const axis = valueAxis(points(...values));
      assert.deepEqual(axis.ticks, ticks, `values ${values}`);
      assert.equal(axis.min, ticks[0]);
      assert.equal(axis.max, ticks.at(-1));
      assert.equal(axis.y(axis.max), 0);
      assert.equal(axis.y(axis.min), 100);
    }
  });

  test("the value axis counts the plotted values too", () => {
    assert.deepEqual(valueAxis([{ value: 50, plottedValue: 120 }]).ticks, [0, 50, 100, 150]);
  });

  test("the BMI axis spans at least three adult categories around the values", () => {
    const cases = [
      [[22.1, 23.4], 17, 30, [17, 18.5, 25, 30], ["mildThinness", "normalWeight", "overweight"]],
      [[24, 26], 18.5, 35, [18.5, 25, 30, 35], ["normalWeight", "overweight", "obesityI"]],
      [[15, 17], 14, 18.5, [14, 16, 17, 18.5], ["severeThinness", "moderateThinness", "mildThinness"]],
      [[41, 44], 30, 45, [30, 35, 40, 45], ["obesityI", "obesityIi", "obesityIii"]],
    ];
    for (const [values, min, max, ticks, bands] of cases) {
      const axis = bmiAxis(points(...values));
      assert.deepEqual([axis.min, axis.max, axis.ticks], [min, max, ticks], `values ${values}`);
      assert.deepEqual(axis.bands.map((band) => band.key), bands);
      assert.equal(axis.bands[0].from, min);
      assert.equal(axis.bands.at(-1).to, max);
    }
  });
});

describe("date ranges", () => {
  test("a dragged pair of times snaps to days, weeks or months, whichever way it was dragged", () => {
    const cases = [
      ["afternoon to the morning two days later", local(2024, 2, 12, 15), local(2024, 2, 14, 9), local(2024, 2, 11), local(2024, 2, 14, 23, 59, 59, 999)],
      ["within one day", local(2024, 2, 12, 10), local(2024, 2, 12, 12), local(2024, 2, 11), local(2024, 2, 12, 23, 59, 59, 999)],
      ["two and a half weeks", local(2024, 2, 6, 12), local(2024, 2, 23, 12), local(2024, 2, 4), local(2024, 2, 24, 23, 59, 59, 999)],
      ["two months, across the spring change", local(2024, 0, 10), local(2024, 2, 5), local(2024, 0, 1), local(2024, 2, 31, 23, 59, 59, 999)],
    ];
    for (const [name, a, b, start, end] of cases) {
      assert.deepEqual(snapRange(a, b), [start, end], name);
      assert.deepEqual(snapRange(b, a), [start, end], `${name}, right to left`);
    }
  });

  test("the custom range is labelled by its length in days, months or years", () => {
    const cases = [
      [[local(2024, 2, 11), local(2024, 2, 12, 23, 59, 59, 999)], "2 days"],
      [[local(2024, 0, 1), local(2024, 1, 14, 23, 59, 59, 999)], "1.5 months"],
      [[local(2023, 0, 1), local(2024, 1, 4, 23, 59, 59, 999)], "1.1 years"],
    ];
    for (const [range, label] of cases) assert.equal(rangeLengthLabel(range), label);
  });
});

describe("smoothing", () => {
  test("the centred average takes the neighbours within 3.5 days, both ends included, and not 1 ms more", () => {
    const t = local(2024, 4, 1, 8);
    const samples = [
      { time: t, value: 70 },
      { time: t + 3.5 * DAY, value: 72 },
      { time: t + 7 * DAY + 1, value: 80 },
      { time: t + 8 * DAY, value: null },
    ];
    centredAverage(samples);
    assert.deepEqual(
      samples.map((sample) => sample.plottedValue),
      [71, 71, 80, null],
    );
  });
});

describe("the date axis", () => {
  const axisElement = (start, end) => {
    const element = new JSDOM("<div></div>").window.document.querySelector("div");
    element.dataset.start = String(start);
    element.dataset.end = String(end);
    return element;
  };
  const ticks = (element) =>
    [...element.querySelectorAll(".chart-date-tick")].map((tick) => ({
      time: Number(tick.dataset.time),
      major: tick.classList.contains("chart-date-major"),
      end: tick.classList.contains("chart-date-start") || tick.classList.contains("chart-date-end"),
      label: tick.textContent,
    }));

  test("600 px over 31 days gives a tick a day, labelled every third away from the edges", () => {
    const element = axisElement(local(2024, 4, 1), local(2024, 4, 31, 23, 59, 59, 999));
    dateTicks(element, 600);
    const all = ticks(element);
    const inner = all.filter((tick) => !tick.end);
    assert.deepEqual(inner.map((tick) => new Date(tick.time).getDate()), Array.from({ length: 29 }, (_, i) => i + 2));
    assert.deepEqual(inner.filter((tick) => tick.major).map((tick) => new Date(tick.time).getDate()), [5, 8, 11, 14, 17, 20, 23, 26]);
    assert.equal(inner.find((tick) => tick.major).label, "05/05");
    assert.deepEqual([all[0].label, all.at(-1).label], ["01/05\n2024", "31/05\n2024"]);
  });

  test("across the autumn change every tick stands on a local midnight, one a day, and the ticks end", () => {
    const element = axisElement(local(2024, 9, 20), local(2024, 10, 3, 23, 59, 59, 999));
    dateTicks(element, 600);
    const inner = ticks(element).filter((tick) => !tick.end);
    const days = inner.map((tick) => new Date(tick.time));
    assert.deepEqual(days.map((date) => date.getDate()), [21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 1, 2]);
    assert.ok(days.every((date) => date.getHours() === 0 && date.getMinutes() === 0));
  });

  test("a range over the whole time line stays within one tick per 2 px", () => {
    for (const width of [1, 600, 1600]) {
      const element = axisElement(-8.64e15, 8.64e15);
      dateTicks(element, width);
      const count = ticks(element).length;
      assert.ok(count >= 2 && count <= Math.floor(width / 2) + 2, `${count} ticks for ${width} px`);
    }
  });

  test("weeks and months take over when days get too narrow", () => {
    const weeks = axisElement(local(2024, 0, 1), local(2024, 2, 31, 23, 59, 59, 999));
    dateTicks(weeks, 600);
    assert.ok(ticks(weeks).filter((tick) => !tick.end).every((tick) => new Date(tick.time).getDay() === 1));
    const months = axisElement(local(2020, 0, 15), local(2024, 0, 15));
    dateTicks(months, 600);
    const inner = ticks(months).filter((tick) => !tick.end);
    assert.ok(inner.every((tick) => new Date(tick.time).getDate() === 1));
    assert.match(inner.find((tick) => tick.major).label, /^\w+\n20\d\d$/);
  });

  test("a width of 0 leaves the axis alone", () => {
    const element = axisElement(local(2024, 0, 1), local(2024, 0, 2));
    element.innerHTML = "<i>kept</i>";
    dateTicks(element, 0);
    assert.equal(element.innerHTML, "<i>kept</i>");
  });
});

describe("the chart", () => {
  const weight = { id: "weight", label: "Weight (kg)", read: (w) => w.measures.weight };
  const bmi = { id: "bmi", label: "BMI (kg/m²)", read: (w) => w.calculations?.IMC?.bmi };
  const at = (iso, options) => weighIn(calculateComposition, iso, options);
  const newestFirst = (...list) => list.sort((a, b) => Date.parse(b.receivedAt) - Date.parse(a.receivedAt));
  const chart = (list, series, options) => parse(renderChart(list, series, options));
  const plot = (root) => root.querySelector(".chart-plot");

  test("one weigh-in fills its whole local day, its point at its time of day, with no change line", () => {
    const root = chart([at("2024-05-17T07:30:00.000Z")], [weight], { statuses: { weight: "bold" } });
    assert.equal(Number(plot(root).dataset.start), local(2024, 4, 17));
    assert.equal(Number(plot(root).dataset.end), local(2024, 4, 17, 23, 59, 59, 999));
    const x = parseFloat(root.querySelector(".chart-point").style.getPropertyValue("--x"));
    assert.ok(Math.abs(x - (100 * 9.5) / 24) < 0.001, `x = ${x}`);
    assert.equal(root.querySelector(".chart-change"), null);
  });

  test("a period counts back from the latest weigh-in, not from today", () => {
    const list = newestFirst(at("2023-01-31T08:00:00.000Z", { weight: 71 }), at("2023-01-05T08:00:00.000Z", { weight: 70 }), at("2022-12-20T08:00:00.000Z", { weight: 90 }));
    const root = chart(list, [weight], { period: "30", statuses: { weight: "bold" } });
    assert.equal(Number(plot(root).dataset.start), local(2023, 0, 5));
    assert.equal(root.querySelectorAll(".chart-point").length, 2);
    assert.equal(root.querySelector(".chart-change").textContent, "Weight change over this period: +1 kg");
    const thirty = root.querySelector('[data-action="chart-period"][data-value="30"]');
    assert.equal(thirty.getAttribute("aria-pressed"), "true");
  });

  test("smoothing moves the line, not the points", () => {
    const list = newestFirst(at("2024-05-01T08:00:00.000Z", { weight: 70 }), at("2024-05-02T08:00:00.000Z", { weight: 80 }), at("2024-05-20T08:00:00.000Z", { weight: 60 }));
    const raw = chart(list, [weight], { mode: "raw", statuses: { weight: "bold" } });
    const smooth = chart(list, [weight], { mode: "smooth", statuses: { weight: "bold" } });
    const ys = (root) => [...root.querySelectorAll(".chart-point")].map((point) => point.style.getPropertyValue("--y"));
    assert.deepEqual(ys(smooth), ys(raw));
    assert.notEqual(smooth.querySelector(".chart-line").getAttribute("d"), raw.querySelector(".chart-line").getAttribute("d"));
    // The first two average each other (75 on an axis of 0 to 100); the third stands alone.
    assert.match(smooth.querySelector(".chart-line").getAttribute("d"), /^M[\d.]+ 25\.000L[\d.]+ 25\.000L[\d.]+ 40\.000$/);
  });

  test("empty charts say whether everything is hidden or there is nothing to draw", () => {
    const list = [at("2024-05-17T07:30:00.000Z", { calculations: null, profile: null })];
    assert.equal(chart(list, [weight, bmi], { statuses: { weight: "hidden", bmi: "hidden" } }).querySelector(".empty").textContent, "All series are hidden.");
    assert.equal(chart(list, [weight, bmi], { statuses: { weight: "hidden", bmi: "visible" } }).querySelector(".empty").textContent, "No data to display on the chart.");
    assert.equal(chart(list, [weight], { statuses: {} }).querySelector(".chart-series"), null, "a series without a status takes no part");
  });

  test("the BMI categories stand behind an adult's BMI only", () => {
    const adult = newestFirst(at("2024-05-01T08:00:00.000Z"), at("2024-05-10T08:00:00.000Z"));
    const root = chart(adult, [weight, bmi], { statuses: { weight: "visible", bmi: "bold" } });
    assert.equal(root.querySelectorAll(".chart-band").length, 3);
    assert.equal(root.querySelector(".chart-bmi-reference summary").textContent, "Adult BMI category · Overweight");
    assert.deepEqual(
      [...root.querySelectorAll(".chart-bmi-category .muted")].map((item) => item.textContent),
      ["< 16", "16 to < 17", "17 to < 18.5", "18.5 to < 25", "25 to < 30", "30 to < 35", "35 to < 40", "≥ 40"],
    );

    const teenager = { ...adult[0].profile, age: 16, ageAtWeighIn: 16 };
    const young = adult.map((entry) => ({ ...entry, profile: teenager }));
    const plain = chart(young, [weight, bmi], { statuses: { weight: "visible", bmi: "bold" } });
    assert.equal(plain.querySelector(".chart-band"), null);
    assert.equal(plain.querySelector(".chart-bmi-reference"), null);
    const withoutAge = adult.map((entry) => ({ ...entry, profile: { ...entry.profile, age: undefined } }));
    assert.equal(chart(withoutAge, [bmi], { statuses: { bmi: "bold" }, fallbackAge: 16 }).querySelector(".chart-band"), null);
  });

  test("a stored range the session would refuse counts as none, and a huge valid one stays drawable", () => {
    const list = newestFirst(at("2024-05-01T08:00:00.000Z"), at("2024-05-10T08:00:00.000Z"));
    const statuses = { weight: "bold" };
    const refused = chart(list, [weight], { range: [0, 9e15], lastRange: [5, 5], statuses });
    assert.equal(Number(plot(refused).dataset.start), local(2024, 4, 1));
    assert.equal(refused.querySelector('[data-value="custom"]'), null);

    const lastRange = [local(2024, 0, 1), local(2024, 1, 14, 23, 59, 59, 999)];
    const offered = chart(list, [weight], { lastRange, statuses });
    const custom = offered.querySelector('[data-action="chart-period"][data-value="custom"]');
    assert.equal(custom.textContent, "1.5 months");
    assert.equal(custom.getAttribute("aria-pressed"), "false");

    const whole = chart(list, [weight], { range: [-8.64e15, 8.64e15], lastRange: [-8.64e15, 8.64e15], statuses });
    assert.equal(whole.querySelector('[data-value="custom"]').getAttribute("aria-pressed"), "true");
    const dates = whole.querySelector(".chart-dates");
    dateTicks(dates, 800);
    assert.ok(dates.children.length <= 402);
  });
});
