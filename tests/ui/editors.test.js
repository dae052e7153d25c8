import assert from "node:assert/strict";
import { beforeEach, describe, test } from "node:test";
import { deferred, installDom, settle, type } from "./support/dom.js";
import { englishAtParisTime } from "./support/paris-time.js";

englishAtParisTime();

const { createEditors, parseLocalDateTime } = await import("../../ui/editors.js");

let window;
let document;
let toggles;
let epoch;
let lost;
let editors;

function make({ dataChanged = () => false } = {}) {
  toggles = [];
  lost = [];
  epoch = 0;
  editors = createEditors(
    document.getElementById("editor"),
    document.getElementById("editor-view"),
    document.getElementById("editor-actions"),
    (open) => toggles.push(open),
    dataChanged,
    () => epoch,
    (error) => lost.push(error),
  );
}

beforeEach(() => {
  window = installDom();
  document = window.document;
  make();
});

const view = () => document.getElementById("editor-view");
const dialog = () => document.getElementById("editor");
const viewForm = () => document.getElementById("view-editor-form");
const field = (name, form = viewForm()) => form.elements.namedItem(name);
const errorText = (form = viewForm()) => {
  const line = form.querySelector(".notice.error");
  return line.hidden ? null : line.textContent;
};
const submitButton = () => document.querySelector('#editor-actions button[type="submit"]');
const cancelButton = (root = document.getElementById("editor-actions")) => root.querySelector('[data-action="close-editor"]');

async function submitView() {
  submitButton().click();
  await settle();
}

describe("manual weigh-in editor", () => {
  const initial = { weight: "", unit: "kg", fatPercent: "", receivedAt: "2024-03-05T07:08:09", profileUuid: null };
  const profiles = [{ uuid: "p-1", name: "Anne" }];

  function open(list = profiles, start = initial) {
    const calls = [];
    editors.manualMeasurementEditor(start, list, (merged, parsed) => {
      calls.push({ merged, parsed });
    });
    return calls;
  }

  test("weights and fat percentages are read with either decimal mark and refused otherwise", async () => {
    const weightInvalid = "Enter a valid weight greater than zero.";
    const fatInvalid = "Enter a body fat percentage greater than 0 and less than 100.";
    const cases = [
      { weight: "72,5", expect: 72.5 },
      { weight: " 72. ", expect: 72 },
      { weight: ",5", expect: 0.5 },
      { weight: "7e1", error: weightInvalid },
      { weight: "-70", error: weightInvalid },
      { weight: "0", error: weightInvalid },
      { weight: "1 000", error: weightInvalid },
      { weight: "72", fat: "99,9", profile: "p-1", expect: 72, fatExpect: 99.9 },
      { weight: "72", fat: "100", profile: "p-1", error: fatInvalid },
      { weight: "72", fat: "0", profile: "p-1", error: fatInvalid },
      { weight: "0", fat: "100", error: weightInvalid },
    ];
    for (const item of cases) {
      const calls = open();
      type(field("weight"), item.weight);
      type(field("fatPercent"), item.fat ?? "");
      type(field("profileUuid"), item.profile ?? "");
      await submitView();
      const label = `${item.weight} / ${item.fat ?? ""}`;
      if (item.error) {
        assert.equal(calls.length, 0, label);
        assert.equal(errorText(), item.error, label);
        assert.equal(view().hidden, false, `${label}: stays open with the typed values`);
        assert.equal(field("weight").value, item.weight, label);
      } else {
        assert.equal(calls.length, 1, label);
        assert.equal(calls[0].parsed.weight, item.expect, label);
        assert.equal(calls[0].parsed.fatPercent, item.fatExpect, label);
      }
    }
  });

  test("a fat percentage needs a profile only when one exists", async () => {
    let calls = open();
    type(field("weight"), "80");
    type(field("fatPercent"), "20");
    await submitView();
    assert.equal(errorText(), "Choose or create a profile to calculate body composition.");
    assert.equal(calls.length, 0);

    calls = open([]);
    assert.equal(field("profileUuid"), null, "no profile to choose from");
    type(field("weight"), "80");
    type(field("fatPercent"), "20");
    await submitView();
    assert.equal(calls.length, 1);
    assert.equal(calls[0].parsed.profileUuid, null);
  });

  test("the parsed values carry the unit, the chosen profile and the instant in UTC; the merged ones what was typed", async () => {
    const calls = open();
    type(field("weight"), "180");
    type(field("unit"), "lb");
    type(field("profileUuid"), "p-1");
    await submitView();
    assert.deepEqual(calls[0].parsed, { weight: 180, unit: "lb", receivedAt: "2024-03-05T06:08:09.000Z", profileUuid: "p-1" });
    assert.equal(calls[0].merged.weight, "180");
    assert.equal(calls[0].merged.profileUuid, "p-1");

    const withProfile = open(profiles, { ...initial, profileUuid: "p-9" });
    assert.equal(field("profileUuid"), null, "the profile select only shows without an initial profile");
    type(field("weight"), "70");
    await submitView();
    assert.equal(withProfile[0].parsed.profileUuid, "p-9");
  });

  test("local date-times read as the platform reads them, the hours that summer time skips included; no real date, no instant", () => {
    const cases = [
      ["2024-03-05T07:08", "2024-03-05T06:08:00.000Z"],
      ["2024-03-05T07:08:09.5", "2024-03-05T06:08:09.500Z"],
      ["2024-02-29T10:00", "2024-02-29T09:00:00.000Z"],
      // Paris skips 02:00 to 03:00 on the last Sunday of March, and has 02:00 to 03:00 twice in October.
      ["2025-03-30T02:30", "2025-03-30T01:30:00.000Z"],
      ["2025-03-30T02:59:59", "2025-03-30T01:59:59.000Z"],
      ["2025-10-26T02:30", "2025-10-26T00:30:00.000Z"],
      // An ordinary night whose date was the change of hour in 2000.
      ["2025-03-26T02:30", "2025-03-26T01:30:00.000Z"],
    ];
    for (const [text, instant] of cases) {
      assert.equal(new Date(parseLocalDateTime(text)).toISOString(), instant, text);
      assert.equal(parseLocalDateTime(text), new Date(text).getTime(), text);
    }
    for (const text of ["2024-02-30T10:00:00", "2025-02-29T10:00", "2024-13-01T10:00", "2024-00-10T10:00", "2024-03-00T10:00", "2024-03-05 07:08", "", "2024-03-05T24:00", "2024-03-05T10:60", "2024-03-05T10:00:60"]) {
      assert.ok(Number.isNaN(parseLocalDateTime(text)), text);
    }
  });
});

describe("profile editor", () => {
  function fill(values) {
    for (const [name, value] of Object.entries(values)) type(field(name), value);
  }

  test("switching to a fixed age hides and disables the date, so an empty date no longer blocks", async () => {
    const saved = [];
    editors.profileEditor(null, (values) => saved.push(values));
    assert.equal(field("ageType").value, "birthDate");
    assert.equal(field("age").disabled, true);
    fill({ name: "Anne", sex: "F", heightCm: "165" });
    await submitView();
    assert.equal(saved.length, 0, "the empty date of birth is required");

    fill({ ageType: "age" });
    assert.equal(field("birthDate").disabled, true);
    assert.equal(field("birthDate").required, false);
    assert.equal(field("birthDate").closest(".field").hidden, true, "hidden with its label");
    assert.equal(field("age").required, true);
    fill({ age: "40" });
    await submitView();
    assert.deepEqual(saved, [{ name: "Anne", sex: "F", heightCm: 165, age: 40 }]);
  });

  test("the name is saved trimmed and composed; an edit carries the profile's uuid", async () => {
    const saved = [];
    const profile = { uuid: "u-1", name: "Zoe", sex: "F", age: 30, heightCm: 160 };
    editors.profileEditor(profile, (values) => saved.push(values));
    assert.equal(field("ageType").value, "age", "an age without a birth date opens as a fixed age");
    fill({ name: "  Zoe\u0301  " });
    await submitView();
    assert.equal(saved[0].name, "Zo\u00e9");
    assert.equal(saved[0].editUuid, "u-1");
    assert.equal(saved[0].age, 30);
  });

  test("titles, buttons and the hidden pending weigh-ins follow the mode", () => {
    const cases = [
      { args: [null, false, {}], title: "Create a profile", hide: true, submit: "Save" },
      { args: [{ name: "A", uuid: "u" }, false, { onDelete() {} }], title: "Edit profile", hide: false, submit: "Save", del: true },
      {
        args: [{ name: "A", uuid: "u" }, false, { restore: true, onDelete() {} }],
        title: "Restore profile",
        subtitle: "This profile has been deleted.",
        hide: false,
        submit: "Restore",
      },
      { args: [null, true, {}], title: "Calculate without a saved profile", hide: false, submit: "Save", noName: true },
    ];
    for (const item of cases) {
      const [profile, oneOff, options] = item.args;
      editors.profileEditor(profile, () => {}, oneOff, options);
      assert.equal(view().querySelector("h1").textContent, item.title);
      assert.equal(view().querySelector("header .muted")?.textContent, item.subtitle, item.title);
      assert.equal(viewForm().hasAttribute("data-hide-pending-weigh-ins"), item.hide, item.title);
      assert.equal(submitButton().textContent, item.submit, item.title);
      assert.equal(Boolean(document.querySelector('[data-action="delete-profile"]')), Boolean(item.del), item.title);
      assert.equal(field("name") === null, Boolean(item.noName), item.title);
    }
  });
});

describe("the submit discipline", () => {
  test("one submit at a time, buttons disabled meanwhile; a success closes and gives the focus back", async () => {
    document.getElementById("outside").focus();
    const pending = deferred();
    let calls = 0;
    editors.filterEditor("", () => {
      calls += 1;
      return pending.promise;
    });
    assert.deepEqual(toggles, [true]);
    assert.equal(document.activeElement, field("address"), "the first field has the focus");
    type(field("address"), "AA:BB:CC:DD:EE:FF");
    submitButton().click();
    viewForm().requestSubmit();
    await settle();
    assert.equal(calls, 1);
    assert.ok([...document.querySelectorAll("#editor-actions button")].every((button) => button.disabled));
    pending.resolve();
    await settle();
    assert.equal(view().hidden, true);
    assert.deepEqual(toggles, [true, false]);
    assert.equal(document.activeElement, document.getElementById("outside"));
  });

  test("failures show in the form, translated; a data change has its own text", async () => {
    make({ dataChanged: (error) => error.message === "uvo-i18n:diagnostic.aFileHasBeenModifiedReload" });
    for (const [message, shown] of [
      ["Ce nom de profil est déjà utilisé.", "This profile name is already in use."],
      ["uvo-i18n:manualDateBeforeBirth", "The weigh-in date is before the profile’s date of birth."],
      ["uvo-i18n:diagnostic.aFileHasBeenModifiedReload", "The save was interrupted by a change in the data."],
    ]) {
      editors.filterEditor("x", () => Promise.reject(new Error(message)));
      await submitView();
      assert.equal(errorText(), shown);
      assert.ok([...document.querySelectorAll("#editor-actions button")].every((button) => !button.disabled), "buttons come back");
    }
  });

  test("a submit that fails after its in-view editor was closed reaches the shell's error display", async () => {
    const pending = deferred();
    editors.filterEditor("x", () => pending.promise);
    await submitView();
    editors.closeView(); // Escape or navigation while it runs
    pending.reject(new Error("Identifiant Bluetooth invalide."));
    await settle();
    assert.equal(lost.length, 1);
    assert.equal(lost[0].message, "Identifiant Bluetooth invalide.");
  });

  test("results of a submit begun before a dataset switch are dropped", async () => {
    const failing = deferred();
    editors.filterEditor("x", () => failing.promise);
    await submitView();
    epoch = 1;
    failing.reject(new Error("Identifiant Bluetooth invalide."));
    await settle();
    assert.equal(errorText(), null);
    assert.deepEqual(lost, []);

    let calls = 0;
    editors.filterEditor("x", () => (calls += 1));
    epoch = 2;
    await submitView();
    assert.equal(calls, 0, "an editor opened under an older epoch no longer submits");
  });

  test("a submit answering false, or one whose editor was replaced, leaves the open editor alone", async () => {
    const slow = deferred();
    editors.filterEditor("x", () => slow.promise);
    await submitView();
    editors.filterEditor("y", () => false);
    assert.deepEqual(toggles, [true, true], "a replacement counts as an opening");
    slow.resolve();
    await settle();
    assert.equal(view().hidden, false);
    assert.equal(field("address").value, "y");
    await submitView();
    assert.equal(view().hidden, false);
  });

  test("Escape while a modal confirmation submits does not close it", async () => {
    const pending = deferred();
    let calls = 0;
    editors.confirmDeletion("Delete device", "Delete the device “Scale”?", () => {
      calls += 1;
      return pending.promise;
    });
    assert.equal(dialog().open, true);
    assert.equal(document.activeElement, cancelButton(dialog()), "confirmations focus Cancel");
    dialog().querySelector('button[type="submit"]').click();
    await settle();
    const escape = new window.Event("cancel", { cancelable: true });
    dialog().dispatchEvent(escape);
    assert.equal(escape.defaultPrevented, true);
    assert.equal(dialog().open, true);
    dialog().querySelector('button[type="submit"]').click();
    await settle();
    assert.equal(calls, 1);
    pending.resolve();
    await settle();
    assert.equal(dialog().open, false);

    editors.confirmDeletion("Delete device", "?", () => {});
    const idle = new window.Event("cancel", { cancelable: true });
    dialog().dispatchEvent(idle);
    assert.equal(idle.defaultPrevented, false, "an idle confirmation may be cancelled");
  });

  test("the restore question answers which button was pressed", async () => {
    const answers = [];
    for (const choice of ["yes", "no"]) {
      editors.confirmRestoreProfile(3, (include) => answers.push(include));
      assert.match(dialog().querySelector("p").textContent, /\(3\)/);
      dialog().querySelector(`button[value="${choice}"]`).click();
      await settle();
    }
    assert.deepEqual(answers, [true, false]);
  });

  test("reset closes everything without the toggle callback", () => {
    editors.filterEditor("x", () => {});
    editors.confirmDeletion("t", "x", () => {});
    editors.reset();
    assert.deepEqual(toggles, [true]);
    assert.equal(view().hidden, true);
    assert.equal(view().childElementCount, 0);
    assert.equal(dialog().open, false);
    assert.equal(editors.viewOpen, false);
  });
});

describe("assignment editor", () => {
  const pending = { id: "w-1", event: { weight: 72.46, unit: "kg" } };

  test("without profiles it creates one at once", () => {
    let created = 0;
    editors.assignmentEditor(pending, [], () => {}, () => (created += 1), () => {});
    assert.equal(created, 1);
    assert.equal(view().hidden, true);
  });

  test("buttons show first words unless they collide, and always carry the full name", async () => {
    const chosen = [];
    const profiles = [{ name: "Morning walker" }, { name: "Anne Marie" }, { name: "Morning runner" }, { name: "morning" }];
    editors.assignmentEditor(pending, profiles, (choice) => chosen.push(choice), () => {}, () => {});
    assert.match(view().textContent, /Weigh-in from 72\.5 kg\./);
    const buttons = [...view().querySelectorAll("button.assignment-profile")];
    assert.deepEqual(
      buttons.map((button) => [button.querySelector(".assignment-name").textContent, button.title, button.getAttribute("aria-label")]),
      [
        ["Anne", "Anne Marie", "Select Anne Marie"],
        ["morning", "morning", "Select morning"],
        ["Morning runner", "Morning runner", "Select Morning runner"],
        ["Morning walker", "Morning walker", "Select Morning walker"],
      ],
    );
    buttons[3].click();
    await settle();
    assert.deepEqual(chosen, [{ id: "w-1", name: "Morning walker" }]);
  });

  test("a lone first word is all that shows", () => {
    editors.assignmentEditor(pending, [{ name: "Morning runner" }], () => {}, () => {}, () => {});
    assert.equal(view().querySelector(".assignment-name").textContent, "Morning");
  });
});

describe("device editor", () => {
  const reading = { address: "A4:C1:38:12:AB:34", weight: 72.5, unit: "kg", serviceUuid: "0x181B", receivedAt: "2024-05-17T07:30:05.000Z" };

  test("the update shows the reading's scale, its address and the save label, once per reading", async () => {
    const requests = [];
    const update = editors.deviceEditor({}, (values) => requests.push(values));
    assert.equal(submitButton().textContent, "Start capturing");
    assert.equal(view().querySelector(".device-instructions").textContent, "Step on the scale to receive its Bluetooth data.");
    assert.equal(view().querySelector(".device-details").hidden, true);

    const entry = { id: "p", event: reading, bluetoothMetadata: { address: reading.address, localName: "MIBFS" } };
    update(entry);
    assert.equal(submitButton().textContent, "Save");
    assert.equal(view().querySelector(".device-instructions").textContent, "A Bluetooth frame from this scale has already been received.");
    const details = view().querySelector(".device-details");
    assert.equal(details.hidden, false);
    assert.match(details.textContent, /A4:C1:38:12:AB:34/);
    assert.match(details.textContent, /MIBFS/);
    details.append("mark");
    update(entry);
    assert.match(details.textContent, /mark$/, "the same reading again changes nothing");

    type(field("name"), "  Bathroom  ");
    await submitView();
    assert.deepEqual(requests, [{ name: "Bathroom", address: "A4:C1:38:12:AB:34" }]);
    update(null); // the form has gone
  });

  test("without a reading again the instructions and label come back", () => {
    const update = editors.deviceEditor({}, () => {});
    update({ id: "p", event: reading });
    update(null);
    assert.equal(submitButton().textContent, "Start capturing");
    assert.equal(view().querySelector(".device-details").hidden, true);
  });
});

describe("view-name editor", () => {
  test("what it is given to fill in is saved by the first press of Save; without a name the default is only the hint", async () => {
    const cases = [
      ["save", "Mornings", "measurements", "Mornings", null],
      ["rename", "Mornings", "details", "Mornings", null],
      ["save", "", "measurements", "", "Weigh-ins"],
      ["save", "", "details", "", "Weigh-in details"],
      ["create", "", "measurements", "", "Weigh-ins"],
    ];
    for (const [mode, name, layout, value, hint] of cases) {
      const names = [];
      editors.viewNameEditor(mode, name, (given) => names.push(given), layout);
      const input = field("name", document.getElementById("modal-editor-form"));
      assert.deepEqual([input.value, input.getAttribute("placeholder")], [value, hint], `${mode} ${layout}`);
      if (!value) type(input, "Evenings");
      dialog().querySelector('button[type="submit"]').click();
      await settle();
      assert.deepEqual(names, [value || "Evenings"], `${mode} ${layout}`);
      assert.equal(dialog().open, false, `${mode} ${layout}`);
    }
  });

  test("the default name is refused in the interface language too, and the typed name is selected", async () => {
    const names = [];
    editors.viewNameEditor("save", "Weigh-ins", (name) => names.push(name), "measurements");
    const form = document.getElementById("modal-editor-form");
    assert.equal(dialog().querySelector("h2").textContent, "Save view preset");
    assert.equal(document.activeElement, field("name", form));
    dialog().querySelector('button[type="submit"]').click();
    await settle();
    assert.equal(errorText(form), "This name is reserved for the default view.");
    type(field("name", form), " weigh-INS ");
    dialog().querySelector('button[type="submit"]').click();
    await settle();
    assert.deepEqual(names, []);
    type(field("name", form), "Mornings");
    dialog().querySelector('button[type="submit"]').click();
    await settle();
    assert.deepEqual(names, ["Mornings"]);
    assert.equal(dialog().open, false);
  });
});
