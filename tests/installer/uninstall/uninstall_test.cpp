// Failure paths of the uninstallation steps, in the step sandbox: each step runs in a private
// mount namespace against the stand-in programs (steered by their plan) and a recording
// systemctl.

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/sequences.h"
#include "installer/uninstall/uninstall.h"
#include "tests/installer/step_helpers.h"

namespace installer {
namespace {

using namespace steptest;
using ::testing::HasSubstr;

TEST(UninstallSteps, SiteNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"ov-wrk-default.service", "default"}, {"ov-wrk-a.service.d", "a.service.d"}, {"ov-wrk-.service", ""},
      {"ov-wrk-b", "b"},                     {"other.service", "other"},
  };
  for (const auto& [unit, site] : cases) EXPECT_EQ(workerSiteName(unit), site) << unit;
}

TEST(UninstallSteps, WorkersAreRemovedInOrderAndAFailureEndsTheRun) {
  StepSandbox box;
  const auto run = box.run([&] {
    if (layOut() != 0) return 90;
    useStandinPlan(box, {{"ov-wrk svc remove --virtualsite b", {{"exit", 1}}}});
    for (const char* u : {"ov-wrk-a.service", "ov-wrk-.service", "ov-wrk-b.service", "ov-wrk-c.service"})
      writeFile(std::string("/etc/systemd/system/") + u, "[Service]\n");
    return stopAndRemoveWorkerServices() ? 1 : 0;
  });
  EXPECT_EQ(run.exitCode, 1);
  const auto l = lines(run.output);
  const std::vector<std::string> want = {
      "» Removing all \"worker\" system services... ",
      "  ⋮ Removing service: ov-wrk-a.service... ✓ DONE",
      "  ⋮ Removing service: ov-wrk-b.service... ✗ ERROR",
      "⊙ Unable to remove service ov-wrk-b.service",
      "⊙ Reason: exit status 1",
  };
  ASSERT_GE(l.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(l.end() - static_cast<long>(want.size()), l.end()), want);
  std::ifstream journal(box.dir() + "/standins.jsonl");
  std::vector<std::string> sites;
  for (std::string line; std::getline(journal, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["prog"] == "ov-wrk") sites.push_back(j["args"].back());
  }
  EXPECT_EQ(sites, (std::vector<std::string>{"a", "b"}));
  const auto err = box.logOf("stopAndRemoveWorkerServices", "Unable to remove worker service");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["worker"], "ov-wrk-b.service");
}

TEST(UninstallSteps, EmptyMachineEndsAtTheWebRestStep) {
  StepSandbox box;
  const auto run = box.run([] { return doUninstall() ? 1 : 0; });
  EXPECT_EQ(run.exitCode, 1);
  const auto l = lines(run.output);
  ASSERT_EQ(l.size(), 3u) << plain(run.output);
  EXPECT_EQ(l[0], "» Removing the \"Web/REST\" system service... ✗ ERROR");
  EXPECT_EQ(l[1], "⊙ Unable to remove service ov-webrest");
  EXPECT_THAT(l[2], ::testing::StartsWith("⊙ Reason: "));
  EXPECT_THAT(l[2], HasSubstr("no such file or directory"));
  EXPECT_EQ(box.logOf("stopAndRemoveWorkerServices", "No active worker services found to remove").size(), 1u);
}

TEST(UninstallSteps, RemovalOfTheFoldersStopsAtTheFirstFailure) {
  StepSandbox box;
  const auto run = box.run([] {
    fs::create_directories(kBin);
    fs::create_directories(kData);
    writeFile(kData + "/f", "x");
    // A mount point cannot be removed: the data folder fails after the bin folder went.
    if (::mount("none", kData.c_str(), "tmpfs", 0, nullptr) != 0) return 90;
    return removeInstallationFiles() ? 1 : 0;
  });
  EXPECT_EQ(run.exitCode, 1);
  const auto l = lines(run.output);
  ASSERT_EQ(l.size(), 2u) << plain(run.output);
  EXPECT_EQ(l[0], "» Removing installation files... ✗ ERROR");
  EXPECT_THAT(l[1], ::testing::StartsWith("⊙ Failed to remove data directory: "));
  EXPECT_THAT(l[1], HasSubstr("busy"));
}

TEST(UninstallSteps, MissingFoldersCountAsRemoved) {
  StepSandbox box;
  const auto run = box.run([] {
    fs::create_directories(kBin);
    if (removeInstallationFiles()) return 1;
    return fs::exists("/opt/Orvanta/Server") ? 2 : 0;
  });
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_THAT(lines(run.output), ::testing::ElementsAre("» Removing installation files... ✓ DONE"));
}

}  // namespace
}  // namespace installer
