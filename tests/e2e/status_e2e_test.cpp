// `status` on a machine with a real systemd, compared with what the machine shows: after a new
// installation, a stopped service and a changed program, and after an update from 8.5.1, in a
// throwaway container.

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

const std::string kBuild = harness::kContainerBuildDir;
const std::string kSetup = kBuild + "/cmd/ov-setup-gui";
const std::string kSetup851 = kBuild + "/setup-8.5.1/cmd/ov-setup-gui";
const std::string kBin = "/opt/Orvanta/Server/bin";
const std::string kData = "/opt/Orvanta/Server/data";
// Every run of the setup logs into this folder, and `status` looks there for the newest log.
const std::string kLogDir = "/tmp/status-e2e";

class StatusE2E : public e2e::Suite<StatusE2E> {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    wipe(kLogDir);
    sh("mkdir -p " + kLogDir);
  }

  static void install(const std::string& exe) {
    auto r = run(kLogDir, {exe, "install", "--silent"}, {}, 600s);
    ASSERT_EQ(r.exitCode, 0) << installer::stripEscapes(r.output);
  }

  // `status --json` of this build: the object, after checking that the process exit code is
  // the object's exitCode.
  static json status() {
    auto r = box_->exec({kSetup, "status", "--json"}, {"TMPDIR=" + kLogDir, "TERM=dumb"}, 60s);
    json j = json::parse(r.output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.output;
    if (j.is_discarded()) return json::object();
    EXPECT_EQ(r.exitCode, j["exitCode"]) << r.output;
    return j;
  }

  // The product's units as systemd has them, each with `systemctl is-active`'s word: the database
  // and web/REST units whether registered or not, then the workers by name.
  static json machineUnits() {
    json units = json::array();
    std::vector<std::string> names = {"ov-velmod", "ov-webrest"};
    for (const std::string& file : shLines("cd /etc/systemd/system && ls -d ov-wrk-*.service 2>/dev/null"))
      names.push_back(file.substr(0, file.size() - std::string(".service").size()));
    for (const std::string& name : names) {
      std::string state = sh("systemctl is-active " + name);
      state.erase(state.find_last_not_of('\n') + 1);
      units.push_back({{"name", name}, {"state", state}});
    }
    return units;
  }
  static std::string installedVersion() {
    std::string v = sh(kBin + "/ov-webrest version");
    v.erase(v.find_last_not_of('\n') + 1);
    return v;
  }
  // The newest file of the setup's logs (not the links beside them).
  static std::string newestLog() {
    auto files = shLines("ls -t $(find " + kLogDir + " -name 'ov-setup-gui-*.jsonl' -type f) | head -n 1");
    return files.empty() ? "" : files[0];
  }
};

// An empty machine; then a new installation with a worker, one of its services stopped, and one
// of its programs changed.
TEST_F(StatusE2E, NewInstallationThenAStoppedServiceThenAChangedProgram) {
  json s = status();
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["installedVersion"], nullptr);
  EXPECT_EQ(s["installType"], "new");
  EXPECT_EQ(s["units"], machineUnits());
  EXPECT_EQ(s["units"][1], json({{"name", "ov-webrest"}, {"state", "inactive"}}));
  EXPECT_EQ(s["health"], nullptr);
  EXPECT_EQ(s["exitCode"], 4);

  install(kSetup);
  sh(kBin + "/ov-wrk svc install --virtualsite site1 && systemctl start ov-wrk-site1");
  s = status();
  EXPECT_EQ(s["setupVersion"], "8.6.0");
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["installedVersion"], installedVersion());
  EXPECT_EQ(s["installType"], "update");
  EXPECT_EQ(s["unfinished"], nullptr);
  EXPECT_EQ(s["units"], machineUnits());
  EXPECT_EQ(s["units"].size(), 3u) << s.dump(2);
  EXPECT_EQ(s["health"]["url"], "https://127.0.0.1:6443/health");
  EXPECT_EQ(s["health"]["ok"], true) << s.dump(2);
  EXPECT_TRUE(s["health"]["ms"].is_number_integer());
  EXPECT_EQ(s["stagedSets"], json::array());
  EXPECT_EQ(s["rollbackSlot"], nullptr);
  EXPECT_EQ(s["updater"], nullptr);
  EXPECT_EQ(s["log"], newestLog());
  EXPECT_EQ(s["files"], json({{"source", "receipt"}, {"modified", json::array()}, {"missing", json::array()},
                              {"unreadable", json::array()}, {"configChanged", json::array()}, {"reason", nullptr}}));
  EXPECT_EQ(s["healthy"], true);
  EXPECT_EQ(s["exitCode"], 0);
  // The same for people.
  auto text = box_->exec({kSetup, "status"}, {"TMPDIR=" + kLogDir, "TERM=dumb"}, 60s);
  EXPECT_EQ(text.exitCode, 0);
  EXPECT_THAT(text.output, HasSubstr("✓ Orvanta Server! 8.6.0 is installed and healthy.\n"));

  sh("systemctl stop ov-webrest");
  s = status();
  EXPECT_EQ(s["units"], machineUnits());
  EXPECT_EQ(s["units"][1], json({{"name", "ov-webrest"}, {"state", "inactive"}}));
  EXPECT_EQ(s["health"]["ok"], false);
  EXPECT_EQ(s["healthy"], false);
  EXPECT_EQ(s["exitCode"], 3);

  // A running program cannot be written to; a changed copy is put in its place.
  sh("systemctl start ov-webrest && cp -p " + kBin + "/ov-wrk /tmp/ov-wrk && printf x >> /tmp/ov-wrk && mv /tmp/ov-wrk " +
     kBin + "/ov-wrk");
  s = status();
  EXPECT_EQ(s["health"]["ok"], true) << s.dump(2);
  EXPECT_THAT(s["files"]["modified"], ElementsAre(kBin + "/ov-wrk"));
  EXPECT_THAT(s["problems"], ElementsAre("Modified: " + kBin + "/ov-wrk"));
  EXPECT_EQ(s["exitCode"], 3);

  // web/REST cut to its first 4 KiB while the old process still answers /health: the receipt
  // tells, whatever the program says about itself.
  sh("head -c 4096 " + kBin + "/ov-webrest >/tmp/x && chmod 755 /tmp/x && mv /tmp/x " + kBin + "/ov-webrest");
  s = status();
  EXPECT_EQ(s["health"]["ok"], true) << s.dump(2);
  EXPECT_THAT(s["files"]["modified"], ElementsAre(kBin + "/ov-webrest", kBin + "/ov-wrk"));
  EXPECT_EQ(s["exitCode"], 3);
}

// 8.5.1 installed by its own setup, as this setup sees it; then updated by this setup.
TEST_F(StatusE2E, UpdateFromAnOlderBuild) {
  install(kSetup851);
  json s = status();
  EXPECT_EQ(s["installedVersion"], "8.5.1");
  EXPECT_EQ(s["installType"], "update");
  EXPECT_EQ(s["units"], machineUnits());
  // Another setup's programs, compared with the receipt that setup wrote.
  EXPECT_EQ(s["files"]["source"], "receipt");
  EXPECT_EQ(s["exitCode"], 0) << s.dump(2);

  install(kSetup);
  s = status();
  EXPECT_EQ(s["installedVersion"], "8.6.0");
  EXPECT_EQ(s["installedVersion"], installedVersion());
  EXPECT_EQ(s["units"], machineUnits());
  EXPECT_EQ(s["stagedSets"], json::array({"8.6.0"}));
  EXPECT_EQ(s["rollbackSlot"], "8.5.1");
  EXPECT_EQ(s["rollbackSlot"].get<std::string>() + "\n", sh(kData + "/bin/rollback/ov-webrest version"));
  const json state = json::parse(sh("cat " + kData + "/bin/update-state.json"));
  EXPECT_EQ(s["updater"]["phase"], state["phase"]);
  EXPECT_EQ(s["updater"]["exit"], 0);
  EXPECT_EQ(s["updater"]["error"], nullptr);
  EXPECT_EQ(s["updater"]["fromVersion"], "8.5.1");
  EXPECT_EQ(s["log"], newestLog());
  EXPECT_EQ(s["files"]["source"], "receipt");
  EXPECT_EQ(s["files"]["modified"], json::array());
  EXPECT_EQ(s["exitCode"], 0) << s.dump(2);
}

}  // namespace
