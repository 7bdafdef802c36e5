// A server for the transport benchmark: answers every request with 204 and no body.
//
//   corvanlink-bench-transport-server <addr> [<cert.pem> <key.pem>]
// Environment: BENCH_IO_THREADS, BENCH_WORKER_THREADS, BENCH_MAX_STREAMS,
// BENCH_READ_HEADER_TIMEOUT_MS. Prints "listening
// <addr>" once serving, stops on SIGINT or SIGTERM.

#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/http/server.h"

namespace {

// Unset or empty variables give the fallback; any other value goes through atoi, so a non-numeric
// one such as "abc" becomes 0 rather than the fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvanlink;
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s <addr> [<cert.pem> <key.pem>]\n", argv[0]);
    return 2;
  }
  // SIGINT and SIGTERM are blocked before any thread starts, so the serving thread inherits the
  // mask and the signals are taken only by the sigwait below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  http::ServerOptions opts;
  opts.handler = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
  opts.io_threads = EnvInt("BENCH_IO_THREADS", 0);
  opts.worker_threads = EnvInt("BENCH_WORKER_THREADS", 0);
  // Left unset, this allows 128 concurrent HTTP/2 streams per connection, and the header timeout
  // below defaults to 5000 ms.
  opts.http2_max_concurrent_streams = static_cast<uint32_t>(EnvInt("BENCH_MAX_STREAMS", 128));
  opts.read_header_timeout = Duration::Milliseconds(EnvInt("BENCH_READ_HEADER_TIMEOUT_MS", 5000));
  opts.idle_timeout = Duration::Seconds(60);
  opts.error_log = [](std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  };
  http::Server server(std::move(opts));
  auto ln = http::Listener::Listen(argv[1]);
  if (!ln.ok()) {
    std::fprintf(stderr, "%s\n", ln.error().message().c_str());
    return 1;
  }
  std::printf("listening %s\n", ln->Addr().c_str());
  std::fflush(stdout);
  Status served;
  // A serving failure other than ErrServerClosed raises SIGTERM on this process, which the sigwait
  // below takes just like a stop from outside.
  std::thread serving([&] {
    served = argc == 4 ? server.ServeTLS(*ln, argv[2], argv[3]) : server.Serve(*ln);
    if (!served.ok() && !errors::Is(served.error(), http::ErrServerClosed)) {
      std::fprintf(stderr, "%s\n", served.error().message().c_str());
      ::kill(::getpid(), SIGTERM);
    }
  });
  int sig = 0;
  // After either signal, Shutdown gets five seconds to drain and its status is ignored; join then
  // waits for Serve or ServeTLS to return.
  sigwait(&signals, &sig);
  (void)server.Shutdown(Context().WithDeadline(Time::Now().Add(Duration::Seconds(5))));
  serving.join();
  return 0;
}
