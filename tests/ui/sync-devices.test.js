// Two devices of one account, each a page over its own data folder, converge through the fake
// account server: additions, deletions and concurrent edits end the same on both, the later edit
// winning, and a further round changes nothing.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { startAccountServer } from "../fakes/account-server.mjs";
import { startDevice } from "./sync-support.js";

const email = "ann@example.org";
const password = "correct horse battery";

let fake;
const devices = [];
before(async () => {
  fake = await startAccountServer();
});
after(async () => {
  for (const device of devices) await device.stop();
  await fake.close();
});

const parsed = (files) => Object.fromEntries([...files].map(([path, text]) => [path, JSON.parse(text)]));
const profileNamed = (device, name) =>
  [...device.dataFiles()].filter(([path]) => path.startsWith("profiles/")).map(([, text]) => JSON.parse(text)).find((p) => p.name === name);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test("two devices: attach, remote, changes on both, and the same dataset everywhere", async () => {
  const [account] = fake.control.seed({ accounts: [{ email, password }] }).accounts;
  const a = await startDevice({ endpoint: fake.origin });
  devices.push(a);
  await a.service.saveProfile({ name: "Ann", sex: "F", heightCm: 160, age: 30 });
  await a.service.saveProfile({ name: "Cy", sex: "H", heightCm: 175, age: 35 });
  await a.service.selectProfile("Ann");
  for (const day of [1, 2]) await a.service.saveManualMeasurement({ weight: 70 + day, unit: "kg", receivedAt: `2024-03-0${day}T07:00:00.000Z` });

  // A's weigh-ins become the account's dataset.
  await a.signInWithPassword(email, password);
  await a.signedIn(account.accountId);
  await a.tick();
  assert.deepEqual(a.pendingNames(), []);

  // B starts empty and takes the server's copy.
  const b = await startDevice({ endpoint: fake.origin });
  devices.push(b);
  await b.signInWithPassword(email, password);
  await b.signedIn(account.accountId);
  await b.tick();
  assert.deepEqual(parsed(b.dataFiles()), parsed(a.dataFiles()));

  // A: one weigh-in more, one less, an edit of Ann and Cy deleted; each save starts a pass.
  const state = await a.service.refreshView();
  const first = state.measurements.find((m) => m.receivedAt === "2024-03-01T07:00:00.000Z");
  await a.service.saveManualMeasurement({ weight: 74, unit: "kg", receivedAt: "2024-03-03T07:00:00.000Z" });
  await a.service.deleteMeasurement({ uuid: first.uuid });
  const ann = profileNamed(a, "Ann");
  const cy = profileNamed(a, "Cy");
  await a.service.saveProfile({ editUuid: ann.uuid, name: "Ann", sex: "F", heightCm: 161, age: 30 });
  await a.service.deleteProfile("Cy");
  await a.sync.idle();
  await pause(5);

  // B, later, edits Cy (which A deleted before) and Ann, before it has seen A's changes.
  await b.service.saveProfile({ editUuid: cy.uuid, name: "Cy", sex: "H", heightCm: 176, age: 35 });
  await b.service.saveProfile({ editUuid: ann.uuid, name: "Ann", sex: "F", heightCm: 162, age: 30 });
  await b.sync.idle();

  for (const device of [a, b, a, b]) await device.tick();

  const onA = parsed(a.dataFiles());
  assert.deepEqual(parsed(b.dataFiles()), onA);
  assert.equal(profileNamed(a, "Ann").heightCm, 162);
  assert.equal(profileNamed(a, "Cy")?.heightCm, 176, "a delete older than the other device's update loses to it");
  const weighIns = Object.entries(onA).filter(([path]) => path.startsWith("measures/")).map(([, m]) => m.receivedAt).sort();
  assert.deepEqual(weighIns, ["2024-03-02T07:00:00.000Z", "2024-03-03T07:00:00.000Z"]);
  for (const device of [a, b]) assert.deepEqual(device.pendingNames(), []);

  // Another round: nothing to send, nothing changes.
  fake.control.clearLog();
  for (const device of [a, b]) await device.tick();
  assert.deepEqual(parsed(a.dataFiles()), onA);
  assert.deepEqual(parsed(b.dataFiles()), onA);
  assert.deepEqual(fake.control.log().filter((entry) => entry.method === "POST").map((entry) => entry.path), []);
});
