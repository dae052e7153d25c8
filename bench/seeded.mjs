// Data folders of long histories for the window benchmarks, seeded once through the devserver (an
// import of the page's real records, so every file is journaled) and kept under the build folder;
// each run works on a fresh copy, so what a run writes never reaches the next one.
import { cpSync, existsSync, mkdirSync, renameSync, rmSync } from "node:fs";
import { join } from "node:path";

import { buildDir, serverInvoke, startDevserver, tempDir } from "../tests/e2e/support.js";
import { seedHistory } from "../tests/e2e/seed.js";

/** The histories the window benchmarks compare: none, one person for ten years, a family of four. */
export const HISTORIES = [
  { label: "empty", people: 0, days: 0 },
  { label: "3,650 weigh-ins (1 person, 10 years)", people: 1, days: 3650 },
  { label: "14,600 weigh-ins (4 people, 10 years)", people: 4, days: 3650 },
];

/**
 * The cached data folder of `people` weighing in daily for `days` days (an empty one for none),
 * kept in `cache`. It gets its name once seeded whole, so a run stopped while seeding is not reused.
 */
export async function seededFolder({ people, days }, cache = join(buildDir, "bench-data")) {
  const folder = join(cache, `${people}x${days}`);
  if (existsSync(folder)) return folder;
  mkdirSync(cache, { recursive: true });
  const building = `${folder}.building-${process.pid}`;
  rmSync(building, { recursive: true, force: true });
  mkdirSync(building);
  const server = await startDevserver({ env: { UVO_DATA_DIR: building } });
  try {
    if (people > 0) {
      const began = Date.now();
      process.stderr.write(`seeding ${people * days} weigh-ins into ${folder} …\n`);
      await seedHistory(serverInvoke(server), { people, days });
      process.stderr.write(`seeded in ${((Date.now() - began) / 1000).toFixed(0)} s\n`);
    } else {
      await server.call("get_dataset_context");
    }
  } finally {
    await server.stop();
  }
  renameSync(building, folder);
  return folder;
}

/** A private home whose data folder is a copy of the seeded one; answers the temp dir and its data folder. */
export function homeWithCopy(folder, prefix = "uvo-bench-") {
  const home = tempDir(prefix);
  const data = join(home.dir, "uvo-data");
  // With the files' times: a real history's files were written long before the program starts.
  cpSync(folder, data, { recursive: true, preserveTimestamps: true });
  return { ...home, data };
}
