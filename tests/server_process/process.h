#pragma once

// Child processes for end-to-end tests: start a program with an environment of the test's own
// (nothing inherited but PATH), read its output lines as they come, signal it, wait for it.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"

namespace corvanlink::e2e {

using Millis = std::chrono::milliseconds;

class ChildProcess {
 public:
  // env holds KEY=VALUE entries.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env);
  // Kills the process if it still runs.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  std::vector<std::string> StdoutLines() const;
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the process closed its output (after it exited).
  void JoinOutput();
  // The first stdout line containing text, waiting up to timeout for it.
  std::optional<std::string> WaitForLine(const std::string& text, Millis timeout) const;
  // The next stdout line that NextLine has not returned yet, without its line feed, waiting up to
  // timeout for it; nothing when none is complete by then or stdout has closed first.
  std::optional<std::string> NextLine(Millis timeout = Millis(10000));
  // Stdout after the lines NextLine returned.
  std::string RestOfStdout() const;
  void Signal(int sig) const;
  // The exit status, or nullopt if still running at timeout; -signal for a killed process. Once
  // it has exited, its output has been read to the end.
  std::optional<int> Wait(Millis timeout);

 private:
  ChildProcess() = default;
  void Drain(int fd, bool is_stdout);
  std::vector<std::string> StdoutLinesLocked() const REQUIRES(mu_);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable Mutex mu_;
  mutable CondVar cv_;
  std::string out_ GUARDED_BY(mu_);
  std::string err_ GUARDED_BY(mu_);
  size_t taken_ GUARDED_BY(mu_) = 0;  // bytes of out_ that NextLine returned
  bool out_closed_ GUARDED_BY(mu_) = false;
  std::thread out_thread_;
  std::thread err_thread_;
};

struct CommandResult {
  int status = -1;  // exit status; -1 on time-out
  std::string out;
  std::string err;
};

// Runs a command to its end (killed after timeout) with the given environment added to PATH.
CommandResult RunCommand(const std::vector<std::string>& argv, Millis timeout,
                         const std::vector<std::string>& env = {});

// A TCP port on 127.0.0.1 that was free a moment ago: bound with port 0, read, released.
int FreePort();
// The same for a UDP port.
int FreeUDPPort();

// A service that started listening, or, when none did, what the last attempt printed.
struct Listening {
  std::unique_ptr<ChildProcess> process;
  std::string addr;    // host:port
  std::string output;  // stdout and stderr of the last failed attempt
};

// Starts argv with env and "<addr_var>=<host>:<port>" on a port of the given kind (SOCK_STREAM or
// SOCK_DGRAM) that was free a moment ago, and waits for a stdout line containing ready. Another
// process may take the port in between, so a start that exits is tried again on another port,
// three times at most.
Listening StartListening(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& addr_var, const std::string& host, int port_kind,
                         const std::string& ready);

// Resident memory of a process in KiB, and its open descriptors (both from /proc; 0 and -1 when
// the process is gone).
long ResidentKiB(pid_t pid);
int OpenFds(pid_t pid);

}  // namespace corvanlink::e2e
