#include "utilz/atomic.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <tuple>

#include "utilz/fd.h"
#include "utilz/format.h"

namespace utilz {
namespace {

uint32_t randomNumber() {
  uint32_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != sizeof n) n = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(::time(nullptr));
  return n;
}

// The errno text alone: the caller's message names the operation and the file.
Error osError(int code) { return Error(sysErrorText(code), code); }

Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string tmp;
  Fd fd;
  int err = EEXIST;
  // A name taken by someone else is skipped, never opened.
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    tmp = dir + "/." + base + "." + std::to_string(randomNumber()) + ".tmp";
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    err = fd ? 0 : errno;
  }
  if (!fd) return Errorf("create temporary file next to %s: %w", path, osError(err));

  auto abandon = [&](Error e) {
    std::ignore = fd.reset();
    ::unlink(tmp.c_str());  // a failure here is ignored: the error that matters is `e`
    return e;
  };
  if (Error e = writeAll(fd.get(), data)) return abandon(Errorf("write %s: %w", tmp, e));
  if (::fsync(fd.get()) != 0) return abandon(Errorf("sync %s: %w", tmp, osError(errno)));
  if (::fchmod(fd.get(), mode) != 0) return abandon(Errorf("set mode on %s: %w", tmp, osError(errno)));
  if (int e = fd.reset(); e != 0) {
    ::unlink(tmp.c_str());
    return Errorf("close %s: %w", tmp, osError(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Error e = osError(errno);
    ::unlink(tmp.c_str());
    return Errorf("rename %s to %s: %w", tmp, path, e);
  }
  // Once more on the final name, never through a link that might have replaced it.
  if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
    return Errorf("set mode on %s: %w", path, osError(errno));
  // The rename is durable only once the folder is; a failure here loses nothing already written.
  if (Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dirFd) ::fsync(dirFd.get());
  return {};
}

}  // namespace utilz
