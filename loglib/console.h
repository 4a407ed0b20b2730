#pragma once
// The human-readable rendering of JSON log lines ("time LVL > key=value ... message"), and the
// parser that splits a line back into its pairs (shared with other renderers).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/writer.h"

namespace loglib {

// One key/value pair of a parsed line. String values are unescaped; any other value (number,
// true, false, null, array, object) is its raw JSON text.
struct LinePair {
  std::string key;
  std::string value;
  bool isString = false;
};

// Splits a one-object JSON line (an optional trailing line feed allowed) into its pairs in
// order, duplicates kept. False when the text is not a single JSON object.
bool parseLinePairs(std::string_view line, std::vector<LinePair>& pairs);

// Appends the console form of `line` to `out`. A line that is not a JSON object with a "time"
// is appended unchanged. Colours are 8-colour ANSI sequences, each piece ending in a reset.
void appendConsoleLine(std::string& out, std::string_view line, bool color);

// Whether closing a ConsoleWriter closes its byte writer (when that can be closed at all).
enum class CloseTarget { Never, WhenClosable };

// A line writer that renders each JSON line for people into a byte writer.
class ConsoleWriter : public LineWriter {
 public:
  ConsoleWriter(std::shared_ptr<ByteWriter> out, bool color, CloseTarget closeTarget);
  utilz::Error writeLine(Level level, std::string_view line) override;
  bool closable() const override;
  utilz::Error close() override;

 private:
  std::shared_ptr<ByteWriter> out_;
  bool color_;
  CloseTarget closeTarget_;
  std::string buf_;  // only the pipeline's writer task writes: no lock needed
};

// A line writer that passes JSON lines unchanged into a byte writer it never closes.
class RawWriter : public LineWriter {
 public:
  explicit RawWriter(std::shared_ptr<ByteWriter> out) : out_(std::move(out)) {}
  utilz::Error writeLine(Level, std::string_view line) override { return out_->write(line); }

 private:
  std::shared_ptr<ByteWriter> out_;
};

// A byte writer over a file descriptor it does not own (standard output, standard error).
class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  utilz::Error write(std::string_view bytes) override;

 private:
  int fd_;
};

// A byte writer that drops everything.
class DiscardWriter : public ByteWriter {
 public:
  utilz::Error write(std::string_view) override { return {}; }
};

}  // namespace loglib
