#pragma once
// The update and repair sequence: version check, support files, staging, the product's updater,
// the uninstaller copy.

#include <string>

#include "installer/run.h"
#include "utilz/result.h"

namespace installer {

// Support files (the configuration kept on an update, replaced on a repair), staging and the
// updater's run from the installed version `installed` (empty when unknown); on success the
// uninstaller copy. Returns the message for the operator, or an error whose message it is. A
// failure of the support files or of the uninstaller copy ends the run.
utilz::Result<std::string> runUpdateViaExecutor(const Run& run, const std::string& installed);

}  // namespace installer
