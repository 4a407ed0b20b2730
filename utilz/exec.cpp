#include "utilz/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <optional>
#include <tuple>
#include <utility>

#include "utilz/fd.h"
#include "utilz/files.h"
#include "utilz/result.h"
#include "utilz/format.h"
#include "utilz/text.h"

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
  return Lower(d);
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

// Reads what is there without blocking, keeping what fits below `room` bytes of `sink` (may be
// null) and counting the rest in `dropped`. Returns false at end of file or on a hard error.
bool drain(int fd, std::string* sink, size_t room, size_t& dropped) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      const size_t got = static_cast<size_t>(n);
      const size_t keep = sink ? std::min(got, room - std::min(room, sink->size())) : 0;
      if (keep > 0) sink->append(buf, keep);
      dropped += got - keep;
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


// The write end of the pipe of the current SignalWatch; -1 when none.
std::atomic<int> gStopPipe{-1};

extern "C" void onStopSignal(int sig) {
  const int saved = errno;
  if (const int fd = gStopPipe.load(); fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    std::ignore = ::write(fd, &byte, 1);
  }
  errno = saved;
}

// Catches the signals of `signals` that are not ignored, in whichever thread they land, and
// hands them to a pipe that a run polls. The earlier actions go back when the watch goes, unless
// keepCaught() was called: then later signals are caught and dropped. One watch at a time.
class SignalWatch {
 public:
  explicit SignalWatch(const std::vector<int>& signals) {
    for (int sig : signals) {
      struct sigaction now{};
      if (::sigaction(sig, nullptr, &now) != 0) continue;
      if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
      if (!readEnd_ && !makePipe(readEnd_, writeEnd_)) return;
      ::fcntl(writeEnd_.get(), F_SETFL, O_NONBLOCK);
      gStopPipe = writeEnd_.get();
      struct sigaction act{};
      act.sa_handler = onStopSignal;
      act.sa_flags = SA_RESTART;
      ::sigemptyset(&act.sa_mask);
      if (::sigaction(sig, &act, nullptr) == 0) caught_.push_back({sig, now});
    }
  }
  ~SignalWatch() {
    gStopPipe = -1;
    if (keep_) return;
    for (const auto& [sig, old] : caught_) ::sigaction(sig, &old, nullptr);
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // The descriptor to poll; -1 when nothing is watched.
  int fd() const { return caught_.empty() ? -1 : readEnd_.get(); }
  // The signal that arrived, 0 when none (yet).
  int take() {
    unsigned char byte = 0;
    return ::read(readEnd_.get(), &byte, 1) == 1 ? byte : 0;
  }
  void keepCaught() { keep_ = true; }

 private:
  std::vector<std::pair<int, struct sigaction>> caught_;
  bool keep_ = false;
  Fd readEnd_, writeEnd_;
};

// A started child: its process id, the read ends of its stdout and stderr pipes and a pidfd.
struct Child {
  pid_t pid = -1;
  Fd out, err, pidFd;
};

// Starts `exe` as ExecuteCommandEx and ExecuteCommandStream describe it: no shell, in the
// directory part of `exe`, stdin from /dev/null, stdout and stderr to pipes, own process group
// (or, with ChildSession::Own, own session, which is a process group of its own as well).
Result<Child> startChild(std::string_view exe, const std::vector<std::string>& args,
                         ChildSession session = ChildSession::Shared) {
  const std::string exeStr(exe);
  // A name with a slash is a path: the child runs in its folder. A bare name is found on PATH
  // and runs in our own current directory.
  std::string program;
  std::string workDir;
  if (exeStr.find('/') == std::string::npos) {
    auto found = lookPath(exeStr);
    if (!found) return Error(Sprintf("exec: %q: executable file not found in $PATH", exeStr), ENOENT);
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
    workDir = DirName(program);
  }

  Child child;
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd outW, errW;
  if (!devNull || !makePipe(child.out, outW) || !makePipe(child.err, errW)) return sysError("fork/exec", exeStr, errno);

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
  // A session leader cannot change its group: setsid alone makes the group.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session == ChildSession::Own) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    ::posix_spawnattr_setpgroup(&sa.attr_, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  ::posix_spawnattr_setflags(&sa.attr_, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(exeStr.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const int rc = ::posix_spawn(&child.pid, program.c_str(), &sa.actions_, &sa.attr_, argv.data(), environ);
  if (rc != 0) return sysError("fork/exec", exeStr, rc);
  // A pidfd tells us when the child has ended even if a grandchild keeps the pipes open.
  child.pidFd.reset(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  return child;
}

// The exit code and error of a wait status, as both runners report them.
void describeStatus(int status, const std::string& exe, int& exitCode, Error& err) {
  if (status < 0) {
    err = sysError("wait", exe, errno);
  } else if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
    if (exitCode != 0) err = Error(Sprintf("exit status %d", exitCode));
  } else if (WIFSIGNALED(status)) {
    std::string msg = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) msg += " (core dumped)";
    err = Error(std::move(msg));
  }
}

// Output sinks: where a child's stdout or stderr goes while it runs. `read(fd)` takes what the
// pipe holds now and returns false at the end of the output or on a read error; `finish()` is
// called once the child has ended and its pipe was read a last time.

// Collects up to kMaxCollectedOutput bytes into a string, or reads and drops everything when
// `into` is null. What does not fit is read and dropped, so the program never blocks on a full
// pipe and never fills the caller's memory.
struct Collect {
  std::string* into;
  size_t dropped = 0;
  bool read(int fd) { return drain(fd, into, kMaxCollectedOutput, dropped); }
  void finish() {}
};

// Splits the child's stdout into lines for the handler while it runs. Holds at most one line
// (up to kMaxLine bytes) and the chunk it was read with.
class LineSplitter {
 public:
  LineSplitter(const LineHandler& handler, std::string_view exe) : handler_(handler), exe_(exe) {
    buf_.resize(kInitialBuffer);
  }

  // Reads what the pipe holds now, a bounded number of chunks so that the caller's deadline and
  // stderr get their turn. False at the end of the output or on a read error.
  bool read(int fd) {
    for (int chunk = 0; chunk < 16;) {
      if (len_ == buf_.size()) grow();
      const ssize_t n = ::read(fd, buf_.data() + len_, buf_.size() - len_);
      if (n > 0) {
        len_ += static_cast<size_t>(n);
        split();
        ++chunk;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n < 0 && !err_) err_ = sysError("read output of", exe_, errno);
      return false;
    }
    return true;
  }

  // The text after the last line feed is a last line of its own.
  void finish() {
    if (!discarding_ && len_ > 0) deliver(std::string_view(buf_.data(), len_));
    len_ = 0;
  }

  const Error& err() const { return err_; }

 private:
  static constexpr size_t kInitialBuffer = 64 << 10;
  static constexpr size_t kMaxLine = 1 << 20;

  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (handler_) handler_(line);
  }

  void split() {
    size_t begin = 0;
    while (true) {
      const void* hit = std::memchr(buf_.data() + scanned_, '\n', len_ - scanned_);
      if (!hit) break;
      const size_t nl = static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
      if (!discarding_ && tooLong(begin, nl)) stopDelivering();
      // Once a line was too long, neither it nor the lines after it are delivered.
      if (!discarding_) deliver(std::string_view(buf_.data() + begin, nl - begin));
      begin = nl + 1;
      scanned_ = begin;
    }
    if (!discarding_ && tooLong(begin, len_)) stopDelivering();
    if (discarding_) {
      len_ = scanned_ = 0;
      return;
    }
    if (begin > 0) {
      std::memmove(buf_.data(), buf_.data() + begin, len_ - begin);
      len_ -= begin;
    }
    scanned_ = len_;
  }

  // Whether the bytes [begin, end) are more than a line may hold; one carriage return before the
  // line feed belongs to the line end.
  bool tooLong(size_t begin, size_t end) const {
    const size_t n = end - begin;
    return n > kMaxLine + 1 || (n == kMaxLine + 1 && buf_[end - 1] != '\r');
  }

  // From here on the output is read and dropped, so the program is never left blocked on a full
  // pipe.
  void stopDelivering() {
    err_ = Error(Sprintf("read output of %s: a line is longer than %d bytes", exe_, kMaxLine));
    discarding_ = true;
  }

  void grow() {
    if (discarding_) return;
    buf_.resize(std::min(buf_.size() * 2, kMaxLine + 2));
  }

  const LineHandler& handler_;
  std::string exe_;
  std::string buf_;
  size_t len_ = 0;      // bytes held
  size_t scanned_ = 0;  // bytes already searched for a line feed
  bool discarding_ = false;
  Error err_;
};

// Runs the started `child` to its end, handing its stdout to `out` and its stderr to `err` as
// they come, and fills the exit code and error of `res`. At `deadline` (if any) its process group
// is killed. Both pipes are read all along, so a chatty child never blocks on a full one. A signal
// of `stop` (may be null) ends the run at once, leaving the child as it is.
template <class OutSink>
void runChild(Child& child, std::optional<Clock::time_point> deadline, const std::string& exe, OutSink& out,
              Collect& err, ExecResult& res, SignalWatch* stop = nullptr) {
  res.pid = child.pid;
  bool outOpen = true, errOpen = true, reaped = false;
  int status = 0;
  while (true) {
    int wait = 60000;
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        ::kill(-child.pid, SIGKILL);
        break;
      }
      wait = static_cast<int>(
          std::min<long long>(wait, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count()));
    }
    // Without a pidfd the child is looked at every few milliseconds.
    if (!child.pidFd) wait = std::min(wait, 10);
    pollfd fds[4];
    nfds_t n = 0;
    int outIdx = -1, errIdx = -1, pidIdx = -1, stopIdx = -1;
    if (outOpen) outIdx = static_cast<int>(n), fds[n++] = {child.out.get(), POLLIN, 0};
    if (errOpen) errIdx = static_cast<int>(n), fds[n++] = {child.err.get(), POLLIN, 0};
    if (child.pidFd) pidIdx = static_cast<int>(n), fds[n++] = {child.pidFd.get(), POLLIN, 0};
    if (stop && stop->fd() >= 0) stopIdx = static_cast<int>(n), fds[n++] = {stop->fd(), POLLIN, 0};
    if (::poll(fds, n, wait) < 0) {
      if (errno == EINTR) continue;
      ::kill(-child.pid, SIGKILL);
      break;
    }
    if (stopIdx >= 0 && fds[stopIdx].revents) {
      if (const int sig = stop->take(); sig != 0) {
        stop->keepCaught();
        res.stoppedBy = sig;
        res.exitCode = -1;
        res.err = Error("stopped following " + exe + ": SIG" + ::sigabbrev_np(sig));
        return;
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents) outOpen = out.read(child.out.get());
    if (errIdx >= 0 && fds[errIdx].revents) errOpen = err.read(child.err.get());
    if (pidIdx >= 0) {
      if (fds[pidIdx].revents) break;
    } else if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
      reaped = true;
      break;
    }
  }
  if (!reaped) status = waitChild(child.pid);
  // What the child wrote before it ended is still in the pipes; a grandchild that keeps them
  // open does not hold us up.
  if (outOpen) out.read(child.out.get());
  out.finish();
  if (errOpen) err.read(child.err.get());
  describeStatus(status, exe, res.exitCode, res.err);
}

}  // namespace

ExecResult ExecuteCommandEx(std::chrono::milliseconds timeout, std::string_view exe,
                            const std::vector<std::string>& args) {
  const auto deadline = Clock::now() + timeout;
  ExecResult res;
  auto child = startChild(exe, args);
  if (!child) {
    res.err = child.error();
    return res;
  }
  // Standard error is read only so that a chatty child never blocks on a full pipe.
  Collect out{&res.output}, err{nullptr};
  runChild(*child, deadline, std::string(exe), out, err, res);
  res.outputDropped = out.dropped;
  return res;
}

ExecResult ExecuteCommandStream(std::chrono::milliseconds timeout, const LineHandler& onLine, std::string_view exe,
                                const std::vector<std::string>& args, const StreamOptions& options) {
  std::optional<Clock::time_point> deadline;
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  ExecResult res;
  // Watched from before the start: a signal in between must not end the caller by its default.
  SignalWatch stop(options.stopSignals);
  auto child = startChild(exe, args, options.session);
  if (!child) {
    res.err = child.error();
    return res;
  }
  const std::string exeStr(exe);
  LineSplitter lines(onLine, exeStr);
  Collect err{&res.errors};
  runChild(*child, deadline, exeStr, lines, err, res, &stop);
  res.outputDropped = err.dropped;
  if (!res.err) res.err = lines.err();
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
