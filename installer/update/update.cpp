// Placeholder until the update and repair sequence is written: returns at once, as a finished
// sequence.

#include "installer/sequences.h"

namespace installer {

void doUpdateOrRepairInstallation(const PayloadView& /*view*/, InstallType /*type*/) {}

}  // namespace installer
