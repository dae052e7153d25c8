// @ts-check
// The rules by which user input becomes a profile, the name key that compares names, and ages
// counted on the Paris calendar whatever the machine's time zone.

const SEX_ERROR = "Indique --sexe H ou --sexe F.";
const AGE_ERROR = "Indique --age en années entières, entre 0 et 120.";
const HEIGHT_ERROR = "Indique --taille en centimètres, entre 100 et 250.";
const NAME_ERROR = "Indique un nom d’utilisateur de 1 à 64 caractères (lettres, chiffres, espaces, _ ou -).";
const BIRTH_ERROR = "Indique une date de naissance valide (JJ/MM/AAAA ou AAAA-MM-JJ), pour un âge de 0 à 120 ans.";
const BOTH_ERROR = "Choisis une date de naissance ou un âge fixe.";

const SEXES = { H: "H", HOMME: "H", M: "H", MALE: "H", F: "F", FEMME: "F", FEMALE: "F" };
const NUMBER = /^[0-9]+(?:\.[0-9]+)?$/;
const PROFILE_NAME = /^[\p{L}\p{N}][\p{L}\p{N} _-]{0,63}$/u;
const ISO_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const DAY_FIRST = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/;

const parisCalendar = new Intl.DateTimeFormat("en-US", {
  timeZone: "Europe/Paris",
  calendar: "gregory",
  numberingSystem: "latn",
  year: "numeric",
  month: "numeric",
  day: "numeric",
});

export function nameKey(name) {
  return String(name).trim().normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();
}

// Year, month and day of an instant in Europe/Paris, or null for an invalid instant.
function parisDate(instant) {
  const date = instant instanceof Date ? instant : new Date(instant);
  if (Number.isNaN(date.getTime())) return null;
  const parts = {};
  for (const { type, value } of parisCalendar.formatToParts(date)) parts[type] = Number(value);
  return { year: parts.year, month: parts.month, day: parts.day };
}

// Whole years from a "YYYY-MM-DD" birth date to an instant; NaN when either is unusable.
export function ageAt(birthDate, instant = new Date()) {
  const birth = ISO_DATE.exec(String(birthDate));
  const today = parisDate(instant);
  if (!birth || !today) return NaN;
  const [year, month, day] = birth.slice(1).map(Number);
  const beforeBirthday = today.month < month || (today.month === month && today.day < day);
  return today.year - year - (beforeBirthday ? 1 : 0);
}

function numberText(value) {
  const text = String(value).trim().replace(",", ".");
  return NUMBER.test(text) ? Number(text) : NaN;
}

export function normalize(field, value) {
  if (field === "sex") {
    const key = String(value).trim().toUpperCase();
    if (!Object.hasOwn(SEXES, key)) throw new Error(SEX_ERROR);
    return SEXES[key];
  }
  const number = numberText(value);
  if (field === "age") {
    if (!Number.isInteger(number) || number < 0 || number > 120) throw new Error(AGE_ERROR);
    return number;
  }
  if (!(number >= 100 && number <= 250)) throw new Error(HEIGHT_ERROR);
  return number;
}

export function normalizeBirth(value, now = new Date()) {
  let text = String(value).trim();
  const dayFirst = DAY_FIRST.exec(text);
  if (dayFirst) {
    const [, day, month, year] = dayFirst;
    text = `${year}-${month.padStart(2, "0")}-${day.padStart(2, "0")}`;
  }
  if (!ISO_DATE.test(text)) throw new Error(BIRTH_ERROR);
  const midnight = new Date(`${text}T00:00:00.000Z`);
  if (Number.isNaN(midnight.getTime()) || midnight.toISOString().slice(0, 10) !== text) throw new Error(BIRTH_ERROR);
  const age = ageAt(text, now);
  if (!(age >= 0 && age <= 120)) throw new Error(BIRTH_ERROR);
  return text;
}

export function normalizeProfileName(name) {
  const text = String(name ?? "").trim().normalize("NFC");
  if (!PROFILE_NAME.test(text)) throw new Error(NAME_ERROR);
  return text;
}

export function profileAt(profile, instant = new Date()) {
  if (!profile?.birthDate) return profile;
  const age = ageAt(profile.birthDate, instant);
  return Number.isFinite(age) ? { ...profile, age } : profile;
}

const given = (value) => value !== undefined && value !== null && String(value).trim() !== "";

export function profileFields(input = {}) {
  const name = normalizeProfileName(input.name ?? "");
  const sex = normalize("sex", input.sex);
  const heightCm = normalize("heightCm", input.heightCm);
  if (given(input.birthDate) && given(input.age)) throw new Error(BOTH_ERROR);
  if (given(input.birthDate)) return { name, sex, heightCm, birthDate: normalizeBirth(input.birthDate) };
  return { name, sex, heightCm, age: normalize("age", input.age) };
}

export function findProfile(session, key) {
  if (typeof key !== "string") return undefined;
  const profiles = Array.isArray(session?.profiles) ? session.profiles : [];
  const byId = profiles.find((profile) => profile?.uuid === key);
  if (byId) return byId;
  const wanted = nameKey(key);
  return profiles.find((profile) => typeof profile?.name === "string" && nameKey(profile.name) === wanted);
}
