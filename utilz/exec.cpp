#include "utilz/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <optional>

#include "utilz/fd.h"
#include "utilz/format.h"

extern char** environ;

namespace utilz {
namespace {

using Clock = std::chrono::steady_clock;

// Both ends close-on-exec; posix_spawn's dup2 clears the flag on the child's copy only. Only our
// end is non-blocking: the child must see an ordinary blocking pipe.
bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return ::fcntl(fds[0], F_SETFL, O_NONBLOCK) == 0;
}

// Lower-case signal description as the error names it ("killed", "terminated").
std::string signalName(int sig) {
  const char* d = ::sigdescr_np(sig);
  if (!d) return "signal " + std::to_string(sig);
  std::string s = d;
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks a bare program name up in the directories of PATH; an empty element means ".".
std::optional<std::string> lookPath(std::string_view name) {
  const char* env = ::getenv("PATH");
  if (!env) return std::nullopt;
  std::string_view path = env;
  while (true) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

// Reads what is there without blocking. Returns false at end of file or on a hard error.
bool drain(int fd, std::string* sink) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (sink) sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

class SpawnAttrs {
 public:
  SpawnAttrs() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttrs() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ExecResult ExecuteCommandEx(std::chrono::milliseconds timeout, std::string_view exe,
                            const std::vector<std::string>& args) {
  const auto deadline = Clock::now() + timeout;
  ExecResult res;
  const std::string exeStr(exe);

  // A name with a slash is a path: the child runs in its folder. A bare name is found on PATH
  // and runs in our own current directory.
  std::string program;
  std::string workDir;
  if (exeStr.find('/') == std::string::npos) {
    auto found = lookPath(exeStr);
    if (!found) {
      res.err = Error(Sprintf("exec: %q: executable file not found in $PATH", exeStr), ENOENT);
      return res;
    }
    program = *found;
  } else {
    program = exeStr;
    if (program.front() != '/') {
      // The child changes folder before exec, so a relative path must be made absolute first.
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd)) {
        std::string absolute(cwd);
        absolute += '/';
        absolute += program;
        program = std::move(absolute);
      }
    }
    const size_t slash = program.rfind('/');
    workDir = slash == 0 ? std::string(1, '/') : program.substr(0, slash);
  }

  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd outR, outW, errR, errW;
  if (!devNull || !makePipe(outR, outW) || !makePipe(errR, errW)) {
    res.err = sysError("fork/exec", exeStr, errno);
    return res;
  }

  SpawnAttrs sa;
  ::posix_spawn_file_actions_adddup2(&sa.actions_, devNull.get(), STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, outW.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&sa.actions_, errW.get(), STDERR_FILENO);
  if (!workDir.empty()) ::posix_spawn_file_actions_addchdir_np(&sa.actions_, workDir.c_str());
  // Own process group so that the kill at the deadline reaches grandchildren too; default
  // signal handling and an empty mask so that our own choices do not leak into the child.
  sigset_t empty, all;
  ::sigemptyset(&empty);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&sa.attr_, &empty);
  ::posix_spawnattr_setsigdefault(&sa.attr_, &all);
  ::posix_spawnattr_setpgroup(&sa.attr_, 0);
  ::posix_spawnattr_setflags(&sa.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exeStr.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &sa.actions_, &sa.attr_, argv.data(), environ);
  outW.reset();
  errW.reset();
  devNull.reset();
  if (rc != 0) {
    res.err = sysError("fork/exec", exeStr, rc);
    return res;
  }

  // A pidfd tells us when the child has ended even if a grandchild keeps the pipes open.
  Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  bool outOpen = true, errOpen = true;
  int status = 0;
  bool reaped = false;
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Without a pidfd the child is looked at every few milliseconds.
    int wait = static_cast<int>(std::min<long long>(left, pidFd ? 60000 : 10));
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1;
    if (outOpen) outIdx = static_cast<int>(n), fds[n++] = {outR.get(), POLLIN, 0};
    if (errOpen) errIdx = static_cast<int>(n), fds[n++] = {errR.get(), POLLIN, 0};
    if (pidFd) pidIdx = static_cast<int>(n), fds[n++] = {pidFd.get(), POLLIN, 0};
    if (::poll(fds, n, wait) < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      break;
    }
    // Standard error is read only so that a chatty child never blocks on a full pipe.
    if (outIdx >= 0 && fds[outIdx].revents) outOpen = drain(outR.get(), &res.output);
    if (errIdx >= 0 && fds[errIdx].revents) errOpen = drain(errR.get(), nullptr);
    if (pidIdx >= 0) {
      if (fds[pidIdx].revents) break;
    } else if (::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
  }

  if (!reaped) status = waitChild(pid);
  // Whatever the child wrote before it ended is still in the pipe; a grandchild that keeps the
  // pipe open does not hold us up.
  if (outOpen) drain(outR.get(), &res.output);
  if (status < 0) {
    res.err = sysError("wait", exeStr, errno);
  } else if (WIFEXITED(status)) {
    res.exitCode = WEXITSTATUS(status);
    if (res.exitCode != 0) res.err = Error(Sprintf("exit status %d", res.exitCode));
  } else if (WIFSIGNALED(status)) {
    std::string msg = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    res.err = Error(std::move(msg));
  }
  return res;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace utilz
