// The one road to the account server, against the fake server over the loopback.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { createAccountClient } from "../../ui/account.js";
import { startAccountServer } from "../fakes/account-server.mjs";
import { accountClient, createClock, createPage } from "./account-support.js";

let server;
before(async () => {
  server = await startAccountServer();
});
after(() => server.close());
afterEach(() => server.control.reset());

function setUp() {
  const page = createPage();
  const clock = createClock();
  const client = accountClient(page, { endpoint: server.origin, clock });
  return { page, clock, client };
}

const lastRequest = () => server.control.log().at(-1);

describe("accountRequest", () => {
  test("sends each request as asked: method, path, body, and only the headers it needs", async () => {
    const { client } = setUp();
    const token = `${"a".repeat(32)}.${"b".repeat(64)}`;
    const cases = [
      { options: { body: { email: "x@y.z" } }, method: "POST", path: "accounts", body: '{"email":"x@y.z"}', type: "application/json" },
      { options: { method: "GET", token }, method: "GET", path: "account", body: "", bearer: token },
      { options: { method: "DELETE", token }, method: "DELETE", path: "device-tokens", body: "", bearer: token },
      {
        path: "transactions",
        options: { body: '{"uuid":"u"}\n', token, contentType: "application/x-ndjson", extraHeaders: { "If-Match": "r" } },
        method: "POST",
        body: '{"uuid":"u"}\n',
        type: "application/x-ndjson",
        bearer: token,
        ifMatch: "r",
      },
      { options: { method: "GET", token: "" }, method: "GET", path: "dataset", body: "" },
    ];
    for (const expected of cases) {
      await client.accountRequest(expected.path, expected.options).catch(() => {});
      const sent = lastRequest();
      assert.deepEqual(
        [sent.method, sent.path, sent.body, sent.headers["content-type"], sent.headers.authorization, sent.headers["if-match"]],
        [
          expected.method,
          expected.path,
          expected.body,
          expected.type,
          expected.bearer === undefined ? undefined : `Bearer ${expected.bearer}`,
          expected.ifMatch,
        ],
        expected.path,
      );
      assert.equal(sent.headers.cookie, undefined);
    }
  });

  test("answers: 204 gives nothing, a JSON body is the answer", async () => {
    const { client } = setUp();
    server.control.script({ responses: [{ status: 204 }, { status: 200, body: { ok: [1] } }] });
    assert.equal(await client.accountRequest("x", { method: "DELETE" }), undefined);
    assert.deepEqual(await client.accountRequest("x", { method: "GET" }), { ok: [1] });
  });

  test("error answers become the table's messages, with the server's code", async () => {
    const { client } = setUp();
    const table = [
      ["account_exists", 409, "An account already exists for this email address. Sign in to that account to link Google."],
      ["google_disabled", 403, "Google sign-in is disabled on this server."],
      ["google_busy", 429, "The server is busy. Try again in a few minutes."],
      ["google_attempt_expired", 410, "The Google request has expired. Start the sign-in again."],
      ["google_failed", 400, "Google sign-in failed or was cancelled."],
      ["google_conflict", 409, "The Google link is already in use or has changed. Reopen the account settings."],
      ["google_wrong_account", 409, "Choose the Google account linked to your úVO account."],
      ["google_unverified_email", 400, "Google must provide a verified email address to create an account."],
      ["google_not_linked", 404, "This Google account is not linked to úVO. Create an account or link Google to an existing account."],
      ["invalid_token", 401, "Your session has expired. Sign in again."],
      ["token_expired", 401, "Your session has expired. Sign in again."],
      ["invalid_credentials", 401, "Incorrect email address or password."],
      ["invalid_credentials_format", 400, "Check the email address and password."],
      ["dataset_changed", 412, "The server returned an error."],
      ["something_new", 500, "The server returned an error."],
    ];
    for (const [code, status, message] of table) {
      server.control.script({ responses: [{ status, body: { error: code } }] });
      await assert.rejects(client.accountRequest("account", { method: "GET" }), (error) => {
        assert.deepEqual([error.message, error.code], [message, code], code);
        return true;
      });
    }
  });

  test("answers that are no answer: a redirect (never followed), an empty 200, an HTML 502, JSON null", async () => {
    const { client } = setUp();
    const elsewhere = `${server.origin}/v1/elsewhere`;
    const table = [
      [{ status: 307, headers: { Location: elsewhere } }, "The account server is unavailable."],
      [{ status: 200, body: "" }, "The server returned an error."],
      [{ status: 502, body: "<html><body>Bad gateway</body></html>", headers: { "Content-Type": "text/html" } }, "The server returned an error."],
      [{ status: 200, body: "null", headers: { "Content-Type": "application/json" } }, "The server returned an error."],
    ];
    for (const [response, message] of table) {
      server.control.script({ responses: [response] });
      await assert.rejects(client.accountRequest("dataset", { method: "GET" }), (error) => {
        assert.equal(error.message, message, String(response.status));
        assert.equal(error.code, undefined);
        return true;
      });
    }
    assert.ok(server.control.log().every((entry) => entry.path !== "elsewhere"));
  });

  test("silence past 15 s, a caller's abort and an unreachable server all read as an unavailable server", async () => {
    const { client, clock } = setUp();
    server.control.script({ responses: [{ status: 200, body: { late: true }, delay: 60_000 }] });
    const silent = client.accountRequest("account", { method: "GET" });
    await clock.waitFor(15_000);
    await clock.advance(14_999);
    let settled = false;
    silent.catch(() => {}).finally(() => (settled = true));
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(settled, false);
    await clock.advance(1);
    await assert.rejects(silent, { message: "The account server is unavailable." });

    const aborted = new AbortController();
    aborted.abort();
    await assert.rejects(client.accountRequest("account", { method: "GET", signal: aborted.signal }), {
      message: "The account server is unavailable.",
    });
    assert.equal(clock.pending(), 0);

    const gone = await startAccountServer();
    const origin = gone.origin;
    await gone.close();
    const page = createPage();
    const offline = createAccountClient({ window: page.window, endpoint: origin, clock });
    await assert.rejects(offline.accountRequest("account", { method: "GET" }), { message: "The account server is unavailable." });
  });

  test("readRemote reads GET dataset with the token; a failure carries the server's code", async () => {
    const { client } = setUp();
    const file = { path: "profiles/a.json", contents: "{}\n" };
    const [seeded] = server.control.seed({ accounts: [{ email: "bo@example.org", files: [file], devices: ["d"] }] }).accounts;
    const dataset = await client.readRemote(seeded.tokens.d);
    assert.equal(dataset.accountId, seeded.accountId);
    assert.deepEqual(dataset.files, [file]);
    assert.match(dataset.revision, /^[0-9a-f]{64}$/);
    assert.deepEqual([lastRequest().method, lastRequest().path, lastRequest().headers.authorization], ["GET", "dataset", `Bearer ${seeded.tokens.d}`]);
    server.control.expire({ token: seeded.tokens.d });
    await assert.rejects(client.readRemote(seeded.tokens.d), { code: "token_expired", message: "Your session has expired. Sign in again." });
  });

  test("without a configured server nothing is sent", async () => {
    const page = createPage();
    const client = createAccountClient({ window: page.window, endpoint: "https://accounts.invalid", fetch: () => assert.fail("fetched") });
    await assert.rejects(client.accountRequest("account", { method: "GET" }), { message: "The account server address needs to be configured." });
    assert.equal(client.currentToken(), undefined);
  });
});
