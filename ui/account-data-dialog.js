// The data-choice dialog of a sign-in: when both this device and the account hold weigh-ins, the
// user chooses between the account's data alone and both merged.
//
// Exports:
//   chooseAccountData(local, remote) → Promise<"merge" | "remote" | null>
//       local and remote are DatasetSummary objects ({count, from, to, hasData}); null when the user
//       cancels (Escape, the cancel button, or another page signing in). A call while a choice is
//       pending answers the same promise.
//   createAccountDataChooser({document, language}) → a chooseAccountData of its own (for tests).
//   renderAccountDataDialog(document) → the #account-data-dialog element, filled (built when missing).
import { currentLanguage, escapeHtml, translate } from "./i18n.js";

const dialogId = "account-data-dialog";
const sides = ["local", "remote"];
const choices = new Set(["merge", "remote"]);

function markup() {
  const text = (key) => escapeHtml(translate(key));
  const section = (side) => `
    <section class="account-data-summary" data-summary="${side}" aria-labelledby="account-data-${side}-title">
      <h3 id="account-data-${side}-title">${text(side === "local" ? "accountDataLocal" : "accountDataRemote")}</h3>
      <p class="account-data-count"></p>
      <p class="account-data-period"></p>
    </section>`;
  return `
    <h2 id="account-data-title">${text("accountDataTitle")}</h2>
    <p id="account-data-description">${text("accountDataDescription")}</p>
    <div class="account-data-summaries">${sides.map(section).join("")}
    </div>
    <p class="muted account-data-recovery">${text("accountDataRecovery")}</p>
    <div class="dialog-actions">
      <button class="button" type="button" value="cancel">${text("cancel")}</button>
      <button class="button" type="button" value="remote">${text("accountDataUseRemote")}</button>
      <button class="button primary" type="button" value="merge">${text("accountDataMerge")}</button>
    </div>`;
}

/** Fills the page's #account-data-dialog (or builds it at the end of the body) once, and answers it. */
export function renderAccountDataDialog(document) {
  let dialog = document.getElementById(dialogId);
  if (!dialog) {
    dialog = document.createElement("dialog");
    dialog.id = dialogId;
    document.body.append(dialog);
  }
  if (dialog.dataset.filled === "true") return dialog;
  dialog.setAttribute("aria-labelledby", "account-data-title");
  dialog.setAttribute("aria-describedby", "account-data-description");
  dialog.innerHTML = markup();
  dialog.dataset.filled = "true";
  for (const button of dialog.querySelectorAll(".dialog-actions button")) {
    button.addEventListener("click", () => dialog.close(button.value));
  }
  return dialog;
}

const validDate = (value) => {
  if (typeof value !== "string" && typeof value !== "number") return null;
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date;
};

function summaryLines(summary, language) {
  const raw = summary?.count;
  const count = Number.isSafeInteger(raw) && raw >= 0 ? raw : 0;
  const countLine = translate("accountDataCount", { count: new Intl.NumberFormat(language).format(count) });
  const from = validDate(summary?.from);
  const to = validDate(summary?.to);
  let period;
  if (from && to) {
    const dates = new Intl.DateTimeFormat(language, { dateStyle: "medium" });
    period = translate("accountDataPeriod", { from: dates.format(from), to: dates.format(to) });
  } else {
    period = translate(count > 0 ? "accountDataUnknownDates" : "accountDataEmpty");
  }
  return { countLine, period };
}

/** A chooser on one document; the language is read at every call (it is fixed for the page's life). */
export function createAccountDataChooser({ document = globalThis.document, language = () => currentLanguage } = {}) {
  let pending = null;
  return function chooseAccountData(local, remote) {
    if (pending) return pending;
    const dialog = renderAccountDataDialog(document);
    const summaries = { local, remote };
    for (const side of sides) {
      const section = dialog.querySelector(`[data-summary="${side}"]`);
      const { countLine, period } = summaryLines(summaries[side], language());
      section.querySelector(".account-data-count").textContent = countLine;
      section.querySelector(".account-data-period").textContent = period;
    }
    dialog.returnValue = "cancel";
    dialog.showModal();
    const answer = new Promise((resolve) => {
      dialog.addEventListener(
        "close",
        () => {
          pending = null;
          resolve(choices.has(dialog.returnValue) ? dialog.returnValue : null);
        },
        { once: true },
      );
    });
    pending = answer;
    return answer;
  };
}

let pageChooser = null;

export function chooseAccountData(local, remote) {
  pageChooser ??= createAccountDataChooser();
  return pageChooser(local, remote);
}
