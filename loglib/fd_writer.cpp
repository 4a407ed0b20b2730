#include "loglib/fd_writer.h"

#include "utilz/files.h"

namespace loglib {

utilz::Error FdWriter::write(std::string_view bytes) {
  if (const utilz::IoResult r = utilz::WriteAll(fd_, bytes); r.err)
    return utilz::sysError("write", fd_ == 1 ? "stdout" : fd_ == 2 ? "stderr" : "log stream", r.err);
  return {};
}

}  // namespace loglib
