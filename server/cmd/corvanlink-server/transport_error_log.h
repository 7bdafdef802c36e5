#pragma once

// The transport error log: the HTTP server's own diagnostic lines, sorted into five classes and
// logged at most once per class per minute with a count of what was held back. The text of a
// line never reaches the log.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/log.h"
#include "platform/sync.h"
#include "platform/time.h"

namespace corvanlink::server {

// Class indexes, in the order of their names.
enum HTTPTransportEventClass : int {
  kTransportOther = 0,
  kTransportTLSHandshake = 1,
  kTransportHTTP2 = 2,
  kTransportAccept = 3,
  kTransportHandlerPanic = 4,
};

inline constexpr int kTransportEventClasses = 5;
inline constexpr Duration kTransportLogInterval = Duration::Seconds(60);

// The class of one diagnostic line, by exact substrings.
int classifyHTTPTransportEvent(std::string_view text);

std::string_view transportEventClassName(int cls);
log::Level transportEventClassLevel(int cls);

struct httpTransportLogState {
  Time next;  // the earliest time the class may be logged again; zero at first
  uint64_t suppressed = 0;
};

class httpServerErrorWriter {
 public:
  // logger may be null (nothing is logged, the classes are still counted).
  httpServerErrorWriter(const log::Logger* logger, Clock now);

  // Takes one diagnostic line; always reports all of it as written.
  size_t Write(std::string_view line) EXCLUDES(mu_);

 private:
  const log::Logger* logger_;
  Clock now_;
  Mutex mu_;
  std::array<httpTransportLogState, kTransportEventClasses> states_ GUARDED_BY(mu_);
};

}  // namespace corvanlink::server
