#pragma once
// What this machine holds, as `install` sees it: whether the product is installed, its version,
// the install type, and what `install` without flags would do. The driver, `status` and (through
// `status --json`) the Ansible role all ask here, so they cannot disagree.

#include <string>
#include <string_view>

#include "installer/run.h"

namespace installer {

// Both current programs in the bin folder: only the two together count as an installation (what
// makes `install` an update).
bool productInstalled();

// The first match decides: `forceInstall` gives a new installation; an upgrade stopped half-way
// gives an upgrade; an installed product gives an update (a repair with `repair`); a legacy data
// folder without either current database folder gives an upgrade; anything else a new
// installation.
InstallType getInstallType(const Options& options);

// The word `status --json` shows for an install type ("new", "update", "upgrade"; a repair is an
// update there).
std::string_view installTypeWord(InstallType type);

// The installed product: whether it is there and what its web/REST program says its version is.
struct Installation {
  bool installed = false;
  std::string version;       // empty when not installed or when the program cannot tell
  std::string versionError;  // why it could not tell
};
// Looks (runs the installed `ov-webrest version` when the product is installed).
Installation detectInstallation();

// What `install` without flags would do on a node, or why it would refuse.
enum class InstallAction { New, Update, Upgrade, Repair, Nothing, Downgrade };
// "new", "update", "upgrade", "repair", "nothing", "downgrade".
std::string_view installActionWord(InstallAction action);

// The action for a node of install type `type` (as getInstallType without flags tells it) with
// `found` installed, for a setup of version `setupVersion`: an upgrade (also one stopped
// half-way) stays one; nothing installed is a new installation; an unknown or older version an
// update; a version the downgrade guard refuses a downgrade; this very version nothing when the
// node is healthy, else a repair. A version the guard lets pass that is not this one (a
// pre-release of a later version, for one) is an update, as the run would do it.
InstallAction installAction(InstallType type, const Installation& found, std::string_view setupVersion, bool healthy);

}  // namespace installer
