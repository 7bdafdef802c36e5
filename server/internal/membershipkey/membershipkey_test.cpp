#include "server/internal/membershipkey/membershipkey.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/base64url.h"
#include "platform/testing/temp_dir.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::membershipkey {
namespace {

std::vector<uint8_t> Raw(const crypto::Ed25519PrivateKey& k) {
  return {k.Raw().begin(), k.Raw().end()};
}

class MembershipKeyTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(MembershipKeyTest, CreatedOnceThenLoaded) {
  std::string path = tmp_.Path("membership-ticket.key");
  auto first = LoadOrCreate(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(std::filesystem::file_size(path), 87u);
  EXPECT_EQ(testing::TempDir::Perm(path), 0600u);
  auto second = LoadOrCreate(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(Raw(*second), Raw(*first));
  auto sig = second->Sign(crypto::AsBytes("m"));
  EXPECT_TRUE(crypto::Ed25519Verify(first->PublicKey(), crypto::AsBytes("m"), sig));
}

TEST_F(MembershipKeyTest, PublicHalfIsTakenFromTheFile) {
  auto seeded = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 9));
  std::vector<uint8_t> raw = Raw(seeded);
  raw[40] ^= 0xFF;  // not the public key of this seed; only the length is checked
  std::string path = tmp_.Write("key", base64url::Encode(raw) + "\n");
  auto key = LoadOrCreate(path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(Raw(*key), raw);
}

TEST_F(MembershipKeyTest, Failures) {
  std::string edge_sized = tmp_.Write("edge", base64url::Encode(std::vector<uint8_t>(32, 1)));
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
  static const auto winner = crypto::Ed25519PrivateKey::FromSeed(std::vector<uint8_t>(32, 4));
  struct RacingFS : files::FileSystem {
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
