/*
 * Picks the widest vector level the processor supports, once, and stores it in simd_level. Each
 * running-sum, sum and magnitude-sum call then goes through a dispatcher that reads simd_level on
 * every call and picks the AVX-512, AVX2 or portable body. The running sums are written with
 * intrinsics: each vector body takes whole blocks of 16 or 8 items, carries each block's total
 * into the next block, and hands the leftover tail and the accumulator to the plain loop. The sums
 * and magnitude sums share one always-inlined loop that is compiled again under each target
 * attribute, so the compiler does the vectorising. Because the level is read per call, lowering
 * simd_level moves later calls to a narrower path.
 */
#include "simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12's AVX-512 headers start some conversions from a deliberately
// undefined register and then warn about it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace {

// Returns SIMD_AVX512 only when AVX2, BMI, BMI2 and POPCNT are present as well, so the AVX-512
// level implies the AVX2 one; a missing AVX2 feature returns SIMD_BASE without testing AVX-512.
// Off x86-64 the result is always SIMD_BASE.
int detect_level() {
#if defined(__x86_64__)
  // __builtin_cpu_supports reads CPU data that must be set up first; calling init here lets the
  // check run during static initialisation, before other constructors.
  __builtin_cpu_init();
  bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
              __builtin_cpu_supports("popcnt");
  if (!avx2) return SIMD_BASE;
  bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
                __builtin_cpu_supports("avx512vpopcntdq");
  return avx512 ? SIMD_AVX512 : SIMD_AVX2;
#else
  return SIMD_BASE;
#endif
}

}  // namespace

// Every dispatcher compares against this value from the widest level down, so a level only ever
// selects paths at or below it.
int simd_level = detect_level();

// ================================================================ running sums

namespace {

// Portable scan, and the tail handler of the vector bodies: z[i] takes the updated accumulator. n
// of 0 writes nothing and returns acc. Example: x = {1,2,3}, acc = 10 gives z = {11,13,16} and
// returns 16.
template <class T> int32_t running_plain(const T* x, size_t n, int32_t acc, int32_t* z) {
  for (size_t i = 0; i < n; i++) z[i] = acc += x[i];
  return acc;
}

#if defined(__x86_64__)
// Sixteen lanes: the sums within the register by four shifted additions,
// then the carry from the register before, broadcast from its last lane.
template <class T>
__attribute__((target(SIMD_TARGET_AVX512))) int32_t running_avx512(const T* x, size_t n, int32_t acc, int32_t* z) {
  // Supplies the zero lanes shifted in at the bottom by the alignr steps.
  const __m512i zero = _mm512_setzero_si512();
  // Index 15 in every lane, so the permute copies the block's last, complete sum into all sixteen
  // lanes.
  const __m512i last = _mm512_set1_epi32(15);
  // Every lane starts as acc, so the first block's sums begin from acc.
  __m512i carry = _mm512_set1_epi32(acc);
  size_t i = 0;
  // Only whole blocks of 16 run here; with n below 16 the plain loop does everything.
  for (; i + 16 <= n; i += 16) {
    __m512i v;
    // Narrow types are sign-extended to int32: 16 int8 items fill 128 bits and 16 int16 items fill
    // 256 bits.
    if constexpr (sizeof(T) == 1) v = _mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    else if constexpr (sizeof(T) == 2)
      v = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i)));
    else v = _mm512_loadu_si512(x + i);
    // alignr of v over zero by 15 lanes moves each lane up one, and lane 0 gets 0. Shifts of 1, 2,
    // 4 and 8 leave each lane with the sum of itself and all lanes below. Example: all ones become
    // 1,2,2,…, then 1,2,3,4,4,…, then 1…8,8,…, then 1…16.
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 15));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 14));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 12));
    v = _mm512_add_epi32(v, _mm512_alignr_epi32(v, zero, 8));
    // Adds the total of all earlier blocks (or acc) to every lane.
    v = _mm512_add_epi32(v, carry);
    _mm512_storeu_si512(z + i, v);
    // Broadcasts lane 15, the running total so far, as the next block's carry.
    carry = _mm512_permutexvar_epi32(last, v);
  }
  // All carry lanes are equal, so lane 0 is the accumulator the plain loop continues from at item
  // i.
  acc = _mm_cvtsi128_si32(_mm512_castsi512_si128(carry));
  return running_plain(x + i, n - i, acc, z + i);
}

// Eight lanes: the sums within each half, then the low half's total added
// to the high half.
template <class T>
__attribute__((target(SIMD_TARGET_AVX2))) int32_t running_avx2(const T* x, size_t n, int32_t acc, int32_t* z) {
  const __m256i last = _mm256_set1_epi32(7);
  __m256i carry = _mm256_set1_epi32(acc);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i v;
    // Eight items per block: 8 int8 bytes through a 64-bit load and 8 int16 through 128 bits, each
    // sign-extended to int32.
    if constexpr (sizeof(T) == 1) v = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + i)));
    else if constexpr (sizeof(T) == 2) v = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    else v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    // slli_si256 shifts bytes within each 128-bit half separately, so shifts of 4 and 8 bytes (one
    // and two lanes) leave each half with its own four prefix sums.
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 4));
    v = _mm256_add_epi32(v, _mm256_slli_si256(v, 8));
    // Shuffle 0xFF copies lane 3 of each half, which is that half's total, across the half.
    __m256i low_total = _mm256_shuffle_epi32(v, 0xFF);
    // Control 0x08 zeroes the low half and moves the low half's total into the high half, so only
    // lanes 4 to 7 gain it. Example: all ones give halves 1,2,3,4 and 1,2,3,4, then 1…8.
    v = _mm256_add_epi32(v, _mm256_permute2x128_si256(low_total, low_total, 0x08));
    v = _mm256_add_epi32(v, carry);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), v);
    // Lane 7 holds the block total plus carry; it is broadcast for the next block.
    carry = _mm256_permutevar8x32_epi32(v, last);
  }
  acc = _mm_cvtsi128_si32(_mm256_castsi256_si128(carry));
  return running_plain(x + i, n - i, acc, z + i);
}
#endif

// Tries the widest level first; each vector body finishes its own tail through running_plain.
template <class T> int32_t running(const T* x, size_t n, int32_t acc, int32_t* z) {
#if defined(__x86_64__)
  if (simd_level >= SIMD_AVX512) return running_avx512(x, n, acc, z);
  if (simd_level >= SIMD_AVX2) return running_avx2(x, n, acc, z);
#endif
  return running_plain(x, n, acc, z);
}

}  // namespace

int32_t simd_running_sum(const int8_t* x, size_t n, int32_t acc, int32_t* z) { return running(x, n, acc, z); }
int32_t simd_running_sum(const int16_t* x, size_t n, int32_t acc, int32_t* z) { return running(x, n, acc, z); }
int32_t simd_running_sum(const int32_t* x, size_t n, int32_t acc, int32_t* z) { return running(x, n, acc, z); }

// ================================================================ magnitudes

namespace {

// Widens to int64 before negating, so INT32_MIN gives 2147483648 instead of overflowing.
// always_inline compiles the loop inside each target-attributed caller with that caller's
// instruction set.
[[gnu::always_inline]] inline uint64_t magnitudes(const int32_t* x, size_t n) {
  uint64_t s = 0;
  for (size_t i = 0; i < n; i++) s += uint64_t(x[i] < 0 ? -int64_t(x[i]) : int64_t(x[i]));
  return s;
}

#if defined(__x86_64__)
// The same loop, compiled with AVX-512 enabled so the compiler may vectorise it with those
// instructions.
__attribute__((target(SIMD_TARGET_AVX512))) uint64_t magnitudes_avx512(const int32_t* x, size_t n) {
  return magnitudes(x, n);
}
__attribute__((target(SIMD_TARGET_AVX2))) uint64_t magnitudes_avx2(const int32_t* x, size_t n) {
  return magnitudes(x, n);
}
#endif

}  // namespace

uint64_t simd_magnitude_sum(const int32_t* x, size_t n) {
#if defined(__x86_64__)
  if (simd_level >= SIMD_AVX512) return magnitudes_avx512(x, n);
  if (simd_level >= SIMD_AVX2) return magnitudes_avx2(x, n);
#endif
  return magnitudes(x, n);
}

// ================================================================ sums

namespace {

// Each item is widened to int64 as it is added; for example, 1000 items of INT32_MAX total
// 2147483647000 without wrapping.
template <class T> [[gnu::always_inline]] inline int64_t sum_body(const T* x, size_t n) {
  int64_t s = 0;
  for (size_t i = 0; i < n; i++) s += x[i];
  return s;
}

#if defined(__x86_64__)
template <class T> __attribute__((target(SIMD_TARGET_AVX512))) int64_t sum_avx512(const T* x, size_t n) {
  return sum_body(x, n);
}
template <class T> __attribute__((target(SIMD_TARGET_AVX2))) int64_t sum_avx2(const T* x, size_t n) {
  return sum_body(x, n);
}
#endif

template <class T> int64_t sum(const T* x, size_t n) {
#if defined(__x86_64__)
  if (simd_level >= SIMD_AVX512) return sum_avx512(x, n);
  if (simd_level >= SIMD_AVX2) return sum_avx2(x, n);
#endif
  return sum_body(x, n);
}

}  // namespace

int64_t simd_sum(const int8_t* x, size_t n) { return sum(x, n); }
int64_t simd_sum(const int16_t* x, size_t n) { return sum(x, n); }
int64_t simd_sum(const int32_t* x, size_t n) { return sum(x, n); }
