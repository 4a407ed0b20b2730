#pragma once
// The steps that register, configure and start the product's database and web/REST services,
// and the initialisation of the product from a backup.

#include <string>

namespace installer {

void installVelmoDBService();
// Provisions this installation's own database credential before the database service is
// registered; a failure is tolerated (the built-in credential stays in use).
void provisionDatabaseCredential();
void startVelmoDBService();
void initFromBackup(const std::string& bakFile, const std::string& nodeName, const std::string& saName,
                    const std::string& saPass, const std::string& saEmail);
void installWebRestService();
void startWebRestService();

}  // namespace installer
