// parse: the executor. Evaluates token strings statement by statement, each
// read from right to left with a handful of registers, reducing as it goes.
//
// The executor never recurses natively to call a defined function, a dfn,
// a train or an operator's operand: each such call pushes a frame on the
// state indicator (stack.h) recording where to resume, and the one statement
// loop carries on with the callee. Results come back through the value
// register and the resume phase the frame saved.
#pragma once
#include <cstdint>
#include <string>

#include "memory3.h"
#include "pocket.h"

// A function value: below TAG_LIMIT a function code (primitive = its token
// code, system function 112..255, idiom 256 + j); otherwise a pocket (a
// derived function, a defined function, a dfn).
using FnValue = Addr;
constexpr FnValue IDIOM_BASE = 256;

// Primitive and system functions: borrowed arguments, a new reference back.
using MonadicFn = Pocket* (*)(Pocket* w);
using DyadicFn = Pocket* (*)(Pocket* a, Pocket* w);
// The dispatch tables by function code; a null entry has no such form.
extern MonadicFn monadic_fn[256];
extern DyadicFn dyadic_fn[256];

// Axis forms f[K] of primitive functions, by function code: the axis array K
// is passed as it was written (the function applies ⎕IO and checks it).
// a is null for the monadic form.
using AxisFn = Pocket* (*)(Pocket* a, Pocket* w, Pocket* axis);
extern AxisFn axis_fn[256];

// Idioms: the tokeniser marks known sequences ([k][j][27]); the executor asks
// idiom j's check routine whether it applies to the values at hand (the
// operand register's array, the right argument: either may be null) and, if
// so, skips the sequence's tokens and applies function 256 + j instead. An
// idiom gives the same result as its tokens. Null entries: not built.
struct IdiomFn {
  bool (*check)(Pocket* operand, Pocket* right);
  Pocket* (*apply)(Pocket* a, Pocket* w);
  // Taken only with an array's name (or ⍵) on its left, which becomes its
  // left argument: the idiom's first token is then a function with an array
  // operand, such as the compress of X/⍳⍴Y.
  bool left_array = false;
};
extern IdiomFn idiom_fn[64];

// Derived functions (kind 9): left operand, operator, right operand.
constexpr uint32_t DF_TRAIN = 1u << 6;
constexpr uint32_t DF_CLOSED = 1u << 7;
constexpr uint32_t OP_AXIS = 98;
constexpr uint32_t OP_NSBOUND = 69;
// refs.f: left operand the array of references, right operand the name.
constexpr uint32_t OP_SPACES = 81;

// The function a name (a name-list symbol) holds in the space a reference
// points to, bound to that space (a new reference).
Addr space_function(Pocket* ref, Pocket* name);

// Operator routines for primitive operators, by operator code; they apply a
// derived function with all operands bound. Null: the operator is not built.
using OperatorFn = Pocket* (*)(Pocket* derived, Pocket* a, Pocket* w);
extern OperatorFn operator_fn[256];

// Applies a function value to arrays from native code (a primitive that
// needs a function value's result). Only for function values that need no
// frame: primitives, system functions and derived functions of them.
Pocket* apply_native(FnValue f, Pocket* a, Pocket* w);

// A namespace reference (or another object) given to a primitive is a
// scalar: the item of a nested scalar (a new reference). A nested scalar
// that comes back holding an object is that object again (consumes z).
Pocket* object_scalar(Pocket* obj);
Pocket* object_unwrapped(Pocket* z);

// The frames directly below a dfn frame that belong to its call (its local
// names' frame, its error guards' catch frames).
uint32_t dfn_frames_below(Pocket* dfn_frame);
// A dfn value's fix record, given when a name is first given it: the time
// (7 numbers, ⎕TS form) and the author; each null when it has none (a dfn
// never named). Borrowed.
Pocket* dfn_fix_time(Pocket* dfn_value);
Pocket* dfn_author(Pocket* dfn_value);

// A new closed derived function (counted references to the operands).
Pocket* derived_function_new(Addr left, Addr op, Addr right);

// Whether applying f needs frames on the state indicator: a defined
// function, a dfn, ⍎, or a derived function with such an operand.
bool fn_needs_frame(FnValue f);

// What the session sees of an executed line.
struct ExecHooks {
  // Called between statements at most once per host_interval_ms, so that a
  // host stays responsive while code runs.
  void (*host_callback)();
  uint32_t host_interval_ms;
  void (*show)(Pocket* value);            // an unassigned array value (borrowed)
  void (*show_function)(FnValue f);       // an unassigned function value
  // The error display's lines (UTF-8): the message, the statement, the caret.
  void (*error)(int en, const char* const* lines, int nlines);
  // The text of a tokenised line, and the column at which the token that
  // starts at token_pos begins (the error caret).
  std::string (*line_text)(Pocket* tokstr, Pocket* namelist, uint32_t token_pos, uint32_t* column);
  // A line carrying the trace setting (⎕TRACE) is about to run; the tracer
  // that shows it belongs to the debugging tools.
  void (*trace_line)(Pocket* fn, uint32_t line);
};
extern ExecHooks exec_hooks;

// Runs a tokenised session line above whatever the state indicator holds.
// Returns the error number of an error that ended it (0 when none).
int exec_line(Pocket* tokstr, Pocket* namelist);

// Evaluates a line of evaluated input (⎕) inside the statement that reads
// it: the value of the line (a new reference), or null after an error, which
// is displayed.
Pocket* exec_evaluate(Pocket* tokstr, Pocket* namelist);

// Runs a tokenised line nested inside the statement being evaluated (the
// statements of a script that ⎕FIX runs). An error is not displayed: the
// line's frames are cut back and the error is raised again in the caller.
void exec_nested(Pocket* tokstr, Pocket* namelist);

// The text of a function value: +/, ∘.×, (+⌿÷≢), ⌽[1].
std::u32string function_text(FnValue f);

// A function value as a record of nested vectors, for the externalised form
// (a new nested vector): DOMAIN ERROR for a value that has none (it holds a
// namespace, a locked function, an idiom). Read back by
// function_from_record, which makes the value again in the current
// namespace (a new reference, or a code) and signals DOMAIN ERROR for a
// record that is not such a tree; nothing in it is run.
Pocket* function_record(FnValue f);
FnValue function_from_record(Pocket* record);

// The first line of the error display for an error number.
std::string error_message(int en);

// Set by the session on a first interrupt: the executor signals it at the
// next statement boundary.
extern volatile bool exec_weak_interrupt;

// Indexing, indexed and selective assignment (the index module fills these).
// A[list]: the index list is an INDEX_LIST record. An assignment target here
// is a TARGET_INDEXED record (a name or system-variable target and its index
// list) or a selection tag (TARGET_SELECTION); the value is borrowed.
extern Pocket* (*index_fn)(Pocket* a, Pocket* list);
extern void (*indexed_assign_fn)(Pocket* target, Pocket* value);
// The items a target selects now: the left argument of a modified
// assignment A[I]f←V or (sel A)f←V.
extern Pocket* (*indexed_values_fn)(Pocket* target);
// A function applied in a selection expression, with an assignment target
// (a name, a system variable, an indexed name or a selection tag) as its
// right argument: the selection tag of the result.
extern Pocket* (*selection_apply_fn)(FnValue f, Pocket* a, Pocket* w);

// Registers the executor's clear-workspace work and roots.
void parse_register();

// ================================================================ inside the executor
//
// Shared with ctrl, whose traditional functions and control structures run
// in the executor's statement loop; no other module uses what follows.
//
// The executor's registers are root slots, so that the compactor sees them
// and a frame saves them by moving slot values. The plain registers (token
// positions, flags, the resume phase) are plain words of the root record.

enum : int {
  XR_TOKSTR = RS_X_TOKSTR,
  XR_NAMELIST = RS_X_NAMELIST,
  XR_ARRAY = RS_X_ARRAY,
  XR_OPERAND = RS_X_OPERAND,
  XR_RIGHT = RS_X_RIGHT,
  XR_TOKFN = RS_X_TOKFN,
  XR_PENDING = RS_X_PENDING,
  XR_VALUE = RS_X_VALUE,
  XR_INDEX = RS_X_INDEX,
  XR_RESULT = RS_X_RESULT,
};
constexpr uint32_t XR_SAVED = XR_RESULT - XR_TOKSTR + 1;

struct ExecPlain {
  uint32_t pos;          // read position: the next token ends at byte pos-1
  uint32_t stmt_start;   // first token byte of the statement being read
  uint32_t stmt_end;     // the byte after its last token
  uint32_t line_end;     // the byte after the line's last token
  uint32_t line_start;   // the line's marker (0 for a session line)
  uint32_t phase;        // what the loop does next
  uint32_t flags;        // XF_ bits
  uint32_t phrase;       // how the ending phrase ends (PE_)
  uint32_t err_pos;      // start of the token being reduced: the error caret
  uint32_t pending_pos;  // start of the pending function's token
  uint32_t tokfn_pos;    // start of the token function's token
  uint32_t kw_code;      // the control keyword that ends the phrase (PE_KEYWORD)
  uint32_t kw_end;       // the end of its marker
};
constexpr uint32_t XP_WORDS = sizeof(ExecPlain) / 4;
static_assert(XP_WORDS <= 16);
inline ExecPlain& xp() { return *reinterpret_cast<ExecPlain*>(root_record->plain); }

enum ExecFlag : uint32_t {
  XF_ARRAY_SINGLE = 1,     // the token array is one strand item
  XF_OPERAND_SINGLE = 2,   // the operand register holds one item (else a list)
  XF_TARGET = 4,           // the next name to the left is an assignment target
  XF_STRAND_TARGET = 8,    // reading a parenthesised list of targets
  XF_SHY = 16,             // the statement's value is not shown
  XF_INDEX_WAITING = 32,   // XR_INDEX holds an index list for what stands to its left
  XF_HAS_VALUE = 64,       // the context produced a value (XR_RESULT)
  XF_EVALUATED = 128,      // an evaluated-input line: its values are results, not shown
  XF_DFN = 256,            // the context is a dfn: its statements follow its markers
  XF_READ = 512,           // the statement read a token that counts (not a comment)
  XF_TRADFN = 1024,        // the context is a traditional function: its lines run in turn
};

inline Addr& reg(int r) { return root_slot(r); }
inline Pocket* reg_p(int r) { return root_pocket(r); }
inline bool reg_empty(int r) { return root_slot(r) == 0; }

// Moves a counted reference into a register, releasing what it held.
void reg_put(int r, Addr v);
void reg_clear(int r);
// Takes the counted reference out of a register, which becomes empty.
Addr reg_take(int r);
// Puts a borrowed value into a register, taking a reference.
void reg_copy(int r, Addr v);

// The phases of the statement loop: what it does next.
enum Phase : uint32_t {
  PH_STMT_BEGIN,     // set up the next statement of the line
  PH_READ,           // read the next token to the left
  PH_REDUCE_ARRAY,   // XR_ARRAY joins the strand or becomes the operand
  PH_REDUCE_FN,      // XR_TOKFN meets the pending function
  PH_AFTER_APPLY,    // the pending function's result is in XR_VALUE
  PH_PHRASE_END,     // the phrase ends (xp().phrase says how)
  PH_PHRASE_VALUE,   // its value is in XR_VALUE, or a function in XR_TOKFN
  PH_LINE_DONE,      // the line has run to its end
  PH_NILADIC,        // a niladic function's result is in XR_VALUE: it is read as an array
  PH_NS_BACK,        // a call in another namespace returned: switch back, resume as the frame says
  PH_OP_RESUME,      // an operand call's value is in XR_VALUE: the operator frame on top goes on
  PH_MODIFY_DONE,    // X f Y of a modified assignment is in XR_VALUE: it is stored
  PH_SPACES_ITEM,    // refs.(expression) gave the value for one space in XR_VALUE: on to the next
};

// A token string's bytes after its 16-byte prefix.
inline const uint8_t* tokstr_bytes(Pocket* tokstr) { return static_cast<const uint8_t*>(data_of(tokstr)) + 16; }

// Derived functions: whether f is one, its slots (left operand, operator,
// right operand), whether it is a train.
inline bool is_derived(Addr f) { return is_pocket_ref(f) && kind_of(pk(f)) == KIND_OPT3; }
inline Addr* df_slots(Pocket* d) { return words(d) + 3; }
inline bool df_train(Pocket* d) { return d->type & DF_TRAIN; }

// Empties the registers that reading a statement fills.
void clear_reading_registers();
// Moves the registers into frame f: XR_SAVED slots from slot `so`, the plain
// registers from plain word `po`; and back.
void context_save(Pocket* f, uint32_t so = 0, uint32_t po = 0);
void context_restore(Pocket* f, uint32_t so = 0, uint32_t po = 0);
// The frames at or below this depth belong to whoever called the executor.
extern uint32_t exec_base_depth;
// Pops the top frame; a dfn frame takes the frames it put below itself.
void frame_pop_call();
// Whether frame f is a suspension: a suspended function, dfn or executed text.
bool frame_is_suspension(Pocket* f);
// The reading context that a call, ⍎ or operator frame saved: its register
// slots and plain registers. False for a frame of another kind.
bool frame_saved_context(Pocket* f, Addr** slots, const ExecPlain** plain);
// →n from the session with the suspended dfn frame f the most recent
// suspension: what the session line put above f goes, and the dfn runs on
// from the first of its statements that starts on line n or later (its lines
// counted as ⎕LC counts them, the { line being 0); with no such statement,
// or n negative, the call ends without a result. Its callers go on as they
// would have.
void dfn_resume(Pocket* f, int64_t n);

// Assigns the value (borrowed) to a target: a symbol, a system variable, an
// indexed name, or a parenthesised list of targets.
void assign_to(Pocket* target, Addr value);
// Whether a boolean singleton is true: message id 89 with DOMAIN, LENGTH or
// SYNTAX ERROR otherwise.
bool boolean_singleton(Addr v);

// Catch frames (FR_CATCH, FR_GUARD) and hold frames (FR_HOLD) share a layout.
enum StructureSlot : uint32_t {
  SS_VALUE,   // catch: the TRAP_SAVED record; hold: the tokens held
  STRUCTURE_SLOTS,
};
enum StructurePlain : uint32_t {
  SF_FROM, SF_TO,   // the lines the structure spans (its keyword's line to its clause's or end's)
  SF_POS,           // end of the keyword's marker (a guard: of its :: marker)
  SF_LEVEL,         // the structure's nesting level
  SF_SPENT,         // a catch point that has caught: it stays only to give ⎕DMX back
  STRUCTURE_PLAIN,
};
// :Trap and error-guard numbers: a simple numeric scalar or vector.
void trap_numbers_check(Pocket* v);
// Pushes a catch point for `numbers` whose keyword ends at pos: FR_CATCH on
// the top of the state indicator (a :Trap), or FR_GUARD directly below the
// dfn frame `dfn` (an error guard).
Pocket* catch_push(uint32_t tag, Pocket* numbers, uint32_t pos, Pocket* dfn);
// Takes a catch or hold frame off the state indicator, wherever it lies.
void structure_remove(Pocket* x);
