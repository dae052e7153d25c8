// What the controls of the measurements page do: opening and closing a weigh-in's details, deleting
// it, the display and chart choices, splitting columns; and the pointer gestures on the view
// (column and section drags, the chart's range, panning a wide table) with the chooser's listeners.
import { openUrl } from "./core.js";
import { findWeighIn } from "./domain/records.js";
import { formatDateTime } from "./format.js";
import { translate } from "./i18n.js";
import { snapRange, validRange } from "./measurement-charts.js";
import { filterColumnOptions, selectorValue } from "./measurements-view.js";

const pages = new Set(["measurements", "profiles", "devices", "notifications", "bluetooth"]);
const THRESHOLD_PX = 6;

function currentPage(window) {
  const page = (window?.location?.hash ?? "").replace(/^#/, "").split("/")[0];
  return pages.has(page) ? page : "measurements";
}

const profileOf = (shell) => shell.state.viewState?.selectedProfile ?? null;
const presetOf = (shell) => shell.state.viewState?.viewLayouts?.measurements?.preset?.id ?? null;

function tableScroller(shell) {
  return shell.element("view-content")?.querySelector(".table-scroll:not(.comparison-scroll)") ?? null;
}

const indexOfWeighIn = (list, record) => {
  const found = findWeighIn(list, record);
  return found === undefined ? -1 : list.indexOf(found);
};

function openDetails(shell, index, element) {
  const { state } = shell;
  const record = state.displayedWeighIns?.[index];
  if (!record) return;
  const viewScroll = shell.element("view-scroll");
  const window = viewScroll.ownerDocument.defaultView;
  const elsewhere = currentPage(window) !== "measurements";
  if (elsewhere) window.history.pushState(null, "", "#measurements");
  if (!state.detailsRecord || elsewhere) {
    const focused = viewScroll.ownerDocument.activeElement;
    const point = element?.classList?.contains("chart-point") ? element : focused?.closest?.(".chart-point");
    state.detailsReturn = {
      scrollLeft: elsewhere ? 0 : (tableScroller(shell)?.scrollLeft ?? 0),
      scrollTop: state.savedScrollTop ?? (elsewhere ? 0 : viewScroll.scrollTop),
      series: point?.getAttribute("data-series") ?? null,
    };
    // Where the row stood in the view, so that it stands there again before the rows above it are back.
    const row = !elsewhere && state.savedScrollTop === null ? element?.closest?.("tr") : null;
    if (row) Object.defineProperty(state.detailsReturn, "rowOffset", { value: row.getBoundingClientRect().top - viewScroll.getBoundingClientRect().top });
  }
  if (state.savedScrollTop !== undefined && state.savedScrollTop !== null) state.savedScrollTop = 0;
  state.detailsRecord = record;
  shell.render();
  viewScroll.ownerDocument.getElementById("back-to-measurements")?.focus();
  viewScroll.scrollTop = 0;
}

// A modal dialog still open (the confirmation of a deletion) keeps the rest of the page inert: the
// focus goes there once it has closed.
function focusWhenFree(element) {
  if (!element) return;
  const give = () => element.isConnected && element.focus({ preventScroll: true });
  give();
  let dialog = null;
  try {
    dialog = element.ownerDocument.querySelector("dialog:modal");
  } catch {
    dialog = null;
  }
  if (dialog && !dialog.contains(element)) dialog.addEventListener("close", give, { once: true });
}

/**
 * Closes the details and gives the focus back to the chart point or table row they were opened
 * from; `place`, for a weigh-in no longer there, is the index of the row that takes its place.
 */
export function closeDetails(shell, place = null) {
  const { state } = shell;
  const record = state.detailsRecord;
  const back = state.detailsReturn ?? {};
  state.detailsRecord = null;
  state.detailsReturn = null;
  const list = state.displayedWeighIns ?? [];
  let index = place ?? indexOfWeighIn(list, record);
  // A long view is written from the row or point that gets the focus, at the scroll it had.
  const center = index >= 0 ? { index, series: back.series ?? null, offset: back.series ? undefined : back.rowOffset } : null;
  shell.render({ center, scrollTop: back.scrollTop ?? 0 });
  // The list after the render may differ from the one the details were opened from.
  const shownList = state.displayedWeighIns ?? [];
  if (place === null && shownList !== list) index = indexOfWeighIn(shownList, record);
  if (index >= 0) {
    const point = back.series ? shell.viewItem(index, back.series) : null;
    const row = point ? null : shell.viewItem(index);
    focusWhenFree(point ?? row?.querySelector(".reading-date"));
  }
  const scroller = tableScroller(shell);
  if (scroller) scroller.scrollLeft = back.scrollLeft ?? 0;
  shell.scrollView(back.scrollTop ?? 0);
}

// The weigh-in that an opened notification names, while it is still recorded.
function liveWeighInOfNotification(state) {
  const id = state.openNotificationId;
  if (id === null || id === undefined) return null;
  const notification = (state.viewState?.notifications ?? []).find((entry) => entry?.id === id);
  const named = notification?.type === "pending" ? { uuid: notification.measurementUuid } : notification?.type === "measurement" ? notification.record : null;
  return named?.uuid ? (findWeighIn(state.viewState?.measurements ?? [], named) ?? null) : null;
}

function deleteWeighIn(shell) {
  const { state } = shell;
  const page = currentPage(shell.element("view").ownerDocument.defaultView);
  const record = page === "measurements" && state.detailsRecord ? state.detailsRecord : page === "notifications" ? liveWeighInOfNotification(state) : null;
  if (!record) return undefined;
  const text = translate("confirmDeleteWeighIn", { 0: formatDateTime(record.receivedAt) });
  return shell.editors.confirmDeletion(translate("deleteWeighIn"), text, async () => {
    await shell.service.deleteMeasurement(record);
    if (state.detailsRecord && findWeighIn([state.detailsRecord], record)) closeDetails(shell);
  });
}

/** The handlers of the measurement page's actions, keyed by action name. */
export function createMeasurementActions(shell) {
  // The shell's state and service are replaced at a dataset reset: read them at each call.
  const chartOptions = (changes) => shell.service.setChartOptions(profileOf(shell), presetOf(shell), changes);
  return {
    reading: (value, element) => openDetails(shell, Number(value), element),
    "back-to-measurements": () => closeDetails(shell),
    "delete-measurement": () => deleteWeighIn(shell),
    "measurement-display": (value) => {
      if (value === "chart") shell.state.newWeighInUuid = null;
      return shell.service.setMeasurementDisplay(profileOf(shell), value, presetOf(shell));
    },
    "split-column": (value) => {
      const split = shell.state.viewState?.splitColumns ?? [];
      return shell.service.setColumnPreference(profileOf(shell), value, "splitColumns", !split.includes(value));
    },
    "chart-fullscreen": () => shell.toggleFullScreen(),
    "chart-period": (value) => {
      if (value !== "custom") return chartOptions({ period: value });
      // A last range from another device's preferences that the session would refuse counts as none.
      const range = validRange(shell.state.viewState?.chartLastRange);
      return range ? chartOptions({ range }) : undefined;
    },
    "chart-mode": (value) => chartOptions({ mode: value }),
    "chart-axis": (value) => shell.service.cycleChartSeries(profileOf(shell), presetOf(shell), value),
  };
}

/* ---------- Gestures ---------- */

const clamp01 = (value) => Math.min(1, Math.max(0, value));

function firstRowIds(table) {
  const row = table.tHead?.rows?.[0];
  const ids = [...(row?.cells ?? [])].map((cell) => cell.getAttribute("data-drag-column")).filter(Boolean);
  return [...new Set(ids)];
}

function defaultOrderOf(element, fallback) {
  try {
    const order = JSON.parse(element.getAttribute("data-default-order"));
    return Array.isArray(order) ? order : fallback;
  } catch {
    return fallback;
  }
}

const sectionIds = (container) =>
  [...container.querySelectorAll(":scope > details[data-detail-section]")].map((details) => details.getAttribute("data-detail-section"));

function desktopPointer(window) {
  const fine = window.matchMedia?.("(hover: hover) and (pointer: fine)")?.matches;
  return Boolean(fine) && !/Android|iPhone|iPad|iPod/.test(window.navigator?.userAgent ?? "");
}

/**
 * Installs the gestures and the column chooser's listeners on `#view`. Answers `end()`, which ends
 * any gesture under way without acting (at a dataset reset), and `endColumnDrag()`, which ends only
 * a column or section drag (before the view is written again).
 */
export function installMeasurementGestures(shell) {
  const view = shell.element("view");
  const document = view.ownerDocument;
  const window = document.defaultView;
  let gesture = null;
  let swallow = false;

  function clearMarks() {
    if (!gesture?.scope) return;
    for (const name of ["column-drag-source", "column-drop"]) {
      for (const element of gesture.scope.querySelectorAll(`.${name}`)) element.classList.remove(name);
    }
    gesture.scope.classList.remove("column-drag-left");
  }

  function hidePreview() {
    const selection = gesture?.plot?.querySelector(".chart-selection");
    if (selection) selection.hidden = true;
    if (gesture) gesture.range = null;
  }

  function end() {
    if (!gesture) return;
    clearMarks();
    if (gesture.kind === "range") hidePreview();
    gesture = null;
  }

  function start(event) {
    const target = event.target;
    if (!(target instanceof window.Element)) return null;
    const mouse = event.pointerType === "mouse";
    const base = { pointerId: event.pointerId, x: event.clientX, y: event.clientY, active: false };
    const header = target.closest("thead th[data-drag-column]");
    if (header && view.contains(header)) {
      const table = header.closest("table");
      return { ...base, kind: "column", id: header.getAttribute("data-drag-column"), scope: table };
    }
    const summary = target.closest("details[data-detail-section] > summary");
    if (summary && view.contains(summary)) {
      const container = summary.parentElement.parentElement;
      return { ...base, kind: "section", id: summary.parentElement.getAttribute("data-detail-section"), scope: container, source: summary };
    }
    if (!mouse) return null;
    const plot = target.closest(".chart-plot[data-start]");
    if (plot && view.contains(plot)) return { ...base, kind: "range", plot, range: null };
    const body = target.closest(".table-scroll tbody");
    if (body && view.contains(body)) {
      const viewScroll = shell.element("view-scroll") ?? document.scrollingElement;
      const scroller = body.closest(".table-scroll");
      return { ...base, kind: "pan", scroller, viewScroll, left: scroller.scrollLeft, top: viewScroll.scrollTop };
    }
    return null;
  }

  function previewRange(event) {
    const { plot } = gesture;
    const selection = plot.querySelector(".chart-selection");
    if (!plot.isConnected || !selection || Math.abs(event.clientX - gesture.x) < THRESHOLD_PX) {
      hidePreview();
      return;
    }
    swallow = true;
    const box = plot.getBoundingClientRect();
    const from = clamp01((gesture.x - box.left) / box.width);
    const to = clamp01((event.clientX - box.left) / box.width);
    if (!(box.width > 0) || from === to) {
      hidePreview();
      return;
    }
    const startTime = Number(plot.getAttribute("data-start"));
    const endTime = Number(plot.getAttribute("data-end"));
    const length = endTime - startTime;
    const at = (fraction) => startTime + fraction * length;
    const [a, b] = snapRange(at(Math.min(from, to)), at(Math.max(from, to)));
    const left = Math.max(0, ((a - startTime) / length) * 100);
    const width = Math.min(100, ((b - startTime) / length) * 100) - left;
    selection.style.left = `${left}%`;
    selection.style.width = `${Math.max(0, width)}%`;
    selection.hidden = false;
    gesture.range = [a, b];
  }

  function dropTarget(event) {
    const under = document.elementFromPoint(event.clientX, event.clientY);
    if (gesture.kind === "section") {
      const summary = under?.closest?.("details[data-detail-section] > summary");
      if (!summary || summary.parentElement.parentElement !== gesture.scope) return null;
      const id = summary.parentElement.getAttribute("data-detail-section");
      return id === gesture.id ? null : { id, marks: [summary] };
    }
    const cell = under?.closest?.("[data-drag-column]");
    if (!cell || cell.closest("table") !== gesture.scope) return null;
    const id = cell.getAttribute("data-drag-column");
    if (id === gesture.id) return null;
    return { id, marks: [...gesture.scope.querySelectorAll(`[data-drag-column="${selectorValue(id)}"]`)] };
  }

  function dragOver(event) {
    const target = dropTarget(event);
    clearMarks();
    gesture.target = target;
    if (!target) return;
    const sources = gesture.kind === "section" ? [gesture.source] : gesture.scope.querySelectorAll(`[data-drag-column="${selectorValue(gesture.id)}"]`);
    for (const element of sources) element.classList.add("column-drag-source");
    for (const element of target.marks) element.classList.add("column-drop");
    if (gesture.kind === "column") {
      const order = firstRowIds(gesture.scope);
      gesture.scope.classList.toggle("column-drag-left", order.indexOf(target.id) < order.indexOf(gesture.id));
    }
  }

  function onMove(event) {
    if (!gesture || event.pointerId !== gesture.pointerId) return;
    if (gesture.kind === "range") {
      previewRange(event);
      return;
    }
    const dx = event.clientX - gesture.x;
    const dy = event.clientY - gesture.y;
    if (!gesture.active && Math.hypot(dx, dy) < THRESHOLD_PX) return;
    gesture.active = true;
    swallow = true;
    if (gesture.kind === "pan") {
      gesture.scroller.scrollLeft = gesture.left - dx;
      gesture.viewScroll.scrollTop = gesture.top - dy;
    } else dragOver(event);
  }

  function onUp(event) {
    if (!gesture || event.pointerId !== gesture.pointerId) return;
    const done = gesture;
    if (done.kind === "range") done.range = done.range && done.range[0] < done.range[1] ? done.range : null;
    else if (done.active && done.kind !== "pan") dragOver(event);
    const { range, target } = done;
    end();
    const profile = profileOf(shell);
    const { service } = shell;
    if (done.kind === "range" && range) {
      shell.runAction(() => service.setChartOptions(profile, presetOf(shell), { range }));
    } else if (done.kind === "column" && done.active && target) {
      const move = done.scope.closest(".comparison-scroll") ? service.moveMethodColumn : service.moveColumn;
      const visible = firstRowIds(done.scope);
      shell.runAction(() => move(profile, done.id, target.id, visible, defaultOrderOf(done.scope, visible)));
    } else if (done.kind === "section" && done.active && target) {
      const visible = sectionIds(done.scope);
      shell.runAction(() => service.moveDetailSection(profile, done.id, target.id, visible, defaultOrderOf(done.scope, visible)));
    }
  }

  view.addEventListener("pointerdown", (event) => {
    swallow = false;
    if (event.button !== 0 || gesture) return;
    gesture = start(event);
  });
  window.addEventListener("pointermove", onMove);
  window.addEventListener("pointerup", onUp);
  window.addEventListener("pointercancel", (event) => {
    if (gesture && event.pointerId === gesture.pointerId) end();
  });
  window.addEventListener("blur", end);
  view.addEventListener("dragstart", (event) => {
    if (gesture) event.preventDefault();
  });

  // The click that ends a drag is not a click on what lies under it; a keyboard click always counts.
  view.addEventListener(
    "click",
    (event) => {
      if (!swallow || event.detail === 0) return;
      swallow = false;
      event.preventDefault();
      event.stopPropagation();
    },
    true,
  );

  view.addEventListener("click", (event) => {
    const target = event.target;
    if (!(target instanceof window.Element)) return;
    const summary = target.closest('details[data-expand="columns"] > summary');
    if (summary && desktopPointer(window)) {
      window.requestAnimationFrame(() => {
        if (summary.parentElement.open) summary.parentElement.querySelector(".column-search")?.focus();
      });
      return;
    }
    // Only the window's own shell has the opener; elsewhere the link opens as links do.
    const link = target.closest("a.method-source");
    if (link && (shell.plugins ?? shell.native) && event.button === 0) {
      event.preventDefault();
      shell.runAction(() => openUrl(link.href));
    }
  });

  view.addEventListener(
    "toggle",
    (event) => {
      const details = event.target;
      if (!(details instanceof window.HTMLDetailsElement)) return;
      if (details.matches('[data-expand="columns"]')) {
        shell.state.columnsOpen = details.open;
        return;
      }
      const section = details.getAttribute("data-detail-section");
      if (section === null) return;
      // Writing the view fires toggles of its own; only a change from what was drawn is the user's.
      const states = shell.state.panelStates;
      const recorded = states instanceof Map && states.has(section) ? states.get(section) : shell.state.viewState?.detailSectionsOpen?.[section] === true;
      if (recorded === details.open) return;
      if (states instanceof Map) states.set(section, details.open);
      shell.runAction(() => shell.service.setPanelOpen(profileOf(shell), section, details.open));
    },
    true,
  );

  view.addEventListener("input", (event) => {
    if (!event.target?.classList?.contains("column-search")) return;
    shell.state.columnSearch = event.target.value;
    filterColumnOptions(view, event.target.value);
  });

  view.addEventListener("change", (event) => {
    const box = event.target;
    if (box?.type !== "checkbox" || !box.hasAttribute("data-column")) return;
    const column = box.getAttribute("data-column");
    shell.runAction(async () => {
      try {
        await shell.service.setColumnPreference(profileOf(shell), column, "columns", box.checked);
      } finally {
        // The view may have been written again meanwhile; the box on screen is the one to set.
        const shown = view.querySelector(`input[data-column="${selectorValue(column)}"]`) ?? box;
        shown.checked = (shell.state.viewState?.columns ?? []).includes(column);
      }
    });
  });

  return {
    end,
    endColumnDrag() {
      if (gesture?.kind === "column" || gesture?.kind === "section") end();
    },
  };
}
