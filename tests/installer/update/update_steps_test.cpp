// The update and repair path in the step sandbox: a private mount namespace with the product laid
// out from the built setup's payload, the stand-in programs steered by their plan, and a
// recording systemctl.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installer/console.h"
#include "installer/log_scope.h"
#include "installer/step.h"
#include "installer/host/payload_copy.h"
#include "installer/host/payload.h"
#include "installer/selfcheck.h"
#include "installer/sequences.h"
#include "installer/update/executor.h"
#include "installer/update/guard.h"
#include "installer/update/staging.h"
#include "tests/harness/namespace.h"
#include "tests/installer/step_helpers.h"
#include "tests/support/health_server.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

namespace fs = std::filesystem;
using harness::StepSandbox;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

using steptest::kBin;
using steptest::kData;
using steptest::lines;
using steptest::useStandinPlan;
// The tests stage 8.6.0, so this is the finished folder that stagePayload is expected to return.
// The same path with ".incoming" appended stands for a staging that never completed.
const std::string kSet = kData + "/bin/ov-8.6.0";

// The mode is set by a separate chmod after the write, so the result does not depend on the umask.
// Scripts that stand in for a program need 0755, or they could not be executed.
void writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  steptest::writeFile(path, text);
  ::chmod(path.c_str(), mode);
}

// Called inside a sandbox child, so a payload that cannot be opened ends that child with code 90,
// and the parent sees it as the run's exit code. _Exit skips exit handlers and leaves buffered
// output unflushed.
PayloadView payload() {
  auto view = openPayloadViewAt(OV_SETUP_GUI_EXE);
  if (!view) std::_Exit(90);
  return *view;
}

// The product as a finished installation leaves it: programs, support files, registered units.
void installed() {
  // Code 92 tells a failed layout apart from the 90 and 91 that runSequence returns for its
  // network and certificate steps.
  if (steptest::layOut() != 0) std::_Exit(92);
  writeText("/etc/systemd/system/ov-velmod.service", "[Service]\n");
  writeText("/etc/systemd/system/ov-webrest.service", "[Service]\n");
}

std::string slurp(const std::string& path) { return ovtest::readFile(path); }

// Each case gets its own sandbox, with a shell script in place of the installed ov-webrest. An
// answer that is not a bare version, such as "Orvanta 8.6.0", or a failing command counts as older
// than 8.4.0 and passes. 8.7.0 is refused against the packaged 8.6.0, while 8.7.0-rc.1 is let
// through.
TEST(UpdateGuard, InstalledVersionProbe) {
  struct Case {
    const char* name;
    // Only the body: the loop puts the shebang line in front and a newline after it.
    std::string script;  // the installed ov-webrest
    bool allow;
    // Expected exit code of the child, 1 when the guard returned an error. It also selects the "✗
    // ERROR" or "✓ DONE" ending of the progress line.
    int exit;
    std::string detail;  // the console's detail line, or the refusal
  } cases[] = {
      {"same version with blanks", "printf ' 8.6.0 \\n'", false, 0, "  ⋮ Installed version: 8.6.0"},
      {"older", "echo 8.5.2", false, 0, "  ⋮ Installed version: 8.5.2"},
      {"pre-release of a newer one", "echo 8.7.0-rc.1", false, 0, "  ⋮ Installed version: 8.7.0-rc.1"},
      {"unknown command", "exit 2", false, 0, "  ⋮ Installed version: older than 8.4.0"},
      {"no version", "echo Orvanta 8.6.0", false, 0, "  ⋮ Installed version: older than 8.4.0"},
      {"newer", "echo 8.7.0", false, 1,
       "⊙ The installed Orvanta Server! is version 8.7.0, newer than this setup's 8.6.0. This server updated itself. "
       "Run the current setup, or pass --allow-downgrade to install the older version deliberately."},
      {"newer, allowed", "echo 8.7.0", true, 0, "  ⋮ Installed version: 8.7.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box;
    const auto run = box.run([&] {
      writeText(kBin + "/ov-webrest", "#!/bin/sh\n" + c.script + "\n", 0755);
      // The sequence ends the run on a refusal; otherwise it stops here, before the work.
      const GuardOutcome g = guardAgainstDowngrade(steptest::setupRun(InstallUpdate, {.allowDowngrade = c.allow}));
      return g.err ? 1 : 0;
    });
    EXPECT_EQ(run.exitCode, c.exit) << run.errors;
    // ElementsAre accepts exactly these two lines, so a refusal must take the place of the
    // "Installed version" line and not follow it.
    EXPECT_THAT(lines(run.output), ElementsAre(std::string("» Checking the installed version... ") +
                                                   (c.exit ? "✗ ERROR" : "✓ DONE"),
                                               c.detail));
  }
}

TEST(UpdateGuard, LogEntries) {
  StepSandbox box;
  auto run = box.run([] {
    writeText(kBin + "/ov-webrest", "#!/bin/sh\necho 'Orvanta 8.6.0'\n", 0755);
    // An empty `installed` means that no version could be read, so exit code 0 confirms that the
    // probe's failure reached the caller without being turned into a made-up version.
    return guardAgainstDowngrade(steptest::setupRun(InstallUpdate)).installed.empty() ? 0 : 1;
  });
  EXPECT_EQ(run.exitCode, 0);
  auto probe = box.logOf("guardAgainstDowngrade", "Version probe failed, treating the installation as older than 8.4.0");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0]["level"], "info");
  EXPECT_EQ(probe[0]["error"],
            kBin + "/ov-webrest version printed \"Orvanta 8.6.0\", which is not a version: parse version \"Orvanta "
                   "8.6.0\": Invalid Semantic Version");
  // Both functions must bracket their log entries: the first one recorded is the entry tag and the
  // last one the exit tag, on the path where the probe fails too. This is checked before the
  // second run adds its own entries.
  for (const char* fn : {"installedVersion", "guardAgainstDowngrade"}) {
    auto entries = box.logOf(fn);
    ASSERT_FALSE(entries.empty()) << fn;
    EXPECT_EQ(entries.front()["tag"], "+entry");
    EXPECT_EQ(entries.back()["tag"], "-exit");
  }

  // 8.7.0 is above the packaged 8.6.0, so this passes only through allowDowngrade, and the log
  // entry has to name both versions.
  run = box.run([] {
    writeText(kBin + "/ov-webrest", "#!/bin/sh\necho 8.7.0\n", 0755);
    return guardAgainstDowngrade(steptest::setupRun(InstallUpdate, {.allowDowngrade = true})).err ? 1 : 0;
  });
  EXPECT_EQ(run.exitCode, 0);
  auto passed = box.logOf("guardAgainstDowngrade", "Downgrade guard passed (allowDowngrade=true)");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0]["installed"], "8.7.0");
  EXPECT_EQ(passed[0]["packaged"], "8.6.0");
}

TEST(Staging, StagesTheSetWithItsDescriptorAndPrunes) {
  StepSandbox box;
  const auto run = box.run([] {
    for (const char* v : {"8.4.0", "8.5.0", "8.5.1"}) fs::create_directories(kData + "/bin/ov-" + std::string(v));
    // A non-empty unfinished folder of the very version about to be staged. Staging has to succeed
    // in spite of it and still return the final name, without the suffix.
    fs::create_directories(kSet + ".incoming/junk");
    auto dir = stagePayload(payload(), kData, "8.6.0");
    if (!dir) {
      // The error goes to stdout, where the parent's assertion on the exit code prints it along
      // with the rest of the output.
      std::printf("%s\n", dir.error().message().c_str());
      return 1;
    }
    std::printf("%s\n", dir->c_str());
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_EQ(run.output, kSet + "\n");
  // The namespace is gone with the child: the log tells what was staged.
  auto staged = box.logOf("stagePayload", "Packaged binaries staged");
  // The set's path, the server's version and its data layout have to appear in a single entry; the
  // layout is logged as the string "12", not as a number.
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]["setDir"], kSet);
  EXPECT_EQ(staged[0]["velmodVersion"], "4.3.0");
  EXPECT_EQ(staged[0]["dataLayout"], "12");
  EXPECT_EQ(box.logOf("stagePayload").back()["tag"], "-exit");
}

TEST(Staging, DescriptorBytesAndWhatIsLeft) {
  StepSandbox box;
  // The set, its descriptor and the store are reported from inside the namespace.
  const auto run = box.run([] {
    // With 8.4.0 and 8.5.1 present, staging 8.6.0 leaves "ov-8.5.1 ov-8.6.0": the newest earlier
    // set survives and the older one is pruned.
    for (const char* v : {"8.4.0", "8.5.1"}) fs::create_directories(kData + "/bin/ov-" + std::string(v));
    auto dir = stagePayload(payload(), kData, "8.6.0");
    if (!dir) return 1;
    // ordered_json keeps the keys in the order of the file, so the dumped text also checks key
    // order; plain json would sort them. Erasing stagedOn takes it out of the comparison, and
    // erasing an absent key does nothing, so its presence is not checked here.
    auto set = nlohmann::ordered_json::parse(slurp(*dir + "/set.json"));
    set.erase("stagedOn");
    // Each program's size and digest are those of the staged file; the rest is compared as text.
    for (auto& c : set["components"]) {
      const std::string staged = *dir + "/" + c["name"].get<std::string>();
      // Compared before they are erased. A missing size or digest reads as null, matches neither
      // value and ends the child with 2, while 1 stands for a staging that failed.
      if (c["size"] != fs::file_size(staged) || c["sha256"] != hexDigest(*sha256File(staged))) return 2;
      c.erase("size");
      c.erase("sha256");
    }
    std::printf("%s\n", set.dump().c_str());
    for (const auto& n : ovtest::listDir(kData + "/bin")) std::printf("%s ", n.c_str());
    std::printf("\n");
    for (const auto& n : ovtest::listDir(*dir)) {
      struct stat st{};
      ::stat((*dir + "/" + n).c_str(), &st);
      // The mask keeps the permission bits together with setuid, setgid and sticky, so a stray
      // setuid bit would show as 4755 instead of 755. The programs must be executable and the
      // descriptor must not be.
      std::printf("%s:%o ", n.c_str(), st.st_mode & 07777);
    }
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_THAT(lines(run.output),
              ElementsAre(R"({"product":"ov","version":"8.6.0","components":[{"name":"ov-webrest","version":"8.6.0"},)"
                          R"({"name":"ov-wrk","version":"8.6.0"},{"name":"velmod","version":"4.3.0",)"
                          R"("dataLayoutVersion":"12","minCompatibleDataLayoutVersion":"10"}]})",
                          "ov-8.5.1 ov-8.6.0 ", "ov-webrest:755 ov-wrk:755 set.json:644 velmod:755 "));
}

// Folders that only a killed staging leaves behind go at the start of the next one; what only
// looks like one (a file, a link to a folder elsewhere) stays, and so does what it points to.
TEST(Staging, LeftoversOfKilledRunsAreRemoved) {
  StepSandbox box;
  const auto run = box.run([] {
    // One leftover has a folder inside it, so removal has to be recursive. The finished ov-8.5.1
    // stands next to ov-8.5.1.incoming to show that only the suffixed folder goes.
    for (const char* d : {"setup-payload-4242/ov-webrest", "ov-8.5.1.incoming/velmod", "ov-8.7.0.incoming", "ov-8.5.1"})
      fs::create_directories(kData + "/bin/" + d);
    // This file and the link below carry the setup-payload- prefix of a real leftover, so a match
    // on the name alone would remove them.
    writeText(kData + "/bin/setup-payload-file", "not ours");
    writeText("/opt/elsewhere/keep", "kept");
    fs::create_directory_symlink("/opt/elsewhere", kData + "/bin/setup-payload-link");
    auto dir = stagePayload(payload(), kData, "8.6.0");
    if (!dir) return 1;
    for (const auto& n : ovtest::listDir(kData + "/bin")) std::printf("%s ", n.c_str());
    // Read through its own path and not through the link, so "kept" shows that the folder behind
    // the link was not emptied.
    std::printf("| %s\n", slurp("/opt/elsewhere/keep").c_str());
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  EXPECT_EQ(run.output, "ov-8.5.1 ov-8.6.0 setup-payload-file setup-payload-link | kept\n");
  std::vector<std::string> removed;
  for (const auto& e : box.logOf("stagePayload", "Removed the staging leftover of an earlier run"))
    removed.push_back(e["path"]);
  // The order in which the leftovers are removed is not part of the expectation, so both sides are
  // compared sorted.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{kData + "/bin/ov-8.5.1.incoming", kData + "/bin/ov-8.7.0.incoming",
                                               kData + "/bin/setup-payload-4242"}));
}

TEST(Staging, ProbeFailureRemovesTheNewSet) {
  struct Case {
    const char* name;
    json velmodInfo;
    std::string message;
  } cases[] = {
      {"no data layout", {{"stdout", "VelmoDB\n{\"libraryVersion\":\"4.3.0\"}\n"}},
       "the packaged VelmoDB server could not report its version and data layout: the output names no library version "
       "or data layout"},
      {"failing program", {{"stderr", "boom\n"}, {"exit", 3}},
       "the packaged VelmoDB server could not report its version and data layout: exit status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box;
    const auto run = box.run([&] {
      useStandinPlan(box, {{"velmod info", c.velmodInfo}});
      auto dir = stagePayload(payload(), kData, "8.6.0");
      std::printf("%s\n", dir ? "staged" : dir.error().message().c_str());
      // Prints one line for each entry still in the store. The test expects the error message as
      // the only line, so neither a finished nor an unfinished set may remain.
      for (const auto& n : ovtest::listDir(kData + "/bin")) std::printf("left %s\n", n.c_str());
      return 0;
    });
    EXPECT_THAT(lines(run.output), ElementsAre(c.message));
  }
}

// The sequence against an installed product, with the updater steered by `updaterPlan` (none:
// the stand-in updater does the real work). Returns the child's run.
harness::ChildRun runSequence(StepSandbox& box, const json& updaterPlan, InstallType type = InstallUpdate,
                              const std::function<void()>& before = {}) {
  // The plan starts as an empty object and not as null, so that it stays a valid plan when the
  // updater gets no entry. Callers pass nullptr, which converts to JSON null, to leave the updater
  // unsteered.
  json plan = json::object();
  if (!updaterPlan.is_null()) plan["ov-webrest apply-update"] = updaterPlan;
  return box.run([&] {
    // In the child only: the plan's file goes with the sandbox, so the next test must not see it.
    useStandinPlan(box, plan);
    // The sandbox runs no web/REST daemon: the real updater's health check asks this one, in a
    // network of the test's own.
    if (!ovtest::enterPrivateNetwork()) return 90;
    installed();
    if (!steptest::makeProductCertificate()) return 91;
    // Lives until the lambda returns, so it can answer for the whole sequence. It is created after
    // the private network is entered and the certificate is made.
    ovtest::TlsHealthServer health;
    // Runs on the finished layout, so it can edit or replace installed files, and before the
    // marker, so anything it prints stays out of sequenceLines.
    if (before) before();
    std::printf("<<sequence>>\n");
    return doUpdateOrRepairInstallation(steptest::setupRun(type)) ? 1 : 0;
  });
}

// The console lines of the sequence itself.
std::vector<std::string> sequenceLines(const harness::ChildRun& run) {
  // Everything after the marker line is returned. When the child ended before printing it, for
  // example with 90 or 91, all lines are returned, so a failing assertion still shows what
  // happened.
  auto all = lines(run.output);
  auto at = std::find(all.begin(), all.end(), "<<sequence>>");
  return at == all.end() ? all : std::vector<std::string>(at + 1, all.end());
}

// The line character takes several bytes in UTF-8, so the rule is built by appending a string 79
// times; the fill constructor of std::string repeats a single char only.
const std::string kRule79 = [] {
  std::string s;
  for (int i = 0; i < 79; ++i) s += "─";
  return s;
}();

// Printed in this order between the staging line and the updater's own line, on a run that gets as
// far as the updater.
const std::vector<std::string> kNotices = {
    "  ⋮ Handing the update to the product's own updater (ov-webrest apply-update). The sequence and the safety "
    "checks are the same ones the server uses when it updates itself: a backup of the configuration database is taken "
    "first, the previous binaries are kept in the rollback slot, and the node is health checked afterwards.",
    "  ⋮ If this node is a member of a cluster, update one node at a time: wait for this node's health check to pass "
    "before updating the next one.",
    "  ⋮ Existing sessions on this node are being drained; open transfers get up to 10 minutes to finish, then "
    "remaining sessions are terminated."};

TEST(UpdateSequence, RealUpdaterRunsUpToTheUninstallerCopy) {
  StepSandbox box;
  const auto run = runSequence(box, nullptr, InstallUpdate, [] {
    // Appends to the shipped configuration instead of replacing it, so the file stays complete and
    // differs only by the added line.
    std::ofstream(kData + "/cfg-ovsv.yaml", std::ios::app) << "# edited by the operator\n";
  });
  // The test binary has no signature file, so the uninstaller copy, the step after a successful
  // updater run, is where this run ends.
  EXPECT_EQ(run.exitCode, 1);
  std::vector<std::string> want = {"» Checking the installed version... ✓ DONE",
                                   "  ⋮ Installed version: 8.6.0",
                                   "",
                                   // the phase line shares its line with the copy's progress line
                                   "✓ DONE",
                                   "» Staging the packaged binaries... ✓ DONE"};
  want.insert(want.end(), kNotices.begin(), kNotices.end());
  for (const char* l : {"» Running the updater... ▷", "  ⋮ [  5%] Checking the staged set", "  ⋮ [ 15%] Taking a backup",
                        "  ⋮ [ 30%] Stopping the services", "  ⋮ [ 50%] Swapping the programs",
                        "  ⋮ [ 70%] Starting the services", "  ⋮ [ 85%] Checking the node's health",
                        "  ⋮ [100%] Update complete", "» Configuring uninstaller... ✗ ERROR"})
    want.push_back(l);
  auto got = sequenceLines(run);
  // Only the leading lines are compared, because the text after the uninstaller error is not this
  // test's concern. The size check comes first, since the iterator arithmetic below would run past
  // the end of a shorter output.
  ASSERT_GE(got.size(), want.size()) << stripEscapes(run.output);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(want.size())), want);

  // The update kept the operator's configuration; the updater got the whole command line.
  const auto calls = ovtest::readFile(box.dir() + "/standins.jsonl");
  // One unbroken substring, so the order of the arguments counts as well as their values. The
  // installed and the packaged version are both 8.6.0 and still both passed, and the updater is
  // started from within the staged set.
  EXPECT_THAT(calls, HasSubstr(R"({"prog":"ov-webrest","args":["apply-update","--staged-dir",")" + kSet +
                               R"(","--bin-dir","/opt/Orvanta/Server/bin","--data-dir","/opt/Orvanta/Server/data",)"
                               R"("--to-version","8.6.0","--from-version","8.6.0","--source","installer",)"
                               R"("--assume-layout-compatible","--progress"],"cwd":")" + kSet + R"("})"));
  auto launch = box.logOf("runUpdateViaExecutor", "Launching the update executor");
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(launch[0]["exe"], kSet + "/ov-webrest");
  auto outcome = box.logOf("runUpdateViaExecutor", "Update completed successfully. Running version 8.6.0.");
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0]["success"], true);
  EXPECT_EQ(outcome[0]["phase"], "done");
}

TEST(UpdateSequence, SupportFilesOfAnUpdateAndARepair) {
  // The same starting files go through both types. An update must keep the edited configuration
  // and a repair must replace it, while the licence file is replaced by both.
  for (InstallType type : {InstallUpdate, InstallRepair}) {
    SCOPED_TRACE(installTypeName(type));
    StepSandbox box;
    // The updater refuses at once: only the support files matter here.
    const auto run = box.run([&] {
      installed();
      writeText(kData + "/cfg-ovsv.yaml", "# edited by the operator\n", 0640);
      writeText(kData + "/ov-eula.pdf", "old eula", 0640);
      if (installSupportFiles(steptest::setupRun(type))) return 1;
      // The shipped licence is recognised by its size alone: the old text is 8 bytes long, so an
      // equal size means that the payload's file was written.
      const bool eulaLaidDown = slurp(kData + "/ov-eula.pdf").size() == payload().open("ov-eula.pdf")->size();
      // "# edited by the operator" is exactly 24 characters, so the cut keeps the whole edit when
      // it survived and only the start of the shipped file otherwise.
      std::printf("<<cfg>>%s<<eula>>%s\n", slurp(kData + "/cfg-ovsv.yaml").substr(0, 24).c_str(),
                  eulaLaidDown ? "shipped" : "old");
      return 0;
    });
    ASSERT_EQ(run.exitCode, 0);
    const std::string out = stripEscapes(run.output);
    if (type == InstallUpdate) {
      EXPECT_THAT(out, HasSubstr("<<cfg>># edited by the operator"));
    } else {
      EXPECT_THAT(out, Not(HasSubstr("<<cfg>># edited")));
    }
    EXPECT_THAT(out, HasSubstr("<<eula>>shipped"));
  }
}

// Exit code 4 reads as restored, 6 as a failed restore, and 12 as unexpected. The reason comes
// from the state file if this run wrote one, else from the result line, else it is "no reason was
// recorded". In the first case "disk full" therefore wins over "from the line". In the second, the
// message is everything after the third tab, so its own tab is kept.
TEST(UpdateSequence, UpdaterOutcomes) {
  // Neither 7.9.9 nor "old failure" may reach the console: the expected text falls back to "the
  // previous version before this update" and to no recorded reason.
  const std::string stale = R"({"phase":"health","fromVersion":"7.9.9","error":"old failure","backupFile":"/old"})";
  struct Case {
    const char* name;
    json plan;
    bool staleState;
    // Used twice in the expected output: after "⊙" under the failed step and after "✗" in the
    // closing summary.
    std::string message;
    std::vector<std::string> warnings;
  } cases[] = {
      {"restored, reason from the state file",
       {{"stdout", "progress\tbackup\t10\tTaking a backup\nresult\thealth\t4\tfrom the line\n"},
        {"files", {{"/opt/Orvanta/Server/data/bin/update-state.json",
                    R"({"phase":"health","fromVersion":"8.5.1","error":"disk full","warnings":["slow disk"]})"}}},
        {"exit", 4}},
       false,
       "The update failed its health check and the previous version 8.5.1 was restored. Nothing further is needed; the "
       "log has the reason: disk full",
       {"  ⋮ Warning: slow disk"}},
      {"no state file: the result line's message is the reason",
       {{"stdout", "result\tswap\t6\trestore failed\ttoo\n"}, {"exit", 6}},
       false,
       "The update failed and the previous version could not be restored either. Manual attention is required; a pre "
       "update backup is in the data directory. Reason: restore failed\ttoo",
       {}},
      {"a state file of an earlier run is not today's",
       {{"exit", 4}},
       true,
       "The update failed its health check and the previous version before this update was restored. Nothing further "
       "is needed; the log has the reason: no reason was recorded",
       {}},
      {"unexpected code", {{"stdout", "garbage line\n"}, {"exit", 12}}, false,
       "The updater exited with code 12: no reason was recorded", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepSandbox box;
    const auto run = runSequence(box, c.plan, InstallUpdate, [&] {
      if (c.staleState) writeText(kData + "/bin/update-state.json", stale);
    });
    EXPECT_EQ(run.exitCode, 1);
    auto got = sequenceLines(run);
    auto runner = std::find(got.begin(), got.end(), "» Running the updater... ▷");
    ASSERT_NE(runner, got.end()) << stripEscapes(run.output);
    std::vector<std::string> tail(runner + 1, got.end());
    std::vector<std::string> want;
    // Only the first case sends a progress line: "progress", "backup", "10" and the text,
    // separated by tabs, become "[ 10%] Taking a backup".
    if (std::string(c.name).starts_with("restored")) want.push_back("  ⋮ [ 10%] Taking a backup");
    want.insert(want.end(), c.warnings.begin(), c.warnings.end());
    for (const std::string& l : {std::string("✗ ERROR"), "⊙ " + c.message, std::string(), "✗ " + c.message,
                                 std::string(), kRule79})
      want.push_back(l);
    // The whole remainder is compared, so an unrecognised line from the updater, such as "garbage
    // line", must not be echoed to the console.
    EXPECT_EQ(tail, want);
  }
}

TEST(UpdateSequence, DisagreeingResultLineAndStaleStateAreLogged) {
  StepSandbox box;
  // The result line claims code 2 while the process exits with 0. The process decides, so the
  // sequence carries on past the updater.
  const auto run = runSequence(box, {{"stdout", "result\tdone\t2\tsaid two\n"}, {"exit", 0}}, InstallUpdate, [] {
    writeText(kData + "/bin/update-state.json", R"({"error":"old"})");
  });
  EXPECT_EQ(run.exitCode, 1);  // at the uninstaller copy, after a successful updater run
  // The uninstaller step prints its own "✗ ERROR", so that alone proves nothing. An updater
  // failure would follow it with a sentence starting "The update", and that pairing is what must
  // be absent.
  EXPECT_THAT(stripEscapes(run.output), Not(HasSubstr("✗ ERROR\n⊙ The")));
  auto disagree = box.logOf("runUpdateViaExecutor",
                            "The result line and the process exit code disagree; trusting the process");
  ASSERT_EQ(disagree.size(), 1u);
  EXPECT_EQ(disagree[0]["level"], "warn");
  EXPECT_EQ(disagree[0]["resultExit"], 2);
  EXPECT_EQ(disagree[0]["processExit"], 0);
  EXPECT_EQ(box.logOf("runUpdateViaExecutor", "The state file was not written by this run, ignoring it").size(), 1u);
  EXPECT_EQ(box.logOf("runUpdateViaExecutor", "Update completed successfully. Running version 8.6.0.").size(), 1u);
}

TEST(UpdateSequence, UpdaterThatCannotStart) {
  StepSandbox box;
  const auto run = box.run([] {
    // The log entries are looked up under this function name below, so the step has to carry the
    // name that the full sequence uses.
    Step step({.fn = "runUpdateViaExecutor", .exitTag = "-exit"});
    const auto ran = runUpdateExecutor(step, steptest::setupRun(InstallUpdate), "/opt/nowhere", "");
    // There are two levels of result. No outcome at all gives 2; an outcome whose message is an
    // error gives 1. A program that cannot be started must arrive as the second kind, with the
    // text already shown on the console.
    if (!ran) return 2;
    const auto& o = ran->message;
    std::printf("<<%s>>\n", (o ? *o : o.error().message()).c_str());
    return o ? 0 : 1;
  });
  EXPECT_EQ(run.exitCode, 1);
  const std::string msg = "the update executor could not be run: fork/exec /opt/nowhere/ov-webrest: no such file or directory";
  const auto l = lines(run.output);
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[l.size() - 3], "✗ ERROR");
  EXPECT_EQ(l[l.size() - 2], "⊙ " + msg);
  EXPECT_EQ(l.back(), "<<" + msg + ">>");
  auto launch = box.logOf("runUpdateViaExecutor", "Launching the update executor");
  ASSERT_EQ(launch.size(), 1u);
  // No version known: no --from-version, everything else in its place.
  EXPECT_EQ(launch[0]["args"],
            json({"apply-update", "--staged-dir", "/opt/nowhere", "--bin-dir", "/opt/Orvanta/Server/bin", "--data-dir",
                  "/opt/Orvanta/Server/data", "--to-version", "8.6.0", "--source", "installer",
                  "--assume-layout-compatible", "--progress"}));
}

// The built setup, stopped with Ctrl-C while the real stand-in updater is held half-way through
// stopping the services: the setup says that the update goes on and ends; the updater finishes;
// the next plain run reports that update's outcome first, then updates as usual.
TEST(UpdateSequence, AnUpdateLeftToTheUpdaterIsReportedByTheNextRun) {
  StepSandbox box;
  const auto run = box.run([&] {
    useStandinPlan(box, json::object());
    if (!ovtest::enterPrivateNetwork()) return 90;
    installed();
    if (!steptest::makeProductCertificate()) return 91;
    ovtest::TlsHealthServer health;
    const std::string paused = box.dir() + "/paused";
    ::setenv("OVSTUB_UPDATE_PAUSE", ("stop:1500:" + paused).c_str(), 1);
    ::setenv("TERM", "dumb", 1);
    // The first run, with its output in a file and Ctrl-C sent to it once the updater pauses.
    const std::string firstOut = box.dir() + "/first.out";
    pid_t pid = ::fork();
    if (pid == 0) {
      // The descriptor closes on exec, but its copy on stdout does not inherit that flag and stays
      // open. SIGINT is put back to its default because an ignored signal would stay ignored
      // across exec.
      const int out = ::open(firstOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(out, 1);
      ::signal(SIGINT, SIG_DFL);
      ::execl(OV_SETUP_GUI_EXE, OV_SETUP_GUI_EXE, "install", "--silent", nullptr);
      // Reached only when the setup could not be started; without it the forked child would go on
      // to run the rest of the test body.
      std::_Exit(127);
    }
    // Polls every 10 ms, 3000 times at most, so about 30 seconds. After that the signal is sent
    // whether or not the pause was reached.
    for (int i = 0; i < 3000 && !fs::exists(paused); ++i) ::usleep(10000);
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Has to be read before the second run, because that run clears the whole .update folder, as
    // the last check shows.
    const bool recorded = fs::exists("/opt/Orvanta/Server/.update/updater.json");
    ::unsetenv("OVSTUB_UPDATE_PAUSE");
    const auto again = utilz::ExecuteCommandEx(std::chrono::seconds(120), OV_SETUP_GUI_EXE, {"install", "--silent"});
    // A setup killed by the signal would print -1 here, so "first 1" shows that it handled SIGINT
    // and exited by itself with code 1.
    std::printf("%s<<first %d %s>>\n%s<<again %d %s>>\n", slurp(firstOut).c_str(),
                WIFEXITED(status) ? WEXITSTATUS(status) : -1, recorded ? "recorded" : "no record", again.output.c_str(),
                again.exitCode, fs::exists("/opt/Orvanta/Server/.update") ? "record left" : "no record");
    return 0;
  });
  ASSERT_EQ(run.exitCode, 0) << run.output << run.errors;
  const std::string out = stripEscapes(run.output);
  // The expected text stops just before the log's path, which is not fixed here. The progress line
  // in front ties the warning to the moment when the services were being stopped.
  EXPECT_THAT(out, HasSubstr("  ⋮ [ 30%] Stopping the services\n"
                             "⚠ WARNING: Stopped by SIGINT. The updater goes on by itself and ends on the new or the "
                             "previous version.\n"
                             "⊙ Its outcome will be in /opt/Orvanta/Server/data/bin/update-state.json; the next run of "
                             "this setup reports it.\n⊙ Details are in the setup's log: "));
  // The outcome check follows directly on the marker, so it must be the first thing that the
  // second run prints, ahead of its own update.
  EXPECT_THAT(out, HasSubstr("<<first 1 recorded>>\n"
                             "» Checking the outcome of an earlier update... ✓ DONE\n"
                             "  ⋮ An earlier run of this setup was stopped while the updater ran the update to 8.6.0. "
                             "Update completed successfully. Running version 8.6.0.\n\n"));
  EXPECT_THAT(out, HasSubstr("» Checking that Orvanta Server! is running... ✓ DONE\n\n"
                             "✓ Update completed successfully. Running version 8.6.0.\n\n" + kRule79 + "\n<<again 0 no record>>"));
}

TEST(UpdateSequence, StagingFailureIsShownTwice) {
  StepSandbox box;
  const auto run = runSequence(box, nullptr, InstallUpdate, [] {
    // A plain file where the store's folder belongs.
    writeText(kData + "/bin", "not a folder");
  });
  EXPECT_EQ(run.exitCode, 1);
  const std::string msg = "prepare /opt/Orvanta/Server/data/bin: mkdir /opt/Orvanta/Server/data/bin: not a directory";
  auto got = sequenceLines(run);
  // Guards the subtraction below. Only the last six lines are compared: the failed step, its
  // reason, a blank line, the reason again as the summary, a blank line and the rule.
  ASSERT_GE(got.size(), 6u) << stripEscapes(run.output);
  EXPECT_EQ(std::vector<std::string>(got.end() - 6, got.end()),
            (std::vector<std::string>{"» Staging the packaged binaries... ✗ ERROR", "⊙ " + msg, "", "✗ " + msg, "",
                                      kRule79}));
  // The reason appears twice on the console, but the failure is logged once.
  EXPECT_EQ(box.logOf("runUpdateViaExecutor", "Staging the packaged binaries failed").size(), 1u);
}

}  // namespace
}  // namespace installer
