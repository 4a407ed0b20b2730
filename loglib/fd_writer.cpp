#include "loglib/fd_writer.h"

#include "utilz/files.h"

namespace loglib {

utilz::Error FdWriter::write(std::string_view bytes) {
  const utilz::IoResult r = utilz::WriteAll(fd_, bytes);
  if (r.err != 0) return utilz::sysError("write", fd_ == 1 ? "stdout" : fd_ == 2 ? "stderr" : "log stream", r.err);
  return {};
}

}  // namespace loglib
