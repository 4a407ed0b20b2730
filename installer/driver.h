#pragma once
// The setup driver: what `install` and `uninstall` run. Detects the install type, shows the
// banner, checks the setup's own integrity, asks for consent and hands over to a sequence.

#include <string_view>

#include "utilz/error.h"

#include "installer/detect.h"
#include "installer/paths.h"
#include "installer/run.h"

namespace installer {

// `install`: starts the log, detects the type, shows the banner, verifies the setup, asks for
// EULA consent on a new installation (unless silent) and runs the type's sequence; with
// `dryRun`, printPlan instead. Returns the
// process's exit code: 0 when the sequence finished or the user declined; 1 after a failed step
// (its failure reported, the closing line naming the log printed) or a logger that cannot start.
int DoInstall(const Options& options);
// `install --dry-run`: the install type and the steps the run would enter, in order, from the
// sequence's own table ("» Install type: <name>", then "  » <line> (<fn>)" per step), or with
// `json` one object {"installType", "steps": [{"fn", "line"}]}. Reads only: no log, no lock,
// nothing changed. Returns 0, or 1 when the plan cannot be read ("Error: <why>" on standard error).
int printPlan(const Options& options);
// `uninstall`: starts the log, shows the banner, verifies the setup, asks for confirmation
// (unless silent) and runs the uninstallation; the exit code as DoInstall's. A logger that
// cannot start ends it early, with a message, as a normal return (0).
int DoUninstall(const Options& options);

// The block-letter banner, the version line and the install-type line, then an empty line.
void printBanner(InstallType type);
// The EULA notice shown before the consent question of a new installation.
void printEULA();
// Takes the exclusive lock of one run at a time (kRunLockPath, a file of mode 0600 that only
// root can create or open), held until the process ends, however it ends, and writes this
// process's id into it. Fails at once when another run holds it, naming that run's process id
// ("another run of the setup (process N) holds the lock ...", without "(process N)" while the
// holder has not written it yet), and for anything at the name but a regular file of root.
utilz::Error lockRun();
// Fails (the reason on the console and in the log) unless the process runs as root and holds the
// run lock; called before anything on the machine is changed.
utilz::Error requireRootAndLock(std::string_view fn);

// The step that checks the running executable against its signature.
utilz::Error verifySelfIntegrity();

}  // namespace installer
