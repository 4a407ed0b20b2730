#pragma once
// loglib: named loggers that render entries as JSON lines and hand them to an output pipeline.
//
//   auto lg = loglib::New("my-app", {loglib::OptSeverity(loglib::SeverityTrace)});
//   lg.value()->Inf()->Svc("installer").Fn("step").Tag("+entry").Comment("Copying %s", f).Write();

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/entry.h"
#include "loglib/options.h"
#include "loglib/writer.h"
#include "utilz/error.h"
#include "utilz/result.h"

namespace loglib {

class Logger {
 public:
  virtual ~Logger() = default;
  // Retires the pipeline (writing out what is queued, closing the destination) and marks the
  // logger closed; entries written afterwards are lost until a successful Reconfigure.
  virtual void Close() = 0;
  [[nodiscard]] virtual EntryPtr Dbg() = 0;
  [[nodiscard]] virtual EntryPtr Err() = 0;
  [[nodiscard]] virtual EntryPtr Inf() = 0;
  // Applies the options and rebuilds the pipeline; on an error the logger stays as it was.
  virtual utilz::Error Reconfigure(const std::vector<LoggerOption>& opts) = 0;
  [[nodiscard]] virtual EntryPtr Sev(Severity s) = 0;
  [[nodiscard]] virtual EntryPtr Trc() = 0;
  [[nodiscard]] virtual EntryPtr Wrn() = 0;

  // Whether the current pipeline signs its lines.
  virtual bool ChainSignatureActive() { return false; }
  // Asks the signer, when there is one, for an anchor of the lines since the last one.
  virtual void RequestAnchor() {}
  // The path through which the log of DstFile or DstSingleFile is read: its link while that
  // points at the newest file, else the newest file itself; empty for other destinations and
  // while no file was opened.
  virtual std::string FilePath() { return {}; }
};

// Keeps A-Z, a-z, 0-9, '-', '.' and '_'; an empty result becomes "log".
std::string sanitizeSoftwareName(std::string_view name);

// A new logger named `name` (sanitized), configured by `opts` over the defaults
// (DstStderr, SeverityInfo, no colours).
// Errors: the validation messages, "loglib: create log directory %s: %w" and, with
// FileOptions::OpenAtStart, "loglib: open log file in %s: %w".
utilz::Result<std::shared_ptr<Logger>> New(std::string_view name, const std::vector<LoggerOption>& opts = {});

// A logger whose entries are all dropped; Reconfigure refuses to change it.
std::shared_ptr<Logger> NopLogger();

}  // namespace loglib
