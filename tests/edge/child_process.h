#pragma once

// A program run by a test: started with exactly the environment given, its standard output read
// line by line, its standard error kept, signalled, and waited for.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace corvanlink::testing {

class ChildProcess {
 public:
  // Runs program with args; env holds "KEY=value" entries and nothing is inherited.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    ::close(out_);
    ::close(err_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }

  // The next line of standard output without its line feed; nothing at its end or when none is
  // complete within timeout_ms.
  std::optional<std::string> ReadLine(int timeout_ms = 10000) {
    for (;;) {
      if (size_t nl = out_buf_.find('\n'); nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) != 1 || !readInto(out_, out_buf_)) {
        return std::nullopt;
      }
    }
  }

  void Signal(int signo) const { ::kill(pid_, signo); }

  // Waits for the end and returns the exit status (128 + the signal when killed by one); the rest
  // of both outputs stays readable.
  int Wait() {
    if (!status_) {
      while (readInto(out_, out_buf_)) {
      }
      while (readInto(err_, err_buf_)) {
      }
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return *status_;
  }

  // Standard output not yet read as lines. REQUIRES: Wait() has returned.
  const std::string& RestOfStdout() const { return out_buf_; }
  // REQUIRES: Wait() has returned.
  const std::string& Stderr() const { return err_buf_; }

 private:
  // Appends what one read returns; false at the end.
  static bool readInto(int fd, std::string& buf) {
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) {
      return false;
    }
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::string err_buf_;
  std::optional<int> status_;
};

}  // namespace corvanlink::testing
