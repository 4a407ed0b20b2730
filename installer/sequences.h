#pragma once
// The sequences that the driver hands over to: fixed lists of steps, each step either
// succeeding, being skipped, or ending the run through `fail`.

#include "installer/driver.h"
#include "installer/host/payload.h"

namespace installer {

// A new installation from the payload.
void doNewInstallation(const PayloadView& view, InstallType type);
// An update or a repair (`type` tells which) of the installed product.
void doUpdateOrRepairInstallation(const PayloadView& view, InstallType type);
// An upgrade from the legacy installation.
void doUpgradeInstallation(const PayloadView& view, InstallType type);
// Removes the product's services, folders and the uninstaller copy.
void doUninstall();

}  // namespace installer
