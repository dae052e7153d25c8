import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { createSession } from "../../../ui/domain/session.js";
import { memoryStorage, profile } from "./support.js";

function fixture(stored = {}) {
  const storage = memoryStorage({ profiles: [profile("Alice")], selectedProfile: "Alice", ...stored });
  return { storage, session: createSession({ storage }) };
}

describe("notifications", () => {
  test("a notification made in the same millisecond as the latest one is dated 1 ms after it", async (t) => {
    t.mock.timers.enable({ apis: ["Date"], now: Date.parse("2024-05-17T07:30:00.000Z") });
    const { session } = fixture({
      notifications: [{ id: crypto.randomUUID(), type: "info", text: "a", date: "2024-05-17T07:30:00.000Z" }],
    });
    const state = await session.recordNotice({ type: "error", text: "b", banner: true });
    const made = state.notifications.at(-1);
    assert.equal(made.date, "2024-05-17T07:30:00.001Z");
    assert.equal(made.actor, "Alice");
    assert.equal(Object.hasOwn(made, "durationMs"), false, "only record notifications get a duration");
  });

  test("a notification keeps the start of a long text, so a failure that repeats its input stores nothing large", async () => {
    const { session, storage } = fixture();
    const key = "uvo-i18n:diagnostic.invalidDataPath · ";
    for (const [text, kept] of [
      ["Le disque est plein.", "Le disque est plein."],
      [key + "x".repeat(50 * 1024 * 1024), `${key}${"x".repeat(2000 - key.length)}…`],
      ["a".repeat(1999) + "😀".repeat(4), `${"a".repeat(1999)}…`],
    ]) {
      const made = (await session.recordNotice({ type: "error", text, banner: true })).notifications.at(-1);
      assert.equal(made.text, kept);
    }
    assert.ok(JSON.stringify(storage.stored).length < 20_000);
  });
});

describe("display preferences", () => {
  const visible = ["a", "b", "c", "d"];

  test("moving a column places it after a later target and before an earlier one; the base order drops the own order", async () => {
    const { session } = fixture();
    assert.deepEqual((await session.moveColumn("Alice", "a", "c", visible)).columnOrder, ["b", "c", "a", "d"]);
    const { session: other } = fixture();
    assert.deepEqual((await other.moveColumn("Alice", "d", "b", visible)).columnOrder, ["a", "d", "b", "c"]);

    const back = await session.moveColumn("Alice", "a", "b", visible);
    assert.deepEqual(back.columnOrder, [], "back to the base order");
    assert.equal(Object.hasOwn(back.profilePreferences.Alice, "columnOrder"), false);

    const unchanged = await session.moveMethodColumn("Alice", "Mi", "Mi", ["Mi", "IMC"]);
    assert.deepEqual(unchanged.methodColumnOrder, []);
    await assert.rejects(session.moveDetailSection("Nobody", "x", "y", ["x", "y"]), { message: "Profil introuvable." });
  });

  test("language tags: two small letters, optionally a hyphen and two capitals", async () => {
    const { session } = fixture();
    for (const tag of ["fr", "fr-FR"]) assert.equal((await session.setLanguagePreference(tag)).languagePreference, tag);
    for (const tag of ["FR", "fr-fr", "fra", "", null]) {
      await assert.rejects(session.setLanguagePreference(tag), { message: "uvo-i18n:diagnostic.invalidGlobalPreferences" }, String(tag));
    }
  });

  test("the global block is versioned with the session's own dates", async () => {
    const { session, storage } = fixture({ createdAt: "2024-01-01T00:00:00.000Z", updatedAt: "2099-01-01T00:00:00.000Z" });
    await session.setLanguagePreference("de");
    assert.equal(storage.stored.createdAt, "2024-01-01T00:00:00.000Z");
    assert.equal(storage.stored.updatedAt, "2099-01-01T00:00:00.001Z", "always after the version it replaces");
  });

  test("theme, panels and column preferences, with their refusals", async () => {
    const { session } = fixture();
    assert.equal((await session.setTheme("Alice", "dark")).theme, "dark");
    await assert.rejects(session.setTheme("Alice", "blue"), { message: "Thème invalide." });
    assert.equal((await session.setPanelOpen("Alice", null, true)).rawOpen, true);
    assert.deepEqual((await session.setPanelOpen("Alice", "methods", false)).detailSectionsOpen, { methods: false });
    assert.deepEqual((await session.setColumnPreference("Alice", "waterL", "columns", true)).columns, ["bmi", "fatPercent", "waterL"]);
    assert.deepEqual((await session.setColumnPreference("Alice", "bmi", "columns", false)).columns, ["fatPercent", "waterL"]);
    for (const args of [["", "columns", true], ["bmi", "rows", true], ["bmi", "columns", "yes"]]) {
      await assert.rejects(session.setColumnPreference("Alice", ...args), { message: "Préférence de colonne invalide." });
    }
    const anonymous = await session.setTheme(null, "light");
    assert.equal(anonymous.anonymousPreferences.theme, "light");
    assert.equal(anonymous.theme, "dark", "the view follows the selected profile");
  });
});

describe("chart options and series", () => {
  test("a period removes a custom range; ranges and values are checked", async () => {
    const { session } = fixture();
    const ranged = await session.setChartOptions("Alice", null, { display: "chart", range: [1000, 2000] });
    assert.deepEqual(ranged.chartOptions.range, [1000, 2000]);
    assert.equal(ranged.measurementDisplay, "chart");
    const period = await session.setChartOptions("Alice", null, { period: "90" });
    assert.equal(Object.hasOwn(period.chartOptions, "range"), false);
    assert.deepEqual(period.chartLastRange, [1000, 2000], "the last range is kept for reuse");

    const refusals = [
      [{ range: [5, 5] }, "Plage de dates invalide."],
      [{ range: [1, 8.64e15 + 1] }, "Plage de dates invalide."],
      [{ range: [1] }, "Plage de dates invalide."],
      [{ period: "7" }, "Période invalide."],
      [{ mode: "steps" }, "Mode de graphique invalide."],
      [{ display: "list" }, "Visualisation des pesées invalide."],
    ];
    for (const [changes, message] of refusals) await assert.rejects(session.setChartOptions("Alice", null, changes), { message });

    const stale = await session.setMeasurementDisplay("Alice", "table", crypto.randomUUID());
    assert.equal(stale.measurementDisplay, "chart", "a request for another preset is stale");
  });

  test("series cycle visible → bold → hidden, with at most one bold", async () => {
    const { session } = fixture();
    const initial = await session.refreshView();
    assert.deepEqual(initial.chartSeries, { weight: "bold", bmi: "visible", fatPercent: "visible" });
    assert.equal((await session.cycleChartSeries("Alice", null, "weight")).chartSeries.weight, "hidden");
    await session.cycleChartSeries("Alice", null, "weight");
    await session.cycleChartSeries("Alice", null, "weight");
    const bold = await session.cycleChartSeries("Alice", null, "bmi");
    assert.deepEqual(bold.chartSeries, { weight: "visible", bmi: "bold", fatPercent: "visible" });
    const ignored = await session.cycleChartSeries("Alice", null, "waterL");
    assert.deepEqual(ignored.chartSeries, bold.chartSeries);
  });
});

describe("view presets", () => {
  test("creating, reserved names, names that differ by case, and saving under its own name", async () => {
    const { session } = fixture();
    const created = await session.changeViewPreset("Alice", "measurements", "create", { name: "  Compacte " });
    const [preset] = created.viewPresets.measurements;
    assert.equal(preset.name, "Compacte");
    assert.deepEqual(preset.layout, { columns: ["bmi", "fatPercent"], splitColumns: [], columnOrder: [] });
    assert.deepEqual(preset.chart.options, { display: "table", mode: "smooth", period: "all" });
    assert.equal(created.viewLayouts.measurements.preset.id, preset.id);

    await assert.rejects(session.changeViewPreset("Alice", "measurements", "create", { name: "PESÉES" }), { message: "Ce nom est réservé à la vue par défaut." });
    await assert.rejects(session.changeViewPreset("Alice", "details", "create", { name: "détails de la pesée" }), {
      message: "Ce nom est réservé à la vue par défaut.",
    });
    await assert.rejects(session.changeViewPreset("Alice", "measurements", "create", { name: "compacte" }), { message: "Ce nom est déjà utilisé." });
    await assert.rejects(session.changeViewPreset("Alice", "measurements", "create", { name: " " }), { message: "Saisis un nom de 1 à 64 caractères." });
    await assert.rejects(session.changeViewPreset("Alice", "measurements", "rename", { name: "X" }), { message: "Action invalide." });
    await assert.rejects(session.changeViewPreset("Alice", "charts", "select", {}), { message: "Vue inconnue." });
    await assert.rejects(session.changeViewPreset("Alice", "measurements", "select", { id: crypto.randomUUID() }), { message: "Configuration introuvable." });

    await session.setColumnPreference("Alice", "waterL", "columns", true);
    const saved = await session.changeViewPreset("Alice", "measurements", "save", { id: preset.id, name: "Compacte" });
    assert.equal(saved.viewPresets.measurements.length, 1);
    assert.deepEqual(saved.viewPresets.measurements[0].layout.columns, ["bmi", "fatPercent", "waterL"]);
    assert.equal(saved.viewLayouts.measurements.modified, false);
  });

  test("unsaved changes of a view come back when it is selected again, and reset drops them", async () => {
    const { session } = fixture();
    const { viewPresets } = await session.changeViewPreset("Alice", "measurements", "create", { name: "X" });
    const x = viewPresets.measurements[0].id;
    await session.changeViewPreset("Alice", "measurements", "select", { id: null });
    const changed = await session.setColumnPreference("Alice", "waterL", "columns", true);
    assert.equal(changed.viewLayouts.measurements.modified, true);

    const onX = await session.changeViewPreset("Alice", "measurements", "select", { id: x });
    assert.deepEqual(onX.columns, ["bmi", "fatPercent"]);
    assert.deepEqual(onX.viewLayouts.measurements.modifiedInactiveIds, [null], "the default view holds unsaved changes");
    const back = await session.changeViewPreset("Alice", "measurements", "select", { id: null });
    assert.deepEqual(back.columns, ["bmi", "fatPercent", "waterL"]);

    const reset = await session.changeViewPreset("Alice", "measurements", "reset", { id: null });
    assert.deepEqual(reset.columns, ["bmi", "fatPercent"]);
    assert.equal(reset.viewLayouts.measurements.modified, false);
  });

  test("deleting the selected preset returns to the default view, and other profiles fall back at their next change", async () => {
    const bruno = profile("Bruno");
    const { session } = fixture({ profiles: [profile("Alice"), bruno] });
    const { viewPresets } = await session.changeViewPreset("Alice", "details", "create", { name: "Méthodes" });
    const id = viewPresets.details[0].id;
    await session.changeViewPreset("Bruno", "details", "select", { id });
    const deleted = await session.changeViewPreset("Alice", "details", "delete", { id });
    assert.deepEqual(deleted.viewPresets.details, []);
    assert.equal(deleted.profilePreferences.Alice.viewPresetIds.details, null);
    assert.equal(deleted.profilePreferences.Bruno.viewPresetIds.details, id, "still names the deleted preset");
    const fallen = await session.moveMethodColumn("Bruno", "Mi", "IMC", ["IMC", "Mi"]);
    assert.equal(fallen.profilePreferences.Bruno.viewPresetIds.details, null);
    assert.deepEqual(fallen.profilePreferences.Bruno.methodColumnOrder, ["Mi", "IMC"]);
  });
});
