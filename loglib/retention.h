#pragma once
// Retention of a rotating log: which older files to delete, which to compress, and what each
// file's first line says about the signed chain it belongs to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/file_writer.h"
#include "loglib/options.h"

namespace loglib {

// The position of the signer when the retention runs: the segment being written.
struct ChainPosition {
  std::string chainID{};
  uint64_t seq = 0;
};

// The logger's settings as the retention needs them, copied under the logger's read lock.
struct RetentionSettings {
  // LogDir, MaxFilesToKeep, MaxTotalBytes (0: no limit), MaxAge (0: no limit), GzipOnRotation
  // and UseLocalTime (the clock of the times in names and chain lines) serve the retention.
  FileOptions file{};
  // Set when the logger signs: the current chain segment is never deleted nor compressed.
  std::optional<ChainPosition> chain{};
  // The moment ages are measured against; empty: the system clock when the walk starts.
  std::optional<TimePoint> now{};
};

// What the retention knows of one file of the log.
// A moment on the system clock in whole milliseconds: years 0 to 9999 and far beyond.
using MillisTime = std::chrono::sys_time<std::chrono::milliseconds>;

struct RetentionEntry {
  std::string name{};     // base name
  int64_t size = 0;       // from the directory listing
  bool empty = false;     // nothing to read, or a compressed file whose header is damaged
  bool isSigned = false;  // the first line opens a signed chain segment
  std::string chainID{};
  uint64_t seq = 0;
  std::string start{};  // the "time" text of the chain-opening line

  // When the file's content began: the chain-opening time (with milliseconds) of a signed file,
  // else the time in its name, read on `clock`; nothing when neither parses. In milliseconds, so
  // that every four-digit year fits (a nanosecond clock ends in 2262).
  std::optional<MillisTime> began(Clock clock) const;
};

// What the retention does to the files of a log: base names, in the order of the walk.
struct RetentionPlan {
  std::vector<std::string> remove{};
  std::vector<std::string> compress{};
};

// Decides, from the entries of the log's files (in any order) and the settings, which files to
// delete and, with GzipOnRotation, which to compress; reads and changes nothing. Files are
// walked oldest first: signed files by the earliest start of their chain, then by sequence, so
// that a chain stays together; other files by the time in their name, names without one first.
// Never planned for either: the file in use (`inUse`), the greatest name, an empty file and the
// current chain segment. Any other file is deleted while more than MaxFilesToKeep older files
// remain, while the total size exceeds MaxTotalBytes, or when the file after it began more than
// MaxAge before `now`. A file in `undeletable` (its deletion failed) is walked past as if kept:
// the next one may be deleted in its place, and it may be compressed. Files whose name already
// ends in ".gz" (any case) are never compressed.
RetentionPlan planRetention(const std::vector<RetentionEntry>& entries, const RetentionSettings& settings,
                            std::string_view inUse, TimePoint now, const std::set<std::string>& undeletable = {});

// The retention procedure run after each new file. `files` are base names in settings.file.LogDir.
// Reads each file's first line, plans (planRetention) and applies the plan: a failed deletion
// leaves the file, and the plan is made again with that file kept; a file already gone counts as
// deleted.
// Returns when the compressions, each on a task of its own, have ended; failures are silent.
void fileCleaner(const RetentionSettings& settings, const std::string& linkPath, const std::vector<std::string>& files);

// Reads the first line (at most 64 KiB, through gunzip for a .gz name) of dir/name. A file that
// cannot be opened keeps name and size and is unsigned.
RetentionEntry readRetentionEntry(const std::string& dir, const std::string& name, int64_t size);

// "2025-03-04 10:11:10" for a name holding 2025-03-04T10-11-10; empty when there is none.
std::string nameTime(std::string_view name);

// The raw text of the string value of `key` in `line` ("key":"value"), without unescaping;
// empty when the key or the closing quote is missing.
std::string rawField(std::string_view line, std::string_view key);

// Compresses path into path + ".gz" (level 9, through path + ".gz.tmp") and then deletes path.
// Any failure leaves path as it was; nothing is reported.
void tryGzipFile(const std::string& path);

}  // namespace loglib
