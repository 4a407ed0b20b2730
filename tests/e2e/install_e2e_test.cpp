// A new installation and its removal on a machine with a real systemd: the built setup, with
// the stand-in programs as its payload, in a throwaway container.

#include <sys/stat.h>

#include <cstdio>
#include <memory>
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
using ::testing::HasSubstr;
using installer::stripEscapes;

const std::string kSetup = std::string(harness::kContainerBuildDir) + "/cmd/ov-setup-gui";
constexpr const char* kSaPass = "Sup3r-Secret-Pass";

class InstallE2E : public e2e::Suite<InstallE2E> {
 protected:
  static std::vector<std::vector<std::string>> standinCalls(const std::string& runName) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& j : journal(runName)) {
      std::vector<std::string> call{j["prog"].get<std::string>()};
      for (const auto& a : j["args"]) call.push_back(a.get<std::string>());
      if (call.size() > 1 && call[1] == "serve") continue;  // the daemons started by systemd
      EXPECT_EQ(j["cwd"], "/opt/Orvanta/Server/bin") << j.dump();
      calls.push_back(call);
    }
    return calls;
  }
  static std::string modeOf(const std::string& path) { return sh("stat -c %a " + path); }
};

// One machine through its life: installed from a backup, installed again (an update), a worker
// added, removed by the uninstaller copy, installed without a backup, removed, and removed once
// more from an empty machine.
TEST_F(InstallE2E, InstallUpdateUninstall) {
  box_->exec({"sh", "-c", "echo backup-data > /tmp/site.bak"});
  auto r = run("new1", {kSetup, "install", "--silent", "--bakfile", "/tmp/site.bak", "--nodename", "node1", "--saname",
                        "admin", "--sapass", kSaPass, "--saemail", "admin@example.com"});
  const std::string out = stripEscapes(r.output);
  ASSERT_EQ(r.exitCode, 0) << out;
  for (const char* line :
       {"» Verifying the integrity of the setup... ✓ DONE", "» Ensuring necessary directories exist... ✓ DONE",
        "» Installing the \"VelmoDB\" system service... » Generating this installation's database credential... ✓ DONE",
        "» Configuring the \"VelmoDB\" database server... ✓ DONE", "» Starting the \"VelmoDB\" system service... ✓ DONE",
        "» Initializing Orvanta Server! from backup file... ✓ DONE",
        "» Installing the \"Web/REST\" system service... ✓ DONE", "» Starting the \"Web/REST\" system service... ✓ DONE",
        "» Configuring uninstaller... ✓ DONE", "» Checking that Orvanta Server! is running... ✓ DONE",
        "✓ Installation completed successfully.",
        "  https://127.0.0.1:6443/superadmin"})
    EXPECT_THAT(out, HasSubstr(line));
  const std::string rule79 = [] {
    std::string s;
    for (int i = 0; i < 79; ++i) s += "─";
    return s;
  }();
  EXPECT_THAT(out, HasSubstr("\n" + rule79 + "\n\n✓ Installation completed successfully."));
  EXPECT_THAT(out, ::testing::EndsWith("machine/VM)\n\n" + rule79 + "\n"));

  // Files, modes and services.
  for (const char* p : {"velmod", "ov-webrest", "ov-wrk"}) EXPECT_EQ(modeOf(std::string("/opt/Orvanta/Server/bin/") + p), "755\n");
  EXPECT_EQ(modeOf("/opt/Orvanta/Server/data/ov-eula.pdf"), "640\n");
  EXPECT_EQ(modeOf("/opt/Orvanta/Server/data/cfg-ovsv.yaml"), "640\n");
  EXPECT_EQ(modeOf("/opt/Orvanta/Server/data"), "750\n");
  EXPECT_EQ(sh("test -e /opt/Orvanta/Server/data/init-ovsv.yaml || echo gone"), "gone\n");
  EXPECT_EQ(modeOf("/usr/local/bin/ov-setup"), "755\n");
  EXPECT_EQ(sh("cmp " + kSetup + " /usr/local/bin/ov-setup && cmp " + kSetup + ".sig /usr/local/bin/ov-setup.sig && echo same"),
            "same\n");
  EXPECT_TRUE(active("ov-velmod"));
  EXPECT_TRUE(active("ov-webrest"));

  // The product answers where the closing lines send the administrator.
  EXPECT_THAT(sh("curl -sk https://127.0.0.1:6443/superadmin"), HasSubstr("<p>Node: node1</p>"));
  EXPECT_EQ(sh("curl -sk -o /dev/null -w '%{http_code} %{redirect_url}' https://127.0.0.1:6443/init/setup"),
            "302 https://127.0.0.1:6443/superadmin");
  EXPECT_THAT(sh("curl -sk https://127.0.0.1:6443/health"), HasSubstr(R"("status":"ok")"));

  // The programs ran with exactly these arguments, in this order.
  const std::string D = "/opt/Orvanta/Server/data/";
  EXPECT_EQ(standinCalls("new1"),
            (std::vector<std::vector<std::string>>{
                {"ov-webrest", "dbcred", "provision", "--initfile", D + "init-ovsv.yaml"},
                {"velmod", "svc", "install", "-s", "ov-velmod", "-c", D + "cfg-ovsv.yaml", "-i", D + "init-ovsv.yaml"},
                {"velmod", "crt", "ensure", "-c", D + "cfg-ovsv.yaml"},
                {"ov-webrest", "initfrombak", "--bakfile", "/tmp/site.bak", "--nodename", "node1", "--saname", "admin",
                 "--sapass", "***", "--saemail", "admin@example.com"},
                {"ov-webrest", "svc", "install"},
            }));

  // Every step left its entries; the selector entry names the type.
  const auto log = logOf("new1");
  auto count = [&](const std::string& fn, const std::string& tag) {
    int n = 0;
    for (const auto& e : log)
      if (e.value("fn", "") == fn && e.value("tag", "") == tag) ++n;
    return n;
  };
  for (const char* fn : {"ensureAppFolders", "installFiles", "installSupportFiles", "installVelmoDBService",
                         "provisionDatabaseCredential", "startVelmoDBService", "initFromBackup", "installWebRestService",
                         "startWebRestService", "postInstall", "installUninstaller", "verifySelfIntegrity"}) {
    EXPECT_EQ(count(fn, "+entry"), 1) << fn;
    EXPECT_EQ(count(fn, "+exit"), 1) << fn;
  }
  bool selector = false;
  for (const auto& e : log)
    if (e.value("subsystem", "") == "selector" && e.value("fn", "") == "DoInstall")
      selector = e.value("install_type", "") == "new installation";
  EXPECT_TRUE(selector);

  // The uninstaller copy forced to install again over the running product: it copies itself onto
  // itself, which must leave both files whole, and replaces the running programs; the registered
  // database service is kept.
  r = run("self", {"/usr/local/bin/ov-setup", "install", "--silent", "--force"});
  EXPECT_EQ(r.exitCode, 0) << stripEscapes(r.output);
  EXPECT_THAT(stripEscapes(r.output), HasSubstr("» Installing the \"VelmoDB\" system service... ✓ SKIPPED"));
  EXPECT_EQ(sh("cmp " + kSetup + " /usr/local/bin/ov-setup && cmp " + kSetup + ".sig /usr/local/bin/ov-setup.sig && echo same"),
            "same\n");
  EXPECT_EQ(modeOf("/usr/local/bin/ov-setup"), "755\n");

  // A second run finds the product: an update.
  r = run("again", {kSetup, "install", "--silent"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(stripEscapes(r.output), HasSubstr("update"));
  bool update = false;
  for (const auto& e : logOf("again"))
    if (e.value("fn", "") == "DoInstall") update = e.value("install_type", "") == "update";
  EXPECT_TRUE(update);

  // A worker of a virtual site, then the uninstaller copy removes everything.
  ASSERT_EQ(box_->exec({"/opt/Orvanta/Server/bin/ov-wrk", "svc", "install", "--virtualsite", "site1"}).exitCode, 0);
  r = run("rm1", {"/usr/local/bin/ov-setup", "uninstall", "--silent"});
  const std::string rmOut = stripEscapes(r.output);
  EXPECT_EQ(r.exitCode, 0) << rmOut;
  for (const char* line : {"» Removing all \"worker\" system services... \n  ⋮ Removing service: ov-wrk-site1.service... ✓ DONE",
                           "» Removing the \"Web/REST\" system service... ✓ DONE",
                           "» Removing the \"VelmoDB\" system service... ✓ DONE",
                           "» Removing installation files... ✓ DONE", "» Removing uninstaller... ✓ DONE",
                           "✓ Uninstallation completed successfully."})
    EXPECT_THAT(rmOut, HasSubstr(line));
  EXPECT_EQ(sh("ls -A /opt/Orvanta 2>/dev/null; ls -A /usr/local/bin; ls /etc/systemd/system | grep '^ov' ; true"), "");
  EXPECT_FALSE(active("ov-velmod"));
  EXPECT_FALSE(active("ov-webrest"));

  // Without the e-mail the backup values are ignored: the browser continues the setup.
  r = run("new2", {kSetup, "install", "--silent", "--bakfile", "/tmp/site.bak", "--nodename", "node1", "--saname",
                   "admin", "--sapass", kSaPass});
  const std::string out2 = stripEscapes(r.output);
  EXPECT_EQ(r.exitCode, 0) << out2;
  EXPECT_THAT(out2, HasSubstr("✓ Setup will now continue in your browser:\n  https://127.0.0.1:6443/init/setup\n\n\n" + rule79));
  for (const auto& e : logOf("new2")) EXPECT_NE(e.value("fn", ""), "initFromBackup");
  EXPECT_THAT(sh("curl -sk https://127.0.0.1:6443/init/setup"), HasSubstr("waits to be set up"));
  r = run("rm2", {"/usr/local/bin/ov-setup", "uninstall", "-S"});
  EXPECT_EQ(r.exitCode, 0) << r.output;

  // Nothing left to remove: said so, and a success.
  r = run("rm3", {kSetup, "uninstall", "--silent"});
  const std::string rm3 = stripEscapes(r.output);
  EXPECT_EQ(r.exitCode, 0) << rm3;
  EXPECT_THAT(rm3, HasSubstr("\n✓ Orvanta Server! is not installed: nothing to remove.\n\n" + rule79));
  EXPECT_THAT(rm3, ::testing::Not(HasSubstr("» Removing")));

  // Neither the SuperAdmin password nor the database credential is in any log file.
  const std::string logs = sh("find /tmp /var/log -type f -name '*.jsonl' -exec cat {} + 2>/dev/null; cat /var/log/ov-velmo/* 2>/dev/null");
  EXPECT_FALSE(logs.empty());
  EXPECT_EQ(logs.find(kSaPass), std::string::npos);
  EXPECT_EQ(logs.find(OV_DATABASE_CREDENTIAL), std::string::npos);
}

// Another local user plants things where root's run will look: a named pipe at the signature's
// name beside a setup in that user's folder, a program of their own swapped in at the setup's name
// during the run, and pipes and files of their own at the log names of the coming seconds. The
// run neither hangs, nor installs anything planted, nor writes into it.
TEST_F(InstallE2E, PlantsOfAnotherUserAreRefused) {
  ASSERT_EQ(box_->exec({"useradd", "-M", "-r", "-s", "/usr/sbin/nologin", "ovplanter"}).exitCode, 0);
  auto as = [](const std::string& script) {
    return box_->exec({"setpriv", "--reuid=ovplanter", "--regid=ovplanter", "--clear-groups", "sh", "-c", script});
  };
  box_->exec({"sh", "-c", "mkdir -p /srv/drop /tmp/plant && chown ovplanter: /srv/drop /tmp/plant && "
                          "cp " + kSetup + " /srv/drop/ov-setup-gui"});
  ASSERT_EQ(as("mkfifo /srv/drop/ov-setup-gui.sig").exitCode, 0);
  auto r = box_->exec({"/srv/drop/ov-setup-gui", "install", "--silent"}, {"TMPDIR=/tmp/plant", "TERM=dumb"}, 60s);
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_THAT(stripEscapes(r.output), HasSubstr("⊙ Failed to verify the integrity of the setup: read signature file "
                                                "/srv/drop/ov-setup-gui.sig: not a regular file"));
  EXPECT_EQ(sh("find /opt/Orvanta /usr/local/bin -mindepth 1 2>/dev/null"), "");

  // With the real signature in place, the planter swaps a program of their own in at the setup's
  // name once the run has checked itself: the uninstaller copy is still the setup that was checked.
  box_->exec({"sh", "-c", "rm /srv/drop/ov-setup-gui.sig && cp " + kSetup + ".sig /srv/drop/ && cp /bin/true /srv/drop/evil && "
                          "chown ovplanter: /srv/drop/*"});
  r = box_->exec({"sh", "-c",
                  "/srv/drop/ov-setup-gui install --silent & sleep 1; "
                  "setpriv --reuid=ovplanter --regid=ovplanter --clear-groups mv -f /srv/drop/evil /srv/drop/ov-setup-gui; "
                  "wait $!"},
                 {"TMPDIR=/tmp", "TERM=dumb"}, 120s);
  EXPECT_EQ(r.exitCode, 0) << stripEscapes(r.output);
  EXPECT_EQ(box_->exec({"cmp", "-s", kSetup, "/srv/drop/ov-setup-gui"}).exitCode, 1) << "the swap did not happen";
  EXPECT_EQ(box_->exec({"cmp", kSetup, "/usr/local/bin/ov-setup"}).exitCode, 0);
  box_->exec({"/usr/local/bin/ov-setup", "uninstall", "--silent"});

  // The log names of the next seconds: a pipe or a file of the planter's, writable by all.
  ASSERT_EQ(as("b=$(date +%s); for i in $(seq 0 40); do t=$((b + i)); s=$(date -d @$t +%Y%m%d-%H%M%S); "
               "f=$(date -d @$t +%Y-%m-%dT%H-%M-%S); n=/tmp/plant/ov-setup-gui-$s.$f.jsonl; "
               "if [ $((i % 2)) = 0 ]; then mkfifo $n; else touch $n; chmod 666 $n; fi; done").exitCode, 0);
  r = box_->exec({kSetup, "install", "--silent"}, {"TMPDIR=/tmp/plant", "TERM=dumb"}, 120s);
  EXPECT_EQ(r.exitCode, 0) << stripEscapes(r.output);
  EXPECT_EQ(sh("find /tmp/plant -name 'ov-setup-gui-*' -user ovplanter -type f -size +0 | wc -l"), "0\n");
  box_->exec({"/usr/local/bin/ov-setup", "uninstall", "--silent"});
  box_->exec({"userdel", "ovplanter"});
}

// On an empty machine the dry run lists the new installation's steps, changes nothing, and the
// real run then enters exactly those steps in that order.
TEST_F(InstallE2E, DryRunListsTheStepsTheNewInstallationEnters) {
  sh("systemctl stop 'ov-*' 2>/dev/null; rm -f /etc/systemd/system/ov-*; systemctl daemon-reload; "
     "rm -rf /opt/Orvanta /usr/local/bin/ov-setup*");
  const std::string before = sh(e2e::kMachineListing);
  auto r = run("dry", {kSetup, "install", "--silent", "--dry-run", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(sh(e2e::kMachineListing), before);
  EXPECT_EQ(sh("ls /tmp/dry"), "") << "a dry run writes no log";
  const auto plan = nlohmann::json::parse(r.output);
  EXPECT_EQ(plan["installType"], "new installation");
  const auto planned = e2e::plannedSteps(plan);

  r = run("real", {kSetup, "install", "--silent"});
  ASSERT_EQ(r.exitCode, 0) << stripEscapes(r.output);
  EXPECT_EQ(e2e::enteredOf(sh("find /tmp/real -name 'ov-setup-gui-*.jsonl' -type f -exec cat {} +"), planned), planned);
  run("remove", {kSetup, "uninstall", "--silent"});
}

}  // namespace

