// The upgrade from the legacy version-6 installation. Its progress is recorded after every step:
// a run stopped half-way (kill, Ctrl-C, power loss) is resumed by the next run, which does only
// the steps not yet done, imports no database twice and starts the workers that ran before.

#include <algorithm>
#include <array>
#include <utility>

#include "installer/console.h"
#include "installer/host/service.h"
#include "installer/install/product_files.h"
#include "installer/install/server_setup.h"
#include "installer/install/uninstaller.h"
#include "installer/progress.h"
#include "installer/sequences.h"
#include "installer/setuplog.h"
#include "installer/step.h"
#include "installer/upgrade/handover.h"
#include "installer/upgrade/harden.h"
#include "installer/upgrade/migration.h"

namespace installer {
namespace {

using utilz::Error;

void preUpdate() { Step step({.fn = "preUpdate", .comment = "Executing pre-update tasks"}); }

// The steps by their log function names, in order, and what each one does as its step line
// says it: the resumed run names the step where the earlier one stopped.
struct StepName {
  std::string_view fn, what;
};
constexpr std::array<StepName, 17> kSteps = {{
    {"preUpdate", "Executing pre-update tasks"},
    {"stopWorkerServices", "Stopping all running \"worker\" system services"},
    {"disableOldWorkerServices", "Disabling all old \"worker\" system services"},
    {"stopWebRestService", "Stopping the \"Web/REST\" system service"},
    {"exportOldVelmoDBDatabases", "Exporting old VelmoDB databases"},
    {"stopVelmoDBService", "Stopping the \"VelmoDB\" system service"},
    {"ensureAppFolders", "Ensuring necessary directories exist"},
    {"installFiles", "Installing files"},
    {"tightenProductFiles", "Restricting the permissions of the product's own files"},
    {"installVelmoDBService", "Installing the \"VelmoDB\" system service"},
    {"startVelmoDBService", "Starting the \"VelmoDB\" system service"},
    {"importOldVelmoDBDatabases", "Importing old databases into new VelmoDB Server"},
    {"postUpdate", "Running post-update tasks"},
    {"installWebRestService", "Installing the \"Web/REST\" system service"},
    {"startWebRestService", "Starting the \"Web/REST\" system service"},
    {"createAndStartNewWorkerServices", "Creating new \"worker\" system services"},
    {"installUninstaller", "Configuring uninstaller"},
}};

// Writes the record; a run that cannot remember its progress must not go on.
Error record(const UpgradeProgress& p) {
  if (Error err = writeUpgradeProgress(p)) {
    Step step({.fn = "recordUpgradeProgress", .line = "Recording the progress of the upgrade"});
    return step.failTo(err, "Failed to record the upgrade's progress", "⊙ Failed to record the upgrade's progress:");
  }
  return {};
}

// The record of an unfinished upgrade, said on the console; a fresh one otherwise.
utilz::Result<UpgradeProgress> beginOrResume() {
  auto found = readUpgradeProgress();
  if (!found) {
    Step step({.fn = "resumeUpgrade", .line = "Reading the progress of the unfinished upgrade"});
    return step.failTo(found.error(), "Failed to read the upgrade's progress",
                       "⊙ Failed to read the upgrade's progress:");
  }
  if (!*found) return UpgradeProgress{};
  UpgradeProgress p = std::move(**found);
  for (const StepName& s : kSteps) {
    if (p.has(s.fn)) continue;
    log().Inf()->Svc("installer").Fn("doUpgradeInstallation").Strs("done", p.done).Str("resumeAt", s.fn)
        .Comment("Resuming an unfinished upgrade").Write();
    println(colorText, "⊙ Resuming the upgrade from version 6 that stopped at: " + std::string(s.what));
    newline();
    break;
  }
  return p;
}

// The dumps of the legacy databases, made once and kept in the record's folder until the upgrade
// completes. Dumps that are gone are made again from the legacy data, which is still on disk,
// with the legacy database unit started again for it.
utilz::Result<ExportFolder> exportOnce(UpgradeProgress& p) {
  if (p.exportFolder.empty()) {
    auto dir = makeExportFolder();
    if (!dir) {
      Step step({.fn = "exportOldVelmoDBDatabases", .line = "Exporting old VelmoDB databases"});
      return step.failTo(dir.error(), "Failed to create export directory", "⊙ Failed to create export directory:");
    }
    p.exportFolder = *dir;
    if (Error err = record(p)) return err;
  }
  if (p.has("exportOldVelmoDBDatabases")) {
    if (auto kept = openScratchDir(p.exportFolder)) return std::move(*kept);
    std::erase(p.done, "exportOldVelmoDBDatabases");
    std::erase(p.done, "stopVelmoDBService");
    if (Error err = record(p)) return err;
  }
  if (!sysIsServiceActive(kLegacyUnitVelmod)) {
    if (Error err = startLegacyVelmoDBForExport()) return err;
  }
  auto exported = exportOldVelmoDBDatabases(p.exportFolder);
  if (!exported) return exported.error();
  p.done.emplace_back("exportOldVelmoDBDatabases");
  if (Error err = record(p)) return err;
  return exported;
}

// The database, web/REST and the worker of every migrated site whose legacy worker ran.
std::vector<std::string> unitsThatMustRun(const UpgradeProgress& p) {
  std::vector<std::string> units = coreUnits();
  for (const std::string& worker : p.oldActiveWorkers) {
    const std::string site = legacyWorkerSite(worker);
    if (!site.empty() && std::find(p.virtualSites.begin(), p.virtualSites.end(), site) != p.virtualSites.end())
      units.push_back(std::string(kUnitWorkerPrefix) + site);
  }
  return units;
}

}  // namespace

Error doUpgradeInstallation(const Run& run) {
  newline();
  auto begun = beginOrResume();
  if (!begun) return begun.error();
  UpgradeProgress& p = *begun;
  // Each step runs unless an earlier run did it; the record says so after each one.
  auto once = [&p](std::string_view fn, auto&& work) -> Error {
    if (p.has(fn)) return {};
    if (Error err = work()) return err;
    p.done.emplace_back(fn);
    return record(p);
  };
  Error err = once("preUpdate", [] { preUpdate(); return Error(); });
  if (!err) err = once("stopWorkerServices", [&]() -> Error {
    auto stopped = stopWorkerServices();
    if (!stopped) return stopped.error();
    p.oldActiveWorkers = std::move(*stopped);
    return {};
  });
  if (!err) err = once("disableOldWorkerServices", disableOldWorkerServices);
  if (!err) err = once("stopWebRestService", stopWebRestService);  // the web/REST unit goes before the export ...
  std::optional<ExportFolder> exported;
  if (!err && !p.has("importOldVelmoDBDatabases")) {  // ... which needs the legacy database unit
    if (auto e = exportOnce(p)) exported = std::move(*e);
    else err = e.error();
  }
  if (!err) err = once("stopVelmoDBService", stopVelmoDBService);
  if (!err) err = once("ensureAppFolders", ensureAppFolders);
  if (!err) err = once("installFiles", [&] { return installFiles(run); });
  if (!err) err = once("tightenProductFiles", [] { tightenProductFiles(); return Error(); });
  if (!err) err = once("installVelmoDBService", installVelmoDBService);
  if (!err) err = once("startVelmoDBService", startVelmoDBService);
  if (!err) err = once("importOldVelmoDBDatabases", [&]() -> Error {
    auto sites = importOldVelmoDBDatabases(*exported, p.imported, [&](const std::string& db) {
      p.imported.push_back(db);
      return record(p);
    });
    if (!sites) return sites.error();
    p.virtualSites = std::move(*sites);
    return {};
  });
  if (!err) err = once("postUpdate", postUpdate);  // after the imports, before the web/REST unit starts
  if (!err) err = once("installWebRestService", installWebRestService);
  if (!err) err = once("startWebRestService", startWebRestService);
  if (!err) err = once("createAndStartNewWorkerServices", [&] { return createAndStartNewWorkerServices(p.virtualSites, p.oldActiveWorkers); });
  if (!err) err = once("installUninstaller", installUninstaller);
  // Not recorded: a run that finds the product down keeps the record, and the next run checks again.
  if (!err) err = checkProductRunning(unitsThatMustRun(p));
  if (err) return err;
  exported.reset();
  if (Error forgot = forgetUpgradeProgress())
    log().Wrn()->Svc("installer").Fn("doUpgradeInstallation").Error(forgot)
        .Comment("Failed to remove the upgrade's progress record and exports").Write();

  newline();
  println(colorSuccess, "✓ Upgrade completed successfully.");
  newline();
  printRule(kClosingRuleWidth);
  return {};
}

}  // namespace installer
