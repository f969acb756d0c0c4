// The scalar functions on ten million elements, each beside a plain C++
// loop over the same buffers compiled at -O2: the counter "vs_loop" is the
// driver's time over the loop's (the goal for + on int32 and float64 is at
// most 1.5). Also: int32 + that overflows (the retry into float64), float64
// × and ÷, boolean ∧ and ≠ (a word at a time), a comparison into booleans,
// * with an integer exponent, and the scalar-pair fast path.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

#include "arith.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "pockutil.h"

// Runs the setup at most once per process: a reserve of 1536 << 20 bytes (1.5 GiB) of virtual
// memory is handed to the workspace, enough for the two 80 MB arguments and each result.
static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

// With float64 that is 80 MB per vector; as booleans it is 10,000,000 bits, which divides evenly
// into 156,250 64-bit words and 1,250,000 bytes, so the baselines never need a tail.
constexpr uint32_t N = 10000000;

// ---------------------------------------------------------------- arguments

enum Fill { WIDE_INT, NEAR_TOP, REALS, NONZERO_REALS, BITS };

// Each vector is filled from its own fixed seed (1 for the left, 2 for the right), so every run
// sees the same data and the two arguments differ. The fill must agree with the element type,
// since the cases write int32, double or raw bytes straight into the data.
static Pocket* vector_of(ElType t, Fill fill, uint32_t seed) {
  std::mt19937 g(seed);
  Pocket* p = new_vector(t, N);
  void* d = data_of(p);
  switch (fill) {
    case WIDE_INT: {
      // A sum of two values in ±1e9 is at most 2e9, below INT32_MAX (2147483647), so this int32
      // case never overflows.
      std::uniform_int_distribution<int32_t> u(-1000000000, 1000000000);
      for (uint32_t i = 0; i < N; i++) static_cast<int32_t*>(d)[i] = u(g);
      break;
    }
    case NEAR_TOP: {   // every thousandth sum leaves int32
      std::uniform_int_distribution<int32_t> u(0, 1000000);
      // Both vectors get INT32_MAX at the same positions (i = 999, 1999, …), so those sums are
      // 4294967294, while every other sum is at most 2000000.
      for (uint32_t i = 0; i < N; i++) static_cast<int32_t*>(d)[i] = i % 1000 == 999 ? INT32_MAX : u(g);
      break;
    }
    case REALS: case NONZERO_REALS: {
      std::uniform_real_distribution<double> u(-1000, 1000);
      for (uint32_t i = 0; i < N; i++) {
        double x = u(g);
        // An exact 0.0 from the draw becomes 1, so no divisor in the ÷ case is zero.
        static_cast<double*>(d)[i] = fill == NONZERO_REALS && x == 0 ? 1 : x;
      }
      break;
    }
    case BITS:
      // The low byte of each draw fills (N+7)/8 = 1,250,000 bytes, N bits in all.
      for (uint32_t i = 0; i < (N + 7) / 8; i++) static_cast<uint8_t*>(d)[i] = static_cast<uint8_t>(g());
      break;
  }
  p->type |= TW_NARROWED;   // as they are: the kernels are what is measured
  return p;
}

// ---------------------------------------------------------------- the -O2 loops

#define BASELINE __attribute__((noinline, optimize("O2")))

// The sum goes through uint32_t so that a wrap is defined behaviour; this loop does no overflow
// check or retry, and the overflow case times the same loop.
BASELINE static void loop_add_int32(const int32_t* a, const int32_t* b, int32_t* z, size_t n) {
  for (size_t i = 0; i < n; i++) z[i] = static_cast<int32_t>(uint32_t(a[i]) + uint32_t(b[i]));
}
BASELINE static void loop_add_float64(const double* a, const double* b, double* z, size_t n) {
  for (size_t i = 0; i < n; i++) z[i] = a[i] + b[i];
}
BASELINE static void loop_times_float64(const double* a, const double* b, double* z, size_t n) {
  for (size_t i = 0; i < n; i++) z[i] = a[i] * b[i];
}
BASELINE static void loop_divide_float64(const double* a, const double* b, double* z, size_t n) {
  for (size_t i = 0; i < n; i++) z[i] = a[i] / b[i];
}
// words is N/64 = 156,250, so one operation covers 64 booleans.
BASELINE static void loop_and_bits(const uint64_t* a, const uint64_t* b, uint64_t* z, size_t words) {
  for (size_t i = 0; i < words; i++) z[i] = a[i] & b[i];
}
BASELINE static void loop_xor_bits(const uint64_t* a, const uint64_t* b, uint64_t* z, size_t words) {
  for (size_t i = 0; i < words; i++) z[i] = a[i] ^ b[i];
}
// Packs eight comparisons per byte, the first into the most significant bit (k = 0 shifts by 7);
// n/8 is 1,250,000 bytes for N.
BASELINE static void loop_less_float64(const double* a, const double* b, uint8_t* z, size_t n) {
  for (size_t i = 0; i < n / 8; i++) {
    uint8_t byte = 0;
    for (size_t k = 0; k < 8; k++) byte |= uint8_t(a[8 * i + k] < b[8 * i + k]) << (7 - k);
    z[i] = byte;
  }
}
// The baseline for * with the scalar exponent 3, as repeated multiplication.
BASELINE static void loop_cube_float64(const double* a, double* z, size_t n) {
  for (size_t i = 0; i < n; i++) z[i] = a[i] * a[i] * a[i];
}

// ---------------------------------------------------------------- the cases

struct Case {
  int code;
  ElType type;
  // right is ignored when right_scalar is set.
  Fill left, right;
  bool right_scalar;    // the right argument is the scalar 3
  // Each baseline takes untyped buffers and casts them itself, with N fixed inside, so one pointer
  // type serves every case.
  void (*baseline)(const void* a, const void* b, void* z);
};

static void base_add_int32(const void* a, const void* b, void* z) {
  loop_add_int32(static_cast<const int32_t*>(a), static_cast<const int32_t*>(b), static_cast<int32_t*>(z), N);
}
static void base_add_float64(const void* a, const void* b, void* z) {
  loop_add_float64(static_cast<const double*>(a), static_cast<const double*>(b), static_cast<double*>(z), N);
}
static void base_times_float64(const void* a, const void* b, void* z) {
  loop_times_float64(static_cast<const double*>(a), static_cast<const double*>(b), static_cast<double*>(z), N);
}
static void base_divide_float64(const void* a, const void* b, void* z) {
  loop_divide_float64(static_cast<const double*>(a), static_cast<const double*>(b), static_cast<double*>(z), N);
}
static void base_and_bits(const void* a, const void* b, void* z) {
  loop_and_bits(static_cast<const uint64_t*>(a), static_cast<const uint64_t*>(b), static_cast<uint64_t*>(z), N / 64);
}
static void base_xor_bits(const void* a, const void* b, void* z) {
  loop_xor_bits(static_cast<const uint64_t*>(a), static_cast<const uint64_t*>(b), static_cast<uint64_t*>(z), N / 64);
}
static void base_less_float64(const void* a, const void* b, void* z) {
  loop_less_float64(static_cast<const double*>(a), static_cast<const double*>(b), static_cast<uint8_t*>(z), N);
}
// The right buffer is unused because the exponent is the constant 3.
static void base_cube_float64(const void* a, const void*, void* z) {
  loop_cube_float64(static_cast<const double*>(a), static_cast<double*>(z), N);
}

// The order must match both cases[] and case_names[], since state.range(0) indexes both and the
// DenseRange below spans ADD_INT32 to CUBE_FLOAT64.
enum CaseId { ADD_INT32, ADD_INT32_OVERFLOW, ADD_FLOAT64, TIMES_FLOAT64, DIVIDE_FLOAT64, AND_BITS, NE_BITS,
              LESS_FLOAT64, CUBE_FLOAT64 };
static const Case cases[] = {
    {SF_PLUS, int32, WIDE_INT, WIDE_INT, false, base_add_int32},
    {SF_PLUS, int32, NEAR_TOP, NEAR_TOP, false, base_add_int32},
    {SF_PLUS, float64, REALS, REALS, false, base_add_float64},
    {SF_TIMES, float64, REALS, REALS, false, base_times_float64},
    {SF_DIVIDE, float64, REALS, NONZERO_REALS, false, base_divide_float64},
    {SF_AND, boolean, BITS, BITS, false, base_and_bits},
    {SF_NOT_EQUAL, boolean, BITS, BITS, false, base_xor_bits},
    {SF_LESS, float64, REALS, REALS, false, base_less_float64},
    {SF_STAR, float64, REALS, REALS, true, base_cube_float64},
};
static const char* case_names[] = {"int32 +", "int32 + with overflow", "float64 +", "float64 ×", "float64 ÷",
                                   "boolean ∧", "boolean ≠", "float64 < (to boolean)", "float64 * 3"};

using Clock = std::chrono::steady_clock;

// Times only scalar_dyadic with its own clock, releasing each result outside it, then the baseline
// once to warm and five more times, keeping the fastest. vs_loop is the mean driver time over that
// best loop time: for example, 12 ms against 10 ms gives 1.2.
static void BM_Scalar(benchmark::State& state) {
  ensure_workspace();
  const Case& c = cases[state.range(0)];
  LocalRoot a(vector_of(c.type, c.left, 1), true);
  LocalRoot b(c.right_scalar ? make_int_scalar(3) : vector_of(c.type, c.right, 2), true);
  double apl_seconds = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Pocket* z = scalar_dyadic(c.code, a.p(), b.p());
    apl_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    runs++;
    // Pausing keeps release out of the framework's own real-time figure as well.
    state.PauseTiming();
    release(z);
    state.ResumeTiming();
  }
  // The plain loop over the same buffers, into a buffer of its own.
  std::vector<double> out(2 * N);
  // out holds 2N doubles, more than any baseline writes (at most N doubles), and this first run
  // touches its pages so that page faults stay out of the five timed runs.
  c.baseline(data_of(a.p()), data_of(b.p()), out.data());   // warm
  double loop_seconds = 1e30;
  for (int i = 0; i < 5; i++) {
    auto t0 = Clock::now();
    c.baseline(data_of(a.p()), data_of(b.p()), out.data());
    loop_seconds = std::min(loop_seconds, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  benchmark::DoNotOptimize(out.data());
  // runs counts the timed driver calls, so the quotient is a per-call mean.
  state.counters["vs_loop"] = apl_seconds / runs / loop_seconds;
  state.counters["loop_ms"] = loop_seconds * 1e3;
  state.SetLabel(case_names[state.range(0)]);
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
}
BENCHMARK(BM_Scalar)->DenseRange(ADD_INT32, CUBE_FLOAT64)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scalar-pair fast path as the executor calls it: 1+2 and 2.5×4.
static void BM_ScalarPair(benchmark::State& state) {
  // Calls the dyadic_fn entry directly on two scalars, not through scalar_dyadic; the reals case
  // mixes a float scalar 2.5 with the integer 4.
  ensure_workspace();
  bool reals = state.range(0);
  LocalRoot a(reals ? make_float_scalar(2.5) : make_int_scalar(1), true);
  LocalRoot b(make_int_scalar(reals ? 4 : 2), true);
  DyadicFn f = dyadic_fn[reals ? SF_TIMES : SF_PLUS];
  for (auto _ : state) {
    Pocket* z = f(a.p(), b.p());
    // Keeps the call from being removed; the result is released inside the timed loop, so its cost
    // is included here.
    benchmark::DoNotOptimize(z);
    release(z);
  }
  state.SetLabel(reals ? "2.5×4" : "1+2");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScalarPair)->Arg(0)->Arg(1);
