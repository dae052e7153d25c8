// The data choice of a sign-in: its summaries, its three answers, one choice at a time.
import assert from "node:assert/strict";
import { test } from "node:test";

import { createAccountDataChooser } from "../../ui/account-data-dialog.js";
import { createPage } from "./account-support.js";

function setUp() {
  const page = createPage();
  const choose = createAccountDataChooser({ document: page.document, language: () => "en-GB" });
  const dialog = page.byId("account-data-dialog");
  const lines = (side) =>
    [".account-data-count", ".account-data-period"].map((selector) => dialog.querySelector(`[data-summary="${side}"] ${selector}`).textContent);
  const button = (value) => dialog.querySelector(`button[value="${value}"]`);
  return { page, choose, dialog, lines, button };
}

test("each summary shows its count and period in the interface language", () => {
  const table = [
    [{ count: 14600, from: "2021-03-04T07:00:00.000Z", to: "2025-01-31T19:30:00.000Z", hasData: true }, ["Weigh-ins: 14,600", "From 4 Mar 2021 to 31 Jan 2025"]],
    [{ count: 3, from: null, to: "2025-01-31T19:30:00.000Z" }, ["Weigh-ins: 3", "Dates unavailable"]],
    [{ count: 2, from: "soon", to: "later" }, ["Weigh-ins: 2", "Dates unavailable"]],
    [{ count: -1, from: null, to: null }, ["Weigh-ins: 0", "No weigh-ins"]],
    [{ count: 2.5 }, ["Weigh-ins: 0", "No weigh-ins"]],
    [{ count: 0, from: null, to: null, hasData: false }, ["Weigh-ins: 0", "No weigh-ins"]],
    [undefined, ["Weigh-ins: 0", "No weigh-ins"]],
  ];
  for (const [summary, expected] of table) {
    const { choose, dialog, lines } = setUp();
    choose(summary, { count: 1 });
    assert.deepEqual(lines("local"), expected, JSON.stringify(summary));
    assert.deepEqual(lines("remote"), ["Weigh-ins: 1", "Dates unavailable"]);
    assert.equal(dialog.open, true);
  }
});

test("the buttons answer merge or remote; Escape and cancel answer null; one choice at a time", async () => {
  const { page, choose, dialog, button } = setUp();
  choose({ count: 1 }, { count: 2 });
  assert.deepEqual(
    [...dialog.querySelectorAll("button")].map((node) => [node.value, node.textContent, node.classList.contains("primary")]),
    [
      ["cancel", "Cancel", false],
      ["remote", "Use online data", false],
      ["merge", "Merge both datasets", true],
    ],
  );
  page.escape(dialog);
  const ways = [
    [() => button("merge").click(), "merge"],
    [() => button("remote").click(), "remote"],
    [() => button("cancel").click(), null],
    [() => page.escape(dialog), null],
  ];
  for (const [act, expected] of ways) {
    const first = choose({ count: 1 }, { count: 2 });
    assert.equal(dialog.returnValue, "cancel");
    assert.equal(choose({ count: 9 }, { count: 9 }), first);
    act();
    assert.equal(await first, expected);
    assert.equal(dialog.open, false);
  }
  assert.equal(page.byId("account-data-title").textContent, "Choose the data to use");
  assert.equal(dialog.getAttribute("aria-labelledby"), "account-data-title");
});

test("a page without the dialog gets one", async () => {
  const page = createPage();
  page.byId("account-data-dialog").remove();
  const choose = createAccountDataChooser({ document: page.document, language: () => "en-GB" });
  const answer = choose({ count: 1 }, { count: 1 });
  const dialog = page.byId("account-data-dialog");
  assert.equal(dialog.parentElement, page.document.body);
  dialog.close("merge");
  assert.equal(await answer, "merge");
});
