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

// Forgets the receipt of an earlier run, before a run lays anything down: from here until
// recordInstallation, `status` compares as on a machine without one. A failure ends the run,
// which has changed nothing yet.
utilz::Error forgetInstalledFiles();
// Writes the receipt (installer/receipt.h) of every file the run left in place, measured as it is
// now, with the run's version and install type, and seeds what `status` remembers as verified.
// An update or repair first finds in place exactly the programs that its staged set's set.json
// records (the updater swapped them in), or fails naming the first that differs. Prints nothing
// unless it fails ("» Recording what was installed... ✗ ERROR").
utilz::Error recordInstallation(const Run& run);

}  // namespace installer
