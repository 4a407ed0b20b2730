#pragma once
// The migration of the legacy databases: the legacy database program dumps them into a scratch
// folder, each dump file is renamed to its database's file name, and the new database program
// imports every file; the web/REST program then runs its post-upgrade tasks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utilz/error.h"
#include "utilz/fd.h"
#include "utilz/result.h"

namespace installer {

// The name a dump file is given: everything after its first "_"; none without an underscore.
std::optional<std::string> exportedFileName(std::string_view dumpName);
// The database of an exported file: a leading "OV6" and then a trailing ".zip" taken off (each
// only where present, letter case exact), then "OV" put in front: OV6_sales.zip gives OV_sales.
std::string databaseNameOf(std::string_view fileName);
// The virtual site of a database: what follows "OV_"; empty for a database of no site.
std::string virtualSiteOf(std::string_view databaseName);

// The scratch folder of the migration, made by the export and handed to the import: the folder
// that was checked travels with its path, so the import never looks the folder up again.
struct ExportFolder {
  std::string path;
  utilz::Fd fd;
};

// The scratch folder opened for use, when it is a real folder of the setup's own user that no
// one else can write to; the error says what is wrong otherwise. The scratch folder lives in a
// world-writable place: anything else may have been planted there by another user.
utilz::Result<ExportFolder> openScratchDir(const std::string& dir);

// The steps.
// Dumps the legacy databases into `dir` (what was in it removed first; made root's and 0700)
// and returns the folder that was checked.
utilz::Result<ExportFolder> exportOldVelmoDBDatabases(const std::string& dir);
// Imports every file of `folder` but the databases of `skip` (imported by an earlier run), telling
// `imported` of each database once it is in (its error ends the import); returns the virtual sites found among all the
// exported databases, in file order.
utilz::Result<std::vector<std::string>> importOldVelmoDBDatabases(
    const ExportFolder& folder, const std::vector<std::string>& skip = {},
    const std::function<utilz::Error(const std::string& db)>& imported = {});
utilz::Error postUpdate();

}  // namespace installer
