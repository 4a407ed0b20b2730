#pragma once
// A byte writer over a descriptor that belongs to someone else (standard output and error).

#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// Writes all bytes to `fd`, retrying interrupted and short writes; never closes it.
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  utilz::Error write(std::string_view bytes) override;

 private:
  int fd_;
};

}  // namespace loglib
