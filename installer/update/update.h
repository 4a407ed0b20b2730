#pragma once
// The update and repair sequence: version check, support files, staging, the product's updater,
// the uninstaller copy.

#include <string>

#include "installer/driver.h"
#include "installer/host/payload.h"
#include "utilz/error.h"

namespace installer {

struct UpdateOutcome {
  bool success = false;
  std::string message;
  utilz::Error err;  // none on success
};

// Support files (the configuration kept on an update, replaced on a repair), staging and the
// updater's run from the installed version `installed` (empty when unknown); on success the
// uninstaller copy. A failure of the support files or of the uninstaller copy ends the run.
UpdateOutcome runUpdateViaExecutor(const PayloadView& view, InstallType type, const std::string& installed);

}  // namespace installer
