#include "installer/install/server_setup.h"

#include <unistd.h>

#include <cerrno>

#include "installer/console.h"
#include "installer/host/programs.h"
#include "installer/host/service.h"
#include "installer/paths.h"
#include "installer/step.h"
#include "utilz/exec.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Error;

std::string initFilePath() { return std::string(kDataDir) + "/init-ovsv.yaml"; }

// Runs a packaged program for `step`; on failure reports it with `comment` and `failedTo`.
void runOrFail(const Step& step, const ProgramCommand& cmd, std::string_view comment, std::string_view failedTo) {
  const utilz::ExecResult res = runProgram(cmd);
  if (res.err) step.failTo(res.err, comment, failedTo, runFields(res));
}

struct StartRow {
  std::string_view fn, entryComment, line, unit, errorComment, doneComment;
};

void startService(const StartRow& r) {
  Step step({.fn = r.fn, .comment = r.entryComment, .line = r.line});
  if (Error err = sysStartService(r.unit))
    step.failOn(err, r.errorComment, utilz::Sprintf("⊙ Unable to start service %s", r.unit),
                {"⊙ Please start it manually and try again"});
  step.done(r.doneComment);
}

}  // namespace

void installVelmoDBService() {
  Step step({.fn = "installVelmoDBService",
             .comment = "Installing VelmoDB system service",
             .line = "Installing the \"VelmoDB\" system service"});
  if (sysServiceExists(kUnitVelmod)) {
    step.skipped("VelmoDB service already exists, skipping installation");
    return;
  }
  provisionDatabaseCredential();
  runOrFail(step, velmodSvcInstall(), "Failed to install VelmoDB service", "⊙ Failed to install VelmoDB service:");
  step.done("VelmoDB service installed successfully");

  step.line("Configuring the \"VelmoDB\" database server");
  runOrFail(step, velmodCrtEnsure(), "Failed to configure VelmoDB service", "⊙ Failed to configure VelmoDB service:");
  step.done("VelmoDB service configured successfully");

  // The initialisation file holds account hashes: it must not outlive the registration.
  step.note("Deleting init file after VelmoDB service installation");
  if (::unlink(initFilePath().c_str()) == 0 || errno == ENOENT) {
    step.info("Init file deleted successfully after VelmoDB service installation");
  } else {
    const Error err = utilz::sysError("remove", initFilePath(), errno);
    step.entry(loglib::SeverityError)->Error(err).Comment("Failed to delete init file after VelmoDB service installation").Write();
  }
}

void provisionDatabaseCredential() {
  Step step({.fn = "provisionDatabaseCredential"});
  if (!utilz::FileExists(initFilePath())) {
    step.info("No initialization file present, skipping database credential provisioning");
    return;
  }
  step.line("Generating this installation's database credential");
  const utilz::ExecResult res = runProgram(webrestDbcredProvision());
  if (res.err) {
    step.skippedAfter(res.err, "Could not provision a database credential, continuing with the built-in one",
                      "⊙ This installation will use the built-in database credential; it will still work normally.",
                      runFields(res));
    return;
  }
  step.done("Database credential provisioned successfully");
}

void startVelmoDBService() {
  startService({"startVelmoDBService", "Starting VelmoDB system service", "Starting the \"VelmoDB\" system service",
                kUnitVelmod, "Unable to start VelmoDB service", "VelmoDB service started successfully"});
}

void startWebRestService() {
  startService({"startWebRestService", "Starting web/REST system service", "Starting the \"Web/REST\" system service",
                kUnitWebRest, "Unable to start web/REST service", "Web/REST service started successfully"});
}

void initFromBackup(const InitFromBakArgs& a) {
  // The password stays out of the log: only the other four values are recorded.
  Step step({.fn = "initFromBackup",
             .line = "Initializing Orvanta Server! from backup file",
             .strs = {{"bak", a.bakFile}, {"node", a.nodeName}, {"saname", a.saName}, {"saemail", a.saEmail}}});
  runOrFail(step, webrestInitFromBak(a),
            "Failed to initialize database from backup", "⊙ Failed to initialize database from backup:");
  step.done("Database initialized from backup successfully");
}

void installWebRestService() {
  Step step({.fn = "installWebRestService",
             .comment = "Installing Web/REST system service",
             .line = "Installing the \"Web/REST\" system service"});
  runOrFail(step, webrestSvcInstall(), "Failed to install Web/REST service", "⊙ Failed to install Web/REST service:");
  step.done("Web/REST service installed successfully");
}

}  // namespace installer
