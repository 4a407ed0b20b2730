#pragma once
// The output pipeline of a logger: the destination writer that each destination gets, the
// hand-off queue in front of it, and Reconfigure, which replaces one pipeline by the next.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "loglib/async_writer.h"
#include "loglib/file_writer.h"
#include "loglib/options.h"
#include "utilz/error.h"

namespace loglib {

class signingWriter;

// The state of the daily rotation, kept by the logger across its pipelines.
struct DayState {
  std::atomic<int64_t> currentDay{0};
  std::atomic<FileWriter*> fileWriterRef{nullptr};
};

// What an entry needs after its creation: the head of the pipeline it was made for.
struct Pipeline {
  std::shared_ptr<AsyncWriter> queue;
  std::shared_ptr<FileWriter> fileWriter;  // the daily-rotated writer, when rotateDaily
  std::shared_ptr<FileWriter> logFiles;    // the file writer of DstFile and DstSingleFile
  std::shared_ptr<signingWriter> signer;   // the signing writer in front of the destination
  std::shared_ptr<DayState> day;
  std::function<int64_t(bool localTime)> dayKeySource;  // empty: the system clock

  // The text after the time stamp, by severity 1-5: level and service.
  std::string heads[6];

  int64_t today(bool localTime) const {
    return dayKeySource ? dayKeySource(localTime) : dailyRotateKey(localTime ? Clock::Local : Clock::Utc);
  }
};

// A logger's settings and current pipeline under one read-write lock: entries are started under
// the read side, Reconfigure and Close hold the write side for their whole run.
struct LoggerCore {
  std::shared_mutex mu;
  Settings s;
  std::shared_ptr<Pipeline> plog;  // none before the first successful Reconfigure
  bool closed = false;
  std::shared_ptr<DayState> day = std::make_shared<DayState>();
};

// Applies `opts` to a copy of the logger's settings (the caller's writers start empty), checks
// the result and builds a new pipeline for it; the old pipeline is flushed and retired under the
// stall watch, and when it had to be abandoned with lines queued a warning saying how many were
// dropped goes to the new one. On an error the logger keeps its settings and its pipeline (a
// failed log directory leaves the old pipeline flushed but open). Errors: the checks of
// validateOpts,
// "loglib: create log directory %s: %w" and, with OpenAtStart, "loglib: open log file in %s: %w".
utilz::Error Reconfigure(const std::shared_ptr<LoggerCore>& core, const std::vector<LoggerOption>& opts);

}  // namespace loglib
