/*
 * Tests the real FileSystem in a private temporary directory, and WriteFileAtomic through
 * FaultyFileSystem. FaultyFileSystem fails one named call, so that each failure point can be
 * checked to leave no temporary file behind.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace corvanlink::files {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes in place, without a copy, so the string must outlive the span.
std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class FilesTest : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return tmp_.Path(name); }
  static std::string Content(const std::string& path) { return testing::TempDir::Read(path); }
  static void Put(const std::string& path, std::string_view content) {
    std::ofstream(path, std::ios::binary) << content;
  }
  static uint32_t Perm(const std::string& path) { return testing::TempDir::Perm(path); }
  static std::vector<std::string> Names(const std::string& dir) {
    return testing::TempDir::Names(dir);
  }

  testing::TempDir tmp_;
  // Declared after tmp_, so it binds to a path that already exists.
  const std::string& dir_ = tmp_.path();
};

TEST_F(FilesTest, AtomicWriteMakesPrivateDirectoriesAndFile) {
  std::string target = Path("a/b/key");
  // Link mode with a custom prefix; the target's directories do not exist yet.
  AtomicWriteOptions link{.TempPrefix = ".t-", .Replace = false};
  ASSERT_TRUE(WriteFileAtomic(Default(), target, AsBytes("secret\n"), link).ok());
  EXPECT_EQ(Content(target), "secret\n");
  EXPECT_EQ(Perm(target), 0600u);
  // Directories made on the way get 0700 from WriteFileAtomic's MkdirAll call.
  EXPECT_EQ(Perm(Path("a")), 0700u);
  EXPECT_EQ(Perm(Path("a/b")), 0700u);
  // Only the target is left, so the temporary name was removed after the link.
  EXPECT_EQ(Names(Path("a/b")), std::vector<std::string>{"key"});
}

TEST_F(FilesTest, CreateTempFillsTheLastStarOrAppends) {
  struct Case {
    // Covers a star in the middle, more than one star (only the last counts), and no star
    // (append).
    std::string_view pattern, prefix, suffix;
  } cases[] = {
      {".store-*.json", ".store-", ".json"},
      {"a*b*c", "a*b", "c"},
      {".tmp-", ".tmp-", ""},
  };
  for (const auto& c : cases) {
    auto f = Default().CreateTemp(dir_, c.pattern);
    ASSERT_TRUE(f.ok()) << c.pattern;
    std::string name = fs::path(f->path()).filename().string();
    // The 16 is the random part: eight bytes as two hex characters each.
    EXPECT_EQ(name.size(), c.prefix.size() + 16 + c.suffix.size()) << name;
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    EXPECT_TRUE(name.ends_with(c.suffix)) << name;
    EXPECT_EQ(Perm(f->path()), 0600u);
  }
}

TEST_F(FilesTest, LinkNeverReplacesRenameDoes) {
  std::string target = Path("key");
  Put(target, "old");
  // Link mode must fail with EEXIST and leave the old content and no extra names.
  auto st = WriteFileAtomic(Default(), target, AsBytes("new"), {.Replace = false});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::IsErrno(st.error(), EEXIST)) << st.error().message();
  // The error names the link operation and its target, as in "link <tmp> <target>: file exists".
  EXPECT_NE(st.error().message().find("link "), std::string::npos);
  EXPECT_NE(st.error().message().find(target + ": file exists"), std::string::npos);
  EXPECT_EQ(Content(target), "old");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"key"});

  // Rename mode replaces the old file and still applies 0600.
  ASSERT_TRUE(WriteFileAtomic(Default(), target, AsBytes("new"), {.Replace = true}).ok());
  EXPECT_EQ(Content(target), "new");
  EXPECT_EQ(Perm(target), 0600u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"key"});
}

// Fails the one call named by fail_, with errno err_.
class FaultyFileSystem : public FileSystem {
 public:
  // fail names the one call to fail; err is the errno that call reports.
  FaultyFileSystem(std::string fail, int err) : fail_(std::move(fail)), err_(err) {}

  Result<File> CreateTemp(const std::string& dir, std::string_view prefix) override {
    return fail_ == "createtemp" ? Result<File>(SysError("open", dir, err_))
                                 : FileSystem::CreateTemp(dir, prefix);
  }
  Status MkdirAll(const std::string& dir, uint32_t perm) override {
    return fail_ == "mkdir" ? SysError("mkdir", dir, err_) : FileSystem::MkdirAll(dir, perm);
  }
  Result<size_t> Write(const File& f, std::span<const uint8_t> data) override {
    if (fail_ == "write") {
      return SysError("write", f.path(), err_);
    }
    if (fail_ == "short") {
      // Zero bytes written with no error, which WriteAll turns into its short-write error.
      return size_t{0};
    }
    return FileSystem::Write(f, data);
  }
  Status Fsync(const File& f) override {
    return fail_ == "fsync" ? SysError("sync", f.path(), err_) : FileSystem::Fsync(f);
  }
  Status Fchmod(const File& f, uint32_t perm) override {
    return fail_ == "chmod" ? SysError("chmod", f.path(), err_) : FileSystem::Fchmod(f, perm);
  }
  Status Close(File& f) override {
    // The real close runs first so that the descriptor is released, and then the injected error is
    // reported.
    Status st = FileSystem::Close(f);
    return fail_ == "close" ? SysError("close", f.path(), err_) : st;
  }
  Status Link(const std::string& from, const std::string& to) override {
    return fail_ == "link" ? SysError("link", from + " " + to, err_) : FileSystem::Link(from, to);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return fail_ == "rename" ? SysError("rename", from + " " + to, err_)
                             : FileSystem::Rename(from, to);
  }
  Status SyncDir(const std::string& dir) override {
    return fail_ == "syncdir" ? SysError("sync", dir, err_) : FileSystem::SyncDir(dir);
  }

 private:
  std::string fail_;
  int err_;
};

TEST_F(FilesTest, AtomicWriteFailuresLeaveNoTemporaryFile) {
  struct Case {
    std::string fail;
    bool replace;
    // Each case fails one step, in link or rename mode, and text is a part the error message must
    // contain.
    int err;  // 0: no errno (short write)
    std::string_view text;
  } cases[] = {
      {"mkdir", false, EACCES, "mkdir "},   {"createtemp", false, EACCES, "open "},
      {"chmod", false, EPERM, "chmod "},    {"write", false, ENOSPC, ": no space left on device"},
      {"short", false, 0, ": short write"}, {"fsync", false, EIO, "sync "},
      {"close", false, EIO, "close "},      {"link", false, EXDEV, "link "},
      {"rename", true, ENOSPC, "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fail + (c.replace ? " (rename)" : " (link)"));
    // Each case gets its own directory, so the final Names check sees only that case's leftovers.
    std::string sub = Path(c.fail + (c.replace ? "-r" : "-l"));
    ASSERT_TRUE(fs::create_directory(sub));
    std::string target = sub + "/key";
    FaultyFileSystem faulty(c.fail, c.err);
    auto st = WriteFileAtomic(faulty, target, AsBytes("new"), {.Replace = c.replace});
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find(c.text), std::string::npos) << st.error().message();
    if (c.err != 0) {
      EXPECT_TRUE(errors::IsErrno(st.error(), c.err)) << st.error().message();
    }
    // Empty means the temporary file was removed and the target was never created.
    EXPECT_EQ(Names(sub), std::vector<std::string>{});
  }
}

TEST_F(FilesTest, AtomicWriteIsDoneOnceTheFileIsInPlace) {
  // A directory that cannot be synced does not make a write that happened a failed one.
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "rename" : "link");
    std::string sub = Path(replace ? "syncdir-r" : "syncdir-l");
    ASSERT_TRUE(fs::create_directory(sub));
    // The directory sync fails with EIO after the file is already in place.
    FaultyFileSystem faulty("syncdir", EIO);
    auto st = WriteFileAtomic(faulty, sub + "/key", AsBytes("new"), {.Replace = replace});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(Content(sub + "/key"), "new");
    EXPECT_EQ(Names(sub), std::vector<std::string>{"key"});
  }
}

TEST_F(FilesTest, LinkNewRenamesWhereThereAreNoHardLinks) {
  // FAT refuses hard links: the new file is renamed into place instead, still without replacing
  // an existing one.
  for (int err : {EPERM, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    std::string sub = Path("nolinks-" + std::to_string(err));
    ASSERT_TRUE(fs::create_directory(sub));
    // An injected EPERM or EOPNOTSUPP from Link sends LinkNew to RenameNoReplace.
    FaultyFileSystem faulty("link", err);
    auto st = WriteFileAtomic(faulty, sub + "/key", AsBytes("new"), {.Replace = false});
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(Content(sub + "/key"), "new");
    EXPECT_EQ(Names(sub), std::vector<std::string>{"key"});
    // The second write must still refuse to replace: RenameNoReplace gives EEXIST and the first
    // content stays.
    st = WriteFileAtomic(faulty, sub + "/key", AsBytes("other"), {.Replace = false});
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(errors::IsErrno(st.error(), EEXIST)) << st.error().message();
    EXPECT_EQ(Content(sub + "/key"), "new");
    EXPECT_EQ(Names(sub), std::vector<std::string>{"key"});
  }
}

TEST_F(FilesTest, ReadAtMostStopsAtTheLimit) {
  std::string content(10000, 'x');
  // The last byte differs, so losing or adding a byte at 9999 or 10000 shows up.
  content[9999] = 'y';
  Put(Path("f"), content);
  // The limits cover empty, small, either side of the 4096-byte first buffer, either side of the
  // file size, and beyond it.
  for (size_t limit : {0u, 5u, 4096u, 4097u, 9999u, 10000u, 20000u}) {
    auto f = Default().OpenRead(Path("f"));
    ASSERT_TRUE(f.ok());
    auto got = ReadAtMost(*f, limit);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::string(got->begin(), got->end()), content.substr(0, limit)) << limit;
  }
  auto missing = Default().OpenRead(Path("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));
  // The message takes the form "op path: reason", with the reason in lower case.
  EXPECT_EQ(missing.error().message(), "open " + Path("nope") + ": no such file or directory");
}

TEST_F(FilesTest, StatLstatAndIdentity) {
  Put(Path("f"), "abc");
  // chmod sets the mode exactly, whatever the umask gave the new file.
  ASSERT_EQ(::chmod(Path("f").c_str(), 0640), 0);
  fs::create_symlink(Path("f"), Path("link"));
  auto l = Default().Lstat(Path("link"));
  auto s = Default().Stat(Path("link"));
  ASSERT_TRUE(l.ok() && s.ok());
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_TRUE(s->IsRegular());
  EXPECT_EQ(s->Size, 3);
  EXPECT_EQ(s->Permissions(), 0640u);
  auto f = Default().OpenRead(Path("link"));
  ASSERT_TRUE(f.ok());
  auto opened = f->Stat();
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->SameFile(*s));
  // Opening follows the symlink, so the open file is the target of Stat, not the link itself that
  // Lstat describes.
  EXPECT_FALSE(opened->SameFile(*l));
  EXPECT_TRUE(Default().Stat(dir_)->IsDir());
}

TEST_F(FilesTest, OpeningAPipeDoesNotBlock) {
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  // Without O_NONBLOCK this open would wait for a writer that never comes.
  auto f = Default().OpenRead(Path("fifo"));
  ASSERT_TRUE(f.ok());
  auto st = f->Stat();
  ASSERT_TRUE(st.ok());
  EXPECT_FALSE(st->IsRegular());
}

// Each case has the expected directory for one shape of path: a bare name, a name in the root,
// doubled slashes, "./", and a trailing slash.
TEST(DirTest, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/var/lib/x/key", "/var/lib/x"},
      {"key", "."},
      {"/key", "/"},
      {"a//b", "a"},
      {"./key", "."},
      {"a/b/", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dir(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace corvanlink::files
