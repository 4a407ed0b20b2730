#pragma once
// Test support: run a piece of code (or a program) in a forked child with its own environment,
// optionally with a pseudo-terminal as its controlling terminal and with private, empty product
// folders in a mount namespace of its own; collect its output and how it ended.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/harness/namespace.h"
#include "tests/support/temp_dir.h"

namespace ovtest {

struct ChildOptions {
  // Environment changes: a value sets the variable, nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Clear the whole environment first (then apply `env`).
  bool clearEnv = false;
  // Give the child a new session with a pseudo-terminal as its controlling terminal.
  bool pty = false;
  // Give the child a new session without any controlling terminal.
  bool noTty = false;
  // The step sandbox's private mount namespace (harness::enterPrivateProductPaths): empty tmpfs
  // over /opt, /usr/local/bin, /etc/systemd/system and /run, with a sticky /run/lock.
  bool privateProductPaths = false;
  // Runs in the child after the set-up above (e.g. to lay out files in the private folders).
  std::function<void()> prepare;
  // Standard input of the child (default: /dev/null).
  std::string stdinPath = "/dev/null";
  // Runs in the parent while the child lives; gets the pty master (-1 without pty) and the pid.
  std::function<void(int master, pid_t pid)> interact;
  std::chrono::seconds timeout{120};
};

struct ChildResult {
  bool exited = false;
  int exitCode = -1;
  int termSignal = 0;
  std::string out;  // standard output
  std::string err;  // standard error
  // Peak resident memory in KiB of the child (at least what it had when forked from the test)
  // and of the children it waited for, as wait4 reports it.
  long maxRssKiB = 0;
};

namespace detail {

inline void childFail(const char* what) {
  std::fprintf(stderr, "child setup failed: %s: %s\n", what, std::strerror(errno));
  std::fflush(stderr);
  _exit(120);
}

inline void setUpChild(const ChildOptions& o, int masterFd, const std::string& slaveName) {
  // Crash and SIGQUIT tests must not leave core files behind.
  struct rlimit noCore {};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (o.clearEnv && ::clearenv() != 0) childFail("clearenv");
  for (const auto& [k, v] : o.env) {
    if (v) ::setenv(k.c_str(), v->c_str(), 1);
    else ::unsetenv(k.c_str());
  }
  if (o.pty || o.noTty) {
    if (::setsid() < 0) childFail("setsid");
  }
  if (o.pty) {
    ::close(masterFd);
    int slave = ::open(slaveName.c_str(), O_RDWR);
    if (slave < 0) childFail("open pty slave");
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) childFail("TIOCSCTTY");
    ::close(slave);
  }
  if (o.privateProductPaths) {
    if (const char* failed = harness::enterPrivateProductPaths()) childFail(failed);
  }
  if (o.prepare) o.prepare();
  int in = ::open(o.stdinPath.c_str(), O_RDONLY);
  if (in < 0 || ::dup2(in, 0) < 0) childFail("stdin");
  ::close(in);
  // Signals the parent's test runner may have changed go back to their defaults.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

inline void drain(int fd, std::string& into) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace detail

// Runs `body` in a forked child set up as `o` says; its return value is the exit code.
inline ChildResult runChild(const std::function<int()>& body, const ChildOptions& o = {}) {
  ChildResult r;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2";
    return r;
  }
  int master = -1;
  std::string slaveName;
  if (o.pty) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      ADD_FAILURE() << "posix_openpt: " << std::strerror(errno);
      return r;
    }
    slaveName = ::ptsname(master);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return r;
  }
  if (pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    detail::setUpChild(o, master, slaveName);
    int code = body();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Collect output while the child runs, so a full pipe never blocks it.
  std::thread outReader([&] { detail::drain(outPipe[0], r.out); });
  std::thread errReader([&] { detail::drain(errPipe[0], r.err); });
  if (o.interact) o.interact(master, pid);

  auto deadline = std::chrono::steady_clock::now() + o.timeout;
  int status = 0;
  struct rusage usage {};
  while (true) {
    pid_t w = ::wait4(pid, &status, WNOHANG, &usage);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "child did not end in time; killed";
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outReader.join();
  errReader.join();
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  if (master >= 0) ::close(master);
  r.exited = WIFEXITED(status);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  r.maxRssKiB = usage.ru_maxrss;
  return r;
}

// Runs the program `argv[0]` with `argv` in a child set up as `o` says.
inline ChildResult runProgram(const std::vector<std::string>& argv, const ChildOptions& o = {}) {
  return runChild(
      [&]() -> int {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        detail::childFail("execv");
        return 127;
      },
      o);
}

// Waits until the terminal behind `master` is in non-canonical mode (a prompt waits for its key).
inline bool waitForRawMode(int master, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    termios t{};
    if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits until the terminal behind `master` is back in canonical mode.
inline bool waitForCookedMode(int master, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    termios t{};
    if (::tcgetattr(master, &t) == 0 && (t.c_lflag & ICANON) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Regular files in `dir` whose names end in `suffix`, contents concatenated.
inline std::string readFilesEndingIn(const std::string& dir, const std::string& suffix) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const std::string name = e.path().filename().string();
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    FILE* f = std::fopen(e.path().c_str(), "r");
    if (!f) continue;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    std::fclose(f);
  }
  return all;
}

// The lines of `text`.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace ovtest
