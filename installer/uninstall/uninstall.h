#pragma once
// The steps of the uninstallation sequence.

#include <string>
#include <string_view>

#include "utilz/error.h"

namespace installer {

// The virtual site of a worker unit file name: "ov-wrk-" and ".service" taken off, each only
// where present ("ov-wrk-a.service.d" gives "a.service.d"); empty means no site.
std::string workerSiteName(std::string_view unitName);

void preUninstall();
utilz::Error stopAndRemoveWorkerServices();
utilz::Error stopAndRemoveWebRestService();
utilz::Error stopAndRemoveVelmoDBService();
utilz::Error removeInstallationFiles();

}  // namespace installer
