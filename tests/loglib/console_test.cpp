/*
 * Checks how appendConsoleLine turns one JSON log line into a readable console line, with and
 * without colour. The tests pass their input through render and mostly compare the whole result,
 * so spacing and colour sequences must match exactly. A rendered line holds the time, a level
 * label, ">", the remaining pairs in input order and then the message. The tests share no changing
 * state and need no order.
 */
#include "loglib/console.h"

#include <gtest/gtest.h>

#include <regex>

namespace loglib {
namespace {

std::string render(std::string_view line, bool color) {
  std::string out;
  appendConsoleLine(out, line, color);
  return out;
}

constexpr std::string_view kStep =
    R"({"time":"2025-03-04 10:11:10.123","level":"info","service":"ov","subsystem":"installer","fn":"x",)"
    R"("tag":"+entry","n":42,"ok":true,"list":["a","b"],"comment":"Copying it\u0027s \u003cf\u003e"})"
    "\n";

TEST(Console, PlainRendering) {
  EXPECT_EQ(render(kStep, false),
            "2025-03-04 10:11:10.123 INF > service=\"ov\" subsystem=\"installer\" fn=\"x\" tag=\"+entry\" n=42 ok=true "
            "list=[\"a\",\"b\"] comment=\"Copying it's <f>\" \n");
}

TEST(Console, ColouredRendering) {
  const std::string line =
      R"({"time":"2025-03-04 10:11:10.123","level":"warn","service":"ov","error":"boom \"x\"\n","x":null})"
      "\n";
  // The error pair is red as a whole; other pairs colour just the key and "=". The decoded quotes
  // and line feed are escaped again, so the value stays on one line.
  EXPECT_EQ(render(line, true),
            "\x1b[90m2025-03-04 10:11:10.123\x1b[0m \x1b[31mWRN\x1b[0m \x1b[36m>\x1b[0m"
            " \x1b[36mservice=\x1b[0m\"ov\""
            " \x1b[31merror=\"boom \\\"x\\\"\\n\"\x1b[0m"
            " \x1b[36mx=\x1b[0mnull \n");
  // A null error is an ordinary pair.
  EXPECT_EQ(render(R"({"time":"t","level":"info","error":null})", true),
            "\x1b[90mt\x1b[0m \x1b[32mINF\x1b[0m \x1b[36m>\x1b[0m \x1b[36merror=\x1b[0mnull \n");
}

TEST(Console, LevelLabelsAndColours) {
  struct Case {
    // Raw JSON, quotes included, so that the number 7 can stand as a level too.
    std::string level, label;
    int color;
  } cases[] = {
      {R"("trace")", "TRC", 35}, {R"("debug")", "DBG", 33}, {R"("info")", "INF", 32},
      {R"("warn")", "WRN", 31},  {R"("error")", "ERR", 31}, {R"("fatal")", "FTL", 31},
      {R"("panic")", "PNC", 31}, {R"("loud")", "???", 90},  {"7", "???", 90},
  };
  for (const auto& c : cases) {
    const std::string line = R"({"time":"T","level":)" + c.level + "}";
    EXPECT_EQ(render(line, false), "T " + c.label + " > \n") << c.level;
    EXPECT_EQ(render(line, true),
              "\x1b[90mT\x1b[0m \x1b[" + std::to_string(c.color) + "m" + c.label + "\x1b[0m \x1b[36m>\x1b[0m \n")
        << c.level;
  }
  EXPECT_EQ(render(R"({"time":"T"})", false), "T ??? > \n");
}

TEST(Console, SpecialKeysTakenOutFirstOccurrenceCounts) {
  // The first time and level win, giving T1 and DBG. The text comes from "message", although "msg"
  // stands earlier, and the caller and stack keys are dropped.
  const std::string line = R"({"level":"debug","caller":"a.cpp:1","time":"T1","msg":"short","k":"v","time":"T2",)"
                           R"("message":"hello","stack":[1,2],"callerfunc":"f","_msg":"x","level":"error"})";
  EXPECT_EQ(render(line, false), "T1 DBG > k=\"v\" hello\n");
}

TEST(Console, LinesWithoutTimeOrNotJSONPassUnchanged) {
  for (std::string_view line : {std::string_view("not json\n"),
                                std::string_view(R"({"level":"info","a":1})"
                                                 "\n"),
                                std::string_view(R"({"time":"T","a":})"
                                                 "\n"),
                                std::string_view("{\"time\":\"T\"} x\n"), std::string_view("")}) {
    EXPECT_EQ(render(line, false), line);
  }
}

// A log entry that carries terminal sequences (JSON-escaped in the file) or a line that is not
// JSON with raw ones: shown, nothing of them reaches the terminal as a control character.
TEST(Console, TextFromTheLogNeverActsOnTheTerminal) {
  struct Case {
    const char* name;
    std::string line;
    std::string plain;
  } cases[] = {
      {"message", R"({"time":"T","level":"info","message":"\u001b]0;owned\u0007\u001b[2J\rdone\n"})",
       "T INF > \\x1b]0;owned\\x07\\x1b[2J\\x0ddone\n"},
      {"key and value", R"({"time":"T","level":"info","k\u001b[31m":"v\u001b[2J\u00c2\u009b"})",
       "T INF > k\\x1b[31m=\"v\\x1b[2J\u00c2\\xc2\\x9b\" \n"},
      {"time", R"({"time":"T\u001b[2J","level":"info"})", "T\\x1b[2J INF > \n"},
      {"not JSON", "plain \x1b[2J\r text\n", "plain \\x1b[2J\\x0d text\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(c.line, false), c.plain);
    const std::string coloured = render(c.line, true);
    // Only the renderer's own colour sequences: ESC followed by "[", digits and "m".
    for (size_t at = coloured.find('\x1b'); at != std::string::npos; at = coloured.find('\x1b', at + 1)) {
      // For ESC "[36m" at 0, m is 4 and the piece is 5 characters long. A leaked ESC "[2J" would
      // fail the match, since J is no digit.
      const size_t m = coloured.find('m', at);
      ASSERT_NE(m, std::string::npos);
      EXPECT_TRUE(std::regex_match(coloured.substr(at, m - at + 1), std::regex("\x1b\\[[0-9]+m"))) << coloured;
    }
    EXPECT_EQ(coloured.find('\r'), std::string::npos);
    EXPECT_EQ(coloured.find('\a'), std::string::npos);
  }
}

TEST(Console, MessageEndingInLineFeedGetsNoSecond) {
  // The message's own line feed ends the line; "hello" above, which has none, gets one added.
  EXPECT_EQ(render(R"({"time":"T","level":"info","message":"done\n"})", false), "T INF > done\n");
}

}  // namespace
}  // namespace loglib
