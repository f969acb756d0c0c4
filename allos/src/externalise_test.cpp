// The externalised form: round trips of every element type and shape,
// nesting, sharing and depth, the byte layout, the other byte order, and
// refusal of every damaged form without allocating from it.
#include "externalise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "aplfun.h"
#include "parse.h"
#include "pockutil.h"
#include "quadws.h"
#include "scan.h"
#include "search.h"
#include "wscheck.h"
#include "unit_support.h"

namespace {

struct Externalise : testing::Test {
  void SetUp() override { clear_workspace(); }
};

using Bytes = std::vector<uint8_t>;

Bytes form_of(Pocket* a) {
  Bytes b(ext_size(a));
  ext_write(a, b.data());
  return b;
}

int raised_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const AplError& e) {
    return e.en;
  }
  return 0;
}

// Reads b back and returns the reading's own form; the result must match
// the original `a` and keep its element type and shape.
Bytes round_trip(Pocket* a, const Bytes& b) {
  LocalRoot z(ext_read(b.data(), b.size()), true);
  EXPECT_TRUE(search_match(a, z.p()));
  EXPECT_EQ(a->type, z.p()->type);
  EXPECT_EQ(0, std::memcmp(shape_of(a), shape_of(z.p()), 4 * rank_of(a)));
  return form_of(z.p());
}

const ElType simple_types[] = {char8, boolean, int8,  int16, int32,   float64,
                               wchar8, wchar16, wchar32, cmpx, decf_dpd, int64};

// An array of valid random elements (booleans need at least two elements
// to be held as boolean).
Pocket* random_array(ElType t, const std::vector<uint32_t>& shape, std::mt19937_64& g) {
  uint32_t n = 1;
  for (uint32_t s : shape) n *= s;
  LocalRoot z(new_array(t, static_cast<uint32_t>(shape.size()), n), true);
  for (size_t i = 0; i < shape.size(); i++) shape_of(z.p())[i] = shape[i];
  uint8_t* d = static_cast<uint8_t*>(data_of(z.p()));
  for (uint32_t i = 0; i < n; i++) {
    uint64_t r = g();
    switch (t) {
      case boolean: bit_set(d, i, r & 1); break;
      case float64: { double x = std::ldexp(double(int64_t(r)), -40); std::memcpy(d + 8 * i, &x, 8); break; }
      case cmpx: {
        double x[2] = {double(int32_t(r)) / 7, double(int32_t(r >> 32)) / 3};
        std::memcpy(d + 16 * i, x, 16);
        break;
      }
      case decf_dpd: std::memcpy(d + 16 * i, &r, 8); std::memset(d + 16 * i + 8, 0, 8); d[16 * i + 15] = 0x22; break;
      case wchar32: { uint32_t c = uint32_t(r % 0x110000); std::memcpy(d + 4 * i, &c, 4); break; }
      default: std::memcpy(d + size_t(eltype_desc[t].bytes) * i, &r, eltype_desc[t].bytes); break;
    }
  }
  return z.give();
}

TEST_F(Externalise, EveryTypeAndShapeRoundTrips) {
  std::mt19937_64 g(7);
  const std::vector<std::vector<uint32_t>> shapes = {
      {}, {0}, {2}, {7}, {33}, {3, 5}, {0, 5}, {5, 0}, {2, 3, 4}, std::vector<uint32_t>(15, 1),
      {100000, 100000, 0}};
  for (ElType t : simple_types)
    for (const auto& shape : shapes) {
      uint64_t n = 1;
      for (uint32_t k : shape) n *= k;
      if (t == boolean && n <= 1) continue;   // held as int8
      LocalRoot a(random_array(t, shape, g), true);
      Bytes b = form_of(a.p());
      SCOPED_TRACE(testing::Message() << eltype_names[t] << " rank " << shape.size());
      EXPECT_EQ(b, round_trip(a.p(), b));
    }
}

TEST_F(Externalise, ByteLayout) {
  // 'ab' as wchar8: length 5 (three header words, the shape, one data
  // word), the type word, the shape, the data padded with zeros.
  LocalRoot a(new_vector(wchar8, 2), true);
  std::memcpy(data_of(a.p()), "ab\xEE\xEE", 4);   // padding that must not be written
  Bytes b = form_of(a.p());
  Bytes want = {5, 0, 0, 0, 0x1F, 7, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0};
  EXPECT_EQ(want, b);
  // ⊂'ab': the scalar's slot holds index 1, the item's image follows.
  LocalRoot e(new_scalar(nested), true);
  slots_of(e.p())[0] = addr_of(a.p());
  take_ref(a.p());
  Bytes n = form_of(e.p());
  Bytes head = {4, 0, 0, 0, 7, 6, 0, 0, 1, 0, 0, 0};
  ASSERT_EQ(head.size() + want.size(), n.size());
  EXPECT_TRUE(std::equal(head.begin(), head.end(), n.begin()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), n.begin() + 12));
}

// A nested array of mixed items: scalars, an empty nested vector whose
// prototype is itself nested, vectors of several types, one item shared.
Pocket* mixed(std::mt19937_64& g) {
  LocalRoot shared(random_array(float64, {4}, g), true);
  LocalRoot z(new_vector(nested, 6), true);
  auto put = [&](uint32_t i, Pocket* item) { slots_of(z.p())[i] = addr_of(item); };
  put(0, random_array(int32, {}, g));
  put(1, random_array(wchar16, {3}, g));
  LocalRoot proto(new_vector(nested, 2), true);   // the prototype: (0 0)('')
  slots_of(proto.p())[0] = addr_of(new_vector(int8, 2));
  slots_of(proto.p())[1] = addr_of(new_vector(wchar8, 0));
  Pocket* empty = new_vector(nested, 0);
  slots_of(empty)[0] = addr_of(proto.give());
  put(2, empty);
  put(3, shared.p());
  take_ref(shared.p());
  put(4, random_array(decf_dpd, {2, 2}, g));
  put(5, shared.p());
  take_ref(shared.p());
  return z.give();
}

TEST_F(Externalise, NestedArraysKeepPrototypesAndSharing) {
  std::mt19937_64 g(11);
  LocalRoot a(mixed(g), true);
  Bytes b = form_of(a.p());
  EXPECT_EQ(b, round_trip(a.p(), b));
  LocalRoot z(ext_read(b.data(), b.size()), true);
  // The shared item is written once and shared again.
  EXPECT_EQ(slots_of(z.p())[3], slots_of(z.p())[5]);
  EXPECT_EQ(2u, pk(slots_of(z.p())[3])->refc);
}

TEST_F(Externalise, ManyCopiesOfOneItemStaySmall) {
  LocalRoot item(new_vector(int32, 1000), true);
  std::memset(data_of(item.p()), 1, 4000);
  LocalRoot a(new_vector(nested, 10000), true);
  for (uint32_t i = 0; i < 10000; i++) {
    slots_of(a.p())[i] = addr_of(item.p());
    take_ref(item.p());
  }
  Bytes b = form_of(a.p());
  EXPECT_LT(b.size(), 50000u + 4100u);
  EXPECT_EQ(b, round_trip(a.p(), b));
}

TEST_F(Externalise, DeepNestingNeedsNoNativeRecursion) {
  StressPause pause;
  LocalRoot a(make_int_scalar(5), true);
  for (int i = 0; i < 100000; i++) {
    Pocket* e = new_scalar(nested);
    slots_of(e)[0] = addr_of(a.p());
    take_ref(a.p());
    a.set(e);
  }
  Bytes b = form_of(a.p());
  LocalRoot z(ext_read(b.data(), b.size()), true);
  EXPECT_EQ(b, form_of(z.p()));
}

TEST_F(Externalise, BooleanScalarComesBackAsInt8) {
  LocalRoot a(new_scalar(boolean), true);
  bit_set(data_of(a.p()), 0, 1);
  Bytes b = form_of(a.p());
  LocalRoot z(ext_read(b.data(), b.size()), true);
  EXPECT_EQ(int8, eltype_of(z.p()));
  EXPECT_EQ(1, *static_cast<int8_t*>(data_of(z.p())));
}

TEST_F(Externalise, EmptyBooleanWritesNothingPastItsPocket) {
  // An empty boolean vector reads back as an empty int8 vector, whose pocket
  // has no data word: the free space that follows it must keep its length,
  // alone or as an item of ⊂0⍴0.
  const uint32_t v[] = {4, array_type_word[boolean][1], 0};
  const uint32_t e[] = {5, array_type_word[nested][1], 0, 1, 4, array_type_word[boolean][1], 0};
  for (auto [w, n] : {std::pair{v, sizeof v}, std::pair{e, sizeof e}}) {
    Bytes b(n);
    std::memcpy(b.data(), w, n);
    LocalRoot z(ext_read(b.data(), b.size()), true);
    Pocket* item = eltype_of(z.p()) == nested ? pk(slots_of(z.p())[0]) : z.p();
    EXPECT_EQ(int8, eltype_of(item));
    EXPECT_EQ(0u, count_of(item));
    ws_verify(0);
  }
}

TEST_F(Externalise, OtherByteOrder) {
  // int16 vector 1 ¯2 258, then a float64 scalar 1.5, as a big-endian
  // machine writes them.
  Bytes v = {0, 0, 0, 6, 0, 0, 3, 0x1F, 0, 0, 0, 3, 0, 1, 0xFF, 0xFE, 1, 2, 0, 0};
  LocalRoot z(ext_read(v.data(), v.size(), EXT_SWAPPED), true);
  ASSERT_EQ(int16, eltype_of(z.p()));
  ASSERT_EQ(3u, count_of(z.p()));
  const int16_t* d = static_cast<const int16_t*>(data_of(z.p()));
  EXPECT_EQ(1, d[0]);
  EXPECT_EQ(-2, d[1]);
  EXPECT_EQ(258, d[2]);
  Bytes f = {0, 0, 0, 5, 0, 0, 5, 0x0F, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0};
  LocalRoot y(ext_read(f.data(), f.size(), EXT_SWAPPED), true);
  EXPECT_EQ(1.5, *static_cast<double*>(data_of(y.p())));
  // Swapped, a native form is refused.
  EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read(f.data(), f.size())); }));
}

TEST_F(Externalise, EveryTruncationIsRefused) {
  std::mt19937_64 g(3);
  LocalRoot a(mixed(g), true);
  Bytes b = form_of(a.p());
  for (size_t n = 0; n < b.size(); n++)
    EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read(b.data(), n)); })) << n;
  Bytes longer = b;
  longer.push_back(0);
  EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read(longer.data(), longer.size())); }));
}

TEST_F(Externalise, DamagedFormsAreRefused) {
  // Each case patches one word of a valid form of (2 2⍴⍳4)(⊂'ab'): image 0
  // is the outer vector (slots at words 3 and 4), image 1 the enclosure (its
  // slot at word 7), image 2 'ab', image 3 the matrix.
  LocalRoot m(new_matrix(int8, 2, 2), true);
  std::memcpy(data_of(m.p()), "\1\2\3\4", 4);
  LocalRoot s(new_vector(wchar8, 2), true);
  std::memcpy(data_of(s.p()), "ab", 2);
  LocalRoot e(new_scalar(nested), true);
  slots_of(e.p())[0] = addr_of(s.p());
  take_ref(s.p());
  LocalRoot a(new_vector(nested, 2), true);
  slots_of(a.p())[0] = addr_of(m.p());
  slots_of(a.p())[1] = addr_of(e.p());
  take_ref(m.p());
  take_ref(e.p());
  Bytes b = form_of(a.p());
  auto word = [&](const Bytes& x, size_t i) { uint32_t w; std::memcpy(&w, &x[4 * i], 4); return w; };
  ASSERT_EQ(3u, word(b, 3));
  ASSERT_EQ(1u, word(b, 4));
  ASSERT_EQ(2u, word(b, 7));
  struct Case { const char* what; size_t word; uint32_t value; };
  const Case cases[] = {
      {"length under 3", 0, 2},
      {"length too large", 0, 7},
      {"length too small", 0, 4},
      {"rats", 1, array_type_word[rats][1]},
      {"element type 14", 1, 0xE17},
      {"kind of a nested type", 1, 0x61F},
      {"flag bits", 1, array_type_word[nested][1] | TW_NARROWED},
      {"shape larger than the data", 2, 3},
      {"item index of the root", 3, 0},
      {"item index past the end", 4, 9},
      {"item index backwards", 7, 0},
      {"item index of the image itself", 7, 1},
      {"image that nothing holds", 3, 1},
  };
  for (const Case& c : cases) {
    Bytes x = b;
    std::memcpy(&x[4 * c.word], &c.value, 4);
    EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read(x.data(), x.size())); })) << c.what;
  }
}

TEST_F(Externalise, ValuesTheWorkspaceNeverHolds) {
  struct Case { ElType t; Bytes element; };
  const double inf = HUGE_VAL, nan = std::nan("");
  Bytes binf(8), bnan(8);
  std::memcpy(binf.data(), &inf, 8);
  std::memcpy(bnan.data(), &nan, 8);
  Bytes dinf(16, 0), dnan(16, 0), cnan(16, 0);
  dinf[15] = 0x78;
  dnan[15] = 0x7C;
  std::memcpy(cnan.data() + 8, &nan, 8);
  const Case cases[] = {
      {float64, binf}, {float64, bnan}, {cmpx, cnan}, {decf_dpd, dinf}, {decf_dpd, dnan},
      {wchar32, {0x00, 0x00, 0x11, 0x00}},
  };
  for (const Case& c : cases) {
    LocalRoot a(new_scalar(c.t), true);
    std::memcpy(data_of(a.p()), c.element.data(), c.element.size());
    Bytes b = form_of(a.p());
    EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read(b.data(), b.size())); })) << eltype_names[c.t];
  }
}

// Read from an int8 vector in the workspace, which may move while the array
// is built; a refused value late in a long vector leaves nothing behind.
TEST_F(Externalise, ReadsAVectorWhereItLies) {
  std::mt19937_64 g(5);
  LocalRoot a(mixed(g), true);
  Bytes b = form_of(a.p());
  LocalRoot v(new_vector(int8, uint32_t(b.size() + 3)), true);
  std::memcpy(static_cast<uint8_t*>(data_of(v.p())) + 3, b.data(), b.size());
  LocalRoot z(ext_read_pocket(v.p(), 3), true);
  EXPECT_EQ(b, form_of(z.p()));

  constexpr uint32_t N = 100000;   // several of the pieces checked as they are copied
  LocalRoot f(new_vector(float64, N), true);
  double* d = static_cast<double*>(data_of(f.p()));
  for (uint32_t i = 0; i < N; i++) d[i] = i * 0.25;
  Bytes fb = form_of(f.p());
  LocalRoot fv(new_vector(int8, uint32_t(fb.size())), true);
  std::memcpy(data_of(fv.p()), fb.data(), fb.size());
  LocalRoot back(ext_read_pocket(fv.p(), 0), true);
  EXPECT_TRUE(search_match(f.p(), back.p()));
  const double nan = std::nan("");
  std::memcpy(static_cast<uint8_t*>(data_of(fv.p())) + fb.size() - 8, &nan, 8);
  double before = workspace_available();
  EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read_pocket(fv.p(), 0)); }));
  EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read_pocket(fv.p(), fb.size() + 1)); }));
  EXPECT_EQ(before, workspace_available());
  ws_verify(0);
}

TEST_F(Externalise, ItemsThatAreNotArraysAreRefused) {
  LocalRoot a(new_vector(nested, 1), true);
  EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { ext_size(a.p()); }));   // an empty slot
  slots_of(a.p())[0] = addr_of(new_vector(rats, 0));
  EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { ext_size(a.p()); }));
}

}  // namespace

namespace {

// The value of one line of APL (a new reference).
Pocket* evaluate(const std::u32string& line) {
  LocalRoot names(namelist_new(), true), tokens(nullptr, true);
  tokenise_line(line.data(), line.size(), names, tokens);
  return exec_evaluate(tokens.p(), names.p());
}

}  // namespace

TEST_F(Externalise, FunctionObjectsGoInAsRecordsAndDamagedRecordsAreRefused) {
  // A function's object (⎕OR) is written as its record and read back as an
  // object that holds the function; a record changed anywhere is refused
  // with DOMAIN ERROR or read as some object or array, never worse.
  StressPause pause;
  quadws_register();
  release(evaluate(U"⎕FX 'r←f x;i' 'r←0' ':For i :In ⍳x' 'r←r+i' ':EndFor'"));
  LocalRoot v(evaluate(U"(⎕OR 'f') 1 'ab'"), true);
  LocalRoot prepared(ext_prepare(v.p()), true);
  Bytes b = form_of(prepared.p());
  {
    LocalRoot z(ext_read(b.data(), b.size()), true);
    ASSERT_EQ(3u, count_of(z.p()));
    Pocket* o = pk(slots_of(z.p())[0]);
    ASSERT_FALSE(is_array(o));
    EXPECT_TRUE(wrapped_function(o) != nullptr);
  }
  // An object whose maker is not there is no array: without the hooks the
  // record is refused.
  auto made = ext_object_made;
  ext_object_made = nullptr;
  EXPECT_EQ(DOMAIN_ERROR, raised_by([&] { release(ext_read(b.data(), b.size())); }));
  ext_object_made = made;
  std::mt19937 rng(2024);
  int refused = 0, read = 0;
  for (int i = 0; i < 500; i++) {
    Bytes x = b;
    for (int k = 0, m = 1 + int(rng() % 3); k < m; k++) x[rng() % x.size()] ^= uint8_t(1u << (rng() % 8));
    int en = raised_by([&] { release(ext_read(x.data(), x.size())); });
    if (en == DOMAIN_ERROR) refused++;
    else if (en == 0) read++;
    else ADD_FAILURE() << "error " << en << " reading a changed record, try " << i;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(read, 0);
}
