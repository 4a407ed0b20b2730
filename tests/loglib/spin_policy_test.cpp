#include "loglib/spin_policy.h"

#include <vector>

#include <gtest/gtest.h>

namespace loglib {
namespace {

using std::chrono::microseconds;

TEST(LookOut, IsTakenOnlyWhileTheLastTwoWaitsEndedWithinItsWindow) {
  constexpr microseconds kWindow{3};
  struct Case {
    const char* name;
    bool allowed;
    std::vector<microseconds> waits;
    bool spins;
  } cases[] = {
      {"nothing learnt yet", true, {}, false},
      {"back to back", true, {microseconds(1), microseconds(2)}, true},
      {"a wait exactly as long as the window", true, {microseconds(3), microseconds(3)}, true},
      {"one short wait is not enough", true, {microseconds(1000), microseconds(1)}, false},
      {"one late line switches it off", true, {microseconds(1), microseconds(1), microseconds(500)}, false},
      {"two short waits switch it on again",
       true,
       {microseconds(1000), microseconds(1000), microseconds(1), microseconds(1)},
       true},
      {"a line per millisecond", true, {microseconds(1000), microseconds(1000)}, false},
      {"one CPU", false, {microseconds(1), microseconds(1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LookOut l(c.allowed, kWindow);
    for (auto w : c.waits) l.record(w);
    EXPECT_EQ(l.window(), c.spins ? std::chrono::nanoseconds(kWindow) : std::chrono::nanoseconds(0));
  }
}

}  // namespace
}  // namespace loglib
