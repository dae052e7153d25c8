#include "storage/json_form.hh"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <simdjson.h>

#include "common/fail.hh"
#include "common/json_depth.hh"

namespace uvo {
namespace {

void append_string(std::string& out, const std::string& text) {
  // nlohmann's own escaper, kept strict so that bad UTF-8 is an error rather than replaced.
  out += Json(text).dump(-1, ' ', false, Json::error_handler_t::strict);
}

// depth counts the containers around v; the readers refuse files nested deeper than the
// limit, so the writer never makes one, and its recursion stays shallow.
void append_value(std::string& out, const Json& v, std::size_t depth) {
  if (v.is_structured() && depth >= json_depth_limit) throw std::domain_error(json_too_deep_text());
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      // nlohmann keeps object members in a std::map, whose key order is that of the bytes.
      for (auto it = v.begin(); it != v.end(); ++it) {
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
  return text;
}

Result<std::string> json_file_text(const Json& value) {
  std::string out;
  try {
    append_value(out, value, 0);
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

bool is_plain_json_object(std::string_view text) {
  // A validating reader that builds nothing; it refuses what the JSON reader refuses (and numbers
  // out of the double's range, which the reader would keep as infinities), and values nested
  // deeper than the readers take, so a text it takes is one the reader takes with the same value.
  thread_local simdjson::dom::parser parser = [] {
    simdjson::dom::parser p;
    if (p.allocate(1 << 16, json_depth_limit) != simdjson::SUCCESS) fail("cannot prepare the JSON checker");
    return p;
  }();
  const simdjson::padded_string padded(text);
  simdjson::dom::element root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) return false;
  return root.is_object();
}

void append_compact_json(std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + text.size());
  size_t length = 0;
  if (simdjson::minify(text.data(), text.size(), out.data() + at, length) != simdjson::SUCCESS) length = 0;
  out.resize(at + length);
}

}  // namespace uvo
