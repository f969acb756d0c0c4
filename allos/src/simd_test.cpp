// The vector paths at every level this processor can run, each against a
// plain loop: the running sums, and + − × of small integers through the
// driver (split across two threads), whose results are read back whatever
// type they ended in.
#include "simd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "arith.h"
#include "memory3.h"
#include "pockutil.h"
#include "unit_support.h"

namespace {

// Each test may lower simd_level; the fixture puts back the level found on this processor and
// resets the parallel setting that the arithmetic test changes.
struct Simd : testing::Test {
  // Copied when the fixture is built, before any test body changes the level.
  int saved = simd_level;
  void SetUp() override { clear_workspace(); }
  void TearDown() override {
    simd_level = saved;
    scalar_parallel_set(1, 32768);
  }
  // Every level from SIMD_BASE up to the saved one, so only paths this processor can run are
  // tried; on a SIMD_AVX2 machine that is {0, 1}.
  std::vector<int> levels() const {
    std::vector<int> v;
    for (int l = SIMD_BASE; l <= saved; l++) v.push_back(l);
    return v;
  }
};

// Checks simd_running_sum against a scan done in int64 and cast to int32, starting from -12345
// with items drawn from [-range, range].
template <class T> void check_running(std::mt19937& rng, int range) {
  std::uniform_int_distribution<int> d(-range, range);
  // Sizes sit around the block lengths 8 and 16, giving no block, exact blocks, and blocks plus a
  // tail; 0 is the empty case.
  for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65, 4095, 4097}) {
    std::vector<T> x(n);
    for (T& v : x) v = static_cast<T>(d(rng));
    std::vector<int32_t> z(n), want(n);
    int64_t acc = -12345;
    // With these ranges the sums stay inside int32: 4097 × 100000 plus 12345 is about 4.1e8, so
    // the cast loses nothing.
    for (size_t i = 0; i < n; i++) want[i] = static_cast<int32_t>(acc += x[i]);
    int32_t last = simd_running_sum(x.data(), n, -12345, z.data());
    EXPECT_EQ(z, want) << "n=" << n << " level=" << simd_level;
    // For n of 0 the call must return acc unchanged.
    EXPECT_EQ(last, n ? want[n - 1] : -12345);
  }
}

// One random stream runs on across levels and types, so each level gets different data.
TEST_F(Simd, RunningSumsAtEveryLevel) {
  std::mt19937 rng(7);
  for (int l : levels()) {
    simd_level = l;
    check_running<int8_t>(rng, 127);
    check_running<int16_t>(rng, 32767);
    check_running<int32_t>(rng, 100000);
  }
}

TEST_F(Simd, Sums) {
  // 1000 × INT32_MAX fits only in 64 bits; the lengths 1001 and 67 are not multiples of 8 or 16.
  std::vector<int32_t> x(1000, INT32_MAX);
  std::vector<int16_t> y(1001, -32768);
  std::vector<int8_t> b(67, -128);
  for (int l : levels()) {
    simd_level = l;
    EXPECT_EQ(simd_sum(x.data(), x.size()), 1000 * int64_t(INT32_MAX));
    EXPECT_EQ(simd_sum(y.data(), y.size()), -1001 * 32768);
    EXPECT_EQ(simd_sum(b.data(), b.size()), -67 * 128);
    EXPECT_EQ(simd_sum(b.data(), 0), 0);
  }
}

TEST_F(Simd, MagnitudeSum) {
  // INT32_MIN's magnitude, 2147483648, does not fit in int32.
  std::vector<int32_t> x = {INT32_MIN, INT32_MAX, -1, 0, 5};
  for (int l : levels()) {
    simd_level = l;
    EXPECT_EQ(simd_magnitude_sum(x.data(), x.size()), 2147483648ull + 2147483647ull + 1 + 5);
  }
}

// Builds a vector of element type t, narrowing each int64 by a cast; callers draw values within
// the type's range.
Pocket* int_vector(ElType t, const std::vector<int64_t>& v) {
  Pocket* p = new_vector(t, static_cast<uint32_t>(v.size()));
  for (size_t i = 0; i < v.size(); i++) {
    void* d = data_of(p);
    if (t == int8) static_cast<int8_t*>(d)[i] = static_cast<int8_t>(v[i]);
    else if (t == int16) static_cast<int16_t*>(d)[i] = static_cast<int16_t>(v[i]);
    else static_cast<int32_t*>(d)[i] = static_cast<int32_t>(v[i]);
  }
  return p;
}

// At every level, for each pair of operand types and each of +, −, ×, checks scalar_dyadic item by
// item against a result computed in int64 or double.
TEST_F(Simd, SmallIntegerArithmeticAtEveryLevel) {
  StressPause pause;
  // Two threads, as the size comment below relies on; TearDown puts back (1, 32768).
  scalar_parallel_set(2, 1024);
  std::mt19937 rng(11);
  const ElType types[] = {int8, int16, int32};
  const int64_t range[] = {127, 32767, 2147483647};
  for (int l : levels()) {
    simd_level = l;
    // The largest size is split across the two threads: only two pairs.
    for (uint32_t n : {8u, 65u, 5000u, uint32_t(SCALAR_PARALLEL_BYTES / 4 + 3)}) {
      for (int ia = 0; ia < 3; ia++)
        for (int iw = 0; iw < 3; iw++) {
          // At the largest size only int16 with int16 and int32 with int8 run.
          if (n > 5000 && !((ia == 1 && iw == 1) || (ia == 2 && iw == 0))) continue;
          // Values span each type's full range, so results can leave the operand types.
          std::uniform_int_distribution<int64_t> da(-range[ia], range[ia]), dw(-range[iw], range[iw]);
          std::vector<int64_t> x(n), y(n);
          for (auto& v : x) v = da(rng);
          for (auto& v : y) v = dw(rng);
          for (int code : {SF_PLUS, SF_MINUS, SF_TIMES}) {
            Pocket* a = int_vector(types[ia], x);
            LocalRoot ra(a, true);
            Pocket* w = int_vector(types[iw], y);
            LocalRoot rw(w, true);
            LocalRoot rz(scalar_dyadic(code, ra.p(), rw.p()), true);
            ASSERT_EQ(count_of(rz.p()), n);
            for (uint32_t i = 0; i < n; i++) {
              // Sums and differences are exact in int64 before conversion; products are formed in
              // double.
              double want = code == SF_PLUS    ? double(x[i] + y[i])
                            : code == SF_MINUS ? double(x[i] - y[i])
                                               : double(x[i]) * double(y[i]);
              // ASSERT stops at the first mismatch, and its message names the level, operation,
              // types, size and index.
              ASSERT_EQ(plain_number_at(rz.p(), i), want) << "level " << l << " code " << code << " types " << ia << iw
                                                  << " n " << n << " i " << i;
            }
          }
        }
    }
  }
}

}  // namespace
