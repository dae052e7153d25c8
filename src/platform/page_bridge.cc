/*
 * Builds the page's bridge script by filling two placeholders in a fixed template, and makes
 * random tokens in hexadecimal.
 */
#include "platform/page_bridge.hh"

#include <nlohmann/json.hpp>

#include "page_bridge_js.hh"
#include "platform/process.hh"

namespace uvo {
namespace {

void replace_all(std::string& text, std::string_view placeholder, const std::string& value) {
  // The search resumes after the inserted value, so a value containing the placeholder cannot
  // loop.
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
}

}  // namespace

std::string random_token() {
  unsigned char bytes[16];
  platform::random_bytes(bytes, sizeof bytes);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f gives "3f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string page_bridge_script(std::string_view handler_name, std::string_view token) {
  std::string script = page_bridge_js;
  // dump() quotes and escapes, so the value lands in the script as a string literal.
  replace_all(script, "__UVO_HANDLER__", nlohmann::json(std::string(handler_name)).dump());
  replace_all(script, "__UVO_TOKEN__", nlohmann::json(std::string(token)).dump());
  return script;
}

}  // namespace uvo
