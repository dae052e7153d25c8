// Malformed arguments to every command, through uvo-cmd and through the devserver: each is a
// clear error, never a signal, a hang, a crash report or a change of the data folder.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { buildDir, crashReports, startDevserver, tempDir, userEnvironment } from "./support.js";

const optionalDataset = { datasetId: "optional text", datasetGeneration: "optional count" };
const commands = {
  load_session: optionalDataset,
  save_session: { session: "json", previous: "json", ...optionalDataset },
  import_files: { files: "data files", ...optionalDataset },
  export_files: optionalDataset,
  load_language_preference: optionalDataset,
  system_locale: {},
  pending_transactions: optionalDataset,
  archive_transactions: { names: "text list", ...optionalDataset },
  integrate_transactions: { transactions: "json list", ...optionalDataset },
  google_auth_available: {},
  get_dataset_context: {},
  logout_dataset: {},
  confirm_dataset_sync: { accountId: "text", datasetId: "text", datasetGeneration: "count" },
  mark_dataset_sync_ready: { accountId: "text" },
  start_bluetooth: {},
  play_update: { action: "text" },
  pending_crash_reports: {},
  acknowledge_crash_reports: { ids: "text list" },
  configure_crash_reporting: { allowed: "flag", accountId: "optional text" },
};

// A value of another kind for each kind, with the reader's name for it.
const wrongKinds = {
  text: [5, "integer `5`, expected a string"],
  "optional text": [5, "integer `5`, expected a string"],
  count: ["3", 'string "3", expected u64'],
  "optional count": [1.5, "floating point `1.5`, expected u64"],
  flag: [1, "integer `1`, expected a boolean"],
  "text list": [{}, "map, expected a sequence"],
  "json list": [{}, "map, expected a sequence"],
  "data files": [[{ path: 1, contents: "" }], "integer `1`, expected a string"],
};

// A value of every required key, for the rows that spoil only one of them.
const goodValues = {
  text: "a", count: 1, flag: true, json: {}, "text list": [], "json list": [], "data files": [],
};

function requiredArgs(argKinds) {
  return Object.fromEntries(Object.entries(argKinds).filter(([, kind]) => !kind.startsWith("optional"))
    .map(([key, kind]) => [key, goodValues[kind]]));
}

const nested = (depth) => "[".repeat(depth) + "]".repeat(depth);

/** Rows of [what, command, argument bytes, expected error]; deep and huge sized for the channel. */
function rows({ depth, huge }) {
  const out = [];
  const hugeText = "x".repeat(huge);
  for (const [name, argKinds] of Object.entries(commands)) {
    const whole = (cause) => `invalid args for command \`${name}\`: ${cause}`;
    const key = (k, cause) => `invalid args \`${k}\` for command \`${name}\`: ${cause}`;
    for (const [text, found] of [["[]", "sequence"], ["5", "integer `5`"], ['"x"', 'string "x"'], ["null", "null"]]) {
      out.push([`arguments ${text}`, name, Buffer.from(text), whole(`invalid type: ${found}, expected a map`)]);
    }
    out.push(["deep nesting", name, Buffer.from(`{"extra":${nested(depth)}}`), whole(`JSON nested deeper than 256 levels`)]);
    out.push(["invalid UTF-8", name, Buffer.from([...Buffer.from('{"extra":"'), 0xff, ...Buffer.from('"}')]),
      whole("the arguments are not JSON")]);
    for (const [k, kind] of Object.entries(argKinds)) {
      if (!kind.startsWith("optional")) {
        const { [k]: _, ...missing } = requiredArgs(argKinds);
        out.push([`missing ${k}`, name, Buffer.from(JSON.stringify(missing)),
          key(k, `command ${name} missing required key ${k}`)]);
      }
      if (kind === "json") continue;  // any value is of its kind
      const [value, cause] = wrongKinds[kind];
      out.push([`${k} of another kind`, name, Buffer.from(JSON.stringify({ ...requiredArgs(argKinds), [k]: value })),
        key(k, `invalid type: ${cause}`)]);
      if (kind === "optional count") {
        out.push([`${k} negative`, name, Buffer.from(JSON.stringify({ ...requiredArgs(argKinds), [k]: -1 })),
          key(k, "invalid value: integer `-1`, expected u64")]);
      }
    }
    // Texts far longer than any identifier, where the command reads them.
    if (argKinds.datasetId === "optional text") {
      out.push(["huge datasetId", name, Buffer.from(JSON.stringify({ ...requiredArgs(argKinds), datasetId: hugeText })),
        "dataset_changed"]);
    }
  }
  const hugeRow = (what, name, args, error) => out.push([what, name, Buffer.from(JSON.stringify(args)), error]);
  hugeRow("huge action", "play_update", { action: hugeText }, "play_invalid_request");
  hugeRow("huge accountId", "mark_dataset_sync_ready", { accountId: hugeText }, "dataset_changed");
  hugeRow("huge transaction name", "archive_transactions", { names: [hugeText] },
    `uvo-i18n:diagnostic.invalidTransactionUuid · ${hugeText}`);
  hugeRow("huge data path", "import_files", { files: [{ path: hugeText, contents: "" }] },
    `uvo-i18n:diagnostic.invalidDataPath · ${hugeText}`);
  return out;
}

// Every file under a folder with its contents, to tell that nothing was written.
function snapshot(dir) {
  const files = {};
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      if (statSync(path).isDirectory()) walk(path);
      else files[path.slice(dir.length)] = readFileSync(path, "latin1");
    }
  };
  if (existsSync(dir)) walk(dir);
  return files;
}

function uvoCmd(env, name, args) {
  // Through the shell, so that the argument bytes reach the program as they are, UTF-8 or not.
  return spawnSync("sh", ["-c", 'exec "$0" "$1" "$(cat)"', join(buildDir, "uvo-cmd"), name], {
    env: { ...process.env, ...env },
    input: args,
    timeout: 20_000,
  });
}

// Lists inside the records' arguments, checked by the bodies themselves; enabled once they are.
const listKindRows = [
  ["save_session", { session: { profiles: "x" }, previous: { profiles: [] } }],
  ["save_session", { session: { profiles: [] }, previous: { measurements: 5 } }],
  ["integrate_transactions", { transactions: ["x"] }],
];

describe("malformed arguments", () => {
  let home;
  let env;

  before(() => {
    home = tempDir();
    env = userEnvironment(home.dir);
    const primed = uvoCmd(env, "load_session", Buffer.from("{}"));
    assert.equal(primed.status, 0, String(primed.stderr));
  });

  after(() => home?.remove());

  test("through uvo-cmd, each is its error and changes nothing", () => {
    const before = snapshot(env.UVO_DATA_DIR);
    // The argument stays under the kernel's bound on one argument (128 kB).
    for (const [what, name, args, error] of rows({ depth: 60_000, huge: 100_000 })) {
      const result = uvoCmd(env, name, args);
      const label = `${name}: ${what}`;
      assert.equal(result.signal, null, label);
      assert.equal(result.status, 1, `${label}: ${result.stdout}`);
      assert.equal(String(result.stderr), `${error}\n`, label);
    }
    assert.deepEqual(snapshot(env.UVO_DATA_DIR), before);
    assert.deepEqual(crashReports(env), []);
  });

  test("lists of the wrong kind inside records are refused", () => {
    const before = snapshot(env.UVO_DATA_DIR);
    for (const [name, args] of listKindRows) {
      const result = uvoCmd(env, name, Buffer.from(JSON.stringify(args)));
      assert.equal(result.status, 1, `${name} ${JSON.stringify(args)}: ${result.stdout}`);
      assert.match(String(result.stderr), /^invalid args /);
    }
    assert.deepEqual(snapshot(env.UVO_DATA_DIR), before);
  });

  test("through the devserver, each is its error and changes nothing", async () => {
    const server = await startDevserver({ env });
    try {
      const before = snapshot(env.UVO_DATA_DIR);
      for (const [what, name, args, error] of rows({ depth: 100_000, huge: 1_000_000 })) {
        const response = await fetch(`${server.base}/ipc/${name}`, {
          method: "POST",
          headers: { "X-Uvo-Token": server.token, "Content-Type": "application/json" },
          body: args,
          signal: AbortSignal.timeout(20_000),
        });
        assert.deepEqual(await response.json(), { err: error }, `${name}: ${what}`);
      }
      assert.deepEqual(snapshot(env.UVO_DATA_DIR), before);
      assert.deepEqual(crashReports(env), []);
    } finally {
      await server.stop();
    }
  });
});
