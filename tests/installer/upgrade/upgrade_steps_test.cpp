// The upgrade's steps in the step sandbox: the hand-over from the legacy units (recording
// systemctl, small fake programs), the database migration and its scratch folder against planted
// files of another local user, and the whole sequence with the stand-in programs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/console.h"
#include "utilz/exec.h"
#include "installer/setuplog.h"
#include "installer/upgrade/handover.h"
#include "installer/upgrade/migration.h"
#include "tests/harness/namespace.h"
#include "tests/support/health_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/throwaway_user.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using harness::StepSandbox;
using harness::SystemctlRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Calls = std::vector<std::vector<std::string>>;

const std::string kUnits = "/etc/systemd/system";
const std::string kBin = "/opt/Orvanta/Server/bin";

// The console lines without progress lines and without the failure's note of where the log is.
std::vector<std::string> lines(const std::string& console) {
  std::vector<std::string> out;
  // Escapes go first, because the filter below compares the beginnings of lines.
  std::istringstream in(stripEscapes(console));
  for (std::string l; std::getline(in, l);)
    if (l.find("Copying file") == std::string::npos && !l.starts_with("⊙ Details are in the setup's log: "))
      out.push_back(l);
  return out;
}

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream is closed at the end of this statement, so the text is on disk before the
  // mode is set and before a script written this way is run.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Writes a new file with system calls alone, for another user's child forked beside the logging
// thread (see ThrowawayUser::run).
int plantFile(const char* path, const char* text) {
  // O_EXCL makes the call fail when anything, even a dangling link, already has this name, so a
  // plant cannot silently write into an existing file.
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const auto n = static_cast<ssize_t>(std::strlen(text));
  // A short write counts as a failure, since a truncated plant would test something else.
  const bool written = ::write(fd, text, static_cast<size_t>(n)) == n;
  // The close stands first in the condition so that the descriptor is closed even when the write
  // failed.
  return ::close(fd) == 0 && written ? 0 : 1;
}

// A fake program: appends its name and arguments to $OVFAKE_CALLS, exits 3 when the arguments
// contain $OVFAKE_FAIL_ON (when set), else runs `extra` and exits 0.
void fakeProgram(const std::string& path, const std::string& extra = "") {
  // The call is written down before the check for a forced failure, so a failing call shows in the
  // journal too. The match is on a substring of the arguments, not on the program name. The text
  // of extra has to end with a newline because "exit 0" follows it directly.
  put(path,
      "#!/bin/sh\necho \"" + fs::path(path).filename().string() +
          " $*\" >> \"$OVFAKE_CALLS\"\n"
          "if [ -n \"$OVFAKE_FAIL_ON\" ]; then case \"$*\" in *\"$OVFAKE_FAIL_ON\"*) echo failed-output; exit 3;; esac; fi\n" +
          extra + "exit 0\n",
      0755);
}

std::vector<std::string> fakeCalls(const StepSandbox& box) {
  std::vector<std::string> out;
  std::istringstream in(ovtest::readFile(box.dir() + "/calls.txt"));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The systemctl calls that change something: every one but the state questions.
Calls systemctlActions(const StepSandbox& box) {
  // The questions are left out because a step may ask for a unit's state several times, which
  // would make exact lists of calls brittle.
  Calls actions;
  for (const auto& c : box.systemctlCalls())
    if (c[0] != "is-active") actions.push_back(c);
  return actions;
}

void useFakes(const StepSandbox& box, const std::string& failOn = "") {
  ::setenv("OVFAKE_CALLS", (box.dir() + "/calls.txt").c_str(), 1);
  // Without a text to fail on, the variable stays unset and the scripts skip their failure check.
  if (!failOn.empty()) ::setenv("OVFAKE_FAIL_ON", failOn.c_str(), 1);
}

// The names are derived in a chain: dump file, renamed file, database, virtual site. For
// "dump-1_OV6_sales.zip" the part up to the first underscore is cut, giving "OV6_sales.zip"; the
// ending goes and OV6 becomes OV, giving "OV_sales"; what follows "OV_" is the site "sales". A
// database without that prefix, such as "OVX", has no site. The ".zip" ending is matched by letter
// case, so ".ZIP" stays in the name.
TEST(UpgradeNames, Derivations) {
  struct Case {
    std::string dump;
    std::optional<std::string> file;
    std::string db, site;
  } cases[] = {
      {"dump-1_OV6_sales.zip", "OV6_sales.zip", "OV_sales", "sales"},
      {"x_OV6.zip", "OV6.zip", "OV", ""},
      {"x_X.zip", "X.zip", "OVX", ""},
      {"x_OV6_a.ZIP", "OV6_a.ZIP", "OV_a.ZIP", "a.ZIP"},
      {"a_b_c.zip", "b_c.zip", "OVb_c", ""},
      {"nounderscore.zip", std::nullopt, "OVnounderscore", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dump);
    EXPECT_EQ(exportedFileName(c.dump), c.file);
    // A dump without an underscore has no new name, so its database name comes from the name it
    // already has, as when the export leaves such a file alone.
    const std::string db = databaseNameOf(c.file.value_or(c.dump));
    EXPECT_EQ(db, c.db);
    EXPECT_EQ(virtualSiteOf(db), c.site);
  }
  EXPECT_EQ(legacyWorkerSite("ov6-wrk-alpha.service"), "alpha");
  EXPECT_EQ(legacyWorkerSite("ov6-wrk-alpha"), "alpha");
  // The ".service" ending is removed at the end of the name alone, so a drop-in folder's name does
  // not turn into the site "alpha".
  EXPECT_EQ(legacyWorkerSite("ov6-wrk-alpha.service.d"), "alpha.service.d");
}

// Legacy workers alpha (running, with a drop-in folder), beta (stopped) and gamma (running);
// the web/REST unit stopped, the database unit running.
std::vector<SystemctlRule> legacyPlan() {
  // The bare is-active rule answers 3, systemctl's code for a unit that is not running, to
  // questions no narrower rule covers. Here those are beta and the web/REST unit.
  return {{"is-active", 3}, {"is-active ov6-wrk-alpha.service", 0}, {"is-active ov6-wrk-gamma.service", 0},
          {"is-active ov6-velmodb", 0}};
}

void legacyUnits() {
  for (const char* site : {"alpha", "beta", "gamma"}) put(kUnits + "/ov6-wrk-" + site + ".service", "[Unit]\n");
  // The drop-in folder lies beside the units and its name starts like one of them. The steps must
  // not take it for a unit of its own.
  put(kUnits + "/ov6-wrk-alpha.service.d/override.conf", "[Service]\nNice=5\n");
}

TEST(UpgradeHandover, StopsAndDisablesLegacyUnitsAndStartsMatchingWorkers) {
  // The workers of alpha and gamma run until they are stopped.
  std::vector<SystemctlRule> plan = {{"is-active", 3},
                                     {"is-active ov6-wrk-alpha.service", 0, "", 1},
                                     {"is-active ov6-wrk-gamma.service", 0, "", 1},
                                     {"is-active ov6-velmodb", 0}};
  // The new workers report as running once started, so the start of a site can be confirmed.
  plan.insert(plan.end(), {{"is-active ov-wrk-alpha", 0}, {"is-active ov-wrk-gamma", 0}});
  StepSandbox box(plan);
  auto run = box.run([&] {
    legacyUnits();
    fakeProgram(kBin + "/ov-wrk");
    useFakes(box);
    // The list of workers that were running is the hand-over between the steps: it decides at the
    // end which new workers are started.
    const auto stopped = stopWorkerServices();
    // An error converts to true, so the chain stops at the first step that fails and the later
    // steps are not called.
    if (!stopped || disableOldWorkerServices() || stopWebRestService() || stopVelmoDBService()) return 1;
    // Five sites go in and four units come out, because the empty name is skipped. Beta and delta
    // get a unit but no start: delta's worker is not in the list of running ones, and "Beta" does
    // not match "beta".
    const std::vector<std::string>& active = *stopped;
    // Omega's worker ran but its site was not migrated; Beta differs in letter case only.
    if (createAndStartNewWorkerServices({"alpha", "", "beta", "gamma", "delta"},
                                        {active[0], active[1], "ov6-wrk-Beta.service", "ov6-wrk-omega.service"}))
      return 1;
    // Code 2 separates a wrong list of running workers from a step that failed with 1.
    return active == std::vector<std::string>{"ov6-wrk-alpha.service", "ov6-wrk-gamma.service"} ? 0 : 2;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_THAT(lines(run.output),
              ElementsAre("» Stopping all running \"worker\" system services... ▷",
                          "  ⋮ Stopping service ov6-wrk-alpha.service... ✓ DONE",
                          "  ⋮ Stopping service ov6-wrk-gamma.service... ✓ DONE",
                          "» Disabling all old \"worker\" system services... ▷",
                          "  ⋮ Disabling service ov6-wrk-alpha.service... ✓ DONE",
                          "  ⋮ Disabling service ov6-wrk-beta.service... ✓ DONE",
                          "  ⋮ Disabling service ov6-wrk-gamma.service... ✓ DONE",
                          "» Stopping the \"Web/REST\" system service... ✓ DONE",
                          "» Disabling the old \"Web/REST\" system service... ✓ DONE",
                          "» Stopping the \"VelmoDB\" system service... ✓ DONE",
                          "» Disabling the old \"VelmoDB\" system service... ✓ DONE",
                          "» Creating new \"worker\" system services... ✓ DONE",
                          "  ⋮ Starting virtual site alpha... ✓ DONE", "  ⋮ Starting virtual site gamma... ✓ DONE"));
  // Every unit is created before the first start.
  EXPECT_THAT(fakeCalls(box), ElementsAre("ov-wrk svc install --virtualsite alpha", "ov-wrk svc install --virtualsite beta",
                                          "ov-wrk svc install --virtualsite gamma",
                                          "ov-wrk svc install --virtualsite delta"));
  // The console reports the web/REST stop as done, yet no stop call for it is expected: the unit
  // was not running, so it is just disabled. The same holds for beta. For a running unit the stop
  // comes before the disable.
  const Calls actions = systemctlActions(box);
  EXPECT_EQ(actions, (Calls{{"stop", "ov6-wrk-alpha.service"},
                            {"stop", "ov6-wrk-gamma.service"},
                            {"disable", "ov6-wrk-alpha.service"},
                            {"disable", "ov6-wrk-beta.service"},
                            {"disable", "ov6-wrk-gamma.service"},
                            {"disable", "ov6-webrest"},
                            {"stop", "ov6-velmodb"},
                            {"disable", "ov6-velmodb"},
                            {"start", "ov-wrk-alpha"},
                            {"start", "ov-wrk-gamma"}}));
  // The folder is left where it is and mentioned once in the log, so an operator's own settings
  // are not lost.
  EXPECT_EQ(box.logOf("disableOldWorkerServices", "Leaving drop-in folder of worker service alone").size(), 1u);
  const auto entry = box.logOf("createAndStartNewWorkerServices");
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(entry[0]["tag"], "+entry");
  // The entry record holds the list as it was passed, so the empty name is still counted here.
  EXPECT_EQ(entry[0]["virtualSites"].size(), 5u);
}

// A reboot after a run stopped half-way starts the legacy workers not yet disabled; a resumed run
// stops them as it disables them, and remembers the running ones before it stops any.
TEST(UpgradeHandover, ResumedRunStopsWorkersThatRunAgainAndRemembersFirst) {
  // In this plan alpha and gamma keep answering that they run, even after a stop. That lets one
  // run stand for a reboot between the stopping and the disabling step.
  StepSandbox box(legacyPlan());
  auto run = box.run([&] {
    legacyUnits();
    std::vector<std::string> remembered;
    // The callback receives the running workers so that the caller can store them. If they were
    // stored after the stops, an interruption in between would lose which workers to start again.
    // The empty error it returns means that storing worked.
    const auto stopped = stopWorkerServices([&](const std::vector<std::string>& active) {
      remembered = active;
      return utilz::Error();
    });
    if (!stopped || remembered != *stopped) return 2;
    return disableOldWorkerServices() ? 1 : 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  // In the second step the disable comes before the stop, so a further reboot would not bring the
  // worker back. Beta is not running and therefore gets a disable without a stop.
  const Calls actions = systemctlActions(box);
  // The fake says alpha and gamma still run after their stop, as after a reboot.
  EXPECT_EQ(actions, (Calls{{"stop", "ov6-wrk-alpha.service"},
                            {"stop", "ov6-wrk-gamma.service"},
                            {"disable", "ov6-wrk-alpha.service"},
                            {"stop", "ov6-wrk-alpha.service"},
                            {"disable", "ov6-wrk-beta.service"},
                            {"disable", "ov6-wrk-gamma.service"},
                            {"stop", "ov6-wrk-gamma.service"}}));
}

TEST(UpgradeHandover, Failures) {
  struct Case {
    const char* name;
    // Rules added to the usual legacy plan to make a single systemctl call fail.
    std::vector<SystemctlRule> extra;
    // Text that makes the fake worker program fail when its arguments contain it; empty when
    // systemctl is the one to fail.
    std::string failOn;
    std::function<utilz::Error()> steps;
    // The last console lines, from the failing action to the advice. Lines before them differ
    // between the cases and are not compared.
    std::vector<std::string> tail;
    // Step name and comment together pick the one log record that must describe the failure.
    const char* fn;
    const char* comment;
  } cases[] = {
      {"a running worker that does not stop",
       {{"stop ov6-wrk-gamma.service", 1}},
       "",
       [] { return stopWorkerServices().error(); },
       {"  ⋮ Stopping service ov6-wrk-gamma.service... ✗ ERROR", "⊙ Unable to stop service ov6-wrk-gamma.service",
        "⊙ Reason: exit status 1", "⊙ Please stop it manually and try again"},
       "stopWorkerServices",
       "Unable to stop worker service"},
      {"a worker the service manager refuses to disable",
       {{"disable ov6-wrk-beta.service", 1}},
       "",
       [] { return disableOldWorkerServices(); },
       {"  ⋮ Disabling service ov6-wrk-beta.service... ✗ ERROR", "⊙ Unable to disable service ov6-wrk-beta.service",
        "⊙ Reason: exit status 1", "⊙ Please disable it manually and try again"},
       "disableOldWorkerServices",
       "Unable to disable old worker service"},
      {"the legacy web/REST unit refuses to be disabled",
       {{"disable ov6-webrest", 1}},
       "",
       [] { return stopWebRestService(); },
       {"» Stopping the \"Web/REST\" system service... ✓ DONE",
        "» Disabling the old \"Web/REST\" system service... ✗ ERROR", "⊙ Unable to disable service ov6-webrest",
        "⊙ Reason: exit status 1", "⊙ Please disable it manually and try again"},
       "stopWebRestService",
       "Unable to disable old web/REST service"},
      {"the legacy database unit does not stop",
       {{"stop ov6-velmodb", 5}},
       "",
       [] { return stopVelmoDBService(); },
       {"» Stopping the \"VelmoDB\" system service... ✗ ERROR", "⊙ Unable to stop service ov6-velmodb",
        "⊙ Reason: exit status 5", "⊙ Please stop it manually and try again"},
       "stopVelmoDBService",
       "Unable to stop VelmoDB service"},
      {"a worker that cannot be created",
       {},
       "--virtualsite beta",
       [] { return createAndStartNewWorkerServices({"alpha", "beta"}, {"ov6-wrk-alpha.service"}); },
       {"» Creating new \"worker\" system services... ✗ ERROR", "⊙ Failed to create worker service for virtual site: beta",
        "⊙ Reason: exit status 3"},
       "createAndStartNewWorkerServices",
       "Failed to create worker service"},
      {"a worker that does not start",
       {{"start ov-wrk-alpha", 1}},
       "",
       [] { return createAndStartNewWorkerServices({"alpha"}, {"ov6-wrk-alpha.service"}); },
       {"» Creating new \"worker\" system services... ✓ DONE", "  ⋮ Starting virtual site alpha... ✗ ERROR",
        "⊙ Unable to start virtual site alpha", "⊙ Reason: exit status 1"},
       "createAndStartNewWorkerServices",
       "Unable to start virtual site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = legacyPlan();
    // The faulty rule joins the working plan, so the calls leading up to the failure still
    // succeed. In the first case alpha is stopped before gamma refuses.
    plan.insert(plan.end(), c.extra.begin(), c.extra.end());
    StepSandbox box(plan);
    auto run = box.run([&] {
      legacyUnits();
      fakeProgram(kBin + "/ov-wrk");
      useFakes(box, c.failOn);
      return c.steps() ? 1 : 0;
    });
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const auto l = lines(run.output);
    // Guards the subtraction below: with fewer lines than expected, the iterator would point
    // before the beginning of the list.
    ASSERT_GE(l.size(), c.tail.size()) << run.output;
    EXPECT_EQ(std::vector<std::string>(l.end() - static_cast<long>(c.tail.size()), l.end()), c.tail);
    const auto errors = box.logOf(c.fn, c.comment);
    // Exactly one record: a failure logged both by the step and by something beneath it would show
    // up as two.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["level"], "error");
  }
}

// ---- Migration -----------------------------------------------------------------------------

const std::string kLegacyVelmod = "/opt/Orvanta/ServerV6/bin/velmod";

// A legacy dump program that writes `files` into the folder after -d (the last argument).
void fakeLegacyDump(const std::vector<std::string>& files) {
  // A shell loop without a list runs over the script's arguments, so d ends up as the last one.
  // For "dump -a ADDRESS -c DATA -d DIR" that is DIR, the export folder.
  std::string extra = "for a; do d=\"$a\"; done\n";
  for (const auto& f : files) extra += "echo dump > \"$d/" + f + "\"\n";
  // A folder among the dumps, which renaming and import both have to pass over.
  extra += "mkdir \"$d/subfolder\"\n";
  fakeProgram(kLegacyVelmod, extra);
}

// The export folder the steps are given here: in the sandbox's temporary folder.
std::string scratchOf(const StepSandbox& box) { return box.dir() + "/tmp/orvsrvupgr"; }

// The scratch folder's place, open to every user as /tmp is (sticky, world-writable).
std::string openTmp(const StepSandbox& box) {
  ::chmod(box.dir().c_str(), 0711);
  ::chmod((box.dir() + "/tmp").c_str(), 01777);
  // The path is the one scratchOf gives. Mode 0711 on the sandbox folder lets another user pass
  // through to tmp without listing what lies beside it; without that, the plants could not be
  // made.
  return box.dir() + "/tmp/orvsrvupgr";
}

// Has to match the line a fake program writes, so program name, argument order and single blanks
// all count. The file keeps its OV6 name while the database gets the new one.
std::string importLine(const std::string& dir, const std::string& file, const std::string& db) {
  return "velmod import --conn velmodbs://ovserver:" OV_DATABASE_CREDENTIAL_FOR_TESTS "@127.0.0.1:41415 --type legacy --file " +
         dir + "/" + file + " --db " + db + " --drop";
}

// The export, then the import of what it made: the sites found, or the first failure (reported).
utilz::Result<std::vector<std::string>> exportThenImport(const std::string& dir) {
  auto exported = exportOldVelmoDBDatabases(dir);
  // A failed export is handed on unchanged and the import is not tried, so callers see the first
  // failure.
  if (!exported) return exported.error();
  return importOldVelmoDBDatabases(*exported);
}

TEST(UpgradeMigration, ExportRenamesImportsInByteOrderAndKeepsFilesWithoutUnderscore) {
  StepSandbox box;
  std::vector<std::string> sites;
  auto run = box.run([&] {
    // The files are listed out of order on purpose. In byte order "." comes before "_", so OV6.zip
    // precedes OV6_a.zip, and capital X precedes the small l of loose.zip.
    fakeLegacyDump({"d-1_OV6_b.zip", "d-1_OV6_a.zip", "d-1_OV6.zip", "loose.zip", "d-1_X.zip"});
    fakeProgram(kBin + "/velmod");
    fakeProgram(kBin + "/ov-webrest");
    useFakes(box);
    const auto s = exportThenImport(scratchOf(box));
    if (!s || postUpdate()) return 1;
    // The sites leave the sandbox run through a file, since the run itself returns an exit code.
    std::ofstream(box.dir() + "/sites.txt") << ::testing::PrintToString(*s);
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string dir = box.dir() + "/tmp/orvsrvupgr";
  EXPECT_THAT(lines(run.output),
              ElementsAre("» Exporting old VelmoDB databases... ✓ DONE",
                          "» Importing old databases into new VelmoDB Server... ✓ DONE", "» Running post-update tasks... ▷",
                          "  ⋮ Performing post-upgrade tasks (can take long, please be patient)... ✓ DONE"));
  // Five databases are imported but two sites result: OV, OVX and OVloose carry no site name.
  EXPECT_EQ(ovtest::readFile(box.dir() + "/sites.txt"), "{ \"a\", \"b\" }");
  EXPECT_THAT(fakeCalls(box),
              ElementsAre("velmod dump -a 127.0.0.1:57888 -c /opt/Orvanta/ServerV6/data -d " + dir,
                          importLine(dir, "OV6.zip", "OV"), importLine(dir, "OV6_a.zip", "OV_a"),
                          importLine(dir, "OV6_b.zip", "OV_b"), importLine(dir, "X.zip", "OVX"),
                          importLine(dir, "loose.zip", "OVloose"), "ov-webrest dbcmd --postupgradetasks"));
  // The dumps were renamed in place, are still there after the import, and the subfolder was not
  // touched.
  EXPECT_EQ(ovtest::listDir(dir),
            (std::vector<std::string>{"OV6.zip", "OV6_a.zip", "OV6_b.zip", "X.zip", "loose.zip", "subfolder"}));
  const auto kept = box.logOf("exportOldVelmoDBDatabases", "Exported database file has no underscore, keeping its name");
  ASSERT_EQ(kept.size(), 1u);
  // The dump without an underscore is imported under its own name, and the log says so.
  EXPECT_EQ(kept[0]["oldName"], "loose.zip");
}

TEST(UpgradeMigration, ProgramFailures) {
  struct Case {
    // Each text hits one call. "OV_a" occurs in the import's --db argument but not in the file
    // name OV6_a.zip, so the export before it succeeds.
    const char* failOn;
    std::vector<std::string> tail;
    const char* fn;
    const char* comment;
  } cases[] = {
      {"dump", {"» Exporting old VelmoDB databases... ✗ ERROR", "⊙ Failed to export old VelmoDB databases: exit status 3"},
       "exportOldVelmoDBDatabases", "Failed to export old VelmoDB databases"},
      {"OV_a",
       {"» Importing old databases into new VelmoDB Server... ✗ ERROR",
        "⊙ Failed to import old VelmoDB databases: exit status 3"},
       "importOldVelmoDBDatabases", "Failed to import old VelmoDB databases"},
      {"postupgradetasks",
       {"  ⋮ Performing post-upgrade tasks (can take long, please be patient)... ✗ ERROR",
        "⊙ Failed to execute configuration checks and adjustments: exit status 3"},
       "postUpdate", "Failed to execute configuration checks and adjustments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failOn);
    StepSandbox box;
    auto run = box.run([&] {
      fakeLegacyDump({"d_OV6_a.zip"});
      fakeProgram(kBin + "/velmod");
      fakeProgram(kBin + "/ov-webrest");
      useFakes(box, c.failOn);
      // The condition covers both parts: a failed export or import gives 1 without running the
      // post-update tasks, otherwise their own error decides.
      return !exportThenImport(scratchOf(box)) || postUpdate() ? 1 : 0;
    });
    EXPECT_EQ(run.exitCode, 1) << run.output;
    const auto l = lines(run.output);
    ASSERT_GE(l.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(l.end() - static_cast<long>(c.tail.size()), l.end()), c.tail);
    const auto err = box.logOf(c.fn, c.comment);
    ASSERT_EQ(err.size(), 1u);
    EXPECT_EQ(err[0]["res"], 3);
    // The failing program's output belongs in the log record, as the console shows the exit status
    // alone.
    EXPECT_EQ(err[0]["outp"], "failed-output\n");
  }
}

// Another local user plants a folder with an extra dump, or a link to root's files, at the
// scratch folder's name before the upgrade: the export removes the plant (not what a link points
// to), makes its own folder closed to others, and only the real dumps are imported.
TEST(UpgradeMigration, PlantsBeforeTheExportAreRemoved) {
  // Acting as a second local user and checking for files owned by uid 0 both need root, so the
  // test is skipped elsewhere.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ovtest::ThrowawayUser attacker;
  // Both kinds of plant matter because removing them differs: a folder has to go with its
  // contents, a link without following it.
  for (const bool asLink : {false, true}) {
    SCOPED_TRACE(asLink ? "link" : "folder");
    StepSandbox box;
    auto run = box.run([&] {
      const std::string scratch = openTmp(box);
      put("/opt/victim/keep.zip", "root's");
      // The path is put together before the other user's child starts, as the child is limited to
      // plain system calls.
      const std::string dump = scratch + "/evil_OV6_evil.zip";
      const int planted = attacker.run([&] {
        if (asLink) return ::symlink("/opt/victim", scratch.c_str()) == 0 ? 0 : 1;
        // The umask cuts the mode given to mkdir, so chmod sets 0777 afterwards. This way the
        // planted folder is open to root's programs and to its owner alike.
        if (::mkdir(scratch.c_str(), 0777) != 0 || ::chmod(scratch.c_str(), 0777) != 0) return 1;
        return plantFile(dump.c_str(), "attacker's");
      });
      // Codes from 90 up mark a broken test set-up or a failed check, while 1 means that the
      // export or import itself failed.
      if (planted != 0) return 90;
      fakeLegacyDump({"d_OV6_a.zip"});
      fakeProgram(kBin + "/velmod");
      useFakes(box);
      if (!exportThenImport(scratchOf(box))) return 1;
      struct stat st{};
      // lstat does not follow links, so a link left at this name fails the folder test even if it
      // points to a proper folder. The folder has to belong to root and give no rights to group or
      // others.
      if (::lstat(scratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) return 91;
      return ovtest::readFile("/opt/victim/keep.zip") == "root's" ? 0 : 92;
    });
    ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
    const auto calls = fakeCalls(box);
    // One dump and one import. A planted file taken along would show up as a third call.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_THAT(calls[1], HasSubstr("--db OV_a --drop"));
  }
}

// The scratch folder replaced between export and import (possible where its place is not
// sticky): a folder of another user with an extra dump, or a link, is refused before any import.
TEST(UpgradeMigration, ReplacedScratchFolderIsRefusedAtImport) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  ovtest::ThrowawayUser attacker;
  struct Case {
    bool asLink;
    // The refusal names its cause, so the text depends on the kind of replacement and on the uid
    // the other user was given.
    std::string reason;
  } cases[] = {{false, "belongs to another user (uid " + std::to_string(attacker.uid()) + ")"},
               {true, "is not a folder (a symbolic link or a file)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    StepSandbox box;
    auto run = box.run([&] {
      const std::string scratch = openTmp(box);
      fakeLegacyDump({"d_OV6_a.zip"});
      fakeProgram(kBin + "/velmod");
      useFakes(box);
      // The export has to finish first: its result is what the import is given, and the swap
      // happens between the two.
      const auto exported = exportOldVelmoDBDatabases(scratchOf(box));
      if (!exported) return 89;
      // Moving the real folder away frees the name. Root can do this here, standing in for a place
      // where the sticky bit does not protect it.
      fs::rename(scratch, box.dir() + "/tmp/moved-away");
      const std::string movedAway = box.dir() + "/tmp/moved-away";
      // Named as the export leaves its files, so the import would accept it by name. The refusal
      // therefore has to come from the folder's owner.
      const std::string dump = scratch + "/OV6_evil.zip";
      const int planted = attacker.run([&] {
        // The link leads to the genuine export with the genuine dumps. It is refused all the same,
        // because the check looks at the name itself and not at what it leads to.
        if (c.asLink) return ::symlink(movedAway.c_str(), scratch.c_str()) == 0 ? 0 : 1;
        if (::mkdir(scratch.c_str(), 0755) != 0) return 1;
        return plantFile(dump.c_str(), "attacker's");
      });
      if (planted != 0) return 90;
      // The import is expected to fail, so 1 is the wanted result; 89 and 90 mean that the test
      // did not get this far.
      return importOldVelmoDBDatabases(*exported) ? 0 : 1;
    });
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_THAT(lines(run.output), ElementsAre("» Exporting old VelmoDB databases... ✓ DONE",
                                               "» Importing old databases into new VelmoDB Server... ✗ ERROR",
                                               "⊙ Unsafe export directory: " + box.dir() + "/tmp/orvsrvupgr " + c.reason));
    EXPECT_EQ(fakeCalls(box).size(), 1u);  // the dump only
    EXPECT_EQ(box.logOf("importOldVelmoDBDatabases", "Unsafe export directory").size(), 1u);
  }
}

// The scratch folder removed between export and import (a cleaner of the temporary folder).
TEST(UpgradeMigration, NoScratchFolderAtImport) {
  StepSandbox box;
  auto run = box.run([&] {
    fakeLegacyDump({"d_OV6_a.zip"});
    fakeProgram(kBin + "/velmod");
    useFakes(box);
    const auto exported = exportOldVelmoDBDatabases(scratchOf(box));
    if (!exported) return 89;
    // The result carries the path of the folder, which the import looks up again instead of
    // relying on the earlier success.
    fs::remove_all(exported->path);
    return importOldVelmoDBDatabases(*exported) ? 0 : 1;
  });
  EXPECT_EQ(run.exitCode, 1);
  // A vanished folder gets its own message. Treating it as an export without databases would let
  // the upgrade go on and leave the old data behind.
  EXPECT_THAT(lines(run.output), ElementsAre("» Exporting old VelmoDB databases... ✓ DONE",
                                             "» Importing old databases into new VelmoDB Server... ✗ ERROR",
                                             "⊙ Export directory does not exist: " + box.dir() + "/tmp/orvsrvupgr"));
  EXPECT_EQ(box.logOf("importOldVelmoDBDatabases", "Export directory does not exist, cannot import databases").size(), 1u);
}

// ---- The sequence --------------------------------------------------------------------------

// A legacy machine of stand-ins: sites alpha (worker running) and beta (stopped), a database of
// no site; the built setup, run without --silent, detects the upgrade and runs it through against
// a recording systemctl.
// A legacy installation with two sites (alpha's worker running) for the whole sequence.
void legacyWithTwoSites(const StepSandbox& box) {
  fs::create_directories("/opt/Orvanta/ServerV6/bin");
  fs::copy_file(OV_STANDIN_VELMOD, kLegacyVelmod);
  // The file names become the databases: OV6_alpha turns into OV_alpha with site alpha, while misc
  // turns into OVmisc and gets no worker.
  for (const char* db : {"OV6_alpha", "OV6_beta", "misc"}) put(std::string("/opt/Orvanta/ServerV6/data/") + db + ".vdb", db);
  for (const char* site : {"alpha", "beta"}) put(kUnits + "/ov6-wrk-" + site + ".service", "[Unit]\n");
  ::setenv("OVSTUB_JOURNAL", (box.dir() + "/standins.jsonl").c_str(), 1);
  ::setenv("TERM", "dumb", 1);
}

TEST(UpgradeSequence, StepsInOrder) {
  // Beta's legacy worker is covered by the general answer 3 and so counts as stopped. The units
  // named with ov- answer as running, which the checks after their start depend on.
  StepSandbox box({{"is-active", 3},
                   {"is-active ov6-wrk-alpha.service", 0},
                   {"is-active ov6-velmodb", 0},
                   {"is-active ov-velmod", 0},
                   {"is-active ov-webrest", 0},
                   {"is-active ov-wrk-alpha", 0}});
  auto run = box.run([&] {
    // Has to come before the health server starts, so that the server and the setup share the
    // private network.
    if (!ovtest::enterPrivateNetwork()) return 90;
    ovtest::TlsHealthServer health;  // with the certificate that the upgrade makes
    legacyWithTwoSites(box);
    // The time limit turns a setup that hangs into a failed test.
    const auto r = utilz::ExecuteCommandEx(std::chrono::seconds(300), OV_SETUP_GUI_EXE, {"install"});
    // The setup's output was captured by this call, so it is written out again for the sandbox to
    // collect as the run's own.
    std::fwrite(r.output.data(), 1, r.output.size(), stdout);
    return r.exitCode;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  std::vector<std::string> steps;
  // Keeps the headings and the final line and cuts them at the dots before the outcome: "» Running
  // post-update tasks... ▷" becomes "» Running post-update tasks". A line without dots stays
  // whole.
  for (const auto& l : lines(run.output))
    if (l.starts_with("» ") || l.starts_with("✓ Upgrade")) steps.push_back(l.substr(0, l.find("...")));
  // The order is what protects the data. The export comes before the legacy database unit is
  // stopped, because the dump is taken through that server's address. The import waits until the
  // new server is configured and started, and the workers come after the web/REST unit.
  EXPECT_THAT(steps, ElementsAre("» Version: 8.6.0 • Operating System: linux • Architecture: amd64",
                                 "» Install type: upgrade", "» Verifying the integrity of the setup",
                                 "» Stopping all running \"worker\" system services",
                                 "» Disabling all old \"worker\" system services", "» Stopping the \"Web/REST\" system service",
                                 "» Disabling the old \"Web/REST\" system service", "» Exporting old VelmoDB databases",
                                 "» Stopping the \"VelmoDB\" system service", "» Disabling the old \"VelmoDB\" system service",
                                 "» Ensuring necessary directories exist",
                                 "» Restricting the permissions of the product's own files",
                                 "» Installing the \"VelmoDB\" system service", "» Configuring the \"VelmoDB\" database server",
                                 "» Starting the \"VelmoDB\" system service",
                                 "» Importing old databases into new VelmoDB Server", "» Running post-update tasks",
                                 "» Installing the \"Web/REST\" system service", "» Starting the \"Web/REST\" system service",
                                 "» Creating new \"worker\" system services", "» Configuring uninstaller",
                                 "» Checking that Orvanta Server! is running", "✓ Upgrade completed successfully."));
  EXPECT_THAT(stripEscapes(run.output), ::testing::EndsWith("✓ Upgrade completed successfully.\n\n" + ruleLine(79) + "\n"));
  // The databases arrived under their names; post-upgrade tasks after the imports.
  std::vector<std::string> progs;
  for (const auto& l : lines(ovtest::readFile(box.dir() + "/standins.jsonl"))) {
    auto j = nlohmann::json::parse(l);
    std::string call = j["prog"].get<std::string>();
    // Two arguments are enough to tell the calls apart and leave out paths and other values that
    // vary.
    for (size_t i = 0; i < 2 && i < j["args"].size(); ++i) call += " " + j["args"][i].get<std::string>();
    // Counting from 0, the arguments are import, --conn, its value, --type, legacy, --file, its
    // path, --db and the database name, so index 8 is the name.
    if (call.starts_with("velmod import")) call += " " + j["args"][8].get<std::string>();
    progs.push_back(call);
  }
  // Credentials and the certificate are prepared before the first import. The two worker installs
  // belong to alpha and beta; misc has no site and adds none.
  EXPECT_THAT(progs, ElementsAre("velmod dump -a", "ov-webrest dbcred provision", "velmod svc install", "velmod crt ensure",
                                 "velmod import --conn OV_alpha", "velmod import --conn OV_beta",
                                 "velmod import --conn OVmisc", "ov-webrest dbcmd --postupgradetasks",
                                 "ov-webrest svc install", "ov-wrk svc install", "ov-wrk svc install"));
  Calls starts;
  for (const auto& c : box.systemctlCalls())
    if (c[0] == "start") starts.push_back(c);
  // Beta gets a unit but no start, because its legacy worker was stopped before the upgrade.
  EXPECT_EQ(starts, (Calls{{"start", "ov-velmod"}, {"start", "ov-webrest"}, {"start", "ov-wrk-alpha"}}));
  EXPECT_THAT(stripEscapes(run.output), HasSubstr("✓ DONE (0 path(s) narrowed)"));
}

// The upgrade stops after its imports (the post-upgrade tasks fail); the next plain run is an
// upgrade again although the new programs are in place, says where it resumes, imports nothing
// twice, and starts the worker that ran before the first run stopped it.
TEST(UpgradeSequence, AnUpgradeStoppedHalfWayIsResumed) {
  // The legacy worker of alpha counts as running just until the first run stops it. The second run
  // cannot learn this from systemctl any more, so alpha's start at the end shows that the stored
  // record was used.
  StepSandbox box({{"is-active", 3},
                   {"is-active ov6-wrk-alpha.service", 0, "", 1},
                   {"is-active ov6-velmodb", 0},
                   {"is-active ov-velmod", 0},
                   {"is-active ov-webrest", 0},
                   {"is-active ov-wrk-alpha", 0}});
  auto run = box.run([&] {
    if (!ovtest::enterPrivateNetwork()) return 89;
    ovtest::TlsHealthServer health;
    legacyWithTwoSites(box);
    // The plan is keyed by program and arguments, so this one call fails with 3 while the other
    // ov-webrest calls work as usual.
    put(box.dir() + "/standin-plan.json", R"({"ov-webrest dbcmd --postupgradetasks": {"exit": 3}})");
    ::setenv("OVSTUB_PLAN", (box.dir() + "/standin-plan.json").c_str(), 1);
    const auto first = utilz::ExecuteCommandEx(std::chrono::seconds(300), OV_SETUP_GUI_EXE, {"install"});
    // The interruption has to be a reported failure with code 1; another code would mean that the
    // run ended for some other reason.
    if (first.exitCode != 1) return 90;
    // Without this record the next run could not tell a half-finished upgrade from an installed
    // product.
    if (!fs::exists("/opt/Orvanta/Server/.upgrade/progress.json")) return 91;
    ::unsetenv("OVSTUB_PLAN");
    // The dry run names what is left, and leaves the record as it was.
    const std::string record = ovtest::readFile("/opt/Orvanta/Server/.upgrade/progress.json");
    const auto plan = utilz::ExecuteCommandEx(std::chrono::seconds(60), OV_SETUP_GUI_EXE, {"install", "--dry-run", "--json"});
    // The text is compared in full: a dry run that rewrote the record, even with the same meaning,
    // would fail here.
    if (plan.exitCode != 0 || ovtest::readFile("/opt/Orvanta/Server/.upgrade/progress.json") != record) return 93;
    // Stored in the sandbox folder so that it can be parsed after the run.
    put(box.dir() + "/dry-run.json", plan.output);
    const auto again = utilz::ExecuteCommandEx(std::chrono::seconds(300), OV_SETUP_GUI_EXE, {"install"});
    // The second run's output alone is passed on. The check below that no import is mentioned
    // depends on this, as the first run did print one.
    std::fwrite(again.output.data(), 1, again.output.size(), stdout);
    // A completed upgrade has to remove its record folder, otherwise the next start would try to
    // resume again.
    return fs::exists("/opt/Orvanta/Server/.upgrade") ? 92 : again.exitCode;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string out = stripEscapes(run.output);
  EXPECT_THAT(out, HasSubstr("» Install type: upgrade"));
  EXPECT_THAT(out, HasSubstr("⊙ Resuming the upgrade from version 6 that stopped at: Running post-update tasks\n"));
  const auto plan = nlohmann::json::parse(ovtest::readFile(box.dir() + "/dry-run.json"));
  std::vector<std::string> planned;
  // The plan starts with the step that failed, not with the one after it, and lists none of the
  // finished steps.
  for (const auto& step : plan["steps"]) planned.push_back(step["fn"]);
  EXPECT_EQ(planned, (std::vector<std::string>{"postUpdate", "installWebRestService", "startWebRestService",
                                               "createAndStartNewWorkerServices", "installUninstaller",
                                               "checkProductRunning"}));
  EXPECT_THAT(out, Not(HasSubstr("Importing old databases")));
  EXPECT_THAT(out, ::testing::EndsWith("✓ Upgrade completed successfully.\n\n" + ruleLine(79) + "\n"));
  int imports = 0, dumps = 0;
  for (const auto& l : lines(ovtest::readFile(box.dir() + "/standins.jsonl"))) {
    const auto j = nlohmann::json::parse(l);
    // The check for empty arguments comes before the first one is read below.
    if (j["prog"] != "velmod" || j["args"].empty()) continue;
    imports += j["args"][0] == "import";
    dumps += j["args"][0] == "dump";
  }
  // Both runs write to the same journal, so these are totals: one import for each of the three
  // databases and one dump, all made by the first run.
  EXPECT_EQ(imports, 3);
  EXPECT_EQ(dumps, 1);
  Calls starts;
  for (const auto& c : box.systemctlCalls())
    if (c[0] == "start") starts.push_back(c);
  // The first run's two starts, then the second run's web/REST and the worker that ran before.
  EXPECT_EQ(starts, (Calls{{"start", "ov-velmod"}, {"start", "ov-webrest"}, {"start", "ov-wrk-alpha"}}));
}

}  // namespace
}  // namespace installer
