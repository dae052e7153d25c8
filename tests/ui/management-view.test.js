import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { JSDOM } from "jsdom";
import { englishAtParisTime } from "./support/paris-time.js";

englishAtParisTime();

const { deviceArticle, renderDevices, renderPendingActions, renderProfiles } = await import("../../ui/management-view.js");
const { renderViewPresetHeader } = await import("../../ui/view-presets.js");

const parse = (html) => JSDOM.fragment(`<div>${html}</div>`).firstElementChild;
const page = ({ header, content }) => parse(header + content);
const texts = (root, selector) => [...root.querySelectorAll(selector)].map((element) => element.textContent);
const actions = (root) => [...root.querySelectorAll("[data-action]")].map((element) => [element.dataset.action, element.dataset.value]);

// A name as hostile as an imported record or a radio may carry.
const HOSTILE = `<img src=x onerror="globalThis.pwned=1">"'&`;

describe("profiles page", () => {
  const profiles = [
    { uuid: "u-2", name: "Élodie", sex: "F", birthDate: "1990-05-01", heightCm: 165.44, createdAt: "2024-01-02T08:03:00.000Z" },
    { uuid: "u-1", name: "Eddy", sex: "H", age: 41, heightCm: 180, createdAt: "2024-01-01T08:00:00.000Z", updatedAt: "2024-02-01T09:30:00.000Z" },
    { uuid: "u-3", name: "Fanny", sex: "X", age: 7, heightCm: 120 },
  ];

  test("articles in name order; the selected one has the icon and no Select button", () => {
    const root = page(renderProfiles(profiles, "elodie"));
    assert.deepEqual(texts(root, "article h2"), ["Eddy", "Élodie", "Fanny"]);
    const [eddy, elodie] = root.querySelectorAll("article");
    assert.equal(elodie.id, "profiles/u-2");
    assert.equal(elodie.getAttribute("tabindex"), "-1");
    assert.equal(elodie.querySelector("[role=img]").getAttribute("aria-label"), "Active profile");
    assert.deepEqual(actions(elodie), [["edit-profile", "Élodie"]]);
    assert.deepEqual(actions(eddy), [["select-profile", "Eddy"], ["edit-profile", "Eddy"]]);
    assert.equal(eddy.querySelector("[role=img]"), null);
    assert.deepEqual(actions(root.querySelector("header.page-header")), [["new-profile", undefined]]);
  });

  test("the summary line shows a birth date or an age, and a missing date shows a dash", () => {
    const root = page(renderProfiles(profiles, null));
    assert.deepEqual(texts(root, "article > p.muted"), ["Male · Age 41 · 180 cm", "Female · Birth: 01/05/1990 · 165.4 cm", "— · Age 7 · 120 cm"]);
    const [eddy, elodie] = root.querySelectorAll("article");
    assert.deepEqual(texts(eddy, "dd"), ["01/01/2024, 09:00", "01/02/2024, 10:30"]);
    assert.deepEqual(texts(elodie, "dd"), ["02/01/2024, 09:03", "—"]);
  });

  test("no profiles, and hostile names kept as text", () => {
    assert.equal(page(renderProfiles([], null)).querySelector("p.panel.empty").textContent, "No saved profiles.");
    const root = page(renderProfiles([{ uuid: HOSTILE, name: HOSTILE, sex: "F", age: 3, heightCm: 100 }], HOSTILE));
    assert.equal(root.querySelector("img"), null);
    assert.equal(root.querySelector("h2").textContent, HOSTILE);
    assert.equal(root.querySelector("article").id, `profiles/${HOSTILE}`);
    assert.deepEqual(actions(root.querySelector("article")), [["edit-profile", HOSTILE]]);
  });
});

describe("devices page", () => {
  const scale = { uuid: "d-1", name: "Bathroom", bluetooth: { address: "A4:C1:38:12:AB:34", localName: "MIBFS" }, registeredAt: "2024-05-17T07:30:05.000Z" };
  const other = { uuid: "d-2", name: "Attic", bluetooth: { address: "11:22:33:44:55:66" } };

  test("the filtered scale has no Listen-only button and the notice names the address", () => {
    const root = page(renderDevices([scale, other], scale.bluetooth.address, true, true));
    assert.equal(root.querySelector(".notice p").textContent, "Monitoring only A4:C1:38:12:AB:34.");
    assert.deepEqual(texts(root, "article h2"), ["Attic", "Bathroom"]);
    const [attic, bathroom] = root.querySelectorAll("article");
    assert.deepEqual(actions(attic), [["edit-device", "11:22:33:44:55:66"], ["filter-address", "11:22:33:44:55:66"]]);
    assert.deepEqual(actions(bathroom), [["edit-device", "A4:C1:38:12:AB:34"]]);
    assert.equal(bathroom.id, "devices/d-1");
    assert.match(bathroom.querySelector("dl").textContent, /MIBFS/);
    const raw = root.querySelector('details[data-expand="raw"]');
    assert.equal(raw.open, true);
    assert.equal(raw.querySelector("pre#raw-frames").textContent, "No frames received.");
  });

  test("without Bluetooth: no add button, no filter notice, no raw stream, no Listen-only", () => {
    const root = page(renderDevices([scale], scale.bluetooth.address, false, false));
    assert.deepEqual(actions(root), [["edit-device", "A4:C1:38:12:AB:34"]]);
    assert.equal(root.querySelector("details"), null);
    assert.equal(page(renderDevices([], null, false, false)).querySelector("p.empty.device-list").textContent, "No devices registered.");
  });

  test("a device article without actions, and hostile names and addresses as text", () => {
    const article = parse(deviceArticle({ uuid: "d-9", name: HOSTILE, bluetooth: { address: HOSTILE, localName: HOSTILE } }));
    assert.equal(article.querySelector(".actions"), null);
    assert.equal(article.querySelector("img"), null);
    assert.equal(article.querySelector("h2").textContent, HOSTILE);
    const root = page(renderDevices([{ uuid: HOSTILE, name: HOSTILE, bluetooth: { address: HOSTILE } }], null, false, true));
    assert.equal(root.querySelector("img"), null);
    assert.deepEqual(actions(root.querySelector("article")), [["edit-device", HOSTILE], ["filter-address", HOSTILE]]);
  });
});

describe("pending strip", () => {
  const event = { address: "A4:C1:38:12:AB:34", weight: 72.46, unit: "kg", receivedAt: "2024-05-17T07:30:05.000Z" };

  test("an unknown scale asks for its registration and names its address; a known one names the scale", () => {
    const root = parse(
      renderPendingActions({
        pending: [
          { id: "p-1", event, reason: "device", device: null },
          { id: "p-2", event, reason: "profile", device: { name: "Bathroom", bluetooth: { address: event.address } } },
        ],
        enrollment: null,
      }),
    );
    const [first, second] = root.querySelectorAll("aside.notice");
    assert.equal(first.dataset.pendingId, "p-1");
    assert.equal(first.querySelector("p").textContent, "Weigh-in received · 72.5 kg · A4:C1:38:12:AB:34 · 17/05/2024, 09:30:05");
    assert.equal(first.querySelectorAll("p")[1].textContent, "Register this scale to process the weigh-in.");
    assert.deepEqual(actions(first), [["register-pending-device", "p-1"], ["discard", "p-1"]]);
    assert.match(second.querySelector("p").textContent, / · Bathroom · /);
    assert.equal(second.querySelectorAll("p")[1].textContent, "Choose a profile for this weigh-in.");
    assert.deepEqual(actions(second), [["assign-profile", "p-2"], ["discard", "p-2"]]);
  });

  test("a running registration comes last with its cancel button; hostile names stay text", () => {
    const root = parse(
      renderPendingActions({
        pending: [{ id: HOSTILE, event: { ...event, address: HOSTILE }, reason: "profile", device: { name: HOSTILE } }],
        enrollment: { name: HOSTILE },
      }),
    );
    assert.equal(root.querySelector("img"), null);
    assert.equal(root.querySelector("aside").dataset.pendingId, HOSTILE);
    assert.equal(root.lastElementChild.querySelector("p").textContent, `Waiting for a weigh-in from “${HOSTILE}”. Step on the scale to send its data.`);
    assert.deepEqual(actions(root.lastElementChild), [["cancel-device", undefined]]);
  });
});

describe("view-preset header", () => {
  const morning = { id: "m", name: "Morning" };
  const evening = { id: "e", name: "Evening" };
  const header = (layout, entry, extra) => parse(renderViewPresetHeader(layout, entry, extra)).firstElementChild;

  test("an unchanged layout without presets is a plain title", () => {
    const root = header("measurements", { presets: [], preset: undefined, modified: false, modifiedInactiveIds: [] }, '<button data-action="enter-measurement">Enter</button>');
    assert.equal(root.querySelector("h1").textContent, "Weigh-ins");
    assert.equal(root.querySelector("details"), null);
    assert.deepEqual(actions(root), [["enter-measurement", undefined]]);
  });

  test("a modified default layout shows the star, the picker with its reload, rename and save", () => {
    const root = header("details", { presets: [morning], preset: undefined, modified: true, modifiedInactiveIds: [] });
    assert.equal(root.querySelector("summary h1").textContent, "Weigh-in details *");
    assert.equal(root.querySelector("summary").classList.contains("view-preset-chevron"), false);
    assert.deepEqual(actions(root.querySelector(".view-preset-picker ul")), [["reset-view-preset", ""], ["select-view-preset", "m"]]);
    assert.deepEqual(actions(root.querySelector(".view-preset-actions")), [["save-view-preset", undefined]]);
    assert.ok(root.querySelector('.view-preset-title [data-action="rename-view-preset"]'));
  });

  test("a preset left with changes is a split item with its own reload; the current one is not listed unmodified", () => {
    const root = header("measurements", { presets: [morning, evening], preset: morning, modified: false, modifiedInactiveIds: [null, "e"] });
    assert.equal(root.querySelector("h1").textContent, "Morning");
    assert.ok(root.querySelector("summary.view-preset-chevron"));
    const items = [...root.querySelectorAll(".view-preset-picker li")];
    assert.deepEqual(
      items.map((item) => [item.className, item.textContent, actions(item)]),
      [
        ["view-preset-split", "Weigh-ins *", [["select-view-preset", ""], ["reset-view-preset", ""]]],
        ["view-preset-split", "Evening *", [["select-view-preset", "e"], ["reset-view-preset", "e"]]],
      ],
    );
    assert.equal(items[1].querySelector(".view-preset-icon").getAttribute("aria-label"), "Reload Evening");
    assert.deepEqual(actions(root.querySelector(".view-preset-actions")), [["delete-view-preset", undefined]]);
  });

  test("hostile preset names stay text", () => {
    const root = header("measurements", { presets: [{ id: HOSTILE, name: HOSTILE }], preset: { id: HOSTILE, name: HOSTILE }, modified: true, modifiedInactiveIds: [] });
    assert.equal(root.querySelector("img"), null);
    assert.equal(root.querySelector("h1").textContent, `${HOSTILE} *`);
    assert.ok(actions(root).some(([action, value]) => action === "reset-view-preset" && value === HOSTILE));
  });
});
