// @ts-check
// Weights stay in the unit the scale or the user gave; where kilograms are needed, this converts.
export const POUND_KG = 0.45359237;

/** Weight in kilograms of a weigh-in (its `measures`) or of a reading. */
export function kg(record) {
  const measures = record?.measures ?? record;
  const weight = Number(measures?.weight);
  return measures?.unit === "lb" ? weight * POUND_KG : weight;
}
