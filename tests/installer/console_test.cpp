#include "installer/console.h"

#include <termios.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "installer/setuplog.h"
#include "tests/installer/child_process.h"
#include "utilz/format.h"

namespace installer {
namespace {

using ovtest::ChildOptions;
using ovtest::runChild;

const std::string kText = "\x1b[38;2;164;164;164m";
const std::string kDone = "\x1b[38;2;0;193;89m";
const std::string kError = "\x1b[38;2;255;94;59m";
const std::string kReason = "\x1b[38;2;255;59;48m";
const std::string kReset = "\x1b[0m";

TEST(PaintTest, ExactBytesWithAndWithoutColour) {
  struct Case {
    const char* name;
    Style style;
    std::string text;
    bool color;
    std::string want;
  };
  const Case cases[] = {
      {"text colour", colorText, "» Step... ", true, kText + "» Step... " + kReset},
      {"banner colour", colorBanner, "x", true, "\x1b[38;2;244;91;6mx" + kReset},
      {"link colour", colorLink, "x", true, "\x1b[38;2;0;158;255mx" + kReset},
      {"prompt style", promptStyle, "▶ Q? [y/N] ", true, "\x1b[37;1m▶ Q? [y/N] " + kReset},
      {"reset inside the text keeps the colour", colorDone, "a" + kReset + "b", true,
       kDone + "a" + kReset + kDone + "b" + kReset},
      {"empty text stays empty", colorDone, "", true, ""},
      {"bare without colour", colorText, "» Step... ", false, "» Step... "},
      {"sequences removed without colour", colorText, "\x1b[1mbold\x1b[0m and \x1b[38;2;1;2;3mrgb" + kReset,
       false, "bold and rgb"},
      {"OSC link removed", colorText, "\x1b]8;;http://x\x1b\\link\x1b]8;;\a!", false, "link!"},
      {"two-byte escape and a dangling ESC removed", colorText, "a\x1b" "7b\x1b(Bc\x1b", false, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paint(c.style, c.text, c.color), c.want) << c.name;
  }
}

TEST(ColorSupportTest, DecidedFromTheEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{{"TERM", "dumb"}}, false},
      {{{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, false},
      {{{"TERM", "xterm-256color"}}, true},
      {{{"TERM", "screen"}}, true},
      {{{"TERM", "tmux-256color"}}, true},
      {{{"TERM", "linux"}}, true},
      {{{"TERM", "vt100"}}, true},
      {{{"TERM", "rxvt-unicode"}}, true},
      {{{"TERM", "weird-color"}}, true},
      {{{"TERM", "weird"}}, false},
      {{{"TERM", "weird"}, {"COLORTERM", "truecolor"}}, true},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {{{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
      {{{"FORCE_COLOR", "1"}}, true},
      {{{"FORCE_COLOR", "0"}}, false},
      {{{"FORCE_COLOR", ""}}, false},
      {{{"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}}, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
  };
  for (const Case& c : cases) {
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string desc;
    for (const auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(detectColorSupport(lookup), c.want) << desc;
  }
}

// The prints of a child whose environment shows (or does not show) colour support.
std::string consoleOf(bool color, const std::function<void()>& body) {
  ChildOptions o;
  o.clearEnv = true;
  if (color) o.env["TERM"] = "xterm-256color";
  auto r = runChild(
      [&] {
        body();
        return 0;
      },
      o);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(ConsoleTest, PrintsWithColour) {
  const std::string out = consoleOf(true, [] {
    printStepLine("Doing it");
    println(colorDone, "✓ DONE");
    println(colorReason, "⊙ Reason:", utilz::Error("it broke"));
    newline();
    printRule(kOpeningRuleWidth);
  });
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "─";
  EXPECT_EQ(out, kText + "» Doing it... " + kReset + kDone + "✓ DONE" + kReset + "\n" + kReason +
                     "⊙ Reason: it broke" + kReset + "\n\n" + kText + rule + kReset + "\n");
}

TEST(ConsoleTest, NoEscapeSequenceWithoutColourSupport) {
  const std::string out = consoleOf(false, [] {
    printStepLine("Doing it");
    println(colorError, "✗ ERROR");
    println(colorReason, "⊙ Unable to start service", "ov-velmod", 3);
    print(colorText, "\x1b[1mbold\x1b[0m\n");
    printDetail("Removing service: ", "ov-wrk-a");
    printRule(kClosingRuleWidth);
  });
  std::string rule;
  for (int i = 0; i < 79; ++i) rule += "─";
  EXPECT_EQ(out, "» Doing it... ✗ ERROR\n⊙ Unable to start service ov-velmod 3\nbold\n"
                 "  ⋮ Removing service: ov-wrk-a... " + rule + "\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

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
        log().Flush();
        return 0;
      },
      o);
  run.log = ovtest::readFilesEndingIn(dir.path(), ".jsonl");
  return run;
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
                runFields(res) + [](loglib::LogEntry& e) { e.Str("unit", "ov-velmod"); });
  });
  EXPECT_EQ(run.child.exitCode, 1);
  // The failed step line and its reasons, and nothing after them.
  EXPECT_EQ(run.child.out,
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
  EXPECT_EQ(run.child.out,
            "» Installing the \"VelmoDB\" system service... ✗ ERROR\n"
            "⊙ Failed to install VelmoDB service: no such program\n");
}

TEST(StepTest, SkippedFormsAndTraceScopesReturnNormally) {
  auto run = runWithLog([] {
    {
      Step low({.fn = "sysStartService", .strs = {{"name", "ov-velmod"}}, .severity = loglib::SeverityTrace,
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

// --- yesNo through a real pseudo-terminal ---------------------------------------------------

// Runs yesNo in a child whose controlling terminal is a pty; `key` is typed once it waits.
ovtest::ChildResult askWithKey(const std::string& key) {
  ChildOptions o;
  o.clearEnv = true;
  o.pty = true;
  o.interact = [&](int master, pid_t) {
    ASSERT_TRUE(ovtest::waitForRawMode(master));
    ASSERT_EQ(::write(master, key.data(), key.size()), static_cast<ssize_t>(key.size()));
  };
  return runChild([] { return yesNo("▶ Continue?") ? 10 : 20; }, o);
}

TEST(YesNoTest, OnlyYAndCapitalYAreYes) {
  struct Case {
    const char* name;
    std::string key;
    int want;
  };
  const Case cases[] = {
      {"y", "y", 10},       {"Y", "Y", 10},         {"n", "n", 20},
      {"N", "N", 20},       {"Enter", "\r", 20},    {"Escape", "\x1b", 20},
      {"arrow key", "\x1b[A", 20},
  };
  for (const Case& c : cases) {
    auto r = askWithKey(c.key);
    EXPECT_EQ(r.exitCode, c.want) << c.name << "\n" << r.err;
    // The prompt on standard output, then the line end once the key is read.
    EXPECT_EQ(r.out, "▶ Continue? [y/N] \n") << c.name;
  }
}

TEST(YesNoTest, RedirectedStandardInputDoesNotAnswer) {
  ovtest::TempDir dir;
  const std::string yes = dir / "yes";
  FILE* f = std::fopen(yes.c_str(), "w");
  std::fputs("y\n", f);
  std::fclose(f);
  ChildOptions o;
  o.clearEnv = true;
  o.noTty = true;
  o.stdinPath = yes;
  auto r = runChild([] { return yesNo("▶ Continue?") ? 10 : 20; }, o);
  EXPECT_EQ(r.exitCode, 20) << r.err;
  EXPECT_EQ(r.out, "▶ Continue? [y/N] \n");
}

TEST(YesNoTest, PromptInPromptStyleWithColour) {
  ChildOptions o;
  o.clearEnv = true;
  o.env["TERM"] = "xterm";
  o.noTty = true;
  auto r = runChild([] { return yesNo("▶ Continue?") ? 10 : 20; }, o);
  EXPECT_EQ(r.exitCode, 20);
  EXPECT_EQ(r.out, "\x1b[37;1m▶ Continue? [y/N] \x1b[0m\n");
}

TEST(YesNoTest, TerminalRestoredWhenASignalEndsTheWait) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    int master = -1;  // kept open past the child's end to read the terminal's final mode
    ChildOptions o;
    o.clearEnv = true;
    o.pty = true;
    o.interact = [&](int m, pid_t pid) {
      master = ::dup(m);
      ASSERT_TRUE(ovtest::waitForRawMode(m));
      ::kill(pid, sig);
    };
    auto r = runChild([] { return yesNo("▶ Continue?") ? 10 : 20; }, o);
    EXPECT_EQ(r.termSignal, sig) << "the signal's own action ends the process";
    termios after{};
    ASSERT_EQ(::tcgetattr(master, &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u) << "signal " << sig;
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "signal " << sig;
    ::close(master);
  }
}

}  // namespace
}  // namespace installer
