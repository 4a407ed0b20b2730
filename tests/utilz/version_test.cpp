/*
 * Checks how version strings are ordered and what happens to strings that are not versions.
 * VersionLess returns a Result, so bad input gives an error that quotes the offending string.
 * CompareVersions returns a plain bool, so the same input simply gives false.
 */
#include "utilz/version.h"

#include <gtest/gtest.h>

namespace utilz {
namespace {

// Missing parts count as 0 and build metadata is ignored; such equal pairs are listed in both
// directions, since "not less" one way could also mean greater. Numeric parts compare as numbers,
// so 8.10.0 is above 8.9.9 and beta.2 below beta.11. A pre-release comes before its release.
TEST(VersionLess, Order) {
  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"8.4.0", "8.6.0", true},
      {"8.6.0-rc.1", "8.6.0", true},
      {"8.6.0", "8.6", false},
      {"8.6", "8.6.0", false},
      {"v8.6.0", "8.6.0", false},
      {"8", "8.0.1", true},
      {"8.10.0", "8.9.9", false},
      {"008.6.0", "8.6.1", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-alpha.beta", "1.0.0-beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-beta.11", "1.0.0-rc.1", true},
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0+build.5", "1.0.0", false},
      {"1.0.0", "1.0.0+build.5", false},
      {"9223372036854775807.0.0", "1.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    auto r = VersionLess(c.a, c.b);
    // Must be an ASSERT: the next check reads the value, which a failed Result does not have.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.less);
  }
}

TEST(VersionLess, Errors) {
  // Either argument can be the bad one. A leading "v" is accepted in lower case only, and a line
  // feed is quoted as \n in the message.
  struct Case {
    const char *a, *b, *message;
  } cases[] = {
      {"", "8.6.0", "both versions are required to compare them"},
      {"8.6.0", "", "both versions are required to compare them"},
      {"8.6.0.1", "8.6.0", "parse version \"8.6.0.1\": Invalid Semantic Version"},
      {"8.6.0", "V8.6.0", "parse version \"V8.6.0\": Invalid Semantic Version"},
      {" 8.6.0", "8.6.0", "parse version \" 8.6.0\": Invalid Semantic Version"},
      {"8.6.0-", "8.6.0", "parse version \"8.6.0-\": Invalid Semantic Version"},
      {"8.6.0-rc..1", "8.6.0", "parse version \"8.6.0-rc..1\": Invalid Semantic Version"},
      {"8.6.0+", "8.6.0", "parse version \"8.6.0+\": Invalid Semantic Version"},
      {"ov 8.6.0", "8.6.0", "parse version \"ov 8.6.0\": Invalid Semantic Version"},
      {"8..6", "8.6.0", "parse version \"8..6\": Invalid Semantic Version"},
      {"8.6.0\n", "8.6.0", "parse version \"8.6.0\\n\": Invalid Semantic Version"},
      {"99999999999999999999.0.0", "8.6.0",
       "parse version \"99999999999999999999.0.0\": Error parsing version segment: parsing \"99999999999999999999\": "
       "value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    auto r = VersionLess(c.a, c.b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A pre-release satisfies ">" only against a target that is one too: 9.0.0-beta.1 is not taken as
// newer than 8.6.0, but 8.7.0-rc.2 is newer than 8.7.0-rc.1. An unknown or empty operator gives
// false.
TEST(CompareVersions, GreaterThan) {
  struct Case {
    const char *version, *op, *target;
    bool want;
  } cases[] = {
      {"8.7.0", ">", "8.6.0", true},
      {"8.6.0", ">", "8.6.0", false},
      {"8.6.0+build.7", ">", "8.6.0", false},
      {"9.0.0-beta.1", ">", "8.6.0", false},
      {"9.0.0", ">", "8.6.0", true},
      {"8.7.0-rc.2", ">", "8.7.0-rc.1", true},
      {"not a version", ">", "8.6.0", false},
      {"8.7.0", "", "8.6.0", false},
      {"8.7.0", ">", "", false},
      {"", ">", "8.6.0", false},
      {"8.7.0", "=>", "8.6.0", false},
      {"8.6.0", ">=", "8.6.0", true},
      {"8.5.0", "<", "8.6.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.op + " " + c.target);
    EXPECT_EQ(CompareVersions(c.version, c.op, c.target), c.want);
  }
}

}  // namespace
}  // namespace utilz
