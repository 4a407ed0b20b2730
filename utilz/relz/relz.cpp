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

bool isVersion(std::string_view text) { return VersionLess(text, "0.0.0").ok(); }

bool less(const std::string& a, const std::string& b) {
  auto r = VersionLess(a, b);
  return r.ok() && *r;
}

}  // namespace

std::string SetPath(std::string_view root, std::string_view name, std::string_view version) {
  return binDir(root) + "/" + std::string(name) + "-" + std::string(version);
}

std::string SetFilePath(std::string_view root, std::string_view name, std::string_view version, std::string_view base,
                        std::string_view suffix) {
  return SetPath(root, name, version) + "/" + std::string(base) + std::string(suffix);
}

Error copyFile(const std::string& source, const std::string& destination, mode_t mode) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Errorf("open source binary: %w", sysError("open", source, errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return Errorf("open source binary: %w", sysError("stat", source, errno));
  Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return Errorf("create staged binary: %w", sysError("open", destination, errno));
  if (Error e = CopyRange(in.get(), 0, static_cast<uint64_t>(st.st_size), out.get()))
    return Errorf("copy binary: %w", e);
  if (::fsync(out.get()) != 0) return Errorf("sync binary: %w", sysError("fsync", destination, errno));
  if (int e = out.reset(); e != 0) return sysError("close", destination, e);
  return {};
}

Result<std::string> StageSet(std::string_view root, std::string_view name, std::string_view version,
                             const std::map<std::string, std::string>& files, std::string_view suffix) {
  if (files.empty()) return Error("a staged set needs at least one file");
  if (Error e = MkdirAll(binDir(root), 0755)) return Errorf("prepare bin directory: %w", e);
  const std::string dir = SetPath(root, name, version);
  const std::string incoming = dir + ".incoming";
  std::ignore = RemoveAll(incoming);  // a leftover of an interrupted run
  if (Error e = MkdirAll(incoming, 0755)) return Errorf("prepare staged set: %w", e);
  auto abandon = [&](Error e) {
    std::ignore = RemoveAll(incoming);
    return e;
  };
  for (const auto& [staged, source] : files) {
    if (staged.empty() || staged.find_first_of("/\\") != std::string::npos)
      return abandon(Errorf("staged file name %q is not a plain name", staged));
    if (Error e = copyFile(source, incoming + "/" + staged + std::string(suffix), 0755))
      return abandon(Errorf("stage %s: %w", staged, e));
  }
  if (Error e = RemoveAll(dir)) return abandon(Errorf("replace staged set: %w", e));
  if (::rename(incoming.c_str(), dir.c_str()) != 0)
    return abandon(Errorf("install staged set: %w", sysError("rename", incoming, errno)));
  pruneOldSets(root, name, version);
  return dir;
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
  const std::string* newest = nullptr;
  for (const std::string& v : *sets) {
    if (v == keep) continue;
    if (!newest || less(*newest, v)) newest = &v;
  }
  for (const std::string& v : *sets) {
    if (v == keep || (newest && v == *newest)) continue;
    std::ignore = RemoveAll(SetPath(root, name, v));
  }
}

}  // namespace utilz::relz
