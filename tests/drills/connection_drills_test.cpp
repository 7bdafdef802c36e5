// Connection drills on the real server over TLS: a flood of idle connections, HTTP/2 rapid reset,
// streams beyond the stream limit, and clients that never read. Throughout, a normal device must
// keep being served, and the server's memory and descriptors must stay bounded and come back once
// the offending connections are gone.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <thread>

#include "client/proof.h"
#include "platform/http/http_testing.h"
#include "platform/sync.h"
#include "tests/apiclient/apiclient.h"
#include "tests/server_process/control_plane.h"

namespace corvanlink::e2e {
namespace {

using apiclient::Connection;
using apiclient::Device;
using http::testing::DialOptions;
using http::testing::H2Client;
using http::testing::TestConn;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

constexpr std::string_view kNetwork = "drills";
constexpr std::string_view kSecret = "drill join secret, long enough to pass";

const requestproof::JoinKeyPair& JoinKey() {
  static const requestproof::JoinKeyPair pair = *client::DeriveJoinKeyPair(kNetwork, kSecret);
  return pair;
}

// Waits up to timeout for pred.
template <class Pred>
bool Eventually(Pred pred, Millis timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(Millis(50));
  }
  return true;
}

// A device that keeps asking GET /v1/me over its own HTTP/2 connection from a thread of its own,
// counting answers other than 200 (refusals, failures, time-outs alike).
class NormalDevice {
 public:
  explicit NormalDevice(const std::string& base) : conn_(base, true), device_(conn_) {
    joined_ = device_.Join(JoinKey(), kNetwork, "normal").ok() && device_.OpenSession().ok() &&
              !device_.token().empty();
  }
  ~NormalDevice() { Stop(); }
  bool joined() const { return joined_; }

  // One request now; true on 200.
  bool Ask() {
    Result<apiclient::Response> r = device_.Call("GET", "/v1/me");
    if (!r.ok() || r->status != 200) {
      MutexLock lock(mu_);
      last_failure_ = r.ok() ? "status " + std::to_string(r->status) : r.error().message();
      return false;
    }
    return true;
  }
  std::string last_failure() const {
    MutexLock lock(mu_);
    return last_failure_;
  }
  void StartAsking() {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        (Ask() ? ok_ : failed_)++;
        // Slow enough to stay within the replay guard's 512 nonces per device in 5 minutes.
        std::this_thread::sleep_for(Millis(100));
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  int ok() const { return ok_.load(); }
  int failed() const { return failed_.load(); }

 private:
  Connection conn_;
  Device device_;
  bool joined_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> ok_{0};
  std::atomic<int> failed_{0};
  mutable Mutex mu_;
  std::string last_failure_ GUARDED_BY(mu_);
  std::thread thread_;
};

class ConnectionDrill : public ::testing::Test {
 protected:
  // The server over TLS; the proof checks, not the per-address ingress limit, are what the drills
  // meet (every client here comes from 127.0.0.1).
  void Start(std::vector<std::string> extra) {
    // Writes to a connection the server has closed must fail, not end the test.
    ASSERT_NE(::signal(SIGPIPE, SIG_IGN), SIG_ERR);
    ASSERT_EQ(plane_.CreateNetwork(std::string(kNetwork), std::string(kSecret)), "");
    extra.insert(extra.end(), {"CORVANLINK_API_INGRESS_RATE_LIMIT_MAX=1000000",
                               "CORVANLINK_API_DEVICE_RATE_LIMIT_MAX=1000000"});
    ASSERT_EQ(plane_.Start(/*tls=*/true, extra), "");
    pid_ = plane_.server().pid();
    normal_ = std::make_unique<NormalDevice>(plane_.base());
    ASSERT_TRUE(normal_->joined());
    ASSERT_TRUE(normal_->Ask());
    base_fds_ = OpenFds(pid_);
    base_rss_ = ResidentKiB(pid_);
  }

  // The server is back to the descriptors it had before the drill (give or take a few).
  void ExpectDescriptorsBack(Millis timeout) {
    EXPECT_TRUE(Eventually([&] { return OpenFds(pid_) <= base_fds_ + 4; }, timeout))
        << OpenFds(pid_) << " open, " << base_fds_ << " before";
  }

  // Opens n TCP connections to the server that send nothing; the kernel completes them whether
  // or not the server has accepted them yet.
  void ConnectIdle(int n, std::vector<int>& fds) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(plane_.addr().substr(10))));
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0) << "socket " << i << ": " << std::strerror(errno);
      fds.push_back(fd);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0)
          << "connect " << i << ": " << std::strerror(errno);
    }
  }

  ControlPlane plane_{"sqlite"};
  pid_t pid_ = 0;
  std::unique_ptr<NormalDevice> normal_;
  int base_fds_ = 0;
  long base_rss_ = 0;
};

// Raises the soft descriptor limit to the hard one, for this process and the servers it starts.
rlim_t RaiseFdLimit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

// A client opens 10 000 TCP connections (fewer when the descriptor limit is lower) and sends
// nothing. With room for all of them under the connection limit, the normal device is served
// while they are open, each costs the server a bounded amount of memory, and the handshake
// time-out closes them all.
TEST_F(ConnectionDrill, TenThousandIdleConnections) {
  const rlim_t limit = RaiseFdLimit();
  const int n = static_cast<int>(std::min<rlim_t>(10000, limit > 300 ? limit - 300 : 0));
  if (n < 10000) {
    std::printf("descriptor limit %llu: %d idle connections instead of 10000\n",
                static_cast<unsigned long long>(limit), n);
  }
  ASSERT_GT(n, 100);
  Start({"CORVANLINK_API_MAX_CONNECTIONS=" + std::to_string(n + 100),
         "CORVANLINK_READ_HEADER_TIMEOUT=10s"});

  std::vector<int> idle;
  ASSERT_NO_FATAL_FAILURE(ConnectIdle(n, idle));
  // All accepted before the first of them times out.
  ASSERT_TRUE(Eventually([&] { return OpenFds(pid_) >= base_fds_ + n; }, Millis(9000)))
      << "accepted only " << OpenFds(pid_) - base_fds_ << " of " << n;
  const long rss = ResidentKiB(pid_);
  std::printf("%d idle connections: server resident memory %ld KiB -> %ld KiB (%.1f KiB each)\n", n,
              base_rss_, rss, static_cast<double>(rss - base_rss_) / n);
  // Mostly the TLS stream's record buffers, held for the life of a connection (about 80 KiB,
  // see docs/benchmarks.md); the connection limit is what bounds the sum.
  EXPECT_LT((rss - base_rss_) / n, 128) << "KiB per idle connection";
  EXPECT_TRUE(normal_->Ask()) << "normal device not served beside the idle connections";

  // The handshake deadline closes every one of them.
  ExpectDescriptorsBack(Millis(30000));
  int closed = 0;
  for (int fd : idle) {
    char c;
    closed += ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 ? 1 : 0;
    ::close(fd);
  }
  EXPECT_EQ(closed, n);
  EXPECT_TRUE(normal_->Ask());
}

// More idle connections than the connection limit: the server never holds more than the limit,
// a client it already serves goes on being served, and a new client waits in the queue until
// the handshake time-out has freed slots for the idle ones ahead of it, then is served.
TEST_F(ConnectionDrill, IdleConnectionsBeyondTheLimit) {
  constexpr int kLimit = 200;
  constexpr int kIdle = 2000;
  Start({"CORVANLINK_API_MAX_CONNECTIONS=" + std::to_string(kLimit),
         "CORVANLINK_READ_HEADER_TIMEOUT=1s"});
  std::vector<int> idle;
  ASSERT_NO_FATAL_FAILURE(ConnectIdle(kIdle, idle));
  std::atomic<int> status{0};
  std::thread newcomer([&] {
    Connection conn(plane_.base(), true);
    Device d(conn);
    Result<apiclient::Response> r = d.Join(JoinKey(), kNetwork, "newcomer");
    status = r.ok() ? r->status : -1;
  });
  int most = 0;
  int asked = 0;
  int served = 0;
  bool joined = Eventually(
      [&] {
        most = std::max(most, OpenFds(pid_));
        if (asked < 20) {
          ++asked;
          served += normal_->Ask() ? 1 : 0;
        }
        return status.load() != 0;
      },
      Millis(40000));
  newcomer.join();
  for (int fd : idle) {
    ::close(fd);
  }
  std::printf("%d idle connections over a limit of %d: at most %d descriptors open (%d before)\n",
              kIdle, kLimit, most, base_fds_);
  EXPECT_TRUE(joined);
  EXPECT_EQ(status.load(), 201);
  // The limit, the listener and the normal device's connection: a few descriptors of slack.
  EXPECT_LE(most, base_fds_ + kLimit + 4);
  EXPECT_EQ(served, asked);
}

// An HTTP/2 client opens streams and resets them at once, in a loop, as fast as it can: the
// server cuts it off, and the normal device is served all along.
TEST_F(ConnectionDrill, Http2RapidReset) {
  if (kThreadSanitizer) {
    // The sanitizer slows this client as much as the server: it resets fewer streams a second
    // (under 4 000) than the server allows a busy, well-behaved client (10 000), and the server
    // keeps up with each one, so there is no attack to cut off.
    GTEST_SKIP() << "no client under ThreadSanitizer is fast enough to be an attack";
  }
  Start({"CORVANLINK_API_HTTP2_MAX_CONCURRENT_STREAMS=32"});
  normal_->StartAsking();
  auto conn = TestConn::Dial(plane_.addr(), DialOptions{.tls = true, .alpn = {"h2"}});
  ASSERT_TRUE(conn);
  H2Client h2(std::move(conn));
  ASSERT_TRUE(h2.RunUntil(
      [&] { return h2.remote_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 32; }));
  // The client stops when the server cuts it off, or gives up after kGiveUp.
  constexpr auto kGiveUp = std::chrono::seconds(30);
  const auto start = std::chrono::steady_clock::now();
  int sent = 0;
  bool refused = false;  // a write failed: the server hung up
  long peak_rss = 0;
  while (!refused && !h2.closed() && !h2.goaway_code() &&
         std::chrono::steady_clock::now() - start < kGiveUp) {
    for (int i = 0; i < 100 && !refused; ++i, ++sent) {
      int32_t id = h2.Submit("GET", "/v1/me");
      refused = !h2.Flush();
      h2.Cancel(id);
    }
    h2.Drain();
    peak_rss = std::max(peak_rss, ResidentKiB(pid_));
  }
  const auto took =
      std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count();
  h2.RunUntil([&] { return h2.closed(); }, Millis(5000));
  std::printf(
      "rapid reset: %d streams sent in %lld ms before the server %s (code %d); peak memory "
      "+%ld KiB\n",
      sent, static_cast<long long>(took),
      h2.goaway_code() ? "sent GOAWAY" : (h2.closed() || refused ? "closed" : "did nothing"),
      h2.goaway_code() ? static_cast<int>(*h2.goaway_code()) : -1, peak_rss - base_rss_);
  // The GOAWAY may be lost to the reset of a connection closed with unread data in it.
  EXPECT_LT(took, std::chrono::duration_cast<Millis>(kGiveUp).count())
      << "the server took every reset stream";
  EXPECT_TRUE(h2.closed());
  EXPECT_LT(peak_rss - base_rss_, 64 * 1024);
  normal_->Stop();
  EXPECT_GT(normal_->ok(), 0);
  EXPECT_EQ(normal_->failed(), 0) << normal_->last_failure();
  ExpectDescriptorsBack(Millis(10000));
}

// A client that ignores the stream limit and never reads: it sends many more streams than
// allowed, each complete, and keeps sending. The server refuses the excess, gives up on the
// connection, and serves the normal device all along without its memory running away.
TEST_F(ConnectionDrill, Http2StreamFloodFromAClientThatNeverReads) {
  Start({"CORVANLINK_API_HTTP2_MAX_CONCURRENT_STREAMS=8", "CORVANLINK_WRITE_TIMEOUT=3s"});
  normal_->StartAsking();
  // A small receive buffer, so that the server's answers back up at once.
  auto conn = TestConn::Dial(plane_.addr(),
                             DialOptions{.tls = true, .alpn = {"h2"}, .receive_buffer = 4096});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(http::testing::H2Preface()));
  std::atomic<bool> stop{false};
  std::atomic<bool> cut_off{false};
  std::atomic<uint32_t> streams{0};
  std::thread flood([&] {
    for (uint32_t id = 1; !stop.load(); id += 400) {
      std::string burst;
      for (uint32_t i = 0; i < 400; i += 2) {
        burst += http::testing::H2GetFrame(id + i, "/v1/me");
      }
      if (!conn->Write(burst)) {
        cut_off = true;
        return;
      }
      streams += 200;
    }
  });
  long peak_rss = 0;
  bool ended = Eventually(
      [&] {
        peak_rss = std::max(peak_rss, ResidentKiB(pid_));
        return cut_off.load();
      },
      Millis(20000));
  stop = true;
  if (!ended) {
    ::shutdown(conn->fd(), SHUT_RDWR);  // unblocks the writer
  }
  flood.join();
  std::printf("stream flood: %u streams sent before the server %s; peak memory +%ld KiB\n",
              streams.load(), ended ? "cut the client off" : "still held it", peak_rss - base_rss_);
  EXPECT_TRUE(ended) << "the server never gave up on the flood";
  EXPECT_LT(peak_rss - base_rss_, 64 * 1024);
  normal_->Stop();
  EXPECT_GT(normal_->ok(), 0);
  EXPECT_EQ(normal_->failed(), 0) << normal_->last_failure();
  conn.reset();
  ExpectDescriptorsBack(Millis(10000));
}

// A device that pipelines signed HTTP/1.1 requests and never reads the answers: the server
// closes the connection at its write time-out, its memory stays put, and the normal device is
// served all along.
TEST_F(ConnectionDrill, Http1ClientThatNeverReads) {
  Start({"CORVANLINK_WRITE_TIMEOUT=3s"});
  normal_->StartAsking();
  // Far more answers than the socket buffers between the two can hold, from several devices, as
  // the replay guard takes at most 512 requests of one device in five minutes.
  std::string first;
  std::string requests;
  {
    Connection setup(plane_.base(), true);
    for (int d = 0; d < 8; ++d) {
      Device slow(setup);
      ASSERT_EQ(slow.Join(JoinKey(), kNetwork, "slow")->status, 201);
      ASSERT_EQ(slow.OpenSession()->status, 201);
      for (int i = 0; i < 450; ++i) {
        (first.empty() ? first : requests) +=
            "GET /v1/networks HTTP/1.1\r\nHost: localhost\r\nX-Request-Proof: " +
            slow.ProofHeader("GET", "/v1/networks", "", slow.token()) +
            "\r\nAuthorization: Bearer " + slow.token() + "\r\n\r\n";
      }
    }
  }
  ASSERT_TRUE(Eventually([&] { return OpenFds(pid_) == base_fds_; }, Millis(5000)));
  auto conn = TestConn::Dial(
      plane_.addr(), DialOptions{.tls = true, .alpn = {"http/1.1"}, .receive_buffer = 4096});
  ASSERT_TRUE(conn);
  ASSERT_TRUE(Eventually([&] { return OpenFds(pid_) == base_fds_ + 1; }, Millis(5000)));
  // The requests are good ones, answered on a connection kept alive.
  std::optional<http::testing::Response> answer = http::testing::RoundTrip1(*conn, first);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200);
  // The requests may all fit in the kernel's buffers, or the writer may block on them until the
  // server closes.
  std::thread writer([&] { conn->Write(requests); });
  long peak_rss = 0;
  bool closed = Eventually(
      [&] {
        peak_rss = std::max(peak_rss, ResidentKiB(pid_));
        return OpenFds(pid_) == base_fds_;
      },
      Millis(20000));
  ::shutdown(conn->fd(), SHUT_RDWR);  // unblocks the writer, if it still writes
  writer.join();
  std::printf("slow HTTP/1.1 reader: %s; peak memory +%ld KiB\n",
              closed ? "closed by the server" : "still open", peak_rss - base_rss_);
  EXPECT_TRUE(closed) << "the server held on to a client that never reads";
  EXPECT_LT(peak_rss - base_rss_, 64 * 1024);
  normal_->Stop();
  EXPECT_GT(normal_->ok(), 0);
  EXPECT_EQ(normal_->failed(), 0) << normal_->last_failure();
}

}  // namespace
}  // namespace corvanlink::e2e
