#pragma once
// The raw destination: JSON lines as they are, into a caller's byte writer.

#include <memory>
#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// A line writer that passes JSON lines unchanged into a byte writer it never closes.
class RawWriter : public LineWriter {
 public:
  explicit RawWriter(std::shared_ptr<ByteWriter> out) : out_(std::move(out)) {}
  utilz::Error writeLine(Severity, std::string_view line) override { return out_->write(line); }

 private:
  std::shared_ptr<ByteWriter> out_;
};

}  // namespace loglib
