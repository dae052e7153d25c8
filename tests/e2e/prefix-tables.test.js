// The hardware-address prefix table in Chromium through the devserver, told by the requests the
// page makes: every screen of a lived-in dataset without a line from a scale fetches no part of it;
// the first line from an address fetches the one part that names its owner.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchChromium, serverInvoke, startDevserver, tempDir } from "./support.js";
import { seedDataset } from "./seed.js";

const partOf = (url) => /\/mac-prefixes-(\d+)-[^/]*\.js$/.exec(new URL(url).pathname)?.[1];

describe("the prefix table's parts, by the requests made", () => {
  let data;
  let server;
  let browser;

  before(async () => {
    data = tempDir("uvo-prefixes-");
    server = await startDevserver({ env: { UVO_DATA_DIR: data.dir }, args: ["--test-events"] });
    await seedDataset(serverInvoke(server));
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
    data?.remove();
  });

  test("no screen fetches a part until a line names an address; that line fetches the part holding it", async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    const parts = [];
    page.on("request", (request) => {
      const part = partOf(request.url());
      if (part !== undefined) parts.push(Number(part));
    });
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    // Each page in turn, known by the view's name (the page's title).
    for (const [hash, title] of [["#profiles", "Profiles"], ["#devices", "Devices"], ["#notifications", "Notifications"], ["#measurements", "Measurements"], ["#bluetooth", "Bluetooth monitor"]]) {
      await page.evaluate((target) => {
        window.location.hash = target;
      }, hash);
      await page.waitForSelector(`#view[aria-label="${title}"]`);
    }
    assert.deepEqual(parts, [], "every screen shown, no part fetched");

    // The monitor is shown: manufacturer data of an unknown company from a Google address, which
    // the monitor names after the prefix's owner (part 1 holds 001A11). Lines emitted before the
    // page's event stream is connected are lost, so it is sent until it shows.
    const line = "PAYLOAD 001A11000001 -60 Manufacturer FFF1 2 0102 ";
    for (let i = 0; i < 100 && !(await page.locator("#bluetooth-log").innerText()).includes("Google, Inc."); i += 1) {
      await fetch(`${server.base}/test/emit/ble-frame`, { method: "POST", headers: { "X-Uvo-Token": server.token }, body: JSON.stringify(line) });
      await page.waitForTimeout(100);
    }
    assert.match(await page.locator("#bluetooth-log").innerText(), /00:1A:11:00:00:01 · Google, Inc\. \(0xFFF1\)/);
    assert.deepEqual(parts, [1]);
    await page.close();
  });
});
