/*
 * Builds errors as immutable, shared links of a chain, so copying an Error or taking its cause
 * copies a pointer, not text. The errno queries walk that chain from the outermost error inwards.
 */
#include "utilz/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace utilz {

Error::Error(std::string message, int sysCode)
    : data_(std::make_shared<const Data>(Data{std::move(message), sysCode, nullptr})) {}

Error::Error(std::string message, Error cause)
    : data_(std::make_shared<const Data>(Data{std::move(message), 0, std::move(cause.data_)})) {}

const std::string& Error::message() const {
  // Static, so that the returned reference stays valid when there is no error.
  static const std::string kEmpty;
  return data_ ? data_->message : kEmpty;
}

Error Error::cause() const { return data_ ? Error(data_->cause) : Error(); }

int Error::sysCode() const {
  // Deeper links overwrite the code, so the innermost nonzero one wins: a wrapper with 0 around an
  // ENOENT error yields ENOENT.
  int code = 0;
  for (const Data* d = data_.get(); d; d = d->cause.get())
    if (d->sysCode) code = d->sysCode;
  return code;
}

bool Error::hasSysCode(int code) const {
  for (const Data* d = data_.get(); d; d = d->cause.get())
    if (d->sysCode == code) return true;
  return false;
}

std::string sysErrorText(int code) {
  char buf[256];
  // The returned pointer is used, not `buf`, because GNU strerror_r may return a fixed string and
  // leave the buffer untouched.
  std::string text = strerror_r(code, buf, sizeof buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error sysError(std::string_view op, std::string_view path, int code) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += sysErrorText(code);
  return Error(std::move(msg), code);
}

bool isNotExist(const Error& err) { return err.hasSysCode(ENOENT); }

}  // namespace utilz
