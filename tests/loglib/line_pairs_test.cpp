#include "loglib/line_pairs.h"

#include <gtest/gtest.h>

namespace loglib {
namespace {

TEST(LinePairs, UnescapesStringsAndKeepsRawValues) {
  std::vector<LinePair> pairs;
  ASSERT_TRUE(parseLinePairs(R"( {"a":"\u00e9\ud83d\ude00\/\t","b":-1.5e3,"c":{"x":"}"},"a":"2"} )"
                             "\n",
                             pairs));
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].value, "\xc3\xa9\xf0\x9f\x98\x80/\t");
  EXPECT_TRUE(pairs[0].isString);
  EXPECT_EQ(pairs[1].value, "-1.5e3");
  EXPECT_FALSE(pairs[1].isString);
  EXPECT_EQ(pairs[2].value, R"({"x":"}"})");
  EXPECT_EQ(pairs[3].key, "a");
  EXPECT_FALSE(parseLinePairs(R"({"a":"unterminated})", pairs));
  EXPECT_FALSE(parseLinePairs(R"({"a":1} {"b":2})", pairs));
  EXPECT_FALSE(parseLinePairs(R"(["a"])", pairs));
}

TEST(LinePairs, ViewsPointIntoTheLineAndAcceptTheSameLines) {
  const std::string line = R"({"a\u0062":"x\ny","n":5,"s":"plain","e":""})";
  std::vector<LinePairView> views;
  size_t count = 0;
  ASSERT_TRUE(parseLinePairViews(line, views, count));
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(views[0].key, R"(a\u0062)");
  EXPECT_TRUE(views[0].keyEscaped);
  EXPECT_EQ(views[0].value, R"(x\ny)");
  EXPECT_TRUE(views[0].valueEscaped);
  std::string text;
  appendUnescaped(text, views[0].key);
  appendUnescaped(text, views[0].value);
  EXPECT_EQ(text, "abx\ny");
  EXPECT_EQ(views[1].value, "5");
  EXPECT_FALSE(views[1].isString);
  EXPECT_EQ(views[2].value, "plain");
  EXPECT_FALSE(views[2].valueEscaped);
  EXPECT_TRUE(views[3].isString);
  EXPECT_EQ(views[3].value, "");
  // A bad escape anywhere rejects the whole line, whether or not its value is ever used.
  for (const char* bad : {R"({"a":"\q"})", R"({"a":"\u12G4"})", R"({"a":"x\)", R"({"a\":1})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseLinePairViews(bad, views, count));
    EXPECT_EQ(count, 0u);
    std::vector<LinePair> pairs;
    EXPECT_FALSE(parseLinePairs(bad, pairs));
  }
}

// Strings are searched eight bytes at a time: a quote or an escape at any place of a word, and
// a string that ends less than a word before the line does, must be found where they are.
TEST(LinePairs, FindsQuotesAndEscapesAtEveryPlaceOfAWord) {
  std::vector<LinePair> pairs;
  for (size_t at = 0; at <= 17; ++at) {
    SCOPED_TRACE(at);
    std::string body(18, 'x');
    const std::string escaped = body.substr(0, at) + R"(\")" + body.substr(at);
    ASSERT_TRUE(parseLinePairs(R"({"k":")" + escaped + R"(","s":")" + body.substr(at) + R"("})", pairs));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].value, body.substr(0, at) + '"' + body.substr(at));
    EXPECT_EQ(pairs[1].value, body.substr(at));
    EXPECT_FALSE(parseLinePairs(R"({"k":")" + body.substr(at), pairs));
  }
}

}  // namespace
}  // namespace loglib
