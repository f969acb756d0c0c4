#include "memory1.h"

#include <cstring>

#include "error.h"
#include "memory2.h"
#include "memory3.h"

Heap heaps[HEAP_COUNT];
Heap* heap = &heaps[HEAP_MAIN];
HeapStats heap_stats;
bool heap_stress = false;
int64_t heap_stress_words = 0;
static int64_t stress_countdown = 0;
volatile bool interrupt_pending = false;
bool interrupts_armed = true;

// The word at arena address a, read as a block's length word.
static inline int32_t& len_at(Addr a) { return pk(a)->len; }

static constexpr uint64_t COMMIT_STEP = 1u << 20;

// Makes sure host memory backs the heap up to and including the word at `last`.
static bool heap_commit_to(Heap* h, uint64_t last) {
  uint64_t want = last + 4;
  if (want <= h->committed) return true;
  uint64_t to = (want + COMMIT_STEP - 1) / COMMIT_STEP * COMMIT_STEP;
  if (to > h->limit) to = h->limit;
  if (!vmem_commit(h->committed, to - h->committed)) return false;
  h->committed = static_cast<Addr>(to);
  return true;
}

uint64_t heap_keep_bytes = 64ull << 20;

void heap_trim(Heap* h, Addr used_end, bool now) {
  uint64_t used = uint64_t(used_end) - h->base;
  uint64_t margin = used > heap_keep_bytes ? used : heap_keep_bytes;
  uint64_t keep = (uint64_t(h->top) + 4 + margin + COMMIT_STEP - 1) / COMMIT_STEP * COMMIT_STEP;
  if (keep >= h->committed) {
    h->slack_rounds = 0;
    return;
  }
  if (!now && ++h->slack_rounds < 3) return;
  h->slack_rounds = 0;
  vmem_decommit(static_cast<Addr>(keep), h->committed - keep);
  h->committed = static_cast<Addr>(keep);
}

void heap_init(Heap* h, Addr base, uint64_t bytes, void (*full)(uint32_t)) {
  heap_quick_clear();
  h->base = h->top = h->sediment = h->rover = base;
  h->limit = static_cast<Addr>(base + (bytes & ~uint64_t(3)));
  h->committed = base;
  h->full = full;
  h->in_use = true;
  h->scanned = 0;
  h->slack_rounds = 0;
  if (!heap_commit_to(h, base)) system_error(178);
  len_at(base) = 0;
  Heap* saved = heap;
  heap = h;
  heap_raise_top(0);
  heap = saved;
}

uint64_t heap_region_words(const Heap* h) { return (uint64_t(h->limit) - h->base) / 4; }

uint64_t heap_used_words(const Heap* h) {
  uint64_t used = 0;
  for (Addr a = h->base; a < h->top;) {
    int32_t l = len_at(a);
    if (l < 0) used += uint32_t(-l);
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
  return used;
}

Heap* heap_owning(Addr a) {
  for (Heap& h : heaps)
    if (h.in_use && a >= h.base && a < h.limit) return &h;
  return nullptr;
}

bool heap_raise_top(uint64_t nwords, int64_t headroom_words) {
  Heap* h = heap;
  uint64_t region = heap_region_words(h);
  uint64_t room = (uint64_t(h->limit) - h->top) / 4 - 1;  // words that may lie in front of a new end marker
  if (nwords > room) return false;
  uint64_t add = nwords;
  if (headroom_words < 0) {
    uint64_t in_use = (uint64_t(h->top) - h->base) / 4;
    add += (in_use + nwords < region / 16) ? region / 64 : region / 16;
  } else {
    add += uint64_t(headroom_words);
  }
  if (add > room) add = room;
  if (add == 0) return true;
  Addr new_top = static_cast<Addr>(h->top + 4 * add);
  if (!heap_commit_to(h, new_top)) {
    // The host refused memory: settle for what it gives, if that is enough.
    uint64_t got = (uint64_t(h->committed) - h->top) / 4;
    if (got < nwords + 1) return false;
    add = got - 1;
    new_top = static_cast<Addr>(h->top + 4 * add);
  }
  len_at(h->top) = static_cast<int32_t>(add);  // the old end marker starts a free block
  len_at(new_top) = 0;
  h->top = new_top;
  return true;
}

// Merges the free blocks that follow the free block at a into it. A register
// that pointed at a merged block moves to the start of the merged one, so that
// scans never start in the middle of a block.
static void merge_following(Heap* h, Addr a) {
  for (;;) {
    Addr next = a + 4 * uint32_t(len_at(a));
    int32_t nl = len_at(next);
    if (nl <= 0) return;
    if (h->rover == next) h->rover = a;
    if (h->sediment == next) h->sediment = a;
    heap_quick_absorbed(next);
    len_at(a) += nl;
  }
}

// ---------------------------------------------------------------- quick lists
//
// Blocks of up to QUICK_MAX words freed in the main heap are also kept on a
// list by exact size, newest last, so that the temporaries an interpreted
// loop makes and drops are found again at once instead of by a scan over
// every live block. A listed block stays an ordinary free block: the scan
// and the compactor see it as such. Its type word holds QUICK_MARK, so that
// whatever swallows a listed block into a block before it (a merge) knows
// to empty the lists; an entry is used only when its address still starts a
// free block of exactly its size. The reference-count word stays as release
// left it (0): the compactor threads a stale root through that word.

static constexpr uint32_t QUICK_MAX = 64;
static constexpr uint32_t QUICK_DEPTH = 1024;
static constexpr uint32_t QUICK_MARK = 0x9C1F7E5Au;
static Addr quick_list[QUICK_MAX + 1][QUICK_DEPTH];
static uint32_t quick_count[QUICK_MAX + 1];

// Large blocks freed in the main heap are kept on one short list as well,
// newest last, under the same mark and the same rules. A large result made
// again and again (a loop over a big array) then lands in the block the last
// one left, whose lines the cache still holds, instead of in whatever lies
// next at the rover: a fresh stretch of memory at every turn.
static constexpr uint32_t BIG_MIN = 8192;   // words
static constexpr uint32_t BIG_DEPTH = 8;
static Addr big_list[BIG_DEPTH];
static uint32_t big_count = 0;

void heap_quick_clear() {
  std::memset(quick_count, 0, sizeof quick_count);
  big_count = 0;
}

void heap_quick_absorbed(Addr a) {
  if (pk(a)->type == QUICK_MARK) heap_quick_clear();
}

static inline void quick_push(Pocket* p, uint32_t n) {
  if (n >= BIG_MIN) {
    if (big_count == BIG_DEPTH) {   // the oldest goes
      std::memmove(big_list, big_list + 1, (BIG_DEPTH - 1) * sizeof(Addr));
      big_count--;
    }
    p->type = QUICK_MARK;
    big_list[big_count++] = addr_of(p);
    return;
  }
  if (n > QUICK_MAX || quick_count[n] == QUICK_DEPTH) return;
  p->type = QUICK_MARK;
  quick_list[n][quick_count[n]++] = addr_of(p);
}

static inline Pocket* quick_pop(uint32_t n) {
  while (quick_count[n] > 0) {
    Addr a = quick_list[n][--quick_count[n]];
    Pocket* p = pk(a);
    if (p->len == int32_t(n) && p->type == QUICK_MARK) return p;
  }
  return nullptr;
}

// The newest listed large block that still starts a free block of at least
// n words, taken off the list; or 0.
static Addr big_pop(uint32_t n) {
  for (uint32_t i = big_count; i-- > 0;) {
    Addr a = big_list[i];
    Pocket* p = pk(a);
    bool listed = p->len > 0 && p->type == QUICK_MARK;
    if (listed && uint32_t(p->len) < n) continue;
    std::memmove(big_list + i, big_list + i + 1, (big_count - i - 1) * sizeof(Addr));
    big_count--;
    if (listed) return a;
  }
  return 0;
}

// A block of n words taken from the free space: in use, no references yet,
// no type, its last word cleared.
static inline void claim(Pocket* p, uint32_t n) {
  p->len = -static_cast<int32_t>(n);
  p->refc = 0;
  p->type = 0;
  words(p)[n - 1] = 0;
}

static void stress_tick(uint32_t n) {
  stress_countdown -= n;
  if (stress_countdown > 0) return;
  stress_countdown = heap_stress_words;
  compact(0);
}

Pocket* heap_get_space(uint32_t n) {
  if (n < 3) raise_error(LIMIT_ERROR);
  if (heap_stress && heap == &heaps[HEAP_MAIN]) stress_tick(n);
  if (interrupt_pending && interrupts_armed) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
  Heap* h = heap;
  if (n <= QUICK_MAX && h == &heaps[HEAP_MAIN]) {
    if (Pocket* p = quick_pop(n)) {
      claim(p, n);
      return p;
    }
  }
  if (n >= BIG_MIN && big_count && h == &heaps[HEAP_MAIN]) {
    if (Addr a = big_pop(n)) {
      uint32_t have = uint32_t(len_at(a));
      if (have > n) {   // the rest stays free, and listed while it is large
        Pocket* rest = pk(a + 4 * n);
        rest->len = static_cast<int32_t>(have - n);
        if (have - n >= BIG_MIN) quick_push(rest, have - n);
      }
      if (h->rover == a) h->rover = a + 4 * n;
      Pocket* p = pk(a);
      claim(p, n);
      return p;
    }
  }
  Addr a = h->rover;
  bool wrapped = false;
  uint32_t reclaimed = 0;
  for (;;) {
    int32_t l = len_at(a);
    if (l < 0) {
      Pocket* p = pk(a);
      uint32_t size = uint32_t(-l);
      if (p->refc == 0 && !root_holds(a)) {
        p->refc = 1;
        release(p);
        reclaimed++;
        heap_stats.reclaimed++;
      }
      a += 4 * size;
      continue;
    }
    if (l > 0) {
      if (uint32_t(l) >= n) break;
      if (len_at(a + 4 * uint32_t(l)) > 0) {
        merge_following(h, a);
        continue;
      }
      a += 4 * uint32_t(l);
      continue;
    }
    // The end marker.
    if (!wrapped) {
      wrapped = true;
      a = h->sediment;
      continue;
    }
    h->rover = h->sediment;
    // Room that reclaiming made is used while finding it stays cheap. Once
    // the wrapped scans since the last compaction have passed over the heap
    // a few times, it is compacted and its top raised instead: a heap of
    // long-lived pockets with a hole here and there must not be scanned
    // whole (and censused for garbage namespaces) for every allocation.
    h->scanned += (uint64_t(h->top) - h->base) / 4;
    // (Only the main heap's full() compacts; the others just raise the top.)
    bool cheap = h != &heaps[HEAP_MAIN] || h->scanned < 4 * ((uint64_t(h->top) - h->base) / 4);
    if (reclaimed && cheap) {
      reclaimed = 0;
      a = h->sediment;
      continue;
    }
    // The caches (the namespace collector's census among them) are asked
    // once per fill, here; the compaction that follows does not ask again.
    if (heap_give_back_caches() && cheap) {
      reclaimed = 0;
      a = h->sediment;
      continue;
    }
    h->full(n);   // compacts and raises the top, or raises WS FULL
    h = heap;
    h->scanned = 0;
    reclaimed = 0;
    a = h->sediment;
  }
  uint32_t have = uint32_t(len_at(a));
  if (have > n) len_at(a + 4 * n) = static_cast<int32_t>(have - n);
  Pocket* p = pk(a);
  claim(p, n);
  h->rover = a + 4 * n;
  return p;
}

Pocket* heap_get_aligned(uint32_t n, uint32_t rank, uint32_t align) {
  if (align <= 1) return heap_get_space(n);
  if (n > 0x7FFFFFFFu - align) raise_error(LIMIT_ERROR);
  Pocket* blk = heap_get_space(n + align - 1);
  Addr a = addr_of(blk);
  uint32_t unit = 4 * align;
  uint32_t pad = ((unit - (a + 4 * (3 + rank)) % unit) % unit) / 4;
  Addr p = a + 4 * pad;
  if (pad) {
    len_at(a) = static_cast<int32_t>(pad);
    if (a < heap->sediment) heap->sediment = a;
  }
  uint32_t tail = align - 1 - pad;
  if (tail) {
    len_at(p + 4 * n) = static_cast<int32_t>(tail);
    if (heap->rover == a + 4 * (n + align - 1)) heap->rover = p + 4 * n;
  }
  Pocket* q = pk(p);
  claim(q, n);
  return q;
}

void heap_free_block(Pocket* p) {
  Addr a = addr_of(p);
  p->len = -p->len;
  Heap* h = (a >= heap->base && a < heap->limit) ? heap : heap_owning(a);
  if (!h) system_error(63, static_cast<int>(a));
  if (a < h->sediment) h->sediment = a;
  if (h == &heaps[HEAP_MAIN]) quick_push(p, uint32_t(p->len));
}

void heap_shrink(Pocket* p, uint32_t nwords) {
  uint32_t size = size_of(p);
  if (nwords >= size) return;
  if (nwords < 3) nwords = 3;
  Addr tail = addr_of(p) + 4 * nwords;
  p->len = -static_cast<int32_t>(nwords);
  len_at(tail) = static_cast<int32_t>(size - nwords);
  Heap* h = (tail >= heap->base && tail < heap->limit) ? heap : heap_owning(tail);
  if (h && tail < h->sediment) h->sediment = tail;
}
