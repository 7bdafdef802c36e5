/*
 * Parses and prints IP addresses, prefixes and address:port text. Every Addr keeps 16 bytes with
 * IPv4 in the ::ffff:a.b.c.d layout, and bits_ (0, 32 or 128) tells the family apart, so the
 * byte-level helpers serve both families. For IPv4 they read bytes 12 to 15. Parse4 and Parse6
 * return raw bytes, and ParseAddr turns those bytes into an Addr. ParsePrefix and ParseAddrPort
 * build on ParseAddr, and String reverses each parse.
 */
#include "platform/netip.h"

#include "platform/strings.h"

namespace corvanlink::netip {
namespace {

// Errors read fn("input"): reason, with the input passed through strings::Quote so that control or
// invalid bytes show as escapes.
Error ParseError(std::string_view fn, std::string_view s, std::string_view why) {
  return NewError(std::string(fn) + "(" + strings::Quote(s) + "): " + std::string(why));
}

std::optional<std::array<uint8_t, 4>> Parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  int val = 0;
  int digits = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      // field >= 4 stops a fifth field early, as in "1.2.3.4.5", before it could be stored past
      // the array.
      if (digits == 0 || field >= 4) {
        return std::nullopt;
      }
      out[field++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
      continue;
    }
    char c = s[i];
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    // A leading zero would make the field ambiguous (octal in some parsers).
    if (digits == 1 && val == 0) {
      return std::nullopt;
    }
    // A lone "0" is allowed, since the leading-zero test runs only when a second digit arrives
    // after a zero.
    val = val * 10 + (c - '0');
    ++digits;
    // Checking after every digit keeps val below 2560, so "256" fails and a long run of digits
    // cannot overflow the int.
    if (val > 255) {
      return std::nullopt;
    }
  }
  if (field != 4) {
    return std::nullopt;
  }
  return out;
}

// Reads hex groups of one to four digits separated by ':' and records in ellipsis the byte offset
// where "::" appeared. It then moves the bytes after that offset to the end and zero-fills the
// gap. For "1::", group 1 fills bytes 0 and 1 and ellipsis becomes 2. With n = 2, the shift is 14
// and bytes 2 to 15 become zero.
std::optional<std::array<uint8_t, 16>> Parse6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  int ellipsis = -1;
  size_t i = 0;
  // A leading "::" is taken here because the loop expects a group before every colon. "::" alone
  // is all zeros.
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (s.size() == 2) {
      return out;
    }
  }
  size_t n = 0;  // bytes written
  // n grows by two per group, so at most eight groups are read. A ninth, as in
  // "1:2:3:4:5:6:7:8:9", leaves text unread and fails at the i != s.size() check.
  while (n < 16) {
    size_t start = i;
    uint32_t group = 0;
    size_t digits = 0;
    while (i < s.size()) {
      char c = s[i];
      int v = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (v < 0) {
        break;
      }
      group = (group << 4) | static_cast<uint32_t>(v);
      ++digits;
      ++i;
      // Rejects the fifth digit at once, so "12345::" fails and group never holds more than 16
      // bits.
      if (digits > 4) {
        return std::nullopt;
      }
    }
    // An empty group rejects ":::" and any other colon not followed by hex digits.
    if (digits == 0) {
      return std::nullopt;
    }
    // An embedded IPv4 address ends the text.
    if (i < s.size() && s[i] == '.') {
      if ((ellipsis < 0 && n != 12) || n + 4 > 16) {
        return std::nullopt;
      }
      auto v4 = Parse4(s.substr(start));
      if (!v4) {
        return std::nullopt;
      }
      for (int k = 0; k < 4; ++k) {
        out[n++] = (*v4)[k];
      }
      i = s.size();
      break;
    }
    // Each group is stored high byte first.
    out[n++] = static_cast<uint8_t>(group >> 8);
    out[n++] = static_cast<uint8_t>(group);
    if (i == s.size()) {
      break;
    }
    // A single trailing colon, as in "1:", is refused here.
    if (s[i] != ':' || i + 1 == s.size()) {
      return std::nullopt;
    }
    ++i;
    // A second colon in a row marks "::" at the current byte offset. Seeing one twice rejects
    // "1::2::3".
    if (s[i] == ':') {
      if (ellipsis >= 0) {
        return std::nullopt;
      }
      ellipsis = static_cast<int>(n);
      ++i;
      if (i == s.size()) {
        break;
      }
    }
  }
  // Catches text that is left over, such as a ninth group or a stray character after the last
  // group.
  if (i != s.size()) {
    return std::nullopt;
  }
  if (n < 16) {
    if (ellipsis < 0) {
      return std::nullopt;
    }
    // The copy runs from the top down because source and destination overlap. For
    // "2001:db8:0:0:0:0:2:1" written as "2001:db8::2:1", n = 8, ellipsis = 4 and shift = 8. Bytes
    // 4 to 7 move to 12 to 15, then bytes 4 to 11 are zeroed.
    size_t shift = 16 - n;
    for (size_t k = n; k-- > static_cast<size_t>(ellipsis);) {
      out[k + shift] = out[k];
    }
    for (size_t k = static_cast<size_t>(ellipsis); k < static_cast<size_t>(ellipsis) + shift; ++k) {
      out[k] = 0;
    }
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

// Compares the leading bits of b with the bytes listed in p. p must hold at least ceil(bits/8)
// bytes. For {0xFE, 0x80} and 10 bits, byte 0 must equal 0xFE and the top two bits of byte 1 must
// match under mask 0xC0, which covers fe80 to febf.
bool HasPrefix(const std::array<uint8_t, 16>& b, std::initializer_list<uint8_t> p, int bits) {
  int full = bits / 8;
  auto it = p.begin();
  for (int k = 0; k < full; ++k, ++it) {
    if (b[k] != *it) {
      return false;
    }
  }
  int rest = bits % 8;
  if (rest != 0) {
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (b[full] & mask) == (*it & mask);
  }
  return true;
}

// The last four bytes as dotted decimal.
std::string Dotted4(const std::array<uint8_t, 16>& b) {
  std::string out;
  // Bytes 12 to 15 hold the IPv4 value for both Is4 and Is4In6 addresses, so one helper prints
  // both.
  for (size_t k = 12; k < 16; ++k) {
    if (k > 12) {
      out += '.';
    }
    out += std::to_string(b[k]);
  }
  return out;
}

// Lower-case hexadecimal without leading zeros.
void AppendHex(std::string& out, uint16_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (v >> shift) & 0xF;
    // Printing starts at the first non-zero nibble or at the last one, so 0x0db8 gives "db8" and 0
    // gives "0".
    started = started || digit != 0 || shift == 0;
    if (started) {
      out += kHex[digit];
    }
  }
}

}  // namespace

// Same bytes as the mapped form but bits_ = 32, so Is4In6 is false, and == tells this address
// apart from its ::ffff: twin.
Addr Addr::From4(std::array<uint8_t, 4> b) {
  Addr a;
  a.b_[10] = 0xFF;
  a.b_[11] = 0xFF;
  for (int k = 0; k < 4; ++k) {
    a.b_[12 + k] = b[k];
  }
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(std::array<uint8_t, 16> b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

// v is read most significant byte first: 0x0A000001 gives 10.0.0.1.
Addr AddrFromV4(uint32_t v) {
  return Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                      static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// The first 96 bits must be ten zero bytes followed by ff ff.
bool Addr::Is4In6() const {
  return Is6() && HasPrefix(b_, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96);
}

// From4 builds a fresh address, so unmapping also drops any zone.
Addr Addr::Unmap() const {
  if (!Is4In6()) {
    return *this;
  }
  return From4(As4());
}

// Only IPv6 keeps a zone. An IPv4 address comes back unchanged, and an empty zone clears an
// existing one.
Addr Addr::WithZone(std::string_view zone) const {
  Addr a = *this;
  if (Is6()) {
    a.zone_ = std::string(zone);
  }
  return a;
}

std::array<uint8_t, 4> Addr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

uint32_t Addr::V4() const {
  return (uint32_t{b_[12]} << 24) | (uint32_t{b_[13]} << 16) | (uint32_t{b_[14]} << 8) | b_[15];
}

bool Addr::IsUnspecified() const {
  if (Is4()) {
    return V4() == 0;
  }
  return Is6() && b_ == std::array<uint8_t, 16>{};
}

// The address is unmapped first, so a mapped 127.x.y.z counts as loopback. In IPv6 only ::1
// matches, since all 128 bits are compared.
bool Addr::IsLoopback() const {
  Addr u = Unmap();
  if (u.Is4()) {
    return u.b_[12] == 127;
  }
  return u.Is6() && HasPrefix(u.b_, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
}

bool Addr::IsMulticast() const {
  Addr u = Unmap();
  if (u.Is4()) {
    return (u.b_[12] & 0xF0) == 0xE0;
  }
  return u.Is6() && u.b_[0] == 0xFF;
}

bool Addr::IsLinkLocalUnicast() const {
  Addr u = Unmap();
  if (u.Is4()) {
    return u.b_[12] == 169 && u.b_[13] == 254;
  }
  return u.Is6() && HasPrefix(u.b_, {0xFE, 0x80}, 10);
}

bool Addr::IsLinkLocalMulticast() const {
  Addr u = Unmap();
  if (u.Is4()) {
    return u.b_[12] == 224 && u.b_[13] == 0 && u.b_[14] == 0;
  }
  return u.Is6() && HasPrefix(u.b_, {0xFF, 0x02}, 16);
}

bool Addr::IsInterfaceLocalMulticast() const {
  return Is6() && !Is4In6() && HasPrefix(b_, {0xFF, 0x01}, 16);
}

bool Addr::IsPrivate() const {
  Addr u = Unmap();
  if (u.Is4()) {
    uint8_t a = u.b_[12];
    uint8_t b = u.b_[13];
    return a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168);
  }
  return u.Is6() && (u.b_[0] & 0xFE) == 0xFC;
}

// Private addresses still count as global here. Excluded are invalid and unspecified addresses,
// the IPv4 all-ones broadcast, loopback, multicast and link-local unicast.
bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) {
    return false;
  }
  Addr u = Unmap();
  if (u.Is4() && (u.V4() == 0 || u.V4() == 0xFFFFFFFF)) {
    return false;
  }
  if (u.Is6() && u.b_ == std::array<uint8_t, 16>{}) {
    return false;
  }
  return !u.IsLoopback() && !u.IsMulticast() && !u.IsLinkLocalUnicast();
}

std::string Addr::String() const {
  if (!IsValid()) {
    return "invalid IP";
  }
  if (Is4()) {
    return Dotted4(b_);
  }
  std::string out;
  if (Is4In6()) {
    out = "::ffff:" + Dotted4(b_);
  } else {
    uint16_t g[8];
    for (size_t k = 0; k < 8; ++k) {
      g[k] = static_cast<uint16_t>((b_[2 * k] << 8) | b_[2 * k + 1]);
    }
    // The longest run of two or more zero groups becomes "::" (the first one on a tie).
    int best = -1;
    // Starting best_len at 1 means only runs of two or more zero groups are compressed. The strict
    // > keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    int best_len = 1;
    for (int k = 0; k < 8;) {
      if (g[k] != 0) {
        ++k;
        continue;
      }
      int j = k;
      while (j < 8 && g[j] == 0) {
        ++j;
      }
      if (j - k > best_len) {
        best = k;
        best_len = j - k;
      }
      k = j;
    }
    // The separator is added only when out does not already end in ':', so nothing is doubled
    // after "::". Skipping best_len - 1 groups jumps over the whole zero run.
    for (int k = 0; k < 8; ++k) {
      if (k == best) {
        out += "::";
        k += best_len - 1;
        continue;
      }
      if (!out.empty() && out.back() != ':') {
        out += ':';
      }
      AppendHex(out, g[k]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// Orders by family first, so every IPv4 address sorts before every IPv6 one, then by bytes, then
// by zone. It compares the same three fields as the defaulted ==.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.bits_ <=> b.bits_; std::is_neq(c)) {
    return c;
  }
  if (auto c = a.b_ <=> b.b_; std::is_neq(c)) {
    return c;
  }
  return a.zone_ <=> b.zone_;
}

Result<Addr> ParseAddr(std::string_view s) {
  if (s.empty()) {
    return ParseError("ParseAddr", s, "unable to parse IP");
  }
  if (s.find(':') == std::string_view::npos) {
    auto v4 = Parse4(s);
    if (!v4) {
      return ParseError("ParseAddr", s, "unable to parse IP");
    }
    return Addr::From4(*v4);
  }
  std::string_view zone;
  size_t pct = s.find('%');
  std::string_view body = s;
  if (pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    body = s.substr(0, pct);
    if (zone.empty()) {
      return ParseError("ParseAddr", s, "zone must be a non-empty string");
    }
  }
  auto v6 = Parse6(body);
  if (!v6) {
    return ParseError("ParseAddr", s, "unable to parse IP");
  }
  // A ::ffff:a.b.c.d input stays an IPv6 address (Is4In6). It is not unmapped.
  return Addr::From16(*v6).WithZone(zone);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) {
    return {};
  }
  std::array<uint8_t, 16> b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  for (int bit = offset + bits_; bit < 128; ++bit) {
    b[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  }
  Addr a = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(a, bits_);
}

bool Prefix::Contains(const Addr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen() || !ip.Zone().empty()) {
    return false;
  }
  return Prefix(ip, bits_).Masked().addr() == Masked().addr();
}

std::string Prefix::String() const {
  if (!IsValid()) {
    return "invalid Prefix";
  }
  return addr_.String() + "/" + std::to_string(bits_);
}

// The split is at the last '/'. The bits text must be one to three digits, with no leading zero
// except "0", and at most the address's bit length. So "/08", "/-1" and "/33" on IPv4 all fail. An
// address error is wrapped with its message.
Result<Prefix> ParsePrefix(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    return ParseError("netip.ParsePrefix", s, "no '/'");
  }
  auto addr = ParseAddr(s.substr(0, slash));
  if (!addr) {
    return ParseError("netip.ParsePrefix", s, addr.error().message());
  }
  if (!addr->Zone().empty()) {
    return ParseError("netip.ParsePrefix", s, "IPv6 zones cannot be present in a prefix");
  }
  std::string_view bits_text = s.substr(slash + 1);
  int bits = 0;
  bool ok =
      !bits_text.empty() && bits_text.size() <= 3 && !(bits_text.size() > 1 && bits_text[0] == '0');
  // Digits are added only while the text can still be valid, so a long one cannot overflow.
  for (size_t i = 0; ok && i < bits_text.size(); ++i) {
    char c = bits_text[i];
    ok = c >= '0' && c <= '9';
    bits = bits * 10 + (c - '0');
  }
  if (!ok || bits > addr->BitLen()) {
    return ParseError("netip.ParsePrefix", s, "bad bits after slash: " + strings::Quote(bits_text));
  }
  return Prefix(*addr, bits);
}

std::string AddrPort::String() const {
  std::string port = std::to_string(port_);
  // Only a pure IPv4 address goes unbracketed. A mapped address is IPv6 and gets brackets.
  if (addr_.Is4()) {
    return addr_.String() + ":" + port;
  }
  return "[" + addr_.String() + "]:" + port;
}

Result<AddrPort> ParseAddrPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return ParseError("ParseAddrPort", s, "not an ip:port");
  }
  std::string_view ip = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  bool v6 = false;
  if (!ip.empty() && ip.front() == '[') {
    if (ip.size() < 2 || ip.back() != ']') {
      return ParseError("ParseAddrPort", s, "missing ]");
    }
    ip = ip.substr(1, ip.size() - 2);
    v6 = true;
  }
  uint32_t p = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (char c : port) {
    ok = ok && c >= '0' && c <= '9';
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!ok || p > 65535) {
    return ParseError("ParseAddrPort", s, "invalid port " + strings::Quote(port));
  }
  auto addr = ParseAddr(ip);
  if (!addr) {
    // Address errors are passed on as ParseAddr reported them, without the ParseAddrPort wrapper.
    return addr.error();
  }
  if (v6 != addr->Is6()) {
    return ParseError("ParseAddrPort", s,
                      v6 ? "square brackets can only be used with IPv6"
                         : "IPv6 addresses must be surrounded by square brackets");
  }
  return AddrPort(*addr, static_cast<uint16_t>(p));
}

// In the bracketed form the ']' must sit right before the last colon. Without brackets the host
// may contain no colon, so "a:b:c" fails. The port text is returned unchecked and may be empty, as
// in "host:", and the host may be empty, as in ":2053".
Result<HostPort> SplitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) {
    return NewError("address " + std::string(s) + ": " + std::string(why));
  };
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port in address");
  }
  std::string_view host;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    if (end + 1 == s.size()) {
      return fail("missing port in address");
    }
    if (end + 1 != colon) {
      // For "[::1]x:1" the character after ']' is 'x', not ':', so the error is a missing port.
      return fail(s[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = s.substr(1, end - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
  }
  // A '[' is allowed only as the first character.
  if (s.find('[', 1) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  // Without brackets, a ']' anywhere is stray; with them, only one after the closing one.
  if (s.find(']', s[0] == '[' ? colon : 0) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

// Any host containing a colon is bracketed, so the result splits back through SplitHostPort. A
// zone stays inside the brackets.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

}  // namespace corvanlink::netip
