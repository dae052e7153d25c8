// A jsdom page with the regions the editors and the monitor work on, for the page's DOM tests.
import { JSDOM } from "jsdom";

const markup = `<!doctype html><html lang="en-GB"><body>
<main>
  <nav id="navigation"><button type="button" data-page="profiles">Profiles</button></nav>
  <div id="editor-actions" hidden></div>
  <aside id="pending-actions"></aside>
  <div id="view-scroll"><div id="view-header"></div><div id="view-content"></div><section id="editor-view" hidden></section></div>
  <button id="outside" type="button">outside</button>
</main>
<dialog id="editor"></dialog>
</body></html>`;

/** Gives jsdom's dialogs the modal methods it lacks; its `open` already reflects the attribute. */
export function addDialogMethods(window) {
  window.HTMLDialogElement.prototype.showModal = function showModal() {
    this.setAttribute("open", "");
  };
  window.HTMLDialogElement.prototype.close = function close() {
    if (!this.hasAttribute("open")) return;
    this.removeAttribute("open");
    this.dispatchEvent(new window.Event("close"));
  };
}

/** Installs a fresh page as the global document; answers the window. */
export function installDom() {
  const dom = new JSDOM(markup, { pretendToBeVisual: true });
  const { window } = dom;
  addDialogMethods(window);
  globalThis.window = window;
  globalThis.document = window.document;
  return window;
}

/** Lets pending promise continuations run, for the given number of turns of the event loop. */
export async function settle(rounds = 1) {
  for (let i = 0; i < rounds; i += 1) await new Promise((resolve) => setImmediate(resolve));
}

/** A promise with its resolve and reject exposed. */
export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** Sets a field's value as typing would. */
export function type(element, value) {
  element.value = value;
  element.dispatchEvent(new element.ownerDocument.defaultView.Event("input", { bubbles: true }));
  element.dispatchEvent(new element.ownerDocument.defaultView.Event("change", { bubbles: true }));
}
