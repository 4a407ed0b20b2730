/*
 * Drains a byte view into a descriptor with blocking-style write loops.
 */
#include "loglib/fd_writer.h"

#include <unistd.h>

#include <cerrno>

namespace loglib {

utilz::Error FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return utilz::sysError("write", fd_ == 1 ? "stdout" : fd_ == 2 ? "stderr" : "log stream", errno);
    }
    // If 3 of 10 bytes went out, the next pass writes the other 7.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace loglib
