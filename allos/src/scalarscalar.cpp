/*
 * Computes one primitive function on simple scalars without the general drivers. pair_tables is
 * built at compile time and holds, for each dyadic function code, a 16 × 16 grid of routines
 * indexed by the element types of the two arguments. scalarscalar_dyadic looks one up and calls it
 * on the raw data, or returns null so the caller falls back to the driver. Numeric routines read
 * both values as int64, or as double when either is float64, then build the result through
 * int_result, real_result or bool_result. Comparisons and some float routines first copy sysvar_ct
 * or the SV_DIV setting into the globals scalar_ct and scalar_div, which the shared kernels read.
 */
#include "scalarscalar.h"

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "arith.h"
#include "error.h"
#include "memory2.h"
#include "op_template.h"
#include "pockutil.h"
#include "sysvar.h"

constexpr int MSG_DIVIDE_BY_ZERO = 1;

using PairFn = Pocket* (*)(const void* a, const void* w);
using PairRow = std::array<std::array<PairFn, 16>, 16>;

// ================================================================ reading and results

template <ElType T> static int64_t read_int(const void* d) {
  // Booleans are packed bits, so the value is bit 0 of the data. Every other type is copied out
  // with memcpy, which reads it whatever the data's alignment.
  if constexpr (T == boolean) return bit_get(d, 0);
  else {
    CType<T> v;
    std::memcpy(&v, d, sizeof v);
    return v;
  }
}

// Only float64 is read directly as a double. Integer and boolean types go through read_int and are
// widened, so int32 2147483647 becomes exactly 2147483647.0.
template <ElType T> static double read_real(const void* d) {
  if constexpr (T == float64) {
    double v;
    std::memcpy(&v, d, 8);
    return v;
  } else {
    return static_cast<double>(read_int<T>(d));
  }
}

// Returns the shared permanent zero or one with a reference taken, so the caller owns a reference
// just as it would for a freshly made scalar.
static Pocket* bool_result(bool v) {
  Pocket* p = v ? perm_one() : perm_zero();
  take_ref(p);
  return p;
}

// Within int32: the narrowest integer scalar; beyond: float64.
static Pocket* int_result(int64_t v) {
  if (v < INT32_MIN || v > INT32_MAX) return make_float_scalar(static_cast<double>(v));
  return make_int_scalar(v);
}

// Held in the narrowest type, as the kernels' results are: an integral value
// within int32 is an integer scalar (the small ones come from the cache).
static Pocket* real_result(double x) {
  // Infinities and NaN signal DOMAIN ERROR. A finite integral value within int32 range is stored
  // as an integer: 6.0 gives integer 6, while 2.5 or 3e9 stay float64.
  if (!std::isfinite(x)) raise_error(DOMAIN_ERROR);
  if (x >= INT32_MIN && x <= INT32_MAX && x == std::trunc(x)) return make_int_scalar(static_cast<int64_t>(x));
  return make_float_scalar(x);
}

// ================================================================ integers

static int64_t int_residue(int64_t a, int64_t b) {
  // APL residue a|b gives a result with the sign of a, and 0|b is b. For 3|¯7, C++ gives ¯7 % 3 =
  // ¯1; its sign differs from that of 3, so 3 is added, giving 2.
  if (a == 0) return b;
  int64_t r = b % a;
  if (r != 0 && ((r < 0) != (a < 0))) r += a;
  return r;
}

// Euclid's algorithm on the magnitudes in unsigned arithmetic. The gcd of 0 and b is |b|, and the
// gcd of 0 and 0 is 0.
static uint64_t int_gcd64(int64_t a, int64_t b) {
  uint64_t x = a < 0 ? uint64_t(-a) : uint64_t(a), y = b < 0 ? uint64_t(-b) : uint64_t(b);
  while (y) {
    uint64_t t = x % y;
    x = y;
    y = t;
  }
  return x;
}

template <int CODE> static Pocket* int_pair(int64_t a, int64_t b) {
  if constexpr (CODE == SF_PLUS) return int_result(a + b);
  else if constexpr (CODE == SF_MINUS) return int_result(a - b);
  else if constexpr (CODE == SF_TIMES) return int_result(a * b);
  else if constexpr (CODE == SF_DIVIDE) {
    // A nonzero SV_DIV setting makes every x÷0 give 0. Otherwise 0÷0 is 1 and any other x÷0
    // signals DOMAIN ERROR with the divide-by-zero message.
    if (b == 0) {
      if (sysvar_int(SV_DIV)) return int_result(0);
      if (a == 0) return int_result(1);
      raise_error(DOMAIN_ERROR, MSG_DIVIDE_BY_ZERO);
    }
    // Exact quotients stay integral, so 12÷4 gives 3. 7÷2 falls through and gives the double 3.5.
    if (a % b == 0) return int_result(a / b);
    if (scalar_tables->fr == 1287) return nullptr;   // the kernels divide in decimal
    return real_result(static_cast<double>(a) / static_cast<double>(b));
  } else if constexpr (CODE == SF_STILE) return int_result(int_residue(a, b));
  else if constexpr (CODE == SF_OR) return int_result(static_cast<int64_t>(int_gcd64(a, b)));
  else if constexpr (CODE == SF_AND) {
    // The LCM is 0 when either side is 0. Dividing a by the gcd before multiplying keeps the
    // intermediate small: 4∧6 is 4/2×6 = 12.
    if (a == 0 || b == 0) return int_result(0);
    return int_result(a / static_cast<int64_t>(int_gcd64(a, b)) * b);
  } else if constexpr (CODE == SF_LESS) return bool_result(a < b);
  else if constexpr (CODE == SF_LESS_EQUAL) return bool_result(a <= b);
  else if constexpr (CODE == SF_EQUAL) return bool_result(a == b);
  else if constexpr (CODE == SF_GREATER_EQUAL) return bool_result(a >= b);
  else if constexpr (CODE == SF_GREATER) return bool_result(a > b);
  else {
    static_assert(CODE == SF_NOT_EQUAL);
    return bool_result(a != b);
  }
}

// ================================================================ reals

template <Relation R> static Pocket* real_compare(double a, double b) {
  // The Compare kernel reads its tolerance from the global scalar_ct, so that global is refreshed
  // from sysvar_ct on every call. The status word is not consulted.
  scalar_ct = sysvar_ct();
  uint32_t st = 0;
  return bool_result(Compare<float64, R>::apply(a, b, st));
}

template <int CODE> static Pocket* real_pair(double a, double b) {
  uint32_t st = 0;
  if constexpr (CODE == SF_PLUS) return real_result(a + b);
  else if constexpr (CODE == SF_MINUS) return real_result(a - b);
  else if constexpr (CODE == SF_TIMES) return real_result(a * b);
  else if constexpr (CODE == SF_DIVIDE) {
    // DivideCareful reads the division mode from scalar_div. A nonzero status from it becomes
    // DOMAIN ERROR with the divide-by-zero message.
    scalar_div = sysvar_int(SV_DIV);
    double q = DivideCareful<float64>::apply(a, b, st);
    if (st) raise_error(DOMAIN_ERROR, MSG_DIVIDE_BY_ZERO);
    return real_result(q);
  } else if constexpr (CODE == SF_STILE) return real_result(float_residue(a, b, sysvar_ct()));
  else if constexpr (CODE == SF_OR) return real_result(float_gcd(a, b, sysvar_ct()));
  else if constexpr (CODE == SF_AND) {
    // Lcm also reads its tolerance from scalar_ct.
    scalar_ct = sysvar_ct();
    return real_result(Lcm<float64>::apply(a, b, st));
  } else if constexpr (CODE == SF_LESS) return real_compare<REL_LESS>(a, b);
  else if constexpr (CODE == SF_LESS_EQUAL) return real_compare<REL_LESS_EQUAL>(a, b);
  else if constexpr (CODE == SF_EQUAL) return real_compare<REL_EQUAL>(a, b);
  else if constexpr (CODE == SF_GREATER_EQUAL) return real_compare<REL_GREATER_EQUAL>(a, b);
  else if constexpr (CODE == SF_GREATER) return real_compare<REL_GREATER>(a, b);
  else return real_compare<REL_NOT_EQUAL>(a, b);
}

// A pair with any float64 side is computed in double. Only all-integer pairs, booleans included,
// use the int64 routines.
template <int CODE, ElType SA, ElType SW> static Pocket* number_pair(const void* a, const void* w) {
  if constexpr (SA == float64 || SW == float64) return real_pair<CODE>(read_real<SA>(a), read_real<SW>(w));
  else return int_pair<CODE>(read_int<SA>(a), read_int<SW>(w));
}

// ================================================================ characters

template <ElType T> static uint32_t read_char(const void* d) {
  CType<T> v;
  std::memcpy(&v, d, sizeof v);
  return v;
}

template <int CODE, ElType SA, ElType SW> static Pocket* char_pair(const void* a, const void* w) {
  // Stored values are compared after widening to uint32_t. A wchar8 and a wchar32 holding the same
  // code point are therefore equal.
  bool equal = read_char<SA>(a) == read_char<SW>(w);
  return bool_result(CODE == SF_EQUAL ? equal : !equal);
}

// A character never equals a number, so = gives 0 and ≠ gives 1 without reading either value.
template <int CODE> static Pocket* char_with_number(const void*, const void*) {
  return bool_result(CODE == SF_NOT_EQUAL);
}

// Arithmetic and ordering functions applied to characters signal DOMAIN ERROR.
static Pocket* char_domain(const void*, const void*) { raise_error(DOMAIN_ERROR); }

// ================================================================ the tables

constexpr ElType NUMBER_TYPES[] = {boolean, int8, int16, int32, float64};
constexpr ElType WCHAR_TYPES[] = {wchar8, wchar16, wchar32};
constexpr ElType CHAR_TYPES[] = {char8, wchar8, wchar16, wchar32};

// Fold expressions fill the 5 × 5 grid of number types at compile time, one number_pair
// instantiation per cell.
template <int CODE, size_t I, size_t... J> constexpr void fill_numbers_row(PairRow& t, std::index_sequence<J...>) {
  ((t[NUMBER_TYPES[I]][NUMBER_TYPES[J]] = number_pair<CODE, NUMBER_TYPES[I], NUMBER_TYPES[J]>), ...);
}
template <int CODE, size_t... I> constexpr void fill_numbers(PairRow& t, std::index_sequence<I...>) {
  (fill_numbers_row<CODE, I>(t, std::make_index_sequence<5>{}), ...);
}

template <int CODE, size_t I, size_t... J> constexpr void fill_wchars_row(PairRow& t, std::index_sequence<J...>) {
  ((t[WCHAR_TYPES[I]][WCHAR_TYPES[J]] = char_pair<CODE, WCHAR_TYPES[I], WCHAR_TYPES[J]>), ...);
}
template <int CODE, size_t... I> constexpr void fill_wchars(PairRow& t, std::index_sequence<I...>) {
  (fill_wchars_row<CODE, I>(t, std::make_index_sequence<3>{}), ...);
}

// A null entry means the fast path declines and the driver runs. For non-equality codes, every
// cell involving a character type raises DOMAIN ERROR. For = and ≠, a character against a number
// gives the fixed answer, wchar pairs compare values, char8 against char8 compares values, and
// char8 against a wchar stays null.
template <int CODE> constexpr PairRow make_row() {
  PairRow t{};
  fill_numbers<CODE>(t, std::make_index_sequence<5>{});
  constexpr bool equality = CODE == SF_EQUAL || CODE == SF_NOT_EQUAL;
  for (ElType c : CHAR_TYPES) {
    for (ElType n : NUMBER_TYPES) {
      t[c][n] = equality ? char_with_number<CODE> : char_domain;
      t[n][c] = equality ? char_with_number<CODE> : char_domain;
    }
    if (!equality)
      for (ElType d : CHAR_TYPES) t[c][d] = char_domain;
  }
  if constexpr (equality) {
    fill_wchars<CODE>(t, std::make_index_sequence<3>{});
    t[char8][char8] = char_pair<CODE, char8, char8>;   // ⎕AV positions; char8 with wchar goes to the driver
  }
  return t;
}

// Rows for function codes not listed here stay all null, so scalarscalar_dyadic returns null for
// those codes.
static constexpr auto make_tables() {
  std::array<PairRow, DYADIC_ROWS> t{};
  t[SF_PLUS] = make_row<SF_PLUS>();
  t[SF_MINUS] = make_row<SF_MINUS>();
  t[SF_TIMES] = make_row<SF_TIMES>();
  t[SF_DIVIDE] = make_row<SF_DIVIDE>();
  t[SF_STILE] = make_row<SF_STILE>();
  t[SF_OR] = make_row<SF_OR>();
  t[SF_AND] = make_row<SF_AND>();
  t[SF_LESS] = make_row<SF_LESS>();
  t[SF_LESS_EQUAL] = make_row<SF_LESS_EQUAL>();
  t[SF_EQUAL] = make_row<SF_EQUAL>();
  t[SF_GREATER_EQUAL] = make_row<SF_GREATER_EQUAL>();
  t[SF_GREATER] = make_row<SF_GREATER>();
  t[SF_NOT_EQUAL] = make_row<SF_NOT_EQUAL>();
  return t;
}
static constexpr auto pair_tables = make_tables();

static bool simple_scalar(Pocket* p) { return (p->type & 0xFF) == KIND_SIMPLE; }   // kind 15, rank 0

Pocket* scalarscalar_dyadic(int code, Pocket* a, Pocket* w) {
  // code indexes pair_tables directly and must be below DYADIC_ROWS. Non-simple or non-scalar
  // arguments, and type pairs with no routine, give null.
  if (!simple_scalar(a) || !simple_scalar(w)) return nullptr;
  ElType ta = eltype_of(a), tw = eltype_of(w);
  PairFn f = pair_tables[code][ta][tw];
  if (!f) return nullptr;
  // Under ⎕FR 1287 a float64 operand is computed as a decimal by the kernels.
  if ((ta == float64 || tw == float64) && scalar_tables->fr == 1287) return nullptr;
  return f(data_of(a), data_of(w));
}

Pocket* scalarscalar_monadic(int code, Pocket* w) {
  // Only ⌊ and ⌈ are handled. Types accepted by eltype_is_small_int are already whole and are
  // returned as they are, with a new reference.
  if ((code != SF_FLOOR && code != SF_CEILING) || !simple_scalar(w)) return nullptr;
  ElType t = eltype_of(w);
  if (eltype_is_small_int(t)) {
    take_ref(w);
    return w;
  }
  if (t != float64 || scalar_tables->fr == 1287) return nullptr;
  double x = read_real<float64>(data_of(w)), ct = sysvar_ct();
  // Ceiling is taken as the negated floor of the negation: ⌈2.3 is -⌊¯2.3 = -(¯3) = 3. Results
  // within int32 become integer scalars; larger ones go through real_result, which also rejects
  // non-finite values.
  double r = code == SF_FLOOR ? scalar_tolerant_floor(x, ct) : -scalar_tolerant_floor(-x, ct);
  if (r >= INT32_MIN && r <= INT32_MAX) return make_int_scalar(static_cast<int64_t>(r));
  return real_result(r);
}
