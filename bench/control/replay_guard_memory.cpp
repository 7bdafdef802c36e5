// Heap bytes the request path's capacities hold per entry, counted by replacing the global
// allocator of this program: the replay guard per remembered nonce, in a fleet's shape (many
// nonces per device) and the worst one (one nonce per owner), and a limiter per tracked key.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fake_clock.h"
#include "server/internal/abuse/limiter.h"
#include "server/internal/control/replay_guard.h"

namespace {
std::atomic<int64_t> g_heap_bytes{0};
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  g_heap_bytes += static_cast<int64_t>(malloc_usable_size(p));
  return p;
}
// g++ cannot see that this operator new is the malloc-based one above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p != nullptr) {
    g_heap_bytes -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
  }
}
#pragma GCC diagnostic pop
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace corvanlink {
namespace {

// Arg 0: nonces; arg 1: nonces per owner.
void BM_ReplayGuardBytesPerNonce(benchmark::State& state) {
  const int64_t nonces = state.range(0);
  const int64_t per_owner = state.range(1);
  for ([[maybe_unused]] auto _ : state) {
    FakeClock clock;
    const int64_t before = g_heap_bytes.load();
    auto guard =
        control::NewReplayGuard(Duration::Seconds(300), nonces, per_owner, clock.AsClock());
    std::vector<uint8_t> nonce(16, 0);
    for (int64_t i = 0; i < nonces; ++i) {
      std::memcpy(nonce.data(), &i, sizeof(i));
      // One second of use per 14 000 nonces: 4 194 304 nonces in 300 s.
      clock.Set(Time::Date(2026, 1, 2, 3, 4, 5, 0).Add(Duration::Microseconds(i * 71)));
      if (!guard->Use("device-" + std::to_string(i / per_owner), nonce, clock.Now())) {
        state.SkipWithError("nonce refused");
        return;
      }
    }
    state.counters["bytes_per_nonce"] =
        static_cast<double>(g_heap_bytes.load() - before) / static_cast<double>(nonces);
  }
}
BENCHMARK(BM_ReplayGuardBytesPerNonce)
    ->Args({4194304, 40})
    ->Args({3000000, 40})
    ->Args({1000000, 1})
    ->Args({1000, 40})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Arg 0: keys, each like the device limiter's ("device:", an ID, a route name).
void BM_LimiterBytesPerKey(benchmark::State& state) {
  const int64_t keys = state.range(0);
  for ([[maybe_unused]] auto _ : state) {
    FakeClock clock;
    const int64_t before = g_heap_bytes.load();
    auto limiter = abuse::NewLimiter(Duration::Seconds(60), 120, keys, keys * 120, clock.AsClock());
    if (!limiter.ok()) {
      state.SkipWithError("limiter");
      return;
    }
    for (int64_t i = 0; i < keys; ++i) {
      // A device ID is 52 characters of base32.
      std::string key = "device:" + std::string(44, 'a') + std::to_string(100000000 + i);
      if (!(*limiter)->Allow(key + " networks.peers")) {
        state.SkipWithError("key refused");
        return;
      }
    }
    state.counters["bytes_per_key"] =
        static_cast<double>(g_heap_bytes.load() - before) / static_cast<double>(keys);
  }
}
BENCHMARK(BM_LimiterBytesPerKey)
    ->Arg(1048576)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvanlink

BENCHMARK_MAIN();
