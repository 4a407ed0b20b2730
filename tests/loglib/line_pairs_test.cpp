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

}  // namespace
}  // namespace loglib
