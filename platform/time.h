#pragma once

// Time: an instant with nanosecond precision and the zone offset it was read with. The zero value
// is 0001-01-01T00:00:00Z.

#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/duration.h"
#include "platform/result.h"

namespace corvanlink {

class Time {
 public:
  constexpr Time() = default;

  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
  static Time FromUnixMicro(int64_t us) { return FromUnix(0, us * 1000); }
  // A calendar date and time in UTC; fields out of range are normalised.
  static Time Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return sec_ - kUnixToInternal; }
  int64_t UnixNano() const { return Unix() * 1000000000 + nsec_; }
  int64_t UnixMicro() const { return Unix() * 1000000 + nsec_ / 1000; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  Time UTC() const;
  // The same instant shown at a zone offset.
  Time In(int32_t offset_seconds) const;
  // The same instant in the host's local zone.
  Time Local() const;

  Time Add(Duration d) const;
  // t - u, saturated to the range of Duration.
  Duration Sub(Time u) const;
  // Rounds down to a multiple of d since the zero time; d <= 0 leaves the time unchanged.
  Time Truncate(Duration d) const;

  bool Before(Time u) const { return Compare(u) < 0; }
  bool After(Time u) const { return Compare(u) > 0; }
  bool Equal(Time u) const { return Compare(u) == 0; }
  int Compare(Time u) const;
  // Instants compare equal regardless of their zone offsets.
  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    return a.Compare(b) <=> 0;
  }

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped; "Z" for UTC.
  std::string FormatRFC3339Nano() const;
  // RFC 3339 with whole seconds.
  std::string FormatRFC3339() const;

 private:
  // Seconds from 0001-01-01 to 1970-01-01.
  static constexpr int64_t kUnixToInternal = 62135596800;

  std::string Format(bool fraction) const;

  int64_t sec_ = 0;  // seconds since 0001-01-01T00:00:00Z
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC, for display only
};

// Parses an RFC 3339 time ("2006-01-02T15:04:05.999999999Z07:00", fraction optional).
Result<Time> ParseRFC3339(std::string_view text);

// The clock components take so that tests can move time.
using Clock = std::function<Time()>;
inline Clock SystemClock() {
  return [] { return Time::Now(); };
}

}  // namespace corvanlink
