// Start to the first state shown (`html[data-ready=true]`) of the real window under Xvfb, on an
// empty data folder, one person's ten years (3,650 weigh-ins) and a family's (14,600), beside the
// floor: a minimal WebKitGTK program that serves one page from a custom scheme and answers one
// message. Records have the page's real shape (seeded through one import, every file journaled).
// One warm-up launch of each, then `rounds` rounds that alternate the programs; medians, and where
// the real window's time went by the moments its page's commands reached the native side.
//   node bench/first-render.mjs [rounds]        (default 3; UVO_BUILD_DIR picks the build)
import { startXvfb } from "../tests/e2e/support.js";
import { median } from "./process-tree.mjs";
import { HISTORIES, seededFolder } from "./seeded.mjs";
import { startFloor, startWindow } from "./windows.mjs";

const rounds = Math.max(1, Number(process.argv[2] ?? 3));
const folders = [];
for (const history of HISTORIES) folders.push(await seededFolder(history));

// Milestones of the page's start, in the order its commands arrive.
function phases(window) {
  const at = (detail, nth = 1) => window.traces.filter((t) => t.kind === "command" && t.detail === detail)[nth - 1]?.ms;
  const marks = [
    ["first command (page scripts running)", window.traces.find((t) => t.kind === "command")?.ms],
    ["get_dataset_context, second (main module loaded)", at("get_dataset_context", 2)],
    ["load_session asked", at("load_session")],
    ["start_bluetooth (first state rendered)", at("start_bluetooth")],
    ["ready", window.readyAt],
  ];
  let previous = window.started;
  return marks.map(([label, ms]) => {
    const line = ms === undefined ? `${label}: —` : `${label}: +${ms - previous} ms`;
    if (ms !== undefined) previous = ms;
    return line;
  });
}

const xvfb = await startXvfb();
try {
  await startFloor(xvfb.display);
  await (await startWindow(xvfb.display, folders[0])).stop();
  const floor = [];
  const real = HISTORIES.map(() => []);
  const lastPhases = [];
  for (let round = 0; round < rounds; round += 1) {
    const f = await startFloor(xvfb.display);
    floor.push(f.readyAt - f.started);
    for (const [i, folder] of folders.entries()) {
      const window = await startWindow(xvfb.display, folder);
      real[i].push(window.readyAt - window.started);
      lastPhases[i] = phases(window);
      await window.stop();
    }
  }
  const floorMs = median(floor);
  console.log(`rounds: ${rounds}, medians (all runs in brackets)`);
  console.log(`floor (minimal WebKitGTK program), start -> page ready and one message answered: ${floorMs} ms [${floor.join(", ")}]`);
  const emptyMs = median(real[0]);
  for (const [i, history] of HISTORIES.entries()) {
    const ms = median(real[i]);
    const versusEmpty = i === 0 ? "" : `, ${(ms / emptyMs).toFixed(2)}x the empty start`;
    console.log(`úVO window, ${history.label}, start -> html[data-ready=true]: ${ms} ms [${real[i].join(", ")}]` +
      ` (${(ms / floorMs).toFixed(2)}x the floor${versusEmpty})`);
    console.log(`  last run: ${lastPhases[i].join("; ")}`);
  }
} finally {
  await xvfb.stop();
}
