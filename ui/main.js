// Main module: starts the application once the page can reach the native side.
import { invoke, listen } from "./core.js";

const status = document.getElementById("boot-status");
const bluetooth = document.getElementById("bluetooth-status");

await listen("ble-status", (payload) => {
  bluetooth.textContent = String(payload);
});

try {
  const update = await invoke("play_update", { action: "offer" });
  status.textContent = `ready (${update.status})`;
  document.documentElement.dataset.ready = "true";
} catch (error) {
  status.textContent = String(error);
}
