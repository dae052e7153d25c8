// The measurement page's actions and gestures on a small page of its own: a stand-in shell that
// renders the views into jsdom and records the session operations it is asked for.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { JSDOM } from "jsdom";
import { weighIn } from "./support/weigh-ins.js";
import { settle } from "./support/dom.js";
import { englishAtParisTime } from "./support/paris-time.js";

englishAtParisTime();
const { createMeasurementActions, installMeasurementGestures } = await import("../../ui/measurement-actions.js");
const { renderMeasurements, renderWeighInDetails } = await import("../../ui/measurements-view.js");
const { snapRange } = await import("../../ui/measurement-charts.js");
const { calculateComposition } = await import("../../ui/shared/composition.js");

function page({ display = "table", columns = ["bmi", "fatPercent"], preset = null, lastRange, plugins = true } = {}) {
  const dom = new JSDOM(
    '<main><section id="view"><div id="view-scroll"><div id="view-header"></div><div id="view-content"></div></div></section>' +
      '<button id="back-to-measurements"></button></main>',
    { pretendToBeVisual: true, url: "http://127.0.0.1/#measurements" },
  );
  const { document } = dom.window;
  const list = [weighIn(calculateComposition, "2024-05-17T07:30:00.000Z"), weighIn(calculateComposition, "2024-05-10T07:30:00.000Z", { weight: 74 })];
  const calls = [];
  const record = (name) => (...args) => {
    calls.push([name, ...args]);
    return Promise.resolve(shell.state.viewState);
  };
  const service = new Proxy({}, { get: (_, name) => record(name) });
  const confirmations = [];
  const shell = {
    state: {
      viewState: {
        selectedProfile: "Alice",
        measurements: list,
        columns,
        splitColumns: [],
        chartLastRange: lastRange,
        detailSectionsOpen: {},
        viewLayouts: { measurements: { preset: preset ? { id: preset } : null } },
      },
      displayedWeighIns: list,
      detailsRecord: null,
      detailsReturn: null,
      savedScrollTop: null,
      newWeighInUuid: list[0].uuid,
    },
    service,
    editors: {
      confirmDeletion(title, text, submit) {
        confirmations.push({ title, text });
        return submit();
      },
    },
    native: true,
    plugins,
    element: (id) => document.getElementById(id),
    render() {
      const { state } = shell;
      const { content } = state.detailsRecord
        ? renderWeighInDetails(state.detailsRecord, [], [], state.viewState.detailSectionsOpen, null)
        : renderMeasurements(list, "Alice", state.viewState.columns, [], [], false, "", null, display, { statuses: { weight: "bold", bmi: "visible" }, lastRange }, null);
      document.getElementById("view-content").innerHTML = content;
    },
    runAction: (action) => Promise.resolve().then(action),
    viewItem: (index, series) =>
      document.querySelector(series ? `.chart-point[data-series="${series}"][data-value="${index}"]` : `tr[data-value="${index}"]`),
    scrollView: (top) => {
      document.getElementById("view-scroll").scrollTop = top;
    },
  };
  const actions = createMeasurementActions(shell);
  // The shell's one delegated listener, as far as these actions go.
  document.querySelector("main").addEventListener("click", (event) => {
    const control = event.target.closest("[data-action]");
    if (control && actions[control.dataset.action]) shell.runAction(() => actions[control.dataset.action](control.dataset.value, control));
  });
  const gestures = installMeasurementGestures(shell);
  shell.render();
  return { dom, document, shell, actions, calls, confirmations, list, gestures };
}

// jsdom has no pointer events of its own: mouse events of those names that carry a pointer id.
function pointer(window, target, type, x, y, { id = 1, kind = "mouse" } = {}) {
  const event = new window.MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0 });
  Object.defineProperties(event, { pointerId: { value: id }, pointerType: { value: kind } });
  target.dispatchEvent(event);
}

function drag(window, from, to, points, options) {
  const [x0, y0] = points[0];
  pointer(window, from, "pointerdown", x0, y0, options);
  for (const [x, y] of points.slice(1)) pointer(window, window.document, "pointermove", x, y, options);
  const [x1, y1] = points.at(-1);
  pointer(window, window.document, "pointerup", x1, y1, options);
  to.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true, detail: 1 }));
}

describe("opening and closing a weigh-in's details", () => {
  test("from a table row: the details open at the top and closing brings back the row's focus and the scrolls", async () => {
    const { document, shell, actions, list } = page();
    const viewScroll = document.getElementById("view-scroll");
    viewScroll.scrollTop = 300;
    document.querySelector(".table-scroll").scrollLeft = 40;
    await actions.reading("1", document.querySelector('tr[data-value="1"]'));
    assert.equal(shell.state.detailsRecord, list[1]);
    assert.deepEqual(shell.state.detailsReturn, { scrollLeft: 40, scrollTop: 300, series: null });
    assert.equal(document.activeElement.id, "back-to-measurements");
    assert.equal(viewScroll.scrollTop, 0);
    assert.ok(document.querySelector(".measurement-details"));

    await actions["back-to-measurements"]();
    assert.equal(shell.state.detailsRecord, null);
    assert.equal(document.activeElement, document.querySelector('tr[data-value="1"] .reading-date'));
    assert.equal(viewScroll.scrollTop, 300);
    assert.equal(document.querySelector(".table-scroll").scrollLeft, 40);
  });

  test("from a chart point: closing gives the focus back to that point", async () => {
    const { document, actions } = page({ display: "chart" });
    const point = document.querySelector('.chart-point[data-series="bmi"][data-value="1"]');
    await actions.reading("1", point);
    await actions["back-to-measurements"]();
    assert.equal(document.activeElement, document.querySelector('.chart-point[data-series="bmi"][data-value="1"]'));
  });

  test("deleting asks first, then deletes the weigh-in and returns to the list", async () => {
    const { document, shell, actions, calls, confirmations, list } = page();
    await actions.reading("0", document.querySelector('tr[data-value="0"]'));
    await actions["delete-measurement"]();
    assert.deepEqual(confirmations, [{ title: "Delete weigh-in", text: "Delete the weigh-in from 17/05/2024, 09:30:00?" }]);
    assert.deepEqual(calls, [["deleteMeasurement", list[0]]]);
    assert.equal(shell.state.detailsRecord, null);
    assert.ok(document.querySelector(".measurements-table"));
  });
});

describe("reference links", () => {
  test("open in the system browser where the window's shell offers it, else as links do", async () => {
    const opened = [];
    globalThis.window = { __uvoBridge: { invoke: async (command, args) => opened.push([command, args]) } };
    try {
      for (const plugins of [true, false]) {
        const { dom, document, actions } = page({ plugins });
        await actions.reading("0", document.querySelector('tr[data-value="0"]'));
        const link = document.querySelector('th[data-drag-column="Deu"] a.method-source');
        const click = new dom.window.MouseEvent("click", { bubbles: true, cancelable: true, button: 0, detail: 1 });
        link.dispatchEvent(click);
        await settle();
        assert.equal(click.defaultPrevented, plugins);
      }
      assert.deepEqual(opened, [["plugin:opener|open_url", { url: "https://doi.org/10.1079/bjn19910073" }]]);
    } finally {
      delete globalThis.window;
    }
  });
});

describe("display and chart choices", () => {
  test("each control asks the session for its change, for the current profile and view preset", async () => {
    const lastRange = [Date.UTC(2024, 0, 1), Date.UTC(2024, 1, 14)];
    const cases = [
      ["measurement-display", "chart", ["setMeasurementDisplay", "Alice", "chart", "p1"]],
      ["split-column", "fatPercent", ["setColumnPreference", "Alice", "fatPercent", "splitColumns", true]],
      ["chart-period", "90", ["setChartOptions", "Alice", "p1", { period: "90" }]],
      ["chart-period", "custom", ["setChartOptions", "Alice", "p1", { range: lastRange }]],
      ["chart-mode", "raw", ["setChartOptions", "Alice", "p1", { mode: "raw" }]],
      ["chart-axis", "bmi", ["cycleChartSeries", "Alice", "p1", "bmi"]],
    ];
    for (const [action, value, expected] of cases) {
      const { actions, calls } = page({ preset: "p1", lastRange });
      await actions[action](value);
      assert.deepEqual(calls, [expected], `${action} ${value}`);
    }
    const { actions, calls, shell } = page({ lastRange: [5, 5] });
    await actions["chart-period"]("custom");
    assert.deepEqual(calls, [], "a last range the session would refuse is not sent");
    await actions["measurement-display"]("chart");
    assert.equal(shell.state.newWeighInUuid, null);
  });
});

describe("gestures on the view", () => {
  test("a 40 px drag on a row pans the table and opens nothing; a 5 px one is a click", async () => {
    const { dom, document, shell } = page();
    const viewScroll = document.getElementById("view-scroll");
    const scroller = document.querySelector(".table-scroll");
    viewScroll.scrollTop = 200;
    scroller.scrollLeft = 100;
    const cell = () => document.querySelector('tr[data-value="1"] td[data-drag-column="bmi"]');
    drag(dom.window, cell(), cell(), [[300, 300], [290, 300], [260, 330]]);
    await settle();
    assert.equal(shell.state.detailsRecord, null);
    assert.deepEqual([scroller.scrollLeft, viewScroll.scrollTop], [140, 170]);

    drag(dom.window, cell(), cell(), [[300, 300], [303, 304]]);
    await settle();
    assert.equal(shell.state.detailsRecord, shell.state.displayedWeighIns[1]);
  });

  test("the click that ends a drag is swallowed unless it comes from the keyboard", async () => {
    const { dom, document, shell } = page();
    const date = () => document.querySelector('tr[data-value="0"] .reading-date');
    pointer(dom.window, date(), "pointerdown", 300, 300);
    pointer(dom.window, document, "pointermove", 200, 300);
    pointer(dom.window, document, "pointerup", 200, 300);
    date().dispatchEvent(new dom.window.MouseEvent("click", { bubbles: true, detail: 0 }));
    await settle();
    assert.equal(shell.state.detailsRecord, shell.state.displayedWeighIns[0]);
  });

  test("a second pointer does not steer the first one's gesture", async () => {
    const { dom, document } = page();
    const scroller = document.querySelector(".table-scroll");
    const cell = document.querySelector('tr[data-value="0"] td[data-drag-column="bmi"]');
    pointer(dom.window, cell, "pointerdown", 300, 300, { id: 1 });
    pointer(dom.window, document, "pointermove", 100, 300, { id: 2 });
    assert.equal(scroller.scrollLeft, 0);
    pointer(dom.window, document, "pointermove", 280, 300, { id: 1 });
    assert.equal(scroller.scrollLeft, 20);
  });

  test("a header dropped on another column of the same table moves it; on itself or another table, nothing", async () => {
    const { dom, document, calls } = page({ columns: ["bmi", "fatPercent", "unit"] });
    const header = (id) => document.querySelector(`thead th[data-drag-column="${id}"]`);
    const outside = document.createElement("table");
    outside.innerHTML = '<tr><td data-drag-column="bmi">x</td></tr>';
    document.body.append(outside);
    const cases = [
      [header("bmi"), header("fatPercent")],
      [header("bmi"), header("bmi")],
      [header("bmi"), outside.querySelector("td")],
    ];
    for (const [source, target] of cases) {
      document.elementFromPoint = () => target;
      pointer(dom.window, source, "pointerdown", 400, 10);
      pointer(dom.window, document, "pointermove", 430, 10);
      if (target === header("fatPercent")) {
        assert.ok(document.querySelector('tbody td[data-drag-column="bmi"]').classList.contains("column-drag-source"));
        assert.ok(document.querySelector('tbody td[data-drag-column="fatPercent"]').classList.contains("column-drop"));
        assert.ok(!document.querySelector(".measurements-table").classList.contains("column-drag-left"));
      }
      pointer(dom.window, document, "pointerup", 430, 10);
      await settle();
    }
    const order = ["date", "weight", "unit", "bmi", "fatPercent"];
    assert.deepEqual(calls.map((call) => call.slice(0, 5)), [["moveColumn", "Alice", "bmi", "fatPercent", order]]);
    assert.equal(calls[0][5].length, 32);
    assert.equal(document.querySelectorAll(".column-drag-source, .column-drop").length, 0);
  });

  test("a detail section dropped on another one moves it", async () => {
    const { dom, document, shell, actions, calls } = page();
    await actions.reading("0", document.querySelector('tr[data-value="0"]'));
    const summary = (id) => document.querySelector(`details[data-detail-section="${id}"] > summary`);
    document.elementFromPoint = () => summary("methods");
    pointer(dom.window, summary("device"), "pointerdown", 10, 400, { kind: "touch" });
    pointer(dom.window, document, "pointermove", 10, 300, { kind: "touch" });
    pointer(dom.window, document, "pointerup", 10, 300, { kind: "touch" });
    await settle();
    assert.deepEqual(calls, [
      ["moveDetailSection", "Alice", "device", "methods", ["methods", "measures", "profile", "reception", "device"], ["methods", "measures", "profile", "reception", "device"]],
    ]);
    assert.ok(shell.state.detailsRecord);
  });

  test("dragging over the chart previews the snapped range without drawing the chart again, then asks for it", async () => {
    const { dom, document, calls } = page({ display: "chart" });
    const plot = document.querySelector(".chart-plot");
    plot.getBoundingClientRect = () => ({ left: 100, width: 1000, top: 0, height: 300, right: 1100, bottom: 300 });
    const selection = plot.querySelector(".chart-selection");
    pointer(dom.window, plot, "pointerdown", 900, 50);
    pointer(dom.window, document, "pointermove", 896, 50);
    assert.ok(selection.hidden, "no preview under 6 px");
    pointer(dom.window, document, "pointermove", 300, 50);
    assert.ok(!selection.hidden);
    assert.equal(document.querySelector(".chart-plot"), plot);
    pointer(dom.window, document, "pointerup", 300, 50);
    await settle();
    const start = Number(plot.dataset.start);
    const length = Number(plot.dataset.end) - start;
    const expected = snapRange(start + 0.2 * length, start + 0.8 * length);
    assert.deepEqual(calls, [["setChartOptions", "Alice", null, { range: expected }]]);
    assert.ok(parseFloat(selection.style.left) >= 0 && parseFloat(selection.style.width) > 0);
  });
});

describe("the column chooser", () => {
  test("its open state, search and checkboxes reach the shell and the session", async () => {
    const { dom, document, shell, calls } = page();
    const chooser = document.querySelector('details[data-expand="columns"]');
    chooser.open = true;
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(shell.state.columnsOpen, true);

    const search = document.querySelector(".column-search");
    search.value = "water";
    search.dispatchEvent(new dom.window.Event("input", { bubbles: true }));
    assert.equal(shell.state.columnSearch, "water");
    assert.deepEqual(
      [...document.querySelectorAll(".column-option")].filter((option) => !option.hidden).map((option) => option.dataset.columnOption),
      ["Total water (% of weight)", "Total water (L)"],
    );

    const box = document.querySelector('input[data-column="waterL"]');
    box.checked = true;
    box.dispatchEvent(new dom.window.Event("change", { bubbles: true }));
    await settle();
    assert.deepEqual(calls, [["setColumnPreference", "Alice", "waterL", "columns", true]]);
    assert.equal(box.checked, false, "the box follows the columns the session answered");
  });
});
