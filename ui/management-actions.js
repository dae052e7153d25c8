// What the management controls do: the editors of profiles, devices, pending weigh-ins, the
// address filter and view presets, and the flows that chain them (a manual weigh-in that needs a
// profile first, a scale registration that waits for a reading, an assignment that creates the
// profile it goes to, the restore of a deleted profile).
import { nameKey, translate } from "./format.js";
import { resolveNotification } from "./notifications-view.js";

const state = (shell) => shell.state.viewState ?? {};
const profilesOf = (shell) => (Array.isArray(state(shell).profiles) ? state(shell).profiles : []);
const selectedName = (shell) => state(shell).selectedProfile ?? null;

function findProfileByName(shell, name) {
  const key = nameKey(name);
  return profilesOf(shell).find((profile) => key !== null && nameKey(profile?.name) === key);
}

function findPending(shell, id) {
  return (state(shell).pending ?? []).find((entry) => String(entry?.id) === String(id));
}

const refuse = (message) => {
  throw new Error(message);
};

// Two digits, as the date-time field writes them.
const pad = (value) => String(value).padStart(2, "0");

/** The current local time as a date-time field writes it (seconds included). */
export function localDateTimeNow(date = new Date()) {
  return (
    `${String(date.getFullYear()).padStart(4, "0")}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}` +
    `T${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`
  );
}

/**
 * A submit that saves a new profile and then something that needs it. When the second step is
 * refused, the profile stays saved; a retry edits that profile instead of creating a namesake.
 */
function profileThen(shell, next) {
  let created = null;
  return async (values) => {
    const epoch = shell.state.pageEpoch;
    const stillThere = created && profilesOf(shell).some((profile) => profile?.uuid === created);
    const answer = await shell.service.saveProfile(stillThere ? { ...values, editUuid: created } : values);
    const profiles = Array.isArray(answer?.profiles) ? answer.profiles : profilesOf(shell);
    const saved = profiles.find((profile) => nameKey(profile?.name) === nameKey(values.name));
    if (saved?.uuid) created = saved.uuid;
    if (shell.state.pageEpoch !== epoch) return undefined;
    return next(saved ?? { name: values.name });
  };
}

function openEditProfile(shell, profile) {
  const { editors, service } = shell;
  editors.profileEditor(profile, (values) => service.saveProfile(values), false, {
    onDelete: () =>
      editors.confirmDeletion(translate("deleteProfile"), translate("confirmDeleteProfile", { 0: profile.name }), async () => {
        const epoch = shell.state.pageEpoch;
        await service.deleteProfile(profile.name);
        if (shell.state.pageEpoch === epoch) editors.closeView();
      }),
  });
}

function openNewProfile(shell) {
  shell.editors.profileEditor(null, async (values) => {
    const epoch = shell.state.pageEpoch;
    await shell.service.saveProfile(values);
    if (shell.state.pageEpoch === epoch) await shell.service.selectProfile(values.name);
  });
}

/* Manual weigh-ins */

function openManualWeighIn(shell, initial) {
  shell.editors.manualMeasurementEditor(initial, profilesOf(shell), (typed, parsed) => {
    if (parsed.fatPercent !== undefined && parsed.profileUuid === null && profilesOf(shell).length === 0) {
      // Body composition needs a profile; the weigh-in is saved once one exists.
      shell.editors.profileEditor(
        null,
        profileThen(shell, (profile) => shell.service.saveManualMeasurement({ ...parsed, profileUuid: profile.uuid ?? null })),
        false,
        { onCancel: () => openManualWeighIn(shell, typed) },
      );
      return false;
    }
    return shell.service.saveManualMeasurement(parsed);
  });
}

function manualWeighInDefaults(shell, now = new Date()) {
  const selected = findProfileByName(shell, selectedName(shell));
  return { weight: "", unit: "kg", fatPercent: "", receivedAt: localDateTimeNow(now), profileUuid: selected?.uuid ?? null };
}

/* Scales */

function openNewDevice(shell) {
  const noted = new Set((state(shell).pending ?? []).map((entry) => String(entry?.id)));
  const update = shell.editors.deviceEditor({}, (values) => shell.service.beginDevice(values));
  let lastAddress = null;
  // Set after the opening: the toggle callback of the opening clears any earlier watcher.
  shell.state.pendingWatcher = (pending) => {
    const candidates = (pending ?? []).filter((entry) => entry?.reason === "device" && !noted.has(String(entry.id)));
    const chosen = candidates.find((entry) => lastAddress !== null && entry.event?.address === lastAddress) ?? candidates[0] ?? null;
    lastAddress = chosen?.event?.address ?? null;
    update(chosen);
  };
}

function openEditDevice(shell, address) {
  const { editors, service } = shell;
  const device = (state(shell).devices ?? []).find((entry) => entry?.bluetooth?.address === address) ?? refuse("Appareil introuvable.");
  editors.deviceEditor(
    {
      address,
      device,
      onDelete: () =>
        editors.confirmDeletion(translate("deleteDevice"), translate("confirmDeleteDevice", { 0: device.name }), async () => {
          const epoch = shell.state.pageEpoch;
          await service.deleteDevice(address);
          if (shell.state.pageEpoch === epoch) editors.closeView();
        }),
    },
    (values) => service.renameDevice(values),
  );
}

/* Pending weigh-ins */

function openOneOff(shell, pending) {
  shell.editors.profileEditor(null, (values) => shell.service.confirmProfile({ id: pending.id, name: null, profile: values }), true);
}

function openCreateForReading(shell, pending) {
  const none = profilesOf(shell).length === 0;
  shell.editors.profileEditor(
    null,
    profileThen(shell, (profile) => shell.service.confirmProfile({ id: pending.id, name: profile.name })),
    false,
    none ? { onCalculateWithoutProfile: () => openOneOff(shell, pending) } : {},
  );
}

function openAssignment(shell, id) {
  const pending = findPending(shell, id) ?? refuse("Pesée en attente introuvable.");
  shell.editors.assignmentEditor(
    pending,
    profilesOf(shell),
    (choice) => shell.service.confirmProfile(choice),
    () => openCreateForReading(shell, pending),
    () => openOneOff(shell, pending),
  );
}

/* View presets */

function presetContext(shell) {
  const layout = shell.state.detailsRecord ? "details" : "measurements";
  const entry = state(shell).viewLayouts?.[layout] ?? {};
  return { layout, preset: entry.preset ?? null, modified: Boolean(entry.modified), profile: selectedName(shell) };
}

function closePicker() {
  const picker = globalThis.document?.querySelector(".view-preset-picker[open]");
  if (!picker) return;
  picker.open = false;
  picker.querySelector("summary")?.focus();
}

function presetOperation(shell, operation, value) {
  const { editors, service } = shell;
  const { layout, preset, modified, profile } = presetContext(shell);
  switch (operation) {
    case "select":
    case "reset":
      closePicker();
      return service.changeViewPreset(profile, layout, operation, { id: value ? value : null });
    case "delete":
      if (preset) editors.deleteViewEditor(preset.name, () => service.changeViewPreset(profile, layout, "delete", { id: preset.id }));
      return undefined;
    case "rename":
      if (preset) {
        editors.viewNameEditor("rename", preset.name, (name) => service.changeViewPreset(profile, layout, "rename", { id: preset.id, name }), layout);
      } else if (modified) {
        editors.viewNameEditor("create", "", (name) => service.changeViewPreset(profile, layout, "create", { name }), layout);
      }
      return undefined;
    case "save":
      editors.viewNameEditor("save", preset?.name ?? "", (name) => service.changeViewPreset(profile, layout, "save", { id: preset?.id ?? null, name }), layout);
      return undefined;
    default:
      return undefined;
  }
}

/* Notifications that lead here */

function focusPendingEntry(pendingId) {
  const strip = globalThis.document?.getElementById("pending-actions");
  const entry = [...(strip?.querySelectorAll("[data-pending-id]") ?? [])].find((element) => element.dataset.pendingId === String(pendingId));
  if (!entry) return;
  entry.scrollIntoView?.({ block: "nearest" });
  entry.querySelector("button")?.focus();
}

function openRestoreProfile(shell, notification) {
  const { editors, service } = shell;
  const record = notification.record ?? {};
  const count = Array.isArray(notification.measurements) ? notification.measurements.length : 0;
  editors.profileEditor(
    record,
    (values) => {
      editors.confirmRestoreProfile(count, async (include) => {
        const epoch = shell.state.pageEpoch;
        await service.restoreNotification(notification.id, include, values);
        if (shell.state.pageEpoch !== epoch) return;
        editors.closeView();
        shell.navigate("profiles", record.uuid);
      });
      return false;
    },
    false,
    { restore: true },
  );
}

/**
 * Opens what a notification leads to when it belongs here (a pending weigh-in, a live profile or
 * device, a deleted profile); answers false for any other, which the notifications page opens.
 */
export async function openNotificationTarget(shell, notification) {
  const resolved = resolveNotification(state(shell), notification);
  if (!resolved) return false;
  if (resolved.type === "pending" && !resolved.live) {
    const epoch = shell.state.pageEpoch;
    await shell.service.replayReceipt(resolved.id);
    if (shell.state.pageEpoch !== epoch) return true;
    shell.navigate("measurements");
    shell.render?.();
    focusPendingEntry(resolved.pendingId);
    return true;
  }
  if (resolved.type === "profile" && resolved.live) {
    openEditProfile(shell, resolved.record);
    return true;
  }
  if (resolved.type === "device" && resolved.live) {
    shell.navigate("devices", resolved.record?.uuid);
    return true;
  }
  if (resolved.type === "profile" && resolved.action === "deleted") {
    openRestoreProfile(shell, resolved);
    return true;
  }
  return false;
}

export function createManagementActions(shell) {
  // A submit that fails after its in-view editor has gone is shown like any failed action.
  if (shell.editors && !shell.editors.lostErrorHandler) shell.editors.lostErrorHandler = (error) => shell.showError(error);
  return {
    "enter-measurement": () => openManualWeighIn(shell, manualWeighInDefaults(shell)),
    "select-view-preset": (value) => presetOperation(shell, "select", value),
    "reset-view-preset": (value) => presetOperation(shell, "reset", value),
    "save-view-preset": () => presetOperation(shell, "save"),
    "rename-view-preset": () => presetOperation(shell, "rename"),
    "delete-view-preset": () => presetOperation(shell, "delete"),
    "new-profile": () => openNewProfile(shell),
    "edit-profile": (name) => openEditProfile(shell, findProfileByName(shell, name) ?? refuse("Profil introuvable.")),
    "select-profile": (name) => shell.service.selectProfile(name),
    "new-device": () => openNewDevice(shell),
    "edit-device": (address) => openEditDevice(shell, address),
    "cancel-device": () => shell.service.cancelDevice(),
    "clear-filter": () => shell.service.setAddressFilter(null),
    "filter-address": (address) => shell.service.setAddressFilter(address),
    "filter-custom": () => shell.editors.filterEditor(state(shell).addressFilter ?? null, (address) => shell.service.setAddressFilter(address)),
    "register-pending-device": (id) => {
      const pending = findPending(shell, id) ?? refuse("Pesée en attente introuvable.");
      shell.editors.deviceEditor({ address: pending.event?.address, pending }, (values) => shell.service.beginDevice(values));
    },
    "assign-profile": (id) => openAssignment(shell, id),
    discard: (id) => shell.service.discardPending(findPending(shell, id)?.id ?? id),
  };
}
