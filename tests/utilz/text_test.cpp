/*
 * Pins down the text helpers with tables of inputs and wanted results: wrapping, escaping of
 * control bytes, terminal width, trimming, suffixes and integers. Table rows run under a trace or
 * message that names the row, and use EXPECT so that one bad row does not hide the rest. Many rows
 * sit on a boundary, such as a line that fits exactly or a number one past the range.
 */
#include "utilz/text.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace utilz {
namespace {

using Lines = std::vector<std::string>;

// Width counts code points, and 0 or less turns wrapping off while runs of blanks still shrink to
// one space. With width 10, "alpha beta" is 5 + 1 + 4 = 10 and fits, so "gamma" starts a new line.
// Each line feed ends a paragraph, which is why "a\n" gives two lines, the second empty.
TEST(WordWrap, Cases) {
  struct Case {
    const char* name;
    std::string text;
    int width;
    Lines want;
  } cases[] = {
      {"greedy fill", "alpha beta gamma", 10, {"alpha beta", "gamma"}},
      {"exact fit", "alpha beta", 10, {"alpha beta"}},
      {"empty text", "", 10, {""}},
      {"empty paragraph between", "a\n\nb", 10, {"a", "", "b"}},
      {"final line feed", "a\n", 10, {"a", ""}},
      {"no wrapping at width 0", "x  y", 0, {"x y"}},
      {"no wrapping below 0", "alpha beta gamma", -3, {"alpha beta gamma"}},
      {"long word alone", "ab 123456789012345 cd", 10, {"ab", "123456789012345", "cd"}},
      {"blank runs and ends dropped", "  a \t\r b  ", 10, {"a b"}},
      {"blank-only paragraph", " \t ", 10, {""}},
      {"no-break space joins", "aaaa\u00A0bbbb cc", 9, {"aaaa\u00A0bbbb", "cc"}},
      {"figure and narrow no-break spaces join", "a\u2007b\u202Fc d", 5, {"a\u2007b\u202Fc", "d"}},
      {"unicode blanks break", "a\u2003b\u3000c\u0085d\u1680e\u205Ff\u2028g", 1, {"a", "b", "c", "d", "e", "f", "g"}},
      {"code points, not bytes", "äöü ß", 5, {"äöü ß"}},
      {"code points over width", "äöü ßx", 5, {"äöü", "ßx"}},
      {"broken UTF-8 still wraps", "\xff\xfe ab", 2, {"\xff\xfe", "ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WordWrap(c.text, c.width), c.want);
  }
}

// Text another program wrote, as the terminal is given it: nothing in it may act on the
// terminal (the updater's progress line that clears the screen, retitles the window and
// overwrites itself with a fake success line).
TEST(EscapeControls, Cases) {
  // Bytes that are control characters or not valid UTF-8 come out as \x and two lower-case hex
  // digits, one group per byte. So c2 9b, a C1 control, becomes two groups, while c2 a0, the next
  // character after that range, stays as it is.
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain text unchanged", "Copying files 50% done", "Copying files 50% done"},
      {"tab kept", "a\tb", "a\tb"},
      {"backslash kept", R"(C:\x1b\n)", R"(C:\x1b\n)"},
      {"UTF-8 kept", "✓ Grüße ⋮", "✓ Grüße ⋮"},
      {"escape sequences", "\x1b]0;owned\a\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
      {"carriage return and line feed", "50%\r✓ Update completed\n", "50%\\x0d✓ Update completed\\x0a"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"C1 control in UTF-8 (CSI)", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"stray byte", "a\x9b" "b\xff", "a\\x9bb\\xff"},
      {"overlong forms of ESC", "\xc0\x9b|\xe0\x80\x9b", "\\xc0\\x9b|\\xe0\\x80\\x9b"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"cut sequence at the end", "ok\xe2\x9c", "ok\\xe2\\x9c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeControls(c.text), c.want);
    // This holds because a backslash is not escaped itself: the first pass leaves only printable
    // text, in which the second finds nothing to change.
    EXPECT_EQ(EscapeControls(EscapeControls(c.text)), c.want) << "escaping twice changes nothing more";
  }
}

TEST(TerminalWidth, NotATerminal) {
  // 0 stands for "no width known", and WordWrap given 0 does not wrap.
  EXPECT_EQ(TerminalWidth(nullptr), 0);
  ovtest::TempDir dir;
  std::FILE* f = std::fopen(dir.file("out").c_str(), "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(TerminalWidth(f), 0);
  std::fclose(f);
}

TEST(TextHelpers, LowerTrimSuffixAndIntegers) {
  EXPECT_EQ(Lower("LibraryVersion-Ä1"), "libraryversion-Ä1");  // ASCII only; other bytes kept
  struct Trim {
    std::string_view in, want;
  } trims[] = {{"  a b \t\r\n", "a b"}, {"\v\f", ""}, {"", ""}, {"x", "x"}, {"\u00A0x", "\u00A0x"}};
  for (const auto& t : trims) EXPECT_EQ(TrimSpace(t.in), t.want) << '"' << t.in << '"';
  EXPECT_TRUE(EndsWithNoCase("app.jsonl.GZ", ".gz"));
  // The text is shorter than the suffix, so the comparison must not reach before its start.
  EXPECT_FALSE(EndsWithNoCase("gz", ".gz"));

  struct Int {
    std::string_view in;
    bool ok;
    int64_t want;
  } ints[] = {
      {"42", true, 42},
      {"+7", true, 7},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},  // one past the largest
      {"", false, 0},
      {"-", false, 0},
      {"+-1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(std::string(c.in));
    // No row wants -1, so a write on failure would show.
    int64_t got = -1;
    EXPECT_EQ(ParseInt(c.in, got), c.ok);
    EXPECT_EQ(got, c.ok ? c.want : -1);  // a failure leaves the number alone
  }
}

}  // namespace
}  // namespace utilz
