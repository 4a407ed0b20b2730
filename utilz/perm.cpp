#include "utilz/perm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/format.h"

namespace utilz {
namespace {

constexpr mode_t kPermBits = 0777;

Error symlinkError(const std::string& path) {
  return Errorf("%s is a symbolic link, its permissions are left to the operator", path);
}

// The narrowing of an object already opened (also with O_PATH) and examined.
Result<bool> narrowOpened(int fd, const struct stat& st, const std::string& path, mode_t maximum) {
  if (S_ISLNK(st.st_mode)) return symlinkError(path);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Errorf("%s is neither a regular file nor a directory", path);
  }
  const mode_t current = st.st_mode & kPermBits;
  const mode_t wanted = current & maximum & kPermBits;
  if (wanted == current) return false;
  if (Error err = ChmodFd(fd, wanted, path)) return err;
  return true;
}

// NarrowPerm for `name` relative to `dirFd`; `path` names it in messages.
Result<bool> narrowAt(int dirFd, const char* name, const std::string& path, mode_t maximum) {
  // O_PATH opens nothing for reading: a named pipe does not wait for a writer, a device sees no
  // open. With O_NOFOLLOW a final link is opened as the link itself and refused below; ELOOP
  // can still come from the kernel for a link where the open needs a directory.
  Fd fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return symlinkError(path);
    return sysError("open", path, errno);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  return narrowOpened(fd.get(), st, path, maximum);
}

EntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

EntryKind kindOfDType(unsigned char t) {
  switch (t) {
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::Regular;
    case DT_LNK: return EntryKind::Symlink;
    default: return EntryKind::Other;
  }
}

class Walker {
 public:
  Walker(mode_t dirMax, mode_t fileMax, const TightenExclude& exclude)
      : dirMax_(dirMax), fileMax_(fileMax), exclude_(exclude) {}

  std::vector<TightenEntry> run(const std::string& root) {
    path_ = root;
    struct stat st{};
    if (::lstat(root.c_str(), &st) != 0) {
      add(TightenFailed, sysError("lstat", root, errno).message());
    } else {
      visit(AT_FDCWD, root.c_str(), {SplitPath(root).base, kindOfMode(st.st_mode)});
    }
    return std::move(out_);
  }

 private:
  void add(TightenOutcome outcome, std::string note = {}) { out_.push_back({path_, outcome, std::move(note)}); }

  void addResult(const Result<bool>& r) {
    if (!r) add(TightenFailed, r.error().message());
    else add(r.value() ? TightenNarrowed : TightenUnchanged);
  }

  // `name` is relative to `dirFd`; path_ holds the whole path.
  void visit(int dirFd, const char* name, const WalkEntry& entry) {
    if (exclude_ && exclude_(path_, entry)) return add(TightenSkipped, "excluded by the caller");
    switch (entry.kind) {
      case EntryKind::Symlink: return add(TightenSkipped, "symbolic link");
      case EntryKind::Other: return add(TightenSkipped, "not a regular file");
      case EntryKind::Regular: return visitFile(dirFd, name);
      case EntryKind::Directory: return visitDir(dirFd, name);
    }
  }

  void visitFile(int dirFd, const char* name) {
    // Most files are already narrow: one status query settles those without opening them.
    struct stat st{};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & kPermBits & ~fileMax_) == 0) {
      return add(TightenUnchanged);
    }
    addResult(narrowAt(dirFd, name, path_, fileMax_));
  }

  void visitDir(int dirFd, const char* name) {
    // A directory opened for reading has no side effects, and the same descriptor serves the
    // narrowing and the listing. O_DIRECTORY refuses anything else before opening it.
    Fd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int openErr = errno;
      addResult(narrowAt(dirFd, name, path_, dirMax_));
      return add(TightenFailed, sysError("open", path_, openErr).message());
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return add(TightenFailed, sysError("stat", path_, errno).message());
    addResult(narrowOpened(fd.get(), st, path_, dirMax_));

    auto listed = ListDirAt(fd.get(), path_);
    if (!listed) return add(TightenFailed, listed.error().message());
    std::vector<DirEntry>& children = *listed;
    std::sort(children.begin(), children.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    const int childDirFd = fd.get();
    const size_t base = path_.size();
    for (const DirEntry& c : children) {
      if (path_.empty() || path_.back() != '/') path_ += '/';
      path_ += c.name;
      EntryKind kind = kindOfDType(c.type);
      bool known = true;
      if (c.type == DT_UNKNOWN) {
        // Some file systems leave the kind to a status query.
        struct stat cst{};
        known = ::fstatat(childDirFd, c.name.c_str(), &cst, AT_SYMLINK_NOFOLLOW) == 0;
        if (known) kind = kindOfMode(cst.st_mode);
        else add(TightenFailed, sysError("lstat", path_, errno).message());
      }
      if (known) visit(childDirFd, c.name.c_str(), {c.name, kind});
      path_.resize(base);
    }
  }

  mode_t dirMax_, fileMax_;
  const TightenExclude& exclude_;
  std::string path_;
  std::vector<TightenEntry> out_;
};

}  // namespace

std::string_view tightenOutcomeText(TightenOutcome outcome) {
  switch (outcome) {
    case TightenUnchanged: return "unchanged";
    case TightenNarrowed: return "narrowed";
    case TightenSkipped: return "skipped";
    case TightenFailed: return "failed";
  }
  return "unknown";
}

Result<bool> NarrowPerm(const std::string& path, mode_t maximum) { return narrowAt(AT_FDCWD, path.c_str(), path, maximum); }

std::vector<TightenEntry> TightenTree(const std::string& root, mode_t dirMax, mode_t fileMax, const TightenExclude& exclude) {
  return Walker(dirMax, fileMax, exclude).run(root);
}

}  // namespace utilz
