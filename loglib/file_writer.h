#pragma once
// The rotating file writer: one log as a link plus time-named files, size and on-demand rotation.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "loglib/writer.h"
#include "utilz/error.h"

namespace loglib {

struct NewFileInfo {
  std::string path;      // the new file
  std::string linkPath;  // the link that now points to it
};

struct FileWriterConfig {
  std::string linkPath;      // <dir>/<stem><ext>
  uint32_t fileMode = 0644;  // low nine bits
  int64_t maxSize = 0;       // 0: no size limit
  int backups = 0;
  bool localTime = false;    // names on the local clock, else UTC
  // Called after each new file is opened; the bytes it returns are written at its start.
  std::function<std::string(const NewFileInfo&)> headerHook;
  // Called on a background task after each new file with the link path, the number of backups
  // and the matching files of the log (base names, oldest first). Without it the oldest are
  // deleted until backups + 1 remain.
  std::function<void(const std::string& linkPath, int backups, const std::vector<std::string>& files)> retentionHook;
};

class FileWriter : public LineWriter {
 public:
  explicit FileWriter(FileWriterConfig cfg);
  ~FileWriter() override;

  utilz::Error writeLine(Level level, std::string_view line) override;
  bool closable() const override { return true; }
  utilz::Error close() override;
  // Starts a new file now (daily rotation); on failure the previous file stays in use.
  utilz::Error rotate();
  // Replaces the header hook (the signer marks itself rotated through it).
  void setHeaderHook(std::function<std::string(const NewFileInfo&)> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loglib
