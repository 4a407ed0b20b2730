/*
 * Takes the services of the legacy layout out of operation and brings up new worker services for
 * the virtual sites. What links the two halves is a list of unit names: stopWorkerServices returns
 * the legacy workers it found active, and createAndStartNewWorkerServices takes such a list to
 * decide which of the new services to start. Each operation reports through its own Step and
 * returns an error when an action fails; what was stopped, disabled or created before that stays
 * so. No state is kept here between the calls, so the caller carries the list and chooses the
 * order.
 */
#include "installer/upgrade/handover.h"

#include "installer/console.h"
#include "installer/each_worker.h"
#include "installer/step.h"
#include "installer/host/programs.h"
#include "installer/host/service.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Error;
using utilz::Sprintf;

// Makes the extra log field for a failure entry. The value is copied into the function, but the
// key stays a view, so it must outlive the function; the callers here pass literals.
Fields strField(std::string_view key, const std::string& value) {
  return [key, value](loglib::LogEntry& e) -> auto& { return e.Str(key, value); };
}

// The texts of stopping and disabling one legacy server unit.
struct LegacyUnitRow {
  // The callers fill the members by position. As all ten have the same type, reordering them would
  // compile and silently swap texts or even the unit name.
  std::string_view fn, entryComment, unit;
  std::string_view stopLine, stopFailed, stopped;
  std::string_view disableLine, disabling, disableFailed, disabled;
};

// Stops the unit first and disables it second, each as its own console line of one Step. A failed
// stop returns before the disabling, so the unit then keeps its enablement.
Error stopAndDisable(const LegacyUnitRow& r) {
  Step step({.fn = r.fn, .comment = r.entryComment, .line = r.stopLine});
  // A unit that is not active skips the stop but still gets the closing text and is disabled, so
  // the function can be repeated after a failure in its second half.
  if (sysIsServiceActive(r.unit)) {
    if (Error err = sysStopService(r.unit))
      return step.failOn(err, r.stopFailed, Sprintf("⊙ Unable to stop service %s", r.unit),
                  {"⊙ Please stop it manually and try again"});
  }
  step.done(r.stopped);

  step.line(r.disableLine);
  step.note("%s", r.disabling);
  if (Error err = sysDisableService(r.unit))
    return step.failOn(err, r.disableFailed, Sprintf("⊙ Unable to disable service %s", r.unit),
                {"⊙ Please disable it manually and try again"});
  step.done(r.disabled);
  return {};
}

}  // namespace

// Reduces a legacy unit name to the bare site name: the prefix followed by "north.service" gives
// "north". Each part is removed only if present, so a plain "north" comes back unchanged.
std::string legacyWorkerSite(std::string_view name) {
  if (name.starts_with(kLegacyUnitWorkerPrefix)) name.remove_prefix(kLegacyUnitWorkerPrefix.size());
  if (name.ends_with(".service")) name.remove_suffix(std::string_view(".service").size());
  return std::string(name);
}

utilz::Result<std::vector<std::string>> stopWorkerServices(const RememberWorkers& remember) {
  Step step({.fn = "stopWorkerServices",
             .comment = "Stopping all running 'worker' system services",
             .line = "Stopping all running \"worker\" system services"});
  auto active = sysGetActiveWorkers(Layout::Legacy);
  if (!active)
    return step.failOn(active.error(), "Unable to get the list of active worker services",
                       "⊙ Unable to get the list of active \"worker\" services",
                       {"⊙ Please stop them manually and try again"});
  step.entry(loglib::SeverityInfo)->Strs("activeWorkers", *active).Comment("Active worker services found").Write();
  // The names are handed over before the first stop, because afterwards these workers would no
  // longer be listed as active. If recording them fails, nothing has been stopped yet.
  if (remember)
    if (Error err = remember(*active)) return err;  // reported where it was recorded
  step.detailsFollow();
  if (Error err = eachWorker(step, *active,
                             {.debugComment = "Stopping individual worker service",
                              .failComment = "Unable to stop worker service",
                              .unableTo = "⊙ Unable to stop service %s",
                              .hint = "⊙ Please stop it manually and try again",
                              .detail = [](const std::string& u) { print(colorLabel, Sprintf("  ⋮ Stopping service %s... ", u)); },
                              .act = [](const std::string& u) { return sysStopService(u); }}))
    return err;
  step.info("All running worker services stopped successfully");
  // This is the list as taken before the stops, so it names the workers that were running, not
  // those that still are.
  return std::move(*active);
}

Error disableOldWorkerServices() {
  Step step({.fn = "disableOldWorkerServices",
             .comment = "Disabling all old 'worker' system services",
             .line = "Disabling all old \"worker\" system services"});
  // Lists all legacy workers, not just the active ones, so that workers which were already down
  // are disabled too.
  auto all = sysGetAllWorkers(Layout::Legacy);
  if (!all)
    return step.failOn(all.error(), "Unable to get the list of old worker services",
                       "⊙ Unable to get the list of old \"worker\" services",
                       {"⊙ Please disable them manually and try again"});
  step.entry(loglib::SeverityInfo)->Strs("oldWorkers", *all).Comment("Old worker services found").Write();
  step.detailsFollow();
  if (Error err = eachWorker(step, *all,
                             {.debugComment = "Disabling individual old worker service",
                              .failComment = "Unable to disable old worker service",
                              .unableTo = "⊙ Unable to disable service %s",
                              .hint = "⊙ Please disable it manually and try again",
                              .detail = [](const std::string& u) { print(colorLabel, Sprintf("  ⋮ Disabling service %s... ", u)); },
                              .act = [](const std::string& u) {
                                if (Error err = sysDisableService(u)) return err;
                                // A worker may still be active at this point, for instance one
                                // started since stopWorkerServices ran, so it is stopped after the
                                // disabling. The empty Error stands for success when there is
                                // nothing to stop.
                                return sysIsServiceActive(u) ? sysStopService(u) : Error();
                              },
                              .leaveFolders = true}))
    return err;
  step.info("All old worker services disabled successfully");
  return {};
}

Error stopWebRestService() {
  return stopAndDisable({"stopWebRestService", "Stopping web/REST system service", kLegacyUnitWebRest,
                  "Stopping the \"Web/REST\" system service", "Unable to stop web/REST service",
                  "Web/REST service stopped successfully", "Disabling the old \"Web/REST\" system service",
                  "Disabling old web/REST service", "Unable to disable old web/REST service",
                  "Old web/REST service disabled successfully"});
}

Error stopVelmoDBService() {
  return stopAndDisable({"stopVelmoDBService", "Stopping VelmoDB system service", kLegacyUnitVelmod,
                  "Stopping the \"VelmoDB\" system service", "Unable to stop VelmoDB service",
                  "VelmoDB service stopped successfully", "Disabling the old \"VelmoDB\" system service",
                  "Disabling old VelmoDB service", "Unable to disable old VelmoDB service",
                  "Old VelmoDB service disabled successfully"});
}

// Only starts the unit and does not enable it again: if stopVelmoDBService disabled it before, it
// runs for the export without regaining its enablement. Stopping it afterwards is left to the
// caller.
Error startLegacyVelmoDBForExport() {
  Step step({.fn = "startLegacyVelmoDBForExport",
             .comment = "Starting the old VelmoDB system service for the export",
             .line = "Starting the old \"VelmoDB\" system service for the export"});
  if (Error err = sysStartService(kLegacyUnitVelmod))
    return step.failOn(err, "Unable to start old VelmoDB service", Sprintf("⊙ Unable to start service %s", kLegacyUnitVelmod),
                {"⊙ Please start it manually and try again"});
  step.done("Old VelmoDB service started successfully");
  return {};
}

// Works in two passes: the first creates a service for each named site and collects the sites
// whose legacy worker was active, the second starts those. A creation that fails therefore returns
// before any new worker is started.
Error createAndStartNewWorkerServices(const std::vector<std::string>& virtualSites,
                                     const std::vector<std::string>& oldActiveWorkers) {
  Step step({.fn = "createAndStartNewWorkerServices",
             .line = "Creating new \"worker\" system services",
             .more = [&](loglib::LogEntry& e) -> auto& {
               return e.Strs("virtualSites", virtualSites).Strs("oldActiveWorkers", oldActiveWorkers);
             }});
  std::vector<std::string> startList;
  for (const std::string& site : virtualSites) {
    if (site.empty()) continue;
    step.entry(loglib::SeverityDebug)->Str("virtualSite", site).Comment("Creating new worker service for virtual site").Write();
    // The service is created whether or not the site's old worker was active; that only decides
    // about the start below.
    const utilz::ExecResult res = runProgram(wrkSvcInstall(site));
    if (res.err)
      return step.failOn(res.err, "Failed to create worker service", "⊙ Failed to create worker service for virtual site: " + site,
                  {}, strField("virtualSite", site));
    for (const std::string& worker : oldActiveWorkers) {
      // Both sides must be bare site names, hence the reduction of the unit name. The comparison
      // is exact and regards letter case.
      if (legacyWorkerSite(worker) != site) continue;
      step.entry(loglib::SeverityDebug)
          ->Str("virtualSite", site)
          .Comment("Virtual site matches old active worker, adding to start list")
          .Write();
      startList.push_back(site);
      // One match is enough. Without the break, a list holding both "north" and "north.service"
      // would put the site north on the start list twice.
      break;
    }
  }
  if (startList.empty()) {
    step.info("No new worker services created, skipping start");
    step.done();
    return {};
  }
  step.done();
  step.entry(loglib::SeverityInfo)->Num("workersCount", startList.size()).Comment("New worker services created successfully").Write();
  for (const std::string& site : startList) {
    step.entry(loglib::SeverityDebug)->Str("vsite", site).Comment("Starting individual virtual site").Write();
    print(colorLabel, Sprintf("  ⋮ Starting virtual site %s... ", site));
    // The unit name is built from the new prefix, not the legacy one that legacyWorkerSite strips.
    // A failed start returns at once: sites started earlier keep running and later ones are not
    // tried.
    if (Error err = sysStartService(std::string(kUnitWorkerPrefix) + site))
      return step.failOn(err, "Unable to start virtual site", Sprintf("⊙ Unable to start virtual site %s", site), {},
                  strField("vsite", site));
    step.entry(loglib::SeverityInfo)->Str("vsite", site).Comment("virtual site started successfully").Write();
    step.done();
  }
  return {};
}

}  // namespace installer
