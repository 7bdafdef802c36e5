/*
 * Checks PresenceRefreshDue at the edges of the 15-second interval: unset times, exactly 15 s
 * against one nanosecond less, a clock behind the record, and a stored time in another zone, which
 * still compares by instant.
 */
#include "server/internal/control/presence.h"

#include <gtest/gtest.h>

namespace corvanlink::control {
namespace {

TEST(PresenceTest, RefreshDue) {
  Time last = Time::Date(2026, 1, 2, 3, 4, 5, 0);
  struct Case {
    Time last;
    Time now;
    bool due;
  } cases[] = {
      {Time(), last, true},
      {Time(), Time(), true},
      {last, last, false},
      {last, last.Add(Duration::Seconds(10)), false},
      {last, last.Add(Duration::Seconds(15) - Duration(1)), false},
      {last, last.Add(Duration::Seconds(15)), true},
      {last, last.Add(Duration::Hours(1)), true},
      {last, last.Add(-Duration::Seconds(20)), false},  // a clock behind the record
      {last.In(7200), last.Add(Duration::Seconds(15)), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Streaming i names the failing case.
    EXPECT_EQ(PresenceRefreshDue(cases[i].last, cases[i].now), cases[i].due) << i;
  }
}

}  // namespace
}  // namespace corvanlink::control
