// The new-installation sequence.

#include <array>
#include <ctime>

#include "installer/console.h"
#include "installer/install/product_files.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/progress.h"
#include "installer/sequences.h"
#include "installer/setuplog.h"
#include "installer/step.h"

namespace installer {

namespace {

void postInstall() {
  Step step({.fn = "postInstall", .comment = "Executing post-installation tasks"});
}

// Any one of the backup values missing skips the step silently.
bool fromBackup(const Options& o) { return o.fromBackup.complete(); }

constexpr std::array<SequenceStep<const Run>, 10> kNewInstallation = {{
    {"ensureAppFolders", "Ensuring necessary directories exist", [](const Run&) { return ensureAppFolders(); }},
    {"installFiles", "Installing files", [](const Run& r) { return installFiles(r); }},
    {"installVelmoDBService", "Installing the \"VelmoDB\" system service",
     [](const Run&) { return installVelmoDBService(); }},
    {"startVelmoDBService", "Starting the \"VelmoDB\" system service", [](const Run&) { return startVelmoDBService(); }},
    {"initFromBackup", "Initializing Orvanta Server! from backup file",
     [](const Run& r) { return initFromBackup(r.options.fromBackup); }, fromBackup},
    {"installWebRestService", "Installing the \"Web/REST\" system service",
     [](const Run&) { return installWebRestService(); }},
    {"startWebRestService", "Starting the \"Web/REST\" system service", [](const Run&) { return startWebRestService(); }},
    {"postInstall", "Executing post-installation tasks", [](const Run&) { postInstall(); return utilz::Error(); }},
    {"installUninstaller", "Configuring uninstaller", [](const Run&) { return installUninstaller(); }},
    // The receipt first: a run stopped before the check goes through every step again anyway.
    {"checkProductRunning", "Checking that Orvanta Server! is running",
     [](const Run& r) {
       if (utilz::Error err = recordInstallation(r)) return err;
       return checkProductRunning(coreUnits());
     }},
}};

// Remembered before the first step: a run stopped anywhere before the last leaves half a product,
// which the next run must finish as a new installation.
utilz::Error rememberNewInstallation(const Run& run) {
  const NewInstallation begun{.version = std::string(run.version), .startedAt = static_cast<int64_t>(::time(nullptr))};
  if (utilz::Error err = writeNewInstallation(begun)) {
    Step step({.fn = "recordNewInstallation", .line = "Recording the new installation"});
    return step.failTo(err, "Failed to record the new installation", "⊙ Failed to record the new installation:");
  }
  return {};
}

}  // namespace

std::vector<PlannedStep> planNewInstallation(const Options& options) { return planOf(kNewInstallation, options); }

utilz::Error doNewInstallation(const Run& run) {
  if (utilz::Error err = forgetInstalledFiles()) return err;
  if (utilz::Error err = rememberNewInstallation(run)) return err;
  // Forgotten only after the last step: a run that finds the product down keeps the record, and
  // the next run goes through every step again.
  if (utilz::Error err = runSteps(kNewInstallation, run, run.options)) return err;
  if (utilz::Error err = forgetNewInstallation())
    log().Wrn()->Svc("installer").Fn("doNewInstallation").Error(err)
        .Comment("Failed to remove the record of the new installation").Write();

  newline();
  printRule(kClosingRuleWidth);
  newline();
  if (fromBackup(run.options)) {
    println(colorSuccess, "✓ Installation completed successfully.");
    println(colorText, "⊙ You can now access the SuperAdmin UI on this machine/VM at:");
    println(colorValue, "  https://127.0.0.1:6443/superadmin");
    println(colorLabel, "  (or externally, on the same port, using the hostname or IP address of this machine/VM)");
  } else {
    println(colorSuccess, "✓ Setup will now continue in your browser:");
    println(colorValue, "  https://127.0.0.1:6443/init/setup");
    newline();
  }
  newline();
  printRule(kClosingRuleWidth);
  return {};
}

}  // namespace installer
