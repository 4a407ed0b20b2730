#pragma once
// One run of the setup: the operator's choices from the command line, what the setup found on
// the machine and what it carries. Made once by the driver and passed by reference down every
// sequence and step that needs it; nothing below reads the command line again.

#include <string>
#include <string_view>
#include <vector>

#include "installer/host/payload.h"
#include "installer/host/programs.h"

namespace installer {

// What the setup does on this machine. The detection yields only the first four.
enum InstallType : int {
  InstallNew = 0,
  InstallUpdate = 1,
  InstallRepair = 2,
  InstallUpgrade = 3,
  InstallUninstall = 4,
};

// The display name the banner and the log show ("new installation", "update", ...); the words
// of every install type stand in one table, in installer/detect.cpp.
std::string_view installTypeName(InstallType type);

// The setup's own version, fixed at build time (only the driver's unit knows it, so a build of
// another version recompiles one file).
extern const std::string_view setupVersion;
// Where the EULA can be read on the web; scheme and host are a build setting.
extern const std::string_view eulaURL;

// The command line's settings, typed; the comment beside each member names its settings key. A
// misspelt member does not compile, where a misspelt key would read as false.
struct Options {
  bool silent = false;          // silent: no questions, the EULA accepted
  bool repair = false;          // repair
  bool forceInstall = false;    // force_install: a new installation whatever is installed
  bool allowDowngrade = false;  // allow-downgrade
  bool dryRun = false;          // dry-run: print what the run would do, change nothing
  bool json = false;            // json: with dry-run, the plan as one JSON object
  // bakfile, nodename, saname, sapass (never logged) and saemail
  InitFromBakArgs fromBackup{};
};

// How `status` shows what it found: for people, or as one JSON object (`--json`).
enum class StatusFormat { Text, Json, Prometheus };

// What every sequence of an `install` run works from.
struct Run {
  Options options;
  InstallType type = InstallNew;
  std::string_view version = setupVersion;
  PayloadView payload;
  // The units that had to run after an update that an earlier run left to the updater (see
  // reportEarlierUpdate): an update of this run keeps them among the units it checks.
  std::vector<std::string> earlierUpdateUnits{};
};

}  // namespace installer
