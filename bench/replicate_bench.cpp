// Replicate by a boolean mask: ten million int32 items, and a hundred million
// booleans compressed by another hundred million (both masks random, about
// half ones).
#include <benchmark/benchmark.h>

#include <random>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

// One random byte per eight items, the low byte of each draw, so about half the bits are ones;
// different seeds make the mask and the data differ.
static Pocket* bits(uint32_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Pocket* p = new_vector(boolean, n);
  for (uint32_t i = 0; i < (n + 7) / 8; i++) static_cast<uint8_t*>(data_of(p))[i] = static_cast<uint8_t>(g());
  p->type |= TW_NARROWED;
  return p;
}

static Pocket* ints(uint32_t n) {
  Pocket* p = new_vector(int32, n);
  // The product wraps modulo 2^32 and spreads the values over the whole int32 range, negatives
  // included: i=1 gives 2654435761, which is −1640531535 as int32.
  for (uint32_t i = 0; i < n; i++) static_cast<int32_t*>(data_of(p))[i] = int32_t(i * 2654435761u);
  p->type |= TW_NARROWED;
  return p;
}

static void BM_ReplicateInt32(benchmark::State& state) {
  ensure_workspace();
  LocalRoot mask(bits(10000000, 1), true), data(ints(10000000), true);
  for (auto _ : state) {
    // The primitive is called straight from the dyadic table, with the mask left and the data
    // right, as mask/data.
    Pocket* z = dyadic_fn[TK_SLASH](mask.p(), data.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 10000000);
}
BENCHMARK(BM_ReplicateInt32)->Unit(benchmark::kMillisecond);

static void BM_CompressBits(benchmark::State& state) {
  ensure_workspace();
  LocalRoot mask(bits(100000000, 2), true), data(bits(100000000, 3), true);
  for (auto _ : state) {
    // Both sides are a hundred million booleans: the bit-by-bit compress path.
    Pocket* z = dyadic_fn[TK_SLASH](mask.p(), data.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000000);
}
BENCHMARK(BM_CompressBits)->Unit(benchmark::kMillisecond);
