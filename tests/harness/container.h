#pragma once
// Real-systemd harness: a throwaway systemd-nspawn container that boots the host's own OS with a
// tmpfs root, throwaway overlays over /etc, /usr and /var, empty folders over /opt,
// /usr/local/bin and /etc/systemd/system, the build folder read-only at /build and a private
// network. Each container gets its own cgroup, machine name and machine-id. The object owns the
// container: destroying it powers the container off and removes every trace on the host; a
// signal or exit of the test process tears down whatever is still running.
//
//   auto c = harness::Container::Start();
//   ASSERT_THAT(c, ovtest::IsOk());
//   auto r = (*c)->exec({"/build/tests/e2e/svcctl_driver", "is-active", "ov-velmod"});

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_matchers.h"
#include "utilz/error.h"
#include "utilz/result.h"
#include "utilz/exec.h"
#include "utilz/fd.h"

namespace harness {

// Where the build folder appears inside every container.
inline constexpr const char* kContainerBuildDir = "/build";

struct ContainerOptions {
  std::string buildDir = OV_BUILD_DIR;  // bound read-only at /build
  std::chrono::seconds bootLimit{120};  // until systemd says running or degraded
};

// Empty when containers can be started here, else the reason (not root, no systemd-nspawn...).
std::string containerUnavailableReason();

class Container {
 public:
  static utilz::Result<std::unique_ptr<Container>> Start(const ContainerOptions& opts = {});
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Runs `cmd` inside, as root, with a clean environment (PATH plus `env`, "NAME=VALUE" each),
  // stdin from /dev/null, working directory `wd`. The limit is enforced inside the container;
  // exit codes come through as they are (127: program missing, 124: limit reached).
  utilz::ExecResult exec(const std::vector<std::string>& cmd, const std::vector<std::string>& env = {},
                         std::chrono::seconds limit = std::chrono::seconds(300), const std::string& wd = "/") const;

  // Host folders bound at /etc/systemd/system and /opt inside: the test can write unit files or
  // product files directly.
  const std::string& hostUnitDir() const { return unitDir_; }
  const std::string& hostOptDir() const { return optDir_; }
  const std::string& name() const { return name_; }
  // The container's systemd as the host sees it: `nsenter -t <pid1>` enters the container.
  int pid1() const { return pid1_; }
  // The host folder whose etc/, usr/ and var/ hold what the container wrote below those folders.
  std::string hostChangesDir() const { return workDir_ + "/up"; }
  // The last lines of the container's console.
  std::string consoleTail(size_t lines = 40) const;

  // Powers the container off and cleans up; later calls do nothing. Returns what went wrong.
  utilz::Error Stop();

  std::chrono::milliseconds bootTime() const { return bootTime_; }
  std::chrono::milliseconds stopTime() const { return stopTime_; }

 private:
  Container() = default;
  utilz::Error boot(const ContainerOptions& opts);

  std::string name_;
  std::string workDir_;
  std::string unitDir_, optDir_;
  utilz::Fd lock_;
  int nspawnPid_ = -1;
  int pid1_ = -1;
  bool stopped_ = false;
  std::chrono::milliseconds bootTime_{0}, stopTime_{0};
};

// A test suite whose tests share `Nodes` containers, booted before the first test and powered off
// after the last; its tests are skipped where containers cannot start. `Suite` is the derived
// fixture, so that every suite has containers of its own. A suite with a further condition sets
// `skipReason_` in its own SetUpTestSuite before calling this one.
template <class Suite, size_t Nodes = 1>
class ContainerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::string why = containerUnavailableReason(); !why.empty()) skipReason_ = why;
    if (!skipReason_.empty()) return;
    for (auto& box : boxes_) {
      auto c = Container::Start();
      ASSERT_THAT(c, ovtest::IsOk());
      box = std::move(*c);
      std::printf("container %s booted in %lld ms\n", box->name().c_str(),
                  static_cast<long long>(box->bootTime().count()));
    }
  }
  static void TearDownTestSuite() {
    for (auto& box : boxes_) {
      if (!box) continue;
      utilz::Error err = box->Stop();
      std::printf("container stopped in %lld ms\n", static_cast<long long>(box->stopTime().count()));
      EXPECT_THAT(err, ovtest::IsOk());
      box.reset();
    }
  }
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    for (const auto& box : boxes_) ASSERT_TRUE(box);
  }

  static const Container& node(size_t i) { return *boxes_[i]; }

  static inline std::array<std::unique_ptr<Container>, Nodes> boxes_;
  // The first (in most suites the only) container.
  static inline std::unique_ptr<Container>& box_ = boxes_[0];
  static inline std::string skipReason_;
};

}  // namespace harness
