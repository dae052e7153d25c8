// The main road through the real native side: the devserver plays a recorded weighing, the page's
// session (driven from node over the devserver's bridge) records it, and the dataset files and
// the journal show exactly what changed.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { openEvents, readTree, repoRoot, startDevserver, tempDir } from "./support.js";

const ADDRESS = "A4:C1:38:12:AB:34";

let data;
let server;

before(async () => {
  data = tempDir("uvo-weighing-");
  server = await startDevserver({
    env: { UVO_DATA_DIR: data.dir, UVO_BLE_REPLAY: join(repoRoot, "tests/fixtures/ble_weighing.jsonl") },
  });
});

after(async () => {
  await server?.stop();
  data?.remove();
});

// The saves the page sent, to check they travel as changes only.
const saves = [];

async function invoke(command, args = {}) {
  if (command === "save_session") saves.push(args);
  const answer = await server.call(command, args);
  if (Object.hasOwn(answer, "err")) throw answer.err;
  return answer.ok;
}

const journalPath = (path) => path.startsWith("transactions");

test("a played weighing becomes one weigh-in file of the matched profile, its receipt and their journal entries", async () => {
  const storage = createNativeFilesStorage({ invoke, domain });
  const session = storage.open({ binding: {}, current: () => true });

  // A registered scale and a profile whose latest weight is 73 kg.
  await session.importLegacy({
    profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 40 }],
    devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: ADDRESS } }],
    measurements: [{ receivedAt: "2024-05-10T07:00:00.000Z", profile: { name: "Alice" }, measures: { weight: 73, unit: "kg", impedanceOhms: 510 } }],
  });
  const dataset = join(data.dir, "local");
  const before = readTree(dataset);
  const seeded = [...before.keys()].filter((path) => path.startsWith("measures/"));
  assert.equal(seeded.length, 1);

  const frames = [];
  const ingesting = [];
  const events = await openEvents(server, (name, line) => {
    if (name !== "ble-frame") return;
    frames.push(line);
    if (!line.startsWith("PAYLOAD ")) ingesting.push(session.ingest(line));
  });
  await invoke("start_bluetooth");

  const deadline = Date.now() + 20_000;
  let state = await session.refreshView();
  while (state.measurements.length < 2 && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    state = await session.refreshView();
  }
  events.close();
  await Promise.all(ingesting);
  state = await session.refreshView();
  assert.equal(state.measurements.length, 2, `frames received: ${JSON.stringify(frames)}`);

  // The page sent only what changed: never a whole session, and the weighing as one appended weigh-in.
  assert.ok(saves.length > 0);
  for (const args of saves) assert.deepEqual(Object.keys(args).filter((key) => key === "session" || key === "previous"), []);
  const appended = saves.flatMap((args) => args.changes.measurements ?? []).filter((item) => !item.previous);
  assert.ok(appended.some((item) => item.session.measures?.weight === 72.5), JSON.stringify(appended));

  const after = readTree(dataset);
  const written = [...after.keys()].filter((path) => !journalPath(path) && after.get(path) !== before.get(path));
  const newWeighIns = written.filter((path) => path.startsWith("measures/") && !before.has(path));
  assert.equal(newWeighIns.length, 1, `written: ${written.join(", ")}`);

  const profile = state.profiles[0];
  const record = JSON.parse(after.get(newWeighIns[0]));
  assert.equal(newWeighIns[0], `measures/${profile.uuid}/${record.receivedAt.replaceAll(":", "-")}.json`);
  assert.deepEqual(record.measures, { weight: 72.5, unit: "kg", impedanceOhms: 500 });
  assert.equal(record.profile.uuid, profile.uuid);
  assert.equal(record.device.uuid, state.devices[0].uuid);
  assert.deepEqual(record.reception.raw, { hex: "0222e8070511071e00f401a438" });
  assert.deepEqual(record.reception.bluetooth, { address: ADDRESS, rssiDbm: -71, service: "Body Composition Service", serviceUuid: "0x181B" });
  assert.deepEqual(record.reception.scale, { removed: false, scaleTime: "2024-05-17T07:30:00", stable: true });
  assert.deepEqual(Object.keys(record.calculations).sort(), ["CUN", "Cun*", "D60*", "Deu", "HB", "HW", "IMC", "Jan*", "MSJ", "Mi", "Owe", "Sun*", "Wat"]);
  assert.ok(record.calculations["Sun*"].fatPercent > 0);

  const newNotifications = written.filter((path) => path.startsWith("notifications/") && !before.has(path)).map((path) => JSON.parse(after.get(path)));
  const receipts = newNotifications.filter((notification) => notification.type === "pending");
  assert.equal(receipts.length, 1);
  assert.equal(receipts[0].measurementUuid, record.uuid);
  assert.equal(receipts[0].text, "uvo-i18n:diagnostic.weighInRecorded");

  // Every file the weighing wrote is in a journal entry of its own run.
  const transactions = [...after.keys()].filter((path) => path.startsWith("transactions/") && !before.has(path));
  assert.ok(transactions.length > 0);
  const journaled = new Set();
  for (const path of transactions) {
    const transaction = JSON.parse(after.get(path));
    const operations = transaction.type === "batch" ? transaction.data : [transaction.data];
    for (const operation of operations) journaled.add(operation.path);
  }
  for (const path of written) assert.ok(journaled.has(path), `${path} is journaled`);
  const index = after.get("transactions.index").trim().split("\n");
  for (const path of transactions) assert.ok(index.includes(JSON.parse(after.get(path)).uuid));
});
