// One regular synchronisation pass of a signed-in page through a devserver and the fake account
// server: 1,000 transactions of another device to download (in pages of 100, each integrated by the
// native side, the session re-read, then acknowledged) and 1,000 pending ones to upload and archive.
//   node bench/sync-pass.mjs [runs]      (build/ must hold uvo-devserver; UVO_BUILD_DIR overrides)
import { performance } from "node:perf_hooks";

import { startAccountServer } from "../tests/fakes/account-server.mjs";
import { profileTransaction, startDevice } from "../tests/ui/sync-support.js";

const runs = Number(process.argv[2] ?? 3);
const count = 1000;

async function onePass(fake) {
  fake.control.reset();
  const [account] = fake.control.seed({ accounts: [{ email: "bench@example.org", password: "long enough", devices: ["a", "b"] }] }).accounts;
  const device = await startDevice({ endpoint: fake.origin, session: { accountId: account.accountId, email: account.email, token: account.tokens.a } });
  try {
    await device.signedIn(account.accountId);
    await device.controller.clearRevision();
    const day = Date.UTC(2024, 0, 1);
    for (let i = 0; i < count; i += 1) {
      const { name, ...record } = profileTransaction(day + i * 1000, `Mine ${i}`);
      device.writePending(name, record);
    }
    const incoming = Array.from({ length: count }, (_, i) => profileTransaction(day + 86_400_000 + i * 1000, `Theirs ${i}`));
    const response = await fetch(`${fake.origin}/v1/transactions`, {
      method: "POST",
      headers: { Authorization: `Bearer ${account.tokens.b}`, "Content-Type": "application/x-ndjson" },
      body: incoming.map((t) => `${JSON.stringify(t)}\n`).join(""),
    });
    if (response.status !== 200) throw new Error(`seeding answered ${response.status}`);

    // The upload starts with its first reading of the journal; everything before it is the download.
    let uploadStart;
    const service = Object.create(device.service, {
      getSyncContext: {
        value() {
          const context = device.service.getSyncContext();
          if (!context) return context;
          const read = context.pendingTransactions;
          return { ...context, pendingTransactions: () => ((uploadStart ??= performance.now()), read()) };
        },
      },
    });
    const start = performance.now();
    device.sync.startSyncTimer(service);
    await device.sync.idle();
    const end = performance.now();

    const acknowledged = fake.control.log().filter((entry) => entry.path === "transactions/acknowledge").reduce((sum, entry) => sum + JSON.parse(entry.body).uuids.length, 0);
    if (acknowledged !== count || device.pendingNames().length !== 0 || device.sentNames().length !== 2 * count) {
      throw new Error(`the pass did not finish its work: ${acknowledged} acknowledged, ${device.pendingNames().length} left pending`);
    }
    return { download: uploadStart - start, upload: end - uploadStart, total: end - start };
  } finally {
    await device.stop();
  }
}

const fake = await startAccountServer();
try {
  const results = [];
  for (let run = 0; run < runs; run += 1) results.push(await onePass(fake));
  const median = (key) => results.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(results.length / 2)];
  const ms = (value) => `${value.toFixed(0)} ms`;
  console.log(`one regular pass, ${count} down and ${count} up, ${runs} run(s), median:`);
  console.log(`  download (10 pages: integrate, re-read, acknowledge)  ${ms(median("download"))}`);
  console.log(`  upload (1 request, then archive)                      ${ms(median("upload"))}`);
  console.log(`  whole pass (with the account refresh)                 ${ms(median("total"))}`);
} finally {
  await fake.close();
}
