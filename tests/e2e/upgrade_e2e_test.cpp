// The upgrade from a version-6 installation on a machine with a real systemd. Each test builds
// the legacy machine in a throwaway container: the stand-in programs in the legacy role under
// /opt/Orvanta/ServerV6, the units ov6-velmodb, ov6-webrest and ov6-wrk-<site> registered and
// running, databases of the sites alpha, beta and gamma and one of no site, the workers of alpha
// and gamma running and beta stopped, and a drop-in folder of alpha's worker.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "tests/e2e/dry_run.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using installer::stripEscapes;
using ::testing::HasSubstr;

const std::string kSetup = std::string(harness::kContainerBuildDir) + "/cmd/ov-setup-gui";
const std::string kStandins = std::string(harness::kContainerBuildDir) + "/standins";
const std::string kLegacy = "/opt/Orvanta/ServerV6";

std::string legacyUnit(const std::string& description, const std::string& exec) {
  return "[Unit]\nDescription=" + description + "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec +
         "\nWorkingDirectory=" + kLegacy + "/bin\n\n[Install]\nWantedBy=multi-user.target\n";
}

using e2e::writeFile;

class UpgradeE2E : public e2e::Suite<UpgradeE2E> {
 protected:
  // The version-6 machine; `withWebRestUnit` false leaves the legacy web/REST unit out.
  static void buildLegacyMachine(bool withWebRestUnit = true) {
    wipe("/tmp/orvsrvupgr");
    const std::string opt = box_->hostOptDir() + "/Orvanta/ServerV6";
    for (const char* db : {"OV6_alpha", "OV6_beta", "OV6_gamma", "shared"})
      writeFile(opt + "/data/" + db + ".vdb", std::string("rows of ") + db + "\n");
    writeFile(opt + "/velmod.yaml",
              "databasePath: " + kLegacy + "/run/db\nmetadataPath: " + kLegacy + "/run/meta\nlistenAddress: 127.0.0.1:57888\n");
    ASSERT_EQ(box_->exec({"sh", "-c", "mkdir -p " + kLegacy + "/bin && cp " + kStandins + "/velmod " + kStandins +
                                          "/ov-webrest " + kStandins + "/ov-wrk " + kLegacy + "/bin/"})
                  .exitCode,
              0);
    const std::string units = box_->hostUnitDir();
    writeFile(units + "/ov6-velmodb.service",
              legacyUnit("Legacy database", kLegacy + "/bin/velmod serve -c " + kLegacy + "/velmod.yaml"));
    if (withWebRestUnit) writeFile(units + "/ov6-webrest.service", legacyUnit("Legacy web/REST", kLegacy + "/bin/ov-webrest serve"));
    for (const char* site : {"alpha", "beta", "gamma"})
      writeFile(units + "/ov6-wrk-" + site + ".service",
                legacyUnit(std::string("Legacy worker ") + site, kLegacy + "/bin/ov-wrk serve --virtualsite " + site));
    // An administrator's override of one worker.
    writeFile(units + "/ov6-wrk-alpha.service.d/override.conf", "[Service]\nEnvironment=OV_CUSTOM=1\n");
    std::string start = "systemctl daemon-reload && systemctl enable ov6-velmodb ov6-wrk-alpha ov6-wrk-beta ov6-wrk-gamma";
    if (withWebRestUnit) start += " ov6-webrest";
    start += " && systemctl start ov6-velmodb ov6-wrk-alpha ov6-wrk-gamma";
    if (withWebRestUnit) start += " ov6-webrest";
    const auto r = box_->exec({"sh", "-c", start + " 2>&1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }

  // The setup run with its own log folder and the stand-ins' journal (and plan, when given).
  static utilz::ExecResult install(const std::string& runName, const nlohmann::json& plan = nullptr,
                                   std::vector<std::string> args = {"install"}) {
    std::vector<std::string> env;
    if (!plan.is_null()) {
      writeFile(box_->hostOptDir() + "/plan-" + runName + ".json", plan.dump());
      env.push_back("OVSTUB_PLAN=/opt/plan-" + runName + ".json");
    }
    std::vector<std::string> cmd = {kSetup};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return run(runName, cmd, env);
  }

  // Program and first arguments of each stand-in call of a run, daemons included.
  static std::vector<std::string> callsOf(const std::string& runName) {
    std::vector<std::string> calls;
    for (const auto& j : journal(runName)) {
      std::string call = j["prog"];
      for (size_t i = 0; i < j["args"].size() && i < 2; ++i) call += " " + j["args"][i].get<std::string>();
      calls.push_back(call);
    }
    return calls;
  }

  static std::vector<std::string> stepLines(const std::string& out) {
    std::vector<std::string> l;
    std::istringstream in(stripEscapes(out));
    for (std::string line; std::getline(in, line);)
      if ((line.starts_with("» ") || line.starts_with("  ⋮ ") || line.starts_with("✓ ") || line.starts_with("⊙ ") ||
           line.starts_with("✗ ")) &&
          !line.starts_with("⊙ Details are in the setup's log: "))
        l.push_back(line);
    return l;
  }
};

TEST_F(UpgradeE2E, LegacyMachineIsUpgradedThenUpdatedThenRemoved) {
  buildLegacyMachine();
  // Certificates an administrator put in place beforehand, readable by everyone (real ones: the
  // web/REST daemon serves /health with them, which the setup checks at the end).
  const std::string data = box_->hostOptDir() + "/Orvanta/Server/data";
  writeFile(box_->hostOptDir() + "/certs.yaml", "tlsCertFile: /opt/Orvanta/Server/data/sdb/certs/server.crt\n"
                                                "tlsKeyFile: /opt/Orvanta/Server/data/sdb/certs/server.key\n");
  ASSERT_EQ(box_->exec({kStandins + "/velmod", "crt", "ensure", "-c", "/opt/certs.yaml"}).exitCode, 0);
  std::filesystem::remove(box_->hostOptDir() + "/certs.yaml");
  for (const std::string& p : {data, data + "/sdb", data + "/sdb/certs"}) ::chmod(p.c_str(), 0755);
  for (const std::string& p : {data + "/sdb/certs/server.crt", data + "/sdb/certs/server.key"}) ::chmod(p.c_str(), 0644);

  const auto started = std::chrono::steady_clock::now();
  auto r = install("up");
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf("container upgrade took %lld ms\n", static_cast<long long>(took.count()));
  const std::string out = stripEscapes(r.output);
  ASSERT_EQ(r.exitCode, 0) << out;
  std::vector<std::string> lines = stepLines(r.output);
  lines.erase(std::remove_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Copying file") != std::string::npos; }),
              lines.end());
  EXPECT_THAT(lines,
              ::testing::ElementsAre(
                  "» Version: 8.6.0 • Operating System: linux • Architecture: amd64", "» Install type: upgrade",
                  "» Verifying the integrity of the setup... ✓ DONE",
                  "» Stopping all running \"worker\" system services... ▷",
                  "  ⋮ Stopping service ov6-wrk-alpha.service... ✓ DONE",
                  "  ⋮ Stopping service ov6-wrk-gamma.service... ✓ DONE",
                  "» Disabling all old \"worker\" system services... ▷",
                  "  ⋮ Disabling service ov6-wrk-alpha.service... ✓ DONE",
                  "  ⋮ Disabling service ov6-wrk-beta.service... ✓ DONE",
                  "  ⋮ Disabling service ov6-wrk-gamma.service... ✓ DONE",
                  "» Stopping the \"Web/REST\" system service... ✓ DONE",
                  "» Disabling the old \"Web/REST\" system service... ✓ DONE", "» Exporting old VelmoDB databases... ✓ DONE",
                  "» Stopping the \"VelmoDB\" system service... ✓ DONE",
                  "» Disabling the old \"VelmoDB\" system service... ✓ DONE",
                  "» Ensuring necessary directories exist... ✓ DONE",
                  "» Restricting the permissions of the product's own files... ✓ DONE (5 path(s) narrowed)",
                  "» Installing the \"VelmoDB\" system service... » Generating this installation's database credential... ✓ DONE",
                  "✓ DONE", "» Configuring the \"VelmoDB\" database server... ✓ DONE",
                  "» Starting the \"VelmoDB\" system service... ✓ DONE",
                  "» Importing old databases into new VelmoDB Server... ✓ DONE", "» Running post-update tasks... ▷",
                  "  ⋮ Performing post-upgrade tasks (can take long, please be patient)... ✓ DONE",
                  "» Installing the \"Web/REST\" system service... ✓ DONE",
                  "» Starting the \"Web/REST\" system service... ✓ DONE",
                  "» Creating new \"worker\" system services... ✓ DONE", "  ⋮ Starting virtual site alpha... ✓ DONE",
                  "  ⋮ Starting virtual site gamma... ✓ DONE", "» Configuring uninstaller... ✓ DONE",
                  "» Checking that Orvanta Server! is running... ✓ DONE", "✓ Upgrade completed successfully."));

  // The legacy units stopped and disabled, their files and the override left in place.
  for (const char* unit : {"ov6-velmodb", "ov6-webrest", "ov6-wrk-alpha", "ov6-wrk-beta", "ov6-wrk-gamma"}) {
    EXPECT_FALSE(active(unit)) << unit;
    EXPECT_EQ(enabled(unit), "disabled\n") << unit;
  }
  EXPECT_EQ(sh("ls /etc/systemd/system/ov6-wrk-alpha.service.d"), "override.conf\n");
  EXPECT_EQ(sh("ls " + kLegacy + "/data"), "OV6_alpha.vdb\nOV6_beta.vdb\nOV6_gamma.vdb\nshared.vdb\n");

  // The new units, the databases under their derived names, workers for every site.
  for (const char* unit : {"ov-velmod", "ov-webrest", "ov-wrk-alpha", "ov-wrk-gamma"}) EXPECT_TRUE(active(unit)) << unit;
  EXPECT_FALSE(active("ov-wrk-beta"));
  EXPECT_EQ(sh("test -f /etc/systemd/system/ov-wrk-beta.service && echo installed"), "installed\n");
  EXPECT_EQ(sh("ls /opt/Orvanta/Server/data/sdb/data"), "OV_alpha.db\nOV_beta.db\nOV_gamma.db\nOVshared.db\n");

  // The post-upgrade tasks run after every import and before the web/REST daemon starts.
  const auto calls = callsOf("up");
  auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) - calls.begin(); };
  long lastImport = -1;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == "velmod import --conn") lastImport = static_cast<long>(i);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "velmod import --conn"), 4);
  EXPECT_LT(lastImport, at("ov-webrest dbcmd --postupgradetasks"));
  EXPECT_LT(at("ov-webrest dbcmd --postupgradetasks"), at("ov-webrest serve"));
  EXPECT_LT(at("ov-webrest serve"), static_cast<long>(calls.size()));

  // Narrowed: the data folder, the configuration and the certificates with their folders.
  EXPECT_EQ(sh("cd /opt/Orvanta/Server/data && stat -c '%n %a' . sdb sdb/certs sdb/certs/server.crt sdb/certs/server.key cfg-ovsv.yaml"),
            ". 750\nsdb 750\nsdb/certs 750\nsdb/certs/server.crt 640\nsdb/certs/server.key 640\ncfg-ovsv.yaml 640\n");
  // The dumps and the progress record went with the completed upgrade; nothing was left in /tmp.
  EXPECT_EQ(sh("test -e /opt/Orvanta/Server/.upgrade || test -e /tmp/up/orvsrvupgr || echo gone"), "gone\n");

  // A second run finds the current product: an update.
  r = install("again", nullptr, {"install", "--silent"});
  EXPECT_THAT(stripEscapes(r.output), HasSubstr("» Install type: update\n"));

  // A customised current worker: the uninstaller removes the units and leaves the override.
  writeFile(box_->hostUnitDir() + "/ov-wrk-alpha.service.d/override.conf", "[Service]\nEnvironment=OV_CUSTOM=1\n");
  sh("systemctl daemon-reload");
  r = box_->exec({"/usr/local/bin/ov-setup", "uninstall", "--silent"}, {"TMPDIR=/tmp/up", "TERM=dumb"});
  const std::string rm = stripEscapes(r.output);
  EXPECT_EQ(r.exitCode, 0) << rm;
  EXPECT_THAT(rm, HasSubstr("  ⋮ Removing service: ov-wrk-alpha.service... ✓ DONE"));
  EXPECT_THAT(rm, ::testing::Not(HasSubstr("ov-wrk-alpha.service.d...")));
  EXPECT_EQ(sh("ls /etc/systemd/system | grep '^ov-'"), "ov-wrk-alpha.service.d\n");
}

// On a version-6 machine the dry run lists the upgrade's steps, changes nothing, and the real run
// then enters exactly those steps in that order.
TEST_F(UpgradeE2E, DryRunListsTheStepsTheUpgradeEnters) {
  buildLegacyMachine();
  const std::string before = sh(e2e::kMachineListing);
  auto r = install("dry", nullptr, {"install", "--dry-run", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(sh(e2e::kMachineListing), before);
  EXPECT_EQ(sh("ls /tmp/dry"), "") << "a dry run writes no log";
  const auto plan = nlohmann::json::parse(r.output);
  EXPECT_EQ(plan["installType"], "upgrade");
  const auto planned = e2e::plannedSteps(plan);

  r = install("real");
  ASSERT_EQ(r.exitCode, 0) << stripEscapes(r.output);
  EXPECT_EQ(e2e::enteredOf(sh("find /tmp/real -name 'ov-setup-gui-*.jsonl' -type f -exec cat {} +"), planned), planned);
  wipe("/tmp/orvsrvupgr");
}

// The setup killed (-9) right after each step of the upgrade, then run again: the second run
// resumes and converges on the upgraded machine. One case also empties /tmp in between, as a
// reboot would. Each case is a test of its own, so that the container shards share them out.
struct KillPoint {
  const char* afterStep;
  bool emptyTmp;
};
void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.afterStep << (k.emptyTmp ? ", /tmp emptied" : ""); }

class UpgradeKillE2E : public UpgradeE2E, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(UpgradeKillE2E, TheNextRunConverges) {
  const KillPoint& c = GetParam();
  buildLegacyMachine();
  const std::string run = std::string("kill-") + c.afterStep + (c.emptyTmp ? "-tmp" : ""), dir = "/tmp/" + run;
  const std::string killed = sh(
      "mkdir -p " + dir + " && cd / && TMPDIR=" + dir + " OVSTUB_JOURNAL=" + dir + "/standins.jsonl TERM=dumb " +
      kSetup + " install --silent >" + dir + "/out 2>&1 & pid=$!; i=0; "
      "until grep -qs '\"fn\":\"" + c.afterStep + "\",\"tag\":\"+exit\"' " + dir + "/ov-setup-gui-*.jsonl; do "
      "i=$((i+1)); [ $i -gt 6000 ] && break; sleep 0.01; done; kill -9 $pid; wait $pid; echo $?");
  ASSERT_EQ(killed, "137\n") << sh("cat " + dir + "/out");
  if (c.emptyTmp) sh("rm -rf /tmp/* /tmp/.[!.]*");
  const auto r = install(run + "b", nullptr, {"install", "--silent"});
  const std::string out = stripEscapes(r.output);
  ASSERT_EQ(r.exitCode, 0) << out;
  EXPECT_THAT(out, HasSubstr("» Install type: upgrade\n"));
  EXPECT_THAT(out, HasSubstr("⊙ Resuming the upgrade from version 6 that stopped at: "));
  EXPECT_THAT(out, HasSubstr("✓ Upgrade completed successfully."));
  EXPECT_EQ(sh("ls /opt/Orvanta/Server/data/sdb/data"), "OV_alpha.db\nOV_beta.db\nOV_gamma.db\nOVshared.db\n");
  for (const char* unit : {"ov-velmod", "ov-webrest", "ov-wrk-alpha", "ov-wrk-gamma"}) EXPECT_TRUE(active(unit)) << unit;
  EXPECT_FALSE(active("ov-wrk-beta"));
  for (const char* unit : {"ov6-velmodb", "ov6-webrest", "ov6-wrk-alpha"}) EXPECT_FALSE(active(unit)) << unit;
  EXPECT_EQ(sh("test -e /opt/Orvanta/Server/.upgrade || echo gone"), "gone\n");
  // No database whose import was recorded is imported again: over both runs, each once, but
  // the one whose import the kill may have caught half-way (done again, replacing it). The
  // first run's journal is gone with /tmp in that case.
  if (!c.emptyTmp) {
    auto calls = callsOf(run);
    const auto second = callsOf(run + "b");
    calls.insert(calls.end(), second.begin(), second.end());
    const auto imports = std::count(calls.begin(), calls.end(), "velmod import --conn");
    EXPECT_GE(imports, 4);
    EXPECT_LE(imports, 5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AfterStep, UpgradeKillE2E,
    ::testing::Values(KillPoint{"stopWorkerServices", false}, KillPoint{"disableOldWorkerServices", false},
                      KillPoint{"stopWebRestService", false}, KillPoint{"exportOldVelmoDBDatabases", false},
                      KillPoint{"exportOldVelmoDBDatabases", true}, KillPoint{"stopVelmoDBService", false},
                      KillPoint{"ensureAppFolders", false}, KillPoint{"installFiles", false},
                      KillPoint{"tightenProductFiles", false}, KillPoint{"installVelmoDBService", false},
                      KillPoint{"startVelmoDBService", false}, KillPoint{"importOldVelmoDBDatabases", false},
                      KillPoint{"postUpdate", false}, KillPoint{"installWebRestService", false},
                      KillPoint{"startWebRestService", false}, KillPoint{"createAndStartNewWorkerServices", false}),
    [](const ::testing::TestParamInfo<KillPoint>& info) {
      return std::string(info.param.afterStep) + (info.param.emptyTmp ? "_TmpEmptied" : "");
    });

// Failures on the way: each ends the run with exit code 1 after its own lines.
TEST_F(UpgradeE2E, FailurePaths) {
  struct Case {
    const char* name;
    nlohmann::json plan;
    bool withWebRestUnit;
    std::vector<std::string> tail;
  } cases[] = {
      {"the dump fails", {{"velmod dump", {{"exit", 1}}}}, true,
       {"» Exporting old VelmoDB databases... ✗ ERROR", "⊙ Failed to export old VelmoDB databases: exit status 1"}},
      {"an import fails", {{"velmod import", {{"exit", 1}}}}, true,
       {"» Importing old databases into new VelmoDB Server... ✗ ERROR",
        "⊙ Failed to import old VelmoDB databases: exit status 1"}},
      {"a worker cannot be created", {{"ov-wrk svc install --virtualsite beta", {{"exit", 1}}}}, true,
       {"» Creating new \"worker\" system services... ✗ ERROR", "⊙ Failed to create worker service for virtual site: beta",
        "⊙ Reason: exit status 1"}},
      {"the legacy web/REST unit cannot be disabled (it is not there)", nullptr, false,
       {"» Stopping the \"Web/REST\" system service... ✓ DONE",
        "» Disabling the old \"Web/REST\" system service... ✗ ERROR", "⊙ Unable to disable service ov6-webrest",
        "⊙ Reason: exit status 1", "⊙ Please disable it manually and try again"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildLegacyMachine(c.withWebRestUnit);
    const std::string run = "fail" + std::to_string(n++);
    const auto r = install(run, c.plan);
    EXPECT_EQ(r.exitCode, 1) << stripEscapes(r.output);
    const auto lines = stepLines(r.output);
    ASSERT_GE(lines.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()), c.tail);
    if (std::string(c.name) == "the dump fails") {
      // The web/REST unit went before the export, the database unit only after it.
      EXPECT_FALSE(active("ov6-webrest"));
      EXPECT_EQ(enabled("ov6-webrest"), "disabled\n");
      EXPECT_TRUE(active("ov6-velmodb"));
    }
  }
}

}  // namespace
