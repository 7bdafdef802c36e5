#pragma once

// An HTTPS server: TLS 1.3 with HTTP/2 and HTTP/1.1 (ALPN), or plain HTTP/1.1. One event loop on
// a few I/O threads runs every connection; handlers run on a bounded pool of worker threads, so a
// handler may block without stalling I/O.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/context.h"
#include "platform/duration.h"
#include "platform/http/listener.h"
#include "platform/http/request.h"
#include "platform/result.h"

namespace corvanlink::http {

namespace internal {
class ServerCore;
}

// What Serve returns once Shutdown or Close began.
inline const Error ErrServerClosed = NewError("http: Server closed");

struct ServerOptions {
  Handler handler;
  // The largest request line plus header block (HTTP/1.x), or header list (HTTP/2, counted as
  // in SETTINGS_MAX_HEADER_LIST_SIZE); larger requests get 431.
  int64_t max_header_bytes = 1 << 20;
  // Zero means no limit. read_header: from the start of a request to the end of its header
  // block; read: to the end of its body; write: from the end of its header block to the end of
  // the answer; idle: between requests on a kept-alive connection (zero: read_timeout).
  Duration read_header_timeout;
  Duration read_timeout;
  Duration write_timeout;
  Duration idle_timeout;
  // Offer HTTP/2 over TLS, with at most this many concurrent streams per connection.
  bool http2 = true;
  uint32_t http2_max_concurrent_streams = 250;
  // Zero: one I/O thread per core.
  int io_threads = 0;
  // The most handlers running at once; requests beyond wait for one to finish. Up to
  // max(16, 8 per core) threads start with the server, the rest when requests find every
  // handler thread busy. Zero: max(16, 8 per core).
  int worker_threads = 0;
  // Receives the server's own diagnostics, one line per call, from any thread: failed TLS
  // handshakes ("http: TLS handshake error from ..."), HTTP/2 protocol errors ("http2: ..."),
  // accept failures ("http: Accept error: ...; retrying in ..."), handlers that threw ("http:
  // panic serving ..."). Must be thread-safe.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Closes the server and waits for its threads, handlers included.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves plain HTTP/1.1 on the listener until Shutdown or Close (then ErrServerClosed) or a
  // fatal accept error. The listener is closed when serving ends.
  Status Serve(Listener& listener);
  // Serves TLS 1.3 with the PEM certificate chain and private key read now.
  Status ServeTLS(Listener& listener, std::string_view cert_file, std::string_view key_file);
  // Reads a certificate chain and key anew for the TLS listeners being served: new handshakes use
  // them, open connections go on with the pair they began with. A pair that fails to load is
  // returned as the error and the pair in use stays.
  Status ReloadTLS(std::string_view cert_file, std::string_view key_file);

  // Stops accepting, closes idle connections, sends HTTP/2 GOAWAY, and waits until every
  // connection has closed and every handler returned, or until ctx ends (its error is returned;
  // connections are then left to Close).
  Status Shutdown(const Context& ctx);
  // Closes every listener and connection at once.
  void Close();

  struct Stats {
    // Accepted connections not yet wholly done with: counted until nothing of them is left.
    int64_t open_connections;
    int64_t active_handlers;
  };
  Stats stats() const;

 private:
  std::unique_ptr<internal::ServerCore> core_;
};

}  // namespace corvanlink::http
