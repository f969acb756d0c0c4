// Structural functions against a plain memcpy of the same bytes: transposes
// of a 1000×1000 int32, float64 and boolean matrix, a rotate of each row by a
// different amount, catenation of small vectors (two at a time, and ten
// thousand at once by enlist), and take and drop of large boolean arrays at
// bit offsets. Each benchmark reports x_memcpy: its time
// per call over the time memcpy takes to move the result's bytes.
#include <benchmark/benchmark.h>

#include <ctime>
#include <cstring>
#include <vector>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "struct.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 512ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

// Both sides are timed in the thread's CPU time: the machine may be shared.
static double thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Nanoseconds memcpy takes for `bytes` bytes between buffers already
// touched: the best of several trials.
static double memcpy_ns(size_t bytes) {
  std::vector<char> a(bytes + 64, 1), b(bytes + 64, 2);
  int reps = bytes < 4096 ? 200000 : bytes < (1 << 20) ? 2000 : 50;
  std::memcpy(b.data(), a.data(), bytes);
  double best = 1e300;
  for (int trial = 0; trial < 5; trial++) {
    double t0 = thread_ns();
    for (int i = 0; i < reps; i++) {
      std::memcpy(b.data() + (i & 7), a.data(), bytes);
      benchmark::ClobberMemory();
    }
    double per = (thread_ns() - t0) / reps;
    best = per < best ? per : best;
  }
  return best;
}

// Runs `op` (which returns a new reference) under the benchmark loop and
// reports the ratio to memcpy of `bytes`.
template <class Op>
static void run_against_memcpy(benchmark::State& state, size_t bytes, Op op) {
  double base = memcpy_ns(bytes);
  double t0 = thread_ns();
  for (auto _ : state) {
    Pocket* z = op();
    benchmark::DoNotOptimize(z);
    release(z);
  }
  double per = (thread_ns() - t0) / double(state.iterations());
  state.counters["x_memcpy"] = per / base;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

static Pocket* matrix_of(ElType t, uint32_t rows, uint32_t cols) {
  Pocket* p = new_matrix(t, rows, cols);
  uint64_t n = uint64_t(rows) * cols;
  if (t == int32)
    for (uint64_t i = 0; i < n; i++) static_cast<int32_t*>(data_of(p))[i] = int32_t(i * 7919);
  else if (t == float64)
    for (uint64_t i = 0; i < n; i++) static_cast<double*>(data_of(p))[i] = double(i) * 0.5;
  else   // boolean: a pattern that is not byte-periodic
    for (uint64_t i = 0; i < n; i++) bit_set(data_of(p), uint32_t(i), (i * 2654435761u >> 7) & 1);
  return p;
}

static Pocket* vector_of(ElType t, uint32_t n) {
  Pocket* p = matrix_of(t, 1, n);
  uint32_t s = n;
  LocalRoot rp(p, true);
  return struct_reshape_to(rp.p(), 1, &s);
}

static Pocket* int_vector(const std::vector<int32_t>& v) {
  Pocket* p = new_vector(int32, uint32_t(v.size()));
  std::memcpy(data_of(p), v.data(), v.size() * 4);
  return p;
}

static void BM_TransposeInt32(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(matrix_of(int32, 1000, 1000), true);
  run_against_memcpy(state, 1000 * 1000 * 4, [&] { return struct_transpose(nullptr, m.p()); });
}
BENCHMARK(BM_TransposeInt32)->Unit(benchmark::kMicrosecond);

static void BM_TransposeFloat64(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(matrix_of(float64, 1000, 1000), true);
  run_against_memcpy(state, 1000 * 1000 * 8, [&] { return struct_transpose(nullptr, m.p()); });
}
BENCHMARK(BM_TransposeFloat64)->Unit(benchmark::kMicrosecond);

static void BM_TransposeBoolean(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(matrix_of(boolean, 1000, 1000), true);
  run_against_memcpy(state, 1000 * 1000 / 8, [&] { return struct_transpose(nullptr, m.p()); });
}
BENCHMARK(BM_TransposeBoolean)->Unit(benchmark::kMicrosecond);

// Each row of a 1000×1000 int32 matrix rotated by its own amount (X⌽Y with
// a 1000-element X).
static void BM_RotateRows(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(matrix_of(int32, 1000, 1000), true);
  std::vector<int32_t> amounts(1000);
  for (int i = 0; i < 1000; i++) amounts[i] = i * 37 - 5000;
  LocalRoot x(int_vector(amounts), true);
  run_against_memcpy(state, 1000 * 1000 * 4, [&] { return struct_rotate(x.p(), m.p(), nullptr, false); });
}
BENCHMARK(BM_RotateRows)->Unit(benchmark::kMicrosecond);

// X,Y of two small int32 vectors: the cost is the call and the allocation.
static void BM_CatenateSmall(benchmark::State& state) {
  ensure_workspace();
  uint32_t n = uint32_t(state.range(0));
  LocalRoot a(vector_of(int32, n), true), b(vector_of(int32, n), true);
  run_against_memcpy(state, 2 * n * 4, [&] { return struct_catenate(a.p(), b.p(), nullptr, false); });
}
BENCHMARK(BM_CatenateSmall)->Arg(4)->Arg(16)->Arg(64);

// ∊ of 10000 int32 vectors of 8 elements: many small vectors joined at once.
static void BM_EnlistSmallVectors(benchmark::State& state) {
  ensure_workspace();
  constexpr uint32_t N = 10000, K = 8;
  LocalRoot v(new_vector(nested, N), true);
  for (uint32_t i = 0; i < N; i++) {
    Pocket* item = vector_of(int32, K);
    slots_of(v.p())[i] = addr_of(item);
  }
  run_against_memcpy(state, N * K * 4, [&] { return struct_enlist(v.p()); });
}
BENCHMARK(BM_EnlistSmallVectors)->Unit(benchmark::kMicrosecond);

// 3↓ of an 8-million-bit vector: every word of the result is shifted.
static void BM_DropBooleanVector(benchmark::State& state) {
  ensure_workspace();
  constexpr uint32_t N = 8000000;
  LocalRoot v(vector_of(boolean, N), true);
  LocalRoot x(make_int_scalar(3), true);
  run_against_memcpy(state, (N - 3) / 8, [&] { return struct_drop(x.p(), v.p(), nullptr); });
}
BENCHMARK(BM_DropBooleanVector)->Unit(benchmark::kMicrosecond);

// 1000 ¯7997↑ of a 1000×8003 boolean matrix: each row starts at a different
// bit offset in the argument.
static void BM_TakeBooleanRows(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(matrix_of(boolean, 1000, 8003), true);
  LocalRoot x(int_vector({1000, -7997}), true);
  run_against_memcpy(state, 1000 * 7997 / 8, [&] { return struct_take(x.p(), m.p(), nullptr); });
}
BENCHMARK(BM_TakeBooleanRows)->Unit(benchmark::kMicrosecond);

// 10000000↑ of a 9999995-bit vector: a copy and five bits of fill.
static void BM_OvertakeBoolean(benchmark::State& state) {
  ensure_workspace();
  LocalRoot v(vector_of(boolean, 9999995), true);
  LocalRoot x(make_int_scalar(10000000), true);
  run_against_memcpy(state, 10000000 / 8, [&] { return struct_take(x.p(), v.p(), nullptr); });
}
BENCHMARK(BM_OvertakeBoolean)->Unit(benchmark::kMicrosecond);

// 1000000⍴ of a 7-element int32 vector: doubling copies.
static void BM_ReshapeCyclic(benchmark::State& state) {
  ensure_workspace();
  LocalRoot v(vector_of(int32, 7), true);
  uint32_t n = 1000000;
  run_against_memcpy(state, n * 4, [&] { return struct_reshape_to(v.p(), 1, &n); });
}
BENCHMARK(BM_ReshapeCyclic)->Unit(benchmark::kMicrosecond);

// A 100×100×100 boolean array whose last axis becomes the first (1 2 0⍉ in
// origin 0): no plain matrix transpose, the general one.
static void BM_TransposeBooleanGeneral(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(matrix_of(boolean, 10000, 100), true);
  uint32_t s3[3] = {100, 100, 100};
  LocalRoot cube(struct_reshape_to(m.p(), 3, s3), true);
  LocalRoot x(int_vector({2, 3, 1}), true);
  run_against_memcpy(state, 1000 * 1000 / 8, [&] { return struct_transpose(x.p(), cube.p()); });
}
BENCHMARK(BM_TransposeBooleanGeneral)->Unit(benchmark::kMicrosecond);

// Each column of a 1000×1000 boolean matrix rotated by its own amount (X⊖Y
// with a 1000-element X).
static void BM_RotateBooleanColumns(benchmark::State& state) {
  ensure_workspace();
  LocalRoot m(matrix_of(boolean, 1000, 1000), true);
  std::vector<int32_t> amounts(1000);
  for (int i = 0; i < 1000; i++) amounts[i] = i * 37 - 5000;
  LocalRoot x(int_vector(amounts), true);
  run_against_memcpy(state, 1000 * 1000 / 8, [&] { return struct_rotate(x.p(), m.p(), nullptr, true); });
}
BENCHMARK(BM_RotateBooleanColumns)->Unit(benchmark::kMicrosecond);
