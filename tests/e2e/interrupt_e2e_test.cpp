// Every journey stopped at a moment nobody chose, then run again: the plain command must finish
// what the stopped run began. For each journey (new installation, update, repair, upgrade from
// version 6, uninstall) one whole run first shows its timeline (its step lines, the programs it
// starts, its duration); a seeded generator then draws the moments from it, the signal (kill -9,
// Ctrl-C, hang-up) and whether it reaches the setup alone or its whole process group. Fixed cases
// add the moments where faults were seen, an emptied /tmp and a reboot between stop and re-run.
//
// The seed is printed; OV_STOP_SEED replays another one, OV_STOP_TRIALS draws more moments.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "tests/e2e/e2e_fixture.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kSetup = std::string(harness::kContainerBuildDir) + "/cmd/ov-setup-gui";
const std::string kSetup851 = std::string(harness::kContainerBuildDir) + "/setup-8.5.1/cmd/ov-setup-gui";
const std::string kStandins = std::string(harness::kContainerBuildDir) + "/standins";
const std::string kLegacy = "/opt/Orvanta/ServerV6";
const std::string kData = "/opt/Orvanta/Server/data";
// Outside /tmp, which one trial empties.
const std::string kTrials = "/var/tmp/ov-trials";
const std::string kSnapshot = "/var/tmp/ov-snap";

uint32_t seedFromEnv() {
  if (const char* s = std::getenv("OV_STOP_SEED"); s != nullptr && *s != '\0') return static_cast<uint32_t>(std::strtoul(s, nullptr, 0));
  return 20261218;
}
int trialsFromEnv() {
  if (const char* s = std::getenv("OV_STOP_TRIALS"); s != nullptr && *s != '\0') return std::max(1, std::atoi(s));
  return 6;
}

// When to stop the run: once `trigger` (a shell test) holds, after `delayMs`.
struct Moment {
  std::string what;     // for the trace
  std::string trigger;  // shell condition; empty: at once
  int delayMs = 0;
  std::string signal = "KILL";  // KILL, INT or HUP
  bool group = false;           // the whole process group, as Ctrl-C or a closed session does
  bool emptyTmp = false;        // /tmp emptied before the re-run
  bool reboot = false;          // a reboot between stop and re-run
  std::string plan;             // stand-ins' plan of the stopped run (JSON), to widen a moment
};

// The last lines of a console, enough to see how a run ended.
std::string tail(const std::string& text, size_t lines = 12) {
  size_t at = text.size();
  for (size_t n = 0; n <= lines; ++n) {
    if (at == 0) return text;
    at = text.rfind('\n', at - 1);
    if (at == std::string::npos) return text;
  }
  return text.substr(at + 1);
}
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The program runs of a journal line: "velmod svc install" (two arguments at most).
std::string callName(const json& j) {
  std::string call = j["prog"];
  for (size_t i = 0; i < j["args"].size() && i < 2; ++i) call += " " + j["args"][i].get<std::string>();
  return call;
}

// A shell test that holds once the journal shows the `nth` run of `call`.
std::string callTrigger(const std::string& dir, const json& j, int nth) {
  std::string args = "\"args\":[";
  for (size_t i = 0; i < j["args"].size() && i < 2; ++i)
    args += (i ? "," : "") + json(j["args"][i].get<std::string>()).dump();
  return "[ \"$(grep -F " + quote(args) + " " + dir + "/standins.jsonl 2>/dev/null | grep -cF " +
         quote("\"prog\":" + json(j["prog"].get<std::string>()).dump()) + ")\" -ge " + std::to_string(nth) + " ]";
}

// What one whole run showed: its step lines, the programs it ran (daemons left out) and how long it took.
struct Timeline {
  std::vector<std::string> lines;
  std::vector<json> calls;
  int durationMs = 0;
};

// One journey: its command, the machine it starts from (snapshotted once) and what "done" means
// on the machine, given the re-run's console and exit code.
struct Journey {
  std::vector<std::string> args;
  std::function<void()> prepare;
  std::function<void(const std::string& out, int code)> checkConverged;
  bool rebootTrial = true;  // one of the drawn moments is followed by a reboot
};

using e2e::writeFile;

class InterruptE2E : public e2e::Suite<InterruptE2E> {
 protected:
  // The machine as it is now, put back before each trial.
  static void snapshot() {
    sh("mkdir -p " + kSnapshot + "/units " + kSnapshot + "/bin; systemctl list-units --state=active --no-legend "
       "--plain 'ov*' | awk '{print $1}' > " + kSnapshot + "/active; systemctl list-unit-files --state=enabled "
       "--no-legend 'ov*' | awk '{print $1}' > " + kSnapshot + "/enabled; systemctl stop 'ov*'; cp -a /opt/Orvanta " +
       kSnapshot + "/; cp -a /etc/systemd/system/ov* " + kSnapshot + "/units/ 2>/dev/null; cp -a /usr/local/bin/ov-setup* " +
       kSnapshot + "/bin/ 2>/dev/null; systemctl start $(cat " + kSnapshot + "/active)");
  }
  static void restore() {
    sh("systemctl stop 'ov*'; pkill -9 -f '[/]opt/Orvanta/'; rm -rf /opt/Orvanta /etc/systemd/system/ov* /etc/systemd/system/*.wants/ov* "
       "/usr/local/bin/ov-setup* /run/ov-setup-gui.lock; cp -a " + kSnapshot + "/Orvanta /opt/ 2>/dev/null; cp -a " +
       kSnapshot + "/units/. /etc/systemd/system/; cp -a " + kSnapshot + "/bin/. /usr/local/bin/; "
       "systemctl daemon-reload; systemctl reset-failed; for u in $(cat " + kSnapshot + "/enabled); do "
       "systemctl enable $u >/dev/null 2>&1; done; systemctl start $(cat " + kSnapshot + "/active) 2>/dev/null; true");
  }
  // As boot would: every product unit stopped, what is left of the programs killed, /run's lock
  // and /tmp emptied, then the enabled units started.
  static void reboot() {
    // By process name: a pattern over command lines would match this very shell, which names the lock.
    sh("systemctl stop 'ov*'; pkill -9 -x 'ov-setup(-gui)?'; pkill -9 -f '[/]opt/Orvanta/'; rm -f /run/ov-setup-gui.lock; "
       "find /tmp -mindepth 1 -delete; systemctl reset-failed; for u in $(systemctl list-unit-files --state=enabled "
       "--no-legend 'ov*' | awk '{print $1}'); do timeout 60 systemctl start $u; done");
  }

  // Runs the journey's command, the console into <dir>/out; the exit code and console come back.
  static utilz::ExecResult runWhole(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> cmd{kSetup};
    cmd.insert(cmd.end(), args.begin(), args.end());
    auto r = run(kTrials + "/" + name, cmd, {}, 600s);
    r.output = installer::stripEscapes(r.output);
    return r;
  }

  static Timeline learn(const Journey& j) {
    sh("rm -rf " + kTrials);
    restore();
    const auto began = std::chrono::steady_clock::now();
    const auto r = runWhole("whole", j.args);
    Timeline t;
    t.durationMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    EXPECT_EQ(r.exitCode, 0) << tail(r.output);
    std::istringstream out(r.output);
    for (std::string line; std::getline(out, line);) {
      if (!line.starts_with("» ") && !line.starts_with("  ⋮ ")) continue;
      const size_t dots = line.find("... ");
      t.lines.push_back(dots == std::string::npos ? line : line.substr(0, dots + 3));
    }
    std::istringstream calls(sh("cat " + kTrials + "/whole/standins.jsonl 2>/dev/null"));
    for (std::string line; std::getline(calls, line);) {
      json c = json::parse(line, nullptr, false);
      if (c.is_discarded() || c["args"].empty() || c["args"][0] == "serve") continue;
      t.calls.push_back(c);
    }
    std::printf("timeline: %zu step lines, %zu program runs, %d ms\n", t.lines.size(), t.calls.size(), t.durationMs);
    return t;
  }

  // `n` moments drawn from the timeline; the signals take turns from a random start, so that
  // every one of them is drawn.
  static std::vector<Moment> draw(const Timeline& t, std::mt19937& rng, int n) {
    const char* signals[] = {"KILL", "INT", "HUP"};
    const int firstSignal = static_cast<int>(rng() % 3);
    std::vector<Moment> out;
    for (int i = 0; i < n; ++i) {
      Moment m;
      m.signal = signals[(firstSignal + i) % 3];
      m.group = rng() % 2 == 0;
      const int kind = static_cast<int>(rng() % 3);
      const std::string dir = "$d";
      if (kind == 0 && !t.lines.empty()) {
        const std::string& line = t.lines[rng() % t.lines.size()];
        m.trigger = "grep -qF -- " + quote(line) + " " + dir + "/out";
        m.delayMs = static_cast<int>(rng() % 300);
        m.what = "line \"" + line + "\" +" + std::to_string(m.delayMs) + " ms";
      } else if (kind == 1 && !t.calls.empty()) {
        const size_t at = rng() % t.calls.size();
        int nth = 0;
        for (size_t k = 0; k <= at; ++k) nth += callName(t.calls[k]) == callName(t.calls[at]) ? 1 : 0;
        m.trigger = callTrigger(dir, t.calls[at], nth);
        m.delayMs = static_cast<int>(rng() % 100);
        m.what = "run " + std::to_string(nth) + " of \"" + callName(t.calls[at]) + "\" +" + std::to_string(m.delayMs) + " ms";
      } else {
        m.delayMs = static_cast<int>(rng() % static_cast<uint32_t>(std::max(1, t.durationMs)));
        m.what = "at " + std::to_string(m.delayMs) + " ms";
      }
      m.what += ", " + std::string(m.group ? "group " : "setup ") + m.signal;
      out.push_back(std::move(m));
    }
    return out;
  }

  // One trial: the machine put back, the journey's command stopped at `m`, then run again.
  static void trial(const Journey& j, const Moment& m, const std::string& name) {
    SCOPED_TRACE(name + ": " + m.what);
    std::printf("trial %s: %s%s%s\n", name.c_str(), m.what.c_str(), m.emptyTmp ? ", /tmp emptied" : "",
                m.reboot ? ", reboot" : "");
    restore();
    const std::string dir = kTrials + "/" + name;
    sh("rm -rf " + dir + "; mkdir -p " + dir);
    std::string env = "TMPDIR=" + dir + " OVSTUB_JOURNAL=" + dir + "/standins.jsonl TERM=dumb";
    if (!m.plan.empty()) {
      writeFile(box_->hostOptDir() + "/stop-plan.json", m.plan);
      env += " OVSTUB_PLAN=/opt/stop-plan.json";
    }
    std::string cmd = kSetup;
    for (const std::string& a : j.args) cmd += " " + quote(a);
    const std::string target = m.group ? "-- -$pid" : "$pid";
    std::string script =
        // Job control: the setup gets a process group of its own and keeps its own reaction to
        // SIGINT, as in a terminal.
        "set -m; d=" + dir + "; cd /; env " + env + " " + cmd + " >$d/out 2>&1 </dev/null & pid=$!; ";
    if (!m.trigger.empty())
      script += "i=0; until " + m.trigger + "; do i=$((i+1)); [ $i -gt 6000 ] && break; "
                "kill -0 $pid 2>/dev/null || break; sleep 0.01; done; ";
    if (m.delayMs > 0) script += "sleep " + std::to_string(m.delayMs / 1000.0) + "; ";
    script += "kill -" + m.signal + " " + target + " 2>/dev/null; wait $pid; echo $? > $d/code; ";
    // No process of the setup may hold the lock when it runs again.
    script += "i=0; while ls -l /proc/[0-9]*/exe 2>/dev/null | grep -q ov-setup; do i=$((i+1)); [ $i -gt 600 ] && break; "
              "sleep 0.05; done";
    box_->exec({"bash", "-c", script}, {}, 600s);
    std::printf("  stopped: exit %s", sh("cat " + dir + "/code").c_str());
    sh("rm -f /opt/stop-plan.json");
    if (m.reboot) reboot();
    if (m.emptyTmp) sh("find /tmp -mindepth 1 -delete");

    const auto again = runWhole(name + "-again", j.args);
    j.checkConverged(again.output, again.exitCode);
    if (::testing::Test::HasFailure()) {
      std::printf("stopped run ended:\n%s\n", tail(installer::stripEscapes(sh("cat " + dir + "/out"))).c_str());
      std::printf("the product's units:\n%s\n",
                  sh("journalctl --no-pager -n 40 -o short-monotonic -u 'ov*' 2>&1").c_str());
    }
  }

  // The whole table of one journey: random moments and the fixed ones.
  static void table(const Journey& j, const std::vector<Moment>& fixed) {
    wipe(kSnapshot);
    j.prepare();
    if (::testing::Test::HasFatalFailure()) return;
    snapshot();
    const Timeline t = learn(j);
    restore();
    const uint32_t seed = seedFromEnv();
    std::printf("seed %u (replay with OV_STOP_SEED=%u)\n", seed, seed);
    std::mt19937 rng(seed);
    std::vector<Moment> moments = draw(t, rng, trialsFromEnv());
    // One with /tmp emptied and one with a reboot between stop and re-run.
    std::vector<Moment> more = draw(t, rng, 2);
    more[0].emptyTmp = true;
    more[1].reboot = j.rebootTrial;
    moments.insert(moments.end(), more.begin(), more.end());
    moments.insert(moments.end(), fixed.begin(), fixed.end());
    int n = 0;
    for (const Moment& m : moments) {
      trial(j, m, "t" + std::to_string(n++));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Product units that must be active after an installation, update or repair.
  static void expectProductRunning(const std::vector<std::string>& units) {
    for (const std::string& u : units) EXPECT_TRUE(active(u)) << u;
    EXPECT_EQ(sh("/opt/Orvanta/Server/bin/ov-webrest version"), "8.6.0\n");
    const auto status = box_->exec({kSetup, "status"});
    EXPECT_EQ(status.exitCode, 0) << tail(status.output);
  }

  static void installWith(const std::string& setup, const std::string& name) {
    const auto r = box_->exec({setup, "install", "--silent"}, {"TMPDIR=/var/tmp", "TERM=dumb"}, 600s);
    ASSERT_EQ(r.exitCode, 0) << name << "\n" << r.output;
  }
  // The version-6 machine: its programs, units, databases of the sites alpha, beta and gamma and
  // one of no site; the workers of alpha and gamma running, beta's stopped.
  static void buildLegacyMachine() {
    const auto unit = [](const std::string& description, const std::string& exec) {
      return "[Unit]\nDescription=" + description + "\n\n[Service]\nType=notify\nNotifyAccess=main\nExecStart=" + exec +
             "\nWorkingDirectory=" + kLegacy + "/bin\n\n[Install]\nWantedBy=multi-user.target\n";
    };
    const std::string opt = box_->hostOptDir() + "/Orvanta/ServerV6";
    for (const char* db : {"OV6_alpha", "OV6_beta", "OV6_gamma", "shared"})
      writeFile(opt + "/data/" + db + ".vdb", std::string("rows of ") + db + "\n");
    writeFile(opt + "/velmod.yaml", "databasePath: " + kLegacy + "/run/db\nmetadataPath: " + kLegacy +
                                        "/run/meta\nlistenAddress: 127.0.0.1:57888\n");
    sh("mkdir -p " + kLegacy + "/bin && cp " + kStandins + "/velmod " + kStandins + "/ov-webrest " + kStandins +
       "/ov-wrk " + kLegacy + "/bin/");
    const std::string units = box_->hostUnitDir();
    writeFile(units + "/ov6-velmodb.service",
              unit("Legacy database", kLegacy + "/bin/velmod serve -c " + kLegacy + "/velmod.yaml"));
    writeFile(units + "/ov6-webrest.service", unit("Legacy web/REST", kLegacy + "/bin/ov-webrest serve"));
    for (const char* site : {"alpha", "beta", "gamma"})
      writeFile(units + "/ov6-wrk-" + site + ".service",
                unit(std::string("Legacy worker ") + site, kLegacy + "/bin/ov-wrk serve --virtualsite " + site));
    const auto r = box_->exec({"sh", "-c",
                               "systemctl daemon-reload && systemctl enable ov6-velmodb ov6-webrest ov6-wrk-alpha "
                               "ov6-wrk-beta ov6-wrk-gamma && systemctl start ov6-velmodb ov6-webrest ov6-wrk-alpha "
                               "ov6-wrk-gamma 2>&1"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
  }
  // Configuration and data of the operator's that must outlive every journey but uninstall (a
  // repair lays the shipped configuration down again, by design).
  static void plantOperatorData() {
    sh("echo '# edited by the operator' >> " + kData + "/cfg-ovsv.yaml; echo kept > " + kData + "/operator-note");
  }
  static void expectOperatorData(bool configKept = true) {
    if (configKept) {
      EXPECT_EQ(sh("grep -c 'edited by the operator' " + kData + "/cfg-ovsv.yaml"), "1\n");
    }
    EXPECT_EQ(sh("cat " + kData + "/operator-note"), "kept\n");
  }

  // An update of 8.5.1, or a repair of 8.6.0, each with a worker and the operator's data: the same
  // journey from another starting point (a repair lays the shipped configuration down again).
  static Journey updateJourney(std::vector<std::string> args, const std::string& installedBy, bool configKept) {
    return {
        .args = std::move(args),
        .prepare =
            [installedBy] {
              installWith(installedBy, installedBy);
              plantOperatorData();
              sh("/opt/Orvanta/Server/bin/ov-wrk svc install --virtualsite alpha >/dev/null && "
                 "systemctl start ov-wrk-alpha");
            },
        .checkConverged =
            [configKept](const std::string& out, int code) {
              EXPECT_EQ(code, 0) << tail(out);
              EXPECT_TRUE(contains(out, "✓ Update completed successfully. Running version 8.6.0.")) << tail(out);
              expectProductRunning({"ov-velmod", "ov-webrest", "ov-wrk-alpha"});
              expectOperatorData(configKept);
            },
    };
  }
};

// A moment fixed in advance: once `trigger` holds (after `delayMs`), `signal` to the setup or its group.
Moment fixedMoment(std::string what, std::string trigger, int delayMs, std::string signal, bool group,
                   std::string plan = {}) {
  Moment m;
  m.what = std::move(what);
  m.trigger = std::move(trigger);
  m.delayMs = delayMs;
  m.signal = std::move(signal);
  m.group = group;
  m.plan = std::move(plan);
  return m;
}

std::string callOf(const std::string& prog, const std::string& a0, const std::string& a1, int nth = 1) {
  return callTrigger("$d", json{{"prog", prog}, {"args", {a0, a1}}}, nth);
}

// ---- The journeys ------------------------------------------------------------------------

TEST_F(InterruptE2E, NewInstallationConverges) {
  const Journey j{
      .args = {"install", "--silent"},
      .prepare = [] {},
      .checkConverged =
          [](const std::string& out, int code) {
            EXPECT_EQ(code, 0) << tail(out);
            // A stop drawn after the end of the run finds it done: the re-run is then an update.
            EXPECT_TRUE(contains(out, "✓ Setup will now continue in your browser:") ||
                        contains(out, "✓ Update completed successfully. Running version 8.6.0."))
                << tail(out);
            expectProductRunning({"ov-velmod", "ov-webrest"});
          },
  };
  table(j, {
               fixedMoment("hang-up to the group while the credential is provisioned",
                           callOf("ov-webrest", "dbcred", "provision"), 200, "HUP", true,
                           R"({"ov-webrest dbcred provision": {"sleep_ms": 3000}})"),
               fixedMoment("kill -9 of the setup while web/REST registers", callOf("ov-webrest", "svc", "install"), 0,
                           "KILL", false),
           });
}

TEST_F(InterruptE2E, UpdateConverges) { table(updateJourney({"install", "--silent"}, kSetup851, true), {}); }

TEST_F(InterruptE2E, RepairConverges) {
  table(updateJourney({"install", "--silent", "--repair"}, kSetup, false), {});
}

TEST_F(InterruptE2E, UpgradeFromVersion6Converges) {
  const Journey j{
      .args = {"install", "--silent"},
      .prepare = [] { buildLegacyMachine(); },
      .checkConverged =
          [](const std::string& out, int code) {
            EXPECT_EQ(code, 0) << tail(out);
            // A stop drawn after the end of the run finds it done: the re-run is then an update.
            EXPECT_TRUE(contains(out, "✓ Upgrade completed successfully.") ||
                        contains(out, "✓ Update completed successfully. Running version 8.6.0."))
                << tail(out);
            expectProductRunning({"ov-velmod", "ov-webrest", "ov-wrk-alpha", "ov-wrk-gamma"});
            EXPECT_EQ(sh("systemctl list-units --state=active --no-legend --plain 'ov6*'"), "");
            EXPECT_EQ(sh("systemctl list-unit-files --state=enabled --no-legend 'ov6*'"), "");
            EXPECT_EQ(sh("ls /opt/Orvanta/Server/data/sdb/data"), "OV_alpha.db\nOV_beta.db\nOV_gamma.db\nOVshared.db\n");
            EXPECT_EQ(sh("ls " + kLegacy + "/data"), "OV6_alpha.vdb\nOV6_beta.vdb\nOV6_gamma.vdb\nshared.vdb\n");
          },
  };
  Moment rebooted = fixedMoment("kill -9 of the group while the legacy workers are disabled, then a reboot",
                                "grep -qF 'Disabling all old' $d/out", 30, "KILL", true);
  rebooted.reboot = true;
  table(j, {
               fixedMoment("hang-up to the group once the database unit is registered",
                           "[ -e /etc/systemd/system/ov-velmod.service ]", 0, "HUP", true),
               rebooted,
           });
}

TEST_F(InterruptE2E, UninstallConverges) {
  const Journey j{
      .args = {"uninstall", "--silent"},
      .prepare =
          [] {
            installWith(kSetup, "8.6.0");
            sh("/opt/Orvanta/Server/bin/ov-wrk svc install --virtualsite alpha >/dev/null && systemctl start ov-wrk-alpha");
            // A data folder large enough that its removal can be caught half-way.
            sh("mkdir -p " + kData + "/bulk && cd " + kData + "/bulk && seq 1 20000 | xargs touch");
          },
      .checkConverged =
          [](const std::string& out, int code) {
            EXPECT_EQ(code, 0) << tail(out);
            EXPECT_TRUE(contains(out, "✓ Uninstallation completed successfully.") ||
                        contains(out, "✓ Orvanta Server! is not installed: nothing to remove."))
                << tail(out);
            EXPECT_EQ(sh("ls -d /opt/Orvanta/Server /etc/systemd/system/ov-* /usr/local/bin/ov-setup* 2>/dev/null"), "");
            EXPECT_EQ(sh("systemctl list-units --all --no-legend --plain 'ov-*' | grep -v not-found"), "");
            const auto second = runWhole("second", {"uninstall", "--silent"});
            EXPECT_EQ(second.exitCode, 0) << tail(second.output);
            EXPECT_TRUE(contains(second.output, "✓ Orvanta Server! is not installed: nothing to remove."))
                << tail(second.output);
          },
  };
  table(j, {
               fixedMoment("kill -9 of the setup 150 ms into the removal of the files",
                           "grep -qF 'Removing installation files' $d/out", 150, "KILL", false),
           });
}

}  // namespace
