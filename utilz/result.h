#pragma once
// A value or the error that kept it from being made.

#include <cassert>
#include <optional>
#include <utility>

#include "utilz/error.h"

namespace utilz {

// Holds either a value or an error, never both and never neither. It is built from a value or
// from an actual error: "no error" cannot fill the failure slot (checked by an assertion; a
// build without assertions turns it into an error that says so, so that it still reads as a
// failure). The value may be reached only when there is one (checked by an assertion).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error err) : err_(std::move(err)) {
    assert(err_ && "a Result is built from an error that is none");
    if (!err_) err_ = Error("internal error: a result without value was given no error");
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }
  T&& operator*() && { return std::move(checked()); }
  // The error; "no error" when there is a value.
  const Error& error() const { return err_; }

 private:
  T& checked() {
    assert(value_.has_value() && "the value of a failed Result is read");
    return *value_;
  }
  const T& checked() const {
    assert(value_.has_value() && "the value of a failed Result is read");
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace utilz
