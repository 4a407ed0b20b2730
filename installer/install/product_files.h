#pragma once
// The steps that lay the product's folders and payload files onto the machine.

#include "installer/run.h"
#include "utilz/error.h"

namespace installer {

// Makes sure the product's base, bin and data folders exist.
utilz::Error ensureAppFolders();
// Copies the EULA, and the configuration file when it is missing (always on a repair).
utilz::Error installSupportFiles(const Run& run);
// installSupportFiles, then the initialisation file (a new installation or an upgrade) and the
// three programs (made 0755).
utilz::Error installFiles(const Run& run);

}  // namespace installer
