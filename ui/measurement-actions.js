// Stand-in until the measurements page lands: opening and closing a weigh-in's details.
export function createMeasurementActions(shell) {
  return {
    reading(value) {
      const record = shell.state.displayedWeighIns[Number(value)];
      if (!record) return;
      if (shell.currentPage() !== "measurements") history.pushState(null, "", "#measurements");
      shell.state.detailsRecord = record;
      shell.render();
      shell.element("back-to-measurements").focus();
    },
    "back-to-measurements"() {
      shell.state.detailsRecord = null;
      shell.state.detailsReturn = null;
      shell.render();
    },
  };
}

export function installMeasurementGestures() {}
