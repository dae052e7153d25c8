#pragma once

#include <string>
#include <utility>
#include <variant>

namespace uvo {

// An expected failure: the exact text that travels to the caller.
struct Error {
  std::string text;
};

inline Error error(std::string text) { return Error{std::move(text)}; }

// A value or an expected failure. Faults are exceptions; this is for the rest.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : state_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(state_).text; }
  Error take_error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.text)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_; }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

}  // namespace uvo

// Returns the error of an expression's Result from the enclosing function.
#define UVO_TRY(expr)                                   \
  do {                                                  \
    auto uvo_try_result_ = (expr);                      \
    if (!uvo_try_result_.ok())                          \
      return std::move(uvo_try_result_).take_error();   \
  } while (0)
