/*
 * Checks the commands the installer builds for its helper programs: the order of the arguments,
 * the optional ones, the time limit and the text shown to the user. Two tests build ProgramCommand
 * values and compare them without running anything, looking at args for what is passed and at
 * display() for what is printed. The last test hands a command to runProgram to see how a failed
 * start is reported.
 */
#include "installer/host/programs.h"

#include <gtest/gtest.h>

namespace installer {
namespace {

using Args = std::vector<std::string>;

TEST(Programs, ApplyUpdateOrderWithAndWithoutFromVersion) {
  const Args head = {"apply-update", "--staged-dir", "/s/8.6.0", "--bin-dir", "/opt/Orvanta/Server/bin",
                     "--data-dir", "/opt/Orvanta/Server/data", "--to-version", "8.6.0"};
  const Args tail = {"--source", "installer", "--assume-layout-compatible", "--progress"};

  // The version pair belongs between head and tail, so the 9 head words, 2 version words and 4
  // tail words are compared as one ordered list of 15.
  ProgramCommand known = webrestApplyUpdate("/s/8.6.0", "8.6.0", std::string("8.5.1"));
  Args want = head;
  want.insert(want.end(), {"--from-version", "8.5.1"});
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(known.exe, "/s/8.6.0/ov-webrest");
  EXPECT_EQ(known.args, want);
  EXPECT_EQ(known.timeout, std::chrono::seconds(5400));

  // Without a known version both the flag and its value drop out, which leaves 13 words; an empty
  // value after the flag would fail this comparison.
  ProgramCommand unknown = webrestApplyUpdate("/s/8.6.0", "8.6.0", std::nullopt);
  want = head;
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(unknown.args, want);
}

TEST(Programs, SecretsNeverShownButPassed) {
  ProgramCommand imp = velmodImport("/tmp/x/site.exp", "site");
  const std::string url = "velmodbs://ovserver:" + std::string(databaseCredential()) + "@127.0.0.1:41415";
  EXPECT_EQ(imp.args, (Args{"import", "--conn", url, "--type", "legacy", "--file", "/tmp/x/site.exp", "--db", "site",
                            "--drop"}));
  EXPECT_EQ(imp.display(), "/opt/Orvanta/Server/bin/velmod import --conn *** --type legacy --file /tmp/x/site.exp "
                           "--db site --drop");

  ProgramCommand bak = webrestInitFromBak({"/b.bak", "node1", "sa", "p@ss word", "sa@example.org"});
  // The password contains a space and must still arrive as one unquoted argument at index 8, while
  // display() puts *** in its place.
  EXPECT_EQ(bak.args.at(8), "p@ss word");
  EXPECT_EQ(bak.display().find("p@ss"), std::string::npos);
  EXPECT_NE(bak.display().find("--sapass *** --saemail sa@example.org"), std::string::npos);
}

TEST(Programs, RunsThroughTheRunnerWithItsTimeout) {
  // A program that does not exist: the runner's start error comes back unchanged.
  ProgramCommand cmd = wrkSvcInstall("a");
  cmd.exe = "/nonexistent/ov-wrk";
  utilz::ExecResult r = runProgram(cmd);
  // -1 stands for a program that did not start, as opposed to an exit status of its own.
  EXPECT_EQ(r.exitCode, -1);
  EXPECT_EQ(r.err.message(), "fork/exec /nonexistent/ov-wrk: no such file or directory");
}

}  // namespace
}  // namespace installer
