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
