// Searching below the session: the tolerant float table against a linear
// scan on values crowded around the edges of its quanta; the counting, radix
// and pair sorts against a stable sort; grade over the simple element types
// at the sizes that switch its methods; index-of through each of its tables
// against a model of item equality; key's groups; match of two arrays a
// hundred thousand deep. Every test leaves no counted pocket behind, so the
// driver's integrity check after it also checks the reference counts.
#include "search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "arith.h"
#include "error.h"
#include "ix_template.h"
#include "key_template.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "struct.h"
#include "unit_support.h"

namespace {

struct Search : testing::Test {
  void SetUp() override { clear_workspace(); }
};

// ================================================================ the tolerant table

double double_of(uint64_t b) {
  double x;
  std::memcpy(&x, &b, 8);
  return x;
}

uint32_t linear_first(const std::vector<double>& h, double y, double ct) {
  for (uint32_t i = 0; i < h.size(); i++)
    if (scalar_tolerant_equal(h[i], y, ct)) return i;
  return uint32_t(h.size());
}

// Values sit on both sides of quantum edges, of exponent edges and of 0, a
// fraction of the tolerance apart, so that tolerance intervals straddle
// quanta; the table must give exactly the linear scan's first match.
TEST(SearchTables, TolerantFloatTableGivesTheLinearScansFirstMatch) {
  std::mt19937_64 g(11);
  for (double ct : {0.0, 1e-14, 3e-13, 0x1p-32}) {
    uint32_t shift = ix_quantum_shift(ct);
    std::vector<double> h;
    for (int b = 0; b < 60; b++) {
      double base;
      if (b % 6 == 0) base = 0;
      else if (b % 6 == 1) base = std::ldexp(1.0, int(g() % 80) - 40);          // an exponent edge
      else base = double_of(((g() % 0x3FF0000000000000ull) >> shift) << shift);   // a quantum edge
      if (b % 2) base = -base;
      for (int k = -5; k <= 5; k++) h.push_back(base * (1 + k * ct * 0.45));
    }
    std::shuffle(h.begin(), h.end(), g);
    uint32_t n = uint32_t(h.size());
    IxRealTable t;
    t.init(n, ct);
    ix_real_build(h.data(), n, t);
    for (double x : h)
      for (double f : {1.0, 1 + ct * 0.3, 1 - ct * 0.7, 1 + ct * 1.01, 1 - ct * 2}) {
        double y = x * f;
        EXPECT_EQ(t.find(h.data(), y, n), linear_first(h, y, ct)) << "ct " << ct << " y " << y;
      }
  }
}

// ================================================================ sorts

std::vector<uint32_t> stable_model(const std::vector<uint64_t>& keys, bool down) {
  std::vector<uint32_t> p(keys.size());
  for (uint32_t i = 0; i < p.size(); i++) p[i] = i;
  std::stable_sort(p.begin(), p.end(), [&](uint32_t a, uint32_t b) {
    return down ? keys[a] > keys[b] : keys[a] < keys[b];
  });
  return p;
}

TEST(SearchSorts, CountingRadixAndPairSortsAreTheStableSort) {
  std::mt19937_64 g(5);
  for (uint32_t n : {1u, 2u, 17u, 300u, 7000u, 30000u})
    for (uint64_t spread : {uint64_t(3), uint64_t(n), uint64_t(1) << 32, uint64_t(0)})
      for (bool down : {false, true}) {
        std::vector<uint64_t> k64(n);
        for (uint64_t& k : k64) k = spread ? 1000 + g() % spread : g();
        std::vector<uint32_t> k32(n);
        for (uint32_t i = 0; i < n; i++) k32[i] = uint32_t(k64[i]);
        std::string what = "n " + std::to_string(n) + " spread " + std::to_string(spread) + (down ? " down" : " up");
        std::vector<uint64_t> as64(k32.begin(), k32.end());
        std::vector<uint32_t> want32 = stable_model(as64, down), want64 = stable_model(k64, down), got(n);
        if (spread && spread <= n) {
          key_counting_grade<uint32_t>(k32.data(), n, 1000, uint32_t(spread), down, got.data());
          EXPECT_EQ(got, want32) << "counting, " << what;
        }
        std::vector<uint32_t> c32 = k32;
        key_radix_grade<uint32_t>(c32, n, down, got.data());
        EXPECT_EQ(got, want32) << "radix 32, " << what;
        std::vector<uint64_t> c64 = k64;
        key_radix_grade<uint64_t>(c64, n, down, got.data());
        EXPECT_EQ(got, want64) << "radix 64, " << what;
        key_pair_grade<uint64_t>(k64.data(), n, down, got.data());
        EXPECT_EQ(got, want64) << "pairs, " << what;
        c64 = k64;
        key_msd_grade(c64, n, down, got.data());
        EXPECT_EQ(got, want64) << "msd, " << what;
      }
}

// The buckets of the first digit come in every size: a lone outlier above a
// cluster puts nearly every key in one bucket, a few distinct keys repeat,
// keys differ in their lowest bit only, or in their highest only.
TEST(SearchSorts, MostSignificantDigitFirstIsTheStableSortForSkewedKeys) {
  std::mt19937_64 g(11);
  for (uint32_t n : {2u, 33u, 5000u, 70000u})
    for (int shape = 0; shape < 5; shape++)
      for (bool down : {false, true}) {
        std::vector<uint64_t> k(n);
        for (uint32_t i = 0; i < n; i++) switch (shape) {
            case 0: k[i] = i == n / 2 ? ~uint64_t(0) : 0x4000000000000000ull + g() % 100000; break;
            case 1: k[i] = 0x3FF0000000000000ull + (g() % 5) * 977; break;
            case 2: k[i] = 0x1234567800000000ull | (g() & 1); break;
            case 3: k[i] = (g() & 1) << 63 | 7; break;
            default: k[i] = g() >> (i % 64); break;
          }
        std::vector<uint32_t> want = stable_model(k, down), got(n);
        key_msd_grade(k, n, down, got.data());
        EXPECT_EQ(got, want) << "n " << n << " shape " << shape << (down ? " down" : " up");
      }
}

// ================================================================ arrays from values

// A simple array of type t from values (numbers, or code points for
// characters); booleans take v & 1.
Pocket* array_of(ElType t, const std::vector<uint32_t>& shape, const std::vector<double>& v) {
  Pocket* p = new_array(t, uint32_t(shape.size()), uint32_t(v.size()));
  std::memcpy(shape_of(p), shape.data(), shape.size() * 4);
  void* d = data_of(p);
  if (t == boolean) std::memset(d, 0, (v.size() + 7) / 8);
  for (size_t i = 0; i < v.size(); i++) switch (t) {
      case boolean: bit_set(d, uint32_t(i), int64_t(v[i]) & 1); break;
      case int8: static_cast<int8_t*>(d)[i] = int8_t(v[i]); break;
      case int16: static_cast<int16_t*>(d)[i] = int16_t(v[i]); break;
      case int32: static_cast<int32_t*>(d)[i] = int32_t(v[i]); break;
      case float64: static_cast<double*>(d)[i] = v[i]; break;
      case wchar8: static_cast<uint8_t*>(d)[i] = uint8_t(v[i]); break;
      case wchar16: static_cast<uint16_t*>(d)[i] = uint16_t(v[i]); break;
      case wchar32: static_cast<uint32_t*>(d)[i] = uint32_t(v[i]); break;
      default: ADD_FAILURE() << "no such test type";
    }
  return p;
}

// Values that type t holds as they are stored (booleans: 0 and 1).
std::vector<double> stored_values(ElType t, std::vector<double> v) {
  for (double& x : v) switch (t) {
      case boolean: x = double(int64_t(x) & 1); break;
      case int8: x = int8_t(x); break;
      case int16: x = int16_t(x); break;
      case int32: x = int32_t(x); break;
      case wchar8: x = uint8_t(x); break;
      case wchar16: x = uint16_t(x); break;
      default: break;
    }
  return v;
}

std::vector<int64_t> integers_of(Pocket* p) {
  std::vector<int64_t> r(count_of(p));
  for (size_t i = 0; i < r.size(); i++) switch (eltype_of(p)) {
      case boolean: r[i] = bit_get(data_of(p), uint32_t(i)); break;
      case int8: r[i] = static_cast<int8_t*>(data_of(p))[i]; break;
      case int16: r[i] = static_cast<int16_t*>(data_of(p))[i]; break;
      case int32: r[i] = static_cast<int32_t*>(data_of(p))[i]; break;
      default: ADD_FAILURE() << "not an integer result: " << eltype_names[eltype_of(p)]; return r;
    }
  return r;
}

// ================================================================ grade

// Cells of m values compared in ravel order, stable.
std::vector<int64_t> grade_model(const std::vector<double>& v, uint32_t n, bool down) {
  uint32_t m = n ? uint32_t(v.size() / n) : 0;
  std::vector<int64_t> p(n);
  for (uint32_t i = 0; i < n; i++) p[i] = i;
  std::stable_sort(p.begin(), p.end(), [&](int64_t a, int64_t b) {
    for (uint32_t k = 0; k < m; k++) {
      double x = v[a * m + k], y = v[b * m + k];
      if (x != y) return down ? x > y : x < y;
    }
    return false;
  });
  for (int64_t& x : p) x += 1;   // ⎕IO is 1 in a clear workspace
  return p;
}

// Every simple type, as vectors and as matrices of several cell widths,
// at sizes on both sides of the counting, radix and comparison thresholds.
TEST_F(Search, GradeIsTheStableOrderOfTheCells) {
  StressPause pause;
  std::mt19937 g(9);
  struct Case {
    ElType t;
    uint32_t m;      // elements per cell
    double lo, hi;   // value range
  };
  const Case cases[] = {
      {boolean, 1, 0, 1},      {boolean, 12, 0, 1},          {boolean, 70, 0, 1},   {int8, 1, -128, 127},
      {int8, 3, -3, 3},        {int16, 1, -30000, 30000},    {int16, 1, 10, 400},   {int32, 1, -2e9, 2e9},
      {int32, 1, -50, 5000},   {int32, 2, -5, 5},            {float64, 1, -1e6, 1e6}, {float64, 2, -2, 2},
      {wchar8, 1, 32, 255},    {wchar8, 5, 97, 100},         {wchar16, 1, 0, 65535}, {wchar32, 1, 0, 0x10FFFF},
      {wchar32, 3, 60, 70},
  };
  for (const Case& c : cases)
    for (uint32_t n : {5u, 200u, 7000u, 13000u, 25000u}) {
      std::uniform_real_distribution<double> u(c.lo, c.hi);
      std::vector<double> v(size_t(n) * c.m);
      for (double& x : v) x = c.t == float64 ? std::round(u(g) * 8) / 8 : std::floor(u(g));
      v = stored_values(c.t, v);
      std::vector<uint32_t> shape{n};
      if (c.m > 1) shape.push_back(c.m);
      LocalRoot w(array_of(c.t, shape, v), true);
      for (bool down : {false, true}) {
        LocalRoot z(search_grade(nullptr, w.p(), down), true);
        ElType want_type = n < 128 ? int8 : n < 32768 ? int16 : int32;
        EXPECT_EQ(eltype_of(z.p()), want_type);
        EXPECT_EQ(integers_of(z.p()), grade_model(v, n, down))
            << eltype_names[c.t] << " cells of " << c.m << ", n " << n << (down ? " down" : " up");
      }
    }
}

// Long vectors take the split sorts, whose spreading pass and buckets run on
// the worker threads: one thread and two must give the stable order, for
// grade and for the sort idiom, with ranges that take the counting, the
// digit passes and the split.
TEST_F(Search, LongVectorsSortTheSameOnOneThreadAndTwo) {
  StressPause pause;
  int threads = scalar_parallel_threads();
  int64_t least = scalar_parallel_min();
  std::mt19937 g(21);
  struct Case {
    ElType t;
    uint32_t m;
    double lo, hi;
  };
  const Case cases[] = {
      {int32, 1, -2e9, 2e9}, {int32, 1, 0, 70000}, {int16, 1, -30000, 30000}, {float64, 1, -1e6, 1e6},
      {wchar8, 8, 97, 123},  {wchar32, 1, 0, 0x10FFFF},
  };
  for (int k : {1, 2}) {
    scalar_parallel_set(k, 32768);
    for (const Case& c : cases) {
      uint32_t n = 140000;
      std::uniform_real_distribution<double> u(c.lo, c.hi);
      std::vector<double> v(size_t(n) * c.m);
      for (double& x : v) x = c.t == float64 ? std::round(u(g) * 8) / 8 : std::floor(u(g));
      v = stored_values(c.t, v);
      std::vector<uint32_t> shape{n};
      if (c.m > 1) shape.push_back(c.m);
      LocalRoot w(array_of(c.t, shape, v), true);
      for (bool down : {false, true}) {
        std::vector<int64_t> want = grade_model(v, n, down);
        LocalRoot z(search_grade(nullptr, w.p(), down), true);
        EXPECT_EQ(integers_of(z.p()), want) << eltype_names[c.t] << " on " << k << (down ? " down" : " up");
        if (c.m != 1 || c.t == float64 || c.t == wchar32) continue;
        LocalRoot s(search_sort(w.p(), down), true);
        std::vector<int64_t> sorted(n);
        for (uint32_t i = 0; i < n; i++) sorted[i] = int64_t(v[size_t(want[i] - 1)]);
        EXPECT_EQ(integers_of(s.p()), sorted) << "sort of " << eltype_names[c.t] << " on " << k;
      }
    }
  }
  scalar_parallel_set(threads, least);
}

// ================================================================ index-of

// The model of item equality for simple values: characters by code point,
// numbers tolerantly, never a character with a number.
struct Value {
  bool is_char;
  double x;
};

uint32_t model_first(const std::vector<Value>& h, uint32_t m, const Value* y, double ct) {
  uint32_t n = m ? uint32_t(h.size() / m) : 0;
  for (uint32_t i = 0; i < n; i++) {
    bool same = true;
    for (uint32_t k = 0; k < m && same; k++) {
      const Value& a = h[i * m + k];
      const Value& b = y[k];
      same = a.is_char == b.is_char && (a.is_char ? a.x == b.x : scalar_tolerant_equal(a.x, b.x, ct));
    }
    if (same) return i;
  }
  return n;
}

std::vector<Value> values_of(ElType t, const std::vector<double>& v) {
  std::vector<Value> r;
  for (double x : v) r.push_back({(eltype_desc[t].flags & EF_CHAR) != 0, x});
  return r;
}

// Values from a small pool (so that most needles are found), with floats a
// fraction of the tolerance apart, on each pair of types, at sizes that take
// the linear scan, the direct table and the hash tables.
TEST_F(Search, IndexOfThroughEveryTableIsTheModel) {
  StressPause pause;
  std::mt19937 g(21);
  const ElType types[] = {boolean, int8, int16, int32, float64, wchar8, wchar16, wchar32};
  for (ElType th : types)
    for (ElType tn : types)
      for (uint32_t nh : {6u, 40u, 3000u})
        for (bool wide : {false, true}) {
          uint32_t nn = nh == 6 ? 30 : nh;
          auto pick = [&](ElType t) {
            double base = wide ? double(g() % 100000) * 37 : double(g() % 60);
            if (t == float64 && g() % 3 == 0) base *= 1 + ((int(g() % 5)) - 2) * 0.6e-14;
            if (t == float64 && g() % 4 == 0) base += 0.25;
            return base;
          };
          std::vector<double> vh(nh), vn(nn);
          for (double& x : vh) x = pick(th);
          for (double& x : vn) x = pick(tn);
          vh = stored_values(th, vh);
          vn = stored_values(tn, vn);
          LocalRoot h(array_of(th, {nh}, vh), true), nd(array_of(tn, {nn}, vn), true);
          LocalRoot z(search_index_of(h.p(), nd.p()), true);
          std::vector<Value> mh = values_of(th, vh), mn = values_of(tn, vn);
          std::vector<int64_t> want(nn);
          for (uint32_t j = 0; j < nn; j++) want[j] = 1 + model_first(mh, 1, &mn[j], 1e-14);
          EXPECT_EQ(integers_of(z.p()), want) << eltype_names[th] << " ⍳ " << eltype_names[tn] << ", " << nh
                                              << (wide ? " wide" : " narrow");
        }
}

// Major cells: 4-byte cells as integer keys, longer ones hashed as bytes,
// float64 cells through the general table with a pivot.
TEST_F(Search, IndexOfMajorCellsIsTheModel) {
  StressPause pause;
  std::mt19937 g(4);
  struct Case {
    ElType t;
    uint32_t m;
  };
  const Case cases[] = {{wchar8, 4}, {wchar8, 3}, {wchar8, 9}, {int16, 2}, {int32, 3}, {float64, 2}, {boolean, 16}};
  for (const Case& c : cases)
    for (uint32_t n : {8u, 500u}) {
      std::vector<double> vh(size_t(n) * c.m), vn(size_t(n) * c.m);
      for (double& x : vh) x = double(97 + g() % 3);
      for (double& x : vn) x = double(97 + g() % 3);
      if (c.t == float64)
        for (double& x : vn) x *= 1 + ((int(g() % 3)) - 1) * 0.5e-14;
      vh = stored_values(c.t, vh);
      vn = stored_values(c.t, vn);
      LocalRoot h(array_of(c.t, {n, c.m}, vh), true), nd(array_of(c.t, {n, c.m}, vn), true);
      LocalRoot z(search_index_of(h.p(), nd.p()), true);
      std::vector<Value> mh = values_of(c.t, vh), mn = values_of(c.t, vn);
      std::vector<int64_t> want(n);
      for (uint32_t j = 0; j < n; j++) want[j] = 1 + model_first(mh, c.m, &mn[size_t(j) * c.m], 1e-14);
      EXPECT_EQ(integers_of(z.p()), want) << eltype_names[c.t] << " cells of " << c.m << ", " << n;
    }
}

// Nested items: vectors of one or two numbers (some float64 a fraction of
// the tolerance off) and short strings, in both roles.
TEST_F(Search, IndexOfNestedItemsIsTheModel) {
  StressPause pause;
  std::mt19937 g(8);
  struct Item {
    ElType t;
    std::vector<double> v;
  };
  auto random_item = [&] {
    uint32_t kind = g() % 3, len = 1 + g() % 2;
    Item it{kind == 0 ? int8 : kind == 1 ? float64 : wchar8, {}};
    for (uint32_t k = 0; k < len; k++) {
      double x = double(g() % 4) + (kind == 2 ? 97 : 0);
      if (kind == 1) x = (x + 0.5) * (1 + ((int(g() % 3)) - 1) * 0.4e-14);
      it.v.push_back(x);
    }
    return it;
  };
  auto nested_of = [&](const std::vector<Item>& items) {
    LocalRoot z(new_vector(nested, uint32_t(items.size())), true);
    for (size_t i = 0; i < items.size(); i++)
      slots_of(z.p())[i] = addr_of(array_of(items[i].t, {uint32_t(items[i].v.size())}, items[i].v));
    return z.give();
  };
  auto same = [](const Item& a, const Item& b) {
    bool ca = a.t == wchar8, cb = b.t == wchar8;
    if (ca != cb || a.v.size() != b.v.size()) return false;
    for (size_t k = 0; k < a.v.size(); k++)
      if (ca ? a.v[k] != b.v[k] : !scalar_tolerant_equal(a.v[k], b.v[k], 1e-14)) return false;
    return true;
  };
  for (uint32_t n : {7u, 300u}) {
    std::vector<Item> ih(n), in(n);
    for (Item& it : ih) it = random_item();
    for (Item& it : in) it = random_item();
    LocalRoot h(nested_of(ih), true), nd(nested_of(in), true);
    LocalRoot z(search_index_of(h.p(), nd.p()), true);
    std::vector<int64_t> want(n);
    for (uint32_t j = 0; j < n; j++) {
      uint32_t i = 0;
      while (i < n && !same(ih[i], in[j])) i++;
      want[j] = i + 1;
    }
    EXPECT_EQ(integers_of(z.p()), want) << n << " items";
    LocalRoot self(search_unique(h.p()), true);
    uint32_t distinct = 0;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t k = 0;
      while (!same(ih[k], ih[i])) k++;
      distinct += k == i;
    }
    EXPECT_EQ(count_of(self.p()), distinct) << n << " items, unique";
  }
}

// ================================================================ key

std::vector<std::vector<int64_t>> groups_of(Pocket* groups) {
  std::vector<std::vector<int64_t>> r;
  for (uint32_t g = 0; g < count_of(groups); g++) r.push_back(integers_of(pk(slots_of(groups)[g])));
  return r;
}

TEST_F(Search, KeyGroupsPositionsByFirstAppearance) {
  Pocket* groups = nullptr;
  {
    LocalRoot keys(array_of(int8, {7}, {3, 1, 3, 2, 1, 3, 7}), true);
    LocalRoot u(search_key_groups(keys.p(), &groups), true);
    LocalRoot gr(groups, true);
    EXPECT_EQ(integers_of(u.p()), (std::vector<int64_t>{3, 1, 2, 7}));
    EXPECT_EQ(groups_of(gr.p()), (std::vector<std::vector<int64_t>>{{1, 3, 6}, {2, 5}, {4}, {7}}));
  }
  {   // rows of a character matrix; every key distinct gives the keys back
    LocalRoot keys(array_of(wchar8, {4, 2}, {97, 98, 99, 100, 97, 98, 97, 97}), true);
    LocalRoot u(search_key_groups(keys.p(), &groups), true);
    LocalRoot gr(groups, true);
    EXPECT_EQ(rank_of(u.p()), 2u);
    EXPECT_EQ(shape_of(u.p())[0], 3u);
    EXPECT_EQ(groups_of(gr.p()), (std::vector<std::vector<int64_t>>{{1, 3}, {2}, {4}}));
    LocalRoot distinct(array_of(int16, {3}, {300, 1, 2}), true);
    LocalRoot same(search_key_groups(distinct.p(), &groups), true);
    LocalRoot gs(groups, true);
    EXPECT_EQ(same.p(), distinct.p());
  }
  {   // no keys: no groups, an empty vector of empty numeric vectors
    LocalRoot keys(array_of(int8, {0}, {}), true);
    LocalRoot u(search_key_groups(keys.p(), &groups), true);
    LocalRoot gr(groups, true);
    EXPECT_EQ(count_of(u.p()), 0u);
    EXPECT_EQ(eltype_of(gr.p()), nested);
    EXPECT_EQ(count_of(gr.p()), 0u);
    Pocket* proto = pk(slots_of(gr.p())[0]);
    EXPECT_TRUE(rank_of(proto) == 1 && count_of(proto) == 0 && !(eltype_desc[eltype_of(proto)].flags & EF_CHAR));
  }
}

// A million small integers in a thousand groups. Under the stress mode a
// compaction comes before each group's allocation: the groups made so far
// must keep their type while they wait for their positions.
TEST_F(Search, KeyGroupsAMillionKeys) {
  std::vector<double> v(1000000);
  for (size_t i = 0; i < v.size(); i++) v[i] = double((i * 7919) % 1000);
  LocalRoot keys(array_of(int16, {uint32_t(v.size())}, v), true);
  Pocket* groups = nullptr;
  LocalRoot u(search_key_groups(keys.p(), &groups), true);
  LocalRoot gr(groups, true);
  ASSERT_EQ(count_of(gr.p()), 1000u);
  for (uint32_t g = 0; g < 1000; g++) {
    Pocket* grp = pk(slots_of(gr.p())[g]);
    ASSERT_EQ(count_of(grp), 1000u);
    const int32_t* d = static_cast<const int32_t*>(data_of(grp));
    int16_t key = static_cast<const int16_t*>(data_of(u.p()))[g];
    for (uint32_t k = 0; k < 1000; k++) ASSERT_EQ(v[d[k] - 1], key);
    ASSERT_TRUE(std::is_sorted(d, d + 1000));
  }
}

TEST_F(Search, KeyChecksItsArguments) {
  LocalRoot v3(array_of(int8, {3}, {1, 2, 3}), true), v2(array_of(int8, {2}, {1, 2}), true);
  LocalRoot s(make_int_scalar(5), true);
  auto raised = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const AplError& e) {
      return e.en;
    }
    return 0;
  };
  EXPECT_EQ(raised([&] { search_key_check(v3.p(), v2.p()); }), LENGTH_ERROR);
  EXPECT_EQ(raised([&] { search_key_check(s.p(), v3.p()); }), RANK_ERROR);
  EXPECT_EQ(raised([&] { search_key_check(nullptr, s.p()); }), RANK_ERROR);
  EXPECT_EQ(raised([&] { search_key_check(v3.p(), v3.p()); }), 0);
}

// ================================================================ deep nesting

// ⊂⊂⊂ … 1 2 a hundred thousand deep, built twice: match compares them, and
// hashes them as items, without native recursion.
TEST_F(Search, MatchAHundredThousandDeep) {
  StressPause pause;
  constexpr uint32_t DEPTH = 100000;
  auto deep = [](double last) {
    LocalRoot w(array_of(float64, {2}, {1.5, last}), true);
    for (uint32_t i = 0; i < DEPTH; i++) w.set(struct_enclose(w.p(), nullptr));
    return w.give();
  };
  LocalRoot a(deep(2), true), b(deep(2), true), c(deep(3), true);
  EXPECT_TRUE(search_match(a.p(), b.p()));
  EXPECT_FALSE(search_match(a.p(), c.p()));
  LocalRoot hay(new_vector(nested, 12), true);
  for (uint32_t i = 0; i < 12; i++) {
    slots_of(hay.p())[i] = addr_of(i == 11 ? b.p() : c.p());
    take_ref(i == 11 ? b.p() : c.p());
  }
  LocalRoot needles(new_vector(nested, 12), true);
  for (uint32_t i = 0; i < 12; i++) {
    slots_of(needles.p())[i] = addr_of(a.p());
    take_ref(a.p());
  }
  LocalRoot z(search_index_of(hay.p(), needles.p()), true);
  EXPECT_EQ(integers_of(z.p()), std::vector<int64_t>(12, 12));
}

}  // namespace
