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
// -0 sorts with 0: adding 0 turns -0 into 0 and leaves every other value
// as it is, without a branch.
inline uint64_t key_of_float(double x) {
  x += 0.0;
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b ^ (uint64_t(int64_t(b) >> 63) | 0x8000000000000000ull);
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

// ================================================================ keys of a known range

// Keys that lie in [0, range), range at least 2 and at most 2^32, read
// through key(i): the positions ordered by them and written as position +
// base. A range up to about the count is counted; a wider one is sorted by
// least-significant digits, as few passes as the range's bits need (digits
// of at most 11 bits, so that the counts and the write fronts stay in
// cache), a pass whose digit every key shares skipped. The first pass reads
// the keys through key(i), the middle ones move (key, position) pairs, and
// the last writes the positions alone. `scratch` holds
// key_range_scratch(n, range) bytes, aligned for uint64_t.
inline bool key_range_counts(uint32_t n, uint64_t range) { return range <= uint64_t(n) + 4096; }
inline size_t key_range_scratch(uint32_t n, uint64_t range) {
  return key_range_counts(n, range) ? (size_t(range) + 1) * sizeof(uint32_t) : size_t(n) * 2 * sizeof(uint64_t);
}

// Turns each pass's digit counts into the digits' first places, and lists
// the passes that move anything: a digit every key shares is skipped. k0 is
// any one key. Gives the number listed.
inline uint32_t key_live_passes(uint32_t* hist, uint32_t passes, uint32_t d, uint32_t nb, uint32_t k0, uint32_t n,
                                uint32_t live[3]) {
  uint32_t nlive = 0;
  for (uint32_t p = 0; p < passes; p++) {
    uint32_t* h = hist + p * nb;
    if (h[(k0 >> p * d) & (nb - 1)] == n) continue;   // every key has this digit
    live[nlive++] = p;
    uint32_t at = 0;
    for (uint32_t b = 0; b < nb; b++) {
      uint32_t c = h[b];
      h[b] = at;
      at += c;
    }
  }
  return nlive;
}

template <class Get>
void key_range_grade(Get key, uint32_t n, uint64_t range, uint32_t base, uint32_t* out, void* scratch) {
  if (key_range_counts(n, range)) {
    uint32_t* start = static_cast<uint32_t*>(scratch);
    std::memset(start, 0, (size_t(range) + 1) * sizeof(uint32_t));
    for (uint32_t i = 0; i < n; i++) start[key(i) + 1]++;
    for (uint64_t v = 0; v < range; v++) start[v + 1] += start[v];
    for (uint32_t i = 0; i < n; i++) out[start[key(i)]++] = i + base;
    return;
  }
  uint32_t bits = 64 - uint32_t(__builtin_clzll(range - 1));
  uint32_t passes = (bits + 10) / 11, d = (bits + passes - 1) / passes, nb = 1u << d, mask = nb - 1;
  uint32_t hist[3 << 11] = {};
  switch (passes) {   // one sweep counts every digit
    case 1: for (uint32_t i = 0; i < n; i++) hist[key(i)]++; break;
    case 2:
      for (uint32_t i = 0; i < n; i++) {
        uint32_t k = key(i);
        hist[k & mask]++;
        hist[nb + (k >> d)]++;
      }
      break;
    default:
      for (uint32_t i = 0; i < n; i++) {
        uint32_t k = key(i);
        hist[k & mask]++;
        hist[nb + ((k >> d) & mask)]++;
        hist[2 * nb + (k >> 2 * d)]++;
      }
      break;
  }
  uint32_t live[3];
  uint32_t nlive = key_live_passes(hist, passes, d, nb, key(0), n, live);
  uint64_t* a = static_cast<uint64_t*>(scratch);
  uint64_t* b = a + n;
  for (uint32_t l = 0; l < nlive; l++) {
    uint32_t* h = hist + live[l] * nb;
    uint32_t shift = live[l] * d;
    bool first = l == 0, last = l + 1 == nlive;
    if (first && last) {
      for (uint32_t i = 0; i < n; i++) out[h[(key(i) >> shift) & mask]++] = i + base;
    } else if (first) {
      for (uint32_t i = 0; i < n; i++) {
        uint32_t k = key(i);
        a[h[(k >> shift) & mask]++] = uint64_t(k) << 32 | i;
      }
    } else if (last) {
      for (uint32_t i = 0; i < n; i++) {
        uint64_t v = a[i];
        out[h[(v >> (32 + shift)) & mask]++] = uint32_t(v) + base;
      }
    } else {
      for (uint32_t i = 0; i < n; i++) {
        uint64_t v = a[i];
        b[h[(v >> (32 + shift)) & mask]++] = v;
      }
      std::swap(a, b);
    }
  }
}

// The same ordering for values rather than positions: n values of key(i) in
// [0, range) ordered ascending, each written as put(slot, key). Equal values
// are indistinguishable, so nothing but the values moves. `scratch` holds
// key_range_scratch(n, range) bytes.
template <class Get, class Put>
void key_range_sort(Get key, uint32_t n, uint64_t range, Put put, void* scratch) {
  if (key_range_counts(n, range)) {
    uint32_t* count = static_cast<uint32_t*>(scratch);
    std::memset(count, 0, size_t(range) * sizeof(uint32_t));
    for (uint32_t i = 0; i < n; i++) count[key(i)]++;
    uint32_t at = 0;
    for (uint32_t v = 0; v < range; v++)
      for (uint32_t c = count[v]; c > 0; c--) put(at++, v);
    return;
  }
  uint32_t bits = 64 - uint32_t(__builtin_clzll(range - 1));
  uint32_t passes = (bits + 10) / 11, d = (bits + passes - 1) / passes, nb = 1u << d, mask = nb - 1;
  uint32_t hist[3 << 11] = {};
  for (uint32_t i = 0; i < n; i++) {
    uint32_t k = key(i);
    for (uint32_t p = 0; p < passes; p++) hist[p * nb + ((k >> p * d) & mask)]++;
  }
  uint32_t live[3];
  uint32_t nlive = key_live_passes(hist, passes, d, nb, key(0), n, live);
  uint32_t* a = static_cast<uint32_t*>(scratch);
  uint32_t* b = a + n;
  for (uint32_t l = 0; l < nlive; l++) {
    uint32_t* h = hist + live[l] * nb;
    uint32_t shift = live[l] * d;
    bool first = l == 0, last = l + 1 == nlive;
    if (first && last) {
      for (uint32_t i = 0; i < n; i++) {
        uint32_t k = key(i);
        put(h[(k >> shift) & mask]++, k);
      }
    } else if (first) {
      for (uint32_t i = 0; i < n; i++) {
        uint32_t k = key(i);
        a[h[(k >> shift) & mask]++] = k;
      }
    } else if (last) {
      for (uint32_t i = 0; i < n; i++) put(h[(a[i] >> shift) & mask]++, a[i]);
    } else {
      for (uint32_t i = 0; i < n; i++) b[h[(a[i] >> shift) & mask]++] = a[i];
      std::swap(a, b);
    }
  }
}

// ================================================================ split, then ordered in cache

// A long run of keys of many bits is ordered in two steps: a counting pass
// on the top bits spreads the items into buckets of a few thousand each
// (in item order within a bucket), then each bucket is ordered on its low
// bits where it lies in cache, with as few least-significant-digit passes
// as the bits that vary within it need. Only the spreading pass touches
// memory far apart; the buckets are independent, so they may be ordered on
// several threads at once. Items are what moves (a key and a position
// packed in one word for grade, a bare key for sort); key(item) reads the
// key back.

// The top-digit width for n keys of `bits` bits: buckets of about 4096
// items, which two passes of 11-bit digits order within the second-level cache.
inline uint32_t key_split_width(uint32_t n, uint32_t bits) {
  uint32_t w = 0;
  while (w < 11 && (uint64_t(4096) << w) < n) w++;
  return std::max<uint32_t>(1, std::min(w, bits));
}

// Orders the m items of one bucket by their keys' low `low` bits, stably,
// and hands each to emit(j, item) for j from 0 up; b is room for m items.
template <class Item, class Key, class Emit>
void key_bucket_order(Item* a, Item* b, uint32_t m, uint32_t low, Key key, Emit emit) {
  uint32_t mask = uint32_t((uint64_t(1) << low) - 1);
  if (m <= 24) {   // insertion: an item passes only greater keys
    for (uint32_t i = 1; i < m; i++) {
      Item v = a[i];
      uint32_t kv = key(v) & mask, j = i;
      while (j > 0 && (key(a[j - 1]) & mask) > kv) {
        a[j] = a[j - 1];
        j--;
      }
      a[j] = v;
    }
    for (uint32_t i = 0; i < m; i++) emit(i, a[i]);
    return;
  }
  uint32_t any = 0, all = mask;
  for (uint32_t i = 0; i < m; i++) {
    uint32_t k = key(a[i]);
    any |= k;
    all &= k;
  }
  uint32_t vary = (any ^ all) & mask;
  if (vary == 0) {   // equal keys: item order is their order
    for (uint32_t i = 0; i < m; i++) emit(i, a[i]);
    return;
  }
  uint32_t lo = uint32_t(__builtin_ctz(vary)), span = 32 - uint32_t(__builtin_clz(vary)) - lo;
  uint32_t dmax = m <= 256 ? 6 : m <= 1024 ? 8 : 11;
  uint32_t passes = (span + dmax - 1) / dmax, d = (span + passes - 1) / passes, nb = 1u << d, dm = nb - 1;
  uint32_t hist[6 << 11];   // passes × buckets: at most 6 × 64, 4 × 256 or 3 × 2048
  std::fill(hist, hist + passes * nb, 0u);
  switch (passes) {   // the usual counts unrolled
    case 1:
      for (uint32_t i = 0; i < m; i++) hist[(key(a[i]) >> lo) & dm]++;
      break;
    case 2:
      for (uint32_t i = 0; i < m; i++) {
        uint32_t k = key(a[i]) >> lo;
        hist[k & dm]++;
        hist[nb + ((k >> d) & dm)]++;
      }
      break;
    default:
      for (uint32_t i = 0; i < m; i++) {
        uint32_t k = key(a[i]) >> lo;
        for (uint32_t p = 0; p < passes; p++) hist[p * nb + ((k >> p * d) & dm)]++;
      }
      break;
  }
  for (uint32_t p = 0; p < passes; p++) {
    uint32_t* h = hist + p * nb;
    uint32_t at = 0;
    for (uint32_t c = 0; c < nb; c++) {
      uint32_t v = h[c];
      h[c] = at;
      at += v;
    }
  }
  for (uint32_t p = 0; p < passes; p++) {
    uint32_t* h = hist + p * nb;
    uint32_t shift = lo + p * d;
    if (p + 1 == passes) {
      for (uint32_t i = 0; i < m; i++) emit(h[(key(a[i]) >> shift) & dm]++, a[i]);
      return;
    }
    for (uint32_t i = 0; i < m; i++) b[h[(key(a[i]) >> shift) & dm]++] = a[i];
    std::swap(a, b);
  }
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

// key_msd_run that writes the positions out (plus base) as it finishes each
// run instead of moving the pairs back: a level spreads p into tmp and the
// buckets are ordered from there with p as their room, so the pairs cross
// between the two areas once per level.
inline void key_msd_emit(KeyPair* p, uint32_t m, KeyPair* tmp, uint32_t* out, uint32_t base) {
  if (m <= 16) {
    key_msd_run(p, m, tmp);   // insertion
    for (uint32_t i = 0; i < m; i++) out[i] = p[i].pos + base;
    return;
  }
  uint64_t any = 0, all = ~uint64_t(0);
  for (uint32_t i = 0; i < m; i++) {
    any |= p[i].key;
    all &= p[i].key;
  }
  uint64_t vary = any ^ all;
  if (vary == 0) {
    for (uint32_t i = 0; i < m; i++) out[i] = p[i].pos + base;
    return;
  }
  uint32_t top = 64 - uint32_t(__builtin_clzll(vary));
  uint32_t width = 0;
  for (uint32_t k = m; k > 1; k >>= 1) width++;
  uint32_t d = std::clamp<uint32_t>(width > 1 ? width - 1 : 1, 4, 12);
  if (d > top) d = top;
  uint32_t shift = top - d, nb = 1u << d;
  uint32_t start[(1 << 12) + 1], at[1 << 12];   // left unset: only nb + 1 are zeroed
  std::fill(start, start + nb + 1, 0u);
  for (uint32_t i = 0; i < m; i++) start[((p[i].key >> shift) & (nb - 1)) + 1]++;
  for (uint32_t b = 0; b < nb; b++) start[b + 1] += start[b];
  std::copy(start, start + nb, at);
  for (uint32_t i = 0; i < m; i++) tmp[at[(p[i].key >> shift) & (nb - 1)]++] = p[i];
  for (uint32_t b = 0; b < nb; b++) {
    uint32_t s = start[b], c = start[b + 1] - s;
    if (c == 1) {
      out[s] = tmp[s].pos + base;
    } else if (c == 2) {
      bool swap = tmp[s + 1].key < tmp[s].key;
      out[s] = tmp[s + swap].pos + base;
      out[s + 1] = tmp[s + !swap].pos + base;
    } else if (c > 2) {
      key_msd_emit(tmp + s, c, p + s, out + s, base);
    }
  }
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
