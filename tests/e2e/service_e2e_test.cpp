// Service control against a real systemd in a throwaway container.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using harness::Container;

// This path is valid inside the container, where the driver runs; kStandins below is a host path,
// because SetUpTestSuite copies from it before anything is executed in the box.
const std::string kDriver = std::string(harness::kContainerBuildDir) + "/tests/e2e/svcctl_driver";
const std::string kStandins = std::string(OV_BUILD_DIR) + "/standins";

// A file that cannot be opened yields an empty string, not an error. The /proc scan further down
// relies on this, since a process may exit between being listed and being read.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using e2e::writeFile;

// The driver's result lines without the trailing "elapsed_ms=" line, and that time.
struct DriverRun {
  int exitCode;
  std::string out;
  // Stays -1 when the driver printed no time, as after a usage error, so the lower bounds the
  // tests put on it fail.
  long long elapsedMs = -1;
};

// The suite prepares box_ once, and each test then goes through driver(), which runs one service
// operation inside the container and hands back its text and duration. Units and their state
// outlive a single driver call, so the order of calls within a test matters.
class ServiceE2E : public e2e::Suite<ServiceE2E> {
 protected:
  static void SetUpTestSuite() {
    Suite::SetUpTestSuite();
    // Without a container there is nothing to prepare, and the lines below dereference box_.
    if (!box_) return;

    // The packaged programs where the setup puts them, the stand-ins in their place.
    const std::string bin = box_->hostOptDir() + "/Orvanta/Server/bin";
    fs::create_directories(bin);
    for (const char* p : {"velmod", "ov-wrk"})
      fs::copy_file(kStandins + "/" + p, bin + "/" + p, fs::copy_options::overwrite_existing);
    writeFile(box_->hostOptDir() + "/Orvanta/Server/data/cfg-ovsv.yaml",
              "metadataPath: /opt/Orvanta/Server/data/sdb/metadata\n"
              "databasePath: /opt/Orvanta/Server/data/sdb/data\n"
              "listenAddress: 127.0.0.1:41415\n");

    // Hand-written units: one whose daemon always fails, one that fails on its first run and is
    // active after its restart three seconds later.
    writeFile(box_->hostUnitDir() + "/ovt-fails.service", "[Service]\nExecStart=/bin/false\n");
    // With no Type given, systemd counts the start as done once the process is launched, so the
    // first run's exit 1 comes after a successful start. The marker in /run outlives the unit:
    // only the first start in this container is slow.
    writeFile(box_->hostUnitDir() + "/ovt-late.service",
              "[Service]\nRestart=on-failure\nRestartSec=3\n"
              "ExecStart=/bin/sh -c 'if [ -e /run/ovt-late ]; then exec sleep infinity; fi; touch /run/ovt-late; "
              "exit 1'\n");
    // systemd does not notice unit files written from outside until it reloads.
    auto r = box_->exec({"systemctl", "daemon-reload"});
    ASSERT_EQ(r.exitCode, 0) << r.err.message();
  }

  static DriverRun driver(const std::vector<std::string>& args) {
    std::vector<std::string> cmd{kDriver};
    cmd.insert(cmd.end(), args.begin(), args.end());
    // The limit has to stay well above the 30 seconds that a failing start takes.
    auto r = box_->exec(cmd, {}, 200s);
    DriverRun d{r.exitCode, r.output};
    // The last match is taken, and 11 is the length of "elapsed_ms=". Output "ok\nelapsed_ms=42\n"
    // gives elapsedMs 42 and out "ok\n". The number is read before erase removes it.
    if (size_t p = d.out.rfind("elapsed_ms="); p != std::string::npos) {
      d.elapsedMs = std::atoll(d.out.c_str() + p + 11);
      d.out.erase(p);
    }
    return d;
  }

};

TEST_F(ServiceE2E, StandInUnitLifecycle) {
  // The "-" is a filler: the driver answers with its usage text when it gets fewer than two
  // arguments.
  auto r = driver({"velmod-install", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  // Installed as b, then a, so the listing below shows sorted names and not the order of
  // installation.
  for (const char* site : {"b", "a"}) {
    r = driver({"wrk-install", site});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  EXPECT_EQ(driver({"exists", "ov-velmod"}).out, "true\n");
  EXPECT_EQ(driver({"exists", "ov-wrk-zz"}).out, "false\n");
  EXPECT_EQ(driver({"all-workers", "current"}).out, "ov-wrk-a.service\nov-wrk-b.service\n");

  r = driver({"start", "ov-velmod"});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(driver({"is-active", "ov-velmod"}).out, "true\n");
  r = driver({"start", "ov-wrk-b"});
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(driver({"active-workers", "current"}).out, "ov-wrk-b.service\n");
  EXPECT_EQ(driver({"active-workers", "legacy"}).out, "");

  EXPECT_EQ(driver({"stop", "ov-velmod"}).out, "ok\n");
  EXPECT_EQ(driver({"is-active", "ov-velmod"}).out, "false\n");
  EXPECT_EQ(driver({"disable", "ov-velmod"}).out, "ok\n");
  // is-enabled exits non-zero for a disabled unit, so the word it prints is compared and not the
  // exit code.
  auto enabled = box_->exec({"systemctl", "is-enabled", "ov-velmod"});
  EXPECT_EQ(enabled.output, "disabled\n");
}

TEST_F(ServiceE2E, DaemonFailingAtStartTimesOut) {
  auto r = driver({"start", "ovt-fails"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "error: timeout waiting for service to start\n");
  // Shows that the start really waited its time out and did not give up at the first failure.
  EXPECT_GE(r.elapsedMs, 30000);
}

TEST_F(ServiceE2E, UnitActiveAfterSomeSecondsIsWaitedFor) {
  auto r = driver({"start", "ovt-late"});
  EXPECT_EQ(r.out, "ok\n");
  // Started fine, but active only after the restart: the wait did the work.
  EXPECT_GE(r.elapsedMs, 2500);
}

TEST_F(ServiceE2E, UnknownUnit) {
  // The numbers are systemctl's own exit statuses, which differ by verb. For is-active an unknown
  // unit is simply not active, with no error.
  EXPECT_EQ(driver({"disable", "ovt-nosuchunit"}).out, "error: exit status 1\n");
  EXPECT_EQ(driver({"stop", "ovt-nosuchunit"}).out, "error: exit status 5\n");
  EXPECT_EQ(driver({"is-active", "ovt-nosuchunit"}).out, "false\n");
}

// --- the harness itself ---------------------------------------------------------------------

bool anyProcessInCgroup(const std::string& name) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A substring match, so processes in groups nested below the container's count too.
    if (readFile("/proc/" + pid + "/cgroup").find("/" + name) != std::string::npos) return true;
  }
  return false;
}

bool anyMountNamed(const std::string& name) {
  return readFile("/proc/self/mountinfo").find(name) != std::string::npos;
}

TEST(ContainerHarness, RunsCommandsAndLeavesNothingBehind) {
  if (std::string why = harness::containerUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  auto c = Container::Start();
  ASSERT_THAT(c, ovtest::IsOk());
  auto& box = **c;
  const std::string name = box.name();

  struct Case {
    std::vector<std::string> cmd;
    std::vector<std::string> env;
    int code;
    std::string out;
  } cases[] = {
      {{"sh", "-c", "exit 7"}, {}, 7, ""},
      {{"ovt-no-such-program"}, {}, 127, ""},
      // A clean environment: only PATH and what the test passes.
      {{"sh", "-c", "echo $OVT_X-${CI:-none}"}, {"OVT_X=1"}, 0, "1-none\n"},
      {{"sh", "-c", "pwd; test -d /build/tests && test ! -e /opt/Orvanta"}, {}, 0, "/\n"},
      {{"sh", "-c", "ls /etc/systemd/system | wc -l"}, {}, 0, "0\n"},
  };
  for (const auto& k : cases) {
    auto r = box.exec(k.cmd, k.env);
    EXPECT_EQ(r.exitCode, k.code) << k.cmd.back();
    EXPECT_EQ(r.output, k.out) << k.cmd.back();
  }
  // Proves that the probe finds a running container; otherwise the same check after Stop() could
  // pass without meaning anything.
  EXPECT_TRUE(anyProcessInCgroup(name));

  utilz::Error err = box.Stop();
  EXPECT_THAT(err, ovtest::IsOk());
  std::printf("container cycle: boot %lld ms, stop %lld ms\n", static_cast<long long>(box.bootTime().count()),
              static_cast<long long>(box.stopTime().count()));
  EXPECT_FALSE(anyProcessInCgroup(name));
  EXPECT_FALSE(anyMountNamed(name));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/systemd/" + name));
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/unified/" + name));
  EXPECT_FALSE(fs::exists("/run/systemd/nspawn/propagate/" + name));
}

TEST(ContainerHarness, InterruptedTestTearsDownItsContainer) {
  if (std::string why = harness::containerUnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child owns the container and sends its name through the pipe, so the parent can look for
  // traces after killing it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto c = Container::Start();
    // One line either way: the parent reads up to the newline and tells a failure by the "error"
    // prefix.
    std::string msg = c ? (*c)->name() + "\n" : "error " + c.error().message() + "\n";
    std::ignore = ::write(fds[1], msg.data(), msg.size());
    ::pause();  // until the signal
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string name;
  char ch;
  while (::read(fds[0], &ch, 1) == 1 && ch != '\n') name += ch;
  ::close(fds[0]);
  // Empty when the child died before writing: the parent has closed its own write end, so read()
  // then reports end of file.
  ASSERT_FALSE(name.empty());
  ASSERT_NE(name.rfind("error", 0), 0u) << name;
  ASSERT_TRUE(anyProcessInCgroup(name));

  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must die of the signal itself; reaching _exit(0) or any other normal exit fails
  // here.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(anyProcessInCgroup(name));

  // The next container sweeps what the interrupted one could not remove.
  auto c = Container::Start();
  ASSERT_THAT(c, ovtest::IsOk());
  EXPECT_FALSE(fs::exists("/sys/fs/cgroup/systemd/" + name));
  EXPECT_FALSE(fs::exists("/run/systemd/nspawn/propagate/" + name));
  // Stop() returns an error object that is true on failure, so false means a clean stop.
  EXPECT_FALSE((*c)->Stop()) << "second container";
}

}  // namespace
