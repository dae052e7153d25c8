// Signing in from the program's own window (build/uvo-account under Xvfb, with openbox) to the
// fake account server, with the mouse and keyboard as a user would: for the window test and the
// sign-in benchmark. The window's main loop reports where it was held (UVO_TEST_MAIN_LOOP_GAPS).
import { execFileSync } from "node:child_process";

import { seedHistory } from "./seed.js";
import { launchChromium, serverInvoke, startDevserver, startProgram, startWindowManager, tempDir, until, userEnvironment } from "./support.js";

export const WIDTH = 1180;
export const HEIGHT = 800;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The data files of a seeded history, as the account server keeps an account's dataset. */
export async function historyFiles(history) {
  const data = tempDir("uvo-history-");
  const server = await startDevserver({ env: { UVO_DATA_DIR: data.dir } });
  try {
    const invoke = serverInvoke(server);
    await seedHistory(invoke, history);
    return (await invoke("export_files")).filter((file) => !file.path.startsWith("transactions"));
  } finally {
    await server.stop();
    data.remove();
  }
}

// Where the controls of the sign-in stand in a window of that size: the same page laid out by
// Chromium, before and once the account dialog is open.
async function signInCentres() {
  const data = tempDir("uvo-layout-");
  const server = await startDevserver({ program: "uvo-account-devserver", env: { UVO_DATA_DIR: data.dir } });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT }, locale: "en-GB" });
    await page.goto(server.url);
    await page.waitForSelector("html[data-ready=true]");
    const centre = (id) =>
      page.evaluate((target) => {
        const box = document.getElementById(target).getBoundingClientRect();
        return [Math.round(box.left + box.width / 2), Math.round(box.top + box.height / 2)];
      }, id);
    const button = await centre("account-button");
    await page.click("#account-button");
    await page.waitForSelector("#account-dialog[open] #account-email-input");
    return { button, email: await centre("account-email-input"), password: await centre("account-password") };
  } finally {
    await browser.close();
    await server.stop();
    data.remove();
  }
}

/**
 * Starts the window on an empty data folder of a new home, signs in as the account, and waits
 * until the account's dataset is loaded. Answers the program (stopped by the caller), the home,
 * the window's main-loop gaps (ms) from the submission to the loaded dataset, and that span.
 */
export async function signInFromTheWindow({ xvfb, email, password, timeoutMs = 240_000 }) {
  const centres = await signInCentres();
  const x11 = (tool, args) => execFileSync(tool, args, { env: { ...process.env, DISPLAY: xvfb.display }, encoding: "utf8" });
  const find = () => {
    try {
      return x11("xdotool", ["search", "--onlyvisible", "--name", "^úVO$"]).trim().split("\n")[0];
    } catch {
      return "";
    }
  };
  const openbox = await startWindowManager(xvfb.display);
  const home = tempDir("uvo-sign-in-");
  const program = startProgram({
    program: "uvo-account",
    env: userEnvironment(home.dir, { DISPLAY: xvfb.display, LANG: "en_GB.UTF-8", UVO_TEST_MAIN_LOOP_GAPS: "1" }),
  });
  const stop = async () => {
    await program.stop();
    await openbox.stop();
  };
  try {
    await program.waitFor("command", "play_update", 60_000);
    const window = await until("the window", find);
    const click = ([left, top]) => x11("xdotool", ["mousemove", "--window", window, String(left), String(top), "click", "1"]);
    x11("xdotool", ["windowactivate", "--sync", window]);
    await sleep(500);
    click(centres.button);
    await sleep(800);
    click(centres.email);
    x11("xdotool", ["type", "--delay", "10", email]);
    click(centres.password);
    x11("xdotool", ["type", "--delay", "10", password]);
    const submitted = Date.now();
    x11("xdotool", ["key", "Return"]);
    const activated = await program.waitFor("answer", "activate_account_dataset", timeoutMs);
    await until("the account's dataset loaded", () =>
      program.traces.find((t) => t.kind === "answer" && t.detail === "load_session" && t.ms > activated.ms), timeoutMs);
    const loaded = program.traces.find((t) => t.kind === "answer" && t.detail === "load_session" && t.ms > activated.ms);
    const gaps = program.traces.filter((t) => t.kind === "main-loop-gap" && t.ms >= submitted && t.ms <= loaded.ms).map((t) => Number(t.detail));
    return { program, home, gaps, took: loaded.ms - submitted, stop };
  } catch (error) {
    await stop();
    home.remove();
    throw error;
  }
}
