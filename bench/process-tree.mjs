// What the window benchmarks read of a program's process tree in /proc: its processes by role
// (the program itself, the web view's page and network processes), their proportional memory,
// their processor time and how often their threads woke up.
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";

const read = (path) => {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return null; // the process or thread ended while we looked
  }
};

/** The process and its descendants: { pid, name } with the name the kernel keeps (15 characters). */
export function processTree(root) {
  const children = new Map();
  const names = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const status = read(`/proc/${entry}/status`);
    if (!status) continue;
    const pid = Number(entry);
    const parent = Number(status.match(/^PPid:\s+(\d+)/m)?.[1]);
    names.set(pid, status.match(/^Name:\s+(.*)$/m)?.[1] ?? "");
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(pid);
  }
  const found = [];
  const stack = [root];
  while (stack.length) {
    const pid = stack.pop();
    if (!names.has(pid)) continue;
    found.push({ pid, name: names.get(pid) });
    stack.push(...(children.get(pid) ?? []));
  }
  return found;
}

/** The role of a process of the tree: "native" for the root, "web" and "network" for WebKit's helpers. */
export function roleOf(process, root) {
  if (process.pid === root) return "native";
  if (process.name.startsWith("WebKitWebProces")) return "web";
  if (process.name.startsWith("WebKitNetworkPr")) return "network";
  return "other";
}

/** The latest child of this process whose /proc file (`comm`, `cmdline`) passes `test`. */
export function childPid(file, test) {
  const children = read(`/proc/${process.pid}/task/${process.pid}/children`)?.trim().split(/\s+/) ?? [];
  return Number(children.findLast((pid) => test(read(`/proc/${pid}/${file}`) ?? "")));
}

/** Processor time of a process, user and system, in clock ticks; 0 once it has ended. */
export function cpuTicks(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (!stat) return 0;
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return Number(fields[11]) + Number(fields[12]);
}

/** Milliseconds of one clock tick. */
export const TICK_MS = 1000 / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));

/** Proportional set size in kB (shared pages split between the processes that map them). */
export function pssKb(pid) {
  return Number(read(`/proc/${pid}/smaps_rollup`)?.match(/^Pss:\s+(\d+)/m)?.[1] ?? 0);
}

/** PSS of the tree by role, and the total, in kB. */
export function pssByRole(root) {
  const sums = { native: 0, web: 0, network: 0, other: 0, total: 0 };
  for (const process of processTree(root)) {
    const kb = pssKb(process.pid);
    sums[roleOf(process, root)] += kb;
    sums.total += kb;
  }
  return sums;
}

/**
 * Per thread of the tree: nanoseconds on a processor and voluntary switches (each one a sleep,
 * so a wake-up after it). Keyed by thread id, with the role of its process.
 */
export function threadCounters(root) {
  const threads = new Map();
  for (const process of processTree(root)) {
    const role = roleOf(process, root);
    let tids;
    try {
      tids = readdirSync(`/proc/${process.pid}/task`);
    } catch {
      continue;
    }
    for (const tid of tids) {
      const schedstat = read(`/proc/${process.pid}/task/${tid}/schedstat`);
      const status = read(`/proc/${process.pid}/task/${tid}/status`);
      if (!schedstat || !status) continue;
      threads.set(`${process.pid}/${tid}`, {
        role,
        name: status.match(/^Name:\s+(.*)$/m)?.[1] ?? "",
        cpuNs: Number(schedstat.split(" ")[0]),
        wakeups: Number(status.match(/^voluntary_ctxt_switches:\s+(\d+)/m)?.[1] ?? 0),
      });
    }
  }
  return threads;
}

/**
 * What the threads did between two readings of `threadCounters`, by role and in total: processor
 * seconds and wake-ups. A thread that began in between counts from zero; one that ended is lost,
 * which `threadsEnded` tells.
 */
export function counterDelta(before, after) {
  const sums = {};
  const add = (role, cpuNs, wakeups) => {
    for (const key of [role, "total"]) {
      sums[key] ??= { cpuS: 0, wakeups: 0 };
      sums[key].cpuS += cpuNs / 1e9;
      sums[key].wakeups += wakeups;
    }
  };
  const busiest = [];
  for (const [id, end] of after) {
    const start = before.get(id) ?? { cpuNs: 0, wakeups: 0 };
    add(end.role, end.cpuNs - start.cpuNs, end.wakeups - start.wakeups);
    busiest.push({ role: end.role, name: end.name, wakeups: end.wakeups - start.wakeups });
  }
  busiest.sort((a, b) => b.wakeups - a.wakeups);
  const threadsEnded = [...before.keys()].filter((id) => !after.has(id)).length;
  return { sums, busiest, threadsEnded };
}

export const mib = (kb) => (kb / 1024).toFixed(0);
export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
