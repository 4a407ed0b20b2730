#include "installer/update/update.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <thread>

#include "installer/console.h"
#include "installer/host/health.h"
#include "installer/host/service.h"
#include "installer/install/product_files.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/paths.h"
#include "installer/progress.h"
#include "installer/sequences.h"
#include "installer/setuplog.h"
#include "installer/step.h"
#include "installer/update/executor.h"
#include "installer/update/guard.h"
#include "installer/update/staging.h"
#include "utilz/format.h"
#include "utilz/text.h"

namespace installer {
namespace {

// The units that must run once the update is over: the database, web/REST, the units active now
// and those that an interrupted earlier update had to keep running. `downNow` gets those of them
// that are not active now (after a reboot, or stopped by hand): the updater restarts only what ran
// before it, so starting these is the setup's part.
std::vector<std::string> unitsThatMustRun(const Run& run, std::vector<std::string>& downNow) {
  std::vector<std::string> units = coreUnits();
  auto add = [&units](const std::string& u) {
    if (std::find(units.begin(), units.end(), u) == units.end()) units.push_back(u);
  };
  std::vector<std::string> active;
  if (auto states = productUnitStates()) {
    for (const UnitState& u : *states)
      if (u.state == "active") active.push_back(u.name);
  } else {
    log().Wrn()->Svc("installer").Fn("doUpdateOrRepairInstallation").Error(states.error())
        .Comment("Failed to list the active services before the update").Write();
    return units;  // nothing is known to be down: the check judges the outcome
  }
  for (const std::string& u : active) add(u);
  for (const std::string& u : run.earlierUpdateUnits) add(u);
  for (const std::string& u : units)
    if (std::find(active.begin(), active.end(), u) == active.end()) downNow.push_back(u);
  return units;
}

// Whether the state file was written at or after `since` (seconds since the epoch).
bool writtenSince(const std::string& path, int64_t since) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= since;
}

}  // namespace

utilz::Result<UpdaterOutcome> runUpdateViaExecutor(const Run& run, const std::string& installed,
                                                   const std::vector<std::string>& mustRun) {
  Step step({.fn = "runUpdateViaExecutor",
             .strs = {{"from", installed}, {"to", std::string(run.version)}},
             .exitTag = "-exit"});

  step.line("Installing support files");
  if (utilz::Error err = installSupportFiles(run)) return err;
  step.done();

  step.line("Staging the packaged binaries");
  auto setDir = stagePayload(run.payload, std::string(kDataDir), run.version);
  if (!setDir) {
    return UpdaterOutcome{step.failed(setDir.error(), "Staging the packaged binaries failed")};
  }
  step.done();

  auto outcome = runUpdateExecutor(step, run, *setDir, installed, mustRun);
  if (outcome && outcome->message) {
    if (utilz::Error err = installUninstaller()) return err;
  }
  return outcome;
}

utilz::Result<std::vector<std::string>> reportEarlierUpdate(std::chrono::milliseconds wait) {
  auto pending = readPendingUpdate();
  if (pending && !*pending) return std::vector<std::string>{};
  Step step({.fn = "reportEarlierUpdate",
             .comment = "Reporting the outcome of an update that an earlier run left to the updater",
             .line = "Checking the outcome of an earlier update"});
  if (!pending)
    return step.failTo(pending.error(), "Failed to read the record of the updater's run",
                       "⊙ Failed to read the record of the updater's run:");
  const PendingUpdate& earlier = **pending;

  // Its updater may still be at work: its lock tells, and its state file only counts once it let go.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  if (updaterRunning(kDataDir)) {
    step.note("Waiting for the updater of an earlier run to finish");
    while (updaterRunning(kDataDir)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        const utilz::Error err = utilz::Errorf(
            "the updater that an earlier run started is still running after %d minutes; wait for it to finish, then "
            "run this setup again",
            std::chrono::duration_cast<std::chrono::minutes>(wait).count());
        return step.failTo(err, "The updater of an earlier run is still running", "⊙ Cannot continue:");
      }
      std::this_thread::sleep_for(kServicePollInterval);
    }
  }

  const std::string statePath = executorStatePath(kDataDir);
  const bool written = writtenSince(statePath, earlier.startedAt);
  const executorState state = written ? readExecutorState(kDataDir) : executorState{};
  std::string outcome;
  if (!written) {
    outcome = "The updater left no outcome; it may not have started.";
  } else if (state.InProgress) {
    outcome = utilz::Sprintf(
        "The updater stopped during its %s phase, before its end. The updater finishes that update or rolls it back "
        "when it runs again.",
        state.Phase.empty() ? "first" : state.Phase);
  } else {
    auto described = describeExecutorOutcome(static_cast<int>(state.ExitCode), state, earlier.toVersion);
    outcome = described ? *described : described.error().message();
  }
  step.entry(loglib::SeverityInfo)
      ->Str("toVersion", earlier.toVersion)
      .Str("phase", state.Phase)
      .Num("exit", state.ExitCode)
      .Bool("inProgress", state.InProgress)
      .Comment("Earlier update: %s", outcome)
      .Write();
  step.done();
  step.notice(utilz::Sprintf("An earlier run of this setup was stopped while the updater ran the update to %s. %s",
                             earlier.toVersion, utilz::EscapeControls(outcome)));
  for (const std::string& w : state.Warnings) step.notice("Warning: " + utilz::EscapeControls(w));
  newline();
  if (utilz::Error err = forgetPendingUpdate())
    step.entry(loglib::SeverityWarn)->Error(err).Comment("Failed to remove the record of the updater's run").Write();
  return earlier.mustRun;
}

namespace {

// What the update carries from step to step.
struct Update {
  const Run& run;
  std::string installed{};           // the installed version; empty when unknown
  std::vector<std::string> mustRun{};  // the units that must run once it is over
  std::vector<std::string> downBefore{};  // those of them that were down before the updater ran
  std::string message{};             // the updater's message for the operator
};

// A unit that must run and was down before the updater ran (a reboot, a stop by hand) is started
// here, since the updater restarts only what ran before it. After an update that a stopped run
// left to its updater, that updater may have been stopped too (a power loss) and the recovery of
// the next one may leave any unit down that must run: all of them are started. Otherwise a unit
// that ran before and is down after the updater said done is the updater's fault, and the check
// names it.
void startUnitsThatAreDown(const std::vector<std::string>& units) {
  for (const std::string& unit : units) {
    if (sysIsServiceActive(unit)) continue;
    if (utilz::Error err = sysStartService(unit))
      log().Wrn()->Svc("installer").Fn("checkProductRunning").Str("unit", unit).Error(err)
          .Comment("Failed to start a service that must run").Write();
    else
      log().Inf()->Svc("installer").Fn("checkProductRunning").Str("unit", unit)
          .Comment("Started a service that must run").Write();
  }
}

// The updater's failure once more, in the sequence's closing lines.
utilz::Error closeFailed(const utilz::Error& err) {
  newline();
  println(colorError, "✗", err);
  newline();
  printRule(kClosingRuleWidth);
  return err;
}

constexpr std::array<SequenceStep<Update>, 3> kUpdate = {{
    {"guardAgainstDowngrade", "Checking the installed version",
     [](Update& u) {
       const GuardOutcome guard = guardAgainstDowngrade(u.run);
       if (guard.err) return guard.err;  // nothing on the machine has been changed
       u.installed = guard.installed;
       newline();
       return utilz::Error();
     }},
    {"runUpdateViaExecutor", "Running the updater",
     [](Update& u) {
       // From here on the programs and files change: the receipt of the earlier run no longer holds.
       if (utilz::Error err = forgetInstalledFiles()) return err;
       u.mustRun = unitsThatMustRun(u.run, u.downBefore);
       const auto ran = runUpdateViaExecutor(u.run, u.installed, u.mustRun);
       if (!ran) return ran.error();
       if (!ran->message) return closeFailed(ran->message.error());
       u.message = *ran->message;
       return utilz::Error();
     }},
    {"checkProductRunning", "Checking that Orvanta Server! is running",
     [](Update& u) {
       // What the updater really put in place, which must be the staged set.
       if (utilz::Error err = recordInstallation(u.run)) return err;
       startUnitsThatAreDown(u.run.earlierUpdateUnits.empty() ? u.downBefore : u.mustRun);
       return checkProductRunning(u.mustRun);
     }},
}};

}  // namespace

std::vector<PlannedStep> planUpdateOrRepairInstallation(const Options& options) { return planOf(kUpdate, options); }

utilz::Error doUpdateOrRepairInstallation(const Run& run) {
  Update update{.run = run};
  if (utilz::Error err = runSteps(kUpdate, update, run.options)) return err;
  newline();
  println(colorSuccess, "✓ " + update.message);
  newline();
  printRule(kClosingRuleWidth);
  return {};
}

}  // namespace installer
