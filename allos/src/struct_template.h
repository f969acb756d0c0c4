// struct_template: the element-moving loops of the structural functions.
//
// Elements move in runs: whole runs of the element size (1, 2, 4, 8 or 16
// bytes) by memcpy, strided runs by loops stamped out once per element
// width, and booleans by bit runs. Boolean element i is bit 0x80 >> (i mod 8)
// of byte i div 8, so a big-endian 64-bit load sees 64 consecutive elements
// with the first in bit 63: every bit routine below works on such words.
//
// The bit routines touch only the bytes that hold the bits named, never a
// byte beyond: data areas end where their last element ends (the pocket's
// last word may be the last word of the heap).
#pragma once
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#endif

// A 16-byte element (cmpx, decf_dpd), moved as two words.
struct Elem16 {
  uint64_t lo, hi;
};

// ================================================================ bit runs

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

inline void store_be64(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// k bits (1..64) starting at bit `off`, the first in bit 63 of the result,
// the bits below the k-th zero.
inline uint64_t bits_read(const void* base, uint64_t off, unsigned k) {
  const uint8_t* p = static_cast<const uint8_t*>(base) + (off >> 3);
  unsigned sh = off & 7;
  unsigned nbytes = (sh + k + 7) >> 3;   // 1 .. 9
  uint64_t v;
  if (nbytes >= 8) {
    v = load_be64(p) << sh;
    if (nbytes == 9) v |= p[8] >> (8 - sh);
  } else {
    v = 0;
    for (unsigned i = 0; i < nbytes; i++) v |= uint64_t(p[i]) << (56 - 8 * i);
    v <<= sh;
  }
  return k == 64 ? v : v & ~(~0ull >> k);
}

// Writes the top k bits (1..64) of v at bit `off`, leaving the other bits of
// the bytes it touches as they were.
inline void bits_write(void* base, uint64_t off, uint64_t v, unsigned k) {
  uint8_t* p = static_cast<uint8_t*>(base) + (off >> 3);
  unsigned sh = off & 7;
  uint64_t mask = k == 64 ? ~0ull : ~(~0ull >> k);
  v &= mask;
  unsigned nbytes = (sh + k + 7) >> 3;
  if (nbytes <= 8) {
    uint64_t m = mask >> sh, x = v >> sh;
    for (unsigned i = 0; i < nbytes; i++) {
      uint8_t mb = static_cast<uint8_t>(m >> (56 - 8 * i));
      p[i] = static_cast<uint8_t>((p[i] & ~mb) | (x >> (56 - 8 * i)));
    }
    return;
  }
  // Nine bytes: sh > 0 and the run spills into the ninth.
  uint64_t m = mask >> sh;
  uint64_t w = load_be64(p);
  store_be64(p, (w & ~m) | (v >> sh));
  uint8_t m9 = static_cast<uint8_t>((mask << (64 - sh)) >> 56);
  p[8] = static_cast<uint8_t>((p[8] & ~m9) | ((v << (64 - sh)) >> 56));
}

// Whole bytes of a run that starts SH bits into its first source byte: each
// output byte joins two source bytes, the second of which still holds bits of
// the run for every whole output byte. The shift is a constant of each
// instance, so the compiler can use vector registers.
template <unsigned SH>
void bits_shift_run(uint8_t* dp, const uint8_t* sp, uint64_t full) {
  for (uint64_t i = 0; i < full; i++) dp[i] = static_cast<uint8_t>((sp[i] << SH) | (sp[i + 1] >> (8 - SH)));
}

inline constexpr void (*bits_shift_runs[8])(uint8_t*, const uint8_t*, uint64_t) = {
    nullptr, bits_shift_run<1>, bits_shift_run<2>, bits_shift_run<3>,
    bits_shift_run<4>, bits_shift_run<5>, bits_shift_run<6>, bits_shift_run<7>,
};

// Copies n bits from bit si of src to bit di of dst. The ranges may lie in
// the same data area when they do not overlap.
inline void bits_copy(void* dst, uint64_t di, const void* src, uint64_t si, uint64_t n) {
  if (n == 0) return;
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  if (di & 7) {   // bring the destination to a byte boundary
    unsigned k = 8 - (di & 7);
    if (k > n) k = static_cast<unsigned>(n);
    bits_write(d, di, bits_read(s, si, k), k);
    di += k, si += k, n -= k;
  }
  uint8_t* dp = d + (di >> 3);
  const uint8_t* sp = s + (si >> 3);
  unsigned sh = si & 7;
  if (sh == 0) {
    std::memmove(dp, sp, n >> 3);
    dp += n >> 3, sp += n >> 3;
    n &= 7;
    if (n) {
      uint8_t m = static_cast<uint8_t>(0xFF00 >> n);
      *dp = static_cast<uint8_t>((*dp & ~m) | (*sp & m));
    }
    return;
  }
  uint64_t full = n >> 3;
  bits_shift_runs[sh](dp, sp, full);
  if (n & 7) bits_write(dp + full, 0, bits_read(sp + full, sh, static_cast<unsigned>(n & 7)), static_cast<unsigned>(n & 7));
}

// Sets n bits from bit di to v.
inline void bits_fill(void* dst, uint64_t di, uint64_t n, bool v) {
  if (n == 0) return;
  auto* d = static_cast<uint8_t*>(dst);
  uint64_t word = v ? ~0ull : 0;
  if (di & 7) {
    unsigned k = 8 - (di & 7);
    if (k > n) k = static_cast<unsigned>(n);
    bits_write(d, di, word, k);
    di += k, n -= k;
  }
  std::memset(d + (di >> 3), v ? 0xFF : 0, n >> 3);
  if (n & 7) bits_write(d, di + (n & ~7ull), word, static_cast<unsigned>(n & 7));
}

inline uint64_t reverse64(uint64_t x) {
  x = __builtin_bswap64(x);
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
  return x;
}

// Writes the n bits from bit si of src, last first, from bit di of dst.
inline void bits_reverse_copy(void* dst, uint64_t di, const void* src, uint64_t si, uint64_t n) {
  for (uint64_t j = 0; j < n;) {
    unsigned k = n - j > 64 ? 64 : static_cast<unsigned>(n - j);
    uint64_t v = bits_read(src, si + n - j - k, k);
    bits_write(dst, di + j, reverse64(v) << (64 - k), k);
    j += k;
  }
}

// The first k bits (1..8) from bit `off`, the first in bit 7 of the result.
inline unsigned bits_get8(const uint8_t* s, uint64_t off, unsigned k) {
  const uint8_t* p = s + (off >> 3);
  unsigned sh = off & 7;
  unsigned w = unsigned(p[0]) << 8;
  if (sh + k > 8) w |= p[1];
  return ((w << sh) >> 8) & (0xFF00u >> k) & 0xFF;
}

// Writes the top k bits (1..8) of the byte v at bit `off`.
inline void bits_put8(uint8_t* d, uint64_t off, unsigned v, unsigned k) {
  uint8_t* p = d + (off >> 3);
  unsigned sh = off & 7;
  unsigned m = ((0xFF00u >> k) & 0xFF) << (8 - sh), x = (v << (8 - sh)) & m;
  p[0] = static_cast<uint8_t>((p[0] & ~(m >> 8)) | (x >> 8));
  if (sh + k > 8) p[1] = static_cast<uint8_t>((p[1] & ~m) | x);
}

// The 8 x 8 bit matrix whose row r is byte r of x (byte 0 the most
// significant), transposed.
inline uint64_t transpose8(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull, x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull, x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull, x = x ^ t ^ (t << 28);
  return x;
}

// The 64 x 64 bit matrix whose row r is a[r] (column 0 in bit 63),
// transposed in place: three swaps of halves, quarters ... down to single
// bits, each over all 64 words.
inline void transpose64(uint64_t a[64]) {
  uint64_t m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      uint64_t t = (a[k] ^ (a[k | j] >> j)) & m;   // the top right and bottom left blocks change places
      a[k] ^= t;
      a[k | j] ^= t << j;
    }
  }
}

// The rows x cols boolean matrix whose row r starts at bit yoff + r·ystride
// of y, written transposed: row c of the result starts at bit zoff +
// c·zstride of z and holds `rows` bits. When every row and column of 8 x 8
// blocks is a byte, block by block; otherwise in tiles of 64 x 64 bits: 64
// rows read as words at any bit, transposed, and written as 64 words.
inline void bits_transpose_strided(void* z, uint64_t zoff, uint64_t zstride, const void* y, uint64_t yoff,
                                   uint64_t ystride, uint64_t rows, uint64_t cols) {
  if (((zoff | yoff | zstride | ystride | rows | cols) & 7) == 0) {
    auto* zp = static_cast<uint8_t*>(z);
    auto* yp = static_cast<const uint8_t*>(y);
    uint64_t yrow = ystride >> 3, zrow = zstride >> 3;
    for (uint64_t i0 = 0; i0 < rows; i0 += 8) {
      const uint8_t* ys = yp + ((yoff + i0 * ystride) >> 3);
      uint8_t* zs = zp + ((zoff + i0) >> 3);
      for (uint64_t jb = 0; jb < cols >> 3; jb++) {
        uint64_t x = 0;
        for (unsigned r = 0; r < 8; r++) x |= uint64_t(ys[r * yrow + jb]) << (56 - 8 * r);
        x = transpose8(x);
        for (unsigned c = 0; c < 8; c++) zs[(8 * jb + c) * zrow] = static_cast<uint8_t>(x >> (56 - 8 * c));
      }
    }
    return;
  }
  uint64_t tile[64];
  for (uint64_t i0 = 0; i0 < rows; i0 += 64) {
    unsigned ri = rows - i0 < 64 ? unsigned(rows - i0) : 64;
    for (uint64_t j0 = 0; j0 < cols; j0 += 64) {
      unsigned cj = cols - j0 < 64 ? unsigned(cols - j0) : 64;
      for (unsigned r = 0; r < ri; r++) tile[r] = bits_read(y, yoff + (i0 + r) * ystride + j0, cj);
      for (unsigned r = ri; r < 64; r++) tile[r] = 0;
      transpose64(tile);
      for (unsigned c = 0; c < cj; c++) bits_write(z, zoff + (j0 + c) * zstride + i0, tile[c], ri);
    }
  }
}

// The rows x cols boolean matrix at bit yoff of y written as the cols x rows
// matrix at bit zoff of z.
inline void bits_transpose(void* z, uint64_t zoff, const void* y, uint64_t yoff, uint64_t rows, uint64_t cols) {
  bits_transpose_strided(z, zoff, rows, y, yoff, cols, rows, cols);
}

// n bits from bit `start` of y, `stride` bits apart, written as a run from bit
// zoff of z: 64 at a time.
inline void bits_gather(void* z, uint64_t zoff, const void* y, uint64_t start, uint64_t stride, uint64_t n) {
  const auto* yp = static_cast<const uint8_t*>(y);
  for (uint64_t j = 0; j < n;) {
    unsigned k = n - j > 64 ? 64 : static_cast<unsigned>(n - j);
    uint64_t w = 0;
    for (unsigned b = 0; b < k; b++) {
      uint64_t at = start + (j + b) * stride;
      w |= uint64_t((yp[at >> 3] >> (7 - (at & 7))) & 1) << (63 - b);
    }
    bits_write(z, zoff + j, w, k);
    j += k;
  }
}

// ================================================================ typed loops
// One instance per element width: T is uint8_t, uint16_t, uint32_t,
// uint64_t or Elem16. Pointers are to the first element of the data areas.

// z[j] = y[start + j*stride], j < n.
template <class T>
void gather_run(void* z, const void* y, uint64_t start, uint64_t stride, uint64_t n) {
  T* zp = static_cast<T*>(z);
  const T* yp = static_cast<const T*>(y) + start;
  for (uint64_t j = 0; j < n; j++) zp[j] = yp[j * stride];
}

// z[j] = y[n-1-j].
template <class T>
void reverse_run(void* z, const void* y, uint64_t n) {
  T* zp = static_cast<T*>(z);
  const T* yp = static_cast<const T*>(y) + n;
  for (uint64_t j = 0; j < n; j++) zp[j] = *--yp;
}

// z[j*stride] = y[((j + r) mod n) * stride], j < n, with 0 <= r < n: one
// column of a rotate whose amounts differ along the other axes.
template <class T>
void rotate_column(void* z, const void* y, uint64_t n, uint64_t stride, uint64_t r) {
  T* zp = static_cast<T*>(z);
  const T* yp = static_cast<const T*>(y);
  uint64_t j = 0;
  for (uint64_t i = r; i < n; i++, j++) zp[j * stride] = yp[i * stride];
  for (uint64_t i = 0; i < r; i++, j++) zp[j * stride] = yp[i * stride];
}

// Rows [i0, i1) and columns [j0, j1) of the rows x cols matrix y written
// into the cols x rows matrix z, in square tiles so that both sides stay in
// the cache.
template <class T>
void transpose_part(T* zp, const T* yp, uint64_t rows, uint64_t cols, uint64_t i0, uint64_t i1, uint64_t j0,
                    uint64_t j1) {
  constexpr uint64_t B = sizeof(T) >= 8 ? 16 : 32;
  for (uint64_t ib = i0; ib < i1; ib += B) {
    uint64_t ie = ib + B < i1 ? ib + B : i1;
    for (uint64_t jb = j0; jb < j1; jb += B) {
      uint64_t je = jb + B < j1 ? jb + B : j1;
      for (uint64_t i = ib; i < ie; i++)
        for (uint64_t j = jb; j < je; j++) zp[j * rows + i] = yp[i * cols + j];
    }
  }
}

#if defined(__SSE2__)
// 4 x 4 blocks of 32-bit elements by register shuffles, in 16 x 16 tiles;
// 2 x 2 blocks of 64-bit elements in 32 x 32 tiles. Each covers the rows and
// columns it is given (multiples of the block), leaving the edges.
inline void transpose_blocks32(uint32_t* zp, const uint32_t* yp, uint64_t rows, uint64_t cols, uint64_t r4,
                               uint64_t c4) {
  constexpr uint64_t B = 16;
  for (uint64_t ib = 0; ib < r4; ib += B) {
    uint64_t ie = ib + B < r4 ? ib + B : r4;
    for (uint64_t jb = 0; jb < c4; jb += B) {
      uint64_t je = jb + B < c4 ? jb + B : c4;
      for (uint64_t i = ib; i < ie; i += 4)
        for (uint64_t j = jb; j < je; j += 4) {
          const uint32_t* y0 = yp + i * cols + j;
          __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0));
          __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + cols));
          __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + 2 * cols));
          __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + 3 * cols));
          __m128i t0 = _mm_unpacklo_epi32(a0, a1), t1 = _mm_unpacklo_epi32(a2, a3);
          __m128i t2 = _mm_unpackhi_epi32(a0, a1), t3 = _mm_unpackhi_epi32(a2, a3);
          uint32_t* z0 = zp + j * rows + i;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(z0), _mm_unpacklo_epi64(t0, t1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(z0 + rows), _mm_unpackhi_epi64(t0, t1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(z0 + 2 * rows), _mm_unpacklo_epi64(t2, t3));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(z0 + 3 * rows), _mm_unpackhi_epi64(t2, t3));
        }
    }
  }
}

// 8 x 8 blocks of 16-bit elements by three rounds of unpacking, in 64 x 64 tiles.
inline void transpose_blocks16(uint16_t* zp, const uint16_t* yp, uint64_t rows, uint64_t cols, uint64_t r8,
                               uint64_t c8) {
  constexpr uint64_t B = 64;
  for (uint64_t ib = 0; ib < r8; ib += B) {
    uint64_t ie = ib + B < r8 ? ib + B : r8;
    for (uint64_t jb = 0; jb < c8; jb += B) {
      uint64_t je = jb + B < c8 ? jb + B : c8;
      for (uint64_t i = ib; i < ie; i += 8)
        for (uint64_t j = jb; j < je; j += 8) {
          const uint16_t* y0 = yp + i * cols + j;
          __m128i a[8];
          for (int k = 0; k < 8; k++) a[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + k * cols));
          __m128i t[8], u[8];
          for (int k = 0; k < 4; k++) {
            t[2 * k] = _mm_unpacklo_epi16(a[2 * k], a[2 * k + 1]);
            t[2 * k + 1] = _mm_unpackhi_epi16(a[2 * k], a[2 * k + 1]);
          }
          // u[0..3]: rows 0-3 of columns 0-1, 2-3, 4-5, 6-7; u[4..7] the same of rows 4-7.
          for (int h = 0; h < 2; h++) {
            u[4 * h] = _mm_unpacklo_epi32(t[4 * h], t[4 * h + 2]);
            u[4 * h + 1] = _mm_unpackhi_epi32(t[4 * h], t[4 * h + 2]);
            u[4 * h + 2] = _mm_unpacklo_epi32(t[4 * h + 1], t[4 * h + 3]);
            u[4 * h + 3] = _mm_unpackhi_epi32(t[4 * h + 1], t[4 * h + 3]);
          }
          uint16_t* z0 = zp + j * rows + i;
          for (int k = 0; k < 4; k++) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(z0 + 2 * k * rows), _mm_unpacklo_epi64(u[k], u[k + 4]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(z0 + (2 * k + 1) * rows), _mm_unpackhi_epi64(u[k], u[k + 4]));
          }
        }
    }
  }
}

// 16 x 16 blocks of 16-bit elements in AVX2 registers: three rounds of
// unpacking within the 128-bit halves, then the halves exchanged; each
// result row is written 32 bytes at once. Bands of 64 columns of y, every
// row of y passing through each band.
__attribute__((target("avx2"))) inline void transpose_blocks16_avx2(uint16_t* zp, const uint16_t* yp, uint64_t rows,
                                                                   uint64_t cols, uint64_t r16, uint64_t c16) {
  constexpr uint64_t B = 64;
  for (uint64_t jb = 0; jb < c16; jb += B) {
    uint64_t je = jb + B < c16 ? jb + B : c16;
    for (uint64_t i = 0; i < r16; i += 16)
      for (uint64_t j = jb; j < je; j += 16) {
        const uint16_t* y0 = yp + i * cols + j;
        __m256i a[16], b[16];
        for (int k = 0; k < 16; k++) a[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y0 + k * cols));
        // b[2k], b[2k+1]: rows 2k and 2k+1 interleaved, columns 0-3 | 8-11 and 4-7 | 12-15.
        for (int k = 0; k < 8; k++) {
          b[2 * k] = _mm256_unpacklo_epi16(a[2 * k], a[2 * k + 1]);
          b[2 * k + 1] = _mm256_unpackhi_epi16(a[2 * k], a[2 * k + 1]);
        }
        // a[4q+c]: rows 4q .. 4q+3 of columns 2c, 2c+1 | 2c+8, 2c+9.
        for (int q = 0; q < 4; q++)
          for (int h = 0; h < 2; h++) {
            a[4 * q + 2 * h] = _mm256_unpacklo_epi32(b[4 * q + h], b[4 * q + 2 + h]);
            a[4 * q + 2 * h + 1] = _mm256_unpackhi_epi32(b[4 * q + h], b[4 * q + 2 + h]);
          }
        // b[8o+m]: rows 8o .. 8o+7 of column m | column m+8.
        for (int o = 0; o < 2; o++)
          for (int c = 0; c < 4; c++) {
            b[8 * o + 2 * c] = _mm256_unpacklo_epi64(a[8 * o + c], a[8 * o + 4 + c]);
            b[8 * o + 2 * c + 1] = _mm256_unpackhi_epi64(a[8 * o + c], a[8 * o + 4 + c]);
          }
        uint16_t* z0 = zp + j * rows + i;
        for (int m = 0; m < 8; m++) {
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(z0 + m * rows), _mm256_permute2x128_si256(b[m], b[8 + m], 0x20));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(z0 + (m + 8) * rows),
                              _mm256_permute2x128_si256(b[m], b[8 + m], 0x31));
        }
      }
  }
}

inline const bool transpose_avx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

inline void transpose_blocks64(uint64_t* zp, const uint64_t* yp, uint64_t rows, uint64_t cols, uint64_t r2,
                               uint64_t c2) {
  constexpr uint64_t B = 32;
  for (uint64_t ib = 0; ib < r2; ib += B) {
    uint64_t ie = ib + B < r2 ? ib + B : r2;
    for (uint64_t jb = 0; jb < c2; jb += B) {
      uint64_t je = jb + B < c2 ? jb + B : c2;
      for (uint64_t i = ib; i < ie; i += 2)
        for (uint64_t j = jb; j < je; j += 2) {
          const uint64_t* y0 = yp + i * cols + j;
          __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0));
          __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 + cols));
          uint64_t* z0 = zp + j * rows + i;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(z0), _mm_unpacklo_epi64(a0, a1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(z0 + rows), _mm_unpackhi_epi64(a0, a1));
        }
    }
  }
}
#endif

// Columns c0 .. c1-1 of the rows x cols matrix y written as rows c0 .. c1-1
// of the cols x rows matrix z (all of it for 0 .. cols).
template <class T>
void transpose_tiled(void* z, const void* y, uint64_t rows, uint64_t cols, uint64_t c0, uint64_t c1) {
  T* zp = static_cast<T*>(z) + c0 * rows;
  const T* yp = static_cast<const T*>(y) + c0;
  uint64_t w = c1 - c0, rb = 0, cb = 0;   // the part the block routines covered
#if defined(__SSE2__)
  if constexpr (sizeof(T) == 2) {
    if (transpose_avx2) {
      rb = rows & ~15ull, cb = w & ~15ull;
      transpose_blocks16_avx2(reinterpret_cast<uint16_t*>(zp), reinterpret_cast<const uint16_t*>(yp), rows, cols, rb,
                              cb);
      transpose_part(zp, yp, rows, cols, 0, rb, cb, w);
      transpose_part(zp, yp, rows, cols, rb, rows, 0, w);
      return;
    }
    rb = rows & ~7ull, cb = w & ~7ull;
    transpose_blocks16(reinterpret_cast<uint16_t*>(zp), reinterpret_cast<const uint16_t*>(yp), rows, cols, rb, cb);
  } else if constexpr (sizeof(T) == 4) {
    rb = rows & ~3ull, cb = w & ~3ull;
    transpose_blocks32(reinterpret_cast<uint32_t*>(zp), reinterpret_cast<const uint32_t*>(yp), rows, cols, rb, cb);
  } else if constexpr (sizeof(T) == 8) {
    rb = rows & ~1ull, cb = w & ~1ull;
    transpose_blocks64(reinterpret_cast<uint64_t*>(zp), reinterpret_cast<const uint64_t*>(yp), rows, cols, rb, cb);
  }
#endif
  transpose_part(zp, yp, rows, cols, 0, rb, cb, w);
  transpose_part(zp, yp, rows, cols, rb, rows, 0, w);
}

// n copies of the element at v from z[di].
template <class T>
void fill_run(void* z, uint64_t di, const void* v, uint64_t n) {
  T x;
  std::memcpy(&x, v, sizeof(T));
  T* zp = static_cast<T*>(z) + di;
  for (uint64_t j = 0; j < n; j++) zp[j] = x;
}

// The loops of one element width, in a row of the table indexed by the
// log2 of bits per element (3 to 7).
struct WidthLoops {
  void (*gather)(void*, const void*, uint64_t, uint64_t, uint64_t);
  void (*reverse)(void*, const void*, uint64_t);
  void (*rotate_column)(void*, const void*, uint64_t, uint64_t, uint64_t);
  void (*transpose)(void*, const void*, uint64_t, uint64_t, uint64_t, uint64_t);
  void (*fill)(void*, uint64_t, const void*, uint64_t);
};

template <class T>
constexpr WidthLoops width_loops_of() {
  return {gather_run<T>, reverse_run<T>, rotate_column<T>, transpose_tiled<T>, fill_run<T>};
}

// Indexed by log2 bits per element; rows 0-2 (booleans) are empty: bits
// have routines of their own.
inline constexpr WidthLoops width_loops[8] = {
    {}, {}, {},
    width_loops_of<uint8_t>(), width_loops_of<uint16_t>(), width_loops_of<uint32_t>(),
    width_loops_of<uint64_t>(), width_loops_of<Elem16>(),
};
