// A recorded weighing played by the real native side, through each road it takes to the data folder:
// the page's session driven from node over the devserver's bridge, the page in Chromium through the
// devserver, and the program's window under Xvfb. Each gives one weigh-in file of the matched
// profile, its receipt and their journal entries; the window also announces it, read through the
// accessibility bus. UVO_SCREENSHOTS=DIR keeps pictures of the window's banner and notifications.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import {
  accessibleNodes, commandInvoke, launchChromium, openEvents, readTree, repoRoot, serverInvoke, startDevserver, startProgram, startXvfb,
  tempDir, until, userEnvironment,
} from "./support.js";

const ADDRESS = "A4:C1:38:12:AB:34";
const REPLAY = join(repoRoot, "tests/fixtures/ble_weighing.jsonl");
const screenshots = process.env.UVO_SCREENSHOTS;

// A registered scale and a profile whose latest weight is 73 kg.
function seed(invoke) {
  return createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true }).importLegacy({
    profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 40 }],
    devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: ADDRESS } }],
    measurements: [{ receivedAt: "2024-05-10T07:00:00.000Z", profile: { name: "Alice" }, measures: { weight: 73, unit: "kg", impedanceOhms: 510 } }],
  });
}

const journalPath = (path) => path.startsWith("transactions");
const added = (before, after, folder) => [...after.keys()].filter((path) => path.startsWith(folder) && !before.has(path));
const journaledPaths = (after, transactions) =>
  new Set(transactions.flatMap((path) => {
    const transaction = JSON.parse(after.get(path));
    return (transaction.type === "batch" ? transaction.data : [transaction.data]).map((operation) => operation.path);
  }));

// The dataset once the weighing's weigh-in, its two notifications and every journal entry are
// written; the last one read when that does not come, so the checks say what is missing.
async function weighingWritten(dataset, before) {
  const complete = () => {
    const after = readTree(dataset);
    const notifications = added(before, after, "notifications/").map((path) => JSON.parse(after.get(path)));
    const written = [...after.keys()].filter((path) => !journalPath(path) && after.get(path) !== before.get(path));
    const journaled = journaledPaths(after, added(before, after, "transactions/"));
    const done = added(before, after, "measures/").length > 0 && notifications.some((n) => n.type === "pending") && notifications.some((n) => n.type === "measurement") &&
      written.every((path) => journaled.has(path));
    return done ? after : null;
  };
  return until("the weighing's files", complete, 30_000).catch(() => readTree(dataset));
}

function checkWeighing(before, after, seeded) {
  const profile = seeded.profiles[0];
  const written = [...after.keys()].filter((path) => !journalPath(path) && after.get(path) !== before.get(path));
  const newWeighIns = added(before, after, "measures/");
  assert.equal(newWeighIns.length, 1, `written: ${written.join(", ")}`);

  const record = JSON.parse(after.get(newWeighIns[0]));
  assert.equal(newWeighIns[0], `measures/${profile.uuid}/${record.receivedAt.replaceAll(":", "-")}.json`);
  assert.deepEqual(record.measures, { weight: 72.5, unit: "kg", impedanceOhms: 500 });
  assert.equal(record.profile.uuid, profile.uuid);
  assert.equal(record.device.uuid, seeded.devices[0].uuid);
  assert.deepEqual(record.reception.raw, { hex: "0222e8070511071e00f401a438" });
  assert.deepEqual(record.reception.bluetooth, { address: ADDRESS, rssiDbm: -71, service: "Body Composition Service", serviceUuid: "0x181B" });
  assert.deepEqual(record.reception.scale, { removed: false, scaleTime: "2024-05-17T07:30:00", stable: true });
  assert.deepEqual(Object.keys(record.calculations).sort(), ["CUN", "Cun*", "D60*", "Deu", "HB", "HW", "IMC", "Jan*", "MSJ", "Mi", "Owe", "Sun*", "Wat"]);
  assert.ok(record.calculations["Sun*"].fatPercent > 0);

  // Its receipt, and the notice the page announces.
  const notifications = added(before, after, "notifications/").map((path) => JSON.parse(after.get(path)));
  const receipts = notifications.filter((notification) => notification.type === "pending");
  assert.equal(receipts.length, 1, JSON.stringify(notifications));
  assert.equal(receipts[0].measurementUuid, record.uuid);
  assert.equal(receipts[0].text, "uvo-i18n:diagnostic.weighInRecorded");
  const saved = notifications.filter((notification) => notification.type === "measurement");
  assert.equal(saved.length, 1, JSON.stringify(notifications));
  assert.equal(saved[0].action, "saved");
  assert.equal(saved[0].record.uuid, record.uuid);

  // Every file the weighing wrote is in a journal entry of its own run, and in the index.
  const transactions = added(before, after, "transactions/");
  const journaled = journaledPaths(after, transactions);
  for (const path of written) assert.ok(journaled.has(path), `${path} is journaled`);
  const index = after.get("transactions.index").trim().split("\n");
  for (const path of transactions) assert.ok(index.includes(JSON.parse(after.get(path)).uuid));
}

// Each road opens the folder's dataset for seeding (`invoke`), plays the weighing, checks what
// only it shows once the files are written (`check`), and stops.
const roads = [
  {
    name: "the page's session, driven from node over the devserver's bridge",
    async open(home) {
      const server = await startDevserver({ env: { UVO_DATA_DIR: join(home, "uvo-data"), UVO_BLE_REPLAY: REPLAY } });
      // The saves the page sent, to check they travel as changes only.
      const saves = [];
      const invoke = async (command, args = {}) => {
        if (command === "save_session") saves.push(args);
        return serverInvoke(server)(command, args);
      };
      const session = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
      const ingesting = [];
      let events;
      return {
        invoke,
        async play() {
          events = await openEvents(server, (name, line) => {
            if (name === "ble-frame" && !line.startsWith("PAYLOAD ")) ingesting.push(session.ingest(line));
          });
          await invoke("start_bluetooth");
        },
        async check() {
          await Promise.all(ingesting);
          // Never a whole session, and the weighing as one appended weigh-in.
          assert.ok(saves.length > 0);
          for (const args of saves) assert.deepEqual(Object.keys(args).filter((key) => key === "session" || key === "previous"), []);
          const appended = saves.flatMap((args) => args.changes.measurements ?? []).filter((item) => !item.previous);
          assert.ok(appended.some((item) => item.session.measures?.weight === 72.5), JSON.stringify(appended));
        },
        async stop() {
          events?.close();
          await server.stop();
        },
      };
    },
  },
  {
    name: "the page in Chromium through the devserver",
    async open(home) {
      const server = await startDevserver({ env: { UVO_DATA_DIR: join(home, "uvo-data"), UVO_BLE_REPLAY: REPLAY } });
      const browser = await launchChromium();
      return {
        invoke: serverInvoke(server),
        async play() {
          const page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
          await page.goto(server.url);
        },
        async stop() {
          await browser.close();
          await server.stop();
        },
      };
    },
  },
  {
    name: "the program's window, which announces it",
    async open(home) {
      const xvfb = await startXvfb();
      const env = userEnvironment(home, { DISPLAY: xvfb.display, UVO_BLE_REPLAY: REPLAY });
      const shot = async (name) => {
        if (!screenshots) return;
        // Once the opening transition has run.
        await sleep(700);
        mkdirSync(screenshots, { recursive: true });
        execFileSync("scrot", ["-o", join(screenshots, `${name}.png`)], { env: { ...process.env, DISPLAY: xvfb.display } });
      };
      let program;
      let announced;
      return {
        invoke: commandInvoke(env),
        async play() {
          program = startProgram({ env });
          // Watched from the start: the banner shows for 3 s.
          announced = bannerShownAndGone(program, "Weigh-in saved", () => shot("window-banner"));
          announced.catch(() => {});
        },
        async check() {
          await announced;
          await until("the bell", () => program.accessible("Notifications"));
          const titles = await until("the notifications", async () => {
            const items = accessibleNodes(await program.accessible()).filter((node) => node.role === "article");
            return items.length > 0 && items.map((item) => item.children.find((child) => child.role === "push button")?.name.match(/^Weigh-in \w+/)?.[0]);
          });
          assert.deepEqual(titles, ["Weigh-in saved", "Weigh-in received"]);
          await shot("window-notifications");
        },
        async stop() {
          await program?.stop();
          await xvfb.stop();
        },
      };
    },
  },
];

// The banner in the window, its text beside its dismiss button: seen once, then gone by itself.
async function bannerShownAndGone(program, text, seen) {
  const banner = (tree) =>
    accessibleNodes(tree).find((node) => node.children.some((child) => child.text === text) && node.children.some((child) => child.role === "push button" && child.name === "Dismiss"));
  await until(`the banner "${text}"`, async () => banner(await program.accessible()), 30_000, 50);
  await seen();
  await until(`the banner "${text}" to close by itself`, async () => !banner(await program.accessible()), 6_000, 50);
}

for (const road of roads) {
  test(`a played weighing gives one weigh-in file of the matched profile, its receipt and their journal entries: ${road.name}`, async () => {
    const home = tempDir("uvo-weighing-");
    let run;
    try {
      run = await road.open(home.dir);
      const seeded = await seed(run.invoke);
      const dataset = join(home.dir, "uvo-data", "local");
      const before = readTree(dataset);
      assert.equal(added(new Map(), before, "measures/").length, 1);
      await run.play();
      checkWeighing(before, await weighingWritten(dataset, before), seeded);
      await run.check?.();
    } finally {
      await run?.stop();
      home.remove();
    }
  });
}
