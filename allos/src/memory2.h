// memory2: reference counts, release, unsharing and growth.
//
// Release is iterative: a pocket whose count falls to its kind's threshold
// goes on a pending list threaded through reference-count words, so a nested
// array a million deep is freed without native recursion.
#pragma once
#include <cstdint>

#include "pocket.h"

inline void take_ref(Pocket* p) { p->refc++; }

// Takes the pocket out of the slot (the slot becomes 0) and drops one
// reference. Tag values below TAG_LIMIT are left alone (but the slot clears).
void release_slot(Addr* slot);

// Drops one reference held by the caller. Most drops leave the pocket alive
// and are made here in line; the rest go to release_freeing.
void release_freeing(Pocket* p);
inline void release(Pocket* p) {
  uint32_t c = p->refc - 1;
  if (c > kind_release_threshold[kind_of(p)]) {
    p->refc = c;
    return;
  }
  release_freeing(p);
}

// Makes the pocket in the slot exclusively the caller's (count 1, not mapped),
// copying it when shared. Children of a copy gain one reference each.
void unshare(Addr* slot);

// Gives the pocket the size that an array of (type, rank, count) needs, in
// place. True on success (nothing moves); false leaves everything unchanged.
bool resize_in_place(Pocket* p, ElType t, uint32_t rank, uint32_t count);

// Adds extra words to the pocket in the slot: in place when it is unshared
// and followed by enough free space, otherwise by copying. The new words are 0.
void grow(Addr* slot, uint32_t extra);

// Pockets outside every heap: arrays whose data are a mapped file. When the
// count of one falls to 0, release hands it to its owner (the mapping module)
// instead of freeing a heap block; the owner also lists them for the
// integrity check, which counts them like heap pockets.
extern void (*mapped_release_hook)(Pocket* p);

// Words of the pending release list still waiting (0 outside a release).
bool release_in_progress();
