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

// The "ov-wrk-" prefix and the ".service" suffix are removed independently. "other.service" loses
// just the suffix, "ov-wrk-b" just the prefix, and "ov-wrk-a.service.d" keeps ".service" because
// it is not at the end.
TEST(UninstallSteps, SiteNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"ov-wrk-default.service", "default"}, {"ov-wrk-a.service.d", "a.service.d"}, {"ov-wrk-.service", ""},
      {"ov-wrk-b", "b"},                     {"other.service", "other"},
  };
  for (const auto& [unit, site] : cases) EXPECT_EQ(workerSiteName(unit), site) << unit;
}

// Needs the product laid out, because the workers are removed here by running the ov-wrk program
// itself. The test further down covers units whose programs are gone.
TEST(UninstallSteps, WorkersAreRemovedInOrderAndAFailureEndsTheRun) {
  StepSandbox box;
  const auto run = box.run([&] {
    // 90 marks a failed preparation, so it cannot pass for the expected failure 1.
    if (layOut() != 0) return 90;
    // The plan is keyed by the program and its arguments; the removal of site b exits with 1,
    // while the other sites have no entry.
    useStandinPlan(box, {{"ov-wrk svc remove --virtualsite b", {{"exit", 1}}}});
    // The unit with an empty site name must be passed over, and c comes after the failing b, so it
    // must not be reached.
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
  // Compares the tail, since laying out the product may print earlier lines to the same output.
  // The size check above keeps the iterator arithmetic within the vector.
  EXPECT_EQ(std::vector<std::string>(l.end() - static_cast<long>(want.size()), l.end()), want);
  std::ifstream journal(box.dir() + "/standins.jsonl");
  std::vector<std::string> sites;
  for (std::string line; std::getline(journal, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["prog"] == "ov-wrk") sites.push_back(j["args"].back());
  }
  // b was tried and failed; neither the empty name nor c shows up.
  EXPECT_EQ(sites, (std::vector<std::string>{"a", "b"}));
  const auto err = box.logOf("stopAndRemoveWorkerServices", "Unable to remove worker service");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0]["worker"], "ov-wrk-b.service");
}

// The console lines without the empty lines and the rule lines of the closing frame.
std::vector<std::string> shown(const std::string& console) {
  // The range-for keeps the vector returned by lines() alive for the whole loop, so its strings
  // can be moved out.
  std::vector<std::string> out;
  for (std::string& l : lines(console))
    if (!l.empty() && !l.starts_with("─")) out.push_back(std::move(l));
  return out;
}

// What a stopped uninstallation leaves, and what the next one makes of it.
TEST(UninstallSteps, OnAnEmptyMachineNothingWasInstalled) {
  StepSandbox box;
  const auto run = box.run([] { return doUninstall() ? 1 : 0; });
  EXPECT_EQ(run.exitCode, 0) << plain(run.output);
  EXPECT_EQ(shown(run.output), (std::vector<std::string>{"✓ Orvanta Server! is not installed: nothing to remove."}));
  // Nothing to remove is a success, and systemctl must not be called at all.
  EXPECT_EQ(box.systemctlCalls(), (std::vector<std::vector<std::string>>{}));
}

TEST(UninstallSteps, UnitsWhoseProgramsAreGoneAreRemovedThroughSystemd) {
  StepSandbox box;
  const auto run = box.run([] {
    // The programs went with the bin folder; the data folder was half removed.
    fs::create_directories(kData);
    for (const char* u : {"ov-webrest.service", "ov-velmod.service", "ov-wrk-a.service"})
      writeFile(std::string("/etc/systemd/system/") + u, "[Service]\n");
    if (doUninstall()) return 1;
    // 91 means a unit file was left behind and 92, below, that the product folder was; 1 is an
    // error from the sequence itself.
    for (const char* u : {"ov-webrest.service", "ov-velmod.service", "ov-wrk-a.service"})
      if (fs::exists(std::string("/etc/systemd/system/") + u)) return 91;
    return fs::exists("/opt/Orvanta/Server") ? 92 : 0;
  });
  EXPECT_EQ(run.exitCode, 0) << plain(run.output);
  const auto l = shown(run.output);
  const std::vector<std::string> want = {
      "» Removing all \"worker\" system services... ",
      "  ⋮ Removing service: ov-wrk-a.service... ✓ DONE",
      "» Removing the \"Web/REST\" system service... ✓ DONE",
      "» Removing the \"VelmoDB\" system service... ✓ DONE",
      "» Removing installation files... ✓ DONE",
      "✓ Uninstallation completed successfully.",
  };
  EXPECT_EQ(l, want);
  std::vector<std::string> disabled;
  bool reloaded = false;
  for (const auto& call : box.systemctlCalls()) {
    // Keeps the disable calls that name exactly one unit, in call order: workers first, then
    // Web/REST, then VelmoDB. The reload may come anywhere among the calls.
    if (call.size() == 2 && call[0] == "disable") disabled.push_back(call[1]);
    reloaded = reloaded || call == std::vector<std::string>{"daemon-reload"};
  }
  EXPECT_EQ(disabled, (std::vector<std::string>{"ov-wrk-a.service", "ov-webrest.service", "ov-velmod.service"}));
  EXPECT_TRUE(reloaded);
}

// The bin folder is removed before the data folder, so the failure arises in the second of the two
// removals.
TEST(UninstallSteps, RemovalOfTheFoldersStopsAtTheFirstFailure) {
  StepSandbox box;
  const auto run = box.run([] {
    fs::create_directories(kBin);
    fs::create_directories(kData);
    writeFile(kData + "/f", "x");
    // A mount point cannot be removed: the data folder fails after the bin folder went.
    if (::mount("none", kData.c_str(), "tmpfs", 0, nullptr) != 0) return 90;
    // The tmpfs hides the file f, so the data folder looks empty and the removal fails on the
    // mount point itself.
    return removeInstallationFiles() ? 1 : 0;
  });
  EXPECT_EQ(run.exitCode, 1);
  const auto l = lines(run.output);
  // Exactly two lines: the step's line with its error mark and one reason. The reason must contain
  // "busy", from the system's text for a mount point in use.
  ASSERT_EQ(l.size(), 2u) << plain(run.output);
  EXPECT_EQ(l[0], "» Removing installation files... ✗ ERROR");
  EXPECT_THAT(l[1], ::testing::StartsWith("⊙ Failed to remove data directory: "));
  EXPECT_THAT(l[1], HasSubstr("busy"));
}

// The data folder is never created, yet the step must end with DONE and also remove the product
// folder above bin.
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
