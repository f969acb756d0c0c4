// nans: the floating-point status flags around the scalar kernels, and the
// search of a result for values that are not numbers.
//
// An APL array never holds an infinity or a NaN. Kernels that can make one
// clear the status flags before their loop and consult them after it: any of
// invalid operation, division by zero or overflow means some element may be
// such a value. The flags belong to the thread that raised them; a worker of
// a parallel block loop reads its own and reports them with its chunk.
#pragma once
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decimal.h"

constexpr int NANS_FLAGS = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW;

#if defined(__x86_64__)
#include <xmmintrin.h>
// The status flags live in two places on this processor, the x87 status word
// and MXCSR, with the same bits. The library's clear rewrites the whole x87
// environment, which costs more than a small kernel's loop; here each place
// is read first and written only when a flag is up.
inline void nans_clear() {
  uint16_t sw;
  __asm__ volatile("fnstsw %0" : "=am"(sw));
  if (sw & NANS_FLAGS) std::feclearexcept(NANS_FLAGS);
  unsigned m = _mm_getcsr();
  if (m & NANS_FLAGS) _mm_setcsr(m & ~unsigned(NANS_FLAGS));
}
#else
inline void nans_clear() { std::feclearexcept(NANS_FLAGS); }
#endif
inline bool nans_raised() { return std::fetestexcept(NANS_FLAGS) != 0; }

// The index of the first element that is not finite, or n. cmpx elements are
// two doubles; either part counts.
inline size_t nans_find_float64(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  for (size_t i = 0; i < n; i++) {
    double x;
    std::memcpy(&x, p + 8 * i, 8);
    if (!std::isfinite(x)) return i;
  }
  return n;
}

inline size_t nans_find_cmpx(const void* data, size_t n) {
  size_t i = nans_find_float64(data, 2 * n);
  return i == 2 * n ? n : i / 2;
}

inline size_t nans_find_decf(const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  for (size_t i = 0; i < n; i++) {
    Decf x;
    std::memcpy(&x, p + 16 * i, 16);
    if (!decimal_is_finite(x)) return i;
  }
  return n;
}
