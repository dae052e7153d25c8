import assert from "node:assert/strict";
import { after, test } from "node:test";

globalThis.document = { documentElement: { lang: "en-GB" } };
after(() => delete globalThis.document);
const { validityMessage } = await import("../../ui/validity-messages.js");

function field(states, { type = "number", min, max, step } = {}) {
  const attributes = { min, max, step };
  return {
    type,
    validity: { ...states },
    getAttribute: (name) => attributes[name] ?? null,
  };
}

test("the first invalid state that holds picks the message", () => {
  const cases = [
    [field({ valueMissing: true, badInput: true }), "Fill in this field."],
    [field({ badInput: true, rangeUnderflow: true }), "Enter a number."],
    [field({ typeMismatch: true }, { type: "email" }), "Enter a valid email address."],
    [field({ typeMismatch: true }, { type: "url" }), "Check the value of this field."],
    [field({ rangeUnderflow: true }, { min: "0" }), "Enter a value of at least 0."],
    [field({ rangeOverflow: true, stepMismatch: true }, { max: "1500", step: "1" }), "Enter a value no greater than 1,500."],
    [field({ rangeOverflow: true }, { max: "2.5" }), "Enter a value no greater than 2.5."],
    // A date field's bound is no number: shown as written.
    [field({ rangeUnderflow: true }, { type: "datetime-local", min: "2020-01-01T00:00" }), "Enter a value of at least 2020-01-01T00:00."],
    [field({ stepMismatch: true }, { step: "1" }), "Enter a whole number."],
    [field({ stepMismatch: true }, { step: "0.1" }), "Check the value of this field."],
    [field({ patternMismatch: true }, { type: "text" }), "Check the value of this field."],
  ];
  for (const [input, expected] of cases) assert.equal(validityMessage(input), expected);
});
