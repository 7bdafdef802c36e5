#include "platform/http/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "platform/http/http_testing.h"
#include "platform/testing/temp_dir.h"

namespace corvanlink::http {
namespace {

using testing::DialOptions;
using testing::H2Client;
using testing::H2Frame;
using testing::H2GetFrame;
using testing::H2Preface;
using testing::MakeTestCert;
using testing::Millis;
using testing::RoundTrip1;
using testing::SharedTestCert;
using testing::TestCert;
using testing::TestConn;
using testing::TestServer;
using SteadyClock = std::chrono::steady_clock;
using corvanlink::testing::TempDir;

// Lets a test hold handlers inside the server and release them.
class Barrier {
 public:
  void Enter() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitEntered(int n, Millis timeout = Millis(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return entered_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// What a handler saw of a request.
struct Seen {
  RequestHead head;
  std::string escaped_path;
  std::string body;
  std::string body_error;
};

// A server whose handler records each request and answers 200 with "ok" unless a test sets
// another answer.
// Run with one I/O thread (connections share the loop) and with two (each on a strand).
class ServerTest : public ::testing::TestWithParam<int> {
 protected:
  ServerOptions Options() {
    ServerOptions o;
    o.handler = [this](ResponseWriter& w, Request& r) {
      Seen seen{r.head(), r.EscapedPath(), "", ""};
      std::function<void(ResponseWriter&, Request&)> answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      if (read_body_) {
        Result<std::string> body = ReadAll(r.body(), 1 << 20);
        if (body.ok()) {
          seen.body = *body;
        } else {
          seen.body_error = body.error().message();
        }
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(seen);
      }
      recorded_.notify_all();
      if (answer) {
        answer(w, r);
        return;
      }
      w.Header().Set("Content-Type", "text/plain");
      w.Write("ok");
    };
    o.max_header_bytes = 4096;
    o.read_header_timeout = Duration::Seconds(5);
    o.read_timeout = Duration::Seconds(5);
    o.write_timeout = Duration::Seconds(5);
    o.idle_timeout = Duration::Seconds(5);
    o.io_threads = GetParam();
    o.worker_threads = 4;
    return o;
  }

  void Start(bool tls = false, int64_t connection_limit = 0) {
    server_ = std::make_unique<TestServer>(Options(), tls, connection_limit);
  }
  void Start(ServerOptions o, bool tls = false, int64_t connection_limit = 0) {
    server_ = std::make_unique<TestServer>(std::move(o), tls, connection_limit);
  }

  std::unique_ptr<TestConn> Dial() { return TestConn::Dial(server_->addr()); }
  std::unique_ptr<TestConn> DialTLS(std::vector<std::string> alpn) {
    return TestConn::Dial(server_->addr(), DialOptions{true, std::move(alpn), 0});
  }
  std::unique_ptr<H2Client> DialH2() {
    auto conn = DialTLS({"h2"});
    if (!conn || conn->alpn() != "h2") {
      ADD_FAILURE() << "no h2 connection: " << TestConn::last_tls_error();
      return nullptr;
    }
    return std::make_unique<H2Client>(std::move(conn));
  }

  void SetAnswer(std::function<void(ResponseWriter&, Request&)> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // What the handler recorded once it has recorded n requests, or after the wait.
  std::vector<Seen> WaitForSeen(size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    recorded_.wait_for(lock, wait, [&] { return seen_.size() >= n; });
    return seen_;
  }

  std::mutex mu_;
  std::condition_variable recorded_;
  std::vector<Seen> seen_;
  std::atomic<bool> read_body_{true};
  std::function<void(ResponseWriter&, Request&)> answer_;
  // Outlives the server, so handlers still leaving it after a test are safe.
  Barrier barrier_;
  std::unique_ptr<TestServer> server_;
};

// ---- HTTP/1.1 ----

TEST_P(ServerTest, Http1RequestAsTheHandlerSeesIt) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto r = RoundTrip1(*conn,
                      "POST /v1/a%20b/c%2Fd?x=1&y=%20 HTTP/1.1\r\n"
                      "Host: example.test\r\n"
                      "X-Multi: one\r\n"
                      "x-multi: two\r\n"
                      "Content-Length: 5\r\n"
                      "\r\n"
                      "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(r->headers.Get("Content-Length"), "2");
  EXPECT_FALSE(r->headers.Get("Date").empty());
  auto all = seen();
  ASSERT_EQ(all.size(), 1u);
  const Seen& s = all[0];
  EXPECT_EQ(s.head.method, "POST");
  EXPECT_EQ(s.head.target, "/v1/a%20b/c%2Fd?x=1&y=%20");
  EXPECT_EQ(s.head.path, "/v1/a b/c/d");
  EXPECT_EQ(s.head.raw_path, "/v1/a%20b/c%2Fd");
  EXPECT_EQ(s.escaped_path, "/v1/a%20b/c%2Fd");
  EXPECT_EQ(s.head.raw_query, "x=1&y=%20");
  EXPECT_EQ(s.head.host, "example.test");
  EXPECT_EQ(s.head.headers.Values("X-Multi"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(s.head.content_length, 5);
  EXPECT_EQ(s.head.proto, "HTTP/1.1");
  EXPECT_EQ(s.head.proto_major, 1);
  EXPECT_EQ(s.head.remote_addr, conn->local_addr());
  EXPECT_FALSE(s.head.tls);
  EXPECT_EQ(s.body, "hello");
}

TEST_P(ServerTest, Http1DeclaredLengths) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  // No body at all, a chunked body, and an empty Content-Length.
  ASSERT_TRUE(RoundTrip1(*conn, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(RoundTrip1(*conn,
                         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  ASSERT_TRUE(RoundTrip1(*conn, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"));
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].head.content_length, 0);
  EXPECT_EQ(s[1].head.content_length, -1);
  EXPECT_EQ(s[1].body, "abcde");
  EXPECT_EQ(s[2].head.content_length, 0);
  EXPECT_EQ(s[2].body, "");
}

TEST_P(ServerTest, Http1MalformedBodyThatCameWithTheHeaderEndsTheConnection) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  // The bad chunk size is in the same write as the header, so it is found before the handler
  // reads: the handler gets an error, and the connection closes without an answer.
  ASSERT_TRUE(conn->Write(
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(conn->ReadUntilClosed(Millis(2000)), "");
  EXPECT_TRUE(conn->closed());
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body, "");
  EXPECT_FALSE(s[0].body_error.empty());
}

TEST_P(ServerTest, Http1OptionsAsteriskReachesTheHandler) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  auto r = RoundTrip1(*conn, "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].head.method, "OPTIONS");
  EXPECT_EQ(seen()[0].head.target, "*");
  EXPECT_EQ(seen()[0].head.path, "*");
  EXPECT_EQ(seen()[0].escaped_path, "*");
}

TEST_P(ServerTest, Http1RefusedBeforeTheHandler) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage", "HELLO\r\n\r\n", 400},
      {"header block over the limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
      {"cleartext HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"unknown minor version", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 505},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"malformed percent escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"length and chunked together",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       400},
      {"two different lengths",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", 417},
  };
  Start();
  for (const Case& c : cases) {
    auto conn = Dial();
    ASSERT_TRUE(conn);
    auto r = RoundTrip1(*conn, c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->headers.Get("Connection"), "close") << c.name;
    conn->ReadUntilClosed(Millis(2000));
    EXPECT_TRUE(conn->closed()) << c.name;
  }
  EXPECT_TRUE(seen().empty());
}

TEST_P(ServerTest, Http1KeepAliveUntilAskedToClose) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn);
  for (int i = 0; i < 3; ++i) {
    auto r = RoundTrip1(*conn, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers.Get("Connection"), "");
  }
  struct Case {
    std::string name;
    std::string request;
    std::function<void(ResponseWriter&, Request&)> answer;
  };
  const std::vector<Case> cases = {
      {"handler header", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Connection", "close");
         w.WriteHeader(404);
       }},
      {"handler call", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [](ResponseWriter& w, Request&) {
         w.CloseAfterResponse();
         w.WriteHeader(204);
       }},
      {"client header", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", nullptr},
      {"HTTP/1.0 without keep-alive", "GET / HTTP/1.0\r\n\r\n", nullptr},
  };
  for (const Case& c : cases) {
    SetAnswer(c.answer);
    auto conn2 = Dial();
    ASSERT_TRUE(conn2);
    auto r = RoundTrip1(*conn2, c.request);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->headers.Get("Connection"), "close") << c.name;
    EXPECT_EQ(conn2->ReadUntilClosed(Millis(2000)), "") << c.name;
    EXPECT_TRUE(conn2->closed()) << c.name;
  }
  // HTTP/1.0 asking for keep-alive keeps the connection.
  SetAnswer(nullptr);
  auto conn3 = Dial();
  auto r = RoundTrip1(*conn3, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "keep-alive");
  EXPECT_TRUE(RoundTrip1(*conn3, "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
}

TEST_P(ServerTest, Http1AnswersWithoutBodies) {
  SetAnswer([](ResponseWriter& w, Request& r) {
    if (r.path() == "/204") {
      w.WriteHeader(204);
    }
    w.Write("body");
  });
  Start();
  auto conn = Dial();
  auto head = RoundTrip1(*conn, "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n", Millis(5000),
                         /*head_request=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), "4");
  auto none = RoundTrip1(*conn, "GET /204 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204);
  EXPECT_FALSE(none->headers.Has("Content-Length"));
  // Had a body leaked from either, this answer would not parse.
  auto next = RoundTrip1(*conn, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "body");
}

TEST_P(ServerTest, Http1BodyLeftUnread) {
  read_body_ = false;
  Start();
  // A small unread body is skipped and the connection stays.
  auto conn = Dial();
  std::string small(1000, 'x');
  auto r = RoundTrip1(*conn, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n" + small);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers.Get("Connection"), "");
  EXPECT_TRUE(RoundTrip1(*conn, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // A large one is not read at all: the answer closes the connection.
  auto conn2 = Dial();
  auto r2 = RoundTrip1(*conn2, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10000000\r\n\r\n");
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->headers.Get("Connection"), "close");
}

TEST_P(ServerTest, Http1ExpectContinueWhenTheHandlerReads) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn->Write(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  std::string interim = conn->Read(Millis(5000));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  auto r = RoundTrip1(*conn, "data");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen().at(0).body, "data");
  // HTTP/1.0 knows no interim answer: the request reaches the handler as it stands.
  auto conn10 = Dial();
  auto r10 =
      RoundTrip1(*conn10, "POST / HTTP/1.0\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\nhi");
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->status, 200);
  EXPECT_EQ(seen().at(1).body, "hi");
}

TEST_P(ServerTest, Http1HandlerThatThrows) {
  SetAnswer([](ResponseWriter& w, Request& r) {
    if (r.path() == "/boom") {
      w.WriteHeader(500);
      throw std::runtime_error("boom");
    }
    w.Write("fine");
  });
  Start();
  auto conn = Dial();
  ASSERT_TRUE(conn->Write("GET /boom HTTP/1.1\r\nHost: h\r\n\r\n"));
  // No answer at all: the connection is closed.
  EXPECT_EQ(conn->ReadUntilClosed(Millis(5000)), "");
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(server_->WaitForDiagnostic("http: panic serving " + conn->local_addr() + ": boom",
                                         Millis(2000)));
  auto conn2 = Dial();
  auto r = RoundTrip1(*conn2, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "fine");
}

TEST_P(ServerTest, Http1TimeOuts) {
  ServerOptions o = Options();
  o.read_header_timeout = Duration::Milliseconds(300);
  o.idle_timeout = Duration::Milliseconds(300);
  o.read_timeout = Duration::Milliseconds(800);
  Start(o);
  auto start = std::chrono::steady_clock::now();
  auto since = [&] { return std::chrono::steady_clock::now() - start; };

  // A header block that never ends is cut off after the read-header time-out, unanswered.
  auto slow = Dial();
  ASSERT_TRUE(slow->Write("GET / HTTP/1.1\r\nHost: h\r\n"));
  EXPECT_EQ(slow->ReadUntilClosed(Millis(3000)), "");
  EXPECT_TRUE(slow->closed());
  EXPECT_GE(since(), Millis(250));
  EXPECT_LT(since(), Millis(2000));

  // The first request's limit counts from the connection, not from its first byte: a client
  // that trickles its first bytes gets no more time in all.
  auto trickle = Dial();
  std::this_thread::sleep_for(Millis(250));
  ASSERT_TRUE(trickle->Write("GET / HTTP/1.1\r\n"));
  std::this_thread::sleep_for(Millis(250));
  (void)trickle->Write("Host: h\r\n\r\n");  // may find the connection closed already
  EXPECT_EQ(trickle->ReadUntilClosed(Millis(3000)), "");
  EXPECT_TRUE(trickle->closed());

  // A kept-alive connection is closed after the idle time-out.
  start = std::chrono::steady_clock::now();
  auto idle = Dial();
  ASSERT_TRUE(RoundTrip1(*idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  idle->ReadUntilClosed(Millis(3000));
  EXPECT_TRUE(idle->closed());
  EXPECT_GE(since(), Millis(250));

  // A body that stops arriving fails the handler's read after the read time-out.
  auto upload = Dial();
  ASSERT_TRUE(upload->Write("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  upload->ReadUntilClosed(Millis(3000));
  EXPECT_TRUE(upload->closed());
  // The connection is cut off at the time-out; the handler learns of it at its next read.
  auto recorded = WaitForSeen(2, Millis(3000));
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].body_error, ErrBodyReadTimeout.message());
  EXPECT_TRUE(server_->diagnostics().empty());
}

TEST_P(ServerTest, Http1WriteTimeOutClosesAClientThatDoesNotRead) {
  ServerOptions o = Options();
  o.write_timeout = Duration::Milliseconds(300);
  Start(o);
  SetAnswer([](ResponseWriter& w, Request&) { w.Write(std::string(32 << 20, 'z')); });
  auto conn = Dial();
  ASSERT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Never read: the server gives up on the write and closes.
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(WaitForSeen(1, Millis(5000)).size(), 1u);
  ASSERT_EQ(server_->server().stats().open_connections, 1);
  while (server_->server().stats().open_connections > 0 &&
         std::chrono::steady_clock::now() < start + Millis(5000)) {
    std::this_thread::sleep_for(Millis(10));
  }
  EXPECT_EQ(server_->server().stats().open_connections, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(250));
  std::string got = conn->ReadUntilClosed(Millis(5000));
  EXPECT_TRUE(conn->closed());
  EXPECT_LT(got.size(), size_t{32} << 20);
}

TEST_P(ServerTest, ConnectionLimitHoldsFurtherClientsInTheQueue) {
  Start(/*tls=*/false, /*connection_limit=*/1);
  auto first = Dial();
  ASSERT_TRUE(RoundTrip1(*first, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The kernel completes the second connection, but the server does not take it yet.
  auto second = Dial();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->Write("GET /second HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(second->Read(Millis(500)), "");
  EXPECT_FALSE(second->closed());
  EXPECT_EQ(seen().size(), 1u);
  first.reset();
  auto r = testing::ReadHttp1Response(*second, Millis(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen().back().head.path, "/second");
}

TEST_P(ServerTest, AcceptFailuresAreRetried) {
  Start();
  // Serving has begun once one request went through. Its connection is wholly gone before
  // descriptors run out: the sanitizers' own checks need descriptors (a vptr check that cannot
  // make a pipe reports the object as bad), and its request is freed on closing.
  {
    auto warm = Dial();
    ASSERT_TRUE(RoundTrip1(*warm, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    warm->ReadUntilClosed(Millis(2000));
  }
  for (int i = 0; i < 500 && server_->server().stats().open_connections > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->server().stats().open_connections, 0);
  int client = TestConn::NewSocket();
  ASSERT_GE(client, 0);
  // Use up every descriptor so that accept fails, connect, then give them back.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(client)) >= 0;) {
    fillers.push_back(fd);
  }
  int dup_errno = errno;
  auto conn = TestConn::Connect(client, server_->addr());
  ASSERT_TRUE(conn);
  bool reported = server_->WaitForDiagnostic("retrying in", Millis(5000));
  for (int fd : fillers) {
    ::close(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(dup_errno, EMFILE);
  ASSERT_TRUE(reported) << ::testing::PrintToString(server_->diagnostics());
  auto d = server_->diagnostics();
  EXPECT_NE(d[0].find("http: Accept error: accept: too many open files; retrying in "),
            std::string::npos)
      << d[0];
  auto r = RoundTrip1(*conn, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_P(ServerTest, GracefulShutdownWaitsForTheRequestInFlight) {
  Start();
  auto idle = Dial();
  ASSERT_TRUE(RoundTrip1(*idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  SetAnswer([&](ResponseWriter& w, Request&) {
    barrier_.Enter();
    w.Write("late");
  });
  auto busy = Dial();
  ASSERT_TRUE(busy->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(barrier_.WaitEntered(1));

  std::atomic<bool> done{false};
  Status result;
  std::thread stopper([&] {
    result =
        server_->server().Shutdown(Context().WithDeadline(Time::Now().Add(Duration::Seconds(10))));
    done = true;
  });
  // The idle connection goes at once, new clients are refused, the busy one stays.
  idle->ReadUntilClosed(Millis(2000));
  EXPECT_TRUE(idle->closed());
  std::this_thread::sleep_for(Millis(200));
  EXPECT_FALSE(TestConn::Dial(server_->addr()));
  EXPECT_FALSE(done);
  barrier_.Open();
  auto r = testing::ReadHttp1Response(*busy, Millis(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(result.ok());
  auto served = server_->served();
  ASSERT_TRUE(served);
  EXPECT_TRUE(errors::Is(served->error(), ErrServerClosed));
}

TEST_P(ServerTest, GracefulShutdownAnswersANewConnectionsFirstRequest) {
  Start();
  auto fresh = Dial();  // connected just before the shutdown, its request not sent yet
  auto idle = Dial();
  ASSERT_TRUE(RoundTrip1(*idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(Millis(50));  // both are being served
  Status result;
  std::thread stopper([&] {
    result =
        server_->server().Shutdown(Context().WithDeadline(Time::Now().Add(Duration::Seconds(10))));
  });
  // The kept-alive connection goes at once; the new one is still answered, then closed.
  idle->ReadUntilClosed(Millis(2000));
  EXPECT_TRUE(idle->closed());
  ASSERT_TRUE(fresh->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = testing::ReadHttp1Response(*fresh, Millis(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  stopper.join();
  EXPECT_TRUE(result.ok()) << result.error().message();
}

TEST_P(ServerTest, ShutdownGivesUpAtItsDeadline) {
  SetAnswer([&](ResponseWriter&, Request&) { barrier_.Enter(); });
  Start();
  auto busy = Dial();
  ASSERT_TRUE(busy->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(barrier_.WaitEntered(1));
  Status st = server_->server().Shutdown(
      Context().WithDeadline(Time::Now().Add(Duration::Milliseconds(200))));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(errors::Is(st.error(), ErrDeadlineExceeded));
  barrier_.Open();
}

// ---- TLS and HTTP/2 ----

TEST_P(ServerTest, PlainHttpToTheTlsPortIsToldSo) {
  Start(true);
  struct Case {
    std::string sent;
    std::string answer;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n"},
      // Neither TLS nor a request line: closed without a word, and logged.
      {"hello there\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    auto conn = Dial();
    ASSERT_TRUE(conn->Write(c.sent));
    EXPECT_EQ(conn->ReadUntilClosed(Millis(3000)), c.answer) << c.sent;
    EXPECT_TRUE(conn->closed()) << c.sent;
  }
  std::vector<std::string> diagnostics = server_->diagnostics();
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_NE(diagnostics[0].find("http: TLS handshake error from "), std::string::npos);
  EXPECT_TRUE(seen().empty());
}

TEST_P(ServerTest, TlsOnlyVersion13) {
  Start(/*tls=*/true);
  EXPECT_FALSE(TestConn::Dial(server_->addr(), DialOptions{true, {"http/1.1"}, TLS1_2_VERSION}));
  EXPECT_TRUE(
      server_->WaitForDiagnostic("http: TLS handshake error from 127.0.0.1:", Millis(2000)));
}

TEST_P(ServerTest, ReloadedCertificateServesNewConnectionsOnly) {
  TempDir dir;
  const TestCert first = MakeTestCert(dir.path(), "first");
  const TestCert second = MakeTestCert(dir.path(), "second");
  const TestCert live{dir.Path("live-cert.pem"), dir.Path("live-key.pem")};
  auto install = [&](const TestCert& from) {
    namespace fs = std::filesystem;
    fs::copy_file(from.cert_file, live.cert_file, fs::copy_options::overwrite_existing);
    fs::copy_file(from.key_file, live.key_file, fs::copy_options::overwrite_existing);
  };
  install(first);
  server_ = std::make_unique<TestServer>(Options(), /*tls=*/true, 0, live);
  auto name_now = [&] {
    auto conn = DialTLS({"http/1.1"});
    return conn ? conn->peer_common_name() : "no connection";
  };
  auto old = DialTLS({"http/1.1"});
  ASSERT_TRUE(old);
  ASSERT_EQ(old->peer_common_name(), "first");

  // A pair that does not load is refused, and the one in use stays.
  const std::string broad = dir.Write("broad-key.pem", TempDir::Read(second.key_file), 0644);
  struct Bad {
    std::string cert, key, error;
  };
  const Bad bad[] = {
      {second.cert_file, broad, "secret file permissions are too broad"},
      {second.cert_file, first.key_file, "key values mismatch"},
      {dir.Path("missing.pem"), second.key_file, "missing.pem"},
  };
  for (const Bad& b : bad) {
    Status st = server_->server().ReloadTLS(b.cert, b.key);
    ASSERT_FALSE(st.ok()) << b.error;
    EXPECT_NE(st.error().message().find(b.error), std::string::npos) << st.error().message();
    EXPECT_EQ(name_now(), "first");
  }

  // A renewed pair on disk: new handshakes get it, the open connection goes on with its own.
  install(second);
  ASSERT_TRUE(server_->server().ReloadTLS(live.cert_file, live.key_file).ok());
  EXPECT_EQ(name_now(), "second");
  auto r = RoundTrip1(*old, "GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(old->peer_common_name(), "first");
}

TEST_P(ServerTest, ReloadWithoutTlsIsRefused) {
  Start();
  auto conn = Dial();
  ASSERT_TRUE(RoundTrip1(*conn, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  const TestCert& cert = SharedTestCert();
  Status st = server_->server().ReloadTLS(cert.cert_file, cert.key_file);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "http: not serving TLS");
}

TEST_P(ServerTest, AlpnChoosesTheProtocol) {
  struct Case {
    bool http2;
    std::vector<std::string> offer;
    std::string want;
  };
  const Case cases[] = {
      {true, {"h2", "http/1.1"}, "h2"},        {true, {"http/1.1", "h2"}, "h2"},
      {true, {"http/1.1"}, "http/1.1"},        {true, {}, ""},
      {false, {"h2", "http/1.1"}, "http/1.1"},
  };
  for (const Case& c : cases) {
    ServerOptions o = Options();
    o.http2 = c.http2;
    Start(o, /*tls=*/true);
    auto conn = DialTLS(c.offer);
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->alpn(), c.want);
    if (c.want != "h2") {
      auto r = RoundTrip1(*conn, "GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_TRUE(seen().back().head.tls);
    }
  }
}

TEST_P(ServerTest, Http2RequestAsTheHandlerSeesIt) {
  SetAnswer([](ResponseWriter& w, Request&) {
    w.Header().Set("X-Answer", "yes");
    w.Header().Set("Connection", "close");  // meaningless on HTTP/2: dropped
    w.WriteHeader(201);
    w.Write("created");
  });
  Start(/*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  int32_t a = h2->Submit("POST", "/v1/a%20b?q=1",
                         {{"x-multi", "one"}, {"x-multi", "two"}, {"content-length", "3"}},
                         std::string("abc"));
  int32_t b = h2->Submit("POST", "/upload", {}, std::string(200000, 'u'));
  int32_t c = h2->Submit("OPTIONS", "*");
  ASSERT_TRUE(
      h2->RunUntil([&] { return h2->stream(a).done && h2->stream(b).done && h2->stream(c).done; }));
  EXPECT_EQ(h2->stream(a).status, 201);
  EXPECT_EQ(h2->stream(a).body, "created");
  EXPECT_EQ(h2->stream(a).headers.Get("x-answer"), "yes");
  EXPECT_EQ(h2->stream(a).headers.Get("content-length"), "7");
  EXPECT_FALSE(h2->stream(a).headers.Has("connection"));
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  std::map<std::string, Seen> by_path;
  for (const Seen& x : s) {
    by_path[x.head.path] = x;
  }
  const Seen& first = by_path.at("/v1/a b");
  EXPECT_EQ(first.head.proto, "HTTP/2.0");
  EXPECT_EQ(first.head.proto_major, 2);
  EXPECT_EQ(first.head.raw_path, "/v1/a%20b");
  EXPECT_EQ(first.head.raw_query, "q=1");
  EXPECT_EQ(first.head.host, "localhost");
  EXPECT_EQ(first.head.headers.Values("X-Multi"), (std::vector<std::string_view>{"one", "two"}));
  EXPECT_EQ(first.head.content_length, 3);
  EXPECT_EQ(first.body, "abc");
  EXPECT_TRUE(first.head.tls);
  // Larger than the flow-control window: arrives only because reading credits it back.
  EXPECT_EQ(by_path.at("/upload").head.content_length, -1);
  EXPECT_EQ(by_path.at("/upload").body.size(), 200000u);
  EXPECT_EQ(by_path.at("*").head.method, "OPTIONS");
  EXPECT_EQ(by_path.at("*").head.content_length, 0);
}

TEST_P(ServerTest, Http2SmallBodiesKeepTheConnectionWindowOpen) {
  // Bodies read whole are credited back when their handler ends; together these are more than
  // twice the connection's 64 KiB window, so a lost credit stalls the later streams.
  Start(/*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  for (int i = 0; i < 40; ++i) {
    int32_t id = h2->Submit("POST", "/small/" + std::to_string(i), {}, std::string(4000, 'b'));
    ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(id).done; })) << "stream " << i;
    EXPECT_EQ(h2->stream(id).status, 200);
  }
  for (const Seen& x : seen()) {
    EXPECT_EQ(x.body.size(), 4000u) << x.head.path;
  }
}

TEST_P(ServerTest, Http2Limits) {
  ServerOptions o = Options();
  o.http2_max_concurrent_streams = 2;
  SetAnswer([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/hold") {
      barrier_.Enter();
    }
    w.Write("ok");
  });
  Start(o, /*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  // Sent before the server's SETTINGS are read, so the client does not hold the third back.
  int32_t s1 = h2->Submit("GET", "/hold");
  int32_t s2 = h2->Submit("GET", "/hold");
  int32_t s3 = h2->Submit("GET", "/hold");
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(s3).done; }));
  EXPECT_TRUE(h2->stream(s3).reset);
  EXPECT_EQ(h2->stream(s3).close_code, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_EQ(h2->remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 2u);
  EXPECT_EQ(h2->remote_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 4096u);
  ASSERT_TRUE(barrier_.WaitEntered(2));
  barrier_.Open();
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(s1).done && h2->stream(s2).done; }));
  EXPECT_EQ(h2->stream(s1).status, 200);
  EXPECT_EQ(h2->stream(s2).status, 200);
  // A header list over the limit is answered 431 without reaching the handler.
  int32_t big = h2->Submit("GET", "/big", {{"x-big", std::string(5000, 'b')}});
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(big).done; }));
  EXPECT_EQ(h2->stream(big).status, 431);
  EXPECT_EQ(seen().size(), 2u);
}

TEST_P(ServerTest, Http2ProtocolErrors) {
  Start(/*tls=*/true);
  {
    // DATA on stream 0 is a connection error.
    auto h2 = DialH2();
    ASSERT_TRUE(h2);
    ASSERT_TRUE(h2);
    ASSERT_TRUE(h2->SendRaw(std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10)));
    ASSERT_TRUE(h2->RunUntil([&] { return h2->goaway_code().has_value(); }));
    EXPECT_EQ(*h2->goaway_code(), static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    h2->RunUntil([&] { return h2->closed(); });
    EXPECT_TRUE(h2->closed());
  }
  EXPECT_TRUE(server_->WaitForDiagnostic("http2:", Millis(2000)));
  {
    // HTTP/1.1 spoken after agreeing on h2.
    auto conn = DialTLS({"h2"});
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    conn->ReadUntilClosed(Millis(3000));
    EXPECT_TRUE(conn->closed());
  }
  EXPECT_TRUE(server_->WaitForDiagnostic("bad client magic", Millis(2000)));
  EXPECT_TRUE(seen().empty());
  // The server is unharmed.
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  int32_t id = h2->Submit("GET", "/");
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(id).done; }));
  EXPECT_EQ(h2->stream(id).status, 200);
}

TEST_P(ServerTest, Http2HandlerThatThrows) {
  SetAnswer([&](ResponseWriter& w, Request& r) {
    if (r.path() == "/boom") {
      throw std::runtime_error("boom");
    }
    barrier_.Enter();
    w.Write("other");
  });
  Start(/*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  int32_t other = h2->Submit("GET", "/other");
  ASSERT_TRUE(h2->RunUntil([&] { return barrier_.entered() == 1; }));
  int32_t boom = h2->Submit("GET", "/boom");
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(boom).done && h2->goaway_code(); }));
  EXPECT_EQ(h2->stream(boom).close_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(*h2->goaway_code(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(server_->WaitForDiagnostic("http: panic serving 127.0.0.1:", Millis(2000)));
  // The stream already running finishes; then the connection closes.
  barrier_.Open();
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(other).done; }));
  EXPECT_EQ(h2->stream(other).body, "other");
  h2->RunUntil([&] { return h2->closed(); });
  EXPECT_TRUE(h2->closed());
}

TEST_P(ServerTest, Http2GracefulShutdown) {
  SetAnswer([&](ResponseWriter& w, Request&) {
    barrier_.Enter();
    w.Write("done");
  });
  Start(/*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  int32_t id = h2->Submit("GET", "/");
  ASSERT_TRUE(h2->RunUntil([&] { return barrier_.entered() == 1; }));
  std::thread stopper([&] { EXPECT_TRUE(server_->StopServing().ok()); });
  ASSERT_TRUE(h2->RunUntil([&] { return h2->goaway_code().has_value(); }));
  EXPECT_EQ(*h2->goaway_code(), static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  barrier_.Open();
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(id).done; }));
  EXPECT_EQ(h2->stream(id).body, "done");
  h2->RunUntil([&] { return h2->closed(); });
  EXPECT_TRUE(h2->closed());
  stopper.join();
}

TEST_P(ServerTest, Http2IdleConnectionIsClosed) {
  ServerOptions o = Options();
  o.idle_timeout = Duration::Milliseconds(300);
  Start(o, /*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  int32_t id = h2->Submit("GET", "/");
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(id).done; }));
  ASSERT_TRUE(h2->RunUntil([&] { return h2->closed(); }, Millis(3000)));
  EXPECT_EQ(h2->goaway_code(), std::optional<uint32_t>(NGHTTP2_NO_ERROR));
}

TEST_P(ServerTest, Http2StalledBodyTimesOut) {
  ServerOptions o = Options();
  o.read_timeout = Duration::Milliseconds(300);
  Start(o, /*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  int32_t id = h2->SubmitStalled("POST", "/upload");
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(id).done; }));
  EXPECT_TRUE(h2->stream(id).reset);
  EXPECT_EQ(h2->stream(id).close_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  ASSERT_TRUE(h2->RunUntil([&] { return seen().size() == 1; }));
  EXPECT_EQ(seen()[0].body_error, ErrBodyReadTimeout.message());
  // Only that stream failed.
  int32_t next = h2->Submit("GET", "/");
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(next).done; }));
  EXPECT_EQ(h2->stream(next).status, 200);
}

TEST_P(ServerTest, Http2StreamsOpenedAndCancelledAtOnceAreCutShort) {
  ServerOptions o = Options();
  o.http2_max_concurrent_streams = 2;
  SetAnswer([&](ResponseWriter&, Request&) { barrier_.Enter(); });
  Start(o, /*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  // Each cancelled stream still leaves a handler to run; with every worker slot held, the queue
  // of them is bounded and the client is told to calm down.
  for (int i = 0; i < 40 && !h2->goaway_code(); ++i) {
    int32_t id = h2->Submit("GET", "/");
    h2->Flush();
    h2->Cancel(id);
    h2->RunUntil([] { return false; }, Millis(5));
  }
  ASSERT_TRUE(h2->RunUntil([&] { return h2->goaway_code().has_value(); }));
  EXPECT_EQ(*h2->goaway_code(), static_cast<uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  EXPECT_TRUE(server_->WaitForDiagnostic("http2: too many queued requests", Millis(2000)));
  EXPECT_EQ(barrier_.entered(), 2);
  barrier_.Open();
}

// An answer that did not need the body: a short rest of it is taken in and dropped, so the stream
// ends cleanly (some clients take a reset for a failure); a long or unbounded one is cut short.
TEST_P(ServerTest, Http2BodyLeftUnread) {
  read_body_ = false;
  SetAnswer([](ResponseWriter& w, Request&) { w.Write("early"); });
  Start(/*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  struct Case {
    std::string name;
    size_t size;
    bool declared;
    bool reset;
  } cases[] = {
      {"short, declared", size_t{100} * 1024, true, false},
      {"long, declared", size_t{400} * 1024, true, true},
      {"length not declared", size_t{100} * 1024, false, true},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.declared) {
      headers.emplace_back("content-length", std::to_string(c.size));
    }
    int32_t id = h2->Submit("POST", "/upload", headers, std::string(c.size, 'u'));
    ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(id).closed; })) << c.name;
    EXPECT_EQ(h2->stream(id).status, 200) << c.name;
    EXPECT_EQ(h2->stream(id).body, "early") << c.name;
    EXPECT_EQ(h2->stream(id).reset, c.reset) << c.name;
    if (c.reset) {
      EXPECT_EQ(h2->stream(id).close_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR)) << c.name;
    }
  }
  // The connection and its flow-control window are still good.
  int32_t next = h2->Submit("POST", "/again", {{"content-length", "3"}}, std::string("abc"));
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(next).done; }));
  EXPECT_EQ(h2->stream(next).status, 200);
  EXPECT_FALSE(h2->goaway_code().has_value());
}

// Some clients reset every stream once its answer is in; a busy connection of theirs must live on.
TEST_P(ServerTest, Http2ResetsOfAnsweredStreamsDoNotEndTheConnection) {
  Start(/*tls=*/true);
  auto h2 = DialH2();
  ASSERT_TRUE(h2);
  for (int i = 0; i < 1500; ++i) {
    int32_t id = h2->Submit("GET", "/");
    ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(id).done; })) << i;
    ASSERT_EQ(h2->stream(id).status, 200) << i;
    h2->Cancel(id);
  }
  int32_t last = h2->Submit("GET", "/");
  ASSERT_TRUE(h2->RunUntil([&] { return h2->stream(last).done; }));
  EXPECT_EQ(h2->stream(last).status, 200);
  EXPECT_FALSE(h2->goaway_code().has_value());
}

TEST_P(ServerTest, Http2ClientThatSendsButNeverReadsIsCutOff) {
  ServerOptions o = Options();
  o.http2_max_concurrent_streams = 2;
  // No write time-out to end it: only the bound on queued frames does.
  o.write_timeout = Duration();
  Start(o, /*tls=*/true);
  // Every stream beyond the limit queues a refusal the client never reads.
  auto conn = TestConn::Dial(server_->addr(),
                             DialOptions{.tls = true, .alpn = {"h2"}, .receive_buffer = 4096});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(H2Preface()));
  std::atomic<bool> cut_off{false};
  std::atomic<uint64_t> written{0};
  std::thread flood([&] {
    for (uint32_t id = 1; id < (1u << 30); id += 400) {
      std::string burst;
      for (uint32_t i = 0; i < 400; i += 2) {
        burst += H2GetFrame(id + i, "/");
      }
      if (!conn->Write(burst)) {
        break;
      }
      written += burst.size();
    }
    cut_off = true;
  });
  // The server either closes the connection once its backlog passes the bound, or (seen on a quiet
  // machine) stops taking in frames while its answers are stalled. Both keep what it holds
  // bounded; taking in frames without end is the fault.
  bool diagnosed = false;
  uint64_t last = 0;
  auto still_since = SteadyClock::now();
  for (auto end = SteadyClock::now() + Millis(10000); SteadyClock::now() < end;) {
    if (server_->WaitForDiagnostic("http2: too many queued frames", Millis(100))) {
      diagnosed = true;
      break;
    }
    if (uint64_t now = written.load(); now != last) {
      last = now;
      still_since = SteadyClock::now();
    } else if (SteadyClock::now() - still_since > Millis(1500)) {
      break;
    }
  }
  if (!diagnosed) {
    ::shutdown(conn->fd(), SHUT_RDWR);  // unblocks the writer
  }
  flood.join();
  EXPECT_TRUE(cut_off);
  if (!diagnosed) {
    EXPECT_LT(written.load(), 64u << 20) << "the server took in frames without bound";
  }
}

// The (type, stream) of each whole frame in bytes read from an HTTP/2 connection.
std::vector<std::pair<int, uint32_t>> FramesIn(std::string_view bytes) {
  std::vector<std::pair<int, uint32_t>> frames;
  while (bytes.size() >= 9) {
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
    size_t len = (u(0) << 16) | (u(1) << 8) | u(2);
    if (bytes.size() < 9 + len) {
      break;
    }
    frames.emplace_back(u(3), ((u(5) & 0x7f) << 24) | (u(6) << 16) | (u(7) << 8) | u(8));
    bytes.remove_prefix(9 + len);
  }
  return frames;
}

TEST_P(ServerTest, Http2AnswerBeforeTheEndOfTheRequest) {
  read_body_ = false;
  Start(/*tls=*/true);
  struct Case {
    std::string name;
    std::string declared;  // Content-Length
    std::string body;      // sent without END_STREAM before the answer
    bool reset;            // RST_STREAM expected after the answer
  } cases[] = {
      // Only END_STREAM is to come, or a rest that fits in the stream's window: awaited, as
      // some clients drop an answer whose stream is reset while they send.
      {"whole body", "3", "abc", false},
      {"small rest", "3", "ab", false},
      // A large upload is told to stop.
      {"large rest", "1000000", "ab", true},
  };
  for (const Case& c : cases) {
    auto conn = DialTLS({"h2"});
    ASSERT_TRUE(conn) << c.name;
    // POST / with the Content-Length, in HPACK without the dynamic table.
    std::string post = std::string("\x83\x87\x84\x01\x09localhost\x0f\x0d") +
                       static_cast<char>(c.declared.size()) + c.declared;
    ASSERT_TRUE(conn->Write(H2Preface() +
                            H2Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, post) +
                            H2Frame(NGHTTP2_DATA, 0, 1, c.body)));
    std::string got;
    auto answered = [&] {
      for (auto [type, stream] : FramesIn(got)) {
        if (stream == 1 && (type == NGHTTP2_HEADERS || type == NGHTTP2_RST_STREAM)) {
          return true;
        }
      }
      return false;
    };
    for (int i = 0; i < 50 && !answered(); ++i) {
      got += conn->Read(Millis(100));
    }
    ASSERT_TRUE(answered()) << c.name;
    // Time for a reset to follow the answer.
    got += conn->Read(Millis(300));
    bool reset = false;
    for (auto [type, stream] : FramesIn(got)) {
      reset = reset || (stream == 1 && type == NGHTTP2_RST_STREAM);
    }
    EXPECT_EQ(reset, c.reset) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(IoThreads, ServerTest, ::testing::Values(1, 2));

}  // namespace
}  // namespace corvanlink::http
