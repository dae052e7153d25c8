// The weigh-in table, its column chooser and the weigh-in details, rendered to markup and read back.
import assert from "node:assert/strict";
import { register } from "node:module";
import { describe, test } from "node:test";
import { parse, weighIn } from "./support/weigh-ins.js";
import { englishAtParisTime } from "./support/paris-time.js";

register("./support/bundle-hook.js", import.meta.url);
englishAtParisTime();
const view = await import("../../ui/measurements-view.js");
const { calculateComposition, metrics } = await import("../../ui/shared/composition.js");
const { enGB } = await import("../../ui/preferences.js");
const { initI18n } = await import("../../ui/i18n.js");

const at = (iso, options) => weighIn(calculateComposition, iso, options);
const table = (weighIns, { columns = ["bmi", "fatPercent"], split = [], order = [], display = "table", search = "", newUuid = null, profile = "Alice" } = {}) =>
  parse(view.renderMeasurements(weighIns, profile, columns, split, order, true, search, null, display, { statuses: { weight: "bold" } }, newUuid).content);
const details = (record, { methods = [], sections = [], open = {} } = {}) => parse(view.renderWeighInDetails(record, methods, sections, open, null).content);

const firstRowIds = (root) => [...root.querySelectorAll("thead tr:first-child th")].map((th) => th.dataset.dragColumn);
const texts = (elements) => [...elements].map((element) => element.textContent.trim());
const visibleOptions = (root) => [...root.querySelectorAll(".column-option")].filter((option) => !option.hidden).map((option) => option.dataset.columnOption);

// Two methods that give a fat percentage, one that gives a BMI.
const twoMethods = (iso) => at(iso, { calculations: { Deu: { fatPercent: 30 }, CUN: { fatPercent: 32.5 }, IMC: { bmi: 26.63 } } });

describe("the weigh-in table", () => {
  test("a metric that two methods give shows their mean and can split; with one method it cannot", () => {
    const list = [twoMethods("2024-05-17T07:30:00.000Z")];
    const combined = table(list);
    const header = (root, id) => root.querySelector(`thead th[data-drag-column="${id}"]`);
    assert.ok(header(combined, "fatPercent").querySelector('button.column-toggle[data-action="split-column"][aria-expanded="false"]'));
    assert.equal(header(combined, "bmi").querySelector("button"), null);
    assert.ok(combined.querySelector('.column-option [data-action="split-column"][data-value="fatPercent"]'));
    assert.equal(combined.querySelector('.column-option [data-action="split-column"][data-value="bmi"]'), null);
    assert.equal(combined.querySelector('tbody td[data-drag-column="fatPercent"]').textContent, "31.3");

    const split = table(list, { split: ["fatPercent", "bmi"] });
    const fat = header(split, "fatPercent");
    assert.equal(fat.getAttribute("scope"), "colgroup");
    assert.equal(fat.getAttribute("colspan"), "3");
    assert.equal(header(split, "bmi").getAttribute("rowspan"), "2");
    assert.deepEqual(texts(split.querySelectorAll("thead tr:nth-child(2) th")), ["Average", "⬣ Deu", "★ CUN"]);
    const methodHeader = split.querySelector("th.method-header");
    assert.equal(methodHeader.title, "Deurenberg et al. (1991)");
    assert.equal(methodHeader.style.getPropertyValue("--method-ink"), "#245567");
    assert.deepEqual(texts(split.querySelectorAll('tbody td[data-drag-column="fatPercent"]')), ["31.3", "30", "32.5"]);
    assert.equal(split.querySelector('.column-option [data-value="fatPercent"]').textContent, "Combine");
  });

  test("a chosen metric that no weigh-in has shows a dash in every row", () => {
    const root = table([twoMethods("2024-05-17T07:30:00.000Z"), twoMethods("2024-05-16T07:30:00.000Z")], { columns: ["waterL"] });
    assert.deepEqual(texts(root.querySelectorAll('tbody td[data-drag-column="waterL"]')), ["—", "—"]);
  });

  test("ids repeated in or unknown to the stored lists show each column once, in the stored order", () => {
    const root = table([twoMethods("2024-05-17T07:30:00.000Z")], {
      columns: ["bmi", "fatPercent", "fatPercent", "nope", "date", 7],
      split: ["fatPercent", "fatPercent", "unit"],
      order: ["fatPercent", "bmi", "bmi", "zzz", "weight", null],
    });
    assert.deepEqual(firstRowIds(root), ["fatPercent", "bmi", "weight", "date"]);
    assert.equal(root.querySelectorAll("tbody tr:first-child td").length, 6);
    assert.equal(root.querySelectorAll('input[data-column="fatPercent"]:checked').length, 1);
  });

  test("rows carry their index and the weigh-in just recorded is marked", () => {
    const list = [at("2024-05-17T07:30:00.000Z"), at("2024-05-16T07:30:00.000Z")];
    const root = table(list, { newUuid: list[1].uuid });
    const rows = root.querySelectorAll('tbody tr[data-action="reading"]');
    assert.deepEqual([...rows].map((row) => row.dataset.value), ["0", "1"]);
    assert.equal(root.querySelectorAll(".measurement-new").length, 1);
    assert.equal(rows[1].getAttribute("aria-current"), "true");
    assert.equal(rows[0].querySelector("button.reading-date").getAttribute("aria-label"), "View weigh-in from 17/05/2024, 09:30:00");
    assert.equal(root.querySelector(".measurement-summary strong").textContent, "72.5 kg");
  });

  test("metrics show at most one decimal, resting energy and metabolic age none", () => {
    const root = table([at("2024-05-17T07:30:00.000Z")], { columns: ["restingEnergy", "metabolicAge", "bmi"] });
    const cell = (id) => root.querySelector(`tbody td[data-drag-column="${id}"]`).textContent;
    assert.match(cell("restingEnergy"), /^\d{1,3}(,\d{3})*$/);
    assert.match(cell("metabolicAge"), /^\d+$/);
    assert.match(cell("bmi"), /^\d+\.\d$/);
  });

  test("a weigh-in of the old shape, without measures, shows its own weight, unit and impedance", () => {
    const old = { receivedAt: "2020-03-01T07:00:00.000Z", profile: { name: "Alice" }, weight: 176.4, unit: "lb", impedanceOhms: 450, calculations: null };
    const root = table([old], { columns: ["impedanceOhms", "unit"] });
    const cell = (id) => root.querySelector(`tbody td[data-drag-column="${id}"]`).textContent;
    assert.deepEqual([cell("weight"), cell("impedanceOhms"), cell("unit")], ["176.4 lb", "450", "lb"]);
    const shown = details(old);
    assert.deepEqual([...shown.querySelectorAll("[data-detail-section]")].map((section) => section.dataset.detailSection), ["measures", "profile"]);
    assert.deepEqual(texts(shown.querySelectorAll('[data-detail-section="measures"] dd')), ["176.4", "lb", "450"]);
  });

  test("without weigh-ins the page says why; without a profile there is no chooser", () => {
    const withProfile = table([]);
    assert.equal(withProfile.querySelector("p.empty").textContent, "No weigh-ins recorded for this profile.");
    assert.ok(withProfile.querySelector('details[data-expand="columns"]'));
    const without = parse(view.renderMeasurements([], null, [], [], [], false, "", null, "table", {}, null).content);
    assert.equal(without.querySelector("p.empty").textContent, "Select a profile to view its weigh-ins.");
    assert.equal(without.querySelector(".measurement-settings"), null);
    const anonymous = parse(view.renderMeasurements([at("2024-05-17T07:30:00.000Z")], null, [], [], [], false, "", null, "table", {}, null).content);
    assert.equal(anonymous.querySelector(".measurement-settings .settings-label").textContent, "Visualisation");
  });

  test("only the headers of numeric columns are numeric, as their cells are", () => {
    const allColumns = [...view.plainColumns.map((column) => column.id), ...metrics.map((metric) => metric.id)];
    const root = table([at("2024-05-17T07:30:00.000Z")], { columns: allColumns });
    const numeric = (selector) =>
      Object.fromEntries([...root.querySelectorAll(selector)].map((cell) => [cell.dataset.dragColumn, cell.classList.contains("numeric")]));
    const headers = numeric("thead th");
    assert.deepEqual(headers, numeric("tbody tr:first-child td"));
    const text = ["date", "unit", "device", "address", "serviceUuid", "service", "scaleTime", "stable", "removed", "hex", "sex", "birthDate"];
    assert.deepEqual(Object.keys(headers).filter((id) => !headers[id]).sort(), text.sort());
    assert.ok(["weight", "impedanceOhms", "rssiDbm", "age", "heightCm", ...metrics.map((metric) => metric.id)].every((id) => headers[id]));
  });

  test("a weigh-in whose weight is missing or not a number has no point on the weight line", () => {
    const cases = [
      ["missing", undefined, null],
      ["null", null, null],
      ["empty text", "", null],
      ["a number as text", "72.5", null],
      ["a number", 72.5, "72.5"],
    ];
    for (const [name, weight, shown] of cases) {
      const odd = at("2024-05-17T07:30:00.000Z");
      odd.measures = { unit: "kg", impedanceOhms: 500, ...(weight === undefined ? {} : { weight }) };
      const root = table([odd, at("2024-05-16T07:30:00.000Z", { weight: 70 })], { display: "chart" });
      const points = [...root.querySelectorAll('.chart-point[data-series="weight"]')];
      const values = points.map((point) => point.getAttribute("aria-label").split(" · ").at(-1));
      assert.deepEqual(values, shown === null ? ["70"] : ["70", shown], name);
      assert.ok(!root.querySelector('.chart-line[data-series="weight"]').getAttribute("d").includes(" 100.000"), `${name}: nothing drawn at 0 kg`);
    }
  });

  test("in chart display the chooser offers only what the chart draws, without split buttons", () => {
    const root = table([twoMethods("2024-05-17T07:30:00.000Z")], { display: "chart" });
    const ids = [...root.querySelectorAll("input[data-column]")].map((box) => box.dataset.column).sort();
    assert.deepEqual(ids, ["impedanceOhms", ...metrics.map((metric) => metric.id)].sort());
    assert.equal(root.querySelector('.column-option [data-action="split-column"]'), null);
    assert.ok(root.querySelector(".measurement-chart"));
  });
});

describe("the column search", () => {
  test("commas separate alternatives and spaces join words, whatever the case and accents", () => {
    const cases = [
      ["fat kg, water", ["Fat mass (kg)", "Fat mass index (kg/m²)", "Total water (% of weight)", "Total water (L)"]],
      ["  FAT  ", ["Fat mass (%)", "Fat mass (kg)", "Fat mass index (kg/m²)", "Visceral fat score"]],
      [" , ", null],
    ];
    const root = table([at("2024-05-17T07:30:00.000Z")]);
    const all = visibleOptions(root);
    for (const [search, expected] of cases) {
      view.filterColumnOptions(root, search);
      assert.deepEqual(visibleOptions(root), expected ?? all, search);
    }
    assert.deepEqual(visibleOptions(table([at("2024-05-17T07:30:00.000Z")], { search: "fat kg, water" })), cases[0][1], "applied when rendered");
  });
});

describe("the weigh-in details", () => {
  test("methods follow the stored order once each, with their reference, Owen's by sex", () => {
    const woman = at("2024-05-17T07:30:00.000Z");
    const root = details(woman, { methods: ["CUN", "CUN", "Nope", 5, "Jan*"] });
    const headers = [...root.querySelectorAll(".comparison-scroll th.method-header")];
    assert.deepEqual(headers.slice(0, 2).map((th) => th.dataset.dragColumn), ["CUN", "Jan*"]);
    assert.equal(new Set(headers.map((th) => th.dataset.dragColumn)).size, headers.length);
    assert.ok(headers.every((th) => th.title && th.querySelector("a.method-source[target=_blank]")));
    assert.deepEqual(JSON.parse(root.querySelector(".comparison-scroll table").dataset.defaultOrder).length, 13);
    const owen = (record) => details(record).querySelector('th[data-drag-column="Owe"] a').href;
    assert.equal(owen(woman), "https://doi.org/10.1093/ajcn/44.1.1");
    assert.equal(owen(at("2024-05-17T07:30:00.000Z", { profile: { ...woman.profile, sex: "H" } })), "https://doi.org/10.1093/ajcn/46.6.875");
    assert.match(root.querySelector('th[data-drag-column="IMC"] a').href, /^https:\/\/www\.who\.int\//);
  });

  test("sections follow the stored order once each, then the rest in their default order", () => {
    const record = at("2024-05-17T07:30:00.000Z", { note: "kept" });
    const root = details(record, { sections: ["reception", "reception", "nope", "extra:note"], open: { reception: true, profile: false } });
    const sections = [...root.querySelectorAll(".measurement-details > details")];
    assert.deepEqual(sections.map((section) => section.dataset.detailSection), ["reception", "extra:note", "methods", "measures", "profile", "device"]);
    assert.deepEqual(sections.filter((section) => section.open).map((section) => section.dataset.detailSection), ["reception"]);
    assert.deepEqual(JSON.parse(root.querySelector(".measurement-details").dataset.defaultOrder), ["methods", "measures", "profile", "reception", "device", "extra:note"]);
  });

  test("the notes explain where the impedance came from", () => {
    const estimated = at("2024-05-17T07:30:00.000Z", {
      measures: { weight: 72.5, unit: "kg", impedanceOhms: null, fatPercent: 30 },
      calculations: { impedanceOhms: 480.4, Deu: { fatPercent: 31 }, CUN: { fatPercent: 33 } },
    });
    const notes = (root) => texts(root.querySelectorAll("p.muted"));
    assert.deepEqual(notes(details(estimated)).slice(0, 3), [
      "Impedance calculated from body fat percentage: 480.4 Ω.",
      "Closest approximation: supplied body fat 30%, obtained 32% (difference: 2 percentage points).",
      "Created on : 17/05/2024, 09:30:00",
    ]);
    const unavailable = at("2024-05-17T07:30:00.000Z", { measures: { weight: 72.5, unit: "kg", impedanceOhms: null, deviceMetrics: { fatPercent: 25 } }, calculations: {} });
    assert.match(notes(details(unavailable))[0], /^No calculated impedance is available for this weigh-in\. Supplied body fat: 25%\./);
    assert.equal(details(at("2024-05-17T07:30:00.000Z")).querySelector(".calculated-impedance"), null);
  });

  test("dates follow the format given", () => {
    const record = at("2024-05-17T07:30:00.000Z");
    const shortDate = details(record).querySelector(".measurement-weight-line").textContent;
    const full = parse(view.renderWeighInDetails(record, [], [], {}, "<header>x</header>", (value) => `at ${value}`).content);
    assert.equal(shortDate, "72.5 kg · 17/05/2024, 09:30");
    assert.equal(full.querySelector(".measurement-weight-line").textContent, "72.5 kg · at 2024-05-17T07:30:00.000Z");
    const withSeconds = parse(view.renderWeighInDetails(record, [], [], {}, null, { seconds: true }).content);
    assert.equal(withSeconds.querySelector(".measurement-weight-line").textContent, "72.5 kg · 17/05/2024, 09:30:00");
  });
});

describe("outside text", () => {
  test("markup in names, reception fields, raw data and extra keys stays text in the table, the details and the chart", () => {
    const markup = '<img src=x onerror="alert(1)">';
    const record = at("2024-05-17T07:30:00.000Z", {
      device: { uuid: "d", name: `Scale ${markup}`, bluetooth: { address: `AA${markup}`, localName: markup } },
      reception: {
        raw: { hex: `00${markup}` },
        bluetooth: { address: `BB${markup}`, serviceUuid: `"><script>x</script>`, service: markup, rssiDbm: markup, manufacturerId: markup },
        scale: { stable: markup, removed: false, scaleTime: markup, userId: 3 },
      },
      [`a"b${markup}`]: { note: markup },
    });
    const allColumns = [...view.plainColumns.map((column) => column.id), ...metrics.map((metric) => metric.id)];
    const roots = [
      table([record], { columns: allColumns }),
      table([record], { display: "chart", columns: allColumns }),
      details(record, { sections: [`extra:a"b${markup}`] }),
    ];
    for (const root of roots) assert.equal(root.querySelectorAll("img, script").length, 0);
    const [rows, , shown] = roots;
    assert.equal(rows.querySelector('td[data-drag-column="device"]').textContent, `Scale ${markup}`);
    assert.equal(rows.querySelector('td[data-drag-column="hex"]').textContent, `00${markup}`);
    assert.ok([...rows.querySelectorAll("[data-drag-column]")].every((cell) => view.defaultColumnOrder.includes(cell.dataset.dragColumn)));
    const extra = shown.querySelector(".measurement-details > details");
    assert.equal(extra.dataset.detailSection, `extra:a"b${markup}`);
    assert.equal(extra.querySelector("summary").textContent, `a"b${markup}`);
    assert.ok(JSON.parse(shown.querySelector(".measurement-details").dataset.defaultOrder).includes(`extra:a"b${markup}`));
    assert.ok(texts(shown.querySelectorAll('[data-detail-section="reception"] dd')).includes(`"><script>x</script>`));
  });
});

// Last: it switches the page's language for the rest of this file.
describe("in French", () => {
  test("the search EAU finds the headers with Eau", async () => {
    const french = Object.fromEntries(Object.keys(enGB).map((key) => [key, `[fr] ${enGB[key]}`]));
    for (const metric of metrics) french[`metric.${metric.id}`] = metric.label;
    globalThis.uvoTestBundles = { "./locales/fr-FR.js": async () => ({ default: french }) };
    await initI18n("fr-FR", "fr-FR");
    const root = table([at("2024-05-17T07:30:00.000Z")], { search: "EAU" });
    assert.deepEqual(visibleOptions(root), ["Eau totale (% du poids)", "Eau totale (L)"]);
  });
});
