#!/usr/bin/env node
// Time of one session change: ingest of a complete reading from a registered scale, through
// weight matching, recording and stamping, up to the storage's save call; with a short and a
// long history. The cost must not grow with the number of weigh-ins.
//   node bench/session-change.mjs [changes per run, default 300]
import { performance } from "node:perf_hooks";
import { createSession } from "../ui/domain/session.js";
import { compositionLine, SCALE_ADDRESS } from "../tests/support/scale-data.js";

const changes = Number(process.argv[2]) || 300;

// A stable Body Composition reading with its impedance: complete, so it records at once.
function line(i) {
  const time = [2024, 6, 1 + (Math.floor(i / 1440) % 28), Math.floor(i / 60) % 24, i % 60, 0];
  return compositionLine({ kg: 72 + (i % 20) / 10, impedance: 500, time });
}

function storedSession(weighIns) {
  const alice = { uuid: crypto.randomUUID(), name: "Alice", sex: "F", heightCm: 165, age: 40, createdAt: "2020-01-01T00:00:00.000Z" };
  const scale = {
    uuid: crypto.randomUUID(),
    name: "Balance",
    registeredAt: "2020-01-01T00:00:00.000Z",
    createdAt: "2020-01-01T00:00:00.000Z",
    bluetooth: { address: SCALE_ADDRESS, serviceUuid: "0x181B", service: "Body Composition Service", localName: "MIBFS", advertisementType: "Advertisement" },
  };
  const measurements = Array.from({ length: weighIns }, (_, i) => {
    const receivedAt = new Date(Date.UTC(2020, 0, 1) + i * 3_600_000).toISOString();
    return {
      uuid: crypto.randomUUID(),
      receivedAt,
      createdAt: receivedAt,
      profile: { uuid: alice.uuid, name: "Alice", sex: "F", age: 40, ageAtWeighIn: 40, heightCm: 165 },
      device: scale,
      measures: { weight: 73, unit: "kg", impedanceOhms: 500 },
      calculations: {},
      reception: { raw: null, bluetooth: { serviceUuid: "0x181B", service: null, address: SCALE_ADDRESS, rssiDbm: -70 }, scale: {} },
    };
  });
  return { profiles: [alice], devices: [scale], measurements, selectedProfile: "Alice", createdAt: "2020-01-01T00:00:00.000Z" };
}

async function run(weighIns) {
  let saved = 0;
  const stored = storedSession(weighIns);
  const session = createSession({
    storage: {
      load: async () => stored,
      async save() {
        saved = performance.now();
      },
    },
  });
  await session.load();
  const start = Date.parse("2024-06-01T00:00:00.000Z");
  const times = [];
  for (let i = 0; i < changes; i += 1) {
    const began = performance.now();
    const state = await session.ingest(line(i), start + i * 60_000);
    if (state.measurements.length !== weighIns + i + 1) throw new Error("the reading was not recorded");
    times.push(saved - began);
  }
  const measured = times.slice(Math.min(50, Math.floor(changes / 4))).sort((a, b) => a - b);
  const at = (q) => measured[Math.min(measured.length - 1, Math.floor(q * measured.length))];
  return { median: at(0.5), p90: at(0.9) };
}

for (const weighIns of [10, 15_000]) {
  await run(weighIns); // warm-up
  const { median, p90 } = await run(weighIns);
  console.log(`${String(weighIns).padStart(6)} weigh-ins: one change ${median.toFixed(3)} ms median, ${p90.toFixed(3)} ms p90 (${changes} changes)`);
}
