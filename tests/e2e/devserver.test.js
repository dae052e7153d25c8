import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { launchChromium, startDevserver } from "./support.js";

describe("page through the devserver", () => {
  let server;
  let browser;

  before(async () => {
    server = await startDevserver({ args: ["--test-events"] });
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("boots, round-trips a command and receives an event", async () => {
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e));
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");

    // The event path: the page has subscribed by the time it is ready.
    const emitted = await fetch(`${server.base}/test/emit/ble-status`, {
      method: "POST",
      headers: { "X-Uvo-Token": server.token },
      body: JSON.stringify('<img src=x onerror="alert(1)"> "quoted"'),
    });
    assert.equal(emitted.status, 200);
    // An unknown status is an error with details: the line says so and the dialog shows the text, as text.
    await page.waitForFunction(() => document.getElementById("status").classList.contains("unavailable"));
    assert.equal((await page.textContent("#status")).trim(), "Bluetooth unavailable");
    await page.click("#status");
    await page.waitForSelector("#bluetooth-error-dialog[open]");
    assert.equal(await page.textContent("#bluetooth-error-message"), '<img src=x onerror="alert(1)"> "quoted"');
    assert.equal(await page.$("#bluetooth-error-dialog img"), null);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test("the content-security policy blocks other origins", async () => {
    const page = await browser.newPage();
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    const outcome = await page.evaluate(async () => {
      const violations = [];
      // The report comes as an event of its own, after the fetch has failed.
      const reported = new Promise((resolve) => {
        document.addEventListener("securitypolicyviolation", (e) => {
          violations.push(e.violatedDirective);
          if (e.violatedDirective === "connect-src") resolve();
        });
      });
      const result = await fetch("http://127.0.0.2:9/").then(() => "fetched", () => "blocked");
      await Promise.race([reported, new Promise((r) => setTimeout(r, 10_000))]);
      return { result, violations };
    });
    assert.equal(outcome.result, "blocked");
    assert.ok(outcome.violations.includes("connect-src"), JSON.stringify(outcome.violations));
    await page.close();
  });

  test("serves the packaged files with their types", async () => {
    const page = await fetch(server.url);
    assert.equal(page.status, 200);
    assert.match(page.headers.get("content-type"), /^text\/html/);
    assert.match(page.headers.get("content-security-policy"), /^default-src 'self'; connect-src 'self' https:\/\//);
    const html = await page.text();
    const scripts = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+)"/g)].map((m) => m[1]);
    assert.ok(scripts.some((s) => /^\/assets\/index-[\w-]+\.js$/.test(s)), html);
    for (const path of scripts) {
      const response = await fetch(`${server.base}${path}`, { headers: { "X-Uvo-Token": server.token } });
      assert.equal(response.status, 200, path);
      const type = response.headers.get("content-type");
      assert.match(type, path.endsWith(".css") ? /^text\/css/ : /^text\/javascript/, path);
    }
    for (const [path, type] of [["/legal/THIRD_PARTY.md", /^text\/markdown/], ["/favicon.ico", /^image\/x-icon/],
      ["/manifest.webmanifest", /^application\/manifest\+json/]]) {
      const response = await fetch(`${server.base}${path}`, { headers: { "X-Uvo-Token": server.token } });
      assert.equal(response.status, 200, path);
      assert.match(response.headers.get("content-type"), type, path);
    }
    const missing = await fetch(`${server.base}/assets/none.js`, { headers: { "X-Uvo-Token": server.token } });
    assert.equal(missing.status, 404);
  });

  test("refuses requests without the token or with another host", async () => {
    const cases = [
      { path: "/ipc/play_update", headers: {}, method: "POST" },
      { path: "/ipc/play_update", headers: { "X-Uvo-Token": "0".repeat(32) }, method: "POST" },
      { path: "/events", headers: {}, method: "GET" },
      { path: "/index.html", headers: {}, method: "GET" },
    ];
    for (const c of cases) {
      const response = await fetch(`${server.base}${c.path}`, { method: c.method, headers: c.headers });
      assert.equal(response.status, 403, JSON.stringify(c));
    }
    // A page of another site that rebinds its name to loopback still sends its own Host.
    const { request } = await import("node:http");
    const status = await new Promise((resolve, reject) => {
      const req = request(
        { host: "127.0.0.1", port: server.port, path: "/ipc/play_update", method: "POST",
          headers: { Host: `evil.example:${server.port}`, "X-Uvo-Token": server.token } },
        (res) => resolve(res.statusCode),
      );
      req.on("error", reject);
      req.end(JSON.stringify({ action: "check" }));
    });
    assert.equal(status, 403);
  });

  test("commands answer envelopes with exact texts", async () => {
    assert.deepEqual(await server.call("play_update", { action: "check" }), { ok: { status: "unavailable" } });
    assert.deepEqual(await server.call("play_update", { action: "x" }), { err: "play_invalid_request" });
    assert.deepEqual(await server.call("nope"), { err: "Command nope not found" });
    assert.deepEqual(await server.call("google_auth_available"), { ok: false });
  });
});
