#pragma once
// Step harness: runs a piece of setup code in a forked child inside a private mount namespace,
// with empty tmpfs folders over /opt, /etc/systemd/system, /usr/local/bin and /run, a private TMPDIR and
// HOME, a recording fake `systemctl` first on PATH, and the setup's log at Trace severity in a
// file of the sandbox. The real product paths of the machine are never touched.
//
//   harness::StepSandbox box({{"is-active", 3}});
//   auto run = box.run([] { return installer::sysIsServiceActive("ov-webrest") ? 0 : 1; });
//   EXPECT_EQ(run.exitCode, 1);
//   EXPECT_EQ(box.systemctlCalls()[0], (std::vector<std::string>{"is-active", "ov-webrest"}));
//
// The body runs in another process: it reports through its return value (the exit code) and
// what it prints on stdout; gtest assertions inside it do not reach the parent test. Start the
// sandbox before the test process starts any thread of its own (for instance a logger).

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harness {

// One answer of the fake systemctl: calls whose arguments begin with the blank-separated
// `args` exit with `exit` after printing `out`. `times` > 0 answers that many calls only; the
// longest matching prefix wins. Calls that match no rule exit 0 silently.
struct SystemctlRule {
  SystemctlRule(std::string args, int exit = 0, std::string out = "", int times = 0, int sleepMs = 0)
      : args(std::move(args)), exit(exit), out(std::move(out)), times(times), sleepMs(sleepMs) {}
  std::string args;
  int exit;
  std::string out;
  int times;
  int sleepMs;
};

// What the child left: its exit code (-1 when it was killed or died by a signal, with `note`
// saying why), its stdout and stderr.
struct ChildRun {
  int exitCode = -1;
  std::string output;
  std::string errors;
  std::string note;
};

// Gives the calling process its own mount table with empty tmpfs folders over /opt,
// /etc/systemd/system, /usr/local/bin and /run (and a sticky /run/lock as on the host); nothing
// propagates back to the machine. For a forked child before it starts any thread. Returns what
// failed (errno says why), or null.
const char* enterPrivateProductPaths();

class StepSandbox {
 public:
  explicit StepSandbox(std::vector<SystemctlRule> plan = {});
  // Removes the sandbox folder; keeps it (and says where) when the current test has failed.
  ~StepSandbox();
  StepSandbox(const StepSandbox&) = delete;
  StepSandbox& operator=(const StepSandbox&) = delete;

  // Host folder of this sandbox (fake bin, journal, log, the child's TMPDIR and HOME).
  const std::string& dir() const { return dir_; }
  // Replaces the plan for later calls.
  void setPlan(const std::vector<SystemctlRule>& plan);

  // Runs `body` in the private namespace; kills it after `limit`. The child's own process
  // group is killed with it.
  ChildRun run(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(180));

  // The argument lists of every systemctl call so far, in order.
  std::vector<std::vector<std::string>> systemctlCalls() const;
  // The setup's log lines written by the bodies, parsed.
  std::vector<nlohmann::json> logEntries() const;
  // The log entries of function `fn`, optionally only those with comment `comment`.
  std::vector<nlohmann::json> logOf(const std::string& fn, const std::string& comment = "") const;

 private:
  void childMain(const std::function<int()>& body);
  std::string dir_;
};

}  // namespace harness
