#pragma once
// The setup's copy of itself in /usr/local/bin, which serves as the uninstaller.

namespace installer {

// Copies the running executable and its signature file to /usr/local/bin/ov-setup(.sig).
void installUninstaller();
// Deletes the uninstaller copy; a failure is reported and tolerated.
void removeUninstallerIfExists();

}  // namespace installer
