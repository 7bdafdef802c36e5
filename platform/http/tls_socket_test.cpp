#include "platform/http/tls_socket.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/http_testing.h"
#include "platform/http/server_core.h"

namespace corvanlink::http::internal {
namespace {

using boost::system::error_code;
using testing::DialOptions;
using testing::Millis;
using testing::TestConn;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Bytes that show any loss, duplication or reordering.
std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// One loopback listener; each test serves one TLS connection with a coroutine on a loop of its
// own and talks to it with a blocking OpenSSL client.
class TlsSocketTest : public ::testing::Test {
 protected:
  using Body = std::function<asio::awaitable<void>(TlsSocket&)>;

  TlsSocketTest() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const testing::TestCert& cert = testing::SharedTestCert();
    auto ctx = MakeTlsContext(cert.cert_file, cert.key_file, false);
    EXPECT_TRUE(ctx.ok());
    tls_ = *ctx;
    // Session tickets the client never reads would turn its hang-up into a reset.
    SSL_CTX_set_num_tickets(tls_->native_handle(), 0);
  }

  ~TlsSocketTest() override {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::string addr() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // Accepts one connection, shakes hands and runs body; the loop ends when the body does.
  void Serve(Body body) {
    asio::co_spawn(
        io_,
        [this, body = std::move(body)]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
          if (ec) {
            co_return;
          }
          TlsSocket tls(std::move(socket), *tls_);
          auto [hs] = co_await tls.async_handshake(kTuple);
          handshake_ = hs;
          if (!hs) {
            co_await body(tls);
          }
        },
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  void Finish() { thread_.join(); }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::thread thread_;
  error_code handshake_;
};

// The server reads what the client sends while it writes twice as much, as gathers of pieces
// of every size, to a client that reads only once it has sent everything. Both directions
// hold a megabyte, so the server's writes wait for the socket while its reads go on.
TEST_F(TlsSocketTest, LargeTransfersBothWaysAtOnce) {
  const std::string up = Pattern(1 << 20, 1);
  const std::string down = Pattern(2 << 20, 2);
  std::string received;
  error_code read_ec;
  error_code write_ec;
  Serve([&](TlsSocket& s) -> asio::awaitable<void> {
    auto reader = [&]() -> asio::awaitable<void> {
      std::vector<char> buf(5000);
      while (received.size() < up.size()) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) {
          read_ec = ec;
          co_return;
        }
        received.append(buf.data(), n);
      }
    };
    auto writer = [&]() -> asio::awaitable<void> {
      // First the way answers are written: what the socket takes at once, then the rest.
      constexpr size_t kFirst = 100;
      constexpr size_t kSecond = 300 * 1024;
      write_ec = co_await WriteAll(
          s, std::array<asio::const_buffer, 2>{asio::buffer(down.data(), kFirst),
                                               asio::buffer(down.data() + kFirst, kSecond)});
      if (write_ec) {
        co_return;
      }
      std::vector<asio::const_buffer> pieces;
      const size_t sizes[] = {1, 7, 300, 5000, 16384, 20000, 70000};
      for (size_t at = kFirst + kSecond, i = 0; at < down.size(); ++i) {
        size_t n = std::min(sizes[i % std::size(sizes)], down.size() - at);
        pieces.emplace_back(down.data() + at, n);
        at += n;
      }
      auto [ec, n] = co_await asio::async_write(s, pieces, kTuple);
      write_ec = ec;
    };
    bool read_done = false;
    asio::co_spawn(s.get_executor(), reader(),
                   [&](const std::exception_ptr&) { read_done = true; });
    co_await writer();
    // Both coroutines run on this loop: wait for the reader without blocking it.
    asio::steady_timer t(s.get_executor());
    while (!read_done) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(kTuple);
    }
  });

  auto conn = TestConn::Dial(addr(), DialOptions{true, {}, 0, 4096});
  ASSERT_NE(conn, nullptr) << TestConn::last_tls_error();
  ASSERT_TRUE(conn->Write(up));
  std::string got;
  while (got.size() < down.size()) {
    std::string part = conn->Read(Millis(5000));
    if (part.empty()) {
      break;
    }
    got += part;
  }
  Finish();
  EXPECT_FALSE(handshake_) << handshake_.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_TRUE(received == up) << "server received " << received.size() << " bytes";
  EXPECT_TRUE(got == down) << "client received " << got.size() << " bytes";
}

// How a read ends when the client goes: cleanly only after its close_notify.
TEST_F(TlsSocketTest, ReadEndsWithTheWayThePeerLeft) {
  struct Case {
    const char* name;
    bool close_notify;
    error_code want;
  };
  const Case cases[] = {
      {"close_notify, then hang up", true, asio::error::eof},
      {"hang up without close_notify", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.restart();
    std::string received;
    error_code end;
    Serve([&](TlsSocket& s) -> asio::awaitable<void> {
      char buf[100];
      for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        if (ec) {
          end = ec;
          co_return;
        }
        received.append(buf, n);
      }
    });
    auto conn = TestConn::Dial(addr(), DialOptions{true, {}, 0, 0});
    ASSERT_NE(conn, nullptr) << TestConn::last_tls_error();
    ASSERT_TRUE(conn->Write("hello"));
    if (c.close_notify) {
      conn->CloseNotify();
    }
    conn.reset();
    Finish();
    EXPECT_EQ(received, "hello");
    EXPECT_EQ(end, c.want) << end.message();
  }
}

// A shutdown sends close_notify after what was written, and completes on the client's.
TEST_F(TlsSocketTest, ShutdownEndsTheSessionCleanly) {
  error_code shutdown_ec = asio::error::would_block;
  Serve([&](TlsSocket& s) -> asio::awaitable<void> {
    co_await asio::async_write(s, asio::buffer(std::string_view("bye")), kTuple);
    auto [ec] = co_await s.async_shutdown(kTuple);
    shutdown_ec = ec;
  });
  auto conn = TestConn::Dial(addr(), DialOptions{true, {}, 0, 0});
  ASSERT_NE(conn, nullptr) << TestConn::last_tls_error();
  EXPECT_EQ(conn->ReadUntilClosed(Millis(5000)), "bye");
  EXPECT_TRUE(conn->closed_cleanly());
  conn->CloseNotify();
  Finish();
  EXPECT_FALSE(shutdown_ec) << shutdown_ec.message();
}

}  // namespace
}  // namespace corvanlink::http::internal
