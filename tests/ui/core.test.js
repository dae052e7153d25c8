import assert from "node:assert/strict";
import { afterEach, describe, test } from "node:test";

// core.js looks for the shell's bridge on window and falls back to the devserver's HTTP bridge.
function installWindow(bridge) {
  globalThis.window = { location: { search: "?token=abc" }, ...(bridge ? { __uvoBridge: bridge } : {}) };
}

afterEach(() => {
  delete globalThis.window;
  delete globalThis.fetch;
});

describe("core over the devserver bridge", () => {
  test("answers values and rejects with the error text itself", async () => {
    installWindow();
    const calls = [];
    globalThis.fetch = async (url, init) => {
      calls.push({ url, init });
      const body = JSON.parse(init.body);
      const answer = body.action === "check" ? { ok: { status: "unavailable" } } : { err: "play_invalid_request" };
      return { ok: true, status: 200, json: async () => answer };
    };
    const core = await import("../../ui/core.js");
    assert.equal(core.isDesktopShell(), false);
    assert.deepEqual(await core.invoke("play_update", { action: "check" }), { status: "unavailable" });
    await assert.rejects(core.invoke("play_update", { action: "x" }), (e) => e === "play_invalid_request");
    assert.equal(calls[0].url, "/ipc/play_update");
    assert.equal(calls[0].init.headers["X-Uvo-Token"], "abc");
  });

  test("a refused or failed request rejects with a text", async () => {
    installWindow();
    const core = await import("../../ui/core.js");
    globalThis.fetch = async () => ({ ok: false, status: 403, json: async () => ({}) });
    await assert.rejects(core.invoke("x"), (e) => typeof e === "string" && e.includes("403"));
    globalThis.fetch = async () => {
      throw new TypeError("network down");
    };
    await assert.rejects(core.invoke("x"), (e) => e === "network down");
  });

  test("file bytes travel as Base64 both ways", async () => {
    const sent = [];
    installWindow({
      invoke: async (cmd, args) => {
        sent.push({ cmd, args });
        return cmd === "plugin:fs|read_file" ? Buffer.from([0, 1, 2, 250, 255]).toString("base64") : null;
      },
    });
    const core = await import("../../ui/core.js");
    assert.equal(core.isDesktopShell(), true);
    assert.deepEqual([...(await core.readFile("/tmp/a.zip"))], [0, 1, 2, 250, 255]);
    await core.writeFile("/tmp/b.zip", new Uint8Array([80, 75, 3, 4]));
    assert.deepEqual(sent[1], { cmd: "plugin:fs|write_file", args: { path: "/tmp/b.zip", data: "UEsDBA==" } });
  });
});
