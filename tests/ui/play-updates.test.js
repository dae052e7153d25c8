// The update flow with a fake command and fake timers, then the banner and the dialog on the page's markup.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { afterEach, beforeEach, describe, mock, test } from "node:test";
import { JSDOM } from "jsdom";

import { addDialogMethods, deferred, settle } from "./support/dom.js";

Object.defineProperty(globalThis, "navigator", { value: { languages: ["en-GB"] }, configurable: true });

const { createPlayUpdateFlow } = await import("../../ui/play-update-flow.js");
const { startPlayUpdates } = await import("../../ui/play-updates.js");

// A command whose answers the test gives one by one; every call is recorded.
function scriptedInvoke() {
  const calls = [];
  const waiting = [];
  const invoke = (command, args) => {
    calls.push(args.action);
    const answer = deferred();
    waiting.push(answer);
    return answer.promise;
  };
  const answer = async (value) => {
    waiting.shift().resolve(value);
    await settle();
  };
  const fail = async (error = "play_failed") => {
    waiting.shift().reject(error);
    await settle();
  };
  return { invoke, calls, answer, fail, open: () => waiting.length };
}

function timers() {
  const due = new Map();
  let next = 1;
  return {
    schedule: (callback, ms) => {
      due.set(next, { callback, ms });
      return next++;
    },
    cancel: (handle) => due.delete(handle),
    due,
    async fire() {
      const entries = [...due];
      due.clear();
      for (const [, { callback }] of entries) callback();
      await settle();
    },
  };
}

function makeFlow() {
  const command = scriptedInvoke();
  const clock = timers();
  const rendered = [];
  let offers = 0;
  const flow = createPlayUpdateFlow({
    invoke: command.invoke,
    render: (state) => rendered.push(state),
    offer: () => (offers += 1),
    schedule: clock.schedule,
    cancel: clock.cancel,
  });
  return { flow, command, clock, rendered, offers: () => offers };
}

describe("the update flow", () => {
  test("each answer to the first offer: what is rendered, offered and polled", async () => {
    const cases = [
      { answer: { status: "unavailable" }, offers: 0, polls: false },
      { answer: { status: "available", offer: true }, offers: 1, polls: false },
      { answer: { status: "available" }, offers: 0, polls: false },
      { answer: { status: "prompting" }, offers: 0, polls: true },
      { answer: { status: "downloading", bytes: 10, total: 0 }, offers: 0, polls: true },
      { answer: { status: "downloaded" }, offers: 0, polls: false },
      { answer: { status: "installing" }, offers: 0, polls: true },
    ];
    for (const { answer, offers, polls } of cases) {
      const { flow, command, clock, rendered, offers: offered } = makeFlow();
      flow.start();
      await command.answer(answer);
      assert.deepEqual(command.calls, ["offer"], answer.status);
      assert.deepEqual(rendered, [answer], answer.status);
      assert.equal(offered(), offers, answer.status);
      assert.deepEqual([...clock.due.values()].map((t) => t.ms), polls ? [2000] : [], answer.status);
      if (polls) {
        await clock.fire();
        assert.deepEqual(command.calls, ["offer", "check"], answer.status);
      }
    }
  });

  test("an update offered to a check is not offered again, and start sends its offer only once", async () => {
    const { flow, command, offers } = makeFlow();
    flow.start();
    await command.answer({ status: "unavailable" });
    flow.start();
    flow.refresh();
    await command.answer({ status: "available", offer: true });
    assert.deepEqual(command.calls, ["offer", "check"]);
    assert.equal(offers(), 0);
  });

  test("failures: nothing changes while nothing is on offer; during an update the state fails on available or downloaded", async () => {
    const cases = [
      { before: { status: "unavailable" }, after: null },
      { before: { status: "available", offer: true }, after: { status: "available", failed: true } },
      { before: { status: "downloading", bytes: 5, total: 9 }, after: { status: "available", failed: true } },
      { before: { status: "installing" }, after: { status: "available", failed: true } },
      { before: { status: "downloaded" }, after: { status: "downloaded", failed: true } },
    ];
    for (const failure of ["rejected", "no answer", "unknown status"]) {
      for (const { before, after } of cases) {
        const { flow, command, clock, rendered } = makeFlow();
        flow.start();
        await command.answer(before);
        rendered.length = 0;
        clock.due.clear();
        flow.refresh();
        if (failure === "rejected") await command.fail();
        else await command.answer(failure === "no answer" ? null : { status: "Downloaded" });
        assert.deepEqual(rendered, after ? [after] : [], `${failure} after ${before.status}`);
        assert.equal(clock.due.size, 0, `${failure} after ${before.status}`);
      }
    }
  });

  test("a failure while downloaded keeps the next press on complete; otherwise a press starts the update", async () => {
    const { flow, command } = makeFlow();
    flow.start();
    await command.answer({ status: "downloaded" });
    flow.update();
    await command.fail();
    flow.update();
    await command.answer({ status: "available" });
    flow.update();
    assert.deepEqual(command.calls, ["offer", "complete", "complete", "start"]);
  });

  test("one call at a time: a check that meets a running call is dropped, and only one check is ever scheduled", async () => {
    const { flow, command, clock } = makeFlow();
    flow.start();
    flow.refresh();
    flow.refresh();
    assert.equal(command.open(), 1);
    await command.answer({ status: "downloading", total: 0 });
    flow.refresh();
    assert.equal(clock.due.size, 0, "a call cancels the scheduled check");
    await command.answer({ status: "downloading", total: 0 });
    assert.equal(clock.due.size, 1);
    assert.deepEqual(command.calls, ["offer", "check"]);
  });

  test("a press that meets a running check is sent when the check ends, unless the update is then under way", async () => {
    const cases = [
      { during: { status: "downloaded" }, sent: ["offer", "check", "complete"] },
      { during: { status: "available" }, sent: ["offer", "check", "start"] },
      { during: { status: "downloading", total: 0 }, sent: ["offer", "check"] },
    ];
    for (const { during, sent } of cases) {
      const { flow, command, clock } = makeFlow();
      flow.start();
      await command.answer({ status: "downloaded" });
      flow.refresh();
      flow.update();
      flow.update();
      await command.answer(during);
      assert.deepEqual(command.calls, sent, during.status);
      // A press sent after the check takes the check's place: no poll runs beside it.
      if (sent.length === 3) assert.equal(clock.due.size, 0, during.status);
    }
  });

  test("after dispose a running call still ends, but nothing is scheduled or sent", async () => {
    const { flow, command, clock, rendered } = makeFlow();
    flow.start();
    await command.answer({ status: "downloading", total: 0 });
    await clock.fire();
    flow.update();
    flow.dispose();
    await command.answer({ status: "downloading", total: 0 });
    assert.equal(rendered.length, 2);
    assert.equal(clock.due.size, 0);
    flow.refresh();
    flow.update();
    assert.deepEqual(command.calls, ["offer", "check"]);
  });
});

// The packaged page's own markup, with a fake desktop bridge answering play_update.
function installPage() {
  const html = readFileSync(new URL("../../ui/index.html", import.meta.url), "utf8").replace(/<script[^>]*><\/script>/g, "");
  const dom = new JSDOM(html, { pretendToBeVisual: true });
  const { window } = dom;
  addDialogMethods(window);
  let hidden = false;
  Object.defineProperty(window.document, "hidden", { configurable: true, get: () => hidden });
  const command = scriptedInvoke();
  window.__uvoBridge = { invoke: (name, args) => command.invoke(name, args) };
  globalThis.window = window;
  globalThis.document = window.document;
  const $ = (selector) => window.document.querySelector(selector);
  return {
    window,
    command,
    $,
    setHidden(value) {
      hidden = value;
      window.document.dispatchEvent(new window.Event("visibilitychange"));
    },
    banner: () => {
      const banner = $("#play-update");
      const progress = banner.querySelector("progress");
      return {
        hidden: banner.hidden,
        button: banner.querySelector(".link-button").textContent,
        disabled: banner.querySelector(".link-button").disabled,
        status: banner.querySelector('[role="status"]').textContent,
        progress: progress.hidden ? "hidden" : progress.hasAttribute("value") ? `${progress.value}/${progress.max}` : `indeterminate/${progress.max}`,
      };
    },
  };
}

describe("the update banner and dialog", () => {
  beforeEach(() => mock.timers.enable({ apis: ["setTimeout"] }));
  afterEach(() => {
    mock.timers.reset();
    delete globalThis.window;
    delete globalThis.document;
  });

  test("outside the desktop shell nothing starts", () => {
    const page = installPage();
    delete page.window.__uvoBridge;
    assert.equal(startPlayUpdates(), undefined);
    assert.equal(page.command.calls.length, 0);
  });

  test("the banner for each state, progress clamped and counted from 0 without a byte count", async () => {
    const page = installPage();
    startPlayUpdates();
    const cases = [
      [{ status: "unavailable" }, { hidden: true, button: "Update available", disabled: false, status: "", progress: "hidden" }],
      [{ status: "available" }, { hidden: false, button: "Update available", disabled: false, status: "", progress: "hidden" }],
      [{ status: "prompting" }, { hidden: false, button: "Update available", disabled: true, status: "", progress: "hidden" }],
      [{ status: "downloading", total: 0, bytes: 5 }, { hidden: false, button: "Update available", disabled: true, status: "Downloading update…", progress: "indeterminate/1" }],
      [{ status: "downloading", total: 200, bytes: 50 }, { hidden: false, button: "Update available", disabled: true, status: "Downloading update…", progress: "50/200" }],
      [{ status: "downloading", total: 200, bytes: 900 }, { hidden: false, button: "Update available", disabled: true, status: "Downloading update…", progress: "200/200" }],
      [{ status: "downloading", total: 200 }, { hidden: false, button: "Update available", disabled: true, status: "Downloading update…", progress: "0/200" }],
      [{ status: "downloading", total: "200", bytes: "abc" }, { hidden: false, button: "Update available", disabled: true, status: "Downloading update…", progress: "0/200" }],
      [{ status: "downloaded" }, { hidden: false, button: "Install and restart", disabled: false, status: "", progress: "hidden" }],
      [{ status: "installing" }, { hidden: false, button: "Update available", disabled: true, status: "Installing update…", progress: "hidden" }],
    ];
    for (let i = 0; i < cases.length; i += 1) {
      const [state, shown] = cases[i];
      if (i > 0) {
        mock.timers.tick(2000);
        page.window.dispatchEvent(new page.window.Event("focus"));
      }
      await page.command.answer(state);
      assert.deepEqual(page.banner(), shown, JSON.stringify(state));
    }
    // A failed call during the download says so and leaves the button usable.
    page.window.dispatchEvent(new page.window.Event("focus"));
    await page.command.fail();
    assert.deepEqual(page.banner(), { hidden: false, button: "Update available", disabled: false, status: "Update unavailable. Please try again.", progress: "hidden" });
  });

  test("while unavailable the banner and the dialog stay hidden; every return to the page checks", async () => {
    const page = installPage();
    startPlayUpdates();
    await page.command.answer({ status: "unavailable" });
    for (const event of ["focus", "online"]) {
      page.window.dispatchEvent(new page.window.Event(event));
      await page.command.answer({ status: "unavailable" });
    }
    page.setHidden(true);
    page.setHidden(false);
    await page.command.answer({ status: "unavailable" });
    assert.deepEqual(page.command.calls, ["offer", "check", "check", "check"]);
    assert.equal(page.banner().hidden, true);
    assert.equal(page.$("#play-update-dialog").open, false);
  });

  test("an offer waits while another dialog is open, then opens with Yes focused; Yes starts the update, No only closes", async () => {
    const page = installPage();
    page.$("#editor").showModal();
    startPlayUpdates();
    await page.command.answer({ status: "available", offer: true });
    const dialog = page.$("#play-update-dialog");
    assert.equal(dialog.open, false);
    page.$("#editor").close();
    assert.equal(dialog.open, true);
    assert.equal(page.window.document.activeElement, dialog.querySelector("[data-update-yes]"));
    dialog.querySelector("[data-update-no]").click();
    assert.equal(dialog.open, false);
    assert.deepEqual(page.command.calls, ["offer"]);
    // A click into the window focuses it first: the press meets that check and follows it.
    page.window.dispatchEvent(new page.window.Event("focus"));
    page.$("#play-update .link-button").click();
    await page.command.answer({ status: "available" });
    await page.command.answer({ status: "downloading", total: 0 });
    assert.deepEqual(page.command.calls, ["offer", "check", "start"]);
  });

  test("an offer made while the page is hidden opens when it is shown again, and closes when the check finds the update gone", async () => {
    for (const next of [{ status: "available" }, { status: "unavailable" }]) {
      const page = installPage();
      page.setHidden(true);
      startPlayUpdates();
      await page.command.answer({ status: "available", offer: true });
      const dialog = page.$("#play-update-dialog");
      assert.equal(dialog.open, false);
      page.setHidden(false);
      assert.equal(dialog.open, true, "the offer shows while the check runs");
      await page.command.answer(next);
      assert.equal(dialog.open, next.status === "available", next.status);
      assert.deepEqual(page.command.calls, ["offer", "check"]);
    }
  });

  test("an update that goes away closes its dialog; the page hidden for good stops the polling", async () => {
    const page = installPage();
    startPlayUpdates();
    await page.command.answer({ status: "available", offer: true });
    assert.equal(page.$("#play-update-dialog").open, true);
    page.window.dispatchEvent(new page.window.Event("focus"));
    await page.command.answer({ status: "prompting" });
    assert.equal(page.$("#play-update-dialog").open, false);
    page.window.dispatchEvent(new page.window.Event("pagehide"));
    mock.timers.tick(2000);
    assert.deepEqual(page.command.calls, ["offer", "check"]);
  });
});
