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
#include "utilz/trust.h"

namespace installer {

// The records' members, as JSON (written in the order of their names).
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UpgradeProgress, done, oldActiveWorkers, exportFolder, imported, virtualSites)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PendingUpdate, toVersion, fromVersion, mustRun, startedAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NewInstallation, version, startedAt)

namespace {

using utilz::Error;
using json = nlohmann::json;

// Far more than any record holds (a few names of sites and workers); a record is root's, but a
// damaged disk or a faulty tool may have left anything there.
constexpr size_t kMaxRecordSize = 1u << 20;

// A record's folder `folder`, made when missing; refused unless a real folder of root closed to others.
Error ensureRecordDir(std::string_view folder) {
  const std::string dir(folder);
  if (Error err = utilz::MkdirAll(std::string(kProductRoot), 0755)) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return utilz::sysError("mkdir", dir, errno);
  auto fd = utilz::OpenTrusted(dir, {.kind = utilz::TrustKind::Dir});
  return fd ? Error() : fd.error();
}

// The text of the record at `path`, read through a descriptor of a regular file of root closed to
// others; none when there is no record. `what` names the record in errors.
utilz::Result<std::optional<std::string>> readRecord(std::string_view path, std::string_view what) {
  auto fd = utilz::OpenTrusted(std::string(path), {});
  if (!fd && (isNotExist(fd.error()) || fd.error().hasSysCode(ENOTDIR))) return std::optional<std::string>();
  if (!fd) return utilz::Errorf("read %s: %w", what, fd.error());
  auto text = utilz::ReadBounded(fd->get(), kMaxRecordSize, path);
  if (!text) return utilz::Errorf("read %s: %w", what, text.error());
  return std::optional<std::string>(std::move(*text));
}

// A record as JSON: none when there is none; `what` names it in errors.
template <class T>
utilz::Result<std::optional<T>> readJsonRecord(std::string_view path, std::string_view what) {
  auto text = readRecord(path, what);
  if (!text) return text.error();
  if (!*text) return std::optional<T>();
  try {
    const json j = json::parse(**text);
    if (!j.is_object()) throw json::other_error::create(501, "not a JSON object", nullptr);
    return std::optional<T>(j.get<T>());
  } catch (const json::exception& e) {
    return utilz::Errorf("read %s: %s: %s", what, path, e.what());
  }
}

// Writes a record atomically into its folder of root; `doing` prefixes errors.
template <class T>
Error writeJsonRecord(std::string_view folder, std::string_view path, const T& value, std::string_view doing) {
  if (Error err = ensureRecordDir(folder)) return utilz::Errorf("%s: %w", doing, err);
  if (Error err = utilz::WriteFileAtomic(std::string(path), json(value).dump(2) + "\n", 0600))
    return utilz::Errorf("%s: %w", doing, err);
  return {};
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether a record is there, readable or not: a damaged one is still a run left unfinished.
bool recordExists(std::string_view path) {
  struct stat st{};
  return ::lstat(std::string(path).c_str(), &st) == 0;
}

}  // namespace

bool UpgradeProgress::has(std::string_view step) const { return contains(done, step); }
bool UpgradeProgress::importedAlready(std::string_view db) const { return contains(imported, db); }

bool upgradeUnfinished() { return recordExists(kUpgradeRecord); }

utilz::Result<std::optional<UpgradeProgress>> readUpgradeProgress() {
  return readJsonRecord<UpgradeProgress>(kUpgradeRecord, "the upgrade's progress");
}

Error writeUpgradeProgress(const UpgradeProgress& p) {
  return writeJsonRecord(kUpgradeDir, kUpgradeRecord, p, "record the upgrade's progress");
}

utilz::Result<std::string> makeExportFolder() {
  if (Error err = ensureRecordDir(kUpgradeDir)) return utilz::Errorf("make the export folder: %w", err);
  std::string tmpl = std::string(kUpgradeDir) + "/export-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return utilz::sysError("mkdtemp", tmpl, errno);
  return tmpl;
}

Error forgetUpgradeProgress() { return utilz::RemoveAll(std::string(kUpgradeDir)); }

bool newInstallationUnfinished() { return recordExists(kInstallRecord); }

Error writeNewInstallation(const NewInstallation& begun) {
  return writeJsonRecord(kInstallDir, kInstallRecord, begun, "record the new installation");
}

Error forgetNewInstallation() { return utilz::RemoveAll(std::string(kInstallDir)); }

bool updateUnreported() { return recordExists(kUpdateRecord); }

utilz::Result<std::optional<PendingUpdate>> readPendingUpdate() {
  return readJsonRecord<PendingUpdate>(kUpdateRecord, "the record of the updater's run");
}

Error writePendingUpdate(const PendingUpdate& u) {
  return writeJsonRecord(kUpdateDir, kUpdateRecord, u, "record the updater's run");
}

Error forgetPendingUpdate() { return utilz::RemoveAll(std::string(kUpdateDir)); }

}  // namespace installer
