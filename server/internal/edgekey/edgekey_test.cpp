/*
 * Tests the edge key against real files in a temporary directory: creation then loading, which bad
 * files are refused and with which errors, losing a creation race, and fingerprints. Two tests
 * override one FileSystem call, either to inject a competing writer or to fail temporary file
 * creation with a full disk.
 */
#include "server/internal/edgekey/edgekey.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/base64url.h"
#include "platform/testing/temp_dir.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::edgekey {
namespace {

// A key written by the tests themselves, so a result equal to it shows which file was loaded.
const Key kOther = [] {
  Key k{};
  k.fill(0x3C);
  return k;
}();

class EdgeKeyTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(EdgeKeyTest, CreatedOnceThenLoaded) {
  std::string path = tmp_.Path("state/edge-ticket.key");
  secretfile::KeyOrigin origin{};
  auto first = LoadOrCreate(path, files::Default(), &origin);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(origin, secretfile::KeyOrigin::kCreated);
  ASSERT_TRUE(LoadOrCreate(path, files::Default(), &origin).ok());
  EXPECT_EQ(origin, secretfile::KeyOrigin::kLoaded);
  // 32 bytes in unpadded base64url take 43 characters; the trailing newline makes 44.
  EXPECT_EQ(std::filesystem::file_size(path), 44u);
  EXPECT_EQ(testing::TempDir::Perm(path), 0600u);
  EXPECT_EQ(testing::TempDir::Read(path), base64url::Encode(*first) + "\n");
  // Blanks around the path are trimmed, so this loads the same file.
  auto second = LoadOrCreate(" " + path + " ");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(*Load(path), *first);

  // Create never overwrites: the existing file makes it fail with EEXIST, and the stored key is
  // unchanged.
  auto again = Create(path);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::IsErrno(again.error(), EEXIST));
  EXPECT_EQ(*Load(path), *first);
}

TEST_F(EdgeKeyTest, LoadFailures) {
  const std::string text = base64url::Encode(kOther);
  struct Case {
    std::string name, content;
    uint32_t perm;
    // The secretfile error that the key error must wrap, as its text after the colon.
    const Error* inner;
  } cases[] = {
      {"broad", text + "\n", 0644, &secretfile::ErrSecretFilePermissions},
      {"short", text.substr(1) + "\n", 0600, &secretfile::ErrInvalidSecretFile},
      {"signing key size", base64url::Encode(std::vector<uint8_t>(64, 1)), 0600,
       &secretfile::ErrInvalidSecretFile},
  };
  for (const auto& c : cases) {
    std::string path = tmp_.Write(c.name, c.content, c.perm);
    // LoadOrCreate must report the same error as Load, since only a missing file leads to
    // creation.
    for (auto r : {Load(path), LoadOrCreate(path)}) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), ErrInvalidEdgeTicketKey)) << c.name;
      EXPECT_EQ(r.error().message(), "invalid edge discovery ticket key: " + c.inner->message());
    }
    // A bad file is reported, never repaired or replaced.
    EXPECT_EQ(testing::TempDir::Read(path), c.content);
    EXPECT_EQ(testing::TempDir::Perm(path), c.perm);
  }
  // A missing file comes back as plain ENOENT, not wrapped as a key error, which is how
  // LoadOrCreate tells it apart.
  auto missing = Load(tmp_.Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));
  EXPECT_FALSE(errors::Is(missing.error(), ErrInvalidEdgeTicketKey));
  // Paths that are blank after trimming are refused before any file access.
  for (auto r : {Load(" "), Create(""), LoadOrCreate("\t")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidEdgeTicketKey));
  }
}

TEST_F(EdgeKeyTest, LosingTheCreationRaceLoadsTheWinner) {
  // Another process stores its key just before this one links its own file into place.
  struct RacingFS : files::FileSystem {
    // Writes kOther under the final name just before the real Link, so that Link finds the name
    // taken.
    Status Link(const std::string& from, const std::string& to) override {
      EXPECT_TRUE(secretfile::WriteNewBase64URL(to, kOther).ok());
      return FileSystem::Link(from, to);
    }
  } racing;
  std::string path = tmp_.Path("edge-ticket.key");
  auto key = LoadOrCreate(path, racing);
  ASSERT_TRUE(key.ok()) << key.error().message();
  // The loser returns the winner's key, and its own temporary file is gone, leaving only the key
  // file.
  EXPECT_EQ(*key, kOther);
  EXPECT_EQ(testing::TempDir::Names(tmp_.path()), std::vector<std::string>{"edge-ticket.key"});
}

TEST_F(EdgeKeyTest, CreationFailureIsReturnedAndOtherOpenErrorsAreKeyErrors) {
  struct FullDisk : files::FileSystem {
    Result<files::File> CreateTemp(const std::string& dir, std::string_view) override {
      return SysError("open", dir, ENOSPC);
    }
  } full;
  auto r = LoadOrCreate(tmp_.Path("edge-ticket.key"), full);
  ASSERT_FALSE(r.ok());
  // The creation error comes back unwrapped.
  EXPECT_TRUE(errors::IsErrno(r.error(), ENOSPC)) << r.error().message();
  EXPECT_FALSE(errors::Is(r.error(), ErrInvalidEdgeTicketKey));

  // Only a missing file is created; a path through a regular file is a key error.
  std::string blocker = tmp_.Write("file", "x");
  auto through = LoadOrCreate(blocker + "/edge-ticket.key");
  ASSERT_FALSE(through.ok());
  EXPECT_TRUE(errors::Is(through.error(), ErrInvalidEdgeTicketKey));
  EXPECT_EQ(through.error().message(), "invalid edge discovery ticket key: open " + blocker +
                                           "/edge-ticket.key: not a directory");
}

// Short, and different for keys that differ in any byte.
TEST_F(EdgeKeyTest, FingerprintTellsKeysApart) {
  Key base{};
  const std::string fp = Fingerprint(base);
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp, secretfile::Fingerprint("corvanlink edge ticket key fingerprint v1", base));
  for (size_t i = 0; i < kKeySize; ++i) {
    Key k = base;
    // Flipping the top bit of byte i must change the fingerprint, for each of the 32 positions.
    k[i] ^= 0x80;
    EXPECT_NE(Fingerprint(k), fp) << i;
  }
}

// The shared fingerprint format, pinned here rather than beside it: the secret file tests replace
// the global allocator, and g++ then warns about code it inlines.
TEST(FingerprintTest, EightBytesOfTheLabelledHashInHex) {
  const std::vector<uint8_t> ones(32, 1);
  // SHA-256("label" 0x00 ones) and SHA-256(0x00), first 8 bytes.
  EXPECT_EQ(secretfile::Fingerprint("label", ones), "215d3177b3c107cd");
  EXPECT_EQ(secretfile::Fingerprint("", {}), "6e0a4f2de41168ce");
  EXPECT_NE(secretfile::Fingerprint("label", ones), secretfile::Fingerprint("other", ones));
}

}  // namespace
}  // namespace corvanlink::edgekey
