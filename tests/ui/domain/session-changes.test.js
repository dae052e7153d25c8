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

test("a save that removes weigh-ins or a profile carries both whole lists of weigh-ins", () => {
  const a = { uuid: "a" };
  const b = { uuid: "b" };
  const cases = [
    ["a weigh-in deleted", { measurements: [a] }, { measurements: [a, b] }],
    ["a profile deleted", { profiles: [], measurements: [a, b] }, { profiles: [{ name: "Anne" }], measurements: [a, b] }],
  ];
  for (const [why, next, previous] of cases) {
    const changes = sessionChanges(next, previous);
    assert.equal(changes.measurements, undefined, why);
    assert.deepEqual([changes.session.measurements, changes.previous.measurements], [next.measurements, previous.measurements], why);
  }
  // A device removed alone still sends weigh-ins as changes: that save never looks at them.
  const changes = sessionChanges({ devices: [], measurements: [a] }, { devices: [{}], measurements: [a] });
  assert.deepEqual(changes.measurements, []);
});
