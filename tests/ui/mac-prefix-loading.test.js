// The prefix table loads a part when a look-up first needs it: nothing before, the part that holds
// the address's prefixes then, and the same answers as the whole table gives. Runs in a process of
// its own, so nothing else has loaded a part before.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { installDom } from "./support/dom.js";
import { englishAtParisTime } from "./support/paris-time.js";

englishAtParisTime();

const { loadMacManufacturer, macManufacturer, macManufacturerReady } = await import("../../ui/shared/mac-manufacturer.js");
const { macPrefixPartLoaded } = await import("../../ui/shared/mac-prefixes.js");

const partsLoaded = () => Array.from({ length: 11 }, (_, index) => index).filter(macPrefixPartLoaded);
// What the whole table answers, read from the part files themselves.
const entryOf = async (index, prefix) => (await import(`../../ui/shared/mac-prefixes-${index}.js`)).default[prefix];

describe("loading the prefix table on first use", () => {
  test("each first look-up loads the parts holding its prefixes and answers as the whole table does", async () => {
    assert.deepEqual(partsLoaded(), [], "nothing before the first look-up");
    for (const [why, address, parts, owner] of [
      ["a random address reads no part", "C3:1A:11:00:00:01", [], null],
      ["an MA-L prefix", "00:1A:11:00:00:01", [1], [1, "001A11"]],
      // 40D855 and 40D8551 sort before part 5's first key, 40D8551B7 is that key.
      ["an MA-S block at the edge of two parts", "40:D8:55:1B:70:01", [1, 4, 5], [5, "40D8551B7"]],
      ["an address of a part already loaded", "00:1A:11:00:00:02", [1, 4, 5], [1, "001A11"]],
    ]) {
      const expected = owner ? await entryOf(...owner) : undefined;
      await loadMacManufacturer(address);
      assert.ok(macManufacturerReady(address), why);
      assert.deepEqual(partsLoaded(), parts, why);
      assert.equal(macManufacturer(address), expected, why);
    }
  });

  test("a weigh-in from a registered scale names its address's owner on the first reading", async () => {
    const { createSession } = await import("../../ui/domain/session.js");
    let stored = null;
    const session = createSession({ storage: { load: async () => stored, save: async (next) => void (stored = next) } });
    // D481CA starts part 10, which nothing has loaded yet.
    await session.importLegacy({ devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: "D4:81:CA:00:00:01" } }] });
    assert.ok(!macManufacturerReady("D4:81:CA:00:00:01"));
    const state = await session.ingest("D481CA000001 -71 181B 0222E8070511071E00F401A438 Advertisement ", Date.parse("2024-05-17T07:30:05.000Z"));
    assert.equal(state.devices[0].bluetooth.macManufacturer, await entryOf(10, "D481CA"));
  });

  test("the monitor's log keeps a line whose part is loading, and the lines behind it, in order", async () => {
    const window = installDom();
    const { createBluetoothLog } = await import("../../ui/bluetooth-watch.js");
    const region = window.document.createElement("div");
    window.document.body.append(region);
    const values = new Map();
    const storage = { getItem: (key) => values.get(key) ?? null, setItem: (key, value) => values.set(key, value), removeItem: (key) => values.delete(key) };
    const log = createBluetoothLog({ storage, requestFrame: (callback) => setTimeout(callback, 0), cancelFrame: clearTimeout, target: window });
    log.attach(region);
    // 8C1F64B58 starts part 8, which no look-up has needed yet; the other sender needs none.
    const waiting = "8C1F64B58001 -60 181D 02A438E8070511071E00 Gatt ";
    const random = "C31A11000001 -71 181B 0222E8070511071E00F401A438 Advertisement ";
    assert.ok(!macManufacturerReady("8C:1F:64:B5:80:01"));
    log.receive(waiting);
    log.receive(random);
    assert.equal(log.size, 0, "the random sender waits behind the line before it");
    await loadMacManufacturer("8C:1F:64:B5:80:01");
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(log.size, 2);
    const shown = [...region.children].map((block) => block.textContent);
    assert.match(shown[0], new RegExp(`\\] 8C:1F:64:B5:80:01 · ${await entryOf(8, "8C1F64B58")} · `));
    assert.match(shown[1], /\] C3:1A:11:00:00:01 · /);
  });
});
