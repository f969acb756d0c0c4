// The compactor and the root set.
#include "memory3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "pockutil.h"
#include "unit_support.h"
#include "wscheck.h"

// Every pocket of the main heap in address order.
static std::vector<Addr> pockets_in_order() {
  std::vector<Addr> v;
  for (Addr a = heap->base; a < heap->top;) {
    int32_t l = pk(a)->len;
    if (l < 0) v.push_back(a);
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
  return v;
}

static int32_t mark_value(uint32_t i) { return static_cast<int32_t>(i * 1000003u); }

// A nested vector of n int32 vectors holding i, i+1, ... with every
// `hole_every`-th released, so that the heap is full of holes.
static Pocket* holey_structure(uint32_t n, uint32_t hole_every) {
  LocalRoot outer(new_vector(nested, n), true);
  for (uint32_t i = 0; i < n; i++) {
    Pocket* e = new_vector(int32, 3);
    for (int k = 0; k < 3; k++) static_cast<int32_t*>(data_of(e))[k] = mark_value(i + k);
    e->type |= TW_NARROWED;
    slots_of(outer.p())[i] = addr_of(e);
  }
  for (uint32_t i = 0; i < n; i += hole_every) {
    release_slot(&slots_of(outer.p())[i]);
    slots_of(outer.p())[i] = addr_of(make_int_scalar(mark_value(i)));
  }
  return outer.give();
}

static void expect_structure(Pocket* outer, uint32_t n, uint32_t hole_every) {
  for (uint32_t i = 0; i < n; i++) {
    Pocket* e = pk(slots_of(outer)[i]);
    if (i % hole_every == 0) {
      ASSERT_EQ(rank_of(e), 0u);
      continue;
    }
    ASSERT_EQ(count_of(e), 3u) << i;
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(static_cast<int32_t*>(data_of(e))[k], mark_value(i + k)) << i;
  }
}

TEST(Compact, KeepsOrderAndEveryReference) {
  LocalRoot s(holey_structure(5000, 3), true);
  // Free some blocks low in the heap too.
  for (uint32_t i = 1; i < 5000; i += 7) {
    release_slot(&slots_of(s.p())[i]);
    slots_of(s.p())[i] = addr_of(make_int_scalar(0));
  }
  std::vector<Addr> before = pockets_in_order();
  compact(0);
  std::vector<Addr> after = pockets_in_order();
  ASSERT_LE(after.size(), before.size());
  // Address order is kept: the surviving pockets appear in the same sequence.
  for (size_t i = 1; i < after.size(); i++) ASSERT_LT(after[i - 1], after[i]);
  ws_verify(0);
  for (uint32_t i = 0; i < 5000; i++) {
    Pocket* e = pk(slots_of(s.p())[i]);
    if (i % 3 == 0 || i % 7 == 1) continue;
    for (int k = 0; k < 3; k++) ASSERT_EQ(static_cast<int32_t*>(data_of(e))[k], mark_value(i + k));
  }
}

TEST(Compact, RegistersPointAtTheOneFreeBlockAboveTheLastPocket) {
  LocalRoot s(holey_structure(1000, 2), true);
  compact(0);
  std::vector<Addr> v = pockets_in_order();
  Addr after_last = v.back() + 4 * size_of(pk(v.back()));
  EXPECT_EQ(heap->sediment, after_last);
  EXPECT_EQ(heap->rover, after_last);
  EXPECT_GT(pk(after_last)->len, 0);
  EXPECT_EQ(after_last + 4 * uint32_t(pk(after_last)->len), heap->top);
  // Below it lie pockets and at most the padding that aligned arrays need.
  for (Addr a = heap->base; a < after_last;) {
    int32_t l = pk(a)->len;
    if (l > 0) {
      ASSERT_LT(l, 4);
      ASSERT_LT(pk(a + 4 * l)->len, 0);
    }
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
  double wa = workspace_available();
  EXPECT_EQ(wa, 4.0 * (double(heap_region_words(heap)) - double(heap_used_words(heap)) - 1));
}

TEST(Compact, SlidingArraysKeepTheirAlignment) {
  std::vector<ElType> types = {float64, decf_dpd, cmpx, int64};
  LocalRoot holder(new_vector(nested, 64), true);
  for (int i = 0; i < 64; i++) {
    LocalRoot hole(new_vector(int8, uint32_t(i % 5)), true);   // odd-sized holes in front
    Pocket* a = new_array(types[i % 4], uint32_t(i % 3), 1);
    if (i % 3) for (uint32_t r = 0; r < rank_of(a); r++) shape_of(a)[r] = 1;
    std::memset(data_of(a), i, eltype_desc[types[i % 4]].bytes);
    a->type |= TW_NARROWED;
    slots_of(holder.p())[i] = addr_of(a);
  }
  compact(0);
  for (int i = 0; i < 64; i++) {
    Pocket* a = pk(slots_of(holder.p())[i]);
    uint32_t unit = 4 * eltype_desc[eltype_of(a)].align_words;
    EXPECT_EQ(addr_of(data_of(a)) % unit, 0u) << eltype_names[eltype_of(a)];
    EXPECT_EQ(static_cast<uint8_t*>(data_of(a))[0], uint8_t(i));
    EXPECT_EQ(a->type & TW_PAD, 0u);
  }
}

TEST(Compact, MovesLocalRootsTemporarySlotsAndInteriorPointers) {
  LocalRoot junk(holey_structure(2000, 1), true);   // all holes: lots to slide over
  LocalRoot v(new_vector(int32, 100), true);
  for (int i = 0; i < 100; i++) static_cast<int32_t*>(data_of(v.p()))[i] = i;
  v.interior = static_cast<char*>(data_of(v.p())) + 4 * 40;
  temp_slots[3].p = addr_of(new_vector(int32, 10));
  temp_slots[3].interior = static_cast<char*>(data_of(pk(temp_slots[3].p))) + 8;
  junk.set(nullptr);
  Addr before = v.a;
  compact(0);
  EXPECT_NE(v.a, before) << "the test meant the vector to slide";
  EXPECT_EQ(*reinterpret_cast<int32_t*>(v.interior), 40);
  EXPECT_EQ(v.interior, static_cast<char*>(data_of(v.p())) + 4 * 40);
  EXPECT_EQ(temp_slots[3].interior, static_cast<char*>(data_of(pk(temp_slots[3].p))) + 8);
  temp_release(3);
}

TEST(Compact, SweepFreesFloatingArraysAndNarrowsTheRest) {
  StressPause pause;
  compact(0);
  LocalRoot held(new_vector(int32, 3), true);   // held directly by a root: left alone
  for (int i = 0; i < 3; i++) static_cast<int32_t*>(data_of(held.p()))[i] = i;
  Pocket* floating = new_vector(int32, 3);
  floating->refc = 0;
  Addr floating_at = addr_of(floating);
  LocalRoot box(new_vector(nested, 1), true);
  Pocket* inner = new_vector(int32, 3);
  for (int i = 0; i < 3; i++) static_cast<int32_t*>(data_of(inner))[i] = i;
  slots_of(box.p())[0] = addr_of(inner);
  uint64_t used = heap_used_words(heap);
  compact(0);
  EXPECT_EQ(eltype_of(held.p()), int32);
  EXPECT_EQ(eltype_of(pk(slots_of(box.p())[0])), int8);
  EXPECT_LT(heap_used_words(heap), used);
  (void)floating_at;
}

// A heap that fills asks the caches (the namespace collector) for room once,
// not once before its compaction and again inside it.
static int cache_asked = 0;
static bool counting_cache() {
  cache_asked++;
  return false;
}

TEST(Compact, AFullHeapAsksTheCachesOncePerCompaction) {
  StressPause pause;
  compact(0);
  heap_add_cache(counting_cache);
  LocalRoot held(new_vector(nested, 4096), true);
  uint64_t before = heap_stats.compactions;
  cache_asked = 0;
  for (uint32_t i = 0; i < 4096 && heap_stats.compactions == before; i++) {
    Pocket* v = new_vector(int32, 1u << 12);
    slots_of(held.p())[i] = addr_of(v);
  }
  heap_remove_cache(counting_cache);
  ASSERT_EQ(heap_stats.compactions, before + 1) << "the heap never filled";
  EXPECT_EQ(cache_asked, 1);
}

TEST(Relocate, AHeapImageReloadedAtAnotherBase) {
  StressPause pause;
  const uint32_t n = 3000;
  root_set(RS_USER0, nullptr);
  {
    LocalRoot s(holey_structure(n, 4), true);
    root_set(RS_USER0, s.p());
  }
  compact(0);
  Heap& h = heaps[HEAP_MAIN];
  // Write the image: the root record and the blocks from base to the end marker.
  std::vector<char> image(arena_base + h.base, arena_base + h.top + 4);
  RootRecord roots = *root_record;
  Addr old_base = h.base, old_region = h.base;
  uint64_t region_bytes = uint64_t(h.limit) - h.base;
  uint32_t image_bytes = h.top - h.base;

  Addr new_base = vmem_reserve(region_bytes, 0);
  ASSERT_NE(new_base, 0u);
  ASSERT_NE(new_base, old_base);
  heap_init(&h, new_base, region_bytes, compact_full_handler);
  ASSERT_TRUE(heap_raise_top(image_bytes / 4 + 16, 0));
  std::memcpy(arena_base + new_base, image.data(), image.size());
  h.top = new_base + image_bytes;
  h.rover = h.sediment = h.top;
  *root_record = roots;
  heap_relocate(&h, old_base);
  vmem_unreserve(old_region);

  ws_verify(1);
  ws_verify(0);
  expect_structure(root_pocket(RS_USER0), n, 4);
  EXPECT_EQ(eltype_of(perm_zero()), int8);
  LocalRoot more(new_vector(int32, 1000), true);   // the relocated heap serves
  compact(0);
  expect_structure(root_pocket(RS_USER0), n, 4);
  root_set(RS_USER0, nullptr);
}

// A big temporary made and dropped again finds warm pages: the committed
// memory does not grow. Once the space above the top stays far larger than
// what is in use over several compactions, it goes back to the host.
TEST(Compact, KeepsFreedPagesCommittedThenGivesThemBack) {
  uint64_t saved_keep = heap_keep_bytes;
  heap_keep_bytes = 2u << 20;
  const uint32_t big = 24u << 20;
  {
    LocalRoot t(new_vector(int8, big), true);
    std::memset(data_of(t.p()), 1, big);
  }
  heap->slack_rounds = 0;   // count the compactions of this test only
  compact(0);
  Addr after_free = heap->committed;
  EXPECT_GE(uint64_t(after_free), uint64_t(heap->top) + big);
  {
    heap->slack_rounds = 0;
    LocalRoot t(new_vector(int8, big), true);
    std::memset(data_of(t.p()), 2, big);
    EXPECT_EQ(heap->committed, after_free);
  }
  for (int i = 0; i < 3; i++) compact(0);
  EXPECT_LT(uint64_t(heap->committed), uint64_t(after_free) - big / 2);
  EXPECT_GE(uint64_t(heap->committed), uint64_t(heap->top) + 4);
  // The memory given back is committed again on demand.
  {
    LocalRoot t(new_vector(int8, big), true);
    std::memset(data_of(t.p()), 3, big);
    EXPECT_EQ(static_cast<uint8_t*>(data_of(t.p()))[big - 1], 3);
  }
  heap_keep_bytes = saved_keep;
}
