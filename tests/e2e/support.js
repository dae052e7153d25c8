// Shared helpers of the browser and window tests: the devserver, Chromium, Xvfb and the program.
import { execFile, execFileSync, spawn } from "node:child_process";
import { closeSync, existsSync, mkdtempSync, openSync, readdirSync, readFileSync, readSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, relative, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const buildDir = process.env.UVO_BUILD_DIR || join(repoRoot, "build");

export function tempDir(prefix = "uvo-test-") {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  // The web view's helper processes may still write their caches for a moment after the program ends.
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }) };
}

// The files under a folder, "/"-separated relative path to text; none when it does not exist. The
// temporary files ("." names) that a write renames into place are left out, and so is a file
// removed between the listing and the reading, so a folder can be read while it is written.
export function readTree(root) {
  const found = new Map();
  const walk = (dir) => {
    let entries;
    try {
      entries = readdirSync(dir);
    } catch (error) {
      if (error.code === "ENOENT") return;
      throw error;
    }
    for (const entry of entries) {
      if (entry.startsWith(".")) continue;
      const path = join(dir, entry);
      try {
        if (statSync(path).isDirectory()) walk(path);
        else found.set(relative(root, path).split("\\").join("/"), readFileSync(path, "utf8"));
      } catch (error) {
        if (error.code !== "ENOENT") throw error;
      }
    }
  };
  walk(root);
  return found;
}

// The first line that matches; the stream keeps being read after it, so its writer never blocks.
function onceLine(stream, predicate, timeoutMs, what) {
  return new Promise((resolvePromise, reject) => {
    const lines = createInterface({ input: stream });
    const timer = setTimeout(() => {
      lines.close();
      reject(new Error(`timed out waiting for ${what}`));
    }, timeoutMs);
    lines.on("line", (line) => {
      const match = predicate(line);
      if (match) {
        clearTimeout(timer);
        resolvePromise(match);
      }
    });
    // A writer that ends first (a process that failed to start) fails at once; after a match this changes nothing.
    lines.on("close", () => {
      clearTimeout(timer);
      reject(new Error(`the stream ended before ${what}`));
    });
  });
}

// Waits for a started process's line; a process that never gives it is killed, so it cannot hold the test run.
async function lineOrKill(child, ...args) {
  try {
    return await onceLine(...args);
  } catch (error) {
    child.kill("SIGKILL");
    throw error;
  }
}

// A sanitizer build's report on a program's standard error fails the test that ran it, whether
// or not the test looks at how the program ended.
function failOnSanitizerReport(stderr) {
  const at = stderr.search(/WARNING: ThreadSanitizer|ERROR: AddressSanitizer|ERROR: LeakSanitizer|: runtime error: /);
  if (at >= 0) throw new Error(`the program's sanitizer reported:\n${stderr.slice(Math.max(0, at - 200), at + 6000)}`);
}

/** The native crash reports stored under the environment's XDG_STATE_HOME, of every identifier. */
export function crashReports(env) {
  const state = env.XDG_STATE_HOME;
  if (!existsSync(state)) return [];
  return readdirSync(state).flatMap((app) => {
    const file = join(state, app, "crash-reports-v1.json");
    return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")) : [];
  });
}

/** The environment that keeps a run of the program inside one test folder: its own home, XDG folders and data folder. */
export function userEnvironment(home, extra = {}) {
  return {
    HOME: home,
    XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"),
    XDG_STATE_HOME: join(home, "state"),
    UVO_DATA_DIR: join(home, "uvo-data"),
    ...extra,
  };
}

/**
 * Starts build/uvo-devserver (or another build of it, by name or path) with the given environment additions; answers
 * its address parts and stop(). Its standard error is collected in `stderr()`.
 */
export async function startDevserver({ env = {}, args = [], program = "uvo-devserver" } = {}) {
  const child = spawn(resolve(buildDir, program), args, {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let errors = "";
  child.stderr.on("data", (chunk) => {
    errors += chunk;
  });
  const exited = new Promise((r) => child.once("exit", r));
  const url = await lineOrKill(
    child,
    child.stdout,
    (line) => line.match(/^listening on (http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+))$/),
    10_000,
    "the devserver's address",
  ).catch((error) => {
    throw new Error(`${error.message}\n${errors}`);
  });
  const [, address, port, token] = url;
  const base = `http://127.0.0.1:${port}`;
  return {
    url: address,
    base,
    port: Number(port),
    token,
    stderr: () => errors,
    /** Calls a command over the bridge; answers the {ok}/{err} envelope. */
    async call(name, body = {}) {
      const response = await fetch(`${base}/ipc/${name}`, {
        method: "POST",
        headers: { "X-Uvo-Token": token, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      });
      return response.json();
    },
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
      failOnSanitizerReport(errors);
    },
  };
}

/**
 * Subscribes to a devserver's server-sent events. Answers the list of { event, data, at } in order
 * of arrival, of(name), until(predicate, timeoutMs) and close(); `onEvent(event, data)` hears each
 * one as it arrives. A stream that breaks fails the waits.
 */
export async function openEvents(server, onEvent = () => {}) {
  const controller = new AbortController();
  const response = await fetch(`${server.base}/events?token=${server.token}`, { signal: controller.signal });
  if (response.status !== 200) throw new Error(`the event stream answered ${response.status}`);
  const events = [];
  const waiters = new Set();
  let failure = null;
  (async () => {
    const decoder = new TextDecoder();
    let buffer = "";
    try {
      for await (const chunk of response.body) {
        buffer += decoder.decode(chunk, { stream: true });
        let end;
        while ((end = buffer.indexOf("\n\n")) >= 0) {
          const block = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          const event = /^event: (.*)$/m.exec(block)?.[1];
          const data = /^data: (.*)$/m.exec(block)?.[1];
          if (event === undefined || data === undefined) continue;
          const entry = { event, data: JSON.parse(data), at: Date.now() };
          events.push(entry);
          onEvent(entry.event, entry.data);
        }
        for (const check of [...waiters]) check();
      }
    } catch (error) {
      if (!controller.signal.aborted) failure = error;
    }
    for (const check of [...waiters]) check();
  })();
  return {
    events,
    of: (name) => events.filter((e) => e.event === name).map((e) => e.data),
    until(predicate, timeoutMs = 15_000) {
      return new Promise((resolve, reject) => {
        const done = (settle, value) => {
          clearTimeout(timer);
          waiters.delete(check);
          settle(value);
        };
        const check = () => {
          if (predicate(events)) done(resolve);
          else if (failure) done(reject, failure);
        };
        const timer = setTimeout(() => done(reject, new Error(`timed out; received ${JSON.stringify(events)}`)), timeoutMs);
        waiters.add(check);
        check();
      });
    },
    close: () => controller.abort(),
  };
}

function which(program) {
  try {
    return execFileSync("sh", ["-c", `command -v ${program}`], { encoding: "utf8" }).trim();
  } catch {
    return "";
  }
}

/** Debian's Chromium, found on PATH (or UVO_CHROMIUM), driven by playwright-core. */
export async function launchChromium() {
  const { chromium } = await import("playwright-core");
  const executablePath = process.env.UVO_CHROMIUM || which("chromium") || which("chromium-browser");
  if (!executablePath) throw new Error("chromium is not on PATH");
  return chromium.launch({
    executablePath,
    headless: true,
    args: ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
}

/**
 * The fake account server on the port the account builds' pages were made for
 * (tests/fixtures/account-server-settings.json); another run on this machine may hold it a moment.
 */
export async function startFakeAccountServer() {
  const { startAccountServer } = await import("../fakes/account-server.mjs");
  const deadline = Date.now() + 60_000;
  for (;;) {
    try {
      return await startAccountServer({ port: 47810 });
    } catch (error) {
      if (error?.code !== "EADDRINUSE" || Date.now() > deadline) throw error;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }
}

/** A private X server for window tests; answers its DISPLAY and stop(). */
export async function startXvfb() {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const exited = new Promise((r) => child.once("exit", r));
  const number = await lineOrKill(child, child.stdio[3], (line) => line.match(/^(\d+)$/)?.[1], 10_000, "Xvfb");
  return {
    display: `:${number}`,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

/** openbox on `display`, once it manages the screen's windows; answers stop(). */
export async function startWindowManager(display) {
  const env = { ...process.env, DISPLAY: display };
  const child = spawn("openbox", ["--sm-disable"], { env, stdio: "ignore" });
  const exited = new Promise((r) => child.once("exit", r));
  await until("the window manager", () => {
    try {
      return execFileSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env, encoding: "utf8" }).includes("window id");
    } catch {
      return false;
    }
  });
  return {
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// Xvfb that keeps its screen in a file (XWD format), so the test reads pixels without a capture tool.
export async function startFramebufferXvfb(dir) {
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-fbdir", dir, "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const number = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("Xvfb did not start")), 10_000);
    child.stdio[3].on("data", (chunk) => {
      clearTimeout(timer);
      resolve(String(chunk).trim());
    });
  });
  const screenFile = join(dir, "Xvfb_screen0");
  // Where pixel (x, y) lies in the file, from its header's sizes.
  const layout = (header) => {
    const field = (index) => header.readUInt32BE(index * 4);
    const [headerSize, bytesPerLine, colours] = [field(0), field(12), field(19)];
    return (x, y) => headerSize + colours * 12 + y * bytesPerLine + x * 4;
  };
  // Least significant byte first: blue, green, red.
  const colour = (bytes, offset) => `#${[bytes[offset + 2], bytes[offset + 1], bytes[offset]].map((byte) => byte.toString(16).padStart(2, "0")).join("")}`;
  // The screen as it is now, read once: its pixels as "#rrggbb".
  const snapshot = () => {
    const file = readFileSync(screenFile);
    const at = layout(file);
    return { pixel: (x, y) => colour(file, at(x, y)) };
  };
  // One pixel as it is now, read alone: a test that watches one pixel closely reads a few bytes,
  // not the whole screen, each time.
  const pixel = (x, y) => {
    const fd = openSync(screenFile, "r");
    try {
      const header = Buffer.alloc(80);
      readSync(fd, header, 0, header.length, 0);
      const bytes = Buffer.alloc(3);
      readSync(fd, bytes, 0, 3, layout(header)(x, y));
      return colour(bytes, 0);
    } finally {
      closeSync(fd);
    }
  };
  return {
    display: `:${number}`,
    pixel,
    snapshot,
    async stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
      await exited;
    },
  };
}

// Ends what is left of a process group and waits until none of it runs.
async function endProcessGroup(pgid) {
  const alive = () => {
    try {
      process.kill(-pgid, 0);
      return true;
    } catch {
      return false;
    }
  };
  for (let i = 0; i < 100 && alive(); i += 1) {
    try {
      process.kill(-pgid, "SIGKILL");
    } catch {
      // gone meanwhile
    }
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A session bus for one program, ready when this returns. Without one, GTK launches a bus of its
// own, which outlives the program together with the accessibility bus it starts. The services it
// starts get the program's environment: the accessibility bus puts its socket in the program's
// cache folder, where no other run on this machine replaces it.
function startSessionBus(env) {
  const [address, pid] = execFileSync("dbus-daemon", ["--session", "--fork", "--print-address=1", "--print-pid=1"], { env: { ...process.env, ...env }, encoding: "utf8" })
    .trim()
    .split("\n");
  return {
    address,
    stop() {
      try {
        process.kill(Number(pid), "SIGTERM");
      } catch {
        // already gone
      }
    },
  };
}

// The python that has the GObject bindings: UVO_TEST_PYTHON, else the distribution's, else PATH's.
const python = process.env.UVO_TEST_PYTHON || (existsSync("/usr/bin/python3") ? "/usr/bin/python3" : "python3");

// A box as the accessibility reader writes it, [x, y, width, height].
const asBox = ([x, y, width, height]) => ({ x, y, width, height });

/** Every node of an accessible tree (what `accessible()` answers), in document order. */
export function accessibleNodes(tree) {
  return tree ? [tree, ...tree.children.flatMap(accessibleNodes)] : [];
}

/**
 * Starts build/uvo (or another build of it) with the trace switch on; answers the child, a list of trace records
 * ({ ms, kind, detail }) that grows as they arrive, waitFor(kind, detail), accessible(press), the window's
 * accessible tree (tests/e2e/accessible_tree.py), or null while the window is not there yet,
 * extents(...targets), where some of its nodes stand, and terms(), where the texts of the
 * description lists stand (null as well).
 */
export function startProgram({ env = {}, args = [], program = "uvo" } = {}) {
  const bus = startSessionBus(env);
  // Its own process group, so the web view's helper processes can be ended with it. The engine's
  // painting threads draw through Mesa's software rasteriser here, which now and then crashes the
  // web process (more often on a busy machine, and when the window goes to or from the whole
  // screen): painting stays in the web process's own thread.
  const child = spawn(join(buildDir, program), args, {
    env: { ...process.env, UVO_TEST_TRACE: "1", WEBKIT_SKIA_GPU_PAINTING_THREADS: "0", DBUS_SESSION_BUS_ADDRESS: bus.address, ...env },
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  const traces = [];
  const waiters = [];
  let stderr = "";
  createInterface({ input: child.stderr }).on("line", (line) => {
    stderr += `${line}\n`;
    const m = line.match(/^uvo-trace (\d+) (\S+) ?(.*)$/);
    if (!m) return;
    const record = { ms: Number(m[1]), kind: m[2], detail: m[3] };
    traces.push(record);
    for (const w of [...waiters]) if (w.test(record)) w.done(record);
  });
  // Settles once the program and every helper process it left behind are gone, so a test may
  // remove the folders they write to.
  const exited = new Promise((r) =>
    child.once("exit", async (code, signal) => {
      await endProcessGroup(child.pid);
      bus.stop();
      r({ code, signal });
    }),
  );
  // One answer of tests/e2e/accessible_tree.py about the window, null while the window is not there yet.
  async function readWindow(mode) {
    const args = [join(repoRoot, "tests/e2e/accessible_tree.py"), String(child.pid), ...mode];
    try {
      const { stdout } = await promisify(execFile)(python, args, {
        env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, ...(env.DISPLAY ? { DISPLAY: env.DISPLAY } : {}) },
        encoding: "utf8",
        maxBuffer: 1 << 26,
        timeout: 20_000,
      });
      return JSON.parse(stdout);
    } catch (error) {
      if (error.code === 2) return null;
      throw error;
    }
  }
  // tests/e2e/accessible_tree.py kept running for the program's extents, one answer a line; it
  // ends when the program's window is not on the bus yet.
  let reader = null;
  function startReader() {
    const helper = spawn(python, [join(repoRoot, "tests/e2e/accessible_tree.py"), String(child.pid), "extents"], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address, ...(env.DISPLAY ? { DISPLAY: env.DISPLAY } : {}) },
      stdio: ["pipe", "pipe", "inherit"],
    });
    const waiting = [];
    let ended = false;
    helper.stdin.on("error", () => {});
    const lines = createInterface({ input: helper.stdout });
    lines.on("line", (line) => waiting.shift()?.(line));
    lines.on("close", () => {
      ended = true;
      for (const resolve of waiting.splice(0)) resolve(null);
    });
    return {
      ask(line) {
        if (ended) return Promise.resolve(null);
        helper.stdin.write(`${line}\n`);
        return new Promise((resolve) => waiting.push(resolve));
      },
      stop: () => helper.kill(),
    };
  }
  return {
    child,
    traces,
    stderr: () => stderr,
    exited,
    waitFor(kind, detail, timeoutMs = 20_000) {
      const found = traces.find((t) => t.kind === kind && (detail === undefined || t.detail === detail));
      if (found) return Promise.resolve(found);
      return new Promise((resolvePromise, reject) => {
        const waiter = {
          test: (t) => t.kind === kind && (detail === undefined || t.detail === detail),
          done: (t) => {
            clearTimeout(timer);
            waiters.splice(waiters.indexOf(waiter), 1);
            resolvePromise(t);
          },
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`timed out waiting for trace ${kind} ${detail ?? ""}\n${stderr}`));
        }, timeoutMs);
        waiters.push(waiter);
      });
    },
    // With a name, the control so named is pressed first, as a click would.
    accessible: (press) => readWindow(press === undefined ? [] : ["press", press]),
    /** The terms and values of the description lists laid out, in order: { role, text, box, ink, lines } (boxes as in extents, lines the text as laid out). */
    async terms() {
      return (await readWindow(["terms"]))?.map((node) => ({ ...node, box: asBox(node.box), ink: asBox(node.ink) })) ?? null;
    },
    /** Where the first node of each "role:name" stands in the window ({ x, y, width, height }), or null. */
    async extents(...targets) {
      reader ??= startReader();
      const answer = await reader.ask(targets.join("\t"));
      if (answer === null) {
        reader = null;
        return null;
      }
      return Object.fromEntries(Object.entries(JSON.parse(answer)).map(([key, box]) => [key, box && asBox(box)]));
    },
    async stop() {
      reader?.stop();
      if (child.exitCode === null && child.signalCode === null) child.kill("SIGTERM");
      const ended = await exited;
      failOnSanitizerReport(stderr);
      return ended;
    },
  };
}

/**
 * The boxes of the nodes `names` ("role:name") in the window of `program` (from startProgram), once
 * they are all there and the same three times running.
 */
export function restedExtents(program, names, timeoutMs = 60_000) {
  const last = [];
  return until(`${names.join(", ")} at rest`, async () => {
    const boxes = await program.extents(...names);
    last.push(JSON.stringify(boxes));
    const still = boxes && names.every((name) => boxes[name]) && last.length >= 3 && last.slice(-3).every((text) => text === last.at(-1));
    return still ? boxes : null;
  }, timeoutMs, 150);
}

/**
 * Opens a page whose alert() only records that it was called (markup that runs shows as
 * `window.__alerted`), and waits until the page has shown its first state.
 */
export async function openTrappedPage(target, url, options) {
  const page = await target.newPage(options);
  await page.addInitScript(() => {
    window.alert = () => {
      window.__alerted = true;
    };
  });
  await page.goto(url);
  await page.waitForSelector("html[data-ready=true]");
  return page;
}

/** An invoke function over a devserver's bridge: the answer, or the error text thrown. */
export const serverInvoke = (server) => async (command, args = {}) => {
  const answer = await server.call(command, args);
  if (Object.hasOwn(answer, "err")) throw answer.err;
  return answer.ok;
};

/** An invoke function over uvo-cmd in the given environment, for seeding a dataset without a server. */
export const commandInvoke = (env) => async (command, args = {}) =>
  JSON.parse(execFileSync(join(buildDir, "uvo-cmd"), [command, JSON.stringify(args)], { env: { ...process.env, ...env }, encoding: "utf8" }));

/** Polls `check` (which may be async) every `intervalMs` until it answers a truthy value, which it answers. */
export async function until(what, check, timeoutMs = 20_000, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

let axeSource;

/**
 * The serious and critical axe-core findings in `context` (a selector, an { include } list, or the
 * whole document), one "rule: targets" line each. Evaluated rather than added as a script, so the
 * page's content-security policy stays as built.
 */
export async function axeViolations(page, context) {
  axeSource ??= readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  const result = await page.evaluate((where) => window.axe.run(where ?? document, { resultTypes: ["violations"] }), context);
  return result.violations
    .filter((violation) => violation.impact === "serious" || violation.impact === "critical")
    .map((violation) => `${violation.id}: ${violation.nodes.map((node) => node.target.join(" ")).join(", ")}`);
}
