#pragma once

// The edge's UDP discovery server: one socket on which devices learn the public address and port
// the edge sees them at, with an attestation of it sealed for the control-plane server. Requests
// that fail any check are dropped without an answer and without a log line.

#include <atomic>
#include <memory>
#include <string_view>

#include "platform/context.h"
#include "platform/log.h"
#include "platform/netip.h"
#include "platform/result.h"
#include "platform/sync.h"
#include "platform/time.h"
#include "server/internal/abuse/limiter.h"
#include "server/internal/discovery/buffered_random.h"
#include "server/internal/discovery/errors.h"
#include "server/internal/discovery/response.h"

namespace corvanlink::discovery {

// Most datagrams one receive call takes. Requests are still handled one after another in arrival
// order; their answers leave together once the batch is done.
inline constexpr size_t kReceiveBatch = 32;

// The windows and per-key maxima of the two rate limiters, and the receive batch.
struct Options {
  Duration IngressWindow;  // per source IP address (IPv6: per /64), before any cryptography
  int64_t IngressMax = 0;
  Duration ClientWindow;  // per discovery identifier, after authentication
  int64_t ClientMax = 0;
  size_t ReceiveBatch = kReceiveBatch;  // 1 to kReceiveBatch
};

// Keys each limiter tracks at most, whatever the number of sources an attacker uses.
inline constexpr int64_t kLimiterKeyCapacity = 16384;
// Floor of the admissions of all discovery identifiers together per window. The per-source
// limiter has no global ceiling: datagrams that fail the ticket check must not spend what
// devices with valid tickets need.
inline constexpr int64_t kLimiterGlobalFloor = 250000;
// A datagram longer than this arrives cut short and fails the size check. One buffer per
// datagram of a batch, reused for the server's life.
inline constexpr size_t kReceiveBufferSize = 512;
// Longest a receive blocks before the loop looks at its context again.
inline constexpr Duration kReadDeadline = Duration::Seconds(1);

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Answers datagrams one after another until ctx is cancelled (noticed within a second) or the
  // server is closed; both end it without error. Any other receive error is returned.
  // REQUIRES: called at most once at a time.
  Status Serve(const Context& ctx) EXCLUDES(mu_);

  // Closes the socket; a Serve blocked in a receive on another thread returns at once. A second
  // call returns ErrServerClosed.
  Status Close() EXCLUDES(mu_);

  // The socket's local address, for example [::]:3478.
  const netip::AddrPort& Addr() const { return addr_; }

 private:
  struct batch;

  Server(int fd, netip::AddrPort addr, const log::Logger& logger, const EdgeKey& key,
         std::unique_ptr<abuse::Limiter> ingress, std::unique_ptr<abuse::Limiter> client,
         Clock clock, size_t receive_batch);
  friend Result<std::unique_ptr<Server>> Listen(std::string_view, const log::Logger&,
                                                const EdgeKey&, const Options&, Clock);

  Status serveLoop(const Context& ctx);
  Status setReadDeadline(const Context& ctx);
  // Answers the received datagrams in order and sends the answers.
  void answer(batch& b, size_t received);
  // One datagram to at most one response; the response's length in out.
  Result<size_t> response(std::span<const uint8_t> datagram, const netip::AddrPort& source,
                          ResponseBuffer& out);

  const int fd_;
  const netip::AddrPort addr_;
  const log::Logger logger_;
  const authenticator auth_;
  const std::unique_ptr<abuse::Limiter> udpSourceRateLimiter_;
  const std::unique_ptr<abuse::Limiter> discoveryClientRateLimiter_;
  const Clock clock_;
  const size_t receiveBatch_;
  const Admission admitClient_;
  bufferedRandom randomPool_;
  const RandomSource random_;

  // Set once by Close; the serving thread reads it after every wake-up.
  std::atomic<bool> closed_{false};
  Mutex mu_;
  // The descriptor is released by whichever of Close and Serve's end comes last, so that Serve
  // never receives on a number that has been reused.
  bool serving_ GUARDED_BY(mu_) = false;
  bool released_ GUARDED_BY(mu_) = false;
};

// Opens a UDP socket on bind_addr ("host:port"; an empty host listens on every IPv4 and IPv6
// address) and creates the two limiters. A missing clock means the system clock. Fails with
// ErrAuthenticatorRequired for an all-zero key, the resolver's or socket's error, or
// ErrInvalidLimiterConfig for a window or maximum that is zero or less.
Result<std::unique_ptr<Server>> Listen(std::string_view bind_addr, const log::Logger& logger,
                                       const EdgeKey& key, const Options& limits,
                                       Clock clock = nullptr);

}  // namespace corvanlink::discovery
