// Edge throughput on one core against a plain single-threaded UDP echo loop, both driven by the
// same closed-loop load generator on another core; plus the edge's CPU time per answered and per
// refused datagram. Prints a Markdown table.
//
//   edge_bench [--seconds=N] [--window=N] [--rounds=N] [--response-only]

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/discovery.h"
#include "platform/base64url.h"
#include "platform/context.h"
#include "platform/crypto.h"
#include "platform/log.h"
#include "protocol/discoverymaterial/discoverymaterial.h"
#include "protocol/discoveryticket/discoveryticket.h"
#include "server/internal/discovery/buffered_random.h"
#include "server/internal/discovery/discovery.h"
#include "server/internal/discovery/sockaddr.h"

namespace corvanlink::bench {
namespace {

using Bytes = std::vector<uint8_t>;

// Measures how fast the discovery edge answers on one pinned core compared with a bare UDP echo
// thread, and how much CPU each answered and each refused datagram costs. run builds a pool of
// sealed requests and starts two edge servers, one batched and one taking a datagram per call,
// plus the echo thread, all on core 0. It pins itself to core 1 as load generator and drives each
// target in turn through closedLoop. Server CPU is read from each serving thread's own CPU clock,
// so generator work is not counted.
constexpr size_t kSessions = 64;
// With 64 sessions this gives a pool of 1024 requests, which every target cycles through.
constexpr size_t kRequestsPerSession = 16;
// Largest number of datagrams handed to one sendmmsg or recvmmsg call.
constexpr size_t kBatch = 64;
// One short of kBatch, so a burst plus its trailing valid request makes 64 datagrams per round.
constexpr size_t kRefusalBurst = 63;

struct Options {
  double seconds = 3;
  size_t window = 32;
  int rounds = 3;
  bool response_only = false;
};

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// clock comes from pthread_getcpuclockid, so reading it from the generator thread gives the
// serving thread's consumed CPU time.
double threadCPUSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void pinTo(std::thread& t, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The modulo wraps the index onto existing cores, so on a single-core machine core 1 becomes
  // core 0.
  CPU_SET(cpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(t.native_handle(), sizeof(set), &set);
}

void pinSelf(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu % static_cast<int>(std::thread::hardware_concurrency()), &set);
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Valid requests from many sessions, with every padding length in turn.
std::vector<Bytes> validRequests(const discovery::EdgeKey& key) {
  std::vector<Bytes> out;
  Time now = Time::Now();
  for (size_t s = 0; s < kSessions; ++s) {
    std::string token = "bench-session-" + std::to_string(s);
    auto material = discoverymaterial::Derive(token);
    discoveryticket::Claims claims;
    claims.DiscoveryID = material.DiscoveryID;
    claims.DiscoveryKey = material.DiscoveryKey;
    // Round-tripping through whole Unix seconds drops the sub-second part; the one-hour expiry
    // outlasts any run.
    claims.IssuedAt = Time::FromUnix(now.Unix());
    claims.ExpiresAt = claims.IssuedAt.Add(Duration::Hours(1));
    // Each session gets its own ticket sealed with the edge key under test, the same key the
    // servers in run are given.
    auto creds = client::NewDiscoveryCredentials(
        base64url::Encode(*discoveryticket::Seal(key, claims)), token);
    for (size_t r = 0; r < kRequestsPerSession; ++r) {
      client::RequestID id{};
      id[0] = static_cast<uint8_t>(s);
      id[1] = static_cast<uint8_t>(r);
      // The last argument is the padding length, 0 to 128: session 2, request 3 gives (14 + 3) %
      // 129 = 17. The two id bytes make every request's id distinct.
      out.push_back(*client::BuildDiscoveryRequest(*creds, now, id, (s * 7 + r) % 129));
    }
  }
  return out;
}

// A connected UDP socket of the load generator.
class generator {
 public:
  explicit generator(const netip::AddrPort& target) {
    // Connected, so sends need no address and only datagrams from the target are received.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage sa{};
    socklen_t len = discovery::ToSockaddr(target, &sa);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), len);
    // A 4 MiB receive buffer leaves room for replies to a full window to queue between Receive
    // calls.
    int size = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  ~generator() { ::close(fd_); }

  // Sends n datagrams from the pool, starting at *next, in batches.
  void Send(const std::vector<Bytes>& pool, size_t* next, size_t n) {
    while (n > 0) {
      size_t k = std::min(n, kBatch);
      std::array<mmsghdr, kBatch> msgs{};
      std::array<iovec, kBatch> iov{};
      for (size_t i = 0; i < k; ++i) {
        // The index wraps with the pool size, so n may exceed the pool and *next keeps counting
        // across calls.
        const Bytes& d = pool[(*next)++ % pool.size()];
        iov[i] = {const_cast<uint8_t*>(d.data()), d.size()};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int sent = ::sendmmsg(fd_, msgs.data(), static_cast<unsigned>(k), 0);
      // On an error or nothing sent, the rest of n is dropped; closedLoop makes it up after its
      // next quiet 50 ms.
      if (sent <= 0) {
        return;
      }
      n -= static_cast<size_t>(sent);
    }
  }

  // Receives what is waiting, waiting up to timeout_ms for the first; the number received.
  size_t Receive(int timeout_ms) {
    // Only the wait for the first datagram blocks; a timeout (0) or error (-1) from poll both give
    // 0.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) {
      return 0;
    }
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iov{};
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {buf_[i].data(), buf_[i].size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_DONTWAIT takes up to 64 already queued datagrams without waiting; their contents land in
    // buf_ and are only counted, longer ones cut to 512 bytes.
    int n = ::recvmmsg(fd_, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    return n > 0 ? static_cast<size_t>(n) : 0;
  }

 private:
  int fd_ = -1;
  std::array<std::array<uint8_t, 512>, kBatch> buf_{};
};

struct measured {
  double replies_per_second = 0;
  double server_cpu_us = 0;  // per reply
};

// Keeps window requests in flight for the given time and counts replies.
measured closedLoop(const netip::AddrPort& target, const std::vector<Bytes>& pool,
                    clockid_t server_cpu, const Options& opt) {
  // A fresh socket per phase, so late replies from an earlier phase are not counted here.
  generator gen(target);
  size_t next = 0;
  gen.Send(pool, &next, opt.window);
  // Warm up, then measure.
  double warm_end = monotonicSeconds() + 0.3;
  while (monotonicSeconds() < warm_end) {
    size_t got = gen.Receive(50);
    gen.Send(pool, &next, got > 0 ? got : opt.window);
  }
  double cpu0 = threadCPUSeconds(server_cpu);
  double start = monotonicSeconds();
  double end = start + opt.seconds;
  size_t replies = 0;
  double now = start;
  // Each reply triggers exactly one new request, keeping about window requests outstanding.
  while (now < end) {
    size_t got = gen.Receive(50);
    replies += got;
    // A lost datagram would shrink the window for good; a quiet spell refills it.
    gen.Send(pool, &next, got > 0 ? got : opt.window);
    now = monotonicSeconds();
  }
  // CPU is read before the drain, so the server work for drained replies is excluded.
  double cpu = threadCPUSeconds(server_cpu) - cpu0;
  // Drain what is still in flight so that the next phase starts clean.
  while (gen.Receive(100) > 0) {
  }
  // The rate uses the real elapsed time, since the last Receive may wait up to 50 ms past end.
  // Example: 30 ms of server CPU over 100 000 replies gives 0.3 us per reply.
  return {static_cast<double>(replies) / (now - start), cpu * 1e6 / static_cast<double>(replies)};
}

// Bursts of refused datagrams, each followed by one valid request whose answer shows the burst
// has been handled; the edge's CPU time per refused datagram.
double refusalCost(const netip::AddrPort& target, const std::vector<Bytes>& refused,
                   const std::vector<Bytes>& valid, clockid_t server_cpu, double cpu_per_answer_us,
                   const Options& opt) {
  generator gen(target);
  size_t next_refused = 0;
  size_t next_valid = 0;
  size_t rounds = 0;
  double cpu0 = threadCPUSeconds(server_cpu);
  double end = monotonicSeconds() + opt.seconds;
  // Each round waits for one reply before the next burst, so at most one round's datagrams are
  // queued at the edge.
  while (monotonicSeconds() < end) {
    gen.Send(refused, &next_refused, kRefusalBurst);
    gen.Send(valid, &next_valid, 1);
    // No answer within a second ends the measurement early.
    if (gen.Receive(1000) == 0) {
      break;
    }
    ++rounds;
  }
  double cpu_us = (threadCPUSeconds(server_cpu) - cpu0) * 1e6;
  // The valid request's own cost is subtracted: 100 us of CPU per round with a 3 us answer leaves
  // (100 - 3) / 63, about 1.54 us per refused datagram.
  double per_burst = cpu_us / static_cast<double>(rounds) - cpu_per_answer_us;
  return per_burst / static_cast<double>(kRefusalBurst);
}

// The echo loop: the same receive buffer and socket as the edge, no work per datagram.
void echoLoop(int fd, const Context& ctx) {
  // Same buffer size as the edge's receive buffer, so both read datagrams into equally large
  // buffers.
  std::array<uint8_t, discovery::kReceiveBufferSize> buf{};
  // The 200 ms receive timeout makes recvfrom return so ctx.Done() is checked; without it the join
  // in run would wait for a datagram that never comes.
  timeval tv{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  while (!ctx.Done()) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n > 0) {
      ::sendto(fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL,
               reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // v is taken by value so the caller's order is kept; with three rounds this picks index 1, with
  // four the upper middle, index 2.
  return v[v.size() / 2];
}

// CPU time of the pure response computation, without sockets.
double responseCost(const discovery::EdgeKey& key, const std::vector<Bytes>& pool) {
  discovery::authenticator auth(key);
  discovery::ResponseBuffer out{};
  // Admitting every discovery ID keeps refusals out of the timing.
  discovery::Admission admit = [](const discovery::DiscoveryID&) { return true; };
  discovery::bufferedRandom random_pool(crypto::RandomBytes);
  discovery::RandomSource random = [&random_pool](std::span<uint8_t> b) {
    return random_pool.Read(b);
  };
  netip::AddrPort source = *netip::ParseAddrPort("203.0.113.5:41641");
  // 20 000 iterations cycle through the 1024-request pool about 19.5 times.
  constexpr int kIterations = 20000;
  // This thread's CPU clock, so the result is microseconds of CPU per response, the Time::Now call
  // of each iteration included.
  double cpu0 = threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (int i = 0; i < kIterations; ++i) {
    auto len = discovery::responseForWithAdmission(auth, pool[static_cast<size_t>(i) % pool.size()],
                                                   source, Time::Now(), admit, random, out);
    if (!len.ok()) {
      std::fprintf(stderr, "response failed: %s\n", len.error().message().c_str());
      return 0;
    }
  }
  return (threadCPUSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0) * 1e6 / kIterations;
}

// A discovery server serving on its own thread, pinned to the server core.
struct servedEdge {
  servedEdge(const discovery::EdgeKey& key, size_t batch, const Context& ctx) {
    // Limits high enough that the benchmark measures the work, not the refusals.
    discovery::Options options{Duration::Seconds(1), 1000000, Duration::Seconds(1), 1000000, batch};
    // Port 0 takes an ephemeral port; server->Addr() later gives it to the generator.
    auto listened = discovery::Listen("127.0.0.1:0", log::Logger(2), key, options);
    if (!listened.ok()) {
      std::fprintf(stderr, "listen: %s\n", listened.error().message().c_str());
      std::exit(1);
    }
    server = std::move(*listened);
    // The lambda captures this, so a servedEdge must stay where it was built while the thread
    // runs.
    thread = std::thread([this, ctx] { (void)server->Serve(ctx); });
    // Core 0 is shared with the other edge and the echo thread; only one target is driven at a
    // time.
    pinTo(thread, 0);
    pthread_setname_np(thread.native_handle(), batch > 1 ? "edge" : "edge-unbatched");
    pthread_getcpuclockid(thread.native_handle(), &cpu);
  }
  // Close comes before join; join waits for Serve to return on the serving thread.
  ~servedEdge() {
    (void)server->Close();
    thread.join();
  }

  std::unique_ptr<discovery::Server> server;
  std::thread thread;
  clockid_t cpu{};
};

struct series {
  std::vector<double> rate, cpu_us, ratio;
  void Add(const measured& m, const measured& echo) {
    rate.push_back(m.replies_per_second);
    cpu_us.push_back(m.server_cpu_us);
    // Each ratio is against the echo rate of the same round, comparing runs made back to back.
    ratio.push_back(m.replies_per_second / echo.replies_per_second);
  }
};

int run(const Options& opt) {
  discovery::EdgeKey key{};
  // A fresh random edge key each run; every ticket in the pool is sealed with it.
  if (!crypto::RandomBytes(key).ok()) {
    return 1;
  }
  std::vector<Bytes> valid = validRequests(key);
  if (opt.response_only) {
    std::printf("| response computation alone, no sockets | %.2f us |\n", responseCost(key, valid));
    return 0;
  }
  // 63 datagrams of 100 bytes, all 0x01.
  std::vector<Bytes> wrong_size(kRefusalBurst, Bytes(100, 0x01));
  std::vector<Bytes> bad_ticket = valid;
  for (auto& d : bad_ticket) {
    // Each copy differs from a valid request only in the low bit of byte 20.
    d[20] ^= 0x01;
  }
  // The main thread is the load generator, on core 1, apart from the servers and echo on core 0.
  pinSelf(1);

  Context ctx = Context().WithCancel();
  servedEdge batched(key, discovery::kReceiveBatch, ctx);
  servedEdge single(key, 1, ctx);

  int echo_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage sa{};
  socklen_t sa_len = discovery::ToSockaddr(*netip::ParseAddrPort("127.0.0.1:0"), &sa);
  ::bind(echo_fd, reinterpret_cast<sockaddr*>(&sa), sa_len);
  sockaddr_storage local{};
  socklen_t local_len = sizeof(local);
  ::getsockname(echo_fd, reinterpret_cast<sockaddr*>(&local), &local_len);
  netip::AddrPort echo_addr = discovery::FromSockaddr(local);
  // Bound to port 0 above; getsockname read back the port the kernel chose.
  std::thread echo_thread([&] { echoLoop(echo_fd, ctx); });
  pinTo(echo_thread, 0);
  pthread_setname_np(echo_thread.native_handle(), "echo");
  clockid_t echo_cpu{};
  pthread_getcpuclockid(echo_thread.native_handle(), &echo_cpu);

  std::vector<double> echo_rate, echo_cpu_us;
  series batched_s, single_s;
  for (int r = 0; r < opt.rounds; ++r) {
    measured e = closedLoop(echo_addr, valid, echo_cpu, opt);
    measured b = closedLoop(batched.server->Addr(), valid, batched.cpu, opt);
    measured s1 = closedLoop(single.server->Addr(), valid, single.cpu, opt);
    echo_rate.push_back(e.replies_per_second);
    echo_cpu_us.push_back(e.server_cpu_us);
    batched_s.Add(b, e);
    single_s.Add(s1, e);
    std::fprintf(stderr,
                 "round %d: echo %.0f/s, edge %.0f/s (%.2f), unbatched edge %.0f/s (%.2f)\n", r + 1,
                 e.replies_per_second, b.replies_per_second, batched_s.ratio.back(),
                 s1.replies_per_second, single_s.ratio.back());
  }
  // The median per-answer CPU is the valid-request cost subtracted inside refusalCost.
  double answer_us = median(batched_s.cpu_us);
  double wrong_size_us =
      refusalCost(batched.server->Addr(), wrong_size, valid, batched.cpu, answer_us, opt);
  double bad_ticket_us =
      refusalCost(batched.server->Addr(), bad_ticket, valid, batched.cpu, answer_us, opt);
  double pure_us = responseCost(key, valid);

  // Cancel stops the echo loop within its 200 ms timeout; the servers stop in their destructors
  // when run returns.
  ctx.Cancel();
  echo_thread.join();
  ::close(echo_fd);

  std::printf("| measure | value |\n|---|---|\n");
  std::printf("| UDP echo loop, replies per second | %.0f |\n", median(echo_rate));
  std::printf("| edge, answered discovery requests per second | %.0f |\n", median(batched_s.rate));
  std::printf("| edge / echo | %.2f |\n", median(batched_s.ratio));
  std::printf("| edge without batching (one datagram per system call) / echo | %.2f |\n",
              median(single_s.ratio));
  std::printf("| echo loop CPU per reply | %.2f us |\n", median(echo_cpu_us));
  std::printf("| edge CPU per answered request | %.2f us |\n", answer_us);
  std::printf("| edge CPU per answered request, without batching | %.2f us |\n",
              median(single_s.cpu_us));
  std::printf("| edge CPU per refused datagram, wrong size | %.2f us (%.0f per second of CPU) |\n",
              wrong_size_us, 1e6 / wrong_size_us);
  std::printf("| edge CPU per refused datagram, bad ticket | %.2f us (%.0f per second of CPU) |\n",
              bad_ticket_us, 1e6 / bad_ticket_us);
  std::printf("| response computation alone, no sockets | %.2f us |\n", pure_us);
  return 0;
}

}  // namespace
}  // namespace corvanlink::bench

int main(int argc, char** argv) {
  corvanlink::bench::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // rfind at position 0 tests for a prefix; each substr offset is that prefix's length, 10 for
    // --seconds= and 9 for --window= and --rounds=.
    if (a.rfind("--seconds=", 0) == 0) {
      opt.seconds = std::stod(std::string(a.substr(10)));
    } else if (a.rfind("--window=", 0) == 0) {
      opt.window = std::stoul(std::string(a.substr(9)));
    } else if (a == "--response-only") {
      opt.response_only = true;
    } else if (a.rfind("--rounds=", 0) == 0) {
      opt.rounds = std::stoi(std::string(a.substr(9)));
    } else {
      std::fprintf(stderr,
                   "usage: edge_bench [--seconds=N] [--window=N] [--rounds=N] [--response-only]\n");
      // Any unknown argument prints usage and exits with 2 without running.
      return 2;
    }
  }
  return corvanlink::bench::run(opt);
}
