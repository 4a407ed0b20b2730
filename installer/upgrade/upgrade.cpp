// Placeholder until the upgrade sequence is written: returns at once, as a finished sequence.

#include "installer/sequences.h"

namespace installer {

void doUpgradeInstallation(const PayloadView& /*view*/, InstallType /*type*/) {}

}  // namespace installer
