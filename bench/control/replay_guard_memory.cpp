// Heap bytes the replay guard holds per remembered nonce, counted by replacing the global
// allocator of this program: a fleet's shape (many nonces per device) and the worst one (one
// nonce per owner).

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

}  // namespace
}  // namespace corvanlink

BENCHMARK_MAIN();
