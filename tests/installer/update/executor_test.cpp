// The parsers and tables of the update path: the updater's protocol lines, the notices' wrapping,
// the velmod probe's output and the downgrade decision.

#include "installer/update/executor.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "installer/console.h"
#include "installer/paths.h"
#include "installer/step.h"
#include "installer/update/guard.h"
#include "installer/update/staging.h"
#include "tests/harness/namespace.h"
#include "tests/installer/step_helpers.h"
#include "tests/support/temp_dir.h"

namespace installer {
namespace {

// An updater that writes terminal sequences into its progress text, its state file's reason and
// its warnings: a window title, a cleared screen and a carriage return that would let a line
// pass itself off as "✓ Update completed". On the console each shows as text; the log keeps them.
TEST(RunUpdateExecutor, TextFromTheUpdaterNeverActsOnTheTerminal) {
  // Holds a title sequence ended by a bell, a clear-screen sequence and a carriage return, then
  // the faked line. In the expected form below, each control byte becomes \x and two hex digits
  // (the bell is \x07, the carriage return \x0d), while printable text and the ✓ stay as they are.
  const std::string hostile = "\x1b]0;owned\a\x1b[2J\r✓ Update completed";
  const std::string shown = R"(\x1b]0;owned\x07\x1b[2J\x0d✓ Update completed)";
  harness::StepSandbox box;
  const auto run = box.run([&] {
    ::setenv("TERM", "xterm-256color", 1);  // colour, where the escape sequences would pass
    // The folder plays the unpacked update: it holds the updater script, the protocol lines it
    // prints and the state file it leaves.
    const std::string set = "/opt/set";
    std::filesystem::create_directories(set);
    std::filesystem::create_directories(std::string(kDataDir) + "/bin");
    // Each protocol line has four fields separated by tabs: a progress line at 50 percent, then
    // the result line with code 4.
    steptest::writeFile(set + "/out.txt", "progress\tswap\t50\t" + hostile + "\nresult\thealth\t4\tx\n");
    steptest::writeFile(set + "/state.json",
                        R"({"phase":"health","fromVersion":"8.5.1","error":"disk\u001b[2Jfull\r✓ fine",)"
                        R"("warnings":["slow\u001b[5m disk"]})");
    // The script prints the protocol lines, copies the state file to its place in the data folder
    // and exits with 4, the same code as in its result line.
    steptest::writeFile(set + "/ov-webrest", "#!/bin/sh\ncat /opt/set/out.txt\ncp /opt/set/state.json " +
                                                 std::string(kDataDir) + "/bin/update-state.json\nexit 4\n");
    ::chmod((set + "/ov-webrest").c_str(), 0755);
    // The step has no line of its own, so the console shows the progress, the warning and the
    // closing error.
    Step step({.fn = "runUpdateViaExecutor", .exitTag = "-exit"});
    const auto ran = runUpdateExecutor(step, steptest::setupRun(InstallUpdate), set, "8.5.1");
    // Two levels of failure: an empty ran ends the child with 2, while a run that took place
    // carries either a message or an error in outcome. The expected path is the second, with exit
    // code 1.
    if (!ran) return 2;
    const auto& outcome = ran->message;
    if (!outcome) println(colorError, "✗", outcome.error());  // the sequence's closing line
    return outcome ? 0 : 1;
  });
  ASSERT_EQ(run.exitCode, 1) << run.errors;
  // Whether this process decided on colour before or not: no control character of the updater
  // reaches the terminal, only the console's own colour sequences.
  EXPECT_EQ(run.output.find('\r'), std::string::npos);
  EXPECT_EQ(run.output.find('\a'), std::string::npos);
  // Each escape byte must be followed by "[", then digits or semicolons, then "m". "\x1b[31m"
  // passes; in "\x1b[2J" the first other character is J, which fails. The npos test comes before
  // the index, so a cut-off sequence is not read past the end.
  for (size_t at = run.output.find('\x1b'); at != std::string::npos; at = run.output.find('\x1b', at + 1)) {
    const size_t m = run.output.find_first_not_of("0123456789;", at + 2);
    EXPECT_TRUE(run.output.compare(at, 2, "\x1b[") == 0 && m != std::string::npos && run.output[m] == 'm')
        << "not a colour sequence at " << at << ": " << run.output;
  }
  const std::string reason = "The update failed its health check and the previous version 8.5.1 was restored. Nothing "
                             R"(further is needed; the log has the reason: disk\x1b[2Jfull\x0d✓ fine)";
  // Real colour sequences are stripped here, but the escaped \x1b is ordinary text by now and
  // remains to be compared.
  const auto lines = steptest::lines(run.output);
  ASSERT_GE(lines.size(), 5u) << run.output;
  // The reason appears twice: once as the step's ⊙ line and once from the println in the child,
  // which stands in for the sequence's closing line.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"  ⋮ [ 50%] " + shown, R"(  ⋮ Warning: slow\x1b[5m disk)", "✗ ERROR",
                                      "⊙ " + reason, "✗ " + reason}));
  const auto progress = box.logOf("runUpdateViaExecutor");
  bool logged = false;
  // Entries without a text member yield "" and cannot match. The log is parsed as JSON, so the
  // comparison is with the raw control characters.
  for (const auto& e : progress) logged = logged || e.value("text", "") == hostile;
  EXPECT_TRUE(logged) << "the log keeps the updater's text as it was";
}

// A line is split at its first three tabs and the fourth field keeps the rest, so
// "failed\tbadly\t!" stays one message. The kind is matched by exact case, and fewer than four
// fields is no event.
TEST(ParseExecutorLine, ProtocolAndOtherLines) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    // Members in order: kind, step, percent, text, phase, exit, message. A progress line fills the
    // second to fourth, a result line the last three, and the others keep their defaults. The
    // number may have one sign but no blanks or fraction; +150 is kept as 150, not cut to 100, and
    // a value of twenty nines is refused because it overflows.
    executorEvent want;
  } cases[] = {
      {"progress", "progress\tbackup\t10\tTaking a backup", true, {"progress", "backup", 10, "Taking a backup", "", 0, ""}},
      {"result keeps tabs in the message", "result\tswap\t4\tfailed\tbadly\t!", true,
       {"result", "", 0, "", "swap", 4, "failed\tbadly\t!"}},
      {"line ends dropped", "result\tdone\t0\tok\r\n", true, {"result", "", 0, "", "done", 0, "ok"}},
      {"signed and beyond 100", "progress\ts\t+150\t", true, {"progress", "s", 150, "", "", 0, ""}},
      {"negative", "result\tp\t-1\tm", true, {"result", "", 0, "", "p", -1, "m"}},
      {"fields untrimmed", "progress\t s \t7\t t ", true, {"progress", " s ", 7, " t ", "", 0, ""}},
      {"capital kind", "Progress\tbackup\t10\tx", false, {}},
      {"three fields", "progress\tbackup\t10", false, {}},
      {"fraction", "progress\tbackup\t10.5\tx", false, {}},
      {"blank number", "progress\tbackup\t 10\tx", false, {}},
      {"sign only", "progress\tbackup\t-\tx", false, {}},
      {"two signs", "progress\tbackup\t+-5\tx", false, {}},
      {"too large", "progress\tbackup\t99999999999999999999\tx", false, {}},
      {"other kind", "warning\tbackup\t10\tx", false, {}},
      {"plain text", "Starting apply-update", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ev = parseExecutorLine(c.line);
    // Ends the test on a mismatch, so ev is not dereferenced below when it is empty.
    ASSERT_EQ(ev.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(ev->kind, c.want.kind);
    EXPECT_EQ(ev->step, c.want.step);
    EXPECT_EQ(ev->percent, c.want.percent);
    EXPECT_EQ(ev->text, c.want.text);
    EXPECT_EQ(ev->phase, c.want.phase);
    EXPECT_EQ(ev->exit, c.want.exit);
    EXPECT_EQ(ev->message, c.want.message);
  }
}

// Each output line starts with the four-column prefix, which counts towards the width, and lines
// break between words.
TEST(ConsoleNoticeLines, WrapsBehindThePrefix) {
  const std::string text = "If this node is a member of a cluster, update one node at a time: wait for this node's "
                           "health check to pass before updating the next one.";
  const auto at80 = consoleNoticeLines(text, 80);
  ASSERT_EQ(at80.size(), 2u);
  // 74 columns of text and 4 of prefix make 78; the next word with its blank would make 83, more
  // than 80.
  EXPECT_EQ(at80[0], "  ⋮ If this node is a member of a cluster, update one node at a time: wait for");
  EXPECT_EQ(at80[1], "  ⋮ this node's health check to pass before updating the next one.");
  // A width of zero or below turns wrapping off, but a newline in the text still starts a new
  // prefixed line, as the next check shows.
  EXPECT_EQ(consoleNoticeLines(text, 0), std::vector<std::string>{"  ⋮ " + text});
  EXPECT_EQ(consoleNoticeLines("a\nb", -1), (std::vector<std::string>{"  ⋮ a", "  ⋮ b"}));
}

// Text before the first brace is skipped, while text after the object is an error. Member names
// match in any case and values keep their blanks, as in " 4.3 ", but a value of blanks alone
// counts as missing. The minimum compatible layout may be absent and is then empty.
TEST(ParseVelmodInfo, Outputs) {
  struct Case {
    const char* name;
    std::string output;
    std::string error;  // empty: parsed
    velmodInfo want;
  } cases[] = {
      {"banner first", "VelmoDB 4.3.0 ready\n{\"libraryVersion\":\"4.3.0\",\"dataLayoutVersion\":\"12\","
                       "\"minCompatibleDataLayoutVersion\":\"10\"}\n",
       "", {"4.3.0", "12", "10"}},
      {"names in any case, others ignored", "{\"LIBRARYVERSION\":\" 4.3 \",\"DataLayoutVersion\":\"12\",\"x\":[1]}", "",
       {" 4.3 ", "12", ""}},
      {"no JSON", "VelmoDB 4.3.0", "no JSON in the output", {}},
      {"text after the object", "{\"libraryVersion\":\"4\",\"dataLayoutVersion\":\"1\"} done",
       "[json.exception.parse_error.101] parse error at line 1, column 48: syntax error while parsing value - invalid "
       "literal; last read: '\"1\"} d'; expected end of input",
       {}},
      {"no data layout", "{\"libraryVersion\":\"4.3.0\"}", "the output names no library version or data layout", {}},
      {"blank library version", "{\"libraryVersion\":\"  \",\"dataLayoutVersion\":\"12\"}",
       "the output names no library version or data layout", {}},
      {"wrong type", "{\"libraryVersion\":4,\"dataLayoutVersion\":\"12\"}", "member \"libraryVersion\" is not a text", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = parseVelmodInfo(c.output);
    if (!c.error.empty()) {
      ASSERT_FALSE(info.ok());
      // The whole message is compared. For the parse error it is the JSON library's own text, with
      // the column counted from the object's brace: the object ends at 46, a blank follows, and
      // the "d" of "done" is at 48.
      EXPECT_EQ(info.error().message(), c.error);
      // A failed result has no value to compare.
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.error().message();
    EXPECT_EQ(info->LibraryVersion, c.want.LibraryVersion);
    EXPECT_EQ(info->DataLayoutVersion, c.want.DataLayoutVersion);
    EXPECT_EQ(info->MinCompatibleDataLayoutVersion, c.want.MinCompatibleDataLayoutVersion);
  }
}

// This setup is 8.6.0 throughout. An equal or older installed version passes, and 8.7.0 is refused
// unless allow is set. The pre-release 8.7.0-rc.1, unreadable text and an empty version are not
// refused either.
TEST(RefuseDowngrade, Decisions) {
  struct Case {
    const char* installed;
    bool allow;
    bool refused;
  } cases[] = {
      {"8.6.0", false, false}, {"8.5.2", false, false}, {"8.7.0", false, true},      {"8.7.0", true, false},
      {"8.7.0-rc.1", false, false}, {"garbage", false, false}, {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.installed);
    utilz::Error err = refuseDowngrade(c.installed, "8.6.0", c.allow);
    // An Error converts to true when it holds a failure, so true means refused.
    EXPECT_EQ(static_cast<bool>(err), c.refused);
  }
  // The message must name both versions and the option that permits the downgrade, as it is what
  // tells the user how to go on.
  EXPECT_EQ(refuseDowngrade("8.7.0", "8.6.0", false).message(),
            "The installed Orvanta Server! is version 8.7.0, newer than this setup's 8.6.0. This server updated itself. "
            "Run the current setup, or pass --allow-downgrade to install the older version deliberately.");
}

}  // namespace
}  // namespace installer
