#pragma once
// Owned descriptors: a file descriptor and a directory stream, each closed when it goes out of
// scope.

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>
#include <utility>

namespace utilz {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) std::ignore = reset(o.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // A close error here has no one to tell; call reset() first where it matters.
  ~Fd() { std::ignore = reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor and holds `fd` instead. Returns the errno of a failed close, else
  // 0: for a written file a failed close can be a lost write.
  int reset(int fd = -1) {
    int rc = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) rc = errno;
    fd_ = fd;
    return rc;
  }

 private:
  int fd_ = -1;
};

// An open directory stream (readdir), closed with its descriptor when it goes out of scope.
class DirStream {
 public:
  DirStream() = default;
  // Takes the directory descriptor `fd`; it is owned (and closed) from here on, also when the
  // stream cannot be made. Check the result with `operator bool`; errno tells why it failed.
  explicit DirStream(Fd fd) {
    dir_ = ::fdopendir(fd.get());
    if (dir_) std::ignore = fd.release();  // closedir closes it now
  }
  DirStream(DirStream&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
  DirStream& operator=(DirStream&& o) noexcept {
    if (this != &o) {
      close();
      dir_ = std::exchange(o.dir_, nullptr);
    }
    return *this;
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() { close(); }

  explicit operator bool() const { return dir_ != nullptr; }
  DIR* get() const { return dir_; }
  // The descriptor of the open directory, for the *at calls on its entries.
  int fd() const { return dir_ ? ::dirfd(dir_) : -1; }
  // The next entry, or null at the end or on an error; set errno to 0 before the call to tell
  // them apart.
  dirent* next() { return ::readdir(dir_); }

 private:
  void close() {
    if (dir_) ::closedir(dir_);  // a read-only stream: nothing can be lost in the close
    dir_ = nullptr;
  }
  DIR* dir_ = nullptr;
};

}  // namespace utilz
