#include "installer/update/update.h"

#include <algorithm>

#include "installer/console.h"
#include "installer/host/health.h"
#include "installer/install/product_files.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/paths.h"
#include "installer/sequences.h"
#include "installer/setuplog.h"
#include "installer/step.h"
#include "installer/update/executor.h"
#include "installer/update/guard.h"
#include "installer/update/staging.h"

namespace installer {
namespace {

// The units that must run once the update is over: the database, web/REST and the units active
// now.
std::vector<std::string> unitsThatMustRun() {
  std::vector<std::string> units = coreUnits();
  if (auto states = productUnitStates()) {
    for (const UnitState& u : *states)
      if (u.state == "active" && std::find(units.begin(), units.end(), u.name) == units.end()) units.push_back(u.name);
  } else {
    log().Wrn()->Svc("installer").Fn("doUpdateOrRepairInstallation").Error(states.error())
        .Comment("Failed to list the active services before the update").Write();
  }
  return units;
}

}  // namespace

utilz::Result<std::string> runUpdateViaExecutor(const Run& run, const std::string& installed) {
  Step step({.fn = "runUpdateViaExecutor",
             .strs = {{"from", installed}, {"to", std::string(run.version)}},
             .exitTag = "-exit"});

  step.line("Installing support files");
  installSupportFiles(run);  // its failures end the run inside it
  step.done();

  step.line("Staging the packaged binaries");
  auto setDir = stagePayload(run.payload, std::string(kDataDir), run.version);
  if (!setDir) {
    step.failed(setDir.error(), "Staging the packaged binaries failed");
    return setDir.error();
  }
  step.done();

  auto outcome = runUpdateExecutor(step, run, *setDir, installed);
  if (outcome) installUninstaller();
  return outcome;
}

void doUpdateOrRepairInstallation(const Run& run) {
  const GuardOutcome guard = guardAgainstDowngrade(run);
  if (guard.err) fail(guard.err);  // nothing on the machine has been changed
  newline();

  const std::vector<std::string> mustRun = unitsThatMustRun();
  const auto outcome = runUpdateViaExecutor(run, guard.installed);
  if (outcome) {
    checkProductRunning(mustRun);
    newline();
    println(colorSuccess, "✓ " + *outcome);
    newline();
    printRule(kClosingRuleWidth);
    return;
  }
  newline();
  println(colorError, "✗", outcome.error());
  newline();
  printRule(kClosingRuleWidth);
  fail(outcome.error());
}

}  // namespace installer
