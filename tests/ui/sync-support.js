// Shared by the synchronisation tests: one "device" is a page of its own (jsdom, storage, account
// client, synchronisation instance and application service) over a devserver with its own data
// folder, so the native journal commands are the real ones. Timers run on a fake clock.
import { randomUUID } from "node:crypto";
import { mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";

import { createAppService } from "../../ui/service.js";
import { createTransactionSync } from "../../ui/transaction-sync.js";
import { readTree, serverInvoke, startDevserver, tempDir } from "../e2e/support.js";
import { accountClient, createClock, createPage, eventually, signedInStorage } from "./account-support.js";

export { eventually };

// The JSON form of the data folder: keys sorted, two-space indent, final line feed.
function sortedJson(value) {
  const sort = (v) =>
    Array.isArray(v) ? v.map(sort) : v !== null && typeof v === "object" ? Object.fromEntries(Object.keys(v).sort().map((k) => [k, sort(v[k])])) : v;
  return `${JSON.stringify(sort(value), null, 2)}\n`;
}

/** A transaction file name for an instant (ms) and a uuid. */
export function transactionName(ms, uuid) {
  const iso = new Date(ms).toISOString(); // 2024-01-01T08:00:00.000Z
  return `${iso.slice(0, 10)}T${iso.slice(11, 19).replaceAll(":", "-")}.${iso.slice(20, 23)}000Z-${uuid}.json`;
}

/** An incoming transaction that creates a profile, as another device would have uploaded it. */
export function profileTransaction(ms, name = `Profile ${ms}`) {
  const uuid = randomUUID();
  const profile = { uuid: randomUUID(), name, sex: "F", heightCm: 165, age: 40, createdAt: new Date(ms).toISOString() };
  return { uuid, type: "create", data: { path: `profiles/${profile.uuid}.json`, value: profile }, name: transactionName(ms, uuid) };
}

/**
 * A proxy in front of the fake server that can play a server that went away: once `cutWhen` says
 * so for a request, that request and every later one lose their connection until `restore()`.
 */
export async function startCutter(target) {
  let cutWhen = () => false;
  let down = false;
  const seen = [];
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", async () => {
      const body = Buffer.concat(chunks);
      const path = new URL(request.url, "http://127.0.0.1").pathname.replace(/^\/v1\//, "");
      seen.push({ method: request.method, path, body: body.toString("utf8"), cut: down || cutWhen({ method: request.method, path }) });
      if (seen.at(-1).cut) {
        down = true;
        request.socket.destroy();
        return;
      }
      const headers = { ...request.headers };
      delete headers.host;
      delete headers["content-length"];
      const answer = await fetch(`${target}${request.url}`, {
        method: request.method,
        headers,
        body: ["GET", "HEAD"].includes(request.method) ? undefined : body,
      });
      const text = Buffer.from(await answer.arrayBuffer());
      const out = Object.fromEntries([...answer.headers].filter(([name]) => !["content-length", "content-encoding", "transfer-encoding", "connection"].includes(name)));
      response.writeHead(answer.status, out);
      response.end(answer.status === 204 ? undefined : text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    seen,
    cut(predicate) {
      cutWhen = predicate;
    },
    restore() {
      down = false;
      cutWhen = () => false;
    },
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/** A serial queue without spacing: integrations and reloads in order, at once. */
function serialQueue() {
  let tail = Promise.resolve();
  return (task) => {
    const run = tail.then(task);
    tail = run.then(
      () => {},
      () => {},
    );
    return run;
  };
}

/**
 * Starts one device. `endpoint` is the account server's address; `session` signs in with that
 * stored session at start ({accountId, email, token}); `chooseData` answers the data choice.
 */
export async function startDevice({ endpoint, session, chooseData = async () => null } = {}) {
  const data = tempDir("uvo-sync-");
  const server = await startDevserver({ env: { UVO_DATA_DIR: data.dir } });
  const invoke = serverInvoke(server);
  const stored = session ? signedInStorage(endpoint, session) : {};
  const page = createPage({ stored, sync: true });
  const clock = createClock();
  const client = accountClient(page, { endpoint, clock });
  const sync = createTransactionSync({ window: page.window, document: page.document, account: client, clock });
  const seen = { states: [], statuses: [], errors: [], conflicts: [] };
  page.window.addEventListener("uvo:dataset-conflict", (event) => seen.conflicts.push(event.detail));
  const service = await createAppService(
    (state, meta) => seen.states.push({ state, meta }),
    (text, error = false) => seen.statuses.push({ text, error }),
    () => {},
    () => {},
    () => sync.requestRegularSync(),
    () => false,
    serialQueue(),
    { invoke, listen: async () => () => {}, account: client, chooseData, target: page.window, onError: (error) => seen.errors.push(error) },
  );
  const device = {
    data,
    server,
    invoke,
    page,
    clock,
    client,
    sync,
    service,
    seen,
    get controller() {
      return service.controller;
    },
    datasetDir(accountId = service.controller.context?.activeAccountId) {
      return join(data.dir, "accounts", accountId);
    },
    /** Data files of the account's dataset, journal aside. */
    dataFiles(accountId) {
      const files = readTree(device.datasetDir(accountId));
      for (const path of [...files.keys()]) if (path.startsWith("transactions")) files.delete(path);
      return files;
    },
    pendingNames: (accountId) => readdirSafe(join(device.datasetDir(accountId), "transactions")),
    sentNames: (accountId) => readdirSafe(join(device.datasetDir(accountId), "transactions.sent")),
    /** Waits until the account's dataset is open and ready for synchronisation. */
    signedIn: (accountId) =>
      eventually(() => {
        const context = service.controller.context;
        return !service.controller.locked && context?.activeAccountId === accountId && context?.syncReady === true;
      }, "the account's dataset to open", 10_000),
    /** Puts a transaction file into the pending journal as the native side would have written it. */
    writePending(name, transaction, accountId) {
      const folder = join(device.datasetDir(accountId), "transactions");
      mkdirSync(folder, { recursive: true });
      writeFileSync(folder + "/" + name, typeof transaction === "string" ? transaction : sortedJson(transaction));
    },
    /** Signs in through the account dialog, as the user does. */
    async signInWithPassword(email, password) {
      const byId = page.byId;
      byId("account-button").click();
      byId("account-email-input").value = email;
      byId("account-password").value = password;
      page.submit(byId("account-form"));
      await eventually(() => byId("account-form").getAttribute("aria-busy") === "false" && client.currentToken(), "the sign-in", 10_000);
    },
    /** Starts the timer (its first tick runs at once) and waits for the pass it asks for. */
    async tick() {
      if (!device.started) {
        device.started = true;
        sync.startSyncTimer(service);
      } else {
        await clock.advance(60_000);
      }
      await sync.idle();
    },
    async stop() {
      page.close();
      await server.stop();
      data.remove();
    },
  };
  return device;
}

function readdirSafe(dir) {
  try {
    return readdirSync(dir).sort();
  } catch {
    return [];
  }
}
