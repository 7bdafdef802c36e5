/*
 * Writes log records to a file descriptor as one JSON object per line: time, level, msg, then each
 * attribute in the order given. Records below the minimum level are dropped before the clock is
 * read.
 */
#include "platform/log.h"

#include <unistd.h>

#include <cerrno>

#include "platform/json_text.h"

namespace corvanlink::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

Logger::Logger(int fd, Level min_level, Clock clock)
    : fd_(fd), min_level_(min_level), clock_(std::move(clock)) {}

std::string Logger::Format(Time when, Level level, std::string_view msg,
                           std::initializer_list<Attr> attrs) const {
  std::string line;
  line.reserve(128);
  line += "{\"time\":\"";
  line += when.Local().FormatRFC3339Nano();
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  jsontext::AppendString(line, msg, false);
  for (const Attr& a : attrs) {
    line += ',';
    jsontext::AppendString(line, a.key, false);
    line += ':';
    // Strings are quoted and escaped, integers written as bare decimals, and anything else is read
    // as a bool, where std::get throws if the variant holds another type.
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      jsontext::AppendString(line, *s, false);
    } else if (const auto* i = std::get_if<int64_t>(&a.value)) {
      line += std::to_string(*i);
    } else if (const auto* u = std::get_if<uint64_t>(&a.value)) {
      line += std::to_string(*u);
    } else {
      line += std::get<bool>(a.value) ? "true" : "false";
    }
  }
  line += '}';
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) {
    return;
  }
  std::string line = Format(clock_(), level, msg, attrs);
  line += '\n';
  const char* p = line.data();
  size_t left = line.size();
  // write may take only part of the line, so it loops. EINTR retries, but any other error or a
  // zero-byte write drops the rest, which can leave half a line on the descriptor.
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace corvanlink::log
