#pragma once

// The file-system calls that key files and stores make, behind one small class whose methods
// tests override to inject failures (disk full, failed fsync, a lost race), and the atomic write
// built on them: a new temporary file in the same directory, written, fsynced, then linked or
// renamed into place and the directory fsynced, so that a crash leaves the old or the new file.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace corvanlink::files {

struct FileInfo {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  uint32_t Mode = 0;  // type and permission bits, as in st_mode
  int64_t Size = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;

  bool IsRegular() const;
  bool IsDir() const;
  bool IsSymlink() const;
  uint32_t Permissions() const { return Mode & 07777; }
  bool SameFile(const FileInfo& other) const {
    return Device == other.Device && Inode == other.Inode;
  }
};

class FileSystem;

// An open file descriptor; closed when destroyed. Its calls go through the FileSystem that
// opened it.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  Result<FileInfo> Stat() const;
  // Reads until buf is full or the file ends; returns the number of bytes read.
  Result<size_t> ReadFull(std::span<uint8_t> buf) const;
  // Writes all of data; a write that makes no progress is a short-write error.
  Status WriteAll(std::span<const uint8_t> data) const;
  Status Sync() const;
  Status Chmod(uint32_t perm) const;
  Status Chown(uint32_t uid, uint32_t gid) const;
  // Closes the descriptor and reports the result; the destructor closes silently.
  Status Close();

 private:
  friend class FileSystem;
  File(FileSystem* fs, int fd, std::string path) : fs_(fs), fd_(fd), path_(std::move(path)) {}

  FileSystem* fs_ = nullptr;
  int fd_ = -1;
  std::string path_;
};

// The operating system's file calls. Every method is virtual so that a test can replace one;
// errors are system errors that name the operation and the path ("open /x: permission denied").
// System calls interrupted by a signal are retried.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual Result<FileInfo> Lstat(const std::string& path);
  virtual Result<FileInfo> Stat(const std::string& path);
  // Opens for reading without blocking on a pipe or device put in place of a file.
  virtual Result<File> OpenRead(const std::string& path);
  // Opens for reading as a plain open does: a pipe waits for its writer, and reads wait for
  // data. For copying from whatever an operator names, a pipe included.
  virtual Result<File> OpenReadBlocking(const std::string& path);
  // Creates dir/<pattern> exclusively, readable and writable by the owner only, with the last
  // "*" of pattern replaced by a random string (appended when pattern has none).
  virtual Result<File> CreateTemp(const std::string& dir, std::string_view pattern);
  // Creates dir and its missing parents with perm; an existing directory is fine.
  virtual Status MkdirAll(const std::string& dir, uint32_t perm);
  // Fails with EEXIST rather than replace an existing name.
  virtual Status Link(const std::string& from, const std::string& to);
  virtual Status Rename(const std::string& from, const std::string& to);
  // A rename that fails with EEXIST rather than replace an existing name.
  virtual Status RenameNoReplace(const std::string& from, const std::string& to);
  virtual Status Remove(const std::string& path);
  // Flushes a directory's entries to stable storage.
  virtual Status SyncDir(const std::string& dir);

  // Per-file calls, reached through File.
  virtual Result<FileInfo> Fstat(const File& file);
  virtual Result<size_t> Read(const File& file, std::span<uint8_t> buf);
  virtual Result<size_t> Write(const File& file, std::span<const uint8_t> data);
  virtual Status Fsync(const File& file);
  virtual Status Fchmod(const File& file, uint32_t perm);
  virtual Status Fchown(const File& file, uint32_t uid, uint32_t gid);
  virtual Status Close(File& file);

 protected:
  File Adopt(int fd, std::string path) { return File(this, fd, std::move(path)); }

 private:
  Result<File> openReadWith(const std::string& path, int flags);
};

// The process's real file system.
FileSystem& Default();

// The directory part of a path: "." for a bare name, "/" for a name in the root.
std::string Dir(std::string_view path);

// Reads at most limit bytes from the file's current position.
Result<std::vector<uint8_t>> ReadAtMost(const File& file, size_t limit);

struct AtomicWriteOptions {
  // The temporary file's name in the target's directory: the last "*" is replaced by a random
  // string, which is appended when there is no "*".
  std::string_view TempPrefix = ".corvanlink-tmp-";
  // Rename over an existing file, or link the new file into place (LinkNew), which fails with
  // EEXIST and leaves an existing file untouched.
  bool Replace = true;
  uint32_t Permissions = 0600;
  // When set, a failed directory sync after the move is returned as "<this>: <error>" instead of
  // ignored: for a file whose loss in a power cut would go unnoticed, and whose caller can retry
  // by reading what is in place.
  std::string_view DirSyncError = {};
};

// Creates the target's directory (0700) when missing, writes data to a new temporary file there,
// fsyncs and closes it, links or renames it into place, then fsyncs the directory. The temporary
// name never survives the call. An error means the target is as it was, except for a failed
// directory sync reported through DirSyncError; see SyncDirAfterMove.
Status WriteFileAtomic(FileSystem& fs, const std::string& path, std::span<const uint8_t> data,
                       const AtomicWriteOptions& options);

// Gives the file at `from` the name `to` as well, failing with EEXIST rather than replace an
// existing file: a hard link, or where the file system has none (FAT, as on the USB sticks backups
// are often written to), a rename that does not replace. `from` may therefore be gone afterwards.
Status LinkNew(FileSystem& fs, const std::string& from, const std::string& to);

// Fsyncs the directory a file was just renamed or linked into, so that its new entry survives a
// power cut. Best effort: the file is in place already, and some file systems refuse to sync a
// directory at all. Reporting a failure here would call failed what has happened (a replaced
// store whose old journal files then stay behind, a backup whose retry is refused because its
// output exists).
void SyncDirAfterMove(FileSystem& fs, const std::string& dir);

}  // namespace corvanlink::files
