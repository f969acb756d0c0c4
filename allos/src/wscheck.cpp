/*
 * Checks the workspace in two passes over a census of pockets. walk_blocks tiles each heap in use
 * from base to top and records the in-use blocks, checking their sizes and sweep marks on the way;
 * the external hook adds the pockets that live outside the heaps. Once the address list is sorted,
 * find_pocket maps any reference to its census index. References reached from the root record and
 * from every pocket are tallied as found, and those in temporary slots and local roots as held.
 * Any breach raises a system error carrying the check's code.
 */
#include "wscheck.h"

#include <algorithm>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory3.h"
#include "pocket.h"
#include "pockutil.h"

// Zeroed at the start of each ws_verify, then raised once per array whose length word exceeds its
// need (checked only when mode is not 1).
uint64_t ws_size_mismatches = 0;
void (*ws_external_pockets)(void (*add)(Addr a, void* ctx), void* ctx) = nullptr;

// Integrity codes.
constexpr int CHK_SWEEP_MARK = 1;
constexpr int CHK_COUNTS = 4;
constexpr int CHK_TILING = 5;
constexpr int CHK_BAD_POINTER = 63;

namespace {
struct Census {
  std::vector<Addr> at;          // every pocket in use, in address order
  std::vector<uint32_t> found;   // references found in pockets and global roots
  std::vector<uint32_t> held;    // references held by temporary slots and local roots
};
}  // namespace

// Binary search, so c.at must already be sorted; it gives -1 for an address inside a pocket or in
// a free block.
static long find_pocket(const Census& c, Addr a) {
  auto it = std::lower_bound(c.at.begin(), c.at.end(), a);
  if (it == c.at.end() || *it != a) return -1;
  return it - c.at.begin();
}

static void count_slot(Addr* slot, void* ctx) {
  auto* c = static_cast<Census*>(ctx);
  long i = find_pocket(*c, *slot);
  if (i < 0) system_error(CHK_BAD_POINTER, static_cast<int>(*slot));
  c->found[i]++;
}

// Like count_slot, but tallies into held.
static void hold_slot(Addr* slot, void* ctx) {
  auto* c = static_cast<Census*>(ctx);
  long i = find_pocket(*c, *slot);
  if (i < 0) system_error(CHK_BAD_POINTER, static_cast<int>(*slot));
  c->held[i]++;
}

static void walk_blocks(const Heap& h, int heapno, int mode, Census& c) {
  Addr a = h.base;
  // Lengths are in 4-byte words: positive is a free block, negative is a pocket in use, and zero
  // is the end marker, which must sit at top. For example, len -5 at 0x100 steps to 0x114.
  while (a != h.top) {
    if (a > h.top) system_error(CHK_TILING, heapno);
    int32_t l = pk(a)->len;
    if (l == 0) system_error(CHK_TILING, heapno);   // an end marker short of the top
    if (l > 0) {
      a += 4 * uint32_t(l);
      continue;
    }
    uint32_t size = uint32_t(-l);
    // The 64-bit sum keeps a huge length from wrapping below top.
    if (size < 3 || uint64_t(a) + 4ull * size > h.top) system_error(CHK_TILING, heapno);
    Pocket* p = pk(a);
    if (kind_of(p) == KIND_ROOT || static_cast<int32_t>(p->refc) < 0)
      system_error(CHK_BAD_POINTER, static_cast<int>(a));
    if (kind_of(p) == KIND_SIMPLE && (p->type & TW_SWEEP)) system_error(CHK_SWEEP_MARK, static_cast<int>(a));
    // data_size may throw on a shape it cannot size, and that is reported as a bad pointer.
    if (mode != 1 && is_array(p)) {
      uint32_t r = rank_of(p);
      if (size < 3 + r) system_error(CHK_TILING, static_cast<int>(a));
      uint32_t need;
      try {
        need = data_size(eltype_of(p), r, r ? element_count(r, shape_of(p)) : 1);
      } catch (const AplError&) {
        system_error(CHK_BAD_POINTER, static_cast<int>(a));
      }
      if (size < need) system_error(CHK_BAD_POINTER, static_cast<int>(a));
      if (size > need) ws_size_mismatches++;
    }
    c.at.push_back(a);
    a += 4 * size;
  }
  if (pk(h.top)->len != 0) system_error(CHK_TILING, heapno);
}

void ws_verify(int mode) {
  ws_size_mismatches = 0;
  Census c;
  for (int i = HEAP_COUNT - 1; i >= 0; i--)
    if (heaps[i].in_use) walk_blocks(heaps[i], i, mode, c);
  if (ws_external_pockets)
    ws_external_pockets([](Addr a, void* ctx) { static_cast<Census*>(ctx)->at.push_back(a); }, &c);
  // Heap order does not matter, since the sort fixes the order.
  std::sort(c.at.begin(), c.at.end());
  c.found.assign(c.at.size(), 0);
  c.held.assign(c.at.size(), 0);

  walk_pocket(reinterpret_cast<Pocket*>(root_record), count_slot, &c);
  for (int i = 0; i < TEMP_SLOTS; i++)
    if (is_pocket_ref(temp_slots[i].p)) hold_slot(&temp_slots[i].p, &c);
  for (LocalRoot* r = local_roots; r; r = r->link)
    if (is_pocket_ref(r->a)) hold_slot(&r->a, &c);
  for (Addr a : c.at) walk_pocket(pk(a), count_slot, &c);

  // A root record or local root may hold a pocket with or without counting
  // it (a floating pocket has count 0), so each pocket's count lies between
  // the references pockets hold and those plus the roots'.
  for (size_t i = 0; i < c.at.size(); i++) {
    // With found 2 and held 1, a count of 2 or 3 passes, while 1 or 4 raises code 4.
    uint32_t rc = pk(c.at[i])->refc;
    if (rc < c.found[i] || rc > c.found[i] + c.held[i])
      system_error(CHK_COUNTS, static_cast<int>(c.at[i]));
  }
}
