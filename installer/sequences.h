#pragma once
// The sequences that the driver hands over to: fixed lists of steps, each step succeeding, being
// skipped, or failing. A failed step was reported where it failed; its error comes back to the
// driver, which ends the run.

#include "installer/run.h"
#include "utilz/error.h"

namespace installer {

// A new installation from the payload.
utilz::Error doNewInstallation(const Run& run);
// An update or a repair (the run's type tells which) of the installed product.
utilz::Error doUpdateOrRepairInstallation(const Run& run);
// An upgrade from the legacy installation.
utilz::Error doUpgradeInstallation(const Run& run);
// Removes the product's services, folders and the uninstaller copy.
utilz::Error doUninstall();

}  // namespace installer
