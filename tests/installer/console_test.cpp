/*
 * Checks the exact bytes of the coloured console output. paint and detectColorSupport are called
 * directly with tables of inputs. The print functions run in a forked child whose environment
 * alone decides about colour, and the parent compares the child's whole standard output, so each
 * blank and line end counts.
 */
#include "installer/console.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/installer/child_process.h"
#include "utilz/format.h"

namespace installer {
namespace {

using ovtest::ChildOptions;
using ovtest::runChild;

// Escape sequences for a 24-bit foreground colour, given as red;green;blue. They are written out
// rather than taken from the styles under test, so a changed colour fails here.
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
  // With colour, the text stands between the style's sequence and a reset, and a reset inside the
  // text is followed by the style again so the rest keeps its colour. Without colour, sequences in
  // the text itself are removed too: ESC 7, ESC ( B and the lone ESC at the end vanish, leaving
  // "abc". That literal is split after \x1b because the hex escape would otherwise swallow the
  // "7b".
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
  // The rows fix the precedence: a non-empty NO_COLOR beats CLICOLOR_FORCE, which beats TERM=dumb,
  // which beats COLORTERM. An empty NO_COLOR counts as not set, and FORCE_COLOR does nothing when
  // empty or "0".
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
    // Behaves like getenv: null for a missing variable, an empty string for one set to nothing.
    // The process's real environment is not touched.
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
  // Without this, TERM or NO_COLOR of the shell running the tests could decide the result. The
  // child's output is a pipe either way.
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
  // "─" takes several bytes in UTF-8, so the rule is built by repetition; 78 counts characters,
  // not bytes.
  for (int i = 0; i < 78; ++i) rule += "─";
  // printStepLine ends without a line break, so the result follows on the same line. println joins
  // its arguments with one blank inside a single colour span.
  EXPECT_EQ(out, kText + "» Doing it... " + kReset + kDone + "✓ DONE" + kReset + "\n" + kReason +
                     "⊙ Reason: it broke" + kReset + "\n\n" + kText + rule + kReset + "\n");
}

TEST(ConsoleTest, NoEscapeSequenceWithoutColourSupport) {
  const std::string out = consoleOf(false, [] {
    printStepLine("Doing it");
    println(colorError, "✗ ERROR");
    println(colorReason, "⊙ Unable to start service", "ov-velmod", 3);
    // The sequences come from the printed text here, not from the style, and must vanish as well.
    // print adds no line break, hence the one in the text.
    print(colorText, "\x1b[1mbold\x1b[0m\n");
    printDetail("Removing service: ", "ov-wrk-a");
    printRule(kClosingRuleWidth);
  });
  std::string rule;
  // The closing rule is one character wider than the opening rule's 78.
  for (int i = 0; i < 79; ++i) rule += "─";
  // printDetail leaves its line open like printStepLine, so the rule continues directly after
  // "ov-wrk-a... ".
  EXPECT_EQ(out, "» Doing it... ✗ ERROR\n⊙ Unable to start service ov-velmod 3\nbold\n"
                 "  ⋮ Removing service: ov-wrk-a... " + rule + "\n");
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace installer
