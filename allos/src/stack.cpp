#include "stack.h"

#include <cstring>

#include "ctrl.h"
#include "error.h"
#include "errrec.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "parse.h"
#include "parse_internal.h"
#include "symbol.h"

Pocket* si_top() { return root_pocket(RS_SI); }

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

// ================================================================ running a line

// Records the event (⎕EN, ⎕DM, ⎕DMX) and shows its display: the message, the
// statement and the caret under column `caret`.
static void show_error_lines(const AplError& e, const char* statement, uint32_t caret) {
  std::vector<std::string> lines = errrec_record(e, statement, caret);
  std::vector<const char*> ptrs;
  for (const std::string& l : lines) ptrs.push_back(l.c_str());
  if (exec_hooks.error) exec_hooks.error(e.en, ptrs.data(), int(ptrs.size()));
}

// Cuts the state indicator back to the base depth.
static void cut_to_base() {
  for (uint32_t d = si_depth(); d > exec_base_depth; d--) frame_pop();
}

// The error display of an error in the context now running.
static void error_report(const AplError& e) {
  std::string statement;
  uint32_t caret = 0;
  bool with_statement = error_statement(&statement, &caret);
  show_error_lines(e, with_statement ? statement.c_str() : nullptr, caret);
}

int exec_line(Pocket* tokstr, Pocket* namelist) {
  // The line runs above whatever the state indicator holds. Its frames go
  // when it ends, unless an error suspends a function it called.
  uint32_t saved_base = exec_base_depth;
  exec_base_depth = si_depth();
  LocalRoot saved_tokstr(nullptr, true), saved_namelist(nullptr, true);
  saved_tokstr.a = reg_take(XR_TOKSTR);
  saved_namelist.a = reg_take(XR_NAMELIST);
  ExecPlain saved_plain = xp();
  dfn_link_markers(tokstr);
  reg_copy(XR_TOKSTR, addr_of(tokstr));
  reg_copy(XR_NAMELIST, addr_of(namelist));
  xp() = ExecPlain{};
  xp().line_end = tokstr_bytes_count(tokstr);
  xp().phase = PH_STMT_BEGIN;
  reg_clear(XR_RESULT);
  int en = 0;
  bool suspended = false;
  try {
    exec_run();
  } catch (const AplError& e) {
    en = e.en;
    if (e.flags & ERR_SIGNALLED) {
      // ⎕SIGNAL: the event is the statement's that called the function
      // that signalled it.
      uint32_t d = si_depth();
      for (Pocket* f = si_top(); f && d > exec_base_depth; f = frame_next(f), d--) {
        if (frame_tag_of(f) != FR_TRADFN) continue;
        LocalRoot t(f);
        si_cut_back(t.p());
        clear_reading_registers();
        context_restore(t.p(), TS_SAVED, TP_SAVED);
        frame_pop();
        xp().err_pos = xp().pending_pos;
        break;
      }
    }
    try {
      error_report(e);
    } catch (const AplError&) {
      // An error while reporting an error: the bare message must do.
      std::string head = error_message(e.en);
      const char* lines[1] = {head.c_str()};
      if (exec_hooks.error) exec_hooks.error(e.en, lines, 1);
    }
    // A full workspace leaves no room to type the next line: its frames go
    // rather than stay suspended.
    if (e.en != WS_FULL) suspended = tradfn_suspend() || call_suspend();
    clear_reading_registers();
  }
  if (!suspended) cut_to_base();
  clear_reading_registers();
  reg_clear(XR_RESULT);
  reg_put(XR_TOKSTR, saved_tokstr.a);
  saved_tokstr.a = 0;
  reg_put(XR_NAMELIST, saved_namelist.a);
  saved_namelist.a = 0;
  xp() = saved_plain;
  exec_base_depth = saved_base < si_depth() ? saved_base : si_depth();
  return en;
}

// A line run nested inside the statement that is reading (evaluated input,
// a script's statement): that statement's registers wait in an
// evaluated-input frame, and the line runs above it.
struct NestedLine {
  LocalRoot frame;
  uint32_t saved_base = 0;
};

static void nested_begin(NestedLine& n, Pocket* tokstr_in, Pocket* namelist_in) {
  LocalRoot rt(tokstr_in), rn(namelist_in);
  dfn_link_markers(rt.p());
  Pocket* f = frame_push(FR_EVALUATED_INPUT, XR_SAVED, XP_WORDS);
  context_save(f);
  n.frame.set(f);
  n.saved_base = exec_base_depth;
  exec_base_depth = si_depth();
  reg_copy(XR_TOKSTR, rt.a);
  reg_copy(XR_NAMELIST, rn.a);
  xp() = ExecPlain{};
  xp().line_end = tokstr_bytes_count(rt.p());
  xp().phase = PH_STMT_BEGIN;
  xp().flags = XF_EVALUATED;
}

// Cuts back to the frame and gives the reading statement its registers back.
static void nested_end(NestedLine& n) {
  exec_base_depth = n.saved_base;
  si_cut_back(n.frame.p());
  clear_reading_registers();
  reg_clear(XR_RESULT);
  context_restore(n.frame.p());
  n.frame.set(nullptr);
  frame_pop();
}

// A statement of a script run by ⎕FIX: like evaluated input, but an error is
// not displayed; the frames are cut back, the caller's registers come back,
// and the error goes on to the caller.
void exec_nested(Pocket* tokstr, Pocket* namelist) {
  NestedLine n;
  nested_begin(n, tokstr, namelist);
  try {
    exec_run();
  } catch (const AplError&) {
    nested_end(n);
    throw;
  }
  nested_end(n);
}

// Evaluated input: an error in the line is displayed, its frames are cut
// back, and no value comes back (the session asks again).
Pocket* exec_evaluate(Pocket* tokstr, Pocket* namelist) {
  NestedLine n;
  nested_begin(n, tokstr, namelist);
  Addr result = 0;
  try {
    exec_run();
    result = reg_take(XR_RESULT);
  } catch (const AplError& e) {
    error_report(e);
  }
  LocalRoot rr(is_pocket_ref(result) ? pk(result) : nullptr, true);
  nested_end(n);
  if (!rr.p() || !is_array(rr.p())) return nullptr;
  return rr.give();
}
