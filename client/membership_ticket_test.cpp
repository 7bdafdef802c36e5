/*
 * Runs VerifyMembershipTicket on the first shared ticket vector. Varying time, skew, key and
 * ticket text probes each edge of the validity window and each refusal.
 */
#include "client/membership_ticket.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/testing/vectors.h"

namespace corvanlink::client {
namespace {

TEST(MembershipTicketTest, SignatureAndValidityPeriod) {
  auto r =
      testing::ReadVectors(CORVANLINK_PROTOCOL_TESTDATA_DIR "/ticket/testdata/vectors.txt").at(0);
  auto raw_key = testing::Unhex(r["private_key_hex"]);
  // The published key is the private key's bytes from offset 32 onward.
  std::string published = base64url::Encode(std::span(raw_key).subspan(32));
  const Time issued = Time::FromUnix(std::stoll(r["issued_at_unix"]));
  const Time expires = Time::FromUnix(std::stoll(r["expires_at_unix"]));
  const Duration ns = Duration::Nanoseconds(1);
  const Duration s = Duration::Seconds(1);
  // A null expected error marks a case that must succeed.
  const Error* const kOK = nullptr;
  struct Case {
    std::string name, ticket, key;
    Time now;
    Duration skew;
    const Error* want;
  } cases[] = {
      {"at issue", r["ticket"], published, issued, Duration(), kOK},
      {"key with blanks", r["ticket"], " " + published + "\n", issued, Duration(), kOK},
      {"before issue", r["ticket"], published, issued.Add(-ns), Duration(),
       &ErrMembershipTicketNotYetValid},
      {"before issue within skew", r["ticket"], published, issued.Add(-s), s, kOK},
      {"just before expiry", r["ticket"], published, expires.Add(-ns), Duration(), kOK},
      {"at expiry", r["ticket"], published, expires, Duration(), &ErrMembershipTicketExpired},
      {"after expiry within skew", r["ticket"], published, expires.Add(s - ns), s, kOK},
      {"other key", r["ticket"], base64url::Encode(std::vector<uint8_t>(32, 1)), issued, Duration(),
       &ticket::ErrInvalidMembershipTicket},
      {"key not base64url", r["ticket"], published.substr(1) + "=", issued, Duration(),
       &ticket::ErrInvalidMembershipTicket},
      {"truncated ticket", r["ticket"].substr(0, 280), published, issued, Duration(),
       &ticket::ErrInvalidMembershipTicket},
  };
  for (const auto& c : cases) {
    auto claims = VerifyMembershipTicket(c.ticket, c.key, c.now, c.skew);
    if (c.want == kOK) {
      ASSERT_TRUE(claims.ok()) << c.name << ": " << claims.error().message();
      EXPECT_EQ(claims->VirtualIP.String(), r["virtual_ip"]);
      EXPECT_EQ(claims->DeviceID, r["device_id"]);
    } else {
      ASSERT_FALSE(claims.ok()) << c.name;
      EXPECT_EQ(claims.error(), *c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvanlink::client
