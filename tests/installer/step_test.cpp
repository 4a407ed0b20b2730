/*
 * Checks what a step shows on the console and what it writes to the JSON log. Most tests pass a
 * body to runWithLog, which forks a child with its own log folder, then compare the child's exit
 * code, its captured output and the log text read back once the child has ended. The test of the
 * half-written file runs in this process instead, so it sets its environment, opens the logger,
 * captures stdout and closes the log itself, in that order. Entry and exit records come from the
 * scopes' lifetimes, so the braces in the bodies are part of what is tested.
 */
#include "installer/step.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/console.h"
#include "installer/setuplog.h"
#include "tests/installer/child_process.h"
#include "utilz/files.h"

namespace installer {
namespace {

using ovtest::ChildOptions;
using ovtest::runChild;

// --- The step skeleton, with a real log file ---------------------------------------------

struct StepRun {
  // Exit code, stdout and stderr of the child; a failed logger start shows as exit code 99 with
  // its message in err.
  ovtest::ChildResult child;
  // Text of the .jsonl log, one JSON object per line, read after the child ended.
  std::string log;
};

// Runs `body` in a child whose logger writes into a private folder; its result is the exit code.
StepRun runWithLog(const std::function<int()>& body) {
  // Declared first so that the folder outlives both the child and the reading of its log at the
  // end.
  ovtest::TempDir dir;
  ChildOptions o;
  // With a cleared environment the child gets nothing but TMPDIR, so settings of the calling shell
  // such as NO_COLOR or TERM cannot change the expected text.
  o.clearEnv = true;
  o.env["TMPDIR"] = dir.path();
  StepRun run;
  run.child = runChild(
      [&] {
        // 99 lies outside the codes that the bodies return (0 to 2), so a logger that did not
        // start is not mistaken for a step's result.
        if (auto err = initLogger("ov-setup-gui")) {
          std::fprintf(stderr, "initLogger: %s\n", err.message().c_str());
          return 99;
        }
        // The body's scopes have ended when it returns, so their exit entries are written before
        // the log is closed on the next line.
        const int code = body();
        log().Close();
        return code;
      },
      o);
  run.log = ovtest::readFilesEndingIn(dir.path(), ".jsonl");
  return run;
}

// `out` without its last line, which must name the run's log file; "<no log note>" when it does not.
std::string withoutLogNote(const std::string& out) {
  // The note must be the last line and complete: it is present, the output ends in ".jsonl" and a
  // newline, and the first newline after the note is the final character. For "a\n" followed by
  // the note the result is "a\n"; one more line after the note gives "<no log note>".
  const size_t at = out.rfind("⊙ Details are in the setup's log: /");
  if (at == std::string::npos || !out.ends_with(".jsonl\n") || out.find('\n', at) != out.size() - 1)
    return "<no log note>";
  return out.substr(0, at);
}

// Follows one step through its life: the constructor writes the entry record, note and done write
// one record each, and the destructor writes the exit record when the lambda returns.
TEST(StepTest, SuccessfulStepWritesEntryDoneAndExit) {
  auto run = runWithLog([] {
    Step step({.fn = "startVelmoDBService",
               .comment = "Starting VelmoDB system service",
               .line = "Starting the \"VelmoDB\" system service",
               .strs = {{"unit", "ov-velmod"}}});
    step.note("Polling %s", "ov-velmod");
    step.done("VelmoDB service started successfully");
    return 0;
  });
  EXPECT_EQ(run.child.exitCode, 0) << run.child.err;
  // The note goes to the log alone; the console gets the step's line and its closing mark.
  EXPECT_EQ(run.child.out, "» Starting the \"VelmoDB\" system service... ✓ DONE\n");
  auto logLines = ovtest::lines(run.log);
  // An assertion, because the checks below index entries 0 to 3.
  ASSERT_EQ(logLines.size(), 4u) << run.log;
  EXPECT_NE(logLines[0].find(R"("level":"info")"), std::string::npos) << logLines[0];
  // Matching one unbroken run of text also fixes the order of the members: the step's own strs
  // come directly after the comment.
  EXPECT_NE(logLines[0].find(R"("subsystem":"installer","fn":"startVelmoDBService","tag":"+entry",)"
                             R"("comment":"Starting VelmoDB system service","unit":"ov-velmod")"),
            std::string::npos)
      << logLines[0];
  EXPECT_NE(logLines[1].find(R"("level":"debug")"), std::string::npos) << logLines[1];
  EXPECT_NE(logLines[1].find(R"("comment":"Polling ov-velmod")"), std::string::npos) << logLines[1];
  EXPECT_NE(logLines[2].find(R"("comment":"VelmoDB service started successfully")"), std::string::npos);
  EXPECT_NE(logLines[3].find(R"("fn":"startVelmoDBService","tag":"+exit")"), std::string::npos) << logLines[3];
}

// A failed step returns its error, reported once; the caller ends the run with it. The console
// shows the step line and its reasons, and the closing line names the log.
TEST(StepTest, FailedStepPrintsItsReasonsAndReturnsTheError) {
  auto run = runWithLog([] {
    // This scope has no line, so it adds nothing to the console; the expected output starts with
    // the inner step.
    Step outer({.fn = "outerSequence"});
    Step step({.fn = "startVelmoDBService", .line = "Starting the \"VelmoDB\" system service"});
    utilz::ExecResult res{.output = "not active\n", .exitCode = 3, .err = utilz::Error("exit status 3")};
    // The plus chains two functions that add fields to the same entry: runFields gives resCode and
    // resOut from the result, then the lambda appends unit. The log check below relies on that
    // order, with error and comment last.
    const utilz::Error err = step.failOn(res.err, "Unable to start VelmoDB service", "⊙ Unable to start service ov-velmod",
                                         {"⊙ Please start it manually and try again"},
                                         runFields(res) + [](loglib::LogEntry& e) -> auto& { return e.Str("unit", "ov-velmod"); });
    // Code 2 tells a wrong returned error apart from the expected failure, which ends with 1.
    if (err.message() != "exit status 3") return 2;
    printWhereTheLogIs();
    return 1;
  });
  EXPECT_EQ(run.child.exitCode, 1);
  // The "Reason" line is built from the error's message and stands between the headline and the
  // extra hint lines passed to failOn.
  EXPECT_EQ(withoutLogNote(run.child.out),
            "» Starting the \"VelmoDB\" system service... ✗ ERROR\n"
            "⊙ Unable to start service ov-velmod\n"
            "⊙ Reason: exit status 3\n"
            "⊙ Please start it manually and try again\n");
  EXPECT_NE(run.log.find(R"("level":"error","service":)"), std::string::npos) << run.log;
  EXPECT_NE(run.log.find(R"("fn":"startVelmoDBService","resCode":3,"resOut":"not active\n","unit":"ov-velmod",)"
                         R"("error":"exit status 3","comment":"Unable to start VelmoDB service")"),
            std::string::npos)
      << run.log;
}

// Unlike failOn, failTo puts the error's message on the same line, after the given text and a
// space. The returned error converts to true, which makes the exit code 1.
TEST(StepTest, FailToPrintsOneReasonLine) {
  auto run = runWithLog([] {
    Step step({.fn = "installVelmoDBService", .line = "Installing the \"VelmoDB\" system service"});
    return step.failTo(utilz::Error("no such program"), "Unable to install VelmoDB service",
                       "⊙ Failed to install VelmoDB service:")
               ? 1
               : 0;
  });
  EXPECT_EQ(run.child.exitCode, 1);
  EXPECT_EQ(run.child.out,
            "» Installing the \"VelmoDB\" system service... ✗ ERROR\n"
            "⊙ Failed to install VelmoDB service: no such program\n");
}

// Environment variables set for a scope, restored after it.
class ScopedEnv {
 public:
  // Records each old value before overwriting it, in the order given.
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // The old text is copied before setenv runs, since setenv may invalidate the pointer that
      // getenv returned. An unset variable is kept as nullopt, which differs from one set to an
      // empty string.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  // A variable that was unset before is removed again rather than left empty.
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old) ::setenv(name.c_str(), old->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  // A copy would restore the same variables a second time, when its own scope ends.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A step that fails half-way through writing a file. The failure travels back as a value, so
// the file it was writing is removed and every open scope writes its exit entry, in this process.
TEST(StepTest, FailedStepLeavesNoTemporaryFileAndClosesItsScopes) {
  // Declared before env, so the environment is restored before the folder's object is destroyed.
  ovtest::TempDir dir;
  const std::string dest = dir.path() + "/cfg-ovsv.yaml";
  // Plain output: a process chooses colour once, and the forked tests after this one expect none.
  const ScopedEnv env({{"TMPDIR", dir.path()}, {"NO_COLOR", "1"}});
  ASSERT_FALSE(initLogger("ov-setup-gui"));
  // On return the locals go in reverse order: first the replacement file, which was not committed,
  // then the step, which writes its exit entry. failTo has already reported the error by then.
  auto writeConfig = [&]() -> utilz::Error {
    Step step({.fn = "installSupportFiles", .line = "Installing support files"});
    auto out = utilz::FileReplacement::Create(dest, 0640);
    if (!out) return step.failTo(out.error(), "Error copying configuration file", "⊙ Unable to install file:");
    // A failed write returns the message "write", which the check on err below would show as a
    // mismatch.
    if (const utilz::IoResult r = utilz::WriteAll(out->fd(), "half"); r.err) return utilz::Error("write");
    return step.failTo(utilz::Error("no space left on device"), "Error copying configuration file",
                       "⊙ Unable to install file: cfg-ovsv.yaml");
  };
  utilz::Error err;
  testing::internal::CaptureStdout();
  {
    // The sequence has its own block so that its exit entry is written before log().Close().
    Step sequence({.fn = "doUpdateOrRepairInstallation"});
    err = writeConfig();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  log().Close();

  EXPECT_EQ(err.message(), "no space left on device");
  EXPECT_EQ(out, "» Installing support files... ✗ ERROR\n⊙ Unable to install file: cfg-ovsv.yaml no space left on device\n");
  std::vector<std::string> left;
  // The log file shares this folder, so names starting with "ov-setup-gui-" are left out; any
  // other name, the destination included, counts as a leftover.
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (!e.path().filename().string().starts_with("ov-setup-gui-")) left.push_back(e.path().filename());
  EXPECT_THAT(left, ::testing::IsEmpty()) << "the half-written file is removed";
  // The failure's entry, then the exit entries of the failed step and of the sequence around it.
  std::vector<std::string> tail;
  // Keeps the error and exit records and drops the entry records, so that the closing order can be
  // checked by position.
  for (const std::string& l : ovtest::lines(ovtest::readFilesEndingIn(dir.path(), ".jsonl")))
    if (l.find(R"("tag":"+exit")") != std::string::npos || l.find(R"("level":"error")") != std::string::npos)
      tail.push_back(l);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_THAT(tail[0], ::testing::HasSubstr(R"("fn":"installSupportFiles","error":"no space left on device")"));
  EXPECT_THAT(tail[1], ::testing::HasSubstr(R"("fn":"installSupportFiles","tag":"+exit")"));
  EXPECT_THAT(tail[2], ::testing::HasSubstr(R"("fn":"doUpdateOrRepairInstallation","tag":"+exit")"));
}

TEST(StepTest, SkippedFormsAndTraceScopesReturnNormally) {
  auto run = runWithLog([] {
    {
      // A LogScope writes to the log alone. This one overrides the level and the exit tag, so its
      // records have level "trace" and end with "-exit" instead of the usual "+exit".
      LogScope low({.fn = "sysStartService", .strs = {{"name", "ov-velmod"}}, .severity = loglib::SeverityTrace,
                    .exitTag = "-exit"});
    }
    {
      Step step({.fn = "stopOld", .line = "Stopping old services"});
      // Skipping after an error shows ✗ SKIPPED and logs the error as a warning; the plain skipped
      // below shows ✓ SKIPPED.
      step.skippedAfter(utilz::Error("unit not found"), "Unable to stop old service",
                        "⊙ The old service was not running");
    }
    {
      Step step({.fn = "nothing", .line = "Doing nothing"});
      step.skipped("Nothing to do");
    }
    {
      Step step({.fn = "workers", .line = "Removing all \"worker\" system services"});
      // Ends the step's own line with ▷, so that each detail gets a line of its own. The expected
      // output then has a single DONE, on the detail's line.
      step.detailsFollow();
      printDetail("Removing service: ", "ov-wrk-a");
      step.done("All done");
    }
    return 0;
  });
  EXPECT_EQ(run.child.exitCode, 0) << run.child.err;
  EXPECT_EQ(run.child.out,
            "» Stopping old services... ✗ SKIPPED\n"
            "⊙ The old service was not running\n"
            "» Doing nothing... ✓ SKIPPED\n"
            "» Removing all \"worker\" system services... ▷\n"
            "  ⋮ Removing service: ov-wrk-a... ✓ DONE\n");
  auto logLines = ovtest::lines(run.log);
  ASSERT_GE(logLines.size(), 2u) << run.log;
  EXPECT_NE(logLines[0].find(R"("level":"trace")"), std::string::npos) << logLines[0];
  EXPECT_NE(logLines[0].find(R"("fn":"sysStartService","tag":"+entry","name":"ov-velmod")"), std::string::npos);
  EXPECT_NE(logLines[1].find(R"("fn":"sysStartService","tag":"-exit")"), std::string::npos) << logLines[1];
  EXPECT_NE(run.log.find(R"("level":"warn")"), std::string::npos);
  EXPECT_NE(run.log.find(R"("error":"unit not found","comment":"Unable to stop old service")"), std::string::npos);
  EXPECT_NE(run.log.find(R"("fn":"stopOld","tag":"+exit")"), std::string::npos);
}

}  // namespace
}  // namespace installer
