/*
 * Implements Time as seconds since 0001-01-01 UTC, a nanosecond field and a zone offset that only
 * formatting reads. Now, Date and the Unix constructors all go through FromUnix, which normalises
 * the nanoseconds and saturates the seconds. ParseRFC3339 validates the text, builds a UTC time
 * with Date and then shifts it by the offset, while Format goes back to calendar fields through
 * CivilFromDays. Arithmetic and comparison ignore the offset.
 */
#include "platform/time.h"

#include <ctime>
#include <limits>

#include "platform/strings.h"

namespace corvanlink {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month;
  int day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2 ? 1 : 0), static_cast<int>(m), static_cast<int>(d)};
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so when there is a remainder and the signs differ, one
  // less gives the floor: FloorDiv(-1, 86400) is -1, not 0.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Writes the magnitude zero-padded to width, with any minus sign placed before the padding; digits
// are gathered least significant first and then copied out in reverse.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = static_cast<uint64_t>(v < 0 ? -v : v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  if (v < 0) {
    out += '-';
  }
  for (int i = n; i < width; ++i) {
    out += '0';
  }
  while (n > 0) {
    out += buf[--n];
  }
}

Error ParseError(std::string_view text) {
  return NewError("parsing time " + strings::Quote(text) + ": not an RFC 3339 time");
}

// Reads exactly n ASCII digits at pos, with no sign allowed; going out of bounds or meeting any
// other character fails and leaves *out untouched.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) {
    return false;
  }
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') {
      return false;
    }
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  // The floor division moves whole seconds out of nsec so that it lands in 0..999999999 even when
  // negative: nsec -1 gives carry -1 and nsec 999999999.
  int64_t carry = FloorDiv(nsec, kNanosPerSecond);
  nsec -= carry * kNanosPerSecond;
  // Seconds beyond the representable range saturate rather than wrap: decoders hand in
  // untrusted 64-bit values.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // This lower bound keeps Unix(), which subtracts kUnixToInternal again, from going below the
  // int64 minimum.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min() + kUnixToInternal;
  __int128 internal = static_cast<__int128>(sec) + carry + kUnixToInternal;
  Time t;
  t.sec_ = internal > kMax ? kMax : internal < kMin ? kMin : static_cast<int64_t>(internal);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  // Normalise the month into 1..12 first so that the day count is well defined.
  int64_t m0 = month - 1;
  // Month 14 gives year + 1 and February, and month 0 gives year - 1 and December; the other
  // fields then simply add up, so day 0 means the previous month's last day.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  int64_t secs = days * 86400 + int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  return FromUnix(secs, nsec);
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  time_t unix = static_cast<time_t>(Unix());
  struct tm tm {};
  Time t = *this;
  if (localtime_r(&unix, &tm) != nullptr) {
    t.offset_ = static_cast<int32_t>(tm.tm_gmtoff);
  }
  return t;
}

Time Time::Add(Duration d) const {
  int64_t dsec = d.count() / kNanosPerSecond;
  // Division and remainder truncate toward zero, so nsec can fall anywhere between just above -1e9
  // and just under 2e9; a single carry either way brings it back into range.
  int64_t nsec = nsec_ + d.count() % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++dsec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNanosPerSecond;
  }
  Time t = *this;
  t.sec_ += dsec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time u) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Widen before subtracting: the seconds of two far-apart times need not fit in 64 bits.
  __int128 ns = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  if (ns > kMax) {
    return Duration(kMax);
  }
  if (ns < kMin) {
    return Duration(kMin);
  }
  return Duration(static_cast<int64_t>(ns));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) {
    return *this;
  }
  // Counts nanoseconds from the zero time in 128 bits, so multiples are measured from 0001-01-01;
  // for one minute this matches the epoch, which lies a whole number of days later.
  __int128 total = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  total -= total % d.count();
  Time t = *this;
  t.sec_ = static_cast<int64_t>(total / kNanosPerSecond);
  t.nsec_ = static_cast<int32_t>(total % kNanosPerSecond);
  return t;
}

int Time::Compare(Time u) const {
  if (sec_ != u.sec_) {
    return sec_ < u.sec_ ? -1 : 1;
  }
  if (nsec_ != u.nsec_) {
    return nsec_ < u.nsec_ ? -1 : 1;
  }
  return 0;
}

std::string Time::Format(bool fraction) const {
  // Shifts to wall-clock seconds at the offset; floor division keeps negative times on the
  // previous day, so Unix -1 gives day -1 and 86399 s, shown as 23:59:59.
  int64_t local = Unix() + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(35);
  AppendDigits(out, c.year, 4);
  out += '-';
  AppendDigits(out, c.month, 2);
  out += '-';
  AppendDigits(out, c.day, 2);
  out += 'T';
  AppendDigits(out, secs / 3600, 2);
  out += ':';
  AppendDigits(out, secs / 60 % 60, 2);
  out += ':';
  AppendDigits(out, secs % 60, 2);
  if (fraction && nsec_ != 0) {
    char digits[10];
    int32_t v = nsec_;
    // All nine digits are written with leading zeros, then trailing zeros are cut, so 120000000
    // becomes .12.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') {
      --n;
    }
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  }
  if (offset_ == 0) {
    out += 'Z';
  } else {
    int32_t off = offset_;
    out += off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    AppendDigits(out, off / 3600, 2);
    out += ':';
    AppendDigits(out, off / 60 % 60, 2);
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const { return Format(true); }
std::string Time::FormatRFC3339() const { return Format(false); }

Result<Time> ParseRFC3339(std::string_view s) {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int min = 0;
  int sec = 0;
  // Digits checks its own bounds, and the length check comes before any direct index, so short
  // input fails without reading past the end.
  if (!Digits(s, 0, 4, &year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day) || s[10] != 'T' || !Digits(s, 11, 2, &hour) ||
      s[13] != ':' || !Digits(s, 14, 2, &min) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return ParseError(s);
  }
  // DaysIn rejects dates such as 2023-02-29, and a second of 60 is rejected too.
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(month, year) || hour > 23 || min > 59 ||
      sec > 59) {
    return ParseError(s);
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits beyond the ninth are consumed but ignored, which truncates the fraction to
      // nanoseconds.
      if (pos - start < 9) {
        nsec += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) {
      return ParseError(s);
    }
  }
  int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh = 0;
    int zm = 0;
    if (!Digits(zone, 1, 2, &zh) || !Digits(zone, 4, 2, &zm) || zh > 23 || zm > 59) {
      return ParseError(s);
    }
    offset = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return ParseError(s);
  }
  // Date reads the wall-clock fields as if they were UTC, so subtracting the offset gives the
  // instant: 23:13:20+01:00 becomes 22:13:20Z.
  Time t = Time::Date(year, month, day, hour, min, sec, nsec).Add(Duration::Seconds(-offset));
  // Keep the offset the text was written with, for display.
  return t.In(offset);
}

}  // namespace corvanlink
