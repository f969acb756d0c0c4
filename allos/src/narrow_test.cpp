// Cursors, the conversion matrix, tolerance, narrowing in place and the
// 64-bit import. Every test starts from a clear workspace and leaves no
// counted pocket behind, so the driver's integrity check after it holds.
#include "narrow.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "unit_support.h"
#include "wscheck.h"

namespace {

// Each test starts from clear_workspace, so pockets and cached scalars left by an earlier test
// cannot shift the reference counts or compaction results checked here.
struct Narrow : testing::Test {
  void SetUp() override { clear_workspace(); }
};

// The error number a call raises (0 when none), with its message id.
struct Raised {
  int en = 0;
  int msgid = 0;
};
// Reports the error number and message id of an AplError thrown by f; other exceptions propagate.
// A normal return gives {0, 0}, so the case tables can use 0 for "no error".
Raised raised_by(const std::function<void()>& f) {
  try {
    f();
  } catch (const AplError& e) {
    return {e.en, e.msgid};
  }
  return {};
}

using Dpd = std::array<unsigned char, 16>;

// The decf_dpd form of a double, through the cursor's own conversion.
Dpd dpd_of(double x) {
  // The scalar belongs to the root (second argument true) and goes away on return, so the cursor's
  // own decf_dpd conversion becomes the reference that other checks compare bytes against.
  LocalRoot r(make_float_scalar(x), true);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, decf_dpd);
  cursor_next(&c);
  Dpd d;
  // Copied out because the cursor is local; for a decf_dpd target c.value holds the element's 16
  // bytes themselves, not a pointer.
  std::memcpy(d.data(), c.value, 16);
  return d;
}

// An array of type t holding the given values (complex parts imaginary 0),
// as a vector, or a scalar when scalar is set. Count 1: the caller owns it.
Pocket* array_of(ElType t, const std::vector<double>& v, bool scalar = false) {
  // The encodings are gathered in a vector first because p is held only by a raw pointer until the
  // caller roots it.
  std::vector<Dpd> dec;
  if (t == decf_dpd)
    for (double x : v) dec.push_back(dpd_of(x));  // allocates: before the array exists
  // For a scalar, n is still v.size(), so a caller passing scalar must give exactly one value.
  uint32_t n = static_cast<uint32_t>(v.size());
  Pocket* p = scalar ? new_scalar(t) : new_vector(t, n);
  char* d = static_cast<char*>(data_of(p));
  for (uint32_t i = 0; i < n; i++) {
    double x = v[i];
    switch (t) {
      // bit_set packs element i into the bit array; any nonzero double becomes 1.
      case boolean: bit_set(d, i, x != 0); break;
      // One-byte types go through int32 and keep only the low byte; char8 stores the given number
      // as its index, for example 4.
      case char8: case int8: case wchar8: d[i] = static_cast<char>(static_cast<int32_t>(x)); break;
      case int16: case wchar16: {
        // Going through int32 then uint16 turns -5 into 0xFFFB while 0xFFFF stays as it is. memcpy
        // writes the bytes without assuming the char buffer's alignment.
        uint16_t h = static_cast<uint16_t>(static_cast<int32_t>(x));
        std::memcpy(d + 2 * i, &h, 2);
        break;
      }
      case int32: case wchar32: {
        // Going through int64 lets both negative values and large code points reach the unsigned
        // cast without overflow; for example -32769 becomes 0xFFFF7FFF.
        uint32_t w = static_cast<uint32_t>(static_cast<int64_t>(x));
        std::memcpy(d + 4 * i, &w, 4);
        break;
      }
      // The double's bytes are copied unchanged, so -0.0, NaN and infinities reach the array.
      case float64: std::memcpy(d + 8 * i, &x, 8); break;
      case int64: {
        int64_t q = static_cast<int64_t>(x);
        std::memcpy(d + 8 * i, &q, 8);
        break;
      }
      case cmpx: {
        // Real part then imaginary part, the same order the Cursor uses for a cmpx value.
        double c[2] = {x, 0};
        std::memcpy(d + 16 * i, c, 16);
        break;
      }
      case decf_dpd: std::memcpy(d + 16 * i, dec[i].data(), 16); break;
      // nested, rats and any other type land here; ADD_FAILURE records the failure but lets the
      // test go on.
      default: ADD_FAILURE() << "array_of: no values for type " << int(t);
    }
  }
  return p;
}

// Unlike array_of, this can set nonzero imaginary parts. The caller owns the vector at count 1.
Pocket* cmpx_of(const std::vector<std::pair<double, double>>& v) {
  Pocket* p = new_vector(cmpx, static_cast<uint32_t>(v.size()));
  double* d = static_cast<double*>(data_of(p));
  for (size_t i = 0; i < v.size(); i++) {
    d[2 * i] = v[i].first;
    d[2 * i + 1] = v[i].second;
  }
  return p;
}

// Every element read back as float64 (numbers), int64, char8 or wchar32.
std::vector<double> read_back(Pocket* p) {
  // This root is made without the ownership flag used elsewhere, because p stays the caller's;
  // callers pass pockets their own roots release.
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  ElType s = eltype_of(p);
  // int64 and char8 are read in their own type because the matrix below gives NONCE ERROR for
  // int64 to float64 and for char8 to wchar32. Other character types are read as wchar32 code
  // points and everything else as float64.
  ElType t = s == int64 || s == char8 ? s : eltype_desc[s].flags & EF_CHAR ? wchar32 : float64;
  cursor_set_target(&c, t);
  std::vector<double> out;
  // cursor_set_target has just rewound, so index starts at 0; an empty array gives an empty
  // vector.
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    out.push_back(t == float64 ? c.as_double() : t == int64 ? double(c.as_int64()) : c.as_char());
  }
  return out;
}

// Equal element by element, a NaN matching a NaN.
bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  // A plain == would count a NaN read back after narrowing as a change. -0.0 == 0 holds, so -0
  // narrowed to 0 still matches.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

// A floating pocket handed out by a cursor is taken and given back, so that
// nothing is left behind with count 0.
void drop_floating(Addr a) {
  // Must run before the next allocation, following the cursor's rule that a fresh nested scalar be
  // taken first. Taking the reference and releasing it sends the pocket through the normal release
  // path instead of leaving it at count 0.
  Pocket* p = pk(a);
  take_ref(p);
  release(p);
}

// eltype_names is indexed by the enum value; it is used only in failure messages.
const char* type_name(ElType t) { return eltype_names[t]; }

}  // namespace

// ---------------------------------------------------------------- tolerance

TEST_F(Narrow, FloatingValuesConvertTolerantly) {
  // ok is 0, so want_error is compared directly with the en from raised_by.
  const int ok = 0;
  // Each case converts one float64 scalar. The table marks where tolerance stops: 2.99999999999999
  // becomes 3 and 1e-15 becomes 0, but 2e-14 and 3.5 fail. The range test applies after rounding:
  // -32768.00000000001 is an int16, but 128.0 is not an int8. Boolean accepts only values near 0
  // or 1.
  struct Case {
    double x;
    ElType target;
    int want_error;
    int32_t want;
  } cases[] = {
      {3.0, int32, ok, 3},
      {3.00000000000001, int32, ok, 3},
      {2.99999999999999, int32, ok, 3},
      {-2.99999999999999, int32, ok, -3},
      {1e-15, int32, ok, 0},
      {-0.0, int32, ok, 0},
      {2147483647.0, int32, ok, 2147483647},
      {-2147483648.0, int32, ok, INT32_MIN},
      {3.5, int32, DOMAIN_ERROR, 0},
      {1e10, int32, DOMAIN_ERROR, 0},
      {2e-14, int32, DOMAIN_ERROR, 0},
      {NAN, int32, DOMAIN_ERROR, 0},
      {INFINITY, int32, DOMAIN_ERROR, 0},
      {-128.0, int8, ok, -128},
      {128.0, int8, DOMAIN_ERROR, 0},           // integral, but not an int8
      {-32768.00000000001, int16, ok, -32768},
      {32768.0, int16, DOMAIN_ERROR, 0},
      {1.000000000000005, boolean, ok, 1},
      {0.999999999999995, boolean, ok, 1},
      {-1e-14, boolean, ok, 0},
      {0.5, boolean, DOMAIN_ERROR, 0},
      {2.0, boolean, DOMAIN_ERROR, 0},
      {-1.0, boolean, DOMAIN_ERROR, 0},
  };
  for (const Case& k : cases) {
    // A new scalar each round, released by r at the end of the iteration, so nothing stays
    // counted.
    LocalRoot r(make_float_scalar(k.x), true);
    Cursor c;
    // 77 becomes the cursor's flag and must come back as the message id of every failure.
    cursor_open(&c, &r, 77);
    cursor_set_target(&c, k.target);
    Raised e = raised_by([&] { cursor_next(&c); });
    EXPECT_EQ(e.en, k.want_error) << k.x << " as " << type_name(k.target);
    if (e.en) {
      EXPECT_EQ(e.msgid, 77) << k.x;
    } else {
      // Boolean, int8 and int16 targets are all delivered as int32, so as_int reads every integer
      // target here.
      EXPECT_EQ(c.as_int(), k.want) << k.x << " as " << type_name(k.target);
    }
  }
}

TEST_F(Narrow, ComplexNeedsANegligibleImaginaryPart) {
  // A complex source converts to a non-complex type only when its imaginary part is negligible
  // next to its real part. 1e-9 against 1e6 passes but 0.001 against 3 fails. With a real part of
  // 0, 1e-15 passes and 1e-13 fails.
  struct Case {
    double re, im;
    ElType target;
    bool ok;
    double want;
  } cases[] = {
      {3, 1e-20, float64, true, 3},
      {3, 0.001, float64, false, 0},
      {3, 1e-20, int32, true, 3},
      {1e6, 1e-9, float64, true, 1e6},   // within 1e-14 of the real part
      {0, 1e-15, boolean, true, 0},
      {0, 1e-13, boolean, false, 0},
      {2.5, -1e-15, decf_dpd, true, 2.5},
  };
  for (const Case& k : cases) {
    LocalRoot r(cmpx_of({{k.re, k.im}}), true);
    Cursor c;
    cursor_open(&c, &r, 5);
    cursor_set_target(&c, k.target);
    Raised e = raised_by([&] { cursor_next(&c); });
    EXPECT_EQ(e.en, k.ok ? 0 : DOMAIN_ERROR) << k.re << "J" << k.im << " as " << type_name(k.target);
    if (!k.ok) {
      EXPECT_EQ(e.msgid, 5);
      continue;
    }
    // Compared byte for byte with the encoding of the real part alone, so the -1e-15 imaginary
    // part must vanish completely.
    if (k.target == decf_dpd) {
      Dpd want = dpd_of(k.want);
      EXPECT_EQ(0, std::memcmp(c.value, want.data(), 16));
    } else {
      // Both arms are compared as double; as_int is promoted.
      EXPECT_EQ(k.target == float64 ? c.as_double() : c.as_int(), k.want) << k.re << "J" << k.im;
    }
  }
}

// ---------------------------------------------------------------- decimals

TEST_F(Narrow, DecimalsAreHeldInDenselyPackedForm) {
  // 1 with exponent 0: combination field 01000, exponent continuation
  // 100000100000, coefficient declet 1. The binary-integer form would differ.
  LocalRoot r(array_of(int32, {1, 3}), true);
  // Only element 0, the 1, is read.
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, decf_dpd);
  cursor_next(&c);
  // w[0] is the low 64 bits and w[1] the high, following the little-endian layout the header gives
  // decf_dpd.
  uint64_t w[2];
  std::memcpy(w, c.value, 16);
  EXPECT_EQ(w[1], 0x2208000000000000ull);
  EXPECT_EQ(w[0], 1ull);

  // Each value is encoded through dpd_of and then converted. A decimal 3.5 fails for int32 just as
  // a float64 would; a cmpx target delivers the real part through as_double.
  struct Case {
    double x;
    ElType target;
    int want_error;
    double want;
  } cases[] = {
      {3, int32, 0, 3},  {3.5, int32, DOMAIN_ERROR, 0}, {0.1, float64, 0, 0.1},
      {1, boolean, 0, 1}, {-7.25, cmpx, 0, -7.25},      {1e300, float64, 0, 1e300},
      {0.1, char8, DOMAIN_ERROR, 0},
  };
  for (const Case& k : cases) {
    LocalRoot d(array_of(decf_dpd, {k.x}), true);
    Cursor dc;
    cursor_open(&dc, &d, 9);
    cursor_set_target(&dc, k.target);
    Raised e = raised_by([&] { cursor_next(&dc); });
    EXPECT_EQ(e.en, k.want_error) << k.x << " as " << type_name(k.target);
    if (e.en) continue;
    // Boolean and int32 targets arrive as int32; float64 and cmpx are read as double, for cmpx the
    // real part.
    double got = k.target == boolean || k.target == int32 ? dc.as_int() : dc.as_double();
    EXPECT_EQ(got, k.want) << k.x << " as " << type_name(k.target);
  }
}

// ---------------------------------------------------------------- the matrix

// Rows: source, columns: target, both in code order
//   char8 boolean int8 int16 int32 float64 nested wchar8 wchar16 wchar32 cmpx rats decf_dpd int64
// '.' converts, D is DOMAIN ERROR, N is NONCE ERROR. Sources hold 1 (numbers),
// 'A' (characters) or an int8 scalar 1 (nested).
TEST_F(Narrow, ConversionMatrixErrorClasses) {
  // Rows are indexed by the source's ElType code, so their order must follow the enum. Column t is
  // character 2*t, because single spaces separate the marks.
  const char* want[ELTYPE_COUNT] = {
      //  c b 1 2 4 f n 8 6 3 x r d q
      ". D D D D D . N N N D N D D",  // char8
      "D . . . . . . D D D . N . .",  // boolean
      "D . . . . . . D D D . N . .",  // int8
      "D . . . . . . D D D . N . .",  // int16
      "D . . . . . . D D D . N . .",  // int32
      "D . . . . . . D D D . N . .",  // float64
      "D . . . . . . D D D . N . .",  // nested (its item: int8 1)
      "N D D D D D . . . . D N D D",  // wchar8
      "N D D D D D . . . . D N D D",  // wchar16
      "N D D D D D . . . . D N D D",  // wchar32
      "D . . . . . . D D D . N . .",  // cmpx
      "N N N N N N N N N N N . N N",  // rats
      "D . . . . . . D D D . N . .",  // decf_dpd
      "N N N N N N . N N N N N N .",  // int64
  };
  // One source array per row; the cursor is reopened for every target, so an error leaves nothing
  // behind for the next pair.
  for (int s = 0; s < ELTYPE_COUNT; s++) {
    ElType src = static_cast<ElType>(s);
    LocalRoot r;
    if (src == nested) {
      Pocket* v = new_vector(nested, 1);
      slots_of(v)[0] = addr_of(make_int_scalar(1));
      r.set(v);
    } else if (src == rats) {
      r.set(new_vector(rats, 1));
    } else {
      r.set(array_of(src, {eltype_desc[src].flags & EF_CHAR ? 65.0 : 1.0}));
    }
    // Set after r.set, so r releases whichever array the branch made.
    r.owns = true;
    Cursor c;
    for (int t = 0; t < ELTYPE_COUNT; t++) {
      ElType tgt = static_cast<ElType>(t);
      // The message id 1000 + s*16 + t is different for each pair, since a row has 14 columns. For
      // example int32 (s=4) to char8 (t=0) uses 1064.
      cursor_open(&c, &r, 1000 + s * 16 + t);
      cursor_set_target(&c, tgt);
      Raised e = raised_by([&] { cursor_next(&c); });
      // Any other error shows as '?', which matches no mark and fails.
      char got = e.en == 0 ? '.' : e.en == DOMAIN_ERROR ? 'D' : e.en == NONCE_ERROR ? 'N' : '?';
      EXPECT_EQ(got, want[s][2 * t]) << type_name(src) << " -> " << type_name(tgt);
      if (e.en) {
        EXPECT_EQ(e.msgid, 1000 + s * 16 + t);
      }
      // A non-nested source converted to nested yields a fresh or shared scalar that must be taken
      // and dropped. From a nested source the pointer is borrowed, so it is left alone.
      if (!e.en && tgt == nested && src != nested) drop_floating(c.as_pocket());
      if (!e.en && tgt != nested && src != rats && tgt != rats) {
        // The value survives: 1 or 'A' in the target's form.
        double v = tgt == float64 || tgt == cmpx ? c.as_double()
                   : tgt == int64               ? double(c.as_int64())
                   : tgt == decf_dpd            ? (std::memcmp(c.value, dpd_of(1).data(), 16) ? -1 : 1)
                   : eltype_desc[tgt].flags & EF_CHAR ? double(c.as_char())
                                                      : double(c.as_int());
        // Characters must keep 65 and numbers 1 in every target that accepts them.
        EXPECT_EQ(v, eltype_desc[tgt].flags & EF_CHAR ? 65.0 : 1.0) << type_name(src) << " -> " << type_name(tgt);
      }
    }
  }
}

// Narrowing to wchar8 needs a code point up to 255 and to wchar16 one up to 0xFFFF; widening is
// always accepted. A code point that does not fit raises DOMAIN ERROR.
TEST_F(Narrow, CharacterWidths) {
  struct Case {
    ElType src;
    uint32_t cp;
    ElType target;
    bool ok;
  } cases[] = {
      {wchar32, 255, wchar8, true},      {wchar32, 256, wchar8, false},
      {wchar32, 0x2374, wchar16, true},  {wchar32, 0x1F600, wchar16, false},
      {wchar16, 0xFFFF, wchar8, false},  {wchar16, 0xFFFF, wchar32, true},
      {wchar8, 0xE9, wchar16, true},
  };
  for (const Case& k : cases) {
    LocalRoot r(array_of(k.src, {double(k.cp)}), true);
    Cursor c;
    cursor_open(&c, &r, 3);
    cursor_set_target(&c, k.target);
    Raised e = raised_by([&] { cursor_next(&c); });
    EXPECT_EQ(e.en, k.ok ? 0 : DOMAIN_ERROR) << type_name(k.src) << " " << k.cp << " as " << type_name(k.target);
    if (k.ok) {
      EXPECT_EQ(c.as_char(), k.cp);
    }
  }
}

// ---------------------------------------------------------------- cursors

TEST_F(Narrow, BooleanCursorReadsTheMostSignificantBitFirst) {
  // 11 bits: all of the first byte and three bits of the second.
  LocalRoot r(new_vector(boolean, 11), true);
  uint8_t* d = static_cast<uint8_t*>(data_of(r.p()));
  d[0] = 0xA5;  // 1 0 1 0 0 1 0 1
  d[1] = 0x40;  // element 9 is bit 0x40 of the second byte
  const int want[11] = {1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 0};
  Cursor c;
  cursor_open(&c, &r);
  EXPECT_EQ(c.mask, 128);
  for (ElType t : {boolean, int16, float64}) {
    cursor_set_target(&c, t);  // rewinds
    for (int i = 0; i < 11; i++) {
      cursor_next(&c);
      // Boolean and int16 targets are read as int32.
      double v = t == float64 ? c.as_double() : c.as_int();
      EXPECT_EQ(v, want[i]) << "element " << i << " as " << type_name(t);
    }
  }
  // index counts from the last rewind, so it is 11 after the third pass, not 33.
  EXPECT_EQ(c.index, 11u);
}

TEST_F(Narrow, CursorKeepsReadingAfterThePocketMoves) {
  // A garbage pocket below the array makes the compaction slide it down.
  LocalRoot junk(new_vector(int32, 5000), true);
  LocalRoot r(array_of(float64, {10, 20, 30, 40}), true);
  junk.set(nullptr);
  Cursor c;
  cursor_open(&c, &r);
  cursor_next(&c);
  cursor_next(&c);
  Addr before = r.a;
  compact(0);
  // The array really moved; otherwise the next checks would prove nothing.
  EXPECT_NE(r.a, before);
  // start follows the move because cursor_open registered the cursor in the root.
  EXPECT_EQ(c.start, static_cast<char*>(data_of(r.p())));
  // pos was moved too, so reading picks up at the third element, 30.
  cursor_next(&c);
  EXPECT_EQ(c.as_double(), 30);
  cursor_next(&c);
  EXPECT_EQ(c.as_double(), 40);
}

TEST_F(Narrow, CursorOnATemporarySlot) {
  LocalRoot junk(new_vector(int32, 5000), true);
  // Stored straight into the slot at count 1; the slot, not a LocalRoot, holds it.
  temp_slots[2].p = addr_of(array_of(int16, {-5, 6, 7}));
  junk.set(nullptr);
  Cursor c;
  cursor_open_temp(&c, 2, 0);
  // Registered like a root's cursor field, so the compactor can find and move its pointers.
  EXPECT_EQ(temp_slots[2].cursor, &c);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  compact(0);
  // After -5 the compaction moves the array, and the next read must still find 6.
  cursor_next(&c);
  EXPECT_EQ(c.as_double(), 6);
  temp_release(2);
  // temp_release detaches the cursor along with the pocket.
  EXPECT_EQ(temp_slots[2].cursor, nullptr);
}

TEST_F(Narrow, OnlyArraysOpen) {
  // No ownership flag: the root pocket is not this test's to release.
  LocalRoot r(root_pocket(RS_CONSTANTS));  // a pointer list, not an array
  Cursor c;
  Raised e = raised_by([&] { cursor_open(&c, &r, 42); });
  EXPECT_EQ(e.en, DOMAIN_ERROR);
  EXPECT_EQ(e.msgid, 42);
  // A failed open leaves the root without a cursor.
  EXPECT_EQ(r.cursor, nullptr);
}

TEST_F(Narrow, EmptySourcesYieldThePrototype) {
  LocalRoot num(new_vector(float64, 0), true);
  LocalRoot chr(new_vector(wchar16, 0), true);
  LocalRoot nst(new_vector(nested, 0), true);
  slots_of(nst.p())[0] = addr_of(array_of(int8, {1, 2}));  // the prototype: its reference

  Cursor c;
  cursor_open(&c, &num);
  EXPECT_EQ(c.count, 0u);
  // cursor_open already fills in the prototype, with the target still the source type.
  EXPECT_EQ(c.as_double(), 0);
  cursor_set_target(&c, wchar8);
  // A character target on a numeric empty array gets the blank, 0x20.
  EXPECT_EQ(c.as_char(), 0x20u);
  cursor_set_target(&c, char8);
  EXPECT_EQ(c.as_char(), 4u);  // blank's place in the classic character set
  cursor_set_target(&c, decf_dpd);
  EXPECT_EQ(0, std::memcmp(c.value, dpd_of(0).data(), 16));
  cursor_set_target(&c, nested);
  // A permanent pocket is handed out, so there is nothing to drop.
  EXPECT_EQ(c.as_pocket(), addr_of(perm_zero()));

  Cursor cc;
  cursor_open(&cc, &chr);
  cursor_set_target(&cc, int32);
  EXPECT_EQ(cc.as_int(), 0);
  cursor_set_target(&cc, nested);
  EXPECT_EQ(cc.as_pocket(), addr_of(perm_constant(CONST_BLANK)));

  Cursor cn;
  cursor_open(&cn, &nst);
  // The nested prototype comes back as the stored pointer itself, borrowed with no new count.
  EXPECT_EQ(cn.as_pocket(), slots_of(nst.p())[0]);
  cursor_set_target(&cn, wchar32);
  // A character target gets the blank even though the prototype holds numbers.
  EXPECT_EQ(cn.as_char(), 0x20u);
}

// ---------------------------------------------------------------- nested

TEST_F(Narrow, SimpleToNestedCountsReferences) {
  // 5, 0, 1 and -0 map to shared int8 scalars; 1000 needs int16, 70000 needs int32, and 2.5 and
  // 3e9 stay float64.
  LocalRoot src(array_of(float64, {5, 1000, 0, 1, 70000, 2.5, 3e9, -0.0}), true);
  LocalRoot five(make_int_scalar(5), true);  // the cached scalars, one more each
  // Counts are sampled after these roots take their own references, so only the cursor's effect is
  // measured.
  uint32_t five_count = five.p()->refc;
  LocalRoot zero(make_int_scalar(0), true);
  uint32_t zero_count = zero.p()->refc;

  LocalRoot out(new_vector(nested, 8), true);
  Cursor c;
  cursor_open(&c, &src);
  cursor_set_target(&c, nested);
  struct Want {
    ElType type;
    bool fresh;  // a new pocket at count 0 rather than a shared one
  } want[] = {{int8, false}, {int16, true}, {int8, false}, {int8, false},
              {int32, true}, {float64, true}, {float64, true}, {int8, false}};
  for (int i = 0; i < 8; i++) {
    cursor_next(&c);
    Pocket* p = pk(c.as_pocket());
    EXPECT_EQ(rank_of(p), 0u);
    EXPECT_EQ(eltype_of(p), want[i].type) << "element " << i;
    if (want[i].fresh) {
      EXPECT_EQ(p->refc, 0u) << "element " << i;
    } else {
      EXPECT_GE(p->refc, 1u) << "element " << i;
    }
    // Taken right away: the next cursor_next may allocate, and a pocket at count 0 must be owned
    // before that.
    take_ref(p);  // the nested vector's reference
    slots_of(out.p())[i] = addr_of(p);
  }
  EXPECT_EQ(five.p()->refc, five_count + 1);  // only the one taken for the slot
  EXPECT_EQ(zero.p()->refc, zero_count + 2);  // 0 and -0
  // -0 comes back as 0; the item was the shared zero scalar.
  EXPECT_EQ(read_back(out.p()), (std::vector<double>{5, 1000, 0, 1, 70000, 2.5, 3e9, 0}));
}

TEST_F(Narrow, OtherSimpleTypesToNested) {
  LocalRoot b(array_of(boolean, {1, 0}), true);
  Cursor c;
  cursor_open(&c, &b);
  cursor_set_target(&c, nested);
  cursor_next(&c);
  // Boolean items map to the permanent one and zero scalars, with no allocation.
  EXPECT_EQ(c.as_pocket(), addr_of(perm_one()));
  cursor_next(&c);
  EXPECT_EQ(c.as_pocket(), addr_of(perm_zero()));

  LocalRoot w(array_of(wchar16, {0x2374}), true);
  Cursor cw;
  cursor_open(&cw, &w);
  cursor_set_target(&cw, nested);
  cursor_next(&cw);
  Pocket* p = pk(cw.as_pocket());
  EXPECT_EQ(eltype_of(p), wchar16);
  EXPECT_EQ(p->refc, 0u);
  // The new scalar keeps the source's width, not a wider character type.
  EXPECT_EQ(*static_cast<uint16_t*>(data_of(p)), 0x2374);
  drop_floating(cw.as_pocket());

  LocalRoot x(cmpx_of({{3, 0}, {1, 2}}), true);
  Cursor cx;
  cursor_open(&cx, &x);
  cursor_set_target(&cx, nested);
  cursor_next(&cx);
  EXPECT_EQ(eltype_of(pk(cx.as_pocket())), int8);  // 16-byte scalars are narrowed
  drop_floating(cx.as_pocket());
  cursor_next(&cx);
  // A nonzero imaginary part keeps the scalar complex, and it is new at count 0.
  EXPECT_EQ(eltype_of(pk(cx.as_pocket())), cmpx);
  EXPECT_EQ(pk(cx.as_pocket())->refc, 0u);
  drop_floating(cx.as_pocket());

  LocalRoot q(array_of(int64, {-9}), true);
  Cursor cq;
  cursor_open(&cq, &q);
  cursor_set_target(&cq, nested);
  cursor_next(&cq);
  // read_back uses an int64 target here, so -9 comes back exactly.
  EXPECT_EQ(read_back(pk(cq.as_pocket())), std::vector<double>{-9});
  drop_floating(cq.as_pocket());
}

TEST_F(Narrow, NestedToSimpleTakesSimpleScalarsOnly) {
  LocalRoot v(new_vector(nested, 5), true);
  slots_of(v.p())[0] = addr_of(make_int_scalar(3));
  slots_of(v.p())[1] = addr_of(make_float_scalar(2.0));
  slots_of(v.p())[2] = addr_of(array_of(wchar8, {'a'}, true));
  slots_of(v.p())[3] = addr_of(array_of(int8, {1, 2}));  // a vector
  // enclosed is a nested scalar whose slot takes its own reference to perm_one.
  Pocket* enclosed = new_scalar(nested);
  take_ref(perm_one());
  slots_of(enclosed)[0] = addr_of(perm_one());
  slots_of(v.p())[4] = addr_of(enclosed);

  Cursor c;
  cursor_open(&c, &v, 12);
  cursor_set_target(&c, int32);
  cursor_next(&c);
  EXPECT_EQ(c.as_int(), 3);
  cursor_next(&c);
  EXPECT_EQ(c.as_int(), 2);
  // A character scalar, a vector and an enclosed scalar all fail, each with the cursor's flag 12.
  for (int i = 2; i < 5; i++) {
    Raised e = raised_by([&] { cursor_next(&c); });
    EXPECT_EQ(e.en, DOMAIN_ERROR) << "item " << i;
    EXPECT_EQ(e.msgid, 12);
  }
  // Rewinds, so the next item is item 0 again.
  cursor_set_target(&c, nested);
  cursor_next(&c);
  EXPECT_EQ(c.as_pocket(), slots_of(v.p())[0]);  // the pointer itself, no new count
}

// ---------------------------------------------------------------- narrowing

TEST_F(Narrow, NarrowsToTheNarrowestType) {
  // Nine boolean values cover more than one byte of packed bits.
  std::vector<double> bits9 = {1, 0, 1, 1, 0, 0, 1, 1, 0};
  std::vector<double> tail2 = bits9;
  tail2.back() = 2;  // past the last whole word
  // The table shows that a single element or an empty float64 array goes to int8, never boolean.
  // int16 {128, 0} stays int16 because 128 is out of int8 range, and char8 and int64 never change.
  struct Case {
    ElType from;
    std::vector<double> v;
    bool scalar;
    ElType want;
  } cases[] = {
      {float64, {1, 0, 1}, false, boolean},
      {float64, {1, 2, 3}, false, int8},
      {float64, {1, 2.5}, false, float64},
      {float64, {1}, true, int8},           // one element: int8, not boolean
      {float64, {-0.0, 1}, false, boolean},
      {float64, {-5, 300}, false, int16},
      {float64, {70000, -1}, false, int32},
      {float64, {3e9}, false, float64},
      {float64, {1, NAN}, false, float64},
      {float64, {-INFINITY, 0}, false, float64},
      {float64, {}, false, int8},
      {int32, {1, 0, 1, 1, 0}, false, boolean},
      {int32, {-1}, false, int8},
      {int32, {127, -128, 32767, -32768}, false, int16},
      {int32, {-32769}, false, int32},
      {int16, {1, 0, 1}, false, boolean},
      {int16, {-128, 127, 0}, false, int8},
      {int16, {0, 0, -129}, false, int16},
      {int16, {128, 0}, false, int16},
      {int16, {256, 0}, false, int16},
      {int8, bits9, false, boolean},
      {int8, tail2, false, int8},
      {int8, {-1, 0, 1, 0}, false, int8},
      {int8, {1}, false, int8},
      {cmpx, {1, 2}, false, int8},
      {cmpx, {1.5, 0}, false, float64},
      {decf_dpd, {1, 0, 1}, false, boolean},
      {decf_dpd, {3}, true, int8},
      {decf_dpd, {100000, 2}, false, int32},
      {decf_dpd, {0.5, 1}, false, decf_dpd},
      {wchar32, {'H', 'e', 'l', 'l', 'o'}, false, wchar8},
      {wchar32, {'a', 0x2374, 'b'}, false, wchar16},
      {wchar32, {'a', 0x100}, false, wchar16},
      {wchar32, {'a', 0x1F600}, false, wchar32},
      {wchar16, {'A', 'B', 0xE9}, false, wchar8},
      {wchar16, {'A', 0x100, 'C'}, false, wchar16},
      {char8, {4, 5}, false, char8},
      {int64, {1, 0}, false, int64},
      {boolean, {1, 0, 1}, false, boolean},
  };
  for (const Case& k : cases) {
    LocalRoot r(array_of(k.from, k.v, k.scalar), true);
    // Values are captured through a cursor before narrowing, to be compared after it.
    std::vector<double> before = read_back(r.p());
    narrow_in_place(r.p());
    Pocket* p = r.p();
    EXPECT_EQ(eltype_of(p), k.want) << type_name(k.from) << " first " << (k.v.empty() ? -1 : k.v[0]);
    // The flag is set even when the type stays the same, as with float64 {1, 2.5}.
    EXPECT_TRUE(p->type & TW_NARROWED);
    EXPECT_TRUE(same_values(read_back(p), before)) << type_name(k.from);
    // The size shrinks to exactly what the new type needs, so the tail is no longer part of the
    // pocket.
    EXPECT_EQ(size_of(p), data_size(k.want, rank_of(p), count_of(p))) << type_name(k.from);
    EXPECT_NO_THROW(ws_verify(0)) << type_name(k.from);
  }
}

TEST_F(Narrow, ComplexWithANonzeroImaginaryPartStays) {
  // Narrowing tests the imaginary part exactly, so 1e-300 keeps the array complex; the cursor
  // would accept a part that small.
  LocalRoot a(cmpx_of({{1, 0}, {2, 1e-300}}), true);
  narrow_in_place(a.p());
  EXPECT_EQ(eltype_of(a.p()), cmpx);
  LocalRoot n(cmpx_of({{1, -2}, {3, 0}}), true);
  narrow_in_place(n.p());
  EXPECT_EQ(eltype_of(n.p()), cmpx);
  // An imaginary -0.0 counts as zero.
  LocalRoot b(cmpx_of({{1, -0.0}, {0, 0}}), true);
  narrow_in_place(b.p());
  EXPECT_EQ(eltype_of(b.p()), boolean);
}

TEST_F(Narrow, LongArraysDecideOnTheirLastElements) {
  // Past the scanners' blocks: the one element that decides lies late.
  struct Case {
    ElType from;
    uint32_t n, at;
    double odd;
    ElType want;
  } cases[] = {
      {int32, 5001, 5000, 2, int8},       {int32, 5001, 3000, 40000, int32},
      {int32, 5001, 4999, -200, int16},   {int32, 5001, 5000, 1, boolean},
      {int8, 5003, 5002, -1, int8},       {int8, 5003, 4097, 2, int8},
      {int16, 5001, 5000, 2, int8},       {int16, 5001, 2048, -300, int16},
      {wchar16, 3001, 3000, 0x100, wchar16}, {wchar32, 3001, 2999, 0x10000, wchar32},
      {wchar32, 3001, 3000, 0x2374, wchar16}, {float64, 2000, 1999, 0.25, float64},
  };
  for (const Case& k : cases) {
    std::vector<double> v(k.n);
    // Every third element is 1 and the rest 0, so without the odd value every array would narrow
    // to boolean. For example, int32 with n 5001 and a 2 at index 5000 becomes int8.
    for (uint32_t i = 0; i < k.n; i++) v[i] = (i * 7 % 3) == 0;
    v[k.at] = k.odd;
    LocalRoot r(array_of(k.from, v), true);
    // narrowest_type is queried directly first, and narrow_in_place must then reach the same type.
    EXPECT_EQ(narrowest_type(k.from, data_of(r.p()), k.n), k.want) << type_name(k.from) << " at " << k.at;
    narrow_in_place(r.p());
    EXPECT_EQ(eltype_of(r.p()), k.want);
    EXPECT_EQ(read_back(r.p()), v) << type_name(k.from) << " at " << k.at;
  }
  EXPECT_NO_THROW(ws_verify(0));
}

TEST_F(Narrow, FlagsAreRespected) {
  LocalRoot fixed(array_of(float64, {1, 2, 3}), true);
  // A fixed-type array is neither converted nor marked narrowed.
  fixed.p()->type |= TW_FIXED_TYPE;
  narrow_in_place(fixed.p());
  EXPECT_EQ(eltype_of(fixed.p()), float64);
  EXPECT_FALSE(fixed.p()->type & TW_NARROWED);

  LocalRoot done(array_of(float64, {1, 2, 3}), true);
  done.p()->type |= TW_NARROWED;
  narrow_in_place(done.p());
  EXPECT_EQ(eltype_of(done.p()), float64);

  LocalRoot nest(new_vector(nested, 1), true);
  slots_of(nest.p())[0] = addr_of(make_int_scalar(1));
  // Nested arrays are not simple, so they never get the flag.
  narrow_in_place(nest.p());
  EXPECT_FALSE(nest.p()->type & TW_NARROWED);

  LocalRoot once(array_of(int32, {5, 6}), true);
  narrow_in_place(once.p());
  EXPECT_EQ(eltype_of(once.p()), int8);
  EXPECT_TRUE(once.p()->type & TW_NARROWED);
  int8_t* d = static_cast<int8_t*>(data_of(once.p()));
  d[0] = 0;
  d[1] = 1;  // now boolean-valued, but marked narrowed: left alone
  // Already marked narrowed, so the new boolean values are not looked at.
  narrow_in_place(once.p());
  EXPECT_EQ(eltype_of(once.p()), int8);
}

TEST_F(Narrow, NarrowingFreesTheTail) {
  std::vector<double> v(1000);
  for (int i = 0; i < 1000; i++) v[i] = i % 100 - 50;
  LocalRoot r(array_of(float64, v), true);
  uint32_t before = size_of(r.p());
  // 1000 eight-byte elements take 2000 words, so a word is 4 bytes. The other 4 words do not
  // depend on the element type: after narrowing to int8, 1000 bytes give 250 words plus the same
  // 4.
  EXPECT_EQ(before, 3u + 1 + 2000);
  narrow_in_place(r.p());
  Pocket* p = r.p();
  EXPECT_EQ(eltype_of(p), int8);
  EXPECT_EQ(size_of(p), 3u + 1 + 250);
  // The block right after the shrunk pocket starts where the freed tail began.
  Pocket* next = reinterpret_cast<Pocket*>(words(p) + size_of(p));
  EXPECT_GT(next->len, 0) << "the tail is a free block";
  EXPECT_NO_THROW(ws_verify(0));
  EXPECT_EQ(read_back(p), v);

  // A boolean result clears the unused bits of its last word.
  LocalRoot b(array_of(int32, {1, 1, 1, 0, 1}), true);
  // Taken before narrowing: the data is rewritten in place, so the same pointer then sees the
  // packed bits.
  uint32_t* w = static_cast<uint32_t*>(data_of(b.p()));
  narrow_in_place(b.p());
  EXPECT_EQ(eltype_of(b.p()), boolean);
  // The 4 fixed words plus one word of bits.
  EXPECT_EQ(size_of(b.p()), 5u);
  EXPECT_EQ(w[0], 0xE8u);  // bytes E8 00 00 00: 1 1 1 0 1 then zeros
  EXPECT_NO_THROW(ws_verify(0));
}

TEST_F(Narrow, CompactionNarrowsWhatNoRootHolds) {
  // Held only by a nested vector, a float64 item is narrowed by the sweep.
  LocalRoot outer(new_vector(nested, 1), true);
  // Held only by the nested vector's slot, with no root of its own.
  Pocket* item = array_of(float64, {1, 2, 3});
  slots_of(outer.p())[0] = addr_of(item);
  compact(0);
  // The item is read again through the slot, because the sweep may have moved it.
  EXPECT_EQ(eltype_of(pk(slots_of(outer.p())[0])), int8);
  EXPECT_EQ(read_back(pk(slots_of(outer.p())[0])), (std::vector<double>{1, 2, 3}));
  EXPECT_NO_THROW(ws_verify(0));
}

// ---------------------------------------------------------------- 64-bit import

TEST_F(Narrow, SixtyFourBitIntegersFromOutside) {
  // Both ends of the int32 range must pass unchanged.
  const int64_t in[] = {0, -1, INT32_MAX, INT32_MIN, 12345};
  int32_t out[5] = {};
  narrow_int64_to_int32(in, out, 5, false);
  EXPECT_EQ(std::vector<int32_t>(out, out + 5), (std::vector<int32_t>{0, -1, INT32_MAX, INT32_MIN, 12345}));

  int64_t swapped[5];
  // Byte-reversed inputs; with swap_bytes set, the result must equal the plain run.
  for (int i = 0; i < 5; i++) swapped[i] = static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(in[i])));
  int32_t out2[5] = {};
  narrow_int64_to_int32(swapped, out2, 5, true);
  EXPECT_EQ(std::vector<int32_t>(out2, out2 + 5), std::vector<int32_t>(out, out + 5));

  // In place over the same buffer.
  int64_t buf[3] = {7, -8, 9};
  // The output overlaps the input; 12 bytes of results land at the start of buf.
  narrow_int64_to_int32(buf, reinterpret_cast<int32_t*>(buf), 3, false);
  int32_t got[3];
  std::memcpy(got, buf, 12);
  EXPECT_EQ(std::vector<int32_t>(got, got + 3), (std::vector<int32_t>{7, -8, 9}));

  // Each bad value comes after a good one, so an unchanged o[0] shows that every value is checked
  // before anything is written.
  for (int64_t bad : {int64_t(INT32_MAX) + 1, int64_t(INT32_MIN) - 1, int64_t(1) << 40}) {
    const int64_t v[2] = {1, bad};
    int32_t o[2] = {55, 55};
    Raised e = raised_by([&] { narrow_int64_to_int32(v, o, 2, false); });
    EXPECT_EQ(e.en, LIMIT_ERROR) << bad;
    EXPECT_EQ(e.msgid, 84);
    EXPECT_EQ(o[0], 55) << "nothing written before the error";
  }
  // 1 read in the other byte order is 2^56: too big.
  const int64_t one = 1;
  int32_t o;
  EXPECT_EQ(raised_by([&] { narrow_int64_to_int32(&one, &o, 1, true); }).en, LIMIT_ERROR);
}
