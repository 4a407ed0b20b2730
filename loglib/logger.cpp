/*
 * Puts a named logger in front of a shared core that holds the settings, the closed flag and the
 * current pipeline. Each severity method goes through one helper, which reads the core under a
 * shared lock and either starts an entry on the pipeline or hands out the dropped entry. Closing
 * takes the same mutex exclusively, so it cannot overlap with that step. New cleans the name and
 * applies the options before a caller sees the logger; NopLogger serves callers that have none
 * yet.
 */
#include "loglib/logger.h"

#include <mutex>
#include <shared_mutex>

#include "loglib/chain.h"
#include "loglib/pipeline.h"

namespace loglib {
namespace {

class logger final : public Logger {
 public:
  explicit logger(std::string name) : core_(std::make_shared<LoggerCore>()) { core_->s.logName = std::move(name); }
  ~logger() override { Close(); }

  void Close() override {
    try {
      std::unique_lock lk(core_->mu);
      // The destructor calls Close again after an explicit one; the flag keeps the queue from
      // being retired twice.
      if (core_->closed) return;
      core_->closed = true;
      if (core_->plog) std::ignore = core_->plog->queue->retire(core_->s.stallLimit);
    } catch (...) {
      // Closing must not throw into the caller (a failed thread start, out of memory).
    }
  }
  EntryPtr Trc() override { return newLogEntry(SeverityTrace); }
  EntryPtr Dbg() override { return newLogEntry(SeverityDebug); }
  EntryPtr Inf() override { return newLogEntry(SeverityInfo); }
  EntryPtr Wrn() override { return newLogEntry(SeverityWarn); }
  EntryPtr Err() override { return newLogEntry(SeverityError); }
  EntryPtr Sev(Severity s) override { return newLogEntry(s); }
  utilz::Error Reconfigure(const std::vector<LoggerOption>& opts) override { return loglib::Reconfigure(core_, opts); }

  bool ChainSignatureActive() override {
    std::shared_lock lk(core_->mu);
    return core_->plog && core_->plog->signer;
  }
  void RequestAnchor() override {
    // This copy keeps the signer alive once the lock is released, so the request runs without
    // holding up a thread that needs the mutex exclusively.
    std::shared_ptr<signingWriter> signer;
    {
      std::shared_lock lk(core_->mu);
      if (core_->plog) signer = core_->plog->signer;
    }
    if (signer) signer->RequestAnchor();
  }
  std::string FilePath() override {
    std::shared_ptr<FileWriter> files;
    {
      std::shared_lock lk(core_->mu);
      if (core_->plog) files = core_->plog->logFiles;
    }
    return files ? files->readPath() : std::string();
  }

 private:
  EntryPtr newLogEntry(Severity sev) {
    try {
      std::shared_lock lk(core_->mu);
      const Settings& s = core_->s;
      // An entry exactly at the threshold passes; without a pipeline everything is dropped.
      if (sev < s.severity || !core_->plog) return droppedEntry();
      return startEntry(core_->plog, sev, s.file.RotateDaily, s.file.UseLocalTime);
    } catch (...) {
      // A failure to start an entry costs that entry and never throws into the logging caller.
      return droppedEntry();
    }
  }

  std::shared_ptr<LoggerCore> core_;
};

// Drops everything and cannot be reconfigured: the stand-in before a real logger exists.
class nopLogger final : public Logger {
 public:
  void Close() override {}
  EntryPtr Trc() override { return droppedEntry(); }
  EntryPtr Dbg() override { return droppedEntry(); }
  EntryPtr Inf() override { return droppedEntry(); }
  EntryPtr Wrn() override { return droppedEntry(); }
  EntryPtr Err() override { return droppedEntry(); }
  EntryPtr Sev(Severity) override { return droppedEntry(); }
  utilz::Error Reconfigure(const std::vector<LoggerOption>&) override {
    return utilz::Error("loglib: the discarding logger cannot be reconfigured");
  }
};

}  // namespace

// Drops other bytes instead of replacing them: "my app/1" becomes "myapp1", and "***" or an empty
// name becomes "log".
std::string sanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                      ch == '.' || ch == '_';
    if (keep) out += ch;
  }
  if (out.empty()) out = "log";
  return out;
}

utilz::Result<std::shared_ptr<Logger>> New(std::string_view name, const std::vector<LoggerOption>& opts) {
  auto lg = std::make_shared<logger>(sanitizeSoftwareName(name));
  // On an error the half-built logger is destroyed here, which also closes it.
  if (utilz::Error err = lg->Reconfigure(opts)) return err;
  return std::shared_ptr<Logger>(std::move(lg));
}

std::shared_ptr<Logger> NopLogger() {
  static const std::shared_ptr<Logger> nop = std::make_shared<nopLogger>();
  return nop;
}

}  // namespace loglib
