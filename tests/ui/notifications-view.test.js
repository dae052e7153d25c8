// Notifications as text and HTML, and the record a notification resolves to.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { JSDOM } from "jsdom";

import { emptyViewState } from "../../ui/entry.js";
import {
  notificationDetailHeader,
  notificationSummary,
  notificationText,
  renderNotificationDetail,
  renderNotifications,
  resolveNotification,
} from "../../ui/notifications-view.js";

const fragment = (html) => JSDOM.fragment(`<div>${html}</div>`).firstChild;
const hostile = `<img src=x onerror="alert(1)"> "quoted" 'single' & <b>`;

const weighIn = { uuid: "m1", receivedAt: "2025-03-09T07:00:00.000Z", profile: { name: "Alice" }, measures: { weight: 72.5, unit: "kg", impedanceOhms: 500 }, calculations: { Mi: {} } };
const state = (extra = {}) => ({ ...emptyViewState(), ...extra });

describe("notification texts", () => {
  test("titles and texts by type and action", () => {
    const view = state({ devices: [{ uuid: "d1", name: "Balance" }] });
    const cases = [
      ["a weigh-in saved", { type: "measurement", action: "saved", record: weighIn, actor: "Alice" }, "Weigh-in saved", /^72\.5 kg · .+ · Received impedance \(500 Ω\) · Calculations saved · Selected profile: Alice\. Active profile: Alice\.$/],
      ["a deleted one keeps its impedance unsaid", { type: "measurement", action: "deleted", record: weighIn, actor: null }, "Weigh-in deleted", / · With impedance · .*No active profile\.$/],
      ["a weigh-in without profile or calculation", { type: "measurement", action: "saved", record: { receivedAt: weighIn.receivedAt, weight: 80, unit: "lb" } }, "Weigh-in saved", /^80 lb · .+ · Without impedance · Without profile or calculation\. No active profile\.$/],
      ["a pending receipt names the registered scale", { type: "pending", deviceUuid: "d1", text: "uvo-i18n:diagnostic.weighInRecorded", record: { event: { weight: 72.5, unit: "kg", address: "A4:C1:38:12:AB:34" } } }, "Weigh-in received", /^72\.5 kg · Balance$/],
      ["a discarded one of the older form names the address", { type: "pending", text: "Pesée ignorée.", record: { event: { weight: 72.5, unit: "kg", address: "A4:C1:38:12:AB:34" } } }, "Weigh-in discarded", /^72\.5 kg · A4:C1:38:12:AB:34$/],
      ["a profile", { type: "profile", action: "restored", record: { name: "Bob" }, actor: "Alice" }, "Profile restored", /^Bob · Active profile: Alice\.$/],
      ["an unknown pair", { type: "view", action: "saved", record: { name: "x" } }, "Notifications", /^x · /],
      ["a message text", { type: "info", text: "uvo-i18n:zipExported" }, "ZIP archive exported.", /^$/],
      ["the start of a long text, as one that came in an archive", { type: "error", text: "x".repeat(5_000_000) }, `${"x".repeat(2000)}…`, /^$/],
    ];
    for (const [why, notification, title, text] of cases) {
      const shown = notificationText(notification, view);
      assert.equal(shown.title, title, why);
      assert.match(shown.text, text, why);
    }
  });

  test("a banner shows the first line of the title and the reload lines; the page shows every line on its own", () => {
    const notification = { id: "n1", type: "info", date: "2025-03-09T08:00:00.000Z", text: "  First line  \nsecond line", reloadFiles: ["Profile · Alice", "Device · Balance"] };
    const banner = fragment(notificationSummary(notification, state(), false));
    assert.equal(banner.querySelector("strong").textContent, "First line");
    assert.deepEqual([...banner.querySelectorAll(".notification-reload-files li")].map((li) => [li.textContent, li.title]), [
      ["Profile · Alice", "Profile · Alice"],
      ["Device · Balance", "Device · Balance"],
    ]);
    const full = fragment(notificationSummary(notification, state(), true));
    assert.ok(full.querySelector("small"));

    // HTML would fold a line feed into a space: each line stands on its own, as text.
    const lines = (strong) => strong.innerHTML.split("<br>").map((html) => fragment(html).textContent);
    const cases = [
      ["a plain text", notification.text, ["  First line  ", "second line"]],
      ["an error with its undo line", "uvo-i18n:diagnostic.aFileHasBeenModifiedReload\nuvo-i18n:diagnostic.incompleteRollback · profiles/a.json", ["A file has been modified. Reload the data before trying again.", "Incomplete rollback: profiles/a.json"]],
      ["CR LF and CR", `${hostile}\r\nb\rc`, [hostile, "b", "c"]],
    ];
    for (const [why, text, expected] of cases) {
      const strong = fragment(notificationSummary({ ...notification, type: "error", text, reloadFiles: undefined }, state(), true)).querySelector("strong");
      assert.deepEqual(lines(strong), expected, why);
      assert.equal(strong.querySelectorAll("*:not(br)").length, 0, why);
    }
  });
});

describe("the notifications page", () => {
  test("newest first; only those with an action or a receipt open; errors are marked; outside text stays text", () => {
    const notifications = [
      { id: `a"><img src=x>`, date: "2025-03-09T08:00:00.000Z", type: "error", text: hostile, banner: true },
      { id: "b", date: "2025-03-09T09:00:00.000Z", type: "profile", action: "saved", record: { name: hostile }, actor: hostile },
      { id: "c", date: "2025-03-09T07:00:00.000Z", type: "info", text: "uvo-i18n:importCompleted", reloadFiles: [hostile] },
    ];
    const { header, content } = renderNotifications(state({ notifications }));
    const page = fragment(header + content);
    assert.equal(page.querySelectorAll("img, b").length, 0);
    const items = [...page.querySelectorAll("article.notification-item")];
    assert.deepEqual(
      items.map((item) => item.querySelector(".notification-summary").tagName),
      ["BUTTON", "DIV", "DIV"],
    );
    assert.ok(items[1].classList.contains("error"));
    assert.equal(items[1].querySelector("[data-action=delete-notification]").getAttribute("data-value"), notifications[0].id);
    assert.equal(items[1].querySelector("strong").textContent, hostile);
    assert.equal(items[2].querySelector("li").getAttribute("title"), hostile);
    assert.ok(page.querySelector("[data-action=delete-all-notifications]"));
    assert.match(renderNotifications(state()).content, /No notifications\./);
  });

  test("a profile detail: its fields, and the weigh-ins deleted with it", () => {
    const resolved = { type: "profile", action: "deleted", record: { name: hostile, sex: "F", heightCm: 165, birthDate: "1985-06-01" }, measurements: [{}, {}] };
    const detail = fragment(renderNotificationDetail(resolved).header + renderNotificationDetail(resolved).content);
    assert.equal(detail.querySelector("h1").textContent, hostile);
    assert.equal(detail.querySelector("p.muted").textContent, "This item has been removed.");
    const rows = Object.fromEntries([...detail.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]));
    assert.equal(rows["Sex used in calculations"], "Female");
    assert.equal(rows["Saved weigh-ins"], "2");
    assert.equal(rows["Height (cm)"], "165");
  });
});

describe("resolving a notification", () => {
  const deletion = { id: "del", date: "2025-03-09T09:00:00.000Z", type: "measurement", action: "deleted", record: { uuid: "m1" } };

  test("to the live record, its latest deletion, or nothing found", () => {
    const receipt = { id: "r", type: "pending", pendingId: "p1", measurementUuid: "m1", date: "2025-03-09T07:00:00.000Z" };
    const cases = [
      ["a receipt whose weigh-in was recorded opens that weigh-in", state({ measurements: [weighIn] }), receipt, { type: "measurement", live: true, record: weighIn }],
      ["a receipt whose weigh-in is gone without trace stays a receipt", state(), receipt, { type: "pending", live: undefined }],
      ["a deletion of a weigh-in restored since", state({ measurements: [weighIn] }), deletion, { live: true, restored: true }],
      [
        "a saved weigh-in deleted since resolves to the deletion",
        state({ notifications: [deletion] }),
        { id: "s", type: "measurement", action: "saved", record: { uuid: "m1" } },
        { id: "del", restored: false },
      ],
      ["a profile nobody deleted is missing", state(), { id: "p", type: "profile", action: "saved", record: { uuid: "x" } }, { missing: true }],
    ];
    for (const [why, view, notification, expected] of cases) {
      const resolved = resolveNotification(view, notification);
      for (const [key, value] of Object.entries(expected)) assert.deepEqual(resolved[key], value, `${why}: ${key}`);
    }
    assert.equal(resolveNotification(state(), null), null);
  });

  test("the subtitle says what became of the record", () => {
    const subtitle = (resolved) => fragment(notificationDetailHeader(resolved, "T")).querySelector("p.muted")?.textContent ?? null;
    assert.equal(subtitle(resolveNotification(state(), deletion)), "This item has been removed.");
    assert.equal(subtitle(resolveNotification(state({ measurements: [weighIn] }), deletion)), "This item has been restored.");
    assert.equal(subtitle({ missing: true }), "This item was not found.");
    assert.equal(subtitle({ live: true }), null);
  });
});
