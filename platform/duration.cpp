/*
 * Formats and parses durations held as signed nanosecond counts. String writes right to left into
 * a fixed buffer, peeling a fraction and then whole units off the magnitude, so no reversal is
 * needed. ParseDuration reads a chain of number-and-unit terms, summing their magnitudes in an
 * unsigned total that may reach 2^63 and applying the sign only at the end.
 */
#include "platform/duration.h"

#include <cstring>

#include "platform/strings.h"

namespace corvanlink {
namespace {

// Writes v's fraction of prec digits into buf ending at w, dropping trailing zeros; returns the
// new start and v divided by 10^prec.
size_t FormatFraction(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come out least significant first, so zeros are skipped until the first non-zero one: v
  // = 1500000 with prec 6 writes "5" and leaves rest = 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  // No dot without a digit, so 2000000 ns prints as "2ms".
  if (print) {
    buf[--w] = '.';
  }
  *rest = v;
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  // A zero part still prints: 3600 s formats as "1h0m0s".
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Error DurationError(std::string_view what, std::string_view text) {
  return NewError(std::string("time: ") + std::string(what) + " " + strings::Quote(text));
}

}  // namespace

std::string Duration::String() const {
  // The longest text, "-2562047h47m16.854775808s", is 25 characters.
  char buf[32];
  size_t w = sizeof(buf);
  uint64_t u = static_cast<uint64_t>(ns_);
  bool neg = ns_ < 0;
  if (neg) {
    // Negates in unsigned arithmetic so the most negative value becomes 2^63 without signed
    // overflow.
    u = ~u + 1;
  }
  if (u < 1000000000ULL) {
    // Below one second: a smaller unit with a fraction.
    int prec = 0;
    const char* unit = "";
    if (u == 0) {
      return "0s";
    } else if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      // Three fraction digits for the unit between ns and ms.
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string_view suffix(unit);
    w -= suffix.size();
    suffix.copy(buf + w, suffix.size());
    w = FormatFraction(buf, w, u, prec, &u);
    // With u = 1500 this gives "1.5" before the unit.
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90.5 s leaves ".5s" and rest 90, giving "30.5s", then u = 1 adds "1m".
    w = FormatFraction(buf, w, u, 9, &u);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  uint64_t total = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero needs no unit, with or without a sign.
  if (s == "0") {
    return Duration(0);
  }
  if (s.empty()) {
    return DurationError("invalid duration", text);
  }
  // 2^63: one more than the largest positive value, so that a negative total can reach the
  // minimum.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return DurationError("invalid duration", text);
    }
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, since the product itself could wrap.
      if (v > (kMax - 1) / 10) {
        overflow = true;
      }
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) {
        overflow = true;
      }
    }
    if (overflow) {
      return DurationError("invalid duration", text);
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        if (f > (kMax - 1) / 10) {
          // Past this point f and scale both stop growing, so f / scale keeps the digits already
          // read.
          continue;  // further digits cannot change the result
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone dot, as in ".s", has no digits on either side.
    if (!pre && !post) {
      return DurationError("invalid duration", text);
    }
    // Unit.
    size_t u = 0;
    // The unit runs up to the next digit or dot, so "1h30m" yields "h" and then the term "30m".
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) {
      ++u;
    }
    if (u == 0) {
      return DurationError("missing unit in duration", text);
    }
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1000000;
    } else if (unit == "s") {
      mult = 1000000000ULL;
    } else if (unit == "m") {
      mult = 60ULL * 1000000000ULL;
    } else if (unit == "h") {
      mult = 3600ULL * 1000000000ULL;
    } else {
      return NewError("time: unknown unit " + strings::Quote(unit) + " in duration " +
                      strings::Quote(text));
    }
    if (v > kMax / mult) {
      return DurationError("invalid duration", text);
    }
    v *= mult;
    if (f > 0) {
      // The fraction adds f * mult / scale: in "1.5h", 5 * 3.6e12 / 10 adds 1.8e12 to 3.6e12.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) {
        return DurationError("invalid duration", text);
      }
    }
    total += v;
    if (total > kMax) {
      return DurationError("invalid duration", text);
    }
  }
  if (neg) {
    // The negative side may use the full 2^63, giving the minimum value.
    return Duration(static_cast<int64_t>(~total + 1));
  }
  // The positive side stops at 2^63 - 1.
  if (total > kMax - 1) {
    return DurationError("invalid duration", text);
  }
  return Duration(static_cast<int64_t>(total));
}

}  // namespace corvanlink
