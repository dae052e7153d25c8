// The page's own messages for invalid form fields, in place of the web view's.
import { translate } from "./i18n.js";

function bound(field, attribute) {
  const raw = field.getAttribute(attribute);
  const number = Number(raw);
  // A date or time field's bound is no number; it is shown as written.
  if (raw === null || raw.trim() === "" || !Number.isFinite(number)) return raw ?? "";
  return number.toLocaleString(document.documentElement.lang || undefined);
}

/** The message of the first invalid state of the field that holds. */
export function validityMessage(field) {
  const state = field.validity;
  if (state.valueMissing) return translate("requiredField");
  if (state.badInput) return translate("numberRequired");
  if (state.typeMismatch && field.type === "email") return translate("validEmailRequired");
  if (state.rangeUnderflow) return translate("minimumValue", { min: bound(field, "min") });
  if (state.rangeOverflow) return translate("maximumValue", { max: bound(field, "max") });
  if (state.stepMismatch && field.getAttribute("step") === "1") return translate("wholeNumberRequired");
  return translate("invalidField");
}

/** Listeners on the document that set, and clear, the fields' custom messages. */
export function installValidityMessages() {
  document.addEventListener(
    "invalid",
    (event) => {
      const field = event.target;
      if (!field?.validity || field.validity.customError) return;
      field.setCustomValidity(validityMessage(field));
    },
    true,
  );
  document.addEventListener("input", (event) => {
    const field = event.target;
    if (field?.validity?.customError) field.setCustomValidity("");
  });
  document.addEventListener("reset", (event) => {
    for (const element of event.target?.elements ?? []) element.setCustomValidity?.("");
  });
}
