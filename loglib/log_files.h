#pragma once
// Reading the files of a log as written by the rotating file writer: the files behind a log's
// link in name order, and a file's content whether it was compressed or not.

#include <sys/types.h>
#include <zlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/line.h"
#include "utilz/error.h"
#include "utilz/fd.h"
#include "utilz/result.h"

namespace loglib {

// A file that a log's link would stand for but that was left out, and why.
struct SkippedFile {
  std::string path;
  std::string reason;
};

// The files one path stands for.
struct LogFiles {
  std::vector<std::string> files;
  // Set when the path was a log's link: the files must belong to this user (the link's owner)
  // or to root, and nobody else may be able to write them (checked again when each is opened).
  std::optional<uid_t> owner;
  std::vector<SkippedFile> skipped;
};

// The files a path stands for. A symbolic link stands for every file of its log, in name order
// (the names carry the time each file was opened): the regular files in the link's folder named
// after its stem, ".", the time a file of the log is named for (YYYY-MM-DDTHH-MM-SS, perhaps with
// "-" and eight hexadecimal digits after it), and its extension or the extension plus ".gz".
// Those among them that belong to neither the link's owner nor root, or that group or others can
// write, are skipped and named. Any other path stands for itself.
utilz::Result<LogFiles> logFileSet(const std::string& path);

// The whole content of a log file (a regular file; a link is followed), decompressed when its
// name ends in ".gz" (in any case). A line longer than kMaxLineBytes is an error.
utilz::Result<std::string> readLogFile(const std::string& path);

// One line of a log file: its text without the line feed, valid until the next read, and
// whether it had a line feed (only the last line of a file can lack one). A line longer than the
// reader's limit is handed out as `overlong` with no text: it was skipped in bounded memory.
struct LogLine {
  std::string_view text;
  bool terminated = true;
  bool overlong = false;
};

// Reads a log file line by line through one buffer of its own, decompressing it as readLogFile
// does; the buffer grows only for a line longer than itself, and never beyond the limit.
class LogLineReader {
 public:
  static constexpr size_t kDefaultBuffer = 256 * 1024;

  // Opens `path` without waiting on a named pipe and refuses anything but a regular file
  // ("open <path>: not a regular file"). With `owner`, a link is not followed either, and the
  // file opened must belong to that user or to root and must not be writable by group or others
  // ("open <path>: not a file of the log's owner, or writable by others"). `maxLine` is the
  // longest line handed out whole.
  static utilz::Result<LogLineReader> open(const std::string& path, size_t bufferSize = kDefaultBuffer,
                                           std::optional<uid_t> owner = std::nullopt,
                                           size_t maxLine = kMaxLineBytes);

  // The next line into `line`: true with a line, false at the end of the file.
  utilz::Result<bool> next(LogLine& line);

 private:
  struct GzClose {
    void operator()(gzFile_s* gz) const { ::gzclose(gz); }
  };
  LogLineReader(std::string path, utilz::Fd fd, size_t bufferSize, size_t maxLine);
  // Appends what the file gives to buf_ from end_ on; false at the end of the file.
  utilz::Result<bool> fill();
  // Drops the rest of an overlong line; true when its line feed was found.
  utilz::Result<bool> skipLine();

  std::string path_;
  utilz::Fd fd_;
  std::unique_ptr<gzFile_s, GzClose> gz_;
  std::string buf_;
  size_t maxLine_;
  size_t begin_ = 0, end_ = 0;  // the bytes not yet handed out
  bool eof_ = false;
};

}  // namespace loglib
