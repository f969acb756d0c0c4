// simd: the processor's vector level, read once, and the kernels written
// for it by hand (those the compiler cannot vectorise by itself), each with
// a portable path.
//
// The build targets baseline x86-64. Loops that the compiler vectorises are
// compiled again for the wider units by SIMD_VERSIONS (template.h) and
// chosen per call by simd_level; the routines here are written with the
// intrinsics of each level.
#pragma once
#include <cstddef>
#include <cstdint>

enum SimdLevel : int {
  SIMD_BASE = 0,     // SSE2
  SIMD_AVX2 = 1,     // AVX2, BMI1, BMI2, POPCNT
  SIMD_AVX512 = 2,   // the above and AVX-512 F, BW, DQ, VL, VPOPCNTDQ
};

// Set before main runs; code that runs earlier sees SIMD_BASE. The unit tests
// lower it to run the narrower paths on this processor.
extern int simd_level;

// Target strings of the levels. Fused multiply-add is left out on purpose:
// a contracted a×b+c rounds once where the portable path rounds twice, and
// results must not depend on the processor.
#define SIMD_TARGET_AVX2 "avx2,bmi,bmi2,popcnt"
#define SIMD_TARGET_AVX512 "avx512f,avx512bw,avx512dq,avx512vl,avx512vpopcntdq,avx2,bmi,bmi2,popcnt"

// Running sums: z[i] = acc + x[0] + … + x[i] for i < n, in int32; returns the
// last sum (acc when n is 0). The caller has made sure that no sum leaves
// int32 (the sums wrap otherwise).
int32_t simd_running_sum(const int8_t* x, size_t n, int32_t acc, int32_t* z);
int32_t simd_running_sum(const int16_t* x, size_t n, int32_t acc, int32_t* z);
int32_t simd_running_sum(const int32_t* x, size_t n, int32_t acc, int32_t* z);

// The sum of the magnitudes of n int32 items, in 64 bits.
uint64_t simd_magnitude_sum(const int32_t* x, size_t n);

// The sum of n items, exact in 64 bits (an array holds fewer than 2*31).
int64_t simd_sum(const int8_t* x, size_t n);
int64_t simd_sum(const int16_t* x, size_t n);
int64_t simd_sum(const int32_t* x, size_t n);
