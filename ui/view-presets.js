// Stand-in until view presets land: the layout's plain header.
import { pageHeader, translate } from "./format.js";

export function renderViewPresetHeader(layout, entry, actions = "") {
  return pageHeader(translate(layout === "details" ? "weighInDetails" : "weighIns"), null, actions);
}
