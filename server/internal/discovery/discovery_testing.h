#pragma once

// Test helpers for the discovery server and the edge program: sessions' discovery credentials,
// hand-made request datagrams, and a UDP peer on loopback.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/discovery.h"
#include "platform/base64url.h"
#include "platform/binary.h"
#include "platform/crypto.h"
#include "platform/netip.h"
#include "protocol/discoverymaterial/discoverymaterial.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "server/internal/discovery/sockaddr.h"

namespace corvanlink::discovery::testing {

using Bytes = std::vector<uint8_t>;

inline std::array<uint8_t, 32> FilledKey(uint8_t b) {
  std::array<uint8_t, 32> k{};
  k.fill(b);
  return k;
}

// What the server hands a device when it opens a session with this access token: a ticket
// sealed under the edge key, with its times in whole seconds.
inline client::DiscoveryCredentials Credentials(const std::string& token, Time issued, Time expires,
                                                std::span<const uint8_t> edge_key) {
  auto material = discoverymaterial::Derive(token);
  discoveryticket::Claims claims;
  claims.DiscoveryID = material.DiscoveryID;
  claims.DiscoveryKey = material.DiscoveryKey;
  claims.IssuedAt = issued.Truncate(Duration::Seconds(1));
  claims.ExpiresAt = expires.Truncate(Duration::Seconds(1));
  auto ticket = discoveryticket::Seal(edge_key, claims);
  EXPECT_TRUE(ticket.ok());
  auto creds = client::NewDiscoveryCredentials(base64url::Encode(*ticket), token);
  EXPECT_TRUE(creds.ok());
  return *creds;
}

// A request plaintext with any version and time field.
inline Bytes Plaintext(uint8_t version, uint64_t sent, const client::RequestID& id,
                       size_t padding = 0) {
  std::array<uint8_t, 25> fields{version};
  binary::PutUint64BE(std::span(fields).subspan(1), sent);
  std::copy(id.begin(), id.end(), fields.begin() + 9);
  Bytes p(fields.begin(), fields.end());
  p.resize(p.size() + padding, 0xAB);
  return p;
}

// A request datagram around any plaintext, for the fields the device-side builder keeps valid.
inline Bytes SealRequest(const client::DiscoveryCredentials& creds, const Bytes& plaintext) {
  Bytes datagram = creds.Ticket;
  auto sealed = crypto::AesGcmSealRandomNonce(creds.Material.DiscoveryKey, plaintext, creds.Ticket);
  EXPECT_TRUE(sealed.ok());
  datagram.insert(datagram.end(), sealed->begin(), sealed->end());
  return datagram;
}

inline Bytes Flipped(Bytes b, size_t at) {
  b.at(at) ^= 0x01;
  return b;
}

// A UDP socket on loopback that sends datagrams and waits for answers.
class UdpPeer {
 public:
  // bind is "127.0.0.1:0", "127.0.0.2:0" or "[::1]:0".
  explicit UdpPeer(std::string_view bind = "127.0.0.1:0") {
    auto ap = netip::ParseAddrPort(bind);
    EXPECT_TRUE(ap.ok());
    sockaddr_storage sa{};
    socklen_t len = ToSockaddr(*ap, &sa);
    fd_ = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
    sockaddr_storage local{};
    socklen_t local_len = sizeof(local);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
    addr_ = FromSockaddr(local);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  const netip::AddrPort& Addr() const { return addr_; }

  void SendTo(const netip::AddrPort& to, std::span<const uint8_t> data) const {
    sockaddr_storage sa{};
    socklen_t len = ToSockaddr(to, &sa);
    ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), len);
    EXPECT_EQ(n, static_cast<ssize_t>(data.size())) << std::strerror(errno);
  }

  // The next datagram, waiting at most timeout_ms; nothing when none came.
  std::optional<Bytes> Receive(int timeout_ms = 5000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
      return std::nullopt;
    }
    Bytes buf(2048);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) {
      return std::nullopt;
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

  // A datagram already waiting, without blocking.
  std::optional<Bytes> Pending() const { return Receive(0); }

  // The address that reaches a server bound to the wildcard from this peer's family.
  netip::AddrPort Reach(const netip::AddrPort& server) const {
    if (!server.addr().IsUnspecified()) {
      return server;
    }
    return netip::AddrPort(addr_.addr(), server.port());
  }

 private:
  int fd_ = -1;
  netip::AddrPort addr_;
};

// Sends datagrams to a server and tells whether they were answered. The server answers in
// arrival order, so a probe answered afterwards proves that an unanswered datagram was dropped,
// not late. Each probe comes from its own loopback address and session, so it meets no limit.
class Exchanger {
 public:
  // valid_request makes a request the server answers, for a session of the given token.
  Exchanger(netip::AddrPort server, std::function<Bytes(const std::string& token)> valid_request)
      : server_(std::move(server)), valid_request_(std::move(valid_request)) {}

  // The answer to datagram sent from peer, if any.
  std::optional<Bytes> Exchange(const UdpPeer& peer, const Bytes& datagram) {
    peer.SendTo(peer.Reach(server_), datagram);
    std::string n = std::to_string(++probes_);
    UdpPeer prober("127.0.1." + n + ":0");
    prober.SendTo(prober.Reach(server_), valid_request_("probe " + n));
    EXPECT_TRUE(prober.Receive().has_value()) << "probe unanswered";
    return peer.Pending();
  }

 private:
  netip::AddrPort server_;
  std::function<Bytes(const std::string&)> valid_request_;
  int probes_ = 0;
};

}  // namespace corvanlink::discovery::testing
