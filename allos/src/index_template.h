// index_template: the loops of indexing, stamped out per index type and per
// element width. Positions are element offsets into the indexed array's
// ravel, already checked: the loops never test a bound.
#pragma once
#include <cstdint>
#include <cstring>

#include "struct_template.h"

// ---------------------------------------------------------------- index arrays

// The smallest and largest of n integers of type I (n > 0).
template <class I>
void index_bounds(const void* data, uint32_t n, int64_t* lo, int64_t* hi) {
  const I* p = static_cast<const I*>(data);
  I mn = p[0], mx = p[0];
  for (uint32_t i = 1; i < n; i++) {
    mn = p[i] < mn ? p[i] : mn;
    mx = p[i] > mx ? p[i] : mx;
  }
  *lo = mn;
  *hi = mx;
}

// out[i] = data[i] - io, for indices known to lie in range.
template <class I>
void index_offsets(const void* data, uint32_t n, int32_t io, uint32_t* out) {
  const I* p = static_cast<const I*>(data);
  for (uint32_t i = 0; i < n; i++) out[i] = static_cast<uint32_t>(int32_t(p[i]) - io);
}

// ---------------------------------------------------------------- moving elements

// z[j] = a[pos[j]]
template <class T>
void index_gather(void* z, const void* a, const uint32_t* pos, uint32_t n) {
  T* pz = static_cast<T*>(z);
  const T* pa = static_cast<const T*>(a);
  for (uint32_t j = 0; j < n; j++) std::memcpy(pz + j, pa + pos[j], sizeof(T));
}

// a[pos[j]] = v[j], in order: the last store to a position stays.
template <class T>
void index_scatter(void* a, const uint32_t* pos, const void* v, uint32_t n) {
  T* pa = static_cast<T*>(a);
  const T* pv = static_cast<const T*>(v);
  for (uint32_t j = 0; j < n; j++) std::memcpy(pa + pos[j], pv + j, sizeof(T));
}

// a[pos[j]] = v[0] for every j.
template <class T>
void index_scatter_one(void* a, const uint32_t* pos, const void* v, uint32_t n) {
  T* pa = static_cast<T*>(a);
  T x;
  std::memcpy(&x, v, sizeof(T));
  for (uint32_t j = 0; j < n; j++) std::memcpy(pa + pos[j], &x, sizeof(T));
}

struct IndexLoops {
  void (*gather)(void* z, const void* a, const uint32_t* pos, uint32_t n);
  void (*scatter)(void* a, const uint32_t* pos, const void* v, uint32_t n);
  void (*scatter_one)(void* a, const uint32_t* pos, const void* v, uint32_t n);
};

template <class T>
constexpr IndexLoops index_loops_of() {
  return {index_gather<T>, index_scatter<T>, index_scatter_one<T>};
}

// By log2 of the element's bytes (1, 2, 4, 8, 16): every type but boolean.
inline constexpr IndexLoops index_loops[5] = {
    index_loops_of<uint8_t>(), index_loops_of<uint16_t>(), index_loops_of<uint32_t>(),
    index_loops_of<uint64_t>(), index_loops_of<Elem16>(),
};

// Booleans, bit by bit.
inline void index_gather_bits(void* z, const void* a, const uint32_t* pos, uint32_t n) {
  for (uint32_t j = 0; j < n; j++) {
    uint8_t* b = static_cast<uint8_t*>(z) + (j >> 3);
    uint8_t m = static_cast<uint8_t>(0x80 >> (j & 7));
    bool v = (static_cast<const uint8_t*>(a)[pos[j] >> 3] >> (7 - (pos[j] & 7))) & 1;
    *b = v ? (*b | m) : (*b & ~m);
  }
}
