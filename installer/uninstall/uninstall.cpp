// The uninstallation sequence.

#include <string>
#include <vector>

#include "installer/console.h"
#include "installer/host/programs.h"
#include "installer/host/service.h"
#include "installer/install/uninstaller.h"
#include "installer/paths.h"
#include "installer/sequences.h"
#include "installer/step.h"
#include "installer/uninstall/uninstall.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {

using utilz::Error;

std::string workerSiteName(std::string_view unitName) {
  std::string_view s = unitName;
  if (s.starts_with(kUnitWorkerPrefix)) s.remove_prefix(kUnitWorkerPrefix.size());
  if (s.ends_with(".service")) s.remove_suffix(std::string_view(".service").size());
  return std::string(s);
}

void preUninstall() {
  Step step({.fn = "preUninstall", .comment = "Executing pre-uninstallation tasks"});
}

void stopAndRemoveWorkerServices() {
  Step step({.fn = "stopAndRemoveWorkerServices", .comment = "Stopping and removing all worker system services"});
  auto workers = sysGetAllWorkers(Layout::Current);
  if (!workers) {
    step.failOn(workers.error(), "Unable to get the list of all worker services",
                "⊙ Unable to get the list of all \"worker\" services", {"⊙ Please stop them manually and try again"});
  }
  if (workers->empty()) {
    step.info("No active worker services found to remove");
    return;
  }
  step.line("Removing all \"worker\" system services");
  newline();
  for (const std::string& unit : *workers) {
    if (sysIsUnitFolder(unit)) {
      // An administrator's drop-in folder: no unit to remove, and not ours to delete.
      step.entry(loglib::SeverityDebug)->Str("worker", unit).Comment("Leaving drop-in folder of worker service alone").Write();
      continue;
    }
    step.entry(loglib::SeverityDebug)->Str("worker", unit).Comment("Removing individual worker service").Write();
    const std::string site = workerSiteName(unit);
    if (site.empty()) continue;
    printDetail("Removing service: ", unit);
    const utilz::ExecResult res = runProgram(wrkSvcRemove(site));
    if (res.err) {
      step.failOn(res.err, "Unable to remove worker service", utilz::Sprintf("⊙ Unable to remove service %s", unit), {},
                  [unit](loglib::LogEntry& e) -> auto& { return e.Str("worker", unit); });
    }
    step.done();
  }
  step.info("All worker services removed successfully");
}

namespace {

struct RemoveServiceRow {
  std::string_view fn, entryComment, line, unit, errorComment, doneComment;
  ProgramCommand (*command)();
};

void removeService(const RemoveServiceRow& r) {
  Step step({.fn = r.fn, .comment = r.entryComment, .line = r.line});
  const utilz::ExecResult res = runProgram(r.command());
  if (res.err) step.failOn(res.err, r.errorComment, utilz::Sprintf("⊙ Unable to remove service %s", r.unit));
  step.done(r.doneComment);
}

}  // namespace

void stopAndRemoveWebRestService() {
  removeService({"stopAndRemoveWebRestService", "Stopping and removing web/REST system service",
                 "Removing the \"Web/REST\" system service", kUnitWebRest, "Unable to remove web/REST service",
                 "Web/REST service removed successfully", webrestSvcRemove});
}

void stopAndRemoveVelmoDBService() {
  removeService({"stopAndRemoveVelmoDBService", "Stopping and removing VelmoDB system service",
                 "Removing the \"VelmoDB\" system service", kUnitVelmod, "Unable to remove VelmoDB service",
                 "VelmoDB service removed successfully", velmodSvcRemove});
}

void removeInstallationFiles() {
  struct Row {
    std::string_view path, comment, reason;
  };
  static constexpr Row kRows[] = {
      {kBinDir, "Failed to remove binaries directory", "⊙ Failed to remove binaries directory:"},
      {kDataDir, "Failed to remove data directory", "⊙ Failed to remove data directory:"},
      {kProductRoot, "Failed to remove base directory", "⊙ Failed to remove base directory:"},
  };
  Step step({.fn = "removeInstallationFiles", .comment = "Removing installation files", .line = "Removing installation files"});
  for (const Row& r : kRows)
    if (Error err = utilz::RemoveAll(std::string(r.path))) step.failTo(err, r.comment, r.reason);
  step.done("Installation files removed successfully");
}

void doUninstall() {
  preUninstall();
  stopAndRemoveWorkerServices();
  stopAndRemoveWebRestService();
  stopAndRemoveVelmoDBService();
  removeInstallationFiles();
  removeUninstallerIfExists();
  newline();
  println(colorSuccess, "✓ Uninstallation completed successfully.");
  newline();
  printRule(kClosingRuleWidth);
}

}  // namespace installer
