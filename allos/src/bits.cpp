/*
 * Counts bits, takes bit parity, finds byte patterns and compresses masked elements over packed
 * bit vectors whose first bit is the high bit of the first byte. Each operation calls a kernel
 * through a const function pointer (or, for compression, a flag) set during static initialization
 * from __builtin_cpu_supports. Count, parity and find always have a portable kernel to fall back
 * on. The bit-range entry points split a range into partial edge bytes, handled by edge_count, and
 * whole bytes, handed to the chosen kernel. bits_lsb_first converts between the packed
 * high-bit-first order and the bit-k-is-position-k masks that the AVX-512 kernels produce or read.
 */
#include "bits.h"

#include <bit>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Reads eight bytes from any alignment; memcpy avoids the undefined behaviour of casting p to a
// uint64_t pointer.
uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The head and tail bits of a range that starts or ends inside a byte, as a
// count (or parity) of the partial bytes; the whole bytes between are [*b0, *b1).
uint64_t edge_count(const uint8_t* d, uint64_t start, uint64_t n, uint64_t* b0, uint64_t* b1) {
  uint64_t end = start + n, c = 0;
  // first rounds start up to a byte boundary and last rounds end down, so the bytes first ..
  // last-1 lie wholly inside the range. Example: start 3, n 10 gives end 13, first 1 and last 1:
  // no whole bytes, a head of bits 3..7 in byte 0 and a tail of bits 8..12 in byte 1.
  uint64_t first = (start + 7) >> 3, last = end >> 3;   // whole bytes
  // first exceeds last only when both ends fall strictly inside the same byte, and then one mask
  // covers both. Example: start 3 and end 5 give 0x1F & 0x7F8 = 0x18, the bits for positions 3 and
  // 4.
  if (first > last) {   // inside one byte
    unsigned m = (0xFFu >> (start & 7)) & (0xFF00u >> (end & 7));
    *b0 = *b1 = 0;
    return uint64_t(std::popcount(unsigned(d[start >> 3] & m)));
  }
  // Head: the low 8 - (start & 7) bits of the first partial byte, since position 0 of a byte is
  // its high bit.
  if (start & 7) c += uint64_t(std::popcount(unsigned(d[start >> 3] & (0xFFu >> (start & 7)))));
  // Tail: the high end & 7 bits of byte last; the & 0xFF drops what the shifted 0xFF00 leaves
  // above the byte.
  if (end & 7) c += uint64_t(std::popcount(unsigned(d[last] & (0xFF00u >> (end & 7)) & 0xFF)));
  *b0 = first;
  *b1 = last;
  return c;
}

uint64_t count_plain(const uint8_t* p, uint64_t bytes) {
  uint64_t c = 0, i = 0;
  // Whole words first, then the 0 to 7 leftover bytes one at a time.
  for (; i + 8 <= bytes; i += 8) c += uint64_t(std::popcount(load_word(p + i)));
  for (; i < bytes; i++) c += uint64_t(std::popcount(unsigned(p[i])));
  return c;
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) uint64_t count_popcnt(const uint8_t* p, uint64_t bytes) {
  // Four independent sums, so consecutive popcounts do not wait on one chain of additions; they
  // are added together only at the end.
  uint64_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, i = 0;
  for (; i + 32 <= bytes; i += 32) {
    c0 += uint64_t(__builtin_popcountll(load_word(p + i)));
    c1 += uint64_t(__builtin_popcountll(load_word(p + i + 8)));
    c2 += uint64_t(__builtin_popcountll(load_word(p + i + 16)));
    c3 += uint64_t(__builtin_popcountll(load_word(p + i + 24)));
  }
  for (; i + 8 <= bytes; i += 8) c0 += uint64_t(__builtin_popcountll(load_word(p + i)));
  for (; i < bytes; i++) c0 += uint64_t(__builtin_popcount(p[i]));
  return c0 + c1 + c2 + c3;
}

__attribute__((target("avx512f,avx512vpopcntdq"))) uint64_t count_avx512(const uint8_t* p, uint64_t bytes) {
  // Per-lane 64-bit counts go into two accumulators, 128 bytes a step, then into one accumulator
  // for a last 64-byte block. The eight lanes are then summed, and the under-64 leftover bytes go
  // by words and bytes.
  __m512i acc = _mm512_setzero_si512();
  uint64_t i = 0;
  __m512i acc1 = acc;
  for (; i + 128 <= bytes; i += 128) {
    acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_loadu_si512(p + i)));
    acc1 = _mm512_add_epi64(acc1, _mm512_popcnt_epi64(_mm512_loadu_si512(p + i + 64)));
  }
  acc = _mm512_add_epi64(acc, acc1);
  for (; i + 64 <= bytes; i += 64) acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(_mm512_loadu_si512(p + i)));
  uint64_t lanes[8], c = 0;
  _mm512_storeu_si512(lanes, acc);
  for (uint64_t v : lanes) c += v;
  for (; i + 8 <= bytes; i += 8) c += uint64_t(_mm_popcnt_u64(load_word(p + i)));
  for (; i < bytes; i++) c += uint64_t(_mm_popcnt_u32(p[i]));
  return c;
}
#endif

using CountFn = uint64_t (*)(const uint8_t*, uint64_t);
// Runs once, from count_bytes's initializer. The widest supported kernel wins, and builds for
// other processors always get count_plain.
CountFn choose_count() {
#if defined(__x86_64__)
  // __builtin_cpu_init must come before __builtin_cpu_supports in code that runs during static
  // initialization, as this does.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512vpopcntdq")) return count_avx512;
  if (__builtin_cpu_supports("popcnt")) return count_popcnt;
#endif
  return count_plain;
}
const CountFn count_bytes = choose_count();

// The xor of the bytes, folded to one byte: its parity is theirs.
uint8_t xor_fold(uint64_t w) {
  // Three halvings, from 64 to 32, 16 and 8 bits; the cast then discards the bits left above the
  // low byte.
  w ^= w >> 32;
  w ^= w >> 16;
  w ^= w >> 8;
  return uint8_t(w);
}

uint8_t xor_plain(const uint8_t* p, uint64_t bytes) {
  // Four word accumulators over 32-byte steps are combined into one word. Leftover bytes are xored
  // into its low byte; any byte position would do, since xor_fold combines all eight.
  uint64_t a[4] = {}, i = 0;
  for (; i + 32 <= bytes; i += 32)
    for (int k = 0; k < 4; k++) a[k] ^= load_word(p + i + 8 * k);
  uint64_t w = a[0] ^ a[1] ^ a[2] ^ a[3];
  for (; i < bytes; i++) w ^= p[i];
  return xor_fold(w);
}

#if defined(__x86_64__)
// Four registers of 64 bytes a step, so that the loads are never waiting on
// one chain of xors.
__attribute__((target("avx512f"))) uint8_t xor_avx512(const uint8_t* p, uint64_t bytes) {
  __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
  uint64_t i = 0;
  for (; i + 256 <= bytes; i += 256) {
    a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(p + i));
    a1 = _mm512_xor_si512(a1, _mm512_loadu_si512(p + i + 64));
    a2 = _mm512_xor_si512(a2, _mm512_loadu_si512(p + i + 128));
    a3 = _mm512_xor_si512(a3, _mm512_loadu_si512(p + i + 192));
  }
  for (; i + 64 <= bytes; i += 64) a0 = _mm512_xor_si512(a0, _mm512_loadu_si512(p + i));
  a0 = _mm512_xor_si512(_mm512_xor_si512(a0, a1), _mm512_xor_si512(a2, a3));
  uint64_t lanes[8], w = 0;
  _mm512_storeu_si512(lanes, a0);
  for (uint64_t v : lanes) w ^= v;
  // Fewer than 64 bytes remain at i; xor_plain folds them, and xoring the two folded bytes keeps
  // the combined parity.
  return uint8_t(xor_fold(w) ^ xor_plain(p + i, bytes - i));
}
#endif

using XorFn = uint8_t (*)(const uint8_t*, uint64_t);
// The plain loop also serves x86 processors without avx512f; no popcnt-only variant exists for
// xor.
XorFn choose_xor() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return xor_avx512;
#endif
  return xor_plain;
}
const XorFn xor_bytes = choose_xor();

}  // namespace

// The result is the edge bits plus the whole bytes; the byte kernel is skipped when the whole-byte
// range is empty, as in the single-byte case where edge_count sets both bounds to 0.
uint64_t bits_count(const uint8_t* d, uint64_t start, uint64_t n) {
  // An empty range gives 0 (and even parity below) without touching d.
  if (n == 0) return 0;
  uint64_t b0, b1;
  uint64_t c = edge_count(d, start, n, &b0, &b1);
  return b1 > b0 ? c + count_bytes(d + b0, b1 - b0) : c;
}

bool bits_parity(const uint8_t* d, uint64_t start, uint64_t n) {
  if (n == 0) return false;
  uint64_t b0, b1;
  uint64_t c = edge_count(d, start, n, &b0, &b1);
  // The parity of the whole bytes equals the parity of the popcount of their xor, so this path
  // needs only an xor kernel, not a count.
  if (b1 > b0) c += uint64_t(std::popcount(unsigned(xor_bytes(d + b0, b1 - b0))));
  return c & 1;
}

// ---------------------------------------------------------------- find in bytes

namespace {

// Candidates where the first and last bytes agree, 16 (or 32) positions at a
// time, each confirmed by comparing the whole pattern.
void find_plain(const uint8_t* x, uint32_t len, const uint8_t* s, uint64_t n, uint8_t* z, uint64_t from) {
  // Tests each position from `from` onward, one at a time: first byte, last byte, then memcmp of
  // the whole pattern. A hit sets bit p of z, high bit first within each byte. It finishes the
  // tail of each vector kernel, starting where that kernel stopped.
  uint8_t f = x[0], l = x[len - 1];
  for (uint64_t p = from; p < n; p++)
    if (s[p] == f && s[p + len - 1] == l && !std::memcmp(s + p, x, len)) z[p >> 3] |= uint8_t(0x80u >> (p & 7));
}

#if defined(__x86_64__)
// Sixteen positions a step: a mask bit is set where s[q] equals x[0] and s[q + len - 1] equals
// x[len - 1], and each set bit is confirmed with memcmp. The second load reads up to s[p + len +
// 14], which lies within the n + len - 1 bytes of s because p + 16 <= n.
void find_sse2(const uint8_t* x, uint32_t len, const uint8_t* s, uint64_t n, uint8_t* z) {
  const __m128i f = _mm_set1_epi8(char(x[0])), l = _mm_set1_epi8(char(x[len - 1]));
  uint64_t p = 0;
  for (; p + 16 <= n; p += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p + len - 1));
    unsigned m = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, f), _mm_cmpeq_epi8(b, l))));
    // m &= m - 1 clears the lowest set bit, so candidates are visited once each, in position
    // order.
    for (; m; m &= m - 1) {
      uint64_t q = p + uint64_t(__builtin_ctz(m));
      if (!std::memcmp(s + q, x, len)) z[q >> 3] |= uint8_t(0x80u >> (q & 7));
    }
  }
  find_plain(x, len, s, n, z, p);
}

__attribute__((target("avx2"))) void find_avx2(const uint8_t* x, uint32_t len, const uint8_t* s, uint64_t n,
                                               uint8_t* z) {
  const __m256i f = _mm256_set1_epi8(char(x[0])), l = _mm256_set1_epi8(char(x[len - 1]));
  // A third filter on x[1] when the pattern is longer than 2; for shorter patterns it compares
  // x[0] at offset 0 again, which filters nothing more.
  const __m256i g = _mm256_set1_epi8(char(x[len > 2 ? 1 : 0]));
  uint64_t p = 0;
  for (; p + 32 <= n; p += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + len - 1));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p + (len > 2 ? 1 : 0)));
    __m256i e = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, f), _mm256_cmpeq_epi8(b, l)),
                                 _mm256_cmpeq_epi8(c, g));
    uint32_t m = uint32_t(_mm256_movemask_epi8(e));
    for (; m; m &= m - 1) {
      uint64_t q = p + uint64_t(__builtin_ctz(m));
      if (!std::memcmp(s + q, x, len)) z[q >> 3] |= uint8_t(0x80u >> (q & 7));
    }
  }
  // Positions past the last full 32-byte step go to the scalar loop.
  find_plain(x, len, s, n, z, p);
}
#endif

#if defined(__x86_64__)

// 64 positions a step: the first (up to) 16 bytes of the pattern compared in
// registers, each a mask of the positions where it agrees, ANDed; the rest
// of a longer pattern confirmed position by position. The step's 64 bits
// are stored as they are (z is all 0s, and the step starts on a byte).
__attribute__((target("avx512f,avx512bw"))) void find_avx512(const uint8_t* x, uint32_t len, const uint8_t* s,
                                                             uint64_t n, uint8_t* z) {
  // At most 16 broadcast registers, so patterns up to 16 bytes are matched wholly by masks.
  constexpr uint32_t HELD = 16;
  uint32_t held = len < HELD ? len : HELD;
  __m512i c[HELD];
  for (uint32_t k = 0; k < held; k++) c[k] = _mm512_set1_epi8(char(x[k]));
  uint64_t p = 0;
  for (; p + 64 <= n; p += 64) {
    const uint8_t* sp = s + p;
    uint64_t m = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(sp), c[0]);
    // Each further pattern byte k is compared at offset k and ANDed in; the loop stops as soon as
    // no candidate is left.
    for (uint32_t k = 1; k < held && m; k++) m &= _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(sp + k), c[k]);
    // A step with no candidate writes nothing, which leaves z's eight bytes at 0.
    if (!m) continue;
    // Pattern bytes past the first 16 are confirmed per candidate, and failures are cleared from
    // m.
    if (len > held)
      for (uint64_t t = m; t; t &= t - 1) {
        unsigned q = unsigned(__builtin_ctzll(t));
        if (std::memcmp(sp + q + held, x + held, len - held)) m &= ~(uint64_t(1) << q);
      }
    // m has position p+q at bit q; reversing each byte makes the little-endian store put position
    // p at the high bit of z[p >> 3]. Example: a hit at q 0 alone is m 1, which becomes 0x80 and
    // is stored as z[p >> 3] = 0x80.
    m = bits_lsb_first(m);
    std::memcpy(z + (p >> 3), &m, 8);
  }
  find_plain(x, len, s, n, z, p);
}
#endif

using FindFn = void (*)(const uint8_t*, uint32_t, const uint8_t*, uint64_t, uint8_t*);
// On x86 the AVX-512 kernel needs both avx512f and avx512bw, for byte compares into masks, and
// SSE2 is the floor because every x86-64 processor has it. Elsewhere a lambda adapts find_plain to
// FindFn by starting it at 0.
FindFn choose_find() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return find_avx512;
  if (__builtin_cpu_supports("avx2")) return find_avx2;
  return find_sse2;
#else
  return [](const uint8_t* x, uint32_t len, const uint8_t* s, uint64_t n, uint8_t* z) {
    find_plain(x, len, s, n, z, 0);
  };
#endif
}
const FindFn find_bytes = choose_find();

}  // namespace

void bytes_find(const uint8_t* x, uint32_t len, const uint8_t* s, uint64_t n, uint8_t* z) {
  // The kernels read x[0] and x[len - 1], so an empty pattern returns here with z untouched, as
  // does an empty s.
  if (n == 0 || len == 0) return;
  find_bytes(x, len, s, n, z);
}

// ---------------------------------------------------------------- compress

namespace {

#if defined(__x86_64__)
// The 64 mask bits of elements i .. i+63 with element i+k at bit k (the
// packed form holds the first element in the high bit of each byte).
uint64_t lane_mask(const uint8_t* mask, uint64_t i) { return bits_lsb_first(load_word(mask + (i >> 3))); }

// 64 elements a step: a register's chosen lanes packed and stored whole
// while the result has room for the whole register, else only those lanes.
template <unsigned W>
__attribute__((target("avx512f,avx512bw,avx512vbmi2"))) uint64_t compress_avx512(const uint8_t* mask, const uint8_t* w,
                                                                                 uint8_t* z, uint64_t n, uint64_t ones) {
  // lanes is the number of elements per 64-byte register, so one 64-element step takes W
  // registers: W 4 gives 16 lanes and 4 registers.
  constexpr unsigned lanes = 64 / W;
  uint64_t j = 0, i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t m64 = lane_mask(mask, i);
    // A step with no chosen element writes nothing.
    if (m64 == 0) continue;
    for (unsigned q = 0; q < W; q++) {
      uint64_t m = m64;
      // Register q takes mask bits q*lanes .. q*lanes+lanes-1, so W 4 and q 2 take bits 32..47.
      // The W > 1 guard keeps W 1 from shifting by 64, which is undefined.
      if constexpr (W > 1) m = (m64 >> (q * lanes)) & ((uint64_t(1) << lanes) - 1);
      const uint8_t* src = w + (i + q * lanes) * W;
      __m512i v = _mm512_loadu_si512(src);
      uint8_t* dst = z + j * W;
      // A full 64-byte store writes lanes elements, zeros after the packed ones, so it is used
      // only while j + lanes stays within ones. When ones is the mask's count, later elements fill
      // those slots.
      bool room = j + lanes <= ones;
      if constexpr (W == 1) {
        if (room) _mm512_storeu_si512(dst, _mm512_maskz_compress_epi8(m, v));
        else _mm512_mask_compressstoreu_epi8(dst, m, v);
      } else if constexpr (W == 2) {
        if (room) _mm512_storeu_si512(dst, _mm512_maskz_compress_epi16(__mmask32(m), v));
        else _mm512_mask_compressstoreu_epi16(dst, __mmask32(m), v);
      } else if constexpr (W == 4) {
        if (room) _mm512_storeu_si512(dst, _mm512_maskz_compress_epi32(__mmask16(m), v));
        else _mm512_mask_compressstoreu_epi32(dst, __mmask16(m), v);
      } else {
        if (room) _mm512_storeu_si512(dst, _mm512_maskz_compress_epi64(__mmask8(m), v));
        else _mm512_mask_compressstoreu_epi64(dst, __mmask8(m), v);
      }
      // j advances by the number of elements chosen, whichever store was used.
      j += uint64_t(__builtin_popcountll(m));
    }
  }
  // Fewer than 64 elements remain; each is tested in packed order and copied W bytes at a time.
  for (; i < n; i++)
    if (mask[i >> 3] & (0x80u >> (i & 7))) std::memcpy(z + (j++) * W, w + i * W, W);
  return j;
}

// avx512vbmi2 supplies the byte and word compress forms, and avx512bw the 64-bit byte masks.
bool have_avx512_compress() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi2");
}
const bool avx512_compress = have_avx512_compress();
#endif

}  // namespace

// Only widths 1, 2, 4 and 8 dispatch. The kernel's returned count is dropped, since z is sized by
// ones.
bool bits_compress(unsigned width, const uint8_t* mask, const void* w, void* z, uint64_t n, uint64_t ones) {
#if defined(__x86_64__)
  if (!avx512_compress) return false;
  auto* src = static_cast<const uint8_t*>(w);
  auto* dst = static_cast<uint8_t*>(z);
  switch (width) {
    case 1: compress_avx512<1>(mask, src, dst, n, ones); return true;
    case 2: compress_avx512<2>(mask, src, dst, n, ones); return true;
    case 4: compress_avx512<4>(mask, src, dst, n, ones); return true;
    case 8: compress_avx512<8>(mask, src, dst, n, ones); return true;
    default: return false;
  }
#else
  (void)width, (void)mask, (void)w, (void)z, (void)n, (void)ones;
  return false;
#endif
}
