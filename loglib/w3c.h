#pragma once
// The W3C extended log file format, for ordinary web-log tools: each file begins with a header
// block and each entry becomes one line of space-separated fields taken from well-known keys.
// Lines end with CR LF.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/line_pairs.h"
#include "loglib/file_writer.h"
#include "loglib/writer.h"

namespace loglib {

// "-" for an empty text. Otherwise URL query-component encoding: a space becomes "+", every
// byte other than A-Z, a-z, 0-9, "-", ".", "_", "~" and "/" becomes "%" and two uppercase hex
// digits ("/a b/c?d" gives "/a+b/c%3Fd").
std::string w3cFieldOrDash(std::string_view text);
// "-" for an empty text. Otherwise the text through w3cControlEscape, each double quote
// doubled, in double quotes.
std::string w3cString(std::string_view text);
// The text unchanged unless it holds bytes below 0x20 or 0x7F: then CR, LF and tab become \r,
// \n and \t, every other such byte \x and two lowercase hex digits.
std::string w3cControlEscape(std::string_view text);

// The header block of a new file of the log `logName`, dated `now` in UTC.
std::string w3cHeader(std::string_view logName, TimePoint now);

// Appends the W3C form of one JSON log line to `out`, dated `now` in UTC (the entry's own time
// is not used): the field line, or a comment line when the entry has a message. A line that is
// not a JSON object with a "time" is appended unchanged.
void w3cFormatter(std::string& out, std::string_view jsonLine, TimePoint now);

// Renders each JSON line with w3cFormatter and writes it to `file` (the rotating file writer,
// whose header hook writes w3cHeader).
class W3CWriter : public LineWriter {
 public:
  explicit W3CWriter(std::shared_ptr<LineWriter> file) : file_(std::move(file)) {}
  utilz::Error writeLine(Severity level, std::string_view line) override;
  void beginBatch() override { file_->beginBatch(); }
  utilz::Error endBatch() override { return file_->endBatch(); }
  bool closable() const override { return file_->closable(); }
  utilz::Error close() override { return file_->close(); }

 private:
  std::shared_ptr<LineWriter> file_;
  std::string buf_;  // only the pipeline's writer task writes: no lock needed
};

}  // namespace loglib
