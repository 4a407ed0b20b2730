// The Ansible role and playbooks of deploy/ansible rolling the setup out over a fleet of three
// throwaway systemd nodes, each with its own network (and so its own 127.0.0.1:6443), reporting
// on it, and the nodes watched by a Prometheus server. Ansible reaches the nodes through a
// connection plugin of the tests (tests/e2e/ansible), chosen by the inventory written here; the
// playbooks are the ones an operator runs over SSH.

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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

// Records every distinct command line on a node while it runs (run inside the node), and every
// file below the folders where Ansible, the role or the setup could leave one that holds the
// password, which it is given reversed (so that its own command line and unit hold no copy). The
// packaged ov-webrest initfrombak takes the SuperAdmin password as an argument by its contract;
// its arguments are not written down.
const char* const kNodeWatcher = R"(
import os, sys, time
secret = sys.argv[1][::-1].encode()
seen, files = set(), {}
roots = ['/root', '/tmp', '/var/tmp', '/var/lib/orvanta-setup', '/var/log/orvanta-setup', '/run', '/home', '/opt']
with open('/run/fleet-cmdlines', 'ab', buffering=0) as out, open('/run/fleet-secret-files', 'ab', buffering=0) as found:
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
        for root in roots:
            for folder, _, names in os.walk(root):
                if folder.startswith('/run/fleet-'):
                    continue
                for name in names:
                    path = os.path.join(folder, name)
                    try:
                        st = os.lstat(path)
                        key = (st.st_ino, st.st_size, st.st_mtime_ns)
                        if not os.path.isfile(path) or os.path.islink(path) or st.st_size > 16 << 20 or files.get(path) == key:
                            continue
                        files[path] = key
                        with open(path, 'rb') as f:
                            if secret in f.read():
                                found.write(path.encode() + b'\n')
                    except OSError:
                        pass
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

// A playbook run: its exit code, its output (standard error included) and how long it took.
struct Play {
  int exitCode = -1;
  std::string output;
  double seconds = 0;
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

// Seconds from `from` to `to`, log times of one day ("YYYY-MM-DD HH:MM:SS.mmm").
double seconds(const std::string& from, const std::string& to) {
  auto of = [](const std::string& t) {
    return std::stoi(t.substr(11, 2)) * 3600.0 + std::stoi(t.substr(14, 2)) * 60.0 + std::stod(t.substr(17));
  };
  return of(to) - of(from);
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

// A program of the test that runs until the object goes (SIGTERM, then waited for), its output
// in `logPath`.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& logPath) {
    posix_spawn_file_actions_t fa;
    ::posix_spawn_file_actions_init(&fa);
    ::posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The value of each series of a Prometheus instant query's answer, by its "node" label.
std::map<std::string, std::string> seriesByNode(const std::string& answer) {
  std::map<std::string, std::string> out;
  const json j = json::parse(answer, nullptr, false);
  if (j.is_discarded() || j.value("status", "") != "success") return out;
  for (const json& r : j["data"]["result"]) out[r["metric"].value("node", "")] = r["value"][1].get<std::string>();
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
      sh(i, "systemctl stop fleet-watcher prometheus-node-exporter 2>/dev/null");
      wipe(i, "/var/tmp/ov-* /tmp/seed /var/lib/orvanta-setup /var/log/orvanta-setup /run/fleet-* "
              "/var/lib/prometheus/node-exporter/*orvanta*");
      sh(i, "echo '{}' > " + kPlan);
    }
    writeInventory();
  }
  void TearDown() override { dir_.reset(); }

  static std::string version(int i) { return sh(i, "/opt/Orvanta/Server/bin/ov-webrest version 2>&1"); }

  // Installs with the setup `exe` on node `i` directly, as the fleet was before the rollout.
  static utilz::ExecResult seedRun(int i, const std::string& exe) {
    node(i).exec({"mkdir", "-p", "/tmp/seed"});
    return node(i).exec({exe, "install", "--silent"}, {"TMPDIR=/tmp/seed", "OVSTUB_PLAN=" + kPlan}, 600s);
  }
  static void seed(int i, const std::string& exe) {
    auto r = seedRun(i, exe);
    ASSERT_EQ(r.exitCode, 0) << kNodeNames[i] << ":\n" << r.output;
  }
  // The same on every node at once: they are machines of their own.
  static void seedAll(const std::string& exe) {
    std::array<utilz::ExecResult, kNodes> r;
    {
      std::vector<std::jthread> runs;
      for (int i = 0; i < kNodes; ++i) runs.emplace_back([&r, &exe, i] { r[i] = seedRun(i, exe); });
    }
    for (int i = 0; i < kNodes; ++i) ASSERT_EQ(r[i].exitCode, 0) << kNodeNames[i] << ":\n" << r[i].output;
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

  // Runs `playbook` of deploy/ansible with `extra` arguments. Ansible pipelines its modules
  // unless `pipelining` is false (then only a task that asks for it does).
  Play play(const std::vector<std::string>& extra = {}, const std::string& playbook = "rolling_update.yml",
            bool pipelining = true) {
    std::vector<std::string> args = {"-c", "exec \"$@\" 2>&1", "sh", "/usr/bin/env",
                                     "ANSIBLE_CONFIG=" + kAnsibleDir + "/ansible.cfg",
                                     "ANSIBLE_CONNECTION_PLUGINS=" + kPlugins,
                                     std::string("ANSIBLE_PIPELINING=") + (pipelining ? "True" : "False"),
                                     "ANSIBLE_LOCAL_TEMP=" + *dir_ / "ansible-tmp", "ANSIBLE_NOCOLOR=1",
                                     "ANSIBLE_FORCE_COLOR=0", "/usr/bin/ansible-playbook", "-i", *dir_ / "inventory",
                                     "--vault-password-file", *dir_ / "vault-pass", kAnsibleDir + "/" + playbook};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto start = std::chrono::steady_clock::now();
    auto r = utilz::ExecuteCommandEx(900s, "/bin/sh", args);
    plays_ += r.output;
    return {r.exitCode, r.output, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
  }

  static inline const std::string password_ = "Pw-" + randomHex(24);
  std::unique_ptr<ovtest::TempDir> dir_;
  std::string plays_;  // every play's output of the test
};

// Three nodes on 8.5.1 are updated one after another: each starts only once the one before is
// healthy. A second run finds nothing to do.
TEST_F(FleetE2E, RollingUpdateOneNodeAtATime) {
  ASSERT_NO_FATAL_FAILURE(seedAll(kSetup851));

  Play p = play();
  ASSERT_EQ(p.exitCode, 0) << p.output;
  std::printf("one node at a time: %d nodes updated in %.1f s, %.1f s per node\n", kNodes, p.seconds,
              p.seconds / kNodes);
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
// stops there with the reason, node 3 is not touched and the tail of the log that node 2's run
// named is on the controller, not the huge, newer-looking file planted beside it.
TEST_F(FleetE2E, FailedHealthCheckStopsTheRollout) {
  ASSERT_NO_FATAL_FAILURE(seedAll(kSetup851));
  plan(1, {{"velmod serve", {{"version", "8.6.0"}, {"exit", 1}}}});
  const std::string planted = "/var/log/orvanta-setup/ov-setup-gui-29991231-235959.jsonl";
  sh(1, "mkdir -p -m 0700 /var/log/orvanta-setup && truncate -s 150M " + planted + " && touch -d 2999-12-31 " + planted);
  constexpr int kTail = 4096;

  Play p = play({"-e", "orvanta_log_tail_bytes=" + std::to_string(kTail)});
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

  // The last whole lines of node 2's log of the failed run, and its error lines in the play's
  // output.
  const std::string logs = *dir_ / "logs/node2";
  ASSERT_TRUE(std::filesystem::is_directory(logs)) << p.output;
  const auto names = ovtest::listDir(logs);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex(R"(ov-setup-gui-[0-9]{8}-[0-9]{6}\..*\.jsonl)"));
  const std::string log = ovtest::readFile(logs + "/" + names[0]);
  EXPECT_THAT(log, HasSubstr("\"level\":\"warn\""));
  const std::string whole = sh(1, "cat /var/log/orvanta-setup/" + names[0]);
  ASSERT_GT(whole.size(), log.size() + kTail / 2) << "the run's log is too short to show its tail";
  EXPECT_LE(log.size(), size_t{kTail});
  EXPECT_TRUE(whole.ends_with(log));
  EXPECT_EQ(whole[whole.size() - log.size() - 1], '\n') << "the tail starts inside a line";
  EXPECT_THAT(p.output, HasSubstr("The setup's log is on the controller at " + logs + "/" + names[0] +
                                  " (its last 4.0 KiB of "));
  EXPECT_EQ(sh(1, "ls /var/lib/orvanta-setup"), "ov-setup-gui\nov-setup-gui.sig\n") << "the tail was left on the node";
  EXPECT_THAT(p.output, HasSubstr("TASK [orvanta_server : Show the last error lines of the setup's log]"));
  EXPECT_THAT(p.output, HasSubstr("\"stderr\": \"Job for ov-velmod.service failed"));
  EXPECT_FALSE(std::filesystem::exists(*dir_ / "logs/node1"));
}

// A program file of node 2 was changed on the node: the rollout stops there unless repairs are
// allowed; with leave, the setup's repair puts the shipped programs back.
TEST_F(FleetE2E, ModifiedNodeIsRepairedOnlyWhenAllowed) {
  ASSERT_NO_FATAL_FAILURE(seedAll(kSetup));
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
// which shows up in no output, no command line and no file on the node at any time of the run.
// Ansible's pipelining is off for the play: the role's run of the setup must ask for it itself,
// or its module and arguments would lie in a file on the node while the setup runs.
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

  const std::string reversed(password_.rbegin(), password_.rend());
  ASSERT_EQ(node(0)
                .exec({"systemd-run", "--unit=fleet-watcher", "--collect", "python3", "-c", kNodeWatcher, reversed})
                .exitCode,
            0);
  p = play({}, "rolling_update.yml", /*pipelining=*/false);
  sh(0, "systemctl stop fleet-watcher");
  ASSERT_EQ(p.exitCode, 0) << p.output;
  const auto counts = recap(p.output);
  EXPECT_EQ(counts.at("node3").first, 0);
  for (int i = 0; i < kNodes; ++i) EXPECT_EQ(version(i), "8.6.0\n") << kNodeNames[i];
  const json nodeFile = json::parse(sh(0, "cat /opt/Orvanta/Server/data/node.json"), nullptr, false);
  EXPECT_EQ(nodeFile.value("nodeName", ""), "node1") << nodeFile.dump();
  const json admin = nodeFile.value("superAdmin", json::object());
  EXPECT_EQ(admin.value("name", ""), "fleetadmin") << nodeFile.dump();
  EXPECT_TRUE(verifierMatches(admin.value("passwordVerifier", ""), password_)) << nodeFile.dump();

  // The setup took the password from its standard input: its command line was seen, no command
  // line carried the password, and no file held it while the play ran (the watcher did see
  // Ansible's files of the other tasks, put on the node without pipelining).
  const std::string cmdlines = sh(0, "cat /run/fleet-cmdlines");
  EXPECT_THAT(cmdlines, HasSubstr("install --silent --bakfile /var/lib/orvanta-setup/init-backup --nodename node1 "
                                  "--saname fleetadmin --saemail fleetadmin@example.org --sapass-file -\n"));
  EXPECT_THAT(cmdlines, HasSubstr("ov-webrest initfrombak"));
  EXPECT_THAT(cmdlines, HasSubstr("/root/.ansible/tmp/"));
  EXPECT_THAT(cmdlines, Not(HasSubstr(password_)));
  EXPECT_EQ(sh(0, "cat /run/fleet-secret-files"), "");
  sh(0, "rm -f /run/fleet-*");
  EXPECT_THAT(plays_, Not(HasSubstr(password_)));
  EXPECT_THAT(ovtest::readFile(*dir_ / "commands.jsonl"), Not(HasSubstr(password_)));
  // The backup copy is not left, and no file on the node holds the password: not the setup's
  // log, not Ansible's temporary files.
  EXPECT_EQ(sh(0, "ls /var/lib/orvanta-setup"), "ov-setup-gui\nov-setup-gui.sig\n");
  EXPECT_EQ(sh(0, "grep -rlsF -e '" + password_ + "' /tmp /root /run /home /srv /opt /etc /usr/local /var/tmp "
                  "/var/lib/orvanta-setup /var/log/orvanta-setup"),
            "");
  auto r = utilz::ExecuteCommandEx(60s, "/bin/grep", {"-rlsF", "-e", password_, node(0).hostChangesDir()});
  EXPECT_EQ(r.output, "");
  EXPECT_THAT(sh(0, "cat /var/log/orvanta-setup/*.*.jsonl"), HasSubstr("Database initialized from backup successfully"));
}

// A ramp [1, 2] over the three nodes on 8.5.1: node 1 alone, then nodes 2 and 3 together, once
// node 1 is healthy. Node 2 fails its update: the batch it is in ends (node 3 beside it finishes)
// and the play stops. The same ramp over nodes 2 and 3 alone stops at node 2 in the first batch:
// node 3, in the second, is not started.
TEST_F(FleetE2E, GrowingBatchesStopAtTheFirstFailingNode) {
  ASSERT_NO_FATAL_FAILURE(seedAll(kSetup851));
  plan(1, {{"velmod serve", {{"version", "8.6.0"}, {"exit", 1}}}});
  const std::vector<std::string> ramp = {"-e", R"({"orvanta_serial": [1, 2]})"};

  Play p = play(ramp);
  std::printf("ramp [1, 2]: %d nodes in %.1f s\n", kNodes, p.seconds);
  EXPECT_NE(p.exitCode, 0) << p.output;
  EXPECT_THAT(p.output, HasSubstr("The update of Orvanta Server! on node2 failed: The update failed its health check"));
  const auto ev = events(p.output);
  const int healthy1 = indexOf(ev, kHealthyTask, "node1", "ok");
  const int ran2 = indexOf(ev, kRunTask, "node2", "fatal");
  const int ran3 = indexOf(ev, kRunTask, "node3", "changed");
  ASSERT_GE(healthy1, 0) << p.output;
  EXPECT_LT(healthy1, ran2) << p.output;
  EXPECT_LT(healthy1, ran3) << p.output;
  // The second batch's runs overlapped: each began before the other ended (the nodes' own logs).
  auto span = [](int i) {
    const auto lines = e2e::jsonLines(sh(i, "cat /var/log/orvanta-setup/ov-setup-gui-*.*.jsonl"));
    return std::make_pair(lines.front().value("time", ""), lines.back().value("time", ""));
  };
  const auto [start1, end1] = span(0);
  const auto [start2, end2] = span(1);
  const auto [start3, end3] = span(2);
  EXPECT_LT(end1, std::min(start2, start3));
  EXPECT_LT(start2, end3);
  EXPECT_LT(start3, end2);
  std::printf("setup runs: node1 alone %.1f s; together node2 (failed, restored) %.1f s, node3 %.1f s\n",
              seconds(start1, end1), seconds(start2, end2), seconds(start3, end3));
  EXPECT_EQ(version(0), "8.6.0\n");
  EXPECT_EQ(version(1), "8.5.1\n");
  EXPECT_EQ(version(2), "8.6.0\n");
  const auto counts = recap(p.output);
  EXPECT_EQ(counts.at("node1").second, 0);
  EXPECT_EQ(counts.at("node2").second, 1);
  EXPECT_EQ(counts.at("node3").second, 0);

  std::vector<std::string> twoNodes = ramp;
  twoNodes.insert(twoNodes.end(), {"--limit", "node2,node3"});
  p = play(twoNodes);
  EXPECT_NE(p.exitCode, 0) << p.output;
  EXPECT_GE(indexOf(events(p.output), kRunTask, "node2", "fatal"), 0) << p.output;
  for (const Event& e : events(p.output)) EXPECT_NE(e.host, "node3") << e.task << "\n" << p.output;
  EXPECT_THAT(p.output, Not(HasSubstr("[node3]")));
}

// Watching the fleet. The role installs the timer and its service on every node, which write
// `status --prometheus` into node_exporter's textfile folder; promtool accepts the file, each
// node's node_exporter serves it, and a Prometheus server of the test scrapes the three nodes
// every second. The nodes have only their own networks: Prometheus runs in a network namespace
// of its own, joined to each node by a veth pair (the host's network is not touched), and is
// asked through that namespace. Once node 2's web/REST is stopped and the service ran again, the
// next scrape shows node 2 unhealthy. The fleet report, which asks all three nodes at once, names
// node 2 in its table and its JSON, counts the versions, changes nothing (in --check as well) and
// fails after the report. Without the installed setup the service fails and the last metrics
// stay.
TEST_F(FleetE2E, MonitoringAndTheFleetReportNameTheUnhealthyNode) {
  for (const char* tool : {"/usr/bin/prometheus", "/usr/bin/promtool", "/usr/bin/prometheus-node-exporter"})
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/setup-deps.sh)";
  ASSERT_NO_FATAL_FAILURE(seedAll(kSetup));
  const std::vector<std::string> monitoring = {"-e", R"({"orvanta_serial": 3, "orvanta_monitoring": true})"};
  const std::string prom = "/var/lib/prometheus/node-exporter/orvanta.prom";

  Play p = play(monitoring);
  ASSERT_EQ(p.exitCode, 0) << p.output;
  for (int i = 0; i < kNodes; ++i) {
    SCOPED_TRACE(kNodeNames[i]);
    EXPECT_EQ(node(i).exec({"systemctl", "is-enabled", "ov-setup-status.timer"}).output, "enabled\n");
    EXPECT_TRUE(active(i, "ov-setup-status.timer"));
    EXPECT_EQ(sh(i, "stat -c %a " + prom), "644\n");
    EXPECT_THAT(sh(i, "cat " + prom), HasSubstr("\norvanta_healthy 1\n"));
    auto r = node(i).exec({"sh", "-c", "promtool check metrics < " + prom + " 2>&1"});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(node(i).exec({"systemctl", "start", "prometheus-node-exporter"}).exitCode, 0);
  }
  p = play(monitoring);
  ASSERT_EQ(p.exitCode, 0) << p.output;
  for (const auto& [host, c] : recap(p.output)) EXPECT_EQ(c.first, 0) << host << "\n" << p.output;

  const std::string config = *dir_ / "prometheus.yml";
  json targets = json::array();
  for (int i = 0; i < kNodes; ++i)
    targets.push_back({{"targets", {utilz::Sprintf("10.213.%d.2:9100", i + 1)}}, {"labels", {{"node", kNodeNames[i]}}}});
  ovtest::writeFile(config, json{{"global", {{"scrape_interval", "1s"}, {"scrape_timeout", "900ms"}}},
                                 {"scrape_configs", {{{"job_name", "orvanta"}, {"static_configs", targets}}}}}
                                .dump(2));
  Background prometheus({"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$@\"", "sh",
                         "/usr/bin/prometheus", "--config.file=" + config, "--storage.tsdb.path=" + *dir_ / "tsdb",
                         "--web.listen-address=127.0.0.1:9090"},
                        *dir_ / "prometheus.log");
  ASSERT_GT(prometheus.pid(), 0);
  const std::string ns = "/proc/" + std::to_string(prometheus.pid()) + "/ns/net";
  for (int t = 0; t < 100 && std::filesystem::read_symlink(ns) == std::filesystem::read_symlink("/proc/self/ns/net");
       ++t)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(std::filesystem::read_symlink(ns), std::filesystem::read_symlink("/proc/self/ns/net"));
  auto inNet = [](const std::string& nsPath, const std::string& script) {
    return utilz::ExecuteCommandEx(60s, "/usr/bin/nsenter", {"--net=" + nsPath, "/bin/sh", "-c", script});
  };
  for (int i = 0; i < kNodes; ++i) {
    const std::string subnet = utilz::Sprintf("10.213.%d", i + 1), nodeNs = utilz::Sprintf("/proc/%d/ns/net", node(i).pid1());
    auto r = utilz::ExecuteCommandEx(30s, "/usr/sbin/ip",
                                     {"link", "add", "name", utilz::Sprintf("ovprom%d", i + 1), "netns",
                                      std::to_string(prometheus.pid()), "type", "veth", "peer", "name", "ovprom",
                                      "netns", std::to_string(node(i).pid1())});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    ASSERT_EQ(inNet(ns, utilz::Sprintf("ip addr add %s.1/30 dev ovprom%d && ip link set ovprom%d up", subnet, i + 1, i + 1))
                  .exitCode,
              0);
    ASSERT_EQ(inNet(nodeNs, "ip addr add " + subnet + ".2/30 dev ovprom && ip link set ovprom up").exitCode, 0);
  }

  const std::string query =
      "curl -s --get --data-urlencode query=orvanta_healthy http://127.0.0.1:9090/api/v1/query";
  // Until every node has been scraped, or a minute has passed.
  auto waitFor = [&](const std::map<std::string, std::string>& want) {
    std::map<std::string, std::string> got;
    for (int t = 0; t < 120 && got != want; ++t) {
      std::this_thread::sleep_for(500ms);
      got = seriesByNode(inNet(ns, query).output);
    }
    return got;
  };
  EXPECT_EQ(waitFor({{"node1", "1"}, {"node2", "1"}, {"node3", "1"}}),
            (std::map<std::string, std::string>{{"node1", "1"}, {"node2", "1"}, {"node3", "1"}}))
      << ovtest::readFile(*dir_ / "prometheus.log");

  sh(1, "systemctl stop ov-webrest");
  auto r = node(1).exec({"systemctl", "start", "ov-setup-status.service"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_THAT(sh(1, "cat " + prom), HasSubstr("\norvanta_healthy 0\n"));
  EXPECT_EQ(waitFor({{"node1", "1"}, {"node2", "0"}, {"node3", "1"}}),
            (std::map<std::string, std::string>{{"node1", "1"}, {"node2", "0"}, {"node3", "1"}}));

  for (const bool check : {false, true}) {
    SCOPED_TRACE(check ? "--check" : "run");
    const std::string report = *dir_ / (check ? "check.json" : "fleet.json");
    std::vector<std::string> extra = {"-e", "orvanta_fleet_report=" + report};
    if (check) extra.push_back("--check");
    Play p = play(extra, "fleet_status.yml");
    EXPECT_NE(p.exitCode, 0) << p.output;
    EXPECT_THAT(p.output, HasSubstr("Not healthy: node2 (the report is at " + report + ")."));
    EXPECT_LT(p.output.find("TASK [Show the fleet]"), p.output.find("TASK [Fail when a node is not healthy]"));
    EXPECT_THAT(p.output, ::testing::ContainsRegex(R"("node1 +8\.6\.0 +healthy +-")"));
    EXPECT_THAT(p.output, ::testing::ContainsRegex(R"("node2 +8\.6\.0 +unhealthy +[^"]*ov-webrest[^"]*")"));
    EXPECT_THAT(p.output, HasSubstr("\"version 8.6.0: 3 of 3 nodes\""));
    for (const auto& [host, c] : recap(p.output)) EXPECT_EQ(c.first, 0) << host;

    const json j = json::parse(ovtest::readFile(report), nullptr, false);
    ASSERT_TRUE(j.is_object()) << p.output;
    EXPECT_EQ(j.size(), 3u);
    EXPECT_EQ(j["node1"].value("exitCode", -1), 0);
    EXPECT_EQ(j["node3"].value("healthy", false), true);
    EXPECT_EQ(j["node2"].value("healthy", true), false);
    EXPECT_EQ(j["node2"].value("exitCode", -1), 3);
    EXPECT_THAT(j["node2"]["problems"].dump(), HasSubstr("ov-webrest"));
  }

  const std::string before = sh(2, "cat " + prom);
  sh(2, "mv /usr/local/bin/ov-setup /tmp/ov-setup.away");
  EXPECT_NE(node(2).exec({"systemctl", "start", "ov-setup-status.service"}).exitCode, 0);
  sh(2, "mv /tmp/ov-setup.away /usr/local/bin/ov-setup");
  EXPECT_EQ(sh(2, "cat " + prom), before);
}

}  // namespace
