// Peers route benchmarks at the handler: a full network of 255 members on the SQLite store, each
// member polling its peers. Polls are signed before the clock starts, so only the server's work
// is measured: admission (proof signature, replay guard, limits), presence, the store reads, the
// tag, and for a 200 the listing with its handshake keys and tickets.
//
//   peers304            a poll whose tag still matches
//   peers200            a poll without a tag: the full listing of 254 peers, steady state
//   peers200AfterChange a change to the network, then every member polls once: the listing is
//                       read once and shared, and each ticket is signed once for all of them
//   peers200NewSecond   like peers200, each poll in a new second: tickets are not re-signed
//   TicketCacheMemory   heap bytes per ticket when the fleet's 100 000 memberships are cached

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/allocator.h"
#include "server/internal/httpapi/peers_revision.h"
#include "server/internal/httpapi/testing.h"
#include "server/internal/httpapi/ticket_cache.h"
#include "server/internal/sqlitestore/sqlitestore.h"

namespace corvanlink {
namespace {

namespace fs = std::filesystem;
using httpapi::testing::Fixture;
using httpapi::testing::RawRequest;
using httpapi::testing::TestDevice;

constexpr int kMembers = 255;

class fullNetwork {
 public:
  fullNetwork() {
    std::string tmpl = (fs::temp_directory_path() / "corvanlink-peers-bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    dir_ = tmpl;
    store_ = std::move(*sqlitestore::Store::Open((fs::path(dir_) / "store.db").string()));
    httpapi::Options opts{.IngressRateLimitMax = 1'000'000'000,
                          .DeviceRateLimitMax = 1'000'000'000,
                          .AuthRateLimitMax = 1'000'000'000,
                          // One ticket epoch for the whole run.
                          .TicketTTL = Duration::Hours(24)};
    f_ = std::make_unique<Fixture>(std::move(opts), false, store_.get());
    f_->clock.Set(Time::FromUnix(1'800'000'000));
    network_ = f_->CreateNetwork("fleet", 600);
    body_ = R"({"networkId":")" + network_.ID + R"("})";
    for (int i = 0; i < kMembers; ++i) {
      devices_.push_back(f_->Join(network_, "member-" + std::to_string(i)));
    }
    Report();
    tags_.resize(kMembers);
  }

  // Every member reports its one endpoint again, as agents do: only its time changes.
  void Report() {
    for (int i = 0; i < kMembers; ++i) {
      const std::string addr =
          "192.168." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200) + ":51820";
      (void)store_->ReplaceEndpoints(Context(), devices_[i].id,
                                     {{addr, "reported", f_->clock.Now()}});
    }
  }
  ~fullNetwork() {
    f_.reset();
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // One poll of every member, signed now, with its last tag or none; the clock then moves a
  // second on, which keeps every member's nonces within what the replay guard holds.
  std::vector<RawRequest> Round(bool with_tags) {
    std::vector<RawRequest> out;
    out.reserve(kMembers);
    for (int i = 0; i < kMembers; ++i) {
      httpapi::testing::HeaderList h;
      if (with_tags && !tags_[i].empty()) {
        h.push_back({"If-None-Match", tags_[i]});
      }
      out.push_back(f_->Signed(devices_[i], "POST", "/v1/networks/peers", body_, h));
    }
    return out;
  }

  // Serves one request of member i; its status.
  int Serve(const RawRequest& req, int i) {
    std::unique_ptr<http::BufferedResponse> res = f_->Serve(req);
    if (res->status() == 200) {
      tags_[i] = std::string(res->headers().Get("ETag"));
    }
    return res->status();
  }

  void Tick(Duration d) { f_->clock.Advance(d); }

  // A change every member sees: a member renamed.
  void Change() {
    (void)store_->RenameDevice(Context(), devices_[0].id, "renamed-" + std::to_string(++changes_));
  }

 private:
  std::string dir_;
  std::unique_ptr<sqlitestore::Store> store_;
  std::unique_ptr<Fixture> f_;
  control::Network network_;
  std::string body_;
  std::vector<TestDevice> devices_;
  std::vector<std::string> tags_;
  int changes_ = 0;
};

fullNetwork& network() {
  // The allocator as the server sets it.
  static fullNetwork* n = (allocator::KeepLargeBlocksOnHeap(), new fullNetwork());
  return *n;
}

// Runs rounds of polls of every member; each timed iteration is one poll.
void runPolls(benchmark::State& state, bool with_tags, int want, bool change_each_round,
              Duration tick_each_poll) {
  fullNetwork& n = network();
  // Warm: every member has its current tag and the listing is read.
  {
    std::vector<RawRequest> warm = n.Round(false);
    for (int i = 0; i < kMembers; ++i) {
      (void)n.Serve(warm[i], i);
    }
    n.Tick(Duration::Seconds(1));
  }
  while (state.KeepRunningBatch(kMembers)) {
    state.PauseTiming();
    n.Report();
    if (change_each_round) {
      n.Change();
    }
    std::vector<RawRequest> polls = n.Round(with_tags);
    n.Tick(Duration::Seconds(1));
    state.ResumeTiming();
    for (int i = 0; i < kMembers; ++i) {
      if (tick_each_poll > Duration(0)) {
        n.Tick(tick_each_poll);
      }
      if (const int status = n.Serve(polls[i], i); status != want) {
        state.SkipWithError(("unexpected status " + std::to_string(status)).c_str());
        return;
      }
    }
  }
}

void BM_Peers304(benchmark::State& state) { runPolls(state, true, 304, false, Duration()); }
void BM_Peers200(benchmark::State& state) { runPolls(state, false, 200, false, Duration()); }
void BM_Peers200AfterChange(benchmark::State& state) {
  runPolls(state, true, 200, true, Duration());
}
void BM_Peers200NewSecond(benchmark::State& state) {
  runPolls(state, false, 200, false, Duration::Seconds(1));
}

// One pair's handshake key, as a 200 answer makes one per peer.
void BM_HandshakeKey(benchmark::State& state) {
  const crypto::HmacSha256 mac(std::vector<uint8_t>(64, 7));
  const httpapi::HandshakeKeys keys(mac, std::string(43, 'n'), std::string(43, 'p'));
  const std::string a(43, 'a'), b(43, 'b');
  for (auto _ : state) {
    benchmark::DoNotOptimize(keys.For(a, b));
  }
}

BENCHMARK(BM_HandshakeKey);

// The memory of the ticket cache when a fleet's 100 000 memberships are kept for one epoch:
// heap bytes in use per cached ticket, keys and map included.
void BM_TicketCacheMemory(benchmark::State& state) {
  constexpr int kTickets = 100'000;
  const std::string ticket(206, 't');  // the length of a membership ticket's text
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto cache = std::make_unique<httpapi::membershipTicketCache>(300);
    for (int i = 0; i < kTickets; ++i) {
      const std::string n = std::to_string(i / 250);
      const std::string d = std::to_string(i);
      httpapi::membershipTicketCacheKey key{.networkID = n + std::string(43 - n.size(), 'n'),
                                            .deviceID = d + std::string(43 - d.size(), 'd'),
                                            .devicePublicKey = std::string(43, 'k'),
                                            .virtualIP = "10.253.12.34",
                                            .policyRevision = std::string(43, 'p')};
      (void)cache->loadOrIssue(
          Time::FromUnix(1'800'000'000), [&] { return Result<std::string>(ticket); }, key);
    }
    state.counters["bytes_per_ticket"] =
        static_cast<double>(mallinfo2().uordblks - before) / kTickets;
    state.counters["tickets"] = static_cast<double>(cache->size());
  }
}

BENCHMARK(BM_TicketCacheMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peers304)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Peers200)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Peers200AfterChange)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();
// A fake second per poll: four rounds keep the members' sessions alive.
BENCHMARK(BM_Peers200NewSecond)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->Iterations(4 * kMembers);

}  // namespace
}  // namespace corvanlink

BENCHMARK_MAIN();
