/*
 * Registers, configures and starts the database and web/REST services by running the packaged
 * programs and the service helpers, and finally checks that the product is up. Each function opens
 * a Step, which carries both the log entries and the console line, and returns an Error that ends
 * the sequence. Order matters: the credential is provisioned before the database service is
 * registered, and the initialisation file is deleted only after registration and configuration.
 * That file in the data folder is the state shared with installFiles, which puts it there. The
 * final check polls the unit states first and probes web/REST only when none of the required units
 * is down.
 */
#include "installer/install/server_setup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "installer/console.h"
#include "installer/host/health.h"
#include "installer/host/programs.h"
#include "installer/host/service.h"
#include "installer/paths.h"
#include "installer/step.h"
#include "utilz/exec.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Error;

// Must name the same file that installFiles copies into the data folder.
std::string initFilePath() { return std::string(kDataDir) + "/init-ovsv.yaml"; }

// Runs a packaged program for `step`; on failure reports it with `comment` and `failedTo`.
Error runOrFail(const Step& step, const ProgramCommand& cmd, std::string_view comment, std::string_view failedTo) {
  // The program's exit code and output go into the failure entry through runFields. On success
  // nothing is reported, so the caller closes the line with step.done.
  const utilz::ExecResult res = runProgram(cmd);
  if (res.err) return step.failTo(res.err, comment, failedTo, runFields(res));
  return {};
}

// Callers fill the row by position and all members are string_views, so two swapped texts would
// still compile. Keep the member order in step with startVelmoDBService and startWebRestService.
struct StartRow {
  std::string_view fn, entryComment, line, unit, errorComment, doneComment;
};

// A unit on its way up, worth waiting for; any other state does not change by itself.
bool settling(std::string_view state) { return state == "activating" || state == "reloading"; }

// "the service ov-webrest is inactive", or for several "the services ov-webrest (inactive) and
// ov-wrk-alpha (failed) are not active".
std::string describeDown(const std::vector<UnitState>& down) {
  // Expects at least one unit; checkProductRunning calls it only when `down` is not empty.
  if (down.size() == 1) return utilz::Sprintf("the service %s is %s", down[0].name, down[0].state);
  std::string list;
  for (size_t i = 0; i < down.size(); ++i) {
    // The last item is joined with " and ", earlier ones with a comma. Three units give "a
    // (failed), b (inactive) and c (failed)": at i = 1 the separator is ", ", at i = 2, where i +
    // 1 equals the size, it is " and ".
    if (i > 0) list += i + 1 == down.size() ? " and " : ", ";
    list += utilz::Sprintf("%s (%s)", down[i].name, down[i].state);
  }
  return "the services " + list + " are not active";
}

// Shared by both start steps, which differ only in their texts and unit.
Error startService(const StartRow& r) {
  Step step({.fn = r.fn, .comment = r.entryComment, .line = r.line});
  if (Error err = sysStartService(r.unit))
    return step.failOn(err, r.errorComment, utilz::Sprintf("⊙ Unable to start service %s", r.unit),
                {"⊙ Please start it manually and try again"});
  step.done(r.doneComment);
  return {};
}

}  // namespace

// One step prints up to two lines, one for the registration and one for the configuration. A rerun
// on a registered service skips the first and still does the second.
Error installVelmoDBService() {
  Step step({.fn = "installVelmoDBService",
             .comment = "Installing VelmoDB system service",
             .line = "Installing the \"VelmoDB\" system service"});
  // A registered service is not registered again, but it is still configured: a run stopped
  // between the two leaves it registered without its certificates.
  const bool registered = sysServiceExists(kUnitVelmod);
  if (registered) {
    step.skipped("VelmoDB service already exists, skipping installation");
  } else {
    // Returns nothing to check: whatever its outcome, registration goes ahead.
    provisionDatabaseCredential();
    if (Error err = runOrFail(step, velmodSvcInstall(), "Failed to install VelmoDB service",
                              "⊙ Failed to install VelmoDB service:"))
      return err;
    step.done("VelmoDB service installed successfully");
  }

  // Reached on both branches, so a failure here can be made good by running the setup again, even
  // though the service is then already registered.
  step.line("Configuring the \"VelmoDB\" database server");
  if (Error err = runOrFail(step, velmodCrtEnsure(), "Failed to configure VelmoDB service",
                            "⊙ Failed to configure VelmoDB service:"))
    return err;
  step.done("VelmoDB service configured successfully");
  // The initialisation file of an earlier registration stays, as it always did.
  if (registered) return {};

  // The initialisation file holds account hashes: it must not outlive the registration.
  step.note("Deleting init file after VelmoDB service installation");
  // ENOENT counts as success, since what matters is that the file is gone.
  if (::unlink(initFilePath().c_str()) == 0 || errno == ENOENT) {
    step.info("Init file deleted successfully after VelmoDB service installation");
  } else {
    const Error err = utilz::sysError("remove", initFilePath(), errno);
    step.entry(loglib::SeverityError)->Error(err).Comment("Failed to delete init file after VelmoDB service installation").Write();
  }
  return {};
}

void provisionDatabaseCredential() {
  Step step({.fn = "provisionDatabaseCredential"});
  // The step has no line of its own, so this early return leaves just a log entry and the console
  // shows nothing.
  if (!utilz::FileExists(initFilePath())) {
    step.info("No initialization file present, skipping database credential provisioning");
    return;
  }
  step.line("Generating this installation's database credential");
  const utilz::ExecResult res = runProgram(webrestDbcredProvision());
  if (res.err) {
    // Reported as skipped rather than failed, with the program's output kept in the log for
    // diagnosis.
    step.skippedAfter(res.err, "Could not provision a database credential, continuing with the built-in one",
                      "⊙ This installation will use the built-in database credential; it will still work normally.",
                      runFields(res));
    return;
  }
  step.done("Database credential provisioned successfully");
}

Error startVelmoDBService() {
  return startService({"startVelmoDBService", "Starting VelmoDB system service", "Starting the \"VelmoDB\" system service",
                kUnitVelmod, "Unable to start VelmoDB service", "VelmoDB service started successfully"});
}

Error startWebRestService() {
  return startService({"startWebRestService", "Starting web/REST system service", "Starting the \"Web/REST\" system service",
                kUnitWebRest, "Unable to start web/REST service", "Web/REST service started successfully"});
}

// In the new-installation sequence this runs once the database service is started and before
// web/REST is installed, and only when all the backup values were given.
Error initFromBackup(const InitFromBakArgs& a) {
  // The password stays out of the log: only the other four values are recorded.
  Step step({.fn = "initFromBackup",
             .line = "Initializing Orvanta Server! from backup file",
             .strs = {{"bak", a.bakFile}, {"node", a.nodeName}, {"saname", a.saName}, {"saemail", a.saEmail}}});
  if (Error err = runOrFail(step, webrestInitFromBak(a), "Failed to initialize database from backup",
                            "⊙ Failed to initialize database from backup:"))
    return err;
  step.done("Database initialized from backup successfully");
  return {};
}

// The names are compared for equality with those from productUnitStates, so they must be spelled
// the same way.
std::vector<std::string> coreUnits() { return {std::string(kUnitVelmod), std::string(kUnitWebRest)}; }

Error checkProductRunning(const std::vector<std::string>& mustRun, std::chrono::milliseconds limit) {
  Step step({.fn = "checkProductRunning",
             .comment = "Checking that the product's services run and web/REST answers its health check",
             .line = "Checking that Orvanta Server! is running",
             .more = [&](loglib::LogEntry& e) -> auto& { return e.Strs("units", mustRun); }});
  // A steady clock keeps the deadline right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<UnitState> down;
  while (true) {
    auto states = productUnitStates();
    // A failed query is not retried; it ends the check at once.
    if (!states)
      return step.failTo(states.error(), "Failed to query the product's services", "⊙ Failed to check the product's services:");
    // Rebuilt on every pass, so a unit that has become active since the last poll drops out.
    down.clear();
    for (const std::string& unit : mustRun) {
      const auto it = std::find_if(states->begin(), states->end(), [&](const UnitState& u) { return u.name == unit; });
      // A unit missing from the query counts as down. "not registered" is not a settling state, so
      // by itself it causes no waiting.
      const std::string state = it == states->end() ? "not registered" : it->state;
      if (state != "active") down.push_back({unit, state});
    }
    // One settling unit is enough to go on waiting: with one unit failed and another activating,
    // the loop runs until the second settles, and the report then shows final states.
    const bool wait = std::any_of(down.begin(), down.end(), [](const UnitState& u) { return settling(u.state); });
    // The deadline is tested after the states are read, so even a limit of zero gets one full
    // look.
    if (!wait || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kServicePollInterval);
  }
  if (!down.empty()) {
    const Error err(describeDown(down));
    // The hint names just the first unit that is down, while the error text lists them all.
    const std::string hint = utilz::Sprintf("⊙ See systemctl status %s and journalctl -u %s, then run this setup again.",
                                            down[0].name, down[0].name);
    return step.failTo(err, "The product's services are not all active", "⊙ Orvanta Server! is not running:", {}, {hint});
  }
  // The health probe gets the whole limit anew, not what the unit wait left over: with the default
  // of 30 seconds the two waits can add up to about 60.
  auto took = probeWebHealth(kDataDir, limit);
  if (!took)
    return step.failTo(took.error(), "Web/REST does not answer its health check", "⊙ Orvanta Server! is not running:",
                       {}, {"⊙ See journalctl -u ov-webrest, then run this setup again."});
  step.entry(loglib::SeverityInfo)->Dur("healthAnsweredAfter", *took).Comment("Web/REST answers its health check").Write();
  step.done("Orvanta Server! is running");
  return {};
}

// Runs the install command on each call, without the sysServiceExists check that
// installVelmoDBService makes.
Error installWebRestService() {
  Step step({.fn = "installWebRestService",
             .comment = "Installing Web/REST system service",
             .line = "Installing the \"Web/REST\" system service"});
  if (Error err = runOrFail(step, webrestSvcInstall(), "Failed to install Web/REST service",
                            "⊙ Failed to install Web/REST service:"))
    return err;
  step.done("Web/REST service installed successfully");
  return {};
}

}  // namespace installer
