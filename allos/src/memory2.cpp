#include "memory2.h"

#include <cstring>

#include "error.h"
#include "memory1.h"
#include "memory3.h"
#include "pockutil.h"

// ---------------------------------------------------------------- release
//
// While a release runs, pockets whose count fell to their kind's threshold
// wait on a pending list threaded through their reference-count words; the
// loop below pops them one at a time, drops a reference from each child and
// frees the block. No recursion, however deep the structure.

void (*mapped_release_hook)(Pocket* p) = nullptr;

static bool releasing = false;
static Addr pending = 0;

bool release_in_progress() { return releasing; }

// Drops one reference from p; queues it (or frees a simple array at once)
// when the count falls to the kind's threshold and no hook keeps it.
static void drop(Pocket* p) {
  uint32_t k = kind_of(p);
  uint32_t c = p->refc - 1;
  if (c > kind_release_threshold[k]) {
    p->refc = c;
    return;
  }
  if (k == KIND_SIMPLE) {
    if (p->type & TW_MAPPED) {
      p->refc = 0;
      if (mapped_release_hook) mapped_release_hook(p);
      return;
    }
    heap_free_block(p);
    return;
  }
  if (kind_release_hook[k]) {
    p->refc = c;
    if (kind_release_hook[k](p)) return;
  }
  p->refc = pending;
  pending = addr_of(p);
}

static void drop_slot(Addr* slot, void*) { drop(pk(*slot)); }

void release_freeing(Pocket* p) {
  if (releasing) {
    drop(p);
    return;
  }
  releasing = true;
  drop(p);
  while (pending) {
    Pocket* q = pk(pending);
    pending = q->refc;
    q->refc = 0;
    uint32_t cls = (q->type >> 12) & 15;
    if (kind_of(q) == KIND_OBJECT && (cls == 2 || cls == 3 || cls == 5 || cls == 7 || cls == 9) &&
        size_of(q) >= 5 + words(q)[4]) {
      // A frame or record with its pointer slots in a row (the executor frees
      // one per call and parenthesis): word 3, then the slots that word 4
      // counts. Walked in line here; pocket.cpp's walk_object says the same.
      uint32_t* w = words(q);
      if (is_pocket_ref(w[3])) drop(pk(w[3]));
      for (uint32_t i = 0, n = w[4]; i < n; i++)
        if (is_pocket_ref(w[5 + i])) drop(pk(w[5 + i]));
    } else {
      walk_pocket(q, drop_slot, nullptr);
    }
    heap_free_block(q);
  }
  releasing = false;
}

void release_slot(Addr* slot) {
  Addr a = *slot;
  *slot = 0;
  if (is_pocket_ref(a)) release(pk(a));
}

// ---------------------------------------------------------------- copies

static void take_child(Addr* slot, void*) { pk(*slot)->refc++; }

// Size and alignment for a copy of p: arrays keep their data alignment.
static Pocket* alloc_like(Pocket* p, uint32_t nwords) {
  if (is_array(p))
    return heap_get_aligned(nwords, rank_of(p), eltype_desc[eltype_of(p)].align_words);
  return heap_get_space(nwords);
}

// After a copy replaced the pocket in `slot`, a cursor that reads it follows.
static void retarget_cursor(Addr* slot, Pocket* from, Pocket* to);

void unshare(Addr* slot) {
  Pocket* p = pk(*slot);
  if (p->refc == 1 && !(p->type & TW_MAPPED)) return;
  uint32_t n = size_of(p);
  Pocket* q = alloc_like(p, n);   // may compact: *slot is a root and follows
  p = pk(*slot);
  std::memcpy(words(q) + 1, words(p) + 1, 4 * (n - 1));
  q->refc = 1;
  q->type &= ~TW_MAPPED;
  walk_pocket(q, take_child, nullptr);
  *slot = addr_of(q);
  retarget_cursor(slot, p, q);
  release(p);
}

// Merges the free blocks behind the pocket at p; returns the words now free there.
static uint32_t free_behind(Pocket* p) {
  Addr next = addr_of(p) + 4 * size_of(p);
  int32_t l = pk(next)->len;
  if (l <= 0) return 0;
  Heap* h = heap_owning(next);
  for (;;) {
    Addr after = next + 4 * uint32_t(pk(next)->len);
    int32_t al = pk(after)->len;
    if (al <= 0) break;
    if (h->rover == after) h->rover = next;
    if (h->sediment == after) h->sediment = next;
    heap_quick_absorbed(after);
    pk(next)->len += al;
  }
  return uint32_t(pk(next)->len);
}

// Takes `extra` words from the free block behind p (which has at least that).
static void extend_into_free(Pocket* p, uint32_t extra) {
  uint32_t size = size_of(p);
  Addr next = addr_of(p) + 4 * size;
  uint32_t avail = uint32_t(pk(next)->len);
  Heap* h = heap_owning(next);
  heap_quick_absorbed(next);
  if (avail > extra) {
    pk(next + 4 * extra)->len = static_cast<int32_t>(avail - extra);
    if (h->rover == next) h->rover = next + 4 * extra;
    if (h->sediment == next) h->sediment = next + 4 * extra;
  } else {
    if (h->rover == next) h->rover = next + 4 * extra;
    if (h->sediment == next) h->sediment = next + 4 * extra;
  }
  std::memset(words(p) + size, 0, 4 * extra);
  p->len = -static_cast<int32_t>(size + extra);
}

bool resize_in_place(Pocket* p, ElType t, uint32_t rank, uint32_t count) {
  uint32_t need = data_size(t, rank, count);
  uint32_t size = size_of(p);
  if (need <= size) return true;
  if (p->refc != 1 || (p->type & TW_MAPPED)) return false;
  if (free_behind(p) < need - size) return false;
  extend_into_free(p, need - size);   // zeroes the new words: nested slots start empty
  return true;
}

void grow(Addr* slot, uint32_t extra) {
  if (extra == 0) return;
  Pocket* p = pk(*slot);
  uint32_t size = size_of(p);
  if (uint64_t(size) + extra > 0x7FFFFFFFu) raise_error(LIMIT_ERROR);
  if (p->refc == 1 && !(p->type & TW_MAPPED) && free_behind(p) >= extra) {
    extend_into_free(p, extra);
    return;
  }
  Pocket* q = alloc_like(p, size + extra);
  p = pk(*slot);
  std::memcpy(words(q) + 1, words(p) + 1, 4 * (size - 1));
  std::memset(words(q) + size, 0, 4 * extra);
  q->refc = 1;
  q->type &= ~TW_MAPPED;
  walk_pocket(q, take_child, nullptr);
  *slot = addr_of(q);
  retarget_cursor(slot, p, q);
  release(p);
}

static void retarget_cursor(Addr* slot, Pocket* from, Pocket* to) {
  Cursor* c = nullptr;
  for (int i = 0; i < TEMP_SLOTS && !c; i++)
    if (&temp_slots[i].p == slot) c = temp_slots[i].cursor;
  for (LocalRoot* r = local_roots; r && !c; r = r->link)
    if (&r->a == slot) c = r->cursor;
  if (!c) return;
  cursor_move(c, reinterpret_cast<char*>(to) - reinterpret_cast<char*>(from));
}
