// Stand-in until the measurements page lands: a plain table of the weigh-ins and a short detail.
import { descriptionList, escapeHtml, formatDateTime, formatWeight, pageHeader, translate } from "./format.js";

export function renderMeasurements(weighIns = [], selectedProfile, columns, splitColumns, columnOrder, columnsOpen, columnSearch, header, display, chart, newUuid) {
  const rows = weighIns.map((record, index) => {
    const marked = newUuid && record?.uuid === newUuid ? ' class="measurement-new"' : "";
    return `<tr${marked}><td><button class="link-button" type="button" data-action="reading" data-value="${index}">${escapeHtml(formatDateTime(record?.receivedAt))}</button></td><td>${escapeHtml(formatWeight(record?.measures ?? record))}</td><td>${escapeHtml(record?.profile?.name ?? "")}</td></tr>`;
  });
  const content = rows.length
    ? `<div class="table-scroll"><table class="measurements"><tbody>${rows.join("")}</tbody></table></div>`
    : `<p class="panel empty">${escapeHtml(translate("noWeighInsForProfile"))}</p>`;
  return { header: header ?? pageHeader(translate("weighIns")), content };
}

export function renderWeighInDetails(record, methodColumnOrder, detailSectionOrder, detailSectionsOpen, header) {
  const rows = [
    [translate("date"), formatDateTime(record?.receivedAt)],
    [translate("weight"), formatWeight(record?.measures ?? record)],
    [translate("profile"), record?.profile?.name],
    [translate("device"), record?.device?.name],
  ];
  return { header: header ?? pageHeader(translate("weighInDetails")), content: `<section class="panel">${descriptionList(rows)}</section>` };
}
