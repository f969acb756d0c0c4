#include "memory3.h"

#include <cstring>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "narrow.h"
#include "wscheck.h"

// ---------------------------------------------------------------- the system area
//
// The root record, the temporary slots and the compactor's shadow slots lie
// in the arena's system area, so that each has a 32-bit address and can be
// threaded like any slot inside a pocket.

constexpr Addr ROOT_RECORD_AT = SYSTEM_AREA;
constexpr Addr TEMP_SLOTS_AT = SYSTEM_AREA + 1024;
constexpr Addr SHADOW_AT = SYSTEM_AREA + 2 * VM_PAGE;
constexpr uint64_t SHADOW_MAX = (SYSTEM_AREA_BYTES - 2 * VM_PAGE) / 4;

RootRecord* root_record = nullptr;
TempSlot* temp_slots = nullptr;
LocalRoot* local_roots = nullptr;

static void system_area_init() {
  if (root_record) return;
  root_record = reinterpret_cast<RootRecord*>(arena_base + ROOT_RECORD_AT);
  temp_slots = reinterpret_cast<TempSlot*>(arena_base + TEMP_SLOTS_AT);
  std::memset(root_record, 0, sizeof(RootRecord));
  root_record->len = -static_cast<int32_t>(sizeof(RootRecord) / 4);
  root_record->refc = 1;
  root_record->type = KIND_ROOT;
  std::memset(temp_slots, 0, sizeof(TempSlot) * TEMP_SLOTS);
}

// Called by workspace_init before anything else touches the roots.
void roots_init() { system_area_init(); }

void root_set(int i, Pocket* p) {
  if (p) take_ref(p);
  Addr old = root_record->slot[i];
  root_record->slot[i] = p ? addr_of(p) : 0;
  if (is_pocket_ref(old)) release(pk(old));
}

void temp_release(int i) {
  TempSlot& t = temp_slots[i];
  t.interior = nullptr;
  t.cursor = nullptr;
  release_slot(&t.p);
}

void temp_release_all() {
  for (int i = 0; i < TEMP_SLOTS; i++) temp_release(i);
}

// ---------------------------------------------------------------- local roots

LocalRoot::LocalRoot(Pocket* p, bool owning) : a(p ? addr_of(p) : 0), owns(owning), link(local_roots) {
  local_roots = this;
}

LocalRoot::~LocalRoot() {
  // Records pop in the order they were pushed, also while an error unwinds.
  local_roots = link;
  if (owns) release_slot(&a);
}

void LocalRoot::set(Pocket* np) {
  if (owns) release_slot(&a);
  a = np ? addr_of(np) : 0;
  interior = nullptr;
  cursor = nullptr;
}

Pocket* LocalRoot::give() {
  Pocket* p = this->p();
  owns = false;
  a = 0;
  interior = nullptr;
  cursor = nullptr;
  return p;
}

static std::vector<void (*)(SlotVisitor, void*)> extra_walkers;
void roots_add_walker(void (*walker)(SlotVisitor v, void* ctx)) { extra_walkers.push_back(walker); }

void roots_walk(SlotVisitor v, void* ctx) {
  walk_pocket(reinterpret_cast<Pocket*>(root_record), v, ctx);
  for (int i = 0; i < TEMP_SLOTS; i++)
    if (is_pocket_ref(temp_slots[i].p)) v(&temp_slots[i].p, ctx);
  for (LocalRoot* r = local_roots; r; r = r->link)
    if (is_pocket_ref(r->a)) v(&r->a, ctx);
  for (auto w : extra_walkers) w(v, ctx);
}

bool root_holds(Addr a) {
  for (Addr s : root_record->slot)
    if (s == a) return true;
  for (int i = 0; i < TEMP_SLOTS; i++)
    if (temp_slots[i].p == a) return true;
  for (LocalRoot* r = local_roots; r; r = r->link)
    if (r->a == a) return true;
  bool found = false;
  struct Ctx { Addr a; bool* found; } ctx{a, &found};
  for (auto w : extra_walkers)
    w([](Addr* s, void* c) {
        auto* x = static_cast<Ctx*>(c);
        if (*s == x->a) *x->found = true;
      }, &ctx);
  return found;
}

void cursor_move(Cursor* c, intptr_t delta) {
  c->pos += delta;
  c->start += delta;
}

// ---------------------------------------------------------------- caches

static std::vector<bool (*)()> caches;
void heap_add_cache(bool (*give_back)()) { caches.push_back(give_back); }
void heap_remove_cache(bool (*give_back)()) { std::erase(caches, give_back); }
bool heap_give_back_caches() {
  bool any = false;
  for (auto c : caches) any |= c();
  return any;
}

// ---------------------------------------------------------------- compaction
//
// A sliding compactor in the manner of Jonkers: every reference into the
// moving area (from the sediment to the top) is threaded onto a chain that
// starts at its target's reference-count word, each pocket's destination is
// computed, the chains are unthreaded with the destinations, and the pockets
// slide down in address order. Counts are doubled while chains exist so that
// the low bit tells a chain link (odd) from the count at a chain's end (even).

static inline int32_t& len_at(Addr a) { return pk(a)->len; }

// Padding words that put the data of array p on its alignment when the pocket
// starts at address `at`.
static uint32_t alignment_padding(Pocket* p, Addr at) {
  if (!is_array(p)) return 0;
  uint32_t align = eltype_desc[eltype_of(p)].align_words;
  if (align <= 1) return 0;
  uint32_t unit = 4 * align;
  return ((unit - (at + 4 * (3 + rank_of(p))) % unit) % unit) / 4;
}

struct Compaction {
  Addr lo, hi;                         // the moving area [lo, hi)
  Addr* shadow;                        // arena slots standing in for slots outside the arena
  uint32_t shadow_used;
  std::vector<std::pair<Addr*, uint32_t>> shadowed;   // host slot -> shadow index
};
static Compaction cz;

static bool in_arena(const void* p) {
  auto c = static_cast<const char*>(p);
  return c >= arena_base && c < arena_base + arena_size;
}

static void thread_slot(Addr* slot, void*) {
  Addr t = *slot;
  if (t < cz.lo || t >= cz.hi) return;
  if (len_at(t) > 0) {
    // A root left borrowing a pocket that was since freed: it holds nothing.
    *slot = 0;
    return;
  }
  if (!in_arena(slot)) {
    // A slot on the machine stack: thread a stand-in inside the arena.
    if (cz.shadow_used >= SHADOW_MAX) system_error(5, 0);
    uint32_t k = cz.shadow_used++;
    if ((k * 4) % VM_PAGE == 0 && !vmem_commit(SHADOW_AT + 4 * k, VM_PAGE)) system_error(178);
    cz.shadow[k] = t;
    cz.shadowed.push_back({slot, k});
    slot = &cz.shadow[k];
  }
  Pocket* p = pk(t);
  *slot = p->refc;
  p->refc = addr_of(slot) | 1;
}

// Turns interior pointers of roots into offsets from their pockets and back.
template <class F> static void for_each_interior(F f) {
  for (int i = 0; i < TEMP_SLOTS; i++)
    if (is_pocket_ref(temp_slots[i].p)) f(temp_slots[i].p, temp_slots[i].interior, temp_slots[i].cursor);
  for (LocalRoot* r = local_roots; r; r = r->link)
    if (is_pocket_ref(r->a)) f(r->a, r->interior, r->cursor);
}

static void offsets_from_pointers() {
  for_each_interior([](Addr a, char*& interior, Cursor* c) {
    char* base = reinterpret_cast<char*>(pk(a));
    if (interior) interior = reinterpret_cast<char*>(interior - base);
    if (c) cursor_move(c, -reinterpret_cast<intptr_t>(base));
  });
}

static void pointers_from_offsets() {
  for_each_interior([](Addr a, char*& interior, Cursor* c) {
    char* base = reinterpret_cast<char*>(pk(a));
    if (interior) interior = base + reinterpret_cast<intptr_t>(interior);
    if (c) cursor_move(c, reinterpret_cast<intptr_t>(base));
  });
}

// Step 2: the sweep. Simple arrays held directly by roots are marked and left
// alone; the others are freed when nobody holds them or narrowed in place.
static void mark_slot(Addr* slot, void*) {
  Pocket* p = pk(*slot);
  if (kind_of(p) == KIND_SIMPLE) p->type |= TW_SWEEP;
}

static void sweep() {
  for (int i = 0; i < TEMP_SLOTS; i++)
    if (is_pocket_ref(temp_slots[i].p)) mark_slot(&temp_slots[i].p, nullptr);
  for (LocalRoot* r = local_roots; r; r = r->link)
    if (is_pocket_ref(r->a)) mark_slot(&r->a, nullptr);
  for (auto w : extra_walkers) w(mark_slot, nullptr);
  Heap* h = heap;
  for (Addr a = h->base; a < h->top;) {
    int32_t l = len_at(a);
    if (l > 0) {
      a += 4 * uint32_t(l);
      continue;
    }
    if (l == 0) system_error(5, static_cast<int>(a));   // the blocks no longer tile the heap
    Pocket* p = pk(a);
    uint32_t size = uint32_t(-l);
    uint32_t k = kind_of(p);
    if (k == KIND_SIMPLE) {
      if (p->type & TW_SWEEP) {
        p->type &= ~TW_SWEEP;
      } else if (p->refc == 0) {
        heap_free_block(p);
      } else if (!(p->type & (TW_FIXED_TYPE | TW_NARROWED | TW_MAPPED))) {
        narrow_in_place(p);   // may shrink the block; its tail becomes free
      }
    } else if (k == KIND_SUBTYPED && ((p->type >> 4) & 0xFFF) == 0 && p->refc && !root_holds(a)) {
      release(p);
    }
    a += 4 * size;
  }
}

// Step 3: the first real free space from the base, passing over free blocks
// that are exactly the padding their following array needs.
static Addr find_sediment() {
  Heap* h = heap;
  Addr a = h->base;
  for (;;) {
    int32_t l = len_at(a);
    if (l < 0) {
      a += 4 * uint32_t(-l);
      continue;
    }
    if (l == 0) return a;
    Addr next = a + 4 * uint32_t(l);
    if (len_at(next) >= 0) return a;
    Pocket* q = pk(next);
    if (l >= 4 || alignment_padding(q, a) != uint32_t(l)) return a;
    a = next;
  }
}

static void walk_threading(Pocket* p) { walk_pocket(p, thread_slot, nullptr); }

void compact(int64_t n, int64_t headroom, bool give_back) {
  Heap* h = heap;
  heap_stats.compactions++;
  bool armed = interrupts_armed;
  interrupts_armed = false;

  uint64_t free_before = 0;
  heap_quick_clear();
  if (n != -1) {
    sweep();
    if (give_back) heap_give_back_caches();
  }
  for (Addr a = h->base; a < h->top;) {
    int32_t l = len_at(a);
    if (l == 0) system_error(5, static_cast<int>(a));
    if (l > 0) free_before += uint32_t(l);
    a += 4 * uint32_t(l < 0 ? -l : l);
  }

  Addr sed = find_sediment();
  cz.lo = sed;
  cz.hi = h->top;
  cz.shadow = reinterpret_cast<Addr*>(arena_base + SHADOW_AT);
  cz.shadow_used = 0;
  cz.shadowed.clear();

  // Step 4: merge free blocks in the moving area and double the counts.
  for (Addr a = sed; a < h->top;) {
    int32_t l = len_at(a);
    if (l > 0) {
      while (len_at(a + 4 * uint32_t(len_at(a))) > 0) len_at(a) += len_at(a + 4 * uint32_t(len_at(a)));
      a += 4 * uint32_t(len_at(a));
    } else {
      pk(a)->refc <<= 1;
      a += 4 * uint32_t(-l);
    }
  }

  offsets_from_pointers();

  // Step 5: thread every reference into the moving area: the roots, the
  // pockets below the sediment, then (forward) the pockets that move, where
  // each pocket's alignment padding at its destination is noted (step 6).
  roots_walk(thread_slot, nullptr);
  for (Addr a = h->base; a < sed;) {
    int32_t l = len_at(a);
    if (l < 0) walk_threading(pk(a));
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
  uint32_t shift = 0;   // words the current pocket slides down
  for (Addr a = sed; a < h->top;) {
    int32_t l = len_at(a);
    if (l > 0) {
      shift += uint32_t(l);
      a += 4 * uint32_t(l);
      continue;
    }
    Pocket* p = pk(a);
    uint32_t pad = alignment_padding(p, a - 4 * shift);
    p->type = (p->type & ~TW_PAD) | pad << TW_PAD_SHIFT;
    shift -= pad;
    walk_threading(p);
    a += 4 * uint32_t(-l);
  }

  // Step 7: unthread each chain with its pocket's destination. Nothing has
  // moved yet, so every slot is still where it was threaded.
  shift = 0;
  for (Addr a = sed; a < h->top;) {
    int32_t l = len_at(a);
    if (l > 0) {
      shift += uint32_t(l);
      a += 4 * uint32_t(l);
      continue;
    }
    Pocket* p = pk(a);
    uint32_t pad = (p->type & TW_PAD) >> TW_PAD_SHIFT;
    shift -= pad;
    Addr dest = a - 4 * shift;
    uint32_t link = p->refc;
    while (link & 1) {
      Addr* slot = reinterpret_cast<Addr*>(arena_base + (link & ~1u));
      link = *slot;
      *slot = dest;
    }
    p->refc = link;
    a += 4 * uint32_t(-l);
  }
  for (auto& [slot, k] : cz.shadowed) *slot = cz.shadow[k];

  // Step 8: slide, in address order, with each pocket's padding in front.
  Addr to = sed;
  for (Addr a = sed; a < h->top;) {
    int32_t l = len_at(a);
    if (l > 0) {
      a += 4 * uint32_t(l);
      continue;
    }
    uint32_t size = uint32_t(-l);
    Pocket* p = pk(a);
    uint32_t pad = (p->type & TW_PAD) >> TW_PAD_SHIFT;
    p->type &= ~TW_PAD;
    p->refc >>= 1;   // step 9: the count, halved again
    if (pad) {
      len_at(to) = static_cast<int32_t>(pad);
      to += 4 * pad;
    }
    if (to != a) std::memmove(arena_base + to, arena_base + a, 4 * size_t(size));
    to += 4 * size;
    a += 4 * size;
  }
  pointers_from_offsets();

  // Step 10: one free block above the last pocket; then raise the top.
  len_at(to) = 0;
  h->top = to;
  h->rover = h->sediment = to;
  heap_quick_clear();
  interrupts_armed = armed;
  bool ok;
  if (n <= 0) {
    ok = heap_raise_top(0, headroom);
  } else {
    uint64_t want = uint64_t(n) > free_before ? uint64_t(n) : free_before;
    ok = heap_raise_top(want, headroom) || heap_raise_top(uint64_t(n), 0);
  }
  heap_trim(h, to, false);
  if (heap_stress) ws_verify(0);
  if (!ok) raise_error(WS_FULL);
}

void compact_full_handler(uint32_t n) { compact(n, -1, false); }

double workspace_available() {
  compact(0);
  Heap* h = heap;
  return 4.0 * (double(heap_region_words(h)) - double(heap_used_words(h)) - 1);
}

// ---------------------------------------------------------------- relocation

struct Relocation {
  Addr old_lo, old_hi;
  int64_t delta;
};

static void relocate_slot(Addr* slot, void* ctx) {
  auto* r = static_cast<Relocation*>(ctx);
  if (*slot >= r->old_lo && *slot < r->old_hi) *slot = static_cast<Addr>(*slot + r->delta);
}

void heap_relocate(Heap* h, Addr old_base) {
  Relocation r{old_base, static_cast<Addr>(old_base + (h->top - h->base)),
               int64_t(h->base) - int64_t(old_base)};
  if (r.delta == 0) return;
  walk_pocket(reinterpret_cast<Pocket*>(root_record), relocate_slot, &r);
  for (Addr a = h->base; a < h->top;) {
    int32_t l = len_at(a);
    if (l < 0) walk_pocket(pk(a), relocate_slot, &r);
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
}
