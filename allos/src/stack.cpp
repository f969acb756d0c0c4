#include "stack.h"

#include <cstring>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "symbol.h"

Pocket* si_top() { return root_pocket(RS_SI); }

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
  words(f)[3] = root_slot(RS_SI);
  root_slot(RS_SI) = addr_of(f);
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
  words(f)[3] = root_slot(RS_SI);
  root_slot(RS_SI) = addr_of(f);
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
  root_slot(RS_SI) = below;   // the reference the frame held moves to the root
  release(f);
}

void si_cut_back(Pocket* keep) {
  Addr k = keep ? addr_of(keep) : 0;
  while (root_slot(RS_SI) && root_slot(RS_SI) != k) frame_pop();
}

uint32_t si_depth() {
  uint32_t n = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) n++;
  return n;
}
