/*
 * Tests for the peers-listing tags and handshake keys: each case fixes which inputs must change a
 * result and which must not, using one fixed key so results repeat between runs. The freshness
 * width is checked at its clamps, the ticket epoch at both edges of one epoch, the persisted and
 * content tags against each input in turn, and If-None-Match parsing against the header shapes it
 * refuses.
 */
#include "server/internal/httpapi/peers_revision.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/crypto.h"
#include "server/internal/control/network_policy.h"

namespace corvanlink::httpapi {
namespace {

const std::vector<uint8_t> kKey(64, 7);
const crypto::HmacSha256 kKeyed(kKey);

// A third of the TTL, clamped: 10 gives 3 and 12 gives 4, 89 gives 29, 90 and anything larger give
// 30, and 0, -5 and 45 all give 15.
TEST(PeersRevisionTest, FreshnessWidth) {
  struct Case {
    int64_t ttl;
    int64_t width;
  } cases[] = {{0, 15},
               {-5, 15},
               {45, 15},
               {10, 3},
               {5, 3},
               {11, 3},
               {12, 4},
               {89, 29},
               {90, 30},
               {600, 30},
               {int64_t{1} << 62, 30}};
  for (const auto& c : cases) {
    EXPECT_EQ(endpointFreshnessWidth(c.ttl), c.width) << c.ttl;
  }
}

TEST(PeersRevisionTest, TicketEpochChangesOncePerWidthAtTheNetworksPhase) {
  EXPECT_EQ(ticketEpochWidth(Duration::Seconds(600)), 300);
  EXPECT_EQ(ticketEpochWidth(Duration::Seconds(1)), 1);
  EXPECT_EQ(ticketEpochWidth(Duration()), 1);
  const int64_t width = 300;
  // Reduced modulo the width, as the epoch arithmetic uses it, so the phase lies in 0 to 299.
  const uint32_t phase = endpointFreshnessPhase(kKeyed, "net", "") % width;
  // The phase is the first four bytes of the keyed digest, big-endian.
  crypto::HmacSha256 mac(kKey);
  writeRevisionField(mac, "corvanlink-endpoint-freshness-phase-v1");
  writeRevisionField(mac, "net");
  writeRevisionField(mac, "");
  crypto::Digest d = mac.Final();
  EXPECT_EQ(endpointFreshnessPhase(kKeyed, "net", ""),
            (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3]);

  // The epoch starts where (t + phase) is a multiple of the width, the same for every device.
  const int64_t start = 1'800'000'000 - ((1'800'000'000 + phase) % width);
  // With phase p, start is the last second at or before 1,800,000,000 where start + p is a
  // multiple of 300.
  const int64_t e = ticketEpoch(kKeyed, "net", width, Time::FromUnix(start));
  // The last nanosecond of the epoch still belongs to it: epochs are half-open intervals of whole
  // seconds.
  EXPECT_EQ(ticketEpoch(kKeyed, "net", width, Time::FromUnix(start + width - 1, 999999999)), e);
  EXPECT_EQ(ticketEpoch(kKeyed, "net", width, Time::FromUnix(start + width)), e + 1);
  EXPECT_EQ(ticketEpoch(kKeyed, "net", width, Time::FromUnix(start - 1)), e - 1);
}

TEST(PeersRevisionTest, PersistedRevisionCoversEveryInput) {
  using marks = std::vector<std::string_view>;
  auto tag = [](std::string_view n, std::string_view d, uint64_t rev, int64_t epoch,
                const marks& stale = {}) {
    return persistedRevision(kKeyed, n, d, rev, epoch, stale);
  };
  const std::string base = tag("n", "d", 7, 100);
  // 43 characters is unpadded base64url of a 32-byte digest.
  EXPECT_EQ(base.size(), 43u);
  EXPECT_EQ(base, tag("n", "d", 7, 100));
  EXPECT_NE(base, tag("n2", "d", 7, 100));
  EXPECT_NE(base, tag("n", "d2", 7, 100));
  EXPECT_NE(base, tag("n", "d", 8, 100));
  EXPECT_NE(base, tag("n", "d", 7, 101));
  EXPECT_NE(base, tag("n", "d", 7, 100, {"x"}));
  EXPECT_EQ(tag("n", "d", 7, 100, {"x", "y"}), tag("n", "d", 7, 100, {"x", "y"}));
  // The tag keeps the boundaries between marks, so splitting or joining mark strings changes it.
  EXPECT_NE(tag("n", "d", 7, 100, {"x", "y"}), tag("n", "d", 7, 100, {"xy"}));
  EXPECT_NE(base, persistedRevision(crypto::HmacSha256(std::vector<uint8_t>(64, 8)), "n", "d", 7,
                                    100, {}));
  // Fields are separated: moving a character between fields changes the tag.
  EXPECT_NE(tag("ab", "c", 1, 1), tag("a", "bc", 1, 1));
}

TEST(PeersRevisionTest, HandshakeKeyIsSymmetricPerNetworkAndPolicy) {
  control::Network n;
  n.ID = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  auto handshake = [](std::string_view a, std::string_view b, const control::Network& net) {
    return pairwiseHandshakeKey(kKeyed, a, b, net.ID, control::NetworkPolicyRevision(net));
  };
  const std::string ab = handshake("alice", "bob", n);
  // The argument order must not matter, or the two devices of a pair would derive different keys.
  EXPECT_EQ(ab, handshake("bob", "alice", n));
  EXPECT_EQ(base64url::Decode(ab)->size(), 32u);
  control::Network other = n;
  other.ID = "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  EXPECT_NE(ab, handshake("alice", "bob", other));
  control::Network policy = n;
  // A policy field feeds NetworkPolicyRevision, so a policy change alone rotates every pair's key.
  policy.BroadcastMode = "all";
  EXPECT_NE(ab, handshake("alice", "bob", policy));
  EXPECT_NE(ab, handshake("alice", "carol", n));
}

TEST(PeersRevisionTest, ContentRevisionIgnoresTimesAndTickets) {
  networkResponse net{.id = "n", .name = "office", .ticketPublicKey = "k"};
  networkPeerResponse peer{.device = {.id = "d", .name = "laptop"},
                           .membership = {.networkId = "n", .deviceId = "d", .autoConnect = true},
                           .endpoints = {{"192.168.1.2:5000", "reported"}},
                           .handshakeKey = "h"};
  const std::string base = networkPeersRevision({peer}, net);
  networkPeerResponse later = peer;
  later.device.lastSeenAt = Time::FromUnix(99);
  later.membership.ticket = "ticket";
  EXPECT_EQ(networkPeersRevision({later}, net), base);
  networkPeerResponse renamed = peer;
  renamed.device.name = "desk";
  networkPeerResponse manual = peer;
  manual.membership.autoConnect = false;
  networkPeerResponse aged = peer;
  aged.endpoints.clear();
  // A rename, a switch to manual connection and the loss of every endpoint each change what a
  // device would see, so each must move the tag.
  for (const auto& changed : {renamed, manual, aged}) {
    EXPECT_NE(networkPeersRevision({changed}, net), base);
  }
  networkResponse ttl = net;
  ttl.endpointTtlSeconds = 99;
  // The network's endpoint TTL is not part of the content tag.
  EXPECT_EQ(networkPeersRevision({peer}, ttl), base);
  EXPECT_NE(networkPeersRevision({}, net), base);
}

TEST(PeersRevisionTest, EtagMatching) {
  struct Case {
    std::vector<std::string_view> header;
    bool match;
  } cases[] = {
      {{"\"abc\""}, true},           {{"abc"}, true},    {{"W/\"abc\""}, false},
      {{"\"abc\", \"x\""}, false},   {{"*"}, false},     {{}, false},
      {{"\"x\"", "\"abc\""}, false}, {{"\"abc"}, false}, {{"\"ab\""}, false},
  };
  // Only a lone first value matches, quoted or bare. Weak tags, wildcards, comma lists, later
  // header values and unbalanced quotes never match, so each of those requests gets a full answer.
  for (const auto& c : cases) {
    EXPECT_EQ(etagMatches(c.header, "abc"), c.match) << (c.header.empty() ? "" : c.header[0]);
  }
  EXPECT_EQ(quoteETag("abc"), "\"abc\"");
}

}  // namespace
}  // namespace corvanlink::httpapi
