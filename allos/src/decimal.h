// decimal: arithmetic on decf_dpd elements, for the scalar kernels of the
// 1287 table set.
//
// A decf_dpd element is an IEEE 754 decimal128 in densely packed decimal,
// stored low 64 bits first. The decimal library computes in the binary
// integer encoding, so every routine here converts its arguments in and its
// result out; callers see only stored elements.
//
// Every routine is a pure function of its arguments: the rounding mode and
// the status flags travel with each call into the library, so the worker
// threads of the parallel block loops may call any of them at once. A
// routine that meets an invalid operation, a division by zero or an
// overflow ORs DECIMAL_FAILED into *fl (the post-checks turn it into DOMAIN
// ERROR); other library flags (inexact, underflow) are dropped.
#pragma once
#include <cstdint>

struct Decf {
  uint64_t lo, hi;
};
static_assert(sizeof(Decf) == 16);

constexpr uint32_t DECIMAL_FAILED = 1;

// ---------------------------------------------------------------- conversions

Decf decimal_from_int(int64_t v);
Decf decimal_from_double(double x);   // the library's conversion of the double
double decimal_to_double(Decf x);     // nearest double
// True with *out set when x is exactly an integer within int32.
bool decimal_to_int32(Decf x, int32_t* out);
Decf decimal_zero();
Decf decimal_one();
Decf decimal_largest();   // the largest finite value

// ---------------------------------------------------------------- tests

bool decimal_is_finite(Decf x);
bool decimal_is_zero(Decf x);
bool decimal_is_integer(Decf x);   // finite and integral
int decimal_sign(Decf x);          // -1, 0 or 1
// Exact order: -1, 0, 1.
int decimal_compare(Decf a, Decf b);

// ---------------------------------------------------------------- arithmetic

Decf decimal_add(Decf a, Decf b, uint32_t* fl);
Decf decimal_sub(Decf a, Decf b, uint32_t* fl);
Decf decimal_mul(Decf a, Decf b, uint32_t* fl);
Decf decimal_div(Decf a, Decf b, uint32_t* fl);
Decf decimal_neg(Decf a);
Decf decimal_abs(Decf a);
Decf decimal_max(Decf a, Decf b);
Decf decimal_min(Decf a, Decf b);

// ---------------------------------------------------------------- tolerance
// ct is the decimal comparison tolerance (⎕DCT).

// a = b, or |a − b| ≤ ct × max(|a|, |b|).
bool decimal_equal(Decf a, Decf b, Decf ct);
// a < b and not tolerantly equal.
bool decimal_less(Decf a, Decf b, Decf ct);
// Tolerant floor; exact when ct is 0.
Decf decimal_floor(Decf a, Decf ct);
// Tolerant floor of a + 0.5 (halves go up).
Decf decimal_round(Decf a, Decf ct);
// a|b: the residue with the sign of a.
Decf decimal_residue(Decf a, Decf b, Decf ct, uint32_t* fl);
Decf decimal_gcd(Decf a, Decf b, Decf ct, uint32_t* fl);
Decf decimal_lcm(Decf a, Decf b, Decf ct, uint32_t* fl);

// ---------------------------------------------------------------- functions

// a*b for a real result; *complex set (and nothing computed) when a is
// negative and b is not an integer.
Decf decimal_power(Decf a, Decf b, uint32_t* fl, bool* complex);
Decf decimal_exp(Decf a, uint32_t* fl);
// Natural logarithm of a positive a; *complex set for a negative one.
Decf decimal_ln(Decf a, uint32_t* fl, bool* complex);
// The gamma function of a + 1 (monadic !), exact for small integers.
Decf decimal_factorial(Decf a, uint32_t* fl);
// a!b, the binomial coefficient.
Decf decimal_binomial(Decf a, Decf b, uint32_t* fl);
// code ○ x for code in -12..12; *complex set when the result is not real.
Decf decimal_circle(int code, Decf x, uint32_t* fl, bool* complex);
// ○x
Decf decimal_pi_times(Decf x, uint32_t* fl);
