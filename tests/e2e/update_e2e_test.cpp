// Updates and repairs on a machine with a real systemd: an installation made by an older (or
// newer) build of the setup, then the current setup, with the stand-in programs of each build as
// the product, in a throwaway container.

#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "installer/update/executor.h"
#include "tests/e2e/dry_run.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using installer::stripEscapes;
using json = nlohmann::json;

const std::string kBuild = harness::kContainerBuildDir;
const std::string kSetup = kBuild + "/cmd/ov-setup-gui";
const std::string kSetup851 = kBuild + "/setup-8.5.1/cmd/ov-setup-gui";
const std::string kSetup870 = kBuild + "/setup-8.7.0/cmd/ov-setup-gui";
const std::string kData = "/opt/Orvanta/Server/data";
const std::string kStatePath = kData + "/bin/update-state.json";
// The stand-ins' plan: the units that the setup registers carry its path, so their daemons read it
// too.
const std::string kPlan = "/var/tmp/ov-plan.json";

const std::string kRule79 = [] {
  std::string s;
  for (int i = 0; i < 79; ++i) s += "─";
  return s;
}();

const char* const kNotices[] = {
    "Handing the update to the product's own updater (ov-webrest apply-update). The sequence and the safety checks "
    "are the same ones the server uses when it updates itself: a backup of the configuration database is taken first, "
    "the previous binaries are kept in the rollback slot, and the node is health checked afterwards.",
    "If this node is a member of a cluster, update one node at a time: wait for this node's health check to pass "
    "before updating the next one.",
    "Existing sessions on this node are being drained; open transfers get up to 10 minutes to finish, then remaining "
    "sessions are terminated."};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

class UpdateE2E : public e2e::Suite<UpdateE2E> {
 protected:
  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    freshMachine();
  }

  // Removes whatever an earlier test left: units, product files, uninstaller copy, plan.
  static void freshMachine() {
    wipe("/var/tmp/ov-*");
    sh("echo '{}' > " + kPlan);
  }
  static void plan(const json& p) { writeIn(0, kPlan, p.dump()); }

  // Runs the setup `exe` with `args` and its own log folder; `pty` runs it on an 80-column
  // pseudo-terminal. The console text comes back without escape sequences or carriage returns.
  static utilz::ExecResult setup(const std::string& runName, const std::string& exe, const std::vector<std::string>& args,
                                 bool pty = false) {
    std::vector<std::string> cmd{exe};
    cmd.insert(cmd.end(), args.begin(), args.end());
    if (pty) {
      std::string line = "stty cols 80 rows 24; exec";
      for (const auto& a : cmd) line += " '" + a + "'";
      cmd = {"script", "-qec", line, "/dev/null"};
    }
    auto r = run(runName, cmd, {"OVSTUB_PLAN=" + kPlan}, 600s);
    std::string out = stripEscapes(r.output);
    std::erase(out, '\r');
    // A failed run ends by naming its log; the journeys check what comes before.
    if (r.exitCode != 0) {
      const size_t at = out.rfind("⊙ Details are in the setup's log: /tmp/" + runName + "/");
      EXPECT_NE(at, std::string::npos) << out;
      if (at != std::string::npos) out.erase(at);
    }
    r.output = out;
    return r;
  }
  static std::string version() { return sh("/opt/Orvanta/Server/bin/ov-webrest version"); }
  // The argument lists of the updater's runs.
  static std::vector<std::vector<std::string>> updaterCalls(const std::string& runName) {
    std::vector<std::vector<std::string>> calls;
    for (const json& j : journal(runName)) {
      if (j["args"].empty() || j["args"][0] != "apply-update") continue;
      calls.push_back(j["args"].get<std::vector<std::string>>());
    }
    return calls;
  }
};

// 8.5.1 installed by its own setup, updated by this one on an 80-column terminal, then repaired.
TEST_F(UpdateE2E, UpdateFromAnOlderBuildThenRepair) {
  auto r = setup("old", kSetup851, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  ASSERT_EQ(version(), "8.5.1\n");
  sh("echo '# edited by the operator' >> " + kData + "/cfg-ovsv.yaml");
  // The store holds older sets and the leftover of an interrupted staging.
  sh("mkdir -p " + kData + "/bin/ov-8.4.0 " + kData + "/bin/ov-8.5.0 " + kData + "/bin/ov-8.6.0.incoming/junk");

  r = setup("update", kSetup, {"install", "--silent"}, /*pty=*/true);
  const std::string& out = r.output;
  ASSERT_EQ(r.exitCode, 0) << out;
  std::string want = "» Install type: update\n";
  EXPECT_THAT(out, HasSubstr(want));
  want = "» Checking the installed version... ✓ DONE\n  ⋮ Installed version: 8.5.1\n\n» Installing support files... ";
  EXPECT_THAT(out, HasSubstr(want));
  std::string notices;
  for (const char* n : kNotices) {
    const auto wrapped = installer::consoleNoticeLines(n, 80);
    EXPECT_GT(wrapped.size(), 1u);
    notices += joinLines(wrapped);
  }
  EXPECT_THAT(out, HasSubstr("» Staging the packaged binaries... ✓ DONE\n" + notices + "» Running the updater... ▷\n"
                             "  ⋮ [  5%] Checking the staged set\n  ⋮ [ 15%] Taking a backup\n"));
  EXPECT_THAT(out, HasSubstr("  ⋮ [100%] Update complete\n» Configuring uninstaller... ✓ DONE\n"
                             "» Checking that Orvanta Server! is running... ✓ DONE\n\n"
                             "✓ Update completed successfully. Running version 8.6.0.\n\n" + kRule79 + "\n"));

  // The new programs run; the old ones wait in the rollback slot; the set is recorded.
  EXPECT_EQ(version(), "8.6.0\n");
  EXPECT_TRUE(active("ov-velmod"));
  EXPECT_TRUE(active("ov-webrest"));
  EXPECT_EQ(sh(kData + "/bin/rollback/ov-webrest version"), "8.5.1\n");
  json set = json::parse(sh("cat " + kData + "/bin/ov-8.6.0/set.json"));
  json velmod = set["components"][2];
  // The size and digest recorded are those of the program the updater put in place.
  EXPECT_EQ(velmod["sha256"].get<std::string>() + "\n",
            sh("sha256sum /opt/Orvanta/Server/bin/velmod | cut -d' ' -f1"));
  EXPECT_EQ(velmod["size"].get<uint64_t>(), std::stoull(sh("stat -c %s /opt/Orvanta/Server/bin/velmod")));
  velmod.erase("sha256");
  velmod.erase("size");
  EXPECT_EQ(velmod, json({{"name", "velmod"}, {"version", "4.3.0"}, {"dataLayoutVersion", "12"},
                          {"minCompatibleDataLayoutVersion", "10"}}));
  EXPECT_EQ(sh("ls " + kData + "/bin | grep -v '^update' | tr '\\n' ' '"), "ov-8.5.0 ov-8.6.0 rollback ");
  // What the run placed is on its receipt, and status compares with it.
  const json files = json::parse(sh(kSetup + " status --json"))["files"];
  EXPECT_EQ(files["source"], "receipt") << files.dump();
  EXPECT_EQ(files["modified"], json::array()) << files.dump();
  EXPECT_EQ(sh("cmp " + kSetup + " /usr/local/bin/ov-setup && echo same"), "same\n");
  EXPECT_THAT(sh("cat " + kData + "/cfg-ovsv.yaml"), HasSubstr("# edited by the operator"));
  EXPECT_EQ(updaterCalls("update"),
            (std::vector<std::vector<std::string>>{
                {"apply-update", "--staged-dir", kData + "/bin/ov-8.6.0", "--bin-dir", "/opt/Orvanta/Server/bin",
                 "--data-dir", kData, "--to-version", "8.6.0", "--from-version", "8.5.1", "--source", "installer",
                 "--assume-layout-compatible", "--progress"}}));

  // A repair lays the shipped configuration down again; without a terminal, a notice is one line.
  // The database and web/REST are down before it (stopped by hand, or not started at boot): the
  // updater restarts only what ran, and the setup starts them.
  sh("systemctl stop ov-webrest ov-velmod");
  r = setup("repair", kSetup, {"install", "--silent", "--repair"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(active("ov-velmod"));
  EXPECT_TRUE(active("ov-webrest"));
  EXPECT_THAT(r.output, HasSubstr("» Install type: repair\n"));
  EXPECT_THAT(r.output, HasSubstr("  ⋮ Installed version: 8.6.0\n"));
  EXPECT_THAT(r.output, HasSubstr(std::string("» Staging the packaged binaries... ✓ DONE\n  ⋮ ") + kNotices[0] + "\n  ⋮ " +
                                  kNotices[1] + "\n  ⋮ " + kNotices[2] + "\n"));
  EXPECT_THAT(r.output, HasSubstr("✓ Update completed successfully. Running version 8.6.0."));
  EXPECT_EQ(sh("cmp " + kBuild + "/payload/linux_amd64/cfg-ovsv.yaml " + kData + "/cfg-ovsv.yaml && echo shipped"),
            "shipped\n");
}

TEST_F(UpdateE2E, NewerInstallationIsRefusedUnlessAllowed) {
  auto r = setup("newer", kSetup870, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string before = sh("find /opt /usr/local/bin /etc/systemd/system -printf '%p %s %T@\\n' | sort");

  r = setup("refused", kSetup, {"install", "--silent"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, ::testing::EndsWith(
                            "» Checking the installed version... ✗ ERROR\n⊙ The installed Orvanta Server! is version "
                            "8.7.0, newer than this setup's 8.6.0. This server updated itself. Run the current setup, or "
                            "pass --allow-downgrade to install the older version deliberately.\n"));
  EXPECT_EQ(sh("find /opt /usr/local/bin /etc/systemd/system -printf '%p %s %T@\\n' | sort"), before);

  r = setup("allowed", kSetup, {"install", "--silent", "--allow-downgrade"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("  ⋮ Installed version: 8.7.0\n"));
  EXPECT_EQ(version(), "8.6.0\n");
}

// A web/REST program that cannot tell its version, every outcome of the updater, and a staging
// whose database program reports no data layout.
TEST_F(UpdateE2E, UnknownVersionOutcomesAndStagingFailure) {
  auto r = setup("base", kSetup, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r.output;

  plan({{"ov-webrest version", {{"exit", 2}}}});
  r = setup("unknown", kSetup, {"install", "--silent"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("» Checking the installed version... ✓ DONE\n  ⋮ Installed version: older than 8.4.0\n"));
  ASSERT_EQ(updaterCalls("unknown").size(), 1u);
  EXPECT_THAT(updaterCalls("unknown")[0], Not(::testing::Contains("--from-version")));
  // The stand-in updater notes the missing version as a warning, shown and kept.
  EXPECT_THAT(r.output, HasSubstr("  ⋮ Warning: The version being updated from is unknown"));

  for (int code : {1, 2, 3, 4, 5, 6, 7, 9}) {
    SCOPED_TRACE(code);
    installer::executorState state;
    state.Error = "reason " + std::to_string(code);
    state.FromVersion = "8.5.1";
    state.BackupFile = kData + "/backups/pre-update-8.5.1";
    state.Warnings = {"disk almost full"};
    const json stateJson = {{"phase", "health"}, {"exitCode", code}, {"error", state.Error},
                            {"fromVersion", "8.5.1"}, {"backupFile", state.BackupFile},
                            {"warnings", state.Warnings}};
    plan({{"ov-webrest apply-update",
           {{"stdout", "progress\thealth\t85\tChecking the node's health\nresult\thealth\t" + std::to_string(code) +
                           "\tfrom the line\n"},
            {"files", {{kStatePath, stateJson.dump()}}},
            {"exit", code}}}});
    r = setup("outcome" + std::to_string(code), kSetup, {"install", "--silent"});
    EXPECT_EQ(r.exitCode, 1);
    const std::string msg = installer::describeExecutorOutcome(code, state, "8.6.0").error().message();
    EXPECT_THAT(r.output, ::testing::EndsWith("  ⋮ [ 85%] Checking the node's health\n  ⋮ Warning: disk almost full\n"
                                              "✗ ERROR\n⊙ " + msg + "\n\n✗ " + msg + "\n\n" + kRule79 + "\n"));
  }

  plan({{"velmod info", {{"stdout", "VelmoDB\n{\"libraryVersion\":\"4.3.0\"}\n"}}}});
  r = setup("nolayout", kSetup, {"install", "--silent"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string msg =
      "the packaged VelmoDB server could not report its version and data layout: the output names no library version "
      "or data layout";
  EXPECT_THAT(r.output, ::testing::EndsWith("» Staging the packaged binaries... ✗ ERROR\n⊙ " + msg + "\n\n✗ " + msg +
                                            "\n\n" + kRule79 + "\n"));
  EXPECT_EQ(sh("ls " + kData + "/bin | grep '^ov-' ; true"), "");
}

// The new database program fails to start: the stand-in updater puts the previous programs back.
TEST_F(UpdateE2E, FailedHealthCheckRestoresThePreviousVersion) {
  auto r = setup("old", kSetup851, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  plan({{"velmod serve", {{"version", "8.6.0"}, {"exit", 1}}}});
  r = setup("restored", kSetup, {"install", "--silent"});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  const std::string head =
      "The update failed its health check and the previous version 8.5.1 was restored. Nothing further is needed; the "
      "log has the reason: health check failed: ";
  EXPECT_THAT(r.output, HasSubstr("✗ ERROR\n⊙ " + head));
  EXPECT_THAT(r.output, HasSubstr("\n✗ " + head));
  EXPECT_THAT(r.output, HasSubstr("  ⋮ [ 90%] Restoring the previous version\n"));
  EXPECT_EQ(version(), "8.5.1\n");
  EXPECT_TRUE(active("ov-velmod"));
  EXPECT_TRUE(active("ov-webrest"));
  // The uninstaller copy stays the one of the installation that runs.
  EXPECT_EQ(sh("cmp " + kSetup851 + " /usr/local/bin/ov-setup && echo same"), "same\n");
}

// A new installation that stopped after the programs were copied is finished by the next plain
// run, as a new installation.
TEST_F(UpdateE2E, InterruptedNewInstallationIsFinishedByThePlainRun) {
  plan({{"velmod serve", {{"exit", 1}}}});
  auto r = setup("broken", kSetup, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 1) << r.output;
  plan(json::object());

  r = setup("again", kSetup, {"install", "--silent"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("» Install type: new installation\n"));
  EXPECT_THAT(r.output, HasSubstr("✓ Setup will now continue in your browser:"));
  EXPECT_TRUE(active("ov-velmod"));
  EXPECT_TRUE(active("ov-webrest"));
  EXPECT_EQ(sh("test -e /opt/Orvanta/Server/.install || echo gone"), "gone\n");
}

// Half a product without the record of its new installation (left by a setup that kept none) is
// no installation to update: the updater refuses and says how to finish it.
TEST_F(UpdateE2E, InterruptedNewInstallationNeedsForce) {
  plan({{"velmod serve", {{"exit", 1}}}});
  auto r = setup("broken", kSetup, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(r.output, HasSubstr("» Starting the \"VelmoDB\" system service... ✗ ERROR\n"));
  plan(json::object());
  sh("rm -rf /opt/Orvanta/Server/.install");

  r = setup("again", kSetup, {"install", "--silent"});
  EXPECT_EQ(r.exitCode, 1);
  const std::string msg =
      "The update was refused before anything was changed: the installation is incomplete: the service ov-webrest is "
      "not registered. Run the setup with --force to complete the installation";
  EXPECT_THAT(r.output, HasSubstr("» Install type: update\n"));
  EXPECT_THAT(r.output, HasSubstr("✗ ERROR\n⊙ " + msg + "\n\n✗ " + msg + "\n"));
  EXPECT_EQ(sh("ls " + kData + "/backups 2>/dev/null; true"), "");

  r = setup("forced", kSetup, {"install", "--silent", "--force"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(r.output, HasSubstr("✓ Setup will now continue in your browser:"));
  EXPECT_TRUE(active("ov-velmod"));
  EXPECT_TRUE(active("ov-webrest"));
}

// An updater that says it is done while the product is down, and web/REST does not come up (a
// condition of a drop-in skips every start, so the setup's own start of a unit that was down does
// not help either): the setup checks for itself and names the unit that does not run.
TEST_F(UpdateE2E, AnUpdaterThatSaysDoneDoesNotHideAProductThatIsDown) {
  auto r = setup("base", kSetup, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const std::string dropIn = "/run/systemd/system/ov-webrest.service.d";
  sh("systemctl stop ov-webrest && mkdir -p " + dropIn + " && printf '[Unit]\\nConditionPathExists=/nonexistent\\n' >" +
     dropIn + "/down.conf && systemctl daemon-reload");
  plan({{"ov-webrest apply-update",
         {{"stdout", "progress\tdone\t100\tUpdate complete\nresult\tdone\t0\tUpdated to 8.6.0\n"}, {"exit", 0}}}});
  r = setup("down", kSetup, {"install", "--silent"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.output, ::testing::EndsWith(
                            "  ⋮ [100%] Update complete\n» Configuring uninstaller... ✓ DONE\n"
                            "» Checking that Orvanta Server! is running... ✗ ERROR\n"
                            "⊙ Orvanta Server! is not running: the service ov-webrest is inactive\n"
                            "⊙ See systemctl status ov-webrest and journalctl -u ov-webrest, then run this setup again.\n"));
  EXPECT_THAT(r.output, Not(HasSubstr("✓ Update completed successfully.")));
  sh("rm -rf " + dropIn + " && systemctl daemon-reload");
}

// 8.5.1 with a worker, updated by this setup, stopped at each phase of the updater by a kill of
// the setup, a Ctrl-C of the setup or a kill of the updater; then a plain run must converge: the
// new version running with the units that ran before, the operator's configuration kept, the
// closing line true. One machine, put back from a copy before each case.
TEST_F(UpdateE2E, StoppedAtAnyPhaseOfTheUpdaterTheNextRunConverges) {
  auto r = setup("old", kSetup851, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  sh("echo '# edited by the operator' >> " + kData + "/cfg-ovsv.yaml; "
     "/opt/Orvanta/Server/bin/ov-wrk svc install --virtualsite alpha >/dev/null && systemctl start ov-wrk-alpha");
  const std::vector<std::string> units = {"ov-velmod", "ov-webrest", "ov-wrk-alpha"};
  for (const auto& u : units) ASSERT_TRUE(active(u)) << u;
  // The machine as it is now, to be put back before each case.
  sh("systemctl stop ov-wrk-alpha ov-webrest ov-velmod; mkdir -p /var/tmp/ov-snap/units; "
     "cp -a /opt/Orvanta /var/tmp/ov-snap/; cp -a /etc/systemd/system/ov-* /var/tmp/ov-snap/units/; "
     "systemctl start ov-velmod ov-webrest ov-wrk-alpha");
  const std::string restore =
      "systemctl stop 'ov-*'; rm -rf /opt/Orvanta /etc/systemd/system/ov-* /usr/local/bin/ov-setup*; "
      "cp -a /var/tmp/ov-snap/Orvanta /opt/; cp -a /var/tmp/ov-snap/units/. /etc/systemd/system/; "
      "systemctl daemon-reload; systemctl reset-failed; systemctl start ov-velmod ov-webrest ov-wrk-alpha";

  struct How {
    const char* name;
    const char* action;  // shell, with $pid the setup and $upd the updater
    const char* firstExit;
  } hows[] = {
      {"kill -9 of the setup", "kill -9 $pid", "137"},
      {"Ctrl-C of the setup", "kill -INT $pid", "1"},
      {"kill -9 of the updater", "kill -9 $upd", "1"},
  };
  int n = 0;
  for (const char* phase : {"backup", "stop", "swap", "start", "health"}) {
    for (const How& how : hows) {
      SCOPED_TRACE(std::string(phase) + ", " + how.name);
      const std::string run = "kp" + std::to_string(n++), dir = "/tmp/" + run;
      sh(restore);
      // Job control: the setup in the background keeps its own reaction to SIGINT.
      const auto stopped = box_->exec(
          {"bash", "-c",
           "set -m; mkdir -p " + dir + "; cd /; TMPDIR=" + dir + " OVSTUB_JOURNAL=" + dir + "/standins.jsonl OVSTUB_PLAN=" +
               kPlan + " TERM=dumb OVSTUB_UPDATE_PAUSE=" + phase + ":3000:" + dir + "/paused " + kSetup +
               " install --silent >" + dir + "/out 2>&1 & pid=$!; i=0; until [ -s " + dir +
               "/paused ]; do i=$((i+1)); [ $i -gt 3000 ] && break; sleep 0.02; done; upd=$(cat " + dir +
               "/paused); " + how.action + "; wait $pid; echo $?"});
      ASSERT_EQ(stopped.output, std::string(how.firstExit) + "\n") << sh("cat " + dir + "/out");
      if (std::string(how.name) == "Ctrl-C of the setup") {
        EXPECT_THAT(sh("cat " + dir + "/out"), HasSubstr("⚠ WARNING: Stopped by SIGINT. The updater goes on by itself"));
      }

      r = setup(run + "b", kSetup, {"install", "--silent"});
      ASSERT_EQ(r.exitCode, 0) << r.output;
      EXPECT_THAT(r.output, ::testing::StartsWith("» Checking the outcome of an earlier update... ✓ DONE\n"));
      EXPECT_THAT(r.output, HasSubstr("» Checking that Orvanta Server! is running... ✓ DONE\n\n"
                                      "✓ Update completed successfully. Running version 8.6.0.\n"));
      EXPECT_EQ(version(), "8.6.0\n");
      for (const auto& u : units) EXPECT_TRUE(active(u)) << u;
      EXPECT_EQ(sh("grep -c 'edited by the operator' " + kData + "/cfg-ovsv.yaml"), "1\n");
      EXPECT_EQ(sh("test -e /opt/Orvanta/Server/.update || echo gone"), "gone\n");
    }
  }
}

// On an 8.5.1 node the dry run lists the update's steps, changes nothing, and the real run then
// enters exactly those steps in that order.
TEST_F(UpdateE2E, DryRunListsTheStepsTheUpdateEnters) {
  ASSERT_EQ(setup("old", kSetup851, {"install", "--silent"}).exitCode, 0);
  const std::string before = sh(e2e::kMachineListing);
  auto r = setup("dry", kSetup, {"install", "--dry-run", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(sh(e2e::kMachineListing), before);
  EXPECT_EQ(sh("ls /tmp/dry"), "") << "a dry run writes no log";
  const auto plan = json::parse(r.output);
  EXPECT_EQ(plan["installType"], "update");
  const auto planned = e2e::plannedSteps(plan);

  r = setup("real", kSetup, {"install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(e2e::enteredOf(sh("find /tmp/real -name 'ov-setup-gui-*.jsonl' -type f -exec cat {} +"), planned), planned);
}

}  // namespace

