#pragma once
// The update and repair sequence: version check, support files, staging, the product's updater,
// the uninstaller copy, the check that the product runs; and the report of an update that an
// earlier run left to its updater.

#include <chrono>
#include <string>
#include <vector>

#include "installer/run.h"
#include "installer/update/executor.h"
#include "utilz/result.h"

namespace installer {

// Support files (the configuration kept on an update, replaced on a repair), staging and the
// updater's run from the installed version `installed` (empty when unknown); on success the
// uninstaller copy. `mustRun` are the units that must run once the update is over (kept in the
// record of the updater's run). Returns the updater's outcome (the message for the operator, or
// an error whose message it is; a failed staging is one too); a failure of the support files or of
// the uninstaller copy, or a stop while the updater runs, ends the run (the error).
utilz::Result<UpdaterOutcome> runUpdateViaExecutor(const Run& run, const std::string& installed,
                                                   const std::vector<std::string>& mustRun = {});

// How long a run waits for the updater that an earlier run left running.
inline constexpr std::chrono::minutes kEarlierUpdaterWait{30};

// When an earlier run started the updater and did not see its end (the record of the updater's
// run is there), this is the first step of the next run: it waits, up to `wait`, while that
// updater still holds its lock, says on the console and in the log how that update ended (or
// where it stopped), and removes the record. Returns the units that had to run once that update
// was over, for this run's own check. Without a record it prints nothing and returns none. An
// unreadable record, or an updater still running after `wait`, ends the run (the error) and keeps
// the record.
utilz::Result<std::vector<std::string>> reportEarlierUpdate(std::chrono::milliseconds wait = kEarlierUpdaterWait);

}  // namespace installer
