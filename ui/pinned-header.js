// Keeps the heading row of a table in sight while the view scrolls past it. A table's wrapper can
// scroll sideways, so its heading cannot stick by itself: each scroll of the view, and each resize
// of the view, its header or the table, moves the heading cells down by the height of the table
// that has left the view, never past the table's last row.

export function createPinnedHeaders({ viewScroll, viewHeader, viewContent }) {
  const window = viewScroll.ownerDocument.defaultView;
  let pinned = [];
  let observer = null;

  function update() {
    if (!pinned.length) return;
    const top = viewScroll.getBoundingClientRect().top;
    for (const entry of pinned) {
      const table = entry.element.querySelector("table");
      if (!table?.isConnected) continue;
      const box = table.getBoundingClientRect();
      const head = table.tHead?.getBoundingClientRect().height ?? 0;
      const above = top - box.top;
      const offset = above > 0 ? Math.min(Math.max(0, above - 1), box.height - head) : 0;
      const value = `${Math.max(0, offset)}px`;
      // Written only when it moves: each write styles the heading again.
      if (entry.value !== value) {
        entry.value = value;
        entry.element.style.setProperty("--header-offset", value);
      }
    }
  }

  viewScroll.addEventListener("scroll", update, { passive: true });

  /** Stops following the tables of the view (before it is written again). */
  function disconnect() {
    observer?.disconnect();
    observer = null;
    pinned = [];
  }

  /** Follows the tables with a pinned heading now in the view, and places their headings. */
  function observe() {
    disconnect();
    pinned = [...viewContent.querySelectorAll(".pinned-header")].map((element) => ({ element, value: element.style.getPropertyValue("--header-offset") }));
    if (!pinned.length) return;
    // An observer reports each target once laid out: the headings are placed then, in the frame,
    // and not here, where a view just written would be laid out out of turn.
    if (typeof window.ResizeObserver !== "function") {
      update();
      return;
    }
    observer = new window.ResizeObserver(update);
    for (const target of [viewScroll, viewHeader, ...pinned.map(({ element }) => element.querySelector("table"))]) if (target) observer.observe(target);
  }

  return { observe, disconnect, update };
}
