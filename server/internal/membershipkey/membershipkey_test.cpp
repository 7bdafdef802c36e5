/*
 * Tests LoadOrCreate against real temporary files: creation then reload of the same key, rejection
 * of a public half that is not the seed's, fingerprints, and how errors are wrapped. Two tests use
 * FileSystem subclasses that fail or interfere at a single call. One makes creation fail for want
 * of space, and the other makes creation lose a race to another writer.
 */
#include "server/internal/membershipkey/membershipkey.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/base64url.h"
#include "platform/testing/temp_dir.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::membershipkey {
namespace {

// Copies the key's raw bytes into a vector so two keys can be compared with EXPECT_EQ.
std::vector<uint8_t> Raw(const crypto::Ed25519PrivateKey& k) {
  return {k.Raw().begin(), k.Raw().end()};
}

class MembershipKeyTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(MembershipKeyTest, CreatedOnceThenLoaded) {
  std::string path = tmp_.Path("membership-ticket.key");
  secretfile::KeyOrigin origin{};
  auto first = LoadOrCreate(path, files::Default(), &origin);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(origin, secretfile::KeyOrigin::kCreated);
  // 64 bytes make 512 bits, which take 86 unpadded base64url characters; the line feed that
  // WriteNewBase64URL appends gives 87.
  EXPECT_EQ(std::filesystem::file_size(path), 87u);
  EXPECT_EQ(testing::TempDir::Perm(path), 0600u);
  auto second = LoadOrCreate(path, files::Default(), &origin);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(origin, secretfile::KeyOrigin::kLoaded);
  // Signing with the loaded key and verifying under the created key's public half shows that both
  // halves survived the round trip.
  EXPECT_EQ(Raw(*second), Raw(*first));
  auto sig = second->Sign(crypto::AsBytes("m"));
  EXPECT_TRUE(crypto::Ed25519Verify(first->PublicKey(), crypto::AsBytes("m"), sig));
  EXPECT_EQ(Fingerprint(*second), Fingerprint(*first));
}

// A public half that is not the seed's would publish a ticket key that verifies nothing.
TEST_F(MembershipKeyTest, PublicHalfMustBeTheSeeds) {
  auto seeded = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 9));
  // Flips one bit in the first, a middle and the last byte of the public half. Each failed load
  // must leave the file exactly as written.
  for (size_t at : {32u, 47u, 63u}) {
    std::vector<uint8_t> raw = Raw(seeded);
    raw[at] ^= 0x01;
    std::string path = tmp_.Write("key" + std::to_string(at), base64url::Encode(raw) + "\n");
    auto key = LoadOrCreate(path);
    ASSERT_FALSE(key.ok()) << at;
    EXPECT_TRUE(errors::Is(key.error(), ErrInvalidMembershipSigningKey));
    EXPECT_EQ(key.error().message(),
              "invalid membership ticket signing key: the public key does not match the seed");
    EXPECT_EQ(testing::TempDir::Read(path), base64url::Encode(raw) + "\n");  // left alone
  }
  std::string good = tmp_.Write("good", base64url::Encode(Raw(seeded)) + "\n");
  auto key = LoadOrCreate(good);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(Raw(*key), Raw(seeded));
}

// The fingerprint is of the public half: it shows which key signs without showing the seed.
TEST_F(MembershipKeyTest, FingerprintTellsKeysApart) {
  auto a = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 1));
  auto b = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 2));
  // Two hex characters for each of the 8 digest bytes.
  EXPECT_EQ(Fingerprint(a).size(), 16u);
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
  auto pub = a.PublicKey();
  EXPECT_EQ(Fingerprint(a),
            secretfile::Fingerprint("corvanlink membership ticket key fingerprint v1", pub));
}

TEST_F(MembershipKeyTest, Failures) {
  // 32 bytes encode to 43 characters, too short for a 64-byte key. The read fails as an invalid
  // secret file, wrapped under the membership key error.
  std::string edge_sized = tmp_.Write("edge", base64url::Encode(std::vector<uint8_t>(32, 1)));
  // Mode 0660 gives the group write access, which the permission check refuses.
  std::string broad =
      tmp_.Write("broad", base64url::Encode(std::vector<uint8_t>(64, 1)) + "\n", 0660);
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {edge_sized, "invalid membership ticket signing key: invalid secret file"},
      {broad, "invalid membership ticket signing key: secret file permissions are too broad"},
      {"  ", "invalid membership ticket signing key"},
  };
  for (const auto& c : cases) {
    auto r = LoadOrCreate(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidMembershipSigningKey));
    EXPECT_EQ(r.error().message(), c.text);
  }
  // Creation fails at CreateTemp after the load found no file. That ENOSPC error comes back
  // unwrapped, keeping its errno.
  struct FullDisk : files::FileSystem {
    Result<files::File> CreateTemp(const std::string& dir, std::string_view) override {
      return SysError("open", dir, ENOSPC);
    }
  } full;
  auto r = LoadOrCreate(tmp_.Path("membership-ticket.key"), full);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::IsErrno(r.error(), ENOSPC)) << r.error().message();
  EXPECT_FALSE(errors::Is(r.error(), ErrInvalidMembershipSigningKey));
}

TEST_F(MembershipKeyTest, LosingTheCreationRaceLoadsTheWinner) {
  // Static, so the local struct's override can reach it without a capture.
  static const auto winner = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 4));
  struct RacingFS : files::FileSystem {
    // Writes the winner's file at the target just before the real link. The link then fails with
    // EEXIST, and LoadOrCreateKey loads again, getting the winner's key. The inner write uses the
    // default file system, so it does not re-enter this override.
    Status Link(const std::string& from, const std::string& to) override {
      EXPECT_TRUE(secretfile::WriteNewBase64URL(to, winner.Raw()).ok());
      return FileSystem::Link(from, to);
    }
  } racing;
  auto key = LoadOrCreate(tmp_.Path("membership-ticket.key"), racing);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(Raw(*key), Raw(winner));
}

}  // namespace
}  // namespace corvanlink::membershipkey
