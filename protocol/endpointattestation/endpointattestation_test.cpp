#include "protocol/endpointattestation/endpointattestation.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/binary.h"
#include "platform/crypto.h"
#include "protocol/discoveryticket/discoveryticket.h"

namespace corvanlink::endpointattestation {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey(32, 0x4B);
const Time kIssued = Time::FromUnix(1772366405);
// Must match the module's label; PayloadOf and SealedByHand depend on it.
constexpr std::string_view kAD = "corvanlink-endpoint-attestation-v1";

// Dereferences the parse result, so callers pass only address literals that parse.
netip::AddrPort Endpoint(std::string_view addr, uint16_t port) {
  return netip::AddrPort(*netip::ParseAddr(addr), port);
}

Claims Sample(std::string_view addr = "203.0.113.5", uint16_t port = 41641) {
  Claims c;
  c.DiscoveryID.fill(0x1D);
  c.Endpoint = Endpoint(addr, port);
  c.IssuedAt = kIssued;
  c.ExpiresAt = kIssued.Add(Duration::Seconds(120));
  return c;
}

// Decrypts a sealed attestation with the test key to inspect the raw 68-byte payload.
Bytes PayloadOf(const Bytes& sealed) {
  return *crypto::AesGcmOpenNonceFirst(kKey, sealed, crypto::AsBytes(kAD));
}

// Seals any payload, valid or not, so decoding rules can be exercised after authentication
// succeeds; ad lets a test seal under another label.
Bytes SealedByHand(const Bytes& payload, std::string_view ad = kAD) {
  return *crypto::AesGcmSealRandomNonce(kKey, payload, crypto::AsBytes(ad));
}

// A null expected error means the open must succeed.
const Error* const kOK = nullptr;

void ExpectOpen(const Result<Claims>& r, const Error* want, const std::string& name) {
  if (want == kOK) {
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().message();
  } else {
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), *want) << name << ": " << r.error().message();
  }
}

TEST(EndpointAttestationTest, LayoutOfAnIPv4Endpoint) {
  auto sealed = Seal(kKey, Sample());
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->size(), kSealedSize);
  EXPECT_EQ(base64url::Encode(*sealed).size(), kSealedTextSize);
  // A second seal of the same claims differs because of its fresh nonce.
  EXPECT_NE(*Seal(kKey, Sample()), *sealed);  // fresh nonce

  Bytes p = PayloadOf(*sealed);
  ASSERT_EQ(p.size(), kPayloadSize);
  EXPECT_EQ(p[0], 1);
  // Big-endian Unix seconds sit at offsets 1 and 9; 120 is the sample lifetime.
  EXPECT_EQ(binary::Uint64BE(std::span(p).subspan(1)), 1772366405u);
  EXPECT_EQ(binary::Uint64BE(std::span(p).subspan(9)), 1772366405u + 120);
  EXPECT_EQ(Bytes(p.begin() + 17, p.begin() + 49), Bytes(32, 0x1D));
  // The endpoint block starts at offset 49: family 4, port 41641 as A2 A9, the four address bytes,
  // then twelve zero bytes ending at byte 67.
  EXPECT_EQ(Bytes(p.begin() + 49, p.end()),
            (Bytes{4, 0xA2, 0xA9, 203, 0, 113, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The IPv4-mapped form of the same address is sealed the same way.
  auto mapped = Seal(kKey, Sample("::ffff:203.0.113.5"));
  ASSERT_TRUE(mapped.ok());
  // Identical payload bytes show the mapped address was unmapped before encoding.
  EXPECT_EQ(PayloadOf(*mapped), p);
  auto opened = Open(*mapped, kIssued, Duration(), kKey);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->Endpoint, Endpoint("203.0.113.5", 41641));
  EXPECT_EQ(opened->DiscoveryID, Sample().DiscoveryID);
  EXPECT_EQ(opened->IssuedAt, kIssued);
  EXPECT_EQ(opened->ExpiresAt, Sample().ExpiresAt);
}

// A link-local address with zone eth0 seals as family 6 and opens without its zone.
TEST(EndpointAttestationTest, IPv6EndpointsRoundTripWithoutZone) {
  struct Case {
    std::string sealed_addr, opened_addr;
  } cases[] = {
      {"2001:db8::7", "2001:db8::7"},
      {"fe80::1%eth0", "fe80::1"},
  };
  for (const auto& c : cases) {
    auto sealed = Seal(kKey, Sample(c.sealed_addr, 5));
    ASSERT_TRUE(sealed.ok()) << c.sealed_addr;
    Bytes p = PayloadOf(*sealed);
    // Byte 49 is the family byte of the endpoint block.
    EXPECT_EQ(p[49], 6);
    auto opened = Open(*sealed, kIssued, Duration(), kKey);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->Endpoint, Endpoint(c.opened_addr, 5));
  }
}

// Each case seals one altered claim or key. Only the 300 s lifetime should succeed, because the
// limit is inclusive and one nanosecond more exceeds it.
TEST(EndpointAttestationTest, SealRefusesBadClaims) {
  struct Case {
    std::string name;
    Claims claims;
    Bytes key;
    bool ok;
  } cases[] = {
      {"port 0", Sample("203.0.113.5", 0), kKey, false},
      {"0.0.0.0", Sample("0.0.0.0"), kKey, false},
      {"::", Sample("::"), kKey, false},
      {"mapped 0.0.0.0", Sample("::ffff:0.0.0.0"), kKey, false},
      {"no address",
       [] {
         Claims c = Sample();
         c.Endpoint = netip::AddrPort();
         return c;
       }(),
       kKey, false},
      {"lifetime 300 s",
       [] {
         Claims c = Sample();
         c.ExpiresAt = c.IssuedAt.Add(Duration::Seconds(300));
         return c;
       }(),
       kKey, true},
      {"lifetime 300 s and 1 ns",
       [] {
         Claims c = Sample();
         c.ExpiresAt = c.IssuedAt.Add(Duration::Seconds(300) + Duration::Nanoseconds(1));
         return c;
       }(),
       kKey, false},
      {"lifetime 301 s",
       [] {
         Claims c = Sample();
         c.ExpiresAt = c.IssuedAt.Add(Duration::Seconds(301));
         return c;
       }(),
       kKey, false},
      {"expiry equal to issue",
       [] {
         Claims c = Sample();
         c.ExpiresAt = c.IssuedAt;
         return c;
       }(),
       kKey, false},
      {"zero issue time",
       [] {
         Claims c = Sample();
         c.IssuedAt = Time();
         return c;
       }(),
       kKey, false},
      {"before 1970",
       [] {
         Claims c = Sample();
         // Both times must encode as Unix seconds, so -60 is refused even though the 61 s lifetime
         // is within the limit.
         c.IssuedAt = Time::FromUnix(-60);
         c.ExpiresAt = Time::FromUnix(1);
         return c;
       }(),
       kKey, false},
      {"zero key", Sample(), Bytes(32, 0), false},
      {"short key", Sample(), Bytes(31, 1), false},
  };
  for (const auto& c : cases) {
    auto r = Seal(c.key, c.claims);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), ErrInvalidEndpointAttestation) << c.name;
    }
  }
}

TEST(EndpointAttestationTest, AnyChangedByteOtherKeyOrTicketIsInvalid) {
  auto sealed = Seal(kKey, Sample());
  ASSERT_TRUE(sealed.ok());
  for (size_t i = 0; i < sealed->size(); ++i) {
    Bytes t = *sealed;
    // Flipping the low bit of any byte, nonce and tag included, breaks authentication.
    t[i] ^= 0x01;
    ExpectOpen(Open(t, kIssued, Duration(), kKey), &ErrInvalidEndpointAttestation,
               "byte " + std::to_string(i));
  }
  ExpectOpen(Open(*sealed, kIssued, Duration(), Bytes(32, 0x4C)), &ErrInvalidEndpointAttestation,
             "other key");
  ExpectOpen(Open(*sealed, kIssued, Duration(), Bytes(32, 0)), &ErrInvalidEndpointAttestation,
             "zero key");

  // A discovery ticket under the same key, and a payload of the right size sealed with the
  // ticket's associated data, never open as attestations.
  discoveryticket::Claims tc;
  tc.IssuedAt = kIssued;
  tc.ExpiresAt = kIssued.Add(Duration::Minutes(1));
  // The ticket is 109 bytes, so it fails the 96-byte size check before decryption.
  ExpectOpen(Open(*discoveryticket::Seal(kKey, tc), kIssued, Duration(), kKey),
             &ErrInvalidEndpointAttestation, "discovery ticket");
  // This payload has the right size, but its associated data differs from the attestation label,
  // so authentication fails.
  ExpectOpen(Open(SealedByHand(PayloadOf(*sealed), "corvanlink-discovery-ticket-v1"), kIssued,
                  Duration(), kKey),
             &ErrInvalidEndpointAttestation, "ticket associated data");
}

TEST(EndpointAttestationTest, PayloadRulesOnOpen) {
  // The unaltered payload of a valid sample; each case changes some bytes and reseals it by hand.
  const Bytes good = PayloadOf(*Seal(kKey, Sample()));
  struct Case {
    std::string name;
    void (*mutate)(Bytes&);
    const Error* want;
  } cases[] = {
      {"as sealed", [](Bytes&) {}, kOK},
      {"version 2", [](Bytes& p) { p[0] = 2; }, &ErrInvalidEndpointAttestation},
      {"issue time top bit", [](Bytes& p) { p[1] |= 0x80; }, &ErrInvalidEndpointAttestation},
      {"family 5", [](Bytes& p) { p[49] = 5; }, &ErrInvalidEndpointAttestation},
      {"IPv4 filler not zero", [](Bytes& p) { p[67] = 1; }, &ErrInvalidEndpointAttestation},
      {"port 0", [](Bytes& p) { p[50] = 0, p[51] = 0; }, &ErrInvalidEndpointAttestation},
      {"address 0.0.0.0", [](Bytes& p) { std::fill(p.begin() + 52, p.end(), 0); },
       &ErrInvalidEndpointAttestation},
      {"lifetime 301 s",
       [](Bytes& p) { binary::PutUint64BE(std::span(p).subspan(9), 1772366405 + 301); },
       &ErrInvalidEndpointAttestation},
      {"expiry before issue passes the lifetime rule",
       [](Bytes& p) { binary::PutUint64BE(std::span(p).subspan(9), 1772366405 - 1); }, kOK},
  };
  // The cases use these offsets: 49 is the family, 50 and 51 the port, 52 to 55 the IPv4 address
  // and 56 to 67 the filler. The last case opens because its negative lifetime passes the 300 s
  // cap. At kIssued, now is only 1 s past that expiry, inside the 30 s grace.
  for (const auto& c : cases) {
    Bytes p = good;
    c.mutate(p);
    ExpectOpen(Open(SealedByHand(p), kIssued, Duration(), kKey), c.want, c.name);
  }

  // Family 6 keeps an IPv4-mapped address in its IPv6 form.
  Bytes mapped = good;
  mapped[49] = 6;
  Bytes m16 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 203, 0, 113, 5};
  std::copy(m16.begin(), m16.end(), mapped.begin() + 52);
  auto opened = Open(SealedByHand(mapped), kIssued, Duration(), kKey);
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->Endpoint.addr().Is4In6());
  EXPECT_EQ(opened->Endpoint.addr().String(), "::ffff:203.0.113.5");
  Bytes mapped_zero = mapped;
  std::fill(mapped_zero.begin() + 64, mapped_zero.end(), 0);
  ExpectOpen(Open(SealedByHand(mapped_zero), kIssued, Duration(), kKey),
             &ErrInvalidEndpointAttestation, "mapped 0.0.0.0");
}

// The cases open the 120 s sample at chosen times. Expiry grace is exclusive, and a lead over 30 s
// fails even with skew 60. A zero or negative skew falls back to 30 s.
TEST(EndpointAttestationTest, TimeWindow) {
  const Duration s = Duration::Seconds(1);
  const Time expires = Sample().ExpiresAt;
  struct Case {
    std::string name;
    Time now;
    Duration skew;
    const Error* want;
  } cases[] = {
      {"expired 29 s ago", expires.Add(s * 29), s * 30, kOK},
      {"expired 30 s ago", expires.Add(s * 30), s * 30, &ErrEndpointAttestationExpired},
      {"issued 30 s ahead", kIssued.Add(-s * 30), s * 30, kOK},
      {"issued 31 s ahead", kIssued.Add(-s * 31), s * 30, &ErrEndpointAttestationNotYetValid},
      {"skew 60, issued 45 s ahead", kIssued.Add(-s * 45), s * 60,
       &ErrEndpointAttestationNotYetValid},
      {"skew 60, expired 45 s ago", expires.Add(s * 45), s * 60, kOK},
      {"skew zero means 30 s", expires.Add(s * 30), Duration(), &ErrEndpointAttestationExpired},
      {"negative skew means 30 s", expires.Add(s * 29), -s, kOK},
  };
  auto sealed = Seal(kKey, Sample());
  ASSERT_TRUE(sealed.ok());
  for (const auto& c : cases) {
    ExpectOpen(Open(*sealed, c.now, c.skew, kKey), c.want, c.name);
  }
  Claims live = Sample();
  // Issued at the current time, so the clock read inside Open sees the attestation as just issued.
  live.IssuedAt = Time::Now();
  live.ExpiresAt = live.IssuedAt.Add(Duration::Seconds(120));
  ExpectOpen(Open(*Seal(kKey, live), Time(), Duration(), kKey), kOK, "zero now reads the clock");
}

TEST(EndpointAttestationTest, MatchesDiscoveryID) {
  Claims c = Sample();
  Bytes id(c.DiscoveryID.begin(), c.DiscoveryID.end());
  EXPECT_TRUE(MatchesDiscoveryID(c, id));
  // Changing any single byte breaks the match, and a 31-byte identifier never matches.
  for (size_t i = 0; i < id.size(); ++i) {
    Bytes other = id;
    other[i] ^= 0x40;
    EXPECT_FALSE(MatchesDiscoveryID(c, other)) << i;
  }
  EXPECT_FALSE(MatchesDiscoveryID(c, Bytes(id.begin(), id.end() - 1)));
}

}  // namespace
}  // namespace corvanlink::endpointattestation
