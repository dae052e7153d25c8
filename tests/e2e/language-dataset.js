// The dataset that the language checks show: a profile with a history, a registered scale, a scale
// that is not registered yet (its weigh-in waits in the pending strip) and a weigh-in typed by hand;
// each leaves notifications behind.
import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { accessibleNodes, until } from "./support.js";

/** Seeds the dataset that `invoke(command, args)` reaches; it answers a command's value or throws its error. */
export async function seedLanguageDataset(invoke) {
  const session = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
  await session.importLegacy({
    profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 40 }],
    devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: "11:22:33:44:55:66" } }],
    measurements: [5, 6, 7, 8].map((day) => ({
      receivedAt: `2024-05-0${day}T07:00:00.000Z`,
      profile: { name: "Alice" },
      measures: { weight: 73 - day / 10, unit: "kg", impedanceOhms: 510 },
    })),
  });
  await session.ingest("A4C13812AB34 -71 181B 0222E8070511071E00F401A438 Advertisement TUlCRlM=");
  await session.saveManualMeasurement({ weight: 72.4, unit: "kg", receivedAt: "2024-05-09T07:00:00.000Z" });
}

/** Has a weigh-in's details show every section, in the dataset that `invoke` reaches. */
export async function openEveryDetailSection(invoke) {
  const session = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
  await session.load();
  for (const section of ["methods", "measures", "profile", "reception", "device"]) await session.setPanelOpen("Alice", section, true);
}

/** The screens of the checks in the order a user reaches them; each is opened by pressing `press`. */
export const languageScreens = [
  { name: "measurements", press: "#navigation [data-page=measurements]", ready: "#navigation [data-page=measurements][aria-current=page]" },
  { name: "devices", press: "#navigation [data-page=devices]", ready: "#view-content [data-action=edit-device]" },
  { name: "device-editor", press: "#view-content [data-action=edit-device]", ready: "#editor-view:not([hidden]) h1" },
  { name: "notifications", press: "#notifications-icon", ready: "#view-content .notification-item" },
  { name: "profiles", press: "#navigation [data-page=profiles]", ready: "#view-content [data-action=edit-profile]" },
  { name: "profile-editor", press: "#view-content [data-action=edit-profile]", ready: "#editor-view:not([hidden]) h1" },
  { name: "profile-delete-dialog", press: '#editor-actions [data-action="delete-profile"]', ready: "#editor[open]" },
];

/**
 * The description of the chart's trend button in the program's window (`program` from
 * startProgram), as the window shows it in the language of `bundle` once the chart is chosen; the
 * table is chosen again after. The two English tables give the page the same title, not the same
 * text here.
 */
export async function trendDescription(program, bundle) {
  await until(`the button ${bundle.chart}`, () => program.accessible(bundle.chart));
  const trend = await until(`the button ${bundle.trend}`, async () =>
    accessibleNodes(await program.accessible()).find((node) => node.role === "toggle button" && node.name === bundle.trend));
  await until(`the button ${bundle.table}`, () => program.accessible(bundle.table));
  return trend.description;
}
