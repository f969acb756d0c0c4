// The integrity check finds what it exists to find.
#include "wscheck.h"

#include <gtest/gtest.h>

#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "unit_support.h"

static int check_code() {
  try {
    ws_verify(0);
  } catch (const SystemErrorRaised& e) {
    return e.code;
  }
  return 0;
}

TEST(Verify, FindsCountsPointersAndMarks) {
  StressPause pause;   // a compaction would run the check mid-fault
  EXPECT_EQ(check_code(), 0);

  LocalRoot box(new_vector(nested, 1), true);
  Pocket* child = new_vector(int32, 2);
  slots_of(box.p())[0] = addr_of(child);
  EXPECT_EQ(check_code(), 0);

  child->refc++;                       // one count too many
  EXPECT_EQ(check_code(), 4);
  child->refc--;

  Pocket* gone = new_vector(int32, 2);
  Addr gone_at = addr_of(gone);
  release(gone);                       // a slot into a free block
  Addr saved = slots_of(box.p())[0];
  slots_of(box.p())[0] = gone_at;
  EXPECT_EQ(check_code(), 63);
  slots_of(box.p())[0] = saved;

  child->type |= TW_SWEEP;             // a sweep mark outside a compaction
  EXPECT_EQ(check_code(), 1);
  child->type &= ~TW_SWEEP;

  int32_t len = child->len;            // a length that runs past the top
  child->len = -static_cast<int32_t>((heap->top - addr_of(child)) / 4 + 8);
  EXPECT_EQ(check_code(), 5);
  child->len = len;
  EXPECT_EQ(check_code(), 0);
}
