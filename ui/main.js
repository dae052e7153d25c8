// Main module: starts the application once the page can reach the native side.
import { invoke, listen } from "./core.js";

const status = document.getElementById("boot-status");

async function start() {
  const update = await invoke("play_update", { action: "offer" });
  status.textContent = `ready (${update.status})`;
  document.documentElement.dataset.ready = "true";
}

await listen("uvo-ping", (payload) => {
  document.documentElement.dataset.lastEvent = JSON.stringify(payload);
});

start().catch((error) => {
  status.textContent = String(error);
});
