/*
 * Opening and judging are kept apart: OpenTrustedAt obtains a descriptor, reads its status with
 * fstat and hands that to CheckTrusted, which looks only at the status and the rule it is given.
 * The checks run in a fixed order of kind, owner, then mode bits, and the first one broken decides
 * the errno and message. OpenTrusted is the same path started from the working directory.
 */
#include "utilz/trust.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "utilz/format.h"

namespace utilz {
namespace {

uid_t ownerUid(TrustOwner owner) { return owner == TrustOwner::Root ? 0 : ::geteuid(); }

Error refusal(int code, std::string message) { return Error(std::move(message), code); }

Error notAFolder(const std::string& path) {
  return refusal(ENOTDIR, Sprintf("%s is not a folder (a symbolic link or a file)", path));
}

// "read or written", "read" or "written": what the closed bits would have let others do.
const char* accessWords(mode_t closed) {
  const bool read = (closed & 044) != 0, write = (closed & 022) != 0;
  if (read && write) return "read or written";
  return read ? "read" : "written";
}

// What makes the object acceptable again.
std::string advice(const TrustRule& rule) {
  // A rule closing only 022 leaves reading allowed, so the advice removes write bits alone; 077 or
  // 066 leads to 700 for a folder and 600 for a file.
  if ((rule.closed & 044) == 0) return "let only its owner write it (chmod go-w)";
  const char* mode = rule.kind == TrustKind::Dir ? "700" : "600";
  const char* whose = rule.owner == TrustOwner::Root ? "root's" : "its owner's";
  return Sprintf("make it %s alone (chmod %s)", whose, mode);
}

}  // namespace

Error CheckTrusted(const std::string& path, const struct stat& st, const TrustRule& rule) {
  if (rule.kind == TrustKind::Dir) {
    if (!S_ISDIR(st.st_mode)) return notAFolder(path);
  } else if (S_ISLNK(st.st_mode)) {
    return refusal(ELOOP, Sprintf("%s is a symbolic link", path));
  } else if (!S_ISREG(st.st_mode)) {
    return refusal(S_ISDIR(st.st_mode) ? EISDIR : EBADFD, Sprintf("%s is not a regular file", path));
  }
  // Handled before ownerUid, which would answer the effective user for AnyOf. An empty list
  // matches nobody, so every owner is refused.
  if (rule.owner == TrustOwner::AnyOf) {
    if (std::find(rule.anyOf.begin(), rule.anyOf.end(), st.st_uid) == rule.anyOf.end())
      return refusal(EPERM, Sprintf("%s belongs to another user (uid %d)", path, static_cast<int64_t>(st.st_uid)));
  } else if (st.st_uid != ownerUid(rule.owner)) {
    const auto uid = static_cast<int64_t>(st.st_uid);
    return refusal(EPERM, rule.owner == TrustOwner::Root ? Sprintf("%s belongs to user %d, not to root", path, uid)
                                                         : Sprintf("%s belongs to another user (uid %d)", path, uid));
  }
  if ((st.st_mode & rule.closed) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    // The verbs come from the bits the rule closes, not from those found set: mode 0640 under 077
    // still says "read or written".
    return refusal(EACCES, Sprintf("%s can be %s by group or others (mode %s); %s", path, accessWords(rule.closed),
                                   mode, advice(rule)));
  }
  return {};
}

Result<Fd> OpenTrustedAt(int dirFd, const std::string& name, const TrustRule& rule) {
  const bool dir = rule.kind == TrustKind::Dir;
  int flags = O_NOFOLLOW | O_CLOEXEC;
  // O_NONBLOCK keeps the open from waiting on a named pipe before its type can be checked, and
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  flags |= dir ? O_RDONLY | O_DIRECTORY : rule.access | O_NONBLOCK | O_NOCTTY;
  if (!dir && rule.create) flags |= O_CREAT;
  Fd fd(::openat(dirFd, name.c_str(), flags, rule.create.value_or(0)));
  if (!fd) {
    // Saved at once, since building the messages may change errno.
    const int e = errno;
    if (dir && (e == ELOOP || e == ENOTDIR)) return notAFolder(name);
    if (e == ELOOP) return refusal(ELOOP, Sprintf("%s is a symbolic link", name));
    return sysError("open", name, e);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", name, errno);
  // A file just created is checked too, so a create mode that, after the umask, leaves closed bits
  // set is refused although the file now exists.
  if (Error err = CheckTrusted(name, st, rule)) return err;
  if (!dir) {
    // Only a regular file gets this far, so the flag needed for the open can be dropped; the other
    // status flags are kept.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return sysError("fcntl", name, errno);
  }
  return fd;
}

Result<Fd> OpenTrusted(const std::string& path, const TrustRule& rule) { return OpenTrustedAt(AT_FDCWD, path, rule); }

}  // namespace utilz
