#pragma once

// Duration: signed 64-bit nanoseconds with the usual text forms (30s, 1h30m, 250ms).

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace corvanlink {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}

  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000 * 1000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000 * 1000 * 1000); }
  static constexpr Duration Minutes(int64_t n) { return Seconds(n * 60); }
  static constexpr Duration Hours(int64_t n) { return Seconds(n * 3600); }

  constexpr int64_t count() const { return ns_; }
  constexpr int64_t Milliseconds() const { return ns_ / 1000000; }
  constexpr int64_t Seconds() const { return ns_ / 1000000000; }

  // "1h30m0s", "250ms", "1.5µs", "0s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator-() const { return Duration(-ns_); }

 private:
  int64_t ns_ = 0;
};

// Parses an optionally signed sequence of decimal numbers, each with an optional fraction and a
// unit among ns, us (or µs), ms, s, m, h; a bare "0" is accepted.
Result<Duration> ParseDuration(std::string_view text);

}  // namespace corvanlink
