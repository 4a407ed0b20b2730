#pragma once
// Errors as values: a message and, optionally, the error it wraps.

#include <memory>
#include <string>
#include <string_view>

namespace utilz {

// An error or none. A default-constructed Error is "no error"; `if (err)` is true when
// there is one. An error made by wrapping another keeps it as its cause, and its message
// already holds the whole chain (the wrapping format put the cause's message into it).
// A returned error cannot be dropped silently: a caller that means to ignore one says so
// (`std::ignore = f();`).
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with `message`; `sysCode` is an errno value when the failure came from the OS.
  explicit Error(std::string message, int sysCode = 0);
  // A new error with the full `message`, keeping `cause` for inspection.
  Error(std::string message, Error cause);

  explicit operator bool() const { return data_ != nullptr; }
  // The whole message; empty when there is no error.
  const std::string& message() const;
  // The wrapped error; "no error" when there is none.
  Error cause() const;
  // The errno of the innermost error that carries one, or 0.
  int sysCode() const;
  // True when any error of the chain carries `code` as its errno.
  bool hasSysCode(int code) const;

 private:
  struct Data {
    std::string message;
    int sysCode = 0;
    std::shared_ptr<const Data> cause;
  };
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

// An OS error in the form "<op> <path>: <strerror text in lower case>", carrying `code`.
// `path` may be empty ("<op>: <text>").
Error sysError(std::string_view op, std::string_view path, int code);
// The errno text of `code` in lower case ("no such file or directory").
std::string sysErrorText(int code);
// True when the chain says a file or folder does not exist (ENOENT).
bool isNotExist(const Error& err);

}  // namespace utilz
