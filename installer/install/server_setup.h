#pragma once
// The steps that register, configure and start the product's database and web/REST services,
// and the initialisation of the product from a backup.

#include <chrono>
#include <string>
#include <vector>

#include "installer/host/programs.h"
#include "utilz/error.h"

namespace installer {

utilz::Error installVelmoDBService();
// Provisions this installation's own database credential before the database service is
// registered; a failure is tolerated (the built-in credential stays in use).
void provisionDatabaseCredential();
utilz::Error startVelmoDBService();
// Initialises the product from the backup file and the first SuperAdmin account of `a`.
utilz::Error initFromBackup(const InitFromBakArgs& a);
utilz::Error installWebRestService();
utilz::Error startWebRestService();

// How long the check at the end of a sequence waits for the units, and then for /health.
inline constexpr std::chrono::seconds kProductCheckWait{30};

// The units that run in every working installation: the database and web/REST.
std::vector<std::string> coreUnits();

// The last step of every sequence that ends in success, before its closing lines: the units of
// `mustRun` are active (one still activating is waited for, up to `limit`) and web/REST answers
// /health with 200 (waited for up to `limit`). Otherwise the step fails, naming the units that
// are not active with their state, or the health check's answer, and the run ends:
// no success line for a product that is down.
utilz::Error checkProductRunning(const std::vector<std::string>& mustRun, std::chrono::milliseconds limit = kProductCheckWait);

}  // namespace installer
