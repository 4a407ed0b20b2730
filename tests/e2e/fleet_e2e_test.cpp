// The Ansible role and playbook of deploy/ansible rolling the setup out over a fleet of three
// throwaway systemd nodes, each with its own network (and so its own 127.0.0.1:6443). Ansible
// reaches the nodes through a connection plugin of the tests (tests/e2e/ansible), chosen by the
// inventory written here; the playbook is the one an operator runs over SSH.

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/temp_dir.h"
#include "utilz/format.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

const std::string kSource = OV_SOURCE_DIR;
const std::string kAnsibleDir = kSource + "/deploy/ansible";
const std::string kPlugins = kSource + "/tests/e2e/ansible/connection_plugins";
const std::string kHostSetup = std::string(OV_BUILD_DIR) + "/cmd/ov-setup-gui";
const std::string kSetup = std::string(harness::kContainerBuildDir) + "/cmd/ov-setup-gui";
const std::string kSetup851 = std::string(harness::kContainerBuildDir) + "/setup-8.5.1/cmd/ov-setup-gui";
// The stand-ins' plan; the units that a setup registers carry its path, so their daemons read it.
const std::string kPlan = "/var/tmp/ov-plan.json";
constexpr int kNodes = 3;
const char* const kNodeNames[kNodes] = {"node1", "node2", "node3"};

const std::string kRunTask = "Run the setup";
const std::string kHealthyTask = "Wait until the setup finds the node healthy on its version";

std::string ansibleUnavailableReason() {
  if (::access("/usr/bin/ansible-playbook", X_OK) != 0)
    return "ansible-playbook is not installed (scripts/setup-deps.sh installs ansible-core)";
  return "";
}

std::string randomHex(size_t n) {
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[rd() % 16];
  return s;
}

// Records every distinct command line on a node while it runs (run inside the node). The
// packaged ov-webrest initfrombak takes the SuperAdmin password as an argument by its contract;
// its arguments are not written down.
const char* const kCmdlineSampler = R"(
import os, time
seen = set()
with open('/run/fleet-cmdlines', 'ab', buffering=0) as out:
    while True:
        for pid in os.listdir('/proc'):
            try:
                with open('/proc/' + pid + '/cmdline', 'rb') as f:
                    line = f.read().replace(b'\0', b' ').strip()
            except OSError:
                continue
            if b'initfrombak' in line:
                line = b'ov-webrest initfrombak (arguments withheld)'
            if line and line not in seen:
                seen.add(line)
                out.write(line + b'\n')
        time.sleep(0.02)
)";

// True when `verifier` (pbkdf2-sha256$<iterations>$<salt>$<hash>, hex) was derived from `secret`.
bool verifierMatches(const std::string& verifier, const std::string& secret) {
  std::vector<std::string> parts;
  std::istringstream in(verifier);
  for (std::string part; std::getline(in, part, '$');) parts.push_back(part);
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  std::vector<unsigned char> salt;
  for (size_t i = 0; i + 1 < parts[2].size(); i += 2)
    salt.push_back(static_cast<unsigned char>(std::stoi(parts[2].substr(i, 2), nullptr, 16)));
  std::vector<unsigned char> hash(parts[3].size() / 2);
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                        std::stoi(parts[1]), EVP_sha256(), static_cast<int>(hash.size()), hash.data()) != 1)
    return false;
  std::string hex;
  for (unsigned char c : hash) hex += utilz::Sprintf("%02x", c);
  return hex == parts[3];
}

// A playbook run: its exit code and its output (standard error included).
struct Play {
  int exitCode = -1;
  std::string output;
};

// One task result of the play's output, in the order the results came.
struct Event {
  std::string task, host, status;  // status: ok, changed, fatal, skipping
};

std::vector<Event> events(const std::string& output) {
  static const std::regex kTask(R"(^TASK \[orvanta_server : (.*)\] \*+$)");
  static const std::regex kResult(R"(^(ok|changed|fatal|skipping): \[(node\d)\])");
  std::vector<Event> out;
  std::string task;
  std::istringstream in(output);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kTask)) task = m[1];
    else if (std::regex_search(line, m, kResult)) out.push_back({task, m[2], m[1]});
  }
  return out;
}

// The index of the first result of `task` on `host` with `status`; -1 when there is none.
int indexOf(const std::vector<Event>& ev, const std::string& task, const std::string& host, const std::string& status) {
  for (size_t i = 0; i < ev.size(); ++i)
    if (ev[i].task == task && ev[i].host == host && ev[i].status == status) return static_cast<int>(i);
  return -1;
}

// The recap's changed and failed counts of each host.
std::map<std::string, std::pair<int, int>> recap(const std::string& output) {
  static const std::regex kLine(R"(^(node\d)\s+: ok=\d+\s+changed=(\d+)\s+unreachable=\d+\s+failed=(\d+))");
  std::map<std::string, std::pair<int, int>> out;
  std::istringstream in(output);
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, m, kLine)) out[m[1]] = {std::stoi(m[2]), std::stoi(m[3])};
  return out;
}

// The decision each host reported ("new: ...", "update: ...", "nothing: ...").
std::map<std::string, std::string> decisions(const std::string& output) {
  static const std::regex kHead(R"(^(ok|changed): \[(node\d)\] => \{$)");
  static const std::regex kMsg(R"re(^\s+"msg": "(.*)"$)re");
  std::map<std::string, std::string> out;
  std::istringstream in(output);
  std::smatch m;
  std::string host;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, kHead)) {
      host = m[2];
    } else if (!host.empty() && std::regex_match(line, m, kMsg)) {
      if (std::string msg = m[1]; msg.find(':') != std::string::npos) out[host] = msg;
      host.clear();
    } else {
      host.clear();
    }
  }
  return out;
}

class FleetE2E : public e2e::Suite<FleetE2E, kNodes> {
 protected:
  static void SetUpTestSuite() {
    skipReason_ = ansibleUnavailableReason();
    Suite::SetUpTestSuite();
  }

  void SetUp() override {
    Suite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = std::make_unique<ovtest::TempDir>("ov-fleet");
    for (int i = 0; i < kNodes; ++i) {
      sh(i, "systemctl stop fleet-cmdlines 2>/dev/null");
      wipe(i, "/var/tmp/ov-* /tmp/seed /var/lib/orvanta-setup /var/log/orvanta-setup /run/fleet-cmdlines");
      sh(i, "echo '{}' > " + kPlan);
    }
    writeInventory();
  }
  void TearDown() override { dir_.reset(); }

  static std::string version(int i) { return sh(i, "/opt/Orvanta/Server/bin/ov-webrest version 2>&1"); }

  // Installs with the setup `exe` on node `i` directly, as the fleet was before the rollout.
  static void seed(int i, const std::string& exe) {
    node(i).exec({"mkdir", "-p", "/tmp/seed"});
    auto r = node(i).exec({exe, "install", "--silent"}, {"TMPDIR=/tmp/seed", "OVSTUB_PLAN=" + kPlan}, 600s);
    ASSERT_EQ(r.exitCode, 0) << kNodeNames[i] << ":\n" << r.output;
  }
  static void plan(int i, const json& p) { writeIn(i, kPlan, p.dump()); }
  static json status(int i) {
    auto r = node(i).exec({kSetup, "status", "--json"});
    auto j = json::parse(r.output, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.output;
    return j;
  }

  // The inventory of the three nodes with the vaulted SuperAdmin password, as an operator writes
  // it, plus the test's way in (the connection plugin and the stand-ins' plan).
  void writeInventory() {
    const std::string inv = *dir_ / "inventory";
    std::filesystem::create_directories(inv + "/group_vars/orvanta_servers");
    json hosts = json::object();
    for (int i = 0; i < kNodes; ++i) hosts[kNodeNames[i]] = {{"ansible_nsenter_pid", node(i).pid1()}};
    const json inventory = {
        {"orvanta_servers",
         {{"hosts", hosts},
          {"vars",
           {{"ansible_connection", "nsenter"},
            {"ansible_become", false},
            {"ansible_python_interpreter", "/usr/bin/python3"},
            {"ansible_nsenter_env", {"OVSTUB_PLAN=" + kPlan}},
            {"ansible_nsenter_journal", *dir_ / "commands.jsonl"}}}}}};
    ovtest::writeFile(inv + "/hosts.yml", inventory.dump(2));  // JSON is YAML
    const json vars = {{"orvanta_setup_src", kHostSetup},
                       {"orvanta_fetch_logs_dir", *dir_ / "logs"},
                       {"orvanta_health_delay", 1},
                       {"orvanta_init_bakfile", *dir_ / "cluster.ovbak"},
                       {"orvanta_saname", "fleetadmin"},
                       {"orvanta_saemail", "fleetadmin@example.org"}};
    ovtest::writeFile(inv + "/group_vars/orvanta_servers/vars.yml", vars.dump(2));
    ovtest::writeFile(*dir_ / "cluster.ovbak", "a backup of the cluster\n");
    ovtest::writeFile(*dir_ / "vault-pass", randomHex(32) + "\n");
    const std::string vault = inv + "/group_vars/orvanta_servers/vault.yml";
    ovtest::writeFile(vault, "vault_orvanta_sapass: " + password_ + "\n");
    auto r = utilz::ExecuteCommandEx(120s, "/usr/bin/ansible-vault",
                                     {"encrypt", "--vault-password-file", *dir_ / "vault-pass", vault});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_THAT(ovtest::readFile(vault), Not(HasSubstr(password_)));
  }

  Play play(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env",
                                     "ANSIBLE_CONFIG=" + kAnsibleDir + "/ansible.cfg",
                                     "ANSIBLE_CONNECTION_PLUGINS=" + kPlugins, "ANSIBLE_PIPELINING=True",
                                     "ANSIBLE_LOCAL_TEMP=" + *dir_ / "ansible-tmp", "ANSIBLE_NOCOLOR=1",
                                     "ANSIBLE_FORCE_COLOR=0", "/usr/bin/ansible-playbook", "-i", *dir_ / "inventory",
                                     "--vault-password-file", *dir_ / "vault-pass",
                                     kAnsibleDir + "/rolling_update.yml"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = utilz::ExecuteCommandEx(900s, "/bin/sh", args);
    plays_ += r.output;
    return {r.exitCode, r.output};
  }

  static inline const std::string password_ = "Pw-" + randomHex(24);
  std::unique_ptr<ovtest::TempDir> dir_;
  std::string plays_;  // every play's output of the test
};

// Three nodes on 8.5.1 are updated one after another: each starts only once the one before is
// healthy. A second run finds nothing to do.
TEST_F(FleetE2E, RollingUpdateOneNodeAtATime) {
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(seed(i, kSetup851));

  Play p = play();
  ASSERT_EQ(p.exitCode, 0) << p.output;
  const auto ev = events(p.output);
  int last = -1;
  for (const char* host : kNodeNames) {
    const int ran = indexOf(ev, kRunTask, host, "changed");
    const int healthy = indexOf(ev, kHealthyTask, host, "ok");
    EXPECT_LT(last, ran) << host << " started before the node before it was healthy\n" << p.output;
    EXPECT_LT(ran, healthy) << host << "\n" << p.output;
    last = healthy;
  }
  // The nodes' own logs agree: each setup run began after the one before had ended.
  std::string previousEnd;
  for (int i = 0; i < kNodes; ++i) {
    const std::string first = sh(i, "cat /var/log/orvanta-setup/ov-setup-gui-*.*.jsonl | head -n 1");
    const std::string lastLine = sh(i, "cat /var/log/orvanta-setup/ov-setup-gui-*.*.jsonl | tail -n 1");
    const std::string start = json::parse(first, nullptr, false).value("time", "");
    const std::string end = json::parse(lastLine, nullptr, false).value("time", "");
    ASSERT_FALSE(start.empty() || end.empty()) << first << lastLine;
    EXPECT_LT(previousEnd, start) << kNodeNames[i];
    previousEnd = end;
  }

  const auto counts = recap(p.output);
  ASSERT_EQ(counts.size(), 3u) << p.output;
  for (const auto& [host, c] : counts) {
    EXPECT_EQ(c.first, 1) << host;
    EXPECT_EQ(c.second, 0) << host;
  }
  for (int i = 0; i < kNodes; ++i) {
    EXPECT_EQ(version(i), "8.6.0\n") << kNodeNames[i];
    EXPECT_TRUE(active(i, "ov-webrest")) << kNodeNames[i];
    const json s = status(i);
    EXPECT_EQ(s.value("exitCode", -1), 0) << s.dump();
  }

  p = play();
  ASSERT_EQ(p.exitCode, 0) << p.output;
  for (const auto& [host, c] : recap(p.output)) EXPECT_EQ(c.first, 0) << host << "\n" << p.output;
  const std::string nothing = "nothing: 8.6.0 is installed and healthy";
  EXPECT_EQ(decisions(p.output),
            (std::map<std::string, std::string>{{"node1", nothing}, {"node2", nothing}, {"node3", nothing}}));
}

// The new database program fails to start on node 2: its updater puts 8.5.1 back, the rollout
// stops there with the reason, node 3 is not touched and node 2's log is on the controller.
TEST_F(FleetE2E, FailedHealthCheckStopsTheRollout) {
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(seed(i, kSetup851));
  plan(1, {{"velmod serve", {{"version", "8.6.0"}, {"exit", 1}}}});

  Play p = play();
  EXPECT_NE(p.exitCode, 0) << p.output;
  EXPECT_THAT(p.output, HasSubstr("The update of Orvanta Server! on node2 failed: The update failed its health check "
                                  "and the previous version 8.5.1 was restored."));
  EXPECT_THAT(p.output, HasSubstr("The rollout stops here; the nodes after this one were left as they were."));
  const auto counts = recap(p.output);
  EXPECT_EQ(counts.at("node1"), std::make_pair(1, 0));
  EXPECT_EQ(counts.at("node2").second, 1);
  EXPECT_EQ(indexOf(events(p.output), kRunTask, "node3", "changed"), -1) << p.output;

  EXPECT_EQ(version(0), "8.6.0\n");
  EXPECT_EQ(version(1), "8.5.1\n");
  EXPECT_TRUE(active(1, "ov-velmod"));
  EXPECT_TRUE(active(1, "ov-webrest"));
  EXPECT_EQ(version(2), "8.5.1\n");
  EXPECT_EQ(sh(2, "test -e /var/lib/orvanta-setup && echo reached"), "") << "the setup was brought to node 3";

  // Node 2's log of the failed run, and its error lines in the play's output.
  const std::string logs = *dir_ / "logs/node2";
  ASSERT_TRUE(std::filesystem::is_directory(logs)) << p.output;
  const auto names = ovtest::listDir(logs);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex(R"(ov-setup-gui-[0-9]{8}-[0-9]{6}\..*\.jsonl)"));
  const std::string log = ovtest::readFile(logs + "/" + names[0]);
  EXPECT_THAT(log, HasSubstr("\"level\":\"warn\""));
  EXPECT_EQ(log, sh(1, "cat /var/log/orvanta-setup/" + names[0]));
  EXPECT_THAT(p.output, HasSubstr("TASK [orvanta_server : Show the last error lines of the setup's log]"));
  EXPECT_THAT(p.output, HasSubstr("\"stderr\": \"Job for ov-velmod.service failed"));
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "logs/node1"));
}

// A program file of node 2 was changed on the node: the rollout stops there unless repairs are
// allowed; with leave, the setup's repair puts the shipped programs back.
TEST_F(FleetE2E, ModifiedNodeIsRepairedOnlyWhenAllowed) {
  for (int i = 0; i < kNodes; ++i) ASSERT_NO_FATAL_FAILURE(seed(i, kSetup));
  sh(1, "printf 'x' >> /opt/Orvanta/Server/bin/ov-wrk");

  Play p = play();
  EXPECT_NE(p.exitCode, 0) << p.output;
  EXPECT_THAT(p.output, HasSubstr("Orvanta Server! 8.6.0 on node2 is unhealthy (Modified: "
                                  "/opt/Orvanta/Server/bin/ov-wrk). Set orvanta_allow_repair to true to repair it."));
  EXPECT_EQ(indexOf(events(p.output), kRunTask, "node2", "changed"), -1) << p.output;
  EXPECT_EQ(sh(2, "test -e /var/lib/orvanta-setup && echo reached"), "");

  p = play({"-e", "orvanta_allow_repair=true"});
  ASSERT_EQ(p.exitCode, 0) << p.output;
  EXPECT_EQ(decisions(p.output).at("node2"), "repair: 8.6.0 (Modified: /opt/Orvanta/Server/bin/ov-wrk)");
  EXPECT_EQ(recap(p.output), (std::map<std::string, std::pair<int, int>>{
                                 {"node1", {0, 0}}, {"node2", {1, 0}}, {"node3", {0, 0}}}));
  EXPECT_EQ(status(1).value("exitCode", -1), 0);
}

// One node without the product, one on 8.5.1, one current: --check tells new / update / nothing
// and changes nothing; the real run installs the first with the vaulted SuperAdmin password,
// which shows up in no output, no command line and no file on the node.
TEST_F(FleetE2E, MixedFleetCheckThenNewInstallationWithVaultedPassword) {
  ASSERT_NO_FATAL_FAILURE(seed(1, kSetup851));
  ASSERT_NO_FATAL_FAILURE(seed(2, kSetup));
  // status's cache of the digests it verified is no change of the node.
  const std::string snapshotCmd =
      "find /opt /usr/local/bin /etc/systemd/system /var/lib/orvanta-setup /var/log/orvanta-setup /tmp /var/tmp "
      "\\( -type d -printf '%p/\\n' \\) -o -printf '%p %s %T@\\n' 2>/dev/null | grep -v '/verified.json ' | sort; "
      "systemctl list-units 'ov-*' --no-legend";
  std::array<std::string, kNodes> before;
  for (int i = 0; i < kNodes; ++i) before[i] = sh(i, snapshotCmd);

  Play p = play({"--check"});
  ASSERT_EQ(p.exitCode, 0) << p.output;
  EXPECT_EQ(decisions(p.output), (std::map<std::string, std::string>{
                                     {"node1", "new: a new installation of 8.6.0"},
                                     {"node2", "update: from 8.5.1 to 8.6.0"},
                                     {"node3", "nothing: 8.6.0 is installed and healthy"}}))
      << p.output;
  EXPECT_EQ(recap(p.output), (std::map<std::string, std::pair<int, int>>{
                                 {"node1", {1, 0}}, {"node2", {1, 0}}, {"node3", {0, 0}}}));
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(sh(i, snapshotCmd), before[i]) << kNodeNames[i];

  ASSERT_EQ(node(0).exec({"systemd-run", "--unit=fleet-cmdlines", "--collect", "python3", "-c", kCmdlineSampler}).exitCode,
            0);
  p = play();
  sh(0, "systemctl stop fleet-cmdlines");
  ASSERT_EQ(p.exitCode, 0) << p.output;
  const auto counts = recap(p.output);
  EXPECT_EQ(counts.at("node3").first, 0);
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(version(i), "8.6.0\n") << kNodeNames[i];
  const json nodeFile = json::parse(sh(0, "cat /opt/Orvanta/Server/data/node.json"), nullptr, false);
  EXPECT_EQ(nodeFile.value("nodeName", ""), "node1") << nodeFile.dump();
  const json admin = nodeFile.value("superAdmin", json::object());
  EXPECT_EQ(admin.value("name", ""), "fleetadmin") << nodeFile.dump();
  EXPECT_TRUE(verifierMatches(admin.value("passwordVerifier", ""), password_)) << nodeFile.dump();

  // The setup took the password from a file: its command line was seen, and no command line
  // carried the password.
  const std::string cmdlines = sh(0, "cat /run/fleet-cmdlines");
  EXPECT_THAT(cmdlines, HasSubstr("install --silent --bakfile /var/lib/orvanta-setup/init-backup --nodename node1 "
                                  "--saname fleetadmin --saemail fleetadmin@example.org --sapass-file "
                                  "/var/lib/orvanta-setup/sapass."));
  EXPECT_THAT(cmdlines, HasSubstr("ov-webrest initfrombak"));
  EXPECT_THAT(cmdlines, Not(HasSubstr(password_)));
  sh(0, "rm -f /run/fleet-cmdlines");
  EXPECT_THAT(plays_, Not(HasSubstr(password_)));
  EXPECT_THAT(ovtest::readFile(*dir_ / "commands.jsonl"), Not(HasSubstr(password_)));
  // Neither the password file nor the backup copy is left, and no file on the node holds the
  // password: not the setup's log, not Ansible's temporary files.
  EXPECT_EQ(sh(0, "ls /var/lib/orvanta-setup"), "ov-setup-gui\nov-setup-gui.sig\n");
  EXPECT_EQ(sh(0, "grep -rlsF -e '" + password_ + "' /tmp /root /run /home /srv /opt /etc /usr/local /var/tmp "
                  "/var/lib/orvanta-setup /var/log/orvanta-setup"),
            "");
  auto r = utilz::ExecuteCommandEx(60s, "/bin/grep", {"-rlsF", "-e", password_, node(0).hostChangesDir()});
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(sh(0, "cat /var/log/orvanta-setup/*.*.jsonl"), HasSubstr("Database initialized from backup successfully"));
}

}  // namespace
