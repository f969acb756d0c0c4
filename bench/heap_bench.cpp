// Kernels of the workspace heap: allocation and release of small pockets, a
// large new array, and a compaction of a heap with a million live pockets and
// holes between them.
#include <benchmark/benchmark.h>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"

static void ensure_workspace() {
  static bool done = false;
  if (done) return;
  done = true;
  vmem_init();
  uint64_t bytes = 1024ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

static void BM_GetSpaceRelease(benchmark::State& state) {
  ensure_workspace();
  for (auto _ : state) {
    Pocket* p = new_vector(int32, 4);
    release(p);
  }
}
BENCHMARK(BM_GetSpaceRelease);

static void BM_NewArrayMillion(benchmark::State& state) {
  ensure_workspace();
  for (auto _ : state) {
    Pocket* p = new_vector(int32, 1000000);
    benchmark::DoNotOptimize(p);
    release(p);
  }
}
BENCHMARK(BM_NewArrayMillion);

// A nested vector of n small vectors, every other one released so that the
// heap holds n/2 live pockets with a hole after each.
static void BM_CompactMillionPockets(benchmark::State& state) {
  ensure_workspace();
  const uint32_t n = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    LocalRoot holder(new_vector(nested, n), true);
    for (uint32_t i = 0; i < n; i++) {
      Pocket* e = new_vector(int32, 2);
      slots_of(holder.p())[i] = addr_of(e);
    }
    for (uint32_t i = 0; i < n; i += 2) release_slot(&slots_of(holder.p())[i]);
    state.ResumeTiming();
    compact(0);
    state.PauseTiming();
    holder.set(nullptr);
    compact(0);
    state.ResumeTiming();
  }
  state.counters["live_pockets"] = n / 2;
}
// Pockets allocated (half stay live); linear growth is the point.
BENCHMARK(BM_CompactMillionPockets)->Arg(500000)->Arg(1000000)->Arg(2000000)
    ->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
