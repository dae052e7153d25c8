// @ts-check
// The session's shape and the small helpers its modules share.

export function refuse(message) {
  throw new Error(message);
}

export const list = (value) => (Array.isArray(value) ? value : []);

/** The entries without those matching, or the very list when none match. */
export function without(entries, predicate) {
  return entries.some(predicate) ? entries.filter((entry) => !predicate(entry)) : entries;
}

/**
 * A loaded session with the defaults filled in; a top-level `columns` of an older layout moves
 * into the selected profile's preferences.
 * @param {unknown} loaded
 * @returns {import("./session-types.js").Session}
 */
export function normalizeSession(loaded) {
  const session = loaded && typeof loaded === "object" && !Array.isArray(loaded) ? { ...loaded } : {};
  for (const key of ["profiles", "devices", "measurements", "pending", "notifications"]) {
    if (!Array.isArray(session[key])) session[key] = [];
  }
  if (session.selectedProfile === undefined) session.selectedProfile = null;
  if (!session.profilePreferences || typeof session.profilePreferences !== "object") session.profilePreferences = {};
  const presets = session.viewPresets && typeof session.viewPresets === "object" ? session.viewPresets : {};
  if (!Array.isArray(presets.measurements) || !Array.isArray(presets.details)) {
    session.viewPresets = { ...presets, measurements: list(presets.measurements), details: list(presets.details) };
  }
  if (session.addressFilter === undefined) session.addressFilter = null;
  if (Object.hasOwn(session, "columns")) {
    const { columns } = session;
    delete session.columns;
    const selected = session.selectedProfile;
    if (selected && Array.isArray(columns) && !session.profilePreferences[selected]) {
      session.profilePreferences = { ...session.profilePreferences, [selected]: { columns } };
    }
  }
  return /** @type {import("./session-types.js").Session} */ (session);
}

/** With a single profile whose name every weigh-in carries, that profile is selected. */
export function selectSingleProfile(session) {
  if (session.selectedProfile || session.profiles.length !== 1) return;
  const [profile] = session.profiles;
  if (typeof profile?.name !== "string") return;
  if (session.measurements.every((record) => typeof record?.profile?.name === "string" && record.profile.name !== "")) {
    session.selectedProfile = profile.name;
  }
}
