// The operators with primitive operands, applied as the executor applies a
// derived function: +/ and +\ on ten million int32 and a hundred million
// booleans, ⌈/ on ten million float64, ∘.× of two 1000-item vectors, ⊂⍤1 of
// a 100000×10 matrix, and +.× of two 300×300 float64 matrices beside a
// plain triple loop (the counter "vs_loop" is the operator's time over the
// loop's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "op.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"

static void ensure_workspace() {
  if (heaps[HEAP_MAIN].in_use) return;  // another benchmark file made it
  vmem_init();
  uint64_t bytes = 1536ull << 20;
  workspace_init(vmem_reserve(bytes, 0), bytes);
}

// Each seed gives the same data at every run. int32 items lie in −1000 to 1000 and float64 items
// in −1000 to 1000; any other type is filled as bits, one byte per draw over (n+7)/8 bytes, so
// 100000000 booleans take 12500000 random bytes.
static Pocket* random_vector(ElType t, uint32_t n, uint32_t seed) {
  std::mt19937 g(seed);
  Pocket* p = new_vector(t, n);
  void* d = data_of(p);
  switch (t) {
    case int32: {
      std::uniform_int_distribution<int32_t> u(-1000, 1000);
      for (uint32_t i = 0; i < n; i++) static_cast<int32_t*>(d)[i] = u(g);
      break;
    }
    case float64: {
      std::uniform_real_distribution<double> u(-1000, 1000);
      for (uint32_t i = 0; i < n; i++) static_cast<double*>(d)[i] = u(g);
      break;
    }
    default:
      for (uint32_t i = 0; i < (n + 7) / 8; i++) static_cast<uint8_t*>(d)[i] = static_cast<uint8_t>(g());
      break;
  }
  p->type |= TW_NARROWED;
  return p;
}

// Takes ownership of v through rv, which releases it on return. It copies rows×cols items at 8
// bytes for float64 and 4 for anything else, so v must be int32 or float64 and hold at least that
// many items; 100000×10 int32 is 4000000 bytes.
static Pocket* reshaped(Pocket* v, uint32_t rows, uint32_t cols) {
  LocalRoot rv(v, true);
  Pocket* m = new_matrix(eltype_of(v), rows, cols);
  std::memcpy(data_of(m), data_of(rv.p()), size_t(rows) * cols * (eltype_of(v) == float64 ? 8 : 4));
  m->type |= TW_NARROWED;
  return m;
}

// Both arguments and the derived function stay rooted for the whole loop; a_in is null for the
// monadic cases. The release of each result is inside the timed loop, so freeing it is counted.
static void run_derived(benchmark::State& state, Addr left, Addr op, Addr right, Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in, true), w(w_in, true);
  LocalRoot d(derived_function_new(left, op, right), true);
  for (auto _ : state) {
    Pocket* z = op_apply(d.p(), a.p(), w.p());
    benchmark::DoNotOptimize(z);
    release(z);
  }
}

// DenseRange(SUM_INT32, RANK_ENCLOSE) registers every value from the first to the last, so a new
// case must sit between them or the range must change.
enum Case { SUM_INT32, SCAN_INT32, SUM_BITS, SCAN_BITS, MAX_FLOAT64, OUTER_TIMES, RANK_ENCLOSE };

static void BM_Operator(benchmark::State& state) {
  ensure_workspace();
  switch (state.range(0)) {
    case SUM_INT32:
      run_derived(state, TK_PLUS, TK_SLASH, 0, nullptr, random_vector(int32, 10000000, 1));
      break;
    case SCAN_INT32:
      run_derived(state, TK_PLUS, TK_BSLASH, 0, nullptr, random_vector(int32, 10000000, 2));
      break;
    case SUM_BITS:
      run_derived(state, TK_PLUS, TK_SLASH, 0, nullptr, random_vector(boolean, 100000000, 3));
      break;
    case SCAN_BITS:
      run_derived(state, TK_PLUS, TK_BSLASH, 0, nullptr, random_vector(boolean, 100000000, 4));
      break;
    case MAX_FLOAT64:
      run_derived(state, TK_CEILING, TK_SLASH, 0, nullptr, random_vector(float64, 10000000, 5));
      break;
    case OUTER_TIMES:
      // Jot, dot and times build ∘.×; two 1000-item vectors give a 1000×1000 result.
      run_derived(state, TK_JOT, TK_DOT, TK_TIMES, random_vector(float64, 1000, 6), random_vector(float64, 1000, 7));
      break;
    case RANK_ENCLOSE: {
      // The scalar 1 is rooted in this block, so it outlives run_derived, which takes it as the
      // right operand's address: rank 1, enclosing each 10-item row.
      LocalRoot one(make_int_scalar(1), true);
      Pocket* m = reshaped(random_vector(int32, 1000000, 8), 100000, 10);
      run_derived(state, TK_ENCLOSE, TK_RANK, one.a, nullptr, m);
      break;
    }
  }
}
BENCHMARK(BM_Operator)->DenseRange(SUM_INT32, RANK_ENCLOSE)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain triple loop, i-j-k with a running sum per element.
__attribute__((noinline, optimize("O2"))) static void loop_matmul(const double* a, const double* b, double* z,
                                                                   uint32_t n) {
  // Row i of a is read along k, and b is read down column j with stride n.
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t j = 0; j < n; j++) {
      double s = 0;
      for (uint32_t k = 0; k < n; k++) s += a[i * n + k] * b[k * n + j];
      z[i * n + j] = s;
    }
}

static void BM_PlusTimes(benchmark::State& state) {
  ensure_workspace();
  constexpr uint32_t n = 300;
  // Different seeds, 9 and 10, so the two matrices differ.
  LocalRoot a(reshaped(random_vector(float64, n * n, 9), n, n), true);
  LocalRoot w(reshaped(random_vector(float64, n * n, 10), n, n), true);
  LocalRoot d(derived_function_new(TK_PLUS, TK_DOT, TK_TIMES), true);
  std::vector<double> z(n * n);
  double loop_s = 0, op_s = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Pocket* r = op_apply(d.p(), a.p(), w.p());
    // t1 is taken before the release of r, so loop_s counts that release as well as the loop.
    auto t1 = std::chrono::steady_clock::now();
    release(r);
    loop_matmul(static_cast<const double*>(data_of(a.p())), static_cast<const double*>(data_of(w.p())), z.data(), n);
    auto t2 = std::chrono::steady_clock::now();
    op_s += std::chrono::duration<double>(t1 - t0).count();
    loop_s += std::chrono::duration<double>(t2 - t1).count();
    // Only the operator's span is given to the framework; with UseManualTime this is the reported
    // time, and the loop shows only in the counter.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  // Below 1 means the operator beat the plain loop; both sums cover the same iterations.
  state.counters["vs_loop"] = op_s / loop_s;
}
BENCHMARK(BM_PlusTimes)->Unit(benchmark::kMillisecond)->UseManualTime();
