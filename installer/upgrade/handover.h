#pragma once
// The hand-over from the legacy version-6 units to the current ones: the legacy workers, web/REST
// and database units are stopped and disabled (their files stay), and after the migration one
// worker unit per migrated virtual site is created, started where the legacy worker was running.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/result.h"

namespace installer {

// The virtual site of a legacy worker unit-file name: "ov6-wrk-" and then ".service" taken off,
// each only where present.
std::string legacyWorkerSite(std::string_view unitFileName);

// Stops every running legacy worker; returns their unit-file names (ascending byte order).
// `remember` is given them before the first is stopped (it reports its own failure): a run stopped half-way must not forget
// the workers it already stopped, which are to run again on the new version.
using RememberWorkers = std::function<utilz::Error(const std::vector<std::string>& active)>;
utilz::Result<std::vector<std::string>> stopWorkerServices(const RememberWorkers& remember = {});
// Disables every legacy worker unit, running or not, and stops one that runs again (a reboot
// after a stopped run starts the workers not yet disabled). Drop-in folders ("<unit>.d") of the unit
// directory are an administrator's overrides, not units: they are left alone.
utilz::Error disableOldWorkerServices();
// Stops the legacy web/REST unit when it runs, then disables it.
utilz::Error stopWebRestService();
// Starts the legacy database unit again (disabled or not) so that a resumed upgrade can dump the
// legacy databases once more.
utilz::Error startLegacyVelmoDBForExport();
// Stops the legacy database unit when it runs, then disables it.
utilz::Error stopVelmoDBService();
// Installs a worker unit for every site of `virtualSites` (empty names skipped), all before the
// first start, then starts those whose legacy worker is among `oldActiveWorkers` (exact match).
utilz::Error createAndStartNewWorkerServices(const std::vector<std::string>& virtualSites,
                                             const std::vector<std::string>& oldActiveWorkers);

}  // namespace installer
