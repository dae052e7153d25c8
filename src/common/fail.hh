#pragma once

#include <source_location>
#include <stdexcept>
#include <string_view>

namespace uvo {

// A fault of the program itself: a broken invariant or a resource it cannot do without. Expected
// errors travel as Result values instead. The place that failed goes into the crash report.
class Fault : public std::runtime_error {
 public:
  Fault(std::string_view what, std::source_location where);
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Fails at the caller's place: throws a Fault, which the nearest failure boundary records (or,
// uncaught, the terminate handler).
[[noreturn]] void fail(std::string_view what, std::source_location where = std::source_location::current());

}  // namespace uvo
