import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { openEvents, repoRoot, startDevserver, tempDir } from "./support.js";

const starting = "uvo-i18n:diagnostic.startingBluetoothListening";
const active = "uvo-i18n:diagnostic.activeBluetoothListening";
// What the native side emits for the weighing script, line for line.
const weighingFrames = JSON.parse(readFileSync(join(repoRoot, "tests/fixtures/ble_weighing.frames.json"), "utf8"));
const count = (events, name) => events.filter((e) => e.event === name).length;

describe("Bluetooth events through the devserver", () => {
  test("a replayed weighing arrives as frame lines and statuses after start_bluetooth", async () => {
    const server = await startDevserver({ env: { UVO_BLE_REPLAY: join(repoRoot, "tests/fixtures/ble_weighing.jsonl") } });
    const events = await openEvents(server);
    try {
      assert.deepEqual(await server.call("start_bluetooth"), { ok: null });
      await events.until((list) => count(list, "ble-frame") === weighingFrames.length);
      assert.deepEqual(events.of("ble-frame"), weighingFrames);
      assert.deepEqual(events.of("ble-status"), [starting, active]);

      // Asking again repeats the current status and starts nothing new.
      assert.deepEqual(await server.call("start_bluetooth"), { ok: null });
      await events.until((list) => count(list, "ble-status") === 3);
      assert.deepEqual(events.of("ble-status"), [starting, active, active]);
    } finally {
      events.close();
      await server.stop();
    }
  });

  test("without a Bluetooth service listening reports no adapter, again every 4 s", async () => {
    const home = tempDir();
    const server = await startDevserver({
      env: { UVO_BLE_REPLAY: "", DBUS_SYSTEM_BUS_ADDRESS: `unix:path=${join(home.dir, "no-bus")}` },
    });
    const events = await openEvents(server);
    try {
      assert.deepEqual(await server.call("start_bluetooth"), { ok: null });
      await events.until((list) => count(list, "ble-status") === 4);
      const unavailable = "uvo-i18n:bluetoothUnavailable · uvo-i18n:bluetoothNoAdapter";
      assert.deepEqual(events.of("ble-status"), [starting, unavailable, starting, unavailable]);
      const gap = events.events[2].at - events.events[1].at;
      assert.ok(gap >= 3_500 && gap < 8_000, `restarted after ${gap} ms`);
      assert.equal(server.stderr(), "");
    } finally {
      events.close();
      await server.stop();
      home.remove();
    }
  });
});
