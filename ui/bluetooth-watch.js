// Stand-in until the Bluetooth monitor lands: the page's frame and a log that keeps nothing.
import { escapeHtml, pageHeader, translate } from "./format.js";

export function renderBluetoothMonitor() {
  return { header: pageHeader(translate("bluetoothMonitor")), content: `<div id="bluetooth-log" class="panel"></div>` };
}

export function formatMonitorLine(line) {
  return { text: String(line?.text ?? "") };
}

export function createBluetoothLog() {
  return {
    reset() {},
    attach() {},
    receive() {},
  };
}

export { escapeHtml };
