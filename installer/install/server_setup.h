#pragma once
// The steps that register, configure and start the product's database and web/REST services,
// and the initialisation of the product from a backup.

#include "installer/host/programs.h"

namespace installer {

void installVelmoDBService();
// Provisions this installation's own database credential before the database service is
// registered; a failure is tolerated (the built-in credential stays in use).
void provisionDatabaseCredential();
void startVelmoDBService();
// Initialises the product from the backup file and the first SuperAdmin account of `a`.
void initFromBackup(const InitFromBakArgs& a);
void installWebRestService();
void startWebRestService();

}  // namespace installer
