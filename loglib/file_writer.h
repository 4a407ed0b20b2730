#pragma once
// The rotating file writer: one log as a link plus time-named files, size and on-demand rotation.
//
// A log with the link path <dir>/<stem><ext> is a set of files <stem>.<YYYY-MM-DDTHH-MM-SS><ext>
// (named for the second each was opened; <stem>.<YYYY-MM-DDTHH-MM-SS>-<8 hex digits><ext> when
// something that is not the log's own stands at that name) and the link itself, a symbolic link
// that holds only the base name of the file in use. After each new file a background task hands the file over to the
// sudo user (when running as root through sudo) and applies the retention rules.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

// The clock that names files and reads times: the machine's local time or UTC.
enum class Clock { Utc, Local };

using TimePoint = std::chrono::system_clock::time_point;

struct NewFileInfo {
  std::string path{};      // the new file
  std::string linkPath{};  // the link that now points to it
};

// What a log's user hooks into the life of its files; every hook may be empty.
struct FileHooks {
  // Called after each new file is opened; the bytes it returns are written at its start.
  std::function<std::string(const NewFileInfo&)> header{};
  // Called on a background task after each new file with the link path, the number of backups
  // and the matching files of the log (base names, oldest first). Without it the oldest are
  // deleted until backups + 1 remain. The hook must not rely on the writer still existing.
  std::function<void(const std::string& linkPath, int backups, const std::vector<std::string>& files)> retention{};
};

// The rotation of a log, whatever the format of its lines: the writer takes finished lines, and
// a format that needs one writes its file header through the header hook.
struct FileWriterConfig {
  std::string linkPath{};    // <dir>/<stem><ext>
  uint32_t fileMode = 0644;  // low nine bits
  int64_t maxSize = 0;       // 0: no size limit
  int backups = 0;
  bool localTime = false;  // names on the local clock, else UTC
  FileHooks hooks{};
  // The clock that names new files; empty: the system clock.
  std::function<TimePoint()> now{};
};

// Outside a batch every line is written to the file at once. Inside a batch (beginBatch ..
// endBatch, as the writer task of a pipeline brackets its work) lines are collected in memory,
// at most kFileWriteBuffer bytes, and written with one system call when the buffer is full, at
// endBatch, before a new file is started and at close. Size rotation counts collected bytes, so
// files end at the same lines either way.
class FileWriter : public LineWriter {
 public:
  explicit FileWriter(FileWriterConfig cfg);
  // Writes out collected lines and closes the open file. Background tasks already started go on
  // over their own copies.
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Appends the line, opening the first file (and its folder) when none is open. When the size
  // limit is exceeded afterwards a new file is started; the crossing line stays in the old one.
  // An open or write error is returned and the next line tries again. When writing out the
  // collected lines fails, they are lost, the error is returned and this line is not taken.
  utilz::Error writeLine(Severity level, std::string_view line) override;
  // Opens the first file now, as the first line would, when none is open. Returns the error
  // that the first line would meet.
  utilz::Error open();
  // The path through which the log is read: the link while it points at the newest file, else
  // that file itself; empty while no file was ever opened. A closed writer still names its last.
  std::string readPath() const;
  void beginBatch() override;
  // Writes out the collected lines and ends the batch. Returns that write's error, else the
  // error of a write-out that a rotate() from another thread could not report.
  utilz::Error endBatch() override;
  bool closable() const override { return true; }
  // Writes out collected lines and closes the open file; a later line opens a new one. Returns
  // the write-out error, else the close error.
  utilz::Error close() override;
  // Starts a new file now (daily rotation), after writing the collected lines into the old one;
  // on failure the previous file stays in use. Returns the open error; a write-out error is kept
  // for the next endBatch() or close(), so that it reaches the writer task.
  utilz::Error rotate();
  // Replaces the header hook (the signer marks itself rotated through it).
  void setHeaderHook(std::function<std::string(const NewFileInfo&)> hook);
  // Waits until every background task this writer started (hand-over, retention) has ended.
  void waitBackground();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How many other names a new file tries when its own is taken by something that is not ours.
inline constexpr int kOtherNames = 4;

// The most a FileWriter collects in memory inside a batch.
inline constexpr size_t kFileWriteBuffer = 64 * 1024;

// "2025-03-04T10-11-10": the name part of a file opened at `t`.
std::string fileNameTime(TimePoint t, Clock clock);

// year * 10000 + month * 100 + day of the current date (or of `t`) on the given clock.
int64_t dailyRotateKey(Clock clock);
int64_t dailyRotateKey(Clock clock, TimePoint t);

}  // namespace loglib
