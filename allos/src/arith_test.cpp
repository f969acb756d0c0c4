// The scalar framework below what APL text can reach: registration of the
// per-type slots, conformability with one-element extension, the retry
// chains, the in-place 1+X, pervasion frames (deep nesting, empty nested
// arguments and their prototypes), the axis form on matrices, and the worker
// pool of the parallel block loops (chunk boundaries, errors and interrupts
// in a chunk, results equal to the serial ones).
#include "arith.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "decimal.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "sysvar.h"
#include "unit_support.h"
#include "wscheck.h"

namespace {

struct Arith : testing::Test {
  void SetUp() override {
    clear_workspace();
    scalar_parallel_set(1, 32768);
  }
  void TearDown() override {
    scalar_parallel_set(1, 32768);
    scalar_tables_select(645);
  }
};

int raised_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const AplError& e) {
    return e.en;
  }
  return 0;
}

// An int8 array of the given shape, filled with 1 2 3 ... (cyclic).
Pocket* int8_array(std::vector<uint32_t> shape, int start = 1) {
  uint32_t n = 1;
  for (uint32_t s : shape) n *= s;
  Pocket* p = new_array(int8, static_cast<uint32_t>(shape.size()), n);
  for (size_t i = 0; i < shape.size(); i++) shape_of(p)[i] = shape[i];
  for (uint32_t i = 0; i < n; i++) static_cast<int8_t*>(data_of(p))[i] = static_cast<int8_t>(start + int(i) % 100);
  return p;
}

Pocket* int32_vector(const std::vector<int32_t>& v) {
  Pocket* p = new_vector(int32, static_cast<uint32_t>(v.size()));
  std::memcpy(data_of(p), v.data(), 4 * v.size());
  return p;
}

std::vector<uint32_t> shape_vector(Pocket* p) { return {shape_of(p), shape_of(p) + rank_of(p)}; }

std::vector<double> values(Pocket* p) {
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, float64);
  std::vector<double> out;
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    out.push_back(c.as_double());
  }
  r.cursor = nullptr;
  return out;
}

// ---------------------------------------------------------------- registration

TEST_F(Arith, SlotsHoldTheNarrowestSufficientKernel) {
  struct Case {
    int fr, code;
    ElType type, operand, result;
  } cases[] = {
      {645, SF_PLUS, boolean, int8, int16},     {645, SF_PLUS, int16, int16, int32},
      {645, SF_PLUS, int32, int32, int32},      {645, SF_PLUS, float64, float64, float64},
      {645, SF_PLUS, decf_dpd, float64, float64}, {645, SF_PLUS, cmpx, cmpx, cmpx},
      {1287, SF_PLUS, float64, decf_dpd, decf_dpd}, {1287, SF_PLUS, int8, int8, int16},
      {645, SF_TIMES, boolean, boolean, boolean}, {645, SF_LESS, float64, float64, boolean},
      // characters reach = only through its pre-selector: their slot is the last kernel
      {645, SF_EQUAL, wchar8, cmpx, boolean},   {645, SF_EQUAL, boolean, boolean, boolean},
      {645, SF_CEILING, cmpx, float64, float64}, {645, SF_NOR, int32, boolean, boolean},
  };
  for (const Case& c : cases) {
    const ScalarTables* t = scalar_tables_for(c.fr);
    const ScalarKernel& k = t->dyadic_kernels[t->dyadic[c.code].slot[c.type]];
    EXPECT_EQ(k.operand, c.operand) << "fr " << c.fr << " code " << c.code << " type " << int(c.type);
    EXPECT_EQ(k.result, c.result) << "fr " << c.fr << " code " << c.code << " type " << int(c.type);
    EXPECT_EQ(k.first, c.code);
  }
  // Monadic: − on int8 escapes through int16 and int32 to the floating kernel.
  const ScalarTables* t = scalar_tables_for(645);
  int k = t->monadic[SF_MINUS].slot[int8];
  ElType chain[] = {int8, int16, int32, float64};
  for (ElType want : chain) {
    EXPECT_EQ(t->monadic_kernels[k].operand, want);
    if (want != float64) {
      EXPECT_TRUE(t->monadic_kernels[k].flags & KF_RETRY);
    }
    k++;
  }
}

// ---------------------------------------------------------------- round to nearest

// The internal round (monadic code 15) is the tolerant floor of X+0.5:
// halves go up, where rounding halves to even would give 2 ¯2 0 0 4.
TEST_F(Arith, RoundToNearestTakesHalvesUp) {
  std::vector<double> in = {2.5, -2.5, 0.5, -0.5, 3.5, 2.4999999999999996, -1.2, 7};
  Pocket* p = new_vector(float64, static_cast<uint32_t>(in.size()));
  std::memcpy(data_of(p), in.data(), 8 * in.size());
  LocalRoot x(p, true);
  LocalRoot z(scalar_monadic(SF_ROUND, x.p()), true);
  EXPECT_EQ(values(z.p()), (std::vector<double>{3, -2, 1, 0, 4, 3, -1, 7}));
  EXPECT_EQ(eltype_of(z.p()), int8);
  // Integers come back as they are; beyond int32 the result is float64.
  LocalRoot i(int8_array({3}), true);
  LocalRoot zi(scalar_monadic(SF_ROUND, i.p()), true);
  EXPECT_EQ(zi.p(), i.p());
  LocalRoot big(make_float_scalar(3e9 + 0.5), true);
  LocalRoot zb(scalar_monadic(SF_ROUND, big.p()), true);
  EXPECT_EQ(eltype_of(zb.p()), float64);
  EXPECT_EQ(values(zb.p())[0], 3e9 + 1);
}

// ---------------------------------------------------------------- conformability

TEST_F(Arith, ConformabilityExtendsOneElementOfAnyRank) {
  struct Case {
    std::vector<uint32_t> a, w;
    int error;
    std::vector<uint32_t> want;
  } cases[] = {
      {{1, 1}, {3}, 0, {3}},          // one element extends to the other's shape
      {{1, 1}, {1}, 0, {1, 1}},       // both one element: the higher rank
      {{1}, {1, 1, 1}, 0, {1, 1, 1}},
      {{}, {2, 3}, 0, {2, 3}},
      {{0}, {1, 1}, 0, {0}},          // an empty left with a one-element right
      {{2, 3}, {2}, RANK_ERROR, {}},
      {{2, 3}, {2, 4}, LENGTH_ERROR, {}},
      {{2, 3}, {2, 3}, 0, {2, 3}},
  };
  for (const Case& c : cases) {
    LocalRoot a(int8_array(c.a), true), w(int8_array(c.w, 10), true);
    LocalRoot z(nullptr, true);
    int en = raised_by([&] { z.set(scalar_dyadic(SF_PLUS, a.p(), w.p())); });
    EXPECT_EQ(en, c.error);
    if (!en) {
      EXPECT_EQ(shape_vector(z.p()), c.want);
    }
  }
  // The extended element is added everywhere.
  LocalRoot a(int8_array({1, 1}, 5), true), w(int8_array({3}), true);
  LocalRoot z(scalar_dyadic(SF_PLUS, a.p(), w.p()), true);
  EXPECT_EQ(values(z.p()), (std::vector<double>{6, 7, 8}));
}

// ---------------------------------------------------------------- retry chains

TEST_F(Arith, OverflowRetriesWiderAndKeepsNothingOfTheFirstAttempt) {
  uint64_t before = heap_used_words(&heaps[HEAP_MAIN]);
  {
    // An escape on the last of 20 elements: the block path, then float64.
    std::vector<int32_t> v(20, 1);
    v[19] = INT32_MAX;
    LocalRoot a(int32_vector(v), true);
    LocalRoot z(scalar_dyadic(SF_PLUS, a.p(), perm_one()), true);
    EXPECT_EQ(eltype_of(z.p()), float64);
    EXPECT_EQ(values(z.p())[19], 2147483648.0);
    EXPECT_EQ(values(z.p())[0], 2);
    // int32 ÷: an inexact quotient sends the whole operation to float64.
    LocalRoot two(make_int_scalar(2), true);
    LocalRoot d(int32_vector({6, 8, 7, 100000, 4, 2, 2, 2, 2}), true);
    LocalRoot q(scalar_dyadic(SF_DIVIDE, d.p(), two.p()), true);
    EXPECT_EQ(eltype_of(q.p()), float64);
    EXPECT_EQ(values(q.p())[2], 3.5);
  }
  compact(0);
  EXPECT_EQ(heap_used_words(&heaps[HEAP_MAIN]), before);
}

TEST_F(Arith, OnePlusInPlaceOnlyWhenNobodyElseHoldsTheArgument) {
  // The caller's reference alone: the same pocket comes back, incremented.
  LocalRoot x(int8_array({10}), true);
  LocalRoot rz(scalar_dyadic(SF_PLUS, perm_one(), x.p()), true);
  EXPECT_EQ(rz.p(), x.p());
  EXPECT_EQ(values(rz.p())[0], 2);
  // Another holder: a new result, the argument unchanged.
  LocalRoot y(int8_array({10}), true);
  take_ref(y.p());
  LocalRoot other(y.p(), true);
  LocalRoot z2(scalar_dyadic(SF_MINUS, y.p(), perm_one()), true);
  EXPECT_NE(z2.p(), y.p());
  EXPECT_EQ(values(y.p())[0], 1);
  EXPECT_EQ(values(z2.p())[0], 0);
  // An element at the top of int8: the changes are undone, the general path runs.
  LocalRoot big(int8_array({3}, 125), true);
  LocalRoot z3(scalar_dyadic(SF_PLUS, big.p(), perm_one()), true);
  EXPECT_EQ(values(big.p()), (std::vector<double>{125, 126, 127}));
  EXPECT_EQ(values(z3.p()), (std::vector<double>{126, 127, 128}));
  EXPECT_EQ(eltype_of(z3.p()), int16);
}

// ---------------------------------------------------------------- pervasion

// A nested scalar chain `depth` deep around an int8 scalar v.
Pocket* nested_chain(uint32_t depth, int v) {
  LocalRoot inner(make_int_scalar(v), true);
  for (uint32_t i = 0; i < depth; i++) {
    Pocket* s = new_scalar(nested);
    slots_of(s)[0] = inner.a;
    inner.a = addr_of(s);   // the new scalar holds the reference the root had
  }
  return inner.give();
}

TEST_F(Arith, PervasionOfADeepNestCostsWorkspaceNotMachineStack) {
  StressPause pause;
  constexpr uint32_t DEPTH = 200000;
  LocalRoot x(nested_chain(DEPTH, 7), true);
  LocalRoot z(scalar_monadic(SF_MINUS, x.p()), true);
  LocalRoot z2(scalar_dyadic(SF_TIMES, z.p(), x.p()), true);
  Pocket* p = z2.p();
  uint32_t depth = 0;
  while (eltype_of(p) == nested) {
    p = pk(slots_of(p)[0]);
    depth++;
  }
  EXPECT_EQ(depth, DEPTH);
  EXPECT_EQ(values(p), std::vector<double>{-49});
}

// An empty nested vector whose prototype is the int8 vector 1 2.
Pocket* empty_nested() {
  LocalRoot proto(int8_array({2}), true);
  Pocket* e = new_vector(nested, 0);
  slots_of(e)[0] = proto.a;
  take_ref(proto.p());
  return e;
}

TEST_F(Arith, EmptyNestedArgumentsGiveThePrototypeOfTheResult) {
  LocalRoot e(empty_nested(), true);
  struct Case {
    int code;
    bool dyadic;
    std::vector<double> proto;
  } cases[] = {
      {SF_PLUS, true, {0, 0}},    // (0⍴⊂1 2)+1: the prototype function
      {SF_MINUS, false, {0, 0}},  // −0⍴⊂1 2
      {SF_PLUS, false, {1, 2}},   // monadic + keeps the prototype
      {SF_EQUAL, true, {0, 0}},
  };
  for (const Case& c : cases) {
    LocalRoot z(c.dyadic ? scalar_dyadic(c.code, e.p(), perm_one()) : scalar_monadic(c.code, e.p()), true);
    ASSERT_EQ(eltype_of(z.p()), nested);
    EXPECT_EQ(count_of(z.p()), 0u);
    EXPECT_EQ(shape_vector(z.p()), std::vector<uint32_t>{0});
    EXPECT_EQ(values(pk(slots_of(z.p())[0])), c.proto) << "code " << c.code;
  }
  // Empty and nested on both sides, and against a simple empty vector.
  LocalRoot z(scalar_dyadic(SF_TIMES, e.p(), perm_empty_num()), true);
  EXPECT_EQ(eltype_of(z.p()), nested);
  EXPECT_EQ(values(pk(slots_of(z.p())[0])), (std::vector<double>{0, 0}));
  LocalRoot two(int8_array({2}), true);
  EXPECT_EQ(raised_by([&] { scalar_dyadic(SF_PLUS, e.p(), two.p()); }), LENGTH_ERROR);
}

// ---------------------------------------------------------------- axis form

TEST_F(Arith, AxisFormExtendsTheLowerRankArgumentAlongTheOtherAxes) {
  LocalRoot m(int8_array({3, 5}, 0), true);   // 0 1 2 ... 14
  LocalRoot v3(int8_array({3}, 1), true), v5(int8_array({5}, 1), true);
  LocalRoot k1(make_int_scalar(1), true), k2(make_int_scalar(2), true);
  LocalRoot z1(scalar_dyadic_axis(SF_TIMES, m.p(), v3.p(), k1.p()), true);
  EXPECT_EQ(shape_vector(z1.p()), (std::vector<uint32_t>{3, 5}));
  EXPECT_EQ(values(z1.p())[7], 7 * 2);    // row 1 times 2
  EXPECT_EQ(values(z1.p())[14], 14 * 3);
  LocalRoot z2(scalar_dyadic_axis(SF_MINUS, v5.p(), m.p(), k2.p()), true);
  EXPECT_EQ(values(z2.p())[7], 3 - 7);    // column 2: 3 − 7
  // A matrix along the first two axes of a rank-3 array, and along 2 1 (transposed).
  LocalRoot c(int8_array({4, 3, 5}, 0), true), s(int8_array({4, 3}, 0), true), t(int8_array({3, 4}, 0), true);
  LocalRoot k12(int32_vector({1, 2}), true), k21(int32_vector({2, 1}), true);
  LocalRoot z3(scalar_dyadic_axis(SF_PLUS, c.p(), s.p(), k12.p()), true);
  LocalRoot z4(scalar_dyadic_axis(SF_PLUS, c.p(), t.p(), k21.p()), true);
  std::vector<double> c_values = values(c.p()), z3_values = values(z3.p()), z4_values = values(z4.p());
  for (uint32_t i = 0; i < 4; i++)
    for (uint32_t j = 0; j < 3; j++)
      for (uint32_t k = 0; k < 5; k++) {
        uint32_t at = (i * 3 + j) * 5 + k;
        EXPECT_EQ(z3_values[at], c_values[at] + (i * 3 + j)) << i << j << k;
        EXPECT_EQ(z4_values[at], c_values[at] + (j * 4 + i)) << i << j << k;
      }
  LocalRoot k3(make_int_scalar(3), true);
  struct Bad {
    LocalRoot* axis;
    int error;
  } bad[] = {
      {&k12, RANK_ERROR},     // two axes for a vector
      {&k2, LENGTH_ERROR},    // axis 2 has length 5
      {&k3, INDEX_ERROR},     // no axis 3
  };
  for (const Bad& b : bad)
    EXPECT_EQ(raised_by([&] { scalar_dyadic_axis(SF_PLUS, m.p(), v3.p(), b.axis->p()); }), b.error);
}

// ---------------------------------------------------------------- worker pool

// A block loop that records where each chunk step started.
std::mutex seen_lock;
std::vector<std::pair<size_t, size_t>> seen;
const char* seen_base;
std::atomic<int> running{0};
std::atomic<size_t> fail_at{SIZE_MAX};

uint32_t recording_loop(const void* a, const void*, void* z, size_t n, uint32_t) {
  running++;
  size_t from = static_cast<const char*>(a) - seen_base;   // one byte per element
  {
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back({from, n});
  }
  std::memset(z, 1, n);
  uint32_t st = from <= fail_at && fail_at < from + n ? uint32_t(SS_ESCAPE) : 0u;
  running--;
  return st;
}

TEST_F(Arith, ParallelChunksStartOnWordBoundariesAndCoverEverything) {
  constexpr size_t N = 1000003;
  std::vector<char> in(N), out(N, 0);
  seen_base = in.data();
  seen.clear();
  fail_at = SIZE_MAX;
  scalar_parallel_set(4, 1000);
  ScalarWork w{recording_loop, in.data(), nullptr, out.data(), 8, 0, 8, N, BM_ARRAYS};
  EXPECT_EQ(scalar_block_run(w, true), 0u);
  EXPECT_EQ(running.load(), 0);
  EXPECT_EQ(scalar_parallel_workers_started(), 3);
  size_t covered = 0;
  for (auto [from, n] : seen) {
    EXPECT_EQ(from * 8 % 64, 0u) << "a chunk step at " << from;   // 64-bit boundaries of 8-bit elements
    covered += n;
  }
  EXPECT_EQ(covered, N);
  for (char c : out) ASSERT_EQ(c, 1);
  // The workers are kept: a second run starts none.
  EXPECT_EQ(scalar_block_run(w, true), 0u);
  EXPECT_EQ(scalar_parallel_workers_started(), 3);
  // Below the minimum, or without the parallel flag, one thread does it all.
  seen.clear();
  scalar_parallel_set(4, int64_t(N) + 1);
  scalar_block_run(w, true);
  EXPECT_EQ(seen.front().first, 0u);
  EXPECT_EQ(seen.size(), (N + 65535) / 65536);
}

TEST_F(Arith, AnEscapeInOneChunkEndsTheRunWithEveryWorkerStopped) {
  constexpr size_t N = 4000000;
  std::vector<char> in(N), out(N, 0);
  seen_base = in.data();
  seen.clear();
  fail_at = 100;   // in the first worker's chunk
  scalar_parallel_set(4, 1000);
  ScalarWork w{recording_loop, in.data(), nullptr, out.data(), 8, 0, 8, N, BM_ARRAYS};
  EXPECT_TRUE(scalar_block_run(w, true) & SS_ESCAPE);
  EXPECT_EQ(running.load(), 0);
  fail_at = SIZE_MAX;
}

TEST_F(Arith, AnInterruptStopsTheChunks) {
  constexpr size_t N = 4000000;
  std::vector<char> in(N), out(N, 0);
  seen_base = in.data();
  fail_at = SIZE_MAX;
  scalar_parallel_set(2, 1000);
  interrupt_pending = true;
  ScalarWork w{recording_loop, in.data(), nullptr, out.data(), 8, 0, 8, N, BM_ARRAYS};
  uint32_t st = scalar_block_run(w, true);
  interrupt_pending = false;
  EXPECT_TRUE(st & SS_INTERRUPT);
  EXPECT_EQ(running.load(), 0);
}

Pocket* decimal_vector(uint32_t n, int offset) {
  Pocket* p = new_vector(decf_dpd, n);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t fl = 0;
    Decf d = decimal_div(decimal_from_int(int64_t(i) + offset), decimal_from_int(7), &fl);
    std::memcpy(static_cast<char*>(data_of(p)) + 16 * i, &d, 16);
  }
  return p;
}

TEST_F(Arith, ParallelDecimalResultsEqualTheSerialOnes) {
  StressPause pause;
  constexpr uint32_t N = 50001;
  LocalRoot a(decimal_vector(N, 1), true), b(decimal_vector(N, 5), true);
  scalar_tables_select(1287);   // as ⎕FR←1287 does
  for (int code : {SF_PLUS, SF_MINUS, SF_TIMES}) {
    scalar_parallel_set(1, 1000);
    LocalRoot serial(scalar_dyadic(code, a.p(), b.p()), true);
    scalar_parallel_set(4, 1000);
    LocalRoot parallel(scalar_dyadic(code, a.p(), b.p()), true);
    ASSERT_EQ(int(eltype_of(serial.p())), int(decf_dpd));
    ASSERT_EQ(int(eltype_of(parallel.p())), int(decf_dpd));
    EXPECT_EQ(std::memcmp(data_of(serial.p()), data_of(parallel.p()), 16 * N), 0) << "code " << code;
  }
}

TEST_F(Arith, AnErrorInAParallelChunkLeavesNoPartialResult) {
  StressPause pause;
  constexpr uint32_t N = 40000;
  scalar_parallel_set(4, 1000);
  std::vector<double> v(2 * N, 1.5);
  v[2 * (N - 3)] = 1e300;
  Pocket* p = new_vector(cmpx, N);
  std::memcpy(data_of(p), v.data(), 16 * N);
  LocalRoot a(p, true);
  double big_value[2] = {1e300, 1};
  LocalRoot big(new_scalar(cmpx), true);
  std::memcpy(data_of(big.p()), big_value, 16);
  compact(0);
  uint64_t before = heap_used_words(&heaps[HEAP_MAIN]);
  // cmpx × runs in parallel; 1e300 × 1e300 overflows in the interpreter
  // thread's chunk: DOMAIN ERROR, and nothing left behind.
  EXPECT_EQ(raised_by([&] { scalar_dyadic(SF_TIMES, a.p(), big.p()); }), DOMAIN_ERROR);
  compact(0);
  EXPECT_EQ(heap_used_words(&heaps[HEAP_MAIN]), before);
  ws_verify(0);
}

}  // namespace
