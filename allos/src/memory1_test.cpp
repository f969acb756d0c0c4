// Allocation, release and the array pockets built on them.
#include "memory1.h"

#include <gtest/gtest.h>

#include <cstring>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "unit_support.h"
#include "wscheck.h"

static int error_of(void (*f)()) {
  try {
    f();
  } catch (const AplError& e) {
    return e.en;
  }
  return 0;
}

TEST(GetSpace, ThreeWordsIsTheSmallestBlock) {
  Pocket* p = heap_get_space(3);
  EXPECT_EQ(p->len, -3);
  EXPECT_EQ(p->type, 0u);
  p->refc = 1;
  p->type = KIND_PLAIN11;
  release(p);
  EXPECT_EQ(error_of([] { heap_get_space(2); }), LIMIT_ERROR);
}

TEST(GetSpace, ReclaimsZeroCountPocketsUnlessARootHoldsThem) {
  StressPause pause;   // a compaction would free the floating pocket instead
  compact(0);
  Pocket* held = new_vector(int32, 10);
  held->refc = 0;
  temp_slots[0].p = addr_of(held);
  Pocket* lost = new_vector(int32, 10);
  lost->refc = 0;
  Addr lost_at = addr_of(lost), held_at = addr_of(held);
  uint64_t before = heap_stats.reclaimed;
  // A request no free block can meet makes the scan pass both pockets.
  heap->rover = heap->sediment;
  LocalRoot big(new_vector(int32, 3000000), true);
  EXPECT_EQ(heap_stats.reclaimed, before + 1) << "only the unheld floating pocket goes";
  // Its block was freed, and may since have been taken by the big vector.
  EXPECT_TRUE(pk(lost_at)->len > 0 || lost_at == big.a);
  EXPECT_EQ(temp_slots[0].p, held_at);
  EXPECT_EQ(pk(held_at)->len, -static_cast<int32_t>(data_size(int32, 1, 10)));
  EXPECT_EQ(shape_of(pk(held_at))[0], 10u);
  temp_slots[0].p = 0;
}

TEST(GetSpace, FreedSmallBlockIsTakenAgainUntilAMergeSwallowsIt) {
  StressPause pause;   // a compaction would empty the lists and move the pockets
  compact(0);
  LocalRoot a(new_vector(int32, 3), true), b(new_vector(int32, 3), true), c(new_vector(int32, 1), true);
  uint32_t size = size_of(a.p());
  Addr at_a = a.a, at_b = b.a;
  ASSERT_EQ(at_b, at_a + 4 * size);
  b.set(nullptr);
  LocalRoot d(new_vector(int32, 3), true);
  EXPECT_EQ(d.a, at_b) << "the block just freed, not one from the scan";
  // Both freed and listed, a then d; a scan from a merges d into a and takes both.
  d.set(nullptr);
  a.set(nullptr);
  heap->rover = at_a;
  Pocket* both = heap_get_space(2 * size);
  EXPECT_EQ(addr_of(both), at_a);
  // d's address now lies inside that block and must not be handed out.
  LocalRoot e(new_vector(int32, 3), true);
  EXPECT_TRUE(e.a < at_a || e.a >= at_a + 8 * size);
  heap_free_block(both);
}

// A big temporary made and dropped in a loop takes the same block each time,
// with a small pocket made between, rather than taking turns with untouched
// memory further up the heap.
TEST(GetSpace, ABigBlockJustFreedIsTakenAgain) {
  StressPause pause;   // a compaction would move the pockets
  compact(0);
  heap_raise_top(3u << 20);   // room for the second one above the first
  const uint32_t big = 1u << 20;   // int32 items: 4 MiB
  LocalRoot a(new_vector(int32, big), true);
  Addr first = a.a;
  a.set(nullptr);
  for (int round = 0; round < 3; round++) {
    LocalRoot b(new_vector(int32, big), true);
    EXPECT_EQ(b.a, first) << "round " << round;
    b.set(nullptr);
  }
  // A small pocket carved from the front moves the big one up a little, no more.
  LocalRoot small(new_vector(int32, 1000), true);
  LocalRoot c(new_vector(int32, big), true);
  EXPECT_LT(uint64_t(c.a), uint64_t(first) + 4 * 2000);
}

TEST(GetSpace, FreedLargeBlockIsTakenAgainItsRestStaysListedAndAMergeEndsIt) {
  StressPause pause;
  compact(0);
  const uint32_t n = 100000;   // int32 items: far past the small lists
  LocalRoot a(new_vector(int32, n), true), b(new_vector(int32, n), true), c(new_vector(int32, 1), true);
  uint32_t size = size_of(a.p());
  Addr at_a = a.a, at_b = b.a;
  ASSERT_EQ(at_b, at_a + 4 * size);
  a.set(nullptr);
  heap->rover = c.a;   // the scan would look elsewhere first
  LocalRoot d(new_vector(int32, n / 2), true);
  EXPECT_EQ(d.a, at_a) << "the large block just freed";
  LocalRoot e(new_vector(int32, n / 4), true);
  EXPECT_EQ(e.a, at_a + 4 * size_of(d.p())) << "the rest of it, still listed";
  // Freed and listed, then swallowed by a merge from the block before it.
  e.set(nullptr);
  b.set(nullptr);
  d.set(nullptr);
  heap->rover = at_a;
  Pocket* whole = heap_get_space(size + 10);
  EXPECT_EQ(addr_of(whole), at_a);
  LocalRoot f(new_vector(int32, n / 4), true);
  EXPECT_TRUE(f.a < at_a || f.a >= at_a + 4 * (size + 10)) << "no address inside the merged block";
  heap_free_block(whole);
  ws_verify();
}

TEST(GetSpace, AlignsDataOfWideTypes) {
  struct Case { ElType t; uint32_t rank; uint32_t align_bytes; } cases[] = {
      {float64, 0, 8}, {float64, 1, 8}, {float64, 2, 8}, {float64, 3, 8}, {cmpx, 1, 8},
      {int64, 2, 8},   {decf_dpd, 0, 16}, {decf_dpd, 1, 16}, {decf_dpd, 2, 16}, {decf_dpd, 3, 16}};
  for (const Case& c : cases) {
    for (int i = 0; i < 4; i++) {   // vary what lies in front
      LocalRoot filler(new_vector(int8, i), true);
      LocalRoot r(new_array(c.t, c.rank, 1), true);
      EXPECT_EQ(addr_of(data_of(r.p())) % c.align_bytes, 0u)
          << eltype_names[c.t] << " rank " << c.rank;
    }
  }
}

TEST(WsFull, LeavesTheHeapIntact) {
  LocalRoot keep(new_vector(int32, 5), true);
  for (int i = 0; i < 5; i++) static_cast<int32_t*>(data_of(keep.p()))[i] = i * 7;
  uint64_t region = heap_region_words(heap);
  int en = 0;
  try {
    new_vector(int32, static_cast<uint32_t>(region));   // more words than the region has
  } catch (const AplError& e) {
    en = e.en;
  }
  EXPECT_EQ(en, WS_FULL);
  ws_verify(0);
  for (int i = 0; i < 5; i++) EXPECT_EQ(static_cast<int32_t*>(data_of(keep.p()))[i], i * 7);
  LocalRoot after(new_vector(int32, 1000), true);   // the heap still serves
}

TEST(Release, AMillionDeepNestedListIsFreedWithoutRecursion) {
  StressPause pause;
  // Each level is a one-element nested vector holding the level below.
  LocalRoot head(new_vector(int8, 1), true);
  for (int i = 0; i < 1000000; i++) {
    Pocket* outer = new_vector(nested, 1);
    slots_of(outer)[0] = head.a;   // the reference moves from the root into the pocket
    head.owns = false;
    head.set(outer);
    head.owns = true;
  }
  uint64_t used = heap_used_words(heap);
  head.set(nullptr);
  EXPECT_LT(heap_used_words(heap), used - 1000000 * 4);
}

TEST(Release, EmptyNestedArrayHoldsItsPrototype) {
  LocalRoot proto(make_int_scalar(1000), true);
  Pocket* e = new_vector(nested, 0);
  EXPECT_EQ(size_of(e), 5u);
  slots_of(e)[0] = proto.a;
  take_ref(proto.p());
  EXPECT_EQ(proto.p()->refc, 2u);
  release(e);
  EXPECT_EQ(proto.p()->refc, 1u);
}

TEST(Unshare, CopiesASharedNestedArrayAndCountsItsChildren) {
  LocalRoot child(make_int_scalar(5000), true);
  LocalRoot a(new_vector(nested, 2), true);
  for (int i = 0; i < 2; i++) {
    slots_of(a.p())[i] = child.a;
    take_ref(child.p());
  }
  take_ref(a.p());                  // a second holder
  LocalRoot b(a.p());               // borrows that second reference
  unshare(&b.a);
  ASSERT_NE(b.a, a.a);
  b.owns = true;
  EXPECT_EQ(b.p()->refc, 1u);
  EXPECT_EQ(a.p()->refc, 1u);
  EXPECT_EQ(child.p()->refc, 5u);   // the root, two in a, two in the copy
  unshare(&b.a);                    // unshared now: nothing happens
  EXPECT_EQ(child.p()->refc, 5u);
}

TEST(Resize, GrowsInPlaceIntoFreeSpaceBehind) {
  compact(0);
  LocalRoot v(new_vector(int32, 10), true);
  Addr at = v.a;
  EXPECT_TRUE(resize_in_place(v.p(), int32, 1, 100));
  EXPECT_EQ(v.a, at);
  EXPECT_GE(size_of(v.p()), data_size(int32, 1, 100));
  LocalRoot blocker(new_vector(int32, 1), true);
  EXPECT_FALSE(resize_in_place(v.p(), int32, 1, 1000));   // a pocket lies behind it now
  blocker.set(nullptr);                                   // free space behind again
  take_ref(v.p());
  EXPECT_TRUE(resize_in_place(v.p(), int32, 1, 5)) << "already large enough";
  EXPECT_FALSE(resize_in_place(v.p(), int32, 1, 1000)) << "shared pockets do not grow";
  release(v.p());
}

TEST(Grow, CopiesWhenTheSpaceBehindIsTaken) {
  compact(0);   // no freed blocks waiting on the size lists: the blocker lands behind v
  LocalRoot v(new_vector(int32, 4), true);
  for (int i = 0; i < 4; i++) static_cast<int32_t*>(data_of(v.p()))[i] = 10 + i;
  LocalRoot blocker(new_vector(int32, 1), true);
  Addr old = v.a;
  uint32_t size = size_of(v.p());
  grow(&v.a, 8);
  EXPECT_NE(v.a, old);
  EXPECT_EQ(size_of(v.p()), size + 8);
  for (int i = 0; i < 4; i++) EXPECT_EQ(static_cast<int32_t*>(data_of(v.p()))[i], 10 + i);
  for (uint32_t i = size; i < size + 8; i++) EXPECT_EQ(words(v.p())[i], 0u);
}

// ---------------------------------------------------------------- array pockets

TEST(DataSize, WordsAndLimits) {
  struct Case { ElType t; uint32_t rank, count, words; } ok[] = {
      {boolean, 1, 0, 4},  {boolean, 1, 1, 5},   {boolean, 1, 32, 5},  {boolean, 1, 33, 6},
      {int8, 1, 5, 6},     {int16, 2, 3, 7},     {int32, 0, 1, 4},     {float64, 1, 3, 10},
      {cmpx, 1, 2, 12},    {decf_dpd, 0, 1, 7},  {nested, 1, 0, 5},    {nested, 1, 2, 6},
      {wchar32, 1, 7, 11}, {int64, 1, 1, 6}};
  for (const Case& c : ok)
    EXPECT_EQ(data_size(c.t, c.rank, c.count), c.words) << eltype_names[c.t] << " " << c.count;
  struct Bad { ElType t; uint32_t count; } bad[] = {
      {int32, 1u << 31}, {float64, 1u << 30}, {cmpx, 1u << 29}, {decf_dpd, 1u << 29},
      {int32, (1u << 31) - 1}};   // fits in bytes but the word total reaches 2^31
  for (const Bad& b : bad)
    EXPECT_THROW(data_size(b.t, 1, b.count), AplError) << eltype_names[b.t] << " " << b.count;
  EXPECT_EQ(data_size(boolean, 1, 0xFFFFFFFFu), 3u + 1 + 0x8000000u);
}

TEST(ElementCount, OverflowIsAnErrorUnlessALaterAxisIsEmpty) {
  uint32_t zero_last[] = {100000, 100000, 0};
  uint32_t one_last[] = {100000, 100000, 1};
  EXPECT_EQ(element_count(3, zero_last), 0u);
  EXPECT_THROW(element_count(3, one_last), AplError);
  EXPECT_THROW(multiply_counts(70000, 70000), AplError);
  EXPECT_EQ(multiply_counts(0, 0xFFFFFFFFu), 0u);
  EXPECT_THROW(new_array(int8, 16, 0), AplError);
}

TEST(IntScalar, NarrowestTypeAndCache) {
  struct Case { int64_t v; ElType t; } cases[] = {
      {5, int8}, {-128, int8}, {127, int8}, {300, int16}, {-32768, int16}, {70000, int32},
      {-2147483648LL, int32}, {1LL << 40, int64}, {-(1LL << 40), int64}};
  for (const Case& c : cases) {
    LocalRoot s(make_int_scalar(c.v), true);
    EXPECT_EQ(eltype_of(s.p()), c.t) << c.v;
    EXPECT_EQ(rank_of(s.p()), 0u);
    EXPECT_TRUE(s.p()->type & TW_NARROWED);
  }
  Pocket* a = make_int_scalar(42);
  Pocket* b = make_int_scalar(42);
  EXPECT_EQ(a, b) << "small integers come from the cache";
  release(a);
  release(b);
  LocalRoot big(make_int64_scalar(0, 1), true);
  EXPECT_EQ(eltype_of(big.p()), int64);
  int64_t v;
  std::memcpy(&v, data_of(big.p()), 8);
  EXPECT_EQ(v, 1LL << 32);
}

TEST(FloatTypeScalar, OnlyFloatingTypes) {
  double d = 2.5;
  unsigned char bytes[16] = {};
  std::memcpy(bytes, &d, 8);
  LocalRoot f(make_float_type_scalar(float64, bytes), true);
  EXPECT_EQ(eltype_of(f.p()), float64);
  EXPECT_THROW(make_float_type_scalar(int32, bytes), AplError);
}

TEST(Boolean, BitOrderIsMostSignificantFirst) {
  LocalRoot v(new_vector(boolean, 16), true);
  std::memset(data_of(v.p()), 0, 2);
  bit_set(data_of(v.p()), 9, true);
  EXPECT_EQ(static_cast<uint8_t*>(data_of(v.p()))[1], 0x40);
  EXPECT_TRUE(bit_get(data_of(v.p()), 9));
  EXPECT_FALSE(bit_get(data_of(v.p()), 8));
}

TEST(Permanent, PocketsOfAClearWorkspace) {
  EXPECT_EQ(eltype_of(perm_zero()), int8);
  EXPECT_EQ(eltype_of(perm_one()), int8);
  EXPECT_EQ(count_of(perm_empty_num()), 0u);
  EXPECT_EQ(eltype_of(perm_empty_char()), wchar8);
  Pocket* abc = perm_constant(CONST_ALPHABET);
  ASSERT_NE(abc, nullptr);
  EXPECT_EQ(std::memcmp(data_of(abc), "ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26), 0);
  EXPECT_EQ(std::memcmp(data_of(perm_constant(CONST_DIGITS)), "0123456789", 10), 0);
}
