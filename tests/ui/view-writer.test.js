// Long views written a slice at a time: after every slice the page holds a valid part of the view,
// and once the slices are done it holds exactly the markup the view writes in one go (the same
// elements, attributes and order), for the table, the chart and the details, however the view got
// there: written afresh, around a row or point, or brought from the table already on the page.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { JSDOM } from "jsdom";
import { weighIn } from "./support/weigh-ins.js";
import { englishAtParisTime } from "./support/paris-time.js";
import { memoryStorage, startTestShell, settle } from "./support/shell-dom.js";
import { installLayout } from "./support/layout.js";
import { compositionLine, metaLine } from "./domain/support.js";

englishAtParisTime();
const { renderMeasurements, renderWeighInDetails } = await import("../../ui/measurements-view.js");
const { createViewWriter } = await import("../../ui/view-writer.js");
const { calculateComposition } = await import("../../ui/shared/composition.js");

const DAY = 86_400_000;
const history = (count, start = Date.parse("2024-05-17T07:30:00.000Z")) =>
  Array.from({ length: count }, (_, i) => weighIn(calculateComposition, new Date(start - i * DAY).toISOString(), { weight: 70 + (i % 9) / 3 }));

function page() {
  const { window } = new JSDOM('<div id="view-scroll"><div id="view-content"></div></div>', { pretendToBeVisual: true });
  const region = window.document.getElementById("view-content");
  const writer = createViewWriter({ region, scroller: window.document.getElementById("view-scroll") });
  return { window, region, writer };
}

const defaults = { columns: ["bmi", "fatPercent"], split: [], order: [], display: "table", statuses: { weight: "bold", bmi: "visible", fatPercent: "visible" }, newUuid: null, mode: "smooth" };
const view = (list, options = {}) => {
  const o = { ...defaults, ...options };
  return renderMeasurements(list, "Alice", o.columns, o.split, o.order, false, "", null, o.display, { statuses: o.statuses, mode: o.mode, period: "all" }, o.newUuid);
};

// The markup of the view written in one go, through the same parser and serialiser.
function oneGo(window, content) {
  const element = window.document.createElement("div");
  element.innerHTML = content;
  return element.innerHTML;
}

// Runs the slices left, checking after each that every row or point written carries the place it
// shows, and answers how many slices there were.
function finish(writer, region, list) {
  let slices = 0;
  for (;;) {
    for (const item of region.querySelectorAll('[data-action="reading"]')) {
      const index = Number(item.getAttribute("data-value"));
      assert.ok(list[index], `an item for a weigh-in that is there (${index})`);
    }
    if (writer.complete) return slices;
    writer.step();
    slices += 1;
    assert.ok(slices < 10_000);
  }
}

describe("a view written a slice at a time ends as the view written in one go", () => {
  test("the table, the chart and the details, written afresh and written around a row or point", () => {
    const list = history(700);
    const cases = [
      ["table", view(list), null],
      ["table around a row far down", view(list), { index: 650 }],
      ["table, all columns split", view(list, { columns: ["impedanceOhms", "unit", "device", "address", "bmi", "fatPercent", "waterL"], split: ["fatPercent", "waterL"] }), null],
      ["chart", view(list, { display: "chart" }), null],
      ["chart around a point of a series drawn first", view(list, { display: "chart" }), { series: "bmi", index: 400 }],
      ["chart in raw mode, one series", view(list, { display: "chart", mode: "raw", statuses: { weight: "bold" } }), null],
    ];
    for (const [name, rendered, center] of cases) {
      const { window, region, writer } = page();
      assert.ok(rendered.build, name);
      writer.write(rendered.build, { center });
      assert.equal(writer.complete, false, `${name}: written in slices`);
      const items = region.querySelectorAll('[data-action="reading"]').length;
      assert.ok(items > 0 && items < (rendered.build.list.count), `${name}: a part first (${items})`);
      if (center) {
        const selector = center.series ? `.chart-point[data-series="${center.series}"][data-value="${center.index}"]` : `tr[data-value="${center.index}"]`;
        assert.ok(region.querySelector(selector), `${name}: the row or point looked at comes first`);
      }
      assert.ok(finish(writer, region, list) >= 1, name);
      assert.equal(region.innerHTML, oneGo(window, rendered.content), name);
    }

    const { window, region, writer } = page();
    const details = renderWeighInDetails(list[3], [], [], {}, null);
    writer.write(details.content);
    assert.ok(writer.complete);
    assert.equal(region.innerHTML, oneGo(window, details.content));
  });

  test("a table on the page brought to another choice of columns, another order, a split or a new weigh-in", () => {
    const list = history(400);
    const added = weighIn(calculateComposition, "2024-05-18T07:30:00.000Z");
    const steps = [
      ["a column ticked", { columns: ["bmi", "fatPercent", "waterL"] }],
      ["two columns ticked in the middle", { columns: ["impedanceOhms", "bmi", "fatPercent", "waterL", "unit"] }],
      ["a split", { columns: ["impedanceOhms", "bmi", "fatPercent", "waterL", "unit"], split: ["fatPercent"] }],
      ["columns dragged", { columns: ["impedanceOhms", "bmi", "fatPercent", "waterL", "unit"], split: ["fatPercent"], order: ["date", "waterL", "weight", "unit"] }],
      ["combined again and a column unticked", { columns: ["impedanceOhms", "bmi", "fatPercent", "unit"], order: ["date", "waterL", "weight", "unit"] }],
      ["a new weigh-in marked", { columns: ["impedanceOhms", "bmi", "fatPercent", "unit"], order: ["date", "waterL", "weight", "unit"], list: [added, ...list], newUuid: added.uuid }],
      ["its mark gone, a weigh-in deleted", { columns: ["impedanceOhms", "bmi", "fatPercent", "unit"], order: ["date", "waterL", "weight", "unit"], list: [added, ...list.slice(0, 50), ...list.slice(51)] }],
    ];
    for (const complete of [true, false]) {
      const { window, region, writer } = page();
      writer.write(view(list).build);
      if (complete) finish(writer, region, list);
      const body = region.querySelector("tbody");
      const firstRow = body.rows[0];
      for (const [name, options] of steps) {
        const rows = options.list ?? list;
        const rendered = view(rows, options);
        writer.write(rendered.build);
        // Another change may come before the slices are done: the page gets there all the same.
        if (complete) finish(writer, region, rows);
        else writer.step();
        assert.equal(region.querySelector("tbody"), body, `${name}: the rows stay on the page`);
      }
      const last = steps.at(-1)[1];
      finish(writer, region, last.list);
      assert.equal(region.innerHTML, oneGo(window, view(last.list, last).content), `finished ${complete ? "before" : "between"} changes`);
      assert.ok(region.contains(firstRow), "the first row was kept, not written again");
    }
  });

  test("a row or point not written yet is written when asked for or tabbed to, and is the right weigh-in", () => {
    const list = history(600);
    const { window, region, writer } = page();
    writer.write(view(list).build);
    const row = writer.ensure(null, 555);
    assert.equal(row.getAttribute("data-value"), "555");
    assert.equal(row.querySelector(".reading-date").textContent, view([list[555]]).content.match(/class="reading-date"[^>]*>([^<]*)</)[1]);

    const lastWritten = [...region.querySelectorAll("tbody tr")].at(-1);
    const before = region.querySelectorAll("tbody tr").length;
    lastWritten.querySelector("button").dispatchEvent(new window.KeyboardEvent("keydown", { key: "Tab", bubbles: true }));
    const after = [...region.querySelectorAll("tbody tr")];
    assert.ok(after.length > before, "Tab on the last written row writes the next ones");
    assert.equal(lastWritten.nextElementSibling.getAttribute("data-value"), String(Number(lastWritten.getAttribute("data-value")) + 1));

    writer.write(view(list, { display: "chart" }).build);
    const point = writer.ensure("bmi", 333);
    assert.ok(point.matches('.chart-point[data-series="bmi"][data-value="333"]'));
    assert.match(point.getAttribute("aria-label"), new RegExp(view([list[333]], { display: "chart" }).content.match(/data-series="bmi"[^>]*aria-label="[^·]*· ([^·]*) ·/)[1]));
  });
});

describe("slices between frames", () => {
  // Frames driven by hand: each costs `cost(items written in it)` ms of the page's clock.
  function framed(cost) {
    const { window, region, writer } = page();
    let clock = 0;
    let queued = [];
    window.performance.now = () => clock;
    window.requestAnimationFrame = (callback) => queued.push(callback);
    const frames = () => {
      let count = 0;
      while (queued.length && count < 10_000) {
        const before = region.querySelectorAll("tr").length;
        const run = queued;
        queued = [];
        for (const callback of run) callback(clock);
        clock += cost(region.querySelectorAll("tr").length - before);
        count += 1;
      }
      return count;
    };
    return { region, writer, frames };
  }

  test("slow frames, whatever their slices hold, still end the view in a few of them; cheap ones keep to the frame", () => {
    const list = history(3_000);
    // The same noise every run.
    let seed = 7;
    const noise = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const cases = [
      // A loaded machine: frames of 30 to 180 ms at random, whatever the slice holds.
      ["slow whatever the slice", (rows) => 30 + 0.02 * rows + 150 * noise(), 60],
      // A fast one: rows cost 0.05 ms each.
      ["cheap rows", (rows) => 4 + rows * 0.05, 60],
    ];
    for (const [name, cost, most] of cases) {
      const { region, writer, frames } = framed(cost);
      writer.write(view(list).build);
      const count = frames();
      assert.ok(writer.complete, name);
      assert.equal(region.querySelectorAll("tbody tr").length, 3_000, name);
      assert.ok(count <= most, `${name}: ${count} frames`);
    }
  });
});

// A shell over 500 of Alice's weigh-ins (and as many of Bob's), from her registered scale, on a
// page laid out roughly (see support/layout.js), whose frames run when the test says.
async function laidOut({ hash, count = 500, bob = false, session = {} } = {}) {
  const measurements = history(count);
  const { profile, device } = measurements[0];
  const profiles = [{ ...profile }];
  if (bob) {
    const other = { ...profile, uuid: "0b7c4f53-64a4-4f43-9a55-7b0a3c5e2f11", name: "Bob", sex: "M", heightCm: 180 };
    profiles.push(other);
    measurements.push(...history(count).map((entry) => ({ ...entry, uuid: entry.uuid.replace(/^0/, "1"), profile: other })));
  }
  const storage = memoryStorage({ profiles, devices: [{ ...device }], measurements, selectedProfile: "Alice" });
  const prepare = (window) => {
    for (const [key, value] of Object.entries(session)) window.sessionStorage.setItem(key, value);
    return installLayout(window, window.document.getElementById("view-scroll"));
  };
  const { shell, window, prepared } = await startTestShell({ storage, hash, prepare });
  const element = (selector) => window.document.querySelector(selector);
  return { shell, window, layout: prepared, scroller: element("#view-scroll"), element };
}

// A weighing of the registered scale, through the path a played one takes.
async function weighInPlayed(shell) {
  await shell.service.ingest(metaLine(), Date.now());
  await shell.service.ingest(compositionLine({ kg: 71, impedance: 480 }), Date.now());
  await settle();
}

// The details of a row far down, in sight, opened and closed: the table is written again from
// that row, upwards; one frame goes by.
async function backFromFarDown({ shell, layout, scroller, element }, index = 450) {
  scroller.scrollTop = index * 40 - 200;
  layout.frame();
  shell.viewItem(index).querySelector(".reading-date").click();
  await settle();
  element("#back-to-measurements").click();
  await settle();
  layout.frame();
  assert.equal(shell.viewWriter.complete, false, "the rows above are still to come");
}

// The page opened again (the table written from its top), a row near the top focused; one frame
// goes by.
function openedAgain({ shell, window, layout, element }) {
  window.location.hash = "#profiles";
  shell.onHashChange();
  window.location.hash = "#measurements";
  shell.onHashChange();
  element('#view-content tr[data-value="2"] .reading-date').focus();
  layout.frame();
}

describe("the page shell over a long history", () => {
  test("back from the details of a row far down: the row is written first and gets the focus, and the view completes", async () => {
    const measurements = history(500);
    const profile = { ...measurements[0].profile };
    const { shell, window } = await startTestShell({ storage: memoryStorage({ profiles: [profile], measurements, selectedProfile: "Alice" }) });
    const content = window.document.getElementById("view-content");
    const target = shell.state.displayedWeighIns[480];
    shell.viewItem(480).querySelector(".reading-date").click();
    await settle();
    assert.ok(content.querySelector(".measurement-details"));
    window.document.getElementById("back-to-measurements").click();
    await settle();
    const focused = window.document.activeElement;
    assert.ok(focused.matches(".reading-date"), focused.outerHTML);
    assert.equal(focused.closest("tr").getAttribute("data-value"), "480");
    assert.equal(shell.state.displayedWeighIns[480], target);
    assert.equal(shell.viewWriter.complete, false);
    shell.viewWriter.flush();
    assert.equal(content.querySelectorAll("tbody tr").length, 500);
    window.close();
  });

  test("a weigh-in arriving while the table is still written is the row marked first, and every row keeps its place", async () => {
    const { shell, window, layout } = await laidOut();
    const content = window.document.getElementById("view-content");
    assert.equal(shell.viewWriter.complete, false);
    await weighInPlayed(shell);
    layout.frames();
    const rows = [...content.querySelectorAll("tbody tr")];
    assert.equal(rows.length, 501);
    const labels = rows.map((row) => row.querySelector(".reading-date").getAttribute("aria-label"));
    const expected = view(shell.state.displayedWeighIns).content.match(/aria-label="View weigh-in from [^"]*"/g).map((text) => text.slice(12, -1));
    assert.deepEqual(labels, expected);
    assert.deepEqual(rows.map((row) => row.getAttribute("data-value")), rows.map((_, i) => String(i)));
    window.close();
  });
});

describe("where the view goes while a long table is written", () => {
  const tick = (view, column) => {
    const box = view.element(`#view-content input[data-column="${column}"]`);
    box.checked = !box.checked;
    box.dispatchEvent(new view.window.Event("change", { bubbles: true }));
  };

  test("a column ticked or unticked, a split, a combine: nothing is laid out before the next frame, which lays out once; the row in sight stays, a view at its top stays at the top", async () => {
    const changes = [
      ["a column ticked", (view) => tick(view, "waterL")],
      ["a split", (view) => view.element('#view-content .column-toggle[data-value="fatPercent"]').click()],
      ["a combine", (view) => view.element('#view-content .column-toggle[data-value="fatPercent"]').click()],
      ["a column unticked", (view) => tick(view, "waterL")],
    ];
    for (const scroll of [0, 6_000]) {
      const view = await laidOut();
      view.layout.frames();
      view.scroller.scrollTop = scroll;
      view.layout.frame();
      for (const [name, change] of changes) {
        const before = view.layout.firstInSight();
        const layouts = view.layout.counts.layouts;
        change(view);
        await settle();
        assert.equal(view.layout.counts.layouts - layouts, 0, `${name} at ${scroll} px: laid out in the answer`);
        assert.ok(view.layout.frames() <= 1, `${name} at ${scroll} px: a frame laid out twice`);
        assert.ok(view.shell.viewWriter.complete, name);
        if (scroll === 0) assert.equal(view.scroller.scrollTop, 0, `${name}: the view at its top stays there`);
        else assert.deepEqual(view.layout.firstInSight(), before, `${name}: the row in sight stays`);
      }
      const cells = new Set([...view.element("#view-content tbody").rows].map((row) => row.cells.length));
      assert.deepEqual([...cells], [4]);
      view.window.close();
    }
  });

  test("a key or a move of the user's while the table is written lands where it would on the whole table", async () => {
    const key = (name, options = {}) => (view) => {
      const event = new view.window.KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true, ...options });
      view.window.document.activeElement.dispatchEvent(event);
    };
    const to = (where) => (view) => {
      view.scroller.scrollTop = where === "top" ? 0 : view.scroller.scrollHeight;
    };
    // The table written from its top (the page opened again, a row focused) or upwards from a row
    // far down (back from its details).
    const builds = {
      downwards: openedAgain,
      upwards: (view) => backFromFarDown(view),
    };
    const cases = [
      ["upwards", "Home", key("Home"), "top"],
      ["upwards", "Ctrl+Home", key("Home", { ctrlKey: true }), "top"],
      ["upwards", "the scroll bar dragged to the top", to("top"), "top"],
      ["upwards", "End", key("End"), "bottom"],
      ["downwards", "End", key("End"), "bottom"],
      ["downwards", "Ctrl+End", key("End", { ctrlKey: true }), "bottom"],
      ["downwards", "the scroll bar dragged to the bottom", to("bottom"), "bottom"],
      ["upwards", "a scroll of 100 px up", (view) => (view.scroller.scrollTop -= 100), "kept"],
    ];
    for (const [build, name, move, where] of cases) {
      const view = await laidOut();
      view.layout.frames();
      await builds[build](view);
      move(view);
      // The view moves, then rests.
      view.layout.frame();
      view.layout.frame();
      const moved = view.layout.firstInSight();
      view.layout.frames();
      const seen = view.layout.firstInSight();
      if (where === "kept") assert.deepEqual(seen, moved, `${build}, ${name}: what the move brought into sight stays`);
      else {
        // The whole table, moved there; the view was there at once.
        const top = view.scroller.scrollTop;
        to(where)(view);
        assert.equal(top, view.scroller.scrollTop, `${build}, ${name}: at the ${where}`);
        assert.deepEqual(seen, view.layout.firstInSight(), `${build}, ${name}`);
        assert.deepEqual(moved, seen, `${build}, ${name}: there at once`);
      }
      view.window.close();
    }
  });

  test("once the table is whole, its keys move the view as while it is written, from the page's body, the table or a row; a field, an element that makes the key itself and the chart keep theirs", async () => {
    const press = (view, target, key, options = {}) => {
      const event = new view.window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...options });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    };
    const view = await laidOut();
    view.layout.frames();
    assert.ok(view.shell.viewWriter.complete);
    const { scroller } = view;
    const page = Math.trunc(scroller.clientHeight * 0.875);
    const bottom = scroller.scrollHeight - scroller.clientHeight;
    const targets = {
      "the page's body": () => view.window.document.body,
      "the table": () => view.element("#view-content .table-scroll"),
      "a row": () => view.element('#view-content tr[data-value="150"] .reading-date'),
    };
    const moves = [
      ["Home", {}, 0],
      ["Home", { ctrlKey: true }, 0],
      ["End", {}, bottom],
      ["End", { ctrlKey: true }, bottom],
      ["PageUp", {}, 6_000 - page],
      ["PageDown", {}, 6_000 + page],
    ];
    for (const [name, target] of Object.entries(targets)) {
      for (const [key, options, expected] of moves) {
        const label = `${name}, ${options.ctrlKey ? "Ctrl+" : ""}${key}`;
        scroller.scrollTop = 6_000;
        view.layout.frames();
        assert.ok(press(view, target(), key, options), `${label}: taken`);
        view.layout.frames();
        assert.equal(scroller.scrollTop, expected, label);
      }
    }

    // While the table is written as once it is whole.
    const selfMade = (element) => element.addEventListener("keydown", (event) => event.preventDefault(), { once: true });
    const left = [
      ["the columns' search field", () => view.element("#view-content .column-search"), "End", {}],
      ["a row that makes End itself", () => {
        const date = view.element('#view-content tr[data-value="3"] .reading-date');
        selfMade(date);
        return date;
      }, "End", {}],
      ["Ctrl+PageDown", () => view.window.document.body, "PageDown", { ctrlKey: true }],
    ];
    for (const building of [false, true]) {
      if (building) openedAgain(view);
      assert.equal(view.shell.viewWriter.complete, !building);
      for (const [name, target, key, options] of left) {
        const label = `${name}${building ? ", while the rows are written" : ""}`;
        const before = scroller.scrollTop;
        const element = target();
        press(view, element, key, options);
        view.layout.frame();
        assert.equal(scroller.scrollTop, before, `${label}: the view stays`);
      }
    }
    view.layout.frames();

    // The chart keeps the keys it has.
    view.element('#view-content [data-action="measurement-display"][data-value="chart"]').click();
    await settle();
    assert.ok(view.element("#view-content .chart-point"));
    for (const key of ["Home", "End", "PageUp", "PageDown"]) assert.equal(press(view, view.window.document.body, key), false, `the chart, ${key}`);
    view.window.close();
  });

  test("a page key held down while the table is written lays it out once a frame, not at each repeat, and goes as many pages down", async () => {
    const view = await laidOut();
    openedAgain(view);
    const layouts = view.layout.counts.layouts;
    for (let repeat = 0; repeat < 30; repeat += 1) {
      view.window.document.activeElement.dispatchEvent(new view.window.KeyboardEvent("keydown", { key: "PageDown", bubbles: true, cancelable: true }));
    }
    assert.equal(view.layout.counts.layouts - layouts, 0, "laid out by the keys themselves");
    assert.ok(view.layout.frames() <= 1);
    assert.equal(view.scroller.scrollTop, 30 * Math.trunc(view.scroller.clientHeight * 0.875));
    view.window.close();
  });

  test("a reload of the page (a change of language) comes back at the row the view showed, while the table is written again", async () => {
    const before = await laidOut();
    before.layout.frames();
    before.scroller.scrollTop = 6_000;
    before.layout.frames();
    const seen = before.layout.firstInSight();
    before.window.dispatchEvent(new before.window.Event("pagehide"));
    const kept = before.window.sessionStorage.getItem("uvo-view-place");
    before.window.close();

    const after = await laidOut({ session: { "uvo-view-place": kept } });
    assert.equal(after.shell.viewWriter.complete, false);
    assert.deepEqual(after.layout.firstInSight(), seen);
    after.layout.frames();
    assert.deepEqual(after.layout.firstInSight(), seen);
    assert.equal(after.window.sessionStorage.getItem("uvo-view-place"), null, "taken once");
    after.window.close();
  });

  test("a key kept for the next frame goes with the table it was pressed on: the view written again before that frame ends where it would without the key", async () => {
    const change = (view, selector, value) => {
      const element = view.element(selector);
      element.value = value;
      element.dispatchEvent(new view.window.Event("change", { bubbles: true }));
    };
    const display = (view, value) => view.element(`#view-content [data-action="measurement-display"][data-value="${value}"]`).click();
    // Each key would move the view that the change writes.
    const cases = [
      ["another profile", "End", (view) => change(view, "#profile", "Bob")],
      ["the chart and back", "Home", async (view) => {
        display(view, "chart");
        await settle();
        display(view, "table");
      }],
      ["a reload", "PageDown", (view) => view.element("#reload-data").click()],
    ];
    for (const [name, key, writeAgain] of cases) {
      const seen = [];
      for (const pressed of [false, true]) {
        const view = await laidOut({ bob: true });
        assert.equal(view.shell.viewWriter.complete, false, name);
        if (pressed) view.window.document.body.dispatchEvent(new view.window.KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
        await writeAgain(view);
        await settle();
        assert.ok(view.element("#view-content tbody tr"), `${name}: a table again`);
        view.layout.frames();
        seen.push({ scrollTop: view.scroller.scrollTop, first: view.layout.firstInSight() });
        view.window.close();
      }
      assert.deepEqual(seen[1], seen[0], `${name}, ${key}`);
    }
  });

  test("a weigh-in recorded is the first row, marked, at the top of the view and focused, whatever the page was doing", async () => {
    const editor = (view) => view.element("#editor-view");
    const cases = [
      ["with the table whole", {}, (view) => view.layout.frames()],
      ["on the profiles page", { hash: "#profiles" }, () => {}],
      ["while the table is written from its top", {}, () => {}],
      ["while the table is written upwards from a row far down", {}, (view) => (view.layout.frames(), backFromFarDown(view))],
      ["with the in-view editor open: marked, the focus stays in the editor until it closes", {}, async (view) => {
        view.layout.frames();
        view.scroller.scrollTop = 6_000;
        view.element('[data-action="enter-measurement"]').click();
        await settle();
        assert.equal(editor(view).hidden, false);
      }],
    ];
    for (const [name, options, before] of cases) {
      const view = await laidOut(options);
      if (options.hash) view.shell.onHashChange();
      await before(view);
      const written = view.shell.viewWriter.complete;
      await weighInPlayed(view.shell);
      // What the table still lacked follows between frames.
      if (!written) assert.equal(view.shell.viewWriter.complete, false, name);
      view.layout.frame();
      assert.equal(view.window.location.hash, "#measurements", name);
      assert.equal(view.element("#notices .notification-summary")?.textContent, "Weigh-in saved", name);
      const marked = [...view.window.document.querySelectorAll("#view-content tr.measurement-new")];
      assert.equal(marked.length, 1, name);
      assert.equal(marked[0].getAttribute("data-value"), "0", name);
      assert.equal(marked[0].getAttribute("aria-current"), "true", name);
      const date = marked[0].querySelector(".reading-date");
      if (!editor(view).hidden) {
        assert.ok(editor(view).contains(view.window.document.activeElement), name);
        view.element('#editor-actions [data-action="close-editor"]').click();
        await settle();
      }
      view.layout.frames();
      assert.equal(view.window.document.activeElement, date, name);
      assert.equal(view.scroller.scrollTop, 0, name);
      assert.equal(view.layout.firstInSight().index, 0, name);
      assert.equal(view.window.document.querySelectorAll("#view-content tbody tr").length, 501, name);
      view.window.close();
    }
  });
});
