// Writes a long view into its region a part at a time, so a history of tens of thousands of
// weigh-ins never holds the page for more than a frame. A view given as a build (the markup before
// a list of rows or points, the list, the markup after it) is written at once with the rows or
// points around where the user looks; the rest follows between frames, in slices sized from how
// long the frames take. A table whose rows are already on the page is brought to the new build in
// place: rows of the same weigh-ins stay (renumbered, their cells changed column by column), so a
// ticked column adds one cell per row and a new weigh-in one row. The final document is the one
// the build describes, whatever happened in between.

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

/**
 * `region` is the element the view is written into, `scroller` the element that scrolls it.
 * Answers { write, clear, ensure, flush, step, complete }.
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

  /* ---------- The list on the page ---------- */

  // shown: { build, list, container, offset (static children before the items), lo, hi, stale }
  const itemAt = (index) => shown.container.children[shown.offset + index - shown.lo] ?? null;
  const flowing = () => shown?.build.kind === "table";
  const pending = () => Boolean(shown) && (shown.lo > 0 || shown.hi < shown.list.count || shown.stale.length > 0);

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

  function append(count) {
    const to = Math.min(shown.list.count, shown.hi + count);
    if (to <= shown.hi) return;
    shown.container.append(items(shown.list.slice(shown.hi, to)));
    shown.hi = to;
  }

  // Items above what is written push it down: the view keeps what it showed where it was. The
  // place is kept for the whole build, not slice by slice, so that the scroll's rounding does not
  // add up over hundreds of slices; a scroll of the user's in between moves it.
  function prepend(count) {
    const from = Math.max(0, shown.lo - count);
    if (from >= shown.lo) return;
    const first = itemAt(shown.lo);
    let anchor = null;
    if (flowing() && first) {
      const offset = offsetOf(first);
      if (!shown.anchor?.element.isConnected || Math.abs(offsetOf(shown.anchor.element) - shown.anchor.offset) > 1.5) shown.anchor = { element: first, offset };
      anchor = shown.anchor;
    }
    shown.container.insertBefore(items(shown.list.slice(from, shown.lo)), first);
    shown.lo = from;
    keepInView(anchor);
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
    else if (shown.hi < shown.list.count) append(size);
    else prepend(size);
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

  function schedule() {
    if (frame !== null || !pending()) return;
    const run = () => {
      frame = null;
      if (!pending()) return;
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
      const items = sizes[kind];
      slice(items);
      lastSlice = pending() ? { kind, at: began, items } : null;
      schedule();
    };
    // A hidden page gets no frames; it is written all the same.
    frame = document.hidden ? { timeout: window.setTimeout(run, 0) } : { id: window.requestAnimationFrame(run) };
  }

  function cancel() {
    if (frame?.id !== undefined) window.cancelAnimationFrame(frame.id);
    if (frame?.timeout !== undefined) window.clearTimeout(frame.timeout);
    frame = null;
    lastSlice = null;
  }

  /* ---------- Where the user looks ---------- */

  // The written items in the scroller's view, as [first, last + 1) of the list; none when not laid out.
  function visibleItems() {
    if (!shown || !flowing() || shown.hi <= shown.lo) return null;
    const view = scroller.getBoundingClientRect();
    if (!(view.height > 0)) return null;
    const top = (index) => itemAt(index).getBoundingClientRect();
    let lo = shown.lo;
    let hi = shown.hi;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (top(mid).bottom <= view.top) lo = mid + 1;
      else hi = mid;
    }
    if (lo >= shown.hi || top(lo).top >= view.bottom) return null;
    let end = lo;
    while (end < shown.hi && top(end).top < view.bottom) end += 1;
    return { first: lo, end, offset: top(lo).top - view.top };
  }

  function keepInView(anchor) {
    if (!anchor?.element.isConnected) return;
    const offset = offsetOf(anchor.element);
    if (offset !== anchor.offset) scroller.scrollTop += offset - anchor.offset;
  }

  /* ---------- Writing ---------- */

  function full(build, center) {
    const count = build.list.count;
    const at = center >= 0 && center < count ? center : 0;
    const whole = count <= (build.kind === "chart" ? 3 * WHOLE_AT_ONCE : WHOLE_AT_ONCE);
    const lo = whole ? 0 : Math.max(0, at - (at > 0 ? AROUND_BEFORE : 0));
    const hi = whole ? count : Math.min(count, at + Math.max(AROUND_AFTER, build.kind === "chart" ? sizes.chart : 0));
    region.innerHTML = build.before + build.open + build.list.slice(lo, hi) + build.after;
    const container = region.querySelector(build.container);
    shown = { build, list: build.list, container, offset: container.children.length - (hi - lo), lo, hi, stale: [] };
  }

  // The table on the page brought to the new build: true when done in place.
  function patch(build) {
    const old = shown;
    if (old?.build.kind !== "table" || build.kind !== "table" || !old.container.isConnected || old.build.wrapper !== build.wrapper) return false;
    const list = build.list;
    const sameRows = list.count === old.list.count && every(list.count, (index) => list.key(index) === old.list.key(index));
    if (!sameRows && (list.signature !== old.list.signature || old.stale.length)) return false;
    if (sameRows && list.signature === old.list.signature && old.stale.length === 0 && old.build.head === build.head && old.build.before === build.before && old.list.marked === list.marked) {
      shown = { ...old, build, list };
      return true;
    }

    // Where each written row goes, checked before anything changes.
    let place = null;
    let lo = old.lo;
    let hi = old.hi;
    if (!sameRows) {
      const newIndex = new Map();
      for (let index = 0; index < list.count; index += 1) newIndex.set(list.key(index), index);
      place = [];
      let last = -1;
      let removed = 0;
      for (let index = old.lo; index < old.hi; index += 1) {
        const to = newIndex.get(old.list.key(index));
        if (to === undefined) removed += 1;
        else if (to <= last) return false;
        else last = to;
        place.push(to);
      }
      const kept = place.filter((to) => to !== undefined);
      if (!kept.length) return false;
      lo = kept[0];
      hi = kept.at(-1) + 1;
      if (removed + (hi - lo - kept.length) > PATCH_LIMIT) return false;
    }

    const seen = visibleItems();
    const anchor = seen ? { element: itemAt(seen.first), offset: seen.offset } : null;
    const table = old.container.parentElement;
    if (old.build.before !== build.before) {
      const wrapper = table.parentElement;
      while (wrapper.previousSibling) wrapper.previousSibling.remove();
      region.insertBefore(parse(build.before), wrapper);
    }
    if (old.build.head !== build.head) table.tHead.replaceWith(parse(`<table>${build.head}</table>`).querySelector("thead"));

    shown = { build, list, container: old.container, offset: 0, lo, hi, stale: [] };
    if (sameRows) {
      for (const index of new Set([old.list.marked, list.marked])) if (index >= lo && index < hi) list.retag(itemAt(index), index);
      if (list.signature === old.list.signature) shown.stale = old.stale;
      else {
        // The rows in sight first (the last taken first), then those below, then those above.
        const order = [];
        const first = seen?.first ?? lo;
        const end = seen?.end ?? lo;
        for (let index = first - 1; index >= lo; index -= 1) order.push(index);
        for (let index = hi - 1; index >= end; index -= 1) order.push(index);
        for (let index = end - 1; index >= first; index -= 1) order.push(index);
        // A row still waiting for an earlier change keeps the layout it was built under.
        const builtUnder = new Map(old.stale);
        shown.stale = order.map((index) => [itemAt(index), builtUnder.get(itemAt(index)) ?? old.list.signature]);
        repatch(end - first);
      }
    } else {
      const rows = [...old.container.children];
      rows.forEach((row, k) => {
        if (place[k] === undefined) row.remove();
      });
      let cursor = 0;
      const keptRows = rows.filter((_, k) => place[k] !== undefined);
      const keptPlaces = place.filter((to) => to !== undefined);
      for (let index = lo; index < hi; index += 1) {
        if (keptPlaces[cursor] === index) {
          list.retag(keptRows[cursor], index);
          cursor += 1;
        } else {
          let end = index + 1;
          while (end < hi && keptPlaces[cursor] !== end) end += 1;
          shown.container.insertBefore(items(list.slice(index, end)), keptRows[cursor] ?? null);
          index = end - 1;
        }
      }
      // A few rows new at either end are written now, with the rest of the change.
      if (lo > 0 && lo <= AROUND_BEFORE) prepend(lo);
      if (old.hi === old.list.count && list.count - hi <= AROUND_BEFORE) append(list.count - hi);
    }
    keepInView(anchor);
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
    if (center || !patch(build)) {
      let at = center ? build.list.locate(center.series ?? null, center.index) : -1;
      let anchor = null;
      if (at < 0 && scrollTop === undefined && shown?.build.kind === "table" && build.kind === "table") {
        // The same weigh-ins in a table written again: the row in sight stays in sight.
        const seen = visibleItems();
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
      else if (center?.offset !== undefined && at >= 0 && flowing() && shown.lo > 0) {
        // The rows above are not there yet: the row goes back where it stood.
        anchorAt(at, center.offset);
        shown.anchored = true;
        scrollTop = undefined;
      }
    }
    if (scrollTop !== undefined) scrollTo(scrollTop);
    schedule();
  }

  function anchorAt(index, offset) {
    const element = itemAt(index);
    if (!element) return;
    shown.anchor = { element, offset };
    keepInView(shown.anchor);
  }

  // A scroll of the whole view, for the part written so far: the rows above are not there yet.
  function scrollTo(top) {
    if (shown?.anchored) return;
    let above = 0;
    if (flowing() && shown.lo > 0 && shown.hi > shown.lo) {
      const first = itemAt(shown.lo).getBoundingClientRect();
      const last = itemAt(shown.hi - 1).getBoundingClientRect();
      above = ((last.bottom - first.top) / (shown.hi - shown.lo)) * shown.lo;
    }
    scroller.scrollTop = Math.max(0, top - above);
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
    if (at >= shown.hi) append(at + 1 - shown.hi + KEY_STEP);
    if (at < shown.lo) prepend(shown.lo - at + KEY_STEP);
    schedule();
    return itemAt(at);
  }

  /** Writes what is left at once. */
  function flush() {
    cancel();
    while (slice(Number.MAX_SAFE_INTEGER));
  }

  // Tab past the last written row or point, or back past the first, writes the next ones first.
  region.addEventListener(
    "keydown",
    (event) => {
      if (event.key !== "Tab" || !pending() || typeof event.target?.closest !== "function") return;
      const item = event.target.closest(`${shown.build.container} > *`);
      if (!item) return;
      if (!event.shiftKey && item === itemAt(shown.hi - 1)) append(KEY_STEP);
      else if (event.shiftKey && item === itemAt(shown.lo)) prepend(KEY_STEP);
      schedule();
    },
    true,
  );

  return {
    write,
    clear,
    ensure,
    flush,
    scrollTo,
    /** Writes one slice; true while more is left (for tests, which have no frames of their own). */
    step: () => slice(),
    get complete() {
      return !pending();
    },
  };
}

function every(count, test) {
  for (let index = 0; index < count; index += 1) if (!test(index)) return false;
  return true;
}
