#include "platform/page_bridge.hh"

#include <sys/random.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace uvo {

std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) throw std::runtime_error("no random source");
    got += static_cast<std::size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string page_bridge_script(std::string_view handler_name, std::string_view token) {
  const std::string name = nlohmann::json(std::string(handler_name)).dump();
  const std::string secret = nlohmann::json(std::string(token)).dump();
  return R"JS((() => {
  "use strict";
  if (window.top !== window || window.__uvoBridge) return;
  const handler = window.webkit.messageHandlers[)JS" +
         name + R"JS(];
  const token = )JS" +
         secret + R"JS(;
  const listeners = new Map();
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({ token, cmd, args: args ?? {} })).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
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
)JS";
}

}  // namespace uvo
