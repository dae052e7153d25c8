import assert from "node:assert/strict";
import { test } from "node:test";
import { sessionChanges } from "../../../ui/domain/session-changes.js";

// A record that fails as soon as anything reads it: unchanged records must be passed over unread.
const untouchable = (name) =>
  new Proxy({}, { get: () => assert.fail(`${name} was read`), ownKeys: () => assert.fail(`${name} was listed`) });

test("only changed weigh-ins and notifications travel, and unchanged records are never read", () => {
  const kept = Array.from({ length: 1000 }, (_, i) => untouchable(`weigh-in ${i}`));
  const profiles = [{ uuid: "p", name: "Anne" }];
  const former = { uuid: "w", weight: 70 };
  const edited = { uuid: "w", weight: 71 };
  const previous = { profiles, devices: [], measurements: [...kept, former], notifications: [{ id: "n1" }], selectedProfile: "Anne", updatedAt: "a" };
  const next = { ...previous, measurements: [...kept, edited, { uuid: "new" }], notifications: [{ id: "n2" }], updatedAt: "b" };
  const sent = JSON.parse(JSON.stringify(sessionChanges(next, previous)));
  assert.deepEqual(sent.measurements, [{ session: edited, previous: former }, { session: { uuid: "new" } }]);
  assert.deepEqual(sent.notifications, [{ id: "n2", session: { id: "n2" } }, { id: "n1", previous: { id: "n1" } }]);
  // Unchanged keys stay out, except those the native side always reads.
  assert.deepEqual(sent.session, { profiles, updatedAt: "b" });
  assert.deepEqual(sent.previous, { profiles, updatedAt: "a" });
});

test("a save that removes weigh-ins or a profile names each removed weigh-in as it was, and reads no other", () => {
  const kept = Array.from({ length: 1000 }, (_, i) => untouchable(`weigh-in ${i}`));
  const a = { uuid: "a", profile: { uuid: "p" } };
  const b = { uuid: "b", profile: { uuid: "p" } };
  const anne = { uuid: "p", name: "Anne" };
  const cases = [
    ["a weigh-in deleted", { measurements: [...kept.slice(0, 500), ...kept.slice(500)] }, { measurements: [...kept.slice(0, 500), a, ...kept.slice(500)] }, [a]],
    ["two weigh-ins deleted", { measurements: kept }, { measurements: [b, ...kept, a] }, [b, a]],
    ["a profile deleted with its weigh-ins", { profiles: [], measurements: kept }, { profiles: [anne], measurements: [a, ...kept, b] }, [a, b]],
    ["a profile deleted without any", { profiles: [], measurements: kept }, { profiles: [anne], measurements: kept }, []],
    ["one of two equal entries deleted", { measurements: [...kept, a] }, { measurements: [a, ...kept, a] }, [a]],
  ];
  for (const [why, next, previous, removed] of cases) {
    const sent = JSON.parse(JSON.stringify(sessionChanges(next, previous)));
    assert.deepEqual(sent.measurements, removed.map((record) => ({ previous: record })), why);
    assert.equal(sent.session.measurements, undefined, why);
    assert.equal(sent.previous.measurements, undefined, why);
  }
});

test("a deletion that also puts a weigh-in in the list or moves one carries both whole lists, and a device removed alone none", () => {
  const a = { uuid: "a" };
  const b = { uuid: "b" };
  const c = { uuid: "c" };
  const cases = [
    ["a weigh-in replaced", [{ ...a, weight: 1 }], [a, b]],
    ["two weigh-ins in another order", [b, a], [a, b, c]],
  ];
  for (const [why, after, before] of cases) {
    const changes = sessionChanges({ measurements: after }, { measurements: before });
    assert.equal(changes.measurements, undefined, why);
    assert.deepEqual([changes.session.measurements, changes.previous.measurements], [after, before], why);
  }
  // A device removed alone sends weigh-ins as changes: that save never looks at them.
  assert.deepEqual(sessionChanges({ devices: [], measurements: [a] }, { devices: [{}], measurements: [a] }).measurements, []);
});
