// key_template: loops keyed by small unsigned sort keys, for grade and for
// the grouping of key (⌸): counting and radix sorts of positions, and group
// numbers from first occurrences.
//
// A sort key is an unsigned integer whose order is the order of the cells it
// stands for (search.cpp builds them: sign bits flipped for integers, the
// float64 bit pattern turned for negative values, code points for
// characters, several elements of a cell side by side). Every sort here is
// stable: equal keys keep the order of their positions, in both directions.
// Nothing here allocates in the workspace or raises.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

// ================================================================ order-preserving keys

inline uint8_t key_of_int8(int8_t v) { return uint8_t(v) ^ 0x80u; }
inline uint16_t key_of_int16(int16_t v) { return uint16_t(uint16_t(v) ^ 0x8000u); }
inline uint32_t key_of_int32(int32_t v) { return uint32_t(v) ^ 0x80000000u; }
inline uint64_t key_of_int64(int64_t v) { return uint64_t(v) ^ 0x8000000000000000ull; }
// -0 sorts with 0.
inline uint64_t key_of_float(double x) {
  if (x == 0) x = 0;
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return (b >> 63) ? ~b : b | 0x8000000000000000ull;
}

// ================================================================ counting

// Positions 0 … n−1 ordered by keys that lie in [lo, lo + range): one count
// per value, then one placing pass. `down` orders the values from the top.
template <class K>
void key_counting_grade(const K* keys, uint32_t n, K lo, uint32_t range, bool down, uint32_t* out) {
  std::vector<uint32_t> start(size_t(range) + 1, 0);
  for (uint32_t i = 0; i < n; i++) start[uint32_t(keys[i] - lo) + 1]++;
  if (down) {   // the highest value's run first
    uint32_t at = 0;
    for (uint32_t v = range; v-- > 0;) {
      uint32_t c = start[v + 1];
      start[v + 1] = at;
      at += c;
    }
    for (uint32_t i = 0; i < n; i++) out[start[uint32_t(keys[i] - lo) + 1]++] = i;
    return;
  }
  for (uint32_t v = 0; v < range; v++) start[v + 1] += start[v];
  for (uint32_t i = 0; i < n; i++) out[start[uint32_t(keys[i] - lo)]++] = i;
}

// ================================================================ radix

// Least-significant-digit radix sort of positions by keys, a byte a pass;
// the histograms of every digit come from one sweep, and a digit that every
// key shares costs no pass. `down` sorts the complemented keys. Consumes keys.
template <class K> void key_radix_grade(std::vector<K>& keys, uint32_t n, bool down, uint32_t* out) {
  if constexpr (sizeof(K) == 4) {
    // Keys of 32 bits: three passes of 11-bit digits over the key and its
    // position packed in one word, so that each pass moves one word.
    constexpr uint32_t D = 11, NB = 1u << D, P = 3;
    if (down)
      for (uint32_t i = 0; i < n; i++) keys[i] = K(~keys[i]);
    std::vector<uint32_t> hist(size_t(P) * NB, 0);
    for (uint32_t i = 0; i < n; i++) {
      uint32_t k = uint32_t(keys[i]);
      for (uint32_t p = 0; p < P; p++) hist[p * NB + ((k >> (p * D)) & (NB - 1))]++;
    }
    std::vector<uint64_t> a(n), b(n);
    for (uint32_t i = 0; i < n; i++) a[i] = uint64_t(uint32_t(keys[i])) << 32 | i;
    for (uint32_t p = 0; p < P; p++) {
      uint32_t* h = &hist[p * NB];
      uint32_t shift = 32 + p * D;
      if (h[(a[0] >> shift) & (NB - 1)] == n) continue;   // every key has this digit
      uint32_t at = 0;
      for (uint32_t d = 0; d < NB; d++) {
        uint32_t c = h[d];
        h[d] = at;
        at += c;
      }
      for (uint32_t i = 0; i < n; i++) {
        uint64_t v = a[i];
        b[h[(v >> shift) & (NB - 1)]++] = v;
      }
      a.swap(b);
    }
    for (uint32_t i = 0; i < n; i++) out[i] = uint32_t(a[i]);
    return;
  }
  constexpr uint32_t DIGIT = 8, BUCKETS = 1u << DIGIT;
  constexpr uint32_t PASSES = (8 * sizeof(K) + DIGIT - 1) / DIGIT;
  if (down)
    for (uint32_t i = 0; i < n; i++) keys[i] = K(~keys[i]);
  std::vector<uint32_t> hist(size_t(PASSES) * BUCKETS, 0);
  for (uint32_t i = 0; i < n; i++)
    for (uint32_t p = 0; p < PASSES; p++) hist[p * BUCKETS + ((keys[i] >> (p * DIGIT)) & (BUCKETS - 1))]++;
  std::vector<K> kt(n);
  std::vector<uint32_t> pos(n), pt(n);
  for (uint32_t i = 0; i < n; i++) pos[i] = i;
  for (uint32_t p = 0; p < PASSES; p++) {
    uint32_t* h = &hist[p * BUCKETS];
    uint32_t shift = p * DIGIT;
    if (h[(keys[0] >> shift) & (BUCKETS - 1)] == n) continue;   // every key has this digit
    uint32_t at = 0;
    for (uint32_t b = 0; b < BUCKETS; b++) {
      uint32_t c = h[b];
      h[b] = at;
      at += c;
    }
    for (uint32_t i = 0; i < n; i++) {
      uint32_t to = h[(keys[i] >> shift) & (BUCKETS - 1)]++;
      kt[to] = keys[i];
      pt[to] = pos[i];
    }
    keys.swap(kt);
    pos.swap(pt);
  }
  std::memcpy(out, pos.data(), size_t(n) * sizeof(uint32_t));
}

// Positions ordered by 64-bit keys, most significant digit first. A run of
// (key, position) pairs in position order is spread by a counting pass on
// the top bits that vary within it (up to 12 of them, fewer for a short
// run) into buckets, still in position order within each, and every bucket
// is ordered the same way in turn; a run of up to 32 pairs is ordered by
// insertion, where an item passes only greater keys. Every level orders at
// least four more bits, so runs nest at most 16 deep however skewed the
// keys. Stable like the others.
struct KeyPair {
  uint64_t key;
  uint32_t pos;
};

inline void key_msd_run(KeyPair* p, uint32_t m, KeyPair* tmp) {
  if (m <= 32) {
    for (uint32_t i = 1; i < m; i++) {
      KeyPair v = p[i];
      uint32_t j = i;
      while (j > 0 && p[j - 1].key > v.key) {
        p[j] = p[j - 1];
        j--;
      }
      p[j] = v;
    }
    return;
  }
  uint64_t any = 0, all = ~uint64_t(0);
  for (uint32_t i = 0; i < m; i++) {
    any |= p[i].key;
    all &= p[i].key;
  }
  uint64_t vary = any ^ all;
  if (vary == 0) return;   // equal keys: position order is their order
  uint32_t top = 64 - uint32_t(__builtin_clzll(vary));   // bits below this vary
  uint32_t width = 0;
  for (uint32_t k = m; k > 1; k >>= 1) width++;
  uint32_t d = std::clamp<uint32_t>(width > 2 ? width - 2 : 1, 4, 12);
  if (d > top) d = top;
  uint32_t shift = top - d, nb = 1u << d;
  // Counts on the machine stack for a short run, on the heap for a long one.
  uint32_t local[2 * 257];
  std::vector<uint32_t> big;
  uint32_t* start = local;
  if (nb > 256) {
    big.resize(2 * (size_t(nb) + 1));
    start = big.data();
  }
  uint32_t* at = start + nb + 1;
  std::fill(start, start + nb + 1, 0u);
  for (uint32_t i = 0; i < m; i++) start[((p[i].key >> shift) & (nb - 1)) + 1]++;
  for (uint32_t b = 0; b < nb; b++) start[b + 1] += start[b];
  std::copy(start, start + nb, at);
  for (uint32_t i = 0; i < m; i++) tmp[at[(p[i].key >> shift) & (nb - 1)]++] = p[i];
  std::memcpy(p, tmp, size_t(m) * sizeof(KeyPair));
  for (uint32_t b = 0; b < nb; b++)
    if (start[b + 1] - start[b] > 1) key_msd_run(p + start[b], start[b + 1] - start[b], tmp);
}

inline void key_msd_grade(std::vector<uint64_t>& keys, uint32_t n, bool down, uint32_t* out) {
  // Left unset until written: zeroing them first would cost a pass each.
  std::unique_ptr<KeyPair[]> pairs(new KeyPair[n]), tmp(new KeyPair[n]);
  for (uint32_t i = 0; i < n; i++) pairs[i] = {down ? ~keys[i] : keys[i], i};
  key_msd_run(pairs.get(), n, tmp.get());
  for (uint32_t i = 0; i < n; i++) out[i] = pairs[i].pos;
}

// ================================================================ comparison

// Positions ordered by keys through a comparison sort of (key, position)
// pairs: ties fall to the position, so the order is the stable one.
template <class K> void key_pair_grade(const K* keys, uint32_t n, bool down, uint32_t* out) {
  std::vector<std::pair<K, uint32_t>> v(n);
  for (uint32_t i = 0; i < n; i++) v[i] = {down ? K(~keys[i]) : keys[i], i};
  std::sort(v.begin(), v.end());
  for (uint32_t i = 0; i < n; i++) out[i] = v[i].second;
}

// ================================================================ groups

// From each item's first occurrence (first[i] ≤ i, as a haystack searched
// for its own items gives), the number of its group, groups numbered from 0
// in order of first appearance. May work in place (group == first).
// Returns the number of groups.
inline uint32_t key_group_numbers(const uint32_t* first, uint32_t n, uint32_t* group) {
  uint32_t g = 0;
  for (uint32_t i = 0; i < n; i++) group[i] = first[i] == i ? g++ : group[first[i]];
  return g;
}
