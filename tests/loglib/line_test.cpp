/*
 * Pins the exact text that the line-building functions append for strings, numbers, durations,
 * times and level names. The table tests give each case a fresh string and compare the whole
 * result, so one changed digit or escape shows up. The string tests build on each other: a table
 * fixes what appendJSONString produces, and the word-at-a-time writer is then compared with
 * appendJSONString instead of a table of its own.
 */
#include "loglib/line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>
#include <cstdlib>
#include <limits>

namespace loglib {
namespace {

using namespace std::chrono_literals;

TEST(Line, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {"say \"hi\" \\ there", R"("say \"hi\" \\ there")"},
      {"it's <b>", R"("it\u0027s \u003cb>")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f\xc3\xa9\xff", "\"\x7f\xc3\xa9\xff\""},
      {"\b\f", R"("\u0008\u000c")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << c.in;
  }
}

// The word-at-a-time writer must agree with appendJSONString for every length and every
// position of a byte that needs an escape, reading only the input and writing only the room it
// asks for (exact-size heap buffers, so that the address sanitizer sees any stray access).
TEST(Line, WrittenStringsMatchAppendedOnes) {
  // The explicit length 10 keeps the leading NUL, at which a plain literal would end.
  const std::string specials = std::string("\0\x01\x1f\t\n\r\"\\'<", 10) + "\x7f\x80\xff ";
  auto check = [](const std::string& in) {
    std::string want;
    appendJSONString(want, in);
    // A std::string keeps a terminator after its text and may have spare capacity, so a read past
    // the end could go unnoticed there.
    auto src = std::make_unique<char[]>(in.size());
    if (!in.empty()) std::memcpy(src.get(), in.data(), in.size());
    std::vector<char> room(jsonStringRoom(in.size()));
    char* end = writeJSONString(room.data(), std::string_view(src.get(), in.size()));
    EXPECT_EQ(std::string(room.data(), end), want) << "input of " << in.size() << " bytes";
  };
  // Lengths up to 24 cover three 8-byte words and each remainder between them.
  for (size_t len = 0; len <= 24; ++len) {
    const std::string base(len, 'a');
    check(base);
    for (size_t pos = 0; pos < len; ++pos)
      for (char c : specials) {
        std::string in = base;
        in[pos] = c;
        check(in);
        in.back() = '"';  // a second escape after the first, at the very end
        check(in);
      }
  }
  check(std::string(100, '\n'));
}

TEST(Line, StringLists) {
  std::string out;
  const std::string one[] = {"a'", "b\n", ""};
  appendJSONStrings(out, one);
  EXPECT_EQ(out, R"(["a\u0027","b\n",""])");
}

TEST(Line, Float64) {
  const double inf = std::numeric_limits<double>::infinity();
  // Plain notation holds up to 1e20 and down to 1e-6; 1e21 and 1e-7 switch to an exponent without
  // padding zeros. Negative zero loses its sign, and NaN and the infinities become quoted strings
  // because JSON has no such numbers.
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {3.0, "3"},
      {0.5, "0.5"},
      {-0.0, "0"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {9007199254740992.0, "9007199254740992"},
      {9007199254740994.0, "9007199254740994"},  // above 2^53: shortest decimal, plain
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: its shortest digits, then zeros
      {-1152921504606846976.0, "-1152921504606847000"},
      {123456.789, "123456.789"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1.5e-10, "1.5e-10"},
      {1.5e300, "1.5e+300"},
      {std::nan(""), R"("NaN")"},
      {inf, R"("+Inf")"},
      {-inf, R"("-Inf")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendFloat64(out, c.in);
    EXPECT_EQ(out, c.want) << "value " << c.in;
  }
}

TEST(Line, Float32HasNoIntegerCaseButSameShape) {
  // Digits must be the shortest for a float: 0.1f widened to double would print as
  // 0.10000000149011612.
  struct Case {
    float in;
    std::string want;
  } cases[] = {
      {3.0f, "3"},
      {0.1f, "0.1"},
      {1e21f, "1e+21"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216"},
      {123456789.0f, "123456790"},  // the shortest decimal, not the float's exact integer
      {-0.5f, "-0.5"},
      {std::numeric_limits<float>::infinity(), R"("+Inf")"},
      {std::nanf(""), R"("NaN")"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendFloat32(out, c.in);
    EXPECT_EQ(out, c.want) << "value " << c.in;
  }
}

TEST(Line, Integers) {
  std::string out;
  appendInt(out, std::numeric_limits<int64_t>::min());
  out += ' ';
  appendUint(out, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(out, "-9223372036854775808 18446744073709551615");
}

TEST(Line, DurationsInMilliseconds) {
  // Whole milliseconds have no fraction, others have six digits: 1500us is 1500000ns, so 1 and
  // 500000. The smallest count has no positive counterpart, so negating it would overflow.
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {1500us, "1.500000"},   {2s, "2000"},
      {-3ms, "-3"},           {0ns, "0"},
      {1ns, "0.000001"},      {-1500us, "-1.500000"},
      {999999ns, "0.999999"}, {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-9223372036854.775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    appendDurationMs(out, c.in);
    EXPECT_EQ(out, c.want) << c.in.count() << "ns";
  }
}

TEST(Line, TimeLayoutOnUtcAndLocalClock) {
  // 2025-03-04 10:11:10.007 UTC
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741083070007));
  std::string utc;
  appendLineTime(utc, t, false);
  EXPECT_EQ(utc, "2025-03-04 10:11:10.007");

  std::string local;
  appendLineTime(local, t, true);
  // The expected text comes from localtime_r, so the test holds in whatever time zone it runs.
  const std::time_t tt = 1741083070;
  std::tm tm{};
  localtime_r(&tt, &tm);
  char want[32];
  std::strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S.007", &tm);
  EXPECT_EQ(local, want);

  // The per-second cache must not serve a stale second.
  std::string next;
  // 10.007 plus 1.990 seconds is 11.997.
  appendLineTime(next, t + 1s + 990ms, false);
  EXPECT_EQ(next, "2025-03-04 10:11:11.997");
}

TEST(Line, LevelNames) {
  EXPECT_EQ(levelName(SeverityTrace), "trace");
  EXPECT_EQ(levelName(SeverityDebug), "debug");
  EXPECT_EQ(levelName(SeverityInfo), "info");
  EXPECT_EQ(levelName(SeverityWarn), "warn");
  EXPECT_EQ(levelName(SeverityError), "error");
}

}  // namespace
}  // namespace loglib
