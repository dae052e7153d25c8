import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { launchChromium, repoRoot, startDevserver } from "./support.js";

// The desktop shell's injected script, run in Chromium over a stand-in for WebKit's message
// handler that forwards each call to the devserver and records what the page posted.
const bridgeScript = (token) =>
  readFileSync(join(repoRoot, "src/platform/page_bridge.js"), "utf8")
    .replaceAll("__UVO_HANDLER__", JSON.stringify("uvo"))
    .replaceAll("__UVO_TOKEN__", JSON.stringify(token));

const fakeHandler = (devToken) => `
  window.__posted = [];
  window.webkit = { messageHandlers: { uvo: { postMessage: async (text) => {
    const message = JSON.parse(text);
    window.__posted.push(message);
    if (message.cmd.startsWith("plugin:")) return JSON.stringify({ ok: null });
    const response = await fetch("/ipc/" + message.cmd, {
      method: "POST", headers: { "X-Uvo-Token": ${JSON.stringify(devToken)} }, body: JSON.stringify(message.args) });
    return JSON.stringify(await response.json());
  } } } };`;

describe("the shell's page bridge", () => {
  let server;
  let browser;
  let page;

  before(async () => {
    server = await startDevserver();
    browser = await launchChromium();
    page = await browser.newPage();
    await page.addInitScript(fakeHandler(server.token) + bridgeScript("run-token"));
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
  });

  after(async () => {
    await browser?.close();
    await server?.stop();
  });

  test("the page's commands go through it with the run's token", async () => {
    const posted = await page.evaluate(() => window.__posted);
    assert.ok(posted.length > 0);
    assert.ok(posted.every((m) => m.token === "run-token"));
    assert.ok(posted.some((m) => m.cmd === "start_bluetooth"));
    const rejection = await page.evaluate(() =>
      window.__uvoBridge.invoke("play_update", { action: "nope" }).then(() => null, (e) => e),
    );
    assert.equal(rejection, "play_invalid_request");
  });

  test("an answer the shell names instead of sending is fetched and settles the call alike", async () => {
    // The stand-in names the answers of these commands, as the shell does with large ones.
    await page.route("**/.answer/**", (route) => {
      const id = new URL(route.request().url()).pathname.split("/").pop();
      const bodies = { value: JSON.stringify({ ok: { weighIns: [1, 2, 3] } }), refusal: JSON.stringify({ err: "dataset_changed" }) };
      return bodies[id] ? route.fulfill({ contentType: "application/json", body: bodies[id] }) : route.fulfill({ status: 404, body: "" });
    });
    const outcomes = await page.evaluate(async () => {
      const handler = window.webkit.messageHandlers.uvo;
      const forward = handler.postMessage;
      const call = async (id) => {
        handler.postMessage = async () => JSON.stringify({ fetch: new URL(`/.answer/${id}`, location.href).href });
        return window.__uvoBridge.invoke("load_session").then((ok) => ({ ok }), (err) => ({ err: String(err?.message ?? err) }));
      };
      try {
        return [await call("value"), await call("refusal"), await call("gone")];
      } finally {
        handler.postMessage = forward;
      }
    });
    assert.deepEqual(outcomes[0], { ok: { weighIns: [1, 2, 3] } });
    assert.deepEqual(outcomes[1], { err: "dataset_changed" });
    assert.match(outcomes[2].err, /the answer of load_session could not be read/);
  });

  test("a large call is posted to the program's own address and answered there", async () => {
    const posts = [];
    await page.route("**/.call", async (route) => {
      const message = JSON.parse(route.request().postData());
      posts.push({ method: route.request().method(), cmd: message.cmd, token: message.token, files: message.args.files.length });
      return route.fulfill({ contentType: "application/json", body: JSON.stringify({ ok: "imported" }) });
    });
    const { answer, messages } = await page.evaluate(async () => {
      window.__posted = [];
      const files = Array.from({ length: 400 }, (_, i) => ({ path: `measures/p/${i}.json`, contents: "x".repeat(1000) }));
      const result = await window.__uvoBridge.invoke("import_files", { files });
      return { answer: result, messages: window.__posted.length };
    });
    assert.equal(answer, "imported");
    assert.equal(messages, 0, "nothing went through the message handler");
    assert.deepEqual(posts, [{ method: "POST", cmd: "import_files", token: "run-token", files: 400 }]);
  });

  test("events reach the page's listeners as decoded payloads", async () => {
    await page.evaluate(() => window.__uvoBridge.deliver("ble-status", JSON.stringify("uvo-i18n:diagnostic.activeBluetoothListening")));
    assert.equal((await page.textContent("#status")).trim(), "Active Bluetooth listening");
  });

  test("new-window links go to the system browser; other clicks stay in the page", async () => {
    const cases = [
      { href: "https://doi.org/10.1/x", target: "_blank", modifiers: [], opened: true },
      { href: "mailto:someone@example.org", target: "_blank", modifiers: [], opened: true },
      { href: "https://doi.org/10.1/y", target: "", modifiers: ["Control"], opened: true },
      { href: "https://doi.org/10.1/z", target: "", modifiers: ["Shift"], opened: true },
      { href: "https://doi.org/10.1/w", target: "", modifiers: [], opened: false },
      { href: "https://doi.org/10.1/v", target: "_blank", modifiers: ["Alt"], opened: false },
      { href: "ftp://example.org/file", target: "_blank", modifiers: [], opened: false },
    ];
    // Keep the page where it is whatever the bridge decides; this listener runs after the bridge's.
    await page.evaluate(() => window.addEventListener("click", (e) => e.preventDefault()));
    for (const [i, c] of cases.entries()) {
      await page.evaluate(({ href, target, i }) => {
        const a = document.createElement("a");
        a.id = `link-${i}`;
        a.href = href;
        if (target) a.target = target;
        a.textContent = `link ${i}`;
        document.body.append(a);
        window.__posted = [];
      }, { ...c, i });
      await page.click(`#link-${i}`, { modifiers: c.modifiers });
      const opened = await page.evaluate(() => window.__posted.filter((m) => m.cmd === "plugin:opener|open_url"));
      assert.equal(opened.length, c.opened ? 1 : 0, JSON.stringify(c));
      if (c.opened) assert.equal(opened[0].args.url, new URL(c.href).href);
    }
  });
});
