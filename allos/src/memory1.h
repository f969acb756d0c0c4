// memory1: heaps and allocation.
//
// A heap is a region of the arena tiled by blocks from base to top: pockets
// (negative length word), free blocks (positive) and, at top, the end marker
// (a zero word). Allocation scans next-fit from the rover, merges adjacent
// free blocks as it passes them, reclaims pockets that nobody holds, and
// calls the heap's full handler (compaction, memory3) when it finds nothing.
#pragma once
#include <cstdint>

#include "pocket.h"

struct Heap {
  Addr base;        // first block
  Addr top;         // the end marker; blocks tile [base, top)
  Addr sediment;    // no free block lies below it
  Addr rover;       // where the next scan starts
  Addr limit;       // end of the reserved region: top + 4 never passes it
  Addr committed;   // end of the host memory made accessible so far
  void (*full)(uint32_t nwords);  // no room for nwords: compact or raise WS FULL
  bool in_use;
  uint64_t scanned = 0;  // words the wrapped scans passed since the last full()
  int slack_rounds = 0;  // compactions in a row that found too much committed above the top
};

constexpr int HEAP_COUNT = 64;
constexpr int HEAP_MAIN = 4;
constexpr int HEAP_COPY = 5;
extern Heap heaps[HEAP_COUNT];
extern Heap* heap;                 // the current heap: every operation works on it

// Allocation statistics (reported by benchmarks and tests).
struct HeapStats {
  uint64_t compactions;
  uint64_t reclaimed;      // zero-count pockets reclaimed by the scan
};
extern HeapStats heap_stats;

// Makes [base, base+bytes) a fresh heap with the end marker at base and the
// default headroom committed. base and bytes come from vmem_reserve.
void heap_init(Heap* h, Addr base, uint64_t bytes, void (*full)(uint32_t));

// A block of n words (n >= 3): length word -n, reference count 0, type word 0,
// last word 0. LIMIT ERROR below 3 words; WS FULL when compaction cannot help.
Pocket* heap_get_space(uint32_t n);

// As heap_get_space, placing the pocket so that word 3 + rank lies on a
// multiple of `align` words (align 1, 2 or 4).
Pocket* heap_get_aligned(uint32_t n, uint32_t rank, uint32_t align);

// Makes a block free; lowers the owning heap's sediment to it.
void heap_free_block(Pocket* p);

// The main heap's lists of freed small blocks by size. Whatever lays the
// heap's blocks out anew (compaction, a workspace loaded or cleared) empties
// them; whatever merges the free block at `a` into the block before it calls
// heap_quick_absorbed(a) first.
void heap_quick_clear();
void heap_quick_absorbed(Addr a);

// Shrinks a pocket in use to nwords (>= 3); the tail becomes a free block.
void heap_shrink(Pocket* p, uint32_t nwords);

// Host memory above the top stays committed while it may serve again soon, so
// that a loop making and dropping a big temporary reuses warm pages. What lies
// more than the larger of heap_keep_bytes and the space in use (used_end -
// base) above the top goes back to the host once three compactions in a row
// found it so, or at once when now is set (after the workspace is cleared).
extern uint64_t heap_keep_bytes;
void heap_trim(Heap* h, Addr used_end, bool now);

// Raises the current heap's top so that at least nwords lie free in front of
// it, adding the headroom (headroom_words < 0: the default, 1/64 of the
// region while usage is below 1/16 of it, else 1/16). False when the region
// cannot give nwords; then nothing changes.
bool heap_raise_top(uint64_t nwords, int64_t headroom_words = -1);

// Region size and words in use (pocket lengths summed).
uint64_t heap_region_words(const Heap* h);
uint64_t heap_used_words(const Heap* h);

// The heap whose region holds address a, or nullptr.
Heap* heap_owning(Addr a);

// Debugging switch 32: compact before an allocation once `countdown` words
// have been allocated since the last compaction (0: before every allocation).
extern bool heap_stress;
extern int64_t heap_stress_words;

// Interrupts: a pending interrupt is raised at the next allocation while armed.
extern volatile bool interrupt_pending;
extern bool interrupts_armed;
