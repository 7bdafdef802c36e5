/*
 * Tests tickets with a fixed 32-byte key and claims issued at a fixed Unix second with a 15-minute
 * lifetime. It covers layout and sizes, rejection of any tampered byte, wrong key or wrong length,
 * and payload rules reached after authentication. It also covers the time window, the zero-now
 * clock path and Seal's refusals.
 */
#include "protocol/discoveryticket/discoveryticket.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/binary.h"
#include "platform/crypto.h"

namespace corvanlink::discoveryticket {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kKey(32, 0x4B);
const Time kIssued = Time::FromUnix(1772366405);
// Repeats the module's associated-data label so tests can seal and open payloads directly with the
// crypto layer.
constexpr std::string_view kAD = "corvanlink-discovery-ticket-v1";

Claims Sample() {
  Claims c;
  c.DiscoveryID.fill(0x1D);
  c.DiscoveryKey.fill(0x2E);
  c.IssuedAt = kIssued;
  c.ExpiresAt = kIssued.Add(Duration::Minutes(15));
  return c;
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

TEST(DiscoveryTicketTest, SizesLayoutAndRoundTrip) {
  Claims c = Sample();
  // The 750 ms are lost in the whole-second encoding, so the opened issue time equals kIssued.
  c.IssuedAt = kIssued.Add(Duration::Milliseconds(750));  // fractions are dropped
  auto a = Seal(kKey, c);
  auto b = Seal(kKey, c);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), kSealedSize);
  EXPECT_EQ(base64url::Encode(*a).size(), kSealedTextSize);
  // Two seals of identical claims differ because each draws a fresh random nonce.
  EXPECT_NE(*a, *b);  // fresh nonce

  auto payload = crypto::AesGcmOpenNonceFirst(kKey, *a, crypto::AsBytes(kAD));
  ASSERT_TRUE(payload.ok());
  ASSERT_EQ(payload->size(), kPayloadSize);
  std::span<const uint8_t> p(*payload);
  EXPECT_EQ(p[0], 1);
  // Offsets 1 and 9 hold big-endian Unix seconds; 900 is the 15-minute lifetime in seconds.
  EXPECT_EQ(binary::Uint64BE(p.subspan(1)), 1772366405u);
  EXPECT_EQ(binary::Uint64BE(p.subspan(9)), 1772366405u + 900);
  // Bytes 17 to 48 hold the identifier and bytes 49 to 80 the discovery key, filling the 81-byte
  // payload.
  EXPECT_EQ(Bytes(p.begin() + 17, p.begin() + 49), Bytes(32, 0x1D));
  EXPECT_EQ(Bytes(p.begin() + 49, p.end()), Bytes(32, 0x2E));

  // Opened at the issue instant, so issued_ahead is zero and the window passes.
  auto opened = Open(*a, kIssued, Duration::Seconds(30), kKey);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->DiscoveryID, c.DiscoveryID);
  EXPECT_EQ(opened->DiscoveryKey, c.DiscoveryKey);
  EXPECT_EQ(opened->IssuedAt, kIssued);
  EXPECT_EQ(opened->ExpiresAt, c.ExpiresAt);
  EXPECT_EQ(opened->IssuedAt.OffsetSeconds(), 0);
}

TEST(DiscoveryTicketTest, AnyChangedByteOrOtherKeyIsInvalid) {
  auto sealed = Seal(kKey, Sample());
  ASSERT_TRUE(sealed.ok());
  for (size_t i = 0; i < sealed->size(); ++i) {
    Bytes t = *sealed;
    // Flipping the top bit of any byte, nonce and tag included, makes authentication fail, and
    // Open reports that as the generic invalid-ticket error.
    t[i] ^= 0x80;
    ExpectOpen(Open(t, kIssued, Duration(), kKey), &ErrInvalidDiscoveryTicket,
               "byte " + std::to_string(i));
  }
  Bytes other(32, 0x4C);
  Bytes zero(32, 0);
  Bytes longer = *sealed;
  longer.push_back(0);
  struct Case {
    std::string name;
    Bytes sealed, key;
  } cases[] = {
      {"other key", *sealed, other},
      {"zero key", *sealed, zero},
      {"short key", *sealed, Bytes(kKey.begin(), kKey.end() - 1)},
      {"108 bytes", Bytes(sealed->begin(), sealed->end() - 1), kKey},
      {"110 bytes", longer, kKey},
      {"empty", {}, kKey},
  };
  // Wrong-length tickets and unusable keys are rejected before decryption; the other key passes
  // that check and then fails authentication.
  for (const auto& c : cases) {
    ExpectOpen(Open(c.sealed, kIssued, Duration(), c.key), &ErrInvalidDiscoveryTicket, c.name);
  }
}

TEST(DiscoveryTicketTest, PayloadRulesOnOpen) {
  // Payloads sealed by hand under the right key, to reach the checks after authentication.
  auto seal = [](Bytes payload) {
    return *crypto::AesGcmSealRandomNonce(kKey, payload, crypto::AsBytes(kAD));
  };
  // A payload with zero identifier and key and a 60 s lifetime still opens: Open checks the
  // version and times, not the contents of the identifier or key.
  Bytes good(kPayloadSize, 0);
  good[0] = 1;
  binary::PutUint64BE(std::span(good).subspan(1), 1772366405);
  binary::PutUint64BE(std::span(good).subspan(9), 1772366405 + 60);
  Bytes version = good;
  version[0] = 2;
  Bytes top_bit = good;
  // Setting the top bit of the expiry's first byte makes the value unreadable as Unix seconds, and
  // decodePayload rejects it.
  top_bit[9] |= 0x80;
  ExpectOpen(Open(seal(good), kIssued, Duration(), kKey), kOK, "hand-made");
  ExpectOpen(Open(seal(version), kIssued, Duration(), kKey), &ErrInvalidDiscoveryTicket,
             "version 2");
  ExpectOpen(Open(seal(top_bit), kIssued, Duration(), kKey), &ErrInvalidDiscoveryTicket,
             "expiry with the top bit set");
}

// Each case opens the same Sample ticket at a chosen now and skew. A 31 s lead fails with skew 30
// because it exceeds the skew. With skew 60, a 45 s lead still fails because of the 30 s
// issue-ahead cap. A zero or negative skew falls back to 30 s.
TEST(DiscoveryTicketTest, TimeWindow) {
  const Duration s = Duration::Seconds(1);
  // One nanosecond lets a case sit just inside the exclusive expiry bound.
  const Duration ns = Duration::Nanoseconds(1);
  const Time expires = kIssued.Add(Duration::Minutes(15));
  struct Case {
    std::string name;
    Time now;
    Duration skew;
    const Error* want;
  } cases[] = {
      {"issued 29 s ahead", kIssued.Add(-s * 29), s * 30, kOK},
      {"issued 30 s ahead", kIssued.Add(-s * 30), s * 30, kOK},
      {"issued 31 s ahead", kIssued.Add(-s * 31), s * 30, &ErrDiscoveryTicketNotYetValid},
      {"skew 60, issued 45 s ahead", kIssued.Add(-s * 45), s * 60, &ErrDiscoveryTicketNotYetValid},
      {"skew 60, issued 61 s ahead", kIssued.Add(-s * 61), s * 60, &ErrDiscoveryTicketNotYetValid},
      {"just before expiry plus skew", expires.Add(s * 30 - ns), s * 30, kOK},
      {"at expiry plus skew", expires.Add(s * 30), s * 30, &ErrDiscoveryTicketExpired},
      {"skew 60 widens the grace", expires.Add(s * 45), s * 60, kOK},
      {"skew zero means 30 s", kIssued.Add(-s * 31), Duration(), &ErrDiscoveryTicketNotYetValid},
      {"negative skew means 30 s", expires.Add(s * 30 - ns), -s, kOK},
      {"negative skew expiry", expires.Add(s * 30), -s, &ErrDiscoveryTicketExpired},
  };
  auto sealed = Seal(kKey, Sample());
  ASSERT_TRUE(sealed.ok());
  for (const auto& c : cases) {
    ExpectOpen(Open(*sealed, c.now, c.skew, kKey), c.want, c.name);
  }
}

TEST(DiscoveryTicketTest, ZeroNowReadsTheClock) {
  Claims live = Sample();
  // Issued a second in the past, so the real clock read inside Open falls well within the window.
  live.IssuedAt = Time::Now().Add(Duration::Seconds(-1));
  live.ExpiresAt = live.IssuedAt.Add(Duration::Hours(1));
  ExpectOpen(Open(*Seal(kKey, live), Time(), Duration(), kKey), kOK, "live");
  Claims past = Sample();
  // Two hours back with a one-hour lifetime puts expiry an hour before now, far beyond the 30 s
  // grace.
  past.IssuedAt = Time::Now().Add(-Duration::Hours(2));
  past.ExpiresAt = past.IssuedAt.Add(Duration::Hours(1));
  ExpectOpen(Open(*Seal(kKey, past), Time(), Duration(), kKey), &ErrDiscoveryTicketExpired,
             "expired an hour ago");
}

TEST(DiscoveryTicketTest, SealRefusesBadClaimsAndKeys) {
  struct Case {
    std::string name;
    void (*mutate)(Claims&);
  } cases[] = {
      {"expiry equal to issue", [](Claims& c) { c.ExpiresAt = c.IssuedAt; }},
      {"expiry before issue",
       [](Claims& c) { c.ExpiresAt = c.IssuedAt.Add(-Duration::Seconds(1)); }},
      {"zero issue time", [](Claims& c) { c.IssuedAt = Time(); }},
      {"zero expiry", [](Claims& c) { c.ExpiresAt = Time(); }},
      {"issued before 1970", [](Claims& c) { c.IssuedAt = Time::FromUnix(-10); }},
  };
  for (const auto& c : cases) {
    Claims claims = Sample();
    c.mutate(claims);
    auto r = Seal(kKey, claims);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), ErrInvalidDiscoveryTicket) << c.name;
  }
  // A 32-byte all-zero key and keys of 31 and 33 bytes are all refused before any sealing.
  for (const Bytes& key : {Bytes(32, 0), Bytes(31, 1), Bytes(33, 1)}) {
    auto r = Seal(key, Sample());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrInvalidDiscoveryTicket);
  }
}

}  // namespace
}  // namespace corvanlink::discoveryticket
