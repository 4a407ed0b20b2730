#include "installer/update/update.h"

#include <tuple>

#include "installer/console.h"
#include "installer/host/payload_copy.h"
#include "installer/install/uninstaller.h"
#include "installer/log_scope.h"
#include "installer/paths.h"
#include "installer/sequences.h"
#include "installer/step.h"
#include "installer/update/executor.h"
#include "installer/update/guard.h"
#include "installer/update/staging.h"

namespace installer {

UpdateOutcome runUpdateViaExecutor(const PayloadView& view, InstallType type, const std::string& installed) {
  LogScope scope({.fn = "runUpdateViaExecutor",
                  .strs = {{"from", installed}, {"to", std::string(setupVersion)}},
                  .exitTag = "-exit"});
  const updateReporter report;

  report.phase("Installing support files");
  std::ignore = installSupportFiles(view, type);  // its failures end the run inside it
  println(colorDone, "✓ DONE");

  report.phase("Staging the packaged binaries");
  auto setDir = stagePayload(view, std::string(kDataDir), setupVersion);
  if (!setDir) {
    scope.entry(loglib::SeverityError)->Error(setDir.error()).Comment("Staging the packaged binaries failed").Write();
    report.phaseFailed(setDir.error());
    return {false, setDir.error().message(), setDir.error()};
  }
  println(colorDone, "✓ DONE");

  ExecutorOutcome run = runUpdateExecutor(scope, *setDir, installed);
  if (!run.success) return {false, run.message, run.err};

  installUninstaller();
  return {true, run.message, {}};
}

void doUpdateOrRepairInstallation(const PayloadView& view, InstallType type) {
  printStepLine("Checking the installed version");
  const GuardOutcome guard = guardAgainstDowngrade();
  if (guard.err) {
    println(colorError, "✗ ERROR");
    println(colorReason, "⊙ " + guard.err.message());
    fail(guard.err);  // nothing on the machine has been changed
  }
  println(colorDone, "✓ DONE");
  if (guard.installed.empty()) {
    println(colorLabel, utilz::Sprintf("  ⋮ Installed version: older than %s", kPresumedOlderThan));
  } else {
    print(colorLabel, "  ⋮ Installed version: ");
    println(colorValue, guard.installed);
  }
  newline();

  const UpdateOutcome outcome = runUpdateViaExecutor(view, type, guard.installed);
  newline();
  if (outcome.success) {
    println(colorSuccess, "✓ " + outcome.message);
    newline();
    printRule(kClosingRuleWidth);
    return;
  }
  println(colorError, "✗ " + outcome.message);
  newline();
  printRule(kClosingRuleWidth);
  fail(outcome.err);
}

}  // namespace installer
