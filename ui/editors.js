// Every form of the page: profiles, manual weigh-ins, devices, assignments, the address filter and
// view-preset names, and the confirmations. Most open inside the view with their buttons in the
// toolbar; names and confirmations open in the modal dialog. Each submit runs alone, with its
// editor's buttons disabled, and a result that arrives after a dataset switch is dropped.
import { messageOf } from "./data-reload.js";
import { buildDevice } from "./domain/session.js";
import { loadMacManufacturer, macManufacturerReady } from "./shared/mac-manufacturer.js";
import {
  actionButton,
  descriptionList,
  deviceRows,
  escapeHtml,
  formatNumber,
  formatWeight,
  nameKey,
  pageHeader,
  sortByName,
  translate,
  translateHtml,
  translateMessage,
} from "./format.js";

const VIEW_FORM = "view-editor-form";
const MODAL_FORM = "modal-editor-form";
const FIELD_CONTROLS = "input:not([type=hidden]), select";

// A decimal written with "." or ",": 72,5 / 72. / ,5 but never 7e1, -70 or "1 000".
const DECIMAL_TEXT = /^(?:\d+(?:[.,]\d*)?|[.,]\d+)$/;
const LOCAL_DATE_TIME = /^(\d{4,})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?$/;

const refuse = (message) => {
  throw new Error(message);
};

/** A trimmed decimal text as a number, or NaN. */
function parseDecimal(text) {
  const trimmed = String(text ?? "").trim();
  return DECIMAL_TEXT.test(trimmed) ? Number(trimmed.replace(",", ".")) : Number.NaN;
}

/**
 * A local date-time text of a date-time field as milliseconds, or NaN when it names no real date.
 * A time that a change to summer time skips is read as the platform reads it (02:30 becomes 03:30).
 */
export function parseLocalDateTime(text) {
  const match = LOCAL_DATE_TIME.exec(String(text ?? ""));
  if (!match) return Number.NaN;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map((part) => Number(part ?? 0));
  const fraction = Number((match[7] ?? "0").padEnd(3, "0"));
  if (hour > 23 || minute > 59 || second > 59) return Number.NaN;
  // Field by field, so that years below 100 stay themselves.
  const date = new Date(0);
  date.setFullYear(year, month - 1, day);
  date.setHours(hour, minute, second, fraction);
  // A day past the month's end rolls into the next month; a skipped hour never changes the day.
  const exact = date.getFullYear() === year && date.getMonth() === month - 1 && date.getDate() === day;
  return exact ? date.getTime() : Number.NaN;
}

const attributes = (pairs) =>
  Object.entries(pairs)
    .filter(([, value]) => value !== undefined && value !== null && value !== false)
    .map(([name, value]) => (value === true ? ` ${name}` : ` ${name}="${escapeHtml(value)}"`))
    .join("");

// One labelled field; `data-field` lets the editor hide it with its label.
function field(form, name, label, control, extra = "") {
  return `<div class="field" data-field="${escapeHtml(name)}"><label for="${form}-${escapeHtml(name)}">${escapeHtml(label)}</label>${control}${extra}</div>`;
}

function input(form, name, attrs) {
  return `<input id="${form}-${escapeHtml(name)}" name="${escapeHtml(name)}"${attributes(attrs)}>`;
}

function select(form, name, options, selected, attrs = {}) {
  const items = options
    .map(
      ([value, label]) =>
        `<option value="${escapeHtml(value)}"${String(value) === String(selected ?? "") ? " selected" : ""}>${escapeHtml(label)}</option>`,
    )
    .join("");
  return `<select id="${form}-${escapeHtml(name)}" name="${escapeHtml(name)}"${attributes(attrs)}>${items}</select>`;
}

/**
 * The page's editors over the dialog, the in-view editor and its button row. `onToggle` hears every
 * opening and closing of the in-view editor, `onDataChanged` answers true for an error that means
 * the data changed under the page, `getEpoch` gives the page epoch and `onLostError` receives the
 * failure of a submit whose in-view editor has already gone.
 */
export function createEditors(dialog, view, actions, onToggle = () => {}, onDataChanged = () => false, getEpoch = () => 0, onLostError = undefined) {
  let lostError = onLostError;
  let viewShown = false;
  let returnFocus = null;
  let dialogBusy = false;

  // While a confirmation submits, neither Escape nor a backdrop click may close it.
  dialog?.addEventListener("cancel", (event) => {
    if (dialogBusy) event.preventDefault();
  });
  // The disabled buttons lose the focus, so the key may reach the document rather than the dialog.
  dialog?.ownerDocument.addEventListener(
    "keydown",
    (event) => {
      if (dialogBusy && event.key === "Escape") event.preventDefault();
    },
    true,
  );
  dialog?.addEventListener("close", () => {
    if (!dialogBusy && !dialog.open) dialog.replaceChildren();
  });

  function closeDialog() {
    if (dialog?.open) dialog.close();
    dialog?.replaceChildren();
  }

  function closeView() {
    if (!viewShown) return;
    viewShown = false;
    view.hidden = true;
    view.replaceChildren();
    actions.hidden = true;
    actions.replaceChildren();
    onToggle(false);
    const target = returnFocus;
    returnFocus = null;
    // The toggle callback may have placed the focus itself; only an orphaned focus goes back.
    const active = globalThis.document?.activeElement;
    if (target?.isConnected && (!active || active === globalThis.document.body)) target.focus();
  }

  function reset() {
    dialogBusy = false;
    closeDialog();
    viewShown = false;
    returnFocus = null;
    view.hidden = true;
    view.replaceChildren();
    actions.hidden = true;
    actions.replaceChildren();
  }

  function focusFirst(container, heading) {
    const first = [...container.querySelectorAll(FIELD_CONTROLS)].find(
      (control) => !control.readOnly && !control.disabled && !control.closest("[hidden]"),
    );
    if (first) {
      first.focus();
      return first;
    }
    heading.setAttribute("tabindex", "-1");
    heading.focus();
    return heading;
  }

  /**
   * Opens one editor. `submit` receives the form's values as strings (the pressed button's name and
   * value among them); answering false keeps the editor open.
   */
  function openEditor({
    title,
    fields,
    submit,
    submitLabel = translate("save"),
    modal = false,
    extraActions = "",
    secondaryActions = "",
    deleteAction = "",
    choices = [],
    subtitle,
    hidePending = false,
    onCancel,
    handlers = {},
    focus = "field",
  }) {
    const epoch = getEpoch();
    const formId = modal ? MODAL_FORM : VIEW_FORM;
    const buttons = [
      extraActions,
      `<button class="button" type="button" data-action="close-editor">${translateHtml("cancel")}</button>`,
      secondaryActions,
      deleteAction,
      submitLabel === null ? "" : `<button class="button primary" type="submit" form="${formId}">${escapeHtml(submitLabel)}</button>`,
      ...choices.map(
        (choice) =>
          `<button class="button${choice.primary ? " primary" : ""}" type="submit" form="${formId}" name="include" value="${escapeHtml(choice.value)}">${escapeHtml(choice.label)}</button>`,
      ),
    ].join("");
    const formHtml =
      `<form id="${formId}" class="editor-form${modal ? "" : " panel"}"${hidePending ? " data-hide-pending-weigh-ins" : ""}>` +
      `${fields}<p class="notice error" role="alert" hidden></p></form>`;

    let container;
    let buttonRow;
    let heading;
    if (modal) {
      dialog.innerHTML = `<h2 id="dialog-title">${escapeHtml(title)}</h2>${formHtml}<div class="actions">${buttons}</div>`;
      dialog.setAttribute("aria-labelledby", "dialog-title");
      container = dialog;
      buttonRow = dialog.querySelector(".actions");
      heading = dialog.querySelector("h2");
      if (!dialog.open) dialog.showModal();
    } else {
      if (!viewShown) returnFocus = globalThis.document?.activeElement ?? null;
      view.innerHTML = pageHeader(title, subtitle) + formHtml;
      actions.innerHTML = buttons;
      view.hidden = false;
      actions.hidden = false;
      viewShown = true;
      container = view;
      buttonRow = actions;
      heading = view.querySelector("h1");
    }
    const form = container.querySelector("form");
    const errorLine = form.querySelector(".notice.error");
    const allButtons = () => [...container.querySelectorAll("button"), ...(modal ? [] : buttonRow.querySelectorAll("button"))];
    let running = false;

    buttonRow.querySelector('[data-action="close-editor"]').addEventListener("click", () => {
      if (onCancel) onCancel();
      else if (modal) closeDialog();
      else closeView();
    });
    for (const [action, handler] of Object.entries(handlers)) {
      for (const button of buttonRow.querySelectorAll(`[data-action="${action}"]`)) button.addEventListener("click", () => handler());
    }

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      if (running || getEpoch() !== epoch) return;
      const values = {};
      const PageFormData = form.ownerDocument.defaultView?.FormData ?? FormData;
      for (const [name, value] of new PageFormData(form)) values[name] = String(value);
      const pressed = event.submitter;
      if (pressed?.name) values[pressed.name] = pressed.value;
      running = true;
      if (modal) dialogBusy = true;
      const document = form.ownerDocument;
      const focused = document.activeElement;
      for (const button of allButtons()) button.disabled = true;
      errorLine.hidden = true;
      errorLine.textContent = "";
      try {
        const result = await submit(values);
        if (getEpoch() === epoch && result !== false && form.isConnected) {
          if (modal) {
            dialogBusy = false;
            closeDialog();
          } else closeView();
        }
      } catch (error) {
        if (getEpoch() !== epoch) return;
        if (form.isConnected && (!modal || dialog.open)) {
          errorLine.textContent = onDataChanged(error) ? translate("saveInterruptedByDataChange") : translateMessage(messageOf(error));
          errorLine.hidden = false;
        } else if (lostError) {
          // The editor was closed meanwhile (Escape, navigation, a browser that forced the dialog
          // shut): the failure must not vanish.
          lostError(error);
        }
      } finally {
        for (const button of allButtons()) button.disabled = false;
        // A disabled button drops the focus; a keyboard user gets it back where they pressed.
        if (focused?.isConnected && (!document.activeElement || document.activeElement === document.body)) focused.focus();
        if (modal) dialogBusy = false;
        running = false;
      }
    });

    if (!modal) onToggle(true);
    if (focus === "cancel") buttonRow.querySelector('[data-action="close-editor"]').focus();
    else {
      const first = focusFirst(form, heading);
      if (focus === "select" && typeof first.select === "function") first.select();
    }
    return form;
  }

  /* Profiles */

  function profileEditor(profile, submit, oneOff = false, options = {}) {
    const restore = Boolean(options.restore);
    const editing = Boolean(profile) && !restore && !oneOff;
    const f = VIEW_FORM;
    const title = restore
      ? translate("restoreProfile")
      : oneOff
        ? translate("calculateWithoutSavedProfile")
        : profile
          ? translate("editProfile")
          : translate("createAProfile");
    const ageType = typeof profile?.age === "number" && !profile?.birthDate ? "age" : "birthDate";
    const fields = [
      oneOff ? "" : field(f, "name", translate("name"), input(f, "name", { type: "text", required: true, maxlength: 64, autocomplete: "off", value: profile?.name ?? "" })),
      field(
        f,
        "sex",
        translate("sexForCalculations"),
        select(f, "sex", [["", translate("choose")], ["H", translate("male")], ["F", translate("female")]], profile?.sex, { required: true }),
      ),
      field(f, "ageType", translate("ageUsedByFormulas"), select(f, "ageType", [["birthDate", translate("dateOfBirth")], ["age", translate("fixedAge")]], ageType)),
      field(f, "birthDate", translate("dateOfBirth"), input(f, "birthDate", { type: "date", value: profile?.birthDate ?? "" })),
      field(f, "age", translate("ageYears"), input(f, "age", { type: "number", min: 0, max: 120, step: 1, value: profile?.age ?? "" })),
      field(
        f,
        "heightCm",
        translate("heightCm"),
        input(f, "heightCm", { type: "number", min: 100, max: 250, step: "any", inputmode: "decimal", required: true, value: profile?.heightCm ?? "" }),
      ),
    ].join("");

    const handlers = {};
    let secondaryActions = "";
    let deleteAction = "";
    if (options.onCalculateWithoutProfile) {
      secondaryActions = actionButton(translate("calculateWithoutProfile"), "calculate-one-off");
      handlers["calculate-one-off"] = options.onCalculateWithoutProfile;
    }
    if (editing && options.onDelete) {
      deleteAction = actionButton(translate("delete"), "delete-profile");
      handlers["delete-profile"] = options.onDelete;
    }

    const form = openEditor({
      title,
      subtitle: restore ? translate("thisProfileHasBeenDeleted") : undefined,
      fields,
      submitLabel: restore ? translate("restore") : translate("save"),
      secondaryActions,
      deleteAction,
      handlers,
      hidePending: !profile && !restore && !oneOff,
      onCancel: options.onCancel,
      submit(values) {
        const result = {};
        if (!oneOff) result.name = String(values.name ?? "").trim().normalize("NFC");
        result.sex = values.sex;
        result.heightCm = Number(values.heightCm);
        if (editing && profile.uuid) result.editUuid = profile.uuid;
        if (values.ageType === "age") result.age = Number(values.age);
        else result.birthDate = values.birthDate;
        return submit(result);
      },
    });

    const chooser = form.elements.namedItem("ageType");
    const applyAgeType = () => {
      for (const name of ["birthDate", "age"]) {
        const chosen = chooser.value === name;
        const control = form.elements.namedItem(name);
        control.closest(".field").hidden = !chosen;
        control.disabled = !chosen;
        control.required = chosen;
      }
    };
    chooser.addEventListener("change", applyAgeType);
    applyAgeType();
    return form;
  }

  /* Manual weigh-ins */

  function manualMeasurementEditor(initial, profiles, submit) {
    const f = VIEW_FORM;
    const start = initial ?? {};
    const choosing = (start.profileUuid === null || start.profileUuid === undefined) && (profiles?.length ?? 0) > 0;
    const decimal = (name, label, attrs) => field(f, name, label, input(f, name, { type: "text", inputmode: "decimal", maxlength: 20, autocomplete: "off", ...attrs }));
    const fields = [
      decimal("weight", translate("weight"), { required: true, value: start.weight ?? "" }),
      field(f, "unit", translate("unit"), select(f, "unit", [["kg", "kg"], ["lb", "lb"]], start.unit ?? "kg")),
      decimal("fatPercent", translate("fatPercentOptional"), { value: start.fatPercent ?? "" }),
      field(f, "receivedAt", translate("weighInDateTime"), input(f, "receivedAt", { type: "datetime-local", step: 1, required: true, value: start.receivedAt ?? "" })),
      choosing
        ? field(
            f,
            "profileUuid",
            translate("activeProfile"),
            select(f, "profileUuid", [["", translate("withoutProfile")], ...sortByName(profiles).map((profile) => [profile.uuid, profile.name])], ""),
          )
        : "",
    ].join("");

    return openEditor({
      title: translate("manualWeighIn"),
      fields,
      submit(values) {
        const merged = { ...start, weight: values.weight, unit: values.unit, fatPercent: values.fatPercent, receivedAt: values.receivedAt };
        merged.profileUuid = choosing ? values.profileUuid || null : (start.profileUuid ?? null);

        const weight = parseDecimal(merged.weight);
        if (!(weight > 0)) refuse("uvo-i18n:manualWeightInvalid");
        const fatText = String(merged.fatPercent ?? "").trim();
        let fatPercent;
        if (fatText !== "") {
          fatPercent = parseDecimal(fatText);
          if (!(fatPercent > 0 && fatPercent < 100)) refuse("uvo-i18n:manualFatInvalid");
        }
        const instant = parseLocalDateTime(merged.receivedAt);
        if (Number.isNaN(instant)) refuse("uvo-i18n:manualDateInvalid");
        if (fatPercent !== undefined && merged.profileUuid === null && (profiles?.length ?? 0) > 0) refuse("uvo-i18n:manualProfileRequired");

        const parsed = { weight, unit: merged.unit === "lb" ? "lb" : "kg", receivedAt: new Date(instant).toISOString(), profileUuid: merged.profileUuid };
        if (fatPercent !== undefined) parsed.fatPercent = fatPercent;
        return submit(merged, parsed);
      },
    });
  }

  /* Devices */

  function deviceEditor({ address, device, pending, onDelete } = {}, submit) {
    const f = VIEW_FORM;
    const initialInstructions = device ? "" : translate("stepOnScale");
    const fields = [
      device ? "" : `<p class="muted device-instructions">${escapeHtml(initialInstructions)}</p>`,
      field(f, "name", translate("deviceName"), input(f, "name", { type: "text", required: true, maxlength: 64, autocomplete: "off", value: device?.name ?? "" })),
      '<div class="device-details" hidden></div>',
    ].join("");
    let knownAddress = address ?? device?.bluetooth?.address;
    let reading = null;
    const submitLabel = () => (device || reading ? translate("save") : translate("startCapturing"));

    const form = openEditor({
      title: device ? translate("editDevice") : translate("addADevice"),
      fields,
      submitLabel: submitLabel(),
      deleteAction: onDelete ? actionButton(translate("delete"), "delete-device") : "",
      handlers: onDelete ? { "delete-device": onDelete } : {},
      hidePending: !device,
      submit(values) {
        const request = { name: String(values.name ?? "").trim() };
        if (knownAddress) request.address = knownAddress;
        return submit(request);
      },
    });
    const submitButton = actions.querySelector(`button[type="submit"][form="${VIEW_FORM}"]`);

    let shown;
    function update(entry = null) {
      if (!form.isConnected || (shown !== undefined && entry === shown)) return;
      shown = entry;
      reading = entry?.event ?? null;
      knownAddress = reading?.address ?? device?.bluetooth?.address ?? address;
      let rows = [];
      if (device) rows = deviceRows(device);
      else if (reading) {
        if (!macManufacturerReady(reading.address)) {
          // Shown again once the part of the prefix table that names the address's owner is in.
          loadMacManufacturer(reading.address).then(() => {
            if (shown !== entry) return;
            shown = undefined;
            update(entry);
          });
        }
        try {
          // The rows never show the name; the builder only needs one it accepts.
          rows = deviceRows(buildDevice("Scale", reading, entry.bluetoothMetadata));
        } catch {
          rows = [];
        }
      }
      const details = form.querySelector(".device-details");
      details.innerHTML = rows.length ? descriptionList(rows) : "";
      details.hidden = rows.length === 0;
      const instructions = form.querySelector(".device-instructions");
      if (instructions) instructions.textContent = reading ? translate("scaleFrameReceived") : initialInstructions;
      if (submitButton) submitButton.textContent = submitLabel();
    }
    update(pending ?? null);
    return update;
  }

  /* Pending weigh-ins */

  function assignmentEditor(pending, profiles, choose, create, calculate) {
    if (!profiles?.length) {
      create();
      return undefined;
    }
    const sorted = sortByName(profiles);
    const firstWord = (name) => String(name ?? "").trim().split(/\s+/)[0] ?? "";
    const counts = new Map();
    for (const profile of sorted) {
      const key = nameKey(firstWord(profile.name));
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
    // First words alone would make "Morning runner" and "Morning walker" one button twice.
    const shownName = (name) => (counts.get(nameKey(firstWord(name))) > 1 ? name : firstWord(name));
    const items = sorted
      .map((profile) => {
        const name = escapeHtml(profile.name);
        const label = escapeHtml(`${translate("select")} ${profile.name}`);
        // "Select" comes first in the text so the spoken name holds the visible words in order;
        // the stylesheet shows the name first.
        return (
          `<li><button class="button assignment-profile" type="submit" name="name" value="${name}" title="${name}" aria-label="${label}">` +
          `<span class="assignment-select">${translateHtml("select")}</span> <span class="assignment-name">${escapeHtml(shownName(profile.name))}</span></button></li>`
        );
      })
      .join("");
    const fields =
      `<p>${translateHtml("weighInFrom")} <strong>${escapeHtml(formatWeight(pending?.event))}</strong>.</p>` +
      `<ul class="assignment-profiles list" aria-label="${translateHtml("profiles")}">${items}</ul>`;
    return openEditor({
      title: translate("assignWeighIn"),
      fields,
      submitLabel: null,
      extraActions: actionButton(translate("createAProfile"), "create-for-reading") + actionButton(translate("calculateWithoutProfile"), "calculate-one-off", undefined, true),
      handlers: { "create-for-reading": create, "calculate-one-off": calculate },
      hidePending: true,
      submit: (values) => choose({ id: pending.id, name: values.name }),
    });
  }

  /* The address filter and view presets */

  function filterEditor(current, submit) {
    const f = VIEW_FORM;
    return openEditor({
      title: translate("filterByBluetoothAddress"),
      fields: field(
        f,
        "address",
        translate("bluetoothAddress"),
        input(f, "address", { type: "text", required: true, maxlength: 36, placeholder: "AA:BB:CC:DD:EE:FF", autocomplete: "off", spellcheck: "false", value: current ?? "" }),
      ),
      submitLabel: translate("applyFilter"),
      submit: (values) => submit(values.address),
    });
  }

  /** `layout` names the view whose default name is reserved in the interface language too; none reserves both. */
  function viewNameEditor(mode, name, submit, layout) {
    const f = MODAL_FORM;
    const title = mode === "create" ? translate("createViewPreset") : mode === "rename" ? translate("renameViewPreset") : translate("saveViewPreset");
    const reserved = (layout === "details" ? ["weighInDetails"] : layout === "measurements" ? ["weighIns"] : ["weighIns", "weighInDetails"]).map(translate);
    const comparable = (text) => String(text ?? "").trim().normalize("NFC").toLowerCase();
    // The default view's name is reserved: without a name it shows as the hint, never as the value.
    const placeholder = name ? undefined : reserved[0];
    return openEditor({
      title,
      modal: true,
      focus: "select",
      fields: field(f, "name", translate("name"), input(f, "name", { type: "text", required: true, maxlength: 64, autocomplete: "off", placeholder, value: name ?? "" })),
      submitLabel: mode === "rename" ? translate("rename") : translate("savePreset"),
      submit(values) {
        if (reserved.some((text) => comparable(text) === comparable(values.name))) refuse("Ce nom est réservé à la vue par défaut.");
        return submit(values.name);
      },
    });
  }

  /* Confirmations */

  function confirmDeletion(title, text, submit) {
    return openEditor({ title, modal: true, focus: "cancel", fields: `<p>${escapeHtml(text)}</p>`, submitLabel: translate("delete"), submit: () => submit() });
  }

  function deleteViewEditor(name, submit) {
    return confirmDeletion(translate("deleteViewPreset"), translate("confirmDeletePreset", { 0: name }), submit);
  }

  function confirmRestoreProfile(count, submit) {
    return openEditor({
      title: translate("restoreProfile"),
      modal: true,
      focus: "cancel",
      fields: `<p>${translateHtml("restoreProfileWeighIns", { 0: formatNumber(count, 0) })}</p>`,
      submitLabel: null,
      choices: [
        { label: translate("no"), value: "no" },
        { label: translate("yes"), value: "yes", primary: true },
      ],
      submit: (values) => submit(values.include === "yes"),
    });
  }

  return {
    openEditor,
    profileEditor,
    manualMeasurementEditor,
    deviceEditor,
    assignmentEditor,
    filterEditor,
    viewNameEditor,
    deleteViewEditor,
    confirmDeletion,
    confirmRestoreProfile,
    closeView,
    reset,
    /** Whether the in-view editor is open. */
    get viewOpen() {
      return viewShown;
    },
    /** Where the failure of a submit goes once its in-view editor has gone. */
    get lostErrorHandler() {
      return lostError;
    },
    set lostErrorHandler(handler) {
      lostError = handler;
    },
  };
}
