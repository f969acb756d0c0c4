// Random numbers, encode and matrix division: ?1e6⍴1000 (one int16 argument,
// a draw per element), 1e6?1e6 (the shuffle), 1000 2000⊤ of a million
// int32 (the integer path), and ⌹ of a 300×300 float64 matrix (Householder
// QR against the identity).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "decode.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "random.h"

static void ensure_workspace() {
  // When the main heap is not yet in use, reserves 1536 MiB (1536 << 20 bytes) of virtual memory
  // and hands all of it to the workspace; every benchmark calls this before it builds any pocket.
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

constexpr uint32_t N = 1000000;

// Only int16 is stored as int16; any other type is written as int32, so callers must pass int16 or
// int32.
static Pocket* filled_vector(ElType t, uint32_t n, int32_t value) {
  Pocket* p = new_vector(t, n);
  for (uint32_t i = 0; i < n; i++) {
    if (t == int16) static_cast<int16_t*>(data_of(p))[i] = static_cast<int16_t>(value);
    else static_cast<int32_t*>(data_of(p))[i] = value;
  }
  p->type |= TW_NARROWED;
  return p;
}

static void BM_Roll(benchmark::State& state) {
  ensure_workspace();
  // A million int16 items, each 1000: the argument of ?1e6⍴1000, one draw in 1 to 1000 per item.
  LocalRoot w(filled_vector(int16, N, 1000), true);
  for (auto _ : state) {
    Pocket* z = random_roll(w.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetLabel("?1e6⍴1000");
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_Roll)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Deal(benchmark::State& state) {
  ensure_workspace();
  // The same scalar is both arguments of deal, giving 1e6?1e6: a full shuffle of a million
  // indices.
  LocalRoot n(make_int_scalar(N), true);
  for (auto _ : state) {
    Pocket* z = random_deal(n.p(), n.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetLabel("1e6?1e6");
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_Deal)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Encode(benchmark::State& state) {
  ensure_workspace();
  LocalRoot w(new_vector(int32, N), true);
  // Fixed seed, so every run encodes the same values; the top of the range, 1999999, is
  // 1000×2000−1, the largest value the two radices hold without loss.
  std::mt19937 g(1);
  std::uniform_int_distribution<int32_t> u(0, 1999999);
  for (uint32_t i = 0; i < N; i++) static_cast<int32_t*>(data_of(w.p()))[i] = u(g);
  w.p()->type |= TW_NARROWED;
  LocalRoot a(new_vector(int16, 2), true);
  int16_t radices[2] = {1000, 2000};
  // Four bytes: the two int16 radices, 1000 then 2000.
  std::memcpy(data_of(a.p()), radices, 4);
  for (auto _ : state) {
    Pocket* z = decode_encode(a.p(), w.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetLabel("1000 2000⊤ of 1e6 int32");
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_Domino(benchmark::State& state) {
  ensure_workspace();
  // 300×300 float64 is 90000 items, 720000 bytes.
  constexpr uint32_t M = 300;
  LocalRoot y(new_matrix(float64, M, M), true);
  std::mt19937 g(2);
  std::uniform_real_distribution<double> u(-1, 1);
  for (uint32_t i = 0; i < M * M; i++) static_cast<double*>(data_of(y.p()))[i] = u(g);
  y.p()->type |= TW_NARROWED;
  for (auto _ : state) {
    // A null left argument makes this the monadic form: the inverse of y.
    Pocket* z = decode_domino(nullptr, y.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetLabel("⌹ 300×300 float64");
}
BENCHMARK(BM_Domino)->Unit(benchmark::kMillisecond)->UseRealTime();
