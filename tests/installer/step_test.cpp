#include "installer/step.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "installer/console.h"
#include "installer/setuplog.h"
#include "tests/installer/child_process.h"

namespace installer {
namespace {

using ovtest::ChildOptions;
using ovtest::runChild;

// --- The step skeleton, with a real log file ---------------------------------------------

struct StepRun {
  ovtest::ChildResult child;
  std::string log;
};

// Runs `body` in a child whose logger writes into a private folder.
StepRun runWithLog(const std::function<void()>& body) {
  ovtest::TempDir dir;
  ChildOptions o;
  o.clearEnv = true;
  o.env["TMPDIR"] = dir.path();
  StepRun run;
  run.child = runChild(
      [&] {
        if (auto err = initLogger("ov-setup-gui")) {
          std::fprintf(stderr, "initLogger: %s\n", err.message().c_str());
          return 99;
        }
        body();
        log().Close();
        return 0;
      },
      o);
  run.log = ovtest::readFilesEndingIn(dir.path(), ".jsonl");
  return run;
}

// `out` without its last line, which must name the run's log file; "<no log note>" when it does not.
std::string withoutLogNote(const std::string& out) {
  const size_t at = out.rfind("⊙ Details are in the setup's log: /");
  if (at == std::string::npos || !out.ends_with(".jsonl\n") || out.find('\n', at) != out.size() - 1)
    return "<no log note>";
  return out.substr(0, at);
}

TEST(StepTest, SuccessfulStepWritesEntryDoneAndExit) {
  auto run = runWithLog([] {
    Step step({.fn = "startVelmoDBService",
               .comment = "Starting VelmoDB system service",
               .line = "Starting the \"VelmoDB\" system service",
               .strs = {{"unit", "ov-velmod"}}});
    step.note("Polling %s", "ov-velmod");
    step.done("VelmoDB service started successfully");
  });
  EXPECT_EQ(run.child.exitCode, 0) << run.child.err;
  EXPECT_EQ(run.child.out, "» Starting the \"VelmoDB\" system service... ✓ DONE\n");
  auto logLines = ovtest::lines(run.log);
  ASSERT_EQ(logLines.size(), 4u) << run.log;
  EXPECT_NE(logLines[0].find(R"("level":"info")"), std::string::npos) << logLines[0];
  EXPECT_NE(logLines[0].find(R"("subsystem":"installer","fn":"startVelmoDBService","tag":"+entry",)"
                             R"("comment":"Starting VelmoDB system service","unit":"ov-velmod")"),
            std::string::npos)
      << logLines[0];
  EXPECT_NE(logLines[1].find(R"("level":"debug")"), std::string::npos) << logLines[1];
  EXPECT_NE(logLines[1].find(R"("comment":"Polling ov-velmod")"), std::string::npos) << logLines[1];
  EXPECT_NE(logLines[2].find(R"("comment":"VelmoDB service started successfully")"), std::string::npos);
  EXPECT_NE(logLines[3].find(R"("fn":"startVelmoDBService","tag":"+exit")"), std::string::npos) << logLines[3];
}

TEST(StepTest, FailEndsTheRunWithCodeOneAndTheErrorEntryInTheLog) {
  auto run = runWithLog([] {
    Step outer({.fn = "outerSequence"});
    Step step({.fn = "startVelmoDBService", .line = "Starting the \"VelmoDB\" system service"});
    utilz::ExecResult res{.output = "not active\n", .exitCode = 3, .err = utilz::Error("exit status 3")};
    step.failOn(res.err, "Unable to start VelmoDB service", "⊙ Unable to start service ov-velmod",
                {"⊙ Please start it manually and try again"},
                runFields(res) + [](loglib::LogEntry& e) -> auto& { return e.Str("unit", "ov-velmod"); });
  });
  EXPECT_EQ(run.child.exitCode, 1);
  // The failed step line and its reasons, where the log is, and nothing after them.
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
  // fail ends the process at once: no "+exit" of the failed step nor of the enclosing one.
  EXPECT_EQ(run.log.find("+exit"), std::string::npos) << run.log;
}

TEST(StepTest, FailToPrintsOneReasonLine) {
  auto run = runWithLog([] {
    Step step({.fn = "installVelmoDBService", .line = "Installing the \"VelmoDB\" system service"});
    step.failTo(utilz::Error("no such program"), "Unable to install VelmoDB service",
                "⊙ Failed to install VelmoDB service:");
  });
  EXPECT_EQ(run.child.exitCode, 1);
  EXPECT_EQ(withoutLogNote(run.child.out),
            "» Installing the \"VelmoDB\" system service... ✗ ERROR\n"
            "⊙ Failed to install VelmoDB service: no such program\n");
}

TEST(StepTest, SkippedFormsAndTraceScopesReturnNormally) {
  auto run = runWithLog([] {
    {
      LogScope low({.fn = "sysStartService", .strs = {{"name", "ov-velmod"}}, .severity = loglib::SeverityTrace,
                    .exitTag = "-exit"});
    }
    {
      Step step({.fn = "stopOld", .line = "Stopping old services"});
      step.skippedAfter(utilz::Error("unit not found"), "Unable to stop old service",
                        "⊙ The old service was not running");
    }
    {
      Step step({.fn = "nothing", .line = "Doing nothing"});
      step.skipped("Nothing to do");
    }
    {
      Step step({.fn = "workers", .line = "Removing all \"worker\" system services"});
      step.detailsFollow();
      printDetail("Removing service: ", "ov-wrk-a");
      step.done("All done");
    }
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
