// The new-installation sequence.

#include "installer/console.h"
#include "installer/install/product_files.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/sequences.h"
#include "installer/step.h"

namespace installer {

void postInstall() {
  Step step({.fn = "postInstall", .comment = "Executing post-installation tasks"});
}

utilz::Error doNewInstallation(const Run& run) {
  if (utilz::Error err = ensureAppFolders()) return err;
  if (utilz::Error err = installFiles(run)) return err;
  if (utilz::Error err = installVelmoDBService()) return err;
  if (utilz::Error err = startVelmoDBService()) return err;

  // Any one of the backup values missing skips the step silently.
  const bool fromBackup = run.options.fromBackup.complete();
  if (fromBackup) {
    if (utilz::Error err = initFromBackup(run.options.fromBackup)) return err;
  }

  if (utilz::Error err = installWebRestService()) return err;
  if (utilz::Error err = startWebRestService()) return err;
  postInstall();
  if (utilz::Error err = installUninstaller()) return err;
  if (utilz::Error err = checkProductRunning(coreUnits())) return err;

  newline();
  printRule(kClosingRuleWidth);
  newline();
  if (fromBackup) {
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
