// wscheck: the workspace integrity check.
//
// Walks every heap in use and the root set and proves that the blocks tile
// each heap, that every pointer lands on a pocket in use, and that each
// pocket's reference count agrees with the references found. A failure is a
// system error with the check's code; the check never repairs anything.
#pragma once
#include <cstdint>

#include "vmem.h"

// mode 0: every check; mode 1: skips the size checks that a heap in the
// middle of loading cannot pass.
void ws_verify(int mode = 0);

// Pockets that live outside every heap (mapped arrays): their owner lists
// them here so that references to them are counted like any other.
extern void (*ws_external_pockets)(void (*add)(Addr a, void* ctx), void* ctx);

// Pockets whose length word is larger than their type and shape need
// (allowed, but noted by the last check).
extern uint64_t ws_size_mismatches;
