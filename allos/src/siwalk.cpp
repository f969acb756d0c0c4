#include "siwalk.h"

#include <string>
#include <vector>

#include "aplfun.h"
#include "chartext.h"
#include "ctrl.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "op.h"
#include "parse.h"
#include "parse_internal.h"
#include "pockutil.h"
#include "space.h"
#include "stack.h"
#include "symbol.h"
#include "sysname.h"
#include "wsfile.h"

// Integrity code of a system-name table without ⎕STATE.
constexpr int CHK_SIWALK = 175;

// ================================================================ levels
//
// A level is the frame of a traditional function, a dfn, ⍎ or evaluated
// input, with the localisation frames that belong to it: those above it
// (its header's and ⎕SHADOW's) and, for a dfn, those its call put below it.
// The session is the bottom level, with any localisation frames left below
// every call (⎕SHADOW typed in the session).

namespace {

struct Level {
  bool suspended = false;
  bool localised = false;
  int32_t before = 0;   // the class the name had before this level localised it
  Addr saved = 0;       // and its value then (borrowed)
};

}  // namespace

static bool is_level_frame(uint32_t tag) {
  return tag == FR_TRADFN || tag == FR_TRADFN_SUSPENDED || tag == FR_DFN || tag == FR_EXECUTE ||
         tag == FR_EVALUATED_INPUT;
}

// Notes a localisation frame's entry for the name in the level. Frames are
// met from the top down, so the one met last is the one that saved the value
// from before the level.
static void note_local(Pocket* f, const std::u32string& name, Level* lv) {
  uint32_t n = local_frame_count(f);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t* e = local_frame_entry(f, i);
    if (!is_pocket_ref(e[0])) continue;
    Pocket* s = pk(e[0]);
    if (kind_of(s) != KIND_SYMBOL || sym_text(s) != name) continue;
    lv->localised = true;
    lv->before = name[0] == U'⎕' ? -1 : int32_t(e[2] & 15);
    lv->saved = e[1];
  }
}

static std::vector<Level> levels_of(const std::u32string& name) {
  std::vector<Level> out;
  Level cur;
  uint32_t skip = 0;   // frames below a dfn that are its call's
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    uint32_t tag = frame_tag_of(f);
    if (tag == FR_LOCAL) note_local(f, name, &cur);
    if (skip) {
      if (--skip == 0) {
        out.push_back(cur);
        cur = Level{};
      }
      continue;
    }
    if (!is_level_frame(tag)) continue;
    cur.suspended = tag == FR_TRADFN_SUSPENDED;
    skip = dfn_frames_below(f);
    if (skip) continue;
    out.push_back(cur);
    cur = Level{};
  }
  if (skip) {
    out.push_back(cur);
    cur = Level{};
  }
  out.push_back(cur);   // the session
  return out;
}

// ================================================================ ⎕STATE
//
// The result has four items, levels from the top: where the name is
// localised; where the level is suspended; for each localising level the
// class the name had before (¯1 for a system name); for each of those whose
// class was not 0 the value it had (an empty vector when there was none).

static Pocket* bool_vector(const std::vector<Level>& lv, bool Level::*field) {
  Pocket* z = new_vector(boolean, uint32_t(lv.size()));
  for (size_t i = 0; i < lv.size(); i++) bit_set(data_of(z), uint32_t(i), lv[i].*field);
  return z;
}

static Pocket* quad_state(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_array(w.p()) || rank_of(w.p()) > 1 || eltype_of(w.p()) == nested ||
      !(eltype_desc[eltype_of(w.p())].flags & EF_CHAR))
    raise_error(DOMAIN_ERROR);
  std::u32string name = chartext_read(w.p());
  while (!name.empty() && name.back() == U' ') name.pop_back();
  while (!name.empty() && name.front() == U' ') name.erase(name.begin());
  if (name.empty()) raise_error(DOMAIN_ERROR);
  std::vector<Level> lv = levels_of(name);
  std::vector<int32_t> classes;
  uint32_t values = 0;
  for (const Level& l : lv) {
    if (!l.localised) continue;
    classes.push_back(l.before);
    if (l.before != 0) values++;
  }
  LocalRoot z(new_vector(nested, 4), true);
  for (uint32_t i = 0; i < 4; i++) slots_of(z.p())[i] = addr_of(perm_zero());
  perm_zero()->refc += 4;
  auto put = [&z](uint32_t i, Pocket* v) {
    Addr* slot = &slots_of(z.p())[i];
    Addr old = *slot;
    *slot = addr_of(v);
    release(pk(old));
  };
  put(0, bool_vector(lv, &Level::localised));
  put(1, bool_vector(lv, &Level::suspended));
  {
    Pocket* c = new_vector(int32, uint32_t(classes.size()));
    std::copy(classes.begin(), classes.end(), static_cast<int32_t*>(data_of(c)));
    narrow_in_place(c);
    put(2, c);
  }
  {
    LocalRoot v(new_vector(nested, values), true);
    // The saved values are found again after the last allocation: until
    // they are held by v, a compaction may move them.
    uint32_t i = 0;
    for (const Level& l : levels_of(name)) {
      if (!l.localised || l.before == 0) continue;
      Pocket* p = is_pocket_ref(l.saved) && is_array(pk(l.saved)) ? pk(l.saved) : perm_empty_num();
      take_ref(p);
      slots_of(v.p())[i++] = addr_of(p);
    }
    if (values == 0) {
      take_ref(perm_empty_num());
      slots_of(v.p())[0] = addr_of(perm_empty_num());
    }
    put(3, v.give());
  }
  return z.give();
}

// ================================================================ a loaded state indicator
//
// A workspace brings its state indicator, and going on from it reads every
// saved position, line number, phase and record as it stands. The loader has
// made sure that each reference names a pocket; here each frame must be one
// that the executor makes: a known tag with its own numbers of slots and
// plain words, the references it reads of the kinds it reads them as, its
// positions at token boundaries inside the token string they index, its
// line numbers inside its function, and a phase to resume with that the
// frames below can take. The rules change with the frame layouts above.

namespace {

struct SiCheck {
  uint32_t budget;                 // frames and records still allowed: a cycle runs out
  std::vector<Pocket*> frames;     // top first
  size_t at = 0;                   // the frame being checked
};

bool si_shape(Pocket* f, uint32_t slots, uint32_t plain) {
  return frame_slot_count(f) == slots && 5ull + slots + plain <= uint32_t(-f->len);
}

bool si_object(Addr a, uint32_t tag, uint32_t slots, uint32_t plain) {
  return is_pocket_ref(a) && frame_tag_of(pk(a)) == tag && si_shape(pk(a), slots, plain);
}

bool si_tokens(Addr tokstr, Addr names, std::vector<bool>* b, uint32_t* len) {
  return is_pocket_ref(tokstr) && is_pocket_ref(names) && ws_token_string_check(pk(tokstr), pk(names), b, len);
}

// The end of a dfn marker or control keyword (sub-code `code`, any when
// 0xFFFF) at `end` of t.
bool si_marker_end(const uint8_t* t, uint32_t len, const std::vector<bool>& b, uint32_t end, uint32_t code = 0xFFFF) {
  return end >= 5 && end <= len && b[end] && t[end - 1] == TK_DFN && b[end - 5] && (code == 0xFFFF || t[end - 2] == code);
}

bool si_is_call(uint32_t tag) { return tag == FR_TRADFN || tag == FR_TRADFN_SUSPENDED || tag == FR_DFN; }

// A phase that a call or ⍎ resumes with, given what stays below it.
bool si_resume_valid(uint32_t phase, Pocket* below) {
  uint32_t tag = below ? frame_tag_of(below) : 0;
  switch (phase) {
    case PH_AFTER_APPLY: case PH_PHRASE_VALUE: case PH_NILADIC: return true;
    case PH_NS_BACK: return tag == FR_NSSWITCH;
    case PH_OP_RESUME: return tag == FR_OPERATOR;
    case PH_MODIFY_DONE: return tag == FR_MODIFY;
    case PH_SPACES_ITEM: return tag == FR_SPACES;
    default: return false;
  }
}

// The innermost frame below `from` that is a call, or null.
Pocket* si_call_below(Pocket* from) {
  for (Pocket* g = from; g; g = frame_next(g))
    if (si_is_call(frame_tag_of(g))) return g;
  return nullptr;
}

// What a register that holds an array may hold: an array, a namespace, or
// an assignment target.
bool si_value_valid(Addr v) { return !is_pocket_ref(v) || is_array(pk(v)) || ns_body(v) || is_target_item(pk(v)); }
bool si_function_valid(Addr v) { return !is_pocket_ref(v) || is_derived(v) || aplfun_is(pk(v)) || is_dfn_value(v); }

// The phrase registers that contexts, parentheses and dotted names save:
// arrays where arrays wait, functions where functions wait, and an index
// list exactly when the flags say one waits.
bool si_registers_valid(Addr array, Addr operand, Addr right, Addr tokfn, Addr pending, Addr index, uint32_t flags) {
  if (!si_value_valid(array) || !si_value_valid(operand) || !si_value_valid(right)) return false;
  if (!si_function_valid(tokfn) || !si_function_valid(pending)) return false;
  if (flags >= 2 * XF_TRADFN || bool(flags & XF_INDEX_WAITING) != (index != 0)) return false;
  return !index || (is_pocket_ref(index) && si_object(index, INDEX_LIST, frame_slot_count(pk(index)), 0));
}

// A reading context saved at slots s and plain words p: the registers of a
// statement that called something. `below` is the frame that is on top when
// it goes on.
bool si_context_valid(Addr* s, const uint32_t* p, Pocket* below, uint32_t resume) {
  std::vector<bool> b;
  uint32_t len = 0;
  if (!s[0] && !s[1] && resume == PH_OP_RESUME) {
    // A call that an operator's machine made: the machine's own record
    // holds the statement, and nothing is read before it goes on.
    ExecPlain x;
    std::memcpy(&x, p, sizeof x);
    return (x.pos | x.stmt_start | x.stmt_end | x.line_end | x.line_start) == 0 && x.phase <= PH_MODIFY_DONE &&
           x.phrase <= PE_KEYWORD && x.flags < 2 * XF_TRADFN;
  }
  if (!si_tokens(s[0], s[1], &b, &len)) return false;
  const uint8_t* t = tokstr_bytes(pk(s[0]));
  ExecPlain x;
  std::memcpy(&x, p, sizeof x);
  if (!si_registers_valid(s[XR_ARRAY - XR_TOKSTR], s[XR_OPERAND - XR_TOKSTR], s[XR_RIGHT - XR_TOKSTR],
                          s[XR_TOKFN - XR_TOKSTR], s[XR_PENDING - XR_TOKSTR], s[XR_INDEX - XR_TOKSTR], x.flags) ||
      !si_value_valid(s[XR_VALUE - XR_TOKSTR]) || !si_value_valid(s[XR_RESULT - XR_TOKSTR]))
    return false;
  for (uint32_t v : {x.pos, x.stmt_start, x.stmt_end, x.line_end, x.line_start})
    if (v > len || !b[v]) return false;
  for (uint32_t v : {x.err_pos, x.pending_pos, x.tokfn_pos})
    if (v > len) return false;
  if (x.phase > PH_MODIFY_DONE || x.phrase > PE_KEYWORD || x.flags >= 2 * XF_TRADFN) return false;
  if ((x.flags & XF_DFN) && (x.flags & XF_TRADFN)) return false;
  if (x.stmt_start > x.pos || x.pos > x.stmt_end) return false;
  if (x.phrase == PE_KEYWORD && !si_marker_end(t, len, b, x.kw_end, x.kw_code)) return false;
  Pocket* call = si_call_below(below);
  if (x.flags & XF_DFN) {
    // Its statements come from the markers of the dfn that runs it.
    if (!call || frame_tag_of(call) != FR_DFN || frame_slots(call)[DS_TOKSTR] != s[0]) return false;
    const uint32_t* dp = frame_plain(call);
    if (x.stmt_start < dp[DP_OPEN_END] || x.stmt_end > dp[DP_CLOSE_START]) return false;
    return true;
  }
  // A line: statements follow its line marker and its diamonds.
  if (x.line_start > x.line_end || x.stmt_end > x.line_end) return false;
  // A namespace's expression reads one statement between parentheses: no
  // line marker begins it, and nothing follows the statement it reads.
  if (x.line_start < x.line_end && t[x.line_start] != TK_LINE && x.stmt_end != x.line_end) return false;
  bool at_diamond = x.stmt_end + 3 <= len && b[x.stmt_end + 3] && t[x.stmt_end + 2] == TK_DIAMOND;
  if (x.stmt_end != x.line_start && x.stmt_end != x.line_end && !at_diamond) return false;
  if ((x.flags & XF_TRADFN) && (!call || frame_tag_of(call) == FR_DFN)) return false;
  return true;
}


bool si_tradfn_valid(SiCheck& c, Pocket* f) {
  if (!si_shape(f, TRADFN_SLOTS, TRADFN_PLAIN)) return false;
  Addr* sl = frame_slots(f);
  const uint32_t* pl = frame_plain(f);
  if (!is_pocket_ref(sl[TS_FN]) || !aplfun_is(pk(sl[TS_FN]))) return false;
  if (sl[TS_DERIVED] && !is_derived(sl[TS_DERIVED])) return false;
  if (!is_pocket_ref(sl[TS_NS]) || !ns_is_body(pk(sl[TS_NS]))) return false;
  if (pl[TP_LINE] >= aplfun_line_count(pk(sl[TS_FN])) || pl[TP_NOSTOP] > 1 || pl[TP_JUMP] > 1 || pl[TP_ENTER] > 1)
    return false;
  Pocket* below = frame_next(f);
  if (!si_resume_valid(pl[TP_RESUME], below)) return false;
  return ctrl_records_valid(sl[TS_RECORDS], &c.budget) && si_context_valid(sl + TS_SAVED, pl + TP_SAVED, below, pl[TP_RESUME]);
}

bool si_dfn_valid(Pocket* f, uint32_t depth_below) {
  if (!si_shape(f, DFN_SLOTS, DFN_PLAIN)) return false;
  Addr* sl = frame_slots(f);
  const uint32_t* pl = frame_plain(f);
  std::vector<bool> b;
  uint32_t len = 0;
  if (!si_tokens(sl[DS_TOKSTR], sl[DS_NAMELIST], &b, &len)) return false;
  const uint8_t* t = tokstr_bytes(pk(sl[DS_TOKSTR]));
  uint32_t open = pl[DP_OPEN_END], close = pl[DP_CLOSE_START];
  if (!si_marker_end(t, len, b, open, DFN_OPEN) || close < open || !si_marker_end(t, len, b, close + 5)) return false;
  uint8_t cc = t[close + 3];
  if (cc != DFN_CLOSE && cc != DFN_CLOSE_MONADIC && cc != DFN_CLOSE_DYADIC) return false;
  for (uint32_t m : {pl[DP_CUR], pl[DP_PART]})
    if (m && (m < open || m > close + 5 || !si_marker_end(t, len, b, m))) return false;
  if (!si_marker_end(t, len, b, pl[DP_CUR])) return false;
  if (pl[DP_KIND] != 0 && pl[DP_KIND] != 4 && pl[DP_KIND] != 5) return false;
  if (pl[DP_FLAGS] > 7 || pl[DP_STAGE] > DST_ERROR_EXPR || pl[DP_BELOW] > depth_below) return false;
  if (!is_pocket_ref(sl[DS_SELF]) || (frame_tag_of(pk(sl[DS_SELF])) != FR_DFN)) return false;
  if (sl[DS_DERIVED] && !is_derived(sl[DS_DERIVED])) return false;
  if (!is_pocket_ref(sl[DS_NS]) || !ns_is_body(pk(sl[DS_NS]))) return false;
  // The frames it put below itself: its local names and its guards.
  Pocket* g = frame_next(f);
  for (uint32_t i = 0; i < pl[DP_BELOW]; i++, g = frame_next(g)) {
    uint32_t tag = frame_tag_of(g);
    if (tag != FR_LOCAL && tag != FR_GUARD) return false;
  }
  if (!si_resume_valid(pl[DP_RESUME], g)) return false;
  return si_context_valid(sl + DS_SAVED, pl + DP_SAVED, g, pl[DP_RESUME]);
}

// A catch point of a :Trap (FR_CATCH, in the function below it) or of a
// dfn's error guard (FR_GUARD, in the dfn above it), or a :Hold's frame.
bool si_structure_valid(Pocket* f, Pocket* above) {
  if (!si_shape(f, STRUCTURE_SLOTS, STRUCTURE_PLAIN)) return false;
  const uint32_t* pl = frame_plain(f);
  if (pl[SF_SPENT] > 1 || pl[SF_FROM] > pl[SF_TO]) return false;
  uint32_t tag = frame_tag_of(f);
  Addr v = frame_slots(f)[SS_VALUE];
  if (tag != FR_HOLD && v && !si_object(v, TRAP_SAVED, 2, 0)) return false;
  Pocket* owner = tag == FR_GUARD ? above : si_call_below(frame_next(f));
  if (!owner) return false;
  // A guard's dfn is above it, not yet checked.
  if (tag == FR_GUARD && (frame_tag_of(owner) != FR_DFN || !si_shape(owner, DFN_SLOTS, DFN_PLAIN))) return false;
  Addr ts, nl;
  if (frame_tag_of(owner) == FR_DFN) {
    if (tag != FR_GUARD) return false;
    ts = frame_slots(owner)[DS_TOKSTR], nl = frame_slots(owner)[DS_NAMELIST];
  } else {
    if (tag == FR_GUARD) return false;
    Pocket* fn = pk(frame_slots(owner)[TS_FN]);
    if (pl[SF_TO] >= aplfun_line_count(fn)) return false;
    ts = words(fn)[FN_TOKENS], nl = words(fn)[FN_NAMES];
  }
  std::vector<bool> b;
  uint32_t len = 0;
  return si_tokens(ts, nl, &b, &len) && si_marker_end(tokstr_bytes(pk(ts)), len, b, pl[SF_POS]);
}

bool si_frame_valid(SiCheck& c, Pocket* f, Pocket* above, uint32_t depth_below) {
  Addr* sl = frame_slots(f);
  const uint32_t* pl = frame_plain(f);
  switch (frame_tag_of(f)) {
    case FR_TRADFN: case FR_TRADFN_SUSPENDED:
      return si_tradfn_valid(c, f);
    case FR_DFN:
      return si_dfn_valid(f, depth_below);
    case FR_LOCAL: {
      uint32_t n = local_frame_count(f);
      if (uint64_t(LF_ENTRIES) + 3ull * n > uint32_t(-f->len)) return false;
      for (uint32_t i = 0; i < n; i++) {
        Addr s = local_frame_entry(f, i)[0];
        if (!is_pocket_ref(s) || kind_of(pk(s)) != KIND_SYMBOL) return false;
      }
      return true;
    }
    case FR_EXECUTE:
      return si_shape(f, XR_SAVED, XP_WORDS + 2) && si_resume_valid(pl[XP_WORDS], frame_next(f)) &&
             pl[EXECUTE_SUSPENDED_WORD] <= EXECUTE_EXPRESSION && si_context_valid(sl, pl, frame_next(f), pl[XP_WORDS]);
    case FR_EVALUATED_INPUT:
      return si_shape(f, XR_SAVED, XP_WORDS) && si_context_valid(sl, pl, frame_next(f), PH_AFTER_APPLY);
    case FR_OPERATOR:
      return si_shape(f, OS_SAVED + XR_SAVED, OP_SAVED + XP_WORDS + 1) && op_record_resumable(f) &&
             si_resume_valid(pl[OP_RESUME_WORD], frame_next(f)) &&
             si_context_valid(sl + OS_SAVED, pl + OP_SAVED, frame_next(f), pl[OP_RESUME_WORD]);
    case FR_PAREN: case FR_BRACKET:
      return si_shape(f, 6, 2) && si_registers_valid(sl[0], sl[1], sl[2], sl[3], sl[4], sl[5], pl[0]);
    case FR_INDEX_ITEM:
      return si_shape(f, 1, 0) && si_value_valid(sl[0]);
    case FR_NSSWITCH:
      return si_shape(f, 1, NW_PLAIN) && is_pocket_ref(sl[0]) && ns_is_body(pk(sl[0])) &&
             si_resume_valid(pl[NW_RESUME], frame_next(f));
    case FR_MODIFY:
      return si_shape(f, 3, MP_WORDS) && is_derived(sl[2]) && pl[MP_SHY] <= 1 && si_value_valid(sl[0]) &&
             si_value_valid(sl[1]) &&
             (pl[MP_RESUME] == PH_AFTER_APPLY || pl[MP_RESUME] == PH_PHRASE_VALUE);
    case FR_DOTTED:
      return si_shape(f, 6, DT_PLAIN) && si_registers_valid(sl[0], sl[1], sl[2], sl[3], sl[4], sl[5], pl[DT_FLAGS]) &&
             pl[DT_STMT_START] <= pl[DT_START] &&
             pl[DT_START] <= pl[DT_LAST_END] && pl[DT_LAST_END] <= 0xFFFF;
    case FR_CATCH: case FR_GUARD: case FR_HOLD:
      return si_structure_valid(f, above);
    case FR_SPACES: {
      if (!si_shape(f, SP_SLOTS, SP_PLAIN) || !is_ref_array(sl[SP_REFS]) || !is_pocket_ref(sl[SP_VALUES])) return false;
      Pocket* refs = pk(sl[SP_REFS]);
      Pocket* z = pk(sl[SP_VALUES]);
      if (!is_array(z) || eltype_of(z) != nested || count_of(z) != count_of(refs) || pl[SP_INDEX] >= count_of(refs))
        return false;
      // Its expression runs above it, in the parentheses of the statement
      // that the execute frame two above saved.
      if (c.at < 2 || frame_tag_of(c.frames[c.at - 1]) != FR_NSSWITCH) return false;
      Pocket* x = c.frames[c.at - 2];
      if (frame_tag_of(x) != FR_EXECUTE || !si_shape(x, XR_SAVED, XP_WORDS + 2) ||
          frame_plain(x)[EXECUTE_SUSPENDED_WORD] != EXECUTE_EXPRESSION)
        return false;
      std::vector<bool> b;
      uint32_t len = 0;
      if (!si_tokens(frame_slots(x)[0], frame_slots(x)[1], &b, &len)) return false;
      const uint8_t* t = tokstr_bytes(pk(frame_slots(x)[0]));
      uint32_t open = pl[SP_OPEN_END], close = pl[SP_CLOSE_START];
      return open >= 1 && open <= close && close < len && b[open] && b[close] && b[open - 1] &&
             t[open - 1] == TK_LPAREN && t[close] == TK_RPAREN;
    }
    default:
      return false;
  }
}

bool si_check_loaded() {
  // The chain first, each link a frame-kind pocket; then the frames from the
  // bottom up, so that a frame's check may read the frames below it.
  std::vector<Pocket*> frames;
  uint64_t limit = heap_region_words(&heaps[HEAP_MAIN]) / 8;
  for (Addr a = root_slot(RS_SI); a;) {
    if (!is_pocket_ref(a) || kind_of(pk(a)) != KIND_OBJECT || uint32_t(-pk(a)->len) < 5 || frames.size() > limit)
      return false;
    frames.push_back(pk(a));
    a = words(pk(a))[3];
  }
  SiCheck c{uint32_t(frames.size()) * 64 + 1024, frames};
  for (size_t i = frames.size(); i-- > 0;) {
    c.at = i;
    Pocket* above = i ? frames[i - 1] : nullptr;
    if (!si_frame_valid(c, frames[i], above, uint32_t(frames.size() - 1 - i))) return false;
  }
  return true;
}

}  // namespace

void siwalk_register() {
  const SysName* e = sysname_find(u"STATE", 5);
  if (!e) system_error(CHK_SIWALK);
  sysname_set_monadic(sysname_index(e->code), quad_state);
  ws_si_check = si_check_loaded;
}
