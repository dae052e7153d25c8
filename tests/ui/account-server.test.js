// The fake account server that the page's and the browser tests lean on: its CORS answers, tokens,
// dataset revision, transactions and Google attempts behave as the client expects of a real one.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { spawn } from "node:child_process";
import { fileURLToPath } from "node:url";
import { after, afterEach, before, describe, test } from "node:test";

import { startAccountServer } from "../fakes/account-server.mjs";

let server;
before(async () => {
  server = await startAccountServer();
});
after(() => server.close());
afterEach(() => server.control.reset());

async function call(path, { method = "POST", token, body, type = "application/json", headers = {} } = {}) {
  const response = await fetch(`${server.origin}${path}`, {
    method,
    headers: {
      ...(body !== undefined ? { "Content-Type": type } : {}),
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
    redirect: "manual",
  });
  const text = await response.text();
  return { status: response.status, headers: response.headers, body: text ? JSON.parse(text) : undefined };
}

const line = (uuid, path, value) => JSON.stringify({ uuid, type: "create", data: { path, value }, name: `2024-01-01T08-00-00.000000Z-${uuid}.json` });

describe("fake account server", () => {
  test("CORS: a preflight echoes a loopback or program origin, never allows credentials", async () => {
    const table = [
      ["http://127.0.0.1:5173", "http://127.0.0.1:5173"],
      ["uvo://localhost", "uvo://localhost"],
      ["https://evil.example", null],
    ];
    for (const [origin, allowed] of table) {
      const answer = await call("/v1/device-tokens", { method: "OPTIONS", headers: { Origin: origin, "Access-Control-Request-Method": "POST" } });
      assert.equal(answer.status, 204);
      assert.equal(answer.headers.get("access-control-allow-origin"), allowed, origin);
      assert.equal(answer.headers.get("access-control-allow-methods"), "GET, POST, DELETE");
      assert.equal(answer.headers.get("access-control-allow-headers"), "Authorization, Content-Type, If-Match");
      assert.equal(answer.headers.get("access-control-allow-credentials"), null);
    }
  });

  test("accounts and device tokens: one token per device, a deleted or expired token no longer opens the account", async () => {
    const email = "ann@example.org";
    assert.deepEqual((await call("/v1/accounts", { body: { email, password: "short" } })).body, { error: "invalid_credentials_format" });
    const created = await call("/v1/accounts", { body: { email, password: "long enough", locale: "fr-FR" } });
    assert.equal(created.status, 201);
    assert.equal((await call("/v1/accounts", { body: { email, password: "long enough" } })).status, 409);
    assert.equal((await call("/v1/device-tokens", { body: { email, password: "wrong one", deviceId: "d" } })).status, 401);

    const first = await call("/v1/device-tokens", { body: { email, password: "long enough", deviceId: "d" } });
    assert.equal(first.status, 201);
    assert.match(first.headers.get("set-cookie"), /^uvo_session=/);
    assert.deepEqual(Object.keys(first.body).sort(), ["accountId", "email", "googleLinked", "hasPassword", "locale", "token"]);
    const second = await call("/v1/device-tokens", { body: { email, password: "long enough", deviceId: "d" } });
    const other = await call("/v1/device-tokens", { body: { email, password: "long enough", deviceId: "e" } });
    assert.deepEqual((await call("/v1/account", { method: "GET", token: first.body.token })).body, { error: "invalid_token" });
    assert.equal((await call("/v1/account", { method: "GET", token: second.body.token })).body.accountId, created.body.accountId);

    assert.equal((await call("/v1/device-tokens", { method: "DELETE", token: second.body.token })).status, 204);
    assert.equal((await call("/v1/device-tokens", { method: "DELETE", token: second.body.token })).status, 401);
    server.control.expire({ token: other.body.token });
    assert.deepEqual((await call("/v1/account", { method: "GET", token: other.body.token })).body, { error: "token_expired" });
  });

  test("transactions: applied once, queued to the other devices in pages, and the revision guards uploads", async () => {
    const [account] = server.control.seed({ accounts: [{ email: "bo@example.org", devices: ["a", "b"] }] }).accounts;
    const { a, b } = account.tokens;
    const dataset = async () => (await call("/v1/dataset", { method: "GET", token: a })).body;
    const start = await dataset();
    assert.equal(start.revision, createHash("sha256").update("[]").digest("hex"));
    assert.deepEqual(start.summary, { count: 0, from: null, to: null, hasData: false });

    const ndjson = (lines) => ({ token: a, type: "application/x-ndjson", body: `${lines.join("\n")}\n` });
    const weighIn = (n) => line(`u${n}`, `measures/bo/2024-01-0${n}T08-00-00.000Z.json`, { uuid: `m${n}`, receivedAt: `2024-01-0${n}T08:00:00.000Z` });
    assert.equal((await call("/v1/transactions", { ...ndjson([weighIn(1)]), type: "application/json" })).status, 415);
    assert.deepEqual((await call("/v1/transactions", { ...ndjson([weighIn(1)]), headers: { "If-Match": "0".repeat(64) } })).body, { error: "dataset_changed" });
    assert.equal((await call("/v1/transactions", { ...ndjson([weighIn(1)]), headers: { "If-Match": start.revision } })).status, 200);
    const again = await call("/v1/transactions", ndjson([weighIn(1), weighIn(2), weighIn(3)]));
    assert.deepEqual(again.body, { uuids: ["u1", "u2", "u3"] });

    const now = await dataset();
    assert.deepEqual(now.summary, { count: 3, from: "2024-01-01T08:00:00.000Z", to: "2024-01-03T08:00:00.000Z", hasData: true });
    assert.equal(now.files[0].contents, '{\n  "receivedAt": "2024-01-01T08:00:00.000Z",\n  "uuid": "m1"\n}\n');
    assert.equal(now.revision, createHash("sha256").update(JSON.stringify(now.files)).digest("hex"));

    // The uploader's own queue stays empty; the other device gets each transaction once, two a page.
    assert.deepEqual((await call("/v1/transactions/pending", { method: "GET", token: a })).body, { transactions: [], next: null });
    server.control.pageSize({ size: 2 });
    const page1 = (await call("/v1/transactions/pending", { method: "GET", token: b })).body;
    assert.deepEqual([page1.transactions.map((t) => t.uuid), page1.next], [["u1", "u2"], "u2"]);
    const page2 = (await call(`/v1/transactions/pending?after=${page1.next}`, { method: "GET", token: b })).body;
    assert.deepEqual([page2.transactions.map((t) => t.uuid), page2.next], [["u3"], null]);
    assert.equal((await call("/v1/transactions/acknowledge", { token: b, body: { uuids: ["u1", "u2"] } })).status, 204);
    server.control.pageSize({ size: 100 });
    assert.deepEqual((await call("/v1/transactions/pending", { method: "GET", token: b })).body.transactions.map((t) => t.uuid), ["u3"]);
  });

  test("shuffle hands a page out in another order, the same for the same seed", async () => {
    const [account] = server.control.seed({ accounts: [{ email: "cy@example.org", devices: ["a", "b"] }] }).accounts;
    const uuids = Array.from({ length: 12 }, (_, i) => `t${i}`);
    await call("/v1/transactions", {
      token: account.tokens.a,
      type: "application/x-ndjson",
      body: `${uuids.map((uuid) => line(uuid, "profiles/p.json", { name: uuid })).join("\n")}\n`,
    });
    const order = async () => (await call("/v1/transactions/pending", { method: "GET", token: account.tokens.b })).body.transactions.map((t) => t.uuid);
    server.control.shuffle({ seed: 7 });
    const shuffled = await order();
    assert.notDeepEqual(shuffled, uuids);
    assert.deepEqual([...shuffled].sort(), [...uuids].sort());
    assert.deepEqual(await order(), shuffled);
    server.control.shuffle({});
    assert.deepEqual(await order(), uuids);
  });

  test("Google attempts: pending until completed, the result once; an expired attempt answers 410", async () => {
    server.control.seed({ accounts: [{ email: "gus@example.org", googleLinked: true }] });
    const start = (await call("/v1/google/start", { body: { action: "login", interfaceLocale: "en-GB", deviceId: "d" } })).body;
    assert.ok(start.url.startsWith("https://accounts.google.com/o/oauth2/v2/auth?"));
    const finish = () => call("/v1/google/finish", { body: { state: start.state, secret: start.secret } });
    assert.deepEqual((await finish()).body, { pending: true });
    assert.equal((await call("/v1/google/finish", { body: { state: start.state, secret: "wrong" } })).status, 400);
    server.control.completeGoogle({ state: start.state, email: "gus@example.org" });
    const result = await finish();
    assert.match(result.body.token, /^[0-9a-f]{32}\.[0-9a-f]{64}$/);
    assert.equal(result.body.email, "gus@example.org");
    assert.equal((await finish()).status, 400);

    const late = (await call("/v1/google/start", { body: { action: "login", interfaceLocale: "en-GB", deviceId: "d" } })).body;
    server.control.expire({ googleState: late.state });
    const expired = await call("/v1/google/finish", { body: { state: late.state, secret: late.secret } });
    assert.deepEqual([expired.status, expired.body], [410, { error: "google_attempt_expired" }]);
  });

  test("crash reports, scripted answers and the log", async () => {
    const [account] = server.control.seed({ accounts: [{ email: "di@example.org", devices: ["a"] }] }).accounts;
    assert.equal((await call("/v1/crash-reports", { body: { kind: "startup" } })).status, 202);
    assert.equal((await call("/v1/crash-reports", { body: { kind: "startup" }, token: account.tokens.a })).status, 202);
    assert.equal((await call("/v1/crash-reports", { body: { kind: "startup" }, token: "nope" })).status, 401);
    assert.equal((await call("/v1/crash-reports", { body: "[1]" })).status, 400);

    server.control.script({ responses: [{ method: "GET", path: "account", status: 503, body: "down", headers: { "Retry-After": "1" } }] });
    const scripted = await fetch(`${server.origin}/v1/account`);
    assert.deepEqual([scripted.status, await scripted.text(), scripted.headers.get("retry-after")], [503, "down", "1"]);
    const log = server.control.log();
    assert.deepEqual(log.map((entry) => `${entry.method} ${entry.path}`), [...Array(4).fill("POST crash-reports"), "GET account"]);
    assert.equal(log[1].headers.authorization, `Bearer ${account.tokens.a}`);
    assert.equal(log[0].body, '{"kind":"startup"}');

    // The same controls over HTTP.
    assert.equal((await call("/__control/log", { method: "GET" })).body.length, 5);
    await call("/__control/reset", { body: {} });
    assert.deepEqual((await call("/__control/log", { method: "GET" })).body, []);
  });

  test("run on its own, it prints its address and serves there", async () => {
    const child = spawn(process.execPath, [fileURLToPath(new URL("../fakes/account-server.mjs", import.meta.url)), "--port", "0"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    try {
      const first = await new Promise((resolve, reject) => {
        child.stdout.once("data", (chunk) => resolve(String(chunk).trim()));
        child.once("exit", (code) => reject(new Error(`exited with ${code}`)));
      });
      const [, origin] = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/.exec(first);
      assert.equal((await fetch(`${origin}/v1/account`)).status, 401);
    } finally {
      child.kill("SIGTERM");
    }
  });
});
