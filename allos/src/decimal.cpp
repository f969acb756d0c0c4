/*
 * Gives arithmetic, comparison and scalar functions on 128-bit decimal elements (Decf). Elements
 * are stored in the DPD encoding, but the library computes in BID, so each public function
 * converts its arguments with in(), computes, and converts the result back with out(). Failures
 * reach the caller only through note(), which sets DECIMAL_FAILED in the caller's flag word.
 * Results that would need a complex number set *complex and return zero. Comparison, floor,
 * residue, gcd and lcm take a comparison tolerance ct, and whole powers are computed by
 * double-word squaring rather than by the library's pow.
 */
#include "decimal.h"

#include <cstring>

// The decimal library is used as narrow.cpp uses it: arguments by value, the
// rounding mode and the status flags passed on every call (libbidgcc000).
#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

// ================================================================ encodings
// The library computes in BID; elements are stored in DPD.

using B = BID_UINT128;
// Every rounding operation in this file uses this one mode, round to nearest.
constexpr _IDEC_round RN = BID_ROUNDING_TO_NEAREST;
// Only these three exceptions count as failure: inexact and underflow results pass silently, so
// 1÷3 simply rounds.
constexpr _IDEC_flags BAD_FLAGS = BID_INVALID_EXCEPTION | BID_ZERO_DIVIDE_EXCEPTION | BID_OVERFLOW_EXCEPTION;

// memcpy moves the 16 bytes between Decf and the library's 128-bit type without breaking aliasing
// rules, so Decf must be exactly 16 bytes.
static B in(Decf x) {
  B d;
  std::memcpy(&d, &x, 16);
  return bid_dpd_to_bid128(d);
}

static Decf out(B b) {
  B d = bid_to_dpd128(b);
  Decf x;
  std::memcpy(&x, &d, 16);
  return x;
}

// ORs and never clears, so one caller's word gathers the failures of several calls.
static void note(_IDEC_flags f, uint32_t* fl) {
  if (f & BAD_FLAGS) *fl |= DECIMAL_FAILED;
}

// ================================================================ BID helpers
// Flags of the helpers that cannot fail are dropped.

static B b_int(int64_t v) { return bid128_from_int64(v); }
static B b_zero() { return b_int(0); }
static B b_one() { return b_int(1); }

static bool b_is_zero(B x) { return bid128_isZero(x); }
static bool b_is_finite(B x) { return bid128_isFinite(x); }
// A negative zero does not count as negative here.
static bool b_is_neg(B x) { return !b_is_zero(x) && bid128_isSigned(x); }
// The quiet comparisons return false for a NaN operand without signalling, and their flags are
// dropped.
static bool b_lt(B a, B b) {
  _IDEC_flags f = 0;
  return bid128_quiet_less(a, b, &f);
}
static bool b_le(B a, B b) {
  _IDEC_flags f = 0;
  return bid128_quiet_less_equal(a, b, &f);
}
static bool b_eq(B a, B b) {
  _IDEC_flags f = 0;
  return bid128_quiet_equal(a, b, &f);
}
static B b_abs(B x) { return bid128_abs(x); }
static B b_neg(B x) { return bid128_negate(x); }
static B b_add(B a, B b, _IDEC_flags* f) { return bid128_add(a, b, RN, f); }
static B b_sub(B a, B b, _IDEC_flags* f) { return bid128_sub(a, b, RN, f); }
static B b_mul(B a, B b, _IDEC_flags* f) { return bid128_mul(a, b, RN, f); }
static B b_div(B a, B b, _IDEC_flags* f) { return bid128_div(a, b, RN, f); }
// Returns the larger magnitude, and x's magnitude on a tie.
static B b_max_abs(B a, B b) {
  B x = b_abs(a), y = b_abs(b);
  return b_lt(x, y) ? y : x;
}
// x is whole when rounding toward zero leaves it unchanged: 2.5 rounds to 2, which differs, so it
// is not. Infinities and NaN are rejected first.
static bool b_is_int(B x) {
  if (!b_is_finite(x)) return false;
  _IDEC_flags f = 0;
  return b_eq(bid128_round_integral_zero(x, &f), x);
}
static B b_floor_exact(B x) {
  _IDEC_flags f = 0;
  return bid128_round_integral_negative(x, &f);
}
static B b_nearest(B x) {
  _IDEC_flags f = 0;
  return bid128_round_integral_nearest_even(x, &f);
}

static B b_pi() {
  _IDEC_flags f = 0;
  // 34 significant digits, the full precision of the 128-bit format.
  static char text[] = "3.141592653589793238462643383279503";
  return bid128_from_string(text, RN, &f);
}

// ================================================================ conversions

Decf decimal_from_int(int64_t v) { return out(b_int(v)); }

Decf decimal_largest() {
  _IDEC_flags f = 0;
  static char text[] = "9.999999999999999999999999999999999E6144";
  return out(bid128_from_string(text, RN, &f));
}

Decf decimal_from_double(double x) {
  _IDEC_flags f = 0;
  return out(binary64_to_bid128(x, RN, &f));
}

double decimal_to_double(Decf x) {
  _IDEC_flags f = 0;
  return bid128_to_binary64(in(x), RN, &f);
}

// The _xint conversion truncates and raises inexact on a dropped fraction and invalid when out of
// range. So this is true only for an exact integer in the int32 range: 2.5 stores 2 but returns
// false.
bool decimal_to_int32(Decf x, int32_t* v) {
  _IDEC_flags f = 0;
  *v = bid128_to_int32_xint(in(x), &f);
  return f == 0;
}

Decf decimal_zero() { return out(b_zero()); }
Decf decimal_one() { return out(b_one()); }

// ================================================================ tests

bool decimal_is_finite(Decf x) { return b_is_finite(in(x)); }
bool decimal_is_zero(Decf x) { return b_is_zero(in(x)); }
bool decimal_is_integer(Decf x) { return b_is_int(in(x)); }

// A zero of either sign gives 0.
int decimal_sign(Decf x) {
  B b = in(x);
  if (b_is_zero(b)) return 0;
  return bid128_isSigned(b) ? -1 : 1;
}

// A pair that is neither less nor equal, such as one holding a NaN, gives 1.
int decimal_compare(Decf a, Decf b) {
  B x = in(a), y = in(b);
  if (b_lt(x, y)) return -1;
  return b_eq(x, y) ? 0 : 1;
}

// ================================================================ arithmetic

Decf decimal_add(Decf a, Decf b, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = b_add(in(a), in(b), &f);
  note(f, fl);
  return out(r);
}

Decf decimal_sub(Decf a, Decf b, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = b_sub(in(a), in(b), &f);
  note(f, fl);
  return out(r);
}

Decf decimal_mul(Decf a, Decf b, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = b_mul(in(a), in(b), &f);
  note(f, fl);
  return out(r);
}

Decf decimal_div(Decf a, Decf b, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = b_div(in(a), in(b), &f);
  note(f, fl);
  return out(r);
}

Decf decimal_neg(Decf a) {
  B x = in(a);
  return out(b_is_zero(x) ? b_zero() : b_neg(x));   // no negative zero in an array
}

Decf decimal_abs(Decf a) { return out(b_abs(in(a))); }
// b is returned only when strictly larger; a wins a tie, as in decimal_min.
Decf decimal_max(Decf a, Decf b) { return b_lt(in(a), in(b)) ? b : a; }
Decf decimal_min(Decf a, Decf b) { return b_lt(in(b), in(a)) ? b : a; }

// ================================================================ tolerance

static bool t_equal(B a, B b, B ct) {
  // Exact equality is tested first so equal values, infinities included, match even with ct 0.
  if (b_eq(a, b)) return true;
  if (b_is_zero(ct)) return false;
  _IDEC_flags f = 0;
  // Tolerantly equal when |a−b| ≤ ct×max(|a|,|b|). With ct 1E¯14, a 1 and b 1+5E¯15 give 5E¯15 ≤
  // about 1E¯14, so they are equal.
  B diff = b_abs(b_sub(a, b, &f));
  return b_le(diff, b_mul(ct, b_max_abs(a, b), &f));
}

// r = a rounded to the nearest integer; r − 1 when a lies below r by more
// than the tolerance (ct when r is 0, r × ct above 0, |a| × ct below).
static B t_floor(B a, B ct) {
  // With ct 0, or a non-finite a, the floor is exact.
  if (b_is_zero(ct) || !b_is_finite(a)) return b_floor_exact(a);
  B r = b_nearest(a);
  // When a is at or above its nearest integer, that integer is already the floor.
  if (!b_lt(a, r)) return r;
  _IDEC_flags f = 0;
  B gap = b_sub(r, a, &f);
  B tol = b_is_zero(r) ? ct : b_is_neg(r) ? b_mul(b_abs(a), ct, &f) : b_mul(r, ct, &f);
  // With ct 1E¯14 and a 2.6: r 3, gap 0.4 exceeds tol 3E¯14, giving 2. With a 3−1E¯16 the gap is
  // within tol, giving 3.
  return b_lt(tol, gap) ? b_sub(r, b_one(), &f) : r;
}

bool decimal_equal(Decf a, Decf b, Decf ct) { return t_equal(in(a), in(b), in(ct)); }

bool decimal_less(Decf a, Decf b, Decf ct) {
  B x = in(a), y = in(b);
  return b_lt(x, y) && !t_equal(x, y, in(ct));
}

Decf decimal_floor(Decf a, Decf ct) { return out(t_floor(in(a), in(ct))); }

// floor(a+0.5) with tolerance, so halves go upward: 2.5 gives 3 and ¯2.5 gives ¯2.
Decf decimal_round(Decf a, Decf ct) {
  _IDEC_flags f = 0;
  static char half[] = "0.5";
  B h = bid128_from_string(half, RN, &f);
  return out(t_floor(b_add(in(a), h, &f), in(ct)));
}

// The residue of b modulo a: b − a×⌊b÷a⌋, with a zero a returning b. For a 3 and b ¯7, q is
// ¯2.33…, its floor is ¯3, and the result is ¯7+9 = 2, taking a's sign.
static B t_residue(B a, B b, B ct, _IDEC_flags* f) {
  if (b_is_zero(a)) return b;
  if (b_is_zero(b)) return b_zero();
  _IDEC_flags qf = 0;
  // The quotient's own flags are dropped: an overflowing or infinite quotient gives a residue of 0
  // at the next check.
  B q = b_div(b, a, &qf);
  if (!b_is_finite(q)) return b_zero();
  B fq = t_floor(q, ct);
  // The result is 0 when q is tolerantly whole, or when q is smaller than ct and floors to 0, as
  // for b 1E¯20 over a 1 with ct 1E¯14.
  if ((b_is_zero(fq) && b_lt(b_abs(q), ct)) || t_equal(q, fq, ct)) return b_zero();
  B r = b_sub(b, b_mul(a, fq, f), f);
  // Turns a negative zero into a plain zero.
  return b_is_zero(r) ? b_zero() : r;
}

Decf decimal_residue(Decf a, Decf b, Decf ct, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = t_residue(in(a), in(b), in(ct), &f);
  note(f, fl);
  return out(r);
}

// Euclid's algorithm with the tolerant residue: each step replaces (x, y) with (y, x mod y). For
// 12 and 18 the pairs run (18,12), (12,6), (6,0), giving 6. It stops at a zero y, at a y within ct
// of x, or after 10000 steps with x as it stands.
static B t_gcd(B a, B b, B ct, _IDEC_flags* f) {
  B x = b_abs(a), y = b_abs(b);
  for (int i = 0; i < 10000; i++) {
    if (b_is_zero(y)) break;
    if (!b_is_zero(ct) && b_le(y, b_mul(ct, x, f))) break;
    B r = b_abs(t_residue(y, x, ct, f));
    x = y;
    y = r;
  }
  return x;
}

Decf decimal_gcd(Decf a, Decf b, Decf ct, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = t_gcd(in(a), in(b), in(ct), &f);
  note(f, fl);
  return out(r);
}

// a zero argument gives 0, which also keeps the gcd away from a division. Dividing y by the gcd
// before multiplying keeps the intermediate small: 4 and 6 give 4×(6÷2) = 12. The sign follows the
// product of a and b.
Decf decimal_lcm(Decf a, Decf b, Decf ct, uint32_t* fl) {
  B x = in(a), y = in(b);
  if (b_is_zero(x) || b_is_zero(y)) return out(b_zero());
  _IDEC_flags f = 0;
  B g = t_gcd(x, y, in(ct), &f);
  B r = b_mul(x, b_div(y, g, &f), &f);
  note(f, fl);
  return out(r);
}

// ================================================================ functions

// A whole power by squaring, each product carried as an unevaluated sum
// hi + lo: the rounding error of a product is itself a 34-digit number, which
// the fused multiply-add gives exactly, so some 68 digits last to the final
// rounding. The library's own power goes through logarithms and can miss
// the correctly rounded result by a unit in the last digit (2*1000).
namespace {
// hi is the rounded value and lo the small error it leaves; their sum carries about 68 digits.
struct DecPair {
  B hi, lo;
};
}  // namespace

// p is the rounded product of the highs, and the fma gives its exact error. The cross terms are
// added to that error, and lo×lo is dropped. The last two lines renormalise so that hi holds the
// rounded sum and lo what rounding lost.
static DecPair pair_mul(DecPair a, DecPair b, _IDEC_flags* f) {
  B p = b_mul(a.hi, b.hi, f);
  B e = bid128_fma(a.hi, b.hi, b_neg(p), RN, f);
  e = b_add(e, b_add(b_mul(a.hi, b.lo, f), b_mul(a.lo, b.hi, f), f), f);
  B hi = b_add(p, e, f);
  return {hi, b_sub(e, b_sub(hi, p, f), f)};
}

// Binary exponentiation over the bits of |n|. For n 5 (binary 101), r takes x, sq becomes x² and
// then x⁴, and r takes x⁴, giving x⁵.
static B whole_power(B x, int64_t n, _IDEC_flags* f) {
  uint64_t m = n < 0 ? uint64_t(-n) : uint64_t(n);
  DecPair r{b_one(), b_zero()}, sq{x, b_zero()};
  for (;;) {
    if (m & 1) r = pair_mul(r, sq, f);
    m >>= 1;
    if (!m) break;
    sq = pair_mul(sq, sq, f);
  }
  if (n < 0) {
    // 1 ÷ (hi + lo): the quotient of hi, corrected by the exact remainder.
    B q = b_div(b_one(), r.hi, f);
    // The fma gives 1−q×hi exactly, and subtracting q×lo makes it 1−q×(hi+lo). Adding that
    // remainder ÷ hi corrects q.
    B rem = bid128_fma(b_neg(q), r.hi, b_one(), RN, f);
    rem = b_sub(rem, b_mul(q, r.lo, f), f);
    return b_add(q, b_div(rem, r.hi, f), f);
  }
  return b_add(r.hi, r.lo, f);
}

// The order matters: a zero exponent gives 1 even for a zero base, then a zero base gives 0, then
// a negative base with a non-integer exponent is complex.
Decf decimal_power(Decf a, Decf b, uint32_t* fl, bool* complex) {
  B x = in(a), y = in(b);
  if (b_is_zero(y)) return out(b_one());
  if (b_is_zero(x)) {
    if (b_is_neg(y)) *fl |= DECIMAL_FAILED;   // 0 to a negative power: a division by zero
    return out(b_zero());
  }
  if (b_is_neg(x) && !b_is_int(y)) {
    *complex = true;
    return out(b_zero());
  }
  _IDEC_flags f = 0;
  // Integer exponents up to 2*31 in magnitude take the exact squaring path; larger ones and
  // fractional ones go to the library's pow.
  if (b_is_int(y) && b_le(b_abs(y), b_int(int64_t(1) << 31))) {
    int64_t n = bid128_to_int64_int(y, &f);
    // The conversion's flags are cleared: y is already known to be a whole number in range.
    f = 0;
    B r = whole_power(x, n, &f);
    note(f, fl);
    return out(r);
  }
  B r = bid128_pow(x, y, RN, &f);
  note(f, fl);
  return out(r);
}

Decf decimal_exp(Decf a, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = bid128_exp(in(a), RN, &f);
  note(f, fl);
  return out(r);
}

// A negative argument is complex. A zero argument is a failure, its logarithm being infinite.
Decf decimal_ln(Decf a, uint32_t* fl, bool* complex) {
  B x = in(a);
  if (b_is_neg(x)) {
    *complex = true;
    return out(b_zero());
  }
  if (b_is_zero(x)) {
    *fl |= DECIMAL_FAILED;
    return out(b_zero());
  }
  _IDEC_flags f = 0;
  B r = bid128_log(x, RN, &f);
  note(f, fl);
  return out(r);
}

// Γ(x + 1): a product for integers up to this bound, the library's gamma
// function beyond it (which overflows there anyway).
constexpr int64_t FACTORIAL_LOOP_MAX = 3000;

// Non-negative integers up to 3000 are multiplied out, so 5 gives 120. Negative integers are poles
// of Γ, and everything else goes to Γ(x+1).
static B factorial(B x, _IDEC_flags* f) {
  if (b_is_int(x)) {
    if (b_is_neg(x)) {
      *f |= BID_INVALID_EXCEPTION;   // a pole
      return b_zero();
    }
    _IDEC_flags g = 0;
    int64_t n = bid128_to_int64_int(x, &g);
    // g is non-zero when x does not fit in an int64; such values go on to tgamma.
    if (g == 0 && n <= FACTORIAL_LOOP_MAX) {
      B r = b_one();
      for (int64_t i = 2; i <= n; i++) r = b_mul(r, b_int(i), f);
      return r;
    }
  }
  return bid128_tgamma(b_add(x, b_one(), f), RN, f);
}

Decf decimal_factorial(Decf a, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = factorial(in(a), &f);
  note(f, fl);
  return out(r);
}

// The binomial coefficient of integers, by the case table that the limits
// of the gamma-function form give.
static B binomial_int(B a, B b, _IDEC_flags* f) {
  // a is the lower and b the upper argument, as in APL's A!B. Both non-negative gives 0 when a
  // exceeds b, else b choose a. A negative a gives 0 unless b is negative and not below a.
  _IDEC_flags g = 0;
  B n, k;
  bool negate = false;
  if (!b_is_neg(a)) {
    if (!b_is_neg(b)) {
      if (b_lt(b, a)) return b_zero();
      n = b;
      k = a;
    } else {
      // (¯1)*A × (A−B−1)!A
      n = b_sub(b_sub(a, b, &g), b_one(), &g);
      k = a;
      negate = !b_is_zero(bid128_fmod(a, b_int(2), &g));
    }
  } else {
    if (!b_is_neg(b) || b_lt(b, a)) return b_zero();
    // (¯1)*(B−A) × (B−A)!(−A−1)
    n = b_sub(b_neg(a), b_one(), &g);
    k = b_sub(b, a, &g);
    negate = !b_is_zero(bid128_fmod(k, b_int(2), &g));
  }
  B nk = b_sub(n, k, &g);
  // The smaller of k and n−k is used, so 10 over 8 takes 2 steps instead of 8.
  if (b_lt(nk, k)) k = nk;
  int64_t kk = bid128_to_int64_int(k, &g);
  B r = b_one();
  if (g == 0 && kk <= FACTORIAL_LOOP_MAX) {
    B base = b_sub(n, k, f);
    // After step i, r equals C(n−k+i, i), so each division is exact. For n 5 and k 2, base is 3, r
    // becomes 4 and then 4×5÷2 = 10.
    for (int64_t i = 1; i <= kk; i++) r = b_div(b_mul(r, b_add(base, b_int(i), f), f), b_int(i), f);
  } else {
    // Beyond the loop bound the three factorials are used, and they may overflow.
    r = b_div(factorial(n, f), b_mul(factorial(k, f), factorial(b_sub(n, k, f), f), f), f);
  }
  return negate ? b_neg(r) : r;
}

Decf decimal_binomial(Decf a, Decf b, uint32_t* fl) {
  B x = in(a), y = in(b);
  _IDEC_flags f = 0;
  B r;
  if (b_is_int(x) && b_is_int(y)) {
    r = binomial_int(x, y, &f);
  } else {
    _IDEC_flags g = 0;
    B d = b_sub(y, x, &g);
    // A negative integer y makes the numerator Γ(y+1) infinite, which is a failure. Otherwise a
    // negative integer x or y−x makes the denominator infinite, so the result is 0. The
    // numerator's pole is checked first.
    bool num_pole = b_is_int(y) && b_is_neg(y);
    bool den_pole = (b_is_int(x) && b_is_neg(x)) || (b_is_int(d) && b_is_neg(d));
    if (num_pole) {
      f |= BID_OVERFLOW_EXCEPTION;   // an infinite numerator over finite factors
      r = b_zero();
    } else if (den_pole) {
      r = b_zero();
    } else {
      r = b_div(factorial(y, &f), b_mul(factorial(x, &f), factorial(d, &f), &f), &f);
    }
  }
  note(f, fl);
  return out(r);
}

// beyond_one is computed once for the domain checks. A branch outside the real domain only sets
// *complex and leaves r at 0.
Decf decimal_circle(int code, Decf a, uint32_t* fl, bool* complex) {
  B x = in(a);
  _IDEC_flags f = 0;
  B one = b_one();
  B r = b_zero();
  bool beyond_one = b_lt(one, b_abs(x));
  auto cplx = [&] { *complex = true; };
  switch (code) {
    case 0:
      if (beyond_one) cplx();
      else r = bid128_sqrt(b_sub(one, b_mul(x, x, &f), &f), RN, &f);
      break;
    case 1: r = bid128_sin(x, RN, &f); break;
    case 2: r = bid128_cos(x, RN, &f); break;
    case 3: r = bid128_tan(x, RN, &f); break;
    case 4: r = bid128_sqrt(b_add(one, b_mul(x, x, &f), &f), RN, &f); break;
    case 5: r = bid128_sinh(x, RN, &f); break;
    case 6: r = bid128_cosh(x, RN, &f); break;
    case 7: r = bid128_tanh(x, RN, &f); break;
    // For a real argument the real part, the identity and the conjugate are all x.
    case 9: case -9: case -10: r = x; break;
    case 10: r = b_abs(x); break;
    case 11: r = b_zero(); break;
    case 12: r = b_is_neg(x) ? b_pi() : b_zero(); break;
    case -1:
      if (beyond_one) cplx();
      else r = bid128_asin(x, RN, &f);
      break;
    case -2:
      if (beyond_one) cplx();
      else r = bid128_acos(x, RN, &f);
      break;
    case -3: r = bid128_atan(x, RN, &f); break;
    // (x+1)×√((x−1)÷(x+1)). x = ¯1 gives 0 at once, avoiding a division by zero, and |x| < 1 would
    // need a complex root.
    case -4: {
      B xp1 = b_add(x, one, &f);
      if (b_is_zero(xp1)) break;
      if (b_lt(b_abs(x), one)) {
        cplx();
        break;
      }
      r = b_mul(xp1, bid128_sqrt(b_div(b_sub(x, one, &f), xp1, &f), RN, &f), &f);
      break;
    }
    case -5: r = bid128_asinh(x, RN, &f); break;
    case -6:
      // Below 1 the inverse hyperbolic cosine has no real value.
      if (b_lt(x, one)) cplx();
      else r = bid128_acosh(x, RN, &f);
      break;
    case -7:
      if (beyond_one) cplx();
      else if (b_eq(b_abs(x), one)) f |= BID_ZERO_DIVIDE_EXCEPTION;
      else r = bid128_atanh(x, RN, &f);
      break;
    default:   // 8, -8, -11, -12: never real
      cplx();
      break;
  }
  note(f, fl);
  // Clears a negative zero, as decimal_neg does.
  if (b_is_zero(r)) r = b_zero();
  return out(r);
}

Decf decimal_pi_times(Decf x, uint32_t* fl) {
  _IDEC_flags f = 0;
  B r = b_mul(b_pi(), in(x), &f);
  note(f, fl);
  return out(r);
}
