// What changed between two sessions, for the change form of save_session. The session keeps every
// unchanged record, list and map as the very same object, so a change is found by identity: the
// cost is one comparison per weigh-in and notification, and no unchanged record is read, compared
// or serialised.
//
// The form: `session` and `previous` hold both sessions without their weigh-ins and notifications
// (a key whose value is the same object in both is left out, except those the native side always
// reads: the profiles, the profile preferences and the session's own dates); `measurements` lists
// the changed weigh-ins in list order, {session, previous} for one changed in place and {session}
// for one appended; `notifications` lists {id, session?, previous?} for each notification whose
// object changed. A save that deletes weigh-ins or a profile lists instead {previous} for each
// weigh-in it removes (those of a removed profile too), as it was, so the native side reads only
// their files; one that also adds or replaces a weigh-in carries both whole lists of weigh-ins in
// `session` and `previous`, which the native side still reads.
import { list } from "./session-shape.js";

const ITEMS = new Set(["measurements", "notifications"]);
const ALWAYS = new Set(["profiles", "profilePreferences", "createdAt", "updatedAt"]);

const shorter = (next, previous, kind) => Array.isArray(previous[kind]) && list(next[kind]).length < previous[kind].length;

// The later of two notifications with one id counts, as on the native side.
function notificationsById(notifications) {
  const byId = new Map();
  for (const notification of list(notifications)) if (typeof notification?.id === "string") byId.set(notification.id, notification);
  return byId;
}

function notificationChanges(next, previous) {
  if (next === previous) return [];
  const after = notificationsById(next);
  const before = notificationsById(previous);
  const changes = [];
  for (const [id, notification] of after) {
    const former = before.get(id);
    if (former !== notification) changes.push(former === undefined ? { id, session: notification } : { id, session: notification, previous: former });
  }
  for (const [id, former] of before) if (!after.has(id)) changes.push({ id, previous: former });
  return changes;
}

// Weigh-ins keep their places: the page appends new ones and never reorders the others.
function weighInChanges(next, previous) {
  if (next === previous) return [];
  const after = list(next);
  const before = list(previous);
  const changes = [];
  const shared = Math.min(after.length, before.length);
  for (let i = 0; i < shared; i += 1) if (after[i] !== before[i]) changes.push({ session: after[i], previous: before[i] });
  for (let i = before.length; i < after.length; i += 1) changes.push({ session: after[i] });
  return changes;
}

// The weigh-ins of a deletion that are gone from the list, by identity: the page removes weigh-ins
// and keeps the order of the others. Null when the new list is not the previous one less some of its
// weigh-ins (it also holds another one, or another order).
function removedWeighIns(next, previous) {
  const after = list(next);
  const before = list(previous);
  const removed = [];
  let kept = 0;
  for (const record of before) {
    if (kept < after.length && after[kept] === record) kept += 1;
    else removed.push({ previous: record });
  }
  return kept === after.length ? removed : null;
}

/** The change form of saving `next` over `previous`. */
export function sessionChanges(next, previous) {
  const session = {};
  const former = {};
  for (const key of new Set([...Object.keys(next), ...Object.keys(previous)])) {
    if (ITEMS.has(key)) continue;
    const same = next[key] === previous[key] && Object.hasOwn(next, key) === Object.hasOwn(previous, key);
    if (same && !ALWAYS.has(key)) continue;
    if (Object.hasOwn(next, key)) session[key] = next[key];
    if (Object.hasOwn(previous, key)) former[key] = previous[key];
  }
  const changes = { session, previous: former, notifications: notificationChanges(next.notifications, previous.notifications) };
  if (shorter(next, previous, "profiles") || shorter(next, previous, "measurements")) {
    const removed = next.measurements === previous.measurements ? [] : removedWeighIns(next.measurements, previous.measurements);
    if (removed) {
      changes.measurements = removed;
    } else {
      session.measurements = list(next.measurements);
      former.measurements = list(previous.measurements);
    }
  } else {
    changes.measurements = weighInChanges(next.measurements, previous.measurements);
  }
  return changes;
}
