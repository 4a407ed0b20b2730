#include "installer/driver.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "installer/paths.h"
#include "tests/installer/child_process.h"
#include "tests/support/health_server.h"
#include "tests/support/throwaway_user.h"
#include "utilz/exec.h"
#include "utilz/fd.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using ovtest::ChildOptions;
using ovtest::ChildResult;

void makeFile(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd >= 0) ::close(fd);
}

void makeDir(const std::string& path) { fs::create_directories(path); }

const std::string kWebRest = "/opt/Orvanta/Server/bin/ov-webrest";
const std::string kWorker = "/opt/Orvanta/Server/bin/ov-wrk";
const std::string kLegacyData = "/opt/Orvanta/ServerV6/data";
const std::string kDbData = "/opt/Orvanta/Server/data/sdb/data";
const std::string kDbMetadata = "/opt/Orvanta/Server/data/sdb/metadata";

// --- Install-type detection, in a private mount namespace with empty product folders ---------

TEST(GetInstallTypeTest, FirstMatchDecides) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool repair;
    bool force;
    InstallType want;
  };
  const Case cases[] = {
      {"empty machine", {}, {}, false, false, InstallNew},
      {"both programs", {kWebRest, kWorker}, {}, false, false, InstallUpdate},
      {"both programs, --repair", {kWebRest, kWorker}, {}, true, false, InstallRepair},
      {"both programs, --force", {kWebRest, kWorker}, {}, false, true, InstallNew},
      {"both programs, --force and --repair", {kWebRest, kWorker}, {}, true, true, InstallNew},
      {"only ov-webrest", {kWebRest}, {}, false, false, InstallNew},
      {"only ov-wrk, --repair", {kWorker}, {}, true, false, InstallNew},
      {"only ov-webrest, legacy data", {kWebRest}, {kLegacyData}, false, false, InstallUpgrade},
      {"programs that are folders", {}, {kWebRest, kWorker}, false, false, InstallNew},
      {"legacy data, empty Server", {}, {kLegacyData, "/opt/Orvanta/Server"}, false, false, InstallUpgrade},
      {"legacy data, sdb/metadata present", {}, {kLegacyData, kDbMetadata}, false, false, InstallNew},
      {"legacy data, sdb/data present", {}, {kLegacyData, kDbData}, false, false, InstallNew},
      {"legacy data, sdb/metadata is a file", {kDbMetadata}, {kLegacyData}, false, false, InstallUpgrade},
      {"legacy data is a file", {kLegacyData}, {}, false, false, InstallNew},
      {"legacy data, --force", {}, {kLegacyData}, false, true, InstallNew},
      {"update wins over legacy data", {kWebRest, kWorker}, {kLegacyData}, false, false, InstallUpdate},
      {"--repair on an empty machine", {}, {}, true, false, InstallNew},
  };
  for (const Case& c : cases) {
    ChildOptions o;
    o.privateProductPaths = true;
    ChildResult r = ovtest::runChild(
        [&] {
          for (const auto& d : c.dirs) makeDir(d);
          for (const auto& f : c.files) makeFile(f);
          return 50 + static_cast<int>(getInstallType({.repair = c.repair, .forceInstall = c.force}));
        },
        o);
    EXPECT_EQ(r.exitCode, 50 + static_cast<int>(c.want)) << c.name << "\n" << r.err;
  }
}

TEST(InstallTypeTest, DisplayNames) {
  EXPECT_EQ(installTypeName(InstallNew), "new installation");
  EXPECT_EQ(installTypeName(InstallUpdate), "update");
  EXPECT_EQ(installTypeName(InstallRepair), "repair");
  EXPECT_EQ(installTypeName(InstallUpgrade), "upgrade");
  EXPECT_EQ(installTypeName(InstallUninstall), "uninstallation");
}

// --- The built setup, run in a private mount namespace --------------------------------------

struct SetupRun {
  ChildResult child;
  std::vector<std::string> lines;  // standard output
  std::vector<std::string> log;    // the run's log lines
};

struct SetupCall {
  std::vector<std::string> args{};
  std::vector<std::string> files{};  // created under the private product folders
  std::vector<std::string> dirs{};
  std::string key{};  // typed at the prompt through a pty; empty: no controlling terminal
  std::map<std::string, std::optional<std::string>> env{};
  std::string exe = OV_SETUP_GUI_EXE;
  bool holdRunLock = false;  // another run holds the run lock
  bool asNobody = false;     // run as an unprivileged user
  std::string stdinPath = "/dev/null";
  size_t healthBodyBytes = 0;      // the size of the body that /health answers with
  std::function<void()> prepare{};  // after the files and folders are made
};

SetupRun runSetup(const SetupCall& call) {
  ovtest::TempDir logDir;
  // A systemctl that answers every call with success: the sequences that follow the driver run
  // to their end without a service manager.
  ovtest::TempDir fakeBin;
  fs::create_symlink(OV_FAKE_SYSTEMCTL, fakeBin / "systemctl");
  ChildOptions o;
  o.clearEnv = true;
  o.env["TMPDIR"] = logDir.path();
  o.env["PATH"] = fakeBin.path() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  for (const auto& [k, v] : call.env) o.env[k] = v;
  o.privateProductPaths = true;
  o.prepare = [&] {
    // A network of its own, where the installed web/REST daemon's /health answers the setup's
    // last check with the certificate the installation makes.
    // (Not for another user: such a run ends before it, and the server would outlive it.)
    if (!call.asNobody &&
        (!ovtest::enterPrivateNetwork() || !ovtest::serveProductHealthWhileAlive(call.healthBodyBytes)))
      std::_Exit(124);
    for (const auto& d : call.dirs) makeDir(d);
    for (const auto& f : call.files) makeFile(f);
    if (call.prepare) call.prepare();
    if (call.holdRunLock) {
      // Inherited by the setup, but a lock of another open file: it conflicts as another run's would.
      const int fd = ::open(std::string(kRunLockPath).c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) std::_Exit(125);
    }
    if (call.asNobody) {
      ::chmod(logDir.path().c_str(), 0777);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
        std::_Exit(126);
    }
  };
  if (call.key.empty()) {
    o.noTty = true;
  } else {
    o.pty = true;
    o.interact = [&](int master, pid_t) {
      ASSERT_TRUE(ovtest::waitForRawMode(master)) << "no prompt waits for a key";
      ASSERT_EQ(::write(master, call.key.data(), call.key.size()), static_cast<ssize_t>(call.key.size()));
    };
  }
  o.stdinPath = call.stdinPath;
  std::vector<std::string> argv = {call.exe};
  argv.insert(argv.end(), call.args.begin(), call.args.end());
  SetupRun run;
  run.child = ovtest::runProgram(argv, o);
  run.lines = ovtest::lines(run.child.out);
  run.log = ovtest::lines(ovtest::readFilesEndingIn(logDir.path(), ".jsonl"));
  return run;
}

std::string rule(int width) {
  std::string s;
  for (int i = 0; i < width; ++i) s += "─";
  return s;
}

// The lines after the banner art (six rows and an empty line).
std::vector<std::string> afterArt(const SetupRun& run) {
  if (run.lines.size() < 7) return {};
  return {run.lines.begin() + 7, run.lines.end()};
}

// The first `n` of `lines`: what the driver printed before the sequence took over.
std::vector<std::string> head(std::vector<std::string> lines, size_t n) {
  if (lines.size() > n) lines.resize(n);
  return lines;
}

std::vector<std::string> bannerInfo(std::string_view type) {
  return {"» Version: 8.6.0 • Operating System: linux • Architecture: amd64",
          "» Install type: " + std::string(type), ""};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const std::vector<std::string> kSelfCheck = {"» Verifying the integrity of the setup... ✓ DONE"};

// Index of the first log line holding all of `parts`, or -1.
int logIndex(const SetupRun& run, std::initializer_list<std::string_view> parts) {
  for (size_t i = 0; i < run.log.size(); ++i) {
    bool all = true;
    for (auto p : parts) all = all && run.log[i].find(p) != std::string::npos;
    if (all) return static_cast<int>(i);
  }
  return -1;
}

TEST(DoInstallTest, SilentNewInstallationOnAnEmptyMachine) {
  SetupRun run = runSetup({.args = {"install", "--silent"}});
  ASSERT_EQ(run.child.exitCode, 0) << run.child.out << run.child.err;
  ASSERT_GE(run.lines.size(), 7u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_LE(run.lines[i].size(), 78u) << run.lines[i];
    for (unsigned char ch : run.lines[i]) EXPECT_LT(ch, 0x80) << "banner art is plain ASCII";
  }
  EXPECT_NE(run.lines[0], "");
  EXPECT_EQ(run.lines[6], "");
  const auto driverLines = concat({bannerInfo("new installation"), kSelfCheck,
                                   {"✓ Silent mode enabled, proceeding with installation without confirmation.", "",
                                    rule(78), ""}});
  EXPECT_EQ(head(afterArt(run), driverLines.size()), driverLines);
  // Only the copies' progress lines carry their own escape sequences.
  for (const auto& line : run.lines) {
    if (line.find("Copying file") == std::string::npos) {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << "no colour support in this environment: " << line;
    }
  }

  // Detection entries, then the selector entry, then the self-check's.
  const int detectExit = logIndex(run, {R"("subsystem":"selector","fn":"getInstallType","tag":"+exit")"});
  const int selector = logIndex(
      run, {R"("level":"info")", R"("subsystem":"selector","fn":"DoInstall","install_type":"new installation")"});
  const int selfCheck = logIndex(run, {R"("fn":"verifySelfIntegrity","tag":"+entry")"});
  EXPECT_GE(logIndex(run, {R"("level":"trace")", R"("fn":"getInstallType","tag":"+entry")"}), 0);
  EXPECT_GE(detectExit, 0);
  EXPECT_GT(selector, detectExit);
  EXPECT_GT(selfCheck, selector);
  EXPECT_GT(logIndex(run, {R"("fn":"verifySelfIntegrity","tag":"+exit")"}), selfCheck);
}

TEST(DoInstallTest, ColouredOutputWhenTheEnvironmentShowsColourSupport) {
  SetupRun run = runSetup({.args = {"install", "-S"}, .env = {{"TERM", "xterm-256color"}}});
  ASSERT_EQ(run.child.exitCode, 0) << run.child.err;
  EXPECT_NE(run.child.out.find("\x1b[38;2;102;102;102m» Version: \x1b[0m\x1b[38;2;0;122;255m8.6.0\x1b[0m"),
            std::string::npos);
  EXPECT_NE(run.child.out.find("\x1b[38;2;102;102;102m» Install type: \x1b[0m"
                               "\x1b[38;2;0;193;89mnew installation\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(run.child.out.find("\x1b[38;2;244;91;6m"), std::string::npos) << "banner colour";
}

TEST(DoInstallTest, UpdateAndRepairAskNothingAndShowNoSilentNotice) {
  struct Case {
    std::vector<std::string> args;
    std::string type;
    std::string tag;
  };
  const Case cases[] = {
      {{"install", "--silent"}, "update", "update_match"},
      {{"install"}, "update", "update_match"},
      {{"install", "-S", "--repair"}, "repair", "repair_match"},
  };
  for (const Case& c : cases) {
    SetupRun run = runSetup({.args = c.args, .files = {kWebRest, kWorker}});
    // The sequence takes over right after the rule line; with empty files for programs the
    // update itself cannot succeed, which its own tests cover.
    const auto driverLines = concat({bannerInfo(c.type), kSelfCheck, {rule(78), ""}});
    EXPECT_EQ(head(afterArt(run), driverLines.size() + 1),
              concat({driverLines, {"» Checking the installed version... ✓ DONE"}}))
        << c.type;
    EXPECT_GE(logIndex(run, {R"("fn":"getInstallType","tag":")" + c.tag + "\""}), 0) << c.tag;
    EXPECT_GE(logIndex(run, {R"("install_type":")" + c.type + "\""}), 0);
  }
}

TEST(DoInstallTest, RepairOnAnEmptyMachineIsANewInstallation) {
  SetupRun run = runSetup({.args = {"install", "-S", "-R"}});
  EXPECT_EQ(run.child.exitCode, 0) << run.child.err;
  ASSERT_GE(run.lines.size(), 9u);
  EXPECT_EQ(run.lines[8], "» Install type: new installation");
}

TEST(DoInstallTest, UpgradeShowsNoEula) {
  SetupRun run = runSetup({.args = {"install"}, .dirs = {kLegacyData}});
  // The upgrade follows at once (and stops at the export here: there is no legacy database).
  const auto driverLines =
      concat({bannerInfo("upgrade"), kSelfCheck, {rule(78), "", "", "» Stopping all running \"worker\" system services... ▷"}});
  EXPECT_EQ(head(afterArt(run), driverLines.size()), driverLines) << run.child.out;
}

// The functions of the run's "+entry" entries, in order.
std::vector<std::string> enteredFunctions(const SetupRun& run) {
  std::vector<std::string> fns;
  for (const std::string& line : run.log) {
    const auto e = nlohmann::json::parse(line, nullptr, false);
    if (e.is_object() && e.value("tag", "") == "+entry") fns.push_back(e.value("fn", ""));
  }
  return fns;
}

// A dry run lists, in order, the steps that the real run then enters, and changes nothing: it
// writes no log and needs no lock (another run holds it here). A run that fails stops at a step
// of the plan, having entered the steps before it.
TEST(DoInstallTest, DryRunListsTheStepsTheRunThenEnters) {
  struct Case {
    const char* name;
    SetupCall machine;
    std::string type;
    size_t entered;  // how many steps of the plan the real run enters (it fails at the last one)
  };
  const Case cases[] = {
      {"empty machine", {}, "new installation", 9},
      {"installed product (empty programs: the updater cannot run)", {.files = {kWebRest, kWorker}}, "update", 2},
      {"legacy data without a legacy database", {.dirs = {kLegacyData}}, "upgrade", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupCall dry = c.machine;
    dry.args = {"install", "--silent", "--dry-run", "--json"};
    dry.holdRunLock = true;
    const SetupRun plan = runSetup(dry);
    ASSERT_EQ(plan.child.exitCode, 0) << plan.child.out << plan.child.err;
    EXPECT_TRUE(plan.log.empty()) << "a dry run writes no log";
    const auto json = nlohmann::json::parse(plan.child.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << plan.child.out;
    EXPECT_EQ(json["installType"], c.type);
    std::vector<std::string> planned;
    for (const auto& s : json["steps"]) planned.push_back(s["fn"]);
    ASSERT_GE(planned.size(), c.entered);

    dry.args = {"install", "--silent", "--dry-run"};
    const SetupRun text = runSetup(dry);
    ASSERT_EQ(text.lines.size(), planned.size() + 1) << text.child.out;
    EXPECT_EQ(text.lines[0], "» Install type: " + c.type);
    EXPECT_EQ(text.lines[1], "  » " + json["steps"][0]["line"].get<std::string>() + " (" + planned[0] + ")");

    SetupCall real = c.machine;
    real.args = {"install", "--silent"};
    const SetupRun ran = runSetup(real);
    EXPECT_EQ(ran.child.exitCode, c.entered == planned.size() ? 0 : 1) << ran.child.out;
    // The planned steps among the entered functions, in the order they were entered.
    std::vector<std::string> seen;
    for (const std::string& fn : enteredFunctions(ran))
      if (std::find(planned.begin(), planned.end(), fn) != planned.end() &&
          std::find(seen.begin(), seen.end(), fn) == seen.end())
        seen.push_back(fn);
    EXPECT_EQ(seen, std::vector<std::string>(planned.begin(), planned.begin() + static_cast<long>(c.entered)));
  }
}

std::vector<std::string> eulaNotice() {
  return {rule(78),
          "",
          "» End User License Agreement (EULA):",
          "",
          "  You must read and accept all the terms of the EULA before installing",
          "  this software.",
          "",
          "  The full EULA is available at: " + std::string(eulaURL),
          "",
          "  By typing 'y' at the prompt below, you acknowledge that you have read",
          "  and accept ALL terms of the EULA.",
          "",
          "  Installation will abort if you do not accept.",
          "",
          "▶ Do you accept the EULA? [y/N] "};
}

TEST(DoInstallTest, EulaConsentThroughTheTerminal) {
  const std::vector<std::string> aborted = {"✗ ERROR", "⊙ Installation aborted by user."};
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::string> tail;
  };
  const Case cases[] = {
      {"y accepts", "y", {"", rule(78), ""}},
      {"Y accepts", "Y", {"", rule(78), ""}},
      {"Enter aborts", "\r", aborted},
      {"n aborts", "n", aborted},
      {"Escape aborts", "\x1b", aborted},
      {"no controlling terminal aborts", "", aborted},
  };
  for (const Case& c : cases) {
    SetupRun run = runSetup({.args = {"install"}, .key = c.key});
    EXPECT_EQ(run.child.exitCode, 0) << c.name << "\n" << run.child.err;
    const auto want = concat({bannerInfo("new installation"), kSelfCheck, eulaNotice(), c.tail});
    EXPECT_EQ(head(afterArt(run), want.size()), want) << c.name;
    if (c.tail == aborted) {
      EXPECT_EQ(afterArt(run).size(), want.size()) << c.name << ": nothing after the abort";
    }
  }
  EXPECT_TRUE(eulaURL.starts_with("https://"));
  EXPECT_TRUE(eulaURL.ends_with("/eula"));
}

TEST(DoUninstallTest, ConfirmationThroughTheTerminal) {
  const std::vector<std::string> warning = {
      "⚠ WARNING: This will remove all application files and data.",
      "⊙ This action cannot be undone, and all data will be lost.",
      "",
      "▶ Are you sure you want to uninstall the application? [y/N] ",
  };
  // After a yes the uninstallation runs; its programs here are empty files and no unit is
  // registered, so the web/REST step has nothing to remove: that line shows that the confirmation
  // let it start.
  const std::string started = "» Removing the \"Web/REST\" system service... ✓ DONE";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string key;
    std::vector<std::string> tail;
    int exitCode;
  };
  const Case cases[] = {
      {"y confirms", {"uninstall"}, "y", concat({warning, {"", started}}), 0},
      {"n declines", {"uninstall"}, "n", concat({warning, {"✓ Uninstallation aborted by user."}}), 0},
      {"no terminal declines", {"uninstall"}, "", concat({warning, {"✓ Uninstallation aborted by user."}}), 0},
      {"silent asks nothing",
       {"uninstall", "-S"},
       "",
       {"✓ Silent mode enabled, proceeding with uninstallation without confirmation.", "", started},
       0},
  };
  for (const Case& c : cases) {
    // Whatever is installed, no detection runs: the banner says "uninstallation".
    SetupRun run = runSetup({.args = c.args, .files = {kWebRest, kWorker}, .key = c.key});
    EXPECT_EQ(run.child.exitCode, c.exitCode) << c.name << "\n" << run.child.err;
    const auto want = concat({bannerInfo("uninstallation"), kSelfCheck, {rule(78), ""}, c.tail});
    EXPECT_EQ(head(afterArt(run), want.size()), want) << c.name;
    EXPECT_EQ(logIndex(run, {R"("fn":"getInstallType")"}), -1) << c.name;
  }
}

TEST(DoInstallTest, FailedSelfCheckEndsTheRunBeforeAnythingElse) {
  // A copy of the setup without its signature file.
  ovtest::TempDir dir;
  const std::string copy = dir / "ov-setup-gui";
  fs::copy_file(OV_SETUP_GUI_EXE, copy);
  for (const char* command : {"install", "uninstall"}) {
    SetupRun run = runSetup({.args = {command}, .exe = copy});
    EXPECT_EQ(run.child.exitCode, 1) << command;
    ASSERT_GE(run.lines.size(), 3u) << command;
    // The failed step line, its reason and where the log is are the last lines: no prompt, no
    // rule line.
    EXPECT_EQ(run.lines[run.lines.size() - 3], "» Verifying the integrity of the setup... ✗ ERROR");
    EXPECT_EQ(run.lines[run.lines.size() - 2], "⊙ Failed to verify the integrity of the setup: signature file " + copy +
                                                   ".sig is missing");
    EXPECT_THAT(run.lines.back(), ::testing::MatchesRegex("⊙ Details are in the setup's log: "
                                                          "/tmp/ov-test-.*/ov-setup-gui-[0-9]{8}-[0-9]{6}\\.jsonl"));
    // The Error entry reached the log, and the step's "+exit" after it: the failure came back to
    // the driver through the step's scope.
    const int error = logIndex(run, {R"("level":"error")", R"("fn":"verifySelfIntegrity")",
                                     R"("comment":"Failed to verify the integrity of the setup")"});
    EXPECT_GE(error, 0) << command;
    EXPECT_GT(logIndex(run, {R"("fn":"verifySelfIntegrity","tag":"+exit")"}), error) << command;
  }
}

// Standard output closed, or a reader that goes away after a few lines: the run still does all
// its work, and no console line ends up in the log.
TEST(DoInstallTest, ClosedOrBrokenStandardOutputNeitherCorruptsTheLogNorStopsTheRun) {
  for (const char* script : {R"(exec "$0" "$@" >&-)", R"("$0" "$@" | head -n 3; exit ${PIPESTATUS[0]})"}) {
    SCOPED_TRACE(script);
    SetupRun run = runSetup({.args = {"-c", script, OV_SETUP_GUI_EXE, "install", "--silent"}, .exe = "/bin/bash"});
    EXPECT_EQ(run.child.exitCode, 0) << run.child.out << run.child.err;
    ASSERT_FALSE(run.log.empty());
    for (const std::string& line : run.log) EXPECT_EQ(line.rfind("{\"time\":", 0), 0u) << line;
    EXPECT_GE(logIndex(run, {R"("fn":"installUninstaller")", "Uninstaller binary installed successfully"}), 0);
  }
}

// Before anything is changed: only root may run the setup, and only one run at a time.
TEST(DoInstallTest, RootAndOneRunAtATime) {
  struct Case {
    const char* what;
    SetupCall call;
    std::string reason;
  };
  const Case cases[] = {
      {"install as another user", {.args = {"install", "-S"}, .asNobody = true},
       "⊙ Cannot continue: the setup must be run as root, for example with sudo"},
      {"uninstall as another user", {.args = {"uninstall", "-S"}, .asNobody = true},
       "⊙ Cannot continue: the setup must be run as root, for example with sudo"},
      // A holder that has not written its process id yet.
      {"install while another run holds the lock", {.args = {"install", "-S"}, .holdRunLock = true},
       "⊙ Cannot continue: another run of the setup holds the lock /run/ov-setup-gui.lock"},
      {"uninstall while another run holds the lock", {.args = {"uninstall", "-S"}, .holdRunLock = true},
       "⊙ Cannot continue: another run of the setup holds the lock /run/ov-setup-gui.lock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetupRun run = runSetup(c.call);
    EXPECT_EQ(run.child.exitCode, 1) << run.child.out << run.child.err;
    ASSERT_EQ(run.lines.size(), 2u) << run.child.out;
    EXPECT_EQ(run.lines[0], c.reason);
    EXPECT_THAT(run.lines[1], ::testing::StartsWith("⊙ Details are in the setup's log: "));
    EXPECT_GE(logIndex(run, {R"("level":"error")", R"("subsystem":"selector")"}), 0);
  }
}

// A child in private product folders and /run, with only TMPDIR (the log's folder) and PATH.
ChildOptions privateRun(const std::string& logDir) {
  ChildOptions o;
  o.clearEnv = true;
  o.env["TMPDIR"] = logDir;
  o.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin";
  o.privateProductPaths = true;
  return o;
}

// A real run waits at its question, holding the lock; a second run started beside it (in the
// same private folders) is turned away and names the first one's process id.
TEST(DoInstallTest, ASecondRunNamesTheRunThatHoldsTheLock) {
  ovtest::TempDir logDir;
  ChildOptions o = privateRun(logDir.path());
  o.pty = true;
  utilz::ExecResult second;
  o.interact = [&](int master, pid_t first) {
    ASSERT_TRUE(ovtest::waitForRawMode(master)) << "the first run does not wait at its question";
    second = utilz::ExecuteCommandEx(std::chrono::seconds(60), "nsenter",
                                     {"-t", std::to_string(first), "-m", "--", "env", "-i", "TMPDIR=" + logDir.path(),
                                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", OV_SETUP_GUI_EXE, "install", "-S"});
    ASSERT_EQ(::write(master, "n", 1), 1);
    // Its answer: first run's pid, to compare once both are done.
    second.output += "first=" + std::to_string(first) + "\n";
  };
  const ChildResult first = ovtest::runProgram({OV_SETUP_GUI_EXE, "uninstall"}, o);
  EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
  const std::vector<std::string> lines = ovtest::lines(second.output);
  ASSERT_EQ(lines.size(), 3u) << second.output;
  const std::string pid = lines[2].substr(std::string("first=").size());
  EXPECT_EQ(lines[0], "⊙ Cannot continue: another run of the setup (process " + pid +
                          ") holds the lock /run/ov-setup-gui.lock");
  EXPECT_THAT(lines[1], ::testing::StartsWith("⊙ Details are in the setup's log: "));
  EXPECT_EQ(second.exitCode, 1);
}

// Another user can neither plant the lock nor hold it. Whatever they put at the lock's old place
// in /run/lock (a file they hold locked, a link, a named pipe) no longer stops a run, and the
// lock the run leaves in /run is root's alone.
TEST(DoInstallTest, AnotherUserCanNeitherBlockNorHoldTheRunLock) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ovtest::ThrowawayUser other;
  struct Plant {
    const char* what;
    std::function<int(const char* path)> plant;  // as the other user, in /run/lock
  } plants[] = {
      {"file held locked",
       [](const char* path) {
         const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
         // The lock outlives this child in the one it leaves running.
         if (::fork() == 0) {
           ::pause();
           ::_exit(0);
         }
         return 0;
       }},
      {"link", [](const char* path) { return ::symlink("/etc/shadow", path); }},
      {"named pipe", [](const char* path) { return ::mkfifo(path, 0666); }},
  };
  for (const Plant& p : plants) {
    SCOPED_TRACE(p.what);
    ovtest::TempDir logDir;
    ChildOptions o = privateRun(logDir.path());
    o.noTty = true;
    ChildResult r = ovtest::runChild(
        [&]() -> int {
          if (other.run([&] { return p.plant("/run/lock/ov-setup-gui.lock"); }) != 0) return 121;
          // A new installation without a terminal: the EULA question is declined at once.
          const pid_t pid = ::fork();
          if (pid == 0) {
            ::execl(OV_SETUP_GUI_EXE, OV_SETUP_GUI_EXE, "install", nullptr);
            ::_exit(127);
          }
          int status = 0;
          if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 122;
          struct stat st {};
          if (::lstat(std::string(kRunLockPath).c_str(), &st) != 0) return 123;
          std::printf("mode %o uid %d\n", static_cast<unsigned>(st.st_mode), static_cast<int>(st.st_uid));
          const int opened = other.run([] {
            const int fd = ::open(std::string(kRunLockPath).c_str(), O_RDONLY | O_CLOEXEC);
            return fd < 0 && errno == EACCES ? 0 : 1;
          });
          std::printf("other user's open refused: %s\n", opened == 0 ? "yes" : "no");
          std::fflush(stdout);
          ::kill(0, SIGKILL);  // ends the plant's lock holder with this namespace's processes
          return 0;
        },
        o);
    EXPECT_EQ(r.termSignal, SIGKILL) << r.out << r.err;
    EXPECT_NE(r.out.find("⊙ Installation aborted by user."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Cannot continue"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mode 100600 uid 0\nother user's open refused: yes\n"), std::string::npos) << r.out;
  }
}

// Peak memory that a run refusing a huge input, or probing a huge answer, may take beyond the
// peak of `--version` in the same sandbox (the setup's own size, the forked test process that
// counts into the child's peak, a sanitizer's shadow memory): far below reading the input whole.
constexpr long kBoundedRssKiB = 64 << 10;

// What the private product folders hold after the command `args` of the built setup ran there:
// the run's standard output, then the list.
std::vector<std::string> setupThenListProductFolders(const std::vector<std::string>& args) {
  std::vector<std::string> script = {"-c", "\"$@\"; rc=$?; find /opt /etc/systemd/system /usr/local/bin /run -mindepth 1; exit $rc",
                                     "sh", OV_SETUP_GUI_EXE};
  script.insert(script.end(), args.begin(), args.end());
  return script;
}

// The peak of the built setup's `--version` run as the tests below run it: what any run takes.
long baselineRssKiB() {
  static const long peak = runSetup({.args = setupThenListProductFolders({"--version"}), .exe = "/bin/sh"}).child.maxRssKiB;
  return peak;
}

// A password source far too large, or one without end, is refused at once, before the run takes
// its lock, opens its log or changes anything, and without reading more than the bound.
TEST(DoInstallTest, HugeOrEndlessPasswordSourceIsRefusedBeforeAnythingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the password file must be root's";
  ovtest::TempDir dir;
  const std::string huge = dir / "sapass";
  {
    utilz::Fd fd(::open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), off_t{600} << 20), 0);  // sparse: 600 MiB of NUL bytes
  }
  // A pipe that is never closed, fed by a writer that never stops (until the reader is gone).
  const std::string fifo = dir / "stdin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&fifo] {
    sigset_t pipe;
    ::sigemptyset(&pipe);
    ::sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);  // EPIPE instead, when the reader is gone
    utilz::Fd fd(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string chunk(64 << 10, 'p');
    while (fd && ::write(fd.get(), chunk.data(), chunk.size()) > 0) {
    }
  });
  const std::string tooMuch = " holds more than 4096 bytes; no password is that long\n";
  struct Case {
    const char* name;
    std::string source, stdinPath, error;
  } cases[] = {
      {"a file of 600 MiB", huge, "/dev/null", "Error: --sapass-file: " + huge + tooMuch},
      {"a pipe without end", "-", fifo, "Error: --sapass-file: standard input" + tooMuch},
      {"/dev/zero", "-", "/dev/zero", "Error: --sapass-file: standard input" + tooMuch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    const SetupRun run = runSetup({.args = setupThenListProductFolders({"install", "-S", "--bakfile", "/srv/site.ovbak",
                                                                        "--nodename", "n1", "--saname", "admin",
                                                                        "--saemail", "a@b.c", "--sapass-file", c.source}),
                                   .exe = "/bin/sh",
                                   .stdinPath = c.stdinPath});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("%s: refused after %lld ms (the whole sandboxed run), peak %ld KiB (--version: %ld KiB)\n", c.name,
                static_cast<long long>(took.count()), run.child.maxRssKiB, baselineRssKiB());
    EXPECT_EQ(run.child.exitCode, 1);
    EXPECT_EQ(run.child.err, c.error);
    EXPECT_EQ(run.lines, std::vector<std::string>{"/run/lock"}) << "no line of the run, nothing in the product folders";
    EXPECT_TRUE(run.log.empty()) << "no log";
    EXPECT_LT(run.child.maxRssKiB, baselineRssKiB() + kBoundedRssKiB);
  }
  // The writer ends once no reader is left; one that still waits for a reader gets one.
  std::ignore = utilz::Fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  writer.join();
}

// /health answering 200 with a body of 1 GiB: status reads the status line only, so its memory
// stays small, and the answer counts as 200.
TEST(DoStatusTest, HugeHealthAnswerIsReadNoFurtherThanItsStatusLine) {
  const SetupRun run = runSetup({.args = {"status", "--json"},
                                 .files = {kWebRest, kWorker},
                                 .healthBodyBytes = size_t{1} << 30,
                                 .prepare = [] {
                                   const std::string data = "/opt/Orvanta/Server/data";
                                   fs::create_directories(data);
                                   fs::copy_file(OV_SOURCE_DIR "/data/linux_amd64/cfg-ovsv.yaml", data + "/cfg-ovsv.yaml");
                                   if (utilz::ExecuteCommandEx(std::chrono::seconds(30), OV_STANDIN_VELMOD,
                                                               {"crt", "ensure", "-c", data + "/cfg-ovsv.yaml"})
                                           .exitCode != 0)
                                     std::_Exit(123);
                                 }});
  std::printf("status --json with a 1 GiB /health body: peak %ld KiB (--version: %ld KiB)\n", run.child.maxRssKiB,
              baselineRssKiB());
  const auto status = nlohmann::json::parse(run.child.out, nullptr, false);
  ASSERT_TRUE(status.is_object()) << run.child.out << run.child.err;
  EXPECT_EQ(status["health"]["ok"], true) << status["health"].dump();
  EXPECT_LT(run.child.maxRssKiB, baselineRssKiB() + kBoundedRssKiB);
}

TEST(DoInstallTest, LoggerStartFailure) {
  // No candidate folder is writable and the working directory is gone, so the logger is asked
  // for a folder on a read-only file system that it cannot create.
  struct Case {
    const char* command;
    int code;
  };
  for (const Case& c : {Case{"install", 1}, Case{"uninstall", 0}}) {
    ChildOptions o;
    o.clearEnv = true;
    o.privateProductPaths = true;
    o.noTty = true;
    int exe = ::open(OV_SETUP_GUI_EXE, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(exe, 0);
    ChildResult r = ovtest::runChild(
        [&]() -> int {
          for (const char* dir : {"/tmp", "/var/tmp", "/opt"}) {
            if (::mount("none", dir, "tmpfs", MS_RDONLY, nullptr) != 0) return 121;
          }
          if (::mkdir("/usr/local/bin/gone", 0755) != 0 || ::chdir("/usr/local/bin/gone") != 0 ||
              ::rmdir("/usr/local/bin/gone") != 0) {
            return 122;
          }
          const char* argv[] = {"ov-setup-gui", c.command, "-S", nullptr};
          const char* envp[] = {"TMPDIR=/opt/no-log-here", nullptr};
          ::fexecve(exe, const_cast<char**>(argv), const_cast<char**>(envp));
          return 123;
        },
        o);
    ::close(exe);
    EXPECT_EQ(r.exitCode, c.code) << c.command << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "Failed to initialize logger: no folder can hold the setup's log (tried /opt/no-log-here, /tmp, "
                     "/var/tmp): no file can be created in any of them\n")
        << c.command;
    EXPECT_EQ(ovtest::lines(r.out).size(), 1u) << c.command << "\n" << r.out;
  }
}

}  // namespace
}  // namespace installer
