#include "storage/json_form.hh"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <simdjson.h>

#include "common/fail.hh"
#include "common/json_depth.hh"
#include "common/unicode.hh"

namespace uvo {
namespace {

void append_string(std::string& out, const std::string& text) {
  if (!unicode::is_valid_utf8(text)) {
    // nlohmann's own escaper, strict, for its error on bad UTF-8.
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
    return;
  }
  // The same escapes as nlohmann's: `"`, `\`, and control characters (five by letter).
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(text, plain, std::string::npos);
  out += '"';
}

// depth counts the containers around v; the readers refuse files nested deeper than the
// limit, so the writer never makes one, and its recursion stays shallow.
void append_value(std::string& out, const Json& v, std::size_t depth, std::string_view without = {}) {
  if (v.is_structured() && depth >= json_depth_limit) throw std::domain_error(json_too_deep_text());
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty() || (v.size() == 1 && !without.empty() && v.begin().key() == without)) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      // nlohmann keeps object members in a std::map, whose key order is that of the bytes.
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!without.empty() && it.key() == without) continue;
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        append_string(out, it.key());
        out += ": ";
        append_value(out, it.value(), depth + 1);
      }
      out += '\n';
      out.append(2 * depth, ' ');
      out += '}';
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(2 * (depth + 1), ' ');
        append_value(out, item, depth + 1);
      }
      out += '\n';
      out.append(2 * depth, ' ');
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) throw std::domain_error("a number that is not finite cannot be written as JSON");
      out += json_double_text(d);
      return;
    }
    case Json::value_t::binary: throw std::domain_error("binary values cannot be written as JSON");
    case Json::value_t::discarded: throw std::domain_error("a discarded value cannot be written as JSON");
    default: out += v.dump(); return;  // null, booleans, integers
  }
}

}  // namespace

std::string json_double_text(double value) {
  // Shortest digits that read back to the same double, then laid out as ECMAScript does
  // (plain digits from 1e-6 up to 1e21), keeping a fraction on integral values.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string sci(buffer, end);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  const int exponent = std::atoi(sci.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int n = static_cast<int>(digits.size());

  std::string out = negative ? "-" : "";
  if (exponent >= 21 || exponent < -6) {
    out += digits[0];
    if (n > 1) out += '.' + digits.substr(1);
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (n <= exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

std::string json_error_text(const std::exception& e) {
  std::string text = e.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  // The reader quotes the token it stopped in, which may be the rest of the file: keep its start.
  static constexpr size_t excerpt = 64;
  const auto quote = text.find('\'');
  if (quote == std::string::npos) return text;
  const size_t from = quote + 1;
  auto to = text.rfind("'; expected ");
  if (to == std::string::npos || to < from) to = text.rfind('\'');
  if (to < from || to - from <= excerpt) return text;
  size_t cut = from + excerpt;
  while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "\xE2\x80\xA6" + text.substr(to);
}

Result<std::string> json_file_text(const Json& value, std::string_view without_member) {
  std::string out;
  try {
    append_value(out, value, 0, without_member);
  } catch (const nlohmann::json::exception& e) {
    return error(json_error_text(e));
  } catch (const std::domain_error& e) {
    return error(e.what());
  }
  out += '\n';
  return out;
}

}  // namespace uvo

namespace uvo {

namespace {

// A validating reader that builds nothing; it refuses what the JSON reader refuses (and numbers
// out of the double's range, which the reader would keep as infinities), and values nested deeper
// than the readers take, so a text it takes is one the reader takes with the same value.
std::optional<simdjson::dom::element> checked_root(std::string_view text) {
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    if (p.allocate(1 << 16, json_depth_limit) != simdjson::SUCCESS) fail("cannot prepare the JSON checker");
    return p;
  }();
  thread_local simdjson::padded_string padded;
  padded = simdjson::padded_string(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return std::nullopt;
  return root;
}

}  // namespace

bool is_plain_json_object(std::string_view text) {
  const auto root = checked_root(text);
  return root && root->is_object();
}

std::optional<TopLevelStrings> top_level_strings(std::string_view text, std::initializer_list<std::string_view> keys) {
  const auto root = checked_root(text);
  if (!root) return std::nullopt;
  TopLevelStrings out;
  out.strings.resize(keys.size());
  simdjson::dom::object object;
  if (root->get(object) != simdjson::SUCCESS) return out;
  out.object = true;
  size_t i = 0;
  for (std::string_view key : keys) {
    // The last member of a name, as the JSON reader keeps it.
    for (auto [name, value] : object) {
      std::string_view string;
      if (name != key) continue;
      if (value.get(string) == simdjson::SUCCESS) out.strings[i] = std::string(string);
      else out.strings[i].reset();
    }
    ++i;
  }
  return out;
}

void append_compact_json(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  size_t length = 0;
  if (simdjson::minify(text.data(), text.size(), out.data() + at, length) != simdjson::SUCCESS) length = 0;
  out.resize(at + length);
}

}  // namespace uvo
