// ix_template: the loops of the search engine (search.cpp), written once over
// the element reader of each side.
//
// A search looks for each needle among the items of a haystack and writes
// the position of the first match, or the haystack's length when there is
// none. The loops here work on raw data areas of simple vectors; they never
// allocate in the workspace and never raise, so a caller may hold data
// pointers across them. Tables live in host memory for one call.
//
// Three kinds of table:
//  - a direct table, one slot per value of the haystack's range, for exact
//    keys (integers and code points) whose range is small;
//  - an exact hash table of (key, index) pairs for exact keys;
//  - a tolerant hash table for float64 haystacks: values are filed under a
//    quantum of their bit pattern that is wider than any tolerance interval,
//    so every value tolerantly equal to a needle lies in one of the two
//    quanta that the needle's interval touches; candidates are confirmed
//    with the tolerant comparison.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "arith.h"
#include "pocket.h"

// ================================================================ readers

// The value of element i of a data area, as the exact searches compare it:
// integers as they are, characters by code point.
template <class T> struct IxRead {
  static int32_t at(const void* d, uint32_t i) { return static_cast<int32_t>(static_cast<const T*>(d)[i]); }
  static double real(const void* d, uint32_t i) { return static_cast<double>(static_cast<const T*>(d)[i]); }
};
struct IxBit {
  static int32_t at(const void* d, uint32_t i) { return bit_get(d, i); }
  static double real(const void* d, uint32_t i) { return bit_get(d, i); }
};
struct IxReal {
  static double real(const void* d, uint32_t i) { return static_cast<const double*>(d)[i]; }
};

// ================================================================ hashing

inline uint64_t ix_fmix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Folds one more word into a running hash.
inline uint64_t ix_mix(uint64_t h, uint64_t v) {
  return ((h << 5 | h >> 59) ^ v) * 0x9E3779B97F4A7C15ULL;
}

// The size of a table for n items: the smallest power of two greater than
// n + ⌊n÷8⌋ + 3, doubled while the items would fill more than 70% of it, so
// that linear probing stays short. Returned as log2.
inline uint32_t ix_table_bits(uint32_t n) {
  uint64_t want = uint64_t(n) + n / 8 + 3;
  uint32_t bits = 2;
  while ((uint64_t(1) << bits) <= want) bits++;
  while (uint64_t(n) * 10 > (uint64_t(7) << bits)) bits++;
  return bits;
}

// Tables bigger than the caches cost a miss a probe; loops touch the slot
// of the element this far ahead first.
constexpr uint32_t IX_AHEAD = 16;

// ================================================================ direct tables

// Lowest and highest value of n elements (n > 0).
template <class R> void ix_range(const void* d, uint32_t n, int32_t* lo, int32_t* hi) {
  int32_t a = R::at(d, 0), b = a;
  for (uint32_t i = 1; i < n; i++) {
    int32_t v = R::at(d, i);
    a = v < a ? v : a;
    b = v > b ? v : b;
  }
  *lo = a;
  *hi = b;
}

// table[v − lo] = 1 + the first position of v (0: absent). The table starts zeroed.
template <class R> void ix_direct_build(const void* d, uint32_t n, int32_t lo, uint32_t* table) {
  for (uint32_t i = n; i-- > 0;) table[uint32_t(R::at(d, i) - lo)] = i + 1;
}

template <class R>
void ix_direct_probe(const void* d, uint32_t n, int32_t lo, uint32_t range, const uint32_t* table,
                     uint32_t miss, uint32_t* out) {
  for (uint32_t j = 0; j < n; j++) {
    if (range > 65536 && j + IX_AHEAD < n) {
      uint32_t v = uint32_t(R::at(d, j + IX_AHEAD)) - uint32_t(lo);
      if (v < range) __builtin_prefetch(&table[v]);
    }
    uint32_t v = uint32_t(R::at(d, j)) - uint32_t(lo);
    uint32_t e = v < range ? table[v] : 0;
    out[j] = e ? e - 1 : miss;
  }
}

// A haystack searched for its own items: each item's first occurrence.
template <class R> void ix_direct_self(const void* d, uint32_t n, int32_t lo, uint32_t* table, uint32_t* out) {
  for (uint32_t i = 0; i < n; i++) {
    uint32_t& e = table[uint32_t(R::at(d, i) - lo)];
    if (!e) e = i + 1;
    out[i] = e - 1;
  }
}

// float64 needles against a direct table of integers: only the integer
// nearest a needle can be tolerantly equal to it (the tolerance interval of
// any value in the int32 range is narrower than 1), and it is confirmed.
inline void ix_direct_probe_real(const double* d, uint32_t n, int32_t lo, uint32_t range, const uint32_t* table,
                                 double ct, uint32_t miss, uint32_t* out) {
  for (uint32_t j = 0; j < n; j++) {
    double y = d[j], r = std::nearbyint(y);
    uint32_t e = 0;
    if (r >= double(lo) && r < double(lo) + double(range) && scalar_tolerant_equal(r, y, ct))
      e = table[uint32_t(int64_t(r) - lo)];
    out[j] = e ? e - 1 : miss;
  }
}

// ================================================================ exact hash tables

// Open addressing with linear probing; a slot holds (1 + position) << 32 |
// key, 0 when empty. The first position of each key only is kept.
struct IxHash {
  std::vector<uint64_t> slots;
  uint32_t shift = 0;   // 64 − log2 size
  uint64_t mask = 0;

  void init(uint32_t n) {
    uint32_t bits = ix_table_bits(n);
    slots.assign(size_t(1) << bits, 0);
    shift = 64 - bits;
    mask = (uint64_t(1) << bits) - 1;
  }
  uint64_t home(uint32_t key) const { return (uint64_t(key) * 0x9E3779B97F4A7C15ULL) >> shift; }
  // The position filed under key, or inserts `pos` and returns it.
  uint32_t find_or_add(uint32_t key, uint32_t pos) {
    for (uint64_t h = home(key);; h = (h + 1) & mask) {
      uint64_t s = slots[h];
      if (!s) {
        slots[h] = uint64_t(pos + 1) << 32 | key;
        return pos;
      }
      if (uint32_t(s) == key) return uint32_t(s >> 32) - 1;
    }
  }
  // The position filed under key, or miss.
  uint32_t find(uint32_t key, uint32_t miss) const {
    for (uint64_t h = home(key);; h = (h + 1) & mask) {
      uint64_t s = slots[h];
      if (!s) return miss;
      if (uint32_t(s) == key) return uint32_t(s >> 32) - 1;
    }
  }
};

template <class R> inline void ix_hash_ahead(const void* d, uint32_t n, const IxHash& t, uint32_t i) {
  if (i + IX_AHEAD < n) __builtin_prefetch(&t.slots[t.home(uint32_t(R::at(d, i + IX_AHEAD)))]);
}

template <class R> void ix_hash_build(const void* d, uint32_t n, IxHash& t) {
  for (uint32_t i = 0; i < n; i++) {
    ix_hash_ahead<R>(d, n, t, i);
    t.find_or_add(uint32_t(R::at(d, i)), i);
  }
}

template <class R> void ix_hash_probe(const void* d, uint32_t n, const IxHash& t, uint32_t miss, uint32_t* out) {
  for (uint32_t j = 0; j < n; j++) {
    ix_hash_ahead<R>(d, n, t, j);
    out[j] = t.find(uint32_t(R::at(d, j)), miss);
  }
}

template <class R> void ix_hash_self(const void* d, uint32_t n, IxHash& t, uint32_t* out) {
  for (uint32_t i = 0; i < n; i++) {
    ix_hash_ahead<R>(d, n, t, i);
    out[i] = t.find_or_add(uint32_t(R::at(d, i)), i);
  }
}

// float64 needles against an exact table of integers (see ix_direct_probe_real).
inline void ix_hash_probe_real(const double* d, uint32_t n, const IxHash& t, double ct, uint32_t miss,
                               uint32_t* out) {
  for (uint32_t j = 0; j < n; j++) {
    double y = d[j], r = std::nearbyint(y);
    bool ok = r >= -2147483648.0 && r <= 2147483647.0 && scalar_tolerant_equal(r, y, ct);
    out[j] = ok ? t.find(uint32_t(int32_t(r)), miss) : miss;
  }
}

// ================================================================ linear scans

// The first position of v among n elements, or miss.
template <class R> uint32_t ix_scan(const void* d, uint32_t n, int32_t v, uint32_t miss) {
  for (uint32_t i = 0; i < n; i++)
    if (R::at(d, i) == v) return i;
  return miss;
}

// Needles against a few keys held in a plain buffer.
template <class R>
void ix_scan_keys(const int32_t* keys, uint32_t nk, const void* d, uint32_t n, uint32_t miss, uint32_t* out) {
  for (uint32_t j = 0; j < n; j++) {
    int32_t v = R::at(d, j);
    uint32_t p = miss;
    for (uint32_t i = 0; i < nk; i++)
      if (keys[i] == v) {
        p = i;
        break;
      }
    out[j] = p;
  }
}

// ================================================================ tolerant float tables

// The quantum of a float64: its bit pattern without the low `shift` bits,
// -0 counted as 0. Quanta are intervals of values, ordered like the values
// within each sign.
inline uint64_t ix_quantum(double x, uint32_t shift) {
  if (x == 0) x = 0;
  uint64_t b;
  std::memcpy(&b, &x, 8);
  return b >> shift;
}

// The low-bit count for a tolerance ct > 0: a quantum is then at least 64
// times ct (and 2^-45) wide, relative to the values in it, far wider than
// the interval of the values tolerantly equal to any one value, which
// therefore touches at most two quanta, and seldom two.
inline uint32_t ix_quantum_shift(double ct) {
  if (!(ct > 0)) return 0;
  int s = 60 + std::ilogb(ct);
  return s < 8 ? 8 : s > 52 ? 52 : uint32_t(s);
}

// The quanta at the two ends of y's tolerance interval (equal when it lies
// inside one quantum). The ends are taken wide, at 2ct and a few ulps from
// y, which covers [|y|(1−ct), |y|÷(1−ct)] and its rounding.
inline void ix_quantum_range(double y, double ct, uint32_t shift, uint64_t* qlo, uint64_t* qhi) {
  if (ct <= 0 || y == 0) {
    *qlo = *qhi = ix_quantum(y, shift);
    return;
  }
  double d = std::fabs(y) * (2 * ct + 0x1p-50);
  *qlo = ix_quantum(y < 0 ? y + d : y - d, shift);
  *qhi = ix_quantum(y < 0 ? y - d : y + d, shift);
}

// Slots hold (1 + position) << 32 | the low 32 bits of the quantum. Values
// are read back from the haystack to confirm a candidate. A value equal bit
// for bit (after -0) to one already filed is not filed again: every needle
// that matches it matches the earlier one.
struct IxRealTable {
  std::vector<uint64_t> slots;
  uint32_t shift = 0, qshift = 0;
  uint64_t mask = 0;
  double ct = 0;

  void init(uint32_t n, double tolerance) {
    uint32_t bits = ix_table_bits(n);
    slots.assign(size_t(1) << bits, 0);
    shift = 64 - bits;
    mask = (uint64_t(1) << bits) - 1;
    ct = tolerance;
    qshift = ix_quantum_shift(tolerance);
  }
  uint64_t home(uint64_t q) const { return (q * 0x9E3779B97F4A7C15ULL) >> shift; }

  void add(const double* h, uint32_t pos) {
    double x = h[pos];
    uint64_t q = ix_quantum(x, qshift);
    for (uint64_t k = home(q);; k = (k + 1) & mask) {
      uint64_t s = slots[k];
      if (!s) {
        slots[k] = uint64_t(pos + 1) << 32 | uint32_t(q);
        return;
      }
      if (uint32_t(s) == uint32_t(q) && ix_quantum(h[uint32_t(s >> 32) - 1], 0) == ix_quantum(x, 0)) return;
    }
  }
  // The least position of quantum q whose value matches y, or best. The
  // values of one quantum share a home slot, so the chain holds them in
  // the order they were filed: the first that matches is the least. (A
  // slot of another quantum with the same tag holds a value 2^32 quanta
  // away, which matches nothing that matches y.)
  uint32_t probe_quantum(const double* h, uint64_t q, double y, uint32_t best) const {
    for (uint64_t k = home(q);; k = (k + 1) & mask) {
      uint64_t s = slots[k];
      if (!s) return best;
      uint32_t p = uint32_t(s >> 32) - 1;
      if (uint32_t(s) == uint32_t(q) && scalar_tolerant_equal(h[p], y, ct)) return p < best ? p : best;
    }
  }
  uint32_t find(const double* h, double y, uint32_t miss) const {
    uint64_t qlo, qhi;
    ix_quantum_range(y, ct, qshift, &qlo, &qhi);
    uint32_t best = probe_quantum(h, qlo, y, miss);
    if (qhi != qlo) best = probe_quantum(h, qhi, y, best);
    return best;
  }
};

inline void ix_real_build(const double* h, uint32_t n, IxRealTable& t) {
  for (uint32_t i = 0; i < n; i++) {
    if (i + IX_AHEAD < n) __builtin_prefetch(&t.slots[t.home(ix_quantum(h[i + IX_AHEAD], t.qshift))]);
    t.add(h, i);
  }
}

template <class R>
void ix_real_probe(const double* h, const IxRealTable& t, const void* d, uint32_t n, uint32_t miss, uint32_t* out) {
  for (uint32_t j = 0; j < n; j++) {
    if (j + IX_AHEAD < n) __builtin_prefetch(&t.slots[t.home(ix_quantum(R::real(d, j + IX_AHEAD), t.qshift))]);
    out[j] = t.find(h, R::real(d, j), miss);
  }
}

// Linear scan of a float64 haystack for one value.
inline uint32_t ix_real_scan(const double* h, uint32_t n, double y, double ct, uint32_t miss) {
  for (uint32_t i = 0; i < n; i++)
    if (scalar_tolerant_equal(h[i], y, ct)) return i;
  return miss;
}

// ================================================================ item tables

// A hash of a run of bytes (cells of integers or characters compared whole).
inline uint64_t ix_hash_bytes(const uint8_t* p, size_t n) {
  uint64_t h = n;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = ix_mix(h, w);
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = ix_mix(h, w);
  }
  return ix_fmix(h);
}

// Items filed under a 64-bit hash that the caller computes: the top bits
// choose the home slot, the low 32 are kept as a tag in the slot beside
// (1 + position). The caller says which items are the same (exactly: a
// second copy is not filed) and which match a needle (tolerantly).
struct IxItemTable {
  std::vector<uint64_t> slots;
  uint32_t shift = 0;
  uint64_t mask = 0;

  void init(uint32_t n) {
    uint32_t bits = ix_table_bits(n);
    slots.assign(size_t(1) << bits, 0);
    shift = 64 - bits;
    mask = (uint64_t(1) << bits) - 1;
  }
  // Files pos under h unless same(p) holds for a position p filed under an
  // equal tag; returns that earlier position, or pos.
  template <class Same> uint32_t add(uint64_t h, uint32_t pos, Same same) {
    for (uint64_t k = h >> shift;; k = (k + 1) & mask) {
      uint64_t s = slots[k];
      if (!s) {
        slots[k] = uint64_t(pos + 1) << 32 | uint32_t(h);
        return pos;
      }
      uint32_t p = uint32_t(s >> 32) - 1;
      if (uint32_t(s) == uint32_t(h) && same(p)) return p;
    }
  }
  // The least position below best filed under h's tag for which match(p)
  // holds; best when there is none. The whole chain is read: tolerant
  // matches need not come first.
  template <class Match> uint32_t find(uint64_t h, uint32_t best, Match match) const {
    for (uint64_t k = h >> shift;; k = (k + 1) & mask) {
      uint64_t s = slots[k];
      if (!s) return best;
      uint32_t p = uint32_t(s >> 32) - 1;
      if (uint32_t(s) == uint32_t(h) && p < best && match(p)) best = p;
    }
  }
  // For exact matching: the first position filed under h's tag for which
  // match(p) holds (filed positions of one value are in order), or miss.
  template <class Match> uint32_t find_first(uint64_t h, uint32_t miss, Match match) const {
    for (uint64_t k = h >> shift;; k = (k + 1) & mask) {
      uint64_t s = slots[k];
      if (!s) return miss;
      uint32_t p = uint32_t(s >> 32) - 1;
      if (uint32_t(s) == uint32_t(h) && match(p)) return p;
    }
  }
};
