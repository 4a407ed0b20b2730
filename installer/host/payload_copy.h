#pragma once
// The product folders and the copies of payload files onto the machine. Nothing here prints
// a step line or ends the run: errors go back to the calling step.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "installer/host/payload.h"
#include "utilz/error.h"

namespace installer {

// Creates `dir` and its missing parents with `mode`; an existing folder is left untouched.
utilz::Error ensureFolderExistsWithMode(const std::string& dir, mode_t mode);
// Copies the payload file `name` to `destination` with a progress bar on standard output. The
// file replaces `destination` as a whole (utilz::FileReplacement): new files get 0640, an existing
// one keeps its mode, and a running program at `destination` never blocks the copy.
utilz::Error copyFileWithProgress(const PayloadView& view, std::string_view name, const std::string& destination);
// Copies a file of the machine, without console output, replacing `destination` as a whole like
// copyFileWithProgress. The source must be a regular file (a named pipe there is refused, never
// waited on). A source and destination that are the same file are left as they are.
utilz::Error copyLocalFile(const std::string& source, const std::string& destination);

}  // namespace installer
