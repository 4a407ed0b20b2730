/*
 * Runs a test body in a forked child that sees empty product folders and a fake systemctl, then
 * hands its results to the parent. The sandbox folder links the two sides: the parent writes the
 * plan there, while the child and the fake leave output, journal and log in it. run forks and
 * watches the time limit, and childMain redirects output, enters the private mounts, sets the
 * environment and log, and calls the body. systemctlCalls and logEntries read the files
 * afterwards, and the folder stays on disk when the test has failed.
 */
#include "tests/harness/namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "installer/setuplog.h"
#include "loglib/logger.h"
#include "utilz/fd.h"
#include "utilz/files.h"

namespace harness {
namespace {

namespace fs = std::filesystem;

// The product paths that each sandbox covers with an empty tmpfs.
// /run too: the setup's run lock of one test must not meet another test's, here or in another
// checkout on the same machine. /run/lock is made again inside, open to all as on the host.
constexpr const char* kPrivatePaths[] = {"/opt", "/etc/systemd/system", "/usr/local/bin", "/run"};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The keys are the ones the fake systemctl looks up in its rules. There, a "times" of 0 sets no
// limit on how often a rule answers.
std::string planJson(const std::vector<SystemctlRule>& plan) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& r : plan)
    arr.push_back({{"args", r.args}, {"exit", r.exit}, {"stdout", r.out}, {"times", r.times}, {"sleepMs", r.sleepMs}});
  return arr.dump();
}

// Appends every log line to a file; the raw JSON lines as the logger renders them.
class AppendWriter : public loglib::ByteWriter {
 public:
  explicit AppendWriter(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) {}
  utilz::Error write(std::string_view bytes) override {
    if (const utilz::IoResult r = utilz::WriteAll(fd_.get(), bytes); r.err)
      return utilz::sysError("write", "sandbox log", r.err);
    return {};
  }

 private:
  utilz::Fd fd_;
};

// Prints errno, so it must be called right after the failing step, with no other call in between.
// The explicit flush is needed because _exit does not write out stdio buffers.
[[noreturn]] void childFail(const char* what) {
  std::fprintf(stderr, "sandbox: %s: %s\n", what, std::strerror(errno));
  std::fflush(nullptr);
  ::_exit(125);
}

}  // namespace

// Returns null on success, else the name of the step that failed, with errno still set by it. The
// calling process stays in the new mount namespace, so childMain calls this in the forked child.
const char* enterPrivateProductPaths() {
  // Our own copy of the mount table, with nothing propagating back to the host.
  if (::unshare(CLONE_NEWNS) != 0) return "unshare";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "make / private";
  for (const char* p : kPrivatePaths) {
    ::mkdir(p, 0755);
    if (::mount("ovsandbox", p, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return p;
  }
  // mkdir's mode is cut by the umask: with 022, 01777 becomes 01755. The chmod restores the full
  // mode.
  if (::mkdir("/run/lock", 01777) != 0 || ::chmod("/run/lock", 01777) != 0) return "/run/lock";
  return nullptr;
}

StepSandbox::StepSandbox(std::vector<SystemctlRule> plan) {
  std::string tmpl = (fs::temp_directory_path() / "ov-step-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  dir_ = tmpl;
  fs::create_directories(dir_ + "/bin");
  fs::create_directories(dir_ + "/tmp");
  fs::create_directories(dir_ + "/home");
  // The link is named systemctl so that a PATH search finds the fake under the real command's
  // name.
  fs::create_symlink(OV_FAKE_SYSTEMCTL, dir_ + "/bin/systemctl");
  setPlan(plan);
}

StepSandbox::~StepSandbox() {
  if (::testing::Test::HasFailure()) {
    std::fprintf(stderr, "step sandbox kept at %s\n", dir_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Replaces the plan but keeps the journal. The fake counts earlier answers by rule index from that
// journal, so the counts carry over to the rule at the same index in the new plan.
void StepSandbox::setPlan(const std::vector<SystemctlRule>& plan) {
  std::ofstream(dir_ + "/plan.json", std::ios::trunc) << planJson(plan);
}

void StepSandbox::childMain(const std::function<int()>& body) {
  ::setpgid(0, 0);
  {
    // Emptied on each run, unlike the systemctl journal and the log, which grow over the sandbox's
    // life. The copies made by dup2 do not inherit O_CLOEXEC, so programs started by the body
    // write to these files too.
    const utilz::Fd out(::open((dir_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const utilz::Fd err(::open((dir_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out || !err || ::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) childFail("redirect output");
  }

  // Comes after the redirection, so a failure here is reported in stderr.txt and reaches the
  // parent in `errors`.
  if (const char* failed = enterPrivateProductPaths()) childFail(failed);

  const char* path = std::getenv("PATH");
  // The sandbox's bin folder goes first to win over the real systemctl; other programs are still
  // found in the rest of PATH.
  std::string newPath = dir_ + "/bin:" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  ::setenv("PATH", newPath.c_str(), 1);
  ::setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
  ::setenv("HOME", (dir_ + "/home").c_str(), 1);
  ::setenv("OVFAKE_SYSTEMCTL_PLAN", (dir_ + "/plan.json").c_str(), 1);
  ::setenv("OVFAKE_SYSTEMCTL_JOURNAL", (dir_ + "/systemctl.jsonl").c_str(), 1);

  // The setup's log, everything down to Trace, as raw JSON lines in the sandbox.
  std::ignore = installer::initLogger("ov-setup-gui");
  auto writer = std::make_shared<AppendWriter>(dir_ + "/setup.jsonl");
  if (utilz::Error e = installer::log().Reconfigure({loglib::OptDestination(loglib::DstCustomRaw),
                                                     loglib::OptRawWriter(writer),
                                                     loglib::OptSeverity(loglib::SeverityTrace)})) {
    // A log that cannot be set up is only reported, and the body runs all the same.
    std::fprintf(stderr, "sandbox: log: %s\n", e.message().c_str());
  }

  int code = body();
  installer::log().Close();
  // The log is closed and stdio flushed by hand because _exit does neither. _exit in turn keeps
  // the child from running the test process's exit handlers or returning into the test.
  std::fflush(nullptr);
  ::_exit(code);
}

ChildRun StepSandbox::run(const std::function<int()>& body, std::chrono::seconds limit) {
  // Text still in the buffers would be copied by fork, and the child would later write it into its
  // own stdout.txt.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return {-1, "", "", std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) childMain(body);
  ::setpgid(pid, pid);  // also set by the child; whichever runs first

  ChildRun res;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      res.note = std::string("waitpid: ") + std::strerror(errno);
      return res;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait has no limit; it repeats only when a signal
      // interrupts it.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      res.note = "killed after " + std::to_string(limit.count()) + " s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever the body left running in its group goes with it.
  ::kill(-pid, SIGKILL);
  if (res.note.empty() && WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  // The name comes without its prefix, so a crash by SIGSEGV reads "signal SEGV".
  if (res.note.empty() && WIFSIGNALED(status)) res.note = std::string("signal ") + ::sigabbrev_np(WTERMSIG(status));
  // Read after the group has been killed, so that output from processes the body left behind is
  // not still being added.
  res.output = readFile(dir_ + "/stdout.txt");
  res.errors = readFile(dir_ + "/stderr.txt");
  return res;
}

// Returns the calls in journal order, over all runs of this sandbox. Without a journal file the
// result is empty.
std::vector<std::vector<std::string>> StepSandbox::systemctlCalls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream lines(readFile(dir_ + "/systemctl.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded()) calls.push_back(j["args"].get<std::vector<std::string>>());
  }
  return calls;
}

std::vector<nlohmann::json> StepSandbox::logEntries() const {
  std::vector<nlohmann::json> entries;
  std::istringstream lines(readFile(dir_ + "/setup.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that does not parse, such as one cut short when the child was killed, is skipped.
    if (!j.is_discarded()) entries.push_back(std::move(j));
  }
  return entries;
}

std::vector<nlohmann::json> StepSandbox::logOf(const std::string& fn, const std::string& comment) const {
  std::vector<nlohmann::json> out;
  for (auto& e : logEntries()) {
    if (e.value("fn", "") != fn) continue;
    // An empty `comment` matches any entry of that function. An entry without the key is treated
    // as having an empty value.
    if (!comment.empty() && e.value("comment", "") != comment) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace harness
