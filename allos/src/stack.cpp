#include "stack.h"

#include <cstring>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "symbol.h"

// ---------------------------------------------------------------- depth
//
// The depth is counted as frames come and go, so that the executor's checks
// against a base depth cost nothing however deep the stack (recursion
// through ⍎ asks at every return). The count belongs to the top it was
// counted for: when the top is another (a workspace loaded or cleared, a
// compaction that moved the frame), the frames are counted again. Code that
// links frames in or out itself tells si_linked.
static uint32_t si_count = 0;
static Addr si_count_top = 0;

static uint32_t si_walk_depth() {
  uint32_t n = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) n++;
  return n;
}

void si_linked(Addr top_before, int delta) {
  if (top_before == si_count_top && top_before) si_count = uint32_t(int64_t(si_count) + delta);
  else si_count = si_walk_depth();
  si_count_top = root_slot(RS_SI);
}

uint32_t si_depth() {
  Addr top = root_slot(RS_SI);
  if (top != si_count_top || !top) {
    si_count = top ? si_walk_depth() : 0;
    si_count_top = top;
  }
  if (heap_stress && si_count != si_walk_depth()) system_error(161, 4);
  return si_count;
}

Pocket* object_new(uint32_t tag, uint32_t nslots, uint32_t nplain) {
  if (uint64_t(nslots) + nplain > 0x0FFFFFFF) raise_error(LIMIT_ERROR);
  uint32_t n = 5 + nslots + nplain;
  Pocket* f = heap_get_space(n);
  std::memset(words(f) + 3, 0, 4 * size_t(n - 3));
  f->refc = 1;
  f->type = tag;
  words(f)[4] = nslots;
  return f;
}

Pocket* frame_push(uint32_t tag, uint32_t nslots, uint32_t nplain) {
  Pocket* f = object_new(tag, nslots, nplain);
  // The new frame takes over the state indicator's reference to the old top.
  Addr before = root_slot(RS_SI);
  words(f)[3] = before;
  root_slot(RS_SI) = addr_of(f);
  si_linked(before, 1);
  return f;
}

void (*frame_leave_hook)(Pocket* f) = nullptr;

// The frame types that undo something on leaving, besides localisation.
struct FrameLeave {
  uint32_t tag;
  void (*leave)(Pocket* f);
};
static FrameLeave frame_leaves[8];

void frame_set_leave(uint32_t tag, void (*leave)(Pocket* f)) {
  for (FrameLeave& l : frame_leaves) {
    if (l.tag == tag || !l.leave) {
      l = {tag, leave};
      return;
    }
  }
  system_error(161, 2);
}

void frame_leave(Pocket* f) {
  uint32_t tag = frame_tag_of(f);
  if (tag == FR_LOCAL) {
    local_frame_leave(f);
    return;
  }
  for (const FrameLeave& l : frame_leaves)
    if (l.leave && l.tag == tag) {
      l.leave(f);
      return;
    }
}

void si_push(Pocket* f) {
  f->refc++;
  Addr before = root_slot(RS_SI);
  words(f)[3] = before;
  root_slot(RS_SI) = addr_of(f);
  si_linked(before, 1);
}

void frame_pop() {
  Pocket* f = si_top();
  if (!f) return;
  // A localisation frame gives the names it shadows their values back; the
  // leave routine may allocate, so the frame is found again.
  frame_leave(f);
  f = si_top();
  if (frame_leave_hook) {
    frame_leave_hook(f);
    f = si_top();
  }
  Addr below = words(f)[3];
  words(f)[3] = 0;
  Addr before = root_slot(RS_SI);
  root_slot(RS_SI) = below;   // the reference the frame held moves to the root
  si_linked(before, -1);
  release(f);
}

void si_cut_back(Pocket* keep) {
  Addr k = keep ? addr_of(keep) : 0;
  while (root_slot(RS_SI) && root_slot(RS_SI) != k) frame_pop();
}

