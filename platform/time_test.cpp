/*
 * Pins Time's behaviour at its edges: the zero value, saturation at the int64 extremes, RFC 3339
 * formatting and parsing with round trips and rejections, and arithmetic across second and range
 * boundaries.
 */
#include "platform/time.h"

#include <gtest/gtest.h>

#include <limits>

namespace corvanlink {
namespace {

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Unix(), -62135596800);
  // The Unix epoch is not the zero value.
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
}

TEST(TimeTest, FromUnixSaturatesInsteadOfWrapping) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Time far = Time::FromUnix(kMax);
  // This time is one internal second below the saturated maximum, so far must come after it.
  EXPECT_TRUE(far.After(Time::FromUnix(kMax - 62135596800 - 1)));
  EXPECT_EQ(far.Unix(), kMax - 62135596800);
  EXPECT_EQ(Time::FromUnix(kMax, 2000000000), far);
  EXPECT_TRUE(Time::FromUnix(std::numeric_limits<int64_t>::min()).Before(Time()));
  // Differences between the extremes saturate rather than overflow.
  Time early = Time::FromUnix(std::numeric_limits<int64_t>::min());
  EXPECT_EQ(far.Sub(early).count(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(early.Sub(far).count(), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, FormatDropsTrailingZeros) {
  struct Case {
    Time t;
    std::string_view text;
  } cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {Time::Date(2024, 2, 29, 23, 59, 59, 999999999), "2024-02-29T23:59:59.999999999Z"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
      {Time::FromUnix(0).In(-(5 * 3600 + 30 * 60)), "1969-12-31T18:30:00-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.text);
  }
  EXPECT_EQ(Time::FromUnix(1700000000, 5).FormatRFC3339(), "2023-11-14T22:13:20Z");
}

TEST(TimeTest, ParseRoundTripsAndRejects) {
  for (std::string_view text : {"2023-11-14T22:13:20.12Z", "0001-01-01T00:00:00Z",
                                "2024-02-29T23:59:59.999999999Z", "9999-12-31T23:59:59Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->FormatRFC3339Nano(), text);
  }
  auto offset = ParseRFC3339("2023-11-14T23:13:20+01:00");
  ASSERT_TRUE(offset);
  // Parsing keeps the instant, so 23:13:20 at +01:00 is 22:13:20 UTC.
  EXPECT_EQ(offset->Unix(), 1700000000);
  EXPECT_EQ(offset->UTC().FormatRFC3339Nano(), "2023-11-14T22:13:20Z");
  // Each of these is rejected for a missing part, an impossible value, a wrong separator, an empty
  // fraction, a one-digit zone hour or text after the zone.
  for (std::string_view bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-02-29T00:00:00Z", "2023-11-14 22:13:20Z",
        "2023-11-14T24:00:00Z", "2023-11-14T22:13:60Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20+1:00", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20Zjunk"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(TimeTest, Arithmetic) {
  Time t = Time::FromUnix(100, 999999999);
  EXPECT_EQ(t.Add(Duration(1)).UnixNano(), 101'000'000'000);
  EXPECT_EQ(t.Add(-Duration::Seconds(101)).UnixNano(), -1);
  EXPECT_EQ(t.Sub(Time::FromUnix(100)).count(), 999999999);
  // The zero time lies about 6.6e10 seconds before an instant a million hours after the epoch, far
  // more than int64 nanoseconds hold, so the difference saturates.
  EXPECT_EQ(Time().Sub(Time::FromUnix(0).Add(Duration::Hours(1000000))).count(), INT64_MIN);
  EXPECT_EQ(Time::FromUnix(5, 123456789).Truncate(Duration::Microseconds(1)).Nanosecond(),
            123456000);
  // Minute boundaries counted from the zero time line up with those counted from the epoch.
  EXPECT_EQ(Time::FromUnix(65).Truncate(Duration::Minutes(1)).Unix(), 60);
  EXPECT_TRUE(Time::FromUnix(1).Before(Time::FromUnix(2)));
  EXPECT_EQ(Time::FromUnix(1), Time::FromUnix(1).In(3600));
}

}  // namespace
}  // namespace corvanlink
