#include "utilz/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <memory>
#include <tuple>
#include <dirent.h>

namespace utilz {
namespace {

// Bytes moved per system call: large enough to be cheap, small enough for a lively progress bar.
constexpr size_t kChunk = 8u << 20;
constexpr size_t kBufferSize = 1u << 20;  // the read/write fallback's buffer

bool isDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Error removeTree(int parentFd, const char* name, const std::string& path) {
  if (::unlinkat(parentFd, name, 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return sysError("unlinkat", path, errno);
  const int fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Error() : sysError("open", path, errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    const int e = errno;
    ::close(fd);
    return sysError("opendir", path, e);
  }
  Error first;
  while (dirent* de = ::readdir(dir)) {
    const std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (Error err = removeTree(::dirfd(dir), de->d_name, path + "/" + de->d_name); err && !first) first = err;
  }
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return sysError("unlinkat", path, errno);
  return {};
}

std::string randomHex() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
    r = (static_cast<uint64_t>(::getpid()) << 32) ^ static_cast<uint64_t>(::time(nullptr));
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return buf;
}

}  // namespace

Result<FileReplacement> FileReplacement::Create(const std::string& dest, mode_t mode) {
  const size_t slash = dest.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : dest.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? dest : dest.substr(slash + 1);
  // A folder at the name could not be replaced: say so before anything is written.
  struct stat old{};
  const bool exists = ::lstat(dest.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return sysError("open", dest, EISDIR);
  FileReplacement r;
  r.dest_ = dest;
  for (int attempt = 0;; ++attempt) {
    r.temp_ = dir + "." + base + ".new-" + randomHex();
    r.fd_ = Fd(::open(r.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (r.fd_) break;
    if (errno != EEXIST || attempt >= 8) {
      const int e = errno;
      r.temp_.clear();  // nothing of ours to remove
      return sysError("open", dest, e);
    }
  }
  if (exists && S_ISREG(old.st_mode)) {
    // Only root may give a file away; a change of owner clears set-id bits, so the mode comes last.
    std::ignore = ::fchown(r.fd_.get(), old.st_uid, old.st_gid);
    if (::fchmod(r.fd_.get(), old.st_mode & 07777) != 0) return sysError("chmod", r.temp_, errno);
  }
  return r;
}

FileReplacement::~FileReplacement() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Error FileReplacement::Commit() {
  if (::fsync(fd_.get()) != 0) return sysError("sync", temp_, errno);
  if (int e = fd_.reset(); e != 0) return sysError("close", temp_, e);
  if (::rename(temp_.c_str(), dest_.c_str()) != 0) return sysError("rename", dest_, errno);
  temp_.clear();
  const size_t slash = dest_.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest_.substr(0, slash));
  // The rename is done; a folder that cannot be synced only delays when it is on disk.
  if (Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) std::ignore = ::fsync(d.get());
  return {};
}

Result<Fd> OpenRegularFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return sysError("open", path, errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error(std::string("open ") + path + ": not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sysError("fcntl", path, errno);
  return fd;
}

Error MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error("mkdir: empty path");
  if (isDir(dir)) return {};
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::mkdir(part.c_str(), mode) == 0) continue;
    const int e = errno;
    if (e == EEXIST) {
      if (isDir(part)) continue;
      return sysError("mkdir", part, ENOTDIR);
    }
    return sysError("mkdir", part, e);
  }
  return {};
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return errno == ENOENT ? Error() : sysError("open", parent, errno);
  Error err = removeTree(pfd, name.c_str(), path);
  ::close(pfd);
  return err;
}

Error CopyRange(int inFd, uint64_t offset, uint64_t len, int outFd, const std::function<void(uint64_t)>& progress) {
  enum class Method { CopyFileRange, Sendfile, ReadWrite } method = Method::CopyFileRange;
  std::unique_ptr<char[]> buffer;  // only the read/write fallback needs one
  uint64_t done = 0;
  while (done < len) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len - done, kChunk));
    loff_t inOff = static_cast<loff_t>(offset + done);
    ssize_t n = -1;
    switch (method) {
      case Method::CopyFileRange:
        n = ::copy_file_range(inFd, &inOff, outFd, nullptr, want, 0);
        // Refused between file systems (tmpfs, older kernels), for pipes and append-only
        // files, or not offered at all: the next method can still do it.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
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
        want = std::min(want, kBufferSize);
        n = ::pread(inFd, buffer.get(), want, inOff);
        if (n < 0) {
          if (errno == EINTR) continue;
          return sysError("read", "", errno);
        }
        for (ssize_t written = 0; written < n;) {
          const ssize_t w = ::write(outFd, buffer.get() + written, static_cast<size_t>(n - written));
          if (w < 0) {
            if (errno == EINTR) continue;
            return sysError("write", "", errno);
          }
          written += w;
        }
        break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError(method == Method::Sendfile ? "sendfile" : "copy_file_range", "", errno);
    }
    // The source got shorter under us.
    if (n == 0) return Error("unexpected end of the source file");
    done += static_cast<uint64_t>(n);
    if (progress) progress(done);
  }
  return {};
}

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return sysError("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) >= sizeof buf) return sysError("readlink", "/proc/self/exe", ENAMETOOLONG);
  return std::string(buf, static_cast<size_t>(n));
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace utilz
