// Placeholders until the update and upgrade sequences are written: each returns at once, as a
// finished sequence.

#include "installer/sequences.h"

namespace installer {

void doUpdateOrRepairInstallation(const PayloadView& /*view*/, InstallType /*type*/) {}

void doUpgradeInstallation(const PayloadView& /*view*/, InstallType /*type*/) {}

}  // namespace installer
