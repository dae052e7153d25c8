// Synchronisation passes against the fake account server, with the native journal commands of a
// real devserver: what a pass sends, in which order, and what it archives, acknowledges or leaves.
import assert from "node:assert/strict";
import { randomUUID } from "node:crypto";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { lineCap, uploadBatches } from "../../ui/transaction-sync.js";
import { startAccountServer } from "../fakes/account-server.mjs";
import { eventually, profileTransaction, startCutter, startDevice, transactionName } from "./sync-support.js";

let fake;
const running = [];
before(async () => {
  fake = await startAccountServer();
});
after(() => fake.close());
afterEach(async () => {
  // Devices stop, cutters close.
  for (const item of running.splice(0)) await (item.stop?.() ?? item.close());
  fake.control.reset();
});

const log = () => fake.control.log();
const requestLine = (entry) => `${entry.method} ${entry.path}${entry.query}`;

/** A signed-in device "a" of a fresh account with a second device "b"; the revision confirmed unless asked. */
async function signedInDevice({ endpoint = fake.origin, keepRevision = false, profile = false } = {}) {
  const [account] = fake.control.seed({ accounts: [{ email: "ann@example.org", password: "long enough", devices: ["a", "b"] }] }).accounts;
  const device = await startDevice({ endpoint, session: { accountId: account.accountId, email: account.email, token: account.tokens.a } });
  running.push(device);
  await device.signedIn(account.accountId);
  if (!keepRevision) await device.controller.clearRevision();
  // A profile of its own keeps an incoming profile from becoming the selected one (a save of its own).
  if (profile) await device.service.saveProfile({ name: "Ann", sex: "F", heightCm: 160, age: 30 });
  return { device, account, token: account.tokens.a, other: account.tokens.b };
}

async function postFrom(token, transactions) {
  const response = await fetch(`${fake.origin}/v1/transactions`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/x-ndjson" },
    body: transactions.map((t) => `${JSON.stringify(t)}\n`).join(""),
  });
  assert.equal(response.status, 200);
}

async function queueOf(token) {
  const response = await fetch(`${fake.origin}/v1/transactions/pending`, { headers: { Authorization: `Bearer ${token}` } });
  return (await response.json()).transactions;
}

// The upload body as the journal's files say it should be, worked out from the files themselves.
function bodyOf(device, names) {
  const folder = join(device.datasetDir(), "transactions");
  return names.map((name) => `${JSON.stringify({ ...JSON.parse(readFileSync(join(folder, name), "utf8")), name })}\n`).join("");
}

// A manual weigh-in, and the reload that settles its stored form, so later reloads write nothing.
async function weighIn(device, minute) {
  await device.service.saveManualMeasurement({ weight: 70 + minute / 10, unit: "kg", receivedAt: `2024-03-05T07:${String(minute).padStart(2, "0")}:00.000Z` });
  await device.service.reload();
}

describe("a timer tick", () => {
  test("refreshes the account, downloads, acknowledges and uploads: every request exactly", async () => {
    const { device, token, other } = await signedInDevice({ profile: true });
    await weighIn(device, 8);
    const names = device.pendingNames();
    assert.ok(names.length > 0);
    const expected = bodyOf(device, names);
    const incoming = profileTransaction(Date.UTC(2024, 0, 2, 8), "Bea");
    await postFrom(other, [incoming]);
    fake.control.clearLog();

    await device.tick();

    assert.deepEqual(log().map(requestLine), ["GET account", "GET transactions/pending", "POST transactions/acknowledge", "POST transactions"]);
    for (const entry of log()) {
      assert.equal(entry.headers.authorization, `Bearer ${token}`, requestLine(entry));
      assert.equal(entry.headers.cookie, undefined);
    }
    const [, pending, acknowledge, upload] = log();
    assert.equal(pending.body, "");
    assert.equal(pending.headers["content-type"], undefined);
    assert.equal(acknowledge.headers["content-type"], "application/json");
    assert.equal(acknowledge.body, JSON.stringify({ uuids: [incoming.uuid] }));
    assert.equal(upload.headers["content-type"], "application/x-ndjson");
    assert.equal(upload.headers["if-match"], undefined);
    assert.equal(upload.body, expected);

    assert.deepEqual(device.pendingNames(), []);
    assert.deepEqual(device.sentNames(), [...names, incoming.name].sort());
    assert.deepEqual(JSON.parse(device.dataFiles().get(incoming.data.path)), incoming.data.value);
    assert.deepEqual(await queueOf(token), []);
    assert.equal(device.seen.states.at(-1).meta?.source, "sync");
  });

  test("a held revision goes with the upload as If-Match, and a regular pass then does not download", async () => {
    const { device } = await signedInDevice({ keepRevision: true });
    const revision = device.controller.revision;
    assert.match(revision, /^[0-9a-f]{64}$/);
    await weighIn(device, 9);
    fake.control.clearLog();

    await device.tick();

    assert.deepEqual(log().map(requestLine), ["GET account", "POST transactions"]);
    assert.equal(log()[1].headers["if-match"], revision);
    assert.equal(device.controller.revision, undefined);
    assert.equal((await device.invoke("get_dataset_context")).syncRevision, undefined);
  });
});

describe("download", () => {
  test("a page handed out in any order is integrated in name order", async () => {
    const { device, token, other } = await signedInDevice({ profile: true });
    const list = [4, 1, 5, 2, 3].map((minute) => profileTransaction(Date.UTC(2024, 0, 1, 8, minute), `P${minute}`));
    await postFrom(other, list);
    fake.control.shuffle({ seed: 7 });
    const byName = [...list].sort((a, b) => (a.name < b.name ? -1 : 1)).map((t) => t.uuid);
    assert.notDeepEqual((await queueOf(token)).map((t) => t.uuid), byName, "the fake hands the page out of order");
    fake.control.clearLog();

    await device.tick();

    // The native side answers in the order it integrated, and the acknowledgement carries that answer.
    const acknowledged = log().filter((entry) => entry.path === "transactions/acknowledge");
    assert.equal(acknowledged.length, 1);
    assert.deepEqual(JSON.parse(acknowledged[0].body).uuids, byName);
  });

  test("a page whose next cursor repeats the one that fetched it ends the download once it is acknowledged", async () => {
    const { device } = await signedInDevice({ profile: true });
    const [first, second] = [1, 2].map((minute) => profileTransaction(Date.UTC(2024, 0, 1, 8, minute)));
    const cursor = "c 1/+";
    fake.control.script({
      responses: [
        { method: "GET", path: "transactions/pending", body: { transactions: [first], next: cursor } },
        { method: "GET", path: "transactions/pending", body: { transactions: [second], next: cursor } },
      ],
    });
    fake.control.clearLog();

    await device.tick();

    assert.deepEqual(
      log().map((entry) => (entry.path === "transactions/acknowledge" ? `ack ${JSON.parse(entry.body).uuids}` : requestLine(entry))),
      ["GET account", "GET transactions/pending", `ack ${first.uuid}`, "GET transactions/pending?after=c%201%2F%2B", `ack ${second.uuid}`, "POST transactions"],
    );
    for (const t of [first, second]) assert.ok(device.dataFiles().has(t.data.path));
  });
});

describe("upload", () => {
  test("only the identifiers that the server lists are archived", async () => {
    const { device } = await signedInDevice();
    for (const minute of [1, 2, 3]) await weighIn(device, minute);
    const names = device.pendingNames();
    assert.ok(names.length >= 3);
    const chosen = names[1];
    const uuid = JSON.parse(readFileSync(join(device.datasetDir(), "transactions", chosen), "utf8")).uuid;
    fake.control.script({ responses: [{ method: "POST", path: "transactions", body: { uuids: [uuid] } }] });

    await device.tick();

    assert.deepEqual(device.sentNames(), [chosen]);
    assert.deepEqual(device.pendingNames(), names.filter((name) => name !== chosen));
  });

  test("a refused revision (412) from a timer pass raises the conflict as automatic and archives nothing", async () => {
    const { device, account } = await signedInDevice({ keepRevision: true });
    await weighIn(device, 4);
    const names = device.pendingNames();
    fake.control.script({ responses: [{ method: "POST", path: "transactions", status: 412, body: { error: "dataset_changed" } }] });

    await device.tick();

    assert.deepEqual(device.seen.conflicts, [{ accountId: account.accountId, manual: false }]);
    assert.deepEqual(device.pendingNames(), names);
    assert.deepEqual(device.sentNames(), []);
    await device.controller.waitIdle();
  });

  test("Sync now repairs the account's dataset first (a merge into a new backup), and its 412 is a manual conflict", async () => {
    const { device, account } = await signedInDevice();
    await weighIn(device, 5);
    await device.tick();
    const generation = device.controller.context.datasetGeneration;
    const backups = join(device.data.dir, "backups");
    const accountBackups = () => (existsSync(backups) ? readdirSync(backups).filter((name) => name.startsWith(`account-${account.accountId}-`)) : []);
    assert.deepEqual(accountBackups(), []);
    fake.control.script({ responses: [{ method: "POST", path: "transactions", status: 412, body: { error: "dataset_changed" } }] });
    fake.control.clearLog();

    device.page.byId("sync-status").click();
    assert.equal(device.page.byId("sync-dialog").open, true);
    device.page.byId("sync-now").click();
    await device.sync.idle();

    assert.deepEqual(log().slice(0, 3).map(requestLine), ["GET account", "GET dataset", "POST transactions"]);
    assert.equal(accountBackups().length, 1);
    assert.ok(device.controller.context.datasetGeneration > generation);
    // The merge leaves a "create" for every data file pending, and none of it went.
    assert.ok(device.pendingNames().length > 0);
    assert.deepEqual(device.seen.conflicts, [{ accountId: account.accountId, manual: true }]);
    await device.controller.waitIdle();
  });

  test("a line of exactly the cap is sent; one byte more stays pending while the others go", async () => {
    const { device } = await signedInDevice();
    await weighIn(device, 6);
    const ordinary = device.pendingNames();
    // Two-byte characters, so a count of UTF-16 units would let the longer line through.
    const sized = (minute, bytes) => {
      const uuid = randomUUID();
      const name = transactionName(Date.UTC(2024, 0, 1, 8, minute), uuid);
      const transaction = { data: { path: `profiles/${uuid}.json`, value: { name: `P${minute}`, note: "", uuid } }, type: "create", uuid };
      const room = bytes - Buffer.byteLength(JSON.stringify({ ...transaction, name }));
      transaction.data.value.note = "é".repeat(Math.floor(room / 2)) + "a".repeat(room % 2);
      assert.equal(Buffer.byteLength(JSON.stringify({ ...transaction, name })), bytes);
      device.writePending(name, transaction);
      return name;
    };
    const atCap = sized(1, lineCap);
    const over = sized(2, lineCap + 1);

    await device.tick();

    const sentLines = log()
      .filter((entry) => entry.method === "POST" && entry.path === "transactions")
      .flatMap((entry) => entry.body.split("\n").filter(Boolean).map((line) => JSON.parse(line).name));
    assert.deepEqual(sentLines.sort(), [atCap, ...ordinary].sort());
    assert.deepEqual(device.pendingNames(), [over]);
  });

  test("with a revision held and nothing that can be sent, the revision is confirmed and the next pass downloads", async () => {
    const { device } = await signedInDevice({ keepRevision: true });
    const broken = transactionName(Date.UTC(2024, 0, 1, 8), randomUUID());
    device.writePending(broken, "{ not json");

    await device.tick();
    assert.equal(device.controller.revision, undefined);
    assert.equal((await device.invoke("get_dataset_context")).syncRevision, undefined);
    fake.control.clearLog();
    await device.tick();

    assert.ok(log().some((entry) => entry.path === "transactions/pending"), log().map(requestLine).join(", "));
    assert.deepEqual(device.pendingNames(), [broken]);
  });

  test("a long journal goes in requests of at most 1,000 lines, If-Match with the first; the first failure ends the upload", async () => {
    const cutter = await startCutter(fake.origin);
    running.push(cutter);
    const { device } = await signedInDevice({ endpoint: cutter.origin, keepRevision: true });
    const revision = device.controller.revision;
    for (let i = 0; i < 2001; i += 1) {
      const t = profileTransaction(Date.UTC(2024, 0, 1) + i * 1000);
      const { name, ...record } = t;
      device.writePending(name, record);
    }
    const all = device.pendingNames();
    let posts = 0;
    cutter.cut(({ method, path }) => method === "POST" && path === "transactions" && ++posts === 2);

    await device.tick();

    const uploads = () => cutter.seen.filter((entry) => entry.method === "POST" && entry.path === "transactions");
    const linesOf = (entry) => entry.body.split("\n").filter(Boolean).map((line) => JSON.parse(line).name);
    assert.equal(uploads().length, 2);
    assert.deepEqual(linesOf(uploads()[0]), all.slice(0, 1000));
    assert.equal(fake.control.log().find((entry) => entry.path === "transactions").headers["if-match"], revision);
    assert.deepEqual(device.sentNames(), all.slice(0, 1000));

    cutter.restore();
    await device.tick();

    const later = uploads().slice(2);
    assert.deepEqual(later.map((entry) => linesOf(entry).length), [1000, 1]);
    assert.deepEqual(later.flatMap(linesOf), all.slice(1000));
    const served = fake.control.log().filter((entry) => entry.path === "transactions");
    assert.deepEqual(served.map((entry) => entry.headers["if-match"]), [revision, undefined, undefined]);
    assert.deepEqual(device.pendingNames(), []);
  });

  test("a request whose predecessor accepted no line still carries If-Match; the first that accepts one confirms the revision", async () => {
    const { device } = await signedInDevice({ keepRevision: true });
    const revision = device.controller.revision;
    for (let i = 0; i < 2001; i += 1) {
      const { name, ...record } = profileTransaction(Date.UTC(2024, 0, 1) + i * 1000);
      device.writePending(name, record);
    }
    const all = device.pendingNames();
    fake.control.script({ responses: [{ method: "POST", path: "transactions", body: { uuids: [] } }] });

    await device.tick();

    const served = log().filter((entry) => entry.path === "transactions");
    assert.deepEqual(served.map((entry) => entry.headers["if-match"]), [revision, revision, undefined]);
    assert.deepEqual(device.sentNames(), all.slice(1000));
    assert.deepEqual(device.pendingNames(), all.slice(0, 1000));
    assert.equal(device.controller.revision, undefined);
  });

  test("a journal command that meets a dataset moved behind the page raises the conflict, whatever form its error takes", async () => {
    // The native side answers with its bare text; the page's own binding check with a coded error.
    for (const moment of ["pending_transactions", "archive_transactions"]) {
      const { device, account } = await signedInDevice();
      await weighIn(device, 9);
      const moveBehindThePage = () => device.invoke("activate_account_dataset", { accountId: account.accountId, mode: "existing" });
      if (moment === "pending_transactions") await moveBehindThePage();
      else {
        const pending = device.pendingNames().map((name) => JSON.parse(readFileSync(join(device.datasetDir(), "transactions", name), "utf8")).uuid);
        fake.control.script({ responses: [{ method: "POST", path: "transactions", delay: 300, body: { uuids: pending } }] });
      }
      const names = device.pendingNames();

      const pass = device.tick();
      if (moment === "archive_transactions") {
        await eventually(() => log().some((entry) => entry.method === "POST" && entry.path === "transactions"), "the upload");
        await moveBehindThePage();
      }
      await pass;

      assert.deepEqual(device.seen.conflicts, [{ accountId: account.accountId, manual: false }], moment);
      assert.deepEqual(device.pendingNames(), names, moment);
      await device.controller.waitIdle();
      await device.stop();
      running.splice(running.indexOf(device), 1);
      fake.control.reset();
    }
  });

  test("a server that goes away mid-pass: nothing acknowledged or archived, and the next pass sends the same lines", async () => {
    const cutter = await startCutter(fake.origin);
    running.push(cutter);
    const { device, token, other } = await signedInDevice({ endpoint: cutter.origin, profile: true });
    await weighIn(device, 7);
    const names = device.pendingNames();
    const incoming = profileTransaction(Date.UTC(2024, 0, 2, 8));
    await postFrom(other, [incoming]);
    cutter.cut(({ path }) => path === "transactions/acknowledge");

    await device.tick();

    const cutUpload = cutter.seen.find((entry) => entry.path === "transactions");
    assert.equal(cutUpload?.cut, true);
    assert.deepEqual(device.pendingNames(), names);
    assert.deepEqual((await queueOf(token)).map((t) => t.uuid), [incoming.uuid]);

    cutter.restore();
    await device.tick();

    const uploads = cutter.seen.filter((entry) => entry.path === "transactions");
    assert.equal(uploads.length, 2);
    assert.equal(uploads[1].body, cutUpload.body);
    assert.deepEqual(device.pendingNames(), []);
    assert.deepEqual(await queueOf(token), []);
  });
});

describe("passes", () => {
  test("a pass asked for while one runs starts right after it, and a queued full pass is not turned into a regular one", async () => {
    const { device } = await signedInDevice();
    await weighIn(device, 3);
    fake.control.script({ responses: [{ method: "GET", path: "transactions/pending", delay: 300, body: { transactions: [], next: null } }] });
    fake.control.clearLog();

    device.sync.startSyncTimer(device.service);
    await eventually(() => log().some((entry) => entry.path === "transactions/pending"), "the first pass's download");
    device.sync.requestFullSync();
    device.sync.requestRegularSync();
    await device.sync.idle();

    // The first pass's upload comes before anything of the second, which repairs first: it was the full one.
    assert.deepEqual(log().slice(0, 5).map(requestLine), ["GET account", "GET transactions/pending", "POST transactions", "GET account", "GET dataset"]);
    assert.equal(log().filter((entry) => entry.path === "transactions/pending").length, 2);
  });
});

test("upload requests: at most 1,000 lines and 4 MiB of body each, in order", () => {
  const lines = (sizes) => sizes.map((bytes, index) => ({ name: String(index), bytes }));
  const shape = (sizes) => uploadBatches(lines(sizes)).map((batch) => batch.map((line) => Number(line.name)));
  const half = 4 * 1024 * 1024 / 2 - 1; // two such lines and their line feeds fill a request exactly
  const cases = [
    ["nothing", [], []],
    ["two lines that fill a request exactly", [half, half], [[0, 1]]],
    ["one byte more", [half, half + 1], [[0], [1]]],
    ["a line at the cap and one that no longer fits beside it", [lineCap, 97], [[0], [1]]],
    ["1,001 small lines", Array(1001).fill(10), [[...Array(1000).keys()], [1000]]],
  ];
  for (const [why, sizes, expected] of cases) assert.deepEqual(shape(sizes), expected, why);
});
