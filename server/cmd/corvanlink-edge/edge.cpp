/*
 * Runs the edge discovery service and its key setup. runEdge loads the configuration and ticket
 * key, starts the UDP listener, and serves on a second thread. Meanwhile the main thread polls a
 * signalfd for SIGINT and SIGTERM together with serveResult's eventfd, which becomes readable when
 * Serve returns. A signal cancels the context and closes the server through shutdownEdge and
 * finishShutdown, within a time limit. An early end of Serve is either reported as a failure or
 * followed by the same shutdown. initKey is the separate command that creates or keeps the key
 * file.
 */
#include "server/cmd/corvanlink-edge/edge.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/signal_name.h"
#include "platform/version/version.h"
#include "server/internal/config/edge_config.h"
#include "server/internal/config/unknown_settings.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/edgekey/edgekey.h"
#include "server/internal/secretfile/secretfile.h"

namespace corvanlink::edge {
namespace {

// Waits until fd is readable or timeout_ms passes (-1: no limit); true when readable.
bool waitReadable(int fd, int timeout_ms) {
  // Retries only when a signal interrupts poll; a timeout (0) and any other error both give false.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0 || errno != EINTR) {
      return n > 0;
    }
  }
}

int millisecondsCeil(Duration d) {
  // Rounds nanoseconds up, so a short positive wait never becomes a non-blocking poll: 1,500,000
  // ns gives 2 and 1 ns gives 1. Zero or negative durations give 0, a poll that does not block,
  // and huge values are capped at INT32_MAX instead of overflowing the int.
  int64_t ms = (d.count() + 999999) / 1000000;
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX));
}

// SIGINT and SIGTERM, blocked in every thread and read from a descriptor instead, so that only
// the main thread sees them and later ones wait harmlessly while the shutdown runs.
class signalSubscription {
 public:
  signalSubscription() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    fd_ = ::signalfd(-1, &set_, SFD_CLOEXEC);
    // Only descriptor exhaustion at start-up can make this fail.
    if (fd_ < 0) {
      std::perror("signalfd");
      std::abort();
    }
  }
  ~signalSubscription() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  signalSubscription(const signalSubscription&) = delete;
  signalSubscription& operator=(const signalSubscription&) = delete;

  int fd() const { return fd_; }

  // Returns the pending signal number, or 0 on a short or failed read. It blocks when nothing is
  // pending, so it is called only after poll reports the descriptor readable.
  uint32_t Read() const {
    signalfd_siginfo info{};
    ssize_t n = ::read(fd_, &info, sizeof(info));
    return n == static_cast<ssize_t>(sizeof(info)) ? info.ssi_signo : 0;
  }

 private:
  sigset_t set_{};
  int fd_ = -1;
};

struct keyHolder {
  edgekey::Key key{};
  // Wipes the key on every return from runEdge, including the early error returns.
  ~keyHolder() { crypto::Wipe(key); }
};

}  // namespace

serveResult::serveResult() : fd_(::eventfd(0, EFD_CLOEXEC)) {}

serveResult::~serveResult() { ::close(fd_); }

void serveResult::Send(Status result) {
  {
    MutexLock lock(mu_);
    result_ = std::move(result);
  }
  // The counter is written only after the result is stored, so a readable descriptor always means
  // result_ is set.
  uint64_t one = 1;
  // An eventfd counter write of eight bytes cannot fail short of overflow.
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof(one));
}

std::optional<Status> serveResult::Wait(Duration timeout) {
  // Only polls and never reads the counter, so the descriptor stays readable and later calls
  // return the same result at once.
  if (!waitReadable(fd_, millisecondsCeil(timeout))) {
    return std::nullopt;
  }
  MutexLock lock(mu_);
  return result_;
}

Status finishShutdown(const Status& closed, serveResult& served, Duration timeout,
                      bool serve_ended) {
  // Closing an already closed server counts as success; any other close error is returned wrapped,
  // with no wait for Serve.
  if (!closed.ok() && !closed.error().Is(discovery::ErrServerClosed)) {
    return WrapError("close UDP discovery listener: " + closed.error().message(), closed.error());
  }
  if (serve_ended) {
    return OkStatus();
  }
  auto result = served.Wait(timeout);
  if (!result) {
    return WrapError("UDP discovery shutdown exceeded " + timeout.String() + ": " +
                         ErrDeadlineExceeded.message(),
                     ErrDeadlineExceeded);
  }
  // A cancelled context or a closed server is how Serve is expected to end after Close.
  if (result->ok() || result->error().Is(ErrContextCanceled) ||
      result->error().Is(discovery::ErrServerClosed)) {
    return OkStatus();
  }
  return *result;
}

int initKey() {
  auto cfg = config::LoadEdgeFromEnv();
  if (!cfg.ok()) {
    (void)std::fprintf(stderr, "error: configuration failed: %s\n", cfg.error().message().c_str());
    return 1;
  }
  secretfile::KeyOrigin origin = secretfile::KeyOrigin::kLoaded;
  auto key = edgekey::LoadOrCreate(cfg->TicketKeyFile, files::Default(), &origin);
  if (!key.ok()) {
    (void)std::fprintf(stderr, "error: edge ticket key failed: %s\n",
                       key.error().message().c_str());
    return 1;
  }
  std::string fingerprint = edgekey::Fingerprint(*key);
  // Only the fingerprint and path are needed from here on, so the key is wiped at once.
  crypto::Wipe(*key);
  // Standard output keeps its one line, which scripts read; what happened goes beside it.
  (void)std::printf("edge_ticket_key=%s\n", cfg->TicketKeyFile.c_str());
  (void)std::fprintf(stderr, "%s fingerprint=%s\n",
                     origin == secretfile::KeyOrigin::kCreated
                         ? "created a new edge ticket key"
                         : "kept the edge ticket key already in the file",
                     fingerprint.c_str());
  return 0;
}

int runEdge() {
  const log::Logger logger(1, log::Level::kInfo);
  auto cfg = config::LoadEdgeFromEnv();
  if (!cfg.ok()) {
    logger.Error("configuration failed", {{"error", cfg.error()}});
    return 1;
  }
  for (const config::UnknownSetting& u : config::UnknownSettingsInEnvironment()) {
    logger.Warn("unknown setting", {{"name", u.Name}, {"closest", u.Closest}});
  }
  // The edge only ever reads the key; init-key creates it.
  keyHolder key;
  {
    auto loaded = edgekey::Load(cfg->TicketKeyFile);
    if (!loaded.ok()) {
      logger.Error("edge ticket key failed",
                   {{"path", cfg->TicketKeyFile}, {"error", loaded.error()}});
      return 1;
    }
    key.key = *loaded;
    // Copies the key into the holder and wipes the loaded copy at once, leaving only the holder's
    // copy in this frame.
    crypto::Wipe(*loaded);
  }
  logger.Info("edge ticket key loaded",
              {{"path", cfg->TicketKeyFile}, {"fingerprint", edgekey::Fingerprint(key.key)}});
  auto server = discovery::Listen(cfg->BindAddr, logger, key.key,
                                  {cfg->IngressRateLimitWindow, cfg->IngressRateLimitMax,
                                   cfg->ClientRateLimitWindow, cfg->ClientRateLimitMax});
  // This frame's copy is wiped as soon as Listen returns, whether or not it succeeded.
  crypto::Wipe(key.key);
  if (!server.ok()) {
    logger.Error("UDP discovery listen failed",
                 {{"addr", cfg->BindAddr}, {"error", server.error()}});
    return 1;
  }

  // Blocked before the serving thread starts, so that it inherits the mask.
  signalSubscription signals;
  Context ctx = Context().WithCancel();
  serveResult served;
  discovery::Server& srv = **server;
  // The thread holds references to srv, served and logger. For that reason every return below
  // joins it first, and the failed-shutdown path exits without unwinding.
  std::thread serving([&srv, &served, &logger, ctx] {
    logger.Info("edge discovery listening", {{"addr", srv.Addr().String()},
                                             {"version", version::kVersion},
                                             {"commit", version::kCommit}});
    served.Send(srv.Serve(ctx));
  });

  std::array<pollfd, 2> waits = {pollfd{signals.fd(), POLLIN, 0}, pollfd{served.fd(), POLLIN, 0}};
  while (::poll(waits.data(), waits.size(), -1) < 0 && errno == EINTR) {
  }
  // If both descriptors are ready, the end of Serve takes precedence and the pending signal is
  // left unread.
  bool serve_ended = (waits[1].revents & POLLIN) != 0;
  if (serve_ended) {
    // A zero timeout is enough, because poll already saw the descriptor readable, so the result is
    // set.
    Status result = *served.Wait(Duration());
    // A clean end (ok or cancelled) still goes on to close the server below; with serve_ended set,
    // nothing further is awaited.
    if (!result.ok() && !result.error().Is(ErrContextCanceled)) {
      logger.Error("edge stopped", {{"error", result.error()}});
      serving.join();
      return 1;
    }
  } else {
    logger.Info("shutdown requested", {{"signal", SignalName(static_cast<int>(signals.Read()))}});
  }
  // Cancelling before Close lets Serve end either by context or by the closed socket, and
  // finishShutdown accepts both.
  ctx.Cancel();
  if (auto st = shutdownEdge(srv, served, cfg->ShutdownTimeout, serve_ended); !st.ok()) {
    logger.Error("edge graceful shutdown failed", {{"error", st.error()}});
    // The serving thread may still be inside the server and this frame: end the process
    // without unwinding what it uses.
    std::_Exit(1);
  }
  serving.join();
  logger.Info("shutdown complete");
  return 0;
}

}  // namespace corvanlink::edge
