/*
 * Table tests for Duration: each String case pairs a value with its exact text, and each Parse
 * case pairs an input with its nanosecond count or expects it to be rejected.
 */
#include "platform/duration.h"

#include <gtest/gtest.h>

namespace corvanlink {
namespace {

TEST(DurationTest, String) {
  struct Case {
    Duration d;
    std::string_view text;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(1100), "1.1\xC2\xB5s"},
      {Duration::Milliseconds(250), "250ms"},
      {Duration::Seconds(30), "30s"},
      {Duration::Minutes(5), "5m0s"},
      {Duration::Minutes(10), "10m0s"},
      {Duration::Hours(24), "24h0m0s"},
      {Duration::Hours(1) + Duration::Minutes(30), "1h30m0s"},
      {Duration::Milliseconds(1500), "1.5s"},
      {-Duration::Seconds(3), "-3s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // The INT64_MIN case needs the full magnitude, 9223372036.854775808 s, which is one nanosecond
  // past INT64_MAX. It splits into 2562047 h, 47 m and 16.854775808 s.
  for (const auto& c : cases) {
    EXPECT_EQ(c.d.String(), c.text);
  }
}

TEST(DurationTest, Parse) {
  struct Case {
    std::string_view text;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"30s", 30'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"1h30m", 5'400'000'000'000},
      {"250ms", 250'000'000},
      {"10us", 10'000},
      {"10\xC2\xB5s", 10'000},
      {"-2m", -120'000'000'000},
      {"+5ns", 5},
      {".5s", 500'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  // For example, 1.5h is 1.5 × 3600 s = 5400 s, the same count as 1h30m. The last two cases sit
  // exactly on the int64 limits.
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.ns) << c.text;
  }
  // Each bad input breaks one rule: a missing number or unit, an unknown unit, a value one past
  // INT64_MAX, a sign anywhere but the start, or leading space.
  for (std::string_view bad :
       {"", "5", "s", "1x", "1.s5", ".s", "9223372036854775808ns", "1h-1m", " 1s"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  // The missing-unit error quotes the whole input.
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

}  // namespace
}  // namespace corvanlink
