#pragma once

// IP addresses, prefixes and host:port pairs, with IPv4-mapped IPv6 handling and zones.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace corvanlink::netip {

class Addr {
 public:
  Addr() = default;  // the invalid address
  static Addr From4(std::array<uint8_t, 4> b);
  static Addr From16(std::array<uint8_t, 16> b);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; other addresses unchanged.
  Addr Unmap() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string_view zone) const;

  // 4 bytes for IPv4, 16 for IPv6.
  std::array<uint8_t, 4> As4() const;                         // REQUIRES: Is4() or Is4In6()
  const std::array<uint8_t, 16>& As16() const { return b_; }  // IPv4 in mapped form
  uint32_t V4() const;                                        // REQUIRES: Is4()

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // Dotted decimal for IPv4; RFC 5952 for IPv6 (mapped addresses as ::ffff:a.b.c.d); "%zone".
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  std::array<uint8_t, 16> b_{};  // IPv4 stored as ::ffff:a.b.c.d
  int bits_ = 0;                 // 0 invalid, 32 or 128
  std::string zone_;
};

Result<Addr> ParseAddr(std::string_view s);
Addr AddrFromV4(uint32_t v);

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  // True when ip (same family, no zone) lies inside the prefix.
  bool Contains(const Addr& ip) const;
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// "addr/bits"; zones are refused.
Result<Prefix> ParsePrefix(std::string_view s);

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  // "1.2.3.4:80" or "[::1]:80".
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// "ip:port" with IPv6 in square brackets.
Result<AddrPort> ParseAddrPort(std::string_view s);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[host]:port" or "[host%zone]:port" the usual way; the port is not checked.
Result<HostPort> SplitHostPort(std::string_view s);

// Joins host and port, bracketing hosts that contain a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace corvanlink::netip
