/*
 * Puts new files and folders in place through a temporary name beside the target, and wraps Linux
 * calls for reading, writing, copying, listing and removing so that failures come back as values.
 * A Replacement holds its target's folder open and works relative to that descriptor: it is
 * created, filled through its own descriptor, then committed by sync, close, rename and a sync of
 * the folder. One that is destroyed before its rename succeeds removes its temporary entry.
 * FileReplacement builds on it and carries over the owner and mode of the old file. The
 * process-wide state is a counter that keeps temporary names apart and a flag that remembers that
 * fchmodat2 did not work.
 */
#include "utilz/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <tuple>

#include "utilz/format.h"

namespace utilz {
namespace {

// Bytes moved per system call: large enough to be cheap, small enough for a lively progress bar.
constexpr size_t kChunk = 8u << 20;
constexpr size_t kBufferSize = 1u << 20;  // the read/write fallback's buffer

#ifndef SYS_fchmodat2
// Headers older than the call lack its number; ChmodFd goes through syscall(), so the number is
// all it needs.
#define SYS_fchmodat2 452
#endif
// Set by ChmodFd and not cleared again. Threads that learn it at the same moment store the same
// value, so relaxed order is enough.
std::atomic<bool> gNoFchmodat2{false};

// Follows links, so a link to a folder counts as one; a failed stat gives false.
bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes depth first. Unlink is tried before anything else, so files and links go without being
// opened or followed, and a name that is already gone counts as success. `path` serves for error
// messages only; the work is done through `parentFd` and `name`.
Error removeTree(int parentFd, const char* name, const std::string& path) {
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return {};
  // Linux answers EISDIR for a folder and POSIX allows EPERM. EPERM can also mean a protected
  // file; the open below then fails because it is no folder, and that error is reported.
  if (errno != EISDIR && errno != EPERM) return sysError("unlinkat", path, errno);
  // With O_NOFOLLOW, a link that took the folder's place since the unlink makes the open fail
  // instead of leading the removal into another tree.
  Fd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? Error() : sysError("open", path, errno);
  // The list is complete before the first removal, so no directory stream is being read while its
  // entries disappear.
  auto entries = ListDirAt(fd.get(), path);
  if (!entries) return entries.error();
  Error first;
  for (const DirEntry& e : *entries) {
    // Goes on after a failure, so that as much as possible is removed; the first error is the one
    // reported.
    if (Error err = removeTree(fd.get(), e.name.c_str(), path + "/" + e.name); err && !first) first = err;
  }
  std::ignore = fd.reset();  // closed before the folder itself goes
  // With an entry left, removing the folder would fail as not empty and hide the real cause.
  if (first) return first;
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return sysError("unlinkat", path, errno);
  return {};
}

std::string randomHex16() {
  static std::atomic<uint64_t> counter{0};
  uint64_t r = 0;
  // GRND_NONBLOCK fails instead of waiting when the random pool is not ready yet; process id and
  // time then stand in.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(std::time(nullptr));
  }
  // The counter keeps names apart even when the random source failed.
  r ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Takes the lowest four bits each time and fills from the right, so leading zeros stay: 0x2f
  // gives fourteen zeros and then "2f".
  for (int i = 15; i >= 0; --i, r >>= 4) out[static_cast<size_t>(i)] = kHex[r & 0xf];
  return out;
}

// Calls `make` with names from `nextName` until it returns anything but EEXIST, at most `tries`
// times. Returns the last name tried and the last result of `make` (0 or an errno).
std::pair<std::string, int> tryNames(const std::function<std::string()>& nextName, int tries,
                                     const std::function<int(const std::string& name)>& make) {
  std::string name;
  // Starting with EEXIST lets the loop begin; with `tries` at 0 the result is an empty name and
  // EEXIST.
  int err = EEXIST;
  for (int attempt = 0; attempt < tries && err == EEXIST; ++attempt) {
    name = nextName();
    err = make(name);
  }
  return {std::move(name), err};
}

}  // namespace

// Splits at the last slash: "a/b" gives "a" and "b", "/b" gives "/" and "b", "b" gives "." and
// "b", and "a/b/" gives "a/b" and an empty base.
PathSplit SplitPath(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", path};
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

std::string DirName(std::string_view path) { return std::string(SplitPath(path).dir); }

std::string BaseName(std::string_view path) { return std::string(SplitPath(path).base); }

// `nextName` may give a whole path, but only its last part is used to create the entry, in the
// target's own folder. The later rename therefore stays within one folder; the whole path is kept
// for messages.
Result<Replacement> Replacement::Create(Kind kind, std::string target, mode_t mode,
                                        const std::function<std::string()>& nextName, int tries) {
  Replacement r;
  r.kind_ = kind;
  const PathSplit at = SplitPath(target);
  // Held open until the end, so that the rename and the cleanup reach this same folder even if its
  // path comes to mean another one meanwhile.
  r.dir_ = Fd(::open(std::string(at.dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r.dir_) return sysError("open", at.dir, errno);
  r.targetName_ = std::string(at.base);
  const int dirFd = r.dir_.get();
  auto [temp, err] = tryNames(nextName, tries, [&](const std::string& name) {
    const std::string base = BaseName(name);
    if (kind == Kind::File) {
      // O_EXCL turns a name already taken into EEXIST, which makes tryNames go on to the next one.
      r.fd_ = Fd(::openat(dirFd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      // The descriptor that the assignment replaces is -1, so nothing was closed in between and
      // errno is still that of openat.
      return r.fd_ ? 0 : errno;
    }
    if (::mkdirat(dirFd, base.c_str(), mode) != 0) return errno;
    r.fd_ = Fd(::openat(dirFd, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (r.fd_) return 0;
    // Saved first, because the cleanup call can overwrite errno.
    const int e = errno;
    std::ignore = ::unlinkat(dirFd, base.c_str(), AT_REMOVEDIR);  // just made and still empty
    return e;
  });
  if (err != 0) return sysError(kind == Kind::File ? "create" : "mkdir", temp, err);
  r.tempName_ = BaseName(temp);
  r.temp_ = std::move(temp);
  r.target_ = std::move(target);
  // From here on the destructor has a temporary entry to remove; the error returns above leave
  // this unset.
  r.pending_ = true;
  return r;
}

// Clearing the source's `pending_` hands over the duty to clean up; otherwise the moved-from
// object's destructor would act as if it still had an entry to remove.
Replacement::Replacement(Replacement&& o) noexcept
    : kind_(o.kind_),
      dir_(std::move(o.dir_)),
      target_(std::move(o.target_)),
      temp_(std::move(o.temp_)),
      targetName_(std::move(o.targetName_)),
      tempName_(std::move(o.tempName_)),
      fd_(std::move(o.fd_)),
      pending_(std::exchange(o.pending_, false)) {}

// Does its work on each way out before a successful rename, as `pending_` is cleared only by
// putInPlace and by a move.
Replacement::~Replacement() {
  if (!pending_) return;
  std::ignore = fd_.reset();
  // Cleaning up after a failure that is being reported already: nothing more to tell.
  if (kind_ == Kind::File) std::ignore = ::unlinkat(dir_.get(), tempName_.c_str(), 0);
  else std::ignore = RemoveAllAt(dir_.get(), tempName_);
}

// Needs the descriptor still open, so it has to come before Close. Syncing ahead of the rename
// keeps a crash from leaving the target's name on a file whose data never reached the disk.
Error Replacement::Sync() {
  if (::fsync(fd_.get()) != 0) return sysError("sync", temp_, errno);
  return {};
}

// The descriptor counts as gone afterwards, also when the close failed; Commit sees that and skips
// both sync and close.
Error Replacement::Close() {
  if (int e = fd_.reset(); e != 0) return sysError("close", temp_, e);
  return {};
}

// A file takes its target's place in one step, since rename overwrites an existing file. Rename
// refuses to overwrite a folder that has entries, so a folder is exchanged with the old one
// instead, and the target's name is never missing in between.
Error Replacement::putInPlace() {
  const int d = dir_.get();
  if (kind_ == Kind::Folder) {
    if (::renameat2(d, tempName_.c_str(), d, targetName_.c_str(), RENAME_EXCHANGE) == 0) {
      pending_ = false;
      // The old content now stands at the temporary name. Left behind, it is only clutter: it
      // was never the target's content at the same time as the new one.
      std::ignore = RemoveAllAt(d, tempName_);
      return {};
    }
    // Nothing at the target yet: a plain rename will do. A file system that cannot exchange
    // gets the old content removed first.
    if (errno == EINVAL || errno == ENOSYS) std::ignore = RemoveAllAt(d, targetName_);
    else if (errno != ENOENT) return sysError("rename", temp_ + " to " + target_, errno);
  }
  // Reached by files, and by folders after the exchange found no target or was not supported. On
  // failure `pending_` stays set and the destructor removes the temporary entry.
  if (::renameat(d, tempName_.c_str(), d, targetName_.c_str()) != 0)
    return sysError("rename", temp_ + " to " + target_, errno);
  pending_ = false;
  return {};
}

Error Replacement::Commit() {
  if (fd_) {
    if (Error e = Sync()) return e;
    if (Error e = Close()) return e;
  }
  if (Error e = putInPlace()) return e;
  // The rename lasts only once the folder is on disk; a failure here loses nothing written.
  std::ignore = ::fsync(dir_.get());
  return {};
}

Result<FileReplacement> FileReplacement::Create(const std::string& dest, mode_t mode) {
  // A folder at the name could not be replaced: say so before anything is written.
  struct stat old{};
  // lstat looks at the name itself: a link at `dest` is what gets replaced, not the file it points
  // to, and such a link passes on no owner or mode.
  const bool exists = ::lstat(dest.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return sysError("open", dest, EISDIR);
  auto file = Replacement::Create(Replacement::Kind::File, dest, mode, [&] { return TempSiblingName(dest, ".new-"); });
  // Reworded to name the file that the caller asked for rather than the temporary one; the errno
  // is kept.
  if (!file) return sysError("open", dest, file.error().sysCode());
  if (exists && S_ISREG(old.st_mode)) {
    // Only root may give a file away; a change of owner clears set-id bits, so the mode comes last.
    std::ignore = ::fchown(file->fd(), old.st_uid, old.st_gid);
    // fchmod is not subject to the umask, unlike the mode given at creation. The mask drops the
    // file type and keeps permission, set-id and sticky bits: 0100644 becomes 0644.
    if (::fchmod(file->fd(), old.st_mode & 07777) != 0) return sysError("chmod", file->path(), errno);
  }
  return FileReplacement(std::move(*file));
}

// Syncing and closing here keeps their own errors apart, so what can still fail in the inner
// Commit is the rename, and the error is labelled so. The inner one finds no open descriptor and
// goes straight to the rename.
Error FileReplacement::Commit() {
  if (Error e = file_.Sync()) return e;
  if (Error e = file_.Close()) return e;
  if (Error e = file_.Commit()) return sysError("rename", file_.target(), e.sysCode());
  return {};
}

Result<Fd> OpenRegularFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang; O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  struct stat st{};
  // Checks the open descriptor rather than the path, so the answer is about the very file that
  // will be read.
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(std::string("open ") + path + ": not a regular file");
  // The flag was needed for the open only; the caller gets a descriptor in ordinary blocking mode.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sysError("fcntl", path, errno);
  return fd;
}

Result<std::string> ReadBounded(int fd, size_t maxBytes, std::string_view name) {
  // Read until the end, or one byte past the limit: that tells a file too large, also one that
  // grows meanwhile; the size that fstat reports is not trusted for either.
  std::string text;
  char buf[65536];
  for (;;) {
    // With a limit of 100 the first round asks for 101 bytes: getting 101 means too large, 100 or
    // fewer means the end was reached. The text never exceeds the limit at this point, so the
    // subtraction leaves at least 1.
    const size_t want = std::min(sizeof buf, maxBytes + 1 - text.size());
    const IoResult r = ReadFull(fd, buf, want);
    if (r.err) return sysError("read", std::string(name), r.err);
    text.append(buf, r.done);
    if (text.size() > maxBytes) return Errorf("read %s: larger than %d bytes", name, maxBytes);
    if (r.done < want) return text;
  }
}

Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes) {
  auto fd = OpenRegularFile(path);
  if (!fd) return fd.error();
  return ReadBounded(fd->get(), maxBytes, path);
}

// Creates the missing prefixes from left to right: "/a/b" tries "/a", then "/a/b". A doubled slash
// only repeats a prefix that exists by then.
Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error("mkdir: empty path");
  if (isDir(dir)) return {};
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from `pos + 1` steps over a leading slash in the first round and over the slash
    // just handled in later ones; npos makes the whole path the last part.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int e = errno;
    if (e == EEXIST) {
      // The folder may have been there before, be a link to one, or have been made by another
      // process just now; each is fine.
      if (isDir(part)) continue;
      return sysError("mkdir", part, ENOTDIR);
    }
    return sysError("mkdir", part, e);
  }
  return {};
}

// A missing parent folder counts as success, like a missing entry. Links in the folder part are
// followed, but a link at the last name is itself removed.
Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  const PathSplit at = SplitPath(path);
  const Fd pfd(::open(std::string(at.dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!pfd) return errno == ENOENT ? Error() : sysError("open", at.dir, errno);
  return removeTree(pfd.get(), std::string(at.base).c_str(), path);
}

Error RemoveAllAt(int dirFd, const std::string& name) { return removeTree(dirFd, name.c_str(), name); }

// Follows a link at the last name, which OpenDirAt refuses.
Result<Fd> OpenDir(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  return fd;
}

// One write may take only part of the data, so the rest is offered again. After an error `done`
// still tells how much was written.
IoResult WriteAll(int fd, std::string_view data) {
  IoResult r;
  while (r.done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + r.done, data.size() - r.done);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      break;
    }
    r.done += static_cast<size_t>(n);
  }
  return r;
}

namespace {
// Calls `readAt(dest, want, done)` until `len` bytes are in, the source ends or it fails.
template <class ReadAt>
IoResult readLoop(void* buf, size_t len, ReadAt readAt) {
  IoResult r;
  auto* p = static_cast<char*>(buf);
  while (r.done < len) {
    const ssize_t n = readAt(p + r.done, len - r.done, r.done);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = errno;
      break;
    }
    // Ending with `done` below `len` and no error is how callers recognise the end of the source.
    if (n == 0) break;
    r.done += static_cast<size_t>(n);
  }
  return r;
}
}  // namespace

IoResult ReadFull(int fd, void* buf, size_t len) {
  return readLoop(buf, len, [fd](char* p, size_t want, size_t) { return ::read(fd, p, want); });
}

// Leaves the descriptor's own position alone. Each call starts after what is already in: offset
// 1000 with 300 bytes read goes on at 1300.
IoResult PreadFull(int fd, void* buf, size_t len, uint64_t offset) {
  return readLoop(buf, len, [fd, offset](char* p, size_t want, size_t done) {
    return ::pread(fd, p, want, static_cast<off_t>(offset + done));
  });
}

// Appends to `out` and keeps what it held; bytes read before an error are appended too.
IoResult ReadToEnd(int fd, std::string& out) {
  IoResult total;
  char buf[65536];
  for (;;) {
    const IoResult r = ReadFull(fd, buf, sizeof buf);
    out.append(buf, r.done);
    total.done += r.done;
    if (r.err) total.err = r.err;
    // A buffer not filled means the end. Input of exactly 65536 bytes fills it once and needs a
    // second round that reads nothing.
    if (r.err || r.done < sizeof buf) return total;
  }
}

// "/etc/app.conf" with the tag ".new-" gives "/etc/.app.conf.new-" and 16 hex digits. Staying in
// the same folder is what lets a rename move the entry onto the target.
std::string TempSiblingName(std::string_view target, std::string_view tag) {
  const std::string_view base = SplitPath(target).base;
  const std::string_view head = target.substr(0, target.size() - base.size());  // up to the last slash
  std::string name;
  // The 17 are the leading dot and the 16 hex digits.
  name.reserve(head.size() + base.size() + tag.size() + 17);
  name.append(head);
  name += '.';
  name.append(base);
  name.append(tag);
  name += randomHex16();
  return name;
}

// `make` has to return 0 or an errno: EEXIST leads to another name, anything else ends the search.
Result<std::string> MakeTempSibling(std::string_view target, std::string_view tag, std::string_view op,
                                    const std::function<int(const std::string& name)>& make) {
  auto [name, err] = tryNames([&] { return TempSiblingName(target, tag); }, kTempNameTries, make);
  if (err != 0) return sysError(op, name, err);
  // `name` is a structured binding, which a plain return would copy rather than move.
  return std::move(name);
}

Result<TempFile> CreateTempSibling(int dirFd, std::string_view target, std::string_view tag, mode_t mode) {
  Fd fd;
  auto name = MakeTempSibling(target, tag, "create", [&](const std::string& n) {
    // The whole name goes to openat, so a relative target is resolved from `dirFd`, while an
    // absolute one ignores it.
    fd = Fd(::openat(dirFd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    return fd ? 0 : errno;
  });
  if (!name) return name.error();
  return TempFile{std::move(fd), std::move(*name)};
}

// O_NOFOLLOW covers the last part of `name` only; links in earlier parts would still be followed.
Result<Fd> OpenDirAt(int dirFd, const std::string& name) {
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysError("open", name, errno);
  return fd;
}

// O_PATH gives a handle on the entry itself, even a link, without needing read permission on it.
// Its content cannot be read through this descriptor, but StatFd and ChmodFd accept it.
Result<Fd> OpenPathAt(int dirFd, const std::string& name) {
  Fd fd(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return sysError("open", name, errno);
  return fd;
}

Error VisitDirAt(int dirFd, std::string_view name, const std::function<void(const DirEntry&)>& visit) {
  // A stream of its own over the same folder: a duplicate would share (and move) the position.
  DirStream dir(Fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  if (!dir) return sysError("open", name, errno);
  for (;;) {
    // Cleared in each round, since `visit` may leave a value behind and a null entry means the end
    // only when errno is still 0.
    errno = 0;
    const dirent* de = dir.next();
    if (!de) {
      if (errno != 0) return sysError("read directory", name, errno);
      return {};
    }
    const std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    // Some file systems report DT_UNKNOWN as the type, so a caller that depends on it needs StatAt
    // as well. Entries visited before a later read error stay visited.
    visit(DirEntry{std::string(n), de->d_type});
  }
}

// On an error the entries gathered so far are dropped, so a caller never takes part of a folder
// for the whole.
Result<std::vector<DirEntry>> ListDirAt(int dirFd, std::string_view name) {
  std::vector<DirEntry> entries;
  if (Error err = VisitDirAt(dirFd, name, [&entries](const DirEntry& e) { entries.push_back(e); })) return err;
  return entries;
}

Result<struct stat> StatAt(int dirFd, const std::string& name) {
  struct stat st{};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat", name, errno);
  return st;
}

Result<struct stat> StatFd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return sysError("stat", "", errno);
  return st;
}

// AT_REMOVEDIR in `flags` removes an empty folder. A missing name is an error here, unlike in
// RemoveAllAt.
Error UnlinkAt(int dirFd, const std::string& name, int flags) {
  if (::unlinkat(dirFd, name.c_str(), flags) != 0) return sysError(flags & AT_REMOVEDIR ? "rmdir" : "unlink", name, errno);
  return {};
}

Error RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return sysError("rename", from + " to " + to, errno);
  return {};
}

Error ChmodFd(int fd, mode_t mode, std::string_view name) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return sysError("chmod", name, errno);
  // A handle from OpenPathAt can stand for a link itself; it is refused before any change is
  // tried.
  if (S_ISLNK(st.st_mode)) return sysError("chmod", name, ELOOP);
  if (::fchmod(fd, mode) == 0) return {};
  // A descriptor that is not open has already failed at fstat, so EBADF here points to an O_PATH
  // handle.
  if (errno != EBADF) return sysError("chmod", name, errno);
  // An O_PATH handle refuses fchmod. fchmodat2 (Linux 6.6) changes its mode itself; older
  // kernels need its /proc entry, which reaches the same inode, not the name. Which one works is
  // learnt once.
  if (!gNoFchmodat2.load(std::memory_order_relaxed)) {
    if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return {};
    // These three are taken as the call not being available; another error concerns this file and
    // is final.
    if (errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return sysError("chmod", name, errno);
    gNoFchmodat2.store(true, std::memory_order_relaxed);
  }
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), mode) != 0) return sysError("chmod", name, errno);
  return {};
}

// Reads at explicit offsets and leaves the position of `inFd` alone, but writes at the current
// position of `outFd`, which moves along. It starts with the copy inside the kernel and steps down
// to a slower method when one is refused, never back up. A `len` of 0 succeeds without a progress
// call.
Error CopyRange(int inFd, uint64_t offset, uint64_t len, int outFd, const std::function<void(uint64_t)>& progress) {
  enum class Method { CopyFileRange, Sendfile, ReadWrite } method = Method::CopyFileRange;
  std::unique_ptr<char[]> buffer;  // only the read/write fallback needs one
  uint64_t done = 0;
  while (done < len) {
    // 20 MiB are asked for as 8, 8 and 4 MiB; a call that moves less only means more rounds.
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, kChunk));
    // Worked out afresh from `done` in each round, so a retry or a change of method goes on
    // exactly where the last successful call ended.
    loff_t inOff = static_cast<loff_t>(offset + done);
    ssize_t n = -1;
    switch (method) {
      case Method::CopyFileRange:
        n = ::copy_file_range(inFd, &inOff, outFd, nullptr, want, 0);
        // Refused between file systems (tmpfs, older kernels), for pipes and append-only
        // files, or not offered at all: the next method can still do it.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
          // The refused call moved nothing, so `continue` tries the same range again with the next
          // method.
          method = Method::Sendfile;
          continue;
        }
        break;
      case Method::Sendfile:
        n = ::sendfile(outFd, inFd, &inOff, want);
        if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
          method = Method::ReadWrite;
          continue;
        }
        break;
      case Method::ReadWrite:
        if (!buffer) buffer.reset(new char[kBufferSize]);
        // Caps the request at the buffer's size, so an 8 MiB chunk takes at least eight rounds
        // here.
        want = std::min(want, kBufferSize);
        n = ::pread(inFd, buffer.get(), want, inOff);
        if (n < 0) {
          if (errno == EINTR) continue;
          return sysError("read", "", errno);
        }
        if (n > 0) {
          // WriteAll writes all `n` bytes or fails, so `n` counts as copied below.
          if (const IoResult w = WriteAll(outFd, std::string_view(buffer.get(), static_cast<size_t>(n))); w.err)
            return sysError("write", "", w.err);
        }
        break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // The read/write method has handled its own errors above, which leaves two names to choose
      // from.
      return sysError(method == Method::Sendfile ? "sendfile" : "copy_file_range", "", errno);
    }
    // The source got shorter under us.
    if (n == 0) return Error("unexpected end of the source file");
    done += static_cast<uint64_t>(n);
    // Reports the running total, not the size of the last step; the final call passes `len`.
    if (progress) progress(done);
  }
  return {};
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
  // readlink cuts a long path short without an error, so a completely filled buffer is treated as
  // too long.
  if (static_cast<size_t>(n) >= sizeof buf) return sysError("readlink", "/proc/self/exe", ENAMETOOLONG);
  // The length is passed along because readlink writes no terminating zero.
  return std::string(buf, static_cast<size_t>(n));
}

// Device and inode together identify a file, so hard links and links to the same file compare
// equal. False also comes back when either path cannot be examined.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace utilz
