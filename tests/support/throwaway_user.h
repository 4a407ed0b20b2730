#pragma once
// A throwaway unprivileged system user for tests that play another local user: created with
// useradd, removed with userdel when the object goes. Code runs as that user in a forked child.

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "utilz/exec.h"

namespace ovtest {

class ThrowawayUser {
 public:
  ThrowawayUser() {
    static std::atomic<int> counter{0};
    name_ = "ovt" + std::to_string(::getpid()) + "u" + std::to_string(counter++);
    // Another test adding or removing a user holds the passwd lock for a moment: try again.
    utilz::ExecResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = utilz::ExecuteCommandEx(std::chrono::seconds(30), "useradd",
                                  {"-M", "-r", "-s", "/usr/sbin/nologin", "-d", "/nonexistent", name_});
      if (!r.err) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (r.err) {
      ADD_FAILURE() << "useradd " << name_ << ": " << r.err.message();
      return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) {
      ADD_FAILURE() << "no such user " << name_;
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
  ~ThrowawayUser() {
    if (uid_ == 0) return;
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (!utilz::ExecuteCommandEx(std::chrono::seconds(30), "userdel", {name_}).err) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  uid_t uid() const { return uid_; }

  // Runs `fn` as this user (no supplementary groups) in a child and waits for it: its return
  // value, or -1 when the switch failed or the child died. In a process with threads, `fn` should
  // make system calls only: the address sanitizer's allocator is not released at a fork, so an
  // allocation in the child can wait forever for a lock that another thread held.
  int run(const std::function<int()>& fn) const {
    if (uid_ == 0) return -1;
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 || ::setresuid(uid_, uid_, uid_) != 0)
        ::_exit(126);
      ::_exit(fn());
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace ovtest
