#include "parse.h"

#include <array>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "error.h"
#include "errrec.h"
#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "op.h"
#include "parse_internal.h"
#include "pockutil.h"
#include "qsym.h"
#include "aplfun.h"
#include "chartext.h"
#include "ctrl.h"
#include "display.h"
#include "scan.h"
#include "sesloop.h"
#include "space.h"
#include "stack.h"
#include "symbol.h"
#include "sysname.h"
#include "sysvar.h"
#include "wsfile.h"

MonadicFn monadic_fn[256];
DyadicFn dyadic_fn[256];
OperatorFn operator_fn[256];
AxisFn axis_fn[256];
IdiomFn idiom_fn[64];
ExecHooks exec_hooks;
volatile bool exec_weak_interrupt = false;
Pocket* (*index_fn)(Pocket* a, Pocket* list) = nullptr;
void (*indexed_assign_fn)(Pocket* target, Pocket* value) = nullptr;
Pocket* (*indexed_values_fn)(Pocket* target) = nullptr;
Pocket* (*selection_apply_fn)(FnValue f, Pocket* a, Pocket* w) = nullptr;

static std::string u32_to_utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) out.push_back(char(c));
    else if (c < 0x800) { out.push_back(char(0xC0 | c >> 6)); out.push_back(char(0x80 | (c & 0x3F))); }
    else if (c < 0x10000) {
      out.push_back(char(0xE0 | c >> 12)); out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | c >> 18)); out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F))); out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

static std::u32string utf8_to_u32(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    char32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (int k = 1; k < n && i + k < s.size(); k++) cp = cp << 6 | (s[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// ================================================================ registers
//
// (parse.h: the registers, their plain words and flags, the phases.)


// Moves a counted reference into a register, releasing what it held.
void reg_put(int r, Addr v) {
  Addr old = root_slot(r);
  root_slot(r) = v;
  if (is_pocket_ref(old)) release(pk(old));
}
void reg_clear(int r) { reg_put(r, 0); }
// Takes the counted reference out of a register, which becomes empty.
Addr reg_take(int r) {
  Addr v = root_slot(r);
  root_slot(r) = 0;
  return v;
}
// Puts a borrowed value into a register, taking a reference.
void reg_copy(int r, Addr v) {
  if (is_pocket_ref(v)) take_ref(pk(v));
  reg_put(r, v);
}


// Dfns (their section is below the contexts).
static void read_dyadic_operator(Addr c);
static std::u32string dfn_text(Pocket* dv);
static void dfn_statement_begin();
static void dfn_statement_done(Addr value, bool is_fn);
static void dfn_make_value(uint32_t close_start, uint32_t close_end, uint8_t sub);
static void dfn_special_name(uint32_t k);
static bool dfn_call(Addr f, bool dyadic, Phase resume, bool tail);
static bool is_dfn_callable(Addr f);
static void dfn_localise_for(Pocket* sym);
static void dfn_stamp(Addr f);
// Traps, and the functions on the stack.
static bool trap_take(const AplError& e);
static void guard_push(Pocket* numbers, uint32_t pos);
static Pocket* tradfn_unshare(Pocket* sym, Pocket* fn);

// ================================================================ tokens

// Token codes: tokens.def, through scan.h; reading them: parse_internal.h.

// Entry i of the current name list: a symbol or an interned constant.
Pocket* namelist_entry(uint32_t i) {
  Pocket* nl = reg_p(XR_NAMELIST);
  if (!nl || i >= ((nl->type >> 4) & 0xFFF)) system_error(139, int(i));
  Addr a = words(nl)[3 + i];
  if (!is_pocket_ref(a)) system_error(139, int(i));
  return pk(a);
}

// ================================================================ function values

static bool df_open(Pocket* d) { return !(d->type & DF_CLOSED); }

// A new derived function; counted references to the operands are taken.
Pocket* df_new(Addr left, Addr op, Addr right, uint32_t flags) {
  LocalRoot rl(is_pocket_ref(left) ? pk(left) : nullptr);
  LocalRoot ro(is_pocket_ref(op) ? pk(op) : nullptr);
  LocalRoot rr(is_pocket_ref(right) ? pk(right) : nullptr);
  Pocket* d = heap_get_space(6);
  d->refc = 1;
  d->type = KIND_OPT3 | flags;
  Addr v[3] = {is_pocket_ref(left) ? rl.a : left, is_pocket_ref(op) ? ro.a : op,
               is_pocket_ref(right) ? rr.a : right};
  for (int i = 0; i < 3; i++) {
    df_slots(d)[i] = v[i];
    if (is_pocket_ref(v[i])) take_ref(pk(v[i]));
  }
  return d;
}

static void fn_close(Addr f) {
  if (is_derived(f)) pk(f)->type |= DF_CLOSED;
}

Pocket* derived_function_new(Addr left, Addr op, Addr right) { return df_new(left, op, right, DF_CLOSED); }

// The primitive function glyphs that a token yields directly.
static bool is_primitive_fn_token(uint8_t c) {
  return (c >= 2 && c <= 24 && c != 13) || (c >= 30 && c <= 55) ||
         (c >= TK_SLASH && c <= TK_BSLASH_BAR) || c == TK_LEFT_TACK || c == TK_RIGHT_TACK;
}

// ================================================================ assignment targets
//
// A name read with the target flag yields its symbol; a system variable or
// ⎕ or ⍞ yields a small record naming it; a name followed by an index list
// yields a record holding both (indexed assignment).

static Pocket* target_sysvar(uint32_t index) {
  Pocket* p = heap_get_space(4);
  p->refc = 1;
  p->type = TARGET_SYSVAR;
  words(p)[3] = index;
  return p;
}

// The index byte of ⎕OPT among the system operators.
constexpr uint8_t QOP_OPT = 11;

bool is_target_item(Pocket* p) {
  return kind_of(p) == KIND_SYMBOL || p->type == TARGET_SYSVAR || (p->type & 0xFFFF) == TARGET_INDEXED ||
         (p->type & 0xFFFF) == TARGET_SELECTION || (p->type & 0xFFFF) == TARGET_SPACE_SYSVAR;
}

// An indexed target or a selection tag: assigned through the index module.
static bool is_selection_target(Pocket* p) {
  return (p->type & 0xFFFF) == TARGET_INDEXED || (p->type & 0xFFFF) == TARGET_SELECTION;
}

// Inside a parenthesised target, what stands to the left of a function is a
// selection expression's argument, read for its value: in (n↑A)←V only A is
// the target. Names and parentheses there are read as values.
static bool reading_selection_argument() {
  return (xp().flags & XF_STRAND_TARGET) && !reg_empty(XR_PENDING);
}

// ================================================================ strands

// The element type of a strand from its members' types: a member that is not
// a simple scalar makes it nested; characters alone give the widest character
// type; numbers alone cmpx if any is complex, else the highest type present;
// characters and numbers together nest.
ElType strand_type(bool nonscalar, uint32_t chars, uint32_t nums) {
  if (nonscalar || (chars && nums)) return nested;
  if (chars) {
    for (ElType t : {wchar32, wchar16, wchar8, char8})
      if (chars & (1u << t)) return t;
  }
  if (nums & (1u << cmpx)) return cmpx;
  for (ElType t : {decf_dpd, float64, int64, int32, int16, int8, boolean})
    if (nums & (1u << t)) return t;
  return nested;
}


void strand_note(Pocket* m, bool single, StrandCensus& s) {
  if (!is_array(m)) {
    s.nonscalar = true;
    s.count++;
    return;
  }
  ElType t = eltype_of(m);
  if (single) {
    s.count++;
    if (rank_of(m) != 0 || t == nested) s.nonscalar = true;
  } else {
    s.count += count_of(m);
    if (t == nested) s.nonscalar = true;
  }
  if (eltype_desc[t].flags & EF_CHAR) s.chars |= 1u << t;
  else if (eltype_desc[t].flags & EF_NUMERIC) s.nums |= 1u << t;
}

// Writes the members of m into z, leftwards from position *at.
static void strand_fill(LocalRoot& z, Pocket* member, bool single, uint32_t& at) {
  LocalRoot m(member);
  ElType zt = eltype_of(z.p());
  if (zt == nested && (single || !is_array(m.p()))) {
    at--;
    take_ref(m.p());
    slots_of(z.p())[at] = m.a;
    return;
  }
  uint32_t n = single ? 1 : count_of(m.p());
  at -= n;
  if (n == 0) return;
  Cursor c;
  cursor_open(&c, &m);
  cursor_set_target(&c, zt);
  uint32_t bytes = eltype_desc[zt].bytes;
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    if (zt == nested) {
      Pocket* e = pk(c.as_pocket());
      take_ref(e);
      slots_of(z.p())[at + i] = addr_of(e);
    } else if (zt == boolean) {
      bit_set(data_of(z.p()), at + i, c.as_int() & 1);
    } else {
      std::memcpy(static_cast<char*>(data_of(z.p())) + size_t(at + i) * bytes, c.value, bytes);
    }
  }
  m.cursor = nullptr;
}

// The token to the left of pos continues a strand when it is a constant, or
// a name of the running namespace holding a variable. Gives the member
// (borrowed) and whether it is one item.
static bool strand_continues(uint32_t pos, Pocket** member, bool* single, uint32_t* newpos) {
  if (pos <= xp().stmt_start) return false;
  Token k = token_before(tokstr_bytes(reg_p(XR_TOKSTR)), pos);
  if (k.code == TK_STRAND || k.code == TK_ITEM) {
    Pocket* e = namelist_entry(k.index);
    *member = pk(sym_value(e));
    *single = k.code == TK_ITEM;
  } else if (k.code == TK_NAME) {
    Pocket* e = namelist_entry(k.index);
    if (sym_is_constant(e)) return false;
    // The last link of a dotted name is read as a whole.
    if (k.start > xp().stmt_start && token_before(tokstr_bytes(reg_p(XR_TOKSTR)), k.start).code == TK_NSDOT)
      return false;
    if (is_pocket_ref(words(e)[SYM_OWNER]) && words(e)[SYM_OWNER] != addr_of(sym_current_ns()))
      return false;
    Pocket* s = sym_resolve(e);
    if (sym_class(s) != NC_VARIABLE || !is_pocket_ref(sym_value(s))) return false;
    *member = pk(sym_value(s));
    *single = true;
  } else {
    return false;
  }
  // A member followed by an index list or a dot is not a plain item.
  *newpos = k.start;
  return true;
}

// Joins the token array (on the left) and the operand register, together with
// every constant and variable further left that continues the run, in one
// allocation. The tokens taken are consumed.
static void strand_join() {
  StrandCensus census;
  strand_note(reg_p(XR_ARRAY), xp().flags & XF_ARRAY_SINGLE, census);
  strand_note(reg_p(XR_OPERAND), xp().flags & XF_OPERAND_SINGLE, census);
  uint32_t pos = xp().pos, extra = 0;
  bool targets = xp().flags & XF_STRAND_TARGET;
  if (!targets) {
    for (;;) {
      Pocket* m;
      bool single;
      uint32_t np;
      if (!strand_continues(pos, &m, &single, &np)) break;
      strand_note(m, single, census);
      pos = np;
      extra++;
    }
  }
  LocalRoot z(new_vector(strand_type(census.nonscalar, census.chars, census.nums), census.count), true);
  uint32_t at = census.count;
  strand_fill(z, reg_p(XR_OPERAND), xp().flags & XF_OPERAND_SINGLE, at);
  strand_fill(z, reg_p(XR_ARRAY), xp().flags & XF_ARRAY_SINGLE, at);
  pos = xp().pos;
  for (uint32_t i = 0; i < extra; i++) {
    Pocket* m;
    bool single;
    uint32_t np;
    strand_continues(pos, &m, &single, &np);
    strand_fill(z, m, single, at);
    pos = np;
  }
  xp().pos = pos;
  reg_clear(XR_ARRAY);
  reg_put(XR_OPERAND, addr_of(z.give()));
  xp().flags &= ~(XF_OPERAND_SINGLE | XF_ARRAY_SINGLE);
}

// ================================================================ applying


// Whether applying f needs frames on the state indicator (a defined function,
// a dfn, or a derived function with such an operand or operator).
static bool needs_frame(Addr f) {
  if (f == TK_EXECUTE) return true;
  if (!is_pocket_ref(f)) return false;
  Pocket* p = pk(f);
  if (kind_of(p) == KIND_REC3 || (p->type & 0xFFFF) == 0x5145) return true;
  if (kind_of(p) != KIND_OPT3) return false;
  Addr op = df_slots(p)[1];
  if (is_pocket_ref(op)) return true;   // a defined operator
  if (op == TK_IBEAM) return ibeam_runs_apl(df_slots(p)[0]);
  if (op == OP_SPACES) return true;     // each space's function, whatever it is
  for (Addr operand : {df_slots(p)[0], df_slots(p)[2]})
    if (!(is_pocket_ref(operand) && is_array(pk(operand))) && needs_frame(operand)) return true;
  return false;
}

bool fn_needs_frame(FnValue f) { return needs_frame(f); }

static bool is_primitive_operator(Addr op) {
  switch (op) {
    case TK_SLASH: case TK_SLASH_BAR: case TK_BSLASH: case TK_BSLASH_BAR: case TK_EACH: case TK_DOT:
    case TK_POWER: case TK_SWAP: case TK_JOT: case TK_RANK: case TK_VARIANT: case TK_KEY: case OP_SPACES:
      return true;
    default:
      return false;
  }
}

static Pocket* apply_derived(Pocket* d, Pocket* a, Pocket* w) {
  if (df_train(d)) return op_apply(d, a, w);
  if (df_slots(d)[0] == 0) raise_error(SYNTAX_ERROR);   // an operator without its operand
  Addr op = df_slots(d)[1];
  if (op == OP_AXIS) {
    Addr f = df_slots(d)[0];
    Addr k = df_slots(d)[2];
    if (!is_pocket_ref(k) || !is_array(pk(k))) raise_error(SYNTAX_ERROR);
    if (is_function_code(f) && f < 256) {
      if (!axis_fn[f]) raise_error(monadic_fn[f] || dyadic_fn[f] ? SYNTAX_ERROR : NONCE_ERROR);
      return axis_fn[f](a, w, pk(k));
    }
    // The axis of a derived function (+/[1]) belongs to its operator.
    if (is_derived(f)) return op_apply(d, a, w);
    raise_error(NONCE_ERROR);
  }
  if (is_primitive_operator(op)) return op_apply(d, a, w);
  if (op < 256 && operator_fn[op]) return operator_fn[op](d, a, w);
  if (op == TK_ASSIGN) raise_error(SYNTAX_ERROR, 7);
  raise_error(NONCE_ERROR);
}

// A namespace reference (or another object) given to a primitive is a scalar:
// the primitive gets it as the item of a nested scalar, and a nested scalar
// that comes back holding an object is that object again.
Pocket* object_scalar(Pocket* obj) {
  LocalRoot o(obj);
  Pocket* z = new_array(nested, 0, 1);
  slots_of(z)[0] = o.a;
  take_ref(o.p());
  return z;
}

static Pocket* apply_to_objects(Addr f, Pocket* a_in, Pocket* w_in) {
  // Only references come here: other values that are no arrays (functions)
  // reach the primitives as they are, which refuse them.
  if (!a_in) {
    // An object is a simple scalar: its own enclosure, of depth 0.
    if (f == TK_ENCLOSE) {
      take_ref(w_in);
      return w_in;
    }
    if (f == TK_MATCH) return make_int_scalar(0);
  }
  LocalRoot a(a_in, false), w(w_in, false);
  if (a.p() && ns_body(a.a)) {
    a.set(object_scalar(a.p()));
    a.owns = true;
  }
  if (ns_body(w.a)) {
    w.set(object_scalar(w.p()));
    w.owns = true;
  }
  return object_unwrapped(apply_simple(f, a.p(), w.p()));
}

Pocket* object_unwrapped(Pocket* z) {
  if (z && is_array(z) && eltype_of(z) == nested && rank_of(z) == 0 && is_pocket_ref(slots_of(z)[0]) &&
      !is_array(pk(slots_of(z)[0]))) {
    Pocket* item = pk(slots_of(z)[0]);
    take_ref(item);
    release(z);
    return item;
  }
  return z;
}

Pocket* apply_simple(Addr f, Pocket* a, Pocket* w) {
  if (!w) raise_error(VALUE_ERROR);
  if (is_function_code(f)) {
    if (f >= IDIOM_BASE) {
      uint32_t j = f - IDIOM_BASE;
      if (j >= 64 || !idiom_fn[j].apply) raise_error(NONCE_ERROR);
      return idiom_fn[j].apply(a, w);
    }
    if (f >= 112) {
      uint8_t index = sysfn_index(static_cast<uint8_t>(f));
      return a ? sysfn_call_dyadic(index, a, w) : sysfn_call_monadic(index, w);
    }
    if ((a && ns_body(addr_of(a))) || ns_body(addr_of(w))) return apply_to_objects(f, a, w);
    if (a) {
      if (!dyadic_fn[f]) {
        if (monadic_fn[f]) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
        raise_error(NONCE_ERROR);
      }
      return dyadic_fn[f](a, w);
    }
    if (!monadic_fn[f]) {
      if (dyadic_fn[f]) raise_error(SYNTAX_ERROR, MSG_NO_MONADIC);
      raise_error(NONCE_ERROR);
    }
    return monadic_fn[f](w);
  }
  if (is_derived(f)) return apply_derived(pk(f), a, w);
  raise_error(NONCE_ERROR);   // defined functions and dfns run in frames of their own
}

Pocket* apply_native(FnValue f, Pocket* a, Pocket* w) { return apply_simple(f, a, w); }

// Applies f to the operand register (as left argument when `dyadic`) and the
// right-argument register; the result goes to XR_VALUE and the loop goes on
// at `resume`. A function that runs in frames of its own will push them here.
static void execute_push(Pocket* text, Phase resume);

static void op_call(Addr f, bool dyadic, Phase resume);

static void apply_pending(Addr f, bool dyadic, Phase resume) {
  xp().err_pos = xp().pending_pos;   // an error is the pending function's
  Pocket* w = reg_p(XR_RIGHT);
  if (w && !is_array(w) && is_target_item(w)) {
    // A function of a selection expression: its argument is the target.
    if (!selection_apply_fn) raise_error(NONCE_ERROR);
    Pocket* r = selection_apply_fn(f, dyadic ? reg_p(XR_OPERAND) : nullptr, w);
    reg_put(XR_VALUE, addr_of(r));
    xp().phase = resume;
    return;
  }
  if (is_derived(f) && !df_train(pk(f)) && df_slots(pk(f))[1] == OP_NSBOUND &&
      (needs_frame(df_slots(pk(f))[0]) || df_slots(pk(f))[0] == TK_EXECUTE)) {
    // A function of another namespace that runs in frames: the switch
    // frame goes below its frames and is popped when it returns.
    LocalRoot d(pk(f));
    Pocket* sw = ns_switch_push(ns_body(df_slots(d.p())[2]), resume);
    LocalRoot rsw(sw);
    ns_switch_call([&] { apply_pending(df_slots(d.p())[0], dyadic, PH_NS_BACK); }, rsw);
    return;
  }
  if (f == TK_EXECUTE && !dyadic) {
    execute_push(reg_p(XR_RIGHT), resume);
    return;
  }
  if (f == TK_EXECUTE) {
    // space ⍎ text: the text runs in that namespace.
    LocalRoot to(ns_named(reg_p(XR_OPERAND)));
    LocalRoot rsw(ns_switch_push(to.p(), resume));
    ns_switch_call([&] { execute_push(reg_p(XR_RIGHT), PH_NS_BACK); }, rsw);
    return;
  }
  if (is_tradfn_callable(f)) {
    tradfn_call(f, dyadic, resume);
    return;
  }
  if (is_dfn_callable(f)) {
    bool tail = resume == PH_PHRASE_VALUE && xp().phrase == PE_STATEMENT && (xp().flags & XF_DFN);
    dfn_call(f, dyadic, resume, tail);
    return;
  }
  if (is_derived(f) && needs_frame(f)) {
    op_call(f, dyadic, resume);
    return;
  }
  if (needs_frame(f)) raise_error(NONCE_ERROR);
  sysfn_shy = false;
  Pocket* r = apply_simple(f, dyadic ? reg_p(XR_OPERAND) : nullptr, reg_p(XR_RIGHT));
  reg_put(XR_VALUE, r ? addr_of(r) : 0);
  if (sysfn_shy) xp().flags |= XF_SHY;
  sysfn_shy = false;
  xp().phase = resume;
}

// ================================================================ assignment

// The class that a value gives its name, against the class it has now.
static void assign_symbol(Pocket* s_in, Addr value) {
  Pocket* s = s_in;
  if (xp().flags & XF_DFN) {
    LocalRoot rs(s), rv(is_pocket_ref(value) ? pk(value) : nullptr);
    dfn_localise_for(rs.p());
    s = rs.p();
    if (is_pocket_ref(value)) value = rv.a;
  }
  uint32_t now = sym_class(s), to = sym_class_of_value(value);
  // An operator waiting for its left operand names an operator.
  if (is_derived(value) && !df_train(pk(value)) && df_slots(pk(value))[0] == 0) to = NC_OPERATOR;
  if (to == 0) raise_error(VALUE_ERROR);
  bool admits = now == NC_UNDEFINED || now == to || (now == NC_VARIABLE && to == NC_NAMESPACE) ||
                (now == NC_NAMESPACE && to == NC_VARIABLE);
  if (!admits) raise_error(SYNTAX_ERROR, 6);
  if (to == NC_FUNCTION || to == NC_OPERATOR) {
    LocalRoot rs(s), rv(is_pocket_ref(value) ? pk(value) : nullptr);
    dfn_stamp(value);   // allocates
    s = rs.p();
    if (is_pocket_ref(value)) value = rv.a;
  }
  if (is_pocket_ref(value)) take_ref(pk(value));
  fn_close(value);
  sym_assign(s, value, to);
}

// Assigns the value (borrowed) to a target: a symbol, a system variable, an
// indexed name, or a parenthesised list of targets (nested as written), which
// takes the items of the value one by one (a single item goes to every one).
void assign_to(Pocket* target_in, Addr value) {
  LocalRoot target(target_in);
  if (kind_of(target.p()) == KIND_SYMBOL) {
    assign_symbol(target.p(), value);
    return;
  }
  if (target.p()->type == TARGET_SYSVAR && words(target.p())[3] == SV_QUAD && ns_body(value)) {
    sysvar_set(SV_QUAD, pk(value));   // ⎕← shows a reference as the session would
    return;
  }
  if (is_selection_target(target.p()) && ns_body(value)) {
    // A namespace reference goes into an array as the item of a scalar.
    LocalRoot ref(pk(value));
    LocalRoot sc(new_scalar(nested), true);
    take_ref(ref.p());
    slots_of(sc.p())[0] = ref.a;
    if (!indexed_assign_fn) raise_error(NONCE_ERROR);
    indexed_assign_fn(target.p(), sc.p());
    return;
  }
  if (!is_pocket_ref(value) || !is_array(pk(value))) raise_error(SYNTAX_ERROR, 6);
  if (target.p()->type == TARGET_SYSVAR) {
    sysvar_set(static_cast<int>(words(target.p())[3]), pk(value));
    return;
  }
  if ((target.p()->type & 0xFFFF) == TARGET_SPACE_SYSVAR) {
    assign_space_sysvar(target.p(), pk(value));
    return;
  }
  if (is_selection_target(target.p())) {
    if (!indexed_assign_fn) raise_error(NONCE_ERROR);
    indexed_assign_fn(target.p(), pk(value));
    return;
  }
  if (!is_array(target.p()) || eltype_of(target.p()) != nested) raise_error(SYNTAX_ERROR, 7);
  LocalRoot v(pk(value));
  uint32_t n = count_of(target.p()), vn = count_of(v.p());
  bool spread = vn == 1;
  if (!spread && vn != n) raise_error(LENGTH_ERROR);
  // One cursor walks the value; its root keeps it in step when the
  // assignments move pockets.
  Cursor c;
  LocalRoot vr(v.p());
  cursor_open(&c, &vr);
  cursor_set_target(&c, nested);
  LocalRoot item(nullptr, true);
  for (uint32_t i = 0; i < n; i++) {
    if (i == 0 || !spread) {
      cursor_next(&c);
      Pocket* e = pk(c.as_pocket());
      take_ref(e);
      item.set(e);
    }
    Pocket* t = pk(slots_of(target.p())[i]);
    if (!is_target_item(t) && !(is_array(t) && eltype_of(t) == nested)) raise_error(SYNTAX_ERROR, 7);
    assign_to(t, item.a);
  }
  vr.cursor = nullptr;
}

// X←Y with the target in the operand register and the value in the right one.
static void assign_pending() {
  Pocket* target = reg_p(XR_OPERAND);
  if (!target) raise_error(SYNTAX_ERROR, 7);
  if (!is_target_item(target) && !(is_array(target) && eltype_of(target) == nested))
    raise_error(SYNTAX_ERROR, 7);
  assign_to(target, reg(XR_RIGHT));
}

// The function of a modified assignment (X f←Y, A[I]f←Y, (sel A)f←Y)
// applied to the current value and Y: every form calls f here.
// A modified assignment's target: its current value (a new reference, or
// for a name the value it holds, borrowed), and the store of X f Y's result.
static Pocket* modified_current(Pocket* target) {
  if (is_selection_target(target)) {
    if (!indexed_values_fn) raise_error(NONCE_ERROR);
    return indexed_values_fn(target);
  }
  if (target->type == TARGET_SYSVAR) return sysvar_ref(static_cast<int>(words(target)[3]));
  if (kind_of(target) != KIND_SYMBOL) raise_error(SYNTAX_ERROR, 7);
  if (sym_class(target) != NC_VARIABLE)
    raise_error(sym_class(target) ? SYNTAX_ERROR : VALUE_ERROR, sym_class(target) ? 7 : 0);
  return pk(sym_value(target));   // borrowed: X f←Y may update X where it lies
}

static void modified_store(Pocket* target_in, Pocket* r_in) {
  LocalRoot target(target_in), r(r_in);
  if (is_selection_target(target.p())) indexed_assign_fn(target.p(), r.p());
  else if (target.p()->type == TARGET_SYSVAR) sysvar_set(static_cast<int>(words(target.p())[3]), r.p());
  else assign_symbol(target.p(), r.a);
}

static bool is_function_value(Addr v) {
  uint32_t c = sym_class_of_value(v);
  return c == NC_FUNCTION || c == NC_OPERATOR;
}

// The value of an assignment phrase is its right argument. A function
// assignment has no value: it stands alone as its statement.
static void assignment_done(Phase resume, bool shy) {
  reg_clear(XR_OPERAND);
  xp().flags &= ~XF_OPERAND_SINGLE;
  reg_clear(XR_PENDING);
  if (is_function_value(reg(XR_RIGHT))) {
    reg_clear(XR_RIGHT);
    reg_clear(XR_VALUE);
    xp().flags |= XF_SHY;
    xp().phase = resume;
    return;
  }
  reg_put(XR_VALUE, reg_take(XR_RIGHT));
  if (shy) xp().flags |= XF_SHY;
  xp().phase = resume;
}


static void modify_call(Pocket* current_in, Phase resume, bool shy) {
  LocalRoot current(current_in);
  Pocket* m = frame_push(FR_MODIFY, 3, MP_WORDS);
  frame_slots(m)[0] = reg_take(XR_OPERAND);
  frame_slots(m)[1] = reg(XR_RIGHT);
  take_ref(reg_p(XR_RIGHT));
  frame_slots(m)[2] = reg_take(XR_PENDING);
  frame_plain(m)[MP_RESUME] = resume;
  frame_plain(m)[MP_SHY] = shy;
  xp().flags &= ~XF_OPERAND_SINGLE;
  take_ref(current.p());
  reg_put(XR_OPERAND, current.a);
  apply_pending(df_slots(pk(frame_slots(si_top())[2]))[0], true, PH_MODIFY_DONE);
}

static void modify_done() {
  Pocket* m = si_top();
  if (!m || frame_tag_of(m) != FR_MODIFY) system_error(171, 2);
  Addr v = reg_take(XR_VALUE);
  LocalRoot r(is_pocket_ref(v) ? pk(v) : nullptr, true);
  if (!r.p()) raise_error(VALUE_ERROR, 22);
  reg_put(XR_OPERAND, frame_slots(m)[0]);
  reg_put(XR_RIGHT, frame_slots(m)[1]);
  reg_put(XR_PENDING, frame_slots(m)[2]);
  frame_slots(m)[0] = frame_slots(m)[1] = frame_slots(m)[2] = 0;
  Phase resume = static_cast<Phase>(frame_plain(m)[MP_RESUME]);
  bool shy = frame_plain(m)[MP_SHY];
  frame_pop();
  xp().err_pos = xp().pending_pos;
  modified_store(reg_p(XR_OPERAND), r.p());
  assignment_done(resume, shy);
}

// Applies the pending function when it is ← or a modified assignment f←:
// the target is in the operand register, the value in the right one. The
// value goes to XR_VALUE and the loop goes on at `resume` (the phrase shy
// when `shy`). False when p is no assignment.
static bool apply_assignment(Addr p, bool dyadic, Phase resume, bool shy) {
  bool modified = is_derived(p) && df_slots(pk(p))[1] == TK_ASSIGN;
  if (p != TK_ASSIGN && !modified) return false;
  xp().err_pos = xp().pending_pos;
  if (!dyadic) raise_error(SYNTAX_ERROR, 7);
  // name←f makes a statement of its own: its value is no array to go on with.
  if (is_function_value(reg(XR_RIGHT)) && (resume != PH_PHRASE_VALUE || xp().phrase != PE_STATEMENT))
    raise_error(SYNTAX_ERROR);
  if (modified) {
    // X f←Y assigns X f Y. f is read from the pending register when it is
    // applied: reading the current value may allocate, and the compactor
    // moves a derived f.
    Pocket* target = reg_p(XR_OPERAND);
    bool named = kind_of(target) == KIND_SYMBOL;
    LocalRoot current(modified_current(target), !named);
    if (needs_frame(df_slots(pk(reg(XR_PENDING)))[0])) {
      modify_call(current.p(), resume, shy);
      return true;
    }
    LocalRoot r(apply_simple(df_slots(pk(reg(XR_PENDING)))[0], current.p(), reg_p(XR_RIGHT)), true);
    modified_store(reg_p(XR_OPERAND), r.p());
  } else {
    assign_pending();
  }
  assignment_done(resume, shy);
  return true;
}

// ================================================================ the loop

void clear_reading_registers() {
  reg_clear(XR_ARRAY);
  reg_clear(XR_OPERAND);
  reg_clear(XR_RIGHT);
  reg_clear(XR_TOKFN);
  reg_clear(XR_PENDING);
  reg_clear(XR_VALUE);
  reg_clear(XR_INDEX);
  xp().flags &= XF_STATEMENT;
}

// Finds the statement that follows the one ending at stmt_end: from the line
// end, the diamonds' lengths lead back from one statement start to the one
// before, so the first diamond after `start` is found without reading every
// token of the line.
static uint64_t host_called_ms = 0;

static void statement_begin() {
  if (xp().flags & XF_DFN) {
    dfn_statement_begin();
    return;
  }
  if (exec_weak_interrupt) {
    exec_weak_interrupt = false;
    raise_error(1002);
  }
  if (exec_hooks.host_callback) {
    uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch()).count());
    if (now - host_called_ms >= exec_hooks.host_interval_ms) {
      host_called_ms = now;
      exec_hooks.host_callback();
    }
  }
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  uint32_t start = xp().stmt_end;
  if (start >= xp().line_end) {
    if (xp().flags & XF_TRADFN) {
      tradfn_next_line();
      return;
    }
    xp().phase = PH_LINE_DONE;
    return;
  }
  if (start == xp().line_start) {
    if (t[start] != TK_LINE) system_error(160, int(start));
    start++;
  } else {
    start += 3;   // past the diamond that ended the previous statement
  }
  uint32_t end = xp().line_end, pos = xp().line_end;
  while (pos > start) {
    Token k = token_before(t, pos);
    if (k.code == TK_DIAMOND) {
      end = k.start;
      if (k.index && k.index <= k.start && k.start - k.index >= start) {
        pos = k.start - k.index;
        continue;
      }
    }
    pos = k.start;
  }
  xp().stmt_start = start;
  xp().stmt_end = end;
  xp().pos = end;
  clear_reading_registers();
  xp().flags &= ~XF_SHY;
  xp().phase = PH_READ;
}

// The symbol of a name token in the namespace in which the code now runs:
// the name-list entry, or the symbol of the same name found or made there.
Pocket* running_symbol(uint32_t index) {
  Pocket* s = namelist_entry(index);
  if (sym_is_constant(s)) raise_error(SYNTAX_ERROR);
  if (is_pocket_ref(words(s)[SYM_OWNER]) && words(s)[SYM_OWNER] != addr_of(sym_current_ns())) {
    uint32_t len = sym_name_length(s);
    std::u16string name(sym_name(s), len);
    s = sym_find(name.data(), len, wchar16);
  }
  return sym_resolve(s);
}

// The symbol as an assignment target.
void yield_target(Pocket* s) {
  if (!(xp().flags & XF_STRAND_TARGET)) xp().flags &= ~XF_TARGET;
  take_ref(s);
  reg_put(XR_ARRAY, addr_of(s));
  xp().flags |= XF_ARRAY_SINGLE;
  xp().phase = PH_REDUCE_ARRAY;
}

static bool array_left_of(uint32_t pos);

// The name token `index` of the name list. An undefined name that is not
// localised is looked for along ⎕PATH; what is found there belongs to the
// namespace it was found in.
static void evaluate_name(uint32_t index) {
  Pocket* s = running_symbol(index);
  // A function name with an array on its left is the function of a modified
  // assignment (x f←y), not its target.
  bool modifier = sym_class(s) == NC_FUNCTION && !reg_empty(XR_PENDING) && reg(XR_PENDING) == TK_ASSIGN &&
                  array_left_of(xp().pos);
  if ((xp().flags & XF_TARGET) && !reading_selection_argument() && !modifier) {
    yield_target(s);
    return;
  }
  if (sym_class(s) == NC_UNDEFINED && !(s->type & SYM_LOCALISED)) {
    Pocket* home = nullptr;
    if (Pocket* found = path_lookup(s, &home)) {
      evaluate_symbol(found, home);
      return;
    }
  }
  evaluate_symbol(s, nullptr);
}

// The value of a symbol of namespace `home` (null: the running one). A
// function of another namespace is bound to it, so that it runs there.
void evaluate_symbol(Pocket* s, Pocket* home) {
  if (home == sym_current_ns()) home = nullptr;
  Addr v = sym_value(s);
  switch (sym_class(s)) {
    case NC_LABEL:
    case NC_VARIABLE:
    case NC_NAMESPACE:
      reg_copy(XR_ARRAY, v);
      xp().flags |= XF_ARRAY_SINGLE;
      xp().phase = PH_REDUCE_ARRAY;
      return;
    case NC_FUNCTION:
    case NC_EXTERNAL_FN:
      if (is_pocket_ref(v) && aplfun_is(pk(v)) && !(aplfun_flags(pk(v)) & FNF_RIGHT) &&
          !aplfun_is_operator(pk(v))) {
        // A niladic function runs when its name is read.
        LocalRoot f(pk(v)), h(home);
        if (h.p()) {
          LocalRoot sw(ns_switch_push(h.p(), PH_NILADIC));
          ns_switch_call([&] { tradfn_call(f.a, false, PH_NS_BACK, true); }, sw);
          return;
        }
        tradfn_call(f.a, false, PH_NILADIC);
        return;
      }
      if (home) {
        reg_put(XR_TOKFN, ns_bind(v, home));
        xp().phase = PH_REDUCE_FN;
        return;
      }
      reg_copy(XR_TOKFN, v);
      xp().phase = PH_REDUCE_FN;
      return;
    case NC_UNDEFINED:
      raise_error(VALUE_ERROR);
    case NC_OPERATOR: {
      // Read like the operator's own token: a dyadic operator takes its right
      // operand at once, a monadic one waits for its left.
      if (is_pocket_ref(v) && aplfun_is(pk(v))) {
        if (aplfun_flags(pk(v)) & FNF_RIGHT_OPERAND) {
          read_dyadic_operator(v);
          return;
        }
        reg_put(XR_TOKFN, addr_of(df_new(0, v, 0, 0)));
        xp().phase = PH_REDUCE_FN;
        return;
      }
      if (!is_derived(v)) raise_error(SYNTAX_ERROR);
      Addr op = df_slots(pk(v))[1];
      bool dyadic_op = is_dfn_value(op) ? frame_plain(pk(op))[DP_KIND] == 5
                                        : (op == TK_DOT || op == TK_POWER || op == TK_RANK ||
                                           op == TK_VARIANT || op == TK_JOT ||
                                           (op >= 240 && op < 256 && ((op - 240) & 8)));
      if (dyadic_op) {
        read_dyadic_operator(op);
        return;
      }
      reg_put(XR_TOKFN, addr_of(df_new(0, op, 0, 0)));
      xp().phase = PH_REDUCE_FN;
      return;
    }
    default:
      raise_error(SYNTAX_ERROR);
  }
}

// Saves the registers at ) or ] in a parenthesis or bracket frame.
static void push_phrase_frame(uint32_t tag) {
  Pocket* f = frame_push(tag, 6, 2);
  Addr* s = frame_slots(f);
  s[0] = reg_take(XR_ARRAY);
  s[1] = reg_take(XR_OPERAND);
  s[2] = reg_take(XR_RIGHT);
  s[3] = reg_take(XR_TOKFN);
  s[4] = reg_take(XR_PENDING);
  s[5] = reg_take(XR_INDEX);
  frame_plain(f)[0] = xp().flags;
  frame_plain(f)[1] = xp().pending_pos;
}

void pop_phrase_frame(Pocket* f) {
  Addr* s = frame_slots(f);
  int regs[6] = {XR_ARRAY, XR_OPERAND, XR_RIGHT, XR_TOKFN, XR_PENDING, XR_INDEX};
  for (int i = 0; i < 6; i++) {
    reg_put(regs[i], s[i]);
    s[i] = 0;
  }
  xp().flags = (frame_plain(f)[0] & ~XF_STATEMENT) | (xp().flags & XF_STATEMENT);
  xp().pending_pos = frame_plain(f)[1];
  frame_pop();
}

// A dyadic operator token: its right operand is bound at once.
static void read_dyadic_operator(Addr c);
static bool pending_absorbs(Addr t, bool operand_array);

// Whether the token ending at pos could give an array (so that the tokens
// to its right would be applied dyadically or join a strand): an idiom
// recognised as one monadic function must not be used then.
static bool array_left_of(uint32_t pos) {
  if (pos <= xp().stmt_start) return false;
  Token k = token_before(tokstr_bytes(reg_p(XR_TOKSTR)), pos);
  switch (k.code) {
    case TK_NAME: case TK_STRAND: case TK_ITEM: case TK_RPAREN: case TK_RBRACKET: case TK_ZILDE:
    case TK_ZERO: case TK_ONE: case TK_SPECIAL: case TK_QVAR: case TK_QUAD: case TK_QUOTE_QUAD:
    case TK_QNILADIC: case TK_DFN:
      return true;
    default:
      return false;
  }
}

// Whether the token ending at pos is ⍵ or the name of an array here, and what
// stands on its left ends an argument there (a function, a bracket, the
// statement's start): so read, it is surely the left argument of the tokens
// on its right, whether they are taken one by one or as an idiom.
static bool array_name_left_of(uint32_t pos) {
  if (pos <= xp().stmt_start || (xp().flags & XF_TARGET)) return false;
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  Token k = token_before(t, pos);
  if (k.code == TK_SPECIAL) {
    if (k.index != 1) return false;   // ⍵ only
  } else {
    if (k.code != TK_NAME || sym_is_constant(namelist_entry(k.index))) return false;
  }
  if (k.start > xp().stmt_start) {
    Token before = token_before(t, k.start);
    bool ends = before.code == TK_ASSIGN || before.code == TK_LPAREN || before.code == TK_LBRACKET ||
                before.code == TK_SEMICOLON || is_primitive_fn_token(uint8_t(before.code));
    if (!ends) return false;
  }
  if (k.code == TK_SPECIAL) return true;
  Pocket* s = running_symbol(k.index);
  if (sym_class(s) != NC_VARIABLE) return false;
  Addr v = sym_value(s);
  return is_pocket_ref(v) && is_array(pk(v));
}

// A dot between names is the product operator when the name on its left
// names a function here (f.g), not a namespace.
bool dot_is_product(const Token& dot) {
  if (dot.start <= xp().stmt_start) return false;
  Token left = token_before(tokstr_bytes(reg_p(XR_TOKSTR)), dot.start);
  if (left.code != TK_NAME) return false;
  Pocket* e = namelist_entry(left.index);
  if (sym_is_constant(e)) return false;
  if (left.start > xp().stmt_start &&
      token_before(tokstr_bytes(reg_p(XR_TOKSTR)), left.start).code == TK_NSDOT)
    return false;   // a link of a longer dotted name
  uint32_t nc = sym_class(running_symbol(left.index));
  return nc == NC_FUNCTION;
}

static void read_token() {
  if (xp().pos <= xp().stmt_start) {
    xp().phrase = PE_STATEMENT;
    xp().phase = PH_PHRASE_END;
    return;
  }
  Token k = token_before(tokstr_bytes(reg_p(XR_TOKSTR)), xp().pos);
  uint32_t token_end = xp().pos;
  xp().pos = k.start;
  xp().err_pos = k.start;
  xp().tokfn_pos = k.start;
  uint8_t c = k.code;
  if (c != TK_COMMENT && c != TK_BLANKS) xp().flags |= XF_READ;
  if ((c == TK_NAME || c == TK_PARENT || c == TK_QVAR || c == TK_QFN || c == TK_QNILADIC) &&
      k.start > xp().stmt_start &&
      token_before(tokstr_bytes(reg_p(XR_TOKSTR)), k.start).code == TK_NSDOT &&
      !dot_is_product(token_before(tokstr_bytes(reg_p(XR_TOKSTR)), k.start))) {
    dotted_read(k, token_end);   // the last link of a dotted name
    return;
  }
  if (c == TK_NAME) {
    evaluate_name(k.index);
    return;
  }
  if (is_primitive_fn_token(c)) {
    reg_put(XR_TOKFN, c);
    xp().phase = PH_REDUCE_FN;
    return;
  }
  auto yield_array = [](Addr counted, bool single) {
    reg_put(XR_ARRAY, counted);
    if (single) xp().flags |= XF_ARRAY_SINGLE;
    else xp().flags &= ~XF_ARRAY_SINGLE;
    xp().phase = PH_REDUCE_ARRAY;
  };
  switch (c) {
    case TK_ZERO:
    case TK_ONE: {
      Pocket* p = c ? perm_one() : perm_zero();
      take_ref(p);
      yield_array(addr_of(p), true);
      return;
    }
    case TK_ZILDE: {
      Pocket* p = perm_empty_num();
      take_ref(p);
      yield_array(addr_of(p), true);
      return;
    }
    case TK_STRAND:
    case TK_ITEM: {
      Addr v = sym_value(namelist_entry(k.index));
      if (!is_pocket_ref(v)) system_error(139, int(k.index));
      take_ref(pk(v));
      yield_array(v, c == TK_ITEM);
      return;
    }
    case TK_ASSIGN:
      xp().flags |= XF_TARGET;
      reg_put(XR_TOKFN, TK_ASSIGN);
      xp().phase = PH_REDUCE_FN;
      return;
    case TK_BRANCH:
      reg_put(XR_TOKFN, TK_BRANCH);
      xp().phase = PH_REDUCE_FN;
      return;
    case TK_RPAREN: {
      if (space_expression(k.start)) return;
      bool target = (xp().flags & XF_TARGET) && !reading_selection_argument();
      push_phrase_frame(FR_PAREN);
      xp().flags &= XF_STATEMENT;
      if (target) xp().flags |= XF_TARGET | XF_STRAND_TARGET;
      xp().phase = PH_READ;
      return;
    }
    case TK_LPAREN:
      xp().phrase = PE_PAREN;
      xp().phase = PH_PHRASE_END;
      return;
    case TK_RBRACKET:
      push_phrase_frame(FR_BRACKET);
      xp().flags &= XF_STATEMENT;
      xp().phase = PH_READ;
      return;
    case TK_SEMICOLON:
      xp().phrase = PE_SEMICOLON;
      xp().phase = PH_PHRASE_END;
      return;
    case TK_LBRACKET:
      xp().phrase = PE_BRACKET;
      xp().phase = PH_PHRASE_END;
      return;
    case TK_EACH: case TK_SPAWN: case TK_SWAP: case TK_IBEAM: case TK_KEY:
      reg_put(XR_TOKFN, addr_of(df_new(0, c, 0, 0)));
      xp().phase = PH_REDUCE_FN;
      return;
    case TK_DOT: case TK_POWER: case TK_RANK: case TK_VARIANT: case TK_JOT:
      read_dyadic_operator(c);
      return;
    case TK_IDIOM: {
      // [k][j][27]: the k bytes to the left spell idiom j.
      uint32_t kbytes = k.index >> 8, j = k.index & 0xFF;
      if (j < 64 && idiom_fn[j].check && kbytes <= xp().pos - xp().stmt_start &&
          !is_derived(reg(XR_OPERAND)) && !is_derived(reg(XR_RIGHT)) &&
          (idiom_fn[j].left_array ? array_name_left_of(xp().pos - kbytes)
                                  : !array_left_of(xp().pos - kbytes)) &&
          idiom_fn[j].check(reg_p(XR_OPERAND), reg_p(XR_RIGHT))) {
        xp().pos -= kbytes;
        // An error of a function with an array operand shows at that function.
        if (idiom_fn[j].left_array) xp().tokfn_pos = xp().err_pos = xp().pos;
        reg_put(XR_TOKFN, IDIOM_BASE + j);
        xp().phase = PH_REDUCE_FN;
        return;
      }
      xp().phase = PH_READ;
      return;
    }
    case TK_QOP: {
      // A system operator: index byte i, operator code 240 + i; bit 3 of
      // the index byte marks a dyadic operator.
      uint8_t op = static_cast<uint8_t>(240 + (k.index & 15));
      if (k.index == QOP_OPT) {
        read_dyadic_operator(TK_VARIANT);   // ⎕OPT is the variant operator ⍠ spelt otherwise
        return;
      }
      if (k.index & 8) {
        read_dyadic_operator(op);
        return;
      }
      reg_put(XR_TOKFN, addr_of(df_new(0, op, 0, 0)));
      xp().phase = PH_REDUCE_FN;
      return;
    }
    case TK_COMMENT: case TK_3BYTE: case TK_TEXT: case TK_TEXT2: case TK_BLANKS:
    case TK_INTERNAL104:
      xp().phase = PH_READ;
      return;
    case TK_LABEL:   // L: the label and its name stand before the statement
    case TK_LINE:
    case TK_DIAMOND:
      xp().pos = xp().stmt_start;
      xp().phrase = PE_STATEMENT;
      xp().phase = PH_PHRASE_END;
      return;
    case TK_QVAR:
    case TK_QUAD:
    case TK_QUOTE_QUAD: {
      uint32_t index = c == TK_QVAR ? k.index : uint32_t(c == TK_QUAD ? SV_QUAD : SV_QUOTE_QUAD);
      if ((xp().flags & XF_TARGET) && !reading_selection_argument()) {
        if (!(xp().flags & XF_STRAND_TARGET)) xp().flags &= ~XF_TARGET;
        yield_array(addr_of(target_sysvar(index)), true);
        return;
      }
      yield_array(addr_of(sysvar_ref(static_cast<int>(index))), true);
      return;
    }
    case TK_QFN:
      reg_put(XR_TOKFN, sysfn_code(static_cast<uint8_t>(k.index)));
      xp().phase = PH_REDUCE_FN;
      return;
    case TK_QNILADIC: {
      Pocket* v = sysniladic_eval(static_cast<uint8_t>(k.index));
      if (!v) {
        xp().phase = PH_READ;
        return;
      }
      yield_array(addr_of(v), true);
      return;
    }
    case TK_DFN:
      if (k.index == DFN_CLOSE || k.index == DFN_CLOSE_MONADIC || k.index == DFN_CLOSE_DYADIC) {
        dfn_make_value(k.start, token_end, static_cast<uint8_t>(k.index));
        return;
      }
      if (!(xp().flags & XF_TRADFN)) raise_error(SYNTAX_ERROR);   // keywords belong in functions
      if (k.index == KW_CLAUSE_END && tradfn_take_enter()) {
        xp().phase = PH_READ;   // entering the clause: evaluate it
        return;
      }
      xp().kw_code = k.index;
      xp().kw_end = token_end;
      xp().phrase = PE_KEYWORD;
      xp().phase = PH_PHRASE_END;
      return;
    case TK_SPECIAL:
      dfn_special_name(k.index);
      return;
    case TK_ROOT:
    case TK_PARENT: {
      Pocket* b = c == TK_ROOT ? ns_root() : ns_up(sym_current_ns());
      Pocket* r = ns_ref_of(b);
      take_ref(r);
      yield_array(addr_of(r), true);
      return;
    }
    case TK_NSDOT: {
      if (dot_is_product(k)) {   // f.g of named functions
        read_dyadic_operator(TK_DOT);
        return;
      }
      // A dot without a link on its right: ns.(expression) is not built;
      // anything else is no dotted name at all.
      const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
      uint8_t right = 0;
      for (uint32_t p = xp().stmt_end; p > token_end;) {
        Token r = token_before(t, p);
        if (r.start == token_end) right = r.code;
        p = r.start;
      }
      raise_error(right == TK_LPAREN ? NONCE_ERROR : SYNTAX_ERROR);
    }
    case 80: case 88: case 90: case 91: case 92: case 93:
      raise_error(NONCE_ERROR);   // internal operators
    default:
      raise_error(SYNTAX_ERROR);
  }
}

// ---------------------------------------------------------------- binding operators

// Walks from the pending register down the left slots of open derived
// functions (trains included: a fork's left tine may still take an operand,
// as the ⌿ of (+⌿÷≢) does). Returns the slot where the walk ends: an empty
// left slot, or a slot holding something other than an open derived
// function; null when a closed derived function stops the walk below P.
static Addr* pending_walk() {
  Addr* slot = &reg(XR_PENDING);
  for (;;) {
    Addr f = *slot;
    if (!is_derived(f)) return slot;
    Pocket* d = pk(f);
    if (!df_open(d)) return slot == &reg(XR_PENDING) ? slot : nullptr;
    Addr* left = &df_slots(d)[0];
    if (*left == 0) return left;
    slot = left;
  }
}

static bool is_reduce_glyph(Addr f) {
  return f == TK_SLASH || f == TK_SLASH_BAR || f == TK_BSLASH || f == TK_BSLASH_BAR || f == TK_ASSIGN;
}

// The absorb test for token function t.
static bool pending_absorbs(Addr t, bool operand_array) {
  Addr p = reg(XR_PENDING);
  Addr* slot;
  if (is_derived(p)) {
    Pocket* d = pk(p);
    if (!df_open(d)) return false;
    slot = pending_walk();
    if (!slot) return false;
  } else {
    slot = &reg(XR_PENDING);
  }
  // ← is never an operand: name←op assigns the operator itself.
  if (*slot == 0) return t != TK_ASSIGN || operand_array;
  if (is_reduce_glyph(*slot)) return !operand_array && t != TK_ASSIGN && t != TK_JOT;
  return false;
}

// Copies the shared links of the pending chain, so that a derived function
// held elsewhere (by a name, say) never changes. The walk goes down the
// chain once; only after a copy (which allocates, and the compactor may move
// the chain) is the slot found again from the top.
static void unshare_pending_chain() {
  Addr* slot = &reg(XR_PENDING);
  for (uint32_t depth = 0;; depth++) {
    if (!is_derived(*slot)) return;
    Pocket* d = pk(*slot);
    if (d->refc > 1) {
      Pocket* q = df_new(df_slots(d)[0], df_slots(d)[1], df_slots(d)[2], d->type & ~KIND_OPT3 & 0xFFF0);
      slot = &reg(XR_PENDING);
      for (uint32_t i = 0; i < depth; i++) slot = &df_slots(pk(*slot))[0];
      Addr old = *slot;
      *slot = addr_of(q);
      release(pk(old));
      d = q;
    }
    if (!df_open(d) || df_slots(d)[0] == 0) return;
    slot = &df_slots(d)[0];
  }
}

// The derived function whose left slot is `slot`, or null.
static Pocket* slot_owner(Addr* slot) {
  for (Addr f = reg(XR_PENDING); is_derived(f);) {
    Pocket* d = pk(f);
    if (&df_slots(d)[0] == slot) return d;
    f = df_slots(d)[0];
  }
  return nullptr;
}

// Binds a left operand (a counted reference, or a function code) into the
// innermost open link of the pending chain.
static void bind_left_operand(Addr operand) {
  LocalRoot keep(is_pocket_ref(operand) ? pk(operand) : nullptr, true);
  unshare_pending_chain();
  Addr* slot = pending_walk();
  if (!slot) raise_error(SYNTAX_ERROR);
  if (*slot != 0) {
    // A reduce glyph or ← becomes the operator of a new open derived function.
    Pocket* d = df_new(0, *slot, 0, 0);
    slot = pending_walk();
    *slot = addr_of(d);
    slot = &df_slots(d)[0];
  }
  Pocket* owner = slot_owner(slot);
  if (operand == TK_JOT && !(owner && df_slots(owner)[1] == TK_DOT)) raise_error(SYNTAX_ERROR);
  if (operand == TK_LBRACKET || operand == 0) raise_error(SYNTAX_ERROR);
  *slot = is_pocket_ref(operand) ? addr_of(keep.give()) : operand;
}

static void read_dyadic_operator(Addr c) {
  if (c == TK_JOT && reg_empty(XR_OPERAND) && !reg_empty(XR_PENDING) && pending_absorbs(TK_JOT, false)) {
    // ∘ as the left operand of the product operator: the outer product.
    reg_put(XR_TOKFN, TK_JOT);
    xp().phase = PH_REDUCE_FN;
    return;
  }
  if (!reg_empty(XR_OPERAND)) {
    Pocket* d = df_new(0, c, reg(XR_OPERAND), 0);
    reg_clear(XR_OPERAND);
    xp().flags &= ~XF_OPERAND_SINGLE;
    reg_put(XR_TOKFN, addr_of(d));
    xp().phase = PH_REDUCE_FN;
    return;
  }
  if (reg_empty(XR_PENDING)) raise_error(SYNTAX_ERROR);
  // The right operand is what the walk from the pending function reaches.
  uint32_t depth = 0;
  for (Addr* s = &reg(XR_PENDING);;) {
    Addr f = *s;
    if (!is_derived(f) || !df_open(pk(f))) break;
    Addr* left = &df_slots(pk(f))[0];
    if (*left == 0) break;
    s = left;
    depth++;
  }
  Addr* slot = &reg(XR_PENDING);
  for (uint32_t i = 0; i < depth; i++) slot = &df_slots(pk(*slot))[0];
  if (*slot == 0 || *slot == TK_LBRACKET || *slot == TK_ASSIGN || *slot == TK_BRANCH)
    raise_error(SYNTAX_ERROR);
  if (depth > 0) unshare_pending_chain();
  slot = &reg(XR_PENDING);
  for (uint32_t i = 0; i < depth; i++) slot = &df_slots(pk(*slot))[0];
  Pocket* d = df_new(0, c, *slot, 0);
  slot = &reg(XR_PENDING);
  for (uint32_t i = 0; i < depth; i++) slot = &df_slots(pk(*slot))[0];
  Addr old = *slot;
  *slot = addr_of(d);
  if (is_pocket_ref(old)) release(pk(old));
  xp().phase = PH_READ;
}

// ---------------------------------------------------------------- index lists

// An index list waits in XR_INDEX for what stands on its left: an array is
// indexed (or, as a target, indexed-assigned), a function gets an axis.
static void index_meets_array() {
  xp().flags &= ~XF_INDEX_WAITING;
  LocalRoot list(pk(reg_take(XR_INDEX)), true);
  Pocket* a = reg_p(XR_ARRAY);
  if (is_target_item(a) && (kind_of(a) == KIND_SYMBOL || a->type == TARGET_SYSVAR)) {
    Pocket* f = object_new(TARGET_INDEXED, 2, 0);
    frame_slots(f)[0] = reg_take(XR_ARRAY);
    frame_slots(f)[1] = addr_of(list.give());
    reg_put(XR_ARRAY, addr_of(f));
    return;
  }
  if (!is_array(a) && !is_selection_target(a)) raise_error(SYNTAX_ERROR);
  if (!index_fn) raise_error(NONCE_ERROR);
  Pocket* r = index_fn(a, list.p());
  if (is_array(r) && eltype_of(r) == nested && rank_of(r) == 0 && !is_array(pk(slots_of(r)[0]))) {
    // A single item that is an object (a reference) is that object.
    Pocket* item = pk(slots_of(r)[0]);
    take_ref(item);
    release(r);
    r = item;
  }
  reg_put(XR_ARRAY, addr_of(r));
  xp().flags |= XF_ARRAY_SINGLE;
}

static void index_meets_function() {
  xp().flags &= ~XF_INDEX_WAITING;
  LocalRoot list(pk(reg_take(XR_INDEX)), true);
  if (frame_slot_count(list.p()) != 1 || frame_slots(list.p())[0] == 0) raise_error(SYNTAX_ERROR);
  Addr f = reg(XR_TOKFN);
  if (f == TK_ASSIGN || f == TK_BRANCH) raise_error(SYNTAX_ERROR);
  fn_close(f);
  // Left open: +/[1] binds + into the reduction that the axis applies to.
  Pocket* d = df_new(f, OP_AXIS, frame_slots(list.p())[0], 0);
  reg_put(XR_TOKFN, addr_of(d));
}

// ---------------------------------------------------------------- reductions

static void reduce_array() {
  if (xp().flags & XF_INDEX_WAITING) index_meets_array();
  if (!reg_empty(XR_OPERAND)) {
    strand_join();
  } else {
    reg_put(XR_OPERAND, reg_take(XR_ARRAY));
    if (xp().flags & XF_ARRAY_SINGLE) xp().flags |= XF_OPERAND_SINGLE;
    else xp().flags &= ~XF_OPERAND_SINGLE;
    xp().flags &= ~XF_ARRAY_SINGLE;
  }
  xp().phase = PH_READ;
}

static bool is_open_atop(Addr p) {
  return is_derived(p) && df_train(pk(p)) && df_open(pk(p)) && df_slots(pk(p))[2] == 0;
}

// An open atop takes one more tine on its left and becomes a fork.
static void atop_to_fork(Addr tine_in) {
  LocalRoot tine_root(is_pocket_ref(tine_in) ? pk(tine_in) : nullptr, true);
  Pocket* d = pk(reg(XR_PENDING));
  if (d->refc > 1) unshare(&reg(XR_PENDING));
  Addr tine = is_pocket_ref(tine_in) ? addr_of(tine_root.give()) : tine_in;
  d = pk(reg(XR_PENDING));
  df_slots(d)[2] = df_slots(d)[1];
  df_slots(d)[1] = df_slots(d)[0];
  df_slots(d)[0] = tine;
}

static void reduce_fn() {
  if (xp().flags & XF_INDEX_WAITING) index_meets_function();
  Addr t = reg(XR_TOKFN);
  bool operand_array = !reg_empty(XR_OPERAND);
  if (reg_empty(XR_PENDING)) {
    if (operand_array) {
      reg_put(XR_RIGHT, reg_take(XR_OPERAND));
      xp().flags &= ~XF_OPERAND_SINGLE;
    }
    reg_put(XR_PENDING, reg_take(XR_TOKFN));
    xp().pending_pos = xp().err_pos;
    xp().phase = PH_READ;
    return;
  }
  Addr p = reg(XR_PENDING);
  if (pending_absorbs(t, operand_array)) {
    if (operand_array) {
      // The array becomes the left operand; the token function comes again.
      xp().flags &= ~XF_OPERAND_SINGLE;
      bind_left_operand(reg_take(XR_OPERAND));
      return;
    }
    bind_left_operand(reg_take(XR_TOKFN));
    xp().phase = PH_READ;
    return;
  }
  if (!reg_empty(XR_RIGHT)) {
    if (p == TK_BRANCH) raise_error(SYNTAX_ERROR);
    if (apply_assignment(p, operand_array, PH_AFTER_APPLY, false)) return;
    apply_pending(p, operand_array, PH_AFTER_APPLY);
    return;
  }
  // A function without a right argument.
  if (p == TK_ASSIGN || p == TK_BRANCH) raise_error(SYNTAX_ERROR);
  if (t == TK_ASSIGN) {
    // name←f: the function is the value assigned.
    fn_close(p);
    reg_put(XR_RIGHT, reg_take(XR_PENDING));
    reg_put(XR_PENDING, reg_take(XR_TOKFN));
    xp().phase = PH_READ;
    return;
  }
  if (t == TK_LBRACKET) raise_error(SYNTAX_ERROR);
  if (operand_array) {
    if (!is_open_atop(p)) raise_error(SYNTAX_ERROR, 44);
    xp().flags &= ~XF_OPERAND_SINGLE;
    atop_to_fork(reg_take(XR_OPERAND));
    return;   // the token function meets the fork again
  }
  // A tine that is an operator still waiting for its left operand stays
  // open, so that the operand arriving next binds into it (-¨⍳, ⊂⍤1⊢).
  bool t_waits = is_derived(t) && !df_train(pk(t)) && df_slots(pk(t))[0] == 0;
  if (is_open_atop(p)) {
    if (!t_waits) fn_close(t);
    atop_to_fork(reg_take(XR_TOKFN));
    xp().phase = PH_READ;
    return;
  }
  fn_close(p);
  if (!t_waits) fn_close(t);
  Pocket* d = df_new(t, p, 0, DF_TRAIN);
  reg_put(XR_PENDING, addr_of(d));
  reg_clear(XR_TOKFN);
  xp().phase = PH_READ;
}

static void after_apply() {
  Addr v = reg_take(XR_VALUE);
  if (v == 0) raise_error(VALUE_ERROR, 22);   // no result where the context needs one
  reg_clear(XR_OPERAND);
  xp().flags &= ~(XF_OPERAND_SINGLE | XF_SHY);
  reg_put(XR_RIGHT, v);
  reg_put(XR_PENDING, reg_take(XR_TOKFN));
  xp().pending_pos = xp().tokfn_pos;
  xp().phase = PH_READ;
}

// ---------------------------------------------------------------- phrase ends

static void phrase_end() {
  if (xp().flags & XF_INDEX_WAITING) raise_error(SYNTAX_ERROR);
  if (reg_empty(XR_PENDING)) {
    reg_put(XR_VALUE, !reg_empty(XR_OPERAND) ? reg_take(XR_OPERAND) : reg_take(XR_RIGHT));
    reg_clear(XR_TOKFN);
    xp().phase = PH_PHRASE_VALUE;
    return;
  }
  bool dyadic = !reg_empty(XR_OPERAND);
  if (dyadic && !reg_empty(XR_RIGHT) && is_derived(reg(XR_PENDING)) && pending_absorbs(0, true)) {
    // 1500⌶⍳10 : the array at the start is an operator's left operand.
    bind_left_operand(reg_take(XR_OPERAND));
    xp().flags &= ~XF_OPERAND_SINGLE;
    dyadic = false;
  }
  Addr p = reg(XR_PENDING);
  if (!reg_empty(XR_RIGHT)) {
    if (apply_assignment(p, dyadic, PH_PHRASE_VALUE, true)) return;
    if (p == TK_BRANCH) {
      if (dyadic) raise_error(SYNTAX_ERROR, MSG_NO_DYADIC);
      if (xp().phrase != PE_STATEMENT) raise_error(SYNTAX_ERROR);
      reg_clear(XR_PENDING);
      LocalRoot target(reg_p(XR_RIGHT), true);
      reg(XR_RIGHT) = 0;
      if (tradfn_branch(target.a)) return;   // the branch went somewhere
      reg_clear(XR_VALUE);
      xp().flags |= XF_SHY;
      xp().phase = PH_PHRASE_VALUE;
      return;
    }
    xp().flags &= ~XF_SHY;
    apply_pending(p, dyadic, PH_PHRASE_VALUE);
    reg_clear(XR_OPERAND);
    reg_clear(XR_PENDING);
    reg_clear(XR_RIGHT);
    return;
  }
  // A pending function and no argument: the phrase's value is the function.
  if (p == TK_BRANCH && !dyadic && xp().phrase == PE_STATEMENT) {
    reg_clear(XR_PENDING);
    if (tradfn_branch(0)) return;   // the naked branch
    reg_clear(XR_VALUE);
    xp().flags |= XF_SHY;
    xp().phase = PH_PHRASE_VALUE;
    return;
  }
  if (p == TK_ASSIGN || p == TK_BRANCH) raise_error(SYNTAX_ERROR);
  if (dyadic) {
    if (pending_absorbs(0, true)) {
      bind_left_operand(reg_take(XR_OPERAND));   // 2∘+ : the array is the left operand
      xp().flags &= ~XF_OPERAND_SINGLE;
    } else {
      if (!is_open_atop(p)) raise_error(SYNTAX_ERROR, 44);
      atop_to_fork(reg_take(XR_OPERAND));
    }
  }
  reg_put(XR_TOKFN, reg_take(XR_PENDING));
  reg_clear(XR_VALUE);
  xp().phase = PH_PHRASE_VALUE;
}

static void statement_value();

static void phrase_value() {
  switch (xp().phrase) {
    case PE_STATEMENT:
      if (dotted_head_done()) return;
      statement_value();
      return;
    case PE_PAREN: {
      Pocket* f = si_top();
      if (!f || frame_tag_of(f) != FR_PAREN) raise_error(SYNTAX_ERROR);
      Addr v = reg_take(XR_VALUE);
      Addr fv = v ? 0 : reg_take(XR_TOKFN);
      reg_clear(XR_TOKFN);
      LocalRoot rv(is_pocket_ref(v) ? pk(v) : nullptr, true);
      LocalRoot rf(is_pocket_ref(fv) ? pk(fv) : nullptr, true);
      pop_phrase_frame(f);
      xp().flags &= ~XF_SHY;   // (X←3) shows its value
      if (!(xp().flags & XF_STRAND_TARGET)) xp().flags &= ~XF_TARGET;   // the list was the target
      if (v) {
        reg_put(XR_ARRAY, addr_of(rv.give()));
        xp().flags |= XF_ARRAY_SINGLE;
        xp().phase = PH_REDUCE_ARRAY;
        return;
      }
      if (!fv) raise_error(SYNTAX_ERROR);   // ()
      if (is_derived(fv)) {
        Pocket* d = pk(fv);
        bool waits = df_open(d) && !df_train(d) && df_slots(d)[0] == 0;
        if (!waits) d->type |= DF_CLOSED;
      }
      reg_put(XR_TOKFN, is_pocket_ref(fv) ? addr_of(rf.give()) : fv);
      xp().phase = PH_REDUCE_FN;
      return;
    }
    case PE_SEMICOLON: {
      Pocket* top = si_top();
      if (!top || (frame_tag_of(top) != FR_BRACKET && frame_tag_of(top) != FR_INDEX_ITEM))
        raise_error(SYNTAX_ERROR);
      if (reg_empty(XR_VALUE) && !reg_empty(XR_TOKFN)) raise_error(SYNTAX_ERROR);
      // The frame first: the value stays in its register (a root) while
      // the frame is made.
      Pocket* f = frame_push(FR_INDEX_ITEM, 1, 0);
      frame_slots(f)[0] = reg_take(XR_VALUE);
      clear_reading_registers();
      xp().phase = PH_READ;
      return;
    }
    case PE_KEYWORD: {
      Addr v = reg_take(XR_VALUE);
      bool fn = !v && !reg_empty(XR_TOKFN);
      LocalRoot rv(is_pocket_ref(v) ? pk(v) : nullptr, true);
      ctrl_execute(static_cast<uint8_t>(xp().kw_code), xp().kw_end, rv.p() ? addr_of(rv.give()) : 0, fn);
      return;
    }
    case PE_BRACKET: {
      if (reg_empty(XR_VALUE) && !reg_empty(XR_TOKFN)) raise_error(SYNTAX_ERROR);
      uint32_t items = 1;
      Pocket* b = si_top();
      while (b && frame_tag_of(b) == FR_INDEX_ITEM) {
        items++;
        b = frame_next(b);
      }
      if (!b || frame_tag_of(b) != FR_BRACKET) raise_error(SYNTAX_ERROR);
      // The index list: a class-9 record with one slot per index (0 when elided).
      // Read right to left, the expression ended by [ is the first
      // position; the index-item frames hold the others, nearest first.
      Pocket* list = object_new(INDEX_LIST, items, 0);
      words(list)[5] = reg_take(XR_VALUE);
      LocalRoot rl(list, true);
      for (uint32_t i = 1; i < items; i++) {
        Pocket* f = si_top();
        words(rl.p())[5 + i] = frame_slots(f)[0];
        frame_slots(f)[0] = 0;
        frame_pop();
      }
      pop_phrase_frame(si_top());
      if (!reg_empty(XR_INDEX)) raise_error(SYNTAX_ERROR);
      reg_put(XR_INDEX, addr_of(rl.give()));
      xp().flags |= XF_INDEX_WAITING;
      xp().phase = PH_READ;
      return;
    }
  }
}

// The statement's value: shown unless it came from an assignment or branch;
// an evaluated context keeps it as its result.
static void statement_value() {
  // A parenthesis or bracket still open at the start of the statement.
  if (Pocket* f = si_top()) {
    uint32_t tag = frame_tag_of(f);
    if (tag == FR_PAREN || tag == FR_BRACKET || tag == FR_INDEX_ITEM) raise_error(SYNTAX_ERROR);
  }
  Addr v = reg_take(XR_VALUE);
  bool fn = false;
  if (!v && !reg_empty(XR_TOKFN)) {
    v = reg_take(XR_TOKFN);
    fn = true;
  }
  LocalRoot rv(is_pocket_ref(v) ? pk(v) : nullptr, true);
  if (xp().flags & XF_DFN) {
    dfn_statement_done(is_pocket_ref(v) ? addr_of(rv.give()) : v, fn);
    return;
  }
  if (v) {
    reg_copy(XR_RESULT, v);
    xp().flags |= XF_HAS_VALUE;
  }
  if (v && !(xp().flags & (XF_SHY | XF_EVALUATED)) && exec_hooks.show) {
    if (!fn) exec_hooks.show(pk(v));
    else if (exec_hooks.show_function) exec_hooks.show_function(v);
  }
  xp().phase = PH_STMT_BEGIN;
}

// ================================================================ contexts
//
// ⍎ runs its text in an execute frame: the reading statement's registers and
// plain registers are moved into the frame with the phase to resume at, the
// text's token string becomes the one read, and the same loop goes on. When
// the text's line is done the frame gives everything back and the result
// arrives in XR_VALUE. No native recursion: ⍎ within ⍎ a million deep costs
// frames in the workspace, not machine stack.

static Pocket* tokenise_text(Pocket* text_in) {
  LocalRoot text(text_in);
  if (rank_of(text.p()) > 1) raise_error(RANK_ERROR);
  if (!(eltype_desc[eltype_of(text.p())].flags & EF_CHAR) && count_of(text.p()) != 0)
    raise_error(DOMAIN_ERROR);
  uint32_t n = count_of(text.p());
  std::u32string line(n, U' ');
  if (n) {
    Cursor c;
    cursor_open(&c, &text);
    cursor_set_target(&c, wchar32);
    for (uint32_t i = 0; i < n; i++) {
      cursor_next(&c);
      line[i] = c.as_char();
    }
    text.cursor = nullptr;
  }
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult r = tokenise_line(line.data(), line.size(), names, tokens);
  if (r.status == SCAN_NAMES_FULL) raise_error(LIMIT_ERROR);
  dfn_link_markers(tokens.p());
  // The frame holds the name list in its second slot; the token string goes first.
  Pocket* pair = object_new(frame_tag(9, 3), 2, 0);
  frame_slots(pair)[0] = addr_of(tokens.give());
  frame_slots(pair)[1] = addr_of(names.give());
  return pair;
}

// Moves the registers into frame f: XR_SAVED slots from slot `so`, the plain
// registers from plain word `po`.
void context_save(Pocket* f, uint32_t so, uint32_t po) {
  for (uint32_t i = 0; i < XR_SAVED; i++) frame_slots(f)[so + i] = reg_take(XR_TOKSTR + int(i));
  std::memcpy(frame_plain(f) + po, &xp(), sizeof(ExecPlain));
}

void context_restore(Pocket* f, uint32_t so, uint32_t po) {
  for (uint32_t i = 0; i < XR_SAVED; i++) {
    reg_put(XR_TOKSTR + int(i), frame_slots(f)[so + i]);
    frame_slots(f)[so + i] = 0;
  }
  std::memcpy(&xp(), frame_plain(f) + po, sizeof(ExecPlain));
}

// Starts a new context reading tokstr with namelist (both counted, consumed).
static void context_start(Addr tokstr, Addr namelist, uint32_t flags) {
  reg_put(XR_TOKSTR, tokstr);
  reg_put(XR_NAMELIST, namelist);
  xp() = ExecPlain{};
  xp().line_end = tokstr_bytes_count(reg_p(XR_TOKSTR));
  xp().phase = PH_STMT_BEGIN;
  xp().flags = flags;
}


static void execute_push(Pocket* text, Phase resume) {
  LocalRoot pair(tokenise_text(text), true);
  Pocket* f = frame_push(FR_EXECUTE, XR_SAVED, XP_WORDS + 2);
  context_save(f);
  frame_plain(f)[XP_WORDS] = resume;
  Addr ts = frame_slots(pair.p())[0], nl = frame_slots(pair.p())[1];
  frame_slots(pair.p())[0] = frame_slots(pair.p())[1] = 0;
  context_start(ts, nl, XF_EVALUATED);
}

// The frames at or below this depth belong to whoever called the executor.
uint32_t exec_base_depth;

// The line of a context is done. Returns true when it was the line that the
// caller runs; otherwise the ⍎ that pushed it resumes with its result.
static bool context_done() {
  Pocket* f = si_top();
  if (!f || frame_tag_of(f) != FR_EXECUTE || si_depth() <= exec_base_depth) return true;
  Addr result = reg_take(XR_RESULT);
  bool shy = xp().flags & XF_SHY;
  LocalRoot rr(is_pocket_ref(result) ? pk(result) : nullptr, true);
  clear_reading_registers();
  context_restore(f);
  Phase resume = static_cast<Phase>(frame_plain(f)[XP_WORDS]);
  frame_pop();
  reg_put(XR_VALUE, is_pocket_ref(result) ? addr_of(rr.give()) : 0);
  if (shy) xp().flags |= XF_SHY;
  else xp().flags &= ~XF_SHY;
  xp().phase = resume;
  return false;
}

// ================================================================ operator frames
//
// A derived function runs its operator's machine (op.h). Calls that need no
// frame are made at once; at the first call that does (a dfn, a defined
// function, ⍎), the machine's record goes on the state indicator holding
// the caller's registers, the call is made like any other, and its value
// comes back at PH_OP_RESUME, where the machine goes on. The last step gives
// the caller its result and resumes it.


static void op_drive(Pocket* rec_in, Phase resume) {
  LocalRoot rec(rec_in);
  for (;;) {
    if (op_step(rec.p())) {
      Addr z = frame_slots(rec.p())[OS_RESULT];
      frame_slots(rec.p())[OS_RESULT] = 0;
      LocalRoot rz(is_pocket_ref(z) ? pk(z) : nullptr, true);
      if (si_top() == rec.p()) {
        clear_reading_registers();
        context_restore(rec.p(), OS_SAVED, OP_SAVED);
        resume = static_cast<Phase>(frame_plain(rec.p())[OP_RESUME_WORD]);
        frame_pop();
      }
      reg_put(XR_VALUE, rz.p() ? addr_of(rz.give()) : 0);
      xp().phase = resume;
      return;
    }
    Addr g = frame_slots(rec.p())[OS_CALL_FN];
    Addr* s = frame_slots(rec.p());
    if (!needs_frame(g)) {
      Pocket* v = apply_simple(g, is_pocket_ref(s[OS_CALL_LEFT]) ? pk(s[OS_CALL_LEFT]) : nullptr,
                               pk(s[OS_CALL_RIGHT]));
      s = frame_slots(rec.p());
      Addr old = s[OS_VALUE];
      s[OS_VALUE] = v ? addr_of(v) : 0;
      if (is_pocket_ref(old)) release(pk(old));
      continue;
    }
    if (si_top() != rec.p()) {
      si_push(rec.p());
      context_save(rec.p(), OS_SAVED, OP_SAVED);
      frame_plain(rec.p())[OP_RESUME_WORD] = resume;
      xp() = ExecPlain{};
    }
    s = frame_slots(rec.p());
    Addr l = s[OS_CALL_LEFT], r = s[OS_CALL_RIGHT];
    s[OS_CALL_LEFT] = s[OS_CALL_RIGHT] = 0;
    reg_put(XR_OPERAND, l);
    reg_put(XR_RIGHT, r);
    apply_pending(g, l != 0, PH_OP_RESUME);
    return;
  }
}

static void op_call(Addr f, bool dyadic, Phase resume) {
  LocalRoot rec(op_record_new(pk(f), dyadic ? reg_p(XR_OPERAND) : nullptr, reg_p(XR_RIGHT), XR_SAVED,
                              XP_WORDS + 1),
                true);
  op_drive(rec.p(), resume);
}

static void op_resume() {
  Pocket* rec = si_top();
  if (!rec || frame_tag_of(rec) != FR_OPERATOR) system_error(171);
  Addr v = reg_take(XR_VALUE);
  Addr* s = frame_slots(rec);
  Addr old = s[OS_VALUE];
  s[OS_VALUE] = v;
  if (is_pocket_ref(old)) release(pk(old));
  clear_reading_registers();
  op_drive(rec, PH_OP_RESUME);
}

// An error in an operator's own work belongs to the statement that applied
// the derived function: the operator frames on top give their callers'
// registers back.
static void op_frames_unwind() {
  for (;;) {
    Pocket* f = si_top();
    if (!f || frame_tag_of(f) != FR_OPERATOR || si_depth() <= exec_base_depth) return;
    clear_reading_registers();
    context_restore(f, OS_SAVED, OP_SAVED);
    frame_pop();
  }
}

static void exec_step();

// Runs the loop until the context above the base is done. An error that a
// trap above the base takes goes on where the trap puts it.
void exec_run() {
  for (;;) {
    try {
      while (xp().phase != PH_LINE_DONE) exec_step();
      if (context_done()) return;
    } catch (const AplError& e) {
      op_frames_unwind();
      if (!trap_take(e)) throw;
    }
  }
}

// ================================================================ dfns
//
// A dfn stays inside the token string it is written in, between its { and }
// markers. Reading right to left the executor meets } first and makes a dfn
// value: a record of the token string, its name list and the body's range.
// A call copies the value into a dfn frame on the state indicator (the same
// layout), moves the caller's registers into it, and runs the dfn's
// statements with the same loop; each statement's range and role come from
// the markers' partner links, written once when a line is made ready to run.



uint32_t dfn_frames_below(Pocket* f) { return frame_tag_of(f) == FR_DFN ? frame_plain(f)[DP_BELOW] : 0; }

// A dfn value keeps the record of its fixing in two slots that only its
// call frames use (a call fills them from its arguments, never from the
// value): the time in ⎕TS form and the author, set when a name is first
// given it.
constexpr uint32_t DS_FIXTIME = DS_ALPHA, DS_AUTHOR = DS_OMEGA;

Pocket* dfn_fix_time(Pocket* dv) {
  Addr t = frame_slots(dv)[DS_FIXTIME];
  return is_pocket_ref(t) && is_array(pk(t)) ? pk(t) : nullptr;
}

Pocket* dfn_author(Pocket* dv) {
  Addr a = frame_slots(dv)[DS_AUTHOR];
  return is_pocket_ref(a) && is_array(pk(a)) ? pk(a) : nullptr;
}

// Gives the dfn of a function value about to be named its fix record, when
// it has none yet: the dfn itself, or the dfn operator of an operator held
// without operands.
static void dfn_stamp(Addr f) {
  Addr d = f;
  if (is_derived(f) && !df_train(pk(f)) && df_slots(pk(f))[0] == 0) d = df_slots(pk(f))[1];
  if (!is_dfn_value(d) || frame_slots(pk(d))[DS_FIXTIME]) return;
  LocalRoot dv(pk(d));
  LocalRoot when(fix_time_vector(), true);
  LocalRoot who(sysvar_account_name(), true);
  frame_slots(dv.p())[DS_FIXTIME] = addr_of(when.give());
  frame_slots(dv.p())[DS_AUTHOR] = addr_of(who.give());
}

static bool is_dfn_callable(Addr f) {
  if (is_dfn_value(f)) return true;
  return is_derived(f) && !df_train(pk(f)) && is_dfn_value(df_slots(pk(f))[1]);
}

// ---------------------------------------------------------------- markers

static bool is_dfn_code(uint8_t s) { return s >= DFN_OPEN && s <= DFN_LINE; }
static bool is_statement_end(uint8_t s) {
  return s == DFN_DIAMOND || s == DFN_LINE || s == DFN_CLOSE || s == DFN_CLOSE_MONADIC ||
         s == DFN_CLOSE_DYADIC;
}

// A dfn marker token ending at `end`: its sub-code and the first byte of its
// link field (the byte before the link's high byte is the depth byte).
namespace {
struct Marker {
  uint8_t code;
  uint32_t start, end;
  uint32_t link_at;   // position of the link's high byte
};
}  // namespace
static Marker marker_at_end(const uint8_t* t, uint32_t end) {
  // [..][sub][TK_DFN], 7 bytes for sub-code 35 and 5 for the others, read
  // here directly: statements start and end at markers all the time.
  if (end < 5 || t[end - 1] != TK_DFN) system_error(160, int(end));
  uint8_t sub = t[end - 2];
  uint32_t len = sub == 35 ? 7 : 5;
  if (end < len) system_error(160, int(end));
  return {sub, end - len, end, end - 4};
}
static uint32_t marker_partner(const uint8_t* t, const Marker& m) {
  return uint32_t(t[m.link_at]) << 8 | t[m.link_at + 1];
}

// Turns the scanner's chain of dfn markers into partner links: the opening
// marker of a statement ({, ⋄ or a line marker) links to the marker that ends
// its first part (:, ::, ⍺←) or, for a plain statement, to its end; a first
// part's marker links to the statement's end; } links to its {. Links hold
// the partner's end position. Control-structure keywords are left alone.
void dfn_link_markers(Pocket* tokstr) {
  uint8_t* t = static_cast<uint8_t*>(data_of(tokstr)) + 16;
  uint32_t n = tokstr_bytes_count(tokstr);
  std::vector<Marker> ms;
  for (uint32_t pos = n; pos > 0;) {
    Token k = token_before(t, pos);
    if (k.code == TK_DFN && is_dfn_code(static_cast<uint8_t>(k.index)))
      ms.push_back({static_cast<uint8_t>(k.index), k.start, pos, pos - 4});
    pos = k.start;
  }
  if (ms.empty()) return;
  std::vector<Marker> fwd(ms.rbegin(), ms.rend());
  struct Open { size_t open, stmt; long part; };
  std::vector<Open> stack;
  auto link = [&](size_t from, size_t to) {
    uint32_t e = fwd[to].end;
    if (e > 0xFFFF) raise_error(LIMIT_ERROR);
    t[fwd[from].link_at] = uint8_t(e >> 8);
    t[fwd[from].link_at + 1] = uint8_t(e & 0xFF);
  };
  for (size_t i = 0; i < fwd.size(); i++) {
    uint8_t c = fwd[i].code;
    if (c == DFN_OPEN) {
      stack.push_back({i, i, -1});
      continue;
    }
    if (stack.empty()) continue;
    Open& o = stack.back();
    if (c == DFN_GUARD || c == DFN_ERROR_GUARD || c == DFN_DEFAULT_ALPHA) {
      if (o.part >= 0) link(size_t(o.part), i);   // two first parts: the run refuses it
      else link(o.stmt, i);
      o.part = long(i);
      continue;
    }
    // The end of a statement.
    link(o.part >= 0 ? size_t(o.part) : o.stmt, i);
    if (c == DFN_DIAMOND || c == DFN_LINE) {
      o.stmt = i;
      o.part = -1;
      continue;
    }
    link(i, o.open);   // } to {
    stack.pop_back();
  }
}

// ---------------------------------------------------------------- values

// } read (right to left): make the dfn value for the braces and skip the body.
static void dfn_make_value(uint32_t close_start, uint32_t close_end, uint8_t sub) {
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  Marker close = marker_at_end(t, close_end);
  uint32_t open_end = marker_partner(t, close);
  if (open_end == 0 || open_end > close_start) raise_error(SYNTAX_ERROR);
  Marker open = marker_at_end(t, open_end);
  if (open.code != DFN_OPEN) raise_error(SYNTAX_ERROR);
  uint8_t depth = t[close.start];
  Pocket* v = object_new(FR_DFN, DFN_SLOTS, DFN_PLAIN);
  reg_copy(XR_VALUE, 0);
  frame_slots(v)[DS_TOKSTR] = reg(XR_TOKSTR);
  frame_slots(v)[DS_NAMELIST] = reg(XR_NAMELIST);
  take_ref(reg_p(XR_TOKSTR));
  take_ref(reg_p(XR_NAMELIST));
  uint32_t* pl = frame_plain(v);
  pl[DP_OPEN_END] = open_end;
  pl[DP_CLOSE_START] = close_start;
  pl[DP_KIND] = sub == DFN_CLOSE ? 0 : sub == DFN_CLOSE_MONADIC ? 4 : 5;
  pl[DP_DEPTH] = depth;
  xp().pos = open.start;
  LocalRoot rv(v, true);
  if (sub == DFN_CLOSE) {
    reg_put(XR_TOKFN, addr_of(rv.give()));
    xp().phase = PH_REDUCE_FN;
    return;
  }
  bool bare = reg_empty(XR_OPERAND) && reg_empty(XR_PENDING) && reg_empty(XR_RIGHT);
  bool assigned = bare && open.start > xp().stmt_start &&
                  token_before(tokstr_bytes(reg_p(XR_TOKSTR)), open.start).code == TK_ASSIGN;
  if (sub == DFN_CLOSE_MONADIC || assigned) {
    reg_put(XR_TOKFN, addr_of(df_new(0, rv.a, 0, 0)));
    xp().phase = PH_REDUCE_FN;
    return;
  }
  read_dyadic_operator(rv.a);
}

// The innermost dfn frame, walking down past frames that are not calls; a
// traditional function's frame or the bottom first: SYNTAX ERROR.
static Pocket* dfn_innermost() {
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    uint32_t tag = frame_tag_of(f);
    if (tag == FR_DFN) return f;
    if (tag == FR_TRADFN || tag == FR_TRADFN_SUSPENDED) break;
  }
  raise_error(SYNTAX_ERROR);
}

static void yield_value(Addr v, bool as_function) {
  if (as_function) {
    reg_copy(XR_TOKFN, v);
    xp().phase = PH_REDUCE_FN;
    return;
  }
  reg_copy(XR_ARRAY, v);
  xp().flags |= XF_ARRAY_SINGLE;
  xp().phase = PH_REDUCE_ARRAY;
}

static bool is_array_value(Addr v) { return is_pocket_ref(v) && is_array(pk(v)); }

static void dfn_special_name(uint32_t k) {
  Pocket* f = dfn_innermost();
  Addr* sl = frame_slots(f);
  switch (k) {
    case 0:   // ⍺
      if (!sl[DS_ALPHA]) raise_error(VALUE_ERROR);
      yield_value(sl[DS_ALPHA], frame_plain(f)[DP_FLAGS] & DFF_ALPHA_FN);
      return;
    case 1:   // ⍵
      if (!sl[DS_OMEGA]) raise_error(VALUE_ERROR);
      yield_value(sl[DS_OMEGA], false);
      return;
    case 2:   // ∇
      yield_value(sl[DS_SELF], true);
      return;
    case 3:   // ⍺⍺
    case 4: {  // ⍵⍵
      Addr v = sl[k == 3 ? DS_AA : DS_WW];
      if (!v) raise_error(VALUE_ERROR);
      yield_value(v, !is_array_value(v));
      return;
    }
    default: {   // ∇∇
      uint32_t kind = frame_plain(f)[DP_KIND];
      if (kind < 4) raise_error(SYNTAX_ERROR);
      Addr op = sl[DS_SELF];
      if (kind == 4) {
        reg_put(XR_TOKFN, addr_of(df_new(0, op, 0, 0)));
        xp().phase = PH_REDUCE_FN;
        return;
      }
      read_dyadic_operator(op);
      return;
    }
  }
}

// ---------------------------------------------------------------- statements

// Sets the reading range of the executor to [from, to) of the dfn's token string.
static void dfn_read_range(uint32_t from, uint32_t to) {
  // A dfn over several lines of a function: the marker of the next line
  // stands before that line's dfn marker, outside the statement.
  if (to > from && tokstr_bytes(reg_p(XR_TOKSTR))[to - 1] == TK_LINE) to--;
  clear_reading_registers();
  xp().flags &= ~(XF_SHY | XF_READ);
  xp().stmt_start = from;
  xp().stmt_end = to;
  xp().pos = to;
  xp().phase = PH_READ;
}

static void dfn_return(Addr result);

// The next statement starts at the marker ending at DP_CUR.
static void dfn_statement_begin() {
  Pocket* f = si_top();
  if (!f || frame_tag_of(f) != FR_DFN) system_error(161, 0);
  uint32_t* pl = frame_plain(f);
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  Marker start = marker_at_end(t, pl[DP_CUR]);
  if (start.code == DFN_CLOSE || start.code == DFN_CLOSE_MONADIC || start.code == DFN_CLOSE_DYADIC) {
    dfn_return(0);   // no further statement: no result
    return;
  }
  uint32_t pe = marker_partner(t, start);
  if (pe <= start.end) raise_error(SYNTAX_ERROR);
  Marker part = marker_at_end(t, pe);
  pl[DP_PART] = pe;
  switch (part.code) {
    case DFN_GUARD:
      pl[DP_STAGE] = DST_GUARD;
      dfn_read_range(start.end, part.start);
      return;
    case DFN_ERROR_GUARD:
      pl[DP_STAGE] = DST_ERROR_LIST;
      dfn_read_range(start.end, part.start);
      return;
    case DFN_DEFAULT_ALPHA: {
      // Anything before ⍺← in the statement: SYNTAX ERROR.
      for (uint32_t p = part.start; p > start.end;) {
        Token k = token_before(t, p);
        if (k.code != TK_COMMENT && k.code != TK_BLANKS) raise_error(SYNTAX_ERROR);
        p = k.start;
      }
      uint32_t end = marker_partner(t, part);
      if (frame_slots(f)[DS_ALPHA]) {   // a left argument was given: skip
        pl[DP_CUR] = end;
        xp().phase = PH_STMT_BEGIN;
        return;
      }
      Marker stop = marker_at_end(t, end);
      pl[DP_STAGE] = DST_ALPHA;
      dfn_read_range(part.end, stop.start);
      return;
    }
    default:
      if (!is_statement_end(part.code)) raise_error(SYNTAX_ERROR);
      pl[DP_STAGE] = DST_PLAIN;
      dfn_read_range(start.end, part.start);
      return;
  }
}

// Whether a boolean singleton is true: message id 89 with DOMAIN, LENGTH or
// SYNTAX ERROR otherwise.
bool boolean_singleton(Addr v) {
  if (!is_pocket_ref(v)) raise_error(SYNTAX_ERROR, 89);
  Pocket* p = pk(v);
  if (!is_array(p)) raise_error(DOMAIN_ERROR, 89);
  if (count_of(p) != 1) raise_error(LENGTH_ERROR, 89);
  // A boolean or a small integer 0 or 1 (a guard's comparison gives one of
  // the shared scalars) is read directly.
  if (eltype_of(p) == boolean) return bit_get(data_of(p), 0);
  if (eltype_of(p) == int8) {
    int8_t v = *static_cast<const int8_t*>(data_of(p));
    if (v == 0 || v == 1) return v;
  }
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r, 89);
  cursor_set_target(&c, boolean, 89);
  cursor_next(&c);
  bool b = c.as_int() != 0;
  r.cursor = nullptr;
  return b;
}

static void dfn_statement_done(Addr value, bool is_fn) {
  LocalRoot rv(is_pocket_ref(value) ? pk(value) : nullptr, true);
  Pocket* f = si_top();
  if (!f || frame_tag_of(f) != FR_DFN) raise_error(SYNTAX_ERROR);
  uint32_t* pl = frame_plain(f);
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  Marker part = marker_at_end(t, pl[DP_PART]);
  bool read = xp().flags & XF_READ;
  switch (pl[DP_STAGE]) {
    case DST_PLAIN: {
      bool last = !is_statement_end(part.code) || part.code != DFN_DIAMOND ? part.code != DFN_DIAMOND &&
                  part.code != DFN_LINE : false;
      if (is_fn) raise_error(SYNTAX_ERROR);
      if (!value || ((xp().flags & XF_SHY) && !last)) {
        pl[DP_CUR] = pl[DP_PART];
        xp().phase = PH_STMT_BEGIN;
        return;
      }
      dfn_return(addr_of(rv.give()));
      return;
    }
    case DST_GUARD: {
      if (!read) raise_error(SYNTAX_ERROR);
      if (!value) raise_error(VALUE_ERROR);
      if (is_fn) raise_error(SYNTAX_ERROR, 89);
      bool ok = boolean_singleton(rv.a);
      uint32_t end = marker_partner(t, part);
      Marker stop = marker_at_end(t, end);
      if (!is_statement_end(stop.code)) raise_error(SYNTAX_ERROR);   // two guards in one statement
      if (!ok) {
        pl[DP_CUR] = end;
        xp().phase = PH_STMT_BEGIN;
        return;
      }
      pl[DP_STAGE] = DST_GUARD_EXPR;
      pl[DP_PART] = end;
      dfn_read_range(part.end, stop.start);
      return;
    }
    case DST_GUARD_EXPR:
    case DST_ERROR_EXPR:
      if (is_fn) raise_error(SYNTAX_ERROR);
      dfn_return(value ? addr_of(rv.give()) : 0);
      return;
    case DST_ALPHA: {
      if (!value) raise_error(VALUE_ERROR);
      Addr* sl = frame_slots(si_top());
      Addr v = rv.p() ? addr_of(rv.give()) : value;
      Addr old = sl[DS_ALPHA];
      sl[DS_ALPHA] = v;
      if (is_pocket_ref(old)) release(pk(old));
      if (is_fn) frame_plain(si_top())[DP_FLAGS] |= DFF_ALPHA_FN;
      pl = frame_plain(si_top());
      pl[DP_CUR] = marker_partner(tokstr_bytes(reg_p(XR_TOKSTR)), part);
      xp().phase = PH_STMT_BEGIN;
      return;
    }
    case DST_ERROR_LIST: {
      if (!read) raise_error(SYNTAX_ERROR);
      if (!value || is_fn) raise_error(SYNTAX_ERROR);
      trap_numbers_check(rv.p());
      // A catch point for the rest of the call, then the statement after the
      // error guard's expression.
      guard_push(rv.p(), pl[DP_PART]);
      Pocket* cur = si_top();
      frame_plain(cur)[DP_CUR] = marker_partner(tokstr_bytes(reg_p(XR_TOKSTR)), part);
      xp().phase = PH_STMT_BEGIN;
      return;
    }
  }
}

// ---------------------------------------------------------------- calls

// Unlinks the frame directly below `top` (frame_leave first: a localisation
// frame gives its names back).
static void si_unlink_below(Pocket* top_in) {
  LocalRoot top(top_in);
  Addr below = words(top.p())[3];
  if (!is_pocket_ref(below)) return;
  frame_leave(pk(below));
  Pocket* b = pk(words(top.p())[3]);
  words(top.p())[3] = words(b)[3];
  words(b)[3] = 0;
  si_linked(root_slot(RS_SI), -1);
  release(b);
}

// Unlinks the frames that a dfn frame put directly below itself.
static void dfn_unlink_below(Pocket* f_in) {
  LocalRoot f(f_in);
  for (; frame_plain(f.p())[DP_BELOW] > 0; frame_plain(f.p())[DP_BELOW]--) si_unlink_below(f.p());
  frame_plain(f.p())[DP_FLAGS] &= ~uint32_t(DFF_LOCALISED);
}

// Pops the top frame; a dfn frame takes the frames it put below itself.
void frame_pop_call() {
  Pocket* f = si_top();
  if (!f) return;
  uint32_t below = frame_tag_of(f) == FR_DFN ? frame_plain(f)[DP_BELOW] : 0;
  frame_pop();
  while (below-- > 0) frame_pop();
}

// Fills a dfn frame from the value (or the derived function of an operator
// call) and the arguments, all borrowed.
static void dfn_fill(Pocket* fr, Pocket* dv, Addr derived, Addr alpha, Addr omega) {
  Addr* sl = frame_slots(fr);
  auto put = [&](uint32_t i, Addr v) {
    if (is_pocket_ref(v)) take_ref(pk(v));
    Addr old = sl[i];
    sl[i] = v;
    if (is_pocket_ref(old)) release(pk(old));
  };
  put(DS_TOKSTR, frame_slots(dv)[DS_TOKSTR]);
  put(DS_NAMELIST, frame_slots(dv)[DS_NAMELIST]);
  put(DS_SELF, addr_of(dv));
  put(DS_ALPHA, alpha);
  put(DS_OMEGA, omega);
  put(DS_DERIVED, derived);
  put(DS_AA, derived ? df_slots(pk(derived))[0] : 0);
  put(DS_WW, derived ? df_slots(pk(derived))[2] : 0);
  uint32_t* pl = frame_plain(fr);
  for (uint32_t i : {DP_OPEN_END, DP_CLOSE_START, DP_KIND, DP_DEPTH}) pl[i] = frame_plain(dv)[i];
  pl[DP_FLAGS] = (alpha && !is_array_value(alpha) && !ns_body(alpha)) ? uint32_t(DFF_ALPHA_FN) : 0u;
  pl[DP_CUR] = pl[DP_OPEN_END];
  pl[DP_STAGE] = DST_PLAIN;
}

static void dfn_enter(Pocket* fr) {
  reg_put(XR_TOKSTR, frame_slots(fr)[DS_TOKSTR]);
  take_ref(reg_p(XR_TOKSTR));
  reg_put(XR_NAMELIST, frame_slots(fr)[DS_NAMELIST]);
  take_ref(reg_p(XR_NAMELIST));
  xp() = ExecPlain{};
  xp().flags = XF_DFN;
  xp().phase = PH_STMT_BEGIN;
  if (exec_weak_interrupt) {
    exec_weak_interrupt = false;
    raise_error(1002);
  }
}

// Calls the dfn (or derived function with a dfn operator) f with the operand
// register (when dyadic) and the right argument. A call in tail position
// reuses or replaces the calling dfn's frame, so that a dfn whose recursive
// call is its result runs in constant stack.
static bool dfn_call(Addr f_in, bool dyadic, Phase resume, bool tail) {
  LocalRoot f(is_pocket_ref(f_in) ? pk(f_in) : nullptr);
  LocalRoot alpha(nullptr, true), omega(nullptr, true);
  if (dyadic) alpha.a = reg_take(XR_OPERAND);
  omega.a = reg_take(XR_RIGHT);
  Addr derived = is_derived(f.a) ? f.a : 0;
  if (derived && df_slots(pk(derived))[0] == 0) raise_error(SYNTAX_ERROR);   // no operand
  LocalRoot dv(derived ? pk(df_slots(pk(derived))[1]) : f.p());
  Pocket* caller = si_top();
  if (tail && caller && frame_tag_of(caller) == FR_DFN) {
    uint32_t stage = frame_plain(caller)[DP_STAGE];
    bool result_position = stage == DST_PLAIN || stage == DST_GUARD_EXPR || stage == DST_ERROR_EXPR;
    bool same_text = frame_slots(caller)[DS_TOKSTR] == frame_slots(dv.p())[DS_TOKSTR];
    uint32_t caller_depth = frame_plain(caller)[DP_DEPTH], callee_depth = frame_plain(dv.p())[DP_DEPTH];
    bool self = same_text && frame_plain(caller)[DP_OPEN_END] == frame_plain(dv.p())[DP_OPEN_END] &&
                frame_plain(caller)[DP_KIND] == frame_plain(dv.p())[DP_KIND];
    if (result_position && same_text && (self || callee_depth <= caller_depth)) {
      // Drop the caller's local names and guards, then reuse its frame: the
      // caller's own caller (saved registers and resume phase) stays.
      LocalRoot rc(caller);
      dfn_unlink_below(rc.p());
      dfn_fill(rc.p(), dv.p(), derived, alpha.a, omega.a);
      clear_reading_registers();
      dfn_enter(rc.p());
      return true;
    }
  }
  Pocket* fr = frame_push(FR_DFN, DFN_SLOTS, DFN_PLAIN);
  LocalRoot rf(fr);
  derived = is_derived(f.a) ? f.a : 0;   // the push may have moved it
  dfn_fill(rf.p(), dv.p(), derived, alpha.a, omega.a);
  frame_slots(rf.p())[DS_NS] = addr_of(sym_current_ns());
  take_ref(sym_current_ns());
  context_save(rf.p(), DS_SAVED, DP_SAVED);
  frame_plain(rf.p())[DP_RESUME] = resume;
  dfn_enter(rf.p());
  return true;
}

// The dfn in the top frame returns `result` (a counted reference, or 0).
static void dfn_return(Addr result) {
  LocalRoot rr(is_pocket_ref(result) ? pk(result) : nullptr, true);
  Pocket* f = si_top();
  Phase resume = static_cast<Phase>(frame_plain(f)[DP_RESUME]);
  clear_reading_registers();
  context_restore(f, DS_SAVED, DP_SAVED);
  frame_pop_call();   // the dfn's local names get their values back, its guards go
  reg_put(XR_VALUE, rr.p() ? addr_of(rr.give()) : 0);
  xp().flags &= ~XF_SHY;
  xp().phase = resume;
}

// ---------------------------------------------------------------- local names

// The names a dfn's body assigns (outside nested dfns): a name before ←, or
// before a function and ← (modified assignment), and the names of a
// parenthesised target list before ←.
static void dfn_collect_targets(const uint8_t* t, uint32_t from, uint32_t to, std::vector<uint32_t>& names) {
  std::vector<Token> toks;
  for (uint32_t p = to; p > from;) {
    Token k = token_before(t, p);
    if (k.code == TK_DFN && (k.index == DFN_CLOSE || k.index == DFN_CLOSE_MONADIC || k.index == DFN_CLOSE_DYADIC)) {
      // Skip a nested dfn's body.
      Marker m = marker_at_end(t, p);
      uint32_t open_end = marker_partner(t, m);
      if (open_end > from && open_end < p) {
        Token o = token_before(t, open_end);
        p = o.start;
        continue;
      }
    }
    if (k.code != TK_BLANKS && k.code != TK_COMMENT) toks.push_back(k);
    p = k.start;
  }
  // toks runs right to left.
  for (size_t i = 0; i < toks.size(); i++) {
    if (toks[i].code != TK_ASSIGN) continue;
    size_t j = i + 1;
    if (j < toks.size() && toks[j].code != TK_NAME && toks[j].code != TK_RPAREN && toks[j].code != TK_RBRACKET)
      j++;   // a function between the target and ←
    if (j >= toks.size()) continue;
    if (toks[j].code == TK_NAME) {
      // ns.x←: a name of another namespace, not one of the dfn's own.
      if (j + 1 < toks.size() && toks[j + 1].code == TK_NSDOT) continue;
      names.push_back(toks[j].index);
    } else if (toks[j].code == TK_RPAREN) {
      // The names of a target list; in a selection expression only the
      // target: what stands left of a function, or in brackets, is read
      // for its value ((n↑A)←V and (A[i])←V assign A alone).
      std::vector<bool> values;   // per parenthesis depth: names here are values
      int brackets = 0;
      for (size_t q = j; q < toks.size(); q++) {
        uint8_t c = toks[q].code;
        if (c == TK_RPAREN) {
          values.push_back(!values.empty() && values.back());
        } else if (c == TK_LPAREN) {
          values.pop_back();
          if (values.empty()) break;
        } else if (c == TK_RBRACKET) {
          brackets++;
        } else if (c == TK_LBRACKET) {
          brackets--;
        } else if (c == TK_NAME) {
          bool dotted = (q + 1 < toks.size() && toks[q + 1].code == TK_NSDOT) || (q > 0 && toks[q - 1].code == TK_NSDOT);
          if (!dotted && !values.back() && brackets == 0) names.push_back(toks[q].index);
        } else if (brackets == 0 && (is_primitive_fn_token(c) || c == TK_QFN || c == TK_DFN)) {
          values.back() = true;
        }
      }
    }
  }
}

// Before the first assignment of a call, the names the dfn assigns are
// localised together in one localisation frame directly below its frame.
static void dfn_localise_for(Pocket* sym_in) {
  Pocket* f = si_top();
  while (f && frame_tag_of(f) != FR_DFN) {
    uint32_t tag = frame_tag_of(f);
    if (tag != FR_PAREN && tag != FR_BRACKET && tag != FR_INDEX_ITEM) return;   // ⍎ inside: global
    f = frame_next(f);
  }
  if (!f || (frame_plain(f)[DP_FLAGS] & DFF_LOCALISED)) return;
  LocalRoot sym(sym_in), fr(f);
  std::vector<uint32_t> idx;
  dfn_collect_targets(tokstr_bytes(pk(frame_slots(f)[DS_TOKSTR])), frame_plain(f)[DP_OPEN_END],
                      frame_plain(f)[DP_CLOSE_START], idx);
  // The symbols, once each: kept as name-list indices, because making the
  // frame may move them.
  LocalRoot nl(pk(frame_slots(f)[DS_NAMELIST]));
  std::vector<uint32_t> picked;
  std::vector<Addr> seen;
  for (uint32_t i : idx) {
    if (i >= ((nl.p()->type >> 4) & 0xFFF)) continue;
    Pocket* s = pk(words(nl.p())[3 + i]);
    if (sym_is_constant(s) || sym_class(s) == NC_SYSTEM) continue;
    Addr a = addr_of(s);
    if (std::find(seen.begin(), seen.end(), a) != seen.end()) continue;
    seen.push_back(a);
    picked.push_back(i);
  }
  LocalRoot lf(local_frame_new(static_cast<uint32_t>(picked.size())), true);
  // The name list holds the symbols; adding takes counted references.
  for (uint32_t i : picked) local_frame_add(lf.p(), pk(words(nl.p())[3 + i]), SHADOW_LOCAL, 0);
  local_frame_enter(lf);
  // Link it in directly below the dfn frame.
  words(lf.p())[3] = words(fr.p())[3];
  words(fr.p())[3] = addr_of(lf.give());
  si_linked(root_slot(RS_SI), 1);
  frame_plain(fr.p())[DP_FLAGS] |= DFF_LOCALISED;
  frame_plain(fr.p())[DP_BELOW]++;
  (void)sym;
}

// ⎕SHADOW: the names (and system variables other than ⎕SE and ⎕DMX) are
// localised in the innermost call, in a localisation frame of their own
// that joins the call's: directly above a defined function's frame, directly
// below a dfn's. They get their values back when the call ends. With no call
// on the state indicator there is nothing to localise in.
static Pocket* quad_shadow(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  std::vector<std::u32string> names = qsym_names(w.p(), true);
  LocalRoot lf(local_frame_new(uint32_t(names.size())), true);
  std::vector<Addr> seen;
  for (const std::u32string& n : names) {
    if (n.empty()) continue;
    Pocket* sym;
    uint32_t kind = SHADOW_LOCAL;
    if (n[0] == U'⎕') {
      std::u16string up;
      for (size_t i = 1; i < n.size(); i++) up.push_back(char16_t(n[i] >= U'a' && n[i] <= U'z' ? n[i] - 32 : n[i]));
      const SysName* e = n.size() > 1 && n.size() < 32 ? sysname_find(up.data(), up.size()) : nullptr;
      if (!e || e->kind != SK_VARIABLE) raise_error(DOMAIN_ERROR);
      uint32_t index = sysname_index(e->code);
      if (index == SV_SE || index == SV_DMX) raise_error(DOMAIN_ERROR);
      sym = sym_find_system(index);
      kind = SHADOW_SYSVAR;
    } else {
      if (!sym_valid_name(n.data(), n.size())) raise_error(DOMAIN_ERROR);
      sym = sym_find(n.data(), uint32_t(n.size()), wchar32);
    }
    if (!sym) raise_error(DOMAIN_ERROR);
    if (std::find(seen.begin(), seen.end(), addr_of(sym)) != seen.end()) continue;
    seen.push_back(addr_of(sym));
    local_frame_add(lf.p(), sym, kind, 0);
  }
  Pocket* call = nullptr;
  for (Pocket* f = si_top(); f; f = frame_next(f))
    if (frame_tag_of(f) == FR_DFN || frame_tag_of(f) == FR_TRADFN || frame_tag_of(f) == FR_TRADFN_SUSPENDED) {
      call = f;
      break;
    }
  if (!call || local_frame_count(lf.p()) == 0) {
    sysfn_shy = true;
    return nullptr;
  }
  LocalRoot rc(call);
  local_frame_enter(lf);
  if (frame_tag_of(rc.p()) == FR_DFN) {
    words(lf.p())[3] = words(rc.p())[3];
    words(rc.p())[3] = addr_of(lf.give());
    si_linked(root_slot(RS_SI), 1);
    frame_plain(rc.p())[DP_BELOW]++;
  } else {
    // Above the function's own localisation frame, which must stay the
    // lowest (its result name is read there).
    Pocket* below = rc.p();
    Pocket* above = nullptr;
    for (Pocket* f = si_top(); f != below; f = frame_next(f)) above = f;
    if (above && frame_tag_of(above) == FR_LOCAL) {
      below = above;
      above = nullptr;
      for (Pocket* f = si_top(); f != below; f = frame_next(f)) above = f;
    }
    if (!above) {
      si_push(lf.p());
    } else {
      words(lf.p())[3] = words(above)[3];
      words(above)[3] = addr_of(lf.give());
      si_linked(root_slot(RS_SI), 1);
    }
  }
  return nullptr;
}

// The text of a dfn value: its braces as written.
static std::u32string dfn_text(Pocket* dv) {
  Pocket* ts = pk(frame_slots(dv)[DS_TOKSTR]);
  Pocket* nl = pk(frame_slots(dv)[DS_NAMELIST]);
  std::u32string line;
  auto add = [](char32_t c, void* ctx) { static_cast<std::u32string*>(ctx)->push_back(c); };
  const uint8_t* t = tokstr_bytes(ts);
  Marker open = marker_at_end(t, frame_plain(dv)[DP_OPEN_END]);
  int64_t from = detokenise(ts, nl, add, &line, open.start);
  line.clear();
  int64_t to = detokenise(ts, nl, add, &line, frame_plain(dv)[DP_CLOSE_START]);
  if (from < 0 || to < from || size_t(to) >= line.size()) return U"{…}";
  return line.substr(size_t(from), size_t(to - from + 1));
}

// ⎕LC and ⎕SI: the line numbers and names of the functions on the state
// indicator, most recent first: traditional functions and dfns (an unnamed
// dfn has an empty name).
static std::u32string dfn_frame_name(Pocket* f);
static uint32_t dfn_frame_line(Pocket* f);

static bool is_listed_call(Pocket* f) { return is_tradfn_frame(f) || frame_tag_of(f) == FR_DFN; }

static uint32_t listed_call_count() {
  uint32_t n = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) n += is_listed_call(f);
  return n;
}

static std::u32string listed_call_name(Pocket* f) {
  return is_tradfn_frame(f) ? aplfun_display_text(pk(frame_slots(f)[TS_FN])) : dfn_frame_name(f);
}

static Pocket* quad_lc() {
  Pocket* r = new_vector(int32, listed_call_count());
  uint32_t i = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    if (!is_listed_call(f)) continue;
    uint32_t line = is_tradfn_frame(f) ? frame_plain(f)[TP_LINE] : dfn_frame_line(f);
    static_cast<int32_t*>(data_of(r))[i++] = int32_t(line);
  }
  narrow_in_place(r);
  return r;
}

// A character vector of UTF-32 text (narrowed).
static Pocket* text_vector(const std::u32string& t) {
  Pocket* v = new_vector(wchar32, uint32_t(t.size()));
  for (size_t c = 0; c < t.size(); c++) static_cast<uint32_t*>(data_of(v))[c] = t[c];
  narrow_in_place(v);
  return v;
}

// The namespace a function frame runs in.
static Pocket* frame_space(Pocket* f) {
  Pocket* b = ns_body(frame_slots(f)[frame_tag_of(f) == FR_DFN ? uint32_t(DS_NS) : uint32_t(TS_NS)]);
  return b ? b : ns_root();
}

// ⎕SI, ⎕XSI: the names, qualified by the namespace they run in; ⎕NSI:
// those namespaces' names; ⎕RSI: references to them.
static Pocket* si_texts(bool qualified, bool ns_only) {
  uint32_t n = listed_call_count();
  LocalRoot r(new_vector(nested, n), true);
  if (n == 0) {
    Pocket* e = perm_empty_char();
    take_ref(e);
    slots_of(r.p())[0] = addr_of(e);
    return r.give();
  }
  uint32_t k = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    if (!is_listed_call(f)) continue;
    std::u32string name = listed_call_name(f);
    std::u32string t = name;
    if (qualified || ns_only) {
      std::u32string space = ns_path(frame_space(f));
      t = ns_only ? space : space + U"." + name;
    }
    Pocket* v = text_vector(t);
    slots_of(r.p())[k++] = addr_of(v);
  }
  return r.give();
}
static Pocket* quad_si() { return si_texts(false, false); }
static Pocket* quad_xsi() { return si_texts(true, false); }
static Pocket* quad_nsi() { return si_texts(false, true); }

static Pocket* quad_rsi() {
  uint32_t n = listed_call_count();
  LocalRoot r(new_vector(nested, n), true);
  uint32_t k = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    if (!is_listed_call(f)) continue;
    Pocket* ref = ns_ref_of(frame_space(f));
    take_ref(ref);
    slots_of(r.p())[k++] = addr_of(ref);
  }
  if (n == 0) {
    Pocket* e = perm_empty_num();
    take_ref(e);
    slots_of(r.p())[0] = addr_of(e);
  }
  return r.give();
}

// The labels of frames in ⎕STACK and the SI listings, by frame tag (operator
// frames by their subtype in class 5).
struct FrameLabel {
  uint32_t tag;
  const char32_t* label;
};
static const FrameLabel frame_labels[] = {
    {FR_TRADFN, U" "}, {FR_TRADFN_SUSPENDED, U"*"}, {FR_EVALUATED_INPUT, U"⎕"}, {FR_EXECUTE, U"⍎"},
    {FR_DFN, U"{"},
    {frame_tag(5, 71), U"¨"}, {frame_tag(5, 98), U"["}, {frame_tag(5, 58), U"←"},
    {frame_tag(5, 56), U"∘"}, {frame_tag(5, 68), U"."}, {frame_tag(5, 74), U"⍨"},
    {frame_tag(5, 64), U"/"}, {frame_tag(5, 65), U"⌿"}, {frame_tag(5, 66), U"\\"},
    {frame_tag(5, 67), U"⍀"}, {frame_tag(5, 85), U"⍤"}, {frame_tag(5, 89), U"⌸"},
    {frame_tag(5, 73), U"&"}, {frame_tag(5, 249), U"⎕R"}, {frame_tag(5, 250), U"⎕S"},
    {frame_tag(5, 9), U"⎕NQ"}, {frame_tag(5, 6), U"⎕DQ"}, {frame_tag(5, 7), U"⎕SR"},
    {frame_tag(5, 146), U"⎕FIX"}, {frame_tag(5, 147), U"[constructor]"}, {frame_tag(5, 152), U":base"},
    {frame_tag(5, 153), U"[destructor]"}, {frame_tag(5, 155), U"[trigger]"}, {frame_tag(5, 203), U"!"},
};
// The label of a frame; null when it has none. An operator frame is
// labelled by its operator, as if its subtype were the operator's code.
static const char32_t* frame_label(Pocket* f) {
  uint32_t tag = frame_tag_of(f);
  // A namespace's expression is part of the statement that reads it.
  if (tag == FR_EXECUTE && frame_plain(f)[EXECUTE_SUSPENDED_WORD] == EXECUTE_EXPRESSION) return nullptr;
  if (tag == FR_OPERATOR) {
    Addr d = frame_slots(f)[OS_DERIVED];
    if (!is_derived(d) || df_train(pk(d))) return nullptr;
    Addr op = df_slots(pk(d))[1];
    if (op >= TAG_LIMIT) return nullptr;
    tag = frame_tag(5, op);
  }
  for (const FrameLabel& l : frame_labels)
    if (l.tag == tag) return l.label;
  return nullptr;
}

// ⎕STACK: one row per frame, the function (or an empty vector) and a label.
static Pocket* quad_stack() {
  uint32_t n = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) n++;
  LocalRoot r(new_matrix(nested, n, 2), true);
  uint32_t row = 0;
  for (uint32_t k = 0; k < n; k++) {
    Pocket* f = si_top();
    for (uint32_t i = 0; i < k; i++) f = frame_next(f);
    uint32_t tag = frame_tag_of(f);
    const char32_t* label = frame_label(f);
    if (!label) label = U"";
    Addr first = 0;
    if (is_tradfn_frame(f)) first = frame_slots(f)[TS_FN];
    else if (tag == FR_DFN) first = frame_slots(f)[DS_SELF];
    Pocket* a = first ? pk(first) : perm_empty_char();
    take_ref(a);
    slots_of(r.p())[2 * row] = addr_of(a);
    Pocket* l = text_vector(label);
    slots_of(r.p())[2 * row + 1] = addr_of(l);
    row++;
  }
  if (n == 0) {
    Pocket* e = perm_empty_num();
    take_ref(e);
    slots_of(r.p())[0] = addr_of(e);
  }
  return r.give();
}

// ---------------------------------------------------------------- )SI and )SINL
//
// One line per frame that the listing reports, from the top down: a function
// as its namespace, its name, [line] and * when suspended; a dfn by its name
// or {} and its line; other frames by their label. )SINL adds the names that
// each call localises, the last first, wrapping at ⎕PW with an indent of
// eight blanks.


// The namespace in which a function is defined, as a path. Only the root
// exists so far.
static std::u32string si_namespace_path(Pocket*) { return U"#"; }

// The name of the function that a dfn frame runs: a name of the current
// namespace whose value is that dfn; empty for an unnamed one.
static std::u32string dfn_frame_name(Pocket* f) {
  Addr self = frame_slots(f)[DS_SELF];
  for (Pocket* s = sym_first(sym_current_ns()); s; s = sym_next(s))
    if (sym_class(s) == NC_FUNCTION && sym_value(s) == self) return sym_text(s);
  return U"";
}

// The line within the dfn of the statement a dfn frame runs.
static uint32_t dfn_frame_line(Pocket* f) {
  const uint8_t* t = tokstr_bytes(pk(frame_slots(f)[DS_TOKSTR]));
  uint32_t from = frame_plain(f)[DP_OPEN_END], line = 0;
  for (uint32_t p = frame_plain(f)[DP_CUR]; p > from;) {
    Token k = token_before(t, p);
    if (k.code == TK_DFN && k.index == DFN_LINE) line++;
    p = k.start;
  }
  return line;
}

// The names of localisation frame lf, the last first.
static void si_local_names(Pocket* lf, std::vector<std::u32string>* names) {
  for (uint32_t i = local_frame_count(lf); i-- > 0;) {
    Addr s = local_frame_entry(lf, i)[0];
    if (is_pocket_ref(s)) names->push_back(sym_text(pk(s)));
  }
}

static void si_list(bool with_names) {
  int64_t width = sysvar_int(SV_PW);
  std::vector<std::u32string> own;   // names of the localisation frames met since the last call
  uint32_t skip = 0;                 // frames below a dfn frame that belong to it
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    uint32_t tag = frame_tag_of(f);
    if (skip) {
      skip--;
      continue;
    }
    std::u32string entry;
    std::vector<std::u32string> names;
    if (is_tradfn_frame(f)) {
      Pocket* fn = pk(frame_slots(f)[TS_FN]);
      entry = si_namespace_path(fn) + U"." + aplfun_display_text(fn) + U"[" +
              utf8_to_u32(std::to_string(frame_plain(f)[TP_LINE])) + U"]" +
              (tag == FR_TRADFN_SUSPENDED ? U"*" : U"");
      names.swap(own);
    } else if (tag == FR_DFN) {
      std::u32string name = dfn_frame_name(f);
      entry = (name.empty() ? U"{}" : si_namespace_path(nullptr) + U"." + name) + U"[" +
              utf8_to_u32(std::to_string(dfn_frame_line(f))) + U"]" +
              (frame_is_suspension(f) ? U"*" : U"");
      // Its local names' frame lies directly below it, among its guards'.
      skip = frame_plain(f)[DP_BELOW];
      Pocket* b = frame_next(f);
      for (uint32_t i = 0; i < skip && b; i++, b = frame_next(b))
        if (frame_tag_of(b) == FR_LOCAL) si_local_names(b, &names);
      own.clear();
    } else {
      if (tag == FR_LOCAL) si_local_names(f, &own);
      else if (!is_function_own_frame(f)) own.clear();
      const char32_t* label = frame_label(f);
      if (!label) continue;
      entry = label;
    }
    if (with_names) {
      for (const std::u32string& n : names) {
        if (int64_t(entry.size() + 1 + n.size()) > width) {
          session_print_line(u32_to_utf8(entry));
          entry = U"        " + n;
        } else {
          entry += U" " + n;
        }
      }
    }
    session_print_line(u32_to_utf8(entry));
  }
}

static void command_si(std::u32string_view) { si_list(false); }
static void command_sinl(std::u32string_view) { si_list(true); }

// ⎕STOP and ⎕TRACE: the lines of a function that carry the setting
// (monadic), or the setting cleared everywhere and put on the listed lines
// that exist (dyadic; the result is the new list).
static Pocket* line_setting(Pocket* a_in, Pocket* w_in, uint32_t bit) {
  LocalRoot a(a_in), w(w_in);
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  if (!(eltype_desc[eltype_of(w.p())].flags & EF_CHAR)) raise_error(DOMAIN_ERROR);
  uint32_t n = count_of(w.p());
  std::u32string name;
  {
    Cursor c;
    cursor_open(&c, &w);
    cursor_set_target(&c, wchar32);
    for (uint32_t i = 0; i < n; i++) {
      cursor_next(&c);
      name.push_back(c.as_char());
    }
    w.cursor = nullptr;
  }
  while (!name.empty() && name.back() == U' ') name.pop_back();
  while (!name.empty() && name.front() == U' ') name.erase(0, 1);
  Pocket* s = name.empty() ? nullptr : sym_find(name.data(), uint32_t(name.size()), wchar32, sym_create_none);
  if (!s) raise_error(DOMAIN_ERROR);
  s = sym_resolve(s);
  Addr v = sym_value(s);
  if ((sym_class(s) != NC_FUNCTION && sym_class(s) != NC_OPERATOR) || !is_pocket_ref(v) || !aplfun_is(pk(v)))
    raise_error(DOMAIN_ERROR);
  LocalRoot fn(pk(v));
  uint32_t count = aplfun_line_count(fn.p());
  if (a.p()) {
    if (!is_array(a.p())) raise_error(DOMAIN_ERROR);
    if (rank_of(a.p()) > 1) raise_error(RANK_ERROR);
    std::vector<int64_t> lines;
    uint32_t an = count_of(a.p());
    if (an) {
      if (!(eltype_desc[eltype_of(a.p())].flags & EF_NUMERIC) || eltype_of(a.p()) == nested)
        raise_error(DOMAIN_ERROR);
      Cursor c;
      cursor_open(&c, &a);
      cursor_set_target(&c, int32);
      for (uint32_t i = 0; i < an; i++) {
        cursor_next(&c);
        lines.push_back(c.as_int());
      }
      a.cursor = nullptr;
    }
    fn.set(tradfn_unshare(s, fn.p()));
    for (uint32_t l = 0; l < count; l++) *aplfun_line_word(fn.p(), l) &= ~bit;
    for (int64_t l : lines)
      if (l >= 1 && l < int64_t(count)) *aplfun_line_word(fn.p(), uint32_t(l)) |= bit;
  }
  uint32_t m = 0;
  for (uint32_t l = 1; l < count; l++) m += (*aplfun_line_word(fn.p(), l) & bit) != 0;
  Pocket* z = new_vector(int32, m);
  uint32_t i = 0;
  for (uint32_t l = 1; l < count; l++)
    if (*aplfun_line_word(fn.p(), l) & bit) static_cast<int32_t*>(data_of(z))[i++] = int32_t(l);
  narrow_in_place(z);
  return z;
}
static Pocket* quad_stop_m(Pocket* w) { return line_setting(nullptr, w, LINE_STOP); }
static Pocket* quad_stop_d(Pocket* a, Pocket* w) { return line_setting(a, w, LINE_STOP); }
static Pocket* quad_trace_m(Pocket* w) { return line_setting(nullptr, w, LINE_TRACE); }
static Pocket* quad_trace_d(Pocket* a, Pocket* w) { return line_setting(a, w, LINE_TRACE); }

bool frame_is_suspension(Pocket* f) {
  uint32_t tag = frame_tag_of(f);
  if (tag == FR_TRADFN_SUSPENDED) return true;
  if (tag == FR_DFN) return (frame_plain(f)[DP_FLAGS] & DFF_SUSPENDED) != 0;
  if (tag == FR_EXECUTE) return frame_plain(f)[EXECUTE_SUSPENDED_WORD] == 1;
  return false;
}

// Where the statement of dfn frame f that resumption at line n starts: the
// end of its opening marker, or 0 when no statement starts on line n or
// after. The statements are followed along the chain of markers, so that a
// nested dfn's lines are passed over.
static uint32_t dfn_line_start(Pocket* f, int64_t n) {
  if (n < 0) return 0;
  const uint8_t* t = tokstr_bytes(pk(frame_slots(f)[DS_TOKSTR]));
  uint32_t open_end = frame_plain(f)[DP_OPEN_END], close_start = frame_plain(f)[DP_CLOSE_START];
  uint32_t pos = open_end;
  for (uint32_t steps = 0; pos >= open_end && pos <= close_start && steps <= close_start; steps++) {
    Marker m = marker_at_end(t, pos);
    if (m.code != DFN_OPEN && m.code != DFN_DIAMOND && m.code != DFN_LINE) return 0;
    uint32_t line = 0;
    for (uint32_t p = pos; p > open_end;) {
      Token k = token_before(t, p);
      if (k.code == TK_DFN && k.index == DFN_LINE) line++;
      p = k.start;
    }
    if (line >= n) return pos;
    uint32_t e = marker_partner(t, m);
    if (e <= pos) return 0;
    Marker part = marker_at_end(t, e);
    if (part.code == DFN_GUARD || part.code == DFN_ERROR_GUARD || part.code == DFN_DEFAULT_ALPHA) {
      uint32_t end = marker_partner(t, part);
      if (end <= e) return 0;
      e = end;
    }
    pos = e;
  }
  return 0;
}

void dfn_resume(Pocket* f_in, int64_t n) {
  LocalRoot f(f_in);
  while (si_top() && si_top() != f.p()) frame_pop_call();
  if (si_top() != f.p()) system_error(161, 4);
  frame_plain(f.p())[DP_FLAGS] &= ~uint32_t(DFF_SUSPENDED);
  // The lines that called the dfn are now this line's context: the base is
  // below the frames the call owns.
  uint32_t d = 0;
  for (Pocket* g = frame_next(f.p()); g; g = frame_next(g)) d++;
  exec_base_depth = d - std::min(d, frame_plain(f.p())[DP_BELOW]);
  clear_reading_registers();
  reg_clear(XR_RESULT);
  uint32_t start = dfn_line_start(f.p(), n);
  dfn_enter(f.p());
  if (!start) {
    dfn_return(0);
    return;
  }
  frame_plain(f.p())[DP_CUR] = start;
}

// After an error that no traditional function above the base takes: the
// innermost dfn call or executed text stays on the state indicator with the
// frames below it, marked as the suspension, and what lies above it goes.
// False when the line called neither.
bool call_suspend() {
  Pocket* s = nullptr;
  uint32_t d = si_depth();
  for (Pocket* f = si_top(); f && d > exec_base_depth; f = frame_next(f), d--)
    if (frame_tag_of(f) == FR_DFN ||
        (frame_tag_of(f) == FR_EXECUTE && frame_plain(f)[EXECUTE_SUSPENDED_WORD] != EXECUTE_EXPRESSION)) {
      s = f;
      break;
    }
  if (!s) return false;
  LocalRoot rs(s);
  while (si_top() != rs.p()) frame_pop();
  if (frame_tag_of(rs.p()) == FR_DFN) frame_plain(rs.p())[DP_FLAGS] |= DFF_SUSPENDED;
  else frame_plain(rs.p())[EXECUTE_SUSPENDED_WORD] = 1;
  // The error guards of the stopped dfns can take no error now: they go, so
  // that ⎕TRAP is again what the session set.
  for (;;) {
    Pocket* owner = nullptr;
    Pocket* guard = nullptr;
    uint32_t dd = si_depth();
    for (Pocket* f = si_top(); f && dd > exec_base_depth; f = frame_next(f), dd--) {
      if (frame_tag_of(f) == FR_DFN) owner = f;
      if (frame_tag_of(f) == FR_GUARD && owner) {
        guard = f;
        break;
      }
    }
    if (!guard) break;
    LocalRoot ro(owner);
    structure_remove(guard);
    frame_plain(ro.p())[DP_BELOW]--;
  }
  return true;
}

// ================================================================ traps
//
// Every trap is a ⎕TRAP list. ⎕TRAP is localised as any name is (a header,
// ⎕SHADOW), and by every :Trap and dfn error guard: its catch frame saves the
// ⎕TRAP in force and sets ⎕TRAP to one specification of its own, the error
// numbers, the action ':' and the position of its keyword. An error is
// offered to the current list first, then to the lists that the localising
// frames saved, from the top of the state indicator down; in each list the
// first specification whose numbers take the error decides: S, no trap; N,
// the next list; E and C, an expression; ':', the catch point that set it.
// Localising ⎕TRAP saves ⎕DMX with it, so that ⎕DMX in a handler describes
// the trapped error and the value from before comes back when the frame goes.
//
// The frames of a function's :Trap and :Hold structures lie above its
// function frame with the lines that the structure spans: when the function
// goes on at a line outside them (a branch, :Leave, a jump past the closing
// keyword), the structure is left and its frame goes.



static Pocket* trap_save() {
  Pocket* r = object_new(TRAP_SAVED, 2, 0);
  const int saved[2] = {SV_TRAP, SV_DMX};
  for (uint32_t k = 0; k < 2; k++) {
    Pocket* v = sysvar_slot(saved[k]);
    if (!v) continue;
    take_ref(v);
    frame_slots(r)[k] = addr_of(v);
  }
  return r;
}

static void trap_unsave(Pocket* saved) {
  LocalRoot r(saved, true);
  if (!r.p()) return;
  if (frame_tag_of(r.p()) != TRAP_SAVED) {   // a plain value
    sysvar_restore(SV_TRAP, r.give());
    return;
  }
  LocalRoot trap(nullptr, true), dmx(nullptr, true);
  trap.a = frame_slots(r.p())[0];
  dmx.a = frame_slots(r.p())[1];
  frame_slots(r.p())[0] = frame_slots(r.p())[1] = 0;
  if (trap.p()) sysvar_restore(SV_TRAP, trap.give());
  sysvar_restore(SV_DMX, dmx.give());
}

// The ⎕TRAP list of a saved value (borrowed).
static Pocket* trap_list_of(Addr saved) {
  if (!is_pocket_ref(saved)) return nullptr;
  Pocket* p = pk(saved);
  if (frame_tag_of(p) != TRAP_SAVED) return p;
  Addr t = frame_slots(p)[0];
  return is_pocket_ref(t) ? pk(t) : nullptr;
}

static bool is_catch_frame(const Pocket* f) {
  uint32_t tag = frame_tag_of(f);
  return tag == FR_CATCH || tag == FR_GUARD;
}

// Where frame f keeps the ⎕TRAP it saved, or null when f does not localise it.
static Addr* trap_saved_slot(Pocket* f) {
  if (is_catch_frame(f)) return &frame_slots(f)[SS_VALUE];
  if (frame_tag_of(f) != FR_LOCAL) return nullptr;
  for (uint32_t i = 0; i < local_frame_count(f); i++) {
    uint32_t* e = local_frame_entry(f, i);
    if (!is_pocket_ref(e[0])) continue;
    Pocket* sym = pk(e[0]);
    if (sym_class(sym) == NC_SYSTEM && ((sym->type & SYM_SYSVAR) >> SYM_SYSVAR_SHIFT) == SV_TRAP) return &e[1];
  }
  return nullptr;
}

// :Trap and error-guard numbers: a simple numeric scalar or vector.
void trap_numbers_check(Pocket* v) {
  if (!is_array(v) || eltype_of(v) == nested || !(eltype_desc[eltype_of(v)].flags & EF_NUMERIC))
    raise_error(DOMAIN_ERROR);
  if (rank_of(v) > 1) raise_error(RANK_ERROR);
}

// Whether a list of trap numbers takes error en: a number m takes it when
// m = en or m = 1000×⌊en÷1000⌋ (0 takes every error below 1000, 1000 every
// interrupt). Never raises or allocates.
static bool trap_numbers_take(Pocket* numbers, int en) {
  if (!numbers || !is_array(numbers) || eltype_of(numbers) == nested ||
      !(eltype_desc[eltype_of(numbers)].flags & EF_NUMERIC))
    return false;
  uint32_t n = count_of(numbers);
  if (n == 0) return false;
  LocalRoot r(numbers);
  bool hit = false;
  try {
    Cursor c;
    cursor_open(&c, &r);
    cursor_set_target(&c, float64);
    for (uint32_t i = 0; i < n && !hit; i++) {
      cursor_next(&c);
      double m = c.as_double();
      hit = m == en || m == 1000.0 * (en / 1000);
    }
  } catch (const AplError&) {
    hit = false;
  }
  r.cursor = nullptr;
  return hit;
}

// The first specification of a ⎕TRAP list that takes error en (borrowed), or
// null. A list that is one specification needs no enclosing.
static Pocket* trap_spec_for(Pocket* list, int en) {
  if (!list || !is_array(list) || eltype_of(list) != nested || count_of(list) == 0) return nullptr;
  Pocket* first = pk(slots_of(list)[0]);
  bool single = is_array(first) && eltype_of(first) != nested;
  uint32_t n = single ? 1 : count_of(list);
  for (uint32_t i = 0; i < n; i++) {
    Pocket* spec = single ? list : pk(slots_of(list)[i]);
    if (!is_array(spec) || eltype_of(spec) != nested || count_of(spec) < 2) continue;
    if (trap_numbers_take(pk(slots_of(spec)[0]), en)) return spec;
  }
  return nullptr;
}

static char32_t trap_action(Pocket* spec) {
  Pocket* a = pk(slots_of(spec)[1]);
  if (!is_array(a) || count_of(a) != 1 || !(eltype_desc[eltype_of(a)].flags & EF_CHAR)) return 0;
  LocalRoot r(a);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, wchar32);
  cursor_next(&c);
  r.cursor = nullptr;
  return c.as_char();
}

// A catch point's own specification: (numbers, ':', position).
static Pocket* catch_spec(Pocket* numbers_in, uint32_t pos) {
  LocalRoot numbers(numbers_in);
  LocalRoot z(new_vector(nested, 3), true);
  Pocket* colon = new_scalar(wchar8);
  *static_cast<uint8_t*>(data_of(colon)) = ':';
  slots_of(z.p())[1] = addr_of(colon);
  Pocket* p = make_int_scalar(pos);
  slots_of(z.p())[2] = addr_of(p);
  take_ref(numbers.p());
  slots_of(z.p())[0] = numbers.a;
  return z.give();
}

// Pushes a catch point for `numbers` whose keyword ends at pos: FR_CATCH on
// the top of the state indicator (a :Trap), or FR_GUARD directly below the
// dfn frame `dfn` (an error guard). ⎕TRAP becomes the catch point's own.
Pocket* catch_push(uint32_t tag, Pocket* numbers, uint32_t pos, Pocket* dfn) {
  LocalRoot rn(numbers), rd(dfn);
  LocalRoot spec(catch_spec(rn.p(), pos), true);
  LocalRoot saved(trap_save(), true);
  Pocket* c;
  if (tag == FR_CATCH) {
    c = frame_push(FR_CATCH, STRUCTURE_SLOTS, STRUCTURE_PLAIN);
  } else {
    c = object_new(FR_GUARD, STRUCTURE_SLOTS, STRUCTURE_PLAIN);
    words(c)[3] = words(rd.p())[3];   // the dfn frame's reference to the frame below moves to c
    words(rd.p())[3] = addr_of(c);
    si_linked(root_slot(RS_SI), 1);
    frame_plain(rd.p())[DP_BELOW]++;
  }
  frame_slots(c)[SS_VALUE] = addr_of(saved.give());
  frame_plain(c)[SF_POS] = pos;
  LocalRoot rc(c);
  sysvar_restore(SV_TRAP, spec.give());
  return rc.p();
}

// A catch frame leaving the state indicator gives back the ⎕TRAP and ⎕DMX
// from before it.
static void catch_leave(Pocket* f) {
  Addr s = frame_slots(f)[SS_VALUE];
  if (!is_pocket_ref(s)) return;
  frame_slots(f)[SS_VALUE] = 0;
  trap_unsave(pk(s));
}

// A catch point that caught: ⎕TRAP goes back to the list from before, while
// ⎕DMX stays localised until the structure or the call ends.
static void catch_disarm(Pocket* c) {
  Pocket* list = trap_list_of(frame_slots(c)[SS_VALUE]);
  frame_plain(c)[SF_SPENT] = 1;
  if (!list) return;
  take_ref(list);
  sysvar_restore(SV_TRAP, list);
}

// Takes frame x off the state indicator, wherever it lies. A catch frame
// with another localiser of ⎕TRAP above it hands that one its saved values,
// since what that one saved was x's own.
void structure_remove(Pocket* x_in) {
  LocalRoot x(x_in);
  Pocket* heir = nullptr;
  if (is_catch_frame(x.p()))
    for (Pocket* f = si_top(); f && f != x.p(); f = frame_next(f))
      if (trap_saved_slot(f)) heir = f;
  if (heir) {
    Addr* hs = trap_saved_slot(heir);
    Addr old = *hs;
    *hs = frame_slots(x.p())[SS_VALUE];
    frame_slots(x.p())[SS_VALUE] = 0;
    if (is_pocket_ref(old)) release(pk(old));
  } else {
    frame_leave(x.p());
  }
  Addr before = root_slot(RS_SI);
  Addr* link = &root_slot(RS_SI);
  while (is_pocket_ref(*link) && *link != x.a) link = &words(pk(*link))[3];
  if (*link != x.a) system_error(161, 3);
  *link = words(x.p())[3];
  words(x.p())[3] = 0;
  si_linked(before, -1);
  release(x.p());
}

// ================================================================ a function on the stack fixed again
//
// A function that is on the state indicator may be fixed again (⎕FX, the
// editor). Its pendent calls finish in the definition they started in, which
// their frames hold. A suspended call goes on in the new definition, so that
// a corrected line is what →⎕LC runs: this needs the new definition to have
// the same header and to localise the same names, and, while the call has
// structures open (a :For's pass, a :Select's value, a :Trap's catch point,
// a :Hold's tokens), to keep every control keyword as it was, on the same
// line. Otherwise the function may not be replaced now.

struct KeywordAt {
  uint32_t end;   // end of the marker
  uint8_t code, level;
  uint32_t line;
};

// The control keywords of a function in text order.
static std::vector<KeywordAt> fn_keywords(Pocket* fn) {
  std::vector<KeywordAt> k;
  const uint8_t* t = aplfun_token_bytes(fn);
  for (uint32_t line = aplfun_line_count(fn); line-- > 0;) {
    for (uint32_t pos = aplfun_line_end(fn, line); pos > aplfun_line_start(fn, line);) {
      Token tok = token_before(t, pos);
      if (tok.code == TK_DFN && !is_dfn_code(uint8_t(tok.index)))
        k.push_back({pos, uint8_t(tok.index), t[pos - 5], line});
      pos = tok.start;
    }
  }
  std::reverse(k.begin(), k.end());
  return k;
}

// The frames directly above function frame t that belong to it, top first.
static std::vector<Pocket*> tradfn_own_frames(Pocket* t) {
  std::vector<Pocket*> run;
  for (Pocket* f = si_top(); f && f != t; f = frame_next(f)) {
    if (is_function_own_frame(f)) run.push_back(f);
    else run.clear();
  }
  return run;
}

// Whether the suspended call in frame t may go on in definition fn.
static bool tradfn_call_fits(Pocket* t, Pocket* fn) {
  Pocket* old = pk(frame_slots(t)[TS_FN]);
  if (aplfun_flags(old) != aplfun_flags(fn)) return false;
  Pocket* a = aplfun_template(old);
  Pocket* b = aplfun_template(fn);
  if (local_frame_count(a) != local_frame_count(b)) return false;
  for (uint32_t i = 0; i < local_frame_count(a); i++) {
    uint32_t *ea = local_frame_entry(a, i), *eb = local_frame_entry(b, i);
    if (ea[0] != eb[0] || (ea[2] & 15) != (eb[2] & 15)) return false;
  }
  bool open = is_pocket_ref(frame_slots(t)[TS_RECORDS]);
  for (Pocket* f : tradfn_own_frames(t)) open |= frame_tag_of(f) != FR_LOCAL;
  if (!open) return true;
  std::vector<KeywordAt> ka = fn_keywords(old), kb = fn_keywords(fn);
  if (ka.size() != kb.size()) return false;
  for (size_t i = 0; i < ka.size(); i++)
    if (ka[i].code != kb[i].code || ka[i].level != kb[i].level || ka[i].line != kb[i].line) return false;
  return true;
}

// Moves the suspended call in frame t to definition fn (which fits it): its
// structures' keywords to the new positions, its labels to their lines.
static void tradfn_call_move(Pocket* t, Pocket* fn) {
  Pocket* old = pk(frame_slots(t)[TS_FN]);
  std::vector<Pocket*> own = tradfn_own_frames(t);
  std::vector<KeywordAt> ka, kb;
  for (Pocket* f : own) {
    if (frame_tag_of(f) == FR_LOCAL) continue;
    if (ka.empty()) {
      ka = fn_keywords(old);
      kb = fn_keywords(fn);
    }
    for (size_t i = 0; i < ka.size(); i++)
      if (ka[i].end == frame_plain(f)[SF_POS]) {
        frame_plain(f)[SF_POS] = kb[i].end;
        break;
      }
  }
  // The call's own localisation frame is the lowest of them.
  Pocket* lf = nullptr;
  for (Pocket* f : own)
    if (frame_tag_of(f) == FR_LOCAL) lf = f;
  Pocket* tpl = aplfun_template(fn);
  for (uint32_t i = 0; lf && i < local_frame_count(tpl) && i < local_frame_count(lf); i++) {
    uint32_t* e = local_frame_entry(tpl, i);
    if ((e[2] & 15) != SHADOW_LABEL || !is_pocket_ref(e[1])) continue;
    take_ref(pk(e[1]));
    sym_assign(pk(local_frame_entry(lf, i)[0]), e[1], NC_LABEL);
  }
  take_ref(fn);
  frame_slots(t)[TS_FN] = addr_of(fn);
  release(old);
}

static bool tradfn_may_replace(Pocket* old, Pocket* fn) {
  for (Pocket* f = si_top(); f; f = frame_next(f))
    if (frame_tag_of(f) == FR_TRADFN_SUSPENDED && frame_slots(f)[TS_FN] == addr_of(old) &&
        !tradfn_call_fits(f, fn))
      return false;
  return true;
}

static void tradfn_replaced(Pocket* old, Pocket* fn) {
  for (Pocket* f = si_top(); f; f = frame_next(f))
    if (frame_tag_of(f) == FR_TRADFN_SUSPENDED && frame_slots(f)[TS_FN] == addr_of(old)) tradfn_call_move(f, fn);
}

// A function that others hold besides its name and the frames that run it
// is copied before its stop or trace settings change: the name and those
// frames take the copy, the other holders keep what they had.
static Pocket* tradfn_unshare(Pocket* sym_in, Pocket* fn_in) {
  LocalRoot sym(sym_in), fn(fn_in);
  uint32_t frames = 0;
  for (Pocket* f = si_top(); f; f = frame_next(f)) frames += is_tradfn_frame(f) && frame_slots(f)[TS_FN] == fn.a;
  if (fn.p()->refc <= 1 + frames) return fn.p();
  LocalRoot copy(aplfun_copy(fn.p()), true);
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    if (!is_tradfn_frame(f) || frame_slots(f)[TS_FN] != fn.a) continue;
    take_ref(copy.p());
    frame_slots(f)[TS_FN] = copy.a;
    release(fn.p());
  }
  take_ref(copy.p());
  sym_assign(sym.p(), copy.a, sym_class(sym.p()));
  return copy.p();
}

// ================================================================ taking an error

// The error record of a trapped error: the statement as the display would
// show it (found before the stack is cut back), recorded after the cut, so
// that the frames cut do not give back an older ⎕DMX over it.
struct TrappedError {
  std::string statement;
  uint32_t caret = 0;
  bool with_statement = false;
};
static TrappedError trapped_error_text() {
  TrappedError t;
  t.with_statement = error_statement(&t.statement, &t.caret);
  return t;
}
static void trapped_error_record(const AplError& e, const TrappedError& t) {
  errrec_record(e, t.with_statement ? t.statement.c_str() : nullptr, t.caret);
}

// A :Trap's catch point c takes the error: the stack is cut back to it,
// ⎕EN and ⎕DMX describe the error, and the :Trap's case selection runs with
// ⎕EN as the value; without cases its :Else clause, else the line after
// :EndTrap.
static bool trap_catch(Pocket* c_in, const AplError& e) {
  LocalRoot c(c_in);
  Pocket* t = frame_next(c.p());
  while (t && !is_tradfn_frame(t)) t = frame_next(t);
  if (!t) return false;
  LocalRoot rt(t);
  TrappedError text = trapped_error_text();
  si_cut_back(c.p());
  tradfn_reenter(rt.p());
  catch_disarm(c.p());
  trapped_error_record(e, text);
  ctrl_trap_caught(c.p(), e.en);
  return true;
}

// An error guard's catch point c takes the error: the stack is cut back to
// its dfn frame, the guards set up after it go, and the guard's expression
// runs; its value is the dfn's result.
static bool guard_catch(Pocket* c_in, const AplError& e) {
  LocalRoot c(c_in);
  Pocket* d = nullptr;
  for (Pocket* f = si_top(); f && f != c.p(); f = frame_next(f))
    if (frame_tag_of(f) == FR_DFN) d = f;
  if (!d) return false;
  LocalRoot rd(d);
  TrappedError text = trapped_error_text();
  si_cut_back(rd.p());
  for (;;) {
    Pocket* later = nullptr;
    for (Pocket* f = frame_next(rd.p()); f && f != c.p(); f = frame_next(f))
      if (frame_tag_of(f) == FR_GUARD) {
        later = f;
        break;
      }
    if (!later) break;
    structure_remove(later);
    frame_plain(rd.p())[DP_BELOW]--;
  }
  catch_disarm(c.p());
  trapped_error_record(e, text);
  clear_reading_registers();
  dfn_enter(rd.p());
  const uint8_t* t = tokstr_bytes(reg_p(XR_TOKSTR));
  Marker m = marker_at_end(t, frame_plain(c.p())[SF_POS]);
  uint32_t end = marker_partner(t, m);
  Marker stop = marker_at_end(t, end);
  frame_plain(rd.p())[DP_STAGE] = DST_ERROR_EXPR;
  frame_plain(rd.p())[DP_PART] = end;
  dfn_read_range(m.end, stop.start);
  return true;
}

// Sets up an error guard of the running dfn for the rest of its call.
static void guard_push(Pocket* numbers, uint32_t pos) {
  catch_push(FR_GUARD, numbers, pos, si_top());
}

// An E or C trap: the expression runs as a line of function frame t, after
// the stack is cut back to t. False when t is not above the base (the
// expression has no function to run in) .
static bool trap_execute(const AplError& e, Pocket* spec, Pocket* t) {
  LocalRoot rspec(spec);
  uint32_t depth = 0;
  for (Pocket* g = t; g; g = frame_next(g)) depth++;
  // No function of this line to go back to: the line itself (a session
  // line, ⍎ of one) goes on with the trap's expression.
  bool line_itself = !t || depth <= exec_base_depth;
  LocalRoot rt(line_itself ? nullptr : t);
  TrappedError text = trapped_error_text();
  if (line_itself) {
    for (uint32_t d = si_depth(); d > exec_base_depth; d--) frame_pop();
    clear_reading_registers();
    reg_clear(XR_RESULT);
    xp() = ExecPlain{};
  } else {
    cut_back_to_function(rt.p());
    tradfn_reenter(rt.p());
  }
  trapped_error_record(e, text);
  Addr expr = count_of(rspec.p()) > 2 ? slots_of(rspec.p())[2] : 0;
  if (!is_pocket_ref(expr)) return true;
  LocalRoot pair(tokenise_text(pk(expr)), true);
  reg_put(XR_TOKSTR, frame_slots(pair.p())[0]);
  frame_slots(pair.p())[0] = 0;
  reg_put(XR_NAMELIST, frame_slots(pair.p())[1]);
  frame_slots(pair.p())[1] = 0;
  xp().line_start = 0;
  xp().line_end = tokstr_bytes_count(reg_p(XR_TOKSTR));
  xp().stmt_end = 0;
  xp().phase = PH_STMT_BEGIN;
  return true;
}

// The next frame at or below f (whose depth is *d) that localises ⎕TRAP and
// lies above the base, or null; *d follows it.
static Pocket* trap_localiser_from(Pocket* f, uint32_t* d) {
  for (; f && *d > exec_base_depth; f = frame_next(f), (*d)--)
    if (trap_saved_slot(f)) return f;
  return nullptr;
}

// Offers error e to the ⎕TRAP lists. True when a trap took it (the executor
// goes on where the trap put it).
static bool trap_take(const AplError& e) {
  int en = error_reported_number(e.en);
  Pocket* list = sysvar_slot(SV_TRAP);
  uint32_t d = si_depth();
  // `list` is in force above `below`, the next localiser down.
  Pocket* below = trap_localiser_from(si_top(), &d);
  for (;;) {
    if (Pocket* spec = trap_spec_for(list, en)) {
      switch (trap_action(spec)) {
        case U'N':
          break;
        case U'E':
          return trap_execute(e, spec, tradfn_innermost());
        case U'C': {
          // Back to the function whose scope set the list: the first
          // localiser that saved something else.
          uint32_t dd = d;
          Pocket* o = below;
          while (o && trap_list_of(*trap_saved_slot(o)) == list) {
            dd--;
            o = trap_localiser_from(frame_next(o), &dd);
          }
          if (!o) return trap_execute(e, spec, nullptr);   // the session's own list
          Pocket* t = frame_next(o);
          while (t && frame_tag_of(t) != FR_TRADFN) t = frame_next(t);
          return trap_execute(e, spec, t);
        }
        case U':': {
          // The catch point that set the list: the first unspent one down
          // through localisers that kept it.
          uint32_t dd = d;
          for (Pocket* o = below; o;) {
            if (is_catch_frame(o) && !frame_plain(o)[SF_SPENT])
              return frame_tag_of(o) == FR_CATCH ? trap_catch(o, e) : guard_catch(o, e);
            if (trap_list_of(*trap_saved_slot(o)) != list) break;
            dd--;
            o = trap_localiser_from(frame_next(o), &dd);
          }
          return false;
        }
        default:   // S
          return false;
      }
    }
    if (!below) return false;
    list = trap_list_of(*trap_saved_slot(below));
    d--;
    below = trap_localiser_from(frame_next(below), &d);
  }
}
// ================================================================ running a line

static void exec_step() {
  switch (static_cast<Phase>(xp().phase)) {
    case PH_STMT_BEGIN: statement_begin(); break;
    case PH_READ: read_token(); break;
    case PH_REDUCE_ARRAY: reduce_array(); break;
    case PH_REDUCE_FN: reduce_fn(); break;
    case PH_AFTER_APPLY: after_apply(); break;
    case PH_PHRASE_END: phrase_end(); break;
    case PH_PHRASE_VALUE: phrase_value(); break;
    case PH_LINE_DONE: break;
    case PH_NS_BACK: ns_back(); break;
    case PH_OP_RESUME: op_resume(); break;
    case PH_MODIFY_DONE: modify_done(); break;
    case PH_SPACES_ITEM: spaces_item_done(); break;
    case PH_NILADIC: {
      Addr v = reg_take(XR_VALUE);
      if (!v) {
        // No result: an error when anything in the statement waits for one.
        if (!reg_empty(XR_OPERAND) || !reg_empty(XR_PENDING) || !reg_empty(XR_RIGHT) ||
            xp().pos > xp().stmt_start)
          raise_error(VALUE_ERROR, 22);
        xp().phase = PH_READ;
        break;
      }
      reg_put(XR_ARRAY, v);
      xp().flags |= XF_ARRAY_SINGLE;
      xp().phase = PH_REDUCE_ARRAY;
      break;
    }
  }
}

// In a named dfn: its name, [line], a blank and the statement running, as
// a defined function's line shows. False in an unnamed dfn.
static bool named_dfn_statement(uint32_t err_pos, std::string* statement, uint32_t* caret) {
  Pocket* f = si_top();
  while (f && frame_tag_of(f) != FR_DFN) f = frame_next(f);
  if (!f) return false;
  std::u32string name = dfn_frame_name(f);
  if (name.empty()) return false;
  LocalRoot rf(f);
  Pocket* tokstr = pk(frame_slots(f)[DS_TOKSTR]);
  const uint8_t* t = tokstr_bytes(tokstr);
  // The statement: from its opening marker through its parts to its end.
  uint32_t start = frame_plain(f)[DP_CUR];
  Marker m = marker_at_end(t, start);
  uint32_t end = start;
  for (;;) {
    uint32_t pe = marker_partner(t, m);
    if (pe <= m.end) break;
    m = marker_at_end(t, pe);
    end = m.start;
    if (is_statement_end(m.code)) break;
  }
  LocalRoot ts(new_vector(int8, TOKSTR_PREFIX + end - start), true);
  ts.p()->type |= TW_FIXED_TYPE;
  uint32_t prefix[4] = {0xFFFF, 0, 0, 0};
  uint8_t* d = static_cast<uint8_t*>(data_of(ts.p()));
  std::memcpy(d, prefix, TOKSTR_PREFIX);
  std::memcpy(d + TOKSTR_PREFIX, tokstr_bytes(pk(frame_slots(rf.p())[DS_TOKSTR])) + start, end - start);
  std::u32string text;
  int64_t pos = err_pos >= start && err_pos < end ? int64_t(err_pos - start) : -1;
  int64_t col = detokenise(ts.p(), pk(frame_slots(rf.p())[DS_NAMELIST]),
                           [](char32_t c, void* x) { static_cast<std::u32string*>(x)->push_back(c); }, &text, pos);
  while (!text.empty() && text[0] == U' ') {
    text.erase(0, 1);
    if (col > 0) col--;
  }
  std::u32string head = name + U"[" + utf8_to_u32(std::to_string(dfn_frame_line(rf.p()))) + U"] ";
  *statement = u32_to_utf8(head + text);
  *caret = uint32_t(head.size() + size_t(pos < 0 || col < 0 ? 0 : col));
  return true;
}

// The error display's second line for an error in the context now running,
// and the caret's column in it: in a function its name, [line], a blank and
// the statement; otherwise six blanks and the line. False when no statement
// was running (or the session gives no line texts).
bool error_statement(std::string* statement, uint32_t* caret) {
  LocalRoot rts(reg_p(XR_TOKSTR)), rnl(reg_p(XR_NAMELIST));
  uint32_t err_pos = xp().err_pos;
  // In a namespace's expression, ns.(expression), the statement shown is
  // the one that reads it, from the same token string.
  uint32_t flags = xp().flags;
  for (Pocket* f = si_top(); f; f = frame_next(f)) {
    uint32_t tag = frame_tag_of(f);
    if (tag == FR_EXECUTE && frame_plain(f)[EXECUTE_SUSPENDED_WORD] == EXECUTE_EXPRESSION &&
        frame_slots(f)[0] == rts.a) {
      flags = reinterpret_cast<const ExecPlain*>(frame_plain(f))->flags;
      continue;
    }
    if (tag != FR_PAREN && tag != FR_BRACKET && tag != FR_INDEX_ITEM && tag != FR_DOTTED && tag != FR_NSSWITCH) break;
  }
  if ((flags & XF_TRADFN) && tradfn_innermost()) {
    Pocket* t = tradfn_innermost();
    Pocket* fn = pk(frame_slots(t)[TS_FN]);
    uint32_t line = frame_plain(t)[TP_LINE];
    if (fn_lock_bits(fn) & 1) {
      // Locked against display: its name and line number, no statement.
      *statement = u32_to_utf8(aplfun_display_text(fn) + U"[" + utf8_to_u32(std::to_string(line)) + U"]");
      *caret = ERRREC_NO_CARET;
      return true;
    }
    int64_t col = -1;
    std::u32string text = aplfun_line_text(fn, line, err_pos, &col);
    while (!text.empty() && text[0] == U' ') {
      text.erase(0, 1);
      if (col > 0) col--;
    }
    std::u32string prefix = aplfun_display_text(fn) + U"[" + utf8_to_u32(std::to_string(line)) + U"] ";
    *statement = u32_to_utf8(prefix + text);
    *caret = uint32_t(prefix.size() + size_t(col < 0 ? 0 : col));
    return true;
  }
  bool had_statement = xp().phase != PH_STMT_BEGIN || xp().stmt_end != xp().line_start;
  if ((flags & XF_DFN) && named_dfn_statement(err_pos, statement, caret)) return true;
  Pocket* t = tradfn_innermost();
  if ((flags & XF_DFN) && t && rts.a == words(pk(frame_slots(t)[TS_FN]))[FN_TOKENS]) {
    // A dfn written in the function: six blanks and the function's line
    // that holds it (of a function locked against display, only its name
    // and the line number).
    Pocket* fn = pk(frame_slots(t)[TS_FN]);
    if (fn_lock_bits(fn) & 1) {
      *statement = u32_to_utf8(aplfun_display_text(fn) + U"[" +
                               utf8_to_u32(std::to_string(aplfun_line_of(fn, err_pos))) + U"]");
      *caret = ERRREC_NO_CARET;
      return true;
    }
    int64_t col = -1;
    std::u32string text = aplfun_line_text(fn, aplfun_line_of(fn, err_pos), err_pos, &col);
    while (!text.empty() && text[0] == U' ') {
      text.erase(0, 1);
      if (col > 0) col--;
    }
    *statement = "      " + u32_to_utf8(text);
    *caret = 6 + uint32_t(col < 0 ? 0 : col);
    return true;
  }
  if (!had_statement || !rts.p() || !rnl.p() || !exec_hooks.line_text) return false;
  uint32_t col = 0;
  *statement = "      " + exec_hooks.line_text(rts.p(), rnl.p(), err_pos, &col);
  *caret = 6 + col;
  return true;
}

// ================================================================ function text
//
// How a function value reads: a primitive by its glyph, a system function by
// its name, a derived function as its operands around the operator (a right
// operand that is itself derived stands in parentheses: short right scope),
// a train in parentheses, an axis form with its axis in brackets.

static std::u32string array_operand_text(Pocket* a) {
  DisplayOptions o;
  o.pp = sysvar_int(SV_PP);
  o.pw = 1 << 30;
  std::vector<std::string> lines = display_render(a, o);
  std::u32string t = lines.size() == 1 ? utf8_to_u32(lines[0]) : U"…";
  if (!is_array(a)) return t;
  if (eltype_desc[eltype_of(a)].flags & EF_CHAR) return U"'" + t + U"'";
  if (rank_of(a) == 1 && count_of(a) > 1) return U"(" + t + U")";
  return t;
}

std::u32string function_text(FnValue f) {
  if (f == 0) return U"";
  if (is_function_code(f)) {
    if (f < 112) return token_glyph[f] ? std::u32string(token_glyph[f]) : U"";
    if (f < IDIOM_BASE) {
      if (const SysName* e = sysname_reverse(sysfn_index(uint8_t(f)), SK_FUNCTION)) {
        char name[64];
        sysname_text(e, name, sizeof name);
        return utf8_to_u32(name);
      }
      return U"";
    }
    if (f - IDIOM_BASE < uint32_t(IDIOM_COUNT)) return idiom_table[f - IDIOM_BASE].text;
    return U"";
  }
  Pocket* p = pk(f);
  if (is_array(p)) return array_operand_text(p);
  if (is_dfn_value(f)) return dfn_text(p);
  if (aplfun_is(p)) return aplfun_display_text(p);
  if (!is_derived(f)) return U"∇";
  Addr l = df_slots(p)[0], op = df_slots(p)[1], r = df_slots(p)[2];
  if (df_train(p)) {
    std::u32string t = U"(" + function_text(l) + function_text(op);
    if (r) t += function_text(r);
    return t + U")";
  }
  if (op == OP_AXIS) return function_text(l) + U"[" + array_operand_text(pk(r)) + U"]";
  if (op == OP_NSBOUND) return function_text(l);
  std::u32string glyph;
  if (is_dfn_value(op)) glyph = dfn_text(pk(op));
  else if (is_pocket_ref(op) && aplfun_is(pk(op)))
    glyph = (l ? U" " : U"") + aplfun_display_text(pk(op)) + (r ? U" " : U"");
  else if (op < 112 && token_glyph[op]) glyph = token_glyph[op];
  else if (op >= 240 && op < 256) {
    if (const SysName* e = sysname_reverse(uint8_t(op - 240), SK_OPERATOR)) {
      char name[64];
      sysname_text(e, name, sizeof name);
      glyph = utf8_to_u32(name);
    }
  }
  std::u32string right = function_text(r);
  if (is_derived(r) && !df_train(pk(r))) right = U"(" + right + U")";
  std::u32string left = l == TK_JOT ? U"∘" : function_text(l);
  return left + glyph + right;
}

bool frame_saved_context(Pocket* f, Addr** slots, const ExecPlain** plain) {
  uint32_t so, po, tag = frame_tag_of(f);
  if (is_tradfn_frame(f)) so = TS_SAVED, po = TP_SAVED;
  else if (tag == FR_DFN) so = DS_SAVED, po = DP_SAVED;
  else if (tag == FR_EXECUTE || tag == FR_EVALUATED_INPUT) so = 0, po = 0;
  else if (tag == FR_OPERATOR) so = OS_SAVED, po = OP_SAVED;
  else return false;
  *slots = frame_slots(f) + so;
  *plain = reinterpret_cast<const ExecPlain*>(frame_plain(f) + po);
  return true;
}

// ================================================================ function values as records
//
// A function value that is not a traditional function by itself (a dfn, a
// dfn operator, a derived function, a train) goes into the externalised form
// as a tree of small nested vectors, each beginning with its node kind; read
// back, the tree makes the value again. Nothing is run on the way back: a
// dfn is tokenised and must be one pair of braces and nothing else, a
// primitive or a system function or operator is looked up by its spelling,
// and each derived function is checked to have the operands its operator
// takes, as reading its text would have given it.

namespace {
enum FnNode : int64_t {
  FNN_CODE,      // (0, spelling): a primitive or system function or operator
  FNN_TRADFN,    // (1, lines): a traditional function, not locked
  FNN_DFN,       // (2, text): a dfn or dfn operator
  FNN_DERIVED,   // (3, left, operator, right)
  FNN_ARRAY,     // (4, array): an array operand
  FNN_NONE,      // (,5): no operand
  FNN_TRAIN,     // (6, left, middle, right)
  FNN_AXIS,      // (7, function, (,5), (4, axis))
};
constexpr int FN_RECORD_DEPTH = 256;   // deeper trees are refused both ways
}  // namespace

// A node of kind `kind` with up to three items (new references, consumed).
static Pocket* fn_node(int64_t kind, Pocket* a = nullptr, Pocket* b = nullptr, Pocket* c = nullptr) {
  LocalRoot ra(a, true), rb(b, true), rc(c, true);
  uint32_t n = c ? 3 : b ? 2 : a ? 1 : 0;
  LocalRoot k(make_int_scalar(kind), true);
  Pocket* z = new_vector(nested, 1 + n);
  slots_of(z)[0] = addr_of(k.give());
  if (n > 0) slots_of(z)[1] = addr_of(ra.give());
  if (n > 1) slots_of(z)[2] = addr_of(rb.give());
  if (n > 2) slots_of(z)[3] = addr_of(rc.give());
  return z;
}

static Pocket* fn_record_at(Addr f, int depth, bool as_operator);

static Pocket* fn_operand_record(Addr v, int depth) {
  if (v == 0) return fn_node(FNN_NONE);
  if (is_pocket_ref(v) && is_array(pk(v))) {
    take_ref(pk(v));
    return fn_node(FNN_ARRAY, pk(v));
  }
  return fn_record_at(v, depth, false);
}

// The spelling of an operator or function code, or empty when it has none
// that can be read back.
static std::u32string code_spelling(Addr c, bool as_operator) {
  if (c < 112) return token_glyph[c] ? std::u32string(token_glyph[c]) : U"";
  if (c >= 256) return U"";
  const SysName* e = as_operator ? (c >= 240 ? sysname_reverse(uint8_t(c - 240), SK_OPERATOR) : nullptr)
                                 : sysname_reverse(sysfn_index(uint8_t(c)), SK_FUNCTION);
  if (!e) return U"";
  char name[64];
  sysname_text(e, name, sizeof name);
  return utf8_to_u32(name);
}

static Pocket* fn_record_at(Addr f, int depth, bool as_operator) {
  if (depth > FN_RECORD_DEPTH) raise_error(DOMAIN_ERROR);
  if (is_function_code(f)) {
    std::u32string s = code_spelling(f, as_operator);
    if (s.empty()) raise_error(DOMAIN_ERROR);
    return fn_node(FNN_CODE, chartext_vector(s));
  }
  Pocket* p = pk(f);
  if (is_dfn_value(f)) return fn_node(FNN_DFN, chartext_vector(dfn_text(p)));
  if (aplfun_is(p)) {
    // A locked function keeps its lines hidden; a defined operator goes only
    // by name.
    if ((p->type & FN_LOCKED) || as_operator) raise_error(DOMAIN_ERROR);
    std::vector<std::u32string> lines = aplfun_lines_text(p);
    return fn_node(FNN_TRADFN, chartext_list(lines));
  }
  if (!is_derived(f)) raise_error(DOMAIN_ERROR);
  LocalRoot d(p);
  Addr op = df_slots(d.p())[1];
  // A function bound to a namespace, or one of an array of references, holds
  // a namespace: it has no form of its own.
  if (op == OP_NSBOUND || op == OP_SPACES) raise_error(DOMAIN_ERROR);
  bool train = df_train(d.p()), axis = op == OP_AXIS;
  LocalRoot l(fn_operand_record(df_slots(d.p())[0], depth + 1), true);
  LocalRoot m(axis ? fn_node(FNN_NONE) : fn_record_at(df_slots(d.p())[1], depth + 1, !train), true);
  LocalRoot r(fn_operand_record(df_slots(d.p())[2], depth + 1), true);
  return fn_node(train ? FNN_TRAIN : axis ? FNN_AXIS : FNN_DERIVED, l.give(), m.give(), r.give());
}

Pocket* function_record(FnValue f) { return fn_record_at(f, 0, false); }

// ---------------------------------------------------------------- reading back

[[noreturn]] static void fn_record_bad() { raise_error(DOMAIN_ERROR); }

static Pocket* fn_record_item(Pocket* node, uint32_t i) {
  Pocket* p = pk(slots_of(node)[i]);
  if (!is_array(p)) fn_record_bad();
  return p;
}

static std::u32string fn_record_text(Pocket* p) {
  if (!is_array(p) || rank_of(p) > 1 || (count_of(p) && !chartext_is(p))) fn_record_bad();
  return chartext_read(p);
}

// The node's kind, its item count checked.
// A node of the kind alone may be a simple one-item vector.
static int64_t fn_node_kind(Pocket* node) {
  if (!is_array(node) || rank_of(node) != 1 || count_of(node) < 1) fn_record_bad();
  bool simple = eltype_of(node) != nested;
  if (simple && count_of(node) != 1) fn_record_bad();
  Pocket* k = simple ? node : fn_record_item(node, 0);
  if ((!simple && rank_of(k)) || chartext_is(k) || eltype_of(k) == nested) fn_record_bad();
  Cursor c;
  LocalRoot rk(k);
  cursor_open(&c, &rk);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  double v = c.as_double();
  rk.cursor = nullptr;
  static const uint32_t items[] = {2, 2, 2, 4, 2, 1, 4, 4};
  if (!(v >= 0 && v <= 7) || v != double(int64_t(v)) || count_of(node) != items[int64_t(v)]) fn_record_bad();
  return int64_t(v);
}

// The code a spelling names: a primitive function (or ∘ as the left operand
// of the product), or a primitive or system operator.
static Addr code_of_spelling(const std::u32string& s, bool as_operator, bool jot) {
  if (s.empty()) fn_record_bad();
  if (s[0] == U'⎕') {
    SysNameHit h = sysname_lookup(s.data() + 1, s.size() - 1);
    if (!h.found) fn_record_bad();
    if (as_operator && h.kind == SK_OPERATOR) {
      Addr op = 240 + (h.index & 15);
      if (h.index == QOP_OPT) return TK_VARIANT;
      if (!operator_fn[op]) fn_record_bad();
      return op;
    }
    if (!as_operator && h.kind == SK_FUNCTION) return sysfn_code(h.index);
    fn_record_bad();
  }
  for (uint32_t c = 0; c < 112; c++) {
    if (!token_glyph[c] || s != token_glyph[c]) continue;
    if (as_operator ? (is_primitive_operator(c) || operator_fn[c]) : is_primitive_fn_token(uint8_t(c)) ||
                                                                       (jot && c == TK_JOT))
      return c;
  }
  fn_record_bad();
}

// Whether an operator code takes a right operand.
static bool code_is_dyadic_operator(Addr op) {
  return op == TK_DOT || op == TK_POWER || op == TK_RANK || op == TK_VARIANT || op == TK_JOT ||
         (op >= 240 && ((op - 240) & 8));
}

// A dfn value from its text: the text must be one pair of braces.
static Pocket* dfn_from_text(const std::u32string& text) {
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  ScanResult sr = tokenise_line(text.data(), text.size(), names, tokens);
  if (sr.status != SCAN_OK || !tokens.p()) fn_record_bad();
  dfn_link_markers(tokens.p());
  const uint8_t* t = tokstr_bytes(tokens.p());
  uint32_t end = tokstr_bytes_count(tokens.p());
  // Blanks, idiom marks (a dfn such as {⍵} may spell one), and the line
  // marker that every line begins with.
  auto skip_blanks = [&](uint32_t pos) {
    while (pos > 0) {
      Token k = token_before(t, pos);
      if (k.code != TK_BLANKS && k.code != TK_IDIOM && !(k.code == TK_LINE && k.start == 0)) break;
      pos = k.start;
    }
    return pos;
  };
  end = skip_blanks(end);
  if (end == 0) fn_record_bad();
  Token last = token_before(t, end);
  uint8_t sub = uint8_t(last.index);
  if (last.code != TK_DFN || (sub != DFN_CLOSE && sub != DFN_CLOSE_MONADIC && sub != DFN_CLOSE_DYADIC))
    fn_record_bad();
  Marker close = marker_at_end(t, end);
  uint32_t open_end = marker_partner(t, close);
  if (open_end == 0 || open_end > close.start) fn_record_bad();
  Marker open = marker_at_end(t, open_end);
  if (open.code != DFN_OPEN || skip_blanks(open.start) != 0) fn_record_bad();
  uint8_t depth = t[close.start];
  Pocket* v = object_new(FR_DFN, DFN_SLOTS, DFN_PLAIN);
  frame_slots(v)[DS_TOKSTR] = tokens.a;
  frame_slots(v)[DS_NAMELIST] = names.a;
  take_ref(tokens.p());
  take_ref(names.p());
  uint32_t* pl = frame_plain(v);
  pl[DP_OPEN_END] = open_end;
  pl[DP_CLOSE_START] = close.start;
  pl[DP_KIND] = sub == DFN_CLOSE ? 0 : sub == DFN_CLOSE_MONADIC ? 4 : 5;
  pl[DP_DEPTH] = depth;
  return v;
}

static Addr fn_from_node(Pocket* node, int depth, int role);

// Roles a node is read in.
enum FnRole { ROLE_FUNCTION, ROLE_OPERATOR, ROLE_OPERAND, ROLE_LEFT_OF_PRODUCT };

static Addr fn_from_node(Pocket* node_in, int depth, int role) {
  if (depth > FN_RECORD_DEPTH) fn_record_bad();
  LocalRoot node(node_in);
  int64_t kind = fn_node_kind(node.p());
  bool operand = role == ROLE_OPERAND || role == ROLE_LEFT_OF_PRODUCT;
  switch (kind) {
    case FNN_CODE: {
      std::u32string s = fn_record_text(fn_record_item(node.p(), 1));
      return code_of_spelling(s, role == ROLE_OPERATOR, role == ROLE_LEFT_OF_PRODUCT);
    }
    case FNN_TRADFN: {
      if (role == ROLE_OPERATOR) fn_record_bad();
      Pocket* ls = fn_record_item(node.p(), 1);
      if (eltype_of(ls) != nested || rank_of(ls) != 1) fn_record_bad();
      std::vector<std::u32string> lines;
      for (uint32_t i = 0; i < count_of(ls); i++) lines.push_back(fn_record_text(pk(slots_of(ls)[i])));
      LocalRoot fn;
      if (aplfun_build(lines, fn).status != FIX_OK) fn_record_bad();
      if (aplfun_flags(fn.p()) & (FNF_LEFT_OPERAND | FNF_RIGHT_OPERAND)) fn_record_bad();
      return addr_of(fn.give());
    }
    case FNN_DFN: {
      LocalRoot dv(dfn_from_text(fn_record_text(fn_record_item(node.p(), 1))), true);
      bool is_op = frame_plain(dv.p())[DP_KIND] != 0;
      if (is_op != (role == ROLE_OPERATOR)) fn_record_bad();
      return addr_of(dv.give());
    }
    case FNN_ARRAY: {
      if (!operand) fn_record_bad();
      Pocket* a = fn_record_item(node.p(), 1);
      take_ref(a);
      return addr_of(a);
    }
    case FNN_NONE:
      fn_record_bad();
    default:
      break;
  }
  if (role == ROLE_OPERATOR) fn_record_bad();
  // A derived function, a train or an axis form: (kind, left, middle, right).
  auto item = [&](uint32_t i) { return fn_record_item(node.p(), i); };   // found again after each allocation
  bool no_left = fn_node_kind(item(1)) == FNN_NONE, no_mid = fn_node_kind(item(2)) == FNN_NONE;
  bool no_right = fn_node_kind(item(3)) == FNN_NONE;
  LocalRoot hl(nullptr, true), hm(nullptr, true), hr(nullptr, true);
  uint32_t flags = DF_CLOSED;
  if (kind == FNN_TRAIN) {
    // (f g h) or (A g h): a fork; (f g): an atop.
    if (no_left || no_mid) fn_record_bad();
    hm.a = fn_from_node(item(2), depth + 1, ROLE_FUNCTION);
    hl.a = fn_from_node(item(1), depth + 1, no_right ? ROLE_FUNCTION : ROLE_OPERAND);
    if (!no_right) hr.a = fn_from_node(item(3), depth + 1, ROLE_FUNCTION);
    flags |= DF_TRAIN;
  } else if (kind == FNN_AXIS) {
    // f[K]: a function and its axis.
    if (no_left || !no_mid || fn_node_kind(item(3)) != FNN_ARRAY) fn_record_bad();
    hl.a = fn_from_node(item(1), depth + 1, ROLE_FUNCTION);
    hm.a = OP_AXIS;
    hr.a = fn_from_node(item(3), depth + 1, ROLE_OPERAND);
  } else {
    if (no_mid) fn_record_bad();
    hm.a = fn_from_node(item(2), depth + 1, ROLE_OPERATOR);
    bool dfn_op = is_dfn_value(hm.a);
    bool dyadic = dfn_op ? frame_plain(pk(hm.a))[DP_KIND] == 5 : code_is_dyadic_operator(hm.a);
    if (no_left) {
      // An operator held by itself: a dfn operator without its operands.
      if (!dfn_op || !no_right) fn_record_bad();
      flags = 0;
    } else {
      if (dyadic == no_right) fn_record_bad();
      bool product = hm.a == TK_DOT;
      hl.a = fn_from_node(item(1), depth + 1, product ? ROLE_LEFT_OF_PRODUCT : ROLE_OPERAND);
      if (!no_right) hr.a = fn_from_node(item(3), depth + 1, ROLE_OPERAND);
    }
  }
  return addr_of(df_new(hl.a, hm.a, hr.a, flags));
}

FnValue function_from_record(Pocket* rec) { return fn_from_node(rec, 0, ROLE_FUNCTION); }

// ================================================================ messages

std::string error_message(int en) { return error_standard_message(en); }

// A line that carries the trace setting (⎕TRACE) shows, as it starts, the
// function's name, the line number and the line as written.
static void trace_show(Pocket* fn_in, uint32_t line) {
  LocalRoot fn(fn_in);
  std::u32string text = aplfun_line_text(fn.p(), line);
  size_t b = text.find_first_not_of(U' ');
  text = b == std::u32string::npos ? U"" : text.substr(b);
  std::string shown = u32_to_utf8(aplfun_display_text(fn.p())) + "[" + std::to_string(line) + "] " + u32_to_utf8(text);
  session_end_line();
  session_print_line(shown);
}

void parse_register() {
  session_evaluate = exec_evaluate;
  exec_hooks.trace_line = trace_show;
  struct { const char16_t* name; SysNiladic fn; } niladics[] = {
      {u"LC", quad_lc}, {u"SI", quad_si}, {u"XSI", quad_xsi}, {u"NSI", quad_nsi}, {u"RSI", quad_rsi},
      {u"STACK", quad_stack}};
  for (auto& n : niladics) {
    size_t len = std::char_traits<char16_t>::length(n.name);
    if (const SysName* e = sysname_find(n.name, len)) sysname_set_niladic(sysname_index(e->code), n.fn);
  }
  if (const SysName* e = sysname_find(u"STOP", 4)) {
    sysname_set_monadic(sysname_index(e->code), quad_stop_m);
    sysname_set_dyadic(sysname_index(e->code), quad_stop_d);
  }
  if (const SysName* e = sysname_find(u"SHADOW", 6)) sysname_set_monadic(sysname_index(e->code), quad_shadow);
  if (const SysName* e = sysname_find(u"TRACE", 5)) {
    sysname_set_monadic(sysname_index(e->code), quad_trace_m);
    sysname_set_dyadic(sysname_index(e->code), quad_trace_d);
  }
  aplfun_link_dfns = dfn_link_markers;
  session_command_add("SI", command_si);
  session_command_add("SINL", command_sinl);
  aplfun_may_replace = tradfn_may_replace;
  aplfun_replaced = tradfn_replaced;
  frame_set_leave(FR_CATCH, catch_leave);
  frame_set_leave(FR_GUARD, catch_leave);
  sysvar_set_save_hooks(SV_TRAP, trap_save, trap_unsave);
}
