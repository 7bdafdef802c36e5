/*
 * Sorts each diagnostic line from the HTTP server into one class by fixed substrings, then limits
 * logging per class. Write holds the mutex only to check and update that class's next allowed time
 * and held-back count. It then logs outside the lock with the class name, the class's level and,
 * when nonzero, how many lines were held back. The line's own text is never passed to the logger.
 */
#include "server/cmd/corvanlink-server/transport_error_log.h"

namespace corvanlink::server {

int classifyHTTPTransportEvent(std::string_view text) {
  auto has = [&](std::string_view s) { return text.find(s) != std::string_view::npos; };
  // The checks run in this order and the first match wins, so a line naming both a panic and a TLS
  // handshake error counts as a panic.
  if (has("http: panic serving")) {
    return kTransportHandlerPanic;
  }
  if (has("TLS handshake error")) {
    return kTransportTLSHandshake;
  }
  if (has("http2:") || has("HTTP/2")) {
    return kTransportHTTP2;
  }
  // Both substrings are needed: a line with only "accept failed" or only "retrying in" falls
  // through to other.
  if (has("accept") && has("retrying in")) {
    return kTransportAccept;
  }
  return kTransportOther;
}

std::string_view transportEventClassName(int cls) {
  switch (cls) {
    case kTransportTLSHandshake:
      return "tls_handshake";
    case kTransportHTTP2:
      return "http2";
    case kTransportAccept:
      return "accept";
    case kTransportHandlerPanic:
      return "handler_panic";
    default:
      return "other";
  }
}

log::Level transportEventClassLevel(int cls) {
  // Handshake and HTTP/2 events are logged at debug, so an info-level logger drops them; every
  // other class is logged as an error.
  return cls == kTransportTLSHandshake || cls == kTransportHTTP2 ? log::Level::kDebug
                                                                 : log::Level::kError;
}

httpServerErrorWriter::httpServerErrorWriter(const log::Logger* logger, Clock now)
    : logger_(logger), now_(std::move(now)) {}

size_t httpServerErrorWriter::Write(std::string_view line) {
  int cls = classifyHTTPTransportEvent(line);
  Time now = now_();
  uint64_t suppressed = 0;
  {
    MutexLock lock(mu_);
    httpTransportLogState& st = states_[static_cast<size_t>(cls)];
    // A zero next means the class was never logged. Because Before is strict, a line arriving
    // exactly at next is logged, not held back.
    if (!st.next.IsZero() && now.Before(st.next)) {
      ++st.suppressed;
      return line.size();
    }
    suppressed = st.suppressed;
    // The next interval starts at this record, not at the first line held back, and the count
    // restarts from zero.
    st.next = now.Add(kTransportLogInterval);
    st.suppressed = 0;
  }
  // With a null logger the state above is still updated, so classes keep being counted and
  // rate-limited.
  if (logger_ != nullptr) {
    log::Level level = transportEventClassLevel(cls);
    if (suppressed > 0) {
      logger_->Log(level, "control plane transport event",
                   {{"class", transportEventClassName(cls)}, {"suppressed", suppressed}});
    } else {
      logger_->Log(level, "control plane transport event",
                   {{"class", transportEventClassName(cls)}});
    }
  }
  return line.size();
}

}  // namespace corvanlink::server
