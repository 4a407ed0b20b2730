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

// Writes the record; a run that cannot remember its progress must not go on.
Error record(const UpgradeProgress& p) {
  if (Error err = writeUpgradeProgress(p)) {
    Step step({.fn = "recordUpgradeProgress", .line = "Recording the progress of the upgrade"});
    return step.failTo(err, "Failed to record the upgrade's progress", "⊙ Failed to record the upgrade's progress:");
  }
  return {};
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

// What the upgrade carries from step to step.
struct Upgrade {
  const Run& run;
  UpgradeProgress p;
  std::optional<ExportFolder> exported{};  // the dumps, from the export up to the import
};

// How a step of the upgrade is remembered in its progress record.
enum class Recorded {
  Once,    // done once: skipped when the record names it, named in the record when done
  Itself,  // the export: records itself, and is needed again by an import still to come
  Never,   // the closing check: a run that finds the product down keeps the record
};

struct UpgradeStep {
  SequenceStep<Upgrade> step;
  Recorded recorded = Recorded::Once;
};

// The upgrade, in order; the resumed run names the step where the earlier one stopped by its line.
const std::array<UpgradeStep, 18> kUpgrade = {{
    {{"preUpdate", "Executing pre-update tasks", [](Upgrade&) { preUpdate(); return Error(); }}},
    {{"stopWorkerServices", "Stopping all running \"worker\" system services",
      [](Upgrade& u) -> Error {
        // Remembered before any is stopped, added to those an earlier run stopped.
        auto stopped = stopWorkerServices([&u](const std::vector<std::string>& active) {
          for (const std::string& w : active)
            if (std::find(u.p.oldActiveWorkers.begin(), u.p.oldActiveWorkers.end(), w) == u.p.oldActiveWorkers.end())
              u.p.oldActiveWorkers.push_back(w);
          return record(u.p);
        });
        return stopped ? Error() : stopped.error();
      }}},
    {{"disableOldWorkerServices", "Disabling all old \"worker\" system services",
      [](Upgrade&) { return disableOldWorkerServices(); }}},
    // The web/REST unit goes before the export, which needs the legacy database unit.
    {{"stopWebRestService", "Stopping the \"Web/REST\" system service", [](Upgrade&) { return stopWebRestService(); }}},
    {{"exportOldVelmoDBDatabases", "Exporting old VelmoDB databases",
      [](Upgrade& u) -> Error {
        if (u.p.has("importOldVelmoDBDatabases")) return {};
        auto exported = exportOnce(u.p);
        if (!exported) return exported.error();
        u.exported = std::move(*exported);
        return {};
      }},
     Recorded::Itself},
    {{"stopVelmoDBService", "Stopping the \"VelmoDB\" system service", [](Upgrade&) { return stopVelmoDBService(); }}},
    {{"ensureAppFolders", "Ensuring necessary directories exist", [](Upgrade&) { return ensureAppFolders(); }}},
    {{"installFiles", "Installing files", [](Upgrade& u) { return installFiles(u.run); }}},
    {{"tightenProductFiles", "Restricting the permissions of the product's own files",
      [](Upgrade&) { tightenProductFiles(); return Error(); }}},
    {{"installVelmoDBService", "Installing the \"VelmoDB\" system service",
      [](Upgrade&) { return installVelmoDBService(); }}},
    {{"startVelmoDBService", "Starting the \"VelmoDB\" system service", [](Upgrade&) { return startVelmoDBService(); }}},
    {{"importOldVelmoDBDatabases", "Importing old databases into new VelmoDB Server",
      [](Upgrade& u) -> Error {
        UpgradeProgress& p = u.p;
        auto sites = importOldVelmoDBDatabases(*u.exported, p.imported, [&p](const std::string& db) {
          p.imported.push_back(db);
          return record(p);
        });
        if (!sites) return sites.error();
        p.virtualSites = std::move(*sites);
        return {};
      }}},
    // After the imports, before the web/REST unit starts.
    {{"postUpdate", "Running post-update tasks", [](Upgrade&) { return postUpdate(); }}},
    {{"installWebRestService", "Installing the \"Web/REST\" system service",
      [](Upgrade&) { return installWebRestService(); }}},
    {{"startWebRestService", "Starting the \"Web/REST\" system service", [](Upgrade&) { return startWebRestService(); }}},
    {{"createAndStartNewWorkerServices", "Creating new \"worker\" system services",
      [](Upgrade& u) { return createAndStartNewWorkerServices(u.p.virtualSites, u.p.oldActiveWorkers); }}},
    {{"installUninstaller", "Configuring uninstaller", [](Upgrade&) { return installUninstaller(); }}},
    // With the receipt, which every run writes again: each run forgets it before its first step.
    {{"checkProductRunning", "Checking that Orvanta Server! is running",
      [](Upgrade& u) {
        if (Error err = recordInstallation(u.run)) return err;
        return checkProductRunning(unitsThatMustRun(u.p));
      }},
     Recorded::Never},
}};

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
  for (const auto& s : kUpgrade) {
    if (s.recorded == Recorded::Never || p.has(s.step.fn)) continue;
    log().Inf()->Svc("installer").Fn("doUpgradeInstallation").Strs("done", p.done).Str("resumeAt", s.step.fn)
        .Comment("Resuming an unfinished upgrade").Write();
    println(colorText, "⊙ Resuming the upgrade from version 6 that stopped at: " + std::string(s.step.line));
    newline();
    break;
  }
  return p;
}

}  // namespace

utilz::Result<std::vector<PlannedStep>> planUpgradeInstallation(const Options&) {
  auto found = readUpgradeProgress();
  if (!found) return found.error();
  std::vector<PlannedStep> plan;
  for (const auto& s : kUpgrade) {
    // A resumed run dumps the databases again only when the dumps are gone; the plan counts on them.
    if (*found && s.recorded != Recorded::Never && (**found).has(s.step.fn)) continue;
    if (*found && s.recorded == Recorded::Itself && (**found).has("importOldVelmoDBDatabases")) continue;
    plan.push_back({s.step.fn, s.step.line});
  }
  return plan;
}

Error doUpgradeInstallation(const Run& run) {
  newline();
  auto begun = beginOrResume();
  if (!begun) return begun.error();
  if (Error err = forgetInstalledFiles()) return err;
  Upgrade u{.run = run, .p = std::move(*begun)};
  // Each step runs unless an earlier run did it; the record says so after each one.
  for (const auto& s : kUpgrade) {
    if (s.recorded == Recorded::Once && u.p.has(s.step.fn)) continue;
    if (Error err = s.step.run(u)) return err;
    if (s.recorded != Recorded::Once) continue;
    u.p.done.emplace_back(s.step.fn);
    if (Error err = record(u.p)) return err;
  }
  u.exported.reset();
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
