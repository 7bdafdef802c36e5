/*
 * Tests the ticket code against the first known-answer record in the vector file. Signing must
 * reproduce the stored ticket text exactly, and the decoded bytes must sit at the expected offsets
 * and verify under the public half of the key. Sign must refuse each malformed input with
 * ErrInvalidMembershipTicket. Verify must read the fields back, and it must refuse any altered
 * byte, wrong key or wrong length. Each test starts from the fixture's Inputs and changes one
 * thing.
 */
#include "protocol/ticket/ticket.h"

#include <gtest/gtest.h>

#include "platform/base64url.h"
#include "platform/binary.h"
#include "platform/crypto.h"
#include "platform/testing/vectors.h"

namespace corvanlink::ticket {
namespace {

using Bytes = std::vector<uint8_t>;

// One ticket's inputs, as texts, so that cases can change one of them.
struct Inputs {
  Bytes key;
  std::string network, device, device_key, ip, revision;
  Time issued, expires;

  Result<std::string> Sign() const {
    return ticket::Sign(key, network, device, device_key, ip, revision, issued, expires);
  }
};

class TicketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the first record is used; its texts and Unix-second times become the Inputs that every
    // test copies.
    auto r = testing::ReadVectors(CORVANLINK_TESTDATA_DIR "/vectors.txt").at(0);
    vector_ = r;
    in_ = Inputs{
        .key = testing::Unhex(r["private_key_hex"]),
        .network = r["network_id"],
        .device = r["device_id"],
        .device_key = r["device_public_key"],
        .ip = r["virtual_ip"],
        .revision = r["policy_revision"],
        .issued = Time::FromUnix(std::stoll(r["issued_at_unix"])),
        .expires = Time::FromUnix(std::stoll(r["expires_at_unix"])),
    };
    // The private key holds the seed and then the public key, so bytes 32 to 63 are the public key
    // that Verify needs.
    public_key_ = Bytes(in_.key.begin() + 32, in_.key.end());
  }

  testing::VectorRecord vector_;
  Inputs in_;
  Bytes public_key_;
};

TEST_F(TicketTest, KnownAnswer) {
  auto text = in_.Sign();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, vector_["ticket"]);
  // Fractions of seconds are dropped, and equal inputs give the same text.
  Inputs later = in_;
  // Adding 999 ms must leave the text unchanged, because issue times are stored as whole seconds
  // and signing gives the same output for equal bytes.
  later.issued = in_.issued.Add(Duration::Milliseconds(999));
  EXPECT_EQ(*later.Sign(), *text);
}

TEST_F(TicketTest, Layout) {
  auto text = in_.Sign();
  ASSERT_TRUE(text.ok());
  ASSERT_EQ(text->size(), kTicketTextSize);
  auto raw = base64url::Decode(*text);
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->size(), kTicketSize);
  std::span<const uint8_t> b(*raw);
  auto field = [&](size_t offset, size_t n) {
    return Bytes(b.begin() + offset, b.begin() + offset + n);
  };
  // Offsets are written as literals, because the layout constants are private to ticket.cpp; any
  // layout change there fails this test.
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(field(1, 32), *base64url::Decode(in_.network));
  EXPECT_EQ(field(33, 32), *base64url::Decode(in_.device));
  EXPECT_EQ(field(65, 32), *base64url::Decode(in_.device_key));
  EXPECT_EQ(field(97, 4), (Bytes{10, 253, 0, 7}));
  EXPECT_EQ(field(101, 32), *base64url::Decode(in_.revision));
  EXPECT_EQ(binary::Uint64BE(b.subspan(133)), static_cast<uint64_t>(in_.issued.Unix()));
  EXPECT_EQ(binary::Uint64BE(b.subspan(141)), static_cast<uint64_t>(in_.expires.Unix()));
  // Rebuilds the signing message independently: the label, a zero byte and the 149 payload bytes,
  // 181 bytes in all.
  std::string message = "corvanlink-membership-ticket-v1";
  message += '\0';
  message.append(b.begin(), b.begin() + 149);
  EXPECT_EQ(message.size(), 181u);
  EXPECT_TRUE(crypto::Ed25519Verify(public_key_, crypto::AsBytes(message), b.subspan(149)));
}

TEST_F(TicketTest, SignRefusesBadInputs) {
  // Each case mutates its own copy of the inputs, and ok says whether Sign should still succeed.
  // The two passing cases show that surrounding blanks are trimmed and that a one-second validity
  // is enough.
  struct Case {
    std::string name;
    void (*mutate)(Inputs&);
    bool ok;
  } cases[] = {
      {"surrounding blanks",
       [](Inputs& i) { i.network = " " + i.network + "\n", i.ip = " 10.253.0.7 "; }, true},
      {"expires one second later",
       [](Inputs& i) { i.expires = i.issued.Add(Duration::Seconds(1)); }, true},
      {"seed-only key", [](Inputs& i) { i.key.resize(32); }, false},
      {"65-byte key", [](Inputs& i) { i.key.push_back(0); }, false},
      {"padded identifier", [](Inputs& i) { i.device = i.device + "="; }, false},
      {"plus of the standard alphabet", [](Inputs& i) { i.device_key[0] = '+'; }, false},
      {"slash of the standard alphabet", [](Inputs& i) { i.revision[5] = '/'; }, false},
      {"31 bytes", [](Inputs& i) { i.network = base64url::Encode(Bytes(31, 1)); }, false},
      {"33 bytes", [](Inputs& i) { i.device = base64url::Encode(Bytes(33, 1)); }, false},
      {"empty revision", [](Inputs& i) { i.revision = ""; }, false},
      {"unspecified address", [](Inputs& i) { i.ip = "0.0.0.0"; }, false},
      {"IPv4-mapped IPv6", [](Inputs& i) { i.ip = "::ffff:10.253.0.7"; }, false},
      {"IPv6", [](Inputs& i) { i.ip = "2001:db8::1"; }, false},
      {"empty address", [](Inputs& i) { i.ip = ""; }, false},
      {"not an address", [](Inputs& i) { i.ip = "10.253.0.256"; }, false},
      {"zero issue time", [](Inputs& i) { i.issued = Time(); }, false},
      {"zero expiry", [](Inputs& i) { i.expires = Time(); }, false},
      {"expiry equal to issue", [](Inputs& i) { i.expires = i.issued; }, false},
      {"expiry before issue", [](Inputs& i) { i.expires = i.issued.Add(Duration::Seconds(-1)); },
       false},
      {"issued before 1970", [](Inputs& i) { i.issued = Time::FromUnix(-1); }, false},
  };
  for (const auto& c : cases) {
    Inputs in = in_;
    c.mutate(in);
    auto r = in.Sign();
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (!r.ok()) {
      // Every refusal must be the single ticket error, whatever caused it.
      EXPECT_EQ(r.error(), ErrInvalidMembershipTicket) << c.name;
    }
  }
}

TEST_F(TicketTest, VerifyReadsTheFields) {
  auto claims = Verify(vector_["ticket"], public_key_);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->NetworkID, in_.network);
  EXPECT_EQ(claims->DeviceID, in_.device);
  EXPECT_EQ(claims->DevicePublicKey, in_.device_key);
  EXPECT_EQ(claims->VirtualIP.String(), "10.253.0.7");
  EXPECT_EQ(claims->PolicyRevision, in_.revision);
  EXPECT_EQ(claims->IssuedAt, in_.issued);
  EXPECT_EQ(claims->ExpiresAt, in_.expires);
}

TEST_F(TicketTest, VerifyRefusesAnythingAltered) {
  const std::string text = vector_["ticket"];
  Bytes raw = *base64url::Decode(text);
  // Flips the lowest bit of one decoded byte and re-encodes it. The result has the right length,
  // so only the signature check can catch it, except at offset 0, where the version check fires
  // first.
  auto flipped = [&](size_t offset) {
    Bytes b = raw;
    b[offset] ^= 1;
    return base64url::Encode(b);
  };
  // A valid key that did not sign the vector ticket.
  auto other = crypto::Ed25519PrivateKey::FromSeed(Bytes(32, 8)).PublicKey();
  // Offset 98 lies in the address, 148 is the last expiry byte and 200 lies in the signature.
  // Texts of 283 and 285 characters fail the length check before decoding.
  struct Case {
    std::string name, ticket;
    Bytes key;
  } cases[] = {
      {"version byte", flipped(0), public_key_},
      {"address", flipped(98), public_key_},
      {"expiry", flipped(148), public_key_},
      {"signature", flipped(200), public_key_},
      {"other key", text, Bytes(other.begin(), other.end())},
      {"31-byte key", text, Bytes(public_key_.begin(), public_key_.end() - 1)},
      {"truncated", text.substr(0, 283), public_key_},
      {"padded", text + "=", public_key_},
      {"empty", "", public_key_},
  };
  for (const auto& c : cases) {
    auto r = Verify(c.ticket, c.key);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), ErrInvalidMembershipTicket) << c.name;
  }
}

}  // namespace
}  // namespace corvanlink::ticket
