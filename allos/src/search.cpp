#include "search.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "arith.h"
#include "bits.h"
#include "decimal.h"
#include "error.h"
#include "ibeam.h"
#include "ix_template.h"
#include "key_template.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "op_template.h"
#include "parse.h"
#include "pockutil.h"
#include "replicate.h"
#include "scan.h"
#include "struct.h"
#include "sysvar.h"

// ================================================================ small helpers

static Pocket* ref(Pocket* p) {
  take_ref(p);
  return p;
}

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }
static bool is_simple(Pocket* p) { return kind_of(p) == KIND_SIMPLE; }

// Families of simple values: a value of one never equals a value of another.
// The classic characters (char8, ⎕AV positions) stand apart from Unicode ones.
enum Family { FAM_NUMBER, FAM_CHAR, FAM_CHAR8 };
static Family family_of(ElType t) { return t == char8 ? FAM_CHAR8 : is_char_type(t) ? FAM_CHAR : FAM_NUMBER; }

// Equal elements of these types are equal bytes (a float64 -0 is not).
static bool compares_as_bytes(ElType t) { return t == int8 || t == int16 || t == int32 || t == int64 || is_char_type(t); }

static uint64_t product(const uint32_t* s, uint32_t from, uint32_t to) {
  uint64_t n = 1;
  for (uint32_t i = from; i < to; i++) n *= s[i];
  return n;
}

// A new array of the given shape; `shape` must not lie inside a pocket.
static Pocket* new_shaped(ElType t, uint32_t rank, const uint32_t* shape) {
  Pocket* z = new_array(t, rank, element_count(rank, shape));
  std::memcpy(shape_of(z), shape, rank * sizeof(uint32_t));
  return z;
}

// A boolean result as the system holds it (consumes z).
static Pocket* bool_finish(Pocket* z) { return struct_finish(z); }

// A zeroed boolean array of the given shape.
static Pocket* new_bits(uint32_t rank, const uint32_t* shape) {
  Pocket* z = new_shaped(boolean, rank, shape);
  std::memset(data_of(z), 0, (size_t(count_of(z)) + 7) / 8);
  return z;
}

// The element type of positions up to top (grade results, key's groups).
static ElType index_type(uint64_t top) {
  return top < 128 ? int8 : top < 32768 ? int16 : top <= uint64_t(INT32_MAX) ? int32 : float64;
}

// Writes v[i] + io as element i of a data area of type t (an index_type).
static void positions_store(ElType t, void* d, const uint32_t* v, uint32_t n, int32_t io) {
  switch (t) {
    case int8: for (uint32_t i = 0; i < n; i++) static_cast<int8_t*>(d)[i] = int8_t(v[i] + io); break;
    case int16: for (uint32_t i = 0; i < n; i++) static_cast<int16_t*>(d)[i] = int16_t(v[i] + io); break;
    case int32: for (uint32_t i = 0; i < n; i++) static_cast<int32_t*>(d)[i] = int32_t(v[i] + io); break;
    default: for (uint32_t i = 0; i < n; i++) static_cast<double*>(d)[i] = double(v[i]) + io; break;
  }
}

// Host memory for tables and positions: WS FULL when the host has none.
template <class F> static auto host_guard(F f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    raise_error(WS_FULL);
  }
}

// ================================================================ tolerance

// What the comparisons of one call need, as the scalar comparisons have
// them: under ⎕FR 645 every real number compares as a float64 with ⎕CT;
// under ⎕FR 1287 a decimal with another number compares as a decimal with
// ⎕DCT, two float64 values with ⎕DCT as a float64. Numbers compare
// tolerantly only where a float64, cmpx or decimal value takes part; the hashing is exact
// (every number filed under its value) when nothing in the arguments needs
// tolerance, else items are filed under one number's quantum (the pivot:
// the first number met) or, with cmpx values about, under no number at all.
struct Tol {
  double ct = 0;       // float64 and cmpx (⎕DCT as float64 under ⎕FR 1287)
  Decf dct{};          // decimals, under ⎕FR 1287
  bool decimal = false; // ⎕FR 1287: a decimal compares as a decimal, else as a float64
  bool exact = true;   // no comparison needs tolerance
  bool pivot = false;  // items are filed under their pivot's quantum
  double pivot_ct = 0; // the tolerance the quanta must cover
  uint32_t qshift = 0;
};

enum NumericKinds : uint32_t { NK_FLOAT = 1, NK_CMPX = 2, NK_DEC = 4 };

static uint32_t kinds_of_type(ElType t) {
  return t == float64 ? NK_FLOAT : t == cmpx ? NK_CMPX : t == decf_dpd ? uint32_t(NK_DEC) : 0;
}

// The kinds of floating values anywhere in an array, at any depth.
static uint32_t numeric_kinds(Pocket* p) {
  if (!is_array(p)) return 0;
  if (is_simple(p)) return kinds_of_type(eltype_of(p));
  uint32_t k = 0;
  std::vector<Pocket*> todo{p};   // nothing allocates while this runs
  while (!todo.empty()) {
    Pocket* q = todo.back();
    todo.pop_back();
    uint32_t n = count_of(q);
    const Addr* s = slots_of(q);
    for (uint32_t i = 0; i < (n ? n : 1); i++) {
      Pocket* it = pk(s[i]);
      if (!is_array(it)) continue;
      if (is_simple(it)) k |= kinds_of_type(eltype_of(it));
      else todo.push_back(it);
    }
  }
  return k;
}

// The tolerances in force.
static Tol tol_current() {
  Tol t;
  sysvar_dct(&t.dct);
  t.decimal = sysvar_int(SV_FR) == 1287;
  t.ct = t.decimal ? decimal_to_double(t.dct) : sysvar_ct();
  return t;
}

// The tolerances for arguments holding the given kinds of values.
static Tol tol_for(uint32_t kinds) {
  Tol t = tol_current();
  bool dec_tolerant = (kinds & NK_DEC) && (t.decimal ? !decimal_is_zero(t.dct) : t.ct > 0);
  t.exact = !((kinds & (NK_FLOAT | NK_CMPX)) && t.ct > 0) && !dec_tolerant;
  t.pivot = !t.exact && !(kinds & NK_CMPX);
  if (t.pivot) {
    // A decimal is filed under its nearest float64: decimals tolerantly
    // equal under ⎕DCT lie within ⎕DCT and two roundings of each other.
    t.pivot_ct = t.ct;
    if (kinds & NK_DEC) t.pivot_ct = std::fmax(t.ct, decimal_to_double(t.dct)) + 0x1p-50;
    t.qshift = ix_quantum_shift(t.pivot_ct);
  }
  return t;
}

static Tol tol_exact(const Tol& t) {
  Tol e = t;
  e.ct = 0;
  e.dct = decimal_zero();
  e.exact = true;
  return e;
}

// ================================================================ elements

// One element as the comparisons see it: a simple value of some class, or
// an item that is no simple scalar (an array, or a namespace reference).
enum ElemClass : uint8_t { EC_INT, EC_REAL, EC_CMPX, EC_DEC, EC_CHAR, EC_CHAR8, EC_ITEM };

namespace {
struct Elem {
  ElemClass cls;
  uint32_t ch;   // EC_CHAR: code point; EC_CHAR8: ⎕AV position
  int64_t i;     // EC_INT
  double re, im; // EC_REAL (re), EC_CMPX
  Decf dec;      // EC_DEC
  Pocket* item;  // EC_ITEM
};
}  // namespace

static Elem elem_simple(ElType t, const void* d, uint32_t k) {
  Elem e{};
  switch (t) {
    case boolean: e.cls = EC_INT; e.i = bit_get(d, k); break;
    case int8: e.cls = EC_INT; e.i = static_cast<const int8_t*>(d)[k]; break;
    case int16: e.cls = EC_INT; e.i = static_cast<const int16_t*>(d)[k]; break;
    case int32: e.cls = EC_INT; e.i = static_cast<const int32_t*>(d)[k]; break;
    case int64: e.cls = EC_INT; std::memcpy(&e.i, static_cast<const char*>(d) + 8 * size_t(k), 8); break;
    case float64: e.cls = EC_REAL; e.re = static_cast<const double*>(d)[k]; break;
    case cmpx:
      e.cls = EC_CMPX;
      e.re = static_cast<const double*>(d)[2 * size_t(k)];
      e.im = static_cast<const double*>(d)[2 * size_t(k) + 1];
      break;
    case decf_dpd: e.cls = EC_DEC; std::memcpy(&e.dec, static_cast<const char*>(d) + 16 * size_t(k), 16); break;
    case char8: e.cls = EC_CHAR8; e.ch = static_cast<const uint8_t*>(d)[k]; break;
    case wchar8: e.cls = EC_CHAR; e.ch = static_cast<const uint8_t*>(d)[k]; break;
    case wchar16: e.cls = EC_CHAR; e.ch = static_cast<const uint16_t*>(d)[k]; break;
    case wchar32: e.cls = EC_CHAR; e.ch = static_cast<const uint32_t*>(d)[k]; break;
    default: raise_error(NONCE_ERROR);   // rationals are never made
  }
  return e;
}

// An item of a nested array: a simple scalar stands for its value.
static Elem elem_of_item(Pocket* it) {
  if (is_array(it) && is_simple(it) && rank_of(it) == 0) return elem_simple(eltype_of(it), data_of(it), 0);
  Elem e{};
  e.cls = EC_ITEM;
  e.item = it;
  return e;
}

static Elem elem_at(Pocket* arr, uint32_t k) {
  if (eltype_of(arr) == nested) return elem_of_item(pk(slots_of(arr)[k]));
  return elem_simple(eltype_of(arr), data_of(arr), k);
}

// The prototype item of an empty array: 0 or a blank for a simple one, the
// prototype it holds for a nested one.
static Elem elem_fill(Pocket* arr) {
  ElType t = eltype_of(arr);
  if (t == nested) return elem_of_item(pk(slots_of(arr)[0]));
  Elem e{};
  Family f = family_of(t);
  e.cls = f == FAM_NUMBER ? EC_INT : f == FAM_CHAR ? EC_CHAR : EC_CHAR8;
  e.ch = f == FAM_CHAR8 ? 4 : ' ';   // the blank's place in ⎕AV for char8
  return e;
}

static double elem_real(const Elem& e) {
  switch (e.cls) {
    case EC_INT: return double(e.i);
    case EC_DEC: return decimal_to_double(e.dec);
    default: return e.re;
  }
}
static Cmpx elem_cmpx(const Elem& e) { return e.cls == EC_CMPX ? Cmpx(e.re, e.im) : Cmpx(elem_real(e), 0); }
static Decf elem_dec(const Elem& e) {
  switch (e.cls) {
    case EC_DEC: return e.dec;
    case EC_INT: return decimal_from_int(e.i);
    default: return decimal_from_double(e.re);
  }
}

// Two simple values (neither an EC_ITEM).
static bool elem_equal(const Elem& a, const Elem& b, const Tol& t) {
  if (a.cls >= EC_CHAR || b.cls >= EC_CHAR) return a.cls == b.cls && a.ch == b.ch;
  if (a.cls == EC_INT && b.cls == EC_INT) return a.i == b.i;
  if (a.cls == EC_CMPX || b.cls == EC_CMPX) return cmpx_equal(elem_cmpx(a), elem_cmpx(b), t.ct);
  if ((a.cls == EC_DEC || b.cls == EC_DEC) && t.decimal) return decimal_equal(elem_dec(a), elem_dec(b), t.dct);
  return scalar_tolerant_equal(elem_real(a), elem_real(b), t.ct);
}

// ================================================================ match

// Two items are compared without native recursion: a frame holds a pair of
// arrays whose elements are compared in turn (n of them from pi and qi), or
// whose prototypes are compared (fill: one step).
struct MatchFrame {
  Pocket* p;
  Pocket* q;
  uint32_t pi, qi, k, n;
  bool fill;
};

// Opens the comparison of two items that are no simple scalars: false when
// they differ at once.
static bool match_open(Pocket* x, Pocket* y, std::vector<MatchFrame>& st) {
  if (x == y) return true;
  if (!is_array(x) || !is_array(y)) return false;
  uint32_t r = rank_of(x);
  if (r != rank_of(y) || std::memcmp(shape_of(x), shape_of(y), r * sizeof(uint32_t))) return false;
  uint32_t n = count_of(x);
  if (n && is_simple(x) && is_simple(y)) {   // text and integers of one type compare as bytes
    ElType tx = eltype_of(x), ty = eltype_of(y);
    if (family_of(tx) != family_of(ty)) return false;
    if (tx == ty && compares_as_bytes(tx))
      return !std::memcmp(data_of(x), data_of(y), size_t(n) * eltype_desc[tx].bytes);
  }
  st.push_back({x, y, 0, 0, 0, n ? n : 1, n == 0});
  return true;
}

static bool match_run(std::vector<MatchFrame>& st, const Tol& t) {
  while (!st.empty()) {
    MatchFrame& f = st.back();
    if (f.k == f.n) {
      st.pop_back();
      continue;
    }
    Elem a = f.fill ? elem_fill(f.p) : elem_at(f.p, f.pi + f.k);
    Elem b = f.fill ? elem_fill(f.q) : elem_at(f.q, f.qi + f.k);
    f.k++;   // before a push moves the frames
    if (a.cls != EC_ITEM && b.cls != EC_ITEM) {
      if (!elem_equal(a, b, t)) return false;
    } else if (a.cls != EC_ITEM || b.cls != EC_ITEM || !match_open(a.item, b.item, st)) {
      return false;
    }
  }
  return true;
}

// m elements of p from pi against m of q from qi.
static bool cells_match(Pocket* p, uint32_t pi, Pocket* q, uint32_t qi, uint32_t m, const Tol& t,
                        std::vector<MatchFrame>& st) {
  st.clear();
  st.push_back({p, q, pi, qi, 0, m, false});
  return match_run(st, t);
}

// The prototypes of two arrays (cells without elements match when these do).
static bool fills_match(Pocket* p, Pocket* q, const Tol& t, std::vector<MatchFrame>& st) {
  st.clear();
  st.push_back({p, q, 0, 0, 0, 1, true});
  return match_run(st, t);
}

static bool match(Pocket* a, Pocket* w) {
  if (a == w) return true;
  if (!is_array(a) || !is_array(w)) return false;
  Tol t = tol_for(numeric_kinds(a) | numeric_kinds(w));
  std::vector<MatchFrame> st;
  return match_open(a, w, st) && match_run(st, t);
}

// ================================================================ item hashing

// A hash equal for every two items that match (under the call's Tol): it
// folds in the structure, the characters, and the numbers by value when
// the matching is exact; under tolerance only the pivot's quantum counts,
// folded in last so that a needle can be hashed once and finished with
// either end of its pivot's tolerance interval.
enum HashTag : uint64_t {
  HT_NUMBER = 1, HT_CHAR = 2, HT_CHAR8 = 3, HT_CMPX = 4, HT_ARRAY = 5, HT_OBJECT = 6, HT_EMPTY = 7, HT_PIVOT = 8,
};

struct ItemKey {
  uint64_t h;
  bool has_pivot;
  double pivot;
};

struct HashFrame {
  Pocket* p;
  uint32_t k, n;
  bool fill;       // one step: the prototype
  bool in_fill;    // inside a prototype: no pivot there
};

// A number by exact value: integers (and integral floating values) as
// integers, other values by their float64 bits, cmpx by both parts. Values
// that compare exactly equal are the same float64, so they hash alike.
static uint64_t number_word(const Elem& e) {
  if (e.cls == EC_INT && e.i > -(int64_t(1) << 53) && e.i < (int64_t(1) << 53)) return uint64_t(e.i);
  double x = elem_real(e);
  if (x == std::trunc(x) && std::fabs(x) < 9.2e18) return uint64_t(int64_t(x));
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}

static void elem_hash(const Elem& e, const Tol& t, bool in_fill, ItemKey& key) {
  switch (e.cls) {
    case EC_CHAR: key.h = ix_mix(key.h, HT_CHAR << 32 | e.ch); return;
    case EC_CHAR8: key.h = ix_mix(key.h, HT_CHAR8 << 32 | e.ch); return;
    default: break;
  }
  if (t.exact) {
    if (e.cls == EC_CMPX && e.im != 0) {
      uint64_t r, i;
      double re = e.re == 0 ? 0 : e.re, im = e.im;
      std::memcpy(&r, &re, 8);
      std::memcpy(&i, &im, 8);
      key.h = ix_mix(ix_mix(key.h, HT_CMPX), r ^ (i * 0x9E3779B97F4A7C15ULL));
      return;
    }
    key.h = ix_mix(ix_mix(key.h, HT_NUMBER), number_word(e));
    return;
  }
  if (t.pivot && !key.has_pivot && !in_fill) {
    key.has_pivot = true;
    key.pivot = elem_real(e);
    key.h = ix_mix(key.h, HT_PIVOT);
    return;
  }
  key.h = ix_mix(key.h, HT_NUMBER);
}

static ItemKey item_key(Pocket* arr, uint32_t first, uint32_t m, const Tol& t, std::vector<HashFrame>& st) {
  ItemKey key{0x5bd1e995, false, 0};
  st.clear();
  st.push_back({arr, first, first + m, false, false});
  while (!st.empty()) {
    HashFrame& f = st.back();
    if (f.k == f.n) {
      st.pop_back();
      continue;
    }
    Elem e = f.fill ? elem_fill(f.p) : elem_at(f.p, f.k);
    bool in_fill = f.in_fill;
    f.k++;
    if (e.cls != EC_ITEM) {
      elem_hash(e, t, in_fill, key);
      continue;
    }
    Pocket* it = e.item;
    if (!is_array(it)) {
      key.h = ix_mix(ix_mix(key.h, HT_OBJECT), addr_of(it));
      continue;
    }
    uint32_t r = rank_of(it);
    key.h = ix_mix(key.h, HT_ARRAY << 32 | r);
    for (uint32_t a = 0; a < r; a++) key.h = ix_mix(key.h, shape_of(it)[a]);
    uint32_t n = count_of(it);
    if (n == 0) {
      key.h = ix_mix(key.h, HT_EMPTY);
      st.push_back({it, 0, 1, true, true});
    } else if (is_simple(it) && is_char_type(eltype_of(it))) {   // text, as elem_hash has it
      ElType t = eltype_of(it);
      uint64_t tag = (t == char8 ? HT_CHAR8 : HT_CHAR) << 32;
      const void* d = data_of(it);
      switch (t) {
        case wchar16: for (uint32_t k = 0; k < n; k++) key.h = ix_mix(key.h, tag | static_cast<const uint16_t*>(d)[k]); break;
        case wchar32: for (uint32_t k = 0; k < n; k++) key.h = ix_mix(key.h, tag | static_cast<const uint32_t*>(d)[k]); break;
        default: for (uint32_t k = 0; k < n; k++) key.h = ix_mix(key.h, tag | static_cast<const uint8_t*>(d)[k]); break;
      }
    } else {
      st.push_back({it, 0, n, false, in_fill});
    }
  }
  return key;
}

// The finished hash of an item, with the quantum of its pivot when it has one.
static uint64_t key_final(const ItemKey& k, uint64_t q) {
  return ix_fmix(k.h ^ (k.has_pivot ? q * 0xC2B2AE3D27D4EB4FULL : 0));
}

// ================================================================ the engine: simple vectors

// Loops over the exact element types (integers and characters): one reader each.
struct ExactLoops {
  int32_t (*at)(const void*, uint32_t);
  void (*range)(const void*, uint32_t, int32_t*, int32_t*);
  void (*direct_build)(const void*, uint32_t, int32_t, uint32_t*);
  void (*direct_probe)(const void*, uint32_t, int32_t, uint32_t, const uint32_t*, uint32_t, uint32_t*);
  void (*direct_self)(const void*, uint32_t, int32_t, uint32_t*, uint32_t*);
  void (*hash_build)(const void*, uint32_t, IxHash&);
  void (*hash_probe)(const void*, uint32_t, const IxHash&, uint32_t, uint32_t*);
  void (*hash_self)(const void*, uint32_t, IxHash&, uint32_t*);
  uint32_t (*scan)(const void*, uint32_t, int32_t, uint32_t);
  void (*scan_keys)(const int32_t*, uint32_t, const void*, uint32_t, uint32_t, uint32_t*);
};

template <class R> constexpr ExactLoops exact_loops_for() {
  return {R::at, ix_range<R>, ix_direct_build<R>, ix_direct_probe<R>, ix_direct_self<R>,
          ix_hash_build<R>, ix_hash_probe<R>, ix_hash_self<R>, ix_scan<R>, ix_scan_keys<R>};
}

// Loops that read any simple numeric type as float64.
struct RealLoops {
  double (*real)(const void*, uint32_t);
  void (*probe)(const double*, const IxRealTable&, const void*, uint32_t, uint32_t, uint32_t*);
};
template <class R> constexpr RealLoops real_loops_for() { return {R::real, ix_real_probe<R>}; }

struct TypeLoops {
  bool exact, real;
  ExactLoops e;
  RealLoops r;
};

static constexpr std::array<TypeLoops, ELTYPE_COUNT> make_type_loops() {
  std::array<TypeLoops, ELTYPE_COUNT> t{};
  t[boolean] = {true, true, exact_loops_for<IxBit>(), real_loops_for<IxBit>()};
  t[int8] = {true, true, exact_loops_for<IxRead<int8_t>>(), real_loops_for<IxRead<int8_t>>()};
  t[int16] = {true, true, exact_loops_for<IxRead<int16_t>>(), real_loops_for<IxRead<int16_t>>()};
  t[int32] = {true, true, exact_loops_for<IxRead<int32_t>>(), real_loops_for<IxRead<int32_t>>()};
  t[char8] = {true, false, exact_loops_for<IxRead<uint8_t>>(), {}};
  t[wchar8] = {true, false, exact_loops_for<IxRead<uint8_t>>(), {}};
  t[wchar16] = {true, false, exact_loops_for<IxRead<uint16_t>>(), {}};
  t[wchar32] = {true, false, exact_loops_for<IxRead<uint32_t>>(), {}};
  t[float64] = {false, true, {}, real_loops_for<IxReal>()};
  return t;
}
static constexpr auto type_loops = make_type_loops();

static void positions_fill(uint32_t* out, uint32_t n, uint32_t v) { std::fill(out, out + n, v); }

// The first position of bit value v among n packed booleans, or n.
static uint32_t first_bit(const void* d, uint32_t n, bool v) {
  const uint8_t* b = static_cast<const uint8_t*>(d);
  uint8_t other = v ? 0x00 : 0xFF;
  uint32_t i = 0;
  for (uint32_t full = n / 8; i < full && b[i] == other; i++) {}
  for (i *= 8; i < n; i++)
    if (bit_get(d, i) == v) return i;
  return n;
}

// The direct table of a boolean haystack: 1 + the first position of 0 and of 1.
static void boolean_table(const void* d, uint32_t n, uint32_t table[2]) {
  for (int v = 0; v < 2; v++) {
    uint32_t p = first_bit(d, n, v);
    table[v] = p < n ? p + 1 : 0;
  }
}

// A direct table is used when the haystack's values span at most this many.
static uint64_t direct_limit(uint32_t nh, uint32_t nn) { return 2 * (uint64_t(nh) + nn) + 256; }

// Integers or characters on both sides, compared exactly.
static void search_exact(ElType th, const void* dh, uint32_t nh, ElType tn, const void* dn, uint32_t nn, bool self,
                         uint32_t* out) {
  const ExactLoops& H = type_loops[th].e;
  const ExactLoops& N = type_loops[tn].e;
  uint32_t miss = nh;
  if (th == boolean) {   // the first 0 and the first 1, found a byte at a time
    uint32_t table[2];
    boolean_table(dh, nh, table);
    N.direct_probe(dn, nn, 0, 2, table, miss, out);
    return;
  }
  if (nh <= 10) {
    int32_t keys[10];
    for (uint32_t i = 0; i < nh; i++) keys[i] = H.at(dh, i);
    N.scan_keys(keys, nh, dn, nn, miss, out);
    return;
  }
  if (nn <= 10) {
    for (uint32_t j = 0; j < nn; j++) out[j] = H.scan(dh, nh, N.at(dn, j), miss);
    return;
  }
  int32_t lo, hi;
  H.range(dh, nh, &lo, &hi);
  uint64_t range = uint64_t(int64_t(hi) - lo) + 1;
  if (range <= direct_limit(nh, nn)) {
    std::vector<uint32_t> table(range, 0);
    if (self) {
      H.direct_self(dh, nh, lo, table.data(), out);
    } else {
      H.direct_build(dh, nh, lo, table.data());
      N.direct_probe(dn, nn, lo, uint32_t(range), table.data(), miss, out);
    }
    return;
  }
  IxHash t;
  t.init(nh);
  if (self) {
    H.hash_self(dh, nh, t, out);
  } else {
    H.hash_build(dh, nh, t);
    N.hash_probe(dn, nn, t, miss, out);
  }
}

// Numbers with a float64 side: tolerant unless ct is 0.
static void search_real(ElType th, const void* dh, uint32_t nh, ElType tn, const void* dn, uint32_t nn, double ct,
                        uint32_t* out) {
  const RealLoops& H = type_loops[th].r;
  const RealLoops& N = type_loops[tn].r;
  uint32_t miss = nh;
  if (th == boolean) {   // float64 needles against the first 0 and the first 1
    uint32_t table[2];
    boolean_table(dh, nh, table);
    ix_direct_probe_real(static_cast<const double*>(dn), nn, 0, 2, table, ct, miss, out);
    return;
  }
  if (nh <= 10 || nn <= 10) {
    for (uint32_t j = 0; j < nn; j++) {
      double y = N.real(dn, j);
      uint32_t p = miss;
      for (uint32_t i = 0; i < nh; i++)
        if (scalar_tolerant_equal(H.real(dh, i), y, ct)) {
          p = i;
          break;
        }
      out[j] = p;
    }
    return;
  }
  if (th == float64) {
    const double* h = static_cast<const double*>(dh);
    IxRealTable t;
    t.init(nh, ct);
    ix_real_build(h, nh, t);
    N.probe(h, t, dn, nn, miss, out);
    return;
  }
  // Integers searched for float64 needles: the integers' own table, probed
  // with the integer nearest each needle.
  const double* y = static_cast<const double*>(dn);
  const ExactLoops& E = type_loops[th].e;
  int32_t lo, hi;
  E.range(dh, nh, &lo, &hi);
  uint64_t range = uint64_t(int64_t(hi) - lo) + 1;
  if (range <= direct_limit(nh, nn)) {
    std::vector<uint32_t> table(range, 0);
    E.direct_build(dh, nh, lo, table.data());
    ix_direct_probe_real(y, nn, lo, uint32_t(range), table.data(), ct, miss, out);
    return;
  }
  IxHash t;
  t.init(nh);
  E.hash_build(dh, nh, t);
  ix_hash_probe_real(y, nn, t, ct, miss, out);
}

// ================================================================ the engine: cells compared whole

// Cells of one integer or character type (booleans in whole bytes), compared
// as runs of bytes: cells of up to 4 bytes become integer keys and take the
// integer path; longer ones are hashed as bytes.
static void search_cells_raw(ElType t, const void* dh, uint32_t nh, const void* dn, uint32_t nn, uint32_t cell,
                             bool self, uint32_t* out) {
  size_t cb = t == boolean ? cell / 8 : size_t(cell) * eltype_desc[t].bytes;
  const uint8_t* bh = static_cast<const uint8_t*>(dh);
  const uint8_t* bn = static_cast<const uint8_t*>(dn);
  uint32_t miss = nh;
  if (cb <= 4) {
    std::vector<int32_t> kh(nh), kn(self ? 0 : nn);
    for (uint32_t i = 0; i < nh; i++) {
      uint32_t v = 0;
      std::memcpy(&v, bh + i * cb, cb);
      kh[i] = int32_t(v);
    }
    for (uint32_t j = 0; j < kn.size(); j++) {
      uint32_t v = 0;
      std::memcpy(&v, bn + j * cb, cb);
      kn[j] = int32_t(v);
    }
    search_exact(int32, kh.data(), nh, int32, self ? kh.data() : kn.data(), nn, self, out);
    return;
  }
  if (nh <= 10 || nn <= 10) {
    for (uint32_t j = 0; j < nn; j++) {
      uint32_t p = miss;
      for (uint32_t i = 0; i < nh; i++)
        if (!std::memcmp(bh + i * cb, bn + j * cb, cb)) {
          p = i;
          break;
        }
      out[j] = p;
    }
    return;
  }
  IxItemTable tab;
  tab.init(nh);
  if (self) {
    for (uint32_t i = 0; i < nh; i++)
      out[i] = tab.add(ix_hash_bytes(bh + i * cb, cb), i,
                       [&](uint32_t p) { return !std::memcmp(bh + p * cb, bh + i * cb, cb); });
    return;
  }
  for (uint32_t i = 0; i < nh; i++)
    tab.add(ix_hash_bytes(bh + i * cb, cb), i, [&](uint32_t p) { return !std::memcmp(bh + p * cb, bh + i * cb, cb); });
  for (uint32_t j = 0; j < nn; j++)
    out[j] = tab.find_first(ix_hash_bytes(bn + j * cb, cb), miss,
                            [&](uint32_t p) { return !std::memcmp(bh + p * cb, bn + j * cb, cb); });
}

// ================================================================ the engine: any items

// Items of any kind: compared with match, hashed with item_key. A needle
// whose pivot's tolerance interval touches two quanta is looked up under
// both.
static void search_general(Pocket* h, uint32_t nh, Pocket* nd, uint32_t nn, uint32_t cell, bool self,
                           uint32_t* out) {
  Tol t = tol_for(numeric_kinds(h) | (self ? 0 : numeric_kinds(nd)));
  Tol te = tol_exact(t);
  std::vector<MatchFrame> ms;
  std::vector<HashFrame> hs;
  uint32_t miss = nh;
  if (nh <= 10 || nn <= 10) {
    for (uint32_t j = 0; j < nn; j++) {
      uint32_t p = miss;
      for (uint32_t i = 0; i < nh; i++)
        if (cells_match(h, i * cell, nd, j * cell, cell, t, ms)) {
          p = i;
          break;
        }
      out[j] = p;
    }
    return;
  }
  IxItemTable tab;
  tab.init(nh);
  auto same = [&](uint32_t at) {
    return [&, at](uint32_t p) { return cells_match(h, p * cell, h, at * cell, cell, te, ms); };
  };
  auto like = [&](Pocket* q, uint32_t at) {
    return [&, q, at](uint32_t p) { return cells_match(h, p * cell, q, at * cell, cell, t, ms); };
  };
  // The least filed position matching item `at` of q, or best.
  auto lookup = [&](const ItemKey& k, Pocket* q, uint32_t at, uint32_t best) {
    if (t.exact) return tab.find_first(key_final(k, 0), best, like(q, at));
    if (!k.has_pivot) return tab.find(key_final(k, 0), best, like(q, at));
    uint64_t qlo, qhi;
    ix_quantum_range(k.pivot, t.pivot_ct, t.qshift, &qlo, &qhi);
    best = tab.find(key_final(k, qlo), best, like(q, at));
    if (qhi != qlo) best = tab.find(key_final(k, qhi), best, like(q, at));
    return best;
  };
  auto file = [&](const ItemKey& k, uint32_t i) {
    return tab.add(key_final(k, k.has_pivot ? ix_quantum(k.pivot, t.qshift) : 0), i, same(i));
  };
  if (self) {
    // Every item before i is filed (or an exact copy of it is) when i is
    // looked up; i itself matches when nothing earlier does.
    for (uint32_t i = 0; i < nh; i++) {
      ItemKey k = item_key(h, i * cell, cell, t, hs);
      uint32_t p = t.exact ? miss : lookup(k, h, i, miss);
      uint32_t f = file(k, i);
      out[i] = t.exact ? f : p < i ? p : i;
    }
    return;
  }
  for (uint32_t i = 0; i < nh; i++) file(item_key(h, i * cell, cell, t, hs), i);
  for (uint32_t j = 0; j < nn; j++) out[j] = lookup(item_key(nd, j * cell, cell, t, hs), nd, j, miss);
}

// ================================================================ the engine

// The items of one side of a search: n items of `cell` elements each, in
// ravel order. The pocket is borrowed (the caller roots it).
struct Items {
  Pocket* p;
  uint32_t n;
  uint32_t cell;
};

// For each needle, the position of the first haystack item that matches it,
// or h.n. self: the needles are the haystack's own items. Never allocates
// in the workspace, so `out` may lie in a pocket.
static void search_items(const Items& h, const Items& nd, bool self, uint32_t* out) {
  if (nd.n == 0) return;
  if (h.n == 0) return positions_fill(out, nd.n, 0);
  Pocket* hp = h.p;
  Pocket* np = nd.p;
  if (h.cell == 0) {   // cells without elements: they match when the prototypes do
    std::vector<MatchFrame> ms;
    Tol t = tol_current();
    return positions_fill(out, nd.n, fills_match(hp, np, t, ms) ? 0 : h.n);
  }
  if (is_simple(hp) && is_simple(np)) {
    ElType th = eltype_of(hp), tn = eltype_of(np);
    if (family_of(th) != family_of(tn)) return positions_fill(out, nd.n, h.n);
    const TypeLoops& lh = type_loops[th];
    const TypeLoops& ln = type_loops[tn];
    if (h.cell == 1) {
      if (lh.exact && ln.exact)
        return search_exact(th, data_of(hp), h.n, tn, data_of(np), nd.n, self, out);
      if (lh.real && ln.real)
        return search_real(th, data_of(hp), h.n, tn, data_of(np), nd.n, tol_current().ct, out);
    } else if (th == tn && lh.exact && (th != boolean || h.cell % 8 == 0)) {
      return search_cells_raw(th, data_of(hp), h.n, data_of(np), nd.n, h.cell, self, out);
    }
  }
  search_general(hp, h.n, np, nd.n, h.cell, self, out);
}

// ================================================================ hashed arrays

// A hashed array keeps the search table of its major cells from one ⍳ or ∊
// to the next. The arrays are listed in a root slot: a nested vector whose
// first item is a stamp (two int32 words) and whose other items are the
// hashed arrays, each held by the list. The tables live beside it in host
// memory, one per item, valid while the stamp in the list is the one they
// were made for: a workspace loaded or cleared brings another list, whose
// arrays stay hashed and build their tables again on first use.
//
// The list's own reference keeps every hashed array shared, so indexed
// assignment copies it instead of changing it under its table (the copy is
// an ordinary array). An array that only the list still holds is dropped
// when the list next changes.

constexpr int MSG_HASH_LEFT = 41;   // "Invalid left argument"

namespace {
struct KeptTable {
  bool built = false;
  bool ints = false;      // an exact table of integer or character values
  uint32_t kinds = 0;     // floating kinds anywhere in the array
  IxHash values;          // ints: value → first position
  IxItemTable items;      // otherwise: cells filed under their exact keys
};

struct HashedRegistry {
  uint64_t stamp = 0;   // the stamp of the list the tables belong to
  uint64_t next = 0;
  std::vector<std::unique_ptr<KeptTable>> tables;
};
}  // namespace

static HashedRegistry hashed;

static uint64_t list_stamp(Pocket* list) {
  Pocket* s = pk(slots_of(list)[0]);
  const uint32_t* w = static_cast<const uint32_t*>(data_of(s));
  return uint64_t(w[0]) << 32 | w[1];
}

// The list of hashed arrays (null when there is none), with the host tables
// made to match it.
static Pocket* hashed_list() {
  Pocket* list = root_pocket(RS_HASHED);
  if (!list || !is_array(list) || eltype_of(list) != nested || rank_of(list) != 1 || count_of(list) < 1) {
    hashed.tables.clear();
    return nullptr;
  }
  Pocket* s = pk(slots_of(list)[0]);
  if (!is_array(s) || eltype_of(s) != int32 || count_of(s) != 2) return nullptr;
  uint64_t stamp = list_stamp(list);
  if (stamp != hashed.stamp || hashed.tables.size() != count_of(list) - 1) {
    hashed.stamp = stamp;
    hashed.tables.clear();
    hashed.tables.resize(count_of(list) - 1);
  }
  return list;
}

// The position of p among the hashed arrays, or -1.
static int hashed_position(Pocket* p) {
  Pocket* list = hashed_list();
  if (!list) return -1;
  Addr a = addr_of(p);
  uint32_t n = count_of(list);
  const Addr* s = slots_of(list);
  for (uint32_t i = 1; i < n; i++)
    if (s[i] == a) return int(i - 1);
  return -1;
}

static KeptTable& kept_table(int k) {
  auto& t = hashed.tables[size_t(k)];
  if (!t) t = std::make_unique<KeptTable>();
  return *t;
}

// Rewrites the list: the arrays that something besides the list holds, and
// `add` (borrowed, may be null) at the end.
static void hashed_rewrite(Pocket* add_in) {
  LocalRoot add(add_in);
  Pocket* old = hashed_list();
  std::vector<uint32_t> keep;
  if (old)
    for (uint32_t i = 1; i < count_of(old); i++)
      if (pk(slots_of(old)[i])->refc > 1) keep.push_back(i);
  LocalRoot stamp(new_vector(int32, 2), true);
  uint64_t v = (uint64_t(getpid()) << 40) ^ (uint64_t(time(nullptr)) << 16) ^ ++hashed.next;
  static_cast<uint32_t*>(data_of(stamp.p()))[0] = uint32_t(v >> 32);
  static_cast<uint32_t*>(data_of(stamp.p()))[1] = uint32_t(v);
  stamp.p()->type |= TW_FIXED_TYPE;
  Pocket* list = new_vector(nested, uint32_t(1 + keep.size() + (add.p() ? 1 : 0)));
  old = root_pocket(RS_HASHED);   // the allocation may have moved it
  Addr* s = slots_of(list);
  s[0] = addr_of(stamp.give());
  std::vector<std::unique_ptr<KeptTable>> tables;
  for (size_t k = 0; k < keep.size(); k++) {
    Pocket* it = pk(slots_of(old)[keep[k]]);
    take_ref(it);
    s[1 + k] = addr_of(it);
    tables.push_back(std::move(hashed.tables[keep[k] - 1]));
  }
  if (add.p()) {
    take_ref(add.p());
    s[1 + keep.size()] = addr_of(add.p());
    tables.emplace_back();
  }
  LocalRoot rl(list, true);
  root_set(RS_HASHED, rl.p());
  hashed.stamp = v;
  hashed.tables = std::move(tables);
}

static void hashed_forget() {
  root_set(RS_HASHED, nullptr);
  hashed.tables.clear();
}

// Builds the kept table of the hashed array h (n major cells of `cell`
// elements) unless it is built already.
static void kept_build(KeptTable& k, Pocket* h, uint32_t n, uint32_t cell) {
  if (k.built) return;
  k.kinds = numeric_kinds(h);
  ElType t = eltype_of(h);
  k.ints = cell == 1 && is_simple(h) && t != boolean && type_loops[t].exact;
  if (k.ints) {
    k.values.init(n);
    type_loops[t].e.hash_build(data_of(h), n, k.values);
  } else {
    Tol te = tol_exact(tol_current());
    std::vector<MatchFrame> ms;
    std::vector<HashFrame> hs;
    k.items.init(n);
    for (uint32_t i = 0; i < n; i++)
      k.items.add(key_final(item_key(h, i * cell, cell, te, hs), 0), i,
                  [&](uint32_t p) { return cells_match(h, p * cell, h, i * cell, cell, te, ms); });
  }
  k.built = true;
}

// search_items for a haystack that may be hashed: its kept table answers
// when the comparison is exact, else the ordinary engine does.
static void search_haystack(const Items& h, const Items& nd, uint32_t* out) {
  int pos = nd.n && h.n && h.cell ? hashed_position(h.p) : -1;
  uint32_t major = rank_of(h.p) ? uint32_t(product(shape_of(h.p), 1, rank_of(h.p))) : 1;
  if (pos < 0 || h.cell != major || rank_of(h.p) == 0) return search_items(h, nd, false, out);
  KeptTable& k = kept_table(pos);
  Pocket* hp = h.p;
  Pocket* np = nd.p;
  uint32_t miss = h.n;
  if (h.cell == 1 && is_simple(hp) && is_simple(np) && family_of(eltype_of(hp)) != family_of(eltype_of(np)))
    return positions_fill(out, nd.n, miss);
  Tol t = tol_for((k.built ? k.kinds : numeric_kinds(hp)) | numeric_kinds(np));
  // (A table is of one kind for good: the array's type may narrow later.)
  if (h.cell == 1 && is_simple(hp) && is_simple(np) && eltype_of(hp) != boolean && type_loops[eltype_of(hp)].exact &&
      (!k.built || k.ints)) {
    ElType tn = eltype_of(np);
    kept_build(k, hp, h.n, 1);
    if (type_loops[tn].exact) return type_loops[tn].e.hash_probe(data_of(np), nd.n, k.values, miss, out);
    if (tn == float64)
      return ix_hash_probe_real(static_cast<const double*>(data_of(np)), nd.n, k.values, t.exact ? 0 : t.ct, miss,
                                out);
    return search_items(h, nd, false, out);
  }
  if (!t.exact) return search_items(h, nd, false, out);
  kept_build(k, hp, h.n, h.cell);
  if (k.ints) return search_items(h, nd, false, out);
  std::vector<MatchFrame> ms;
  std::vector<HashFrame> hs;
  uint32_t cell = h.cell;
  for (uint32_t j = 0; j < nd.n; j++)
    out[j] = k.items.find_first(key_final(item_key(np, j * cell, cell, t, hs), 0), miss,
                                [&](uint32_t p) { return cells_match(hp, p * cell, np, j * cell, cell, t, ms); });
}

// 1500⌶: hashed arrays. 1500⌶A or 0(1500⌶)A: A hashed (A itself when it is
// hashed already, else a hashed copy that nothing else shares); 1(1500⌶)A:
// 0 when A is not hashed, 1 when its table is not built yet, 2 when it is;
// 2(1500⌶)A: A as an ordinary array.
static Pocket* hashed_array(Pocket* a, Pocket* w) {
  int64_t mode = 0;
  if (a) {
    if (!is_array(a) || kind_of(a) != KIND_SIMPLE || count_of(a) != 1 || is_char_type(eltype_of(a)))
      raise_error(DOMAIN_ERROR, MSG_HASH_LEFT);
    double d;
    switch (eltype_of(a)) {
      case boolean: d = bit_get(data_of(a), 0); break;
      case int8: d = *static_cast<int8_t*>(data_of(a)); break;
      case int16: d = *static_cast<int16_t*>(data_of(a)); break;
      case int32: d = *static_cast<int32_t*>(data_of(a)); break;
      case float64: d = *static_cast<double*>(data_of(a)); break;
      default: d = -1; break;
    }
    if (d != 0 && d != 1 && d != 2) raise_error(DOMAIN_ERROR, MSG_HASH_LEFT);
    mode = int64_t(d);
  }
  int pos = is_array(w) ? hashed_position(w) : -1;
  if (mode == 1) {
    const auto& t = pos < 0 ? nullptr : hashed.tables[size_t(pos)].get();
    return make_int_scalar(pos < 0 ? 0 : t && t->built ? 2 : 1);
  }
  if (pos >= 0 ? mode != 2 : mode == 2 || !is_array(w)) {
    take_ref(w);
    return w;
  }
  // A hashed array is shared with the list, so unsharing it gives a plain
  // copy; a plain one is copied unless the caller's reference was the only
  // one, so that nothing else sees it hashed.
  bool alone = pos < 0 && w->refc == 1 && !(w->type & TW_MAPPED);
  take_ref(w);
  LocalRoot z(w, true);
  if (!alone) unshare(&z.a);
  if (pos < 0) hashed_rewrite(z.p());
  return z.give();
}

// ================================================================ index-of and membership

static void need_arrays(Pocket* a, Pocket* w) {
  if (!is_array(a) || !is_array(w)) raise_error(DOMAIN_ERROR);
}

static Pocket* index_of(Pocket* a, Pocket* w) {
  need_arrays(a, w);
  uint32_t r = rank_of(a), wr = rank_of(w);
  if (r == 0 || wr + 1 < r) raise_error(RANK_ERROR);
  uint32_t lead = wr - (r - 1);   // Y's axes that index the needles
  for (uint32_t k = 1; k < r; k++)
    if (shape_of(a)[k] != shape_of(w)[lead + k - 1]) raise_error(LENGTH_ERROR);
  uint32_t nh = shape_of(a)[0];
  uint64_t cell = product(shape_of(a), 1, r);
  uint64_t nn = product(shape_of(w), 0, lead);
  if (nh == 0 || nn == 0) cell = 0;   // unused then, and it may not fit 32 bits
  int32_t io = sysvar_int(SV_IO);
  bool wide = uint64_t(nh) + uint64_t(io) > uint64_t(INT32_MAX);
  uint32_t shape[MAX_RANK];
  std::memcpy(shape, shape_of(w), lead * sizeof(uint32_t));
  LocalRoot ra(a), rw(w);
  LocalRoot rz(new_shaped(wide ? float64 : int32, lead, shape), true);
  uint32_t n = uint32_t(nn);
  Items h{ra.p(), nh, uint32_t(cell)}, nd{rw.p(), n, uint32_t(cell)};
  if (!wide) {
    uint32_t* out = static_cast<uint32_t*>(data_of(rz.p()));
    search_haystack(h, nd, out);
    for (uint32_t j = 0; j < n; j++) out[j] += uint32_t(io);
  } else {
    std::vector<uint32_t> pos(n);
    search_haystack(h, nd, pos.data());
    double* out = static_cast<double*>(data_of(rz.p()));
    for (uint32_t j = 0; j < n; j++) out[j] = double(pos[j]) + io;
  }
  if (lead == 0) {   // a scalar from the small-integer cache
    double v = wide ? *static_cast<double*>(data_of(rz.p())) : *static_cast<int32_t*>(data_of(rz.p()));
    return wide ? make_float_scalar(v) : make_int_scalar(int64_t(v));
  }
  return rz.give();
}

// Positions of a's elements among w's elements (both borrowed and rooted by
// the caller), in a host buffer.
static std::vector<uint32_t> element_positions(Pocket* a, Pocket* w) {
  std::vector<uint32_t> pos(count_of(a));
  search_haystack({w, count_of(w), 1}, {a, count_of(a), 1}, pos.data());
  return pos;
}

// Y∊X of small integers: a bitmap of X's values over their range, probed for
// each of Y's elements, the result written eight bits at a time. False
// (nothing written) when either side is of another type or the range is wide.
template <class T> static void small_range(const void* d, uint32_t n, int32_t* lo, int32_t* hi) {
  const T* v = static_cast<const T*>(d);
  T a = v[0], b = v[0];
  for (uint32_t i = 1; i < n; i++) {
    a = v[i] < a ? v[i] : a;
    b = v[i] > b ? v[i] : b;
  }
  *lo = a;
  *hi = b;
}
template <class T> static void bitmap_mark(const void* d, uint32_t n, int32_t lo, uint64_t* map) {
  const T* v = static_cast<const T*>(d);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t k = uint32_t(int32_t(v[i]) - lo);
    map[k >> 6] |= uint64_t(1) << (k & 63);
  }
}
template <class T>
static void bitmap_probe(const void* d, uint32_t n, int32_t lo, uint64_t range, const uint64_t* map, uint8_t* z) {
  const T* v = static_cast<const T*>(d);
  auto in = [&](uint32_t i) -> unsigned {
    uint32_t k = uint32_t(int32_t(v[i]) - lo);
    return k < range ? unsigned(map[k >> 6] >> (k & 63)) & 1 : 0;
  };
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    unsigned b = 0;
    for (uint32_t k = 0; k < 8; k++) b |= in(i + k) << (7 - k);
    z[i >> 3] = uint8_t(b);
  }
  for (; i < n; i++)
    if (in(i)) z[i >> 3] |= uint8_t(0x80u >> (i & 7));
}
// The least and greatest of n int32 values, in wide registers where the
// processor has them.
__attribute__((target("avx2"))) static void small_range_avx2(const void* d, uint32_t n, int32_t* lo, int32_t* hi) {
  small_range<int32_t>(d, n, lo, hi);
}
static void small_range_int32(const void* d, uint32_t n, int32_t* lo, int32_t* hi) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2) return small_range_avx2(d, n, lo, hi);
  small_range<int32_t>(d, n, lo, hi);
}

// The probes of Y∊X as a parallel block loop: a chunk of needles from a,
// their bits into z (chunks start on whole bytes of it, which new_bits
// zeroed), the bitmap from b.
namespace {
struct ProbeJob {
  int32_t lo;
  uint64_t range;
  const uint64_t* map;
};
}  // namespace
template <class T> static uint32_t probe_block(const void* a, const void* b, void* z, size_t n, uint32_t) {
  const ProbeJob& j = *static_cast<const ProbeJob*>(b);
  bitmap_probe<T>(a, uint32_t(n), j.lo, j.range, j.map, static_cast<uint8_t*>(z));
  return 0;
}

static int small_int_width(Pocket* p) {
  if (!is_array(p) || kind_of(p) != KIND_SIMPLE || count_of(p) == 0) return 0;
  switch (eltype_of(p)) {
    case int8: return 1;
    case int16: return 2;
    case int32: return 4;
    default: return 0;
  }
}
static bool member_small_ints(Pocket* a, Pocket* w, uint8_t* z) {
  int wa = small_int_width(a), ww = small_int_width(w);
  uint32_t nn = count_of(a), nh = count_of(w);
  const void* dh = data_of(w);
  const void* dn = data_of(a);
  int32_t lo, hi;
  if (ww == 1) small_range<int8_t>(dh, nh, &lo, &hi);
  else if (ww == 2) small_range<int16_t>(dh, nh, &lo, &hi);
  else small_range_int32(dh, nh, &lo, &hi);
  uint64_t range = uint64_t(int64_t(hi) - lo) + 1;
  if (range > 64 * (uint64_t(nh) + nn) + 65536) return false;
  std::vector<uint64_t> map((range + 63) / 64, 0);
  if (ww == 1) bitmap_mark<int8_t>(dh, nh, lo, map.data());
  else if (ww == 2) bitmap_mark<int16_t>(dh, nh, lo, map.data());
  else bitmap_mark<int32_t>(dh, nh, lo, map.data());
  ProbeJob job{lo, range, map.data()};
  ScalarWork work{wa == 1 ? probe_block<int8_t> : wa == 2 ? probe_block<int16_t> : probe_block<int32_t>,
                  dn, &job, z, uint32_t(8 * wa), 0, 1, nn, 0};
  if (scalar_block_run(work, true) & SS_INTERRUPT) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
  return true;
}

static Pocket* member(Pocket* a, Pocket* w) {
  need_arrays(a, w);
  LocalRoot ra(a), rw(w);
  // A few needles are looked for by scanning, which may stop early.
  if (count_of(a) > 10 && small_int_width(a) && small_int_width(w) && hashed_position(w) < 0) {
    uint32_t shape[MAX_RANK];
    std::memcpy(shape, shape_of(a), rank_of(a) * sizeof(uint32_t));
    LocalRoot z(new_bits(rank_of(a), shape), true);
    if (member_small_ints(ra.p(), rw.p(), static_cast<uint8_t*>(data_of(z.p())))) return bool_finish(z.give());
  }
  a = ra.p();
  w = rw.p();
  uint32_t nh = count_of(w);
  std::vector<uint32_t> pos = element_positions(a, w);
  uint32_t shape[MAX_RANK];
  std::memcpy(shape, shape_of(a), rank_of(a) * sizeof(uint32_t));
  Pocket* z = new_bits(rank_of(ra.p()), shape);
  void* d = data_of(z);
  for (uint32_t i = 0; i < pos.size(); i++)
    if (pos[i] < nh) bit_set(d, i, true);
  return bool_finish(z);
}

// ================================================================ unique, union, intersection, without

// Scalars and vectors only.
static void need_vectors(Pocket* p) {
  if (!is_array(p)) raise_error(DOMAIN_ERROR);
  if (rank_of(p) > 1) raise_error(RANK_ERROR);
}

static Pocket* as_vector(Pocket* p) { return rank_of(p) == 0 ? struct_ravel(p, nullptr) : ref(p); }

// The items of the vector in v whose flag is set, in order.
static Pocket* keep_flagged(LocalRoot& v, const std::vector<uint8_t>& flag) {
  uint32_t n = uint32_t(flag.size()), kept = 0;
  for (uint8_t f : flag) kept += f;
  if (kept == n) return ref(v.p());
  LocalRoot mask(new_vector(boolean, n), true);
  void* d = data_of(mask.p());
  std::memset(d, 0, (size_t(n) + 7) / 8);
  for (uint32_t i = 0; i < n; i++)
    if (flag[i]) bit_set(d, i, true);
  return replicate_along(mask.p(), v.p(), nullptr, false, false);
}

static Pocket* unique(Pocket* w) {
  need_vectors(w);
  LocalRoot v(as_vector(w), true);
  uint32_t n = count_of(v.p());
  std::vector<uint32_t> pos(n);
  search_items({v.p(), n, 1}, {v.p(), n, 1}, true, pos.data());
  std::vector<uint8_t> flag(n);
  for (uint32_t i = 0; i < n; i++) flag[i] = pos[i] == i;
  return keep_flagged(v, flag);
}

// The items of x (a vector) whose search in y gives found (true) or not.
static Pocket* keep_found(Pocket* x, Pocket* y, bool found) {
  LocalRoot ry(y);
  LocalRoot v(as_vector(x), true);
  uint32_t nh = count_of(ry.p());
  std::vector<uint32_t> pos = element_positions(v.p(), ry.p());
  std::vector<uint8_t> flag(pos.size());
  for (size_t i = 0; i < pos.size(); i++) flag[i] = (pos[i] < nh) == found;
  return keep_flagged(v, flag);
}

static Pocket* union_of(Pocket* a, Pocket* w) {
  need_vectors(a);
  need_vectors(w);
  LocalRoot rw(w);
  LocalRoot ra(as_vector(a), true);
  LocalRoot extra(keep_found(rw.p(), ra.p(), false), true);
  if (count_of(extra.p()) == 0) return ref(ra.p());
  return struct_catenate(ra.p(), extra.p(), nullptr, false);
}

static Pocket* intersection(Pocket* a, Pocket* w) {
  need_vectors(a);
  need_vectors(w);
  return keep_found(a, w, true);
}

static Pocket* without(Pocket* a, Pocket* w) {
  need_vectors(a);
  need_vectors(w);
  return keep_found(a, w, false);
}

// ================================================================ find

// Positions of a byte find in a chunk: s the text from the chunk's first
// position, x the pattern of len bytes, z the result's bits from there.
static uint32_t find_chunk(const void* s, const void* x, void* z, size_t n, uint32_t len) {
  bytes_find(static_cast<const uint8_t*>(x), len, static_cast<const uint8_t*>(s), n, static_cast<uint8_t*>(z));
  return 0;
}

// X⍷Y: X, padded to Y's rank with leading axes of length 1, is laid at each
// position of Y where it fits and compared element by element, a row (run
// along the last axis) at a time.
static Pocket* find(Pocket* a, Pocket* w) {
  need_arrays(a, w);
  LocalRoot ra(a), rw(w);
  uint32_t r = rank_of(w), shape[MAX_RANK];
  std::memcpy(shape, shape_of(w), r * sizeof(uint32_t));
  LocalRoot rz(new_bits(r, shape), true);
  a = ra.p();
  w = rw.p();
  uint32_t rx = rank_of(a), n = count_of(w);
  if (rx > r || n == 0) return bool_finish(rz.give());
  uint32_t xs[MAX_RANK];   // X's shape padded to Y's rank
  for (uint32_t k = 0; k < r; k++) xs[k] = k < r - rx ? 1 : shape_of(a)[k - (r - rx)];
  for (uint32_t k = 0; k < r; k++)
    if (xs[k] > shape[k]) return bool_finish(rz.give());
  uint32_t len = r ? xs[r - 1] : 1;   // elements in one row of X
  uint32_t rows = count_of(a) / (len ? len : 1);
  uint64_t stride[MAX_RANK];   // Y's element strides
  for (uint32_t k = r, s = 1; k-- > 0;) {
    stride[k] = s;
    s *= shape[k];
  }
  {
    Tol t = tol_for(numeric_kinds(a) | numeric_kinds(w));
    std::vector<MatchFrame> ms;
    // Same simple exact type on both sides: rows compare as bytes.
    ElType ta = eltype_of(a), tw = eltype_of(w);
    bool bytes = is_simple(a) && ta == tw && ta != boolean && type_loops[ta].exact;
    size_t eb = eltype_desc[ta].bytes;
    const uint8_t* da = static_cast<const uint8_t*>(data_of(a));
    const uint8_t* dw = static_cast<const uint8_t*>(data_of(w));
    void* dz = data_of(rz.p());
    if (bytes && r == 1 && len > 0) {   // vectors of bytes or wider elements
      uint64_t places = n - len + 1;
      if (eb == 1 && places >= PARALLEL_KERNEL_MIN) {
        parallel_blocks({find_chunk, dw, da, dz, 8, 0, 1, places, len});
      } else if (eb == 1) {
        bytes_find(da, len, dw, places, static_cast<uint8_t*>(dz));
      } else {
        for (uint64_t p = 0; p < places; p++)
          if (!std::memcmp(da, dw + p * eb, eb) && !std::memcmp(da, dw + p * eb, len * eb)) bit_set(dz, uint32_t(p), true);
      }
      return bool_finish(rz.give());
    }
    uint32_t pos[MAX_RANK] = {};   // the position in Y, by axes
    for (uint32_t p = 0; p < n; p++) {
      bool fits = true;
      for (uint32_t k = 0; k < r && fits; k++) fits = pos[k] + xs[k] <= shape[k];
      if (fits) {
        bool same = true;
        uint32_t xi[MAX_RANK] = {};   // the row of X, by axes
        for (uint32_t row = 0; row < rows && same; row++) {
          uint64_t at = p;
          for (uint32_t k = 0; k + 1 < r; k++) at += xi[k] * stride[k];
          uint32_t from = row * len;
          same = bytes ? !std::memcmp(da + from * eb, dw + at * eb, len * eb)
                       : cells_match(a, from, w, uint32_t(at), len, t, ms);
          for (uint32_t k = r < 2 ? 0 : r - 1; k-- > 0;) {   // the next row of X
            if (++xi[k] < xs[k]) break;
            xi[k] = 0;
          }
        }
        if (same) bit_set(dz, p, true);
      }
      for (uint32_t k = r; k-- > 0;) {   // the next position in Y
        if (++pos[k] < shape[k]) break;
        pos[k] = 0;
      }
    }
  }
  return bool_finish(rz.give());
}

// ================================================================ grade

// Y's major cells must be simple values that have an order.
static void grade_check(Pocket* w) {
  if (!is_array(w) || !is_simple(w)) raise_error(DOMAIN_ERROR);
  if (rank_of(w) == 0) raise_error(RANK_ERROR);
  if (uint64_t(shape_of(w)[0]) + uint64_t(int64_t(sysvar_int(SV_IO))) > uint64_t(INT32_MAX) + 1)
    raise_error(LIMIT_ERROR);
  if (eltype_of(w) == cmpx) {
    const double* d = static_cast<const double*>(data_of(w));
    for (uint32_t i = 0, n = count_of(w); i < n; i++)
      if (d[2 * size_t(i) + 1] != 0) raise_error(DOMAIN_ERROR);
  }
}

// Bits of one element's sort key; 0 for decimals, which are compared.
static uint32_t key_bits_of(ElType t) {
  static constexpr std::array<uint8_t, ELTYPE_COUNT> bits = [] {
    std::array<uint8_t, ELTYPE_COUNT> b{};
    b[boolean] = 1;
    b[int8] = 8;
    b[int16] = 16;
    b[int32] = 32;
    b[int64] = 64;
    b[float64] = 64;
    b[cmpx] = 64;      // the real part: the imaginary ones are 0
    b[char8] = 16;     // the code point through ⎕AVU
    b[wchar8] = 8;
    b[wchar16] = 16;
    b[wchar32] = 32;
    return b;
  }();
  return bits[t];
}

// The sort key of element k.
static uint64_t elem_key(ElType t, const void* d, uint32_t k) {
  switch (t) {
    case boolean: return bit_get(d, k);
    case int8: return key_of_int8(static_cast<const int8_t*>(d)[k]);
    case int16: return key_of_int16(static_cast<const int16_t*>(d)[k]);
    case int32: return key_of_int32(static_cast<const int32_t*>(d)[k]);
    case int64: {
      int64_t v;
      std::memcpy(&v, static_cast<const char*>(d) + 8 * size_t(k), 8);
      return key_of_int64(v);
    }
    case float64: return key_of_float(static_cast<const double*>(d)[k]);
    case cmpx: return key_of_float(static_cast<const double*>(d)[2 * size_t(k)]);
    case char8: return avu_default[static_cast<const uint8_t*>(d)[k]];
    case wchar8: return static_cast<const uint8_t*>(d)[k];
    case wchar16: return static_cast<const uint16_t*>(d)[k];
    default: return static_cast<const uint32_t*>(d)[k];
  }
}

// The sort keys of n cells of m elements: the elements' keys side by side,
// the first the most significant. Vectors of the common types in typed loops.
template <class K> static void keys_build(ElType t, const void* d, uint32_t n, uint32_t m, K* keys) {
  if (m == 1) switch (t) {
      case int8: for (uint32_t i = 0; i < n; i++) keys[i] = key_of_int8(static_cast<const int8_t*>(d)[i]); return;
      case int16: for (uint32_t i = 0; i < n; i++) keys[i] = key_of_int16(static_cast<const int16_t*>(d)[i]); return;
      case int32: for (uint32_t i = 0; i < n; i++) keys[i] = K(key_of_int32(static_cast<const int32_t*>(d)[i])); return;
      case float64: for (uint32_t i = 0; i < n; i++) keys[i] = K(key_of_float(static_cast<const double*>(d)[i])); return;
      case wchar8: for (uint32_t i = 0; i < n; i++) keys[i] = static_cast<const uint8_t*>(d)[i]; return;
      case wchar16: for (uint32_t i = 0; i < n; i++) keys[i] = static_cast<const uint16_t*>(d)[i]; return;
      case wchar32: for (uint32_t i = 0; i < n; i++) keys[i] = K(static_cast<const uint32_t*>(d)[i]); return;
      default: break;
    }
  if (t == wchar8 && m <= sizeof(K)) {   // rows of text: the bytes, first the most significant
    const uint8_t* b = static_cast<const uint8_t*>(d);
    for (uint32_t i = 0; i < n; i++) {
      const uint8_t* c = b + size_t(i) * m;
      uint64_t k = 0;
      if (m == 8) {
        std::memcpy(&k, c, 8);
        k = __builtin_bswap64(k);
      } else {
        for (uint32_t e = 0; e < m; e++) k = k << 8 | c[e];
      }
      keys[i] = K(k);
    }
    return;
  }
  uint32_t eb = key_bits_of(t);
  for (uint32_t i = 0; i < n; i++) {
    uint64_t k = 0;
    for (uint32_t e = 0; e < m; e++) k = (eb == 64 ? 0 : k << eb) | elem_key(t, d, i * m + e);
    keys[i] = K(k);
  }
}

// Cells of one simple type compared element by element in ravel order.
struct CellOrder {
  ElType t;
  const void* d;
  uint32_t m;
  std::vector<uint8_t> bytes;   // booleans laid out in whole bytes per cell
  size_t cb = 0;

  int compare(uint32_t a, uint32_t b) const {
    if (t == boolean) return std::memcmp(&bytes[a * cb], &bytes[b * cb], cb);
    if (t == wchar8) return std::memcmp(static_cast<const uint8_t*>(d) + size_t(a) * m,
                                        static_cast<const uint8_t*>(d) + size_t(b) * m, m);
    if (t == decf_dpd) {
      const Decf* x = static_cast<const Decf*>(d);
      for (uint32_t k = 0; k < m; k++)
        if (int c = decimal_compare(x[size_t(a) * m + k], x[size_t(b) * m + k])) return c;
      return 0;
    }
    for (uint32_t k = 0; k < m; k++) {
      uint64_t x = elem_key(t, d, a * m + k), y = elem_key(t, d, b * m + k);
      if (x != y) return x < y ? -1 : 1;
    }
    return 0;
  }
};

// Host memory for the sorts, kept from one call to the next so that sorting
// a large array again does not fault in fresh pages each time. Up to
// SCRATCH_KEEP bytes stay between calls; ScratchTrim gives back more.
constexpr size_t SCRATCH_KEEP = size_t(64) << 20;
namespace {
struct FreeScratch {
  void operator()(void* p) const { std::free(p); }
};
}  // namespace
static std::unique_ptr<void, FreeScratch> scratch_area;
static size_t scratch_bytes = 0;

// At least `bytes` of scratch memory, aligned for uint64_t, contents undefined.
static void* sort_scratch(size_t bytes) {
  if (bytes > scratch_bytes) {
    scratch_area.reset();
    scratch_bytes = 0;
    void* p = std::malloc(bytes);
    if (!p) throw std::bad_alloc();
    scratch_area.reset(p);
    scratch_bytes = bytes;
  }
  return scratch_area.get();
}

namespace {
struct ScratchTrim {
  ~ScratchTrim() {
    if (scratch_bytes > SCRATCH_KEEP) {
      scratch_area.reset();
      scratch_bytes = 0;
    }
  }
};

// The buckets of a split sort, ordered a chunk of items at a time by the
// parallel block loops: a chunk orders the buckets whose first item lies in
// it, so every bucket is ordered once, by one thread. `base` stands for item
// 0 (the loops advance a byte pointer per item).
struct SplitJob {
  const uint32_t* start;
  uint32_t nb;
  void (*order)(void* ctx, uint32_t bucket);
  void* ctx;
  const uint8_t* base;
};
}  // namespace

// Vectors of this many items or more are split sorted, on the worker threads too.
constexpr uint32_t SPLIT_MIN = 65536;

static uint32_t split_block(const void* a, const void*, void* z, size_t n, uint32_t) {
  const SplitJob& j = *static_cast<const SplitJob*>(a);
  uint32_t from = uint32_t(static_cast<const uint8_t*>(z) - j.base), to = uint32_t(from + n);
  uint32_t b = uint32_t(std::lower_bound(j.start, j.start + j.nb, from) - j.start);
  for (; b < j.nb && j.start[b] < to; b++) j.order(j.ctx, b);
  return 0;
}

// Calls order(b) for every bucket b of a split of n items (base: n bytes of
// host memory), on the worker threads too. Raises INTERRUPT when the user
// interrupts.
template <class F> static void split_order(F& order, const uint32_t* start, uint32_t nb, uint32_t n, void* base) {
  SplitJob j{start, nb, [](void* c, uint32_t b) { (*static_cast<F*>(c))(b); }, &order, static_cast<uint8_t*>(base)};
  ScalarWork w{split_block, &j, nullptr, base, 0, 0, 8, n, 0};
  if (scalar_block_run(w, true) & SS_INTERRUPT) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
}

// The spreading pass of a split sort on both threads. Each chunk of items
// the block loops hand out counts its digits (first sweep), then, from
// offsets that put the chunks' items for a bucket after those of every
// earlier chunk, moves its items (second sweep): the same order as one
// thread would give. The two sweeps must see the same chunks; a chunk that
// finds no count of its own, or more chunks than room, sends the spreading
// to one thread.
namespace {
struct SpreadJob {
  const uint8_t* base;
  uint32_t nb, room;
  std::atomic<uint32_t> used{0};
  std::atomic<bool> failed{false};
  std::vector<uint32_t> from, count, order;   // per chunk; order: chunks by from
  std::vector<uint32_t> hist;                 // per chunk, nb each: counts, then offsets
  void (*count_fn)(void* ctx, uint32_t from, uint32_t n, uint32_t* hist);
  void (*move_fn)(void* ctx, uint32_t from, uint32_t n, uint32_t* at);
  void* ctx;
};
}  // namespace

static uint32_t spread_count_block(const void* a, const void*, void* z, size_t n, uint32_t) {
  SpreadJob& j = *static_cast<SpreadJob*>(const_cast<void*>(a));
  uint32_t from = uint32_t(static_cast<const uint8_t*>(z) - j.base);
  uint32_t k = j.used.fetch_add(1, std::memory_order_relaxed);
  if (k >= j.room) {
    j.failed.store(true, std::memory_order_relaxed);
    return 0;
  }
  j.from[k] = from;
  j.count[k] = uint32_t(n);
  uint32_t* h = &j.hist[size_t(k) * j.nb];
  std::fill(h, h + j.nb, 0u);
  j.count_fn(j.ctx, from, uint32_t(n), h);
  return 0;
}

static uint32_t spread_move_block(const void* a, const void*, void* z, size_t n, uint32_t) {
  SpreadJob& j = *static_cast<SpreadJob*>(const_cast<void*>(a));
  uint32_t from = uint32_t(static_cast<const uint8_t*>(z) - j.base);
  auto it = std::lower_bound(j.order.begin(), j.order.end(), from,
                             [&](uint32_t k, uint32_t f) { return j.from[k] < f; });
  if (it == j.order.end() || j.from[*it] != from || j.count[*it] != n) {
    j.failed.store(true, std::memory_order_relaxed);
    return 0;
  }
  j.move_fn(j.ctx, from, uint32_t(n), &j.hist[size_t(*it) * j.nb]);
  return 0;
}

static void spread_interrupted(uint32_t status) {
  if (status & SS_INTERRUPT) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
}

// Spreads n items make(i) into dst by digit(i) < nb, stably: bucket b at
// dst[start[b]] … dst[start[b+1]−1]; start has nb + 1 entries. base: n
// bytes of host memory that stand for the items.
template <class Item, class Digit, class Make>
static void split_spread(uint32_t n, uint32_t nb, Digit digit, Make make, Item* dst, uint32_t* start, void* base) {
  auto sequential = [&] {
    std::fill(start, start + nb + 1, 0u);
    for (uint32_t i = 0; i < n; i++) start[digit(i) + 1]++;
    for (uint32_t b = 0; b < nb; b++) start[b + 1] += start[b];
    std::vector<uint32_t> at(start, start + nb);
    for (uint32_t i = 0; i < n; i++) dst[at[digit(i)]++] = make(i);
  };
  if (n < SPLIT_MIN || scalar_parallel_threads() < 2 || int64_t(n) < scalar_parallel_min()) return sequential();
  struct Ctx {
    Digit& digit;
    Make& make;
    Item* dst;
  } ctx{digit, make, dst};
  SpreadJob j;
  j.base = static_cast<const uint8_t*>(base);
  j.nb = nb;
  j.room = n / 16384 + 2 * uint32_t(scalar_parallel_threads()) + 8;
  j.from.resize(j.room);
  j.count.resize(j.room);
  j.hist.resize(size_t(j.room) * nb);
  j.ctx = &ctx;
  j.count_fn = [](void* c, uint32_t from, uint32_t m, uint32_t* h) {
    Ctx& x = *static_cast<Ctx*>(c);
    for (uint32_t i = from; i < from + m; i++) h[x.digit(i)]++;
  };
  j.move_fn = [](void* c, uint32_t from, uint32_t m, uint32_t* at) {
    Ctx& x = *static_cast<Ctx*>(c);
    for (uint32_t i = from; i < from + m; i++) x.dst[at[x.digit(i)]++] = x.make(i);
  };
  ScalarWork wc{spread_count_block, &j, nullptr, base, 0, 0, 8, n, 0};
  spread_interrupted(scalar_block_run(wc, true));
  uint32_t chunks = j.used.load();
  if (j.failed.load() || chunks > j.room) return sequential();
  j.order.resize(chunks);
  for (uint32_t k = 0; k < chunks; k++) j.order[k] = k;
  std::sort(j.order.begin(), j.order.end(), [&](uint32_t x, uint32_t y) { return j.from[x] < j.from[y]; });
  uint32_t next = 0;   // the chunks must tile the items
  for (uint32_t k : j.order) {
    if (j.from[k] != next) return sequential();
    next += j.count[k];
  }
  if (next != n) return sequential();
  uint32_t at = 0;
  for (uint32_t b = 0; b < nb; b++) {
    start[b] = at;
    for (uint32_t k : j.order) {
      uint32_t& h = j.hist[size_t(k) * nb + b];
      uint32_t c = h;
      h = at;
      at += c;
    }
  }
  start[nb] = at;
  ScalarWork wm{spread_move_block, &j, nullptr, base, 0, 0, 8, n, 0};
  spread_interrupted(scalar_block_run(wm, true));
  if (j.failed.load()) sequential();
}

// Grade by a split sort of n keys kf(i) of `bits` bits.
template <class KF> static void grade_split(KF kf, uint32_t n, uint32_t bits, uint32_t base, uint32_t* out) {
  uint32_t width = key_split_width(n, bits), shift = bits - width, nb = 1u << width;
  uint64_t* a = static_cast<uint64_t*>(sort_scratch(size_t(n) * 16 + (size_t(nb) + 1) * 4));
  uint64_t* b = a + n;
  uint32_t* start = reinterpret_cast<uint32_t*>(a + 2 * size_t(n));
  auto key = [](uint64_t v) { return uint32_t(v >> 32); };
  split_spread(n, nb, [&](uint32_t i) { return kf(i) >> shift; }, [&](uint32_t i) { return uint64_t(kf(i)) << 32 | i; },
               a, start, b);
  auto order = [&](uint32_t bk) {
    uint32_t s0 = start[bk];
    key_bucket_order<uint64_t>(a + s0, b + s0, start[bk + 1] - s0, shift, key,
                               [&](uint32_t j, uint64_t v) { out[s0 + j] = uint32_t(v) + base; });
  };
  split_order(order, start, nb, n, a);
}

// Grade by a split sort of n 64-bit keys kf(i): spread by the top bits that
// vary anywhere, then each bucket ordered by the digit-first sort in cache.
template <class KF> static void grade_split64(KF kf, uint32_t n, uint32_t base, uint32_t* out) {
  // The keys are made afresh in each of the three sweeps rather than stored:
  // reading the values again costs less than writing and reading pairs.
  uint64_t any = 0, all = ~uint64_t(0);
  for (uint32_t i = 0; i < n; i++) {
    uint64_t k = kf(i);
    any |= k;
    all &= k;
  }
  uint64_t vary = any ^ all;
  if (vary == 0) {   // equal keys: position order
    for (uint32_t i = 0; i < n; i++) out[i] = i + base;
    return;
  }
  KeyPair* a = static_cast<KeyPair*>(sort_scratch(size_t(n) * 2 * sizeof(KeyPair) + (size_t(2048) + 1) * 4));
  KeyPair* b = a + n;
  uint32_t* start = reinterpret_cast<uint32_t*>(b + n);
  uint32_t top = 64 - uint32_t(__builtin_clzll(vary));
  uint32_t width = std::min<uint32_t>(11, top), shift = top - width, nb = 1u << width, mask = nb - 1;
  split_spread(n, nb, [&](uint32_t i) { return uint32_t((kf(i) >> shift) & mask); },
               [&](uint32_t i) { return KeyPair{kf(i), i}; }, b, start, a);
  auto order = [&](uint32_t bk) {
    uint32_t s0 = start[bk], m = start[bk + 1] - s0;
    key_msd_emit(b + s0, m, a + s0, out + s0, base);
  };
  split_order(order, start, nb, n, a);
}

// The permutation from 0 that orders n cells of m elements (n at least 2,
// m at least 1) through their sort keys or, for wide cells, by comparison.
static void grade_positions_by_key(ElType t, const void* d, uint32_t n, uint32_t m, bool down, uint32_t* out) {
  if (t == boolean && m == 1) {   // the 0s, then the 1s (or the reverse)
    uint32_t k = 0;
    for (int pass = 0; pass < 2; pass++) {
      bool v = (pass == 0) == down;
      for (uint32_t i = 0; i < n; i++)
        if (bit_get(d, i) == v) out[k++] = i;
    }
    return;
  }
  uint64_t kbits = uint64_t(key_bits_of(t)) * m;
  if (kbits && kbits <= 32) {   // keys of up to 4 bytes: counting, radix or pairs
    std::vector<uint32_t> keys(n);
    keys_build<uint32_t>(t, d, n, m, keys.data());
    if (kbits <= 8) return key_counting_grade<uint32_t>(keys.data(), n, 0, 256, down, out);
    auto [lo, hi] = std::minmax_element(keys.begin(), keys.end());
    uint64_t range = uint64_t(*hi) - *lo + 1;
    if (range < 2 * uint64_t(n)) return key_counting_grade<uint32_t>(keys.data(), n, *lo, uint32_t(range), down, out);
    if (n >= (kbits <= 16 ? 6000u : 12000u)) return key_radix_grade<uint32_t>(keys, n, down, out);
    return key_pair_grade<uint32_t>(keys.data(), n, down, out);
  }
  if (kbits && kbits <= 64) {   // keys of up to 8 bytes: radix or pairs
    std::vector<uint64_t> keys(n);
    keys_build<uint64_t>(t, d, n, m, keys.data());
    if (n >= SPLIT_MIN) {
      ScratchTrim trim;
      const uint64_t* k = keys.data();
      uint64_t flip = down ? ~uint64_t(0) : 0;
      return grade_split64([=](uint32_t i) { return k[i] ^ flip; }, n, 0, out);
    }
    if (n >= 21000) return key_msd_grade(keys, n, down, out);
    return key_pair_grade<uint64_t>(keys.data(), n, down, out);
  }
  // The general sort: positions by a stable comparison of the cells.
  CellOrder order{t, d, m, {}};
  if (t == boolean) {
    order.cb = (m + 7) / 8;
    order.bytes.assign(size_t(n) * order.cb, 0);
    for (uint32_t i = 0; i < n; i++)
      for (uint32_t e = 0; e < m; e++)
        if (bit_get(d, i * m + e)) order.bytes[i * order.cb + e / 8] |= uint8_t(0x80 >> (e % 8));
  }
  for (uint32_t i = 0; i < n; i++) out[i] = i;
  if (down) std::stable_sort(out, out + n, [&](uint32_t a, uint32_t b) { return order.compare(a, b) > 0; });
  else std::stable_sort(out, out + n, [&](uint32_t a, uint32_t b) { return order.compare(a, b) < 0; });
}

// A vector of integers or characters ordered through the range its values
// span, read straight from the data: counted, or radix-sorted by as many
// digits as the range needs. Positions are written plus base.
template <class T> static void grade_range(const T* v, uint32_t n, bool down, uint32_t base, uint32_t* out) {
  T lo = v[0], hi = v[0];
  for (uint32_t i = 1; i < n; i++) {
    lo = v[i] < lo ? v[i] : lo;
    hi = v[i] > hi ? v[i] : hi;
  }
  uint64_t range = uint64_t(int64_t(hi) - int64_t(lo)) + 1;
  if (range == 1) {   // all equal: position order
    for (uint32_t i = 0; i < n; i++) out[i] = i + base;
    return;
  }
  ScratchTrim trim;
  if (n >= SPLIT_MIN && !key_range_counts(n, range)) {
    uint32_t bits = 64 - uint32_t(__builtin_clzll(range - 1));
    if (down) grade_split([=](uint32_t i) { return uint32_t(int64_t(hi) - int64_t(v[i])); }, n, bits, base, out);
    else grade_split([=](uint32_t i) { return uint32_t(int64_t(v[i]) - int64_t(lo)); }, n, bits, base, out);
    return;
  }
  void* s = sort_scratch(key_range_scratch(n, range));
  if (down)
    key_range_grade([=](uint32_t i) { return uint32_t(int64_t(hi) - int64_t(v[i])); }, n, range, base, out, s);
  else
    key_range_grade([=](uint32_t i) { return uint32_t(int64_t(v[i]) - int64_t(lo)); }, n, range, base, out, s);
}

// Below this many items a comparison sort of (key, position) pairs orders
// integers of a wide range faster than radix passes over 2048 buckets.
constexpr uint32_t GRADE_RADIX_MIN = 4096;

// The range grade for a vector of w's type, when it has one and it pays:
// false when w takes another path.
static bool grade_by_range(ElType t, const void* d, uint32_t n, bool down, uint32_t base, uint32_t* out) {
  auto run = [&](auto tag) {
    using T = decltype(tag);
    const T* v = static_cast<const T*>(d);
    if (n < GRADE_RADIX_MIN) {   // the comparison sort wins unless the range is short
      T lo = v[0], hi = v[0];
      for (uint32_t i = 1; i < n; i++) {
        lo = v[i] < lo ? v[i] : lo;
        hi = v[i] > hi ? v[i] : hi;
      }
      if (!key_range_counts(n, uint64_t(int64_t(hi) - int64_t(lo)) + 1)) return false;
    }
    grade_range(v, n, down, base, out);
    return true;
  };
  switch (t) {
    case int8: return run(int8_t{});
    case int16: return run(int16_t{});
    case int32: return run(int32_t{});
    case wchar8: return run(uint8_t{});
    case wchar16: return run(uint16_t{});
    case wchar32: return run(uint32_t{});
    default: return false;
  }
}

// The permutation that orders w's major cells (checked by grade_check),
// each position written plus base.
static void grade_positions(Pocket* w, bool down, uint32_t base, uint32_t* out) {
  ElType t = eltype_of(w);
  uint32_t n = shape_of(w)[0];
  if (n == 0) return;
  uint32_t m = count_of(w) / n;
  const void* d = data_of(w);
  if (n == 1 || m == 0) {   // nothing to order: the cells are equal
    for (uint32_t i = 0; i < n; i++) out[i] = i + base;
    return;
  }
  if (m == 1 && grade_by_range(t, d, n, down, base, out)) return;
  if (m == 1 && n >= SPLIT_MIN && (t == float64 || t == int64)) {
    ScratchTrim trim;
    if (t == float64) {
      const double* v = static_cast<const double*>(d);
      uint64_t flip = down ? ~uint64_t(0) : 0;
      return grade_split64([=](uint32_t i) { return key_of_float(v[i]) ^ flip; }, n, base, out);
    }
    const char* v = static_cast<const char*>(d);
    uint64_t flip = down ? ~uint64_t(0) : 0;
    return grade_split64([=](uint32_t i) {
      int64_t x;
      std::memcpy(&x, v + 8 * size_t(i), 8);
      return key_of_int64(x) ^ flip;
    }, n, base, out);
  }
  grade_positions_by_key(t, d, n, m, down, out);
  if (base)
    for (uint32_t i = 0; i < n; i++) out[i] += base;
}

// Positions from 0 in a host buffer as a grade result: int8 below 128
// items, int16 below 32768, int32 otherwise.
static Pocket* grade_result(const std::vector<uint32_t>& perm) {
  uint32_t n = uint32_t(perm.size());
  ElType t = n < 128 ? int8 : n < 32768 ? int16 : int32;
  Pocket* z = new_vector(t, n);
  positions_store(t, data_of(z), perm.data(), n, sysvar_int(SV_IO));
  return z;
}

static Pocket* grade(Pocket* w, bool down) {
  grade_check(w);
  uint32_t n = shape_of(w)[0];
  if (n >= 32768) {   // an int32 result: the positions go straight into it
    LocalRoot rw(w);
    LocalRoot z(new_vector(int32, n), true);
    grade_positions(rw.p(), down, uint32_t(sysvar_int(SV_IO)), static_cast<uint32_t*>(data_of(z.p())));
    return z.give();
  }
  std::vector<uint32_t> perm(n);
  grade_positions(w, down, 0, perm.data());
  return grade_result(perm);
}

// X⍋Y: each character of Y weighs by where it first occurs in X (ravel
// order): at the first level by its position along X's last axis, at each
// later level along the axis before. Cells are compared level by level over
// the whole cell. Characters absent from X weigh more than any present.
static Pocket* grade_collate(Pocket* a, Pocket* w, bool down) {
  need_arrays(a, w);
  if (!is_simple(a) || !is_char_type(eltype_of(a)) || !is_simple(w) || !is_char_type(eltype_of(w)))
    raise_error(DOMAIN_ERROR);
  if (rank_of(a) == 0 || rank_of(w) == 0) raise_error(RANK_ERROR);
  grade_check(w);
  uint32_t n = shape_of(w)[0], total = count_of(w);
  uint32_t m = n ? total / n : 0, levels = rank_of(a), na = count_of(a);
  std::vector<uint32_t> pos(total);
  search_items({a, na, 1}, {w, total, 1}, false, pos.data());
  std::vector<uint32_t> weight(size_t(levels) * total);
  for (uint32_t l = 0; l < levels; l++) {
    uint32_t axis = levels - 1 - l, len = shape_of(a)[axis];
    uint64_t stride = product(shape_of(a), axis + 1, levels);
    for (uint32_t e = 0; e < total; e++)
      weight[size_t(l) * total + e] = pos[e] == na ? len : uint32_t((pos[e] / stride) % len);
  }
  auto compare = [&](uint32_t x, uint32_t y) {
    for (uint32_t l = 0; l < levels; l++) {
      const uint32_t* wl = &weight[size_t(l) * total];
      for (uint32_t k = 0; k < m; k++) {
        uint32_t p = wl[size_t(x) * m + k], q = wl[size_t(y) * m + k];
        if (p != q) return p < q ? -1 : 1;
      }
    }
    return 0;
  };
  std::vector<uint32_t> perm(n);
  for (uint32_t i = 0; i < n; i++) perm[i] = i;
  if (down) std::stable_sort(perm.begin(), perm.end(), [&](uint32_t x, uint32_t y) { return compare(x, y) > 0; });
  else std::stable_sort(perm.begin(), perm.end(), [&](uint32_t x, uint32_t y) { return compare(x, y) < 0; });
  return grade_result(perm);
}

// Y[⍋Y] and Y[⍋Y;…]: the major cells in graded order.
// A vector of integers in order by value, with no positions: equal items
// are indistinguishable, so the values themselves are counted or moved,
// offset from the least of them so that the passes cover only the range
// the values span.
template <class T> static void sort_int_values(const T* src, T* dst, uint32_t n, bool down) {
  T lo = src[0], hi = src[0];
  for (uint32_t i = 1; i < n; i++) {
    lo = src[i] < lo ? src[i] : lo;
    hi = src[i] > hi ? src[i] : hi;
  }
  uint64_t range = uint64_t(int64_t(hi) - int64_t(lo)) + 1;
  if (range == 1) {
    std::memcpy(dst, src, size_t(n) * sizeof(T));
    return;
  }
  ScratchTrim trim;
  auto key = [=](uint32_t i) { return uint32_t(int64_t(src[i]) - int64_t(lo)); };
  if (n >= SPLIT_MIN && !key_range_counts(n, range)) {
    uint32_t bits = 64 - uint32_t(__builtin_clzll(range - 1));
    uint32_t width = key_split_width(n, bits), shift = bits - width, nb = 1u << width;
    uint32_t* a = static_cast<uint32_t*>(sort_scratch((size_t(n) * 2 + nb + 1) * 4));
    uint32_t* b = a + n;
    uint32_t* start = b + n;
    auto id = [](uint32_t k) { return k; };
    split_spread(n, nb, [&](uint32_t i) { return key(i) >> shift; }, key, a, start, b);
    auto order = [&](uint32_t bk) {
      uint32_t s0 = start[bk];
      auto at = [&](uint32_t j, uint32_t k) { dst[down ? n - 1 - (s0 + j) : s0 + j] = T(int64_t(lo) + k); };
      key_bucket_order<uint32_t>(a + s0, b + s0, start[bk + 1] - s0, shift, id, at);
    };
    split_order(order, start, nb, n, a);
    return;
  }
  void* s = sort_scratch(key_range_scratch(n, range));
  if (down)
    key_range_sort(key, n, range, [=](uint32_t at, uint32_t k) { dst[n - 1 - at] = T(int64_t(lo) + k); }, s);
  else
    key_range_sort(key, n, range, [=](uint32_t at, uint32_t k) { dst[at] = T(int64_t(lo) + k); }, s);
}

static Pocket* sort_cells(Pocket* w, bool down) {
  grade_check(w);
  ElType wt = eltype_of(w);
  if (rank_of(w) == 1 && (wt == int8 || wt == int16 || wt == int32) && count_of(w) > 1) {
    uint32_t n = count_of(w);
    LocalRoot rw(w);
    Pocket* z = new_shaped(wt, 1, &n);
    const void* wd = data_of(rw.p());
    void* zd = data_of(z);
    switch (wt) {
      case int8: sort_int_values(static_cast<const int8_t*>(wd), static_cast<int8_t*>(zd), n, down); break;
      case int16: sort_int_values(static_cast<const int16_t*>(wd), static_cast<int16_t*>(zd), n, down); break;
      default: sort_int_values(static_cast<const int32_t*>(wd), static_cast<int32_t*>(zd), n, down); break;
    }
    return z;
  }
  uint32_t n = shape_of(w)[0];
  std::vector<uint32_t> perm(n);
  grade_positions(w, down, 0, perm.data());
  uint32_t m = n ? count_of(w) / n : 0, r = rank_of(w), shape[MAX_RANK];
  std::memcpy(shape, shape_of(w), r * sizeof(uint32_t));
  LocalRoot rw(w);
  Pocket* z = new_shaped(eltype_of(w), r, shape);
  ElType t = eltype_of(z);
  for (uint32_t i = 0; i < n; i++) elements_copy(t, data_of(z), uint64_t(i) * m, data_of(rw.p()), uint64_t(perm[i]) * m, m);
  return z;
}

// ================================================================ key

static void key_check(Pocket* a, Pocket* w) {
  if (!is_array(w) || (a && !is_array(a))) raise_error(DOMAIN_ERROR);
  if (rank_of(w) == 0 || (a && rank_of(a) == 0)) raise_error(RANK_ERROR);
  if (a && shape_of(a)[0] != shape_of(w)[0]) raise_error(LENGTH_ERROR);
}

template <class T> static void groups_fill(LocalRoot& groups, const uint32_t* group, uint32_t n, int32_t io) {
  uint32_t ng = count_of(groups.p());
  std::vector<T*> at(ng);
  for (uint32_t g = 0; g < ng; g++) at[g] = static_cast<T*>(data_of(pk(slots_of(groups.p())[g])));
  for (uint32_t i = 0; i < n; i++) *at[group[i]]++ = T(int64_t(i) + io);
}

static Pocket* key_groups(Pocket* keys, Pocket** groups_out) {
  key_check(nullptr, keys);
  LocalRoot rk(keys);
  uint32_t n = shape_of(keys)[0];
  int32_t io = sysvar_int(SV_IO);
  if (n == 0) {
    LocalRoot groups(new_vector(nested, 0), true);
    slots_of(groups.p())[0] = addr_of(ref(perm_empty_num()));
    *groups_out = groups.give();
    return ref(rk.p());
  }
  uint32_t m = count_of(keys) / n;
  std::vector<uint32_t> group(n);
  search_items({keys, n, m}, {keys, n, m}, true, group.data());
  uint32_t ng = key_group_numbers(group.data(), n, group.data());
  std::vector<uint32_t> count(ng, 0);
  for (uint32_t i = 0; i < n; i++) count[group[i]]++;
  // The distinct keys: each group's first item.
  LocalRoot unique(nullptr, true);
  if (ng == n) {
    unique.set(ref(rk.p()));
  } else {
    LocalRoot mask(new_vector(boolean, n), true);
    void* d = data_of(mask.p());
    std::memset(d, 0, (size_t(n) + 7) / 8);
    for (uint32_t i = 0, next = 0; i < n; i++)
      if (group[i] == next) {
        bit_set(d, i, true);
        next++;
      }
    unique.set(replicate_along(mask.p(), rk.p(), nullptr, true, false));
  }
  // Each group's positions, all in the type that holds the last position.
  // The vectors wait for their positions while the others are made: fixed
  // in type until then, as a compaction narrows what a nested array holds.
  ElType t = index_type(uint64_t(n) - 1 + uint64_t(io));
  LocalRoot groups(new_vector(nested, ng), true);
  for (uint32_t g = 0; g < ng; g++) {
    Pocket* v = new_vector(t, count[g]);   // a new reference, straight into its slot
    v->type |= TW_FIXED_TYPE;
    slots_of(groups.p())[g] = addr_of(v);
  }
  switch (t) {
    case int8: groups_fill<int8_t>(groups, group.data(), n, io); break;
    case int16: groups_fill<int16_t>(groups, group.data(), n, io); break;
    case int32: groups_fill<int32_t>(groups, group.data(), n, io); break;
    default: groups_fill<double>(groups, group.data(), n, io); break;
  }
  for (uint32_t g = 0; g < ng; g++) {
    Pocket* v = pk(slots_of(groups.p())[g]);
    v->type &= ~TW_FIXED_TYPE;
    narrow_in_place(v);
  }
  *groups_out = groups.give();
  return unique.give();
}

// ---------------------------------------------------------------- key without calls

static bool is_int_vector(Pocket* p) {
  if (!is_array(p) || !is_simple(p) || rank_of(p) != 1) return false;
  ElType t = eltype_of(p);
  return t == int8 || t == int16 || t == int32;
}

// Group numbers of a vector of small integers, from a table over their
// range: the group of each item into group, each group's first position
// into first. Sums the values v (null: none) into sum by group on the way.
template <class K, class V>
static void key_direct(const K* k, uint32_t n, int32_t lo, uint64_t range, const V* v, uint32_t* group,
                       std::vector<uint32_t>& first, std::vector<int64_t>& sum) {
  constexpr uint32_t NONE = ~0u;
  std::vector<uint32_t> table(range, NONE);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t& slot = table[uint32_t(int32_t(k[i]) - lo)];
    uint32_t g = slot;
    if (g == NONE) {
      g = slot = uint32_t(first.size());
      first.push_back(i);
      if (v) sum.push_back(0);
    }
    if (group) group[i] = g;
    if (v) sum[g] += v[i];
  }
}

template <class K> static void key_direct_by(const K* k, uint32_t n, int32_t lo, uint64_t range, Pocket* values,
                                             uint32_t* group, std::vector<uint32_t>& first,
                                             std::vector<int64_t>& sum) {
  if (!values) return key_direct<K, int8_t>(k, n, lo, range, nullptr, group, first, sum);
  const void* d = data_of(values);
  switch (eltype_of(values)) {
    case int8: return key_direct(k, n, lo, range, static_cast<const int8_t*>(d), group, first, sum);
    case int16: return key_direct(k, n, lo, range, static_cast<const int16_t*>(d), group, first, sum);
    default: return key_direct(k, n, lo, range, static_cast<const int32_t*>(d), group, first, sum);
  }
}

static Pocket* key_summary(Pocket* a, Pocket* w, KeySummary form) {
  key_check(a, w);
  Pocket* keys = a ? a : w;
  uint32_t n = shape_of(keys)[0];
  if (n == 0) return nullptr;
  if (form == KEY_SUM && !(a && is_int_vector(w))) return nullptr;
  if (form == KEY_KEY_COUNT && !is_int_vector(keys)) return nullptr;
  Pocket* values = form == KEY_SUM ? w : nullptr;
  std::vector<uint32_t> first;
  std::vector<int64_t> sum;
  std::vector<uint32_t> count;
  int32_t lo = 0, hi = 0;
  bool direct = is_int_vector(keys);
  if (direct) {
    type_loops[eltype_of(keys)].e.range(data_of(keys), n, &lo, &hi);
    direct = uint64_t(int64_t(hi) - lo) + 1 <= 2 * uint64_t(n) + 65536;
  }
  std::vector<uint32_t> group(direct && form == KEY_SUM ? 0 : n);
  uint32_t* g = group.empty() ? nullptr : group.data();
  if (direct) {
    uint64_t range = uint64_t(int64_t(hi) - lo) + 1;
    const void* d = data_of(keys);
    switch (eltype_of(keys)) {
      case int8: key_direct_by(static_cast<const int8_t*>(d), n, lo, range, values, g, first, sum); break;
      case int16: key_direct_by(static_cast<const int16_t*>(d), n, lo, range, values, g, first, sum); break;
      default: key_direct_by(static_cast<const int32_t*>(d), n, lo, range, values, g, first, sum); break;
    }
  } else {
    uint32_t m = count_of(keys) / n;
    search_items({keys, n, m}, {keys, n, m}, true, g);
    uint32_t ng = key_group_numbers(g, n, g);
    first.assign(ng, 0);
    for (uint32_t i = n; i-- > 0;) first[g[i]] = i;
    if (values) {
      sum.assign(ng, 0);
      ElType vt = eltype_of(values);
      const void* d = data_of(values);
      for (uint32_t i = 0; i < n; i++) sum[g[i]] += elem_simple(vt, d, i).i;
    }
  }
  uint32_t ng = uint32_t(first.size());
  if (form != KEY_SUM) {
    count.assign(ng, 0);
    for (uint32_t i = 0; i < n; i++) count[g[i]]++;
  }
  // Each group's result, as the calls' results would be mixed: integers
  // in the narrowest type that holds them.
  LocalRoot rk(keys);
  Pocket* z;
  if (form == KEY_SUM) {
    for (int64_t s : sum)
      if (s < INT32_MIN || s > INT32_MAX) return nullptr;   // the calls would give float64 sums
    z = new_vector(int32, ng);
    int32_t* zd = static_cast<int32_t*>(data_of(z));
    for (uint32_t i = 0; i < ng; i++) zd[i] = int32_t(sum[i]);
  } else if (form == KEY_COUNT) {
    z = new_vector(int32, ng);
    std::memcpy(data_of(z), count.data(), size_t(ng) * sizeof(uint32_t));
  } else {
    uint32_t shape[2] = {ng, 2};
    z = new_shaped(int32, 2, shape);
    int32_t* zd = static_cast<int32_t*>(data_of(z));
    Pocket* k = rk.p();
    ElType kt = eltype_of(k);
    for (uint32_t i = 0; i < ng; i++) {
      zd[2 * i] = int32_t(elem_simple(kt, data_of(k), first[i]).i);
      zd[2 * i + 1] = int32_t(count[i]);
    }
  }
  narrow_in_place(z);
  return z;
}

// ================================================================ entries
// Each turns a failure of host memory (tables, positions, sort buffers)
// into WS FULL.

bool search_match(Pocket* a, Pocket* w) { return host_guard([&] { return match(a, w); }); }
Pocket* search_index_of(Pocket* a, Pocket* w) { return host_guard([&] { return index_of(a, w); }); }
Pocket* search_member(Pocket* a, Pocket* w) { return host_guard([&] { return member(a, w); }); }
Pocket* search_unique(Pocket* w) { return host_guard([&] { return unique(w); }); }
Pocket* search_union(Pocket* a, Pocket* w) { return host_guard([&] { return union_of(a, w); }); }
Pocket* search_intersection(Pocket* a, Pocket* w) { return host_guard([&] { return intersection(a, w); }); }
Pocket* search_without(Pocket* a, Pocket* w) { return host_guard([&] { return without(a, w); }); }
Pocket* search_find(Pocket* a, Pocket* w) { return host_guard([&] { return find(a, w); }); }
Pocket* search_grade(Pocket* a, Pocket* w, bool down) {
  return host_guard([&] { return a ? grade_collate(a, w, down) : grade(w, down); });
}
Pocket* search_sort(Pocket* w, bool down) { return host_guard([&] { return sort_cells(w, down); }); }
void search_key_check(Pocket* a, Pocket* w) { key_check(a, w); }
Pocket* search_key_summary(Pocket* a, Pocket* w, KeySummary form) {
  return host_guard([&] { return key_summary(a, w, form); });
}
Pocket* search_key_groups(Pocket* keys, Pocket** groups_out) {
  return host_guard([&] { return key_groups(keys, groups_out); });
}

static Pocket* match_dyadic(Pocket* a, Pocket* w) { return ref(search_match(a, w) ? perm_one() : perm_zero()); }
static Pocket* not_match_dyadic(Pocket* a, Pocket* w) { return ref(search_match(a, w) ? perm_zero() : perm_one()); }
static Pocket* grade_up_monadic(Pocket* w) { return search_grade(nullptr, w, false); }
static Pocket* grade_up_dyadic(Pocket* a, Pocket* w) { return search_grade(a, w, false); }
static Pocket* grade_down_monadic(Pocket* w) { return search_grade(nullptr, w, true); }
static Pocket* grade_down_dyadic(Pocket* a, Pocket* w) { return search_grade(a, w, true); }

void search_register() {
  dyadic_fn[TK_MATCH] = match_dyadic;
  dyadic_fn[TK_NOT_MATCH] = not_match_dyadic;
  dyadic_fn[TK_IOTA] = search_index_of;
  dyadic_fn[TK_EPSILON] = search_member;
  monadic_fn[TK_UNION] = search_unique;
  dyadic_fn[TK_UNION] = search_union;
  dyadic_fn[TK_INTERSECTION] = search_intersection;
  dyadic_fn[TK_TILDE] = search_without;
  dyadic_fn[TK_FIND] = search_find;
  monadic_fn[TK_GRADE_UP] = grade_up_monadic;
  dyadic_fn[TK_GRADE_UP] = grade_up_dyadic;
  monadic_fn[TK_GRADE_DOWN] = grade_down_monadic;
  dyadic_fn[TK_GRADE_DOWN] = grade_down_dyadic;
  ibeam_set(1500, IBV_AMBIVALENT, [](Pocket* a, Pocket* w) { return host_guard([&] { return hashed_array(a, w); }); });
  clear_ws_add_hook(CLEAR_ROOT_NS, hashed_forget);
}
