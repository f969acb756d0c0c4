#include "op.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "arith.h"
#include "ibeam.h"
#include "bits.h"
#include "decimal.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "op_template.h"
#include "pockutil.h"
#include "replicate.h"
#include "scan.h"
#include "simd.h"
#include "search.h"
#include "space.h"
#include "stack.h"
#include "struct.h"
#include "sysname.h"
#include "sysvar.h"

// ================================================================ basics

constexpr uint32_t MSG_RANK_LIMIT = 46;
constexpr uint32_t MSG_FRAMES = 52;
constexpr uint32_t MSG_VARIANT = 2;
constexpr uint32_t OP_RECORD = FR_OPERATOR;

static Addr* sl(Pocket* r) { return frame_slots(r); }
static uint32_t* pl(Pocket* r) { return frame_plain(r); }
static Addr* df(Pocket* d) { return words(d) + 3; }   // left operand, operator, right operand

static Pocket* ref(Pocket* p) {
  take_ref(p);
  return p;
}

// A value: an array or a namespace reference (a scalar of its own kind).
static bool is_array_addr(Addr v) { return is_pocket_ref(v) && (is_array(pk(v)) || ns_is_ref(pk(v))); }
static bool is_fn(Addr v) { return v != 0 && !is_array_addr(v); }
static bool is_train(Pocket* d) { return d->type & DF_TRAIN; }

// Primitive scalar functions by token code.
static bool scalar_dyadic_code(Addr f) { return f >= TK_PLUS && f <= TK_NOT_EQUAL && f != TK_COMMENT && f != TK_TILDE; }
static bool scalar_monadic_code(Addr f) { return f >= TK_PLUS && f <= TK_TILDE && f != TK_COMMENT; }

static bool is_nested(Pocket* p) { return is_array(p) && eltype_of(p) == nested; }

// Puts a counted reference into slot i, releasing what it held.
static void slot_set(Pocket* r, uint32_t i, Addr v) {
  Addr old = sl(r)[i];
  sl(r)[i] = v;
  if (is_pocket_ref(old)) release(pk(old));
}
static void slot_copy(Pocket* r, uint32_t i, Addr v) {
  if (is_pocket_ref(v)) take_ref(pk(v));
  slot_set(r, i, v);
}
static Pocket* slot_p(Pocket* r, uint32_t i) { return is_pocket_ref(sl(r)[i]) ? pk(sl(r)[i]) : nullptr; }

// Asks for fn applied to left (0: monadically) and right, all borrowed.
static bool ask(LocalRoot& r, Addr fn, Addr left, Addr right) {
  slot_copy(r.p(), OS_CALL_FN, fn);
  slot_copy(r.p(), OS_CALL_LEFT, left);
  slot_copy(r.p(), OS_CALL_RIGHT, right);
  slot_set(r.p(), OS_VALUE, 0);
  return false;
}

// The last call's value, which must be an array: moved into slot i.
static void value_to(LocalRoot& r, uint32_t i) {
  Addr v = sl(r.p())[OS_VALUE];
  if (!is_array_addr(v)) raise_error(VALUE_ERROR);
  sl(r.p())[OS_VALUE] = 0;
  slot_set(r.p(), i, v);
}

// A nested scalar holding a namespace reference is that reference.
static bool finish(LocalRoot& r, Pocket* z) {
  z = object_unwrapped(z);
  slot_set(r.p(), OS_RESULT, z ? addr_of(z) : 0);
  return true;
}

// An argument that is a namespace reference is the item of a nested scalar.
static Pocket* boxed(Pocket* p) {
  if (!p || !ns_is_ref(p)) return p ? ref(p) : nullptr;
  return object_scalar(p);
}

// A nested array of the given shape whose slots hold the shared zero.
static Pocket* nested_of_shape(uint32_t rank, const uint32_t* shape) {
  uint32_t n = element_count(rank, shape);
  Pocket* z = new_array(nested, rank, n);
  for (uint32_t k = 0; k < rank; k++) shape_of(z)[k] = shape[k];
  Pocket* zero = perm_zero();
  Addr* s = slots_of(z);
  uint32_t m = n ? n : 1;
  for (uint32_t i = 0; i < m; i++) s[i] = addr_of(zero);
  zero->refc += m;
  return z;
}

// Stores the value (moved from OS_VALUE, or a counted reference) as item i
// of the nested array in slot `at`.
// Item i of the nested array in slot `at`. A record that a loaded workspace
// brought is read through here as well: an index outside the array is an
// error, not a read or write past it.
static Addr* item_slot(Pocket* r, uint32_t at, uint32_t i) {
  Pocket* a = slot_p(r, at);
  if (!a || !is_array(a) || eltype_of(a) != nested || i >= std::max(count_of(a), 1u)) raise_error(DOMAIN_ERROR);
  return slots_of(a) + i;
}

static void item_store(LocalRoot& r, uint32_t at, uint32_t i, Addr v) {
  Addr* s = item_slot(r.p(), at, i);
  Addr old = *s;
  *s = v;
  release(pk(old));
}
static void value_store(LocalRoot& r, uint32_t at, uint32_t i) {
  Addr v = sl(r.p())[OS_VALUE];
  if (!is_array_addr(v)) raise_error(VALUE_ERROR);
  item_slot(r.p(), at, i);   // an error leaves the value where it is
  sl(r.p())[OS_VALUE] = 0;
  item_store(r, at, i, v);
}

static uint32_t rank_or_zero(Pocket* p) { return is_array(p) ? rank_of(p) : 0; }

// ================================================================ axes

struct Geometry {
  uint32_t outer, n, inner;
};

static Geometry geometry(Pocket* w, uint32_t k) {
  Geometry g{1, 1, 1};
  uint32_t r = rank_of(w);
  if (r == 0) return g;
  for (uint32_t i = 0; i < k; i++) g.outer *= shape_of(w)[i];
  g.n = shape_of(w)[k];
  for (uint32_t i = k + 1; i < r; i++) g.inner *= shape_of(w)[i];
  return g;
}

// The axis K of f/[K]: one integer (⎕IO applied) below the rank.
static uint32_t axis_of(Pocket* k, uint32_t rank) { return replicate_axis(k, rank ? rank : 1); }

// A single integer from an array (LENGTH ERROR when not one item, DOMAIN
// ERROR when not a near-integer).
static int64_t single_integer(Pocket* x, int not_single) {
  if (!is_array(x) || is_nested(x)) raise_error(DOMAIN_ERROR);
  if (count_of(x) != 1) raise_error(not_single);
  LocalRoot rx(x);
  Cursor c;
  cursor_open(&c, &rx);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  double v = c.as_double();
  rx.cursor = nullptr;
  double rv = std::nearbyint(v);
  if (std::fabs(v - rv) > 1e-10 * std::fmax(1.0, std::fabs(v)) || std::fabs(rv) > 2147483647.0)
    raise_error(DOMAIN_ERROR);
  return static_cast<int64_t>(rv);
}

// Y's shape without axis k (n-wise: with axis k of length q).
static void result_shape(Pocket* w, uint32_t k, bool keep, uint32_t q, uint32_t* out, uint32_t* rank) {
  uint32_t r = rank_of(w), j = 0;
  for (uint32_t i = 0; i < r; i++) {
    if (i == k) {
      if (keep) out[j++] = q;
      continue;
    }
    out[j++] = shape_of(w)[i];
  }
  if (r == 0 && keep) out[j++] = q;
  *rank = j;
}

static Pocket* shaped(ElType t, uint32_t rank, const uint32_t* shape) {
  uint32_t n = element_count(rank, shape);
  Pocket* z = rank ? new_array(t, rank, n) : new_scalar(t);
  for (uint32_t k = 0; k < rank; k++) shape_of(z)[k] = shape[k];
  return z;
}

// Elements (o, i, in) for every o and in: a vector of outer × inner items.
static Pocket* slice_of(Pocket* w, const Geometry& g, uint32_t i) {
  ElType t = eltype_of(w);
  LocalRoot rw(w);
  Pocket* z = new_vector(t, g.outer * g.inner);
  for (uint32_t o = 0; o < g.outer; o++)
    elements_copy(t, data_of(z), uint64_t(o) * g.inner, data_of(rw.p()),
                  (uint64_t(o) * g.n + i) * g.inner, g.inner);
  if (t == nested && g.outer * g.inner == 0) {
    slots_of(z)[0] = addr_of(ref(pk(slots_of(rw.p())[0])));
  }
  return struct_finish(z);
}

// ================================================================ identity elements

static Pocket* identity_scalar(Addr f) {
  switch (f) {
    case TK_PLUS: case TK_MINUS: case TK_STILE: case TK_OR: case TK_LESS: case TK_GREATER:
    case TK_NOT_EQUAL:
      return ref(perm_zero());
    case TK_TIMES: case TK_DIVIDE: case TK_AND: case TK_LESS_EQUAL: case TK_EQUAL:
    case TK_GREATER_EQUAL: case TK_STAR: case TK_SHRIEK:
      return ref(perm_one());
    case TK_FLOOR: case TK_CEILING: {
      bool floor = f == TK_FLOOR;
      if (sysvar_int(SV_FR) == 1287) {
        Pocket* z = new_scalar(decf_dpd);
        Decf d = floor ? decimal_largest() : decimal_neg(decimal_largest());
        std::memcpy(data_of(z), &d, sizeof d);
        return z;
      }
      return make_float_scalar(floor ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max());
    }
    default:
      raise_error(DOMAIN_ERROR);
  }
}

// The identity of f repeated to a shape (an empty reduction).
static Pocket* identity_fill(Addr f, uint32_t rank, const uint32_t* shape) {
  if (!scalar_dyadic_code(f)) raise_error(DOMAIN_ERROR);
  LocalRoot id(identity_scalar(f), true);
  return struct_reshape_to(id.p(), rank, shape);
}

// ================================================================ bit helpers

static uint64_t bits_popcount(const uint8_t* d, uint64_t start, uint64_t n) { return bits_count(d, start, n); }

// The table of a boolean-valued function on booleans, t[a][b] = a f b, or
// false when f is not closed on booleans.
static bool boolean_table(Addr f, uint8_t t[2][2]) {
  for (int a = 0; a < 2; a++)
    for (int b = 0; b < 2; b++) {
      int v;
      switch (f) {
        case TK_AND: case TK_TIMES: case TK_FLOOR: v = a & b; break;
        case TK_OR: case TK_CEILING: v = a | b; break;
        case TK_NOR: v = !(a | b); break;
        case TK_NAND: v = !(a & b); break;
        case TK_LESS: v = a < b; break;
        case TK_LESS_EQUAL: v = a <= b; break;
        case TK_EQUAL: v = a == b; break;
        case TK_GREATER_EQUAL: v = a >= b; break;
        case TK_GREATER: v = a > b; break;
        case TK_NOT_EQUAL: v = a != b; break;
        case TK_STILE: v = a ? 0 : b; break;   // 0|b is b, 1|b is 0
        default: return false;
      }
      t[a][b] = static_cast<uint8_t>(v);
    }
  return true;
}

// ================================================================ typed views

// Reads element i of a simple numeric array of a small integer type.
static int64_t int_at(const void* d, ElType t, uint64_t i) {
  switch (t) {
    case boolean: return bit_get(d, uint32_t(i));
    case int8: return static_cast<const int8_t*>(d)[i];
    case int16: return static_cast<const int16_t*>(d)[i];
    default: return static_cast<const int32_t*>(d)[i];
  }
}

// int64 values to an array: int32 when all fit, else float64; narrowed.
static Pocket* from_int64(const std::vector<int64_t>& v, uint32_t rank, const uint32_t* shape) {
  bool fits = true;
  for (int64_t x : v) fits &= x >= INT32_MIN && x <= INT32_MAX;
  Pocket* z = shaped(fits ? int32 : float64, rank, shape);
  if (fits)
    for (size_t i = 0; i < v.size(); i++) static_cast<int32_t*>(data_of(z))[i] = static_cast<int32_t>(v[i]);
  else
    for (size_t i = 0; i < v.size(); i++) static_cast<double*>(data_of(z))[i] = static_cast<double>(v[i]);
  narrow_in_place(z);
  return z;
}

static Pocket* from_double(const std::vector<double>& v, uint32_t rank, const uint32_t* shape) {
  Pocket* z = shaped(float64, rank, shape);
  if (!v.empty()) std::memcpy(data_of(z), v.data(), v.size() * sizeof(double));
  narrow_in_place(z);
  return z;
}

static bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// ================================================================ reduce with a scalar function

// The windows of an n-wise reduction: q windows of length m along the axis,
// window j covering items j … j+m−1 (reversed when `reverse`).
struct Windows {
  uint32_t q, m;
  bool reverse;
};

// Right-to-left folds of rows of n integers with + − ⌈ ⌊ (exact in int64).
template <class T> static void rows_fold(const T* d, Addr f, uint32_t rows, uint32_t n, int64_t* out) {
  for (uint32_t o = 0; o < rows; o++) {
    const T* row = d + uint64_t(o) * n;
    int64_t acc = 0;
    switch (f) {
      case TK_PLUS:
        acc = simd_sum(row, n);
        break;
      case TK_MINUS:   // y1−(y2−(…)) alternates the signs
        for (uint32_t i = 0; i < n; i++) acc += (i & 1) ? -int64_t(row[i]) : int64_t(row[i]);
        break;
      case TK_CEILING:
        acc = row[0];
        for (uint32_t i = 1; i < n; i++) acc = row[i] > acc ? row[i] : acc;
        break;
      default:
        acc = row[0];
        for (uint32_t i = 1; i < n; i++) acc = row[i] < acc ? row[i] : acc;
        break;
    }
    out[o] = acc;
  }
}

static unsigned __int128 gcd128(unsigned __int128 x, unsigned __int128 y) {
  if (!(x >> 64) && !(y >> 64)) return std::gcd(uint64_t(x), uint64_t(y));
  while (y) {
    unsigned __int128 r = x % y;
    x = y;
    y = r;
  }
  return x;
}

// A running lcm of whole numbers, exact in 128 bits (a float64 running lcm
// loses the low digits past 2*53, and the exact gcd of a rounded lcm is wrong
// from there on). One that outgrows 128 bits goes on in float64 with the
// tolerant gcd, as past 2*63 the scalar function does.
namespace {
struct LcmRun {
  static constexpr unsigned __int128 LIMIT = ~static_cast<unsigned __int128>(0) >> 1;   // 2*127 − 1
  unsigned __int128 acc = 0;
  bool negative = false, exact = true;
  double dacc = 0;

  static unsigned __int128 magnitude(int64_t y) { return y < 0 ? 0 - static_cast<unsigned __int128>(y) : y; }
  void start(int64_t y) {
    acc = magnitude(y);
    negative = y < 0;
    exact = true;
  }
  void step(int64_t y, double ct) {
    if (!exact) {
      dacc = y == 0 || dacc == 0 ? 0 : double(y) * (dacc / float_gcd(double(y), dacc, ct));
      return;
    }
    unsigned __int128 uy = magnitude(y);
    if (uy == 0 || acc == 0) {
      acc = 0;
      return;
    }
    unsigned __int128 m = uy / gcd128(uy, acc);
    negative ^= y < 0;
    if (acc <= LIMIT / m) {
      acc *= m;
      return;
    }
    exact = false;   // the exact gcd still holds for this step
    dacc = double(acc) * double(m);
    if (negative) dacc = -dacc;
  }
  double value() const {
    if (!exact) return dacc;
    return negative && acc ? -double(acc) : double(acc);
  }
};
}  // namespace

// Whether every item is a whole number below 2*63 in magnitude (integer types
// always are), so that the running lcm can be exact.
static bool lcm_exact_items(Pocket* w, ElType t) {
  if (t != float64) return true;
  const double* d = static_cast<const double*>(data_of(w));
  for (uint64_t i = 0, n = count_of(w); i < n; i++)
    if (!(std::fabs(d[i]) < 9223372036854775808.0) || std::floor(d[i]) != d[i]) return false;
  return true;
}

static int64_t lcm_item(const void* d, ElType t, uint64_t p) {
  return t == float64 ? int64_t(static_cast<const double*>(d)[p]) : int_at(d, t, p);
}

// ∧/ of whole numbers, right to left, with an exact running lcm. Null when
// some item is not a whole number below 2*63 in magnitude: the scalar
// function then takes the whole reduction.
static Pocket* reduce_lcm(Pocket* w, ElType t, const Geometry& g, const Windows& win, bool nwise, uint32_t zrank,
                          const uint32_t* zshape) {
  if (!lcm_exact_items(w, t)) return nullptr;
  const void* d = data_of(w);
  auto position = [&](uint32_t o, uint32_t j, uint32_t in, uint32_t i) -> uint64_t {
    uint32_t pos = win.reverse ? j + win.m - 1 - i : j + i;
    return (uint64_t(o) * g.n + pos) * g.inner + in;
  };
  double ct = sysvar_ct();
  uint32_t q = nwise ? win.q : 1;
  std::vector<double> v(uint64_t(g.outer) * q * g.inner);
  uint64_t at = 0;
  for (uint32_t o = 0; o < g.outer; o++)
    for (uint32_t j = 0; j < q; j++)
      for (uint32_t in = 0; in < g.inner; in++, at++) {
        LcmRun run;
        run.start(lcm_item(d, t, position(o, j, in, win.m - 1)));
        for (int64_t i = int64_t(win.m) - 2; i >= 0; i--) run.step(lcm_item(d, t, position(o, j, in, uint32_t(i))), ct);
        v[at] = run.value();
      }
  if (!all_finite(v)) return nullptr;
  return from_double(v, zrank, zshape);
}

// ∧\ of whole numbers, left to right, with an exact running lcm (null as
// for the reduction).
static Pocket* scan_lcm(Pocket* w, ElType t, const Geometry& g, uint32_t rank, const uint32_t* shape) {
  if (!lcm_exact_items(w, t)) return nullptr;
  const void* d = data_of(w);
  double ct = sysvar_ct();
  std::vector<double> v(count_of(w));
  for (uint32_t o = 0; o < g.outer; o++)
    for (uint32_t in = 0; in < g.inner; in++) {
      LcmRun run;
      for (uint32_t i = 0; i < g.n; i++) {
        uint64_t p = (uint64_t(o) * g.n + i) * g.inner + in;
        if (i == 0) run.start(lcm_item(d, t, p));
        else run.step(lcm_item(d, t, p), ct);
        v[p] = run.value();
      }
    }
  if (!all_finite(v)) return nullptr;
  return from_double(v, rank, shape);
}

// f/ by whole-array kernels, for a primitive scalar function f: typed loops
// for the common cases, else one kernel call per item along the axis.
static Pocket* reduce_scalar(Addr f, Pocket* w_in, uint32_t k, const Windows& win, bool nwise) {
  LocalRoot w(w_in);
  Geometry g = geometry(w.p(), k);
  uint32_t zshape[MAX_RANK] = {}, zrank;
  result_shape(w.p(), k, nwise, win.q, zshape, &zrank);
  if (win.m == 0) return identity_fill(f, zrank, zshape);
  ElType t = eltype_of(w.p());
  uint32_t cells = g.outer * win.q * g.inner;
  if (win.m == 1 && !nwise) return struct_reshape_to(w.p(), zrank, zshape);
  bool ints = t == boolean || t == int8 || t == int16 || t == int32;
  // N-wise sums of integers, and ≠ = of booleans, from running sums along
  // the axis: one pass, whatever the window.
  if (nwise && ints && (f == TK_PLUS || (t == boolean && (f == TK_NOT_EQUAL || f == TK_EQUAL)))) {
    std::vector<int64_t> v(cells), run(uint64_t(g.n) + 1);
    const void* d = data_of(w.p());
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t in = 0; in < g.inner; in++) {
        run[0] = 0;
        for (uint32_t i = 0; i < g.n; i++) run[i + 1] = run[i] + int_at(d, t, (uint64_t(o) * g.n + i) * g.inner + in);
        for (uint32_t j = 0; j < win.q; j++) {
          int64_t c = run[j + win.m] - run[j];
          if (f == TK_NOT_EQUAL) c &= 1;
          else if (f == TK_EQUAL) c = (c & 1) ^ ((win.m - 1) & 1);
          v[(uint64_t(o) * win.q + j) * g.inner + in] = c;
        }
      }
    return from_int64(v, zrank, zshape);
  }
  // Sums, counts and folds on booleans.
  if (t == boolean && !nwise && g.inner == 1 && (f == TK_PLUS || f == TK_AND || f == TK_OR || f == TK_NOT_EQUAL ||
                                                   f == TK_EQUAL || f == TK_TIMES || f == TK_FLOOR || f == TK_CEILING)) {
    const uint8_t* d = static_cast<const uint8_t*>(data_of(w.p()));
    if (f == TK_PLUS) {
      std::vector<int64_t> v(cells);
      for (uint32_t o = 0; o < g.outer; o++) v[o] = int64_t(bits_popcount(d, uint64_t(o) * g.n, g.n));
      return from_int64(v, zrank, zshape);
    }
    LocalRoot z(shaped(boolean, zrank, zshape), true);
    d = static_cast<const uint8_t*>(data_of(w.p()));
    for (uint32_t o = 0; o < g.outer; o++) {
      bool parity = f == TK_NOT_EQUAL || f == TK_EQUAL;
      uint64_t c = parity ? bits_parity(d, uint64_t(o) * g.n, g.n) : bits_popcount(d, uint64_t(o) * g.n, g.n);
      bool v;
      switch (f) {
        case TK_OR: case TK_CEILING: v = c > 0; break;
        case TK_NOT_EQUAL: v = c & 1; break;
        case TK_EQUAL: v = (c & 1) ^ ((g.n - 1) & 1); break;
        default: v = c == g.n; break;
      }
      bit_set(data_of(z.p()), o, v);
    }
    return struct_finish(z.give());
  }
  uint8_t table[2][2];
  if (t == boolean && boolean_table(f, table)) {
    LocalRoot z(shaped(boolean, zrank, zshape), true);
    const void* d = data_of(w.p());
    void* zd = data_of(z.p());
    uint32_t at = 0;
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t j = 0; j < win.q; j++)
        for (uint32_t in = 0; in < g.inner; in++) {
          auto item = [&](uint32_t i) {
            uint32_t pos = win.reverse ? j + win.m - 1 - i : j + i;
            return bit_get(d, uint32_t((uint64_t(o) * g.n + pos) * g.inner + in));
          };
          uint8_t acc = item(win.m - 1);
          for (int64_t i = int64_t(win.m) - 2; i >= 0; i--) acc = table[item(uint32_t(i))][acc];
          bit_set(zd, at++, acc);
        }
    return struct_finish(z.give());
  }
  auto position = [&](uint32_t o, uint32_t j, uint32_t in, uint32_t i) -> uint64_t {
    uint32_t pos = win.reverse ? j + win.m - 1 - i : j + i;
    return (uint64_t(o) * g.n + pos) * g.inner + in;
  };
  if (ints && t != boolean && !nwise && g.inner == 1 && f != TK_TIMES &&
      (f == TK_PLUS || f == TK_MINUS || f == TK_CEILING || f == TK_FLOOR)) {
    // Rows of a small integer type: one tight loop per row.
    std::vector<int64_t> v(cells);
    const void* d = data_of(w.p());
    switch (t) {
      case int8: rows_fold(static_cast<const int8_t*>(d), f, g.outer, g.n, v.data()); break;
      case int16: rows_fold(static_cast<const int16_t*>(d), f, g.outer, g.n, v.data()); break;
      default: rows_fold(static_cast<const int32_t*>(d), f, g.outer, g.n, v.data()); break;
    }
    return from_int64(v, zrank, zshape);
  }
  if (ints && (f == TK_PLUS || f == TK_MINUS || f == TK_CEILING || f == TK_FLOOR || f == TK_TIMES)) {
    std::vector<int64_t> v(cells);
    std::vector<uint8_t> wide;   // a product left int64 range: its cell is done in float64
    const void* d = data_of(w.p());
    uint32_t at = 0;
    bool big = false;
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t j = 0; j < win.q; j++)
        for (uint32_t in = 0; in < g.inner; in++, at++) {
          int64_t acc = int_at(d, t, position(o, j, in, win.m - 1));
          for (int64_t i = int64_t(win.m) - 2; i >= 0; i--) {
            int64_t y = int_at(d, t, position(o, j, in, uint32_t(i)));
            switch (f) {
              case TK_PLUS: acc = y + acc; break;
              case TK_MINUS: acc = y - acc; break;
              case TK_CEILING: acc = y > acc ? y : acc; break;
              case TK_FLOOR: acc = y < acc ? y : acc; break;
              default:
                if (__builtin_mul_overflow(y, acc, &acc) || acc > (int64_t(1) << 53) || acc < -(int64_t(1) << 53)) {
                  big = true;
                  acc = 0;
                  i = -1;
                  if (wide.empty()) wide.assign(cells, 0);
                  wide[at] = 1;
                }
            }
          }
          v[at] = acc;
        }
    if (!big) return from_int64(v, zrank, zshape);
    // Products beyond 2^53: float64 for those cells, as the kernel retry gives.
    std::vector<double> dv(cells);
    at = 0;
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t j = 0; j < win.q; j++)
        for (uint32_t in = 0; in < g.inner; in++, at++) {
          if (!wide[at]) {
            dv[at] = double(v[at]);
            continue;
          }
          double acc = double(int_at(d, t, position(o, j, in, win.m - 1)));
          for (int64_t i = int64_t(win.m) - 2; i >= 0; i--) acc = double(int_at(d, t, position(o, j, in, uint32_t(i)))) * acc;
          dv[at] = acc;
        }
    if (all_finite(dv)) return from_double(dv, zrank, zshape);
  } else if (t == float64 && (f == TK_PLUS || f == TK_MINUS || f == TK_CEILING || f == TK_FLOOR || f == TK_TIMES)) {
    std::vector<double> v(cells);
    const double* d = static_cast<const double*>(data_of(w.p()));
    uint32_t at = 0;
    if (g.inner == 1 && !nwise) {
      for (uint32_t o = 0; o < g.outer; o++) {
        const double* row = d + uint64_t(o) * g.n;
        double acc = row[g.n - 1];
        switch (f) {
          case TK_PLUS:
            for (int64_t i = int64_t(g.n) - 2; i >= 0; i--) acc = row[i] + acc;
            break;
          case TK_MINUS:
            for (int64_t i = int64_t(g.n) - 2; i >= 0; i--) acc = row[i] - acc;
            break;
          case TK_TIMES:
            for (int64_t i = int64_t(g.n) - 2; i >= 0; i--) acc = row[i] * acc;
            break;
          case TK_CEILING: case TK_FLOOR: {
            // Exact in any order: four running values, so the loop vectorises.
            bool up = f == TK_CEILING;
            double m[4] = {acc, acc, acc, acc};
            uint64_t i = 0, n = g.n;
            for (; i + 4 <= n; i += 4)
              for (int q = 0; q < 4; q++) m[q] = up ? (row[i + q] > m[q] ? row[i + q] : m[q])
                                                    : (row[i + q] < m[q] ? row[i + q] : m[q]);
            for (; i < n; i++) m[0] = up ? (row[i] > m[0] ? row[i] : m[0]) : (row[i] < m[0] ? row[i] : m[0]);
            for (int q = 1; q < 4; q++) m[0] = up ? (m[q] > m[0] ? m[q] : m[0]) : (m[q] < m[0] ? m[q] : m[0]);
            acc = m[0];
            break;
          }
        }
        v[o] = acc;
      }
    } else {
      for (uint32_t o = 0; o < g.outer; o++)
        for (uint32_t j = 0; j < win.q; j++)
          for (uint32_t in = 0; in < g.inner; in++, at++) {
            double acc = d[position(o, j, in, win.m - 1)];
            for (int64_t i = int64_t(win.m) - 2; i >= 0; i--) {
              double y = d[position(o, j, in, uint32_t(i))];
              switch (f) {
                case TK_PLUS: acc = y + acc; break;
                case TK_MINUS: acc = y - acc; break;
                case TK_CEILING: acc = y > acc ? y : acc; break;
                case TK_FLOOR: acc = y < acc ? y : acc; break;
                default: acc = y * acc; break;
              }
            }
            v[at] = acc;
          }
    }
    if (all_finite(v)) return from_double(v, zrank, zshape);
  }
  if (f == TK_AND && (ints || t == float64) && sysvar_int(SV_FR) == 645)
    if (Pocket* z = reduce_lcm(w.p(), t, g, win, nwise, zrank, zshape)) return z;
  // Any other type or function: the kernel over slices, right to left.
  if (!nwise) {
    LocalRoot acc(slice_of(w.p(), g, g.n - 1), true);
    for (int64_t i = int64_t(g.n) - 2; i >= 0; i--) {
      LocalRoot s(slice_of(w.p(), g, uint32_t(i)), true);
      acc.set(scalar_dyadic(int(f), s.p(), acc.p()));
    }
    return struct_reshape_to(acc.p(), zrank, zshape);
  }
  // n-wise: each window's items, one kernel call per item per window.
  LocalRoot z(nested_of_shape(1, &win.q), true);
  for (uint32_t j = 0; j < win.q; j++) {
    uint32_t first = win.reverse ? j : j + win.m - 1;
    LocalRoot acc(slice_of(w.p(), g, first), true);
    for (int64_t i = int64_t(win.m) - 2; i >= 0; i--) {
      uint32_t pos = win.reverse ? j + win.m - 1 - uint32_t(i) : j + uint32_t(i);
      LocalRoot s(slice_of(w.p(), g, pos), true);
      acc.set(scalar_dyadic(int(f), s.p(), acc.p()));
    }
    Addr* sj = slots_of(z.p()) + j;
    release(pk(*sj));
    *sj = addr_of(acc.give());
  }
  // z holds q vectors of outer × inner items: interleave them along the axis.
  LocalRoot flat(nested_of_shape(1, &cells), true);
  for (uint32_t o = 0; o < g.outer; o++)
    for (uint32_t j = 0; j < win.q; j++)
      for (uint32_t in = 0; in < g.inner; in++) {
        Pocket* item = struct_item(pk(slots_of(z.p())[j]), o * g.inner + in);
        Addr* s = slots_of(flat.p()) + (uint64_t(o) * win.q + j) * g.inner + in;
        release(pk(*s));
        *s = addr_of(item);
      }
  LocalRoot fin(struct_finish(flat.give()), true);
  return struct_reshape_to(fin.p(), zrank, zshape);
}

// ================================================================ scan with a scalar function

// Running sums of rows of n integers into int32: false when one leaves it.
// A block of items whose magnitudes (bounded by the type for int8 and int16,
// summed for int32), added to the magnitude of the sum so far, stay below
// 2*31 cannot take a sum out of int32: it goes through the vector kernel
// without a test. Any other block is summed in 64 bits with the test.
constexpr uint32_t SCAN_BLOCK = 4096;

template <class T> static bool rows_scan(const T* d, uint32_t rows, uint32_t n, int32_t* z) {
  constexpr uint64_t most = uint64_t(1) << (8 * sizeof(T) - 1);   // the largest magnitude of an item
  constexpr uint64_t limit = uint64_t(1) << 31;
  for (uint32_t o = 0; o < rows; o++) {
    const T* row = d + uint64_t(o) * n;
    int32_t* zr = z + uint64_t(o) * n;
    int64_t acc = 0;
    for (uint32_t i = 0; i < n; i += SCAN_BLOCK) {
      uint32_t m = n - i < SCAN_BLOCK ? n - i : SCAN_BLOCK;
      uint64_t reach;
      if constexpr (sizeof(T) < 4) reach = uint64_t(m) * most;
      else reach = simd_magnitude_sum(row + i, m);
      uint64_t mag = acc < 0 ? uint64_t(-acc) : uint64_t(acc);
      if (mag + reach < limit) {
        acc = simd_running_sum(row + i, m, static_cast<int32_t>(acc), zr + i);
        continue;
      }
      for (uint32_t k = i; k < i + m; k++) {
        acc += row[k];
        zr[k] = static_cast<int32_t>(acc);
        if (acc != zr[k]) return false;
      }
    }
  }
  return true;
}

// Running counts of rows of n bits (never beyond int32: an array holds
// fewer than 2^31 items).
static void rows_scan_bits(const uint8_t* d, uint32_t rows, uint32_t n, int32_t* z) {
  uint64_t bit = 0;
  for (uint32_t o = 0; o < rows; o++) {
    int32_t acc = 0;
    int32_t* zr = z + uint64_t(o) * n;
    uint32_t i = 0;
    for (; i < n && (bit & 7); i++, bit++) zr[i] = acc += bit_get(d, uint32_t(bit));
    for (; i + 8 <= n; i += 8, bit += 8) {
      uint8_t b = d[bit >> 3];
      for (int k = 0; k < 8; k++) zr[i + k] = acc += (b >> (7 - k)) & 1;
    }
    for (; i < n; i++, bit++) zr[i] = acc += bit_get(d, uint32_t(bit));
  }
}

static Pocket* scan_scalar(Addr f, Pocket* w_in, uint32_t k) {
  LocalRoot w(w_in);
  Geometry g = geometry(w.p(), k);
  if (g.n <= 1 || count_of(w.p()) == 0) return ref(w.p());
  ElType t = eltype_of(w.p());
  if (t == char8 || t == wchar8 || t == wchar16 || t == wchar32) raise_error(DOMAIN_ERROR);
  uint32_t rank = rank_of(w.p());
  uint32_t shape[MAX_RANK];
  for (uint32_t i = 0; i < rank; i++) shape[i] = shape_of(w.p())[i];
  uint64_t total = count_of(w.p());
  auto at = [&](uint32_t o, uint32_t i, uint32_t in) { return (uint64_t(o) * g.n + i) * g.inner + in; };
  if (f == TK_AND && (t == int8 || t == int16 || t == int32 || t == float64) && sysvar_int(SV_FR) == 645)
    if (Pocket* z = scan_lcm(w.p(), t, g, rank, shape)) return z;
  uint8_t table[2][2];
  if (g.inner == 1 && f == TK_PLUS && (t == boolean || t == int8 || t == int16 || t == int32)) {
    // Running sums of rows straight into int32; a sum that leaves int32
    // sends the whole scan to the float64 path below.
    LocalRoot z(new_array(int32, rank, uint32_t(total)), true);
    for (uint32_t i = 0; i < rank; i++) shape_of(z.p())[i] = shape[i];
    int32_t* zd = static_cast<int32_t*>(data_of(z.p()));
    const void* d = data_of(w.p());
    bool fits = true;
    switch (t) {
      case boolean: rows_scan_bits(static_cast<const uint8_t*>(d), g.outer, g.n, zd); break;
      case int8: fits = rows_scan(static_cast<const int8_t*>(d), g.outer, g.n, zd); break;
      case int16: fits = rows_scan(static_cast<const int16_t*>(d), g.outer, g.n, zd); break;
      default: fits = rows_scan(static_cast<const int32_t*>(d), g.outer, g.n, zd); break;
    }
    if (fits) {
      narrow_in_place(z.p());
      return z.give();
    }
  }
  if (t == boolean && f == TK_PLUS) {
    std::vector<int64_t> v(total);
    const void* d = data_of(w.p());
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t in = 0; in < g.inner; in++) {
        int64_t acc = 0;
        for (uint32_t i = 0; i < g.n; i++) v[at(o, i, in)] = acc += bit_get(d, uint32_t(at(o, i, in)));
      }
    return from_int64(v, rank, shape);
  }
  if (t == boolean && boolean_table(f, table)) {
    // Item i is M(y_i), where M composes the maps x ↦ y_k f x of the items
    // before it; a map on {0,1} is the pair of its values.
    LocalRoot z(shaped(boolean, rank, shape), true);
    const void* d = data_of(w.p());
    void* zd = data_of(z.p());
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t in = 0; in < g.inner; in++) {
        uint8_t m0 = 0, m1 = 1;
        for (uint32_t i = 0; i < g.n; i++) {
          uint64_t p = at(o, i, in);
          uint8_t y = bit_get(d, uint32_t(p));
          bit_set(zd, uint32_t(p), y ? m1 : m0);
          // M ← M ∘ (x ↦ y f x)
          uint8_t n0 = table[y][0] ? m1 : m0, n1 = table[y][1] ? m1 : m0;
          m0 = n0;
          m1 = n1;
        }
      }
    return struct_finish(z.give());
  }
  bool ints = t == boolean || t == int8 || t == int16 || t == int32;
  bool fast = f == TK_PLUS || f == TK_MINUS || f == TK_CEILING || f == TK_FLOOR || f == TK_TIMES;
  if (ints && fast) {
    std::vector<int64_t> v(total);
    const void* d = data_of(w.p());
    bool big = false;
    for (uint32_t o = 0; o < g.outer && !big; o++)
      for (uint32_t in = 0; in < g.inner && !big; in++) {
        int64_t acc = int_at(d, t, at(o, 0, in));
        v[at(o, 0, in)] = acc;
        for (uint32_t i = 1; i < g.n; i++) {
          int64_t y = int_at(d, t, at(o, i, in));
          switch (f) {
            case TK_PLUS: acc += y; break;
            case TK_MINUS: acc += (i & 1) ? -y : y; break;
            case TK_CEILING: acc = y > acc ? y : acc; break;
            case TK_FLOOR: acc = y < acc ? y : acc; break;
            default:
              if (__builtin_mul_overflow(acc, y, &acc) || acc > (int64_t(1) << 53) || acc < -(int64_t(1) << 53)) big = true;
          }
          v[at(o, i, in)] = acc;
        }
      }
    if (!big) return from_int64(v, rank, shape);
  }
  if ((ints || t == float64) && fast) {
    std::vector<double> v(total);
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t in = 0; in < g.inner; in++) {
        const void* d = data_of(w.p());
        auto get = [&](uint64_t p) { return t == float64 ? static_cast<const double*>(d)[p] : double(int_at(d, t, p)); };
        if (f == TK_MINUS && t == float64) {
          // The alternating sum left to right rounds otherwise than −/ does:
          // each item is its prefix's reduction, right to left.
          for (uint32_t i = 0; i < g.n; i++) {
            double acc = get(at(o, i, in));
            for (int64_t j = int64_t(i) - 1; j >= 0; j--) acc = get(at(o, uint32_t(j), in)) - acc;
            v[at(o, i, in)] = acc;
          }
          continue;
        }
        double acc = get(at(o, 0, in));
        v[at(o, 0, in)] = acc;
        for (uint32_t i = 1; i < g.n; i++) {
          double y = get(at(o, i, in));
          switch (f) {
            case TK_PLUS: acc += y; break;
            case TK_MINUS: acc += (i & 1) ? -y : y; break;
            case TK_CEILING: acc = y > acc ? y : acc; break;
            case TK_FLOOR: acc = y < acc ? y : acc; break;
            default: acc *= y; break;
          }
          v[at(o, i, in)] = acc;
        }
      }
    if (all_finite(v)) return from_double(v, rank, shape);
  }
  // The kernel over slices: associative functions accumulate left to right;
  // any other takes each prefix's reduction.
  bool assoc = (f == TK_PLUS || f == TK_TIMES || f == TK_CEILING || f == TK_FLOOR || f == TK_AND || f == TK_OR) &&
               t != nested;
  LocalRoot z(nested_of_shape(1, &g.n), true);
  LocalRoot acc(nullptr, true);
  for (uint32_t i = 0; i < g.n; i++) {
    if (assoc) {
      LocalRoot s(slice_of(w.p(), g, i), true);
      acc.set(i ? scalar_dyadic(int(f), acc.p(), s.p()) : ref(s.p()));
    } else {
      acc.set(slice_of(w.p(), g, i));
      for (int64_t j = int64_t(i) - 1; j >= 0; j--) {
        LocalRoot s(slice_of(w.p(), g, uint32_t(j)), true);
        acc.set(scalar_dyadic(int(f), s.p(), acc.p()));
      }
    }
    Addr* si = slots_of(z.p()) + i;
    release(pk(*si));
    *si = addr_of(ref(acc.p()));
  }
  // z holds n slices of outer × inner items: put them back along the axis.
  uint32_t count = uint32_t(total);
  LocalRoot flat(nested_of_shape(1, &count), true);
  for (uint32_t i = 0; i < g.n; i++)
    for (uint32_t o = 0; o < g.outer; o++)
      for (uint32_t in = 0; in < g.inner; in++) {
        Pocket* item = struct_item(pk(slots_of(z.p())[i]), o * g.inner + in);
        Addr* s = slots_of(flat.p()) + at(o, i, in);
        release(pk(*s));
        *s = addr_of(item);
      }
  LocalRoot fin(struct_finish(flat.give()), true);
  return struct_reshape_to(fin.p(), rank, shape);
}

// ================================================================ machines

enum Machine : uint32_t {
  M_START, M_EACH, M_REDUCE, M_SCAN, M_OUTER, M_INNER, M_POWER, M_POWER_UNTIL, M_CALL_ONCE,
  M_COMPOSE, M_RANK, M_TRAIN, M_KEY, M_SPACES, M_SYSTEM, M_VALUE_ONCE,
};

// Operand calls of a machine name the function in OS_A (and a second one in
// OS_B where there are two).

// ---------------------------------------------------------------- each

// Plain: OP_I the item, OP_N the count, OP_P/OP_Q whether the left/right
// argument extends (one item for all). OS_RESULT the nested result.
static bool each_call(LocalRoot& r) {
  uint32_t i = pl(r.p())[OP_I];
  Pocket* a = slot_p(r.p(), OS_LEFT);
  LocalRoot ai(nullptr, true), wi(nullptr, true);
  if (a) ai.set(struct_item(a, pl(r.p())[OP_P] ? 0 : i));
  wi.set(struct_item(slot_p(r.p(), OS_RIGHT), pl(r.p())[OP_Q] ? 0 : i));
  return ask(r, sl(r.p())[OS_A], ai.a, wi.a);
}

static bool each_step(LocalRoot& r) {
  uint32_t stage = pl(r.p())[OP_STAGE];
  if (stage == 1) {   // the prototype call of an empty each
    Addr v = sl(r.p())[OS_VALUE];
    if (!is_array_addr(v)) raise_error(VALUE_ERROR);
    LocalRoot proto(prototype(pk(v)), true);
    Pocket* z = slot_p(r.p(), OS_RESULT);
    Addr* s = slots_of(z);
    release(pk(s[0]));
    s[0] = addr_of(proto.give());
    return finish(r, struct_finish(ref(slot_p(r.p(), OS_RESULT))));
  }
  uint32_t i = pl(r.p())[OP_I];
  value_store(r, OS_RESULT, i);
  pl(r.p())[OP_I] = ++i;
  if (i < pl(r.p())[OP_N]) return each_call(r);
  return finish(r, struct_finish(ref(slot_p(r.p(), OS_RESULT))));
}

// The conformability of two arguments of an elementwise operation: which
// extends, and the result's shape.
static void conform(Pocket* a, Pocket* w, bool* a_ext, bool* w_ext, uint32_t* rank, uint32_t* shape) {
  uint32_t na = count_of(a), nw = count_of(w), ra = rank_of(a), rw = rank_of(w);
  bool same = ra == rw && std::memcmp(shape_of(a), shape_of(w), ra * 4) == 0;
  *a_ext = *w_ext = false;
  Pocket* shape_from = w;
  if (same) {
    shape_from = w;
  } else if (na == 1 && (nw != 1 || rw >= ra)) {
    *a_ext = true;
  } else if (nw == 1) {
    *w_ext = true;
    shape_from = a;
  } else if (ra != rw) {
    raise_error(RANK_ERROR);
  } else {
    raise_error(LENGTH_ERROR);
  }
  *rank = rank_of(shape_from);
  for (uint32_t k = 0; k < *rank; k++) shape[k] = shape_of(shape_from)[k];
}

static bool each_start(LocalRoot& r) {
  Addr f = df(slot_p(r.p(), OS_DERIVED))[0];
  if (!is_fn(f)) raise_error(SYNTAX_ERROR);
  Pocket* a = slot_p(r.p(), OS_LEFT);
  Pocket* w = slot_p(r.p(), OS_RIGHT);
  // A scalar function on simple arguments: f¨ is f.
  if (!a && scalar_monadic_code(f) && !is_nested(w)) return finish(r, apply_native(f, nullptr, w));
  if (a && scalar_dyadic_code(f) && !is_nested(w) && !is_nested(a)) return finish(r, apply_native(f, a, w));
  if (!a && f == TK_NOT_MATCH) {   // ≢¨: the tally of each item
    uint32_t n = count_of(w);
    LocalRoot rw(w);
    uint32_t shape[MAX_RANK] = {};
    for (uint32_t k = 0; k < rank_of(w); k++) shape[k] = shape_of(w)[k];
    LocalRoot z(shaped(int32, rank_of(w), shape), true);
    for (uint32_t i = 0; i < n; i++) {
      Pocket* it = is_nested(rw.p()) ? pk(slots_of(rw.p())[i]) : nullptr;
      uint32_t c = it && is_array(it) && rank_of(it) ? shape_of(it)[0] : 1;
      static_cast<int32_t*>(data_of(z.p()))[i] = int32_t(c);
    }
    narrow_in_place(z.p());
    return finish(r, z.give());
  }
  uint32_t rank, shape[MAX_RANK];
  bool a_ext = false, w_ext = false;
  if (a) {
    conform(a, w, &a_ext, &w_ext, &rank, shape);
  } else {
    rank = rank_of(w);
    for (uint32_t k = 0; k < rank; k++) shape[k] = shape_of(w)[k];
  }
  slot_copy(r.p(), OS_A, f);
  pl(r.p())[OP_MACHINE] = M_EACH;
  pl(r.p())[OP_P] = a_ext;
  pl(r.p())[OP_Q] = w_ext;
  uint32_t n = element_count(rank, shape);
  pl(r.p())[OP_N] = n;
  Pocket* z = nested_of_shape(rank, shape);
  slot_set(r.p(), OS_RESULT, addr_of(z));
  if (n == 0) {   // the operand on the first items gives the result's prototype
    pl(r.p())[OP_STAGE] = 1;
    LocalRoot pa(nullptr, true), pw(nullptr, true);
    if (slot_p(r.p(), OS_LEFT)) pa.set(struct_first(slot_p(r.p(), OS_LEFT)));
    pw.set(struct_first(slot_p(r.p(), OS_RIGHT)));
    return ask(r, sl(r.p())[OS_A], pa.a, pw.a);
  }
  return each_call(r);
}

// ---------------------------------------------------------------- reduce and scan (general operands)

// Plain: OP_N axis length, OP_M window, OP_Q windows, OP_P position
// (over outer × windows × inner), OP_I the item being combined, OP_K inner,
// OP_J the scan's prefix end, OP_FLAGS bit 0 reversed windows.
// Slots: OS_A operand, OS_B accumulator, OS_RESULT nested result.

static uint32_t reduce_item_index(Pocket* r, uint32_t p, uint32_t i) {
  uint32_t inner = pl(r)[OP_K], q = pl(r)[OP_Q], m = pl(r)[OP_M], n = pl(r)[OP_N];
  uint32_t in = p % inner, j = (p / inner) % q, o = p / inner / q;
  uint32_t pos = (pl(r)[OP_FLAGS] & 1) ? j + m - 1 - i : j + i;
  return (o * n + pos) * inner + in;
}

static bool reduce_next(LocalRoot& r) {
  // Starts position OP_P: the accumulator is its last item.
  for (;;) {
    uint32_t p = pl(r.p())[OP_P], cells = count_of(slot_p(r.p(), OS_RESULT));
    if (p >= cells) {
      LocalRoot z(struct_finish(ref(slot_p(r.p(), OS_RESULT))), true);
      return finish(r, z.give());
    }
    uint32_t m = pl(r.p())[OP_M];
    Pocket* it = struct_item(slot_p(r.p(), OS_RIGHT), reduce_item_index(r.p(), p, m - 1));
    slot_set(r.p(), OS_B, addr_of(it));
    if (m == 1) {
      item_store(r, OS_RESULT, p, sl(r.p())[OS_B]);
      sl(r.p())[OS_B] = 0;
      pl(r.p())[OP_P] = p + 1;
      continue;
    }
    pl(r.p())[OP_I] = m - 2;
    LocalRoot y(struct_item(slot_p(r.p(), OS_RIGHT), reduce_item_index(r.p(), p, m - 2)), true);
    return ask(r, sl(r.p())[OS_A], y.a, sl(r.p())[OS_B]);
  }
}

static bool reduce_step(LocalRoot& r) {
  value_to(r, OS_B);
  uint32_t i = pl(r.p())[OP_I], p = pl(r.p())[OP_P];
  if (i == 0) {
    item_store(r, OS_RESULT, p, sl(r.p())[OS_B]);
    sl(r.p())[OS_B] = 0;
    pl(r.p())[OP_P] = p + 1;
    return reduce_next(r);
  }
  pl(r.p())[OP_I] = --i;
  LocalRoot y(struct_item(slot_p(r.p(), OS_RIGHT), reduce_item_index(r.p(), p, i)), true);
  return ask(r, sl(r.p())[OS_A], y.a, sl(r.p())[OS_B]);
}

// Scan: position p over outer × inner, prefix end OP_J, item OP_I.
static uint32_t scan_index(Pocket* r, uint32_t p, uint32_t i) {
  uint32_t inner = pl(r)[OP_K], n = pl(r)[OP_N];
  return (p / inner * n + i) * inner + p % inner;
}

static bool scan_next(LocalRoot& r) {
  for (;;) {
    uint32_t p = pl(r.p())[OP_P], j = pl(r.p())[OP_J], n = pl(r.p())[OP_N];
    if (j >= n) {
      pl(r.p())[OP_J] = j = 0;
      pl(r.p())[OP_P] = ++p;
    }
    if (p >= pl(r.p())[OP_Q]) {
      LocalRoot z(struct_finish(ref(slot_p(r.p(), OS_RESULT))), true);
      return finish(r, z.give());
    }
    Pocket* it = struct_item(slot_p(r.p(), OS_RIGHT), scan_index(r.p(), p, j));
    slot_set(r.p(), OS_B, addr_of(it));
    if (j == 0) {
      item_store(r, OS_RESULT, scan_index(r.p(), p, 0), sl(r.p())[OS_B]);
      sl(r.p())[OS_B] = 0;
      pl(r.p())[OP_J] = 1;
      continue;
    }
    pl(r.p())[OP_I] = j - 1;
    LocalRoot y(struct_item(slot_p(r.p(), OS_RIGHT), scan_index(r.p(), p, j - 1)), true);
    return ask(r, sl(r.p())[OS_A], y.a, sl(r.p())[OS_B]);
  }
}

static bool scan_step(LocalRoot& r) {
  value_to(r, OS_B);
  uint32_t i = pl(r.p())[OP_I], p = pl(r.p())[OP_P], j = pl(r.p())[OP_J];
  if (i == 0) {
    item_store(r, OS_RESULT, scan_index(r.p(), p, j), sl(r.p())[OS_B]);
    sl(r.p())[OS_B] = 0;
    pl(r.p())[OP_J] = j + 1;
    return scan_next(r);
  }
  pl(r.p())[OP_I] = --i;
  LocalRoot y(struct_item(slot_p(r.p(), OS_RIGHT), scan_index(r.p(), p, i)), true);
  return ask(r, sl(r.p())[OS_A], y.a, sl(r.p())[OS_B]);
}

// f/ f⌿ f\ f⍀ and their axis forms; axis_given is null for the glyph's own.
static bool reduce_scan_start(LocalRoot& r, Addr f, Addr op, Pocket* axis_given) {
  if (!is_fn(f)) raise_error(SYNTAX_ERROR);
  bool scan = op == TK_BSLASH || op == TK_BSLASH_BAR;
  bool first = op == TK_SLASH_BAR || op == TK_BSLASH_BAR;
  Pocket* a = slot_p(r.p(), OS_LEFT);
  if (a && scan) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  LocalRoot w(slot_p(r.p(), OS_RIGHT));
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  uint32_t rank = rank_of(w.p());
  uint32_t k = axis_given ? axis_of(axis_given, rank) : first || rank == 0 ? 0 : rank - 1;
  Geometry g = geometry(w.p(), k);
  Windows win{1, g.n, false};
  bool nwise = a != nullptr;
  if (nwise) {
    int64_t x = single_integer(a, LENGTH_ERROR);
    int64_t m = x < 0 ? -x : x;
    if (m > int64_t(g.n) + 1) raise_error(LENGTH_ERROR);
    win = Windows{uint32_t(g.n + 1 - m), uint32_t(m), x < 0};
  }
  bool scalar_f = scalar_dyadic_code(f);
  if (scalar_f) {
    Pocket* z = scan ? scan_scalar(f, w.p(), k) : reduce_scalar(f, w.p(), k, win, nwise);
    return finish(r, z);
  }
  // A general operand: one call per pair of items.
  uint32_t zshape[MAX_RANK], zrank;
  if (scan) {
    zrank = rank;
    for (uint32_t i = 0; i < rank; i++) zshape[i] = shape_of(w.p())[i];
  } else {
    result_shape(w.p(), k, nwise, win.q, zshape, &zrank);
    if (win.m == 0) raise_error(DOMAIN_ERROR);
  }
  slot_copy(r.p(), OS_A, f);
  Pocket* z = nested_of_shape(zrank, zshape);
  slot_set(r.p(), OS_RESULT, addr_of(z));
  uint32_t* P = pl(r.p());
  P[OP_N] = g.n;
  P[OP_K] = g.inner;
  P[OP_P] = 0;
  if (scan) {
    P[OP_MACHINE] = M_SCAN;
    P[OP_Q] = g.outer * g.inner;
    P[OP_J] = 0;
    if (count_of(w.p()) == 0) return finish(r, ref(w.p()));
    return scan_next(r);
  }
  P[OP_MACHINE] = M_REDUCE;
  P[OP_M] = win.m;
  P[OP_Q] = win.q;
  P[OP_FLAGS] = win.reverse ? 1 : 0;
  return reduce_next(r);
}

// ---------------------------------------------------------------- index rewrites

// Whether every item of p is a simple scalar that compares exactly (no
// floating, complex or decimal value): then two items are equal exactly
// when their indices in a common list are.
static bool items_compare_exactly(Pocket* p) {
  auto exact_type = [](ElType t) { return t != float64 && t != cmpx && t != decf_dpd; };
  if (!is_nested(p)) return exact_type(eltype_of(p));
  uint32_t n = count_of(p);
  for (uint32_t i = 0; i < n; i++) {
    Pocket* it = pk(slots_of(p)[i]);
    if (!is_array(it) || kind_of(it) != KIND_SIMPLE || rank_of(it) != 0 || !exact_type(eltype_of(it))) return false;
  }
  return true;
}

// X and Y replaced by their indices in ,X (both roots re-pointed).
static void index_rewrite(LocalRoot& a, LocalRoot& w) {
  LocalRoot t(struct_ravel(a.p(), nullptr), true);
  LocalRoot ix(search_index_of(t.p(), a.p()), true);
  LocalRoot iy(search_index_of(t.p(), w.p()), true);
  a.set(ix.give());
  w.set(iy.give());
}

// ---------------------------------------------------------------- outer product

// Plain: OP_I the pair, OP_N pairs, OP_M count of Y. Slots: OS_A operand.
static bool outer_call(LocalRoot& r) {
  uint32_t i = pl(r.p())[OP_I], m = pl(r.p())[OP_M];
  LocalRoot x(struct_item(slot_p(r.p(), OS_LEFT), i / m), true);
  LocalRoot y(struct_item(slot_p(r.p(), OS_RIGHT), i % m), true);
  return ask(r, sl(r.p())[OS_A], x.a, y.a);
}

static bool outer_step(LocalRoot& r) {
  if (pl(r.p())[OP_STAGE] == 1) return each_step(r);   // the prototype call
  uint32_t i = pl(r.p())[OP_I];
  value_store(r, OS_RESULT, i);
  pl(r.p())[OP_I] = ++i;
  if (i < pl(r.p())[OP_N]) return outer_call(r);
  return finish(r, struct_finish(ref(slot_p(r.p(), OS_RESULT))));
}

static bool outer_start(LocalRoot& r, Addr f) {
  if (!is_fn(f)) raise_error(SYNTAX_ERROR);
  Pocket* a = slot_p(r.p(), OS_LEFT);
  if (!a) raise_error(SYNTAX_ERROR, MSG_NO_MONADIC);
  LocalRoot ra(a), rw(slot_p(r.p(), OS_RIGHT));
  uint32_t rka = rank_of(ra.p()), rkw = rank_of(rw.p());
  if (rka + rkw > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t shape[MAX_RANK];
  for (uint32_t k = 0; k < rka; k++) shape[k] = shape_of(ra.p())[k];
  for (uint32_t k = 0; k < rkw; k++) shape[rka + k] = shape_of(rw.p())[k];
  uint32_t na = count_of(ra.p()), nw = count_of(rw.p());
  uint64_t total = uint64_t(na) * nw;
  if (total > 0x7FFFFFFF) raise_error(LIMIT_ERROR);
  // Nested items compared whole (∘.= ∘.≠ of mixed lists): their indices.
  LocalRoot ia(nullptr, true), iw(nullptr, true);
  if ((f == TK_EQUAL || f == TK_NOT_EQUAL) && is_nested(ra.p()) && is_nested(rw.p()) && na > 10 && nw > 10 &&
      items_compare_exactly(ra.p()) && items_compare_exactly(rw.p())) {
    ia.set(ref(ra.p()));
    iw.set(ref(rw.p()));
    index_rewrite(ia, iw);
    ra.set(ia.p());
    rw.set(iw.p());
  }
  if (scalar_dyadic_code(f)) {
    // Each item of X against all of Y in one kernel call: X's items repeated
    // along Y's count, Y repeated along X's.
    LocalRoot xs(nullptr, true), ys(nullptr, true);
    {
      LocalRoot xr(struct_reshape_to(ra.p(), 1, &na), true);
      uint32_t cnt[1] = {uint32_t(total)};
      // X repeated: each item nw times.
      LocalRoot counts(make_int_scalar(nw), true);
      if (nw == 1) xs.set(ref(xr.p()));
      else xs.set(apply_native(TK_SLASH, counts.p(), xr.p()));
      ys.set(struct_reshape_to(rw.p(), 1, cnt));
    }
    LocalRoot z(scalar_dyadic(int(f), xs.p(), ys.p()), true);
    return finish(r, struct_reshape_to(z.p(), rka + rkw, shape));
  }
  slot_copy(r.p(), OS_A, f);
  pl(r.p())[OP_MACHINE] = M_OUTER;
  pl(r.p())[OP_N] = uint32_t(total);
  pl(r.p())[OP_M] = nw;
  {
    Pocket* made = nested_of_shape(rka + rkw, shape);
    slot_set(r.p(), OS_RESULT, addr_of(made));
  }
  if (total == 0) {
    pl(r.p())[OP_STAGE] = 1;
    LocalRoot pa(struct_first(slot_p(r.p(), OS_LEFT)), true), pw(struct_first(slot_p(r.p(), OS_RIGHT)), true);
    return ask(r, sl(r.p())[OS_A], pa.a, pw.a);
  }
  return outer_call(r);
}

// ---------------------------------------------------------------- inner product

// The float64 matrix product into z (zeroed), z[i;j] summing X[i;k]×Y[k;j]
// with k rising, each product rounded before its sum: the blocks below keep
// that order, so every element comes out the same however it is blocked.
// Blocked over the inner range so that a band of Y stays in cache while every
// row of X passes over it.
static void plus_times_float_plain(const double* av, const double* wv, double* z, uint32_t rows, uint32_t n,
                                   uint32_t cols) {
  constexpr uint32_t KB = 128, JB = 512;
  for (uint32_t k0 = 0; k0 < n; k0 += KB)
    for (uint32_t j0 = 0; j0 < cols; j0 += JB) {
      uint32_t k1 = k0 + KB < n ? k0 + KB : n, j1 = j0 + JB < cols ? j0 + JB : cols;
      for (uint32_t i = 0; i < rows; i++) {
        double* zr = &z[uint64_t(i) * cols];
        for (uint32_t k = k0; k < k1; k++) {
          double x = av[uint64_t(i) * n + k];
          const double* wr = &wv[uint64_t(k) * cols];
          for (uint32_t j = j0; j < j1; j++) zr[j] += x * wr[j];
        }
      }
    }
}

#if defined(__x86_64__)
// The same with 4 x 8 blocks of z held in registers across a band of k.
// Multiplies and adds stay separate: the routine may use AVX2 but not FMA,
// so the compiler cannot fuse them.
__attribute__((target("avx2"))) static void plus_times_float_avx2(const double* av, const double* wv, double* z,
                                                                  uint32_t rows, uint32_t n, uint32_t cols) {
  constexpr uint32_t KB = 128;
  uint32_t r4 = rows & ~3u, c8 = cols & ~7u;
  for (uint32_t k0 = 0; k0 < n; k0 += KB) {
    uint32_t k1 = k0 + KB < n ? k0 + KB : n;
    for (uint32_t i = 0; i < r4; i += 4)
      for (uint32_t j = 0; j < c8; j += 8) {
        __m256d c[4][2];
        for (int r = 0; r < 4; r++) {
          c[r][0] = _mm256_loadu_pd(z + uint64_t(i + r) * cols + j);
          c[r][1] = _mm256_loadu_pd(z + uint64_t(i + r) * cols + j + 4);
        }
        for (uint32_t k = k0; k < k1; k++) {
          __m256d w0 = _mm256_loadu_pd(wv + uint64_t(k) * cols + j);
          __m256d w1 = _mm256_loadu_pd(wv + uint64_t(k) * cols + j + 4);
          for (int r = 0; r < 4; r++) {
            __m256d x = _mm256_broadcast_sd(av + uint64_t(i + r) * n + k);
            c[r][0] = _mm256_add_pd(c[r][0], _mm256_mul_pd(x, w0));
            c[r][1] = _mm256_add_pd(c[r][1], _mm256_mul_pd(x, w1));
          }
        }
        for (int r = 0; r < 4; r++) {
          _mm256_storeu_pd(z + uint64_t(i + r) * cols + j, c[r][0]);
          _mm256_storeu_pd(z + uint64_t(i + r) * cols + j + 4, c[r][1]);
        }
      }
    // The columns past the last block of 8, then the rows past the last block of 4.
    for (uint32_t i = 0; i < rows; i++) {
      double* zr = &z[uint64_t(i) * cols];
      uint32_t j0 = i < r4 ? c8 : 0;
      for (uint32_t k = k0; k < k1; k++) {
        double x = av[uint64_t(i) * n + k];
        const double* wr = &wv[uint64_t(k) * cols];
        for (uint32_t j = j0; j < cols; j++) zr[j] += x * wr[j];
      }
    }
  }
}

// AVX-512: MR rows by 16 columns of z in registers (the last block of
// columns masked) across each band of k. Each product passes through an
// empty asm statement so that it is rounded on its own: the compiler may
// not fuse it with the add that follows, where AVX-512 brings FMA along.
template <int MR>
__attribute__((target("avx512f"))) static void plus_times_rows_avx512(const double* av, const double* wv, double* z,
                                                                     uint32_t i, uint32_t n, uint32_t cols,
                                                                     uint32_t k0, uint32_t k1) {
  for (uint32_t j = 0; j < cols; j += 16) {
    uint32_t left = cols - j;
    __mmask8 m0 = left >= 8 ? 0xFF : __mmask8((1u << left) - 1);
    __mmask8 m1 = left >= 16 ? 0xFF : left <= 8 ? 0 : __mmask8((1u << (left - 8)) - 1);
    __m512d c[MR][2];
    for (int r = 0; r < MR; r++) {
      c[r][0] = _mm512_maskz_loadu_pd(m0, z + uint64_t(i + r) * cols + j);
      c[r][1] = _mm512_maskz_loadu_pd(m1, z + uint64_t(i + r) * cols + j + 8);
    }
    const double* wk = wv + uint64_t(k0) * cols + j;
    for (uint32_t k = k0; k < k1; k++, wk += cols) {
      __m512d w0 = _mm512_maskz_loadu_pd(m0, wk);
      __m512d w1 = _mm512_maskz_loadu_pd(m1, wk + 8);
      for (int r = 0; r < MR; r++) {
        __m512d x = _mm512_set1_pd(av[uint64_t(i + r) * n + k]);
        __m512d p0 = _mm512_mul_pd(x, w0), p1 = _mm512_mul_pd(x, w1);
        asm("" : "+v"(p0), "+v"(p1));
        c[r][0] = _mm512_add_pd(c[r][0], p0);
        c[r][1] = _mm512_add_pd(c[r][1], p1);
      }
    }
    for (int r = 0; r < MR; r++) {
      _mm512_mask_storeu_pd(z + uint64_t(i + r) * cols + j, m0, c[r][0]);
      _mm512_mask_storeu_pd(z + uint64_t(i + r) * cols + j + 8, m1, c[r][1]);
    }
  }
}

__attribute__((target("avx512f"))) static void plus_times_float_avx512(const double* av, const double* wv, double* z,
                                                                      uint32_t rows, uint32_t n, uint32_t cols) {
  constexpr uint32_t KB = 128;
  for (uint32_t k0 = 0; k0 < n; k0 += KB) {
    uint32_t k1 = k0 + KB < n ? k0 + KB : n, i = 0;
    for (; i + 8 <= rows; i += 8) plus_times_rows_avx512<8>(av, wv, z, i, n, cols, k0, k1);
    for (; i + 4 <= rows; i += 4) plus_times_rows_avx512<4>(av, wv, z, i, n, cols, k0, k1);
    for (; i < rows; i++) plus_times_rows_avx512<1>(av, wv, z, i, n, cols, k0, k1);
  }
}
#endif

// A band of rows of the float product: a and z from the band's first row.
namespace {
struct PlusTimesJob {
  void (*run)(const double*, const double*, double*, uint32_t, uint32_t, uint32_t);
  const double* wv;
  uint32_t n, cols;
};
}  // namespace

static uint32_t plus_times_rows(const void* a, const void* b, void* z, size_t rows, uint32_t) {
  const PlusTimesJob& job = *static_cast<const PlusTimesJob*>(b);
  job.run(static_cast<const double*>(a), job.wv, static_cast<double*>(z), uint32_t(rows), job.n, job.cols);
  return 0;
}

// The matrix product +.× on simple numbers: int64 sums of int products, or
// float64; null when the types do not suit it.
static Pocket* plus_times(Pocket* a_in, Pocket* w_in, uint32_t rows, uint32_t n, uint32_t cols, uint32_t zrank,
                          const uint32_t* zshape) {
  LocalRoot a(a_in), w(w_in);
  ElType ta = eltype_of(a.p()), tw = eltype_of(w.p());
  auto numeric = [](ElType t) { return t == boolean || t == int8 || t == int16 || t == int32 || t == float64; };
  if (!numeric(ta) || !numeric(tw)) return nullptr;
  uint64_t cells = uint64_t(rows) * cols;
  if (ta != float64 && tw != float64) {
    std::vector<int64_t> av(uint64_t(rows) * n), wv(uint64_t(n) * cols), z(cells, 0);
    double amax = 0, wmax = 0;
    for (uint64_t i = 0; i < av.size(); i++) amax = std::fmax(amax, std::fabs(double(av[i] = int_at(data_of(a.p()), ta, i))));
    for (uint64_t i = 0; i < wv.size(); i++) wmax = std::fmax(wmax, std::fabs(double(wv[i] = int_at(data_of(w.p()), tw, i))));
    // Exact in int64 only while no sum can pass 2^53; else float64 below.
    bool exact = double(n) * amax * wmax < 9007199254740992.0;
    for (uint32_t i = 0; exact && i < rows; i++)
      for (uint32_t k = 0; k < n; k++) {
        int64_t x = av[uint64_t(i) * n + k];
        if (!x) continue;
        const int64_t* wr = &wv[uint64_t(k) * cols];
        int64_t* zr = &z[uint64_t(i) * cols];
        for (uint32_t j = 0; j < cols; j++) zr[j] += x * wr[j];
      }
    if (exact) return from_int64(z, zrank, zshape);
  }
  // The result is made first: the float arguments are then read in place
  // (nothing below allocates in the workspace), the others as copies.
  LocalRoot zr(shaped(float64, zrank, zshape), true);
  double* z = static_cast<double*>(data_of(zr.p()));
  std::memset(z, 0, cells * sizeof(double));
  std::vector<double> ac, wc;
  auto as_doubles = [](Pocket* p, ElType t, uint64_t count, std::vector<double>& copy) -> const double* {
    if (t == float64) return static_cast<const double*>(data_of(p));
    copy.resize(count);
    for (uint64_t i = 0; i < count; i++) copy[i] = double(int_at(data_of(p), t, i));
    return copy.data();
  };
  const double* av = as_doubles(a.p(), ta, uint64_t(rows) * n, ac);
  const double* wv = as_doubles(w.p(), tw, uint64_t(n) * cols, wc);
  PlusTimesJob job{plus_times_float_plain, wv, n, cols};
#if defined(__x86_64__)
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx512) job.run = plus_times_float_avx512;
  else if (avx2) job.run = plus_times_float_avx2;
#endif
  // Large products go in bands of rows among the worker threads.
  if (rows > 1 && double(rows) * n * cols >= double(PARALLEL_KERNEL_MIN) && n < (1u << 26) && cols < (1u << 26))
    parallel_blocks({plus_times_rows, av, &job, z, 64 * n, 0, 64 * cols, rows, 0});
  else
    job.run(av, wv, z, rows, n, cols);
  for (uint64_t i = 0; i < cells; i++)
    if (!std::isfinite(z[i])) return nullptr;
  narrow_in_place(zr.p());
  return zr.give();
}

// Plain: OP_P the result cell, OP_N cells, OP_K inner length, OP_M columns,
// OP_I the item, OP_STAGE 0 collecting g's results, 1 reducing with f;
// OP_FLAGS bit 0 X extends, bit 1 Y extends. Slots: OS_A f, OS_B g,
// OS_C the vector of g's results, OS_D the accumulator.
static bool inner_call_g(LocalRoot& r) {
  uint32_t p = pl(r.p())[OP_P], k = pl(r.p())[OP_I], n = pl(r.p())[OP_K], m = pl(r.p())[OP_M];
  uint32_t fl = pl(r.p())[OP_FLAGS];
  uint32_t row = p / m, col = p % m;
  uint32_t ai = (fl & 4) ? 0 : (fl & 1) ? row : row * n + k;
  uint32_t wi = (fl & 8) ? 0 : (fl & 2) ? col : k * m + col;
  LocalRoot x(struct_item(slot_p(r.p(), OS_LEFT), ai), true);
  LocalRoot y(struct_item(slot_p(r.p(), OS_RIGHT), wi), true);
  return ask(r, sl(r.p())[OS_B], x.a, y.a);
}

static bool inner_next(LocalRoot& r) {
  uint32_t p = pl(r.p())[OP_P];
  if (p >= pl(r.p())[OP_N]) return finish(r, struct_finish(ref(slot_p(r.p(), OS_RESULT))));
  uint32_t n = pl(r.p())[OP_K];
  {
    Pocket* made = nested_of_shape(1, &n);
    slot_set(r.p(), OS_C, addr_of(made));
  }
  pl(r.p())[OP_STAGE] = 0;
  pl(r.p())[OP_I] = 0;
  return inner_call_g(r);
}

static bool inner_step(LocalRoot& r) {
  uint32_t* P = pl(r.p());
  uint32_t n = P[OP_K];
  if (P[OP_STAGE] == 0) {
    value_store(r, OS_C, pl(r.p())[OP_I]);
    uint32_t k = ++pl(r.p())[OP_I];
    if (k < n) return inner_call_g(r);
    Addr f = sl(r.p())[OS_A];
    if (scalar_dyadic_code(f)) {
      // f/ of the results by the kernels; the cell is the reduction's item.
      LocalRoot v(struct_finish(ref(slot_p(r.p(), OS_C))), true);
      Windows win{1, n, false};
      LocalRoot red(reduce_scalar(f, v.p(), 0, win, false), true);
      item_store(r, OS_RESULT, pl(r.p())[OP_P], addr_of(struct_item(red.p(), 0)));
      pl(r.p())[OP_P]++;
      return inner_next(r);
    }
    slot_copy(r.p(), OS_D, *item_slot(r.p(), OS_C, n - 1));
    if (n == 1) {
      item_store(r, OS_RESULT, pl(r.p())[OP_P], sl(r.p())[OS_D]);
      sl(r.p())[OS_D] = 0;
      pl(r.p())[OP_P]++;
      return inner_next(r);
    }
    pl(r.p())[OP_STAGE] = 1;
    pl(r.p())[OP_I] = n - 2;
    return ask(r, f, *item_slot(r.p(), OS_C, n - 2), sl(r.p())[OS_D]);
  }
  value_to(r, OS_D);
  uint32_t k = pl(r.p())[OP_I];
  if (k == 0) {
    item_store(r, OS_RESULT, pl(r.p())[OP_P], sl(r.p())[OS_D]);
    sl(r.p())[OS_D] = 0;
    pl(r.p())[OP_P]++;
    return inner_next(r);
  }
  pl(r.p())[OP_I] = --k;
  return ask(r, sl(r.p())[OS_A], *item_slot(r.p(), OS_C, k), sl(r.p())[OS_D]);
}

static bool inner_start(LocalRoot& r, Addr f, Addr g) {
  if (!is_fn(f) || !is_fn(g)) raise_error(SYNTAX_ERROR);
  Pocket* a = slot_p(r.p(), OS_LEFT);
  if (!a) raise_error(SYNTAX_ERROR, MSG_NO_MONADIC);
  LocalRoot ra(a), rw(slot_p(r.p(), OS_RIGHT));
  uint32_t rka = rank_of(ra.p()), rkw = rank_of(rw.p());
  uint32_t la = rka ? shape_of(ra.p())[rka - 1] : 1, lw = rkw ? shape_of(rw.p())[0] : 1;
  if (la != lw && la != 1 && lw != 1) raise_error(LENGTH_ERROR);
  uint32_t n = la == 1 ? lw : la;
  bool a_ext = la != n, w_ext = lw != n;   // a length-1 axis extends
  uint32_t zrank = (rka ? rka - 1 : 0) + (rkw ? rkw - 1 : 0);
  if (zrank > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t zshape[MAX_RANK], j = 0;
  for (uint32_t k = 0; k + 1 < rka; k++) zshape[j++] = shape_of(ra.p())[k];
  for (uint32_t k = 1; k < rkw; k++) zshape[j++] = shape_of(rw.p())[k];
  uint32_t rows = 1, cols = 1;
  for (uint32_t k = 0; k + 1 < rka; k++) rows *= shape_of(ra.p())[k];
  for (uint32_t k = 1; k < rkw; k++) cols *= shape_of(rw.p())[k];
  bool simple = !is_nested(ra.p()) && !is_nested(rw.p());
  // ∧.= ∨.≠ +.= +.≠ of lists whose items are simple scalars compared
  // exactly: the same products of their indices.
  LocalRoot ia(nullptr, true), iw(nullptr, true);
  bool counting = (f == TK_AND && g == TK_EQUAL) || (f == TK_OR && g == TK_NOT_EQUAL) ||
                  (f == TK_PLUS && (g == TK_EQUAL || g == TK_NOT_EQUAL));
  if (!simple && counting && items_compare_exactly(ra.p()) && items_compare_exactly(rw.p())) {
    ia.set(ref(ra.p()));
    iw.set(ref(rw.p()));
    index_rewrite(ia, iw);
    ra.set(ia.p());
    rw.set(iw.p());
    simple = true;
  }
  if (simple && f == TK_PLUS && g == TK_TIMES && n > 0 && !a_ext && !w_ext) {
    Pocket* z = plus_times(ra.p(), rw.p(), rows, n, cols, zrank, zshape);
    if (z) return finish(r, z);
  }
  if (simple && scalar_dyadic_code(f) && scalar_dyadic_code(g)) {
    // Row i of the result: f⌿ of (X[i;] against each row of Y) g Y.
    LocalRoot z(nested_of_shape(1, &rows), true);
    uint32_t wshape[2] = {n, cols};
    // Y as n rows of `cols` items (a length-1 first axis repeats its row).
    LocalRoot y(nullptr, true);
    if (w_ext) {
      uint32_t one_row[2] = {1, cols};
      LocalRoot row(struct_reshape_to(rw.p(), 2, one_row), true);
      LocalRoot cnt(make_int_scalar(n), true);
      y.set(apply_native(TK_SLASH_BAR, cnt.p(), row.p()));
    } else {
      y.set(struct_reshape_to(rw.p(), 2, wshape));
    }
    for (uint32_t i = 0; i < rows; i++) {
      // X[i;k] repeated along row k.
      uint32_t nx = count_of(ra.p());
      LocalRoot xv(new_vector(eltype_of(ra.p()), n), true);
      for (uint32_t k = 0; k < n; k++)
        elements_copy(eltype_of(ra.p()), data_of(xv.p()), k, data_of(ra.p()),
                      nx == 1 ? 0 : a_ext ? i : uint64_t(i) * n + k, 1);
      narrow_in_place(xv.p());
      LocalRoot cnt(make_int_scalar(cols), true);
      LocalRoot xrep(cols == 1 ? ref(xv.p()) : apply_native(TK_SLASH, cnt.p(), xv.p()), true);
      LocalRoot xm(struct_reshape_to(xrep.p(), 2, wshape), true);
      LocalRoot t(scalar_dyadic(int(g), xm.p(), y.p()), true);
      Windows win{1, n, false};
      LocalRoot red(reduce_scalar(f, t.p(), 0, win, false), true);
      Addr* s = slots_of(z.p()) + i;
      release(pk(*s));
      *s = addr_of(red.give());
    }
    // Rows to the result: each row holds `cols` items.
    uint32_t cells = rows * cols;
    LocalRoot flat(nested_of_shape(1, &cells), true);
    for (uint32_t i = 0; i < rows; i++)
      for (uint32_t c = 0; c < cols; c++) {
        Pocket* item = struct_item(pk(slots_of(z.p())[i]), c);
        Addr* s = slots_of(flat.p()) + uint64_t(i) * cols + c;
        release(pk(*s));
        *s = addr_of(item);
      }
    if (rows * cols == 0) {
      LocalRoot id(n == 0 ? identity_scalar(f) : ref(perm_zero()), true);
      return finish(r, struct_reshape_to(id.p(), zrank, zshape));
    }
    LocalRoot fin(struct_finish(flat.give()), true);
    return finish(r, struct_reshape_to(fin.p(), zrank, zshape));
  }
  if (n == 0) {
    if (!scalar_dyadic_code(f)) raise_error(DOMAIN_ERROR);
    return finish(r, identity_fill(f, zrank, zshape));
  }
  slot_copy(r.p(), OS_A, f);
  slot_copy(r.p(), OS_B, g);
  uint32_t* P = pl(r.p());
  P[OP_MACHINE] = M_INNER;
  P[OP_N] = rows * cols;
  P[OP_K] = n;
  P[OP_M] = cols;
  P[OP_P] = 0;
  P[OP_FLAGS] = (a_ext ? 1u : 0u) | (w_ext ? 2u : 0u) | (count_of(ra.p()) == 1 ? 4u : 0u) |
                (count_of(rw.p()) == 1 ? 8u : 0u);
  {
    Pocket* made = nested_of_shape(zrank, zshape);
    slot_set(r.p(), OS_RESULT, addr_of(made));
  }
  if (rows * cols == 0) return finish(r, struct_finish(ref(slot_p(r.p(), OS_RESULT))));
  return inner_next(r);
}

// ---------------------------------------------------------------- power

// The inverse of a function, as a function value, or 0 when it has none.
// Monadic: + − ÷ ~ ⌽ ⊖ ⍉ * ⍟ and ⊢ ⊣; dyadic (X f⍣¯1 Y solves X f Z = Y):
// + − × ÷ * ⍟ ⌽ ⊖ through derived forms built here.
static Addr inverse_of(Addr f, bool dyadic, LocalRoot& hold);

static bool power_step(LocalRoot& r) {
  value_to(r, OS_B);
  uint32_t left = --pl(r.p())[OP_N];
  if (left == 0) {
    Addr v = sl(r.p())[OS_B];
    sl(r.p())[OS_B] = 0;
    return finish(r, pk(v));
  }
  if (exec_weak_interrupt) {
    exec_weak_interrupt = false;
    raise_error(1003);
  }
  return ask(r, sl(r.p())[OS_A], sl(r.p())[OS_LEFT], sl(r.p())[OS_B]);
}

// f⍣g: OS_B the previous value, OS_C the new one; OP_STAGE 0 after f, 1 after g.
static bool power_until_step(LocalRoot& r) {
  if (pl(r.p())[OP_STAGE] == 0) {
    value_to(r, OS_C);
    pl(r.p())[OP_STAGE] = 1;
    return ask(r, sl(r.p())[OS_D], sl(r.p())[OS_C], sl(r.p())[OS_B]);
  }
  Addr v = sl(r.p())[OS_VALUE];
  if (!is_array_addr(v)) raise_error(VALUE_ERROR);
  Pocket* t = pk(v);
  if (is_nested(t) || count_of(t) != 1) raise_error(LENGTH_ERROR);
  int64_t x;
  {
    LocalRoot rt(t);
    Cursor c;
    cursor_open(&c, &rt);
    cursor_set_target(&c, float64);
    cursor_next(&c);
    double d = c.as_double();
    rt.cursor = nullptr;
    if (d != 0 && d != 1) raise_error(DOMAIN_ERROR);
    x = int64_t(d);
  }
  if (x == 1) {
    Addr z = sl(r.p())[OS_C];
    sl(r.p())[OS_C] = 0;
    return finish(r, pk(z));
  }
  if (exec_weak_interrupt) {
    exec_weak_interrupt = false;
    raise_error(1003);
  }
  slot_set(r.p(), OS_B, sl(r.p())[OS_C]);
  sl(r.p())[OS_C] = 0;
  pl(r.p())[OP_STAGE] = 0;
  return ask(r, sl(r.p())[OS_A], sl(r.p())[OS_LEFT], sl(r.p())[OS_B]);
}

static bool power_start(LocalRoot& r, Addr f, Addr g) {
  if (!is_fn(f)) raise_error(SYNTAX_ERROR);
  pl(r.p())[OP_STAGE] = 0;
  if (is_fn(g)) {
    slot_copy(r.p(), OS_A, f);
    slot_copy(r.p(), OS_D, g);
    slot_copy(r.p(), OS_B, sl(r.p())[OS_RIGHT]);
    pl(r.p())[OP_MACHINE] = M_POWER_UNTIL;
    return ask(r, f, sl(r.p())[OS_LEFT], sl(r.p())[OS_B]);
  }
  Pocket* n_arr = pk(g);
  if (!is_array(n_arr)) raise_error(DOMAIN_ERROR);
  if (rank_of(n_arr) != 0) raise_error(RANK_ERROR);
  int64_t n = single_integer(n_arr, RANK_ERROR);
  if (n == 0) return finish(r, ref(slot_p(r.p(), OS_RIGHT)));
  LocalRoot hold(nullptr, true);
  Addr fn = f;
  if (n < 0) {
    fn = inverse_of(f, slot_p(r.p(), OS_LEFT) != nullptr, hold);
    if (!fn) raise_error(NONCE_ERROR);
    n = -n;
  }
  slot_copy(r.p(), OS_A, fn);
  pl(r.p())[OP_MACHINE] = M_POWER;
  pl(r.p())[OP_N] = uint32_t(n);
  return ask(r, fn, sl(r.p())[OS_LEFT], sl(r.p())[OS_RIGHT]);
}

// ---------------------------------------------------------------- one or two calls

// Commute, compose and the atop/fork of trains: a fixed list of calls.
// OS_A and OS_B the functions; OP_STAGE the call; OS_C an intermediate.
static bool call_once_step(LocalRoot& r) {
  Addr v = sl(r.p())[OS_VALUE];
  sl(r.p())[OS_VALUE] = 0;
  return finish(r, is_pocket_ref(v) ? pk(v) : nullptr);
}

// As M_CALL_ONCE, where the call must give a value (85⌶ with left argument 0).
static bool value_once_step(LocalRoot& r) {
  Addr v = sl(r.p())[OS_VALUE];
  if (!is_pocket_ref(v)) raise_error(85);
  sl(r.p())[OS_VALUE] = 0;
  return finish(r, pk(v));
}

// N⌶ through the executor: a service written in APL is ⍎ of a text.
static bool ibeam_start(LocalRoot& r, Addr operand) {
  bool need_value = false;
  LocalRoot text(ibeam_apl_text(operand, slot_p(r.p(), OS_LEFT), slot_p(r.p(), OS_RIGHT), &need_value), true);
  if (!text.p()) return finish(r, ibeam_apply_operand(operand, slot_p(r.p(), OS_LEFT), slot_p(r.p(), OS_RIGHT)));
  pl(r.p())[OP_MACHINE] = need_value ? M_VALUE_ONCE : M_CALL_ONCE;
  return ask(r, TK_EXECUTE, 0, text.a);
}

static bool compose_step(LocalRoot& r) {
  // g has given its value: f applies to it (with X when there is one).
  value_to(r, OS_C);
  pl(r.p())[OP_MACHINE] = M_CALL_ONCE;
  return ask(r, sl(r.p())[OS_A], sl(r.p())[OS_LEFT], sl(r.p())[OS_C]);
}

static bool commute_start(LocalRoot& r, Addr f) {
  if (!is_fn(f)) raise_error(SYNTAX_ERROR);
  pl(r.p())[OP_MACHINE] = M_CALL_ONCE;
  Addr w = sl(r.p())[OS_RIGHT], a = sl(r.p())[OS_LEFT];
  return ask(r, f, w, a ? a : w);
}

static bool compose_start(LocalRoot& r, Addr f, Addr g) {
  Addr a = sl(r.p())[OS_LEFT], w = sl(r.p())[OS_RIGHT];
  bool fa = is_array_addr(f), ga = is_array_addr(g);
  if (fa && ga) raise_error(SYNTAX_ERROR);
  if (fa || ga) {
    if (a) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
    pl(r.p())[OP_MACHINE] = M_CALL_ONCE;
    return fa ? ask(r, g, f, w) : ask(r, f, w, g);
  }
  slot_copy(r.p(), OS_A, f);
  pl(r.p())[OP_MACHINE] = M_COMPOSE;
  return ask(r, g, 0, w);
}

// Trains: OS_A the right tine's value; OP_STAGE 0 after the right tine, 1
// after the left.
static bool train_step(LocalRoot& r) {
  Pocket* d = slot_p(r.p(), OS_DERIVED);
  Addr* t = df(d);
  uint32_t stage = pl(r.p())[OP_STAGE];
  if (t[2] == 0) {   // an atop: the left tine applies to the right one's value
    value_to(r, OS_A);
    pl(r.p())[OP_MACHINE] = M_CALL_ONCE;
    return ask(r, t[0], 0, sl(r.p())[OS_A]);
  }
  if (stage == 0) {
    value_to(r, OS_A);
    if (is_array_addr(t[0])) {
      pl(r.p())[OP_MACHINE] = M_CALL_ONCE;
      return ask(r, t[1], t[0], sl(r.p())[OS_A]);
    }
    pl(r.p())[OP_STAGE] = 1;
    return ask(r, t[0], sl(r.p())[OS_LEFT], sl(r.p())[OS_RIGHT]);
  }
  value_to(r, OS_B);
  pl(r.p())[OP_MACHINE] = M_CALL_ONCE;
  return ask(r, df(slot_p(r.p(), OS_DERIVED))[1], sl(r.p())[OS_B], sl(r.p())[OS_A]);
}

static bool train_start(LocalRoot& r) {
  Addr* t = df(slot_p(r.p(), OS_DERIVED));
  pl(r.p())[OP_MACHINE] = M_TRAIN;
  pl(r.p())[OP_STAGE] = 0;
  Addr right = t[2] ? t[2] : t[1];
  return ask(r, right, sl(r.p())[OS_LEFT], sl(r.p())[OS_RIGHT]);
}

// ---------------------------------------------------------------- rank

// Plain: OP_I the frame item, OP_N frame items, OP_P/OP_Q the cell ranks of
// X and Y, OP_M/OP_K their frame lengths (items) — 1 when the frame is
// empty, so that the one cell serves every item. Slots: OS_A the operand,
// OS_RESULT the nested cell results (frame shape).
static Pocket* cell_of(Pocket* w_in, uint32_t cell_rank, uint32_t i) {
  LocalRoot w(w_in);
  if (!is_array(w.p()) || cell_rank > rank_of(w.p())) raise_error(DOMAIN_ERROR);
  uint32_t r = rank_of(w.p());
  uint32_t shape[MAX_RANK];
  uint32_t cells = 1;
  for (uint32_t k = 0; k < cell_rank; k++) {
    shape[k] = shape_of(w.p())[r - cell_rank + k];
    cells *= shape[k];
  }
  if (cell_rank == r) return ref(w.p());
  if ((uint64_t(i) + 1) * cells > count_of(w.p())) raise_error(DOMAIN_ERROR);
  ElType t = eltype_of(w.p());
  Pocket* z = shaped(t, cell_rank, shape);
  LocalRoot rz(z, true);
  elements_copy(t, data_of(rz.p()), 0, data_of(w.p()), uint64_t(i) * cells, cells);
  if (t == nested && cells == 0) slots_of(rz.p())[0] = addr_of(ref(pk(slots_of(w.p())[0])));
  if (t != nested) narrow_in_place(rz.p());
  return struct_finish(rz.give());
}

static bool rank_call(LocalRoot& r) {
  uint32_t i = pl(r.p())[OP_I];
  Pocket* a = slot_p(r.p(), OS_LEFT);
  LocalRoot ac(nullptr, true), wc(nullptr, true);
  if (a) ac.set(cell_of(a, pl(r.p())[OP_P], pl(r.p())[OP_M] == 1 ? 0 : i));
  wc.set(cell_of(slot_p(r.p(), OS_RIGHT), pl(r.p())[OP_Q], pl(r.p())[OP_K] == 1 ? 0 : i));
  return ask(r, sl(r.p())[OS_A], ac.a, wc.a);
}

static bool rank_step(LocalRoot& r) {
  if (pl(r.p())[OP_STAGE] == 1) {   // an empty frame: the result's cell shape from a fill cell
    value_to(r, OS_B);
    Pocket* v = slot_p(r.p(), OS_B);
    Pocket* z = slot_p(r.p(), OS_RESULT);
    uint32_t fr = rank_of(z), vr = rank_or_zero(v);
    if (fr + vr > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
    uint32_t shape[MAX_RANK];
    for (uint32_t k = 0; k < fr; k++) shape[k] = shape_of(z)[k];
    for (uint32_t k = 0; k < vr; k++) shape[fr + k] = shape_of(v)[k];
    return finish(r, struct_reshape_to(v, fr + vr, shape));
  }
  uint32_t i = pl(r.p())[OP_I];
  value_store(r, OS_RESULT, i);
  pl(r.p())[OP_I] = ++i;
  if (i < pl(r.p())[OP_N]) return rank_call(r);
  LocalRoot items(struct_finish(ref(slot_p(r.p(), OS_RESULT))), true);
  if (!is_nested(items.p())) return finish(r, items.give());
  return finish(r, struct_mix(items.p(), nullptr));
}

static bool rank_start(LocalRoot& r, Addr f, Addr k) {
  if (!is_fn(f) || !is_array_addr(k)) raise_error(SYNTAX_ERROR);
  Pocket* kp = pk(k);
  if (!is_array(kp)) raise_error(DOMAIN_ERROR);
  if (is_nested(kp) || rank_of(kp) > 1) raise_error(RANK_ERROR);
  uint32_t nk = count_of(kp);
  if (nk < 1 || nk > 3) raise_error(LENGTH_ERROR);
  int64_t kv[3];
  {
    LocalRoot rk(kp);
    Cursor c;
    cursor_open(&c, &rk);
    cursor_set_target(&c, float64);
    for (uint32_t i = 0; i < nk; i++) {
      cursor_next(&c);
      double d = c.as_double();
      if (d != std::nearbyint(d)) raise_error(DOMAIN_ERROR);
      kv[i] = d > 1000 ? 1000 : d < -1000 ? -1000 : int64_t(d);
    }
    rk.cursor = nullptr;
  }
  // (c) is c c c; (b c) is c b c; (a b c) as written.
  int64_t km = nk == 3 ? kv[0] : nk == 2 ? kv[1] : kv[0];
  int64_t kl = nk == 1 ? kv[0] : nk == 2 ? kv[0] : kv[1];
  int64_t kr = nk == 3 ? kv[2] : nk == 2 ? kv[1] : kv[0];
  Pocket* a = slot_p(r.p(), OS_LEFT);
  Pocket* w = slot_p(r.p(), OS_RIGHT);
  auto cell_rank = [](int64_t k, uint32_t rank) {
    int64_t c = k < 0 ? int64_t(rank) + k : k;
    return uint32_t(c < 0 ? 0 : c > int64_t(rank) ? rank : c);
  };
  uint32_t rw = rank_of(w), qw = cell_rank(a ? kr : km, rw), fw = rw - qw;
  uint32_t ra = a ? rank_of(a) : 0, qa = a ? cell_rank(kl, ra) : 0, fa = ra - qa;
  const uint32_t* frame = shape_of(w);
  uint32_t frank = fw;
  if (a) {
    if (fa && fw) {
      if (fa != fw || std::memcmp(shape_of(a), shape_of(w), fa * 4) != 0) raise_error(LENGTH_ERROR, MSG_FRAMES);
    }
    if (fa > fw) {
      frame = shape_of(a);
      frank = fa;
    }
  }
  uint32_t fshape[MAX_RANK];
  for (uint32_t i = 0; i < frank; i++) fshape[i] = frame[i];
  uint32_t n = element_count(frank, fshape);
  // A scalar function is rank 0 already.
  if (!a && scalar_monadic_code(f)) return finish(r, apply_native(f, nullptr, w));
  slot_copy(r.p(), OS_A, f);
  uint32_t* P = pl(r.p());
  P[OP_MACHINE] = M_RANK;
  P[OP_N] = n;
  P[OP_P] = qa;
  P[OP_Q] = qw;
  P[OP_M] = fa ? 2 : 1;
  P[OP_K] = fw ? 2 : 1;
  P[OP_I] = 0;
  {
    Pocket* made = nested_of_shape(frank, fshape);
    slot_set(r.p(), OS_RESULT, addr_of(made));
  }
  if (n == 0) {
    pl(r.p())[OP_STAGE] = 1;
    // A fill cell of each argument.
    LocalRoot ac(nullptr, true), wc(nullptr, true);
    auto fill_cell = [&](Pocket* x, uint32_t q) {
      LocalRoot rx(x);
      uint32_t shape[MAX_RANK];
      for (uint32_t k = 0; k < q; k++) shape[k] = shape_of(rx.p())[rank_of(rx.p()) - q + k];
      LocalRoot fe(fill_element(rx.p()), true);
      return struct_reshape_to(fe.p(), q, shape);
    };
    if (slot_p(r.p(), OS_LEFT)) ac.set(fill_cell(slot_p(r.p(), OS_LEFT), qa));
    wc.set(fill_cell(slot_p(r.p(), OS_RIGHT), qw));
    return ask(r, sl(r.p())[OS_A], ac.a, wc.a);
  }
  return rank_call(r);
}

// ---------------------------------------------------------------- key

// Plain: OP_I the group, OP_N groups. Slots: OS_A the operand, OS_B the
// groups' positions, OS_C the distinct keys, OS_RESULT the results.

// The major cells of y at the (⎕IO-based) positions of vector idx.
static Pocket* cells_at(Pocket* y_in, Pocket* idx_in) {
  LocalRoot y(y_in), idx(idx_in);
  uint32_t r = rank_of(y.p()), m = count_of(idx.p());
  uint32_t shape[MAX_RANK];
  uint32_t cell = 1;
  for (uint32_t k = 1; k < r; k++) cell *= shape[k] = shape_of(y.p())[k];
  shape[0] = m;
  ElType t = eltype_of(y.p());
  LocalRoot z(shaped(t, r, shape), true);
  int32_t io = sysvar_int(SV_IO);
  ElType ti = eltype_of(idx.p());
  uint32_t eb = eltype_desc[t].bytes;
  if (cell == 1 && t != boolean && t != nested && (eb == 1 || eb == 2 || eb == 4 || eb == 8) &&
      (ti == int8 || ti == int16 || ti == int32) && m > 1) {
    // Items of a vector: gathered directly, as the group's positions are.
    auto gather = [&](auto elem, auto index) {
      using E = decltype(elem);
      using I = decltype(index);
      const I* ix = static_cast<const I*>(data_of(idx.p()));
      const E* yd = static_cast<const E*>(data_of(y.p()));
      E* zd = static_cast<E*>(data_of(z.p()));
      for (uint32_t i = 0; i < m; i++) zd[i] = yd[int64_t(ix[i]) - io];
    };
    auto by_index = [&](auto elem) {
      if (ti == int8) gather(elem, int8_t{});
      else if (ti == int16) gather(elem, int16_t{});
      else gather(elem, int32_t{});
    };
    switch (eb) {
      case 1: by_index(uint8_t{}); break;
      case 2: by_index(uint16_t{}); break;
      case 4: by_index(uint32_t{}); break;
      default: by_index(uint64_t{}); break;
    }
    narrow_in_place(z.p());
    return struct_finish(z.give());
  }
  Cursor c;
  cursor_open(&c, &idx);
  cursor_set_target(&c, int32);
  for (uint32_t i = 0; i < m; i++) {
    cursor_next(&c);
    uint64_t at = uint64_t(c.as_int() - io) * cell;
    elements_copy(t, data_of(z.p()), uint64_t(i) * cell, data_of(y.p()), at, cell);
  }
  idx.cursor = nullptr;
  if (t == nested && m * cell == 0) slots_of(z.p())[0] = addr_of(ref(pk(slots_of(y.p())[0])));
  if (t != nested) narrow_in_place(z.p());
  return struct_finish(z.give());
}

static bool key_call(LocalRoot& r) {
  uint32_t i = pl(r.p())[OP_I];
  Pocket* keys = slot_p(r.p(), OS_C);
  LocalRoot k(cell_of(keys, rank_of(keys) - 1, i), true);
  LocalRoot positions(ref(pk(*item_slot(r.p(), OS_B, i))), true);
  LocalRoot w(nullptr, true);
  if (slot_p(r.p(), OS_LEFT)) w.set(cells_at(slot_p(r.p(), OS_RIGHT), positions.p()));
  else w.set(ref(positions.p()));
  return ask(r, sl(r.p())[OS_A], k.a, w.a);
}

static bool key_step(LocalRoot& r) {
  if (pl(r.p())[OP_STAGE] == 1) {   // no keys: the result's cell shape from a fill call
    value_to(r, OS_D);
    Pocket* v = slot_p(r.p(), OS_D);
    uint32_t vr = rank_or_zero(v);
    if (vr + 1 > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
    uint32_t shape[MAX_RANK] = {0};
    for (uint32_t k = 0; k < vr; k++) shape[1 + k] = shape_of(v)[k];
    return finish(r, struct_reshape_to(v, vr + 1, shape));
  }
  uint32_t i = pl(r.p())[OP_I];
  value_store(r, OS_RESULT, i);
  pl(r.p())[OP_I] = ++i;
  if (i < pl(r.p())[OP_N]) return key_call(r);
  LocalRoot items(struct_finish(ref(slot_p(r.p(), OS_RESULT))), true);
  if (!is_nested(items.p())) return finish(r, items.give());
  return finish(r, struct_mix(items.p(), nullptr));
}

// Operands whose result for each group follows from the group alone: the
// sum of the values, the count, the key and the count. Blanks do not count.
static KeySummary key_summary_form(Addr f) {
  if (f < IDIOM_BASE) return KeySummary(0);
  std::u32string t = function_text(f);
  std::erase(t, U' ');
  if (t == U"{+/⍵}") return KEY_SUM;
  if (t == U"{≢⍵}") return KEY_COUNT;
  if (t == U"{⍺,≢⍵}") return KEY_KEY_COUNT;
  return KeySummary(0);
}

static bool key_start(LocalRoot& r, Addr f) {
  if (!is_fn(f)) raise_error(SYNTAX_ERROR);
  search_key_check(slot_p(r.p(), OS_LEFT), slot_p(r.p(), OS_RIGHT));
  if (KeySummary form = key_summary_form(f))   // reads the operand's text first
    if (Pocket* z = search_key_summary(slot_p(r.p(), OS_LEFT), slot_p(r.p(), OS_RIGHT), form))
      return finish(r, z);
  Pocket* a = slot_p(r.p(), OS_LEFT);
  Pocket* w = slot_p(r.p(), OS_RIGHT);
  slot_copy(r.p(), OS_A, f);   // held where the compactor sees it
  Pocket* groups = nullptr;
  LocalRoot uniq(search_key_groups(a ? a : w, &groups), true);
  LocalRoot rg(groups, true);
  // ⊣⌸ is the distinct keys.
  if (f == TK_LEFT_TACK) return finish(r, uniq.give());
  uint32_t n = count_of(rg.p());
  slot_set(r.p(), OS_B, addr_of(rg.give()));
  slot_set(r.p(), OS_C, addr_of(uniq.give()));
  uint32_t* P = pl(r.p());
  P[OP_MACHINE] = M_KEY;
  P[OP_N] = n;
  P[OP_I] = 0;
  {
    Pocket* made = nested_of_shape(1, &n);
    slot_set(r.p(), OS_RESULT, addr_of(made));
  }
  if (n == 0) {
    pl(r.p())[OP_STAGE] = 1;
    Pocket* keys = a ? slot_p(r.p(), OS_LEFT) : slot_p(r.p(), OS_RIGHT);
    LocalRoot rk(keys);
    uint32_t shape[MAX_RANK];
    uint32_t kr = rank_of(rk.p());
    for (uint32_t k = 1; k < kr; k++) shape[k - 1] = shape_of(rk.p())[k];
    LocalRoot fe(fill_element(rk.p()), true);
    LocalRoot kc(struct_reshape_to(fe.p(), kr - 1, shape), true);
    LocalRoot wv(a ? ref(slot_p(r.p(), OS_RIGHT)) : ref(perm_empty_num()), true);
    return ask(r, sl(r.p())[OS_A], kc.a, wv.a);
  }
  return key_call(r);
}

// ---------------------------------------------------------------- refs.f

// The function of each space in turn. Plain: OP_I the space, OP_N spaces.
// OS_RESULT the results, in the references' shape.
static bool spaces_call(LocalRoot& r) {
  uint32_t i = pl(r.p())[OP_I];
  Pocket* d = slot_p(r.p(), OS_DERIVED);
  LocalRoot name(pk(df(d)[2]));
  LocalRoot space(struct_item(pk(df(d)[0]), i), true);
  LocalRoot fn(nullptr, true);
  fn.a = space_function(space.p(), name.p());
  return ask(r, fn.a, sl(r.p())[OS_LEFT], sl(r.p())[OS_RIGHT]);
}

static bool spaces_step(LocalRoot& r) {
  uint32_t i = pl(r.p())[OP_I];
  value_store(r, OS_RESULT, i);
  pl(r.p())[OP_I] = ++i;
  if (i < pl(r.p())[OP_N]) return spaces_call(r);
  return finish(r, struct_finish(ref(slot_p(r.p(), OS_RESULT))));
}

static bool spaces_start(LocalRoot& r) {
  Pocket* refs = pk(df(slot_p(r.p(), OS_DERIVED))[0]);
  uint32_t rank = rank_of(refs), shape[MAX_RANK];
  for (uint32_t k = 0; k < rank; k++) shape[k] = shape_of(refs)[k];
  uint32_t n = count_of(refs);
  Pocket* z = nested_of_shape(rank, shape);
  slot_set(r.p(), OS_RESULT, addr_of(z));
  pl(r.p())[OP_MACHINE] = M_SPACES;
  pl(r.p())[OP_N] = n;
  pl(r.p())[OP_I] = 0;
  if (n == 0) return finish(r, struct_finish(ref(slot_p(r.p(), OS_RESULT))));
  return spaces_call(r);
}

// ---------------------------------------------------------------- the inverses

static Addr inverse_of(Addr f, bool dyadic, LocalRoot& hold) {
  if (!is_pocket_ref(f)) {
    if (!dyadic) {
      switch (f) {
        case TK_PLUS: case TK_MINUS: case TK_DIVIDE: case TK_TILDE: case TK_ROTATE: case TK_ROTATE_FIRST:
        case TK_TRANSPOSE: case TK_LEFT_TACK: case TK_RIGHT_TACK:
          return f;
        case TK_STAR: return TK_LOG;
        case TK_LOG: return TK_STAR;
        case TK_ENCLOSE: return TK_DISCLOSE;
        default: return 0;
      }
    }
    // X f Z = Y solved for Z.
    switch (f) {
      case TK_MINUS: case TK_DIVIDE: case TK_RIGHT_TACK: return f;
      case TK_STAR: return TK_LOG;
      case TK_LOG: return TK_STAR;
      case TK_PLUS: case TK_TIMES:
        hold.set(derived_function_new(f == TK_PLUS ? TK_MINUS : TK_DIVIDE, TK_SWAP, 0));
        return hold.a;
      default: return 0;
    }
  }
  Pocket* d = pk(f);
  if (kind_of(d) != KIND_OPT3 || is_train(d) || df(d)[1] != TK_JOT) return 0;
  Addr l = df(d)[0], g = df(d)[2];
  if (dyadic) return 0;
  if (is_array_addr(l)) {   // (A∘g)⍣¯1 Y: A g⁻¹ Y
    LocalRoot keep(pk(l)), h(nullptr, true);
    Addr gi = inverse_of(g, true, h);
    if (!gi) return 0;
    hold.set(derived_function_new(keep.a, TK_JOT, gi));
    return hold.a;
  }
  if (is_array_addr(g)) {   // (f∘B)⍣¯1 Y: Z f B = Y solved for Z
    Addr fi = 0;
    switch (l) {
      case TK_PLUS: fi = TK_MINUS; break;
      case TK_MINUS: fi = TK_PLUS; break;
      case TK_TIMES: fi = TK_DIVIDE; break;
      case TK_DIVIDE: fi = TK_TIMES; break;
      default: return 0;
    }
    LocalRoot keep(pk(g));
    hold.set(derived_function_new(fi, TK_JOT, keep.a));
    return hold.a;
  }
  // (f∘g)⍣¯1 is g⁻¹∘f⁻¹.
  LocalRoot keep(d), hf(nullptr, true), hg(nullptr, true);
  Addr fi = inverse_of(df(keep.p())[0], false, hf);
  if (!fi) return 0;
  Addr gi = inverse_of(df(keep.p())[2], false, hg);
  if (!gi) return 0;
  if (hf.p()) fi = hf.a;   // the second inverse may have moved the first
  hold.set(derived_function_new(gi, TK_JOT, fi));
  return hold.a;
}

// ================================================================ system operators

VariantFn variant_fn[256];

SysOpParts op_system_parts(Pocket* d) {
  SysOpParts parts{};
  while (!is_train(d)) {
    Addr* s = df(d);
    if (s[1] == TK_VARIANT && is_pocket_ref(s[0]) && kind_of(pk(s[0])) == KIND_OPT3 && is_array_addr(s[2])) {
      if (parts.noptions == 8) raise_error(LIMIT_ERROR);
      // Collected outermost first; turned round below.
      parts.options[parts.noptions++] = s[2];
      d = pk(s[0]);
      continue;
    }
    if (s[1] >= 240 && s[1] < 256) {
      parts.left = s[0];
      parts.right = s[2];
      parts.op = uint8_t(s[1]);
      std::reverse(parts.options, parts.options + parts.noptions);
    }
    break;
  }
  if (!parts.op) parts.noptions = 0;
  return parts;
}

bool op_ask(Pocket* rec, Addr fn, Addr left, Addr right) {
  LocalRoot r(rec);
  return ask(r, fn, left, right);
}

bool op_finish(Pocket* rec, Pocket* z) {
  LocalRoot r(rec);
  return finish(r, z);
}

static bool system_step(LocalRoot& r) {
  SysOpParts parts = op_system_parts(slot_p(r.p(), OS_DERIVED));
  if (!parts.op) system_error(170, int(M_SYSTEM));
  auto step = reinterpret_cast<SysOpStep>(sysop_handler(uint8_t(parts.op - 240)));
  pl(r.p())[OP_MACHINE] = M_SYSTEM;
  return step(r.p());
}

// ================================================================ dispatch

static bool start(LocalRoot& r) {
  Pocket* d = slot_p(r.p(), OS_DERIVED);
  if (is_train(d)) return train_start(r);
  Addr* s = df(d);
  Addr f = s[0], op = s[1], g = s[2];
  if (f == 0) raise_error(SYNTAX_ERROR);
  if (op == OP_AXIS) {
    if (!is_pocket_ref(f) || kind_of(pk(f)) != KIND_OPT3 || is_train(pk(f))) raise_error(NONCE_ERROR);
    Addr* inner = df(pk(f));
    Addr iop = inner[1];
    if (iop != TK_SLASH && iop != TK_SLASH_BAR && iop != TK_BSLASH && iop != TK_BSLASH_BAR) raise_error(NONCE_ERROR);
    if (!is_array_addr(g)) raise_error(SYNTAX_ERROR);
    LocalRoot axis(pk(g));
    return reduce_scan_start(r, inner[0], iop, axis.p());
  }
  switch (op) {
    case OP_SPACES: return spaces_start(r);
    case TK_SLASH: case TK_SLASH_BAR: case TK_BSLASH: case TK_BSLASH_BAR:
      return reduce_scan_start(r, f, op, nullptr);
    case TK_EACH: return each_start(r);
    case TK_DOT:
      if (f == TK_JOT) return outer_start(r, g);
      return inner_start(r, f, g);
    case TK_POWER: return power_start(r, f, g);
    case TK_SWAP: return commute_start(r, f);
    case TK_JOT: return compose_start(r, f, g);
    case TK_RANK: return rank_start(r, f, g);
    case TK_KEY: return key_start(r, f);
    case TK_IBEAM: return ibeam_start(r, f);
    case TK_VARIANT: {
      if (!is_fn(f)) raise_error(SYNTAX_ERROR);
      if (op_system_parts(d).op) return system_step(r);
      // f⍠a⍠b…: down the chain to the function, gathering the options.
      VariantSets sets;
      for (;;) {
        if (!is_array_addr(g)) raise_error(SYNTAX_ERROR);
        if (sets.n == 8) raise_error(LIMIT_ERROR);
        sets.set[sets.n++] = g;
        if (f < 256 || !is_pocket_ref(f) || kind_of(pk(f)) != KIND_OPT3 || is_train(pk(f)) || df(pk(f))[1] != TK_VARIANT)
          break;
        Addr* inner = df(pk(f));
        f = inner[0];
        g = inner[2];
      }
      if (!(f < 256 && variant_fn[f])) raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
      std::reverse(sets.set, sets.set + sets.n);
      return finish(r, variant_fn[f](slot_p(r.p(), OS_LEFT), slot_p(r.p(), OS_RIGHT), sets));
    }
    default:
      if (op >= 240 && op < 256) return system_step(r);
      raise_error(NONCE_ERROR);
  }
}

using MachineStep = bool (*)(LocalRoot& r);
static const MachineStep machine_steps[] = {
    nullptr, each_step, reduce_step, scan_step, outer_step, inner_step, power_step, power_until_step,
    call_once_step, compose_step, rank_step, train_step, key_step, spaces_step, system_step,
    value_once_step,
};

bool op_step(Pocket* rec) {
  LocalRoot r(rec);
  uint32_t m = pl(r.p())[OP_MACHINE];
  if (m == M_START) return start(r);
  if (m >= sizeof machine_steps / sizeof machine_steps[0] || !machine_steps[m]) system_error(170, int(m));
  return machine_steps[m](r);
}

static SysOpResumable sysop_resumable[16];
void op_set_system_resumable(uint8_t op, SysOpResumable check) { sysop_resumable[(op - 240) & 15] = check; }

bool op_record_resumable(Pocket* rec) {
  const uint32_t* P = pl(rec);
  uint32_t m = P[OP_MACHINE];
  if (m == M_START || m >= sizeof machine_steps / sizeof machine_steps[0]) return false;
  Pocket* d = slot_p(rec, OS_DERIVED);
  Pocket* w = slot_p(rec, OS_RIGHT);
  if (!d || kind_of(d) != KIND_OPT3 || !w) return false;
  if (m == M_SYSTEM) {
    SysOpParts parts;
    try {
      parts = op_system_parts(d);
    } catch (const AplError&) {
      return false;
    }
    if (!parts.op || !sysop_handler(uint8_t(parts.op - 240))) return false;
    SysOpResumable check = sysop_resumable[parts.op - 240];
    return check && check(rec);
  }
  auto nested_at = [&](uint32_t slot) {
    Pocket* a = slot_p(rec, slot);
    return a && is_array(a) && eltype_of(a) == nested;
  };
  auto array_at = [&](uint32_t slot) {
    Pocket* a = slot_p(rec, slot);
    return a && is_array(a);
  };
  // What each machine divides by and what it indexes without looking.
  switch (m) {
    case M_EACH: case M_SPACES:
      return nested_at(OS_RESULT) && P[OP_N] <= count_of(slot_p(rec, OS_RESULT));
    case M_REDUCE: case M_SCAN:
      return nested_at(OS_RESULT) && array_at(OS_RIGHT) && P[OP_K] && P[OP_Q] && (m == M_SCAN || P[OP_M]);
    case M_OUTER:
      return nested_at(OS_RESULT) && slot_p(rec, OS_LEFT) && P[OP_M];
    case M_INNER:
      return nested_at(OS_RESULT) && slot_p(rec, OS_LEFT) && P[OP_M] && (!sl(rec)[OS_C] || nested_at(OS_C));
    case M_RANK:
      return nested_at(OS_RESULT) && array_at(OS_RIGHT) && (!slot_p(rec, OS_LEFT) || array_at(OS_LEFT));
    case M_KEY:
      return nested_at(OS_RESULT) && nested_at(OS_B) && array_at(OS_C) && rank_of(slot_p(rec, OS_C)) >= 1;
    default:
      return true;
  }
}

Pocket* op_record_new(Pocket* d, Pocket* a, Pocket* w, uint32_t extra_slots, uint32_t extra_plain) {
  LocalRoot rd(d), ra(a), rw(w);
  LocalRoot ba(boxed(ra.p()), true);
  LocalRoot bw(boxed(rw.p()), true);
  Pocket* r = object_new(OP_RECORD, OS_SAVED + extra_slots, OP_SAVED + extra_plain);
  sl(r)[OS_DERIVED] = addr_of(ref(rd.p()));
  if (ba.p()) sl(r)[OS_LEFT] = addr_of(ba.give());
  sl(r)[OS_RIGHT] = addr_of(bw.give());
  return r;
}

Pocket* op_apply(Pocket* d, Pocket* a, Pocket* w) {
  // f/ and f⌿ of a scalar function on an array: the reduction calls nothing
  // back, so it needs no machine record (the steps are those of
  // reduce_scan_start, which the record would reach).
  if (!a && w && is_array(w) && !is_train(d)) {
    Addr f = df(d)[0], op = df(d)[1];
    if ((op == TK_SLASH || op == TK_SLASH_BAR) && scalar_dyadic_code(f)) {
      uint32_t rank = rank_of(w);
      uint32_t k = op == TK_SLASH_BAR || rank == 0 ? 0 : rank - 1;
      Geometry g = geometry(w, k);
      return object_unwrapped(reduce_scalar(f, w, k, Windows{1, g.n, false}, false));
    }
  }
  LocalRoot r(op_record_new(d, a, w, 0, 0), true);
  while (!op_step(r.p())) {
    Addr f = sl(r.p())[OS_CALL_FN];
    LocalRoot fn(is_pocket_ref(f) ? pk(f) : nullptr);
    Pocket* v = apply_native(f, slot_p(r.p(), OS_CALL_LEFT), slot_p(r.p(), OS_CALL_RIGHT));
    slot_set(r.p(), OS_VALUE, v ? addr_of(v) : 0);
  }
  Addr z = sl(r.p())[OS_RESULT];
  sl(r.p())[OS_RESULT] = 0;
  return is_pocket_ref(z) ? pk(z) : nullptr;
}

void op_register() {}
