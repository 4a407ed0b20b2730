// `status`: the verdict and the JSON object made of what it found, the check of the installed
// programs and the choice of the newest setup log on their own, and the built setup's `status`
// in the step sandbox (a private mount namespace, and a network namespace of its own for /health).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "installer/install/product_files.h"
#include "installer/selfcheck.h"
#include "installer/status.h"
#include "tests/harness/namespace.h"
#include "tests/installer/step_helpers.h"
#include "tests/support/health_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_user.h"
#include "utilz/exec.h"
#include "utilz/fd.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using json = nlohmann::ordered_json;

// The verdict cases put this path into reports and expected messages; no file is opened under it
// there.
const std::string kBinPath = "/opt/Orvanta/Server/bin";

// What a healthy node that this setup installed looks like.
StatusReport healthyNode() {
  // The verdict, action, JSON and Prometheus tests start from this report and change the facts
  // they are about. It must judge to exit code 0 with no problems, or the expectations of cases
  // that change one fact would be off.
  StatusReport r;
  r.setupVersion = "8.6.0";
  r.installed = true;
  r.installedVersion = "8.6.0";
  r.installType = InstallUpdate;
  // The order matters: cases address units by index, 0 for ov-velmod, 1 for ov-webrest and 2 for
  // the worker.
  r.units = {{"ov-velmod", "active"}, {"ov-webrest", "active"}, {"ov-wrk-site1", "active"}};
  r.health = HealthCheck{.url = "https://127.0.0.1:6443/health", .ok = true, .ms = 14, .error = ""};
  r.files.source = FileSource::Payload;
  r.files.setVersion = "8.6.0";
  return r;
}

// Table of findings against verdicts. The expected problems are compared as whole vectors, so
// their wording, number and order are all part of what is checked.
TEST(StatusVerdict, ExitCodeAndProblemsFollowTheFindings) {
  struct Case {
    const char* name;
    // Edits a fresh healthy report in place, so a case states just its difference from a healthy
    // node.
    std::function<void(StatusReport&)> change;
    int exit;
    // The messages in the order judgeStatus must give them; an empty list goes with exit codes 0
    // and 4 here.
    std::vector<std::string> problems;
  } cases[] = {
      {"healthy", [](StatusReport&) {}, 0, {}},
      {"not installed, whatever else is found",
       [](StatusReport& r) {
         // With installed false, the failed unit and the modified program must not show up as
         // problems: the verdict is 4 with an empty list.
         r.installed = false;
         r.units[1].state = "failed";
         r.files.modified = {kBinPath + "/ov-wrk"};
       },
       4, {}},
      {"web/REST stopped", [](StatusReport& r) { r.units[1].state = "inactive"; }, 3,
       {"The service ov-webrest is not active (inactive)"}},
      {"database unit not there", [](StatusReport& r) { r.units.erase(r.units.begin()); }, 3,
       {"The service ov-velmod is not installed"}},
      {"a worker that failed", [](StatusReport& r) { r.units[2].state = "failed"; }, 3,
       {"The service ov-wrk-site1 has failed"}},
      {"a worker stopped on purpose", [](StatusReport& r) { r.units[2].state = "inactive"; }, 0, {}},
      {"unit states unreadable",
       [](StatusReport& r) {
         // With the list cleared and an error set, one problem is expected. The absent units must
         // not be reported as "not installed" as well, since their state is unknown.
         r.units.clear();
         r.unitsError = "systemctl: exit status 1";
       },
       3, {"The services' states could not be read: systemctl: exit status 1"}},
      {"no /health",
       [](StatusReport& r) {
         // This error already begins with the URL, so it must become the problem text as it
         // stands, without the URL in front a second time.
         r.health->ok = false;
         r.health->ms.reset();
         r.health->error = "https://127.0.0.1:6443/health did not answer 200 within 2 s: no connection";
       },
       3, {"https://127.0.0.1:6443/health did not answer 200 within 2 s: no connection"}},
      {"no certificate to check /health with",
       [](StatusReport& r) {
         r.health->ok = false;
         r.health->error = "the web/REST certificate /c.crt: no such file or directory";
       },
       3, {"https://127.0.0.1:6443/health: the web/REST certificate /c.crt: no such file or directory"}},
      {"a program changed and one gone",
       [](StatusReport& r) {
         // Two kinds of finding in one report: modified files must be listed before missing ones,
         // one problem for each path.
         r.files.modified = {kBinPath + "/ov-wrk"};
         r.files.missing = {kBinPath + "/velmod"};
       },
       3, {"Modified: " + kBinPath + "/ov-wrk", "Missing: " + kBinPath + "/velmod"}},
      {"against the receipt: an edited configuration is no problem, an unreadable program is",
       [](StatusReport& r) {
         // The configuration path is recorded in configChanged but must stay out of the problems;
         // the unreadable program alone makes the exit code 3.
         r.files.source = FileSource::Receipt;
         r.files.configChanged = {"/opt/Orvanta/Server/data/cfg-ovsv.yaml"};
         r.files.unreadable = {kBinPath + "/velmod"};
       },
       3, {"Not readable: " + kBinPath + "/velmod"}},
      {"a receipt that cannot be used",
       [](StatusReport& r) {
         // Resetting files also drops the Payload source. The same text is then in receiptError
         // and reason, and it must lead to one problem, not two.
         r.files = {};
         r.files.receiptError = "read the receipt: /r.json: larger than 1048576 bytes";
         r.files.reason = r.files.receiptError;
       },
       3, {"The receipt of the installation cannot be used: read the receipt: /r.json: larger than 1048576 bytes"}},
      {"no receipt, and a program that cannot tell its version",
       [](StatusReport& r) {
         // An unknown version becomes a problem here because files has no source either: nothing
         // is left to tell what is installed. The message ends with versionError, not with the
         // reason.
         r.installedVersion = "";
         r.versionError = "ov-webrest version printed nothing";
         r.files = {};
         r.files.reason = "no receipt, and the installed version is unknown";
       },
       3, {"The installed version cannot be read, and nothing records the programs: ov-webrest version printed nothing"}},
      {"programs of another setup, not checked",
       [](StatusReport& r) {
         // The version is known and nothing was compared, with no receipt error set. That leaves
         // the node healthy: programs that were not checked do not count against it.
         r.installedVersion = "8.5.1";
         r.files = {};
       },
       0, {}},
      {"an upgrade stopped half-way",
       [](StatusReport& r) {
         // Everything else is still healthy, so the unfinished upgrade alone must raise the exit
         // code from 0 to 3.
         r.installType = InstallUpgrade;
         r.unfinished = Unfinished::Upgrade;
       },
       3, {"An upgrade stopped half-way; `install` finishes it"}},
      {"a new installation stopped half-way",
       [](StatusReport& r) {
         r.installType = InstallNew;
         r.unfinished = Unfinished::New;
       },
       3, {"A new installation stopped half-way; `install` finishes it"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that changes from one case cannot leak into the next.
    StatusReport r = healthyNode();
    c.change(r);
    const StatusVerdict v = judgeStatus(r);
    EXPECT_EQ(v.exitCode, c.exit);
    EXPECT_EQ(v.problems, c.problems);
    // The object must repeat the verdict it is given. "healthy" is true for exit code 0 alone, so
    // a machine without the product (4) gives false just like an unhealthy one (3).
    const json j = statusJson(r, v);
    EXPECT_EQ(j["exitCode"], c.exit);
    EXPECT_EQ(j["healthy"], c.exit == 0);
    // An empty vector turns into an empty JSON array, so a healthy node must give [] here and not
    // null.
    EXPECT_EQ(j["problems"], json(c.problems));
  }
}

// What `install` without flags would do, from the same detection and downgrade guard as the run
// (setup 8.6.0); a pre-release of a later version is no downgrade to the guard.
TEST(StatusVerdict, ActionOfInstall) {
  // The table also pins how versions are compared: 8.10.0 counts as newer than 8.6.0 because 10 is
  // greater than 6 as a number, while a comparison as text would put it before 8.6.0 and give
  // "update".
  struct Case {
    const char* name;
    std::function<void(StatusReport&)> change;
    const char* action;
  } cases[] = {
      {"this version, healthy", [](StatusReport&) {}, "nothing"},
      {"this version, a unit down", [](StatusReport& r) { r.units[0].state = "failed"; }, "repair"},
      {"an older version", [](StatusReport& r) { r.installedVersion = "8.5.1"; }, "update"},
      {"older and unhealthy", [](StatusReport& r) {
         // An older version and a failed unit together: the version decides first, so the action
         // is "update" and not "repair".
         r.installedVersion = "8.5.1";
         r.units[0].state = "failed";
       }, "update"},
      {"a version it cannot tell", [](StatusReport& r) {
         // With no version to compare, the downgrade guard has nothing to object to and the action
         // falls to "update".
         r.installedVersion = "";
         r.versionError = "ov-webrest version printed nothing";
       }, "update"},
      {"a newer version", [](StatusReport& r) { r.installedVersion = "8.10.0"; }, "downgrade"},
      {"a pre-release of the next major", [](StatusReport& r) { r.installedVersion = "9.0.0-beta.1"; }, "update"},
      {"a pre-release of this version", [](StatusReport& r) { r.installedVersion = "8.6.0-rc.1"; }, "update"},
      {"nothing installed", [](StatusReport& r) {
         // The units of the healthy report are still listed as active; with installed false they
         // have no influence on the action.
         r.installed = false;
         r.installedVersion = "";
         r.installType = InstallNew;
       }, "new"},
      {"version 6 only", [](StatusReport& r) {
         // This differs from the case before in installType alone, and that turns "new" into
         // "upgrade".
         r.installed = false;
         r.installedVersion = "";
         r.installType = InstallUpgrade;
       }, "upgrade"},
      {"an upgrade stopped half-way", [](StatusReport& r) {
         // The installed version equals the setup's and the services are active, which would give
         // "nothing"; the run that stopped half-way must take precedence.
         r.installType = InstallUpgrade;
         r.unfinished = Unfinished::Upgrade;
       }, "upgrade"},
      {"a new installation stopped half-way", [](StatusReport& r) {
         r.installType = InstallNew;
         r.unfinished = Unfinished::New;
       }, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatusReport r = healthyNode();
    c.change(r);
    // The verdict is passed in because the action depends on it: the same version gives "nothing"
    // when healthy and "repair" when not.
    EXPECT_EQ(statusJson(r, judgeStatus(r))["action"], c.action);
  }
}

// Every member, in its order, for a node after an update and for an empty machine.
TEST(StatusJson, MembersOfAnUpdatedNodeAndOfAnEmptyMachine) {
  // The sets, the rollback slot, the updater and the log are filled in here because healthyNode
  // leaves them unset, and the expected object shows each of them with a value.
  StatusReport r = healthyNode();
  r.stagedSets = {"8.5.1", "8.6.0"};
  r.rollbackSlot = "8.5.1";
  executorState done;
  // The exit code, the error and the progress flag keep their defaults, which must come out as
  // exit 0, error null and inProgress false.
  done.Phase = "done", done.Step = "Update complete", done.FromVersion = "8.5.1", done.ToVersion = "8.6.0";
  r.updater = done;
  r.log = "/tmp/ov-setup-gui-20261218-010203.2026-12-18T01-02-03.jsonl";
  // Both sides are dumped to text: parsing the literal removes its line breaks and indentation,
  // while ordered_json keeps members as they were inserted. A member that moved therefore fails
  // the test just like a wrong value.
  EXPECT_EQ(statusJson(r, judgeStatus(r)).dump(), json::parse(R"({
    "setupVersion": "8.6.0", "installed": true, "installedVersion": "8.6.0", "versionError": null,
    "installType": "update", "action": "nothing", "unfinished": null,
    "units": [{"name": "ov-velmod", "state": "active"}, {"name": "ov-webrest", "state": "active"},
              {"name": "ov-wrk-site1", "state": "active"}],
    "unitsError": null,
    "health": {"url": "https://127.0.0.1:6443/health", "ok": true, "ms": 14, "error": null},
    "stagedSets": ["8.5.1", "8.6.0"], "rollbackSlot": "8.5.1",
    "updater": {"phase": "done", "exit": 0, "inProgress": false, "error": null, "step": "Update complete",
                "fromVersion": "8.5.1", "toVersion": "8.6.0"},
    "log": "/tmp/ov-setup-gui-20261218-010203.2026-12-18T01-02-03.jsonl",
    "files": {"source": "payload", "modified": [], "missing": [], "unreadable": [], "configChanged": [], "reason": null},
    "unreadable": [], "problems": [], "healthy": true, "exitCode": 0})").dump());

  // Apart from the setup's version this is a default report. Unset texts and optional parts must
  // appear as null and lists as [], so that a reader finds the same members on every machine.
  StatusReport empty;
  empty.setupVersion = "8.6.0";
  EXPECT_EQ(statusJson(empty, judgeStatus(empty)).dump(), json::parse(R"({
    "setupVersion": "8.6.0", "installed": false, "installedVersion": null, "versionError": null,
    "installType": "new", "action": "new", "unfinished": null, "units": [], "unitsError": null, "health": null,
    "stagedSets": [], "rollbackSlot": null, "updater": null, "log": null,
    "files": {"source": null, "modified": [], "missing": [], "unreadable": [], "configChanged": [], "reason": null},
    "unreadable": [], "problems": [], "healthy": false, "exitCode": 4})").dump());
}

// The exposition of an unhealthy node, whole: every family with its HELP and TYPE, label values
// escaped (a version that a program printed may hold anything); and promtool, Prometheus's own
// checker, accepts it.
TEST(StatusPrometheus, TheFactsOfJsonAsMetricsThatPromtoolAccepts) {
  StatusReport r = healthyNode();
  // A quote, a backslash, a newline and an escape character, each with its own result: the quote
  // becomes \" and the backslash \\, while the two control characters are first spelled \x0a and
  // \x1b and then have that backslash doubled.
  r.installedVersion = "8.6.0\"\\\n\x1b";
  // The failed unit, the silent /health and the missing program make the 3 in orvanta_problems.
  // The unfinished update set below adds none; it shows only in orvanta_unfinished.
  r.units[1].state = "failed";
  // Without a time there must be no orvanta_health_seconds family at all in the expected text,
  // rather than one with a value of 0.
  r.health = HealthCheck{.url = "https://127.0.0.1:6443/health", .ok = false, .ms = {}, .error = "no connection"};
  r.files.missing = {"/opt/Orvanta/Server/bin/ov-wrk"};
  r.unfinished = Unfinished::Update;
  executorState done;
  // An updater that ended with 2 is reported in orvanta_updater_exit_code but is not among the
  // three problems.
  done.Phase = "done", done.ExitCode = 2;
  r.updater = done;
  const std::string text = statusPrometheus(r, judgeStatus(r));
  // Compared as one text, so the order of the families, their HELP lines and the final newline
  // count too.
  EXPECT_EQ(text, R"(# HELP orvanta_status_exit_code The exit code of `ov-setup-gui status`: 0 healthy, 3 not healthy, 4 not installed.
# TYPE orvanta_status_exit_code gauge
orvanta_status_exit_code 3
# HELP orvanta_installed Whether Orvanta Server! is installed.
# TYPE orvanta_installed gauge
orvanta_installed 1
# HELP orvanta_healthy Whether the installed product is healthy: its services active, /health answering, its programs as installed, no run stopped half-way.
# TYPE orvanta_healthy gauge
orvanta_healthy 0
# HELP orvanta_problems How many problems keep the installed product from being healthy.
# TYPE orvanta_problems gauge
orvanta_problems 3
# HELP orvanta_info The installed version (empty when not installed or unknown) and this setup's version.
# TYPE orvanta_info gauge
orvanta_info{installed_version="8.6.0\"\\\\x0a\\x1b",setup_version="8.6.0"} 1
# HELP orvanta_unit_active Whether a unit of the product is active, by unit.
# TYPE orvanta_unit_active gauge
orvanta_unit_active{unit="ov-velmod"} 1
orvanta_unit_active{unit="ov-webrest"} 0
orvanta_unit_active{unit="ov-wrk-site1"} 1
# HELP orvanta_units_readable Whether the units' states could be read.
# TYPE orvanta_units_readable gauge
orvanta_units_readable 1
# HELP orvanta_health_up Whether web/REST's /health answered 200.
# TYPE orvanta_health_up gauge
orvanta_health_up 0
# HELP orvanta_files_compared Whether the installed files could be compared with a record of them.
# TYPE orvanta_files_compared gauge
orvanta_files_compared 1
# HELP orvanta_files_modified How many installed files differ from what was installed.
# TYPE orvanta_files_modified gauge
orvanta_files_modified 0
# HELP orvanta_files_missing How many installed files are missing.
# TYPE orvanta_files_missing gauge
orvanta_files_missing 1
# HELP orvanta_unfinished Whether a run of this kind stopped half-way and is taken up by the next `install`.
# TYPE orvanta_unfinished gauge
orvanta_unfinished{run="new"} 0
orvanta_unfinished{run="update"} 1
orvanta_unfinished{run="upgrade"} 0
# HELP orvanta_updater_state_readable Whether the last updater's state file could be read.
# TYPE orvanta_updater_state_readable gauge
orvanta_updater_state_readable 1
# HELP orvanta_updater_in_progress Whether the last updater is at work or stopped before its end.
# TYPE orvanta_updater_in_progress gauge
orvanta_updater_in_progress 0
# HELP orvanta_updater_exit_code The exit code of the last updater that ended.
# TYPE orvanta_updater_exit_code gauge
orvanta_updater_exit_code 2
)");

  // A healthy node: /health's time in seconds.
  StatusReport healthy = healthyNode();
  const std::string good = statusPrometheus(healthy, judgeStatus(healthy));
  // The newline in front ties the match to the start of a line, so the HELP and TYPE lines, which
  // hold the same name, cannot satisfy it.
  EXPECT_THAT(good, HasSubstr("\norvanta_healthy 1\n"));
  // The report holds 14 milliseconds, and 14 / 1000 gives the 0.014 seconds expected here.
  EXPECT_THAT(good, HasSubstr("\norvanta_health_seconds 0.014\n"));

  // Both texts go through the checker because the second has a family, the health time, that the
  // first lacks.
  for (const std::string& exposition : {text, good}) {
    ovtest::TempDir dir;
    const std::string file = dir.path() + "/orvanta.prom";
    ovtest::writeFile(file, exposition);
    // A shell is needed for the redirections: promtool reads the metrics from standard input, and
    // 2>&1 brings its complaints into the output shown on failure. promtool has to be on the PATH.
    const utilz::ExecResult check = utilz::ExecuteCommandEx(std::chrono::seconds(30), "/bin/sh",
                                                            {"-c", "promtool check metrics < " + file + " 2>&1"});
    EXPECT_EQ(check.exitCode, 0) << check.output;
  }
}

// Opens the payload carried by the setup binary that the build made, so the file checks run
// against real programs and their recorded contents.
PayloadView builtPayload() {
  auto view = openPayloadViewAt(OV_SETUP_GUI_EXE);
  EXPECT_TRUE(view.ok()) << view.error().message();
  return *view;
}

// The three programs of the built setup's payload laid into `binDir`.
void layPrograms(const PayloadView& payload, const std::string& binDir) {
  // An ASSERT in here ends this helper but not the test that called it; gtest allows the macro
  // because the function returns void.
  fs::create_directories(binDir);
  for (std::string_view name : kProgramNames) {
    const std::string path = binDir + "/" + std::string(name);
    // O_TRUNC lets a second call put back the original contents over damaged programs. The mode
    // 0755 applies when the file is created; a file that is already there keeps its mode.
    utilz::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    ASSERT_TRUE(out);
    // copyTo gives back an error, so false means that the program was written.
    ASSERT_FALSE(payload.open(name)->copyTo(out.get()));
  }
}

// A set.json of `version` under `dataDir` that records `sizes and hashes` of the files in `binDir`.
void recordSet(const std::string& dataDir, const std::string& version, const std::string& binDir) {
  // Sizes and hashes are taken from the files as they lie at the moment of the call, so a program
  // changed beforehand is recorded in its changed form.
  json components = json::array();
  for (std::string_view name : kProgramNames) {
    const std::string path = binDir + "/" + std::string(name);
    components.push_back({{"name", name},
                          {"version", version},
                          {"size", fs::file_size(path)},
                          {"sha256", hexDigest(*sha256File(path))}});
  }
  // The version is part of the folder name, so sets of several versions can lie side by side under
  // one data folder.
  const std::string setDir = dataDir + "/bin/ov-" + version;
  fs::create_directories(setDir);
  ovtest::writeFile(setDir + "/set.json", json({{"product", "ov"}, {"version", version}, {"components", components}}).dump());
}

TEST(StatusFiles, ProgramsAgainstThePayloadOrTheirSetDescriptor) {
  ovtest::TempDir dir;
  const std::string bin = dir / "bin", data = dir / "data";
  const PayloadView payload = builtPayload();
  layPrograms(payload, bin);

  // The third argument is the installed version and the last the setup's. They are equal and no
  // set descriptor exists yet, so the payload is the record to compare with.
  FileCheck f = checkProgramFiles(bin, data, "8.6.0", &payload, "8.6.0");
  EXPECT_EQ(f.source, FileSource::Payload);
  EXPECT_THAT(f.modified, IsEmpty());
  EXPECT_THAT(f.missing, IsEmpty());

  // One byte more, one byte changed at the same size, one program gone.
  { std::ofstream(bin + "/ov-wrk", std::ios::app) << 'x'; }
  {
    // Opening for reading and writing keeps the contents, where a plain output stream would empty
    // the file. One byte at offset 100 is replaced and the size stays, so a comparison of sizes
    // could not notice it.
    std::fstream io(bin + "/ov-webrest", std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(100);
    io.put('\x7f');
  }
  fs::remove(bin + "/velmod");
  f = checkProgramFiles(bin, data, "8.6.0", &payload, "8.6.0");
  // ElementsAre also checks the order, in which ov-webrest comes before ov-wrk.
  EXPECT_THAT(f.modified, ElementsAre(bin + "/ov-webrest", bin + "/ov-wrk"));
  EXPECT_THAT(f.missing, ElementsAre(bin + "/velmod"));

  // A set descriptor that records sizes and hashes wins over the payload: these files are the set.
  layPrograms(payload, bin);
  { std::ofstream(bin + "/ov-wrk", std::ios::app) << 'x'; }
  // Recorded after the extra byte was added: ov-wrk now matches the descriptor and differs from
  // the payload. An empty modified list is therefore possible only if the descriptor was used.
  recordSet(data, "8.6.0", bin);
  f = checkProgramFiles(bin, data, "8.6.0", &payload, "8.6.0");
  EXPECT_EQ(f.source, FileSource::SetJson);
  EXPECT_THAT(f.modified, IsEmpty());
  // ... also for another version than the setup's, which has no payload of it.
  recordSet(data, "8.5.1", bin);
  // The files match what was just recorded for 8.5.1, so the source is what counts here; the next
  // check shows that a change is found through this descriptor as well.
  f = checkProgramFiles(bin, data, "8.5.1", &payload, "8.6.0");
  EXPECT_EQ(f.source, FileSource::SetJson);
  { std::ofstream(bin + "/velmod", std::ios::app) << 'x'; }
  f = checkProgramFiles(bin, data, "8.5.1", &payload, "8.6.0");
  EXPECT_THAT(f.modified, ElementsAre(bin + "/velmod"));

  // Nothing to compare with: another version whose descriptor records no hashes (as this setup
  // writes them), or an unknown version.
  ovtest::writeFile(data + "/bin/ov-8.5.1/set.json",
                    R"({"product":"ov","version":"8.5.1","components":[{"name":"ov-webrest","version":"8.5.1"}]})");
  // velmod still has its extra byte and differs from the payload, yet modified must stay empty: a
  // payload of 8.6.0 says nothing about 8.5.1 or about an unknown version.
  for (const std::string version : {"8.5.1", ""}) {
    f = checkProgramFiles(bin, data, version, &payload, "8.6.0");
    EXPECT_EQ(f.source, FileSource::None) << version;
    EXPECT_THAT(f.modified, IsEmpty());
  }
}

TEST(StatusLog, TheNewestLogFileOfTheSetupThatNoOtherUserCouldHavePlanted) {
  ovtest::TempDir a, b;
  // Writes a log that was last changed `age` seconds ago. The mode is set with chmod because the
  // umask would take bits away from a mode given at creation, and the 0666 case needs them.
  auto logAt = [](const std::string& path, int age, mode_t mode = 0644) {
    ovtest::writeFile(path, "{}\n");
    ::chmod(path.c_str(), mode);
    // Access and modification time are both set, so the ages in this test do not depend on how
    // fast the files are written.
    const struct timespec t[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW);
  };
  // Empty folders and one that does not exist are no error; the answer is an empty path.
  EXPECT_EQ(newestSetupLog({a.path(), b.path(), a / "missing"}), "");
  logAt(a / "ov-setup-gui-20261218-010000.2026-12-18T01-00-00.jsonl", 300);
  // 100 seconds old against 300, and in the other folder: the newest must be found across the
  // folders, not in the first one that has a log.
  logAt(b / "ov-setup-gui-20261218-010500.2026-12-18T01-05-00.jsonl", 100);
  // Newer, but not the setup's: another name, a file others could write, a folder, a link.
  logAt(a / "other-20261218-011000.jsonl", 10);
  // The name fits and it is newer than the expected log, so its mode, writable by others, is all
  // that can rule it out.
  logAt(a / "ov-setup-gui-20261218-011000.2026-12-18T01-10-00.jsonl", 10, 0666);
  // The folder and the link below keep the time of their creation, which makes them the newest
  // entries of all. The link even points at a log that would be accepted under its own name.
  fs::create_directory(b / "ov-setup-gui-dir.jsonl");
  fs::create_symlink(a / "ov-setup-gui-20261218-010000.2026-12-18T01-00-00.jsonl",
                     b / "ov-setup-gui-20261218-010000.jsonl");
  EXPECT_EQ(newestSetupLog({a.path(), b.path()}), b / "ov-setup-gui-20261218-010500.2026-12-18T01-05-00.jsonl");
}

// ---- the built setup's `status` in the step sandbox ----

using harness::StepSandbox;
using steptest::kData;

// Runs the built setup's `status --json` in the sandbox and leaves its output in the sandbox
// folder as <name>.json; returns its exit code, or 98 when that is not the object's exitCode.
int runStatus(const StepSandbox& box, const std::string& name) {
  // Runs the real binary, so argument handling, detection and output are covered along with the
  // verdict. The output is stored before it is judged, so it can be looked at after a failure.
  const utilz::ExecResult r = utilz::ExecuteCommandEx(std::chrono::seconds(30), OV_SETUP_GUI_EXE, {"status", "--json"});
  ovtest::writeFile(box.dir() + "/" + name + ".json", r.output);
  // The last argument turns exceptions off: broken output gives a discarded value, which the next
  // line turns into 98, a number apart from the exit codes of status.
  const json j = json::parse(r.output, nullptr, false);
  if (j.is_discarded() || !j.contains("exitCode") || j["exitCode"] != r.exitCode) return 98;
  return r.exitCode;
}
// The sandbox body hands back an exit code and nothing more, so the object reaches the assertions
// through this file. Text that does not parse gives a discarded value instead of an exception.
json statusOf(const StepSandbox& box, const std::string& name) {
  return json::parse(ovtest::readFile(box.dir() + "/" + name + ".json"), nullptr, false);
}

// Every name, type, size and time below `roots`: what a run that changes nothing leaves alike.
std::string snapshot(const std::vector<std::string>& roots) {
  std::string out;
  for (const std::string& root : roots) {
    // A root that does not exist sets the error and is passed over, so the caller may list folders
    // that a bare machine lacks.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      // lstat describes a link itself, so a link that is replaced shows up even when its target
      // stays the same.
      struct stat st {};
      ::lstat(it->path().c_str(), &st);
      // The nanoseconds reveal a file rewritten at the same size within one second. The access
      // time is left out because reading alone may change it.
      out += it->path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
             std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
  }
  return out;
}

TEST(StatusRun, AnEmptyMachineIsNotInstalledAndNothingIsWritten) {
  // A plan entry for the fake systemctl holds the arguments it answers to, its exit code and its
  // output; here each is-active question gets "inactive" and 3.
  StepSandbox box({{"is-active", 3, "inactive\n"}});
  auto run = box.run([&] {
    // TMPDIR and HOME must be set in the sandbox, since a string cannot be made from a null
    // pointer.
    const std::vector<std::string> roots = {"/opt", "/run", "/usr/local/bin", "/etc/systemd/system",
                                            std::getenv("TMPDIR"), std::getenv("HOME")};
    const std::string before = snapshot(roots);
    const int code = runStatus(box, "status");
    // runStatus has stored its output by now, so the sandbox folder must lie outside the roots or
    // this comparison would fail. 99 stands for a changed tree and cannot be mistaken for a status
    // code.
    return snapshot(roots) == before ? code : 99;
  });
  ASSERT_EQ(run.exitCode, kStatusNotInstalled) << run.errors << run.note;
  const json s = statusOf(box, "status");
  EXPECT_EQ(s["installed"], false);
  EXPECT_EQ(s["installedVersion"], nullptr);
  EXPECT_EQ(s["installType"], "new");
  // The two fixed units are asked about even when nothing is installed; a worker would appear here
  // only with a unit file of its own.
  EXPECT_EQ(s["units"], json::parse(R"([{"name":"ov-velmod","state":"inactive"},{"name":"ov-webrest","state":"inactive"}])"));
  EXPECT_EQ(s["health"], nullptr);
  EXPECT_EQ(s["files"]["source"], nullptr);
  // Read-only: no lock taken, no log begun.
  for (const auto& call : box.systemctlCalls()) EXPECT_EQ(call[0], "is-active");
}

// A node laid out from the payload with a worker, answering /health over TLS with the configured
// certificate; then web/REST stopped and /health answering 503.
TEST(StatusRun, AHealthyNodeThenAStoppedServiceAndAFailingHealthCheck) {
  StepSandbox box({{"is-active", 0, "active\n"}});
  auto run = box.run([&] {
    // This comes before the health server starts, so its port belongs to this namespace and cannot
    // collide with a service of the host. The codes 97, 96 and 95 tell which preparation failed.
    if (!ovtest::enterPrivateNetwork()) return 97;
    steptest::layOut();
    // The unit file is what adds the worker to the reported units; its contents play no part here.
    steptest::writeFile("/etc/systemd/system/ov-wrk-site1.service", "[Service]\n");
    // The certificate has to exist before the server below starts, because that server presents it
    // and status checks /health against it.
    const utilz::ExecResult crt = utilz::ExecuteCommandEx(std::chrono::seconds(30), steptest::kBin + "/velmod",
                                                          {"crt", "ensure", "-c", kData + "/cfg-ovsv.yaml"});
    if (crt.err) return 96;
    // Atomic because the server answers while this thread waits for the status process, and the
    // value is changed between two runs.
    std::atomic<int> answer{200};
    ovtest::TlsHealthServer health([&] { return answer.load(); });
    if (!health.listening()) return 95;
    // A stopped run left an update to the updater, which ended well: named, and no problem.
    ::mkdir("/opt/Orvanta/Server/.update", 0700);
    // This file makes the run count as an unfinished update, yet the first status must still end
    // healthy: unlike a stopped upgrade or new installation, it is no problem.
    steptest::writeFile("/opt/Orvanta/Server/.update/updater.json", "{}");
    const int healthy = runStatus(box, "healthy");
    // The entry that names ov-webrest applies to that unit, and the general one goes on answering
    // "active" for the others.
    box.setPlan({{"is-active", 0, "active\n"}, {"is-active ov-webrest", 3, "inactive\n"}});
    answer = 503;
    const int down = runStatus(box, "down");
    const utilz::ExecResult metrics =
        utilz::ExecuteCommandEx(std::chrono::seconds(30), OV_SETUP_GUI_EXE, {"status", "--prometheus"});
    ovtest::writeFile(box.dir() + "/down.prom", metrics.output);
    // Three exit codes packed into one number because the body can return just one. With 0, 3 and
    // 3 this gives 0 * 100 + 3 * 10 + 3 = 33, well apart from the codes of failed preparation.
    return healthy * 100 + down * 10 + metrics.exitCode;
  });
  ASSERT_EQ(run.exitCode, kStatusHealthy * 100 + kStatusUnhealthy * 10 + kStatusUnhealthy) << run.errors << run.note;
  const std::string metrics = ovtest::readFile(box.dir() + "/down.prom");
  EXPECT_THAT(metrics, HasSubstr("\norvanta_healthy 0\n"));
  EXPECT_THAT(metrics, HasSubstr("\norvanta_unit_active{unit=\"ov-webrest\"} 0\n"));

  json s = statusOf(box, "healthy");
  EXPECT_EQ(s["installed"], true);
  EXPECT_EQ(s["installedVersion"], "8.6.0");
  EXPECT_EQ(s["installType"], "update");
  EXPECT_EQ(s["unfinished"], "update");
  EXPECT_EQ(s["units"], json::parse(R"([{"name":"ov-velmod","state":"active"},{"name":"ov-webrest","state":"active"},
                                        {"name":"ov-wrk-site1","state":"active"}])"));
  EXPECT_EQ(s["health"]["ok"], true) << s.dump(2);
  // The time differs from run to run, so its type is checked and not its value.
  EXPECT_TRUE(s["health"]["ms"].is_number_integer());
  EXPECT_EQ(s["files"]["source"], "payload");
  EXPECT_EQ(s["files"]["modified"], json::array());
  EXPECT_EQ(s["problems"], json::array());

  s = statusOf(box, "down");
  EXPECT_EQ(s["units"][1], json::parse(R"({"name":"ov-webrest","state":"inactive"})"));
  EXPECT_EQ(s["health"]["ok"], false);
  // An answer other than 200 leaves no time, even though the server did reply.
  EXPECT_EQ(s["health"]["ms"], nullptr);
  EXPECT_THAT(s["health"]["error"].get<std::string>(), HasSubstr("it answered 503"));
  // The stopped service and the failing /health make two; a third would mean that the unfinished
  // update had been counted.
  EXPECT_EQ(s["problems"].size(), 2u) << s.dump(2);
  EXPECT_EQ(s["problems"][0], "The service ov-webrest is not active (inactive)");
}

// The staged sets, the rollback slot and the updater's last state file as they lie; an upgrade
// from version 6 that stopped half-way is what `install` would finish.
TEST(StatusRun, StoreRollbackSlotUpdaterStateAndAnUnfinishedUpgrade) {
  StepSandbox box({{"is-active", 0, "active\n"}});
  auto run = box.run([&] {
    steptest::layOut();
    // Two of the four names count as staged sets. The one ending in .incoming and the one that
    // does not begin with "ov-" must be left out of stagedSets.
    for (const char* set : {"ov-8.5.1", "ov-8.6.0", "ov-8.6.0.incoming", "other-8.7.0"})
      fs::create_directories(kData + "/bin/" + set);
    // A script in place of the program: the slot's version is what it prints, 8.5.1, which is why
    // it is made executable on the next line.
    steptest::writeFile(kData + "/bin/rollback/ov-webrest", "#!/bin/sh\necho 8.5.1\n");
    ::chmod((kData + "/bin/rollback/ov-webrest").c_str(), 0755);
    // An updater that ended with exit code 4. Its error holds an escape character followed by [2J,
    // the sequence that clears a terminal, to show how each output form renders it.
    steptest::writeFile(kData + "/bin/update-state.json",
                        R"({"phase":"health","step":"Checking the node's health","fromVersion":"8.5.1",)"
                        R"("toVersion":"8.6.0","exitCode":4,"error":"health check failed: \u001b[2J"})");
    // The version 6 folder and the progress file below set up the stopped upgrade, which must turn
    // the install type from "update" into "upgrade".
    fs::create_directories("/opt/Orvanta/ServerV6/data");
    ::mkdir("/opt/Orvanta/Server/.upgrade", 0700);
    steptest::writeFile("/opt/Orvanta/Server/.upgrade/progress.json", "{}");
    // The same state is read twice, once as text for people and once as JSON, and both are checked
    // after the sandbox has ended.
    const utilz::ExecResult text = utilz::ExecuteCommandEx(std::chrono::seconds(30), OV_SETUP_GUI_EXE, {"status"});
    ovtest::writeFile(box.dir() + "/status.txt", text.output);
    return runStatus(box, "status");
  });
  ASSERT_EQ(run.exitCode, kStatusUnhealthy) << run.errors << run.note;
  const json s = statusOf(box, "status");
  EXPECT_EQ(s["installType"], "upgrade");
  EXPECT_EQ(s["unfinished"], "upgrade");
  EXPECT_EQ(s["stagedSets"], json::parse(R"(["8.5.1", "8.6.0"])"));
  EXPECT_EQ(s["rollbackSlot"], "8.5.1");
  EXPECT_EQ(s["updater"], json::parse(R"({"phase":"health","exit":4,"inProgress":false,
      "error":"health check failed: \u001b[2J","step":"Checking the node's health","fromVersion":"8.5.1",
      "toVersion":"8.6.0"})"));
  EXPECT_EQ(s["problems"][0], "An upgrade stopped half-way; `install` finishes it");
  // For people: the updater's text cannot steer the terminal.
  const std::string text = stripEscapes(ovtest::readFile(box.dir() + "/status.txt"));
  EXPECT_THAT(text, HasSubstr("» Install type: upgrade\n⊙ An upgrade stopped half-way; `install` finishes it.\n"));
  // stripEscapes takes out real escape sequences, so a raw one from the error would have vanished.
  // Finding the spelled-out \x1b[2J shows that it was made visible before printing.
  EXPECT_THAT(text, HasSubstr("» Staged sets: 8.5.1, 8.6.0\n» Rollback slot: 8.5.1\n"
                              "» Last update: phase health, exit code 4, error: health check failed: \\x1b[2J\n"));
  EXPECT_THAT(text, HasSubstr("✗ Orvanta Server! 8.6.0 is installed but not healthy:\n"
                              "⊙ An upgrade stopped half-way; `install` finishes it\n"));
}

// A state file of an updater that has not ended, or that cannot be read, gives no exit code.
TEST(StatusRun, UpdaterStateInProgressOrDamaged) {
  const std::string statePath = kData + "/bin/update-state.json";
  struct Case {
    const char* name;
    std::string state;
    // The whole updater object, with null for what the state file did not give, so an unexpected
    // member fails the test too.
    json want;
    std::string line;
  } cases[] = {
      {"in progress", R"({"phase":"swap","step":"Swapping the programs","inProgress":true})",
       json::parse(R"({"phase":"swap","exit":null,"inProgress":true,"error":null,"step":"Swapping the programs",
                       "fromVersion":null,"toVersion":null})"),
       "» Last update: phase swap, in progress\n"},
      {"damaged", R"({"phase":"swa)",
       json{{"phase", nullptr}, {"exit", nullptr}, {"inProgress", false},
            {"error", statePath + " is not a state file of the updater"}, {"step", nullptr},
            {"fromVersion", nullptr}, {"toVersion", nullptr}},
       "» Last update: " + statePath + " is not a state file of the updater\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sandbox for each case, so the state file of one case is not there for the other.
    StepSandbox box({{"is-active", 0, "active\n"}});
    auto run = box.run([&] {
      steptest::layOut();
      steptest::writeFile(statePath, c.state);
      const utilz::ExecResult text = utilz::ExecuteCommandEx(std::chrono::seconds(30), OV_SETUP_GUI_EXE, {"status"});
      ovtest::writeFile(box.dir() + "/status.txt", text.output);
      return runStatus(box, "status");
    });
    // No health server is started here, so the verdict is not what this test is about; it asks
    // that the object could be read and agrees with the exit code.
    ASSERT_NE(run.exitCode, 98) << run.errors << run.note;
    EXPECT_EQ(statusOf(box, "status")["updater"], c.want);
    EXPECT_THAT(stripEscapes(ovtest::readFile(box.dir() + "/status.txt")), HasSubstr(c.line));
  }
}

// A damaged program is named whatever it says about itself: compared with the receipt of the run
// that installed it. Without a receipt, a program that cannot tell its version is itself the problem.
TEST(StatusRun, ADamagedProgramIsNamedWhateverItSaysAboutItself) {
  const std::string webrest = steptest::kBin + "/ov-webrest";
  struct Case {
    const char* name;
    // Runs inside the sandbox, where the path leads to the laid-out program; the names in this
    // table are used again outside, for the assertions.
    std::function<void()> damage;
  } cases[] = {
      {"cut to its first 4 KiB", [&] { fs::resize_file(webrest, 4096); }},
      {"a script printing junk", [&] { steptest::writeFile(webrest, "#!/bin/sh\necho 'no version here'\n"); }},
      {"a script printing another version", [&] { steptest::writeFile(webrest, "#!/bin/sh\necho 8.6.1\n"); }},
  };
  StepSandbox box({{"is-active", 0, "active\n"}});
  auto run = box.run([&] {
    steptest::layOut();
    // These two files and the programs are in place, undamaged, before the installation is
    // recorded. Recording later would take the damage into the receipt, and nothing would count as
    // modified.
    steptest::writeFile("/usr/local/bin/ov-setup", "uninstaller");
    steptest::writeFile("/usr/local/bin/ov-setup.sig", "signature");
    if (recordInstallation(steptest::setupRun(InstallNew))) return 97;
    const PayloadView payload = *openPayloadViewAt(OV_SETUP_GUI_EXE);
    int i = 0;
    for (const Case& c : cases) {
      // Each round begins with an original program, so the damage of the round before does not add
      // up. Removing it first means that the new copy is a new file.
      fs::remove(webrest);
      layPrograms(payload, steptest::kBin);
      c.damage();
      ::chmod(webrest.c_str(), 0755);
      // The number in the name is the index in the table, which the assertions use to bring each
      // result together with its case.
      if (runStatus(box, "damaged-" + std::to_string(i++)) == 98) return 98;
    }
    // An operator's edit of the configuration is told, not a problem.
    fs::remove(webrest);
    layPrograms(payload, steptest::kBin);
    // Appended after the receipt was made, so the configuration differs from its record while the
    // programs match theirs again.
    std::ofstream(kData + "/cfg-ovsv.yaml", std::ios::app) << "# edited\n";
    runStatus(box, "config");
    struct stat verified {};
    // After these runs verified.json must lie beside the receipt and be open to its owner alone.
    // The mask 07777 drops the file type and keeps the permission and special bits for the
    // comparison.
    if (::stat("/opt/Orvanta/Server/.receipt/verified.json", &verified) != 0 || (verified.st_mode & 07777) != 0600)
      return 96;
    // A machine whose setup kept no receipt, with a program that cannot tell its version.
    fs::remove_all("/opt/Orvanta/Server/.receipt");
    // The script that prints no version is the one needed here: one printing 8.6.1 would give a
    // known version and a different finding.
    cases[1].damage();
    runStatus(box, "no-receipt");
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.errors << run.note;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(cases[i].name);
    const json s = statusOf(box, "damaged-" + std::to_string(i));
    EXPECT_EQ(s["exitCode"], kStatusUnhealthy);
    EXPECT_EQ(s["files"]["source"], "receipt");
    // Compared with the full array, so the other two programs must not be reported along with the
    // damaged one.
    EXPECT_EQ(s["files"]["modified"], json::array({webrest}));
    EXPECT_THAT(s["problems"], ::testing::Contains("Modified: " + webrest)) << s.dump(2);
  }
  json s = statusOf(box, "config");
  EXPECT_EQ(s["files"]["configChanged"], json::array({kData + "/cfg-ovsv.yaml"}));
  EXPECT_EQ(s["files"]["modified"], json::array());
  // The node may have other problems, such as /health with no server started, so this asks only
  // that none of them mentions the configuration file.
  for (const json& p : s["problems"]) EXPECT_THAT(p.get<std::string>(), ::testing::Not(HasSubstr("cfg-ovsv.yaml")));

  s = statusOf(box, "no-receipt");
  EXPECT_EQ(s["files"]["source"], nullptr);
  EXPECT_EQ(s["files"]["reason"], "no receipt, and the installed version is unknown");
  EXPECT_THAT(s["problems"].dump(), HasSubstr("The installed version cannot be read, and nothing records the programs"));
}

// Another user reads what it may: the programs and the units; the data folder, closed to others,
// is named instead of being taken for empty, and the verdict is still given.
TEST(StatusRun, AnotherUserIsToldWhatItCouldNotRead) {
  ovtest::ThrowawayUser user;
  StepSandbox box({{"is-active", 0, "active\n"}});
  auto run = box.run([&] {
    steptest::layOut();
    fs::create_directories(kData + "/bin/ov-8.6.0");
    // A state that root would see as "done"; that "updater" is null below shows that the user
    // could not get at it.
    steptest::writeFile(kData + "/bin/update-state.json", R"({"phase":"done","exitCode":0})");
    ::chmod(kData.c_str(), 0700);
    // The user runs the fake systemctl and writes the output where the test reads it.
    ::chmod(box.dir().c_str(), 0755);
    ::chmod((box.dir() + "/bin").c_str(), 0755);
    { std::ofstream(box.dir() + "/systemctl.jsonl", std::ios::app); }
    ::chmod((box.dir() + "/systemctl.jsonl").c_str(), 0666);
    // The user may not create files in the sandbox folder, which is 0755, so its output gets a
    // folder of its own. The chmod after mkdir gives the bits that the umask took away.
    const std::string out = box.dir() + "/user-out";
    ::mkdir(out.c_str(), 0777);
    ::chmod(out.c_str(), 0777);
    return user.run([&] {
      // runStatus is not used here because it writes straight into the sandbox folder, where this
      // user has no right to create a file.
      const utilz::ExecResult r = utilz::ExecuteCommandEx(std::chrono::seconds(30), OV_SETUP_GUI_EXE, {"status", "--json"});
      ovtest::writeFile(out + "/status.json", r.output);
      return r.exitCode;
    });
  });
  ASSERT_EQ(run.exitCode, kStatusUnhealthy) << run.errors << run.note;
  const json s = json::parse(ovtest::readFile(box.dir() + "/user-out/status.json"), nullptr, false);
  // The program folder is open to others, so the version and the comparison with the payload still
  // work without access to the data folder.
  EXPECT_EQ(s["installedVersion"], "8.6.0");
  EXPECT_EQ(s["units"], json::parse(R"([{"name":"ov-velmod","state":"active"},{"name":"ov-webrest","state":"active"}])"));
  EXPECT_EQ(s["files"]["source"], "payload");
  EXPECT_EQ(s["files"]["modified"], json::array());
  EXPECT_EQ(s["stagedSets"], json::array());
  EXPECT_EQ(s["updater"], nullptr);
  // This entry tells the empty list and the null above apart from a node that really has no staged
  // sets and no updater state.
  EXPECT_EQ(s["unreadable"], json::array({kData}));
  // The web/REST certificate lies in the closed folder too: health cannot be confirmed.
  EXPECT_EQ(s["health"]["ok"], false);
  EXPECT_EQ(s["exitCode"], kStatusUnhealthy);
}

}  // namespace
}  // namespace installer
