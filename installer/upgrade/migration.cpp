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
#include "installer/setuplog.h"
#include "utilz/exec.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Error;

// The exit code and output of a failed program run, under the keys of the migration's entries.
Fields resFields(const utilz::ExecResult& r) {
  return [&r](loglib::LogEntry& e) { e.Num("res", r.exitCode).Str("outp", r.output); };
}

Fields namesFields(const std::string& oldName, const std::string& newName) {
  return [&](loglib::LogEntry& e) { e.Str("oldName", oldName).Str("newName", newName); };
}

struct Listed {
  std::string name;
  bool isDir;
};

// The entries of the opened folder `fd`, sorted by name.
utilz::Result<std::vector<Listed>> listSorted(int fd, const std::string& dir) {
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return utilz::sysError("open", dir, errno);
  std::unique_ptr<DIR, Closer> d(::fdopendir(own));
  if (!d) {
    const int e = errno;
    ::close(own);
    return utilz::sysError("open", dir, e);
  }
  ::rewinddir(d.get());
  std::vector<Listed> out;
  while (true) {
    errno = 0;
    const dirent* de = ::readdir(d.get());
    if (!de) break;
    const std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    bool isDir = de->d_type == DT_DIR;
    if (de->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = ::fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(n), isDir});
  }
  if (errno != 0) return utilz::sysError("read directory", dir, errno);
  std::sort(out.begin(), out.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// True while `dir` still names the folder opened as `fd`.
bool stillSame(int fd, const std::string& dir) {
  struct stat a{}, b{};
  return ::fstat(fd, &a) == 0 && ::lstat(dir.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

[[noreturn]] void failUnsafe(const Step& step, const Error& err) {
  step.failTo(err, "Unsafe export directory", "⊙ Unsafe export directory:");
}

}  // namespace

std::string exportScratchDir() { return getReliableTempDir() + "/orvsrvupgr"; }

std::optional<std::string> exportedFileName(std::string_view dumpName) {
  const size_t us = dumpName.find('_');
  if (us == std::string_view::npos) return std::nullopt;
  return std::string(dumpName.substr(us + 1));
}

std::string databaseNameOf(std::string_view fileName) {
  if (fileName.starts_with("OV6")) fileName.remove_prefix(3);
  if (fileName.ends_with(".zip")) fileName.remove_suffix(4);
  return "OV" + std::string(fileName);
}

std::string virtualSiteOf(std::string_view databaseName) {
  return databaseName.starts_with("OV_") ? std::string(databaseName.substr(3)) : std::string();
}

utilz::Result<utilz::Fd> openScratchDir(const std::string& dir) {
  utilz::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return utilz::Errorf("%s is not a folder (a symbolic link or a file)", dir);
    return utilz::sysError("open", dir, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return utilz::sysError("stat", dir, errno);
  if (st.st_uid != ::geteuid()) return utilz::Errorf("%s belongs to another user (uid %d)", dir, st.st_uid);
  if ((st.st_mode & 022) != 0) return utilz::Errorf("%s can be written by other users", dir);
  return fd;
}

void exportOldVelmoDBDatabases() {
  Step step({.fn = "exportOldVelmoDBDatabases",
             .comment = "Exporting old VelmoDB databases",
             .line = "Exporting old VelmoDB databases"});
  const std::string dir = exportScratchDir();
  // Links are removed, not followed.
  if (Error err = utilz::RemoveAll(dir))
    step.failTo(err, "Failed to remove old export directory", "⊙ Failed to remove old export directory:");
  // Made here, as root and closed to others, so that no one else can own the folder the dump
  // writes into: a folder someone else creates in between makes this fail.
  if (::mkdir(dir.c_str(), 0700) != 0)
    step.failTo(utilz::sysError("mkdir", dir, errno), "Failed to create export directory",
                "⊙ Failed to create export directory:");

  const utilz::ExecResult res = runProgram(legacyVelmodDump(dir));
  if (res.err)
    step.failTo(res.err, "Failed to export old VelmoDB databases", "⊙ Failed to export old VelmoDB databases:",
                resFields(res));

  auto fd = openScratchDir(dir);
  if (!fd) failUnsafe(step, fd.error());
  auto entries = listSorted(fd->get(), dir);
  if (!entries) step.failTo(entries.error(), "Failed to read export directory", "⊙ Failed to read export directory:");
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
    if (::renameat(fd->get(), e.name.c_str(), fd->get(), newName->c_str()) != 0) {
      const Error err = utilz::sysError("rename", e.name + " " + *newName, errno);
      step.error(err, "Failed to rename exported database file", namesFields(e.name, *newName));
      println(colorReason, "⊙ Failed to rename exported database file:", err);
      println(colorReason, "⊙ Old name:", e.name);
      println(colorReason, "⊙ New name:", *newName);
      fail(err);
    }
    step.entry(loglib::SeverityInfo)
        ->Str("oldName", e.name)
        .Str("newName", *newName)
        .Comment("Exported database file renamed successfully")
        .Write();
  }
  step.done("Old VelmoDB databases exported successfully");
}

std::vector<std::string> importOldVelmoDBDatabases() {
  Step step({.fn = "importOldVelmoDBDatabases",
             .comment = "Importing old VelmoDB databases",
             .line = "Importing old databases into new VelmoDB Server"});
  const std::string dir = exportScratchDir();
  if (!utilz::DirExists(dir)) {
    step.entry(loglib::SeverityError)->Comment("Export directory does not exist, cannot import databases").Write();
    println(colorError, "✗ ERROR");
    println(colorReason, "⊙ Export directory does not exist:", dir);
    fail(Error("export directory does not exist"));
  }
  auto fd = openScratchDir(dir);
  if (!fd) failUnsafe(step, fd.error());
  auto entries = listSorted(fd->get(), dir);
  if (!entries) step.failTo(entries.error(), "Failed to read export directory", "⊙ Failed to read export directory:");

  std::vector<std::string> sites;
  for (const Listed& e : *entries) {
    if (e.isDir) continue;
    const std::string db = databaseNameOf(e.name);
    if (db.starts_with("OV_")) sites.push_back(virtualSiteOf(db));
    step.entry(loglib::SeverityDebug)->Str("oldName", e.name).Str("newName", db).Comment("Importing old database file").Write();
    // The importer opens the file by its path: the folder must still be the one checked.
    if (!stillSame(fd->get(), dir)) failUnsafe(step, utilz::Errorf("%s was replaced while in use", dir));
    const utilz::ExecResult res = runProgram(velmodImport(dir + "/" + e.name, db));
    if (res.err)
      step.failTo(res.err, "Failed to import old VelmoDB databases", "⊙ Failed to import old VelmoDB databases:",
                  resFields(res));
  }
  step.done("Old VelmoDB databases imported successfully");
  return sites;
}

void postUpdate() {
  Step step({.fn = "postUpdate", .comment = "Executing post-update tasks", .line = "Running post-update tasks"});
  step.detailsFollow();
  print(colorLabel, utilz::Sprintf("  ⋮ Performing %s tasks (can take long, please be patient)... ", "post-upgrade"));
  const utilz::ExecResult res = runProgram(webrestPostUpgradeTasks());
  if (res.err)
    step.failTo(res.err, "Failed to execute configuration checks and adjustments",
                "⊙ Failed to execute configuration checks and adjustments:", resFields(res));
  step.done("Post-update tasks executed successfully");
}

}  // namespace installer
