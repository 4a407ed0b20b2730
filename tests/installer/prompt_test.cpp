/*
 * Asks yesNo its question in child processes and judges the outcome by exit code, captured output
 * and terminal state. Each child turns yes into 10 and no into 20. Where the child has a pty, the
 * parent's callback waits for raw mode and then types a key or sends a signal. Without a terminal
 * the question must still be printed and end as no.
 */
#include "installer/prompt.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/installer/child_process.h"

namespace installer {
namespace {

using ovtest::ChildOptions;
using ovtest::runChild;

// --- yesNo through a real pseudo-terminal ---------------------------------------------------

// Runs yesNo in a child whose controlling terminal is a pty; `key` is typed once it waits.
ovtest::ChildResult askWithKey(const std::string& key) {
  ChildOptions o;
  o.clearEnv = true;
  o.pty = true;
  o.interact = [&](int master, pid_t) {
    // Typed earlier, the key would meet a terminal still in line mode, which echoes it and holds
    // it back until a line end.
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
  // The file holds a y, so a yesNo that read standard input would exit with 10 instead of 20.
  o.stdinPath = yes;
  auto r = runChild([] { return yesNo("▶ Continue?") ? 10 : 20; }, o);
  EXPECT_EQ(r.exitCode, 20) << r.err;
  EXPECT_EQ(r.out, "▶ Continue? [y/N] \n");
}

TEST(YesNoTest, PromptInPromptStyleWithColour) {
  ChildOptions o;
  o.clearEnv = true;
  // With TERM set the colour codes are expected even though no terminal is attached.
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
    // Raw mode switches line editing and echo off; a shell left without them would seem dead to
    // its user.
    EXPECT_NE(after.c_lflag & ICANON, 0u) << "signal " << sig;
    EXPECT_NE(after.c_lflag & ECHO, 0u) << "signal " << sig;
    ::close(master);
  }
}

}  // namespace
}  // namespace installer
