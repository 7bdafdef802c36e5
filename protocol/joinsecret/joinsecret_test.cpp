/*
 * Tests ReadFile against real files in a temporary directory: trimming and size edges, paths that
 * are not regular files, and two FileSystem subclasses whose OpenRead changes the file between the
 * status check and the open. File-rule errors are matched by their message text, and a validation
 * error also by identity.
 */
#include "protocol/joinsecret/joinsecret.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "protocol/requestproof/requestproof.h"

namespace corvanlink::joinsecret {
namespace {

const std::string kSecret = "correct horse battery staple";
const std::string kNotRegular = "join-secret path must be a regular file, not a link or device";
const std::string kTooLarge = "join-secret file exceeds size limit";

class JoinSecretTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(JoinSecretTest, Content) {
  // The 28 secret bytes plus 4068 line feeds make exactly 4096, the largest file accepted;
  // trimming leaves the bare secret.
  std::string padded_4096 = kSecret + std::string(4096 - kSecret.size(), '\n');
  struct Case {
    std::string name, content;
    bool ok;
    std::string want;  // the secret, or the error text
  } cases[] = {
      {"bare", kSecret, true, kSecret},
      {"byte order mark and line feed", "\xEF\xBB\xBF" + kSecret + "\n", true, kSecret},
      {"surrounding white space", "\t " + kSecret + " \r\n", true, kSecret},
      {"inner spaces kept", "correct  horse battery staple", true, "correct  horse battery staple"},
      {"exactly 4096 bytes", padded_4096, true, kSecret},
      {"4097 bytes", padded_4096 + "\n", false, kTooLarge},
      {"23 bytes after trimming", " " + std::string(23, 's') + "\n", false,
       "invalid network join secret"},
      {"tab inside", "correct horse\tbattery staple", false, "invalid network join secret"},
      {"byte order mark after a blank stays", " \xEF\xBB\xBF" + kSecret, true,
       "\xEF\xBB\xBF" + kSecret},
      {"empty", "", false, "invalid network join secret"},
  };
  for (const auto& c : cases) {
    auto r = ReadFile(tmp_.Write(c.name, c.content, 0644));
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (r.ok()) {
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // Beyond the message text, the failure must be the requestproof error itself, checked by
  // identity.
  auto invalid = ReadFile(tmp_.Write("short", "short\n"));
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(errors::Is(invalid.error(), requestproof::ErrInvalidNetworkJoinSecret));
}

TEST_F(JoinSecretTest, OnlyARegularFileItself) {
  // A symlink to a valid secret, a directory, a FIFO and a character device must all fail the
  // regular-file rule; the link fails even though its target would pass.
  std::string target = tmp_.Write("secret", kSecret + "\n");
  std::string link = tmp_.Path("link");
  std::filesystem::create_symlink(target, link);
  std::string dir = tmp_.Path("dir");
  std::filesystem::create_directory(dir);
  std::string fifo = tmp_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {link, dir, fifo, std::string("/dev/null")}) {
    auto r = ReadFile(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), kNotRegular) << path;
  }
  // A missing path passes the system error through instead of one of the file-rule texts.
  auto missing = ReadFile(tmp_.Path("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));
}

TEST_F(JoinSecretTest, FileReplacedWhileOpening) {
  // Between the status check and the open, the path is replaced by another regular file or by
  // a link to one.
  struct Swapping : files::FileSystem {
    std::string replacement;
    bool as_link = false;
    // Runs after ReadFile's Lstat and before its open, so the status check saw the original file
    // and the open gets the replacement, by rename or through a new link.
    Result<files::File> OpenRead(const std::string& path) override {
      if (as_link) {
        std::filesystem::remove(path);
        std::filesystem::create_symlink(replacement, path);
      } else {
        std::rename(replacement.c_str(), path.c_str());
      }
      return FileSystem::OpenRead(path);
    }
  };
  for (bool as_link : {false, true}) {
    Swapping fs;
    fs.as_link = as_link;
    // The replacement is itself a valid secret, so only the same-file check can refuse it.
    fs.replacement = tmp_.Write("other", "another secret of enough length\n");
    auto r = ReadFile(tmp_.Write("secret", kSecret), fs);
    ASSERT_FALSE(r.ok()) << as_link;
    EXPECT_EQ(r.error().message(), "join-secret file changed while opening");
  }
}

TEST_F(JoinSecretTest, FileGrownAfterTheStatusCheck) {
  struct Growing : files::FileSystem {
    // Appending 5000 spaces after the 28-byte status check passed makes the file 5028 bytes;
    // trimming would remove them, so only the capped read can refuse it.
    Result<files::File> OpenRead(const std::string& path) override {
      testing::TempDir::Read(path);
      FILE* f = std::fopen(path.c_str(), "a");
      std::fputs(std::string(5000, ' ').c_str(), f);
      std::fclose(f);
      return FileSystem::OpenRead(path);
    }
  } fs;
  auto r = ReadFile(tmp_.Write("secret", kSecret), fs);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kTooLarge);
}

}  // namespace
}  // namespace corvanlink::joinsecret
