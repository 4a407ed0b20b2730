#pragma once
// Test matchers for errors as values (utilz::Error and utilz::Result<T>):
//
//   EXPECT_THAT(err, IsOk());                         // no error / a value is there
//   ASSERT_THAT(res, IsOk());                         // a failure prints the error's message
//   EXPECT_THAT(err, HasMessage("open x: denied"));   // an error with exactly this message
//   EXPECT_THAT(res, ErrorIs(HasSubstr("denied")));   // an error whose message matches

#include <ostream>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utilz/error.h"
#include "utilz/result.h"

namespace utilz {

// How gtest prints errors and results in its failure messages.
inline void PrintTo(const Error& err, std::ostream* os) {
  if (err)
    *os << "error \"" << err.message() << "\"";
  else
    *os << "no error";
}

template <class T>
void PrintTo(const Result<T>& res, std::ostream* os) {
  if (res.ok())
    *os << "a value";
  else
    PrintTo(res.error(), os);
}

}  // namespace utilz

namespace ovtest {
namespace errmatch {

inline bool isOk(const utilz::Error& err) { return !err; }
template <class T>
bool isOk(const utilz::Result<T>& res) {
  return res.ok();
}
inline const utilz::Error& errorOf(const utilz::Error& err) { return err; }
template <class T>
const utilz::Error& errorOf(const utilz::Result<T>& res) {
  return res.error();
}

class IsOkMatcher {
 public:
  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    if (isOk(v)) return true;
    *listener << "which failed with \"" << errorOf(v).message() << "\"";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "succeeds"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "fails"; }
};

class ErrorIsMatcher {
 public:
  explicit ErrorIsMatcher(::testing::Matcher<const std::string&> message) : message_(std::move(message)) {}

  template <class V>
  bool MatchAndExplain(const V& v, ::testing::MatchResultListener* listener) const {
    if (isOk(v)) {
      *listener << "which succeeded";
      return false;
    }
    const std::string& msg = errorOf(v).message();
    *listener << "whose message is \"" << msg << "\"";
    return message_.Matches(msg);
  }
  void DescribeTo(std::ostream* os) const {
    *os << "fails with a message that ";
    message_.DescribeTo(os);
  }
  void DescribeNegationTo(std::ostream* os) const {
    *os << "succeeds or fails with a message that ";
    message_.DescribeNegationTo(os);
  }

 private:
  ::testing::Matcher<const std::string&> message_;
};

}  // namespace errmatch

// Matches an Error that is none, or a Result that holds a value.
inline ::testing::PolymorphicMatcher<errmatch::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(errmatch::IsOkMatcher());
}

// Matches an actual error (or a failed Result) whose message matches `message` (a string
// matcher such as HasSubstr, or a plain text for equality).
template <class M>
::testing::PolymorphicMatcher<errmatch::ErrorIsMatcher> ErrorIs(M message) {
  return ::testing::MakePolymorphicMatcher(
      errmatch::ErrorIsMatcher(::testing::SafeMatcherCast<const std::string&>(::testing::Matcher<std::string>(message))));
}

// Matches an actual error (or a failed Result) whose whole message is `text`.
inline ::testing::PolymorphicMatcher<errmatch::ErrorIsMatcher> HasMessage(const std::string& text) {
  return ErrorIs(::testing::Eq(text));
}

}  // namespace ovtest
