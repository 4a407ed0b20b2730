#pragma once
// File operations shared by the layers above: folders, trees and streamed copies.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "utilz/error.h"
#include "utilz/fd.h"

namespace utilz {

// Creates `dir` and every missing parent with `mode` (less the umask). An existing directory
// is no error and keeps its mode; an existing non-directory is ("mkdir <path>: not a directory").
Error MkdirAll(const std::string& dir, mode_t mode);

// Deletes `path` and everything below it without following symbolic links. A path that does
// not exist counts as deleted.
Error RemoveAll(const std::string& path);

// Copies `len` bytes from `inFd` at `offset` to `outFd` at its current position, with a bounded
// buffer: copy_file_range where the file systems allow it, else sendfile, else read/write.
// `progress` (may be empty) gets the bytes done so far after every chunk. A source that ends
// before `len` bytes is an error; on any error the destination keeps what was written.
Error CopyRange(int inFd, uint64_t offset, uint64_t len, int outFd,
                const std::function<void(uint64_t done)>& progress = {});

// A file that replaces `dest` as a whole, the way package managers do: the new content is written
// under a temporary sibling name, and Commit() syncs it and renames it over `dest`. Nobody ever
// sees a half-written `dest`, and a program that is running from `dest` keeps its old file. The
// temporary file is removed when the object goes without a Commit() (a failed copy); only a kill
// can leave it behind, never a partial `dest`.
class FileReplacement {
 public:
  // Creates the temporary sibling with `mode` (less the umask), never through a link and never
  // an existing file. When `dest` is an existing regular file, its permission bits (and, where
  // the process may, its owner) carry over to the new file.
  static Result<FileReplacement> Create(const std::string& dest, mode_t mode);
  FileReplacement(FileReplacement&& o) noexcept
      : dest_(std::move(o.dest_)), temp_(std::exchange(o.temp_, {})), fd_(std::move(o.fd_)) {}
  FileReplacement& operator=(FileReplacement&&) = delete;
  ~FileReplacement();

  int fd() const { return fd_.get(); }
  // Syncs and closes the new file, renames it over `dest` and syncs the folder.
  Error Commit();

 private:
  FileReplacement() = default;
  std::string dest_, temp_;
  Fd fd_;
};

// Opens `path` for reading, refusing at once anything that is not a regular file: a named pipe
// planted at the name must not block the open, and a device must not be read. The descriptor
// is close-on-exec and blocking again when returned.
Result<Fd> OpenRegularFile(const std::string& path);

// The path of the running executable as the system reports it (/proc/self/exe).
Result<std::string> ExecutablePath();

// True when both paths name the same existing file (same device and inode, links followed).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace utilz
