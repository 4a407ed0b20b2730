// Placeholders until the sequences are written: each returns at once, as a finished sequence.

#include "installer/sequences.h"

namespace installer {

void doNewInstallation(const PayloadView& /*view*/, InstallType /*type*/) {}

void doUpdateOrRepairInstallation(const PayloadView& /*view*/, InstallType /*type*/) {}

void doUpgradeInstallation(const PayloadView& /*view*/, InstallType /*type*/) {}

void doUninstall() {}

}  // namespace installer
