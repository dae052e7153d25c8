import assert from "node:assert/strict";
import { test } from "node:test";
import { createAcquisition } from "../../../ui/domain/acquisition.js";
import { compositionLine, SCALE_ADDRESS } from "./support.js";

const T0 = Date.parse("2024-05-17T07:30:00.000Z");

test("the metadata cache keeps 256 addresses, evicting the one whose META line is the oldest; an empty name keeps the cached one", () => {
  const acquisition = createAcquisition();
  const address = (i) => (0xa00000000000 + i).toString(16).toUpperCase();
  const colons = (i) => address(i).match(/../g).join(":");
  acquisition.observe(`META ${address(0)} Rmlyc3Q= 0157`, T0);
  for (let i = 1; i < 256; i += 1) acquisition.observe(`META ${address(i)} TmFtZQ== `, T0);
  assert.deepEqual(acquisition.observe(`META ${address(0)}  `, T0).metadata, { address: colons(0) });
  acquisition.observe(`META ${address(256)} TmFtZQ== `, T0);
  assert.deepEqual(acquisition.metadataFor(colons(0)), { localName: "First", companyIds: ["0x0157"] });
  assert.equal(acquisition.metadataFor(colons(1)), undefined);
  assert.deepEqual(acquisition.metadataFor(colons(256)), { localName: "Name" });
});

test("only stable readings with a weight start a weighing; each key has its own wait", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const settled = [];
  const acquisition = createAcquisition({ waitMs: 15000, settle: async (entry) => settled.push(entry.event) });
  const read = (options, time = T0) => acquisition.observe(compositionLine(options), time).event;

  const unstable = read({ kg: 70, stable: false });
  assert.equal(unstable.address, SCALE_ADDRESS, "still observed");
  assert.equal(acquisition.accept(unstable, T0), undefined);
  assert.equal(acquisition.accept(read({ kg: 70, removed: true }), T0), undefined);

  assert.equal(acquisition.accept(read({ kg: 70 }), T0), undefined, "waits for the impedance");
  assert.equal(acquisition.accept(read({ kg: 70, time: [2024, 5, 17, 7, 31, 0] }), T0), undefined, "another scale time, another weighing");
  t.mock.timers.tick(15000);
  return new Promise((resolve) => setImmediate(resolve)).then(() => assert.equal(settled.length, 2));
});

test("a complete reading merges into its weighing; a recorded weighing is refused until unseen for 30 s", (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const acquisition = createAcquisition({ dedupMs: 30000 });
  const read = (options) => acquisition.observe(compositionLine(options), T0).event;
  assert.equal(acquisition.accept(read({ kg: 70 }), T0), undefined);
  const entry = acquisition.accept(read({ kg: 70, impedance: 450 }), T0 + 4000);
  assert.equal(entry.event.impedanceOhms, 450);
  acquisition.commit(entry);
  assert.equal(acquisition.accept(read({ kg: 70, impedance: 450 }), T0 + 33_000), undefined, "seen again within 30 s");
  assert.equal(acquisition.accept(read({ kg: 70, impedance: 450 }), T0 + 62_999), undefined, "29.999 s after the last sighting");
  assert.ok(acquisition.accept(read({ kg: 70, impedance: 450 }), T0 + 93_000), "forgotten after 30 s unseen");
});
