// @ts-check
// The operations on profiles, manual weigh-ins and imports.
import { nameKey, profileAt } from "../shared/profile-fields.js";
import { isoTime } from "../shared/record-version.js";
import { upgradeIdentities, uuid } from "./identities.js";
import { makeNotification } from "./notifications.js";
import { findProfile, findWeighIn, mergeLegacy, profileFields } from "./records.js";
import { refuse, without } from "./session-shape.js";
import { RANGE_LIMIT } from "./view-layouts.js";

const DECIMAL = /^(?:\d+(?:[.,]\d*)?|[.,]\d+)$/;
const MANUAL_TIME = /^(\d{4})-(\d{2})-(\d{2})T([01]\d|2[0-3]):([0-5]\d):([0-5]\d)(?:\.(\d{1,3}))?(?:Z|([+-])(\d{2}):(\d{2}))$/;

function manualNumber(value) {
  if (typeof value === "number") return value;
  if (typeof value !== "string") return NaN;
  const trimmed = value.trim();
  return DECIMAL.test(trimmed) ? Number(trimmed.replace(",", ".")) : NaN;
}

function manualInstant(value) {
  const match = typeof value === "string" ? MANUAL_TIME.exec(value) : null;
  if (!match) return undefined;
  const [, year, month, day, hour, minute, second, fraction = "0", sign, offsetHours, offsetMinutes] = match;
  const y = Number(year);
  const m = Number(month);
  const d = Number(day);
  const calendar = new Date(Date.UTC(2000, m - 1, d));
  calendar.setUTCFullYear(y);
  if (calendar.getUTCFullYear() !== y || calendar.getUTCMonth() !== m - 1 || calendar.getUTCDate() !== d) return undefined;
  let offset = 0;
  if (sign) {
    if (Number(offsetHours) > 23 || Number(offsetMinutes) > 59) return undefined;
    offset = (sign === "-" ? -1 : 1) * (Number(offsetHours) * 60 + Number(offsetMinutes)) * 60_000;
  }
  const ms = calendar.getTime() + ((Number(hour) * 60 + Number(minute)) * 60 + Number(second)) * 1000 + Number(fraction.padEnd(3, "0")) - offset;
  return Number.isFinite(ms) && Math.abs(ms) <= RANGE_LIMIT ? ms : undefined;
}

const blank = (value) => value === undefined || value === null || (typeof value === "string" && value.trim() === "");

/** The profile operations of a session, over its mutation steps and its received weigh-ins. */
export function profileOperations({ operate, profileByKey, received }) {
  const { addWeighIn, recordedInSlot, replayDevice } = received;

  function selectProfile(key) {
    return operate((session) => {
      session.selectedProfile = key === null || key === undefined ? null : profileByKey(session, key).name;
    });
  }

  function saveProfile(input = {}) {
    return operate((session) => {
      const fields = profileFields(input);
      const actor = session.selectedProfile ?? null;
      const editing = !blank(input.editUuid) || !blank(input.editName);
      if (editing) {
        const edited =
          (!blank(input.editUuid) && findProfile(session, input.editUuid)) ||
          (!blank(input.editName) && findProfile(session, input.editName)) ||
          refuse("Profil introuvable.");
        const other = findProfile(session, fields.name);
        if (other && other !== edited) refuse("Ce nom de profil est déjà utilisé.");
        if (session.selectedProfile === edited.name) session.selectedProfile = fields.name;
        if (fields.name !== edited.name && session.profilePreferences?.[edited.name] !== undefined) {
          const { [edited.name]: moved, ...others } = session.profilePreferences;
          session.profilePreferences = { ...others, [fields.name]: moved };
        }
        /** @type {import("./session-types.js").Profile} */
        const profile = { uuid: edited.uuid, ...fields };
        if (edited.createdAt !== undefined) profile.createdAt = edited.createdAt;
        profile.updatedAt = isoTime(Date.now());
        session.profiles = session.profiles.map((entry) => (entry === edited ? profile : entry));
      } else {
        if (findProfile(session, fields.name)) refuse("Ce nom de profil est déjà utilisé.");
        session.profiles = [...session.profiles, { uuid: uuid(), ...fields, createdAt: isoTime(Date.now()) }];
        if (!session.selectedProfile) session.selectedProfile = fields.name;
      }
      makeNotification(session, { type: "profile", action: "saved", record: findProfile(session, fields.name), actor });
    });
  }

  function deleteProfile(key) {
    return operate((session) => {
      const profile = profileByKey(session, key);
      if (!profile) refuse("Profil introuvable.");
      const wanted = nameKey(profile.name);
      const owned = (record) =>
        record?.profile?.uuid ? record.profile.uuid === profile.uuid : typeof record?.profile?.name === "string" && nameKey(record.profile.name) === wanted;
      const measurements = session.measurements.filter(owned);
      const preferences = session.profilePreferences?.[profile.name];
      const keys = { type: "profile", action: "deleted", record: profile, measurements };
      if (preferences !== undefined) keys.preferences = preferences;
      makeNotification(session, keys);
      session.profiles = without(session.profiles, (entry) => entry === profile);
      if (measurements.length) session.measurements = session.measurements.filter((record) => !owned(record));
      if (preferences !== undefined) {
        const { [profile.name]: _removed, ...others } = session.profilePreferences;
        session.profilePreferences = others;
      }
      if (session.selectedProfile === profile.name) session.selectedProfile = null;
    });
  }

  /** @param {{ weight?: number | string, unit?: string, fatPercent?: number | string, profileUuid?: string | null, receivedAt?: string }} [input] */
  function saveManualMeasurement({ weight, unit = "kg", fatPercent, profileUuid, receivedAt } = {}) {
    return operate((session) => {
      const kilos = manualNumber(weight);
      if (!(Number.isFinite(kilos) && kilos > 0)) refuse("uvo-i18n:manualWeightInvalid");
      if (unit !== "kg" && unit !== "lb") refuse("uvo-i18n:manualUnitInvalid");
      const fatGiven = !blank(fatPercent);
      const fat = fatGiven ? manualNumber(fatPercent) : undefined;
      if (fatGiven && !(fat > 0 && fat < 100)) refuse("uvo-i18n:manualFatInvalid");
      const instant = receivedAt === undefined ? Date.now() : manualInstant(receivedAt);
      if (instant === undefined) refuse("uvo-i18n:manualDateInvalid");
      let profile = null;
      if (profileUuid === undefined) profile = session.selectedProfile ? findProfile(session, session.selectedProfile) ?? null : null;
      else if (profileUuid !== null) profile = session.profiles.find((entry) => entry?.uuid === profileUuid) ?? refuse("uvo-i18n:manualProfileMissing");
      if (fatGiven && !profile) refuse("uvo-i18n:manualProfileRequired");
      if (profile?.birthDate && profileAt(profile, new Date(instant)).age < 0) refuse("uvo-i18n:manualDateBeforeBirth");
      const reading = { weight: kilos, unit, receivedAt: isoTime(instant), impedanceOhms: null };
      if (fatGiven) reading.fatPercent = fat;
      if (recordedInSlot(session, profile, reading.receivedAt)) refuse("uvo-i18n:manualDuplicate");
      addWeighIn(session, reading, profile, { source: "manual" });
    });
  }

  function deleteMeasurement(measurement) {
    return operate((session) => {
      const record = findWeighIn(session.measurements, measurement) ?? refuse("Pesée introuvable.");
      makeNotification(session, { type: "measurement", action: "deleted", record });
      session.measurements = without(session.measurements, (entry) => entry === record);
    });
  }

  function importLegacy(records = {}) {
    return operate((session) => {
      Object.assign(session, mergeLegacy(session, records));
      upgradeIdentities(session);
      for (const device of [...session.devices]) replayDevice(session, device);
    });
  }

  return { selectProfile, saveProfile, deleteProfile, saveManualMeasurement, deleteMeasurement, importLegacy };
}
