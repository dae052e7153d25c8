// The page shell: the regions of the one page, the latest view state, routing, the banner queue,
// the error display, the pruning of notifications and the theme. A region is rebuilt only when one of
// its inputs changed by identity, so a new notification does not redraw fourteen thousand rows.
import * as accountModule from "./account.js";
import { installPageListeners, shellActions } from "./actions.js";
import { createBluetoothLog, renderBluetoothMonitor } from "./bluetooth-watch.js";
import { isDesktopShell } from "./core.js";
import { isDataChangedError, isStaleBinding, messageOf, reloadDiff, serialiseSpaced } from "./data-reload.js";
import { createEditors } from "./editors.js";
import { escapeHtml, formatDateTime, nameKey, pageHeader, personIcon, sortByName, translate } from "./format.js";
import { i18nMessage } from "./i18n.js";
import { renderDevices, renderPendingActions, renderProfiles } from "./management-view.js";
import { createManagementActions } from "./management-actions.js";
import { closeDetails, createMeasurementActions, installMeasurementGestures } from "./measurement-actions.js";
import { createChartObservers } from "./measurement-charts.js";
import { renderMeasurements, renderWeighInDetails, rememberViewFocus, restoreViewFocus } from "./measurements-view.js";
import {
  notificationDetailHeader,
  notificationSummary,
  notificationText,
  renderNotificationDetail,
  renderNotifications,
  resolveNotification,
} from "./notifications-view.js";
import { findWeighIn } from "./domain/records.js";
import { createAppService } from "./service.js";
import { createPinnedHeaders } from "./pinned-header.js";
import { createViewWriter } from "./view-writer.js";
import { profileAt } from "./shared/profile-fields.js";
import * as syncModule from "./transaction-sync.js";
import { renderViewPresetHeader } from "./view-presets.js";

export const pages = Object.freeze(["measurements", "profiles", "devices", "notifications", "bluetooth"]);
const pageTitleKeys = { measurements: "measurements", profiles: "profiles", devices: "devices", notifications: "notifications", bluetooth: "bluetoothMonitor" };
const targetPages = new Set(["profiles", "devices"]);

const INFO_BANNER_MS = 3000;
const BANNER_CLOSE_MS = 180;
const PRUNE_AFTER = 20;
const PRUNE_AGE_MS = 7 * 24 * 60 * 60 * 1000;
const MAX_TIMER_MS = 2 ** 31 - 1;
const RAW_FRAMES = 50;
const RETRY_STARTING = "uvo-i18n:diagnostic.startingBluetoothListening";
const RETRY_SETTLE_MS = 1000;
// Where the view was when the page went away (a change of language reloads it).
const viewPlaceKey = "uvo-view-place";

/** A view state with no records, as the page shows before a dataset's first state arrives. */
export function emptyViewState() {
  const layout = () => ({ presets: [], preset: null, layout: {}, modified: false, modifiedInactiveIds: [] });
  return {
    profiles: [],
    devices: [],
    measurements: [],
    pending: [],
    notifications: [],
    selectedProfile: null,
    profilePreferences: {},
    anonymousPreferences: {},
    addressFilter: null,
    viewPresets: { measurements: [], details: [] },
    viewLayouts: { measurements: layout(), details: layout() },
    columns: [],
    splitColumns: [],
    columnOrder: [],
    methodColumnOrder: [],
    detailSectionOrder: [],
    detailSectionsOpen: [],
    measurementDisplay: "table",
    chartOptions: {},
    chartSeries: [],
    chartLastRange: null,
    rawOpen: false,
    enrollment: null,
    acquisitionError: null,
  };
}

function freshState() {
  return {
    viewState: emptyViewState(),
    pageEpoch: 0,
    displayedWeighIns: [],
    detailsRecord: null,
    detailsReturn: null,
    newWeighInUuid: null,
    openNotificationId: null,
    columnsOpen: false,
    columnSearch: "",
    shownBanner: null,
    bannerQueue: [],
    bannerClosing: false,
    rawFrames: [],
    savedScrollTop: null,
    pendingWatcher: null,
    lastAcquisitionError: null,
    notificationsSeen: false,
    panelStates: new Map(),
  };
}

const sameTuple = (a, b) => Array.isArray(a) && Array.isArray(b) && a.length === b.length && a.every((value, index) => value === b[index]);
const valuesOf = (value) => (value && typeof value === "object" ? Object.values(value) : [value]);

function dateMs(value) {
  const ms = typeof value === "number" ? value : new Date(value ?? "").getTime();
  return Number.isFinite(ms) ? ms : undefined;
}

// The last answer of weighInsOf and what it was made from: a state that changed something else
// keeps the same list, and so the rows and points already made for it.
let lastWeighIns = { measurements: null, profiles: null, selected: undefined, list: [] };

/** The weigh-ins of the selected profile, newest first (found by name key, or by uuid once a profile has one). */
export function weighInsOf(state) {
  const selected = state.selectedProfile ?? null;
  if (lastWeighIns.measurements === state.measurements && lastWeighIns.profiles === state.profiles && lastWeighIns.selected === selected) {
    return lastWeighIns.list;
  }
  const wanted = nameKey(selected);
  const uuid = selected === null ? undefined : state.profiles.find((profile) => nameKey(profile?.name) === wanted)?.uuid;
  const belongs = (record) => {
    const profile = record?.profile;
    if (uuid && profile?.uuid) return profile.uuid === uuid;
    if (profile?.name === undefined || profile?.name === null) return selected === null;
    return nameKey(profile.name) === wanted;
  };
  // Each receipt time is read once, not at every comparison of the sort.
  const list = state.measurements
    .filter(belongs)
    .map((record) => ({ record, time: dateMs(record?.receivedAt) ?? -Infinity }))
    .sort((a, b) => b.time - a.time)
    .map((entry) => entry.record);
  lastWeighIns = { measurements: state.measurements, profiles: state.profiles, selected, list };
  return list;
}

/**
 * Builds the shell over the page's document. Everything it reaches outside the page (the service,
 * the editors, the monitor log, the synchronisation, timers and clock) can be replaced for tests.
 */
export function createShell(options = {}) {
  const {
    document = globalThis.document,
    window = globalThis.window,
    createService = createAppService,
    serviceOptions = {},
    makeEditors = createEditors,
    makeLog = createBluetoothLog,
    sync = syncModule,
    account = accountModule,
    actionFactories = [createMeasurementActions, createManagementActions],
    installGestures = installMeasurementGestures,
    plugins = isDesktopShell(),
    now = () => Date.now(),
    serialise = serialiseSpaced(),
    matchDark = () => Boolean(window.matchMedia?.("(prefers-color-scheme: dark)")?.matches),
  } = options;
  const location = window.location;
  const history = window.history;
  const setTimer = (fn, ms) => window.setTimeout(fn, ms);
  const clearTimer = (id) => window.clearTimeout(id);

  const byId = (id) => document.getElementById(id);
  const regions = {};
  for (const id of [
    "navigation",
    "status",
    "retry-bluetooth",
    "data-actions",
    "reload-data",
    "export-data",
    "import-data",
    "import-files",
    "editor-actions",
    "detail-actions",
    "back-to-measurements",
    "delete-measurement-button",
    "restore-button",
    "profile-icon",
    "profile-name",
    "profile",
    "notifications-icon",
    "theme-toggle",
    "notices",
    "view",
    "pending-actions",
    "view-scroll",
    "view-header",
    "view-content",
    "editor-view",
    "editor",
    "bluetooth-error-dialog",
  ]) {
    regions[id] = byId(id);
  }
  const statusText = regions.status.querySelector(".status-text") ?? regions.status;
  const themeColour = document.querySelector("meta[name=theme-color]");

  let state = freshState();
  let service = null;
  let editors = null;
  let gestures = null;
  let chartObservers = null;
  let viewWriter = null;
  let pinnedHeaders = null;
  let status = { text: translate("bluetoothInitialising"), error: false, detail: undefined, withDetails: false };
  let restartAvailable = false;
  let heldStatus = null;
  const tuples = { view: null, pending: null, profile: null };
  const timers = { banner: null, close: null, prune: null };
  let renderedBanner = null;
  let waitingReload = null;
  let withoutProfileCache = { list: null, value: false };
  const log = makeLog();

  const shell = {
    get state() {
      return state;
    },
    get service() {
      return service;
    },
    get editors() {
      return editors;
    },
    get native() {
      return true;
    },
    plugins,
    element: byId,
    navigate,
    runAction,
    showError,
    render,
    applyState,
    currentPage: () => route().page,
    editorOpen,
    closeBanner,
    enqueueBanners,
    requestReload,
    onHashChange,
    showMeasurementsPage,
    refreshRawFrames: () => refreshRawFrames(),
    receiveLine: (line) => onFrame(line),
    get status() {
      return status;
    },
    /** The row or chart point of a weigh-in on the page, written now if it was not yet. */
    viewItem: (index, series = null) => viewWriter?.ensure(series, index) ?? null,
    /** Enters or leaves full screen of the chart (the view's content). */
    toggleFullScreen: () => chartObservers?.toggleFullScreen(),
    /** Scrolls the view to where the whole view would be at `top`. */
    scrollView: (top) => {
      chartObservers?.releaseView();
      if (viewWriter) viewWriter.scrollTo(top);
      else regions["view-scroll"].scrollTop = top;
    },
    get viewWriter() {
      return viewWriter;
    },
  };

  /* Routes */

  function route() {
    const hash = (location.hash ?? "").replace(/^#/, "");
    const slash = hash.indexOf("/");
    const page = slash < 0 ? hash : hash.slice(0, slash);
    if (!pages.includes(page)) return { page: "measurements", target: null };
    return { page, target: slash >= 0 && targetPages.has(page) && hash.length > slash + 1 ? hash : null };
  }

  function reveal(target) {
    if (!target) return;
    const element = byId(target);
    if (!element) return;
    element.scrollIntoView?.({ block: "nearest" });
    element.focus?.();
  }

  function navigate(page, uuid) {
    const target = uuid ? `#${page}/${uuid}` : `#${page}`;
    if (location.hash !== target) location.hash = target;
    else if (uuid) reveal(target.slice(1));
  }

  function editorOpen() {
    return regions["editor-view"] ? !regions["editor-view"].hidden : false;
  }

  function onHashChange() {
    state.newWeighInUuid = null;
    state.detailsRecord = null;
    state.openNotificationId = null;
    if (editorOpen()) {
      state.savedScrollTop = 0;
      editors?.closeView();
    }
    render();
    reveal(route().target);
    refreshRawFrames();
  }

  // The measurements page without a hash change of its own (a weigh-in arrived, details opened elsewhere).
  function showMeasurementsPage() {
    if (route().page !== "measurements" || location.hash !== "#measurements") history.pushState(null, "", "#measurements");
  }

  /* Actions */

  async function runAction(action) {
    if (!service) return undefined;
    const epoch = state.pageEpoch;
    try {
      const result = await action();
      if (epoch === state.pageEpoch) render();
      return result;
    } catch (error) {
      if (epoch === state.pageEpoch) showError(error);
      return undefined;
    }
  }

  /* State */

  // The weigh-in of the open details in a new list: by its uuid (never another that merely shares
  // it), else by its slot.
  function openWeighIn(open, measurements) {
    if (open.uuid) return findWeighIn(measurements, open);
    const key = (m) => [m?.receivedAt, m?.profile?.uuid ?? m?.profile?.name, m?.device?.uuid ?? m?.device?.bluetooth?.address];
    return measurements.find((record) => sameTuple(key(open), key(record)));
  }

  function applyState(next, meta = {}) {
    const previous = state.viewState;
    state.viewState = next;

    // Details whose weigh-in is gone (deleted) close as Back closes them: the row now at its place
    // (or the last) gets the focus, at the scroll they were opened from.
    let closedAt = null;
    if (state.detailsRecord) {
      const open = state.detailsRecord;
      const found = openWeighIn(open, next.measurements);
      if (found) state.detailsRecord = found;
      else if (route().page === "measurements" && state.detailsReturn) {
        const shown = state.displayedWeighIns ?? [];
        closedAt = Math.min(shown.indexOf(openWeighIn(open, shown)), weighInsOf(next).length - 1);
      } else {
        state.detailsRecord = null;
        state.detailsReturn = null;
      }
    }

    let recorded = null;
    if (next.notifications !== previous.notifications) {
      const byId = new Map(next.notifications.map((entry) => [entry?.id, entry]));
      if (state.shownBanner && !state.bannerClosing && byId.has(state.shownBanner.id)) state.shownBanner = byId.get(state.shownBanner.id);
      state.bannerQueue = state.bannerQueue.map((entry) => byId.get(entry.id) ?? entry);
      const before = new Set(previous.notifications.map((entry) => entry?.id));
      const fresh = next.notifications.filter(
        (entry) => entry?.banner === true && !before.has(entry.id) && entry.type !== "pending" && entry.type !== "enrollment",
      );
      // A dataset's first state, a synchronisation and an imported archive bring history, not news.
      if (state.notificationsSeen && meta?.source !== "sync" && meta?.source !== "import") {
        const saved = fresh.filter((entry) => entry.type === "measurement" && entry.action === "saved").at(-1);
        recorded = saved?.record?.uuid ?? null;
        enqueueBanners(fresh);
      }
      state.notificationsSeen = true;
      schedulePruning();
    }

    const acquisitionError = next.acquisitionError ?? null;
    if (acquisitionError && acquisitionError !== state.lastAcquisitionError) showError(acquisitionError);
    state.lastAcquisitionError = acquisitionError;

    state.pendingWatcher?.(next.pending);

    if (recorded && next.measurements.some((record) => record?.uuid === recorded)) showRecorded(recorded);
    else if (closedAt !== null) closeDetails(shell, closedAt);
    else render();
    refreshRawFrames();
  }

  // The marked row, written now when a long table has not reached it yet.
  function focusNewRow() {
    const index = state.displayedWeighIns.findIndex((record) => record?.uuid === state.newWeighInUuid);
    const row = index >= 0 && viewWriter ? viewWriter.ensure(null, index) : regions["view-content"].querySelector("tr.measurement-new");
    if (!row?.classList.contains("measurement-new")) return;
    const button = row.querySelector("[data-action=reading]") ?? row.querySelector("button");
    button?.focus();
    row.scrollIntoView?.({ block: "nearest" });
  }

  function showRecorded(uuid) {
    showMeasurementsPage();
    state.detailsRecord = null;
    state.newWeighInUuid = uuid;
    if (editorOpen()) state.savedScrollTop = 0;
    render();
    // The top of the whole table, though a long one may still be written from further down.
    shell.scrollView(0);
    if (!editorOpen()) focusNewRow();
  }

  /* Render */

  function withoutProfileName(measurements) {
    if (withoutProfileCache.list !== measurements) {
      withoutProfileCache = { list: measurements, value: measurements.some((record) => !record?.profile?.name) };
    }
    return withoutProfileCache.value;
  }

  function refreshProfileSelector() {
    const view = state.viewState;
    const inputs = [view.selectedProfile, view.profiles, withoutProfileName(view.measurements)];
    const select = regions.profile;
    if (!sameTuple(inputs, tuples.profile)) {
      tuples.profile = inputs;
      const option = (text, value) => Object.assign(document.createElement("option"), { textContent: text, value });
      const empty = option(translate(inputs[2] ? "withoutProfile" : "chooseAProfile"), "");
      const names = sortByName(view.profiles).map((profile) => option(profile?.name ?? "", profile?.name ?? ""));
      select.replaceChildren(empty, ...names);
      const count = view.profiles.length;
      select.hidden = count < 2;
      const name = regions["profile-name"];
      name.hidden = count !== 1;
      name.textContent = count === 1 ? (view.profiles[0]?.name ?? "") : "";
      const title = translate(count >= 2 ? "openProfiles" : count === 1 ? "editProfile" : "createAProfile");
      regions["profile-icon"].title = title;
      regions["profile-icon"].setAttribute("aria-label", count === 1 ? `${title} ${view.profiles[0]?.name ?? ""}` : title);
    }
    select.value = view.selectedProfile ?? "";
  }

  function applyTheme() {
    const preference = state.viewState.theme;
    const dark = preference === "dark" || (preference !== "light" && matchDark());
    const root = document.documentElement;
    if (preference === "light" || preference === "dark") root.dataset.theme = preference;
    else delete root.dataset.theme;
    themeColour?.setAttribute("content", dark ? "#101827" : "#f5f7fa");
    const label = translate(dark ? "enableLightMode" : "enableDarkMode");
    regions["theme-toggle"].setAttribute("aria-label", label);
    regions["theme-toggle"].title = label;
    return dark;
  }

  function refreshBanner() {
    const shown = state.shownBanner;
    if (!shown || state.bannerClosing || shown === renderedBanner) return;
    renderedBanner = shown;
    const error = shown.type === "error";
    const summary = notificationSummary(shown, state.viewState, false);
    regions.notices.innerHTML =
      `<article class="notice notification-banner${error ? " error" : ""}"${error ? ' role="alert"' : ""}>` +
      `<div class="notification-summary">${summary}</div>` +
      `<button class="button" type="button" data-action="dismiss-banner">${escapeHtml(translate("dismissNotice"))}</button></article>`;
  }

  // Writes only what differs: a status that ends where it began leaves the window unpainted.
  function refreshStatus() {
    const link = regions.status;
    const text = status.withDetails ? unavailableTitle() : status.text;
    if (statusText.textContent !== text) statusText.textContent = text;
    link.classList.toggle("unavailable", status.error);
    const controls = status.withDetails ? "bluetooth-error-dialog" : "view";
    if (link.getAttribute("aria-controls") !== controls) link.setAttribute("aria-controls", controls);
    if (status.withDetails !== link.hasAttribute("aria-haspopup")) {
      if (status.withDetails) link.setAttribute("aria-haspopup", "dialog");
      else link.removeAttribute("aria-haspopup");
    }
    const retryHidden = !(status.error && restartAvailable);
    if (regions["retry-bluetooth"].hidden !== retryHidden) regions["retry-bluetooth"].hidden = retryHidden;
  }

  function resolvedNotification(page) {
    if (page !== "notifications" || !state.openNotificationId) return null;
    const notification = state.viewState.notifications.find((entry) => entry?.id === state.openNotificationId);
    return notification ? resolveNotification(state.viewState, notification) : null;
  }

  function viewInputs(page, details, resolved) {
    const view = state.viewState;
    if (page === "bluetooth") return [page, view.addressFilter, view.devices, false];
    const layoutName = details ? "details" : "measurements";
    const entry = page === "measurements" ? view.viewLayouts?.[layoutName] : undefined;
    const layout = entry ? [entry.presets, entry.preset, entry.modified, ...valuesOf(entry.layout ?? {})] : [];
    if (details) return [page, details, view.selectedProfile, ...layout];
    if (page === "measurements") {
      const chart = view.chartOptions ?? {};
      return [
        page,
        view.selectedProfile,
        view.measurements,
        state.newWeighInUuid,
        view.measurementDisplay,
        chart.mode,
        chart.period,
        ...valuesOf(chart.range ?? null),
        ...valuesOf(view.chartLastRange ?? null),
        ...valuesOf(view.chartSeries ?? null),
        ...layout,
      ];
    }
    if (page === "profiles") return [page, view.selectedProfile, view.profiles];
    if (page === "devices") return [page, view.selectedProfile, view.devices, view.addressFilter];
    return [page, view.selectedProfile, view.notifications, state.openNotificationId, view.devices, resolved?.record];
  }

  // The age the chart's BMI bands assume for weigh-ins that carry none.
  function selectedProfileAge(view) {
    const wanted = nameKey(view.selectedProfile);
    const profile = wanted === null ? undefined : view.profiles.find((entry) => nameKey(entry?.name) === wanted);
    return profile ? profileAt(profile).age : undefined;
  }

  function enterButton() {
    return `<button class="button primary" type="button" data-action="enter-measurement">${escapeHtml(translate("enterMeasurement"))}</button>`;
  }

  function viewParts(page, details, resolved) {
    const view = state.viewState;
    if (page === "measurements") {
      const layoutName = details ? "details" : "measurements";
      const entry = view.viewLayouts?.[layoutName];
      const button = details ? "" : enterButton();
      const header = entry ? renderViewPresetHeader(layoutName, entry, button) : button ? pageHeader(translate("weighIns"), null, button) : undefined;
      if (details) return renderWeighInDetails(details, view.methodColumnOrder, view.detailSectionOrder, view.detailSectionsOpen, header);
      const display = state.newWeighInUuid ? "table" : view.measurementDisplay;
      const chart = { ...view.chartOptions, lastRange: view.chartLastRange, statuses: view.chartSeries, fallbackAge: selectedProfileAge(view) };
      return renderMeasurements(
        state.displayedWeighIns,
        view.selectedProfile,
        view.columns,
        view.splitColumns,
        view.columnOrder,
        state.columnsOpen,
        state.columnSearch,
        header,
        display,
        chart,
        state.newWeighInUuid,
      );
    }
    if (page === "profiles") return renderProfiles(view.profiles, view.selectedProfile);
    if (page === "devices") return renderDevices(view.devices, view.addressFilter, view.rawOpen, true);
    if (page === "bluetooth") return renderBluetoothMonitor(view);
    if (resolved && resolved.type !== "pending") {
      if (resolved.type === "measurement") {
        const header = notificationDetailHeader(resolved, translate("weighInDetails"));
        return renderWeighInDetails(resolved.record, view.methodColumnOrder, view.detailSectionOrder, view.detailSectionsOpen, header, { seconds: true });
      }
      return renderNotificationDetail(resolved);
    }
    return renderNotifications(view);
  }

  // The focused control of the view, found again after its HTML was rebuilt.
  function rememberFocus() {
    const active = document.activeElement;
    if (!active || !regions.view.contains(active) || active.closest("#editor-view")) return null;
    return { action: active.getAttribute("data-action"), value: active.getAttribute("data-value"), column: active.getAttribute("data-column") };
  }

  function restoreFocus(saved) {
    if (!saved?.action && !saved?.column) return;
    const candidates = regions["view-content"].querySelectorAll("[data-action],[data-column]");
    for (const element of candidates) {
      if (
        element.getAttribute("data-action") === saved.action &&
        element.getAttribute("data-value") === saved.value &&
        element.getAttribute("data-column") === saved.column &&
        !element.disabled
      ) {
        // The view keeps what was in sight: scrolling to the control would lay the page out now.
        element.focus({ preventScroll: true });
        return;
      }
    }
  }

  /**
   * Renders the regions whose inputs changed. `place` ({ center, scrollTop }) says where to write a
   * long view first and the scroll it should have (closing the details gives both).
   */
  function render(place = {}) {
    const view = state.viewState;
    regions["export-data"].hidden = false;
    regions["import-data"].hidden = false;
    const { page, target } = route();
    if (page !== "measurements" || state.detailsRecord) state.newWeighInUuid = null;
    refreshProfileSelector();
    applyTheme();
    if (page === "bluetooth") regions.status.setAttribute("aria-current", "page");
    else regions.status.removeAttribute("aria-current");
    regions["notifications-icon"].hidden = view.notifications.length === 0;
    regions["notifications-icon"].setAttribute("aria-pressed", String(page === "notifications"));
    refreshBanner();

    const pendingInputs = [view.pending, view.enrollment];
    if (!sameTuple(pendingInputs, tuples.pending)) {
      tuples.pending = pendingInputs;
      regions["pending-actions"].innerHTML = renderPendingActions({ pending: view.pending, enrollment: view.enrollment });
      regions["pending-actions"].hidden = view.pending.length === 0 && !view.enrollment;
    }

    const resolved = resolvedNotification(page);
    const notificationDetail = Boolean(resolved) && resolved.type !== "pending";
    const details = page === "measurements" ? state.detailsRecord : null;
    const open = editorOpen();
    regions["data-actions"].hidden = open || Boolean(details) || notificationDetail;
    const noDetail = open || (!details && !notificationDetail);
    regions["detail-actions"].hidden = noDetail;
    regions["back-to-measurements"].hidden = noDetail;
    regions["delete-measurement-button"].hidden = noDetail || !(details || (resolved?.type === "measurement" && resolved.live));
    const restore = !open && resolved?.action === "deleted" && !resolved.live;
    regions["restore-button"].hidden = !restore;
    if (restore) {
      regions["restore-button"].setAttribute("data-action", "restore-notification");
      regions["restore-button"].setAttribute("data-value", resolved.id);
    } else {
      regions["restore-button"].removeAttribute("data-action");
      regions["restore-button"].removeAttribute("data-value");
    }

    const inputs = viewInputs(page, details, resolved);
    if (sameTuple(inputs, tuples.view)) return;
    const pageChanged = tuples.view?.[0] !== page;
    tuples.view = inputs;

    if (page === "measurements") state.displayedWeighIns = weighInsOf(view);
    for (const button of regions.navigation.querySelectorAll("[data-page]")) {
      if (button.getAttribute("data-page") === page) button.setAttribute("aria-current", "page");
      else button.removeAttribute("aria-current");
    }
    regions.view.setAttribute("aria-label", details ? translate("weighInDetails") : translate(pageTitleKeys[page]));

    const focus = rememberFocus();
    const viewFocus = rememberViewFocus(regions.view);
    // Read while the page is still laid out, before the header above the view changes.
    viewWriter?.hold();
    gestures?.endColumnDrag();
    chartObservers?.disconnect();
    pinnedHeaders?.disconnect();
    const parts = viewParts(page, details, resolved);
    regions["view-header"].innerHTML = parts?.header ?? "";
    if (viewWriter) viewWriter.write(parts?.build ?? parts?.content ?? "", place);
    else regions["view-content"].innerHTML = parts?.content ?? "";

    log.attach(byId("bluetooth-log"), view.addressFilter);
    if (pageChanged) {
      regions["view-scroll"].scrollTop = 0;
      reveal(target);
    }
    state.panelStates = new Map();
    for (const panel of regions["view-content"].querySelectorAll('details[data-expand="raw"], details[data-detail-section]')) {
      state.panelStates.set(panel.getAttribute("data-detail-section") ?? "raw", panel.open);
    }
    restoreFocus(focus);
    pinnedHeaders?.observe();
    if (page === "measurements" || notificationDetail) {
      restoreViewFocus(regions.view, viewFocus, { details: page !== "measurements" || Boolean(details), columnSearch: state.columnSearch });
    }
    chartObservers?.connect();
    refreshRawFrames();
  }

  function refreshRawFrames() {
    const frames = byId("raw-frames");
    if (!frames || !frames.closest("details")?.open) return;
    frames.textContent = state.rawFrames.length ? state.rawFrames.join("\n") : translate("noFramesReceived");
  }

  /* Banners */

  function bannerDuration(notification) {
    if (notification.type === "error") return null;
    if (notification.type === "info") return INFO_BANNER_MS;
    return notification.durationMs > 0 ? notification.durationMs : null;
  }

  function enqueueBanners(list) {
    state.bannerQueue.push(...list);
    if (state.shownBanner || state.bannerClosing || state.bannerQueue.length === 0) return;
    state.shownBanner = state.bannerQueue.shift();
    refreshBanner();
    const notices = regions.notices;
    notices.toggleAttribute("inert", false);
    void notices.offsetWidth; // the opening transition starts from the closed layout
    notices.classList.add("is-open");
    const duration = bannerDuration(state.shownBanner);
    if (duration) {
      const epoch = state.pageEpoch;
      timers.banner = setTimer(() => {
        if (epoch === state.pageEpoch) closeBanner();
      }, duration);
    }
  }

  function closeBanner() {
    if (!state.shownBanner || state.bannerClosing) return;
    state.bannerClosing = true;
    clearTimer(timers.banner);
    const notices = regions.notices;
    if (notices.contains(document.activeElement)) regions["notifications-icon"].focus();
    notices.toggleAttribute("inert", true);
    notices.classList.remove("is-open");
    const epoch = state.pageEpoch;
    timers.close = setTimer(() => {
      if (epoch !== state.pageEpoch) return;
      notices.replaceChildren();
      state.shownBanner = null;
      renderedBanner = null;
      state.bannerClosing = false;
      enqueueBanners([]);
    }, BANNER_CLOSE_MS);
  }

  /* Errors */

  function bannerOnly(notice) {
    enqueueBanners([{ id: `banner-${now()}-${Math.random().toString(16).slice(2)}`, date: new Date(now()).toISOString(), ...notice }]);
  }

  // Records the failure as a notice (so it reaches the list), shown as a banner even when that fails.
  function recordFailure(error, epoch = state.pageEpoch) {
    const notice = { type: "error", text: messageOf(error), banner: true };
    if (!service) {
      bannerOnly(notice);
      return;
    }
    Promise.resolve()
      .then(() => service.recordNotice(notice))
      .catch(() => {
        if (epoch === state.pageEpoch) bannerOnly(notice);
      });
  }

  function showError(error) {
    if (onDataChanged(error)) return;
    recordFailure(error);
  }

  /* Data reload */

  function onDataChanged(error) {
    if (!service || !isDataChangedError(error)) return false;
    requestReload(true);
    return true;
  }

  function requestReload(automatic) {
    if (!service) return;
    if (waitingReload) {
      if (automatic) waitingReload.automatic = true;
      else waitingReload.manual = true;
      return;
    }
    let epoch = state.pageEpoch;
    const request = { automatic, manual: !automatic };
    waitingReload = request;
    serialise(async () => {
      if (epoch !== state.pageEpoch) return;
      if (waitingReload === request) waitingReload = null;
      const previous = state.viewState;
      let next;
      try {
        next = await service.reload();
      } catch (error) {
        // Another process moved the dataset's generation: this page's binding is stale for good,
        // so reopen the dataset once instead of failing every later save.
        if (!isStaleBinding(error) || epoch !== state.pageEpoch || typeof service.reopen !== "function") throw error;
        await service.reopen();
        epoch = state.pageEpoch;
        next = state.viewState;
      }
      if (epoch !== state.pageEpoch) return;
      if (request.manual) sync.requestFullSync?.();
      const notice = {
        type: "info",
        banner: true,
        text: i18nMessage(request.automatic ? "dataReloadedAutomatically" : "dataReloadedManually"),
      };
      if (request.automatic) {
        const lines = reloadDiff(previous, next, notificationText);
        if (lines.length) notice.reloadFiles = lines;
      }
      await service.recordNotice(notice);
    }).catch((error) => {
      if (epoch === state.pageEpoch) recordFailure(error, epoch);
    });
  }

  /* Pruning */

  function schedulePruning() {
    clearTimer(timers.prune);
    timers.prune = null;
    const list = state.viewState.notifications;
    if (list.length <= PRUNE_AFTER) return;
    const oldest = Math.min(...list.map((entry) => dateMs(entry?.date) ?? Infinity));
    if (!Number.isFinite(oldest)) return;
    const delay = Math.min(MAX_TIMER_MS, Math.max(100, oldest + PRUNE_AGE_MS - now()));
    const epoch = state.pageEpoch;
    timers.prune = setTimer(() => {
      if (epoch !== state.pageEpoch || !service) return;
      service.pruneNotifications().catch((error) => {
        if (epoch === state.pageEpoch) showError(error);
      });
    }, delay);
  }

  /* Service callbacks */

  function unavailableTitle() {
    return translate("bluetoothUnavailable", { detail: "" }).replace(/[\s·]+$/u, "");
  }

  function onStatus(text, isError = false, detail = undefined) {
    const withDetails = Boolean(isError) && detail !== undefined && detail !== null;
    const next = { text: String(text ?? ""), error: Boolean(isError), detail, withDetails };
    clearTimer(heldStatus);
    heldStatus = null;
    // After a failure the listener retries every few seconds and announces each start. The line
    // keeps the failure until the retry ends otherwise, so a retry that fails the same way changes
    // nothing on screen; one that takes long shows that it is starting.
    if (status.error && !next.error && detail === RETRY_STARTING) {
      heldStatus = setTimer(() => {
        heldStatus = null;
        showStatus(next);
      }, RETRY_SETTLE_MS);
      return;
    }
    showStatus(next);
  }

  function showStatus(next) {
    status = next;
    refreshStatus();
  }

  function onFrame(line) {
    if (!line.startsWith("PAYLOAD ")) {
      state.rawFrames.unshift(`[${formatDateTime(now())}] ${line}`);
      if (state.rawFrames.length > RAW_FRAMES) state.rawFrames.length = RAW_FRAMES;
      refreshRawFrames();
    }
    log.receive(line);
  }

  function onWeighing() {
    if (route().page !== "bluetooth") return;
    history.pushState(null, "", "#measurements");
    onHashChange();
  }

  function onEditorToggle() {
    state.pendingWatcher = null;
    const open = editorOpen();
    const scroller = regions["view-scroll"];
    if (open) {
      state.newWeighInUuid = null;
      if (state.savedScrollTop === null) state.savedScrollTop = scroller.scrollTop;
    }
    regions["view-header"].hidden = open;
    regions["view-content"].hidden = open;
    regions["pending-actions"].toggleAttribute("inert", open);
    render();
    scroller.scrollTop = open ? 0 : (state.savedScrollTop ?? 0);
    if (!open) {
      state.savedScrollTop = null;
      if (state.detailsRecord && route().page === "measurements") regions["back-to-measurements"].focus();
      else if (state.newWeighInUuid) focusNewRow();
    }
  }

  /* Dataset reset */

  function onDatasetReset(event) {
    const epoch = state.pageEpoch + 1;
    for (const key of Object.keys(timers)) {
      clearTimer(timers[key]);
      timers[key] = null;
    }
    state = { ...freshState(), pageEpoch: epoch };
    gestures?.end();
    chartObservers?.disconnect();
    viewWriter?.clear();
    pinnedHeaders?.disconnect();
    tuples.view = tuples.pending = tuples.profile = null;
    renderedBanner = null;
    waitingReload = null;
    editors?.reset();
    log.reset(event?.detail?.datasetId);
    const notices = regions.notices;
    notices.replaceChildren();
    notices.classList.remove("is-open");
    notices.toggleAttribute("inert", true);
    const pending = regions["pending-actions"];
    pending.replaceChildren();
    pending.hidden = true;
    pending.toggleAttribute("inert", false);
    for (const id of ["view-header", "view-content"]) {
      regions[id].replaceChildren();
      regions[id].hidden = false;
    }
    regions.profile.replaceChildren();
    regions["profile-name"].textContent = "";
    regions["profile-name"].hidden = true;
    regions["notifications-icon"].hidden = true;
    regions["detail-actions"].hidden = true;
    regions["import-files"].value = "";
    for (const id of ["import-data", "export-data", "theme-toggle"]) regions[id].disabled = false;
    // The status line keeps the last status: the listener only reports changes.
    refreshStatus();
  }

  // Export and import lose their labels (kept as titles) when the toolbar is too narrow for them.
  function installToolbarCompaction() {
    const Observer = window.ResizeObserver;
    if (!Observer) return;
    const actions = regions["data-actions"];
    const buttons = [regions["export-data"], regions["import-data"]];
    const labelOf = (button) => button.querySelector(".button-label");
    const update = () => {
      if (actions.hidden) return;
      actions.classList.remove("compact");
      const compact = regions["import-data"].getBoundingClientRect().right > actions.getBoundingClientRect().right;
      actions.classList.toggle("compact", compact);
      for (const button of buttons) {
        if (compact) button.title = labelOf(button)?.textContent ?? "";
        else button.removeAttribute("title");
      }
    };
    const observer = new Observer(update);
    for (const element of [actions, regions["reload-data"], ...buttons.map(labelOf)]) if (element) observer.observe(element);
  }

  /* The view's place across a reload */

  // A change of language reloads the page. The view scrolls in a region of its own, whose place
  // the engine does not keep over a reload: the page keeps it for the next load of its address,
  // with the table row at the view's top, since a long table is written from its top again.
  function keepViewPlace() {
    const scroller = regions["view-scroll"];
    if (editorOpen() || state.detailsRecord) return;
    const row = scroller.scrollTop > 0 ? (viewWriter?.firstInSight() ?? null) : null;
    try {
      window.sessionStorage?.setItem(viewPlaceKey, JSON.stringify({ address: location.href, top: scroller.scrollTop, row }));
    } catch {
      // No storage: the view starts at its top.
    }
  }

  function takeViewPlace() {
    try {
      const place = JSON.parse(window.sessionStorage?.getItem(viewPlaceKey) ?? "null");
      window.sessionStorage?.removeItem(viewPlaceKey);
      return place?.address === location.href && Number.isFinite(place.top) ? place : null;
    } catch {
      return null;
    }
  }

  function restoreViewPlace(place) {
    chartObservers?.releaseView();
    const scroller = regions["view-scroll"];
    const row = Number.isInteger(place.row?.index) ? shell.viewItem(place.row.index) : null;
    if (row) scroller.scrollTop += row.getBoundingClientRect().top - scroller.getBoundingClientRect().top - place.row.offset;
    else shell.scrollView(place.top);
  }

  /* Start-up */

  async function start() {
    // The link's name starts with what it shows, so speech input finds it by its visible text.
    const brand = document.querySelector(".brand");
    if (brand) brand.setAttribute("aria-label", `${brand.textContent.trim()} — ${translate("measurementsHomeLink")}`);
    const personSvg = document.createRange?.().createContextualFragment?.(personIcon());
    if (personSvg) regions["profile-icon"].prepend(personSvg);
    chartObservers = createChartObservers({ viewScroll: regions["view-scroll"], viewHeader: regions["view-header"], viewContent: regions["view-content"] });
    viewWriter = createViewWriter({ region: regions["view-content"], scroller: regions["view-scroll"] });
    pinnedHeaders = createPinnedHeaders({ viewScroll: regions["view-scroll"], viewHeader: regions["view-header"], viewContent: regions["view-content"] });
    editors = makeEditors(regions.editor, regions["editor-view"], regions["editor-actions"], onEditorToggle, onDataChanged, () => state.pageEpoch);
    Object.assign(handlers, shellActions(shell));
    for (const factory of actionFactories) Object.assign(handlers, factory(shell));
    installPageListeners(shell, { onStatusClick: openStatusDialog, theme: toggleTheme });
    installToolbarCompaction();
    window.addEventListener("uvo:dataset-reset", onDatasetReset);
    window.addEventListener("hashchange", onHashChange);
    window.matchMedia?.("(prefers-color-scheme: dark)")?.addEventListener?.("change", () => applyTheme());
    applyTheme();
    refreshStatus();
    try {
      service = await createService(
        applyState,
        onStatus,
        onFrame,
        onWeighing,
        () => sync.requestRegularSync?.(),
        onDataChanged,
        serialise,
        { onError: showError, ...serviceOptions },
      );
      // The synchronisation context's integrations already go through `serialise`.
      sync.startSyncTimer?.(service);
      account.setLanguageHook?.(service.setLanguagePreference);
      regions["theme-toggle"].disabled = false;
      regions["reload-data"].hidden = false;
      restartAvailable = true;
      refreshStatus();
      const place = takeViewPlace();
      applyState(await service.load());
      if (place) restoreViewPlace(place);
      window.addEventListener("pagehide", keepViewPlace);
      gestures = installGestures?.(shell) ?? null;
    } catch (error) {
      showError(error);
    } finally {
      document.documentElement.dataset.ready = "true";
    }
    return shell;
  }

  function openStatusDialog(event) {
    if (!status.withDetails) return;
    event.preventDefault();
    const dialog = regions["bluetooth-error-dialog"];
    byId("bluetooth-error-title").textContent = unavailableTitle();
    byId("bluetooth-error-message").textContent = status.text;
    byId("bluetooth-error-technical").textContent = String(status.detail ?? "");
    const details = dialog.querySelector("details");
    if (details) details.open = false;
    if (!dialog.open) dialog.showModal?.();
  }

  function toggleTheme() {
    const toggle = regions["theme-toggle"];
    const dark = applyTheme();
    toggle.disabled = true;
    const epoch = state.pageEpoch;
    runAction(() => service.setTheme(state.viewState.selectedProfile ?? null, dark ? "light" : "dark")).finally(() => {
      if (epoch === state.pageEpoch) toggle.disabled = false;
    });
  }

  const handlers = {};
  shell.handlers = handlers;
  shell.start = start;
  return shell;
}

/** Starts the page shell on the page's own document. */
export function startShell(options) {
  return createShell(options).start();
}
