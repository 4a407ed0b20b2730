#pragma once
// The product folders and the copies of payload files onto the machine.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "installer/driver.h"
#include "installer/host/payload.h"
#include "utilz/error.h"

namespace installer {

// The step that makes sure the product's base, bin and data folders exist.
void ensureAppFolders();
// Creates `dir` and its missing parents with `mode`; an existing folder is left untouched.
utilz::Error ensureFolderExistsWithMode(const std::string& dir, mode_t mode);
// Copies the EULA, and the configuration file when it is missing (always on a repair).
// Every failure ends the run; callers only ever see success.
utilz::Error installSupportFiles(const PayloadView& view, InstallType type);
// installSupportFiles, then the initialisation file and the three programs (made 0755).
utilz::Error installFiles(const PayloadView& view, InstallType type);
// Copies the payload file `name` to `destination` with a progress bar on standard output. The
// file replaces `destination` as a whole (utilz::FileReplacement): new files get 0640, an existing
// one keeps its mode, and a running program at `destination` never blocks the copy.
utilz::Error copyFileWithProgress(const PayloadView& view, std::string_view name, const std::string& destination);
// Copies a file of the machine, without console output, replacing `destination` as a whole like
// copyFileWithProgress. The source must be a regular file (a named pipe there is refused, never
// waited on). A source and destination that are the same file are left as they are.
utilz::Error copyLocalFile(const std::string& source, const std::string& destination);

}  // namespace installer
