import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { installDom, settle, type } from "./support/dom.js";
import { compositionLine, memoryStorage, metaLine, SCALE_ADDRESS } from "./domain/support.js";
import { englishAtParisTime } from "./support/paris-time.js";

englishAtParisTime();

const { createEditors, parseLocalDateTime } = await import("../../ui/editors.js");
const { createSession } = await import("../../ui/domain/session.js");
const { createManagementActions, localDateTimeNow, openNotificationTarget } = await import("../../ui/management-actions.js");
const { renderPendingActions } = await import("../../ui/management-view.js");

let window;
let document;
let shell;
let actions;
let storage;

// The parts of the page shell the actions use, over a real session.
async function makeShell(initial = null) {
  storage = memoryStorage(initial);
  const session = createSession({ storage });
  const made = { state: { viewState: {}, pageEpoch: 0, detailsRecord: null, pendingWatcher: null }, navigations: [], errors: [] };
  session.subscribe((state) => {
    made.state.viewState = state;
    document.getElementById("pending-actions").innerHTML = renderPendingActions(state);
    made.state.pendingWatcher?.(state.pending);
  });
  made.service = session;
  made.editors = createEditors(
    document.getElementById("editor"),
    document.getElementById("editor-view"),
    document.getElementById("editor-actions"),
    () => {
      made.state.pendingWatcher = null;
    },
    () => false,
    () => made.state.pageEpoch,
    (error) => made.errors.push(error),
  );
  made.navigate = (page, uuid) => made.navigations.push([page, uuid]);
  made.render = () => {};
  made.state.viewState = await session.load();
  return made;
}

beforeEach(async () => {
  window = installDom();
  document = window.document;
  shell = await makeShell();
  actions = createManagementActions(shell);
});

const view = () => document.getElementById("editor-view");
const title = () => view().querySelector("h1")?.textContent;
const viewField = (name) => document.getElementById("view-editor-form").elements.namedItem(name);
const modalField = (name) => document.getElementById("modal-editor-form").elements.namedItem(name);
const viewError = () => {
  const line = view().querySelector(".notice.error");
  return !line || line.hidden ? null : line.textContent;
};
const fill = (values, get = viewField) => {
  for (const [name, value] of Object.entries(values)) type(get(name), value);
};
async function submitView() {
  document.querySelector('#editor-actions button[type="submit"]').click();
  await settle(2);
}
async function submitDialog(value) {
  const selector = value === undefined ? 'button[type="submit"]' : `button[value="${value}"]`;
  document.getElementById("editor").querySelector(selector).click();
  await settle(2);
}
const clickEditorAction = async (action) => {
  document.querySelector(`#editor-actions [data-action="${action}"]`).click();
  await settle();
};
const profileValues = { name: "Anne", sex: "F", ageType: "birthDate", birthDate: "1990-01-01", heightCm: "165" };

async function receiveWeighIn() {
  await shell.service.ingest(metaLine(), Date.now());
  return shell.service.ingest(compositionLine({ kg: 72.5, impedance: 500 }), Date.now());
}

describe("manual weigh-in", () => {
  test("opens with the current local time and the selected profile", async () => {
    await shell.service.saveProfile({ name: "Anne", sex: "F", age: 30, heightCm: 165 });
    await actions["enter-measurement"]();
    assert.equal(title(), "Enter a weigh-in");
    assert.ok(Math.abs(parseLocalDateTime(viewField("receivedAt").value) - Date.now()) < 60_000);
    assert.equal(viewField("profileUuid"), null, "the selected profile is the initial one");
    assert.equal(localDateTimeNow(new Date(2024, 2, 5, 7, 8, 9)), "2024-03-05T07:08:09");
  });

  test("with a fat percentage and no profile at all it leads through the profile editor, whose Cancel brings the typed values back", async () => {
    await actions["enter-measurement"]();
    fill({ weight: "80,4", fatPercent: "21", receivedAt: "2024-03-05T07:08:09" });
    await submitView();
    assert.equal(title(), "Create a profile");
    await clickEditorAction("close-editor");
    assert.equal(title(), "Enter a weigh-in");
    assert.equal(viewField("weight").value, "80,4");
    assert.equal(viewField("fatPercent").value, "21");
    assert.match(viewField("receivedAt").value, /^2024-03-05T07:08:09/);
    assert.equal(shell.state.viewState.measurements.length, 0);
  });

  test("a retry after the weigh-in was refused edits the profile the first try created, then saves the weigh-in", async () => {
    await actions["enter-measurement"]();
    fill({ weight: "80", fatPercent: "21", receivedAt: "2024-03-05T07:08:09" });
    await submitView();
    fill({ ...profileValues, birthDate: "2025-01-01" });
    await submitView();
    assert.equal(viewError(), "The weigh-in date is before the profile’s date of birth.");
    assert.equal(shell.state.viewState.profiles.length, 1, "the profile itself was saved");

    fill({ birthDate: "1990-01-01" });
    await submitView();
    assert.equal(viewError(), null);
    assert.equal(view().hidden, true);
    const { profiles, measurements } = shell.state.viewState;
    assert.equal(profiles.length, 1);
    assert.equal(profiles[0].birthDate, "1990-01-01");
    assert.equal(measurements.length, 1);
    assert.equal(measurements[0].profile.uuid, profiles[0].uuid);
    assert.equal(measurements[0].measures.weight, 80);
  });
});

describe("pending weigh-ins", () => {
  test("register the scale, then assign the weigh-in to a profile created for it", async () => {
    const first = await receiveWeighIn();
    const [entry] = first.pending;
    assert.equal(entry.reason, "device");
    await actions["register-pending-device"](entry.id);
    assert.equal(title(), "Add a device");
    assert.match(view().querySelector(".device-details").textContent, /A4:C1:38:12:AB:34/);
    fill({ name: "Bathroom" });
    await submitView();
    const waiting = shell.state.viewState.pending;
    assert.equal(shell.state.viewState.devices[0].name, "Bathroom");
    assert.equal(waiting[0].reason, "profile");

    await actions["assign-profile"](waiting[0].id);
    assert.equal(title(), "Create a profile", "no profile yet: straight to the profile editor");
    assert.ok(document.querySelector('#editor-actions [data-action="calculate-one-off"]'));
    fill(profileValues);
    await submitView();
    const state = shell.state.viewState;
    assert.deepEqual(state.pending, []);
    assert.equal(state.measurements.length, 1);
    assert.equal(state.measurements[0].profile.name, "Anne");
  });

  test("a retry after the assignment was refused edits the profile just created", async () => {
    await receiveWeighIn();
    await shell.service.beginDevice({ name: "Bathroom", address: SCALE_ADDRESS });
    await shell.service.saveProfile({ name: "Zed", sex: "H", age: 50, heightCm: 190 });
    const [entry] = shell.state.viewState.pending;
    let refusals = 1;
    const confirm = shell.service.confirmProfile;
    shell.service = {
      ...shell.service,
      confirmProfile: (choice) => (refusals-- > 0 ? Promise.reject(new Error("Pesée en attente introuvable.")) : confirm(choice)),
    };
    await actions["assign-profile"](entry.id);
    assert.equal(title(), "Assign weigh-in");
    await clickEditorAction("create-for-reading");
    fill(profileValues);
    await submitView();
    assert.equal(viewError(), "Pending weigh-in not found.");
    await submitView();
    assert.equal(viewError(), null);
    assert.deepEqual(
      shell.state.viewState.profiles.map((profile) => profile.name).sort(),
      ["Anne", "Zed"],
    );
    assert.equal(shell.state.viewState.measurements[0].profile.name, "Anne");
  });

  test("choosing a listed profile or calculating without one", async () => {
    await receiveWeighIn();
    await shell.service.beginDevice({ name: "Bathroom", address: SCALE_ADDRESS });
    await shell.service.saveProfile({ name: "Morning runner", sex: "H", age: 50, heightCm: 190 });
    await actions["assign-profile"](shell.state.viewState.pending[0].id);
    view().querySelector("button.assignment-profile").click();
    await settle(2);
    assert.equal(shell.state.viewState.measurements[0].profile.name, "Morning runner");
  });

  test("the registration watcher offers only readings that arrived after the editor opened", async () => {
    await receiveWeighIn();
    await actions["new-device"]();
    assert.equal(document.querySelector('#editor-actions button[type="submit"]').textContent, "Start capturing");
    shell.state.pendingWatcher(shell.state.viewState.pending);
    assert.equal(view().querySelector(".device-details").hidden, true, "the reading noted at the opening is not a candidate");

    await shell.service.ingest(compositionLine({ address: "112233445566", kg: 60, impedance: 400 }), Date.now());
    assert.equal(document.querySelector('#editor-actions button[type="submit"]').textContent, "Save");
    assert.match(view().querySelector(".device-details").textContent, /11:22:33:44:55:66/);
    fill({ name: "Attic" });
    await submitView();
    assert.deepEqual(
      shell.state.viewState.devices.map((device) => [device.name, device.bluetooth.address]),
      [["Attic", "11:22:33:44:55:66"]],
    );
    assert.equal(shell.state.pendingWatcher, null, "closing the editor clears the watcher");
  });
});

describe("view presets", () => {
  test("save, rename, select, reset and delete through their editors", async () => {
    await shell.service.setColumnPreference(null, "waterPercent", "columns", true);
    assert.equal(shell.state.viewState.viewLayouts.measurements.modified, true);

    await actions["save-view-preset"]();
    assert.deepEqual([modalField("name").value, modalField("name").placeholder], ["", "Weigh-ins"], "the reserved default name is only the hint");
    fill({ name: "Mornings" }, modalField);
    await submitDialog();
    let entry = shell.state.viewState.viewLayouts.measurements;
    assert.equal(entry.preset.name, "Mornings");

    await actions["rename-view-preset"]();
    assert.equal(modalField("name").value, "Mornings");
    fill({ name: "Evenings" }, modalField);
    await submitDialog();
    entry = shell.state.viewState.viewLayouts.measurements;
    assert.deepEqual(entry.presets.map((preset) => preset.name), ["Evenings"]);

    await actions["select-view-preset"]("");
    assert.equal(shell.state.viewState.viewLayouts.measurements.preset, undefined);
    await actions["select-view-preset"](entry.preset.id);
    await shell.service.setColumnPreference(null, "bmi", "columns", false);
    await actions["save-view-preset"]();
    assert.equal(modalField("name").value, "Evenings");
    await submitDialog();
    assert.equal(document.getElementById("editor").open, false, "the preset's own name saves at once");
    assert.equal(shell.state.viewState.viewLayouts.measurements.modified, false);
    await shell.service.setColumnPreference(null, "bmi", "columns", true);
    await actions["reset-view-preset"](entry.preset.id);
    assert.equal(shell.state.viewState.viewLayouts.measurements.modified, false);

    await actions["delete-view-preset"]();
    assert.match(document.querySelector("#editor p").textContent, /Delete “Evenings” for all profiles\?/);
    await submitDialog();
    assert.deepEqual(shell.state.viewState.viewLayouts.measurements.presets, []);
  });

  test("rename without a preset creates one only when the layout changed", async () => {
    await actions["rename-view-preset"]();
    assert.equal(document.getElementById("editor").open, false);
    await shell.service.setColumnPreference(null, "waterPercent", "columns", true);
    await actions["rename-view-preset"]();
    assert.equal(document.querySelector("#editor h2").textContent, "Create a view preset");
    assert.equal(modalField("name").value, "");
  });
});

describe("opening notifications and the profile icon", () => {
  test("a pending receipt is replayed and its strip entry focused", async () => {
    await receiveWeighIn();
    const receipt = shell.state.viewState.notifications.find((entry) => entry.type === "pending");
    await shell.service.discardPending(receipt.pendingId);
    assert.equal(await openNotificationTarget(shell, receipt), true);
    assert.equal(shell.state.viewState.pending.length, 1);
    assert.deepEqual(shell.navigations, [["measurements", undefined]]);
    assert.equal(document.activeElement.closest("[data-pending-id]").dataset.pendingId, receipt.pendingId);
  });

  test("a deleted profile opens the restore editor, whose submit asks about its weigh-ins", async () => {
    await shell.service.saveProfile({ name: "Anne", sex: "F", age: 30, heightCm: 165 });
    await shell.service.saveManualMeasurement({ weight: 70, unit: "kg", receivedAt: "2024-03-05T07:08:09.000Z" });
    await shell.service.deleteProfile("Anne");
    const deletion = shell.state.viewState.notifications.find((entry) => entry.type === "profile" && entry.action === "deleted");
    assert.equal(await openNotificationTarget(shell, deletion), true);
    assert.equal(title(), "Restore profile");
    assert.equal(viewField("name").value, "Anne");
    fill({ name: "Anne B" });
    await submitView();
    assert.equal(view().hidden, false, "the question keeps the editor open");
    assert.match(document.querySelector("#editor p").textContent, /\(1\)\?/);
    await submitDialog("yes");
    const { profiles, measurements } = shell.state.viewState;
    assert.deepEqual(profiles.map((profile) => profile.name), ["Anne B"]);
    assert.equal(measurements.length, 1);
    assert.equal(view().hidden, true);
    assert.deepEqual(shell.navigations.at(-1), ["profiles", deletion.record.uuid]);
  });

  test("live profiles and devices open their editor or article; anything else is the notifications page's", async () => {
    await receiveWeighIn();
    await shell.service.beginDevice({ name: "Bathroom", address: SCALE_ADDRESS });
    await shell.service.saveProfile({ name: "Anne", sex: "F", age: 30, heightCm: 165 });
    const { notifications, devices, profiles } = shell.state.viewState;
    const saved = (type) => notifications.find((entry) => entry.type === type && entry.action === "saved");
    assert.equal(await openNotificationTarget(shell, saved("profile")), true);
    assert.equal(title(), "Edit profile");
    assert.equal(viewField("name").value, profiles[0].name);
    assert.equal(await openNotificationTarget(shell, saved("device")), true);
    assert.deepEqual(shell.navigations.at(-1), ["devices", devices[0].uuid]);
    await shell.service.deleteDevice(SCALE_ADDRESS);
    const deletion = shell.state.viewState.notifications.find((entry) => entry.type === "device" && entry.action === "deleted");
    assert.equal(await openNotificationTarget(shell, deletion), false, "a deleted device opens on the notifications page");
  });

  test("deleting a profile from its editor asks first, then closes the editor", async () => {
    await shell.service.saveProfile({ name: "Anne", sex: "F", age: 30, heightCm: 165 });
    await actions["edit-profile"]("anne");
    await clickEditorAction("delete-profile");
    assert.match(document.querySelector("#editor p").textContent, /Delete the profile “Anne”\?/);
    await submitDialog();
    assert.deepEqual(shell.state.viewState.profiles, []);
    assert.equal(view().hidden, true);
  });
});

describe("failures after the editor has gone", () => {
  test("a submit refused after Escape closed its editor reaches the shell's error display", async () => {
    const shown = [];
    shell.editors = createEditors(
      document.getElementById("editor"),
      document.getElementById("editor-view"),
      document.getElementById("editor-actions"),
      () => {},
      () => false,
      () => 0,
    );
    shell.showError = (error) => shown.push(error.message);
    actions = createManagementActions(shell);
    await actions["filter-custom"]();
    fill({ address: "not an address" });
    document.querySelector('#editor-actions button[type="submit"]').click();
    shell.editors.closeView();
    await settle(2);
    assert.deepEqual(shown, ["Identifiant Bluetooth invalide."]);
  });
});
