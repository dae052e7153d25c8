import assert from "node:assert/strict";
import { test } from "node:test";
import {
  ageAt,
  findProfile,
  nameKey,
  normalize,
  normalizeBirth,
  normalizeProfileName,
  profileAt,
  profileFields,
} from "../../../ui/shared/profile-fields.js";

const SEX = "Indique --sexe H ou --sexe F.";
const AGE = "Indique --age en années entières, entre 0 et 120.";
const HEIGHT = "Indique --taille en centimètres, entre 100 et 250.";
const NAME = "Indique un nom d’utilisateur de 1 à 64 caractères (lettres, chiffres, espaces, _ ou -).";
const BIRTH = "Indique une date de naissance valide (JJ/MM/AAAA ou AAAA-MM-JJ), pour un âge de 0 à 120 ans.";
const BOTH = "Choisis une date de naissance ou un âge fixe.";

test("the runtime carries full ICU time-zone data", () => {
  const paris = new Intl.DateTimeFormat("fr-FR", { timeZone: "Europe/Paris", dateStyle: "long", timeStyle: "short" });
  assert.equal(paris.resolvedOptions().timeZone, "Europe/Paris");
  assert.equal(paris.resolvedOptions().locale, "fr-FR", "French locale data present");
  assert.equal(paris.format(new Date("2024-07-01T12:00:00Z")), "1 juillet 2024 à 14:00", "summer time");
  assert.equal(paris.format(new Date("2024-01-01T12:00:00Z")), "1 janvier 2024 à 13:00", "winter time");
});

test("ages are counted on the Paris calendar", () => {
  for (const [birth, instant, expected] of [
    ["2000-02-29", "2024-02-28T22:30:00Z", 23], // 23:30 on 28 February in Paris
    ["2000-02-29", "2024-02-28T23:30:00Z", 24], // already 29 February in Paris
    ["2000-02-29", "2023-02-28T12:00:00Z", 22],
    ["2000-02-29", "2023-02-28T23:30:00Z", 23], // 1 March in Paris
    ["2000-01-01", "2024-12-31T23:30:00Z", 25], // New Year's Eve in UTC is New Year's Day in Paris
    ["2000-01-01", "2024-12-31T22:30:00Z", 24],
    ["2000-07-15", "2024-07-14T22:30:00Z", 24], // summer time: Paris is two hours ahead
  ]) {
    assert.equal(ageAt(birth, new Date(instant)), expected, `${birth} at ${instant}`);
  }
  const profile = { name: "Léa", sex: "F", heightCm: 165, birthDate: "2000-02-29" };
  assert.deepEqual(profileAt(profile, "2024-02-29T10:00:00.000Z"), { ...profile, age: 24 });
  const fixed = { name: "Marc", sex: "H", heightCm: 180, age: 40 };
  assert.equal(profileAt(fixed, "2050-01-01T00:00:00Z"), fixed);
  assert.equal(profileAt(null), null);
});

test("sex, age and height", () => {
  for (const [field, value, expected] of [
    ["sex", "homme", "H"],
    ["sex", "  m ", "H"],
    ["sex", "Male", "H"],
    ["sex", "femme", "F"],
    ["sex", "f", "F"],
    ["age", "0", 0],
    ["age", 120, 120],
    ["age", "12.0", 12],
    ["age", " 12,0 ", 12],
    ["heightCm", "175,5", 175.5],
    ["heightCm", 100, 100],
    ["heightCm", "250", 250],
  ]) {
    assert.equal(normalize(field, value), expected, `${field} ${value}`);
  }
  for (const [field, value, message] of [
    ["sex", "X", SEX],
    ["sex", undefined, SEX],
    ["age", "121", AGE],
    ["age", "-1", AGE],
    ["age", "12.5", AGE],
    ["age", "", AGE],
    ["age", null, AGE],
    ["heightCm", "99.9", HEIGHT],
    ["heightCm", "250.1", HEIGHT],
    ["heightCm", "1e2", HEIGHT],
    ["heightCm", "+150", HEIGHT],
    ["heightCm", "1,50,5", HEIGHT],
  ]) {
    assert.throws(() => normalize(field, value), { message }, `${field} ${value}`);
  }
});

test("dates of birth", () => {
  const now = new Date("2024-05-17T12:00:00Z");
  assert.equal(normalizeBirth("1/2/2000", now), "2000-02-01");
  assert.equal(normalizeBirth(" 2000-02-29 ", now), "2000-02-29");
  assert.equal(normalizeBirth("2024-05-17", now), "2024-05-17", "born today");
  assert.equal(normalizeBirth("1904-05-17", now), "1904-05-17", "120 years");
  for (const value of ["31/02/2000", "2000-2-1", "2023-02-29", "2024-05-18", "1903-05-17", "17.05.2000", ""]) {
    assert.throws(() => normalizeBirth(value, now), { message: BIRTH }, value);
  }
  const tomorrow = new Date(Date.now() + 86_400_000 * 2).toISOString().slice(0, 10);
  assert.throws(() => normalizeBirth(tomorrow), { message: BIRTH }, "a birth date in the future");
});

test("profile names and name keys", () => {
  assert.equal(nameKey("  Éloïse "), nameKey("eloise"));
  assert.equal(nameKey("ÉLOÏSE"), "eloise");
  assert.equal(normalizeProfileName("  Zoé 2 "), "Zoé 2");
  assert.equal(normalizeProfileName("Zoe\u0301"), "Zoé");
  assert.equal(normalizeProfileName("a".repeat(64)), "a".repeat(64));
  assert.equal(normalizeProfileName("𝒜" + "b".repeat(63)), "𝒜" + "b".repeat(63), "counted in code points");
  for (const name of ["a".repeat(65), "_lea", "   ", "", null, "Léa!"]) {
    assert.throws(() => normalizeProfileName(name), { message: NAME }, String(name));
  }
});

test("profileFields checks in order and keeps either a birth date or an age", () => {
  assert.deepEqual(profileFields({ name: " Léa ", sex: "femme", heightCm: "165,5", age: "30" }), { name: "Léa", sex: "F", heightCm: 165.5, age: 30 });
  assert.deepEqual(profileFields({ name: "Léa", sex: "F", heightCm: 165, birthDate: "1/2/2000", age: "" }), {
    name: "Léa",
    sex: "F",
    heightCm: 165,
    birthDate: "2000-02-01",
  });
  for (const [input, message] of [
    [{ sex: "X", heightCm: 50 }, NAME],
    [{ name: "Léa", sex: "X", heightCm: 50 }, SEX],
    [{ name: "Léa", sex: "F", heightCm: 50 }, HEIGHT],
    [{ name: "Léa", sex: "F", heightCm: 165, birthDate: "2000-02-01", age: 24 }, BOTH],
    [{ name: "Léa", sex: "F", heightCm: 165 }, AGE],
    [{ name: "Léa", sex: "F", heightCm: 165, birthDate: "31/02/2000" }, BIRTH],
  ]) {
    assert.throws(() => profileFields(input), { message }, JSON.stringify(input));
  }
});

test("findProfile looks up by identifier, then by name key", () => {
  const eloise = { uuid: "a1111111-1111-4111-8111-111111111111", name: "Eloise" };
  const tricky = { uuid: "b2222222-2222-4222-8222-222222222222", name: "a1111111-1111-4111-8111-111111111111" };
  const session = { profiles: [tricky, eloise] };
  assert.equal(findProfile(session, eloise.uuid), eloise);
  assert.equal(findProfile(session, "ÉLOÏSE"), eloise);
  assert.equal(findProfile(session, "Nobody"), undefined);
  assert.equal(findProfile(session, 42), undefined);
  assert.equal(findProfile({}, "Eloise"), undefined);
});
