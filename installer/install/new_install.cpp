// The new-installation sequence.

#include "installer/console.h"
#include "installer/host/payload_copy.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/sequences.h"
#include "installer/settings.h"
#include "installer/step.h"

namespace installer {

void postInstall() {
  Step step({.fn = "postInstall", .comment = "Executing post-installation tasks"});
}

void doNewInstallation(const PayloadView& view, InstallType type) {
  ensureAppFolders();
  std::ignore = installFiles(view, type);  // a failed copy is reported there and ends the run
  installVelmoDBService();
  startVelmoDBService();

  const std::string bak = GetString("bakfile"), node = GetString("nodename"), saName = GetString("saname"),
                    saPass = GetString("sapass"), saEmail = GetString("saemail");
  // The backup values only make sense together; any one missing skips the step silently.
  const bool fromBackup = !bak.empty() && !node.empty() && !saName.empty() && !saPass.empty() && !saEmail.empty();
  if (fromBackup) initFromBackup(bak, node, saName, saPass, saEmail);

  installWebRestService();
  startWebRestService();
  postInstall();
  installUninstaller();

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
}

}  // namespace installer
