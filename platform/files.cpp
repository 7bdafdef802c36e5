/*
 * Implements File and FileSystem on POSIX calls. Each File keeps a pointer to the FileSystem that
 * opened it and sends every per-file call back through it, so a FileSystem subclass sees reads,
 * writes, syncs and closes as well as the path calls. WriteFileAtomic chains MkdirAll, CreateTemp,
 * Chmod, WriteAll, Sync, Close, then Rename or LinkNew, then a directory sync. It stops at the
 * first failure and removes the temporary name unless a rename consumed it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/crypto.h"

namespace corvanlink::files {
namespace {

// Runs a system call again while a signal interrupts it.
template <typename F>
auto retryEINTR(F call) {
  // Only a -1 result with errno EINTR repeats the call; any other result, success or failure, is
  // returned with errno left as the call set it.
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) {
      return r;
    }
  }
}

FileInfo infoFrom(const struct stat& st) {
  return FileInfo{
      .Device = static_cast<uint64_t>(st.st_dev),
      .Inode = static_cast<uint64_t>(st.st_ino),
      .Mode = static_cast<uint32_t>(st.st_mode),
      .Size = static_cast<int64_t>(st.st_size),
      .Uid = static_cast<uint32_t>(st.st_uid),
      .Gid = static_cast<uint32_t>(st.st_gid),
  };
}

// An empty dir gives the bare name, and a slash is added only when missing: ("a", "k") and ("a/",
// "k") both give "a/k".
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') {
    out += '/';
  }
  out += name;
  return out;
}

// Eight random bytes become 16 lower-case hex characters, high nibble first, so a byte 0xA3 gives
// "a3". A failure of the random source is passed on rather than replaced by a weaker name.
Result<std::string> randomSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<uint8_t, 8> b{};
  if (auto st = crypto::RandomBytes(b); !st.ok()) {
    return st.error();
  }
  std::string out;
  for (uint8_t x : b) {
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

}  // namespace

bool FileInfo::IsRegular() const { return S_ISREG(Mode); }
bool FileInfo::IsDir() const { return S_ISDIR(Mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(Mode); }

// The source's descriptor becomes -1 so that its destructor does not close the descriptor now
// owned here.
File::File(File&& other) noexcept
    : fs_(other.fs_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The descriptor this File already holds is closed first, or it would leak when overwritten;
    // the self-move check keeps a file from closing its own descriptor.
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fs_ = other.fs_;
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

Result<FileInfo> File::Stat() const { return fs_->Fstat(*this); }

Result<size_t> File::ReadFull(std::span<uint8_t> buf) const {
  size_t total = 0;
  while (total < buf.size()) {
    auto n = fs_->Read(*this, buf.subspan(total));
    if (!n.ok()) {
      return n.error();
    }
    // A zero-byte read means end of file, so the count returned can be less than buf.size().
    if (*n == 0) {
      break;
    }
    total += *n;
  }
  return total;
}

Status File::WriteAll(std::span<const uint8_t> data) const {
  while (!data.empty()) {
    auto n = fs_->Write(*this, data);
    if (!n.ok()) {
      return n.error();
    }
    // A write that reports zero bytes, or more than was asked, would loop forever or step past the
    // span, so both end the loop as a short write.
    if (*n == 0 || *n > data.size()) {
      return NewError("write " + path_ + ": short write");
    }
    data = data.subspan(*n);
  }
  return OkStatus();
}

Status File::Sync() const { return fs_->Fsync(*this); }

Status File::Chmod(uint32_t perm) const { return fs_->Fchmod(*this, perm); }

Status File::Chown(uint32_t uid, uint32_t gid) const { return fs_->Fchown(*this, uid, gid); }

Status File::Close() {
  // A closed File has fd_ -1; this is checked here so that Close never reaches the FileSystem with
  // a dead descriptor.
  if (fd_ < 0) {
    return NewError("close " + path_ + ": file already closed");
  }
  return fs_->Close(*this);
}

Result<FileInfo> FileSystem::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return SysError("lstat", path, errno);
  }
  return infoFrom(st);
}

Result<FileInfo> FileSystem::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return SysError("stat", path, errno);
  }
  return infoFrom(st);
}

Result<File> FileSystem::OpenRead(const std::string& path) {
  // O_NONBLOCK makes open of a FIFO with no writer return at once instead of waiting.
  return openReadWith(path, O_NONBLOCK);
}

Result<File> FileSystem::OpenReadBlocking(const std::string& path) { return openReadWith(path, 0); }

Result<File> FileSystem::openReadWith(const std::string& path, int flags) {
  int fd = retryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags); });
  if (fd < 0) {
    return SysError("open", path, errno);
  }
  return Adopt(fd, path);
}

Result<File> FileSystem::CreateTemp(const std::string& dir, std::string_view pattern) {
  // The last star splits the pattern: "a*b*c" gives prefix "a*b" and suffix "c". With no star the
  // whole pattern is the prefix and the random string is appended.
  size_t star = pattern.rfind('*');
  std::string_view prefix = star == std::string_view::npos ? pattern : pattern.substr(0, star);
  std::string_view suffix_text = star == std::string_view::npos ? "" : pattern.substr(star + 1);
  // Only EEXIST, a name already taken, leads to another attempt with a fresh suffix; any other
  // open error ends the call at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto suffix = randomSuffix();
    if (!suffix.ok()) {
      return suffix.error();
    }
    std::string path = join(dir, std::string(prefix) + *suffix + std::string(suffix_text));
    int fd = retryEINTR([&] {
      // O_EXCL fails rather than open an existing file, O_NOFOLLOW refuses a symlink as the last
      // component, and 0600 keeps the file owner-only.
      return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    });
    if (fd >= 0) {
      return Adopt(fd, path);
    }
    if (errno != EEXIST) {
      return SysError("open", path, errno);
    }
  }
  return NewError("createtemp " + join(dir, std::string(prefix) + "*" + std::string(suffix_text)) +
                  ": too many name collisions");
}

Status FileSystem::MkdirAll(const std::string& dir, uint32_t perm) {
  struct stat st {};
  // An existing path is accepted only if it is a directory; a file in the way gives ENOTDIR.
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? OkStatus() : SysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  // Recursion stops where Dir returns its own input ("." or "/"). "a/b" first makes "a"; ".",
  // which exists, ends it.
  if (parent != dir) {
    if (auto s = MkdirAll(parent, perm); !s.ok()) {
      return s;
    }
  }
  if (::mkdir(dir.c_str(), static_cast<mode_t>(perm)) != 0) {
    // errno is saved before stat below can overwrite it.
    int err = errno;
    // Another process may have made it in between.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return OkStatus();
    }
    return SysError("mkdir", dir, err);
  }
  return OkStatus();
}

Status FileSystem::Link(const std::string& from, const std::string& to) {
  if (retryEINTR([&] { return ::link(from.c_str(), to.c_str()); }) != 0) {
    // Both names go into the message as the path: "link <from> <to>: reason".
    return SysError("link", from + " " + to, errno);
  }
  return OkStatus();
}

Status FileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (retryEINTR([&] {
        // renameat2 with RENAME_NOREPLACE does the existence check and the rename as one step,
        // failing with EEXIST when the target exists.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
      }) != 0) {
    return SysError("rename", from + " " + to, errno);
  }
  return OkStatus();
}

Status FileSystem::Rename(const std::string& from, const std::string& to) {
  if (retryEINTR([&] { return ::rename(from.c_str(), to.c_str()); }) != 0) {
    return SysError("rename", from + " " + to, errno);
  }
  return OkStatus();
}

Status FileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    return SysError("remove", path, errno);
  }
  return OkStatus();
}

Status FileSystem::SyncDir(const std::string& dir) {
  int fd = retryEINTR([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) {
    return SysError("open", dir, errno);
  }
  int rc = retryEINTR([&] { return ::fsync(fd); });
  // errno is read right after fsync, before close can change it.
  int err = errno;
  ::close(fd);
  if (rc != 0) {
    return SysError("sync", dir, err);
  }
  return OkStatus();
}

Result<FileInfo> FileSystem::Fstat(const File& file) {
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) {
    return SysError("stat", file.path(), errno);
  }
  return infoFrom(st);
}

Result<size_t> FileSystem::Read(const File& file, std::span<uint8_t> buf) {
  ssize_t n = retryEINTR([&] { return ::read(file.fd(), buf.data(), buf.size()); });
  if (n < 0) {
    return SysError("read", file.path(), errno);
  }
  return static_cast<size_t>(n);
}

Result<size_t> FileSystem::Write(const File& file, std::span<const uint8_t> data) {
  ssize_t n = retryEINTR([&] { return ::write(file.fd(), data.data(), data.size()); });
  if (n < 0) {
    return SysError("write", file.path(), errno);
  }
  return static_cast<size_t>(n);
}

Status FileSystem::Fsync(const File& file) {
  if (retryEINTR([&] { return ::fsync(file.fd()); }) != 0) {
    return SysError("sync", file.path(), errno);
  }
  return OkStatus();
}

Status FileSystem::Fchown(const File& file, uint32_t uid, uint32_t gid) {
  if (::fchown(file.fd(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return SysError("chown", file.path(), errno);
  }
  return OkStatus();
}

Status FileSystem::Fchmod(const File& file, uint32_t perm) {
  if (::fchmod(file.fd(), static_cast<mode_t>(perm)) != 0) {
    return SysError("chmod", file.path(), errno);
  }
  return OkStatus();
}

Status FileSystem::Close(File& file) {
  // The descriptor is gone whatever close reports; never close it twice.
  int fd = std::exchange(file.fd_, -1);
  if (::close(fd) != 0) {
    return SysError("close", file.path(), errno);
  }
  return OkStatus();
}

FileSystem& Default() {
  // A function-local static: one instance for the process, built on first use.
  static FileSystem fs;
  return fs;
}

std::string Dir(std::string_view path) {
  // The last slash splits the path, and slashes just before it are dropped. "a//b" gives "a",
  // "a/b/" gives "a/b", and "/key" leaves nothing, which becomes "/".
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    return ".";
  }
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') {
    dir.remove_suffix(1);
  }
  return dir.empty() ? "/" : std::string(dir);
}

Result<std::vector<uint8_t>> ReadAtMost(const File& file, size_t limit) {
  // Grow in steps so that a large limit costs nothing for a small file; every buffer left
  // behind is wiped, as the content may be a secret.
  std::vector<uint8_t> buf(std::min<size_t>(limit, 4096));
  size_t total = 0;
  for (;;) {
    auto n = file.ReadFull(std::span(buf).subspan(total));
    if (!n.ok()) {
      crypto::Wipe(buf);
      return n.error();
    }
    total += *n;
    // The loop stops on a short read (end of file) or when the buffer is already at the limit;
    // otherwise it doubles, capped at the limit.
    if (total < buf.size() || buf.size() == limit) {
      break;
    }
    std::vector<uint8_t> bigger(std::min(limit, buf.size() * 2));
    // The old buffer is wiped only after its bytes are copied, and then swapped out.
    std::copy(buf.begin(), buf.end(), bigger.begin());
    crypto::Wipe(buf);
    buf.swap(bigger);
  }
  // Only the bytes actually read are kept.
  buf.resize(total);
  return buf;
}

Status LinkNew(FileSystem& fs, const std::string& from, const std::string& to) {
  Status st = fs.Link(from, to);
  // Only these two errno values, which file systems without hard links give, switch to the
  // no-replace rename. Any other error, EEXIST included, is returned as is.
  if (!st.ok() && (errors::IsErrno(st.error(), EPERM) || errors::IsErrno(st.error(), EOPNOTSUPP))) {
    return fs.RenameNoReplace(from, to);
  }
  return st;
}

// The result is ignored on purpose: see the header.
void SyncDirAfterMove(FileSystem& fs, const std::string& dir) { (void)fs.SyncDir(dir); }

Status WriteFileAtomic(FileSystem& fs, const std::string& path, std::span<const uint8_t> data,
                       const AtomicWriteOptions& options) {
  std::string dir = Dir(path);
  // Missing directories are made 0700; an existing directory keeps its mode.
  if (auto st = fs.MkdirAll(dir, 0700); !st.ok()) {
    return st;
  }
  auto tmp = fs.CreateTemp(dir, options.TempPrefix);
  if (!tmp.ok()) {
    return tmp.error();
  }
  // The path is copied so it can still be renamed or removed after the File is closed.
  const std::string tmp_path = tmp->path();
  // fchmod sets the final permissions exactly, whatever the umask did at creation, before any data
  // goes in.
  Status st = tmp->Chmod(options.Permissions);
  if (st.ok()) {
    st = tmp->WriteAll(data);
  }
  if (st.ok()) {
    st = tmp->Sync();
  }
  if (st.ok()) {
    st = tmp->Close();
  }
  // Only a successful Rename uses up the temporary name. A link leaves two names, so the temporary
  // one is removed. After LinkNew's rename fallback that removal just fails, and its result is
  // ignored.
  bool renamed = false;
  if (st.ok()) {
    st = options.Replace ? fs.Rename(tmp_path, path) : LinkNew(fs, tmp_path, path);
    renamed = st.ok() && options.Replace;
  }
  if (st.ok()) {
    // With no DirSyncError, a failed directory sync never turns a completed write into an error.
    if (options.DirSyncError.empty()) {
      SyncDirAfterMove(fs, dir);
    } else if (Status synced = fs.SyncDir(dir); !synced.ok()) {
      st = Wrap(options.DirSyncError, synced.error());
    }
  }
  if (!renamed) {
    (void)fs.Remove(tmp_path);  // best effort; the write's own outcome is what counts
  }
  return st;
}

}  // namespace corvanlink::files
