#include "ctrl.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "aplfun.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "scan.h"
#include "space.h"
#include "stack.h"
#include "symbol.h"
#include "struct.h"
#include "sysname.h"
#include "sysvar.h"

// ================================================================ traditional functions
//
// A call pushes a function frame (the function, the caller's registers and
// the phase to resume) and then a copy of the function's localisation
// template, entered; the function's lines then run one after another in the
// same loop. Returning gives the result name's value to the caller's
// statement. An error leaves the frames where they are, the function
// suspended; →n from the session resumes it at line n, and its callers go on
// with their statements from the registers their frames saved.

bool is_tradfn_frame(const Pocket* f) {
  uint32_t t = frame_tag_of(f);
  return t == FR_TRADFN || t == FR_TRADFN_SUSPENDED;
}

bool is_tradfn_callable(Addr f) {
  if (!is_pocket_ref(f)) return false;
  if (aplfun_is(pk(f))) return true;
  return is_derived(f) && !df_train(pk(f)) && is_pocket_ref(df_slots(pk(f))[1]) &&
         aplfun_is(pk(df_slots(pk(f))[1]));
}

// The innermost traditional-function frame, or null.
Pocket* tradfn_innermost() {
  for (Pocket* f = si_top(); f; f = frame_next(f))
    if (is_tradfn_frame(f)) return f;
  return nullptr;
}

// Whether the running line was entered as a clause (the flag clears).
bool tradfn_take_enter() {
  Pocket* t = tradfn_innermost();
  if (!t || !frame_plain(t)[TP_ENTER]) return false;
  frame_plain(t)[TP_ENTER] = 0;
  return true;
}

// Makes line `line` of the running function the one whose statements run.
// Whether a line of the function goes on with a dfn that an earlier line
// opened: its line marker is followed at once by a dfn line marker.
static bool tradfn_continues_dfn(Pocket* fn, uint32_t line) {
  if (line < 1 || line >= aplfun_line_count(fn)) return false;
  uint32_t start = aplfun_line_start(fn, line), end = aplfun_line_end(fn, line);
  if (end - start < 8) return false;
  const uint8_t* t = aplfun_token_bytes(fn) + start;
  return t[0] == TK_LINE && t[7] == TK_DFN && t[6] == DFN_LINE;
}

// A line that opens a dfn runs as one with the lines that continue it.
static void tradfn_start_line(Pocket* fn, uint32_t line) {
  if (reg(XR_TOKSTR) != words(fn)[FN_TOKENS]) {   // after a trap's expression
    reg_copy(XR_TOKSTR, words(fn)[FN_TOKENS]);
    reg_copy(XR_NAMELIST, words(fn)[FN_NAMES]);
  }
  uint32_t last = line;
  while (tradfn_continues_dfn(fn, last + 1)) last++;
  xp().line_start = aplfun_line_start(fn, line);
  xp().line_end = aplfun_line_end(fn, last);
  xp().stmt_end = xp().line_start;
  xp().phase = PH_STMT_BEGIN;
}

static void tradfn_return();
static void structures_leave_outside(Pocket* t, uint32_t line);

void tradfn_call(Addr f_in, bool dyadic, Phase resume, bool niladic) {
  niladic = niladic || resume == PH_NILADIC;
  LocalRoot f(pk(f_in));
  Addr derived = is_derived(f.a) ? f.a : 0;
  LocalRoot fn(derived ? pk(df_slots(pk(derived))[1]) : f.p());
  uint32_t flags = aplfun_flags(fn.p());
  if (derived && df_slots(pk(derived))[0] == 0) raise_error(SYNTAX_ERROR);
  if (dyadic && !(flags & FNF_LEFT)) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
  if (!dyadic && (flags & FNF_LEFT) && !(flags & FNF_LEFT_OPTIONAL)) raise_error(SYNTAX_ERROR, MSG_NO_MONADIC);
  LocalRoot alpha(nullptr, true), omega(nullptr, true);
  if (dyadic) alpha.a = reg_take(XR_OPERAND);
  if (!niladic) omega.a = reg_take(XR_RIGHT);

  Pocket* fr = frame_push(FR_TRADFN, TRADFN_SLOTS, TRADFN_PLAIN);
  LocalRoot rfr(fr);
  frame_slots(rfr.p())[TS_FN] = fn.a;
  take_ref(fn.p());
  derived = is_derived(f.a) ? f.a : 0;
  if (derived) {
    frame_slots(rfr.p())[TS_DERIVED] = derived;
    take_ref(pk(derived));
  }
  frame_plain(rfr.p())[TP_RESUME] = resume;
  frame_plain(rfr.p())[TP_LINE] = 0;
  frame_slots(rfr.p())[TS_NS] = addr_of(sym_current_ns());
  take_ref(sym_current_ns());

  // The localisation frame: a copy of the template with the arguments,
  // operands and labels as the values to give.
  Pocket* tpl = aplfun_template(fn.p());
  uint32_t n = local_frame_count(tpl);
  LocalRoot lf(local_frame_new(n), true);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t* e = local_frame_entry(aplfun_template(fn.p()), i);
    uint32_t kind = e[2] & 15;
    Addr value = 0;
    Addr dslots = derived ? 1 : 0;
    if (kind == SHADOW_LEFT_ARG) value = alpha.a;
    else if (kind == SHADOW_RIGHT_ARG) value = omega.a;
    else if (kind == SHADOW_LEFT_OPERAND && dslots) value = df_slots(pk(frame_slots(rfr.p())[TS_DERIVED]))[0];
    else if (kind == SHADOW_RIGHT_OPERAND && dslots) value = df_slots(pk(frame_slots(rfr.p())[TS_DERIVED]))[2];
    else if (kind == SHADOW_LABEL) value = e[1];
    if (is_pocket_ref(value)) take_ref(pk(value));
    Pocket* sym = pk(local_frame_entry(aplfun_template(fn.p()), i)[0]);
    local_frame_add(lf.p(), sym, kind, value);
  }
  // On the stack above the function frame, then entered.
  Addr before = root_slot(RS_SI);
  words(lf.p())[3] = before;
  root_slot(RS_SI) = addr_of(lf.give());
  si_linked(before, 1);
  LocalRoot entered(si_top());
  try {
    local_frame_enter(entered, (flags & FNF_RIGHT_LIST) != 0);
  } catch (const AplError&) {
    // The arguments do not fit the header: the call never started.
    LocalRoot below(frame_next(rfr.p()));
    si_cut_back(below.p());
    throw;
  }
  // Only now the caller's registers move into the function frame: an error
  // in the set-up above is the calling statement's.
  context_save(rfr.p(), TS_SAVED, TP_SAVED);

  reg_copy(XR_TOKSTR, addr_of(aplfun_tokens(fn.p())));
  reg_copy(XR_NAMELIST, addr_of(aplfun_names(fn.p())));
  xp() = ExecPlain{};
  xp().flags = XF_TRADFN;
  frame_plain(rfr.p())[TP_LINE] = 0;
  tradfn_next_line();
}

// The current line is done: on to the next (or the branch's target), or
// return when there is none.
void tradfn_next_line() {
  Pocket* t = tradfn_innermost();
  if (!t) system_error(161, 1);
  Pocket* fn = pk(frame_slots(t)[TS_FN]);
  uint32_t* pl = frame_plain(t);
  uint32_t line = pl[TP_JUMP] ? pl[TP_LINE] : pl[TP_LINE] + 1;
  if (!pl[TP_JUMP])
    while (tradfn_continues_dfn(fn, line)) line++;   // they ran with the line that opened the dfn
  pl[TP_JUMP] = 0;
  if (line < 1 || line >= aplfun_line_count(fn)) {
    tradfn_return();
    return;
  }
  pl[TP_LINE] = line;
  // Structures that do not span the line are left.
  structures_leave_outside(t, line);
  t = tradfn_innermost();
  fn = pk(frame_slots(t)[TS_FN]);
  pl = frame_plain(t);
  // A stop set on the line (⎕STOP) suspends the function before it runs;
  // resuming at that line does not stop again.
  if ((*aplfun_line_word(fn, line) & LINE_STOP) && !pl[TP_NOSTOP]) {
    tradfn_start_line(fn, line);
    raise_error(1001);
  }
  pl[TP_NOSTOP] = 0;
  if (*aplfun_line_word(fn, line) & LINE_TRACE && exec_hooks.trace_line) exec_hooks.trace_line(fn, line);
  tradfn_start_line(fn, line);
}

static void tradfn_return() {
  Pocket* t = tradfn_innermost();
  LocalRoot rt(t);
  Pocket* fn = pk(frame_slots(t)[TS_FN]);
  uint32_t flags = aplfun_flags(fn);
  // The result: the value of the result name, read from the entered frame
  // directly above the function frame.
  LocalRoot result(nullptr, true);
  if (flags & FNF_RESULT) {
    Pocket* lf = nullptr;
    for (Pocket* f = si_top(); f && f != rt.p(); f = frame_next(f))
      if (frame_tag_of(f) == FR_LOCAL) lf = f;   // the lowest: the function's own
    Pocket* tpl = aplfun_template(fn);
    if (lf) {
      for (uint32_t i = 0; i < local_frame_count(tpl) && i < local_frame_count(lf); i++) {
        if ((local_frame_entry(tpl, i)[2] & 15) != SHADOW_RESULT) continue;
        Pocket* s = pk(local_frame_entry(lf, i)[0]);
        Addr v = sym_value(s);
        if ((sym_class(s) == NC_VARIABLE || sym_class(s) == NC_NAMESPACE) && is_pocket_ref(v)) {
          take_ref(pk(v));
          result.a = v;
        }
        break;
      }
    }
  }
  si_cut_back(rt.p());   // the localisation frames give the names back
  clear_reading_registers();
  Phase resume = static_cast<Phase>(frame_plain(rt.p())[TP_RESUME]);
  context_restore(rt.p(), TS_SAVED, TP_SAVED);
  frame_pop();
  reg_put(XR_VALUE, result.a ? addr_of(result.give()) : 0);
  if (flags & FNF_RESULT_SHY) xp().flags |= XF_SHY;
  else xp().flags &= ~XF_SHY;
  xp().phase = resume;
}

// The first item of a branch's argument as a line number; BRANCH_EMPTY for
// an empty argument (go on with the next line), which no line number equals.
constexpr int64_t BRANCH_EMPTY = INT64_MIN;
static int64_t branch_line(Addr target) {
  if (!is_pocket_ref(target)) return BRANCH_EMPTY;
  Pocket* p = pk(target);
  if (!is_array(p)) raise_error(DOMAIN_ERROR);
  if (rank_of(p) > 1) raise_error(RANK_ERROR);
  if (count_of(p) == 0) return BRANCH_EMPTY;
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, int32);
  cursor_next(&c);
  int64_t n = c.as_int();
  r.cursor = nullptr;
  return n;
}

// The frames that stay below a function resumed from the session: its
// pendent callers (functions, dfns, ⍎, operators) go on down to the call
// that the session line which stopped made; that line's frame and what lies
// below it belong to earlier lines.
static uint32_t resume_base(Pocket* rs) {
  uint32_t d = 0;
  for (Pocket* g = rs; g; g = frame_next(g)) d++;
  for (Pocket* g = rs; g; g = frame_next(g), d--) {
    uint32_t tag = frame_tag_of(g);
    if (tag == FR_EVALUATED_INPUT || (g != rs && frame_is_suspension(g))) return d;
    Addr* saved;
    const ExecPlain* x;
    if (!frame_saved_context(g, &saved, &x)) continue;
    uint32_t below = dfn_frames_below(g);
    if (saved[0] && !(x->flags & (XF_TRADFN | XF_DFN | XF_EVALUATED))) return d - 1 >= below ? d - 1 - below : 0;
  }
  return 0;
}

// A branch (target 0: the naked branch). In a function it picks the next
// line; from the session it resumes or cuts back the most recent suspended
// function. Returns true when it took control (the statement is over).
bool tradfn_branch(Addr target) {
  if (xp().flags & XF_TRADFN) {
    if (!target) return false;
    int64_t n = branch_line(target);
    if (n == BRANCH_EMPTY) return false;   // →⍬ goes on
    Pocket* t = tradfn_innermost();
    frame_plain(t)[TP_LINE] = n < 0 || n > 0x7FFFFFFF ? 0 : uint32_t(n);
    frame_plain(t)[TP_JUMP] = 1;
    clear_reading_registers();
    tradfn_next_line();
    return true;
  }
  if (xp().flags & XF_DFN) {
    if (target && branch_line(target) < 0) raise_error(DOMAIN_ERROR);   // →⍬ in a dfn
    return false;
  }
  // From the session: the most recent suspension.
  Pocket* s = nullptr;
  for (Pocket* f = si_top(); f; f = frame_next(f))
    if (frame_is_suspension(f)) {
      s = f;
      break;
    }
  if (!s) return false;
  LocalRoot rs(s);
  if (!target) {
    // The naked branch: the suspended function goes with everything above
    // it and the pendent calls below it, down to the next suspension.
    Pocket* below = frame_next(rs.p());
    while (below && !frame_is_suspension(below)) below = frame_next(below);
    LocalRoot rb(below);
    si_cut_back(rb.p());
    exec_base_depth = si_depth();
    clear_reading_registers();
    xp().flags |= XF_SHY;
    xp().stmt_end = xp().line_end;   // the session line is over
    xp().phase = PH_LINE_DONE;
    return true;
  }
  int64_t n = branch_line(target);
  if (n == BRANCH_EMPTY) return false;
  if (frame_tag_of(rs.p()) == FR_DFN) {
    dfn_resume(rs.p(), n);
    return true;
  }
  // Executed text stopped by an error is not resumed at a line: → alone
  // clears it.
  if (frame_tag_of(rs.p()) != FR_TRADFN_SUSPENDED) raise_error(NONCE_ERROR);
  // Resume: the session line goes, the function runs again from line n.
  // The lines that called it are now this line's context: the base is the
  // frame below the function.
  cut_back_to_function(rs.p());
  rs.p()->type = (rs.p()->type & ~0xFFFFu) | FR_TRADFN;
  exec_base_depth = resume_base(rs.p());
  clear_reading_registers();
  Pocket* fn = pk(frame_slots(rs.p())[TS_FN]);
  reg_copy(XR_TOKSTR, addr_of(aplfun_tokens(fn)));
  reg_copy(XR_NAMELIST, addr_of(aplfun_names(fn)));
  reg_clear(XR_RESULT);
  xp() = ExecPlain{};
  xp().flags = XF_TRADFN;
  frame_plain(rs.p())[TP_LINE] = n < 0 || n > 0x7FFFFFFF ? 0 : uint32_t(n);
  frame_plain(rs.p())[TP_JUMP] = 1;
  frame_plain(rs.p())[TP_NOSTOP] = 1;
  tradfn_next_line();
  return true;
}

// ================================================================ suspension and resumption

// Whether a frame directly above a function frame belongs to the function:
// its localisation frames (its own and those of ⎕SHADOW) and the frames of
// its open :Trap and :Hold structures.
bool is_function_own_frame(const Pocket* f) {
  uint32_t tag = frame_tag_of(f);
  return tag == FR_LOCAL || tag == FR_CATCH || tag == FR_HOLD;
}

// Pops every frame above the function frame t except those that belong to
// it. A dfn frame goes with the frames it put below itself.
void cut_back_to_function(Pocket* t_in) {
  LocalRoot t(t_in);
  for (;;) {
    Pocket* top = si_top();
    if (top == t.p()) return;
    bool only_own = true;
    for (Pocket* h = top; h != t.p(); h = frame_next(h))
      if (!is_function_own_frame(h)) only_own = false;
    if (only_own) return;
    frame_pop_call();
  }
}

// Makes the function frame t's function the running context again (after a
// trap or a resumption cut the stack back to it).
void tradfn_reenter(Pocket* t_in) {
  LocalRoot t(t_in);
  t.p()->type = (t.p()->type & ~0xFFFFu) | FR_TRADFN;
  clear_reading_registers();
  Pocket* fn = pk(frame_slots(t.p())[TS_FN]);
  reg_copy(XR_TOKSTR, addr_of(aplfun_tokens(fn)));
  reg_copy(XR_NAMELIST, addr_of(aplfun_names(pk(frame_slots(t.p())[TS_FN]))));
  reg_clear(XR_RESULT);
  xp() = ExecPlain{};
  xp().flags = XF_TRADFN;
}

// After an error: the innermost function above the base is suspended at its
// line, with everything above its localisation frames cut back. False when
// there is no function to suspend.
bool tradfn_suspend() {
  Pocket* t = nullptr;
  uint32_t d = si_depth();
  for (Pocket* f = si_top(); f && d > exec_base_depth; f = frame_next(f), d--)
    if (frame_tag_of(f) == FR_TRADFN) {
      t = f;
      break;
    }
  if (!t) return false;
  LocalRoot rt(t);
  cut_back_to_function(rt.p());
  rt.p()->type = (rt.p()->type & ~0xFFFFu) | FR_TRADFN_SUSPENDED;
  return true;
}

// ================================================================ the frames of :Trap and :Hold
//
// They lie above the function frame with the lines that the structure
// spans: when the function goes on at a line outside them (a branch, :Leave,
// a jump past the closing keyword), the structure is left and its frame goes.

// The frame of function frame t's :Trap or :Hold whose keyword ends at pos.
static Pocket* structure_frame(Pocket* t, uint32_t pos) {
  for (Pocket* f = si_top(); f && f != t; f = frame_next(f)) {
    uint32_t tag = frame_tag_of(f);
    if ((tag == FR_CATCH || tag == FR_HOLD) && frame_plain(f)[SF_POS] == pos) return f;
  }
  return nullptr;
}

// The function (frame t) goes on at `line`: its structures that do not span
// the line are left.
static void structures_leave_outside(Pocket* t_in, uint32_t line) {
  LocalRoot t(t_in);
  for (;;) {
    Pocket* x = nullptr;
    for (Pocket* f = si_top(); f && f != t.p(); f = frame_next(f)) {
      uint32_t tag = frame_tag_of(f);
      if ((tag == FR_CATCH || tag == FR_HOLD) && (line < frame_plain(f)[SF_FROM] || line > frame_plain(f)[SF_TO])) {
        x = f;
        break;
      }
    }
    if (!x) return;
    structure_remove(x);
  }
}

// ================================================================ control structures
//
// The engine that moves between the clauses of a traditional function's
// control structures. Every keyword marker was linked at fix time into its
// structure's ring (aplfun.h); reading a statement right to left, the
// executor evaluates the expression to the keyword's right, then the pair
// (this keyword, the keyword its link names) picks the action. A jump sets
// the function's next line; structures that remember something between
// their keywords (a :For's array and position, a :Select's value) keep a
// record on the function frame's list, tagged with the structure's level.

constexpr uint32_t CTRL_RECORD = frame_tag(9, 6);   // slots: next, value, target; plain: level, kind, index, count, each
enum CtrlRecordPlain : uint32_t { CR_LEVEL, CR_KIND, CR_INDEX, CR_COUNT, CR_EACH };

static const uint8_t* ctrl_bytes() { return tokstr_bytes(reg_p(XR_TOKSTR)); }
static uint32_t kw_link(uint32_t end) {
  const uint8_t* t = ctrl_bytes();
  return uint32_t(t[end - 4]) << 8 | t[end - 3];
}
static uint8_t kw_code(uint32_t end) { return ctrl_bytes()[end - 2]; }
static uint8_t kw_level(uint32_t end) { return ctrl_bytes()[end - 5]; }

static Pocket* ctrl_fn() { return pk(frame_slots(tradfn_innermost())[TS_FN]); }
static uint32_t ctrl_line_of(uint32_t pos) { return aplfun_line_of(ctrl_fn(), pos - 1); }

// Jumps to line n (enter: into a clause statement, whose clause-end marker
// is then skipped).
static void ctrl_jump(uint32_t line, bool enter) {
  Pocket* t = tradfn_innermost();
  frame_plain(t)[TP_LINE] = line;
  frame_plain(t)[TP_JUMP] = 1;
  frame_plain(t)[TP_ENTER] = enter;
  clear_reading_registers();
  tradfn_next_line();
}
static void ctrl_jump_after(uint32_t kw) { ctrl_jump(ctrl_line_of(kw) + 1, false); }
static void ctrl_jump_to(uint32_t kw, bool enter) { ctrl_jump(ctrl_line_of(kw), enter); }

// Records: dropping those of deeper structures, finding and pushing one.
static void ctrl_records_trim(uint32_t level) {
  Pocket* t = tradfn_innermost();
  for (;;) {
    Addr head = frame_slots(t)[TS_RECORDS];
    if (!is_pocket_ref(head) || frame_plain(pk(head))[CR_LEVEL] <= level) return;
    Addr next = frame_slots(pk(head))[0];
    frame_slots(pk(head))[0] = 0;
    frame_slots(t)[TS_RECORDS] = next;
    release(pk(head));
  }
}
static Pocket* ctrl_record(uint32_t level, uint32_t kind) {
  ctrl_records_trim(level);
  Addr head = frame_slots(tradfn_innermost())[TS_RECORDS];
  if (!is_pocket_ref(head)) return nullptr;
  Pocket* r = pk(head);
  if (frame_plain(r)[CR_LEVEL] != level || frame_plain(r)[CR_KIND] != kind) return nullptr;
  return r;
}
static void ctrl_record_drop(uint32_t level) {
  ctrl_records_trim(level);
  Pocket* t = tradfn_innermost();
  Addr head = frame_slots(t)[TS_RECORDS];
  if (!is_pocket_ref(head) || frame_plain(pk(head))[CR_LEVEL] != level) return;
  frame_slots(t)[TS_RECORDS] = frame_slots(pk(head))[0];
  frame_slots(pk(head))[0] = 0;
  release(pk(head));
}
// value: a counted reference, consumed.
static Pocket* ctrl_record_push(uint32_t level, uint32_t kind, Addr value) {
  LocalRoot v(is_pocket_ref(value) ? pk(value) : nullptr, true);
  ctrl_records_trim(level);
  Pocket* r = object_new(CTRL_RECORD, 3, 5);
  Pocket* t = tradfn_innermost();
  frame_slots(r)[0] = frame_slots(t)[TS_RECORDS];
  frame_slots(r)[1] = v.p() ? addr_of(v.give()) : 0;
  frame_plain(r)[CR_LEVEL] = level;
  frame_plain(r)[CR_KIND] = kind;
  frame_slots(t)[TS_RECORDS] = addr_of(r);
  return r;
}

// A function frame's records as a loaded workspace brought them: each a
// record, a :For's index inside what it iterates. `budget` bounds the walk.
bool ctrl_records_valid(Addr head, uint32_t* budget) {
  for (Addr r = head; r; r = frame_slots(pk(r))[0]) {
    if (!(*budget)--) return false;
    if (!is_pocket_ref(r) || frame_tag_of(pk(r)) != CTRL_RECORD || frame_slot_count(pk(r)) != 3 ||
        5ull + 3 + 5 > uint32_t(-pk(r)->len))
      return false;
    Pocket* rec = pk(r);
    const uint32_t* pl = frame_plain(rec);
    if (pl[CR_KIND] != KW_FOR) continue;
    // A :For: the index runs to the count of what it iterates.
    Addr v = frame_slots(rec)[1];
    if (!is_pocket_ref(v) || !is_pocket_ref(frame_slots(rec)[2]) || pl[CR_INDEX] > pl[CR_COUNT] || pl[CR_EACH] > 1)
      return false;
    Pocket* a = pk(v);
    if (!pl[CR_EACH]) {
      if (pl[CR_COUNT] != (is_array(a) ? count_of(a) : 1)) return false;
      continue;
    }
    if (!is_array(a) || eltype_of(a) != nested || rank_of(a) > 1 || count_of(a) == 0) return false;
    for (uint32_t j = 0; j < count_of(a); j++) {
      Addr e = slots_of(a)[j];
      if (!is_pocket_ref(e) || !is_array(pk(e)) || count_of(pk(e)) != pl[CR_COUNT]) return false;
    }
  }
  return true;
}

// Follows the ring from kw to the keyword whose link is `head` and returns
// that keyword (the closing keyword of the structure).
static uint32_t ctrl_closing(uint32_t kw, uint32_t head) {
  uint32_t k = kw;
  for (int i = 0; i < 100000; i++) {
    uint32_t n = kw_link(k);
    if (n == 0) raise_error(SYNTAX_ERROR);
    if (n == head) return k;
    k = n;
  }
  raise_error(SYNTAX_ERROR);
}
// The head of kw's ring: the keyword with one of the head codes.
static uint32_t ctrl_head(uint32_t kw) {
  uint32_t k = kw;
  for (int i = 0; i < 100000; i++) {
    uint8_t c = kw_code(k);
    if (c == KW_IF || c == KW_WHILE || c == KW_REPEAT || c == KW_SELECT || c == KW_TRAP ||
        c == KW_IN || c == KW_INEACH || c == KW_HOLD || c == KW_WITH || c == KW_DISPOSABLE)
      return k;
    k = kw_link(k);
    if (k == 0) raise_error(SYNTAX_ERROR);
  }
  raise_error(SYNTAX_ERROR);
}

static bool is_closer(uint8_t c) {
  return c == KW_END || c == KW_ENDIF || c == KW_ENDWHILE || c == KW_ENDREPEAT || c == KW_ENDFOR ||
         c == KW_ENDSELECT || c == KW_ENDTRAP || c == KW_ENDHOLD || c == KW_ENDWITH || c == KW_ENDDISPOSABLE;
}

// Leaves the loop whose ring holds kw: jump past its closing keyword.
static void ctrl_leave_loop(uint32_t kw) {
  uint32_t head = ctrl_head(kw);
  ctrl_records_trim(kw_level(head));
  if (kw_code(head) == KW_IN || kw_code(head) == KW_INEACH) ctrl_record_drop(kw_level(head));
  ctrl_jump_after(ctrl_closing(head, head));
}

// Whether two arrays match: same shape, same values (⎕CT for floats), items
// compared likewise; an explicit stack, not recursion, for deep nesting.
static bool arrays_match(Pocket* a0, Pocket* b0) {
  std::vector<std::pair<Pocket*, Pocket*>> work{{a0, b0}};
  double ct = sysvar_ct();
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    if (a == b) continue;
    if (!is_array(a) || !is_array(b)) return false;
    if (rank_of(a) != rank_of(b)) return false;
    for (uint32_t i = 0; i < rank_of(a); i++)
      if (shape_of(a)[i] != shape_of(b)[i]) return false;
    uint32_t n = count_of(a);
    bool na = eltype_of(a) == nested, nb = eltype_of(b) == nested;
    if (na || nb) {
      if (na != nb) {
        // A simple array matches a nested one only item by item.
        if (n == 0) continue;
        return false;
      }
      uint32_t m = n ? n : 1;
      for (uint32_t i = 0; i < m; i++) work.push_back({pk(slots_of(a)[i]), pk(slots_of(b)[i])});
      continue;
    }
    bool ca = eltype_desc[eltype_of(a)].flags & EF_CHAR, cb = eltype_desc[eltype_of(b)].flags & EF_CHAR;
    if (n == 0) {
      if (ca != cb) return false;
      continue;
    }
    if (ca != cb) return false;
    LocalRoot ra(a), rb(b);
    Cursor x, y;
    cursor_open(&x, &ra);
    cursor_open(&y, &rb);
    ElType target = ca ? wchar32 : (eltype_of(a) == cmpx || eltype_of(b) == cmpx) ? cmpx : float64;
    cursor_set_target(&x, target);
    cursor_set_target(&y, target);
    bool same = true;
    for (uint32_t i = 0; i < n && same; i++) {
      cursor_next(&x);
      cursor_next(&y);
      if (ca) {
        same = x.as_char() == y.as_char();
      } else {
        double p = x.as_double(), q = y.as_double();
        double tol = ct * std::max(std::fabs(p), std::fabs(q));
        same = p == q || std::fabs(p - q) <= tol;
        if (same && target == cmpx) {
          double pi = x.as_imag(), qi = y.as_imag();
          same = pi == qi || std::fabs(pi - qi) <= ct * std::max(std::fabs(pi), std::fabs(qi));
        }
      }
    }
    ra.cursor = rb.cursor = nullptr;
    if (!same) return false;
  }
  return true;
}

// Item i of an array as a counted reference (a scalar for simple arrays).
// A namespace reference is a scalar: its one item is itself.
static Pocket* item_of(Pocket* a, uint32_t i) { return struct_item(a, i); }

// The next :For iteration: assigns element `index` to the target; with
// :InEach, the vector of element `index` of each array.
static void for_assign(Pocket* rec_in) {
  LocalRoot rec(rec_in);
  uint32_t i = frame_plain(rec.p())[CR_INDEX]++;
  if (frame_plain(rec.p())[CR_EACH]) {
    uint32_t k = count_of(pk(frame_slots(rec.p())[1]));
    LocalRoot v(new_vector(nested, k), true);
    for (uint32_t j = 0; j < k; j++) {
      Pocket* arrays = pk(frame_slots(rec.p())[1]);
      LocalRoot arr(item_of(arrays, j), true);
      Pocket* e = item_of(arr.p(), i);
      slots_of(v.p())[j] = addr_of(e);
    }
    assign_to(pk(frame_slots(rec.p())[2]), v.a);
    return;
  }
  LocalRoot item(item_of(pk(frame_slots(rec.p())[1]), i), true);
  assign_to(pk(frame_slots(rec.p())[2]), item.a);
}

// :Hold tokens. A simple scalar or vector is one token; a nested scalar or
// vector lists tokens, each a simple scalar or vector. The result is a
// nested vector of the tokens.
static Pocket* hold_tokens(Pocket* v_in) {
  LocalRoot v(v_in);
  if (!is_array(v.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(v.p()) > 1) raise_error(RANK_ERROR);
  if (eltype_of(v.p()) != nested) {
    Pocket* z = new_vector(nested, 1);
    take_ref(v.p());
    slots_of(z)[0] = v.a;
    return z;
  }
  uint32_t n = count_of(v.p());
  for (uint32_t i = 0; i < n; i++) {
    Pocket* item = pk(slots_of(v.p())[i]);
    if (!is_array(item) || eltype_of(item) == nested || rank_of(item) > 1) raise_error(DOMAIN_ERROR);
  }
  if (rank_of(v.p()) == 1) {
    take_ref(v.p());
    return v.p();
  }
  Pocket* z = new_vector(nested, 1);
  Pocket* item = pk(slots_of(v.p())[0]);
  take_ref(item);
  slots_of(z)[0] = addr_of(item);
  return z;
}

// Two tokens are the same when they have as many elements and equal
// elements, whatever their element types.
static bool hold_token_same(Pocket* a_in, Pocket* b_in) {
  uint32_t n = count_of(a_in);
  if (count_of(b_in) != n) return false;
  bool ca = eltype_desc[eltype_of(a_in)].flags & EF_CHAR, cb = eltype_desc[eltype_of(b_in)].flags & EF_CHAR;
  if (n == 0) return true;
  if (ca != cb) return false;
  LocalRoot a(a_in), b(b_in);
  bool same = true;
  try {
    Cursor x, y;
    cursor_open(&x, &a);
    cursor_open(&y, &b);
    ElType target = ca ? wchar32 : float64;
    cursor_set_target(&x, target);
    cursor_set_target(&y, target);
    for (uint32_t i = 0; i < n && same; i++) {
      cursor_next(&x);
      cursor_next(&y);
      same = ca ? x.as_char() == y.as_char() : x.as_double() == y.as_double();
    }
  } catch (const AplError&) {
    same = false;
  }
  a.cursor = b.cursor = nullptr;
  return same;
}

// Whether any of the tokens is held: by a :Hold of the state indicator.
static bool hold_taken(Pocket* tokens) {
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    if (frame_tag_of(f) != FR_HOLD) continue;
    Pocket* held = pk(frame_slots(f)[SS_VALUE]);
    for (uint32_t i = 0; i < count_of(held); i++)
      for (uint32_t j = 0; j < count_of(tokens); j++)
        if (hold_token_same(pk(slots_of(held)[i]), pk(slots_of(tokens)[j]))) return true;
  }
  return false;
}

void ctrl_execute(uint8_t code, uint32_t me, Addr value_in, bool is_fn) {
  LocalRoot value(is_pocket_ref(value_in) ? pk(value_in) : nullptr, true);
  if (is_fn) raise_error(SYNTAX_ERROR);
  uint32_t lnk = kw_link(me);
  if (lnk == 0) raise_error(SYNTAX_ERROR);
  uint8_t lc = kw_code(lnk);
  uint32_t level = kw_level(me);
  auto no_value = [&] {
    if (value.p()) raise_error(SYNTAX_ERROR);
  };
  auto condition = [&]() -> bool {
    if (!value.p()) raise_error(SYNTAX_ERROR, 89);
    return boolean_singleton(value.a);
  };
  auto go_on = [&] { xp().phase = PH_STMT_BEGIN; };
  switch (code) {
    case KW_IF: case KW_ELSEIF: case KW_ANDIF: case KW_ORIF: case KW_WHILE: {
      bool c = condition();
      if (lc == KW_ANDIF && code != KW_ORIF) {
        if (c) return go_on();
        if (code == KW_WHILE) return ctrl_leave_loop(me);
        uint32_t k = lnk;
        while (kw_code(k) == KW_ANDIF) k = kw_link(k);
        uint8_t kc = kw_code(k);
        if (kc == KW_CLAUSE_END) return ctrl_jump_to(k, true);
        if (kc == KW_UNTIL || kc == KW_UNTIL_ANDIF || kc == KW_UNTIL_ORIF) return ctrl_leave_loop(k);
        return ctrl_jump_after(k);
      }
      if (lc == KW_ORIF) {
        if (!c) return go_on();
        uint32_t last = lnk;
        while (kw_code(kw_link(last)) == KW_ORIF) last = kw_link(last);
        return ctrl_jump_after(last);
      }
      if (lc == KW_UNTIL) {
        if (c) return go_on();
        return ctrl_leave_loop(me);
      }
      if (lc == KW_CLAUSE_END) {
        if (c) return go_on();
        return ctrl_jump_to(lnk, true);
      }
      if (c) return go_on();
      return ctrl_jump_after(lnk);
    }
    case KW_CLAUSE_END: {
      // Reached by falling out of the clause before: the structure is done.
      uint32_t head = ctrl_head(lnk);
      ctrl_record_drop(kw_level(head));
      return ctrl_jump_after(ctrl_closing(lnk, head));
    }
    case KW_ELSE:
      no_value();
      ctrl_record_drop(level);
      return ctrl_jump_after(lnk);
    case KW_ENDIF: case KW_END: case KW_ENDWHILE: case KW_ENDREPEAT: case KW_ENDFOR:
    case KW_ENDSELECT: case KW_ENDTRAP: case KW_ENDWITH: case KW_ENDHOLD: case KW_ENDDISPOSABLE:
      no_value();
      if (lc == KW_WITH) {
        // The namespace current before the :With comes back.
        if (Pocket* rec = ctrl_record(level, KW_WITH))
          if (Pocket* b = ns_body(frame_slots(rec)[1])) sym_set_current_ns(b);
        ctrl_record_drop(level);
        return go_on();
      }
      if (lc == KW_TRAP || lc == KW_HOLD) {   // the catch point or the tokens go
        if (Pocket* x = structure_frame(tradfn_innermost(), lnk)) structure_remove(x);
      }
      if (lc == KW_WHILE) return ctrl_jump_to(lnk, false);
      if (lc == KW_REPEAT) return ctrl_jump_after(lnk);
      if (lc == KW_IN || lc == KW_INEACH) {
        Pocket* rec = ctrl_record(level, KW_FOR);
        if (!rec) raise_error(SYNTAX_ERROR);
        if (frame_plain(rec)[CR_INDEX] < frame_plain(rec)[CR_COUNT]) {
          for_assign(rec);
          return ctrl_jump_after(kw_link(lnk));   // the line after the :For statement
        }
        ctrl_record_drop(level);
        return go_on();
      }
      if (lc == KW_SELECT || lc == KW_TRAP) ctrl_record_drop(level);
      return go_on();
    case KW_REPEAT:
      no_value();
      return go_on();
    case KW_UNTIL: case KW_UNTIL_ANDIF: case KW_UNTIL_ORIF: {
      bool c = condition();
      if (lc == KW_WHILE) return c ? go_on() : ctrl_jump_to(lnk, false);
      if (lc == KW_REPEAT) return c ? go_on() : ctrl_jump_after(lnk);
      if (lc == KW_UNTIL_ANDIF) {
        if (c) return go_on();
        uint32_t head = ctrl_head(lnk);
        return kw_code(head) == KW_WHILE ? ctrl_jump_to(head, false) : ctrl_jump_after(head);
      }
      if (lc == KW_UNTIL_ORIF) {
        if (!c) return go_on();
        uint32_t last = lnk;
        while (kw_code(kw_link(last)) == KW_UNTIL_ORIF) last = kw_link(last);
        return ctrl_jump_after(last);
      }
      raise_error(SYNTAX_ERROR);
    }
    case KW_IN: {
      if (!value.p()) raise_error(SYNTAX_ERROR);
      uint32_t n = is_array(value.p()) ? count_of(value.p()) : 1;
      if (n == 0) {
        // Nothing to iterate: past the :EndFor (the :For links to it).
        return ctrl_jump_after(kw_link(lnk));
      }
      Pocket* rec = ctrl_record_push(level, KW_FOR, addr_of(value.give()));
      frame_plain(rec)[CR_COUNT] = n;
      // The names to the left are the control variables.
      clear_reading_registers();
      xp().flags |= XF_TARGET | XF_STRAND_TARGET;
      xp().phase = PH_READ;
      return;
    }
    case KW_INEACH: {
      if (!value.p()) raise_error(SYNTAX_ERROR);
      Pocket* v = value.p();
      if (!is_array(v)) raise_error(DOMAIN_ERROR);
      if (rank_of(v) > 1) raise_error(RANK_ERROR);
      if (eltype_of(v) != nested) raise_error(DOMAIN_ERROR);
      uint32_t k = count_of(v), n = 0;
      for (uint32_t j = 0; j < k; j++) {
        Pocket* a = pk(slots_of(v)[j]);
        Pocket* first = pk(slots_of(v)[0]);
        if (!is_array(a) || (rank_of(a) == 0 && eltype_of(a) != nested)) raise_error(DOMAIN_ERROR);
        if (rank_of(a) != rank_of(first)) raise_error(RANK_ERROR);
        for (uint32_t d = 0; d < rank_of(a); d++)
          if (shape_of(a)[d] != shape_of(first)[d]) raise_error(LENGTH_ERROR);
        n = count_of(a);
      }
      if (k == 0 || n == 0) return ctrl_jump_after(kw_link(lnk));
      Pocket* rec = ctrl_record_push(level, KW_FOR, addr_of(value.give()));
      frame_plain(rec)[CR_COUNT] = n;
      frame_plain(rec)[CR_EACH] = 1;
      clear_reading_registers();
      xp().flags |= XF_TARGET | XF_STRAND_TARGET;
      xp().phase = PH_READ;
      return;
    }
    case KW_FOR: {
      Pocket* rec = ctrl_record(level, KW_FOR);
      if (!rec) raise_error(SYNTAX_ERROR);
      if (!value.p()) raise_error(SYNTAX_ERROR);
      Addr tgt = addr_of(value.give());
      frame_slots(rec)[2] = tgt;
      for_assign(rec);
      return go_on();
    }
    case KW_SELECT: {
      if (!value.p()) raise_error(SYNTAX_ERROR);
      if (is_closer(lc)) return ctrl_jump_after(lnk);
      ctrl_record_push(level, KW_SELECT, addr_of(value.give()));
      if (lc == KW_ELSE) return ctrl_jump_after(lnk);
      return ctrl_jump_to(lnk, true);
    }
    case KW_CASE: case KW_CASELIST: {
      if (!value.p()) raise_error(SYNTAX_ERROR);
      Pocket* rec = ctrl_record(level, KW_SELECT);
      if (!rec) raise_error(SYNTAX_ERROR);
      LocalRoot sel(pk(frame_slots(rec)[1]));
      bool hit;
      if (code == KW_CASE) {
        hit = arrays_match(sel.p(), value.p());
      } else {
        hit = false;
        uint32_t n = is_array(value.p()) ? count_of(value.p()) : 0;
        for (uint32_t i = 0; i < n && !hit; i++) {
          LocalRoot it(item_of(value.p(), i), true);
          hit = arrays_match(sel.p(), it.p());
        }
      }
      if (hit) return go_on();
      if (lc == KW_CLAUSE_END) return ctrl_jump_to(lnk, true);
      if (lc == KW_ELSE) return ctrl_jump_after(lnk);
      ctrl_record_drop(level);
      return ctrl_jump_after(lnk);
    }
    case KW_GOTO:
      if (!value.p()) raise_error(SYNTAX_ERROR);
      if (!tradfn_branch(value.a)) go_on();
      return;
    case KW_RETURN: {
      no_value();
      LocalRoot zero(perm_zero());
      tradfn_branch(zero.a);
      return;
    }
    case KW_LEAVE:
      no_value();
      return ctrl_leave_loop(lnk);
    case KW_CONTINUE: {
      no_value();
      uint32_t head = lnk;
      ctrl_records_trim(kw_level(head));
      uint8_t hc = kw_code(head);
      if (hc == KW_IN || hc == KW_INEACH) {
        Pocket* rec = ctrl_record(kw_level(head), KW_FOR);
        if (rec && frame_plain(rec)[CR_INDEX] < frame_plain(rec)[CR_COUNT]) {
          for_assign(rec);
          return ctrl_jump_after(kw_link(head));
        }
        ctrl_record_drop(kw_level(head));
        return ctrl_jump_after(ctrl_closing(head, head));
      }
      // Round the ring from the head: an :Until is tested, else start again.
      for (uint32_t k = kw_link(head); k && k != head; k = kw_link(k))
        if (kw_code(k) == KW_UNTIL) return ctrl_jump_to(k, false);
      return hc == KW_WHILE ? ctrl_jump_to(head, false) : ctrl_jump_after(head);
    }
    case KW_TRAP: {
      if (!value.p()) raise_error(SYNTAX_ERROR);
      trap_numbers_check(value.p());
      // The catch point spans the body: from the :Trap's line to its first
      // clause's (or :EndTrap's). One left behind by a jump back to this
      // :Trap goes first.
      if (Pocket* old = structure_frame(tradfn_innermost(), me)) structure_remove(old);
      uint32_t from = ctrl_line_of(me), to = ctrl_line_of(lnk);
      Pocket* c = catch_push(FR_CATCH, value.p(), me, nullptr);
      frame_plain(c)[SF_FROM] = from;
      frame_plain(c)[SF_TO] = to;
      frame_plain(c)[SF_LEVEL] = level;
      return go_on();
    }
    case KW_WITH: {
      // A namespace, or the name of one, is current until :EndWith.
      if (!value.p()) raise_error(SYNTAX_ERROR);
      LocalRoot to(ns_named(value.p()));
      Pocket* cur = sym_current_ns();
      take_ref(cur);
      ctrl_record_push(level, KW_WITH, addr_of(cur));
      sym_set_current_ns(to.p());
      return go_on();
    }
    case KW_HOLD: {
      if (!value.p()) raise_error(SYNTAX_ERROR);
      LocalRoot tokens(hold_tokens(value.p()), true);
      if (Pocket* old = structure_frame(tradfn_innermost(), me)) structure_remove(old);
      // With one APL thread a token held already is held by this thread, and
      // waiting for it would never end: DEADLOCK, or the :Else clause.
      if (hold_taken(tokens.p())) {
        if (kw_code(lnk) == KW_ELSE) return ctrl_jump_after(lnk);
        raise_error(1008);
      }
      // The tokens are held while the body runs: from the :Hold's line to its
      // :Else's (or :EndHold's).
      uint32_t from = ctrl_line_of(me), to = ctrl_line_of(lnk);
      Pocket* h = frame_push(FR_HOLD, STRUCTURE_SLOTS, STRUCTURE_PLAIN);
      frame_slots(h)[SS_VALUE] = addr_of(tokens.give());
      frame_plain(h)[SF_FROM] = from;
      frame_plain(h)[SF_TO] = to;
      frame_plain(h)[SF_POS] = me;
      frame_plain(h)[SF_LEVEL] = level;
      return go_on();
    }
    case KW_DISPOSABLE:
      // The instances to dispose of when the structure ends. Before classes
      // exist no value holds one: anything but an empty array is not an
      // instance.
      if (!value.p()) raise_error(SYNTAX_ERROR);
      if (!is_array(value.p()) || count_of(value.p()) != 0) raise_error(DOMAIN_ERROR);
      return go_on();
    default:
      raise_error(NONCE_ERROR);
  }
}

// The records of the structures inside the body go; from now on the
// structure spans its clauses too.
void ctrl_trap_caught(Pocket* c_in, int error_number) {
  LocalRoot c(c_in);
  uint32_t level = frame_plain(c.p())[SF_LEVEL];
  uint32_t me = frame_plain(c.p())[SF_POS];
  ctrl_record_drop(level);
  uint32_t lnk = kw_link(me);
  if (lnk == 0) raise_error(SYNTAX_ERROR);
  frame_plain(c.p())[SF_TO] = ctrl_line_of(ctrl_closing(me, me));
  if (kw_code(lnk) == KW_CLAUSE_END) {
    LocalRoot en(make_int_scalar(error_reported_number(error_number)), true);
    ctrl_record_push(level, KW_SELECT, addr_of(en.give()));
    ctrl_jump_to(lnk, true);
  } else {
    ctrl_jump_after(lnk);
  }
}
