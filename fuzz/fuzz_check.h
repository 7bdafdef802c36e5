#pragma once

// What every fuzz target shares: a check that stops the run with a message when an invariant
// fails, and the fixed clock reading the targets use so that a saved input replays the same way.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "platform/time.h"

namespace corvanlink::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  (void)std::fprintf(stderr, "%s:%d: invariant failed: %s\n", file, line, what);
  std::abort();
}

// 2026-01-01T00:00:00Z.
inline constexpr int64_t kNowUnix = 1767225600;
inline Time FixedNow() { return Time::FromUnix(kNowUnix); }

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A private directory for the files a target reads, in memory when /dev/shm exists, removed
// when the process exits.
inline const std::string& ScratchDir() {
  static const std::string dir = [] {
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/corvanlink-fuzz-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string removed = tmpl;
    if (std::atexit([] {
          std::error_code ignored;
          std::filesystem::remove_all(removed, ignored);
        }) != 0) {
      std::abort();
    }
    return tmpl;
  }();
  return dir;
}

// Replaces the file at path with data and the given permissions.
inline void WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::abort();
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      std::perror("write");
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::close(fd) != 0) {
    std::perror("fchmod");
    std::abort();
  }
}

}  // namespace corvanlink::fuzz

#define FUZZ_CHECK(cond)                                   \
  do {                                                     \
    if (!(cond)) {                                         \
      ::corvanlink::fuzz::Fail(#cond, __FILE__, __LINE__); \
    }                                                      \
  } while (0)
