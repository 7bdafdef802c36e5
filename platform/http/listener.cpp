/*
 * Turns a "host:port" text into a bound, listening TCP socket. Listen range-checks the port,
 * ResolveBind maps the host to a socket address (the wildcard, a literal, "localhost" or a name
 * lookup), and Listen then creates, configures, binds and listens, falling back to IPv4 when no
 * IPv6 socket can be made. The descriptor lives in a State shared by every copy of a Listener, and
 * Close and the State destructor each swap it to -1 atomically, so it is closed at most once.
 */
#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/netip.h"
#include "platform/strings.h"

namespace corvanlink::http {
namespace {

// The address to bind, sized for either family; dual_stack marks only the empty-host wildcard
// [::], which Listen either opens to IPv4 too or replaces with 0.0.0.0.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  bool dual_stack = false;
};

Result<SockAddr> ResolveBind(const std::string& host, uint16_t port) {
  SockAddr out;
  if (host.empty()) {
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sa6->sin6_family = AF_INET6;
    sa6->sin6_addr = in6addr_any;
    sa6->sin6_port = htons(port);
    out.len = sizeof(sockaddr_in6);
    out.dual_stack = true;
    return out;
  }
  std::string literal = strings::EqualFoldASCII(host, "localhost") ? "127.0.0.1" : host;
  if (Result<netip::Addr> ip = netip::ParseAddr(literal); ip.ok()) {
    if (ip->Is4()) {
      auto* sa4 = reinterpret_cast<sockaddr_in*>(&out.storage);
      sa4->sin_family = AF_INET;
      std::array<uint8_t, 4> b = ip->As4();
      std::memcpy(&sa4->sin_addr, b.data(), 4);
      sa4->sin_port = htons(port);
      out.len = sizeof(sockaddr_in);
    } else {
      auto* sa6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
      sa6->sin6_family = AF_INET6;
      std::memcpy(&sa6->sin6_addr, ip->As16().data(), 16);
      sa6->sin6_port = htons(port);
      if (!ip->Zone().empty()) {
        // A zone is read first as an interface name, then as a number, so "fe80::1%eth0" takes
        // eth0's index and "fe80::1%3" takes 3; when both fail, from_chars leaves index at 0,
        // meaning no scope.
        unsigned index = if_nametoindex(ip->Zone().c_str());
        if (index == 0) {
          std::from_chars(ip->Zone().data(), ip->Zone().data() + ip->Zone().size(), index);
        }
        sa6->sin6_scope_id = index;
      }
      out.len = sizeof(sockaddr_in6);
    }
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return NewError("lookup " + host + ": " + gai_strerror(rc));
  }
  // Only the first lookup result is used; the lookup was given no service, so the port is set
  // afterwards for whichever family came back.
  std::memcpy(&out.storage, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  if (out.storage.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&out.storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&out.storage)->sin6_port = htons(port);
  }
  return out;
}

}  // namespace

// Swapping in -1 skips a descriptor that Close already closed, so it is never closed twice.
Listener::State::~State() {
  int fd_now = fd.exchange(-1);
  if (fd_now >= 0) {
    ::close(fd_now);
  }
}

Result<Listener> Listener::Listen(std::string_view addr) {
  std::string context = "listen tcp " + std::string(addr);
  Result<netip::HostPort> hp = netip::SplitHostPort(addr);
  if (!hp.ok()) {
    return Wrap(context, hp.error());
  }
  // Read as the configuration reads a port (a leading plus sign is allowed), so that an
  // address it accepted is one this accepts.
  const std::string& p = hp->port;
  Result<int64_t> port = strings::ParseInt64(p);
  // The range check must come before the cast to uint16_t, which would turn 65536 into port 0.
  if (!port.ok() || *port < 0 || *port > 65535) {
    return NewError(context + ": invalid port " + strings::Quote(p));
  }
  Result<SockAddr> sa = ResolveBind(hp->host, static_cast<uint16_t>(*port));
  if (!sa.ok()) {
    return Wrap(context, sa.error());
  }
  int fd = ::socket(sa->storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && sa->dual_stack) {
    // No IPv6 on this host: listen on every IPv4 interface instead.
    auto* sa4 = reinterpret_cast<sockaddr_in*>(&sa->storage);
    *sa4 = sockaddr_in{};
    sa4->sin_family = AF_INET;
    sa4->sin_addr.s_addr = htonl(INADDR_ANY);
    sa4->sin_port = htons(static_cast<uint16_t>(*port));
    sa->len = sizeof(sockaddr_in);
    sa->dual_stack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    return Wrap(context, SysError("socket", "", errno));
  }
  // From here the State owns fd, so each error return below drops it and its destructor closes the
  // socket.
  auto state = std::make_shared<State>();
  state->fd.store(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // With IPV6_V6ONLY off, the [::] socket also takes IPv4 clients as mapped addresses, so one
  // socket serves both families.
  if (sa->dual_stack) {
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa->storage), sa->len) != 0) {
    return Wrap(context, SysError("bind", "", errno));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    return Wrap(context, SysError("listen", "", errno));
  }
  return Listener(std::move(state));
}

std::string Listener::Addr() const {
  int fd_now = fd();
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (fd_now < 0 || ::getsockname(fd_now, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return "";
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* sa4 = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa4->sin_addr, buf, sizeof(buf));
    return netip::JoinHostPort(buf, std::to_string(ntohs(sa4->sin_port)));
  }
  const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &sa6->sin6_addr, buf, sizeof(buf));
  return netip::JoinHostPort(buf, std::to_string(ntohs(sa6->sin6_port)));
}

Status Listener::Close() {
  // The atomic exchange lets only one of several copies or concurrent callers close the socket;
  // the others get the error.
  int fd_now = state_->fd.exchange(-1);
  if (fd_now < 0) {
    return NewError("close: listener already closed");
  }
  if (::close(fd_now) != 0) {
    return SysError("close", "", errno);
  }
  return OkStatus();
}

}  // namespace corvanlink::http
