#pragma once

// FileLock: an advisory lock (flock) on a small file beside the store file, by which the server
// and admin processes sharing one JSON store take turns. The lock file is never replaced, unlike
// the store file, so every process locks the same inode.

#include <string>

#include "platform/context.h"
#include "platform/errors.h"
#include "platform/result.h"

namespace corvanlink::filestore {

// TryAcquire's answer when another process holds a conflicting lock.
inline const Error ErrLockHeld = NewError("lock held by another process");

class FileLock {
 public:
  enum class Mode { kShared, kExclusive };

  // Opens the lock file at path, creating it (0600) when missing, and takes the lock, waiting
  // while another holds a conflicting one until ctx ends or for at most 5 seconds. The
  // directory must exist (ENOENT otherwise).
  static Result<FileLock> Acquire(const Context& ctx, const std::string& path, Mode mode);
  // The same without waiting: ErrLockHeld when another holds a conflicting lock.
  static Result<FileLock> TryAcquire(const std::string& path, Mode mode);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock; so does the kernel when the process ends in any way.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace corvanlink::filestore
