#pragma once

#include <functional>
#include <string>
#include <utility>

#include "common/json.hh"
#include "common/result.hh"

namespace uvo {

// A command's answer: JSON text on success, or the error text that rejects the page's promise.
class Outcome {
 public:
  static Outcome value(const Json& v) { return Outcome(true, v.dump(-1, ' ', false, Json::error_handler_t::replace)); }
  // Text that already is JSON (stored crash reports) passes through unchanged.
  static Outcome raw_json(std::string text) { return Outcome(true, std::move(text)); }
  static Outcome error(std::string text) { return Outcome(false, std::move(text)); }
  static Outcome null() { return Outcome(true, "null"); }

  template <class T>
  static Outcome from(Result<T>&& r) {
    if (!r.ok()) return error(std::move(r).take_error().text);
    if constexpr (std::is_same_v<T, Json>) return value(r.value());
    else return value(Json(std::move(r).value()));
  }

  bool ok() const { return ok_; }
  const std::string& text() const { return text_; }

  // The envelope used by both channels to the page: {"ok": value} or {"err": "text"}.
  std::string envelope() const {
    if (ok_) return "{\"ok\":" + text_ + "}";
    return "{\"err\":" + Json(text_).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
  }

 private:
  Outcome(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
  bool ok_;
  std::string text_;
};

template <>
inline Outcome Outcome::from(Result<void>&& r) {
  if (!r.ok()) return error(std::move(r).take_error().text);
  return null();
}

// Takes a command's answer, exactly once.
using Reply = std::function<void(Outcome)>;

}  // namespace uvo
