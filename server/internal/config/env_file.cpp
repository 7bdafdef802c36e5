/*
 * Reads a KEY=VALUE file in fixed-size chunks and applies each complete line to the process
 * environment without overwriting variables already set. LoadEnvFile appends bytes to a pending
 * buffer and hands each finished line to applyLine. It keeps the unfinished tail for the next read
 * and applies a last line that has no line feed at end of file. Line numbers count every line,
 * blanks and comments included. FileDescriptor closes the file on every return.
 */
#include "server/internal/config/env_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/strings.h"

namespace corvanlink::config {
namespace {

// Longest line accepted, counting its line feed.
constexpr size_t kMaxLineBytes = 65536;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  // A negative descriptor means the open failed, so there is nothing to close.
  ~FileDescriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool isKeyStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Keys must be an ASCII letter or underscore followed by letters, digits or underscores. UTF-8
// bytes, '-' and a leading digit all fail, and so does "export KEY".
bool validKey(std::string_view key) {
  if (key.empty() || !isKeyStart(key[0])) {
    return false;
  }
  for (char c : key.substr(1)) {
    if (!isKeyStart(c) && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

Error lineError(const std::string& path, int64_t lineNo, std::string_view what) {
  return NewError(path + ":" + std::to_string(lineNo) + ": " + std::string(what));
}

// Applies one line (without its line feed) of the file.
Status applyLine(const std::string& path, int64_t lineNo, std::string_view raw) {
  // Trimming also drops the carriage return of a CRLF line ending.
  std::string_view line = strings::TrimSpace(raw);
  if (line.empty() || line[0] == '#') {
    return {};
  }
  // Only the first '=' splits, so "a=b==c" keeps its later '=' in the value.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) {
    return lineError(path, lineNo, "expected KEY=VALUE");
  }
  std::string key(strings::TrimSpace(line.substr(0, eq)));
  if (!validKey(key)) {
    return lineError(path, lineNo, "invalid environment key");
  }
  // Any variable already present wins, even one set to empty.
  if (std::getenv(key.c_str()) != nullptr) {
    return {};
  }
  std::string_view value = strings::TrimSpace(line.substr(eq + 1));
  // One matching pair is removed: "\"\"a\"\"" becomes "\"a\"". A lone or unmatched quote stays as
  // it is.
  if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
    value = value.substr(1, value.size() - 2);
  }
  // setenv would silently cut the value at a NUL byte.
  if (value.find('\0') != std::string_view::npos) {
    return SysError("setenv", "", EINVAL);
  }
  // An overwrite flag of 0 leaves an existing value in place.
  if (::setenv(key.c_str(), std::string(value).c_str(), 0) != 0) {
    return SysError("setenv", "", errno);
  }
  return {};
}

}  // namespace

Status LoadEnvFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return SysError("open", path, errno);
  }
  std::string pending;
  int64_t lineNo = 0;
  char buf[16384];
  for (;;) {
    // A read interrupted by a signal is retried rather than reported.
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return SysError("read", path, errno);
    }
    if (n == 0) {
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
      ++lineNo;
      // The count includes the line feed, so 65535 bytes plus '\n' is exactly the limit and
      // passes.
      if (lf - start + 1 > kMaxLineBytes) {
        return lineError(path, lineNo, "line too long");
      }
      if (auto s = applyLine(path, lineNo, std::string_view(pending).substr(start, lf - start));
          !s) {
        return s;
      }
    }
    // Complete lines are dropped and only the unfinished tail stays for the next chunk.
    pending.erase(0, start);
    // A line that cannot end within the limit fails without reading the rest of it.
    if (pending.size() >= kMaxLineBytes) {
      // lineNo counts only finished lines, so the unfinished one is lineNo + 1.
      return lineError(path, lineNo + 1, "line too long");
    }
  }
  if (!pending.empty()) {
    return applyLine(path, lineNo + 1, pending);
  }
  return {};
}

}  // namespace corvanlink::config
