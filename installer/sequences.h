#pragma once
// The sequences that the driver hands over to: fixed lists of steps, each step either
// succeeding, being skipped, or ending the run through `fail`.

#include "installer/run.h"

namespace installer {

// A new installation from the payload.
void doNewInstallation(const Run& run);
// An update or a repair (the run's type tells which) of the installed product.
void doUpdateOrRepairInstallation(const Run& run);
// An upgrade from the legacy installation.
void doUpgradeInstallation(const Run& run);
// Removes the product's services, folders and the uninstaller copy.
void doUninstall();

}  // namespace installer
