// template: the type-generic loops of the scalar kernels.
//
// An operation (op_template.h) is a record of three element types — left
// operand A, right operand B, result Z — and an apply routine on their C
// types. From each operation these templates stamp out the kernel's two
// loops:
//
//   element loop  fetches one element from each argument descriptor (a
//                 cursor, narrow.h) per step, converted to the operand type;
//                 a scalar-extended side has a fetch routine that does
//                 nothing, so it costs nothing per element.
//   block loop    works on raw arrays of the operand types: array with
//                 array, or a single value with an array (BlockMode).
//
// Neither loop raises an error: apply reports through status bits
// (ScalarStatus) and the loop stops at the first bit other than SS_FP; the
// driver acts on them. Block loops may run on worker threads, where
// raising would be fatal.
//
// Boolean data is packed, most significant bit first. An operation whose
// three types are all boolean also provides bits(), which combines 64
// packed elements at once; its block loop works a word at a time.
#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "decimal.h"
#include "narrow.h"
#include "pocket.h"
#include "simd.h"

using Cmpx = std::complex<double>;

// Status bits of a loop.
enum ScalarStatus : uint32_t {
  SS_ESCAPE = 1,      // a result does not fit the result type: retry with the next kernel
  SS_DOMAIN = 2,      // DOMAIN ERROR
  SS_DIVIDE = 4,      // DOMAIN ERROR with message id 1 ("Divide by zero")
  SS_INTERRUPT = 8,   // a chunk stopped for an interrupt
  SS_FP = 16,         // a floating exception: for the post-check
  // What an integer loop that reports its results' range saw, as a ladder
  // that chunks combine by OR: some result is not 0 or 1, is beyond int8,
  // is beyond int16.
  SS_NOT_BOOLEAN = 32,
  SS_NOT_INT8 = 64,
  SS_NOT_INT16 = 128,
};
constexpr uint32_t SS_RANGE = SS_NOT_BOOLEAN | SS_NOT_INT8 | SS_NOT_INT16;
constexpr uint32_t SS_STOP = ~uint32_t(SS_FP | SS_RANGE);

enum BlockMode : uint32_t { BM_ARRAYS, BM_LEFT_SCALAR, BM_RIGHT_SCALAR };

// Element loop: l is null for a monadic kernel. Block loop: a is unused by
// a monadic kernel; a side in scalar mode points at one value of its operand
// type (a boolean one at a byte holding 0 or 1).
using ElementLoop = uint32_t (*)(Cursor* l, Cursor* r, void* z, uint32_t n);
using BlockLoop = uint32_t (*)(const void* a, const void* b, void* z, size_t n, uint32_t mode);

// ================================================================ C types

template <ElType T> struct CTypeOf;
template <> struct CTypeOf<boolean> { using type = uint8_t; };   // 0 or 1
template <> struct CTypeOf<int8> { using type = int8_t; };
template <> struct CTypeOf<int16> { using type = int16_t; };
template <> struct CTypeOf<int32> { using type = int32_t; };
template <> struct CTypeOf<float64> { using type = double; };
template <> struct CTypeOf<cmpx> { using type = Cmpx; };
template <> struct CTypeOf<decf_dpd> { using type = Decf; };
template <> struct CTypeOf<char8> { using type = uint8_t; };
template <> struct CTypeOf<wchar8> { using type = uint8_t; };
template <> struct CTypeOf<wchar16> { using type = uint16_t; };
template <> struct CTypeOf<wchar32> { using type = uint32_t; };
template <ElType T> using CType = typename CTypeOf<T>::type;

constexpr bool eltype_is_char(ElType t) { return t == char8 || t == wchar8 || t == wchar16 || t == wchar32; }
constexpr bool eltype_is_small_int(ElType t) { return t == boolean || t == int8 || t == int16 || t == int32; }

// The current value of a cursor whose target is T. Characters are read with
// the cursor's target left at their own type: the value is the code point.
template <ElType T> inline CType<T> cursor_get(const Cursor* c) {
  if constexpr (eltype_is_small_int(T)) return static_cast<CType<T>>(c->as_int());
  else if constexpr (eltype_is_char(T)) return static_cast<CType<T>>(c->as_char());
  else if constexpr (T == float64) return c->as_double();
  else if constexpr (T == cmpx) return Cmpx(c->as_double(), c->as_imag());
  else {
    Decf d;
    std::memcpy(&d, c->value, 16);
    return d;
  }
}

// Element i of a result.
template <ElType T> inline void element_put(void* z, size_t i, CType<T> v) {
  if constexpr (T == boolean) bit_set(z, static_cast<uint32_t>(i), v & 1);
  else std::memcpy(static_cast<char*>(z) + i * sizeof(CType<T>), &v, sizeof v);
}

// ================================================================ element loops

template <class Op> uint32_t element_dyadic(Cursor* l, Cursor* r, void* z, uint32_t n) {
  uint32_t st = 0;
  for (uint32_t i = 0; i < n; i++) {
    l->fetch(l);
    r->fetch(r);
    element_put<Op::Z>(z, i, Op::apply(cursor_get<Op::A>(l), cursor_get<Op::B>(r), st));
    if (st & SS_STOP) break;
  }
  return st;
}

template <class Op> uint32_t element_monadic(Cursor*, Cursor* r, void* z, uint32_t n) {
  uint32_t st = 0;
  for (uint32_t i = 0; i < n; i++) {
    r->fetch(r);
    element_put<Op::Z>(z, i, Op::apply(cursor_get<Op::B>(r), st));
    if (st & SS_STOP) break;
  }
  return st;
}

// The generic kernels (operand type nested) look at no element: the
// prototype function yields 0 everywhere, and = and ≠ between a character
// and a number yield 0 and 1.
template <int V> uint32_t element_fill(Cursor*, Cursor*, void* z, uint32_t n) {
  std::memset(z, V ? 0xFF : 0, (size_t(n) + 7) / 8);
  return 0;
}

// ================================================================ block loops

// Elements between two looks at the status bits: an escape or an error
// stops the loop within this many elements.
constexpr size_t BLOCK_CHECK = 2048;

template <class T> inline T raw_get(const T* p, size_t i) {
  T v;
  std::memcpy(&v, p + i, sizeof v);
  return v;
}

template <int MODE, int SIDE, class T> inline T side_at(const T* p, size_t i) {
  if constexpr (MODE == SIDE) return raw_get(p, 0);
  else return raw_get(p, i);
}

template <class Op, int MODE> [[gnu::always_inline]] inline uint32_t block_run_dyadic(const void* a, const void* b, void* z, size_t n) {
  using TA = CType<Op::A>;
  using TB = CType<Op::B>;
  const TA* pa = static_cast<const TA*>(a);
  const TB* pb = static_cast<const TB*>(b);
  uint32_t st = 0;
  if constexpr (Op::Z == boolean) {
    // 64 results at a time into bytes (a loop the compiler vectorises), then
    // eight bytes to a byte by one multiplication: 0x8040201008040201 moves
    // the low bit of byte k to bit 63 − k, so the first element lands in the
    // most significant bit.
    uint8_t* pz = static_cast<uint8_t*>(z);
    size_t groups = n / 64;
    for (size_t g = 0; g < groups; g++) {
      uint8_t r[64];
      for (size_t k = 0; k < 64; k++)
        r[k] = Op::apply(side_at<MODE, BM_LEFT_SCALAR>(pa, 64 * g + k), side_at<MODE, BM_RIGHT_SCALAR>(pb, 64 * g + k), st) & 1;
      for (size_t j = 0; j < 8; j++) {
        uint64_t v;
        std::memcpy(&v, r + 8 * j, 8);
        pz[8 * g + j] = static_cast<uint8_t>((v * 0x8040201008040201ull) >> 56);
      }
      if ((g & 31) == 31 && (st & SS_STOP)) return st;
    }
    for (size_t i = 64 * groups; i < n; i += 8) {
      uint32_t byte = 0;
      for (size_t k = 0; k < 8 && i + k < n; k++)
        byte |= uint32_t(Op::apply(side_at<MODE, BM_LEFT_SCALAR>(pa, i + k), side_at<MODE, BM_RIGHT_SCALAR>(pb, i + k), st) & 1)
                << (7 - k);
      pz[i / 8] = static_cast<uint8_t>(byte);
    }
  } else {
    using TZ = CType<Op::Z>;
    TZ* pz = static_cast<TZ*>(z);
    for (size_t i0 = 0; i0 < n; i0 += BLOCK_CHECK) {
      size_t i1 = n - i0 < BLOCK_CHECK ? n : i0 + BLOCK_CHECK;
      for (size_t i = i0; i < i1; i++) {
        TZ v = Op::apply(side_at<MODE, BM_LEFT_SCALAR>(pa, i), side_at<MODE, BM_RIGHT_SCALAR>(pb, i), st);
        std::memcpy(pz + i, &v, sizeof v);
      }
      if (st & SS_STOP) return st;
    }
  }
  return st;
}

template <class Op> [[gnu::always_inline]] inline uint32_t block_run_monadic(const void* b, void* z, size_t n) {
  using TB = CType<Op::B>;
  using TZ = CType<Op::Z>;
  const TB* pb = static_cast<const TB*>(b);
  TZ* pz = static_cast<TZ*>(z);
  uint32_t st = 0;
  for (size_t i0 = 0; i0 < n; i0 += BLOCK_CHECK) {
    size_t i1 = n - i0 < BLOCK_CHECK ? n : i0 + BLOCK_CHECK;
    for (size_t i = i0; i < i1; i++) {
      TZ v = Op::apply(raw_get(pb, i), st);
      std::memcpy(pz + i, &v, sizeof v);
    }
    if (st & SS_STOP) return st;
  }
  return st;
}

// Packed booleans, 64 elements to a word. A scalar side is spread over a
// whole word. Bits past the last element are computed too; the driver
// clears them.
inline uint64_t bits_load(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

template <int MODE, int SIDE> inline uint64_t bits_side(const uint8_t* p, size_t byte, uint64_t spread) {
  if constexpr (MODE == SIDE) return spread;
  else return bits_load(p + byte);
}

template <int MODE, int SIDE> inline uint64_t bits_side_byte(const uint8_t* p, size_t byte, uint64_t spread) {
  if constexpr (MODE == SIDE) return spread & 0xFF;
  else return p[byte];
}

template <class Op, int MODE> [[gnu::always_inline]] inline uint32_t block_run_bits(const void* a, const void* b, void* z, size_t n) {
  const uint8_t* pa = static_cast<const uint8_t*>(a);
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  uint8_t* pz = static_cast<uint8_t*>(z);
  uint64_t sa = MODE == BM_LEFT_SCALAR && (*pa & 1) ? ~uint64_t(0) : 0;
  uint64_t sb = MODE == BM_RIGHT_SCALAR && (*pb & 1) ? ~uint64_t(0) : 0;
  size_t bytes = (n + 7) / 8, words = bytes / 8;
  for (size_t w = 0; w < words; w++) {
    uint64_t v = Op::bits(bits_side<MODE, BM_LEFT_SCALAR>(pa, 8 * w, sa),
                          bits_side<MODE, BM_RIGHT_SCALAR>(pb, 8 * w, sb));
    std::memcpy(pz + 8 * w, &v, 8);
  }
  for (size_t i = 8 * words; i < bytes; i++)
    pz[i] = static_cast<uint8_t>(Op::bits(bits_side_byte<MODE, BM_LEFT_SCALAR>(pa, i, sa),
                                          bits_side_byte<MODE, BM_RIGHT_SCALAR>(pb, i, sb)));
  return 0;
}

template <class Op> [[gnu::always_inline]] inline uint32_t block_run_bits_monadic(const void* b, void* z, size_t n) {
  const uint8_t* pb = static_cast<const uint8_t*>(b);
  uint8_t* pz = static_cast<uint8_t*>(z);
  size_t bytes = (n + 7) / 8, words = bytes / 8;
  for (size_t w = 0; w < words; w++) {
    uint64_t v = Op::bits(bits_load(pb + 8 * w));
    std::memcpy(pz + 8 * w, &v, 8);
  }
  for (size_t i = 8 * words; i < bytes; i++) pz[i] = static_cast<uint8_t>(Op::bits(uint64_t(pb[i])));
  return 0;
}

template <class Op> constexpr bool op_is_bits() {
  return Op::A == boolean && Op::B == boolean && Op::Z == boolean;
}

// The loops of kernels on plain numbers and characters are compiled again
// for the wider vector units and chosen per call; those on cmpx and decf_dpd
// (library calls and scalar code) only once.
template <class Op> constexpr bool op_is_vector() {
  constexpr auto plain = [](ElType t) { return eltype_is_small_int(t) || eltype_is_char(t) || t == float64; };
  return plain(Op::A) && plain(Op::B) && plain(Op::Z);
}

template <class Op>
[[gnu::always_inline]] inline uint32_t block_dyadic_body(const void* a, const void* b, void* z, size_t n,
                                                         uint32_t mode) {
  if constexpr (op_is_bits<Op>()) {
    switch (mode) {
      case BM_LEFT_SCALAR: return block_run_bits<Op, BM_LEFT_SCALAR>(a, b, z, n);
      case BM_RIGHT_SCALAR: return block_run_bits<Op, BM_RIGHT_SCALAR>(a, b, z, n);
      default: return block_run_bits<Op, BM_ARRAYS>(a, b, z, n);
    }
  } else {
    static_assert(Op::A != boolean && Op::B != boolean, "boolean operands only in bit operations");
    switch (mode) {
      case BM_LEFT_SCALAR: return block_run_dyadic<Op, BM_LEFT_SCALAR>(a, b, z, n);
      case BM_RIGHT_SCALAR: return block_run_dyadic<Op, BM_RIGHT_SCALAR>(a, b, z, n);
      default: return block_run_dyadic<Op, BM_ARRAYS>(a, b, z, n);
    }
  }
}

template <class Op>
[[gnu::always_inline]] inline uint32_t block_monadic_body(const void* b, void* z, size_t n) {
  if constexpr (op_is_bits<Op>()) {
    return block_run_bits_monadic<Op>(b, z, n);
  } else {
    static_assert(Op::B != boolean && Op::Z != boolean, "boolean data only in bit operations");
    return block_run_monadic<Op>(b, z, n);
  }
}

#if defined(__x86_64__)
template <class Op>
__attribute__((target(SIMD_TARGET_AVX512))) uint32_t block_dyadic_avx512(const void* a, const void* b, void* z,
                                                                         size_t n, uint32_t mode) {
  return block_dyadic_body<Op>(a, b, z, n, mode);
}
template <class Op>
__attribute__((target(SIMD_TARGET_AVX2))) uint32_t block_dyadic_avx2(const void* a, const void* b, void* z, size_t n,
                                                                     uint32_t mode) {
  return block_dyadic_body<Op>(a, b, z, n, mode);
}
template <class Op>
__attribute__((target(SIMD_TARGET_AVX512))) uint32_t block_monadic_avx512(const void* b, void* z, size_t n) {
  return block_monadic_body<Op>(b, z, n);
}
template <class Op>
__attribute__((target(SIMD_TARGET_AVX2))) uint32_t block_monadic_avx2(const void* b, void* z, size_t n) {
  return block_monadic_body<Op>(b, z, n);
}
#endif

template <class Op> uint32_t block_dyadic(const void* a, const void* b, void* z, size_t n, uint32_t mode) {
#if defined(__x86_64__)
  if constexpr (op_is_vector<Op>()) {
    if (simd_level >= SIMD_AVX512) return block_dyadic_avx512<Op>(a, b, z, n, mode);
    if (simd_level >= SIMD_AVX2) return block_dyadic_avx2<Op>(a, b, z, n, mode);
  }
#endif
  return block_dyadic_body<Op>(a, b, z, n, mode);
}

template <class Op> uint32_t block_monadic(const void*, const void* b, void* z, size_t n, uint32_t) {
#if defined(__x86_64__)
  if constexpr (op_is_vector<Op>()) {
    if (simd_level >= SIMD_AVX512) return block_monadic_avx512<Op>(b, z, n);
    if (simd_level >= SIMD_AVX2) return block_monadic_avx2<Op>(b, z, n);
  }
#endif
  return block_monadic_body<Op>(b, z, n);
}

// ================================================================ bulk conversion
// Exact widenings between the plain numeric types, raw array to raw array;
// every other conversion goes through a cursor.

template <ElType S, ElType T> void widen_into(const void* src, void* dst, size_t n) {
  using TT = CType<T>;
  TT* out = static_cast<TT*>(dst);
  for (size_t i = 0; i < n; i++) {
    TT v;
    if constexpr (S == boolean) {
      int x = bit_get(src, static_cast<uint32_t>(i));
      if constexpr (T == cmpx) v = Cmpx(x, 0);
      else v = static_cast<TT>(x);
    } else {
      auto x = raw_get(static_cast<const CType<S>*>(src), i);
      if constexpr (T == cmpx) v = Cmpx(static_cast<double>(x), 0);
      else v = static_cast<TT>(x);
    }
    std::memcpy(out + i, &v, sizeof v);
  }
}

// Character code points into a wider character type.
template <ElType S, ElType T> void widen_chars_into(const void* src, void* dst, size_t n) {
  using TT = CType<T>;
  TT* out = static_cast<TT*>(dst);
  for (size_t i = 0; i < n; i++) {
    TT v = static_cast<TT>(raw_get(static_cast<const CType<S>*>(src), i));
    std::memcpy(out + i, &v, sizeof v);
  }
}
