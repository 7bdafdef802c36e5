/*
 * Tests the secret file reader and writer against real temporary files. It covers accepted and
 * refused encodings, sizes and modes, non-regular files, directory creation, refusal to replace,
 * and a failing directory sync. Built without sanitizers, it also replaces the global operator new
 * and delete. While a pattern is set, each freed block is searched for it, so a test can check
 * that key bytes and their text are wiped before the memory goes back to malloc.
 */
#include "server/internal/secretfile/secretfile.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>

#include "platform/base64url.h"
#include "platform/strings.h"
#include "platform/testing/temp_dir.h"

// Sanitizers bring their own operator new and delete; the scan below only runs without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANLINK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
// With this defined, the allocator replacement and the wipe test are compiled out.
#define CORVANLINK_SANITIZED 1
#endif
#endif

#if !defined(CORVANLINK_SANITIZED)

// While a pattern is watched, every block handed back to the allocator is searched for it first,
// so a test can tell whether key material was released without being wiped. Replacing the
// global operators is per executable; this file is the only source of this test program.
namespace {

// The pattern searched for in freed blocks; empty means no scan. Being thread_local, only the
// thread that set it scans.
thread_local std::span<const uint8_t> watched;
// Set by any scan that finds the pattern; each case resets it before running.
thread_local bool watched_seen = false;

// malloc_usable_size covers the whole block, which can be larger than requested, so leftover bytes
// past the requested length are searched too.
void scanBeforeFree(void* p) noexcept {
  if (p != nullptr && !watched.empty() &&
      ::memmem(p, ::malloc_usable_size(p), watched.data(), watched.size()) != nullptr) {
    watched_seen = true;
  }
}

}  // namespace

// Allocates with malloc so delete can measure the block and free it. A zero-byte request still
// gets a unique block, and failure throws bad_alloc.
void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

// Both the unsized and sized forms scan, since a deallocation may reach either one.
void operator delete(void* p) noexcept {
  scanBeforeFree(p);
  std::free(p);
}

void operator delete(void* p, std::size_t /*size*/) noexcept {
  scanBeforeFree(p);
  std::free(p);
}

#endif

namespace corvanlink::secretfile {
namespace {

using Bytes = std::vector<uint8_t>;

// A null expected error marks a case that must succeed.
const Error* const kOK = nullptr;

class SecretFileTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
};

TEST_F(SecretFileTest, ReadRules) {
  const Bytes key(32, 0xA5);
  // 256 bits take 42 full six-bit characters for 252 bits; the 43rd carries the last 4 bits and 2
  // unused bits.
  const std::string text = base64url::Encode(key);  // 43 characters
  // The base for the unused-bits case: its final 'B' sets one of those unused bits, so the text is
  // not the canonical encoding of any 32 bytes and must be refused.
  const std::string zeros(43, 'A');
  struct Case {
    std::string name;
    std::string content;
    uint32_t perm;
    const Error* want;
  } cases[] = {
      {"43 characters, no line feed", text, 0600, kOK},
      {"line feed", text + "\n", 0600, kOK},
      {"carriage return and line feed", text + "\r\n", 0600, kOK},
      {"blank and two line feeds: 46 bytes", " " + text + "\n\n", 0600, &ErrInvalidSecretFile},
      {"0400", text, 0400, kOK},
      {"0640", text, 0640, kOK},
      {"0700", text, 0700, kOK},
      {"0644", text, 0644, &ErrSecretFilePermissions},
      {"0660", text, 0660, &ErrSecretFilePermissions},
      {"0604", text, 0604, &ErrSecretFilePermissions},
      {"0620", text, 0620, &ErrSecretFilePermissions},
      {"unused bits set", zeros.substr(0, 42) + "B", 0600, &ErrInvalidSecretFile},
      {"42 characters and blanks", text.substr(0, 42) + "  \n", 0600, &ErrInvalidSecretFile},
      {"padding", text.substr(0, 42) + "=", 0600, &ErrInvalidSecretFile},
      {"standard alphabet", "+" + text.substr(1), 0600, &ErrInvalidSecretFile},
      {"line break inside", text.substr(0, 20) + "\n" + text.substr(21), 0600,
       &ErrInvalidSecretFile},
      {"empty", "", 0600, &ErrInvalidSecretFile},
  };
  // Each case gets its own file with its own mode. Only files of 43 to 45 bytes pass the size
  // check, so a carriage return with a line feed is accepted. A blank and two line feeds make 46
  // bytes and fail before any decoding.
  for (const auto& c : cases) {
    std::string path = tmp_.Write(c.name, c.content, c.perm);
    auto r = ReadBase64URL(path, 32);
    if (c.want == kOK) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, key) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    }
  }
  EXPECT_EQ(*ReadBase64URL(tmp_.Write("zeros", zeros), 32), Bytes(32, 0));
  // Permissions are checked before the size.
  auto broad = ReadBase64URL(tmp_.Write("broad and long", text + "\n\n\n\n", 0644), 32);
  // The file is 47 bytes and too long, yet the error is the permission one, so the mode is judged
  // first.
  ASSERT_FALSE(broad.ok());
  EXPECT_TRUE(errors::Is(broad.error(), ErrSecretFilePermissions));
}

TEST_F(SecretFileTest, ReadWhatIsNotARegularFile) {
  std::string target = tmp_.Write("target", base64url::Encode(Bytes(32, 7)) + "\n", 0600);
  std::string link = tmp_.Path("link");
  std::filesystem::create_symlink(target, link);  // links carry 0777
  // Stat runs on the opened file, so the target's 0600 mode is what gets checked, not the link's.
  auto via_link = ReadBase64URL(link, 32);
  ASSERT_TRUE(via_link.ok()) << via_link.error().message();
  EXPECT_EQ(*via_link, Bytes(32, 7));

  std::string dir = tmp_.Path("dir");
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0700);
  std::string fifo = tmp_.Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Neither a directory nor a FIFO is a regular file, so both fail with ErrInvalidSecretFile
  // rather than a system error.
  for (const std::string& path : {dir, fifo}) {
    auto r = ReadBase64URL(path, 32);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSecretFile)) << r.error().message();
  }

  auto missing = ReadBase64URL(tmp_.Path("missing"), 32);
  ASSERT_FALSE(missing.ok());
  // A missing file keeps its ENOENT, which is how ReadKey and LoadOrCreateKey tell that the file
  // should be created.
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));

  // A blank path, a zero size and a negative size are refused before any file is opened.
  for (const auto& r :
       {ReadBase64URL("  ", 32), ReadBase64URL(target, 0), ReadBase64URL(target, -1)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSecretFile));
  }
}

TEST_F(SecretFileTest, WriteNewAndReadBack) {
  struct Case {
    std::string name;
    size_t bytes;
    int64_t file_size;
  } cases[] = {{"a/b/edge.key", 32, 44}, {"sign.key", 64, 87}, {"one.key", 1, 3}};
  for (const auto& c : cases) {
    Bytes secret(c.bytes);
    for (size_t i = 0; i < secret.size(); ++i) {
      secret[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::string path = tmp_.Path(c.name);
    // The surrounding blanks are trimmed off the path, and the missing "a/b" directories are
    // created on the way.
    ASSERT_TRUE(WriteNewBase64URL(" " + path + " ", secret).ok()) << c.name;
    EXPECT_EQ(testing::TempDir::Read(path), base64url::Encode(secret) + "\n");
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(c.file_size));
    EXPECT_EQ(testing::TempDir::Perm(path), 0600u);
    EXPECT_EQ(*ReadBase64URL(path, static_cast<int64_t>(c.bytes)), secret);
  }
  EXPECT_EQ(testing::TempDir::Perm(tmp_.Path("a")), 0700u);
  // Only the key is in the directory, so no temporary file is left behind.
  EXPECT_EQ(testing::TempDir::Names(tmp_.Path("a/b")), std::vector<std::string>{"edge.key"});
}

TEST_F(SecretFileTest, WriteNeverReplaces) {
  std::string path = tmp_.Write("edge.key", "existing\n", 0600);
  auto st = WriteNewBase64URL(path, Bytes(32, 1));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::IsErrno(st.error(), EEXIST)) << st.error().message();
  // The existing file keeps its content, and the failed attempt leaves no temporary file.
  EXPECT_EQ(testing::TempDir::Read(path), "existing\n");
  EXPECT_EQ(testing::TempDir::Names(tmp_.path()), std::vector<std::string>{"edge.key"});

  for (const auto& bad :
       {WriteNewBase64URL(" ", Bytes(32, 1)), WriteNewBase64URL(path + ".new", {})}) {
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(errors::Is(bad.error(), ErrInvalidSecretFile));
  }
}

TEST_F(SecretFileTest, FailedDirectorySyncIsReportedWithTheKeyInPlace) {
  // The failure is reported, so that a key whose directory entry may not survive a power cut
  // does not go unnoticed; the key is in place, and loading it is how a retry gets it.
  struct FailingDirSync : files::FileSystem {
    // Only the directory sync fails, so the file has already been written and linked when the
    // error comes back.
    Status SyncDir(const std::string& dir) override { return SysError("sync", dir, EIO); }
  } fs;
  auto st = WriteNewBase64URL(tmp_.Path("edge.key"), Bytes(32, 1), fs);
  ASSERT_FALSE(st.ok());
  // The message is the DirSyncError text, then the system error.
  EXPECT_EQ(st.error().message(),
            "sync secret directory: sync " + tmp_.path() + ": input/output error");
  EXPECT_TRUE(errors::IsErrno(st.error(), EIO));
  EXPECT_EQ(testing::TempDir::Names(tmp_.path()), std::vector<std::string>{"edge.key"});
  // Reading the file back is the retry's path to the key.
  auto again = ReadBase64URL(tmp_.Path("edge.key"), 32, files::Default());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(*again, Bytes(32, 1));
}

#if !defined(CORVANLINK_SANITIZED)

TEST_F(SecretFileTest, KeyMaterialIsWipedBeforeItIsFreed) {
  // A non-constant pattern, so a match in a freed block points at a copy of this key rather than
  // at filler.
  auto key = [](size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
      b[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    return b;
  };
  const Bytes key32 = key(32);
  const Bytes key64 = key(64);
  const std::string text32 = base64url::Encode(key32);
  const std::string text64 = base64url::Encode(key64);
  // The last character lies outside the alphabet, so decoding fails after all the bytes before it.
  const std::string corrupt = tmp_.Write("corrupt.key", text32.substr(0, 42) + ".\n");
  struct Case {
    std::string name;
    std::span<const uint8_t> watched;
    std::function<void()> run;
    bool want_seen;
  } cases[] = {
      {"write a 32-byte key", strings::Bytes(text32),
       [&] { EXPECT_TRUE(WriteNewBase64URL(tmp_.Path("k32"), key32).ok()); }, false},
      {"write a 64-byte key", strings::Bytes(text64),
       [&] { EXPECT_TRUE(WriteNewBase64URL(tmp_.Path("k64"), key64).ok()); }, false},
      {"read a key whose last character is corrupted", std::span(key32).first(30),
       [&] {
         // The watched 30 bytes lie wholly within the 42 valid characters, so a decode buffer
         // freed without a wipe would contain them.
         auto r = ReadBase64URL(corrupt, 32);
         ASSERT_FALSE(r.ok());
         EXPECT_TRUE(errors::Is(r.error(), ErrInvalidSecretFile)) << r.error().message();
       },
       false},
      {"decode into the wrong length", std::span(key32).first(30),
       [&] { EXPECT_FALSE(base64url::DecodeExact(text32, 31)); }, false},
      // Last, as the copy it frees unwiped could turn up again in a later case's blocks.
      {"an unwiped copy, to show the scan works", strings::Bytes(text32),
       [&] { (void)base64url::Encode(key32); }, true},
  };
  // Each case sets its pattern, runs, and clears the pattern before checking the result.
  for (const auto& c : cases) {
    watched = c.watched;
    watched_seen = false;
    c.run();
    // Cleared before the assertion, so blocks freed by the test framework are not scanned.
    watched = {};
    EXPECT_EQ(watched_seen, c.want_seen) << c.name;
  }
}

#endif

}  // namespace
}  // namespace corvanlink::secretfile
