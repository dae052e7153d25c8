// Google sign-in and linking through the account dialog: the address checked before anything
// opens, the polling on the page's clock, the expiry, and the late token of an abandoned attempt.
import assert from "node:assert/strict";
import { after, afterEach, before, describe, test } from "node:test";

import { startAccountServer } from "../fakes/account-server.mjs";
import { accountClient, createClock, createPage, eventually } from "./account-support.js";

let server;
before(async () => {
  server = await startAccountServer();
});
after(() => server.close());
afterEach(() => server.control.reset());

const sessionKey = () => `uvo-account:${server.origin}`;
const requests = () => server.control.log().map(({ method, path, headers, body }) => ({ method, path, auth: headers.authorization, body }));
const finishes = () => requests().filter((entry) => entry.path === "google/finish");

function setUp({ stored, fetch } = {}) {
  const page = createPage({ stored });
  const clock = createClock();
  const opened = [];
  const finishTimes = [];
  const client = accountClient(page, {
    endpoint: server.origin,
    clock,
    // Each finish is stamped with the page's clock when it leaves.
    fetch: (url, init) => {
      if (String(url).endsWith("/v1/google/finish")) finishTimes.push(clock.now());
      return (fetch ?? globalThis.fetch)(url, init);
    },
    openUrl: async (url) => {
      opened.push(url);
    },
  });
  const ui = (id) => page.byId(id);
  const idle = () => eventually(() => ui("account-form").getAttribute("aria-busy") === "false", "the dialog to be idle");
  return { page, clock, client, opened, finishTimes, ui, idle };
}

/** Moves the page's clock poll by poll until `done` holds (bounded: the lifetime and a little more). */
async function pollUntil(env, done) {
  for (let polls = 0; polls < 205 && !(await done()); polls += 1) {
    await env.clock.waitFor(1500);
    await env.clock.advance(1500);
    const count = env.finishTimes.length;
    await eventually(async () => (await done()) || env.clock.pending(1500) > 0 || env.finishTimes.length > count, "the next poll");
  }
}

describe("Google sign-in", () => {
  test("an address that is not Google's authorization endpoint opens nothing", async () => {
    const bad = [
      "https://accounts.google.com.evil.example/o/oauth2/v2/auth?state=s",
      "http://accounts.google.com/o/oauth2/v2/auth?state=s",
      "https://accounts.google.com/o/oauth2/auth?state=s",
      "https://accounts.google.com:8443/o/oauth2/v2/auth",
      "javascript:alert(1)",
      "not an address",
      42,
      undefined,
    ];
    for (const url of bad) {
      const env = setUp();
      server.control.script({ responses: [{ path: "google/start", body: { state: "s", secret: "x", url } }] });
      env.ui("account-button").click();
      env.ui("account-google").click();
      await env.idle();
      assert.equal(env.ui("account-error").textContent, "The server returned an invalid Google URL.", String(url));
      assert.deepEqual(env.opened, [], String(url));
      assert.equal(env.clock.pending(1500), 0);
      env.page.close();
    }
    assert.equal(finishes().length, 0);
  });

  test("three pending answers then a result: four finishes 1.5 s apart, then signed in", async () => {
    const [account] = server.control.seed({ accounts: [{ email: "gus@example.org", googleLinked: true, locale: "it" }] }).accounts;
    const env = setUp();
    env.ui("account-button").click();
    env.ui("account-google").click();
    await env.clock.waitFor(1500);
    const start = env.clock.now();
    const deviceId = env.page.window.localStorage.getItem("uvo-account-device");
    const [started] = requests();
    assert.deepEqual(started, {
      method: "POST",
      path: "google/start",
      auth: undefined,
      body: JSON.stringify({ action: "login", interfaceLocale: "en-GB", deviceId }),
    });
    assert.equal(env.opened.length, 1);
    assert.match(env.opened[0], /^https:\/\/accounts\.google\.com\/o\/oauth2\/v2\/auth\?/);
    assert.equal(env.ui("account-google-status").hidden, false);

    await pollUntil(env, () => finishes().length === 3);
    server.control.completeGoogle({ email: "gus@example.org" });
    await pollUntil(env, () => env.client.currentToken() !== undefined);
    await env.idle();

    assert.deepEqual(env.finishTimes.map((time) => time - start), [1500, 3000, 4500, 6000]);
    const sent = JSON.parse(finishes()[0].body);
    assert.deepEqual(Object.keys(sent), ["state", "secret"]);
    assert.ok(finishes().every((entry) => entry.body === finishes()[0].body && entry.auth === undefined));
    const stored = JSON.parse(env.page.window.localStorage.getItem(sessionKey()));
    assert.deepEqual([stored.email, stored.accountId], ["gus@example.org", account.accountId]);
    assert.equal(env.ui("account-google-status").hidden, true);
    assert.equal(env.clock.pending(1500), 0);
  });

  test("after 300 s without an answer the attempt expires", async () => {
    const env = setUp();
    env.ui("account-button").click();
    env.ui("account-google").click();
    await pollUntil(env, () => env.ui("account-form").getAttribute("aria-busy") === "false");
    assert.equal(env.ui("account-error").textContent, "The Google request has expired. Start the sign-in again.");
    assert.equal(finishes().length, 200);
    assert.equal(env.clock.pending(1500), 0);
  });

  test("closing the dialog while a finish is under way stops the polling and deletes the token it brings", async () => {
    server.control.seed({ accounts: [{ email: "gus@example.org", googleLinked: true }] });
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let holding = false;
    const env = setUp({
      fetch: async (url, init) => {
        const response = await globalThis.fetch(url, init);
        if (holding && String(url).endsWith("/v1/google/finish")) await held;
        return response;
      },
    });
    env.ui("account-button").click();
    env.ui("account-google").click();
    await env.clock.waitFor(1500);
    server.control.completeGoogle({ email: "gus@example.org" });
    holding = true;
    await env.clock.advance(1500);
    await eventually(() => finishes().length === 1, "the finish");
    env.ui("account-close").click();
    assert.equal(env.ui("account-google-status").hidden, true);
    release();

    const deleted = await eventually(() => requests().find((entry) => entry.method === "DELETE"), "the DELETE");
    assert.equal(deleted.path, "device-tokens");
    assert.match(deleted.auth, /^Bearer [0-9a-f]{32}\.[0-9a-f]{64}$/);
    assert.equal(env.client.currentToken(), undefined);
    await env.clock.advance(3000);
    assert.equal(finishes().length, 1);
    await assert.rejects(env.client.accountRequest("account", { method: "GET", token: deleted.auth.slice(7) }), { code: "invalid_token" });
  });
});

describe("Google linking", () => {
  function signedIn(fields) {
    const [account] = server.control.seed({ accounts: [{ email: "ann@example.org", devices: ["device"], ...fields }] }).accounts;
    const token = account.tokens.device;
    const stored = { [sessionKey()]: JSON.stringify({ email: "ann@example.org", token, accountId: account.accountId, info: {} }) };
    return { account, token, stored };
  }

  test("link: the password step asks for the password, then start and finish carry it and the token", async () => {
    const { token, stored } = signedIn({ password: "correct horse" });
    const env = setUp({ stored });
    await env.client.refreshAccount();
    env.ui("account-button").click();
    env.ui("account-google").click();
    assert.equal(env.page.document.activeElement, env.ui("account-google-password"));
    env.ui("account-google").click();
    assert.equal(env.ui("account-error").textContent, "Enter the password.");

    env.ui("account-google-password").value = "correct horse";
    env.page.submit(env.ui("account-form"));
    await env.clock.waitFor(1500);
    const start = requests().find((entry) => entry.path === "google/start");
    assert.deepEqual(start, {
      method: "POST",
      path: "google/start",
      auth: `Bearer ${token}`,
      body: JSON.stringify({ action: "link", interfaceLocale: "en-GB", password: "correct horse" }),
    });
    server.control.completeGoogle({ email: "ann.g@example.org" });
    await pollUntil(env, () => env.client.accountInfo()?.googleLinked === true);
    await env.idle();
    assert.equal(finishes()[0].auth, `Bearer ${token}`);
    assert.equal(env.ui("account-google").textContent.trim(), "Unlink Google");
    assert.equal(env.ui("account-google-fields").hidden, true);
    assert.equal(env.ui("account-google-password").value, "");
    assert.equal(env.client.currentToken(), token);
  });

  test("unlink from an account without a password: both entries must match; the password becomes its own", async () => {
    const { token, stored } = signedIn({ password: null, googleLinked: true });
    const env = setUp({ stored });
    await env.client.refreshAccount();
    env.ui("account-button").click();
    env.ui("account-google").click();
    env.ui("account-google-password").value = "a new secret";
    env.ui("account-google-confirmation").value = "another secret";
    env.ui("account-google").click();
    assert.equal(env.ui("account-error").textContent, "Both passwords must be the same.");
    assert.ok(!requests().some((entry) => entry.path === "google/unlink"));

    env.ui("account-google-confirmation").value = "a new secret";
    env.ui("account-google").click();
    await env.idle();
    const unlink = requests().find((entry) => entry.path === "google/unlink");
    assert.deepEqual(unlink, { method: "POST", path: "google/unlink", auth: `Bearer ${token}`, body: JSON.stringify({ password: "a new secret" }) });
    assert.deepEqual([env.client.accountInfo().googleLinked, env.client.accountInfo().hasPassword], [false, true]);
    assert.equal(env.ui("account-google").textContent.trim(), "Link Google");
  });
});
