// Result<T>: a value or an error message, for functions whose failure is a user-facing text.
// Plain value type; no shared state.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace larkspur::util {

// An error message, the failure side of Result<T>.
struct Err {
  std::string message;
};

template <class T>
class Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Result(Err err) : v_(std::in_place_index<1>, std::move(err)) {}    // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Err> v_;
};

}  // namespace larkspur::util
