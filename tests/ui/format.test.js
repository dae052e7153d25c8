import assert from "node:assert/strict";
import { after, describe, test } from "node:test";

// The page's language comes from the web view; here it prefers English (United Kingdom).
Object.defineProperty(globalThis, "navigator", { value: { languages: ["en-GB"] }, configurable: true });
const {
  actionButton,
  createFormatters,
  datasetChangedError,
  deleteIconButton,
  descriptionList,
  deviceDisplayName,
  deviceRows,
  nameKey,
  pageHeader,
} = await import("../../ui/format.js");

// Local times are those of Paris; tests that change the zone put it back.
const savedZone = process.env.TZ;
process.env.TZ = "Europe/Paris";
after(() => {
  if (savedZone === undefined) delete process.env.TZ;
  else process.env.TZ = savedZone;
});

const gb = createFormatters("en-GB");
const us = createFormatters("en-US");
const instant = "2026-12-18T08:47:33.120Z"; // 09:47:33 in Paris

describe("dates", () => {
  test("are written with slashes in the language's order and the language's own time", () => {
    const cases = [
      [gb.formatDateTime(instant), "18/12/2026, 09:47:33"],
      [us.formatDateTime(instant), "12/18/2026, 9:47:33 AM"],
      [gb.formatDateTimeShort(Date.parse(instant)), "18/12/2026, 09:47"],
      [us.formatDateTimeShort(instant), "12/18/2026, 9:47 AM"],
      [createFormatters("de").formatDateTime(instant), "18/12/2026, 09:47:33"],
      // A trailing dot after the year is dropped, the space after it kept.
      [createFormatters("hu").formatDateTime(instant), "2026/12/18 09:47:33"],
      [gb.formatDayMonth(Date.parse(instant)), "18/12"],
      [us.formatDayMonth(Date.parse(instant)), "12/18"],
      [gb.formatDayMonthYear(Date.parse(instant)), "18/12\n2026"],
      [us.formatMonthYear(Date.parse(instant)), "Dec\n2026"],
    ];
    // ICU puts a narrow no-break space before the day period; older data a plain one.
    for (const [actual, expected] of cases) assert.equal(actual.replace(/\u202f/g, " "), expected);
  });

  test("read in UTC stay on their day in every time zone", () => {
    for (const zone of ["America/Los_Angeles", "Pacific/Kiritimati"]) {
      process.env.TZ = zone;
      const formats = createFormatters("en-GB");
      assert.equal(formats.formatDateUtc("1990-05-01"), "01/05/1990", zone);
      assert.equal(formats.formatScaleTime("2024-03-05T07:08:09"), "05/03/2024, 07:08:09", zone);
    }
    process.env.TZ = "Europe/Paris";
  });

  test("that cannot be formatted show the missing mark", () => {
    for (const value of [undefined, null, "", "not a date", "2024-02-30T25:00:00Z"]) {
      assert.equal(gb.formatDateTime(value), "—", String(value));
    }
    assert.equal(gb.formatScaleTime(undefined), "—");
    assert.equal(gb.formatScaleTime(""), "—");
    assert.equal(gb.formatDayMonth(Number.NaN), "—");
    assert.equal(gb.formatMonthYear("2026-01-01"), "—");
  });
});

describe("numbers and weights", () => {
  test("have at most one fraction digit and the language's separators", () => {
    const fr = createFormatters("fr-FR");
    const cases = [
      [gb.formatNumber(72.46), "72.5"],
      [fr.formatNumber(72.46), "72,5"],
      [gb.formatNumber(72.46, 0), "72"],
      [gb.formatNumber(72.46, 2), "72.5"],
      [gb.formatNumber(72), "72"],
      [gb.formatNumber(1500), "1,500"],
      [gb.formatNumber(-0.25), "-0.3"],
      [gb.formatNumber(Infinity), "—"],
      [gb.formatNumber(Number.NaN), "—"],
      [gb.formatNumber("72.4"), "—"],
      [gb.formatNumber(null), "—"],
      [gb.formatWeight({ weight: 180, unit: "lb" }), "180 lb"],
      [gb.formatWeight({ weight: 80, unit: "stone" }), "80 kg"],
      [fr.formatWeight({ weight: 72.46, unit: "kg" }), "72,5 kg"],
      [gb.formatWeight({ weight: "80", unit: "kg" }), "—"],
      [gb.formatWeight(null), "—"],
    ];
    for (const [actual, expected] of cases) assert.equal(actual, expected);
  });
});

describe("sortByName", () => {
  test("collates accents and case as the same letter, keeping equal names in their order", () => {
    const people = ["Fanny", "anne", "Élodie", "Eddy", "Anne", "zoé"].map((name, i) => ({ name, i }));
    const sorted = createFormatters("fr-FR").sortByName(people);
    assert.deepEqual(sorted.map((p) => p.name), ["anne", "Anne", "Eddy", "Élodie", "Fanny", "zoé"]);
    assert.notEqual(sorted, people);
    assert.equal(people[0].name, "Fanny");
    assert.equal(nameKey("  Élodie "), "elodie");
    assert.equal(nameKey(undefined), null);
  });
});

describe("HTML helpers", () => {
  test("escape every value they insert", () => {
    const hostile = `<b onclick="x('y')">&</b>`;
    const escaped = "&lt;b onclick=&quot;x(&#39;y&#39;)&quot;&gt;&amp;&lt;/b&gt;";
    assert.equal(
      descriptionList([[hostile, hostile], ["Empty", null], ["Zero", 0]]),
      `<dl><dt>${escaped}</dt><dd>${escaped}</dd><dt>Empty</dt><dd>—</dd><dt>Zero</dt><dd>0</dd></dl>`,
    );
    assert.equal(
      actionButton(hostile, "select-profile", hostile, true),
      `<button class="button primary" type="button" data-action="select-profile" data-value="${escaped}">${escaped}</button>`,
    );
    assert.equal(actionButton("Go", "go", ""), '<button class="button" type="button" data-action="go" data-value="">Go</button>');
    assert.equal(actionButton("Go", "go"), '<button class="button" type="button" data-action="go">Go</button>');
    const icon = deleteIconButton(hostile, "delete-notification", "n1");
    assert.match(icon, /^<button class="button icon-button" type="button" data-action="delete-notification" data-value="n1"/);
    assert.ok(icon.includes(`title="${escaped}" aria-label="${escaped}"`));
    assert.equal(
      pageHeader(hostile, "Sub", "<button></button>"),
      `<header class="page-header"><div><h1>${escaped}</h1><p class="muted">Sub</p></div><button></button></header>`,
    );
    assert.equal(pageHeader("T"), '<header class="page-header"><div><h1>T</h1></div></header>');
  });
});

describe("devices", () => {
  const device = {
    name: "Balance",
    registeredAt: "2026-12-18T08:47:33.000Z",
    bluetooth: {
      address: "AA:BB:CC:DD:EE:FF",
      serviceUuid: "0x181B",
      service: "Body Composition Service",
      localName: "MIBFS",
      companyIds: [],
      manufacturers: [null, "Maker"],
      brand: "Brand",
      modelSource: "advertisement",
    },
  };

  test("are described row by row, absent values left to the description list", () => {
    assert.deepEqual(deviceRows(device), [
      ["Bluetooth address", "AA:BB:CC:DD:EE:FF"],
      ["Service", "0x181B · Body Composition Service"],
      ["Advertised name", "MIBFS"],
      ["Announcement type", undefined],
      ["Manufacturer identifiers", undefined],
      ["Manufacturers", "Maker"],
      ["Manufacturer from MAC prefix", undefined],
      ["Brand", "Brand"],
      ["Model", undefined],
      ["Model source", "Advertisement"],
      ["Registered on", "18/12/2026, 09:47"],
      ["Last modified", undefined],
    ]);
    assert.deepEqual(deviceRows({ source: "manual", name: "x" }), []);
    assert.equal(deviceDisplayName({ source: "manual", name: "x" }), "Manual entry");
    assert.equal(deviceDisplayName(device), "Balance");
  });

  test("a dataset that changed is an error with its code", () => {
    const error = datasetChangedError();
    assert.ok(error instanceof Error);
    assert.equal(error.message, "dataset_changed");
    assert.equal(error.code, "dataset_changed");
  });
});
