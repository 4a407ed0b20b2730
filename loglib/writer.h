#pragma once
// The seams of a log pipeline: line writers, byte writers and interruptible destinations.

#include <cstdint>
#include <string_view>

#include "loglib/severity.h"
#include "utilz/error.h"

namespace loglib {


// A destination of finished lines. Each line ends with a line feed.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual utilz::Error writeLine(Severity level, std::string_view line) = 0;
  // The writer task brackets the lines it writes without pausing: beginBatch() before the first,
  // endBatch() before it goes idle, raises a flush marker or ends. Between the two a destination
  // may hold lines in memory; endBatch() must hand them on and returns the error of doing so.
  // Wrappers forward both to every destination behind them.
  virtual void beginBatch() {}
  virtual utilz::Error endBatch() { return {}; }
  // Whether close() releases something; a pipeline closes only closable destinations.
  virtual bool closable() const { return false; }
  virtual utilz::Error close() { return {}; }
};

// A caller-supplied byte stream (DstCustom, DstCustomRaw, customMultiWriter).
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  virtual utilz::Error write(std::string_view bytes) = 0;
  virtual bool closable() const { return false; }
  virtual utilz::Error close() { return {}; }
};

// A destination that can be told to give up blocked work (the syslog writer has it).
class Interrupter {
 public:
  virtual ~Interrupter() = default;
  virtual void Interrupt() = 0;
};

}  // namespace loglib
