#pragma once
// Retention of a rotating log: which older files to delete, which to compress, and what each
// file's first line says about the signed chain it belongs to.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/file_writer.h"

namespace loglib {

// The position of the signer when the retention runs: the segment being written.
struct ChainPosition {
  std::string chainID{};
  uint64_t seq = 0;
};

// The logger's settings as the retention needs them, copied under the logger's read lock.
struct RetentionSettings {
  std::string logDir{};
  int maxFilesToKeep = 0;
  int64_t maxTotalBytes = 0;           // 0: no limit
  std::chrono::nanoseconds maxAge{0};  // 0: no limit
  bool gzipOnRotation = false;
  bool useLocalTime = false;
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

// The retention procedure run after each new file. `files` are base names in settings.logDir.
// Never touches the file in use (the link's target), the newest name, an empty file or the
// current chain segment. Deletes the oldest of the rest while there are more than
// maxFilesToKeep older files, while the total exceeds maxTotalBytes, or when the next file began
// more than maxAge ago; then, with gzipOnRotation, compresses every other survivor not yet
// ending in .gz. Returns when the compressions have ended; failures are silent.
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
