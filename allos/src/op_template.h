// op_template: the operations of the scalar functions, one record per
// (function, operand type), written once as templates over the element type.
//
// Each record names its types (A, B, Z: left operand, right operand, result;
// a monadic one uses B and Z) and an apply routine on their C types (see
// template.h). apply never raises: it ORs status bits into st. Records whose
// three types are boolean also give bits() on 64 packed elements.
//
// The tolerance, ⎕DIV and decimal tolerance come from the driver's cells
// (arith.h). Everything here may run on a worker thread: no allocation, no
// errors raised, no global state but those cells.
#pragma once
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <utility>

#include "arith.h"
#include "decimal.h"
#include "template.h"

// ================================================================ helpers

template <class T> inline Decf to_decf(T v) {
  if constexpr (std::is_same_v<T, Decf>) return v;
  else return decimal_from_int(static_cast<int64_t>(v));
}

inline void note_decimal(uint32_t fl, uint32_t& st) {
  if (fl) st |= SS_FP;
}

// x within a relative 1e-14 of an integer in [lo, hi]: that integer in *v.
// The fixed tolerance of the conversion rules, not ⎕CT.
inline bool real_integer_in(double x, int lo, int hi, int* v) {
  double r = std::nearbyint(x);
  if (!(r >= lo && r <= hi)) return false;
  if (std::fabs(x - r) > 1e-14 * std::fmax(1.0, std::fabs(x))) return false;
  *v = static_cast<int>(r);
  return true;
}

inline bool is_integral(double x) { return std::isfinite(x) && x == std::trunc(x); }

// Complex arithmetic without the library's special cases for infinities
// (an APL array holds none), so that the loops stay plain.
inline Cmpx cmul(Cmpx a, Cmpx b) {
  return Cmpx(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}

// Smith's division: no needless overflow for large divisors.
inline Cmpx cdiv(Cmpx a, Cmpx b) {
  double c = b.real(), d = b.imag();
  if (std::fabs(c) >= std::fabs(d)) {
    double r = d / c, t = c + d * r;
    return Cmpx((a.real() + a.imag() * r) / t, (a.imag() - a.real() * r) / t);
  }
  double r = c / d, t = c * r + d;
  return Cmpx((a.real() * r + a.imag()) / t, (a.imag() * r - a.real()) / t);
}

inline bool cis_zero(Cmpx z) { return z.real() == 0 && z.imag() == 0; }

// Two cmpx values are tolerantly equal when identical, or when their
// distance is within ct of the larger magnitude — unless both their real
// parts and their imaginary parts lie on opposite sides of 0.
inline bool cmpx_equal(Cmpx a, Cmpx b, double ct) {
  if (a == b) return true;
  auto opposite = [](double x, double y) { return (x < 0 && y > 0) || (x > 0 && y < 0); };
  if (opposite(a.real(), b.real()) && opposite(a.imag(), b.imag())) return false;
  return std::abs(a - b) <= ct * std::fmax(std::abs(a), std::abs(b));
}

// Complex floor: the floors of the parts, moved up by one along the part
// with the larger fraction when the fractions sum to 1 or more.
inline Cmpx cmpx_floor(Cmpx z, double ct) {
  double fr = scalar_tolerant_floor(z.real(), ct), fi = scalar_tolerant_floor(z.imag(), ct);
  double dr = z.real() - fr, di = z.imag() - fi;
  double s = dr + di;
  if (s < 1 && !scalar_tolerant_equal(s, 1, ct)) return Cmpx(fr, fi);
  return dr >= di ? Cmpx(fr + 1, fi) : Cmpx(fr, fi + 1);
}

// Integer powers by repeated squaring in extended precision: the fixed
// multiplication chains (x·x, x·x·x, (x²)², ...).
inline double power_chain(double x, int e) {
  bool inverse = e < 0;
  unsigned k = inverse ? unsigned(-e) : unsigned(e);
  long double base = x, r = 1;
  while (k) {
    if (k & 1) r *= base;
    base *= base;
    k >>= 1;
  }
  return static_cast<double>(inverse ? 1 / r : r);
}

inline Cmpx cmpx_power_chain(Cmpx x, long e) {
  bool inverse = e < 0;
  unsigned long k = inverse ? static_cast<unsigned long>(-e) : static_cast<unsigned long>(e);
  Cmpx base = x, r(1, 0);
  while (k) {
    if (k & 1) r = cmul(r, base);
    base = cmul(base, base);
    k >>= 1;
  }
  return inverse ? cdiv(Cmpx(1, 0), r) : r;
}

// ---------------------------------------------------------------- residue and divisors

// A|B for float64: B when A is 0; 0 when B is 0, when B÷A is not finite, or
// when the quotient is tolerantly an integer; else B − A × ⌊B÷A.
inline double float_residue(double a, double b, double ct) {
  if (a == 0) return b;
  if (b == 0) return 0;
  double q = b / a;
  if (!std::isfinite(q)) return 0;
  double f = scalar_tolerant_floor(q, ct);
  if ((f == 0 && std::fabs(q) < ct) || scalar_tolerant_equal(q, f, ct)) return 0;
  double r = b - a * f;
  return r == 0 ? 0 : r;
}

inline Cmpx cmpx_residue(Cmpx a, Cmpx b, double ct) {
  if (cis_zero(a)) return b;
  if (cis_zero(b)) return Cmpx(0, 0);
  Cmpx q = cdiv(b, a);
  if (!std::isfinite(q.real()) || !std::isfinite(q.imag())) return Cmpx(0, 0);
  Cmpx f = cmpx_floor(q, ct);
  if (cmpx_equal(q, f, ct)) return Cmpx(0, 0);
  return b - cmul(a, f);
}

// Euclid's algorithm on exact remainders (fmod is exact). Two integers
// within the 64-bit range need no tolerance: their gcd is exact ((2*60)∨3
// is 1). Otherwise a remainder within ⎕CT of 0 or of the divisor, relative
// to the larger argument (the scale of the rounding that the remainders
// carry), ends it: 10.4∨9 is 0.2 and 5.43∧1 is 543. Past 2*63 a whole
// float64 is a rounded magnitude (a running lcm that grew there) and takes
// the tolerance too, so that ∧\ of 1+⍳45 stays at its true lcm once it is
// reached. A gcd is never larger than an argument.
inline double float_gcd(double a, double b, double ct) {
  double x = std::fabs(a), y = std::fabs(b);
  if (x < y) std::swap(x, y);
  if (y == 0) return x;
  double eps = std::floor(x) == x && std::floor(y) == y && x < 9223372036854775808.0 ? 0 : ct * x;
  for (int i = 0; i < 10000; i++) {
    double r = std::fmod(x, y);
    if (r <= eps || y - r <= eps) return y;
    x = y;
    y = r;
  }
  return y;
}

// The associate of a Gaussian divisor in the first quadrant.
inline Cmpx cmpx_first_quadrant(Cmpx z) {
  for (int i = 0; i < 4 && !(z.real() > 0 && z.imag() >= 0); i++) z = Cmpx(-z.imag(), z.real());
  return z;
}

inline Cmpx cmpx_gcd(Cmpx a, Cmpx b, double ct) {
  Cmpx x = a, y = b;
  for (int i = 0; i < 10000 && !cis_zero(y); i++) {
    if (std::abs(y) <= ct * std::abs(x)) break;
    Cmpx r = cmpx_residue(y, x, ct);
    x = y;
    y = r;
  }
  return cis_zero(x) ? x : cmpx_first_quadrant(x);
}

inline uint32_t uabs32(int32_t v) { return v < 0 ? 0u - uint32_t(v) : uint32_t(v); }

inline uint32_t int_gcd(uint32_t x, uint32_t y) {
  while (y) {
    uint32_t t = x % y;
    x = y;
    y = t;
  }
  return x;
}

// ---------------------------------------------------------------- gamma and binomial

inline double float_factorial(double x, uint32_t& st) {
  if (is_integral(x)) {
    if (x < 0) {
      st |= SS_DOMAIN;   // a pole
      return 0;
    }
    if (x <= 22) {   // exact products
      double r = 1;
      for (int i = 2; i <= int(x); i++) r *= i;
      return r;
    }
  }
  return std::tgamma(x + 1);
}

// ln|Γ(x+1)| and its sign, without the global that lgamma sets.
inline double log_factorial(double x, int* sign) { return lgamma_r(x + 1, sign); }

// The binomial coefficient of integers: the case table that the limits of
// Γ(B+1) ÷ Γ(A+1) × Γ(B−A+1) give at the poles.
inline double int_binomial(double a, double b) {
  double n, k;
  bool negate = false;
  if (a >= 0) {
    if (b >= 0) {
      if (a > b) return 0;
      n = b;
      k = a;
    } else {
      n = a - b - 1;   // (¯1)*A × (A−B−1)!A
      k = a;
      negate = std::fmod(a, 2) != 0;
    }
  } else {
    if (b >= 0 || b < a) return 0;
    n = -a - 1;   // (¯1)*(B−A) × (B−A)!(−A−1)
    k = b - a;
    negate = std::fmod(k, 2) != 0;
  }
  if (n - k < k) k = n - k;
  double r;
  if (k <= 1000) {
    r = 1;
    double base = n - k;
    for (double i = 1; i <= k; i++) r = r * (base + i) / i;   // exact while it fits: each step is a binomial
    r = std::nearbyint(r) == r || !std::isfinite(r) ? r : std::nearbyint(r);
  } else {
    int s1, s2, s3;
    r = std::exp(log_factorial(n, &s1) - log_factorial(k, &s2) - log_factorial(n - k, &s3));
  }
  return negate ? -r : r;
}

inline double float_binomial(double a, double b, uint32_t& st) {
  if (is_integral(a) && is_integral(b)) return int_binomial(a, b);
  double d = b - a;
  bool num_pole = is_integral(b) && b < 0;
  bool den_pole = (is_integral(a) && a < 0) || (is_integral(d) && d < 0);
  if (num_pole) {
    st |= SS_DOMAIN;   // an infinite numerator over finite factors
    return 0;
  }
  if (den_pole) return 0;
  double g = std::tgamma(b + 1) / (std::tgamma(a + 1) * std::tgamma(d + 1));
  if (std::isfinite(g) && g != 0) return g;
  int s1, s2, s3;
  double l = log_factorial(b, &s1) - log_factorial(a, &s2) - log_factorial(d, &s3);
  return s1 * s2 * s3 * std::exp(l);
}

// Γ(z) by the Lanczos approximation (g = 7), with the reflection formula
// for the left half-plane.
inline Cmpx cmpx_gamma(Cmpx z) {
  static const double c[] = {0.99999999999980993, 676.5203681218851, -1259.1392167224028,
                             771.32342877765313, -176.61502916214059, 12.507343278686905,
                             -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  const double pi = 3.14159265358979323846;
  bool reflect = z.real() < 0.5;
  Cmpx w = reflect ? Cmpx(1, 0) - z : z;
  w -= 1;
  Cmpx x(c[0], 0);
  for (int i = 1; i < 9; i++) x += c[i] / (w + double(i));
  Cmpx t = w + 7.5;
  Cmpx g = std::sqrt(2 * pi) * std::pow(t, w + 0.5) * std::exp(-t) * x;
  return reflect ? pi / (std::sin(pi * z) * g) : g;
}

// ---------------------------------------------------------------- circle functions

constexpr double PI = 3.14159265358979323846;

// code ○ x for a real x; st gets SS_ESCAPE when the result is complex.
inline double float_circle(int code, double x, uint32_t& st) {
  double ax = std::fabs(x);
  switch (code) {
    case 0: if (ax > 1) break; return std::sqrt(1 - x * x);
    case 1: return std::sin(x);
    case 2: return std::cos(x);
    case 3: return std::tan(x);
    case 4: return std::sqrt(1 + x * x);
    case 5: return std::sinh(x);
    case 6: return std::cosh(x);
    case 7: return std::tanh(x);
    case 9: case -9: case -10: return x;
    case 10: return ax;
    case 11: return 0;
    case 12: return x < 0 ? PI : 0;
    case -1: if (ax > 1) break; return std::asin(x);
    case -2: if (ax > 1) break; return std::acos(x);
    case -3: return std::atan(x);
    case -4:
      if (x == -1) return 0;
      if (ax < 1) break;
      return (x + 1) * std::sqrt((x - 1) / (x + 1));
    case -5: return std::asinh(x);
    case -6: if (x < 1) break; return std::acosh(x);
    case -7:
      if (ax > 1) break;
      if (ax == 1) {
        st |= SS_DOMAIN;
        return 0;
      }
      return std::atanh(x);
    default: break;   // 8, -8, -11, -12: never real
  }
  st |= SS_ESCAPE;
  return 0;
}

// The inverse functions take the values of their logarithmic definitions
// (asin z = −i ln(iz + √(1−z²)) and the like, on the principal branches):
// on a branch cut that means the library function approached from the side
// that a negative zero selects, as below. ¯1○2 is 1.5707963J¯1.3169579.
inline Cmpx unsigned_zero(Cmpx z) { return Cmpx(z.real() + 0.0, z.imag() + 0.0); }
inline Cmpx csqrt(Cmpx z) { return std::sqrt(unsigned_zero(z)); }
inline Cmpx cmpx_asin(Cmpx z) {
  z = unsigned_zero(z);
  return std::asin(z.imag() == 0 && z.real() > 1 ? Cmpx(z.real(), -0.0) : z);
}
inline Cmpx cmpx_acos(Cmpx z) {
  z = unsigned_zero(z);
  return std::acos(z.imag() == 0 && z.real() > 1 ? Cmpx(z.real(), -0.0) : z);
}
inline Cmpx cmpx_atan(Cmpx z) {
  z = unsigned_zero(z);
  return std::atan(z.real() == 0 && std::fabs(z.imag()) > 1 ? Cmpx(-0.0, z.imag()) : z);
}
inline Cmpx cmpx_asinh(Cmpx z) {
  z = unsigned_zero(z);
  return std::asinh(z.real() == 0 && z.imag() < -1 ? Cmpx(-0.0, z.imag()) : z);
}
inline Cmpx cmpx_acosh(Cmpx z) { return std::acosh(unsigned_zero(z)); }
inline Cmpx cmpx_atanh(Cmpx z) { return std::atanh(unsigned_zero(z)); }

inline Cmpx cmpx_circle(int code, Cmpx z, uint32_t& st) {
  const Cmpx one(1, 0), i(0, 1);
  switch (code) {
    case 0: return csqrt(one - cmul(z, z));
    case 1: return std::sin(z);
    case 2: return std::cos(z);
    case 3: return std::tan(z);
    case 4: return csqrt(one + cmul(z, z));
    case 5: return std::sinh(z);
    case 6: return std::cosh(z);
    case 7: return std::tanh(z);
    case 8: return csqrt(-one - cmul(z, z));
    case 9: return Cmpx(z.real(), 0);
    case 10: return Cmpx(std::abs(z), 0);
    case 11: return Cmpx(z.imag(), 0);
    case 12: return Cmpx(cis_zero(z) ? 0 : std::arg(z), 0);
    case -1: return cmpx_asin(z);
    case -2: return cmpx_acos(z);
    case -3:
      if (z == i || z == -i) break;
      return cmpx_atan(z);
    case -4: {
      Cmpx zp1 = z + one;
      if (cis_zero(zp1)) return Cmpx(0, 0);
      return cmul(zp1, csqrt(cdiv(z - one, zp1)));
    }
    case -5: return cmpx_asinh(z);
    case -6: return cmpx_acosh(z);
    case -7:
      if (z == one || z == -one) break;
      return cmpx_atanh(z);
    case -8: return -csqrt(-one - cmul(z, z));
    case -9: return z;
    case -10: return std::conj(z);
    case -11: return cmul(z, i);
    case -12: return std::exp(cmul(z, i));
    default: break;
  }
  st |= SS_DOMAIN;
  return Cmpx(0, 0);
}

// ================================================================ + − ×

// Integer operands into a wider result never overflow; int32 into int32
// flags an escape; float64, cmpx and decimal rely on the post-check.
template <ElType T, ElType R = T> struct Plus {
  static constexpr ElType A = T, B = T, Z = R;
  static CType<R> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (R == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_add(to_decf(a), to_decf(b), &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == int32 && R == int32) {
      uint32_t r = uint32_t(a) + uint32_t(b);
      st |= ((uint32_t(a) ^ r) & (uint32_t(b) ^ r)) >> 31;
      return static_cast<int32_t>(r);
    } else if constexpr (R == cmpx) {
      return Cmpx(a.real() + b.real(), a.imag() + b.imag());
    } else {
      return static_cast<CType<R>>(static_cast<CType<R>>(a) + static_cast<CType<R>>(b));
    }
  }
};

template <ElType T, ElType R = T> struct Minus {
  static constexpr ElType A = T, B = T, Z = R;
  static CType<R> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (R == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_sub(to_decf(a), to_decf(b), &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == int32 && R == int32) {
      uint32_t r = uint32_t(a) - uint32_t(b);
      st |= ((uint32_t(a) ^ uint32_t(b)) & (uint32_t(a) ^ r)) >> 31;
      return static_cast<int32_t>(r);
    } else if constexpr (R == cmpx) {
      return Cmpx(a.real() - b.real(), a.imag() - b.imag());
    } else {
      return static_cast<CType<R>>(static_cast<CType<R>>(a) - static_cast<CType<R>>(b));
    }
  }
};

template <ElType T, ElType R = T> struct Times {
  static constexpr ElType A = T, B = T, Z = R;
  static CType<R> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (R == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_mul(to_decf(a), to_decf(b), &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == int32 && R == int32) {
      int64_t p = int64_t(a) * b;
      st |= uint32_t(p != int32_t(p));
      return static_cast<int32_t>(p);
    } else if constexpr (R == cmpx) {
      return cmul(a, b);
    } else {
      return static_cast<CType<R>>(static_cast<CType<R>>(a) * static_cast<CType<R>>(b));
    }
  }
};

// ================================================================ boolean operations

#define VELMOR_BIT_OP(Name, expr)                                                    \
  struct Name {                                                                      \
    static constexpr ElType A = boolean, B = boolean, Z = boolean;                   \
    static uint64_t bits(uint64_t a, uint64_t b) { return expr; }                    \
    static uint8_t apply(uint8_t a, uint8_t b, uint32_t&) { return uint8_t((expr) & 1); } \
  };
VELMOR_BIT_OP(BitAnd, a & b)
VELMOR_BIT_OP(BitOr, a | b)
VELMOR_BIT_OP(BitNor, ~(a | b))
VELMOR_BIT_OP(BitNand, ~(a & b))
VELMOR_BIT_OP(BitLess, ~a & b)
VELMOR_BIT_OP(BitLessEqual, ~a | b)
VELMOR_BIT_OP(BitEqual, ~(a ^ b))
VELMOR_BIT_OP(BitGreaterEqual, a | ~b)
VELMOR_BIT_OP(BitGreater, a & ~b)
VELMOR_BIT_OP(BitNotEqual, a ^ b)
VELMOR_BIT_OP(BitResidue, ~a & b)   // 0|B is B, 1|B is 0
#undef VELMOR_BIT_OP

struct BitNot {
  static constexpr ElType A = boolean, B = boolean, Z = boolean;
  static uint64_t bits(uint64_t b) { return ~b; }
  static uint8_t apply(uint8_t b, uint32_t&) { return uint8_t(~b & 1); }
};

// ================================================================ ÷

// int32: exact quotients only; any other escapes to float64.
struct DivideInt {
  static constexpr ElType A = int32, B = int32, Z = int32;
  static int32_t apply(int32_t a, int32_t b, uint32_t& st) {
    if (b == 0) {
      if (scalar_div) return 0;
      if (a == 0) return 1;
      st |= SS_DIVIDE;
      return 0;
    }
    if (b == -1) {
      if (a == INT32_MIN) st |= SS_ESCAPE;
      return a == INT32_MIN ? 0 : -a;
    }
    int32_t q = a / b;
    if (q * b != a) st |= SS_ESCAPE;
    return q;
  }
};

// The fast kernel divides and lets the post-check escape to the careful one
// when anything unusual happened.
template <ElType T> struct DivideFast {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_div(a, b, &fl);
      note_decimal(fl, st);
      return r;
    } else {
      return a / b;
    }
  }
};

// A divisor within 1e-14 of zero counts as zero: with ⎕DIV 1 the result is
// 0, else 1 for a dividend within 1e-14 of zero, else DOMAIN ERROR. A
// quotient that overflows is DOMAIN ERROR too.
template <ElType T> struct DivideCareful {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf q = decimal_div(a, b, &fl);
      if (!fl && decimal_is_finite(q)) return q;
      Decf tiny = decimal_div(decimal_one(), decimal_from_int(100000000000000), &fl);
      if (decimal_compare(decimal_abs(b), tiny) > 0) {
        st |= SS_DIVIDE;
        return decimal_zero();
      }
      if (scalar_div) return decimal_zero();
      if (decimal_compare(decimal_abs(a), tiny) <= 0) return decimal_one();
      st |= SS_DIVIDE;
      return decimal_zero();
    } else if constexpr (T == cmpx) {
      if (!cis_zero(b)) {
        Cmpx q = cdiv(a, b);
        if (std::isfinite(q.real()) && std::isfinite(q.imag())) return q;
        st |= SS_DIVIDE;
        return Cmpx(0, 0);
      }
      if (scalar_div) return Cmpx(0, 0);
      if (cis_zero(a)) return Cmpx(1, 0);
      st |= SS_DIVIDE;
      return Cmpx(0, 0);
    } else {
      double q = a / b;
      if (std::isfinite(q)) return q;
      if (std::fabs(b) > 1e-14) {
        st |= SS_DIVIDE;
        return 0;
      }
      if (scalar_div) return 0;
      if (std::fabs(a) <= 1e-14) return 1;
      st |= SS_DIVIDE;
      return 0;
    }
  }
};

template <ElType T> struct Reciprocal {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      if (decimal_is_zero(b)) {
        if (!scalar_div) st |= SS_DIVIDE;
        return decimal_zero();
      }
      uint32_t fl = 0;
      Decf r = decimal_div(decimal_one(), b, &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      if (cis_zero(b)) {
        if (!scalar_div) st |= SS_DIVIDE;
        return Cmpx(0, 0);
      }
      return cdiv(Cmpx(1, 0), b);
    } else {
      if (b == 0) {
        if (!scalar_div) st |= SS_DIVIDE;
        return 0;
      }
      return 1 / b;
    }
  }
};

// ================================================================ ⌈ ⌊ dyadic

template <ElType T> struct Max {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t&) {
    if constexpr (T == decf_dpd) return decimal_max(a, b);
    else return a > b ? a : b;
  }
};

template <ElType T> struct Min {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t&) {
    if constexpr (T == decf_dpd) return decimal_min(a, b);
    else return a < b ? a : b;
  }
};

// ================================================================ *

// A negative base with a non-integral exponent escapes to the next kernel
// (finally cmpx). Integer exponents up to 16 in magnitude use the
// multiplication chains; `careful` computes the rest in extended precision.
template <ElType T, bool careful> struct Power {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      bool complex = false;
      Decf r = decimal_power(a, b, &fl, &complex);
      if (complex) st |= SS_ESCAPE;
      note_decimal(fl, st);
      return r;
    } else {
      if (b == 0) return 1;
      if (a == 0) {
        if (b < 0) st |= SS_DOMAIN;
        return 0;
      }
      bool integral = b == std::trunc(b);
      if (a < 0 && !integral) {
        st |= SS_ESCAPE;
        return 0;
      }
      if (integral && std::fabs(b) <= 16) return power_chain(a, static_cast<int>(b));
      if constexpr (careful) return static_cast<double>(std::pow(static_cast<long double>(a), static_cast<long double>(b)));
      else return std::pow(a, b);
    }
  }
};

// A float64 base with one integral exponent from 1 to 16 in magnitude, the
// commonest power: the multiplication chain fixed at compile time, so the
// loop carries no tests (a negative exponent takes the reciprocal).
template <int E> inline long double chain_fixed(long double x) {
  if constexpr (E == 1) return x;
  else if constexpr (E % 2 == 0) {
    long double h = chain_fixed<E / 2>(x);
    return h * h;
  } else {
    return chain_fixed<E - 1>(x) * x;
  }
}

template <int E> uint32_t power_by_chain(const double* a, double* z, size_t n, bool inverse) {
  uint32_t st = 0;
  for (size_t i = 0; i < n; i++) {
    long double r = chain_fixed<E>(raw_get(a, i));
    if (inverse) {
      if (r == 0) st |= SS_DOMAIN;   // 0 to a negative power
      r = 1 / r;
    }
    double v = static_cast<double>(r);
    std::memcpy(z + i, &v, 8);
  }
  return st;
}

template <int... E>
constexpr std::array<uint32_t (*)(const double*, double*, size_t, bool), 17> make_power_chains(
    std::integer_sequence<int, E...>) {
  return {nullptr, power_by_chain<E + 1>...};
}
inline constexpr auto power_chains = make_power_chains(std::make_integer_sequence<int, 16>{});

template <bool careful> uint32_t power_block(const void* a, const void* b, void* z, size_t n, uint32_t mode) {
  if (mode == BM_RIGHT_SCALAR) {
    double e = raw_get(static_cast<const double*>(b), 0);
    if (e == std::trunc(e) && std::fabs(e) >= 1 && std::fabs(e) <= 16)
      return power_chains[static_cast<int>(std::fabs(e))](static_cast<const double*>(a), static_cast<double*>(z), n, e < 0);
  }
  return block_dyadic<Power<float64, careful>>(a, b, z, n, mode);
}

struct PowerCmpx {
  static constexpr ElType A = cmpx, B = cmpx, Z = cmpx;
  static Cmpx apply(Cmpx a, Cmpx b, uint32_t& st) {
    if (cis_zero(b)) return Cmpx(1, 0);
    if (cis_zero(a)) {
      if (b.real() > 0) return Cmpx(0, 0);
      st |= SS_DOMAIN;
      return Cmpx(0, 0);
    }
    if (b.imag() == 0 && b.real() == std::trunc(b.real()) && std::fabs(b.real()) <= 64)
      return cmpx_power_chain(a, static_cast<long>(b.real()));
    if (a.imag() == 0 && a.real() < 0 && b.imag() == 0) {
      // A negative base and a real exponent: |a|*b at the angle π × b, exact
      // where that angle is a multiple of a right angle (¯4*0.5 is 0J2).
      double r = std::pow(-a.real(), b.real());
      double t = std::fmod(b.real(), 2.0);
      double half_turns = 2 * t;
      if (half_turns == std::trunc(half_turns)) {
        static const double c[] = {1, 0, -1, 0}, s[] = {0, 1, 0, -1};
        int q = (static_cast<int>(half_turns) % 4 + 4) % 4;
        return Cmpx(r * c[q], r * s[q]);
      }
      return Cmpx(r * std::cos(PI * t), r * std::sin(PI * t));
    }
    return std::exp(cmul(b, std::log(a)));
  }
};

template <ElType T> struct Exp {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_exp(b, &fl);
      note_decimal(fl, st);
      return r;
    } else {
      return std::exp(b);
    }
  }
};

// ================================================================ ⍟

// A⍟B: 1 when A=B, else 0 when B=1, else DOMAIN ERROR when A=1, else cmpx
// when either is not positive, else ln B ÷ ln A.
template <ElType T> struct Log {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      Decf one = decimal_one();
      if (decimal_compare(a, b) == 0) return one;
      if (decimal_compare(b, one) == 0) return decimal_zero();
      if (decimal_compare(a, one) == 0) {
        st |= SS_DOMAIN;
        return decimal_zero();
      }
      if (decimal_sign(a) <= 0 || decimal_sign(b) <= 0) {
        st |= SS_ESCAPE;
        return decimal_zero();
      }
      uint32_t fl = 0;
      bool complex = false;
      Decf r = decimal_div(decimal_ln(b, &fl, &complex), decimal_ln(a, &fl, &complex), &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      const Cmpx one(1, 0);
      if (a == b) return one;
      if (b == one) return Cmpx(0, 0);
      if (a == one) {
        st |= SS_DOMAIN;
        return Cmpx(0, 0);
      }
      if (cis_zero(b)) {
        st |= SS_DOMAIN;
        return Cmpx(0, 0);
      }
      if (cis_zero(a)) return Cmpx(0, 0);   // ln B ÷ −∞
      return cdiv(std::log(b), std::log(a));
    } else {
      if (a == b) return 1;
      if (b == 1) return 0;
      if (a == 1) {
        st |= SS_DOMAIN;
        return 0;
      }
      if (a <= 0 || b <= 0) {
        st |= SS_ESCAPE;
        return 0;
      }
      return std::log(b) / std::log(a);
    }
  }
};

template <ElType T> struct Ln {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      bool complex = false;
      Decf r = decimal_ln(b, &fl, &complex);
      if (complex) st |= SS_ESCAPE;
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      if (cis_zero(b)) {
        st |= SS_DOMAIN;
        return Cmpx(0, 0);
      }
      return std::log(b);
    } else {
      if (b < 0) {
        st |= SS_ESCAPE;
        return 0;
      }
      if (b == 0) {
        st |= SS_DOMAIN;
        return 0;
      }
      return std::log(b);
    }
  }
};

// ================================================================ |

template <ElType T> struct Residue {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_residue(a, b, scalar_dct, &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      return cmpx_residue(a, b, scalar_ct);
    } else if constexpr (T == float64) {
      return float_residue(a, b, scalar_ct);
    } else {
      // Exact, with the sign of A.
      int32_t x = a, y = b;
      if (x == 0) return static_cast<CType<T>>(y);
      if (x == -1) return 0;
      int32_t r = y % x;
      if (r != 0 && ((r < 0) != (x < 0))) r += x;
      return static_cast<CType<T>>(r);
    }
  }
};

// 2|X of integers: the lowest bit, as a boolean.
template <ElType T> struct Parity {
  static constexpr ElType A = T, B = T, Z = boolean;
  static uint8_t apply(CType<T>, CType<T> b, uint32_t&) { return uint8_t(b & 1); }
};

template <ElType T> struct Magnitude {
  static constexpr ElType A = T, B = T, Z = (T == cmpx ? float64 : T);
  static CType<Z> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) return decimal_abs(b);
    else if constexpr (T == cmpx) return std::abs(b);
    else if constexpr (T == float64) return std::fabs(b);
    else {
      // The most negative value has no magnitude in its own type.
      int32_t v = b;
      st |= uint32_t(v == std::numeric_limits<CType<T>>::min());
      uint32_t m = v < 0 ? 0u - uint32_t(v) : uint32_t(v);   // wraps only where it escapes
      return static_cast<CType<T>>(m);
    }
  }
};

// ================================================================ − monadic, + monadic, × monadic

template <ElType T> struct Negate {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) return decimal_neg(b);
    else if constexpr (T == cmpx) return Cmpx(-b.real(), -b.imag());
    else if constexpr (T == float64) return b == 0 ? 0.0 : -b;   // no negative zero
    else {
      st |= uint32_t(b == std::numeric_limits<CType<T>>::min());
      return static_cast<CType<T>>(0u - uint32_t(int32_t(b)));   // wraps only where it escapes
    }
  }
};

struct Conjugate {
  static constexpr ElType A = cmpx, B = cmpx, Z = cmpx;
  static Cmpx apply(Cmpx b, uint32_t&) { return Cmpx(b.real(), b.imag() == 0 ? 0 : -b.imag()); }
};

template <ElType T> struct Signum {
  static constexpr ElType A = T, B = T, Z = (T == cmpx ? cmpx : int8);
  static CType<Z> apply(CType<T> b, uint32_t&) {
    if constexpr (T == decf_dpd) return static_cast<int8_t>(decimal_sign(b));
    else if constexpr (T == cmpx) return cis_zero(b) ? b : b / std::abs(b);
    else return static_cast<int8_t>((b > 0) - (b < 0));
  }
};

// ================================================================ ⌈ ⌊ monadic and round

enum RoundKind { RK_FLOOR, RK_CEILING, RK_ROUND };

template <RoundKind K> inline double float_round(double x, double ct) {
  if constexpr (K == RK_FLOOR) return scalar_tolerant_floor(x, ct);
  else if constexpr (K == RK_CEILING) return -scalar_tolerant_floor(-x, ct);
  else return scalar_tolerant_floor(x + 0.5, ct);   // halves go up
}

template <RoundKind K> inline Decf decimal_round_kind(Decf x, Decf ct) {
  if constexpr (K == RK_FLOOR) return decimal_floor(x, ct);
  else if constexpr (K == RK_CEILING) return decimal_neg(decimal_floor(decimal_neg(x), ct));
  else return decimal_round(x, ct);
}

// T → int32, escaping when a result leaves int32; T → T otherwise.
template <ElType T, RoundKind K, ElType R> struct Round {
  static constexpr ElType A = T, B = T, Z = R;
  static CType<R> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      Decf r = decimal_round_kind<K>(b, scalar_dct);
      if constexpr (R == int32) {
        int32_t v = 0;
        if (!decimal_to_int32(r, &v)) st |= SS_ESCAPE;
        return v;
      } else {
        return r;
      }
    } else if constexpr (T == cmpx) {
      if constexpr (K == RK_FLOOR) return cmpx_floor(b, scalar_ct);
      else if constexpr (K == RK_CEILING) return -cmpx_floor(-b, scalar_ct);
      else return cmpx_floor(b + 0.5, scalar_ct);
    } else {
      double r = float_round<K>(b, scalar_ct);
      if constexpr (R == int32) {
        bool fits = r >= -2147483648.0 && r <= 2147483647.0;
        st |= uint32_t(!fits);
        return fits ? static_cast<int32_t>(r) : 0;
      } else {
        return r == 0 ? 0.0 : r;
      }
    }
  }
};

// ================================================================ ! ○ monadic

template <ElType T> struct Factorial {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_factorial(b, &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      if (b.imag() == 0) return Cmpx(float_factorial(b.real(), st), 0);
      return cmpx_gamma(b + 1.0);
    } else {
      return float_factorial(b, st);
    }
  }
};

template <ElType T> struct PiTimes {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_pi_times(b, &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      return Cmpx(PI * b.real(), PI * b.imag());
    } else {
      return PI * b;
    }
  }
};

// ================================================================ ! ○ dyadic

template <ElType T> struct Binomial {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_binomial(a, b, &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      if (a.imag() == 0 && b.imag() == 0) return Cmpx(float_binomial(a.real(), b.real(), st), 0);
      return cdiv(cmpx_gamma(b + 1.0), cmul(cmpx_gamma(a + 1.0), cmpx_gamma(b - a + 1.0)));
    } else {
      return float_binomial(a, b, st);
    }
  }
};

template <ElType T> struct Circle {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    int code;
    bool ok;
    if constexpr (T == decf_dpd) {
      int32_t v = 0;
      ok = decimal_to_int32(a, &v) && v >= -12 && v <= 12;
      if (!ok) ok = real_integer_in(decimal_to_double(a), -12, 12, &v);
      code = v;
    } else if constexpr (T == cmpx) {
      ok = (std::fabs(a.imag()) <= 1e-14 || std::fabs(a.imag()) <= 1e-14 * std::fabs(a.real())) &&
           real_integer_in(a.real(), -12, 12, &code);
    } else {
      ok = real_integer_in(a, -12, 12, &code);
    }
    if (!ok) {
      st |= SS_DOMAIN;
      return CType<T>{};
    }
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      bool complex = false;
      Decf r = decimal_circle(code, b, &fl, &complex);
      if (complex) st |= SS_ESCAPE;
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      return cmpx_circle(code, b, st);
    } else {
      return float_circle(code, b, st);
    }
  }
};

// ================================================================ ∨ ∧ on numbers

template <ElType T> struct Gcd {
  static constexpr ElType A = T, B = T, Z = T;
  static CType<T> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_gcd(a, b, scalar_dct, &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      return cmpx_gcd(a, b, scalar_ct);
    } else if constexpr (T == float64) {
      return float_gcd(a, b, scalar_ct);
    } else {
      uint32_t g = int_gcd(uabs32(a), uabs32(b));
      st |= uint32_t(g > uint32_t(INT32_MAX));   // the divisor of ¯2147483648 and 0
      return static_cast<int32_t>(g);
    }
  }
};

// The least common multiple carries the sign of the product.
template <ElType T, ElType R = T> struct Lcm {
  static constexpr ElType A = T, B = T, Z = R;
  static CType<R> apply(CType<T> a, CType<T> b, uint32_t& st) {
    if constexpr (T == decf_dpd) {
      uint32_t fl = 0;
      Decf r = decimal_lcm(a, b, scalar_dct, &fl);
      note_decimal(fl, st);
      return r;
    } else if constexpr (T == cmpx) {
      if (cis_zero(a) || cis_zero(b)) return Cmpx(0, 0);
      return cmul(a, cdiv(b, cmpx_gcd(a, b, scalar_ct)));
    } else if constexpr (T == float64) {
      if (a == 0 || b == 0) return 0;
      return a * (b / float_gcd(a, b, scalar_ct));
    } else {
      if (a == 0 || b == 0) return 0;
      uint32_t g = int_gcd(uabs32(a), uabs32(b));
      int64_t r = int64_t(a) / int64_t(g) * int64_t(b);
      if constexpr (R == int32) {
        st |= uint32_t(r != int32_t(r));
        return static_cast<int32_t>(r);
      } else {
        return static_cast<double>(r);
      }
    }
  }
};

// ================================================================ comparisons

enum Relation { REL_LESS, REL_LESS_EQUAL, REL_EQUAL, REL_GREATER_EQUAL, REL_GREATER, REL_NOT_EQUAL };

// Integers and characters compare exactly; float64 and decimals with the
// tolerance; cmpx only for = and ≠.
template <ElType T, Relation R> struct Compare {
  static constexpr ElType A = T, B = T, Z = boolean;
  static uint8_t apply(CType<T> a, CType<T> b, uint32_t&) {
    bool less, equal;
    if constexpr (T == float64) {
      equal = scalar_tolerant_equal(a, b, scalar_ct);
      less = (a < b) & !equal;
    } else if constexpr (T == decf_dpd) {
      equal = decimal_equal(a, b, scalar_dct);
      less = !equal && decimal_compare(a, b) < 0;
    } else if constexpr (T == cmpx) {
      static_assert(R == REL_EQUAL || R == REL_NOT_EQUAL);
      equal = cmpx_equal(a, b, scalar_ct);
      less = false;
    } else {
      equal = a == b;
      less = a < b;
    }
    if constexpr (R == REL_LESS) return less;
    else if constexpr (R == REL_LESS_EQUAL) return less | equal;
    else if constexpr (R == REL_EQUAL) return equal;
    else if constexpr (R == REL_GREATER_EQUAL) return !less;
    else if constexpr (R == REL_GREATER) return !less & !equal;
    else return !equal;
  }
};
