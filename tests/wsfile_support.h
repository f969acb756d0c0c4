// Workspace files in tests and fuzz targets: making the check word of a
// changed file right again, so that the change reaches the loader's
// structural checks rather than its hash.
#pragma once
#include <cstdint>
#include <vector>

#include "wsfile.h"

inline uint64_t ws_test_get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// Recomputes the check word when the layout leads to it (the header's image
// size, then the stack section, the check section and its word ending the
// file); false, with nothing changed, when it does not.
inline bool ws_rehash(std::vector<uint8_t>& b) {
  if (b.size() < WS_HEADER_BYTES) return false;
  uint64_t image = ws_test_get64(&b[16]);
  uint64_t end = uint64_t(WS_HEADER_BYTES) + WS_ROOT_BYTES + image + 2 * WS_SECTION_BYTES + 8;
  if (image > b.size() || end != b.size()) return false;
  size_t at = WS_HEADER_BYTES;
  uint64_t h = ws_hash(b.data(), WS_HEADER_BYTES, WS_HASH_SEED);
  h = ws_hash(&b[at], WS_ROOT_BYTES, h);
  at += WS_ROOT_BYTES;
  h = ws_hash(&b[at], image, h);
  at += image;
  h = ws_hash(&b[at], WS_SECTION_BYTES, h);   // the thread's stack section
  at += WS_SECTION_BYTES;
  h = ws_hash(&b[at], WS_SECTION_BYTES, h);   // the check section's header
  at += WS_SECTION_BYTES;
  for (int i = 0; i < 8; i++) b[at + i] = uint8_t(h >> (8 * i));
  return true;
}
