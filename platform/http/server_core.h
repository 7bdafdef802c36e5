#pragma once

// Internals shared by the accept loop and the HTTP/1.1 and HTTP/2 connections.

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/request.h"
#include "platform/http/server.h"
#include "platform/http/tls_socket.h"
#include "platform/http/worker_pool.h"
#include "platform/sync.h"

namespace corvanlink::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using TlsStream = TlsSocket;

inline constexpr TimePoint kNever = TimePoint::max();

// The most of a request body that a handler left unread which is still taken in and dropped
// after the answer, keeping the connection (HTTP/1.1) or the stream (HTTP/2) clean. Beyond it,
// the connection is closed or the stream reset.
inline constexpr uint64_t kMaxDrainBytes = 256 * 1024;

// The TCP socket under a connection's stream.
inline tcp::socket& Lowest(tcp::socket& s) { return s; }
inline tcp::socket& Lowest(TlsStream& s) { return s.next_layer(); }

// Writes all of buffers. Over TLS, what the socket takes at once is written without a trip
// through the event loop; the rest, and everything over plain TCP, is written asynchronously.
template <class Stream, size_t N>
asio::awaitable<boost::system::error_code> WriteAll(Stream& stream,
                                                    std::array<asio::const_buffer, N> buffers) {
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  boost::system::error_code ec;
  size_t taken = 0;
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    taken = stream.WriteNow(buffers, ec);
  }
  if (!ec && taken < asio::buffer_size(buffers)) {
    for (asio::const_buffer& b : buffers) {
      size_t skip = std::min(taken, b.size());
      b += skip;
      taken -= skip;
    }
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, buffers, kTuple);
  }
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (!ec && stream.has_unsent_output()) {
      std::tie(ec) = co_await stream.async_flush(kTuple);
    }
  }
  co_return ec;
}

// now + d, or kNever when d is zero or negative (no limit).
inline TimePoint DeadlineAfter(TimePoint from, Duration d) {
  return d.count() > 0 ? from + std::chrono::nanoseconds(d.count()) : kNever;
}

// A wake-up for one coroutine waiting on a strand. Notify and Wait run on that strand; a Notify
// with nobody waiting is remembered.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex, kNever) {}
  asio::awaitable<void> Wait() {
    if (!set_) {
      timer_.expires_at(kNever);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    set_ = false;
  }
  void Notify() {
    set_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// A connection's next deadline, watched by the server's sweeper instead of a timer per
// connection: setting it is a plain store, and once it has passed the sweeper calls fire (from its
// own thread) until the connection calls Rearmed. Deadlines are kept to the sweeper's tick.
class DeadlineSlot {
 public:
  explicit DeadlineSlot(std::function<void()> fire) : fire_(std::move(fire)) {}
  void Set(TimePoint tp) { at_.store(tp.time_since_epoch().count(), std::memory_order_relaxed); }
  // Moves the deadline earlier, never later.
  void Lower(TimePoint tp) {
    int64_t v = tp.time_since_epoch().count();
    int64_t cur = at_.load(std::memory_order_relaxed);
    while (v < cur && !at_.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
  }
  // The connection took the last fire; the next passed deadline fires again.
  void Rearmed() { posted_.store(false, std::memory_order_relaxed); }

 private:
  friend class ServerCore;
  bool Due(int64_t now) {
    return at_.load(std::memory_order_relaxed) <= now &&
           !posted_.exchange(true, std::memory_order_relaxed);
  }
  std::atomic<int64_t> at_{kNever.time_since_epoch().count()};
  std::atomic<bool> posted_{false};
  const std::function<void()> fire_;
};

// One request and its answer, shared by a connection and the worker running the handler.
struct Exchange {
  Exchange(RequestHead head, std::unique_ptr<Body> body, Context ctx)
      : request(std::move(head), std::move(body), std::move(ctx)) {}
  Request request;
  BufferedResponse response;
  // Set when the handler threw: what it threw.
  std::optional<std::string> panic;
  // While a worker has the exchange: what runs on an I/O thread once the handler returned, and
  // the reference that keeps the exchange alive until then.
  std::function<void()> done;
  std::shared_ptr<Exchange> self;
};

class AcceptLoop;

class ServerCore {
 public:
  explicit ServerCore(ServerOptions options);
  ~ServerCore();

  const ServerOptions& options() const { return opts_; }
  asio::io_context& io() { return io_; }
  // Where a new connection runs: a strand of its own, or the loop itself when a single thread
  // runs it (everything is in order there already).
  asio::any_io_executor ConnectionExecutor();

  void Diag(const std::string& line) const {
    if (opts_.error_log) {
      opts_.error_log(line);
    }
  }

  // Runs the handler on a worker thread, then done() on an I/O thread.
  void RunHandler(std::shared_ptr<Exchange> ex, std::function<void()> done);

  // Every open connection registers how to start its graceful shutdown and how to close it
  // (both post to the connection's strand). Returns 0 when the server is already shutting down.
  uint64_t Register(std::function<void()> on_shutdown, std::function<void()> on_close,
                    std::shared_ptr<DeadlineSlot> deadline = nullptr);
  void Unregister(uint64_t id);
  bool shutting_down() const;

  Status Serve(Listener& listener, std::shared_ptr<asio::ssl::context> tls);
  // Gives every TLS listener a new context for the connections it accepts from now on.
  Status ReplaceTls(std::shared_ptr<asio::ssl::context> tls);
  Status Shutdown(const Context& ctx);
  void Close();
  // Closes everything and stops the threads; the destructor's work.
  void Stop();
  Server::Stats stats() const;
  const std::shared_ptr<std::atomic<int64_t>>& serving() const { return serving_; }

 private:
  struct Conn {
    std::function<void()> on_shutdown;
    std::function<void()> on_close;
    std::shared_ptr<DeadlineSlot> deadline;
  };

  // The worker's part of RunHandler, and the I/O thread's part after it.
  void RunTask(Exchange* ex);
  void RunFinished();

  // Stops accepting and runs one hook of every open connection.
  void StopAcceptingAndNotify(std::function<void()> Conn::*hook);
  asio::awaitable<void> Sweep();

  const ServerOptions opts_;
  const int io_thread_count_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  std::unique_ptr<WorkerPool> workers_;
  // The sweeper that fires connections' passed deadlines, on its own strand.
  asio::steady_timer sweep_timer_;
  std::chrono::nanoseconds sweep_tick_;
  std::atomic<bool> sweeping_{true};

  std::atomic<int64_t> active_handlers_{0};
  // Accepted connections whose serving has not ended, counted until their coroutine's frame is
  // gone. Shared with the completion handlers, which may outlive the server.
  const std::shared_ptr<std::atomic<int64_t>> serving_ = std::make_shared<std::atomic<int64_t>>(0);
  mutable Mutex mu_;
  CondVar cv_;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Conn> conns_ GUARDED_BY(mu_);
  int running_io_threads_ GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<AcceptLoop>> acceptors_ GUARDED_BY(mu_);

  // Exchanges whose handler returned, waiting for an I/O thread; one posted RunFinished takes
  // all that gathered. The exchanges and their callbacks are made and freed on I/O threads only,
  // which keeps the allocator's per-thread caches warm.
  Mutex finished_mu_;
  std::vector<std::shared_ptr<Exchange>> finished_ GUARDED_BY(finished_mu_);
  std::vector<std::shared_ptr<Exchange>> spare_ GUARDED_BY(finished_mu_);
};

// Registers a connection with the server: its graceful shutdown, its close and its passed
// deadlines each run the given member on the connection's strand, while the connection lives.
// Returns the registration (0 when the server is already shutting down) and the deadline slot.
template <class Conn>
std::pair<uint64_t, std::shared_ptr<DeadlineSlot>> RegisterConnection(
    ServerCore& core, const std::shared_ptr<Conn>& conn, const asio::any_io_executor& ex,
    void (Conn::*on_shutdown)(), void (Conn::*on_close)(), void (Conn::*on_deadline)()) {
  std::weak_ptr<Conn> weak = conn;
  auto on_strand = [weak, ex](void (Conn::*member)()) {
    return [weak, ex, member] {
      asio::post(ex, [weak, member] {
        if (auto c = weak.lock()) {
          ((*c).*member)();
        }
      });
    };
  };
  auto slot = std::make_shared<DeadlineSlot>(on_strand(on_deadline));
  uint64_t id = core.Register(on_strand(on_shutdown), on_strand(on_close), slot);
  return {id, std::move(slot)};
}

// Serves one accepted connection; the slot is released when it returns.
asio::awaitable<void> ServeConnection(ServerCore* core, tcp::socket socket,
                                      std::shared_ptr<asio::ssl::context> tls,
                                      std::shared_ptr<void> slot);

// The HTTP/1.1 connection over plain TCP or TLS, and the HTTP/2 connection over TLS.
asio::awaitable<void> ServeHttp1(ServerCore* core, tcp::socket socket, std::string remote);
asio::awaitable<void> ServeHttp1(ServerCore* core, TlsStream stream, std::string remote);
asio::awaitable<void> ServeHttp2(ServerCore* core, TlsStream stream, std::string remote);
// HTTP/2 with prior knowledge over a plain connection: the server never offers it; the fuzzer
// feeds frames through it without a TLS handshake per input.
asio::awaitable<void> ServeHttp2(ServerCore* core, tcp::socket socket, std::string remote);

// Builds the TLS 1.3 context from PEM files, offering h2 (when http2) and http/1.1.
Result<std::shared_ptr<asio::ssl::context>> MakeTlsContext(std::string_view cert_file,
                                                           std::string_view key_file, bool http2);

}  // namespace corvanlink::http::internal
