#pragma once

// The corvanlink-edge program: key initialisation, the service's start-up, signals and graceful
// shutdown. main.cpp only dispatches on the arguments.

#include <concepts>
#include <optional>

#include "platform/duration.h"
#include "platform/result.h"
#include "platform/sync.h"

namespace corvanlink::edge {

// `corvanlink-edge init-key`: creates the edge ticket key file when it is missing and prints its
// path. Returns the exit status.
int initKey();

// The service: serves until SIGINT or SIGTERM, then shuts down. Returns the exit status.
int runEdge();

// A one-slot channel on which the serving thread reports how Serve ended. Its descriptor
// becomes readable once the result is in, so the main thread can wait for it and for signals
// together.
class serveResult {
 public:
  serveResult();
  ~serveResult();
  serveResult(const serveResult&) = delete;
  serveResult& operator=(const serveResult&) = delete;

  // REQUIRES: called at most once.
  void Send(Status result) EXCLUDES(mu_);
  // The result, waiting for it at most timeout; nothing when the time runs out.
  std::optional<Status> Wait(Duration timeout) EXCLUDES(mu_);
  int fd() const { return fd_; }

 private:
  const int fd_;
  Mutex mu_;
  std::optional<Status> result_ GUARDED_BY(mu_);
};

// What the shutdown closes: anything with a Close that returns a Status.
template <typename T>
concept edgeCloser = requires(T& closer) {
  { closer.Close() } -> std::same_as<Status>;
};

// The end of shutdownEdge once the server's Close has returned closed.
Status finishShutdown(const Status& closed, serveResult& served, Duration timeout,
                      bool serve_ended);

// Closes the server, then, unless serving has already ended, waits at most timeout for the
// serving thread's result. Closing twice, a cancelled context and a closed socket all count as a
// clean end.
template <edgeCloser Closer>
Status shutdownEdge(Closer& server, serveResult& served, Duration timeout, bool serve_ended) {
  return finishShutdown(server.Close(), served, timeout, serve_ended);
}

}  // namespace corvanlink::edge
