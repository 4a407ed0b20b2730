// The uninstallation sequence.

#include <sys/stat.h>

#include <array>
#include <string>
#include <vector>

#include "installer/console.h"
#include "installer/each_worker.h"
#include "installer/host/programs.h"
#include "installer/host/service.h"
#include "installer/install/uninstaller.h"
#include "installer/paths.h"
#include "installer/sequences.h"
#include "installer/setuplog.h"
#include "installer/step.h"
#include "installer/uninstall/uninstall.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {

using utilz::Error;

// The prefix goes before the suffix, so "ov-wrk-a.service" becomes "a" and "ov-wrk-.service"
// becomes "", which the worker removal below skips. A name with neither part comes back unchanged.
std::string workerSiteName(std::string_view unitName) {
  std::string_view s = unitName;
  if (s.starts_with(kUnitWorkerPrefix)) s.remove_prefix(kUnitWorkerPrefix.size());
  if (s.ends_with(".service")) s.remove_suffix(std::string_view(".service").size());
  return std::string(s);
}

// Opening the step is all that happens here, so there is no error to return; the sequence table
// wraps the call in a lambda that gives an empty Error.
void preUninstall() {
  Step step({.fn = "preUninstall", .comment = "Executing pre-uninstallation tasks"});
}

namespace {

// True when `path` names anything, a dangling link included.
bool present(std::string_view path) {
  struct stat st {};
  // Every lstat failure reads as absent, whatever the errno, so a path that cannot be examined
  // counts as gone.
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

// Whether the unit file of `unit` ("ov-webrest" or "ov-wrk-a.service") is still there.
bool unitFilePresent(std::string_view unit) {
  std::string path = std::string(kUnitDir) + "/" + std::string(unit);
  // Both forms of a name arrive here: "ov-webrest" turns into "ov-webrest.service", while
  // "ov-wrk-a.service" stays as it is.
  if (!path.ends_with(".service")) path += ".service";
  return present(path);
}

// Removes `unit` with its program's own `svc remove`; a unit whose program is gone (a stopped
// uninstallation removed the programs first) is removed through systemd itself.
Error removeThroughProgram(std::string_view unit, const ProgramCommand& cmd) {
  if (!utilz::FileExists(cmd.exe)) return sysRemoveUnit(unit);
  // The program's error is held back until the unit file has been looked at: a failure with the
  // file gone returns success, a failure with the file still there returns that error.
  Error err = runProgram(cmd).err;
  // A removal that a stopped run left running may have finished the job meanwhile: the outcome
  // counts, not which of the two got there first.
  if (err && !unitFilePresent(unit)) return {};
  return err;
}

// Anything of the product on this machine: its folders, its units or the uninstaller copy.
bool anythingInstalled() {
  // A worker list that cannot be read counts as something installed: the sequence then runs and
  // its worker step reports the error, instead of the user being told that there is nothing to
  // remove. `!workers` has to stand before `workers->empty()`, which needs a value.
  auto workers = sysGetAllWorkers(Layout::Current);
  return present(kProductRoot) || sysServiceExists(kUnitWebRest) || sysServiceExists(kUnitVelmod) || !workers ||
         !workers->empty() || present(kUninstallerPath) || present(kUninstallerSigPath);
}

}  // namespace

Error stopAndRemoveWorkerServices() {
  Step step({.fn = "stopAndRemoveWorkerServices", .comment = "Stopping and removing all worker system services"});
  auto workers = sysGetAllWorkers(Layout::Current);
  if (!workers) {
    return step.failOn(workers.error(), "Unable to get the list of all worker services",
                       "⊙ Unable to get the list of all \"worker\" services",
                       {"⊙ Please stop them manually and try again"});
  }
  if (workers->empty()) {
    step.info("No active worker services found to remove");
    return {};
  }
  step.line("Removing all \"worker\" system services");
  newline();
  // Two names are in play for a unit: the full unit name serves the systemd fallback and the file
  // check, the bare site goes to the program's own command ("ov-wrk-a.service" and "a"). A unit
  // with an empty site is skipped, since the command would have no site to work on.
  if (Error err = eachWorker(step, *workers,
                             {.debugComment = "Removing individual worker service",
                              .failComment = "Unable to remove worker service",
                              .unableTo = "⊙ Unable to remove service %s",
                              .detail = [](const std::string& u) { printDetail("Removing service: ", u); },
                              .act = [](const std::string& u) { return removeThroughProgram(u, wrkSvcRemove(workerSiteName(u))); },
                              .leaveFolders = true,
                              .skip = [](const std::string& u) { return workerSiteName(u).empty(); }}))
    return err;
  step.info("All worker services removed successfully");
  return {};
}

namespace {

// What differs between the two fixed services. Rows are filled by position and seven fields share
// one type, so two swapped texts still compile: keep the initialisers in the order of the fields.
struct RemoveServiceRow {
  std::string_view fn, entryComment, line, unit, errorComment, doneComment, absentComment;
  ProgramCommand (*command)();
};

Error removeService(const RemoveServiceRow& r) {
  Step step({.fn = r.fn, .comment = r.entryComment, .line = r.line});
  const ProgramCommand cmd = r.command();
  // Skipped only when program and service are both gone. Either one left over still needs work: a
  // service without its program is removed through systemd, and a program without its service is
  // run, its failure forgiven when no unit file exists.
  if (!utilz::FileExists(cmd.exe) && !sysServiceExists(r.unit)) {
    step.skipped("%s", r.absentComment);
    return {};
  }
  if (Error err = removeThroughProgram(r.unit, cmd))
    return step.failOn(err, r.errorComment, utilz::Sprintf("⊙ Unable to remove service %s", r.unit));
  step.done(r.doneComment);
  return {};
}

}  // namespace

Error stopAndRemoveWebRestService() {
  return removeService({"stopAndRemoveWebRestService", "Stopping and removing web/REST system service",
                 "Removing the \"Web/REST\" system service", kUnitWebRest, "Unable to remove web/REST service",
                 "Web/REST service removed successfully", "Web/REST service not installed, nothing to remove", webrestSvcRemove});
}

Error stopAndRemoveVelmoDBService() {
  return removeService({"stopAndRemoveVelmoDBService", "Stopping and removing VelmoDB system service",
                 "Removing the \"VelmoDB\" system service", kUnitVelmod, "Unable to remove VelmoDB service",
                 "VelmoDB service removed successfully", "VelmoDB service not installed, nothing to remove", velmodSvcRemove});
}

Error removeInstallationFiles() {
  struct Row {
    std::string_view path, comment, reason;
  };
  // Handled from top to bottom; the first failure returns with the texts of its own row and leaves
  // the later folders untouched. The data folder is in the list, so what the product stored there
  // is deleted too.
  static constexpr Row kRows[] = {
      {kBinDir, "Failed to remove binaries directory", "⊙ Failed to remove binaries directory:"},
      {kDataDir, "Failed to remove data directory", "⊙ Failed to remove data directory:"},
      {kProductRoot, "Failed to remove base directory", "⊙ Failed to remove base directory:"},
  };
  Step step({.fn = "removeInstallationFiles", .comment = "Removing installation files", .line = "Removing installation files"});
  for (const Row& r : kRows)
    if (Error err = utilz::RemoveAll(std::string(r.path))) return step.failTo(err, r.comment, r.reason);
  step.done("Installation files removed successfully");
  return {};
}

namespace {

// The order matters: services go before the files, because their removal prefers the programs' own
// commands, and the uninstaller goes last, so that a run stopped earlier still leaves something
// for anythingInstalled to find. The count is part of the type: an entry too many does not
// compile, but a count set too high does and leaves an empty entry at the end.
constexpr std::array<SequenceStep<const Options>, 6> kUninstall = {{
    {"preUninstall", "Executing pre-uninstallation tasks", [](const Options&) { preUninstall(); return Error(); }},
    {"stopAndRemoveWorkerServices", "Removing all \"worker\" system services",
     [](const Options&) { return stopAndRemoveWorkerServices(); }},
    {"stopAndRemoveWebRestService", "Removing the \"Web/REST\" system service",
     [](const Options&) { return stopAndRemoveWebRestService(); }},
    {"stopAndRemoveVelmoDBService", "Removing the \"VelmoDB\" system service",
     [](const Options&) { return stopAndRemoveVelmoDBService(); }},
    {"removeInstallationFiles", "Removing installation files", [](const Options&) { return removeInstallationFiles(); }},
    {"removeUninstallerIfExists", "Removing uninstaller",
     [](const Options&) { removeUninstallerIfExists(); return Error(); }},
}};

}  // namespace

Error doUninstall() {
  // A run that finds nothing says so: an earlier one may have finished the job before it was stopped.
  if (!anythingInstalled()) {
    log().Inf()->Svc("installer").Fn("doUninstall").Comment("Nothing of the product is installed, nothing to remove").Write();
    newline();
    println(colorSuccess, "✓ Orvanta Server! is not installed: nothing to remove.");
    newline();
    printRule(kClosingRuleWidth);
    return {};
  }
  // No step reads the options, so one default object serves for both arguments of runSteps. An
  // error returns before the closing lines, which therefore appear only after a full success.
  const Options none;
  if (Error err = runSteps(kUninstall, none, none)) return err;
  newline();
  println(colorSuccess, "✓ Uninstallation completed successfully.");
  newline();
  printRule(kClosingRuleWidth);
  return {};
}

}  // namespace installer
