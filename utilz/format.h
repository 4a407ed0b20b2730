#pragma once
// The one formatter of the system's texts: console lines, log comments and error messages.
//
// Verbs: %s text, %d decimal integer, %t true/false, %v plain value (an error as its message),
// %q double-quoted text with backslash escapes, %w an error's message (Errorf keeps the error as
// the cause), %f/%x/%c, and %% a percent sign. Flags '-', '0', '+', a width and a precision
// work as in printf ("%3d%%" is a right-aligned percentage). A verb without an argument writes
// "%!<verb>(MISSING)"; surplus arguments are ignored.

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "utilz/error.h"

namespace utilz {

class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err };

  FmtArg(std::string_view s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), str_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), str_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::Bool), bool_(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind_(Kind::Int), int_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : kind_(Kind::Uint), uint_(v) {}
  FmtArg(char c) : kind_(Kind::Int), int_(c) {}
  FmtArg(double d) : kind_(Kind::Float), float_(d) {}
  FmtArg(float f) : kind_(Kind::Float), float_(f) {}
  FmtArg(const Error& e) : kind_(Kind::Err), err_(&e) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }
  int64_t int64() const { return int_; }
  uint64_t uint64() const { return uint_; }
  double flt() const { return float_; }
  bool boolean() const { return bool_; }
  const Error& err() const { return *err_; }

 private:
  Kind kind_;
  std::string_view str_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  bool bool_ = false;
  const Error* err_ = nullptr;
};

// Fills `fmt` with `args`.
std::string formatArgs(std::string_view fmt, std::initializer_list<FmtArg> args);
// Appends the filled format to `out`.
void appendFormat(std::string& out, std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FmtArg(args)...});
}

// An error whose message is the filled format. The first error argument that a %w verb takes
// becomes the cause of the new error.
Error errorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args);

template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return errorfArgs(fmt, {FmtArg(args)...});
}

// `s` in double quotes with backslash escapes (the %q form).
std::string quote(std::string_view s);

}  // namespace utilz
