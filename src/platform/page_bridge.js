// Put into the top frame of the packaged page by the desktop shell before any page script.
// __UVO_HANDLER__ and __UVO_TOKEN__ are replaced with JSON strings when the shell starts.
(() => {
  "use strict";
  if (window.top !== window || window.__uvoBridge) return;
  const handler = window.webkit.messageHandlers[__UVO_HANDLER__];
  const token = __UVO_TOKEN__;
  const listeners = new Map();
  const has = (object, key) => Object.prototype.hasOwnProperty.call(object, key);
  const settle = (answer) => {
    if (has(answer, "err")) throw answer.err;
    return answer.ok;
  };
  // Large calls and answers go by the program's own address, as bytes: a call is posted there,
  // and an answer is named instead of sent, and fetched from there.
  const largeCall = 256 * 1024;
  const read = (what) => (response) => {
    if (!response.ok) throw new Error(what);
    return response.text();
  };
  const invoke = (cmd, args) => {
    const message = JSON.stringify({ token, cmd, args: args ?? {} });
    const sent = message.length > largeCall
      ? fetch(new URL("/.call", location.href), { method: "POST", body: message }).then(read(`${cmd} could not be sent`))
      : handler.postMessage(message);
    return sent.then((text) => {
      const answer = JSON.parse(text);
      if (!has(answer, "fetch")) return settle(answer);
      return fetch(answer.fetch).then(read(`the answer of ${cmd} could not be read`)).then((body) => settle(JSON.parse(body)));
    });
  };
  const listen = (event, fn) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(fn);
    return () => listeners.get(event)?.delete(fn);
  };
  const deliver = (event, payloadJson) => {
    const payload = JSON.parse(payloadJson);
    for (const fn of [...(listeners.get(event) ?? [])]) {
      try { fn(payload); } catch (error) { queueMicrotask(() => { throw error; }); }
    }
  };
  Object.defineProperty(window, "__uvoBridge", {
    value: Object.freeze({ invoke, listen, deliver }),
    enumerable: false,
  });
  // New-window links (target _blank, or Ctrl/Shift held) open in the system browser.
  document.addEventListener("click", (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link) return;
    const target = link.getAttribute("target") || document.querySelector("base[target]")?.getAttribute("target");
    if (target !== "_blank" && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try { url = new URL(link.href); } catch { return; }
    if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
    event.preventDefault();
    invoke("plugin:opener|open_url", { url: url.href }).catch(() => {});
  });
})();
