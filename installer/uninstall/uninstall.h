#pragma once
// The steps of the uninstallation sequence.

#include <string>
#include <string_view>

namespace installer {

// The virtual site of a worker unit file name: "ov-wrk-" and ".service" taken off, each only
// where present ("ov-wrk-a.service.d" gives "a.service.d"); empty means no site.
std::string workerSiteName(std::string_view unitName);

void preUninstall();
void stopAndRemoveWorkerServices();
void stopAndRemoveWebRestService();
void stopAndRemoveVelmoDBService();
void removeInstallationFiles();

}  // namespace installer
