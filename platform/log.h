#pragma once

// A structured logger writing one JSON object per line: "time", "level", "msg", then the
// record's attributes in order. One write(2) per record, so lines never interleave.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "platform/duration.h"
#include "platform/errors.h"
#include "platform/time.h"

namespace corvanlink::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level level);

// One attribute. The value keeps its JSON type: text, integer, boolean.
struct Attr {
  using Value = std::variant<std::string, int64_t, uint64_t, bool>;

  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  Attr(std::string_view k, const Error& err) : key(k), value(err.message()) {}
  Attr(std::string_view k, bool v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(int64_t{v}) {}
  Attr(std::string_view k, int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, uint64_t v) : key(k), value(v) {}
  Attr(std::string_view k, uint32_t v) : key(k), value(uint64_t{v}) {}
  // Durations are logged as integer nanoseconds.
  Attr(std::string_view k, Duration d) : key(k), value(d.count()) {}

  std::string_view key;
  Value value;
};

class Logger {
 public:
  // Writes to the file descriptor fd (not owned) records at min_level and above.
  explicit Logger(int fd = 1, Level min_level = Level::kInfo, Clock clock = SystemClock());

  bool Enabled(Level level) const { return level >= min_level_; }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // The record as written, without the final line feed; exposed for tests.
  std::string Format(Time when, Level level, std::string_view msg,
                     std::initializer_list<Attr> attrs) const;

 private:
  int fd_;
  Level min_level_;
  Clock clock_;
};

}  // namespace corvanlink::log
