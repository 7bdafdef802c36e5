/*
 * Tests the device side of discovery against an edge written here from the datagram layouts.
 * CredentialsFor seals a ticket under a fixed edge key the way a server would and turns it into
 * credentials. Edge::Receive opens a request built by BuildDiscoveryRequest, and Edge::Answer
 * seals a response for OpenDiscoveryResponse to open. Receive must run first, since Answer reads
 * the ticket claims and the request plaintext that Receive stored. The tests cover the request
 * layout and its padding bounds, the round trip of an observed endpoint, the ways a response is
 * refused, and the parsing of ticket text.
 */
#include "client/discovery.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/binary.h"
#include "platform/crypto.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "protocol/endpointattestation/endpointattestation.h"

namespace corvanlink::client {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kEdgeKey(32, 0xE1);
const std::string kToken = "s3ss10n-t0k3n-abc";
const Time kNow = Time::FromUnix(1772366405);
const RequestID kID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// What the server hands a device when its session opens.
DiscoveryCredentials CredentialsFor(const std::string& token) {
  // The ticket carries the identifier and key the device derives from its own token, so the device
  // (from the token) and the edge (from the opened ticket) end up holding the same discovery key.
  auto m = discoverymaterial::Derive(token);
  discoveryticket::Claims claims;
  claims.DiscoveryID = m.DiscoveryID;
  claims.DiscoveryKey = m.DiscoveryKey;
  claims.IssuedAt = kNow;
  // A fifteen-minute lifetime starting at kNow keeps Receive's opening at kNow inside the validity
  // period.
  claims.ExpiresAt = kNow.Add(Duration::Minutes(15));
  // NewDiscoveryCredentials takes text, so the sealed ticket is base64url-encoded as a session
  // response would carry it.
  auto creds =
      NewDiscoveryCredentials(base64url::Encode(*discoveryticket::Seal(kEdgeKey, claims)), token);
  EXPECT_TRUE(creds.ok());
  return *creds;
}

// The edge's side of one exchange, written from the datagram layouts.
struct Edge {
  discoveryticket::Claims ticket;
  Bytes ticket_bytes;
  Bytes plaintext;

  // Authenticates a request datagram and opens its plaintext.
  bool Receive(const Bytes& datagram) {
    // The request layout as the edge reads it: the 109-byte ticket, then a 12-byte nonce at 109,
    // then the sealed plaintext from 121 to the end.
    ticket_bytes.assign(datagram.begin(), datagram.begin() + 109);
    auto opened = discoveryticket::Open(ticket_bytes, kNow, Duration::Seconds(30), kEdgeKey);
    if (!opened.ok()) {
      return false;
    }
    ticket = *opened;
    // The ticket bytes are the associated data, so a plaintext sealed against one ticket does not
    // open if it is paired with another.
    auto pt = crypto::AesGcmOpen(ticket.DiscoveryKey, std::span(datagram).subspan(109, 12),
                                 std::span(datagram).subspan(121), ticket_bytes);
    if (!pt.ok()) {
      return false;
    }
    plaintext = *pt;
    return true;
  }

  // The response plaintext: version, time, request identifier, endpoint block, attestation,
  // padding; then sealed under the discovery key with the ticket as associated data.
  Bytes Answer(const std::string& addr, uint16_t port, size_t padding, uint8_t version = 2) const {
    netip::AddrPort observed(*netip::ParseAddr(addr), port);
    endpointattestation::Claims ac;
    ac.DiscoveryID = ticket.DiscoveryID;
    // The edge attests only usable endpoints; the block below may carry anything.
    ac.Endpoint = port != 0 && !observed.addr().IsUnspecified()
                      ? observed
                      : netip::AddrPort(*netip::ParseAddr("203.0.113.5"), 41641);
    ac.IssuedAt = kNow;
    ac.ExpiresAt = kNow.Add(Duration::Seconds(120));
    Bytes attestation = *endpointattestation::Seal(kEdgeKey, ac);
    Bytes p = {version};
    // The fixed part is 140 bytes: version 1, time 8, request identifier 16, family 1, port 2,
    // address 16, attestation 96 (1+8+16+1+2+16 = 44, and 44+96 = 140). Padding bytes of 0xAA
    // follow.
    p.resize(140 + padding, 0xAA);
    binary::PutUint64BE(std::span(p).subspan(1), static_cast<uint64_t>(kNow.Unix()));
    // The request identifier is copied from offsets 9 to 24 of the request plaintext into the same
    // offsets, which is what ties the answer to its request.
    std::copy(plaintext.begin() + 9, plaintext.begin() + 25, p.begin() + 9);
    const netip::Addr& ip = observed.addr();
    p[25] = ip.Is4() ? 4 : 6;
    p[26] = static_cast<uint8_t>(port >> 8);
    p[27] = static_cast<uint8_t>(port);
    // The whole 16-byte address field is zeroed, so an IPv4 address fills only its first four
    // bytes and the rest stay zero.
    std::fill(p.begin() + 28, p.begin() + 44, 0);
    if (ip.Is4()) {
      auto b = ip.As4();
      std::copy(b.begin(), b.end(), p.begin() + 28);
    } else {
      std::copy(ip.As16().begin(), ip.As16().end(), p.begin() + 28);
    }
    std::copy(attestation.begin(), attestation.end(), p.begin() + 44);
    // The refusal cases bound the sealed size: 297 bytes is one above the largest with padding
    // 129, so the smallest is 297 - 129 = 168, and 167 is just below it.
    return *crypto::AesGcmSealRandomNonce(ticket.DiscoveryKey, p, ticket_bytes);
  }
};

TEST(DiscoveryTest, RequestLayout) {
  DiscoveryCredentials creds = CredentialsFor(kToken);
  // Paddings 0 and 128 are the two ends of the allowed range, and 1 is the smallest non-empty
  // padding.
  for (size_t padding : {0u, 1u, 128u}) {
    auto datagram = BuildDiscoveryRequest(creds, kNow, kID, padding);
    ASSERT_TRUE(datagram.ok());
    EXPECT_EQ(datagram->size(), kMinRequestSize + padding);
    EXPECT_EQ(Bytes(datagram->begin(), datagram->begin() + 109), creds.Ticket);
    Edge edge;
    ASSERT_TRUE(edge.Receive(*datagram));
    EXPECT_EQ(edge.ticket.DiscoveryKey, creds.Material.DiscoveryKey);
    // The request plaintext is 25 bytes before padding: the version 1, the 8-byte big-endian time
    // and the 16-byte identifier.
    ASSERT_EQ(edge.plaintext.size(), 25 + padding);
    EXPECT_EQ(edge.plaintext[0], 1);
    EXPECT_EQ(binary::Uint64BE(std::span(edge.plaintext).subspan(1)),
              static_cast<uint64_t>(kNow.Unix()));
    EXPECT_EQ(Bytes(edge.plaintext.begin() + 9, edge.plaintext.begin() + 25),
              Bytes(kID.begin(), kID.end()));
  }
  EXPECT_EQ(BuildDiscoveryRequest(creds, kNow, kID, 128)->size(), kMaxRequestSize);
  // Two builds from identical inputs differ even with no padding, so each build carries fresh
  // randomness.
  EXPECT_NE(*BuildDiscoveryRequest(creds, kNow, kID, 0),
            *BuildDiscoveryRequest(creds, kNow, kID, 0));
  EXPECT_FALSE(BuildDiscoveryRequest(creds, kNow, kID, 129).ok());
  // A time before the Unix epoch is refused.
  EXPECT_FALSE(BuildDiscoveryRequest(creds, Time::FromUnix(-1), kID, 0).ok());
}

TEST(DiscoveryTest, ResponseGivesTheObservedEndpointAndAnAttestationForTheSession) {
  DiscoveryCredentials creds = CredentialsFor(kToken);
  struct Case {
    std::string addr;
    uint16_t port;
    size_t padding;
  } cases[] = {{"203.0.113.5", 41641, 0}, {"2001:db8::5", 7, 128}};
  for (const auto& c : cases) {
    Edge edge;
    ASSERT_TRUE(edge.Receive(*BuildDiscoveryRequest(creds, kNow, kID, 3)));
    Bytes answer = edge.Answer(c.addr, c.port, c.padding);
    EXPECT_EQ(answer.size(), kMinResponseSize + c.padding);
    auto response = OpenDiscoveryResponse(creds, answer, kID);
    ASSERT_TRUE(response.ok()) << c.addr;
    EXPECT_EQ(response->EdgeTime, kNow);
    EXPECT_EQ(response->Observed, netip::AddrPort(*netip::ParseAddr(c.addr), c.port));
    // The server opens the attestation and ties it to the same session.
    auto attested = endpointattestation::Open(response->Attestation, kNow, Duration(), kEdgeKey);
    ASSERT_TRUE(attested.ok());
    EXPECT_EQ(attested->Endpoint, response->Observed);
    EXPECT_TRUE(endpointattestation::MatchesDiscoveryID(
        *attested, discoverymaterial::Derive(kToken).DiscoveryID));
  }
}

TEST(DiscoveryTest, ResponseRefusals) {
  DiscoveryCredentials creds = CredentialsFor(kToken);
  DiscoveryCredentials other_session = CredentialsFor("another-token");
  Edge edge;
  ASSERT_TRUE(edge.Receive(*BuildDiscoveryRequest(creds, kNow, kID, 0)));
  Bytes good = edge.Answer("203.0.113.5", 41641, 16);
  Bytes tampered = good;
  // Flipping a single bit of the sealed datagram must make it fail to open.
  tampered[40] ^= 1;
  RequestID other_id = kID;
  // This identifier differs from kID only in its last byte.
  other_id[15] ^= 1;
  struct Case {
    std::string name;
    Bytes datagram;
    const DiscoveryCredentials* creds;
    RequestID id;
  } cases[] = {
      {"answer to another request", good, &creds, other_id},
      {"other session", good, &other_session, kID},
      {"tampered", tampered, &creds, kID},
      {"request version", edge.Answer("203.0.113.5", 41641, 16, 1), &creds, kID},
      {"port 0", edge.Answer("203.0.113.5", 0, 16), &creds, kID},
      {"unspecified address", edge.Answer("0.0.0.0", 9, 16), &creds, kID},
      {"167 bytes", Bytes(good.begin(), good.begin() + 167), &creds, kID},
      {"297 bytes", edge.Answer("203.0.113.5", 41641, 129), &creds, kID},
  };
  for (const auto& c : cases) {
    auto r = OpenDiscoveryResponse(*c.creds, c.datagram, c.id);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), ErrInvalidDiscoveryResponse) << c.name;
  }
}

TEST(DiscoveryTest, CredentialsNeedTheTicketText) {
  std::string text = base64url::Encode(CredentialsFor(kToken).Ticket);
  EXPECT_TRUE(NewDiscoveryCredentials(" " + text + "\n", kToken).ok());
  // These are a missing first character, a trailing "=", four extra characters and empty text.
  // Each must give the ticket package's error rather than a discovery error.
  for (const std::string& bad : {text.substr(1), text + "=", text + "AAAA", std::string()}) {
    auto r = NewDiscoveryCredentials(bad, kToken);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), discoveryticket::ErrInvalidDiscoveryTicket);
  }
}

}  // namespace
}  // namespace corvanlink::client
