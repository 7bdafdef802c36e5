/*
 * Exercises StateDir against real files in a temporary directory. The key is created once and
 * never overwritten, and session and attestation survive a save and a load. Damaged files and
 * files with loose permissions are refused with an error naming the fault.
 */
#include "client/cmd/corvanlink-device/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/temp_dir.h"

namespace corvanlink::device {
namespace {

using testing::TempDir;

TEST(StateDirTest, KeyIsMadeOnceAndReadBack) {
  TempDir dir;
  // A directory that does not exist yet, so CreateKey must create it, with mode 0700.
  StateDir state(dir.Path("state"));
  // Before any key exists, LoadKey reports ErrNoKey rather than a file error.
  EXPECT_TRUE(errors::Is(state.LoadKey().error(), ErrNoKey));
  auto made = state.CreateKey();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(TempDir::Perm(dir.Path("state")), 0700u);
  EXPECT_EQ(TempDir::Perm(state.KeyPath()), 0600u);
  // Base64url of the 32-byte seed and a line feed.
  EXPECT_EQ(TempDir::Read(state.KeyPath()).size(), 44u);
  auto loaded = state.LoadKey();
  ASSERT_TRUE(loaded.ok());
  // Matching public keys show that the stored seed yields the same key.
  EXPECT_EQ(loaded->PublicKey(), made->PublicKey());

  std::string before = TempDir::Read(state.KeyPath());
  auto again = state.CreateKey();
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(errors::Is(again.error(), ErrKeyExists));
  // The second attempt must leave the first key's bytes untouched.
  EXPECT_EQ(TempDir::Read(state.KeyPath()), before);
  // The refused write leaves no temporary file behind.
  EXPECT_EQ(TempDir::Names(dir.Path("state")), std::vector<std::string>{"device.key"});
}

TEST(StateDirTest, SessionAndAttestationRoundTrip) {
  TempDir dir;
  StateDir state(dir.path());
  // An empty directory loads as nothing, not as an error.
  EXPECT_FALSE(state.LoadSession()->has_value());
  EXPECT_FALSE(state.LoadAttestation()->has_value());

  // The quarter-second fraction checks that the expiry keeps its sub-second precision through the
  // file.
  SessionState s{.AccessToken = "tok-1",
                 .ExpiresAt = Time::Date(2026, 3, 1, 12, 0, 5, 250000000),
                 .DiscoveryTicket = "ticket-text"};
  ASSERT_TRUE(state.SaveSession(s).ok());
  s.AccessToken = "tok-2";  // replaced, not appended
  ASSERT_TRUE(state.SaveSession(s).ok());
  auto session = state.LoadSession();
  ASSERT_TRUE(session.ok() && session->has_value());
  EXPECT_EQ((*session)->AccessToken, "tok-2");
  EXPECT_EQ((*session)->ExpiresAt, s.ExpiresAt);
  EXPECT_EQ((*session)->DiscoveryTicket, "ticket-text");
  EXPECT_EQ(TempDir::Perm(state.SessionPath()), 0600u);

  AttestationState a{.Observed = "198.51.100.2:40000",
                     .Attestation = "att",
                     .ExpiresAt = Time::Date(2026, 3, 1, 12, 2, 5, 0),
                     .DiscoveryID = "did"};
  ASSERT_TRUE(state.SaveAttestation(a).ok());
  auto kept = state.LoadAttestation();
  ASSERT_TRUE(kept.ok() && kept->has_value());
  EXPECT_EQ((*kept)->Observed, a.Observed);
  EXPECT_EQ((*kept)->Attestation, a.Attestation);
  EXPECT_EQ((*kept)->ExpiresAt, a.ExpiresAt);
  EXPECT_EQ((*kept)->DiscoveryID, a.DiscoveryID);
  EXPECT_EQ(TempDir::Perm(state.AttestationPath()), 0600u);
  // Only the two record files remain, so the replacing writes leave no temporary files.
  EXPECT_EQ(TempDir::Names(dir.path()),
            (std::vector<std::string>{"attestation.json", "session.json"}));
}

TEST(StateDirTest, RefusesFilesItCannotTrust) {
  TempDir dir;
  StateDir state(dir.path());
  struct Case {
    std::string name, content;
    uint32_t perm;
    std::string want;
  } cases[] = {
      {"session.json", R"({"accessToken":"t","expiresAt":"2026-03-01T12:00:00Z"})", 0644,
       "permissions 0644 let others in"},
      {"session.json", "not json", 0600, "not a JSON object"},
      {"session.json", R"({"accessToken":"t","expiresAt":"soon"})", 0600, "expiresAt"},
      {"session.json", R"({"expiresAt":"2026-03-01T12:00:00Z"})", 0600, "no access token"},
      {"device.key", "short\n", 0600, "not a base64url Ed25519 seed"},
  };
  // Loads the file the case wrote and returns its error text, or an empty string if the load
  // succeeded.
  auto failure = [&](const std::string& name) -> std::string {
    if (name == "device.key") {
      auto key = state.LoadKey();
      return key.ok() ? "" : key.error().message();
    }
    auto session = state.LoadSession();
    return session.ok() ? "" : session.error().message();
  };
  for (const auto& c : cases) {
    // Each case rewrites the same file with its own content and mode, replacing the one before.
    dir.Write(c.name, c.content, c.perm);
    std::string got = failure(c.name);
    // Only a fragment of the message is required, so the wording around it may change.
    EXPECT_NE(got.find(c.want), std::string::npos) << c.want << " / " << got;
  }
}

}  // namespace
}  // namespace corvanlink::device
