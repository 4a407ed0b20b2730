#pragma once
// The hand-over of a staged set to the product's own updater (`ov-webrest apply-update`): the
// notices before it, its line protocol on stdout, and the one outcome with a message for the
// operator that the setup makes of exit code, result line and state file.

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installer/run.h"
#include "installer/step.h"
#include "installer/update/updater_state.h"
#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

// One protocol line of the updater. Fields that do not belong to the kind are empty or zero.
struct executorEvent {
  std::string kind;  // "progress" or "result"
  std::string step;
  int64_t percent = 0;
  std::string text;
  std::string phase;
  int64_t exit = 0;
  std::string message;
};

// "progress<TAB>step<TAB>percent<TAB>text" or "result<TAB>phase<TAB>exit<TAB>message": exactly
// four fields (further tabs belong to the last), the third a decimal integer; line ends at the
// end are dropped, nothing is trimmed, letter case matters. Anything else is no protocol line.
std::optional<executorEvent> parseExecutorLine(std::string_view line);

// The signals that, while the updater runs, make the setup leave it to finish by itself.
inline constexpr int kLeaveUpdaterSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The updater's run for the set `setDir`, from the installed version `installed` (empty when
// unknown) to the run's version: notices, the "Running the updater" line with the updater's
// progress, and the outcome as describeExecutorOutcome gives it. `step` is the step whose log
// entries and console lines these are. The updater runs in a session of its own, so that neither
// the end of the setup nor its terminal stops it half-way; before it starts, its run is recorded
// (PendingUpdate, with `mustRun`), and the record goes once the updater has ended by itself. A
// signal of kLeaveUpdaterSignals while it runs ends the run (the error, with no closing lines) with
// a note that the update goes on and where its outcome will be; the next run reports it
// (reportEarlierUpdate).
// What the updater's run ended with: the message for the operator, or the error whose message it
// is; the sequence shows either once more in its closing lines.
struct UpdaterOutcome {
  utilz::Result<std::string> message;
};

utilz::Result<UpdaterOutcome> runUpdateExecutor(const Step& step, const Run& run, const std::string& setDir,
                                                const std::string& installed,
                                                const std::vector<std::string>& mustRun = {});

}  // namespace installer
