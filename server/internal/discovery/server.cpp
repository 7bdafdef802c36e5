#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "platform/strings.h"
#include "server/internal/abuse/errors.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/discovery/sockaddr.h"

namespace corvanlink::discovery {
namespace {

using discoverypacket::kMaxRequestSize;
using discoverypacket::kMinRequestSize;

// The ingress limiter's key: the text of the source address, an IPv4 address received on an
// IPv6 socket in its IPv4 form; empty for a source without an address. Written to a buffer on
// the stack, since every datagram of an acceptable size needs one.
struct bindTarget {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool dualStack = false;
};

bindTarget targetFor(const netip::Addr& addr, uint16_t port, uint32_t scope) {
  bindTarget t;
  t.len = ToSockaddr(netip::AddrPort(addr, port), &t.sa, scope);
  t.dualStack = addr.Is6() && addr.IsUnspecified();
  return t;
}

// The address to bind for host: an empty host or :: listens on IPv4 and IPv6 alike, a literal
// binds its own family (an IPv4-mapped one as IPv4), a name is resolved, IPv4 first.
Result<bindTarget> resolveBindAddr(std::string_view bind_addr) {
  auto hp = netip::SplitHostPort(bind_addr);
  if (!hp.ok()) {
    return hp.error();
  }
  auto port = strings::ParseInt64(hp->port);
  if (!port.ok() || *port < 0 || *port > 65535) {
    return NewError("listen udp " + std::string(bind_addr) + ": invalid port");
  }
  auto p = static_cast<uint16_t>(*port);
  if (hp->host.empty()) {
    return targetFor(netip::Addr::From16({}), p, 0);
  }
  if (auto literal = netip::ParseAddr(hp->host); literal.ok()) {
    uint32_t scope = 0;
    if (!literal->Zone().empty()) {
      scope = ::if_nametoindex(literal->Zone().c_str());
      if (scope == 0) {
        auto numeric = strings::ParseInt64(literal->Zone());
        if (!numeric.ok() || *numeric <= 0 || *numeric > UINT32_MAX) {
          return NewError("listen udp " + std::string(bind_addr) + ": unknown zone");
        }
        scope = static_cast<uint32_t>(*numeric);
      }
    }
    return targetFor(literal->Unmap(), p, scope);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &found); rc != 0) {
    return NewError("lookup " + hp->host + ": " + ::gai_strerror(rc));
  }
  const addrinfo* pick = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      pick = ai;
      break;
    }
  }
  sockaddr_storage sa{};
  std::memcpy(&sa, pick->ai_addr, std::min<size_t>(pick->ai_addrlen, sizeof(sa)));
  ::freeaddrinfo(found);
  return targetFor(FromSockaddr(sa).addr(), p, 0);
}

struct boundSocket {
  int fd = -1;
  netip::AddrPort addr;
};

Result<boundSocket> bindUDP(std::string_view bind_addr) {
  auto target = resolveBindAddr(bind_addr);
  if (!target.ok()) {
    return target.error();
  }
  constexpr std::string_view op = "listen udp";
  int fd = ::socket(target->sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && target->dualStack && errno == EAFNOSUPPORT) {
    // A host without IPv6 listens on every IPv4 address instead.
    uint16_t port = ntohs(reinterpret_cast<const sockaddr_in6&>(target->sa).sin6_port);
    *target = targetFor(netip::Addr::From4({}), port, 0);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    return SysError(op, bind_addr, errno);
  }
  int off = 0;
  if (target->dualStack && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
    int err = errno;
    ::close(fd);
    return SysError(op, bind_addr, err);
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&target->sa), target->len) != 0) {
    int err = errno;
    ::close(fd);
    return SysError(op, bind_addr, err);
  }
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    int err = errno;
    ::close(fd);
    return SysError(op, bind_addr, err);
  }
  return boundSocket{fd, FromSockaddr(local)};
}

Result<std::unique_ptr<abuse::Limiter>> newRateLimiter(Duration window, int64_t max,
                                                       int64_t global_limit, const Clock& clock) {
  if (window <= Duration() || max <= 0) {
    return abuse::ErrInvalidLimiterConfig;
  }
  return abuse::NewLimiter(window, max, kLimiterKeyCapacity, global_limit, clock);
}

// Keyed by the source address (an IPv6 source by its /64). It counts datagrams before the ticket
// check, so it has no global ceiling: one shared by every source would be spent by datagrams with
// bad tickets (from spoofed sources, at a few thousand a second) and then refuse every device.
// Nothing can be refused before that check without refusing valid tickets too, so what fails it
// spends only its own source's allowance; the global ceiling stays on the client limiter, which
// counts authenticated requests only.
Result<std::unique_ptr<abuse::Limiter>> newUDPSourceRateLimiter(const Options& limits,
                                                                const Clock& clock) {
  return newRateLimiter(limits.IngressWindow, limits.IngressMax,
                        std::numeric_limits<int64_t>::max(), clock);
}

// Keyed by the 32 raw bytes of the ticket's discovery identifier.
Result<std::unique_ptr<abuse::Limiter>> newDiscoveryClientRateLimiter(const Options& limits,
                                                                      const Clock& clock) {
  return newRateLimiter(limits.ClientWindow, limits.ClientMax,
                        std::max(limits.ClientMax, kLimiterGlobalFloor), clock);
}

}  // namespace

Result<std::unique_ptr<Server>> Listen(std::string_view bind_addr, const log::Logger& logger,
                                       const EdgeKey& key, const Options& limits, Clock clock) {
  if (!clock) {
    clock = SystemClock();
  }
  if (crypto::IsAllZero(key)) {
    return ErrAuthenticatorRequired;
  }
  auto sock = bindUDP(strings::TrimSpace(bind_addr));
  if (!sock.ok()) {
    return sock.error();
  }
  if (limits.ReceiveBatch == 0 || limits.ReceiveBatch > kReceiveBatch) {
    ::close(sock->fd);
    return NewError("discovery receive batch must be between 1 and " +
                    std::to_string(kReceiveBatch));
  }
  auto ingress = newUDPSourceRateLimiter(limits, clock);
  auto client = ingress.ok() ? newDiscoveryClientRateLimiter(limits, clock) : ingress.error();
  if (!client.ok()) {
    ::close(sock->fd);
    return client.error();
  }
  return std::unique_ptr<Server>(new Server(sock->fd, sock->addr, logger, key, std::move(*ingress),
                                            std::move(*client), std::move(clock),
                                            limits.ReceiveBatch));
}

Server::Server(int fd, netip::AddrPort addr, const log::Logger& logger, const EdgeKey& key,
               std::unique_ptr<abuse::Limiter> ingress, std::unique_ptr<abuse::Limiter> client,
               Clock clock, size_t receive_batch)
    : fd_(fd),
      addr_(std::move(addr)),
      logger_(logger),
      auth_(key),
      udpSourceRateLimiter_(std::move(ingress)),
      discoveryClientRateLimiter_(std::move(client)),
      clock_(std::move(clock)),
      receiveBatch_(receive_batch),
      admitClient_([limiter = discoveryClientRateLimiter_.get()](const DiscoveryID& id) {
        return limiter->Allow(strings::View(id));
      }),
      randomPool_(crypto::RandomBytes),
      random_([this](std::span<uint8_t> out) { return randomPool_.Read(out); }) {}

Server::~Server() {
  MutexLock lock(mu_);
  if (!released_) {
    ::close(fd_);
    released_ = true;
  }
}

Status Server::Close() {
  MutexLock lock(mu_);
  if (closed_.exchange(true, std::memory_order_acq_rel)) {
    return ErrServerClosed;
  }
  // Wakes a receive blocked on another thread. On a socket that is not connected the call
  // reports ENOTCONN, but still marks the socket shut and wakes its readers.
  ::shutdown(fd_, SHUT_RDWR);
  if (!serving_) {
    ::close(fd_);
    released_ = true;
  }
  return OkStatus();
}

Status Server::Serve(const Context& ctx) {
  {
    MutexLock lock(mu_);
    if (closed_.load(std::memory_order_acquire)) {
      return OkStatus();
    }
    serving_ = true;
  }
  Status result = serveLoop(ctx);
  MutexLock lock(mu_);
  serving_ = false;
  if (closed_.load(std::memory_order_acquire) && !released_) {
    ::close(fd_);
    released_ = true;
  }
  return result;
}

Status Server::setReadDeadline(const Context& ctx) {
  Duration wait = kReadDeadline;
  if (auto deadline = ctx.Deadline()) {
    wait = std::min(wait, deadline->Sub(Time::Now()));
  }
  // A zero time-out would mean no time-out at all.
  wait = std::max(wait, Duration::Microseconds(1));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
  tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000000 / 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
    return SysError("set read deadline udp", addr_.String(), errno);
  }
  return OkStatus();
}

// The buffers of one receive call and of the answers it leads to.
struct Server::batch {
  std::array<std::array<uint8_t, kReceiveBufferSize>, kReceiveBatch> in{};
  std::array<sockaddr_storage, kReceiveBatch> from{};
  std::array<iovec, kReceiveBatch> inVec{};
  std::array<mmsghdr, kReceiveBatch> received{};
  std::array<ResponseBuffer, kReceiveBatch> out{};
  std::array<iovec, kReceiveBatch> outVec{};
  std::array<mmsghdr, kReceiveBatch> replies{};
};

Status Server::serveLoop(const Context& ctx) {
  auto b = std::make_unique<batch>();
  if (auto st = setReadDeadline(ctx); !st.ok()) {
    return st;
  }
  while (!ctx.Done()) {
    for (size_t i = 0; i < receiveBatch_; ++i) {
      b->inVec[i] = {b->in[i].data(), b->in[i].size()};
      msghdr& h = b->received[i].msg_hdr;
      h = {};
      h.msg_name = &b->from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &b->inVec[i];
      h.msg_iovlen = 1;
    }
    // Waits for the first datagram (or the read deadline), then takes those already queued.
    int n = ::recvmmsg(fd_, b->received.data(), static_cast<unsigned>(receiveBatch_),
                       MSG_WAITFORONE, nullptr);
    if (closed_.load(std::memory_order_acquire)) {
      return OkStatus();
    }
    if (n < 0) {
      int err = errno;
      if (err == EINTR) {
        continue;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (ctx.Done()) {
          return OkStatus();
        }
        if (auto st = setReadDeadline(ctx); !st.ok()) {
          return st;
        }
        continue;
      }
      return SysError("read udp", addr_.String(), err);
    }
    answer(*b, static_cast<size_t>(n));
  }
  return OkStatus();
}

void Server::answer(batch& b, size_t received) {
  size_t replies = 0;
  for (size_t i = 0; i < received; ++i) {
    size_t size = b.received[i].msg_len;
    // The cheap checks come before any cryptography.
    if (size < kMinRequestSize || size > kMaxRequestSize) {
      continue;
    }
    std::array<char, INET6_ADDRSTRLEN> key{};
    if (!udpSourceRateLimiter_->Allow(SourceKey(b.from[i], key))) {
      continue;
    }
    auto len = response(std::span(b.in[i]).first(size), FromSockaddr(b.from[i]), b.out[replies]);
    if (!len.ok()) {
      continue;
    }
    b.outVec[replies] = {b.out[replies].data(), *len};
    msghdr& h = b.replies[replies].msg_hdr;
    h = {};
    h.msg_name = &b.from[i];
    h.msg_namelen = b.received[i].msg_hdr.msg_namelen;
    h.msg_iov = &b.outVec[replies];
    h.msg_iovlen = 1;
    ++replies;
  }
  size_t done = 0;
  while (done < replies) {
    int sent = ::sendmmsg(fd_, b.replies.data() + done, static_cast<unsigned>(replies - done),
                          MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      // The first answer failed: give up on it, try the rest.
      logger_.Debug("discovery response write failed");
      ++done;
      continue;
    }
    for (size_t i = done; i < done + static_cast<size_t>(sent); ++i) {
      if (b.replies[i].msg_len != b.outVec[i].iov_len) {
        logger_.Debug("discovery response write failed");
      }
    }
    done += static_cast<size_t>(sent);
  }
}

Result<size_t> Server::response(std::span<const uint8_t> datagram, const netip::AddrPort& source,
                                ResponseBuffer& out) {
  return responseForWithAdmission(auth_, datagram, source, clock_(), admitClient_, random_, out);
}

}  // namespace corvanlink::discovery
