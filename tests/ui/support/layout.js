// A rough layout for jsdom, which lays nothing out: inside the scrolling view, blocks stack, each
// table row (head or body) is one row tall and a closed `details` shows its summary only. The view
// scrolls (clamped to its content) and reports where each element stands. A read of a position
// or a scroll after something in the view changed counts as one layout, as it would force one in
// a browser, and so does the end of a frame that left the view changed.
const ROW = 40;
const LINE = 20;

/**
 * Lays out `scroller` (an element of `window`'s document) in a view `height` px tall whose top is
 * `top` px from the window's top. Answers the counts of layouts and { frame(), frames(), reset() }:
 * the page's animation frames run only when asked.
 */
export function installLayout(window, scroller, { height = 600, top = 100 } = {}) {
  const { document } = window;
  const Element = window.Element.prototype;
  const HTMLElement = window.HTMLElement.prototype;
  let boxes = null;
  let contentHeight = 0;
  let scrollTop = 0;
  const counts = { layouts: 0 };
  const changes = new window.MutationObserver(() => {});
  changes.observe(scroller, { subtree: true, childList: true, attributes: true, characterData: true, attributeOldValue: true });
  // An attribute set to the value it had changes nothing; a pinned heading's offset only moves it.
  const changing = (record) =>
    record.type !== "attributes" ||
    (record.oldValue !== record.target.getAttribute(record.attributeName) && !(record.attributeName === "style" && record.target.classList.contains("pinned-header")));
  const dirty = () => changes.takeRecords().some(changing);

  function place(element, at) {
    if (element.hidden || element.tagName === "TEMPLATE" || (element.tagName === "DIALOG" && !element.open)) {
      boxes.set(element, { top: at, height: 0 });
      return 0;
    }
    let height;
    if (element.tagName === "TR") {
      for (const cell of element.querySelectorAll("*")) boxes.set(cell, { top: at, height: ROW });
      height = ROW;
    } else {
      const children = element.tagName === "DETAILS" && !element.open ? [...element.children].filter((child) => child.tagName === "SUMMARY") : [...element.children];
      height = 0;
      for (const child of children) height += place(child, at + height);
      if (!children.length && (element.textContent.trim() || /^(INPUT|BUTTON|SELECT)$/.test(element.tagName))) height = LINE;
    }
    boxes.set(element, { top: at, height });
    return height;
  }

  // Lays the view out when it changed since the last time.
  function layout() {
    if (boxes && !dirty()) return;
    counts.layouts += 1;
    boxes = new Map();
    contentHeight = 0;
    for (const child of scroller.children) contentHeight += place(child, contentHeight);
    scrollTop = clamp(scrollTop);
  }
  const clamp = (value) => Math.max(0, Math.min(Math.max(0, contentHeight - height), value));
  const rect = (y, h) => ({ top: y, bottom: y + h, height: h, y, left: 0, right: 800, width: 800, x: 0 });

  const original = { rect: Element.getBoundingClientRect, focus: HTMLElement.focus, intoView: Element.scrollIntoView };
  Element.getBoundingClientRect = function () {
    if (this === scroller) return rect(top, height);
    if (!scroller.contains(this)) return original.rect.call(this);
    layout();
    const box = boxes.get(this) ?? { top: 0, height: 0 };
    return rect(top + box.top - scrollTop, box.height);
  };
  Object.defineProperty(scroller, "scrollTop", {
    configurable: true,
    get: () => (layout(), scrollTop),
    set: (value) => {
      layout();
      scrollTop = clamp(Number(value) || 0);
    },
  });
  Object.defineProperty(scroller, "scrollHeight", { configurable: true, get: () => (layout(), Math.max(height, contentHeight)) });
  Object.defineProperty(scroller, "clientHeight", { configurable: true, get: () => height });
  const sideways = new WeakMap();
  Object.defineProperty(Element, "scrollLeft", {
    configurable: true,
    get() {
      if (scroller.contains(this)) layout();
      return sideways.get(this) ?? 0;
    },
    set(value) {
      if (scroller.contains(this)) layout();
      sideways.set(this, Number(value) || 0);
    },
  });
  Element.scrollIntoView = function () {
    if (!scroller.contains(this)) return;
    layout();
    const box = boxes.get(this);
    if (!box) return;
    if (box.top < scrollTop) scrollTop = clamp(box.top);
    else if (box.top + box.height > scrollTop + height) scrollTop = clamp(box.top + box.height - height);
  };
  HTMLElement.focus = function (options) {
    original.focus.call(this, options);
    if (!options?.preventScroll) this.scrollIntoView();
  };

  // Resize observers report after a frame's layout, once at first and then when a target's size
  // changed, as a browser's do.
  const observers = new Set();
  window.ResizeObserver = class {
    constructor(callback) {
      this.callback = callback;
      this.targets = new Map();
    }
    observe(target) {
      this.targets.set(target, null);
      observers.add(this);
    }
    unobserve(target) {
      this.targets.delete(target);
    }
    disconnect() {
      this.targets.clear();
      observers.delete(this);
    }
  };
  function reportSizes() {
    for (const observer of [...observers]) {
      const entries = [];
      for (const [target, seen] of observer.targets) {
        const size = target === scroller ? height : (boxes.get(target)?.height ?? 0);
        if (seen !== size) entries.push({ target, contentRect: { width: 800, height: size } });
        observer.targets.set(target, size);
      }
      if (entries.length) observer.callback(entries, observer);
    }
  }

  // The page's animation frames, run when asked; each ends with the layout a browser would make.
  let queued = [];
  window.requestAnimationFrame = (callback) => {
    queued.push(callback);
    return queued.length;
  };
  window.cancelAnimationFrame = (id) => {
    if (queued[id - 1]) queued[id - 1] = () => {};
  };
  /** Runs one frame; answers the layouts it made. */
  function frame() {
    const before = counts.layouts;
    const run = queued;
    queued = [];
    for (const callback of run) callback(window.performance.now());
    layout();
    reportSizes();
    layout();
    return counts.layouts - before;
  }
  /** Runs frames until none is asked for; answers the most layouts one of them made. */
  function frames(limit = 10_000) {
    let most = 0;
    for (let count = 0; queued.length && count < limit; count += 1) most = Math.max(most, frame());
    return most;
  }
  layout();
  return {
    counts,
    frame,
    frames,
    /** The index and distance from the view's top of the first row in sight. */
    firstInSight() {
      const view = rect(top, height);
      const row = [...scroller.querySelectorAll("tbody tr")].find((element) => element.getBoundingClientRect().bottom > view.top);
      return row ? { index: Number(row.getAttribute("data-value")), offset: row.getBoundingClientRect().top - view.top } : null;
    },
  };
}
