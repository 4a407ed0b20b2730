/*
 * Moves the legacy databases into the new server by running external programs on a scratch folder.
 * exportOldVelmoDBDatabases recreates the folder, has the dump written, renames the files and
 * returns the path together with an open descriptor. importOldVelmoDBDatabases lists the files
 * through that descriptor but hands them to the importer by path, so it first confirms that the
 * path still names the same folder. A dump "1_OV6_sales.zip" thus becomes the file
 * "OV6_sales.zip", the database "OV_sales" and the site "sales". postUpdate belongs after the
 * imports.
 */
#include "installer/upgrade/migration.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "installer/console.h"
#include "installer/step.h"
#include "installer/host/programs.h"
#include "utilz/exec.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/trust.h"

namespace installer {
namespace {

using utilz::Error;

// The exit code and output of a failed program run, under the keys of the migration's entries.
Fields resFields(const utilz::ExecResult& r) {
  // Holds `r` by reference, so the returned Fields must be used while the result is alive; the
  // callers pass it straight to failTo.
  return [&r](loglib::LogEntry& e) -> auto& { return e.Num("res", r.exitCode).Str("outp", r.output); };
}

Fields namesFields(const std::string& oldName, const std::string& newName) {
  return [&](loglib::LogEntry& e) -> auto& { return e.Str("oldName", oldName).Str("newName", newName); };
}

struct Listed {
  std::string name;
  bool isDir;
};

// The entries of the opened folder `fd`, sorted by name.
utilz::Result<std::vector<Listed>> listSorted(int fd, const std::string& dir) {
  auto entries = utilz::ListDirAt(fd, dir);
  if (!entries) return entries.error();
  std::vector<Listed> out;
  for (auto& e : *entries) {
    bool isDir = e.type == DT_DIR;
    // Some file systems do not report entry types, so the entry is looked up; one whose lookup
    // fails counts as a file.
    if (e.type == DT_UNKNOWN) {
      const auto st = utilz::StatAt(fd, e.name);
      isDir = st && S_ISDIR(st->st_mode);
    }
    out.push_back({std::move(e.name), isDir});
  }
  // Sorting fixes the order of the renames, the imports and the returned sites, whatever order the
  // folder yields.
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// The scratch folder: a real folder of the setup's own user that no one else can write to.
constexpr utilz::TrustRule kScratchRule{.kind = utilz::TrustKind::Dir, .owner = utilz::TrustOwner::Me, .closed = 022};

// Why `folder.path` no longer names the folder that was checked, or none while it does. The
// importer opens each file by its path.
Error replacedScratchDir(const ExportFolder& folder) {
  // The descriptor tells which folder was checked, lstat what the path names now; lstat does not
  // follow links, so a link put in its place is examined itself.
  struct stat held{}, named{};
  if (::fstat(folder.fd.get(), &held) != 0) return utilz::sysError("stat", folder.path, errno);
  if (::lstat(folder.path.c_str(), &named) != 0) return utilz::sysError("stat", folder.path, errno);
  if (Error err = utilz::CheckTrusted(folder.path, named, kScratchRule)) return err;
  // Device and inode together identify a folder, and the open descriptor keeps the inode from
  // being reused, so equal numbers mean the same folder.
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return utilz::Errorf("%s was replaced while in use", folder.path);
  return {};
}

// True when the folder held by `fd` was removed from the file system.
bool removed(int fd) {
  // An open descriptor outlives the removal of its folder, whose link count is then zero. A
  // failing fstat gives false.
  struct stat st{};
  return ::fstat(fd, &st) == 0 && st.st_nlink == 0;
}

Error failUnsafe(const Step& step, const Error& err) {
  return step.failTo(err, "Unsafe export directory", "⊙ Unsafe export directory:");
}

}  // namespace

std::optional<std::string> exportedFileName(std::string_view dumpName) {
  // Only the first underscore splits: "a_b_c.zip" gives "b_c.zip", while "a_" gives an empty name,
  // not nullopt.
  const size_t us = dumpName.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  return std::string(dumpName.substr(us + 1));
}

std::string databaseNameOf(std::string_view fileName) {
  // Both cuts are optional: "config.zip" gives "OVconfig", which lacks "OV_" and so has no virtual
  // site.
  if (fileName.starts_with("OV6")) fileName.remove_prefix(3);
  if (fileName.ends_with(".zip")) fileName.remove_suffix(4);
  return "OV" + std::string(fileName);
}

std::string virtualSiteOf(std::string_view databaseName) {
  return databaseName.starts_with("OV_") ? std::string(databaseName.substr(3)) : std::string();
}

utilz::Result<ExportFolder> openScratchDir(const std::string& dir) {
  auto fd = utilz::OpenTrusted(dir, kScratchRule);
  if (!fd) return fd.error();
  return ExportFolder{dir, std::move(*fd)};
}

utilz::Result<ExportFolder> exportOldVelmoDBDatabases(const std::string& dir) {
  Step step({.fn = "exportOldVelmoDBDatabases",
             .comment = "Exporting old VelmoDB databases",
             .line = "Exporting old VelmoDB databases"});
  // Links are removed, not followed.
  if (Error err = utilz::RemoveAll(dir))
    return step.failTo(err, "Failed to remove old export directory", "⊙ Failed to remove old export directory:");
  // Made here, as root and closed to others, so that no one else can own the folder the dump
  // writes into: a folder someone else creates in between makes this fail.
  if (::mkdir(dir.c_str(), 0700) != 0)
    return step.failTo(utilz::sysError("mkdir", dir, errno), "Failed to create export directory",
                       "⊙ Failed to create export directory:");

  const utilz::ExecResult res = runProgram(legacyVelmodDump(dir));
  if (res.err)
    return step.failTo(res.err, "Failed to export old VelmoDB databases", "⊙ Failed to export old VelmoDB databases:",
                       resFields(res));

  auto folder = openScratchDir(dir);
  if (!folder) return failUnsafe(step, folder.error());
  const int fd = folder->fd.get();
  // A snapshot taken before the first rename. Reading the folder while renaming could meet a file
  // again under its new name and cut a second piece off it, as with "a_b_c.zip".
  auto entries = listSorted(fd, dir);
  if (!entries)
    return step.failTo(entries.error(), "Failed to read export directory", "⊙ Failed to read export directory:");
  for (const Listed& e : *entries) {
    if (e.isDir) continue;
    const auto newName = exportedFileName(e.name);
    if (!newName) {
      // No name to take from the dump: the file is imported as it is rather than lost.
      step.entry(loglib::SeverityWarn)
          ->Str("oldName", e.name)
          .Comment("Exported database file has no underscore, keeping its name")
          .Write();
      continue;
    }
    if (::renameat(fd, e.name.c_str(), fd, newName->c_str()) != 0)
      return step.failTo(utilz::sysError("rename", e.name + " " + *newName, errno),
                         "Failed to rename exported database file", "⊙ Failed to rename exported database file:",
                         namesFields(e.name, *newName), {"⊙ Old name: " + e.name, "⊙ New name: " + *newName});
    step.entry(loglib::SeverityInfo)
        ->Str("oldName", e.name)
        .Str("newName", *newName)
        .Comment("Exported database file renamed successfully")
        .Write();
  }
  step.done("Old VelmoDB databases exported successfully");
  return std::move(*folder);
}

utilz::Result<std::vector<std::string>> importOldVelmoDBDatabases(
    const ExportFolder& folder, const std::vector<std::string>& skip,
    const std::function<Error(const std::string& db)>& imported) {
  Step step({.fn = "importOldVelmoDBDatabases",
             .comment = "Importing old VelmoDB databases",
             .line = "Importing old databases into new VelmoDB Server"});
  // Asks the held descriptor, not the path, so a new folder under the same path does not pass for
  // the export.
  if (removed(folder.fd.get())) {
    step.entry(loglib::SeverityError)->Comment("Export directory does not exist, cannot import databases").Write();
    return step.abort(Error("export directory does not exist"), {"⊙ Export directory does not exist: " + folder.path});
  }
  auto entries = listSorted(folder.fd.get(), folder.path);
  if (!entries)
    return step.failTo(entries.error(), "Failed to read export directory", "⊙ Failed to read export directory:");

  std::vector<std::string> sites;
  for (const Listed& e : *entries) {
    if (e.isDir) continue;
    const std::string db = databaseNameOf(e.name);
    // Collected before the skip test, so that a resumed run still returns the sites of databases
    // imported earlier; the upgrade creates the worker units from this list.
    if (db.starts_with("OV_")) sites.push_back(virtualSiteOf(db));
    if (std::find(skip.begin(), skip.end(), db) != skip.end()) {
      step.entry(loglib::SeverityDebug)->Str("oldName", e.name).Str("newName", db).Comment("Old database file imported before").Write();
      continue;
    }
    step.entry(loglib::SeverityDebug)->Str("oldName", e.name).Str("newName", db).Comment("Importing old database file").Write();
    // Repeated before each import, because the path could lead elsewhere by the time the next file
    // is opened.
    if (Error err = replacedScratchDir(folder)) return failUnsafe(step, err);
    const utilz::ExecResult res = runProgram(velmodImport(folder.path + "/" + e.name, db));
    if (res.err)
      return step.failTo(res.err, "Failed to import old VelmoDB databases", "⊙ Failed to import old VelmoDB databases:",
                         resFields(res));
    if (imported) {
      // Called only after a successful import and before the next one starts, so that a later run
      // knows which databases to skip. The upgrade's callback reports its own failure, hence the
      // plain return.
      if (Error err = imported(db)) return err;
    }
  }
  step.done("Old VelmoDB databases imported successfully");
  return sites;
}

Error postUpdate() {
  Step step({.fn = "postUpdate", .comment = "Executing post-update tasks", .line = "Running post-update tasks"});
  step.detailsFollow();
  print(colorLabel, utilz::Sprintf("  ⋮ Performing %s tasks (can take long, please be patient)... ", "post-upgrade"));
  const utilz::ExecResult res = runProgram(webrestPostUpgradeTasks());
  // The returned error keeps the upgrade from recording this step as done, so a resumed run
  // performs the tasks again.
  if (res.err)
    return step.failTo(res.err, "Failed to execute configuration checks and adjustments",
                       "⊙ Failed to execute configuration checks and adjustments:", resFields(res));
  step.done("Post-update tasks executed successfully");
  return {};
}

}  // namespace installer
