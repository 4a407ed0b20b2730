#pragma once
// The console destination: JSON lines rendered for people into a byte writer.

#include <memory>
#include <string>
#include <string_view>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// Whether closing a ConsoleWriter closes its byte writer (when that can be closed at all).
enum class CloseTarget { Never, WhenClosable };

// A line writer that renders each JSON line for people (appendConsoleLine) into a byte writer.
class ConsoleWriter : public LineWriter {
 public:
  ConsoleWriter(std::shared_ptr<ByteWriter> out, bool color, CloseTarget closeTarget);
  utilz::Error writeLine(Severity level, std::string_view line) override;
  bool closable() const override;
  utilz::Error close() override;

 private:
  std::shared_ptr<ByteWriter> out_;
  bool color_;
  CloseTarget closeTarget_;
  std::string buf_;  // only the pipeline's writer task writes: no lock needed
};

}  // namespace loglib
