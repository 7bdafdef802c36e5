/*
 * Runs each fuzz input over a fresh socket pair against one server core built from harnessOptions.
 * Exchange hands one end to the serve coroutine on the core's connection executor, and EchoHandler
 * answers whatever requests it dispatches. Exchange drives the other end itself in a single poll
 * loop until the server closes, then waits for the coroutine and requires that it ended without an
 * exception.
 */
#include "fuzz/transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <future>

#include "fuzz/fuzz_check.h"
#include "platform/http/body.h"

namespace corvanlink::fuzz {
namespace {

namespace asio = http::internal::asio;
using http::internal::tcp;

// Far beyond every time-out of the server below: a connection still open then is stuck.
constexpr int kStuckMillis = 10000;

// All four time-outs are 250 ms, so kStuckMillis (10000) is forty times any of them; error_log
// discards every message.
http::ServerOptions harnessOptions() {
  http::ServerOptions o;
  o.handler = EchoHandler;
  o.max_header_bytes = 8192;
  o.read_header_timeout = Duration::Milliseconds(250);
  o.read_timeout = Duration::Milliseconds(250);
  o.write_timeout = Duration::Milliseconds(250);
  o.idle_timeout = Duration::Milliseconds(250);
  o.http2_max_concurrent_streams = 4;
  o.io_threads = 1;
  o.worker_threads = 2;
  o.error_log = [](std::string_view) {};
  return o;
}

}  // namespace

// A body over 65536 bytes fails the read, which turns the default status to 413 and reports size
// 0. An x-fuzz-status value overrides the status only when the whole value parses as an integer:
// "204" gives 204, while "204x" or an empty value leave the status as it was.
void EchoHandler(http::ResponseWriter& w, http::Request& r) {
  auto body = http::ReadAll(r.body(), 65536);
  int status = body.ok() ? 200 : 413;
  std::string_view wanted = r.head().headers.Get("x-fuzz-status");
  int parsed = 0;
  if (auto [end, ec] = std::from_chars(wanted.data(), wanted.data() + wanted.size(), parsed);
      ec == std::errc() && end == wanted.data() + wanted.size()) {
    status = parsed;
  }
  w.Header().Set("Content-Type", "text/plain");
  if (std::string_view echo = r.head().headers.Get("x-fuzz-echo"); !echo.empty()) {
    w.Header().Set("X-Echo", echo);
  }
  if (r.method() == "HEAD") {
    w.Header().Set("X-Fuzz-Head", "1");
  }
  w.WriteHeader(status);
  // For a GET whose path is /a, raw query b=1 and empty body, this writes "GET /a ?b=1 0".
  w.Write(r.method() + " " + r.path() + " ?" + r.raw_query() + " " +
          std::to_string(body.ok() ? body->size() : 0));
}

TransportHarness::TransportHarness()
    : core_(std::make_unique<http::internal::ServerCore>(harnessOptions())) {}

TransportHarness::~TransportHarness() = default;

std::string TransportHarness::Exchange(ServeFunction serve, std::span<const uint8_t> input,
                                       bool half_close) {
  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
  auto ex = core_->ConnectionExecutor();
  tcp::socket socket(ex);
  boost::system::error_code ec;
  // sv[0] becomes the server's socket, assigned as TCP v4 although it is a Unix socket; sv[1]
  // stays here as the client end.
  socket.assign(tcp::v4(), sv[0], ec);
  FUZZ_CHECK(!ec);
  std::promise<bool> served;
  std::future<bool> done = served.get_future();
  // served lives on this frame, so Exchange must not return before the handler has run; the wait
  // below either sees it ready or fails.
  asio::co_spawn(ex, serve(core_.get(), std::move(socket), "192.0.2.1:40000"),
                 [&served](const std::exception_ptr& e) { served.set_value(e == nullptr); });

  const int fd = sv[1];
  // Non-blocking, so send and recv never stall the loop; EAGAIN only means trying again after the
  // next poll.
  FUZZ_CHECK(::fcntl(fd, F_SETFL, O_NONBLOCK) == 0);
  std::string out;
  size_t written = 0;
  bool shut = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStuckMillis);
  for (;;) {
    // Shutting the write side only after the last byte is written lets the server see end of input
    // exactly at the input's end.
    if (written == input.size() && half_close && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    // POLLOUT is asked for only while input remains; otherwise an always-writable socket would
    // wake poll at once on every pass.
    pollfd p{fd, static_cast<short>(POLLIN | (written < input.size() ? POLLOUT : 0)), 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Fail("connection still open long after every time-out", __FILE__, __LINE__);
    }
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      Fail("poll", __FILE__, __LINE__);
    }
    if ((p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        written = input.size();  // the server closed its side; read what it sent
      }
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // A zero-byte read means the server closed its end; that, or a hard error, ends the
        // exchange.
        break;
      }
    }
  }
  ::close(fd);
  // fd is already closed here, so a server still writing sees its peer gone and its coroutine can
  // return.
  if (done.wait_for(std::chrono::milliseconds(kStuckMillis)) != std::future_status::ready) {
    Fail("connection coroutine did not return", __FILE__, __LINE__);
  }
  FUZZ_CHECK(done.get());
  return out;
}

}  // namespace corvanlink::fuzz
