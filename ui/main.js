// Main module: starts the application once the page can translate and reach the native side.
import { invoke, listen } from "./core.js";
import { translateMessage } from "./i18n.js";

// Statuses that mean listening is on its way or running; every other one is shown as an error.
const normalStatuses = new Set([
  "uvo-i18n:bluetoothStarting",
  "uvo-i18n:diagnostic.startingBluetoothListening",
  "uvo-i18n:diagnostic.activeBluetoothListening",
]);

const bluetooth = document.getElementById("bluetooth-status");

function showBluetoothStatus(text) {
  bluetooth.textContent = translateMessage(text);
  bluetooth.classList.toggle("error", !normalStatuses.has(text));
}

await listen("ble-status", showBluetoothStatus);
showBluetoothStatus("uvo-i18n:bluetoothStarting");
invoke("start_bluetooth").catch((error) => showBluetoothStatus(`uvo-i18n:bluetoothUnavailable · ${error}`));
document.documentElement.dataset.ready = "true";
