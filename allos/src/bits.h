#pragma once
// Bit-vector and byte-scan kernels chosen once by the processor's features,
// each with a portable path.

#include <cstdint>

// The 1s among bits start .. start+n-1 of d (the first bit is the high bit of
// the first byte).
uint64_t bits_count(const uint8_t* d, uint64_t start, uint64_t n);

// Their parity: the ≠ fold of the bits.
bool bits_parity(const uint8_t* d, uint64_t start, uint64_t n);

// Eight packed bytes read as one little-endian word (each byte's first bit
// in its high bit) with each byte's bits reversed: bit k is then position k.
// The same step turns such a word back into the packed form.
inline uint64_t bits_lsb_first(uint64_t m) {
  m = ((m >> 1) & 0x5555555555555555ull) | ((m & 0x5555555555555555ull) << 1);
  m = ((m >> 2) & 0x3333333333333333ull) | ((m & 0x3333333333333333ull) << 2);
  return ((m >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((m & 0x0F0F0F0F0F0F0F0Full) << 4);
}

// Positions p < n of the bytes s (n + len - 1 of them) where the len bytes
// from p equal x's, as bits set in z (which starts all 0s).
void bytes_find(const uint8_t* x, uint32_t len, const uint8_t* s, uint64_t n, uint8_t* z);

// The elements of w (n of them, each `width` bytes: 1, 2, 4 or 8) where the
// packed mask has a 1, in order, into z, which holds exactly `ones` elements.
// False when the processor has no fast path for the width: nothing is written.
bool bits_compress(unsigned width, const uint8_t* mask, const void* w, void* z, uint64_t n, uint64_t ones);
