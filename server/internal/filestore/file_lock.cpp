#include "server/internal/filestore/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace corvanlink::filestore {
namespace {

// As long as the SQLite store waits for another process's lock; a writer holds this one only
// for one save, so a longer wait means a stuck process (an admin command stopped at a terminal).
constexpr auto kLockWait = std::chrono::seconds(5);
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(16);

Result<int> openLockFile(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return SysError("open", path, errno);
  }
  return fd;
}

// 0 when locked, else the errno of flock (EWOULDBLOCK while another holds it).
int tryLock(int fd, FileLock::Mode mode) {
  const int op = (mode == FileLock::Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd, op) == 0) {
      return 0;
    }
    if (errno != EINTR) {
      return errno;
    }
  }
}

}  // namespace

Result<FileLock> FileLock::TryAcquire(const std::string& path, Mode mode) {
  auto fd = openLockFile(path);
  if (!fd) {
    return fd.error();
  }
  FileLock lock(*fd);
  if (int err = tryLock(lock.fd_, mode); err != 0) {
    return err == EWOULDBLOCK ? ErrLockHeld : SysError("flock", path, err);
  }
  return lock;
}

Result<FileLock> FileLock::Acquire(const Context& ctx, const std::string& path, Mode mode) {
  auto fd = openLockFile(path);
  if (!fd) {
    return fd.error();
  }
  FileLock lock(*fd);
  // flock cannot wait with a time limit, so the wait polls, briefly at first: the usual holder
  // is one save of the other process.
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  auto pause = kFirstPause;
  for (;;) {
    int err = tryLock(lock.fd_, mode);
    if (err == 0) {
      return lock;
    }
    if (err != EWOULDBLOCK) {
      return SysError("flock", path, err);
    }
    if (auto done = ctx.Err()) {
      return *done;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      return WrapError("flock " + path + ": " + ErrLockHeld.message(), ErrLockHeld);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

}  // namespace corvanlink::filestore
