#!/usr/bin/env node
// Frame lines per second decoded page-side: what the session's receiver and the Bluetooth
// monitor's watch decoder do with every ble-frame line (parse, decode, label).
//   node bench/decode-frames.mjs [seconds per run, default 2]
import { createWatchDecoder } from "../ui/domain/bluetooth-watch.js";
import { parseDeviceMetadata } from "../ui/shared/device-fields.js";
import { loadAllMacPrefixes } from "../ui/shared/mac-prefixes.js";
import { createReceiver } from "../ui/shared/scales/adapter.js";
import { compositionLine, hex, le16, metaLine, weightScaleLine } from "../tests/support/scale-data.js";

// The whole prefix table, as a monitor that has heard every kind of sender holds it.
await loadAllMacPrefixes();

const seconds = Number(process.argv[2]) || 2;

// A realistic mix: a body-composition scale weighing, a Weight Scale, a broadcasting family,
// and the usual neighbours (phones, beacons, announcements).
const lines = [];
for (let i = 0; i < 64; i += 1) {
  const address = `A4C138${hex(i, 3)}`;
  const weight = 14000 + i * 7;
  const kg = weight / 200;
  const rssi = -(60 + (i % 20));
  lines.push(metaLine(address));
  lines.push(compositionLine({ address, rssi, kg, impedance: 500 }));
  lines.push(compositionLine({ address, rssi, kg }));
  lines.push(weightScaleLine({ address, kg, time: [2024, 5, 17, 7, 30, 0] }));
  lines.push(`PAYLOAD 0010${hex(i, 4)} -70 Manufacturer FFFF 19 AABB${"00".repeat(13)}2000${le16(weight / 2)} `);
  lines.push(`PAYLOAD C8478C${hex(i, 3)} -66 Service 181D 10 22${le16(weight)}E8070511071E00 TUkgU0NBTEUy`);
  lines.push(`PAYLOAD 4C${hex(i, 5)} -80 Manufacturer 004C 23 1005${"A1".repeat(21)} `);
  lines.push(`PAYLOAD 00${hex(i, 5)} -75 Service FEAA 20 ${"10".repeat(20)} `);
  lines.push(`PAYLOAD 00${hex(i, 5)} - Announcement FE95 0  `);
  lines.push(`PAYLOAD F3${hex(i, 5)} -90 Service 0000ABCD-1234-5678-9ABC-DEF012345678 4 01020304 `);
}

function run(label, handle) {
  // Warm-up so the figure reflects steady state.
  for (let i = 0; i < 20000; i += 1) handle(lines[i % lines.length]);
  let count = 0;
  const deadline = performance.now() + seconds * 1000;
  const started = performance.now();
  while (performance.now() < deadline) {
    for (let i = 0; i < lines.length; i += 1) handle(lines[i]);
    count += lines.length;
  }
  const rate = count / ((performance.now() - started) / 1000);
  console.log(`${label}: ${Math.round(rate).toLocaleString("en-US")} lines/s`);
}

const watch = createWatchDecoder();
run("watch decoder (parse, decode, label)", (line) => watch(line));

const session = new Map();
const receive = createReceiver({ bluetoothFor: (address) => session.get(address) });
const page = createWatchDecoder();
run("page side (session receiver + watch decoder)", (line) => {
  if (!line.startsWith("PAYLOAD ")) {
    const metadata = parseDeviceMetadata(line);
    if (metadata) session.set(metadata.address, metadata);
    else receive(line);
  }
  page(line);
});
