#pragma once
// File operations shared by the layers above: folders, trees and streamed copies.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "utilz/error.h"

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

// The path of the running executable as the system reports it (/proc/self/exe).
Result<std::string> ExecutablePath();

// True when both paths name the same existing file (same device and inode, links followed).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace utilz
