#pragma once
// The setup's copy of itself in /usr/local/bin, which serves as the uninstaller.

#include "utilz/error.h"

namespace installer {

// Copies the running executable and its signature file to /usr/local/bin/ov-setup(.sig).
utilz::Error installUninstaller();
// Deletes the uninstaller copy; a failure is reported and tolerated.
void removeUninstallerIfExists();

}  // namespace installer
