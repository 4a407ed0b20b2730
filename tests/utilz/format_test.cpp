/*
 * Checks the printf-like Sprintf and the Error values that Errorf builds. Each table pairs
 * formatted text with the expected text, so the Sprintf calls run while the table is built and the
 * loop only compares. The chain test nests errors two deep and asks the outermost one for what was
 * set at the root.
 */
#include "utilz/format.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace utilz {
namespace {

TEST(Format, Verbs) {
  const Error err("boom");
  // The width counts the sign, so %05d turns -42 into -0042. The double nearest to 1.005 lies just
  // below it, hence 1.00. A verb need not match its argument's type: %d prints a string as it is.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s and %s", "a", std::string("b")), "a and b"},
      {Sprintf("%d|%d|%d", -5, 7u, int64_t{1} << 40), "-5|7|1099511627776"},
      {Sprintf("%t %t", true, false), "true false"},
      {Sprintf("%v %v %v %v", 3, "x", err, 0.5), "3 x boom 0.5"},
      {Sprintf("%q", "a\"b\\c\nd"), "\"a\\\"b\\\\c\\nd\""},
      {Sprintf("%3d%%", 7), "  7%"},
      {Sprintf("%3d%%", 100), "100%"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%-4s|", "ab"), "ab  |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%.2f", 1.005), "1.00"},
      {Sprintf("%s %s", "only"), "only %!s(MISSING)"},
      {Sprintf("plain", 1, 2), "plain"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%d|%s|%v|%s", "text", -3, 7u, uint64_t{18446744073709551615u}), "text|-3|7|18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Widths and precisions beyond any sane size are marked and dropped, never built or wrapped.
TEST(Format, HugeWidthOrPrecisionIsMarked) {
  // Without its precision %f falls back to six decimals, and %s prints the whole string.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%99999999999d", 7), "%!(BADWIDTH)7"},
      {Sprintf("%2147483648d|", 7), "%!(BADWIDTH)7|"},
      {Sprintf("%-99999999999999999999999s|", "ab"), "%!(BADWIDTH)ab|"},
      {Sprintf("%.2147483648f", 0.5), "%!(BADPREC)0.500000"},
      {Sprintf("%.99999999999s", "abc"), "%!(BADPREC)abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(Sprintf("%1000000d", 1).size(), 1000000u);  // the largest width taken
}

TEST(Format, ErrorfKeepsTheChain) {
  const Error root = sysError("open", "/x/y", ENOENT);
  const Error mid = Errorf("stage %s: %w", "bin", root);
  const Error top = Errorf("update: %w", mid);
  EXPECT_EQ(top.message(), "update: stage bin: open /x/y: no such file or directory");
  // cause() goes one level down, to mid, not to the root.
  EXPECT_EQ(top.cause().message(), mid.message());
  EXPECT_TRUE(isNotExist(top));
  EXPECT_EQ(top.sysCode(), ENOENT);
  EXPECT_FALSE(isNotExist(Errorf("plain %v", root)));  // %v flattens, it does not wrap
  EXPECT_FALSE(Error());
  EXPECT_TRUE(Error("x"));
}

}  // namespace
}  // namespace utilz
