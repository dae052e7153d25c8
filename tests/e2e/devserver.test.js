import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import net from "node:net";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { seedDataset } from "./seed.js";
import {
  buildDir, crashReports, launchChromium, openEvents, serverInvoke, startDevserver, tempDir, userEnvironment,
} from "./support.js";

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

  // One request written as given; answers the status line, or "closed" when the connection ends without one.
  function rawRequest(text, { timeoutMs = 5000 } = {}) {
    return new Promise((resolve, reject) => {
      const socket = net.connect(server.port, "127.0.0.1");
      let answer = "";
      const timer = setTimeout(() => {
        socket.destroy();
        reject(new Error(`no answer to ${text.split("\r\n")[0]}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        socket.destroy();
        resolve(answer ? answer.split("\r\n")[0] : "closed");
      };
      socket.on("data", (chunk) => {
        answer += chunk;
        if (answer.includes("\r\n")) done();
      });
      socket.on("close", done);
      socket.on("error", () => {});
      socket.write(text);
    });
  }

  test("refuses repeated hosts, other origins and inexact tokens", async () => {
    const host = `127.0.0.1:${server.port}`;
    const body = JSON.stringify({ action: "check" });
    const post = (headers, path = "/ipc/play_update") =>
      rawRequest(`POST ${path} HTTP/1.1\r\n${headers.map((h) => `${h}\r\n`).join("")}` +
        `Content-Length: ${body.length}\r\n\r\n${body}`);
    const token = `X-Uvo-Token: ${server.token}`;
    const cases = [
      [[`Host: ${host}`, token], "200"],
      [[`Host: ${host}`, token, `Origin: http://${host}`, "Sec-Fetch-Site: same-origin"], "200"],
      [[`Host: ${host}`, `Host: evil.example:${server.port}`, token], "403"],
      [[`Host: evil.example:${server.port}`, `Host: ${host}`, token], "403"],
      [[`Host: ${host}`, token, "Origin: http://127.0.0.1:1"], "403"],
      [[`Host: ${host}`, token, "Origin: null"], "403"],
      [[`Host: ${host}`, token, "Sec-Fetch-Site: cross-site"], "403"],
      [[`Host: ${host}`, `X-Uvo-Token: ${server.token}x`], "403"],
      [[`Host: ${host}`, `Cookie: uvo-devserver-token=${server.token}%00x`], "403"],
      [[`Host: ${host}`, `Cookie: a=1; uvo-devserver-token=${server.token}`], "200"],
    ];
    for (const [headers, status] of cases) {
      assert.match(await post(headers), new RegExp(`^HTTP/1.1 ${status} `), headers.join(" | "));
    }
    assert.match(await post([`Host: ${host}`], `/ipc/play_update?token=${server.token}%00x`), /^HTTP\/1.1 403 /);
    assert.match(await post([`Host: ${host}`], `/ipc/play_update?a=1&token=${server.token}`), /^HTTP\/1.1 200 /);
  });

  test("answers an oversized, endless or unauthorised body without waiting for it", async () => {
    const host = `127.0.0.1:${server.port}`;
    // Only the headers are sent: an answer proves the body was never awaited.
    const cases = [
      [`X-Uvo-Token: ${server.token}\r\nContent-Length: 1000000000`, "413"],
      [`X-Uvo-Token: ${server.token}\r\nTransfer-Encoding: chunked`, "411"],
      ["Content-Length: 1000000000", "403"],
    ];
    for (const [headers, status] of cases) {
      const line = await rawRequest(`POST /ipc/logout_dataset HTTP/1.1\r\nHost: ${host}\r\n${headers}\r\n\r\n`);
      assert.match(line, new RegExp(`^HTTP/1.1 ${status} `), headers);
    }
    assert.deepEqual(await server.call("play_update", { action: "check" }), { ok: { status: "unavailable" } });
  });

  test("drops an event client that does not read instead of queueing for it", async () => {
    const stalled = net.connect(server.port, "127.0.0.1");
    stalled.on("error", () => {});
    stalled.pause();
    stalled.write(`GET /events?token=${server.token} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\n\r\n`);
    const reader = await openEvents(server);
    const payload = JSON.stringify("x".repeat(60_000));
    const count = 100;  // 6 MB: more than the kernel's buffers and the server's queue together
    for (let i = 0; i < count; i += 1) {
      const emitted = await fetch(`${server.base}/test/emit/ble-frame`, {
        method: "POST", headers: { "X-Uvo-Token": server.token }, body: payload,
      });
      assert.equal(emitted.status, 200);
    }
    await reader.until((events) => events.length >= count, 10_000);
    reader.close();
    // Read now, the stalled client finds its stream ended short of what was sent.
    let received = 0;
    const ended = new Promise((resolve) => stalled.on("close", resolve));
    stalled.on("data", (chunk) => {
      received += chunk.length;
    });
    stalled.resume();
    await Promise.race([ended, new Promise((_, reject) => setTimeout(() => reject(new Error("still open")), 5000))]);
    assert.ok(received < count * 60_000, `${received} bytes`);
  });

  test("commands answer envelopes with exact texts", async () => {
    assert.deepEqual(await server.call("play_update", { action: "check" }), { ok: { status: "unavailable" } });
    assert.deepEqual(await server.call("play_update", { action: "x" }), { err: "play_invalid_request" });
    assert.deepEqual(await server.call("nope"), { err: "Command nope not found" });
    assert.deepEqual(await server.call("google_auth_available"), { ok: false });
  });
});

test("a SIGTERM while dataset commands are queued ends the devserver cleanly", async () => {
  const home = tempDir();
  try {
    const env = userEnvironment(home.dir);
    const seeding = await startDevserver({ env });
    await seedDataset(serverInvoke(seeding), { days: 730 });
    await seeding.stop();

    const child = spawn(join(buildDir, "uvo-devserver"), [], { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
    let stderr = "";
    child.stderr.on("data", (d) => (stderr += d));
    const ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve({ code, signal })));
    const line = await new Promise((resolve) => child.stdout.once("data", (d) => resolve(String(d))));
    const [, base, token] = line.match(/(http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]+)/);
    const calls = Array.from({ length: 30 }, () =>
      fetch(`${base}/ipc/load_session`, { method: "POST", headers: { "X-Uvo-Token": token }, body: "{}" }).catch(() => null));
    // The first answer says the worker has started on the queue.
    await Promise.race(calls);
    child.kill("SIGTERM");
    assert.deepEqual(await ended, { code: 0, signal: null }, stderr);
    assert.deepEqual(crashReports(env), []);
  } finally {
    home.remove();
  }
});
