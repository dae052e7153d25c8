// Writes a long view into its region a part at a time, so a history of tens of thousands of
// weigh-ins never holds the page for more than a frame. A view given as a build (the markup before
// a list of rows or points, the list, the markup after it) is written at once with the rows or
// points around where the user looks; the rest follows between frames, in slices sized from how
// long the frames take. A table whose rows are already on the page is brought to the new build in
// place: rows of the same weigh-ins stay (renumbered, their cells changed column by column), so a
// ticked column adds one cell per row and a new weigh-in one row. The final document is the one
// the build describes, whatever happened in between.
//
// What is written is one run of the list or a few (the top or the bottom of the list written
// first when the user goes there), each in its place on the page. While rows are added above what
// the user sees, the row in sight is kept where it stands; a move of the user's ends that: the
// view then keeps what the move brought into sight, and a move to the top or the bottom of what
// is written, or a key that goes there, lands where it would on the whole table.

// A frame should come at least this often while the rest is written.
const FRAME_TARGET_MS = 30;
// Items written with the view: enough for a tall screen around the place looked at.
const AROUND_BEFORE = 12;
const AROUND_AFTER = 48;
// Items written at once when a key moves the focus past the last one written.
const KEY_STEP = 24;
// Rows added or removed in place at most; more means writing the table again.
const PATCH_LIMIT = 400;
// A list this short is written whole at once: it costs less than a frame, and the view is exact
// from the start (a row anchored in a view still written upwards lands within a pixel only).
const WHOLE_AT_ONCE = 200;
// Keys that move the view, as they would over the whole table.
const MOVE_KEYS = new Set(["Home", "End", "PageUp", "PageDown"]);
// Where these keys belong to the element they are pressed in: text fields, lists to choose from,
// dialogs, and the view presets' pop-up list, which scrolls by itself.
const OWN_KEYS = [
  'input:not([type="checkbox"]):not([type="radio"]):not([type="button"]):not([type="submit"]):not([type="reset"])',
  "textarea",
  "select",
  '[contenteditable]:not([contenteditable="false"])',
  "dialog",
  ...["menu", "menubar", "listbox", "grid", "tree", "tablist", "slider", "spinbutton"].map((role) => `[role="${role}"]`),
  ".view-preset-picker[open] > ul",
].join(", ");
// The share of the view a page key scrolls it by: Chromium's (the window's engine pages by 0.8,
// but over a table these keys are made here, in both).
const PAGE_FRACTION = 0.875;

/**
 * `region` is the element the view is written into, `scroller` the element that scrolls it.
 * Answers { write, hold, clear, ensure, flush, scrollTo, step, complete }.
 */
export function createViewWriter({ region, scroller }) {
  const document = region.ownerDocument;
  const window = document.defaultView;
  const now = () => window.performance?.now?.() ?? Date.now();
  // Items per slice, by kind of work, learned from the frames they cost.
  const sizes = { table: 120, chart: 400, repatch: 240 };
  const costs = { table: [], chart: [], repatch: [] };
  let shown = null;
  let frame = null;
  let lastSlice = null;
  // What was in sight before the page above the view changed (see `hold`).
  let held = null;
  // Home, End and page keys not made yet: { to: "Home" | "End" | null, pages }.
  let keys = null;

  /* ---------- The list on the page ---------- */

  // shown: { build, list, container, offset (static children before the items), runs (the parts
  // of the list written, [{ lo, hi }] in order, on the page one after the other), stale (rows
  // built under an earlier column layout), sight (the index of an item in sight), anchor (the row
  // kept in place and its offset from the view's top), lastTop (the scroll last seen or made),
  // fresh (the page changed under the anchor since the last frame), moving, anchored }
  const flowing = () => shown?.build.kind === "table";
  const count = () => shown.list.count;
  const written = (index) => shown.runs.some((run) => index >= run.lo && index < run.hi);
  const runOf = (index) => shown.runs.find((run) => index >= run.lo && index < run.hi) ?? null;
  const writtenCount = () => shown.runs.reduce((sum, run) => sum + run.hi - run.lo, 0);
  const complete = () => shown.runs.length === 1 && shown.runs[0].lo === 0 && shown.runs[0].hi === count();
  const pending = () => Boolean(shown) && (!complete() || shown.stale.length > 0);
  const rendered = () => !region.hidden && !scroller.hidden;

  // The place on the page among the items written, and back.
  function positionOf(index) {
    let before = 0;
    for (const run of shown.runs) {
      if (index < run.lo) return -1;
      if (index < run.hi) return before + index - run.lo;
      before += run.hi - run.lo;
    }
    return -1;
  }
  function indexAt(position) {
    let left = position;
    for (const run of shown.runs) {
      if (left < run.hi - run.lo) return run.lo + left;
      left -= run.hi - run.lo;
    }
    return -1;
  }
  const elementAt = (position) => shown.container.children[shown.offset + position] ?? null;
  const itemAt = (index) => {
    const position = positionOf(index);
    return position < 0 ? null : elementAt(position);
  };

  function parse(html) {
    const template = document.createElement("template");
    template.innerHTML = html;
    return template.content;
  }

  // Rows can only be parsed inside a table body.
  function items(html) {
    if (shown.build.kind !== "table") return parse(html);
    const body = parse(`<table><tbody>${html}</tbody></table>`).querySelector("tbody");
    const fragment = document.createDocumentFragment();
    fragment.append(...body.childNodes);
    return fragment;
  }

  // Writes the items [from, to), which no run holds, in their place; runs that meet become one.
  function insert(from, to) {
    if (to <= from) return;
    const next = shown.runs.find((run) => run.lo >= to);
    shown.container.insertBefore(items(shown.list.slice(from, to)), next ? itemAt(next.lo) : null);
    shown.runs = joined([...shown.runs, { lo: from, hi: to }].sort((a, b) => a.lo - b.lo));
  }

  // A run made longer by up to `amount` items, downwards or upwards, as far as the next run.
  function grow(run, down, amount) {
    if (down) {
      const next = shown.runs.find((other) => other.lo >= run.hi);
      insert(run.hi, Math.min(next ? next.lo : count(), run.hi + amount));
    } else {
      const previous = shown.runs.findLast((other) => other.hi <= run.lo);
      insert(Math.max(previous ? previous.hi : 0, run.lo - amount), run.lo);
    }
  }

  // The run in sight grows first: downwards, then upwards.
  function fill(amount) {
    const run = runOf(shown.sight) ?? shown.runs[0];
    const below = shown.runs.at(-1) !== run || run.hi < count();
    grow(run, below, amount);
  }

  const offsetOf = (element) => element.getBoundingClientRect().top - scroller.getBoundingClientRect().top;

  function repatch(count) {
    const entries = [];
    while (entries.length < count && shown.stale.length) {
      const [element, from] = shown.stale.pop();
      if (!element.isConnected) continue;
      const index = Number(element.getAttribute("data-value"));
      entries.push([element, index, from]);
    }
    // Rows of one former layout go together.
    const byLayout = new Map();
    for (const [element, index, from] of entries) {
      if (!byLayout.has(from)) byLayout.set(from, []);
      byLayout.get(from).push([element, index]);
    }
    for (const [from, group] of byLayout) {
      if (!shown.list.repatch(group, from)) {
        for (const [element, index] of group) element.replaceWith(items(shown.list.slice(index, index + 1)));
      }
    }
  }

  /* ---------- Slices between frames ---------- */

  function slice(budget = null) {
    if (!pending()) return false;
    const kind = shown.stale.length ? "repatch" : shown.build.kind;
    const size = budget ?? sizes[kind];
    if (shown.stale.length) repatch(size);
    else fill(size);
    return pending();
  }

  // A frame costs about F + d × items: F, what the engine does for the whole table or plot once
  // anything in it changed, grows with what is already written. While F is small the slices keep
  // the frames under the target; once F alone passes half of it, frames cannot be that short any
  // more, and slices as costly as F keep the number of such frames, and the time to the end, low.
  function nextSize(kind) {
    const recent = costs[kind].slice(-6);
    const current = sizes[kind];
    if (recent.length < 2) return current;
    const n = recent.length;
    const mean = (pick) => recent.reduce((sum, sample) => sum + pick(sample), 0) / n;
    const k = mean((sample) => sample[0]);
    const f = mean((sample) => sample[1]);
    const spread = recent.reduce((sum, [items]) => sum + (items - k) ** 2, 0);
    const perItem = spread > 0 ? recent.reduce((sum, [items, ms]) => sum + (items - k) * (ms - f), 0) / spread : NaN;
    let size;
    // Frames that cost the same whatever the slice cost what the engine does for the view as a
    // whole: smaller slices would only make more of them. Slow frames (a loaded machine) must not
    // shrink the slices to nothing.
    if (!(perItem > 0)) size = current * 1.5;
    else {
      const fixed = Math.max(0, f - perItem * k);
      size = fixed < FRAME_TARGET_MS / 2 ? (FRAME_TARGET_MS - fixed) / perItem : fixed / perItem;
    }
    size = Math.min(current * 2, Math.max(current / 2, size));
    // A little variety keeps the two costs apart.
    const jitter = costs[kind].length % 2 ? 1.15 : 0.87;
    return Math.max(8, Math.min(20_000, Math.round(size * jitter)));
  }

  function schedule(always = false) {
    if (frame !== null || !shown || !(always || pending())) return;
    const run = () => {
      frame = null;
      if (!shown) return;
      const began = now();
      const kind = shown.stale.length ? "repatch" : shown.build.kind;
      // The time since the last slice began is what that slice cost, its frame included.
      if (lastSlice?.kind === kind) {
        const spent = began - lastSlice.at;
        // A frame held up by something else (a long task of the page, a hidden window) says
        // nothing of what a slice costs.
        const usual = costs[kind].map(([, ms]) => ms).sort((a, b) => a - b)[costs[kind].length >> 1];
        if (!(spent > 4 * usual && spent > 4 * FRAME_TARGET_MS)) {
          costs[kind].push([lastSlice.items, spent]);
          if (costs[kind].length > 12) costs[kind].shift();
          sizes[kind] = nextSize(kind);
        }
      }
      lastSlice = null;
      const live = flowing() && rendered();
      if (keys) {
        // The layout the keys need is this frame's.
        if (live) move();
        keys = null;
        schedule(true);
        return;
      }
      if (live && !look()) {
        schedule(true);
        return;
      }
      // A frame after a change in place only puts the row in sight back: one layout, not two.
      let items = 0;
      if (!shown.fresh && pending()) {
        items = sizes[kind];
        slice(items);
      }
      shown.fresh = false;
      if (live) keep();
      if (items && pending()) lastSlice = { kind, at: began, items };
      schedule();
    };
    // A hidden page gets no frames; it is written all the same.
    frame = document.hidden ? { timeout: window.setTimeout(run, 0) } : { id: window.requestAnimationFrame(run) };
  }

  // The frame to come is dropped, and the keys it would have made with it: they were pressed on
  // the view as it was.
  function cancel() {
    if (frame?.id !== undefined) window.cancelAnimationFrame(frame.id);
    if (frame?.timeout !== undefined) window.clearTimeout(frame.timeout);
    frame = null;
    lastSlice = null;
    keys = null;
  }

  /* ---------- Where the user looks ---------- */

  // The written items in the scroller's view: the first and last index, and where the first
  // stands from the view's top; none when not laid out.
  function visibleItems() {
    if (!shown || !flowing()) return null;
    const total = writtenCount();
    if (total === 0) return null;
    const view = scroller.getBoundingClientRect();
    if (!(view.height > 0)) return null;
    const box = (position) => elementAt(position).getBoundingClientRect();
    let lo = 0;
    let hi = total;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (box(mid).bottom <= view.top) lo = mid + 1;
      else hi = mid;
    }
    if (lo >= total || box(lo).top >= view.bottom) return null;
    let end = lo;
    while (end < total && box(end).top < view.bottom) end += 1;
    return { first: indexAt(lo), last: indexAt(end - 1), from: lo, to: end, offset: box(lo).top - view.top };
  }

  // What is in sight now is what stays in sight; a view at its very top stays at the top.
  function sight(seen = visibleItems(), top = scroller.scrollTop) {
    shown.lastTop = top;
    if (seen) shown.sight = seen.first;
    shown.anchor = seen && top > 0.5 ? { element: itemAt(seen.first), offset: seen.offset, seen: seen.offset } : null;
    // Rows still to be brought to a new layout: those now in sight go first.
    if (seen && shown.stale.length) {
      const inSight = new Set();
      for (let position = seen.from; position < seen.to; position += 1) inSight.add(elementAt(position));
      const later = shown.stale.filter(([row]) => !inSight.has(row));
      if (later.length < shown.stale.length) shown.stale = [...later, ...shown.stale.filter(([row]) => inSight.has(row))];
    }
  }

  // The start of a frame: false while the view moves (someone else scrolls it: nothing is
  // written above it until it rests, and what is in sight then stays in sight). A move that
  // ends at the top or the bottom of what is written goes to the top or the bottom of the list.
  function look() {
    const top = scroller.scrollTop;
    if (Math.abs(top - shown.lastTop) > 1) {
      sight(undefined, top);
      shown.moving = true;
      shown.fresh = false;
      return false;
    }
    const drifted = () => !shown.fresh && shown.anchor?.element.isConnected && Math.abs(offsetOf(shown.anchor.element) - shown.anchor.seen) > 1.5;
    if (shown.moving || drifted()) {
      shown.moving = false;
      if (top <= 0.5 && !written(0)) toTop();
      else if (top >= scroller.scrollHeight - scroller.clientHeight - 1 && !written(count() - 1)) toBottom();
      else sight(undefined, top);
    }
    return true;
  }

  // The row kept in place goes back where it stood.
  function keep() {
    const anchor = shown.anchor;
    if (!anchor?.element.isConnected) {
      shown.anchor = null;
      shown.lastTop = scroller.scrollTop;
      return;
    }
    const offset = offsetOf(anchor.element);
    const before = scroller.scrollTop;
    if (offset !== anchor.offset) scroller.scrollTop = before + offset - anchor.offset;
    const top = scroller.scrollTop;
    // Where it stands now: short of its place while the view cannot scroll that far yet (too
    // few rows above), which is no move of the user's.
    anchor.seen = offset - (top - before);
    shown.lastTop = top;
  }

  // The top of the list: its first rows are written now when they are not, above the others.
  function toTop() {
    if (!written(0)) insert(0, Math.min(shown.runs[0].lo, AROUND_AFTER));
    scroller.scrollTop = 0;
    shown.sight = 0;
    shown.anchor = null;
    shown.lastTop = scroller.scrollTop;
  }

  // The bottom of the list: its last rows are written now when they are not, kept in sight while
  // the rows above them are written.
  function toBottom() {
    const last = shown.runs.at(-1);
    if (last.hi < count()) insert(Math.max(last.hi, count() - AROUND_AFTER), count());
    scroller.scrollTop = scroller.scrollHeight;
    sight();
  }

  // Pages down (positive) or up, by the step the engines page by, once the rows they go to are there.
  function page(pages) {
    const step = Math.max(1, Math.trunc(scroller.clientHeight * PAGE_FRACTION));
    const seen = visibleItems();
    if (seen) {
      const height = itemAt(seen.first).getBoundingClientRect().height || 1;
      const rows = Math.ceil((Math.abs(pages) * step) / height) + 1;
      const at = pages > 0 ? Math.min(count() - 1, seen.last + rows) : Math.max(0, seen.first - rows);
      if (!written(at)) reach(at);
    }
    scroller.scrollTop += pages * step;
    sight();
  }

  // The keys pressed since the last frame.
  function move() {
    const { to, pages } = keys;
    keys = null;
    if (to === "Home") toTop();
    else if (to === "End") toBottom();
    if (pages) page(pages);
  }

  // The items between `at` and the nearest run, and a few more past it, written now; what is in
  // sight stays there.
  function reach(at) {
    const above = shown.runs.findLast((run) => run.hi <= at);
    const below = shown.runs.find((run) => run.lo > at);
    const live = flowing() && rendered();
    if (live) sight();
    if (above && (!below || at - above.hi <= below.lo - at)) grow(above, true, at + 1 + KEY_STEP - above.hi);
    else if (below) grow(below, false, below.lo - at + KEY_STEP);
    if (live) keep();
  }

  /* ---------- Writing ---------- */

  function full(build, center) {
    const list = build.list;
    const at = center >= 0 && center < list.count ? center : 0;
    const whole = list.count <= (build.kind === "chart" ? 3 * WHOLE_AT_ONCE : WHOLE_AT_ONCE);
    const lo = whole ? 0 : Math.max(0, at - (at > 0 ? AROUND_BEFORE : 0));
    const hi = whole ? list.count : Math.min(list.count, at + Math.max(AROUND_AFTER, build.kind === "chart" ? sizes.chart : 0));
    const top = scroller.scrollTop;
    region.innerHTML = build.before + build.open + list.slice(lo, hi) + build.after;
    const container = region.querySelector(build.container);
    shown = { build, list, container, offset: container.children.length - (hi - lo), runs: [{ lo, hi }], stale: [], sight: at, anchor: null, lastTop: top };
  }

  // The table on the page brought to the new build: true when done in place. `sight`: what was in
  // sight before the page above the table changed.
  function patch(build, sight) {
    const old = shown;
    if (old?.build.kind !== "table" || build.kind !== "table" || !old.container.isConnected || old.build.wrapper !== build.wrapper) return false;
    const list = build.list;
    const sameRows = list.count === old.list.count && every(list.count, (index) => list.key(index) === old.list.key(index));
    if (sameRows && list.signature === old.list.signature && old.stale.length === 0 && old.build.head === build.head && old.build.before === build.before && old.list.marked === list.marked) {
      shown = { ...old, build, list };
      return true;
    }

    // Where each written row goes, checked before anything changes.
    const rows = [...old.container.children].slice(old.offset);
    let runs = old.runs;
    let place = null;
    if (!sameRows) {
      const newIndex = new Map();
      for (let index = 0; index < list.count; index += 1) newIndex.set(list.key(index), index);
      place = [];
      let last = -1;
      let removed = 0;
      for (let position = 0; position < rows.length; position += 1) {
        const to = newIndex.get(old.list.key(indexAt(position)));
        if (to === undefined) removed += 1;
        else if (to <= last) return false;
        else last = to;
        place.push(to);
      }
      // Each run spans from its first kept row to its last; a few rows new at either end of the
      // list are written now, with the rest of the change.
      runs = [];
      let position = 0;
      for (const run of old.runs) {
        const kept = place.slice(position, position + run.hi - run.lo).filter((to) => to !== undefined);
        position += run.hi - run.lo;
        if (!kept.length) continue;
        runs.push({ lo: kept[0], hi: kept.at(-1) + 1, end: run.hi === old.list.count });
      }
      if (!runs.length) return false;
      if (runs[0].lo <= AROUND_BEFORE) runs[0].lo = 0;
      const lastRun = runs.at(-1);
      if (lastRun.end && list.count - lastRun.hi <= AROUND_BEFORE) lastRun.hi = list.count;
      const keptCount = place.filter((to) => to !== undefined).length;
      const added = runs.reduce((sum, run) => sum + run.hi - run.lo, 0) - keptCount;
      if (removed + added > PATCH_LIMIT) return false;
      runs = joined(runs);
    }

    const seen = sight ? sight.seen : visibleItems();
    const top = sight ? sight.top : scroller.scrollTop;
    // The rows in sight first (the last taken first), then those below, then those above; a row
    // still waiting for an earlier change keeps the layout it was built under.
    const builtUnder = new Map(old.stale);
    const from = seen?.from ?? 0;
    const to = seen?.to ?? 0;
    const byPlace = [];
    for (let position = from - 1; position >= 0; position -= 1) byPlace.push(rows[position]);
    for (let position = rows.length - 1; position >= to; position -= 1) byPlace.push(rows[position]);
    for (let position = to - 1; position >= from; position -= 1) byPlace.push(rows[position]);

    const table = old.container.parentElement;
    if (old.build.before !== build.before) renew(table.parentElement, parse(build.before));
    if (old.build.head !== build.head) table.tHead.replaceWith(parse(`<table>${build.head}</table>`).querySelector("thead"));

    shown = { build, list, container: old.container, offset: old.offset, runs, stale: [], sight: seen?.first ?? old.sight, anchor: null, lastTop: top, fresh: true, anchored: old.anchored };
    if (sameRows) {
      for (const index of new Set([old.list.marked, list.marked])) if (index >= 0 && written(index)) list.retag(itemAt(index), index);
    } else {
      rows.forEach((row, k) => {
        if (place[k] === undefined) row.remove();
      });
      const keptRows = rows.filter((_, k) => place[k] !== undefined);
      const keptPlaces = place.filter((to) => to !== undefined);
      let cursor = 0;
      for (const run of runs) {
        for (let index = run.lo; index < run.hi; index += 1) {
          if (keptPlaces[cursor] === index) {
            list.retag(keptRows[cursor], index);
            cursor += 1;
          } else {
            let end = index + 1;
            while (end < run.hi && keptPlaces[cursor] !== end) end += 1;
            shown.container.insertBefore(items(list.slice(index, end)), keptRows[cursor] ?? null);
            index = end - 1;
          }
        }
      }
      if (seen) shown.sight = keptPlaces[keptRows.indexOf(rows[seen.from])] ?? shown.sight;
    }
    const signatureChanged = list.signature !== old.list.signature;
    shown.stale = byPlace
      .filter((row) => row.isConnected && (signatureChanged || builtUnder.has(row)))
      .map((row) => [row, builtUnder.get(row) ?? old.list.signature]);
    if (signatureChanged) repatch(to - from);
    // The row in sight is put back in the next frame, once laid out: not now, which would lay the
    // whole table out here and again in the frame.
    if (seen && top > 0.5 && rows[seen.from]?.isConnected) shown.anchor = { element: rows[seen.from], offset: seen.offset };
    return true;
  }

  /**
   * Writes a view: a build (see above) or plain markup. `center` is the place in the list to write
   * first ({ series, index }: a chart point or a table row, and `offset`, where the row stood from
   * the top of the view), `scrollTop` the scroll the whole view would have; either is kept while
   * the rows above are written. Without them, a table already on the page keeps what was in sight.
   */
  function write(build, { center = null, scrollTop } = {}) {
    cancel();
    const sight = held;
    held = null;
    // A new view starts small again: what the last frames of the previous one cost says little.
    for (const kind of Object.keys(costs)) costs[kind] = [];
    sizes.table = Math.min(sizes.table, 200);
    sizes.chart = Math.min(sizes.chart, 600);
    sizes.repatch = Math.min(sizes.repatch, 400);
    if (typeof build === "string") {
      shown = null;
      region.innerHTML = build;
      return;
    }
    if (center || !patch(build, sight)) {
      let at = center ? build.list.locate(center.series ?? null, center.index) : -1;
      let anchor = null;
      if (at < 0 && scrollTop === undefined && shown?.build.kind === "table" && build.kind === "table") {
        // The same weigh-ins in a table written again: the row in sight stays in sight.
        const seen = sight ? sight.seen : visibleItems();
        const key = seen ? shown.list.key(seen.first) : undefined;
        for (let index = 0; key !== undefined && index < build.list.count; index += 1) {
          if (build.list.key(index) === key) {
            at = index;
            anchor = { offset: seen.offset };
            break;
          }
        }
      }
      full(build, at);
      if (anchor) anchorAt(at, anchor.offset);
      else if (center?.offset !== undefined && at >= 0 && flowing() && shown.runs[0].lo > 0) {
        // The rows above are not there yet: the row goes back where it stood.
        anchorAt(at, center.offset);
        shown.anchored = true;
        scrollTop = undefined;
      }
    }
    if (scrollTop !== undefined) scrollTo(scrollTop);
    schedule(shown?.fresh);
  }

  function anchorAt(index, offset) {
    const element = itemAt(index);
    if (!element) return;
    shown.anchor = { element, offset };
    keep();
  }

  // A scroll of the whole view, for the part written so far: the rows above are not there yet. The
  // top is the top of the list, written now when it is not.
  function scrollTo(top) {
    if (shown && flowing() && top <= 0) {
      toTop();
      return;
    }
    if (shown?.anchored) return;
    let above = 0;
    if (flowing() && shown.runs[0].lo > 0) {
      const run = shown.runs[0];
      const first = itemAt(run.lo).getBoundingClientRect();
      const last = itemAt(run.hi - 1).getBoundingClientRect();
      above = ((last.bottom - first.top) / (run.hi - run.lo)) * run.lo;
    }
    scroller.scrollTop = Math.max(0, top - above);
    if (shown && flowing()) sight();
  }

  /** Notes what is in sight before the page above the view changes; the next write keeps it there. */
  function hold() {
    held = null;
    if (!flowing() || !rendered()) return;
    held = { seen: visibleItems(), top: scroller.scrollTop };
    const note = held;
    queueMicrotask(() => {
      if (held === note) held = null;
    });
  }

  /** Forgets the view (another page was written, or the dataset changed). */
  function clear() {
    cancel();
    shown = null;
  }

  /** The item at a place of the list ({ series, index }), written now when it was not yet. */
  function ensure(series, index) {
    if (!shown) return null;
    const at = shown.list.locate(series ?? null, index);
    if (at < 0) return null;
    if (!written(at)) reach(at);
    schedule();
    return itemAt(at);
  }

  /** Writes what is left at once. */
  function flush() {
    cancel();
    while (slice(Number.MAX_SAFE_INTEGER));
    if (shown && flowing() && rendered()) keep();
  }

  // Tab past the last written row or point, or back past the first, writes the next ones first.
  region.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "Tab" || !pending() || typeof event.target?.closest !== "function") return;
      const item = event.target.closest(`${shown.build.container} > *`);
      if (!item) return;
      const index = indexAt([...shown.container.children].indexOf(item) - shown.offset);
      if (index < 0) return;
      const next = index + (event.shiftKey ? -1 : 1);
      if (next >= 0 && next < count() && !written(next)) reach(next);
      schedule();
    },
    true,
  );

  // Home and End (Ctrl or not), a page up or down: made here over a table, while its rows are
  // written and once they all are, so that they land where they would on the whole table (the top
  // or the bottom of the list is written first, or the page the key goes to) and do the same in
  // both engines. The window's engine makes none of them with the focus on the page's body: it
  // scrolls from the focused element, else from the last one pressed, else the document, which
  // does not scroll (the view scrolls inside it). It takes Ctrl+Home and Ctrl+End for moves of a
  // caret, which only editable text has, and scrolls nothing for them anywhere. Heard after the
  // element's own listeners, so an element that makes such a key itself keeps it.
  document.addEventListener("keydown", (event) => {
    if (!MOVE_KEYS.has(event.key) || event.defaultPrevented || event.altKey || event.metaKey || event.shiftKey) return;
    const toEnd = event.key === "Home" || event.key === "End";
    if ((event.ctrlKey && !toEnd) || !flowing() || !rendered()) return;
    const target = event.target;
    const inView = target === document.body || target === document.documentElement || scroller.contains(target);
    if (!inView || target?.closest?.(OWN_KEYS)) return;
    // Made in the next frame, all keys since the last one together: a key held down must not
    // lay the table out at each repeat.
    event.preventDefault();
    if (toEnd) keys = { to: event.key, pages: 0 };
    else {
      keys ??= { to: null, pages: 0 };
      keys.pages += event.key === "PageDown" ? 1 : -1;
    }
    schedule(true);
  });

  return {
    write,
    hold,
    clear,
    ensure,
    flush,
    scrollTo,
    /** The first item of a table in the view ({ index, offset from the view's top }), or null. */
    firstInSight() {
      const seen = visibleItems();
      return seen && { index: seen.first, offset: seen.offset };
    },
    /** Writes one slice; true while more is left (for tests, which have no frames of their own). */
    step: () => slice(),
    get complete() {
      return !pending();
    },
  };
}

// Runs in order, those that meet made one.
function joined(runs) {
  const out = [];
  for (const { lo, hi } of runs) {
    const last = out.at(-1);
    if (last && last.hi >= lo) last.hi = Math.max(last.hi, hi);
    else out.push({ lo, hi });
  }
  return out;
}

// The markup before the table's wrapper brought to `fresh`: an element of the same kind at the same
// place keeps its place and takes the new one's attributes and content. The engines style the whole
// table again when an element just before its wrapper is removed or added.
function renew(wrapper, fresh) {
  const parent = wrapper.parentNode;
  const old = [];
  for (let node = parent.firstChild; node && node !== wrapper; node = node.nextSibling) old.push(node);
  const next = [...fresh.childNodes];
  old.forEach((node, k) => {
    const replacement = next[k];
    if (replacement?.nodeType === 1 && node.nodeType === 1 && replacement.tagName === node.tagName) {
      if (node.isEqualNode(replacement)) return;
      for (const { name } of [...node.attributes]) if (!replacement.hasAttribute(name)) node.removeAttribute(name);
      for (const { name, value } of replacement.attributes) if (node.getAttribute(name) !== value) node.setAttribute(name, value);
      node.replaceChildren(...replacement.childNodes);
    } else if (replacement) node.replaceWith(replacement);
    else node.remove();
  });
  for (const node of next.slice(old.length)) parent.insertBefore(node, wrapper);
}

function every(count, test) {
  for (let index = 0; index < count; index += 1) if (!test(index)) return false;
  return true;
}
