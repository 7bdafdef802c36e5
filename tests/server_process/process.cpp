/*
 * Spawns child processes with posix_spawnp, a small fixed environment and stdout and stderr on
 * close-on-exec pipes, and gives tests a thread-safe view of what those processes print. Each
 * child has two reader threads that append to out_ and err_ under mu_ and wake cv_, and
 * WaitForLine and NextLine wait on cv_ until a steady-clock deadline. Wait polls waitpid, caches
 * the status in status_ and joins the readers, so the output is complete once an exit is reported.
 * RunCommand and StartListening are built on these pieces, and the port, memory and descriptor
 * helpers read what the kernel and /proc report.
 */
#include "tests/server_process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace corvanlink::e2e {
namespace {

// The pointers point into v's own buffers, so the result is only usable while v lives and is not
// resized; the trailing null ends the array the way argv and envp require.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

// PATH comes from the test's own environment, or /usr/bin:/bin when it is unset, so posix_spawnp
// can still find the program, and TZ is fixed to UTC; the caller's entries come after these two.
std::vector<std::string> BaseEnv(const std::vector<std::string>& env) {
  std::vector<std::string> all;
  const char* path = std::getenv("PATH");
  all.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
  all.push_back("TZ=UTC");
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env) {
  int out[2];
  int err[2];
  // Close-on-exec keeps both pipe ends out of any program started while these are open; the child
  // still gets its own plain copies on descriptors 1 and 2 through the dup2 actions below.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Stdin reads /dev/null, so a child that reads its input sees end of file at once instead of
  // waiting on the test's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The child starts with default signal handling and nothing blocked, whatever the test does.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The copies are needed because CStrings takes non-const char pointers into the strings, and
  // they must stay alive until posix_spawnp has returned.
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = BaseEnv(env);
  auto argp = CStrings(args);
  auto envp = CStrings(envs);
  std::unique_ptr<ChildProcess> p(new ChildProcess());
  // posix_spawnp searches PATH for argp[0] and writes the child's pid straight into pid_, which
  // Signal, Wait and the destructor use.
  int rc = ::posix_spawnp(&p->pid_, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends were already closed on both paths, so once the child exits the readers
  // see end of file, because the child held the last copies.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return nullptr;
  }
  ChildProcess* raw = p.get();
  // The threads get a raw pointer and never own the object; the destructor joins them before any
  // member they touch is destroyed.
  p->out_thread_ = std::thread([raw, fd = out[0]] { raw->Drain(fd, true); });
  p->err_thread_ = std::thread([raw, fd = err[0]] { raw->Drain(fd, false); });
  return p;
}

// Reads until end of file or an error. Each chunk is appended under mu_ and announced on cv_ so
// that waiters check again. Only the stdout reader sets out_closed_, which lets NextLine stop
// waiting once no further line can arrive.
void ChildProcess::Drain(int fd, bool is_stdout) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) {
      break;
    }
    MutexLock lock(mu_);
    (is_stdout ? out_ : err_).append(buf, static_cast<size_t>(n));
    cv_.NotifyAll();
  }
  ::close(fd);
  if (is_stdout) {
    MutexLock lock(mu_);
    out_closed_ = true;
    cv_.NotifyAll();
  }
}

// A child that was never reaped is killed and reaped here, waiting up to ten seconds. The readers
// are then joined, because destroying a std::thread that is still joinable would call
// std::terminate.
ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait(Millis(10000));
  }
  JoinOutput();
}

void ChildProcess::JoinOutput() {
  if (out_thread_.joinable()) {
    out_thread_.join();
  }
  if (err_thread_.joinable()) {
    err_thread_.join();
  }
}

std::string ChildProcess::Stdout() const {
  MutexLock lock(mu_);
  return out_;
}

std::vector<std::string> ChildProcess::StdoutLines() const {
  MutexLock lock(mu_);
  return StdoutLinesLocked();
}

// Only complete lines count: for out_ = "a\nb\nc", line feeds are found at 1 and 3, which gives
// "a" and "b"; the unterminated "c" is left for a later call.
std::vector<std::string> ChildProcess::StdoutLinesLocked() const {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = out_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out_.substr(start, nl - start));
  }
  return lines;
}

std::string ChildProcess::Stderr() const {
  MutexLock lock(mu_);
  return err_;
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string& text,
                                                     Millis timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  // The first pass runs with in_time set to true, so a line that is already present returns
  // without any wait. After each wake-up every line is scanned again from the start, and the scan
  // made after the deadline is the last one. A zero timeout makes this a single check.
  for (bool in_time = true;; in_time = cv_.WaitUntil(mu_, deadline)) {
    for (const std::string& line : StdoutLinesLocked()) {
      if (line.find(text) != std::string::npos) {
        return line;
      }
    }
    if (!in_time) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> ChildProcess::NextLine(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mu_);
  for (bool in_time = true;; in_time = cv_.WaitUntil(mu_, deadline)) {
    // taken_ marks the first byte not yet handed out. For out_ = "x\nyz" and taken_ = 0, this
    // returns "x" and sets taken_ to 2; a second call then waits, because "yz" has no line feed
    // yet.
    if (size_t nl = out_.find('\n', taken_); nl != std::string::npos) {
      std::string line = out_.substr(taken_, nl - taken_);
      taken_ = nl + 1;
      return line;
    }
    // Once stdout has closed, a partial last line is never returned here; RestOfStdout still shows
    // it.
    if (!in_time || out_closed_) {
      return std::nullopt;
    }
  }
}

std::string ChildProcess::RestOfStdout() const {
  MutexLock lock(mu_);
  return out_.substr(taken_);
}

void ChildProcess::Signal(int sig) const {
  if (!status_) {
    ::kill(pid_, sig);
  }
}

// waitpid is polled every 10 ms without blocking, so the deadline can be kept; a timeout of zero
// checks once.
std::optional<int> ChildProcess::Wait(Millis timeout) {
  if (status_) {
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives 0 to 255 and death by a signal gives the negated signal number, for
      // example -9 after SIGKILL.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      // Everything the process wrote is read before its exit is reported: a caller looks for
      // its last lines next.
      JoinOutput();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(Millis(10));
  }
}

CommandResult RunCommand(const std::vector<std::string>& argv, Millis timeout,
                         const std::vector<std::string>& env) {
  CommandResult result;
  std::unique_ptr<ChildProcess> p = ChildProcess::Start(argv, env);
  if (!p) {
    return result;
  }
  // On a timeout the child is killed and reaped, but the status stays -1, the same value a failed
  // start leaves in CommandResult.
  std::optional<int> st = p->Wait(timeout);
  if (!st) {
    p->Signal(SIGKILL);
    p->Wait(Millis(5000));
  }
  // Joining before the copies are taken makes out and err hold everything the child wrote.
  p->JoinOutput();
  result.status = st.value_or(-1);
  result.out = p->Stdout();
  result.err = p->Stderr();
  return result;
}

namespace {

// Binds a socket of the given type to 127.0.0.1 port 0 and reads the port it got.
int freeLoopbackPort(int type) {
  // Binding port 0 lets the kernel choose a port, and getsockname reads that choice back. The
  // socket is closed before the port is returned, so the port is only probably still free when the
  // caller uses it; -1 means bind or getsockname failed.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return -1;
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace

int FreePort() { return freeLoopbackPort(SOCK_STREAM); }

int FreeUDPPort() { return freeLoopbackPort(SOCK_DGRAM); }

Listening StartListening(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& addr_var, const std::string& host, int port_kind,
                         const std::string& ready) {
  Listening out;
  // Each attempt takes a fresh port. A child that cannot be spawned at all ends the loop at once.
  // A child that exits, or prints nothing for 15 s, is reaped and its output kept. After three
  // such attempts the result has no process, only the last output.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string addr = host;
    addr += ':';
    addr += std::to_string(freeLoopbackPort(port_kind));
    std::vector<std::string> with_addr = env;
    with_addr.push_back(addr_var + "=" + addr);
    auto p = ChildProcess::Start(argv, with_addr);
    if (!p) {
      out.output = "cannot start " + argv.at(0);
      return out;
    }
    auto deadline = std::chrono::steady_clock::now() + Millis(15000);
    while (std::chrono::steady_clock::now() < deadline) {
      // Short 100 ms waits alternate with a zero-time exit check, so a child that dies early is
      // noticed within about 100 ms rather than after 15 s.
      if (p->WaitForLine(ready, Millis(100))) {
        out.process = std::move(p);
        out.addr = addr;
        return out;
      }
      if (p->Wait(Millis(0))) {
        break;
      }
    }
    // A child still running at the deadline is killed and reaped before its output is read.
    if (!p->Wait(Millis(0))) {
      p->Signal(SIGKILL);
      p->Wait(Millis(10000));
    }
    p->JoinOutput();
    out.output = p->Stdout() + p->Stderr();
  }
  return out;
}

// A line such as "VmRSS:     1234 kB" gives 1234, because stol skips the leading spaces and stops
// at the space before kB; a missing file or a missing line gives 0.
long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

// Every entry of /proc/<pid>/fd apart from . and .. is one open descriptor; -1 means the directory
// could not be opened.
int OpenFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) {
    return -1;
  }
  int n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

}  // namespace corvanlink::e2e
