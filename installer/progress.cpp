#include "installer/progress.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "installer/paths.h"
#include "utilz/atomic.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace installer {
namespace {

using utilz::Error;
using json = nlohmann::ordered_json;

// A record's folder `dir`, made when missing; refused unless a real folder of root closed to others.
Error ensureRecordDir(std::string_view folder) {
  const std::string dir(folder);
  if (Error err = utilz::MkdirAll(std::string(kProductRoot), 0755)) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return utilz::sysError("mkdir", dir, errno);
  utilz::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return utilz::sysError("open", dir, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return utilz::sysError("stat", dir, errno);
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) return utilz::Errorf("%s is not a folder of root closed to others", dir);
  return {};
}

// The text of the record at `path`, read through a descriptor of a regular file of root closed to
// others; none when there is no record. `what` names the record in errors.
utilz::Result<std::optional<std::string>> readRecord(std::string_view path, std::string_view what) {
  const std::string p(path);
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::optional<std::string>();
  auto fd = utilz::OpenRegularFile(p);
  if (!fd) return utilz::Errorf("read %s: %w", what, fd.error());
  if (::fstat(fd->get(), &st) != 0) return utilz::sysError("stat", p, errno);
  if (st.st_uid != 0 || (st.st_mode & 077) != 0)
    return utilz::Errorf("read %s: %s is not a file of root closed to others", what, p);
  std::string text(static_cast<size_t>(st.st_size), '\0');
  const utilz::IoResult got = utilz::ReadFull(fd->get(), text.data(), text.size());
  if (got.err != 0) return utilz::Errorf("read %s: %w", what, utilz::sysError("read", p, got.err));
  text.resize(got.done);
  return std::optional<std::string>(std::move(text));
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

bool UpgradeProgress::has(std::string_view step) const { return contains(done, step); }
bool UpgradeProgress::importedAlready(std::string_view db) const { return contains(imported, db); }

bool upgradeUnfinished() {
  struct stat st{};
  return ::lstat(std::string(kUpgradeRecord).c_str(), &st) == 0;
}

utilz::Result<std::optional<UpgradeProgress>> readUpgradeProgress() {
  const std::string path(kUpgradeRecord);
  auto text = readRecord(path, "the upgrade's progress");
  if (!text) return text.error();
  if (!*text) return std::optional<UpgradeProgress>();
  const json j = json::parse(**text, nullptr, false);
  UpgradeProgress p;
  try {
    if (j.is_discarded() || !j.is_object()) throw json::other_error::create(501, "not a JSON object", nullptr);
    p.done = j.at("done").get<std::vector<std::string>>();
    p.oldActiveWorkers = j.at("oldActiveWorkers").get<std::vector<std::string>>();
    p.exportFolder = j.at("exportFolder").get<std::string>();
    p.imported = j.at("imported").get<std::vector<std::string>>();
    p.virtualSites = j.at("virtualSites").get<std::vector<std::string>>();
  } catch (const json::exception& e) {
    return utilz::Errorf("read the upgrade's progress: %s: %s", path, e.what());
  }
  return std::optional<UpgradeProgress>(std::move(p));
}

Error writeUpgradeProgress(const UpgradeProgress& p) {
  if (Error err = ensureRecordDir(kUpgradeDir)) return utilz::Errorf("record the upgrade's progress: %w", err);
  const json j = {{"done", p.done},
                  {"oldActiveWorkers", p.oldActiveWorkers},
                  {"exportFolder", p.exportFolder},
                  {"imported", p.imported},
                  {"virtualSites", p.virtualSites}};
  if (Error err = utilz::WriteFileAtomic(std::string(kUpgradeRecord), j.dump(2) + "\n", 0600))
    return utilz::Errorf("record the upgrade's progress: %w", err);
  return {};
}

utilz::Result<std::string> makeExportFolder() {
  if (Error err = ensureRecordDir(kUpgradeDir)) return utilz::Errorf("make the export folder: %w", err);
  std::string tmpl = std::string(kUpgradeDir) + "/export-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return utilz::sysError("mkdtemp", tmpl, errno);
  return tmpl;
}

Error forgetUpgradeProgress() { return utilz::RemoveAll(std::string(kUpgradeDir)); }

utilz::Result<std::optional<PendingUpdate>> readPendingUpdate() {
  const std::string path(kUpdateRecord);
  auto text = readRecord(path, "the record of the updater's run");
  if (!text) return text.error();
  if (!*text) return std::optional<PendingUpdate>();
  const json j = json::parse(**text, nullptr, false);
  PendingUpdate u;
  try {
    if (j.is_discarded() || !j.is_object()) throw json::other_error::create(501, "not a JSON object", nullptr);
    u.toVersion = j.at("toVersion").get<std::string>();
    u.fromVersion = j.at("fromVersion").get<std::string>();
    u.mustRun = j.at("mustRun").get<std::vector<std::string>>();
    u.startedAt = j.at("startedAt").get<int64_t>();
  } catch (const json::exception& e) {
    return utilz::Errorf("read the record of the updater's run: %s: %s", path, e.what());
  }
  return std::optional<PendingUpdate>(std::move(u));
}

Error writePendingUpdate(const PendingUpdate& u) {
  if (Error err = ensureRecordDir(kUpdateDir)) return utilz::Errorf("record the updater's run: %w", err);
  const json j = {{"toVersion", u.toVersion}, {"fromVersion", u.fromVersion}, {"mustRun", u.mustRun},
                  {"startedAt", u.startedAt}};
  if (Error err = utilz::WriteFileAtomic(std::string(kUpdateRecord), j.dump(2) + "\n", 0600))
    return utilz::Errorf("record the updater's run: %w", err);
  return {};
}

Error forgetPendingUpdate() { return utilz::RemoveAll(std::string(kUpdateDir)); }

}  // namespace installer
