/*
 * Drives responseForWithAdmission end to end with requests built by the client library, and opens
 * each answer with the client's own code. A Responder bundles an authenticator over kEdgeKey, a
 * counting admission and a replaceable random source. Each case builds a fresh Responder, so its
 * counts start at zero. Table tests cover answered requests, the cap on the attestation's
 * lifetime, every dropped request (with its error and whether it reached admission), and the order
 * and effect of random-source failures. Smaller tests cover when admission happens, the all-zero
 * key, repeated requests and the padding arithmetic.
 */
#include "server/internal/discovery/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/binary.h"
#include "protocol/endpointattestation/endpointattestation.h"
#include "server/internal/discovery/discovery_testing.h"

namespace corvanlink::discovery {
namespace {

using namespace testing;

const EdgeKey kEdgeKey = FilledKey(0x5E);
// A fraction of a second, so that whole-second arithmetic is exercised.
const Time kNow = Time::FromUnix(1772366405, 250000000);
// These sixteen bytes are echoed in every response and checked when OpenDiscoveryResponse opens
// it.
const client::RequestID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

netip::AddrPort endpoint(std::string_view text) { return *netip::ParseAddrPort(text); }

// Issue and expiry are offsets from kNow, so a case can place the ticket's validity window
// anywhere around the test time. The edge key defaults to the one the Responder uses.
client::DiscoveryCredentials credentials(const std::string& token, Duration issued,
                                         Duration expires, const EdgeKey& key = kEdgeKey) {
  return Credentials(token, kNow.Add(issued), kNow.Add(expires), key);
}

// Issued a minute before kNow and valid for fifteen minutes after it, so it lies inside every
// window these tests check at kNow.
const client::DiscoveryCredentials kSession =
    credentials("access-token-1", Duration::Minutes(-1), Duration::Minutes(15));

// Seals a plaintext with any version, a time stamp sent_from_now seconds from kNow, and any amount
// of padding. This lets cases build requests with out-of-range fields.
Bytes sealed(uint8_t version, int64_t sent_from_now, size_t padding = 0) {
  return SealRequest(
      kSession,
      Plaintext(version, static_cast<uint64_t>(kNow.Unix() + sent_from_now), kID, padding));
}

Bytes request(const client::DiscoveryCredentials& creds = kSession, size_t padding = 0,
              Time sent = kNow) {
  // The client's own builder. EXPECT_TRUE reports a build failure without stopping the test.
  auto datagram = client::BuildDiscoveryRequest(creds, sent, kID, padding);
  EXPECT_TRUE(datagram.ok());
  return *datagram;
}

// The function under test with a counting admission and the real random source.
struct Responder {
  authenticator auth{kEdgeKey};
  int admissions = 0;
  bool admit = true;
  RandomSource random = crypto::RandomBytes;

  // Copies only the first len bytes of the buffer, so size checks see the sealed response's real
  // length.
  Result<Bytes> Respond(const Bytes& datagram, const netip::AddrPort& source, Time now = kNow) {
    ResponseBuffer out{};
    // Counts every call, including refusals, so a test can tell whether a request got as far as
    // admission.
    Admission admission = [this](const DiscoveryID&) {
      ++admissions;
      return admit;
    };
    auto len = responseForWithAdmission(auth, datagram, source, now, admission, random, out);
    if (!len.ok()) {
      return len.error();
    }
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*len));
  }
};

struct Answered {
  std::string name;
  Bytes datagram;
  netip::AddrPort source;
  netip::AddrPort observed;
};

TEST(ResponseTest, AnswersWithTheObservedEndpointAndAnAttestationForTheSession) {
  // Padding of 0 and 128 gives the smallest and largest requests. The mapped and zoned sources
  // exercise endpointFromUDP's normalisation, and the ±300 s cases sit exactly on the freshness
  // bound.
  const Answered cases[] = {
      {"smallest request", request(kSession, 0), endpoint("203.0.113.5:41641"),
       endpoint("203.0.113.5:41641")},
      {"largest request", request(kSession, 128), endpoint("203.0.113.5:41641"),
       endpoint("203.0.113.5:41641")},
      {"IPv4 source on an IPv6 socket", request(), endpoint("[::ffff:198.51.100.7]:9"),
       endpoint("198.51.100.7:9")},
      {"IPv6 source", request(), endpoint("[2001:db8::1]:65535"), endpoint("[2001:db8::1]:65535")},
      {"zone ignored", request(), netip::AddrPort(*netip::ParseAddr("fe80::1%eth0"), 7),
       endpoint("[fe80::1]:7")},
      {"sent 300 s ago", request(kSession, 0, kNow.Add(Duration::Seconds(-300))),
       endpoint("203.0.113.5:1"), endpoint("203.0.113.5:1")},
      {"sent 300 s ahead", request(kSession, 0, kNow.Add(Duration::Seconds(300))),
       endpoint("203.0.113.5:1"), endpoint("203.0.113.5:1")},
      {"padding ignored", sealed(1, 0, 7), endpoint("203.0.113.5:1"), endpoint("203.0.113.5:1")},
  };
  // The discovery identifier carried by this token's ticket, which the attestation must match.
  auto discovery_id = discoverymaterial::Derive("access-token-1").DiscoveryID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r;
    auto answer = r.Respond(c.datagram, c.source);
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(r.admissions, 1);
    EXPECT_GE(answer->size(), discoverypacket::kMinResponseSize);
    EXPECT_LE(answer->size(), discoverypacket::kMaxResponseSize);
    auto opened = client::OpenDiscoveryResponse(kSession, *answer, kID);
    ASSERT_TRUE(opened.ok());
    // The edge time is in whole seconds, so kNow's 0.25 s fraction is dropped.
    EXPECT_EQ(opened->EdgeTime, Time::FromUnix(kNow.Unix()));
    EXPECT_EQ(opened->Observed, c.observed);
    // Opened at kNow with no skew, so the attestation must already be valid at the moment it is
    // issued.
    auto attested = endpointattestation::Open(opened->Attestation, kNow, Duration(), kEdgeKey);
    ASSERT_TRUE(attested.ok()) << attested.error().message();
    EXPECT_EQ(attested->Endpoint, c.observed);
    EXPECT_TRUE(endpointattestation::MatchesDiscoveryID(*attested, discovery_id));
    EXPECT_EQ(attested->IssuedAt, Time::FromUnix(kNow.Unix()));
  }
}

TEST(ResponseTest, AttestationNeverOutlivesTheTicket) {
  struct Case {
    std::string name;
    Duration ticket_expires;  // from now
    Duration lifetime;        // of the attestation, from its issue time
  } cases[] = {
      {"ticket expires in an hour", Duration::Hours(1), Duration::Seconds(120)},
      {"ticket expires in 60 s", Duration::Seconds(60), Duration::Seconds(60)},
      {"ticket expires in 121 s", Duration::Seconds(121), Duration::Seconds(120)},
      {"ticket expires in 1 s", Duration::Seconds(1), Duration::Seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto creds = credentials("token-" + c.name, Duration::Minutes(-1), c.ticket_expires);
    Responder r;
    auto answer = r.Respond(request(creds), endpoint("203.0.113.5:41641"));
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    auto opened = client::OpenDiscoveryResponse(creds, *answer, kID);
    ASSERT_TRUE(opened.ok());
    auto attested = endpointattestation::Open(opened->Attestation, kNow, Duration(), kEdgeKey);
    ASSERT_TRUE(attested.ok());
    // Traced through sealResponse: a ticket valid for an hour gives the 120 s cap; 60 s and 1 s
    // give the ticket's remaining time; 121 s still gives 120 s.
    EXPECT_EQ(attested->ExpiresAt.Sub(attested->IssuedAt), c.lifetime);
  }
}

struct Dropped {
  std::string name;
  Bytes datagram;
  netip::AddrPort source;
  Error want;
  bool reaches_admission;
};

TEST(ResponseTest, DropsEveryRequestThatFailsACheck) {
  const netip::AddrPort src = endpoint("203.0.113.5:41641");
  // good carries no padding and too_long carries 128 bytes plus one extra, so trimming good and
  // extending too_long put them one byte outside the accepted size range on each side.
  const Bytes good = request(kSession, 0);
  Bytes too_long = request(kSession, 128);
  too_long.push_back(0);
  // This session's ticket before another session's sealed request.
  const Bytes other = request(credentials("another-token", Duration(), Duration::Minutes(15)));
  Bytes crossed = kSession.Ticket;
  // Starting at the ticket's length, this appends the other session's nonce, ciphertext and tag
  // after kSession's ticket. The ticket opens, but the request was sealed under another key and
  // with another ticket as associated data.
  crossed.insert(crossed.end(), other.begin() + 109, other.end());

  // The cases follow the order of checks, and only the endpoint and attestation failures come
  // after admission. Byte 50 lies in the ticket and byte 110 in the request nonce. −31 s and +32 s
  // lie just past the 30 s skew, and ±301 s just past the freshness window.
  const Dropped cases[] = {
      {"161 bytes", Bytes(good.begin(), good.end() - 1), src, ErrInvalidDiscoveryPacket, false},
      {"291 bytes", too_long, src, ErrInvalidDiscoveryPacket, false},
      {"no source address", good, netip::AddrPort(), ErrInvalidDiscoveryPacket, false},
      {"ticket byte changed", Flipped(good, 50), src, discoveryticket::ErrInvalidDiscoveryTicket,
       false},
      {"ticket of another edge key",
       request(credentials("t", Duration(), Duration::Minutes(15), FilledKey(0x11))), src,
       discoveryticket::ErrInvalidDiscoveryTicket, false},
      {"ticket expired past the skew",
       request(credentials("t", Duration::Hours(-1), Duration::Seconds(-31))), src,
       discoveryticket::ErrDiscoveryTicketExpired, false},
      {"ticket issued over 30 s ahead",
       request(credentials("t", Duration::Seconds(32), Duration::Minutes(15))), src,
       discoveryticket::ErrDiscoveryTicketNotYetValid, false},
      {"request nonce changed", Flipped(good, 110), src, ErrRequestNotAuthentic, false},
      {"request tag changed", Flipped(good, good.size() - 1), src, ErrRequestNotAuthentic, false},
      {"request of another session", crossed, src, ErrRequestNotAuthentic, false},
      {"version 2", sealed(2, 0), src, ErrUnsupportedVersion, false},
      {"version 0", sealed(0, 0), src, ErrUnsupportedVersion, false},
      {"sent 301 s ago", sealed(1, -301), src, ErrStaleRequest, false},
      {"sent 301 s ahead", sealed(1, 301), src, ErrStaleRequest, false},
      {"time with the top bit set", SealRequest(kSession, Plaintext(1, uint64_t{1} << 63, kID)),
       src, ErrStaleRequest, false},
      {"source port 0", good, endpoint("203.0.113.5:0"), ErrUnusableEndpoint, true},
      {"source 0.0.0.0", good, endpoint("0.0.0.0:9"), ErrUnusableEndpoint, true},
      {"source ::", good, endpoint("[::]:9"), ErrUnusableEndpoint, true},
      {"source ::ffff:0.0.0.0", good, endpoint("[::ffff:0.0.0.0]:9"), ErrUnusableEndpoint, true},
      // Open accepts a ticket within its grace period, but no attestation can outlive it.
      {"ticket expired 10 s ago",
       request(credentials("t", Duration::Hours(-1), Duration::Seconds(-10))), src,
       endpointattestation::ErrInvalidEndpointAttestation, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r;
    auto answer = r.Respond(c.datagram, c.source);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), c.want.message());
    EXPECT_TRUE(answer.error().Is(c.want));
    EXPECT_EQ(r.admissions, c.reaches_admission ? 1 : 0);
  }
}

TEST(ResponseTest, ClientAdmissionComesAfterAuthentication) {
  Responder r;
  r.admit = false;
  // The request itself is valid, so the refusal can only come from admission, which is reached
  // exactly once.
  auto answer = r.Respond(request(), endpoint("203.0.113.5:41641"));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), ErrClientRateLimited);
  EXPECT_EQ(r.admissions, 1);
}

TEST(ResponseTest, AnAllZeroKeyAuthenticatesNothing) {
  // The constructor marks this authenticator unusable, so authenticate returns before it reads the
  // datagram.
  authenticator auth(EdgeKey{});
  auto req = auth.authenticate(request(), kNow);
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error(), ErrAuthenticatorRequired);
}

TEST(ResponseTest, RepeatedRequestGetsAFreshlySealedAnswerWithTheSameFields) {
  Responder r;
  Bytes req = request();
  auto a = r.Respond(req, endpoint("203.0.113.5:41641"));
  // Two seconds later the same datagram still passes the freshness check, and nothing here refuses
  // a repeated request.
  auto b = r.Respond(req, endpoint("203.0.113.5:41641"), kNow.Add(Duration::Seconds(2)));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  // Opened directly with the discovery key: the nonce comes first and the ticket is the associated
  // data.
  auto pa = crypto::AesGcmOpenNonceFirst(kSession.Material.DiscoveryKey, *a, kSession.Ticket);
  auto pb = crypto::AesGcmOpenNonceFirst(kSession.Material.DiscoveryKey, *b, kSession.Ticket);
  ASSERT_TRUE(pa.ok() && pb.ok());
  // The time field after the version byte must differ by exactly the 2 s between the two calls.
  EXPECT_EQ(
      binary::Uint64BE(std::span(*pb).subspan(1)) - binary::Uint64BE(std::span(*pa).subspan(1)),
      2u);
  // Version, then the request identifier and the endpoint block, are the same.
  EXPECT_EQ((*pa)[0], (*pb)[0]);
  EXPECT_EQ(Bytes(pa->begin() + 9, pa->begin() + 44), Bytes(pb->begin() + 9, pb->begin() + 44));
  // The bytes past the shared fields differ because each call seals with its own random nonce and
  // its own issue time.
  EXPECT_NE(Bytes(pa->begin() + 44, pa->begin() + 140), Bytes(pb->begin() + 44, pb->begin() + 140));
}

TEST(ResponseTest, RandomSourceFailures) {
  const Error broken = NewError("random source broken");
  // The reads, in order: attestation nonce, padding length, padding, response nonce.
  struct Case {
    std::string name;
    int failing_read;
    bool answered;
    int reads;  // made in all
  } cases[] = {
      {"attestation nonce", 1, false, 1},
      {"padding length", 2, true, 3},
      {"padding", 3, true, 4},
      {"response nonce", 4, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r;
    int reads = 0;
    r.random = [&](std::span<uint8_t> out) -> Status {
      if (++reads == c.failing_read) {
        return broken;
      }
      return crypto::RandomBytes(out);
    };
    auto answer = r.Respond(request(), endpoint("203.0.113.5:41641"));
    EXPECT_EQ(reads, c.reads);
    ASSERT_EQ(answer.ok(), c.answered);
    if (c.answered) {
      // Without padding, but still sent.
      EXPECT_EQ(answer->size(), discoverypacket::kMinResponseSize);
      EXPECT_TRUE(client::OpenDiscoveryResponse(kSession, *answer, kID).ok());
    } else {
      EXPECT_EQ(answer.error(), broken);
    }
  }
}

TEST(ResponseTest, PaddingLengthIsTheDrawModulo129) {
  struct Case {
    uint64_t draw;
    size_t len;
  } cases[] = {{0, 0}, {128, 128}, {129, 0}, {130, 1}, {UINT64_MAX, UINT64_MAX % 129}};
  for (const auto& c : cases) {
    std::array<uint8_t, 8> b{};
    binary::PutUint64BE(b, c.draw);
    EXPECT_EQ(randomPaddingLen(b), c.len) << c.draw;
  }
}

}  // namespace
}  // namespace corvanlink::discovery
