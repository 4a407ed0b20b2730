/*
 * Builds a folder of program files under a temporary name, renames it into the place of its
 * version and then deletes older sets. StageSet runs the whole path: Begin makes the folder, add
 * opens each target, copyFile fills and flushes it, and commit syncs the folder, renames it and
 * prunes. A caller that also wants a descriptor drives Incoming itself and calls describe before
 * commit. No index is kept: StagedSets works out what exists from the folder names, and
 * pruneOldSets decides from that list.
 */
#include "utilz/relz/relz.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"
#include "utilz/version.h"

namespace utilz::relz {
namespace {

std::string binDir(std::string_view root) { return std::string(root) + "/bin"; }

// Uses the comparison only as a parser: "0.0.0" is just a partner, and what counts is whether
// `text` could be compared, not which is lower.
bool isVersion(std::string_view text) { return VersionLess(text, "0.0.0").ok(); }

// A pair that cannot be compared counts as "not less". StagedSets lets only names through that
// passed isVersion, so its sort does not rest on this fallback.
bool less(const std::string& a, const std::string& b) {
  auto r = VersionLess(a, b);
  return r.ok() && *r;
}

// A name that stays inside the set's folder.
bool plainName(std::string_view name) { return !name.empty() && name.find_first_of("/\\") == std::string_view::npos; }

}  // namespace

std::string SetPath(std::string_view root, std::string_view name, std::string_view version) {
  return binDir(root) + "/" + std::string(name) + "-" + std::string(version);
}

std::string SetFilePath(std::string_view root, std::string_view name, std::string_view version, std::string_view base,
                        std::string_view suffix) {
  return SetPath(root, name, version) + "/" + std::string(base) + std::string(suffix);
}

// The temporary name is fixed by name and version, so a version may have one builder at a time: a
// second Begin removes the folder of the first.
Result<Incoming> Incoming::Begin(std::string_view root, std::string_view name, std::string_view version) {
  if (Error e = MkdirAll(binDir(root), 0755)) return Errorf("prepare bin directory: %w", e);
  const std::string dir = SetPath(root, name, version);
  const std::string incoming = dir + ".incoming";
  std::ignore = RemoveAll(incoming);  // a leftover of an interrupted run
  auto set = Replacement::Create(Replacement::Kind::Folder, dir, 0755, [&] { return incoming; }, 1);
  if (!set) return Errorf("prepare staged set: %w", set.error());
  return Incoming(std::string(root), std::string(name), std::string(version), std::move(*set));
}

std::string Incoming::path(std::string_view file) const { return set_.path() + "/" + std::string(file); }

Result<Fd> Incoming::add(std::string_view file) {
  if (!plainName(file)) return Errorf("staged file name %q is not a plain name", file);
  const std::string name(file);
  // Opened relative to the folder's descriptor, so the file lands in the folder this object
  // created whatever its path now names. O_EXCL makes adding the same name twice an error instead
  // of overwriting the first file.
  Fd fd(::openat(set_.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!fd) return sysError("open", path(file), errno);
  return fd;
}

Error Incoming::describe(const SetInfo& info) { return WriteSetInfo(set_.path(), info); }

void Incoming::withdraw() {
  std::ignore = RemoveAll(set_.target());
  // The version just removed is passed as the one to keep, so what survives is the highest other
  // set.
  pruneOldSets(root_, name_, version_);
}

Result<std::string> Incoming::commit() {
  // Every file was flushed by its writer; the folder's own entries go to disk before it counts.
  if (Error e = set_.Sync()) return Errorf("install staged set: %w", e);
  if (Error e = set_.Close()) return Errorf("install staged set: %w", e);
  if (Error e = set_.Commit())
    return Errorf("install staged set: %w", sysError("rename", set_.path(), e.sysCode()));
  // Pruning waits for the rename to succeed, so a failed commit deletes no older set.
  pruneOldSets(root_, name_, version_);
  return set_.target();
}

// Takes over `out`, so the caller must not use the descriptor afterwards. The length is the size
// seen by fstat; bytes appended to the source later are not copied.
Error copyFile(const std::string& source, Fd out, const std::string& destination) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Errorf("open source binary: %w", sysError("open", source, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return Errorf("open source binary: %w", sysError("stat", source, errno));
  if (Error e = CopyRange(in.get(), 0, static_cast<uint64_t>(st.st_size), out.get()))
    return Errorf("copy binary: %w", e);
  if (::fsync(out.get()) != 0) return Errorf("sync binary: %w", sysError("fsync", destination, errno));
  // Closed by hand because an error reported at close would otherwise be lost, and the set would
  // be committed with it.
  if (int e = out.reset(); e != 0) return sysError("close", destination, e);
  return {};
}

Result<std::string> StageSet(std::string_view root, std::string_view name, std::string_view version,
                             const std::map<std::string, std::string>& files, std::string_view suffix) {
  // Refused before Begin, so an empty request neither creates a folder nor replaces an existing
  // set.
  if (files.empty()) return Error("a staged set needs at least one file");
  auto incoming = Incoming::Begin(root, name, version);
  if (!incoming) return incoming.error();
  for (const auto& [staged, source] : files) {
    // Checked before the suffix is added, since add sees only the joined name: an empty name with
    // the suffix ".exe" would pass there as ".exe".
    if (!plainName(staged)) return Errorf("staged file name %q is not a plain name", staged);
    const std::string file = staged + std::string(suffix);
    auto out = incoming->add(file);
    if (!out) return Errorf("stage %s: %w", staged, Errorf("create staged binary: %w", out.error()));
    if (Error e = copyFile(source, std::move(*out), incoming->path(file))) return Errorf("stage %s: %w", staged, e);
  }
  return incoming->commit();
}

Result<std::vector<std::string>> StagedSets(std::string_view root, std::string_view name) {
  const std::string bin = binDir(root);
  auto dir = OpenDir(bin);
  if (!dir) {
    if (isNotExist(dir.error())) return std::vector<std::string>{};
    return dir.error();
  }
  auto entries = ListDirAt(dir->get(), bin);
  if (!entries) return entries.error();
  // The dash belongs to the prefix, so "app" does not pick up "apple-1.0.0". A folder
  // "app-tools-1.0.0" does match and leaves "tools-1.0.0", which isVersion then has to judge.
  const std::string prefix = std::string(name) + "-";
  std::vector<std::string> versions;
  for (const DirEntry& e : *entries) {
    if (!e.name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(e.name).substr(prefix.size());
    if (!isVersion(rest)) continue;
    // A link is no set: nothing here is ever deleted through one.
    const auto st = StatAt(dir->get(), e.name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    versions.emplace_back(rest);
  }
  std::stable_sort(versions.begin(), versions.end(), less);
  return versions;
}

void pruneOldSets(std::string_view root, std::string_view name, std::string_view keep) {
  auto sets = StagedSets(root, name);
  if (!sets) return;
  // Points into `sets`, which must stay unmodified until the deleting loop ends.
  const std::string* newest = nullptr;
  for (const std::string& v : *sets) {
    if (v == keep) continue;
    if (!newest || less(*newest, v)) newest = &v;
  }
  // With 1.0.0, 1.1.0, 1.2.0 and 2.0.0 present and 1.1.0 to keep, the first loop picks 2.0.0, and
  // this one deletes 1.0.0 and 1.2.0.
  for (const std::string& v : *sets) {
    if (v == keep || (newest && v == *newest)) continue;
    std::ignore = RemoveAll(SetPath(root, name, v));
  }
}

}  // namespace utilz::relz
