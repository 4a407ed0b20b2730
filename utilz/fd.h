#pragma once
// An owned file descriptor, closed when it goes out of scope.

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
  ~Fd() { std::ignore = reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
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

}  // namespace utilz
