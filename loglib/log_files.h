#pragma once
// Reading the files of a log as written by the rotating file writer: the files behind a log's
// link in name order, and a file's content whether it was compressed or not.

#include <zlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/fd.h"

#include "utilz/error.h"
#include "utilz/result.h"

namespace loglib {

// The files a path stands for. A symbolic link stands for every file of its log, in name order
// (the names carry the time each file was opened): the files in the link's folder named after
// its stem, "." and anything, ending in its extension or the extension plus ".gz", except the
// link itself and the stem's ".error" file. Any other path stands for itself.
utilz::Result<std::vector<std::string>> logFileSet(const std::string& path);

// The whole content of a log file, decompressed when its name ends in ".gz" (in any case).
utilz::Result<std::string> readLogFile(const std::string& path);

// One line of a log file: its text without the line feed, valid until the next read, and
// whether it had a line feed (only the last line of a file can lack one).
struct LogLine {
  std::string_view text;
  bool terminated = true;
};

// Reads a log file line by line through one buffer of its own, decompressing it as readLogFile
// does; the buffer grows only for a line longer than itself. Errors read as readLogFile's.
class LogLineReader {
 public:
  static constexpr size_t kDefaultBuffer = 256 * 1024;

  static utilz::Result<LogLineReader> open(const std::string& path, size_t bufferSize = kDefaultBuffer);

  // The next line into `line`: true with a line, false at the end of the file.
  utilz::Result<bool> next(LogLine& line);

 private:
  struct GzClose {
    void operator()(gzFile_s* gz) const { ::gzclose(gz); }
  };
  LogLineReader(std::string path, utilz::Fd fd, size_t bufferSize);
  // Appends what the file gives to buf_ from end_ on; false at the end of the file.
  utilz::Result<bool> fill();

  std::string path_;
  utilz::Fd fd_;
  std::unique_ptr<gzFile_s, GzClose> gz_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;  // the bytes not yet handed out
  bool eof_ = false;
};

}  // namespace loglib
