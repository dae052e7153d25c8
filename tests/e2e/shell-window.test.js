// The page shell in the real window under Xvfb: the dataset goes out and comes in through the
// native file dialogs, which xdotool answers. (A played weighing in the window:
// session-weighing.test.js.)
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { setTimeout as sleep } from "node:timers/promises";

import { createNativeFilesStorage } from "../../ui/adapters.js";
import * as domain from "../../ui/domain/session.js";
import { readZipSnapshot, writeZipSnapshot } from "../../ui/snapshot-files.js";
import { commandInvoke, launchChromium, readTree, serverInvoke, startDevserver, startProgram, startWindowManager, startXvfb, tempDir, until, userEnvironment } from "./support.js";

const ADDRESS = "A4:C1:38:12:AB:34";
const WIDTH = 1180;
const HEIGHT = 800;
const screenshots = process.env.UVO_SCREENSHOTS;

async function seed(invoke) {
  const session = createNativeFilesStorage({ invoke, domain }).open({ binding: {}, current: () => true });
  return session.importLegacy({
    profiles: [{ name: "Alice", sex: "F", heightCm: 165, age: 40 }],
    devices: [{ name: "Balance", registeredAt: "2024-01-01T08:00:00.000Z", bluetooth: { address: ADDRESS } }],
    measurements: [{ receivedAt: "2024-05-10T07:00:00.000Z", profile: { name: "Alice" }, measures: { weight: 73, unit: "kg", impedanceOhms: 510 } }],
  });
}

// Where the toolbar's controls stand in a page of the window's size: the same page and stylesheet
// laid out by Chromium.
async function controlCentres() {
  const data = tempDir("uvo-layout-");
  const server = await startDevserver({ env: { UVO_DATA_DIR: data.dir } });
  const browser = await launchChromium();
  try {
    await seed(serverInvoke(server));
    const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT } });
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    return await page.evaluate(() => {
      const centre = (id) => {
        const box = document.getElementById(id).getBoundingClientRect();
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
      };
      return { export: centre("export-data"), import: centre("import-data") };
    });
  } finally {
    await browser.close();
    await server.stop();
    data.remove();
  }
}

describe("the shell in the program's window", () => {
  let xvfb;
  let openbox;
  let home;
  let env;
  let program;
  let window;
  let centres;

  const x11 = (tool, args) => execFileSync(tool, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
  const find = (name) => {
    try {
      return x11("xdotool", ["search", "--onlyvisible", "--name", name]).trim().split("\n")[0];
    } catch {
      return "";
    }
  };
  const click = ([left, top]) => x11("xdotool", ["mousemove", "--window", window, String(left), String(top), "click", "1"]);
  const shot = (name) => {
    if (screenshots) x11("scrot", ["-o", join(screenshots, `${name}.png`)]);
  };
  const dataset = () => join(home.dir, "uvo-data", "local");
  const commands = () => program.traces.filter((t) => t.kind === "command").map((t) => t.detail);

  // A file dialog of the program, answered with a full path typed into it.
  async function answerDialog(title, path, opening = false) {
    const dialog = await until(`the dialog "${title}"`, () => find(`^${title}$`));
    // Keys go to whichever window has the focus, and a dialog is found as soon as it is mapped,
    // before the window manager has given it the focus.
    await until(`the focus on "${title}"`, () => {
      try {
        if (x11("xdotool", ["getactivewindow"]).trim() === dialog) return true;
        x11("xdotool", ["windowactivate", dialog]);
      } catch {
        // Not yet managed: ask again.
      }
      return false;
    });
    await sleep(300);
    // An open dialog takes a typed path in its location field, which must be open before typing.
    if (opening) {
      x11("xdotool", ["key", "--clearmodifiers", "ctrl+l"]);
      await sleep(300);
    }
    x11("xdotool", ["key", "--clearmodifiers", "ctrl+a"]);
    x11("xdotool", ["type", "--delay", "15", path]);
    // The location field's completion may take the first Return for itself.
    for (let i = 0; i < 5 && find(`^${title}$`); i += 1) {
      await sleep(400);
      x11("xdotool", ["key", "Return"]);
    }
  }

  before(async () => {
    centres = await controlCentres();
    xvfb = await startXvfb();
    openbox = await startWindowManager(xvfb.display);
    home = tempDir("uvo-window-");
    env = userEnvironment(home.dir, { DISPLAY: xvfb.display });
    await seed(commandInvoke(env));
    if (screenshots) mkdirSync(screenshots, { recursive: true });
    program = startProgram({ env });
    window = await until("the window", () => find("^úVO$"));
    // The main module has loaded.
    await program.waitFor("command", "start_bluetooth");
  });

  after(async () => {
    await program?.stop();
    await openbox?.stop();
    await xvfb?.stop();
    home?.remove();
  });

  test("export and import through the native dialogs", async () => {
    const exported = join(home.dir, "exported.zip");
    click(centres.export);
    await answerDialog("Export ZIP", exported);
    await until("the archive", () => existsSync(exported) && statSync(exported).size > 0);
    const archived = readZipSnapshot(new Uint8Array(readFileSync(exported)));
    assert.ok(archived.some((file) => file.path.startsWith("measures/")));
    await until("the export notice", () => [...readTree(join(dataset(), "notifications")).values()].some((text) => text.includes("uvo-i18n:zipExported")));

    // An archive of another dataset: its profile joins this one.
    const incoming = join(home.dir, "incoming.zip");
    const bob = { uuid: "3f1d2c4b-5a69-4e7f-8a1b-2c3d4e5f6a72", name: "Bob", sex: "M", heightCm: 180, age: 45, createdAt: "2025-01-01T08:00:00.000Z" };
    writeFileSync(incoming, writeZipSnapshot([{ path: `profiles/${bob.uuid}.json`, contents: `${JSON.stringify(bob, null, 2)}\n` }]));
    await sleep(3500);
    click(centres.import);
    await answerDialog("Import a ZIP archive", incoming, true);
    await until("the imported profiles", () => readTree(join(dataset(), "profiles")).size === 2);
    await until("the import notice", () => [...readTree(join(dataset(), "notifications")).values()].some((text) => text.includes("uvo-i18n:importCompleted")));
    assert.ok(commands().includes("import_files"));
    await sleep(500);
    shot("window-imported");
  });
});
