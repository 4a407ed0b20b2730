// The upgrade from the legacy version-6 installation.

#include "installer/console.h"
#include "installer/install/product_files.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/sequences.h"
#include "installer/step.h"
#include "installer/upgrade/handover.h"
#include "installer/upgrade/harden.h"
#include "installer/upgrade/migration.h"

namespace installer {
namespace {

void preUpdate() { Step step({.fn = "preUpdate", .comment = "Executing pre-update tasks"}); }

}  // namespace

void doUpgradeInstallation(const Run& run) {
  newline();
  preUpdate();
  const std::vector<std::string> oldActiveWorkers = stopWorkerServices();
  disableOldWorkerServices();
  stopWebRestService();         // the web/REST unit goes before the export ...
  const ExportFolder exported = exportOldVelmoDBDatabases();  // ... which needs the legacy database unit running
  stopVelmoDBService();
  ensureAppFolders();
  installFiles(run);
  tightenProductFiles();
  installVelmoDBService();
  startVelmoDBService();
  const std::vector<std::string> virtualSites = importOldVelmoDBDatabases(exported);
  postUpdate();  // after the imports, before the web/REST unit starts
  installWebRestService();
  startWebRestService();
  createAndStartNewWorkerServices(virtualSites, oldActiveWorkers);
  installUninstaller();

  newline();
  println(colorSuccess, "✓ Upgrade completed successfully.");
  newline();
  printRule(kClosingRuleWidth);
}

}  // namespace installer
