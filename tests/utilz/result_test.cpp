/*
 * Checks that a Result is either a value or a failure, and that the matchers used to say so tell
 * the two apart. Where assertions are compiled in, misuse must end the process, which the death
 * tests observe. With NDEBUG the same bad construction has to yield an ordinary failure instead.
 */
#include "utilz/result.h"

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/error_matchers.h"

namespace utilz {
namespace {

using ovtest::ErrorIs;
using ovtest::HasMessage;
using ovtest::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Result, HoldsAValueOrAnError) {
  Result<std::unique_ptr<int>> value(std::make_unique<int>(7));
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(**value, 7);
  EXPECT_FALSE(value.error());
  // unique_ptr cannot be copied, so this compiles only if value() on an rvalue Result gives its
  // content away.
  std::unique_ptr<int> taken = std::move(value).value();
  EXPECT_EQ(*taken, 7);

  const Result<int> failed(Error("open x: denied"));
  EXPECT_FALSE(failed.ok());
  EXPECT_THAT(failed, HasMessage("open x: denied"));
}

// A success must never fill the failure slot: the result would read as neither.
TEST(Result, RefusesToBeBuiltFromNoError) {
#ifdef NDEBUG
  const Result<int> r{Error()};
  EXPECT_FALSE(r.ok());
  EXPECT_THAT(r, ErrorIs(HasSubstr("given no error")));
#else
  EXPECT_DEATH({ Result<int> r{Error()}; }, "built from an error that is none");
#endif
}

#ifndef NDEBUG
TEST(Result, ValueOfAFailureIsCaught) {
  const Result<std::string> failed(Error("boom"));
  EXPECT_DEATH({ std::ignore = failed.value(); }, "value of a failed Result");
  EXPECT_DEATH({ std::ignore = failed->size(); }, "value of a failed Result");
}
#endif

TEST(ErrorMatchers, MatchBothWays) {
  const Error none;
  const Error some("rename a to b: file exists");
  EXPECT_THAT(none, IsOk());
  EXPECT_THAT(some, Not(IsOk()));
  EXPECT_THAT(some, HasMessage("rename a to b: file exists"));
  // HasMessage compares the whole text, so a mere beginning of the message must not match.
  EXPECT_THAT(some, Not(HasMessage("rename a to b")));
  EXPECT_THAT(some, ErrorIs(HasSubstr("file exists")));
  EXPECT_THAT(none, Not(ErrorIs(HasSubstr(""))));
  // The wildcard accepts anything, so only the absence of an error can make ErrorIs refuse here.
  EXPECT_THAT(Result<int>(3), Not(ErrorIs(::testing::_)));

  // The failure text says what the error was.
  ::testing::StringMatchResultListener why;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), some, &why));
  EXPECT_EQ(why.str(), "which failed with \"rename a to b: file exists\"");
}

}  // namespace
}  // namespace utilz
