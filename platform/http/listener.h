#pragma once

// A listening TCP socket, optionally wrapped in a limit on the connections accepted from it that
// are open at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace corvanlink::http {

class Listener {
 public:
  // Binds and listens on "host:port": an empty host listens on every interface (IPv6 and IPv4),
  // "localhost" on 127.0.0.1; port 0 picks a free port.
  static Result<Listener> Listen(std::string_view addr);

  // The bound address, "ip:port".
  std::string Addr() const;

  // From now on connections are accepted only while fewer than n accepted connections are open;
  // further clients wait in the kernel's queue. n <= 0 lifts the limit.
  void LimitConnections(int64_t n) { state_->limit.store(n); }
  int64_t connection_limit() const { return state_->limit.load(); }

  // Stops listening. Copies share the socket; the second Close reports an error.
  Status Close();

  // The socket, or -1 once closed.
  int fd() const { return state_->fd.load(); }

 private:
  struct State {
    std::atomic<int> fd{-1};
    std::atomic<int64_t> limit{0};
    ~State();
  };
  explicit Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace corvanlink::http
