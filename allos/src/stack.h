// stack: the state indicator, one stack of frame pockets.
//
// Every frame is a tagged object (kind 5) whose word 3 links to the frame
// below (a counted reference); word 4 counts the pointer slots that follow
// from word 5, and plain words may follow those. The root slot RS_SI holds
// the top frame. Calls, parentheses, brackets, localisation and namespace
// switches all push frames here, never onto the machine stack, so that a
// suspended function keeps its callers, a workspace saves its state
// indicator, and deep recursion costs workspace, not machine stack.
#pragma once
#include <cstdint>

#include "memory3.h"
#include "pocket.h"

// Frame tags: kind 5 | subtype << 4 | class << 12.
constexpr uint32_t frame_tag(uint32_t cls, uint32_t subtype) { return 5u | subtype << 4 | cls << 12; }
enum FrameTag : uint32_t {
  FR_PAREN = frame_tag(2, 1),
  FR_BRACKET = frame_tag(2, 2),
  FR_LOCAL = frame_tag(4, 0),
  FR_TRADFN = frame_tag(3, 9),
  FR_TRADFN_SUSPENDED = frame_tag(3, 8),
  FR_EVALUATED_INPUT = frame_tag(3, 3),
  FR_EXECUTE = frame_tag(3, 4),
  FR_INDEX_ITEM = frame_tag(7, 0),
  FR_DFN = 0x5145,
  FR_NSSWITCH = 0x58A5,
  FR_DOTTED = 0x5465,
  FR_TRAIN = frame_tag(5, 210),
  FR_OPERATOR = frame_tag(5, 211),
  FR_CATCH = frame_tag(5, 220),   // a :Trap's catch point (parse)
  FR_GUARD = frame_tag(5, 221),   // a dfn error guard's catch point (parse)
  FR_HOLD = frame_tag(5, 222),    // the tokens a :Hold holds (parse)
  FR_SPACES = frame_tag(5, 223),  // refs.(expression): the spaces and their values so far (parse)
};
constexpr uint32_t FRAME_TAG_MASK = 0xFFF5;   // class, subtype and kind

inline uint32_t frame_tag_of(const Pocket* f) { return f->type & 0xFFFF; }
inline Addr* frame_slots(Pocket* f) { return words(f) + 5; }
inline uint32_t frame_slot_count(Pocket* f) { return words(f)[4]; }
// Plain words after the slots.
inline uint32_t* frame_plain(Pocket* f) { return words(f) + 5 + words(f)[4]; }
inline Pocket* frame_next(Pocket* f) {
  Addr a = words(f)[3];
  return is_pocket_ref(a) ? pk(a) : nullptr;
}

// Records of the frame layout that are not on the state indicator: an index
// list (one slot per index expression, 0 where one is elided), an indexed
// assignment target (the symbol and its index list) and a selection tag of
// selective assignment (index.h).
constexpr uint32_t INDEX_LIST = frame_tag(9, 1);
constexpr uint32_t TARGET_INDEXED = frame_tag(9, 2);
constexpr uint32_t TARGET_SELECTION = frame_tag(9, 3);
// A system variable (or ⎕, ⍞) as an assignment target: a plain record whose
// word 3 is the variable's index.
constexpr uint32_t TARGET_SYSVAR = KIND_PLAIN11 | 0x10;
Pocket* object_new(uint32_t tag, uint32_t nslots, uint32_t nplain);

// The top frame, or null when the state indicator is empty.
inline Pocket* si_top() { return root_pocket(RS_SI); }

// Pushes a frame with `nslots` zeroed pointer slots and `nplain` zeroed
// plain words; returns it (the state indicator holds it).
Pocket* frame_push(uint32_t tag, uint32_t nslots, uint32_t nplain);

// Undoes what frame f did to the workspace besides holding references: a
// localisation frame gives its names their values back; other frame types
// that change something register a routine for their tag. f stays linked and
// allocated: its owner unlinks and releases it.
void frame_leave(Pocket* f);
void frame_set_leave(uint32_t tag, void (*leave)(Pocket* f));

// Pushes an existing frame record (the state indicator takes a reference).
void si_push(Pocket* f);

// Pops the top frame (frame_leave first) and releases it with what its slots
// hold.
void frame_pop();

// Told of every frame that frame_pop is about to pop (still the top), so
// that a frame recording the namespace current before it can make that
// namespace current again. Set by the executor.
extern void (*frame_leave_hook)(Pocket* f);

// Pops frames until `keep` is the top (null: empties the state indicator),
// undoing localisation on the way.
void si_cut_back(Pocket* keep);

// Number of frames on the state indicator.
uint32_t si_depth();
// Code that links a frame in or out itself (below the top, or a frame put
// on top by hand) tells the depth count: the top before the change and the
// frames added (negative: removed).
void si_linked(Addr top_before, int delta);
