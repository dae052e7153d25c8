// Stand-in until the management actions land: the session operations that need no editor.
export function openNotificationTarget() {
  return false;
}

export function createManagementActions(shell) {
  const profile = () => shell.state.viewState.selectedProfile ?? null;
  return {
    "select-profile": (name) => shell.service.selectProfile(name),
    discard: (id) => shell.service.discardPending(id),
    "cancel-device": () => shell.service.cancelDevice(),
    "clear-filter": () => shell.service.setAddressFilter(null),
    "filter-address": (address) => shell.service.setAddressFilter(address),
    "select-view-preset": (id) => shell.service.changeViewPreset(profile(), "measurements", "select", { id: id || null }),
  };
}
