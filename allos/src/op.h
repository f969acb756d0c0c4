// op: the primitive operators — reduce and scan (with axes, n-wise), each,
// outer and inner product, power, commute, compose, rank, variant, key —
// and the application of trains.
//
// Applying a derived function runs a small machine held in an operator
// record. A step of the machine either finishes (the result is in OS_RESULT)
// or asks for one call of a function (an operand, or a tine of a train):
// OS_CALL_FN applied to OS_CALL_LEFT (0: monadically) and OS_CALL_RIGHT.
// Whoever drives the machine makes the call and puts its result (0 when the
// call gave none) in OS_VALUE before the next step. The executor drives it
// from a frame on the state indicator when a call needs frames of its own
// (a dfn or a defined function), so an operand can be suspended, traced,
// interrupted and resumed like any call; op_apply drives it natively when no
// call does. Operands that are primitive scalar functions never cause a
// call per element: those run on the scalar kernels over whole arrays.
#pragma once
#include <cstdint>

#include "parse.h"
#include "pocket.h"

enum OpSlot : uint32_t {
  OS_DERIVED, OS_LEFT, OS_RIGHT,              // what is applied (left 0: monadic)
  OS_RESULT,                                  // the result, or the result under construction
  OS_CALL_FN, OS_CALL_LEFT, OS_CALL_RIGHT,    // the call asked for
  OS_VALUE,                                   // that call's result
  OS_A, OS_B, OS_C, OS_D, OS_E,               // the machine's own
  OS_SAVED,                                   // slots the driver may add follow
};
enum OpPlain : uint32_t {
  OP_MACHINE, OP_STAGE, OP_FLAGS,
  OP_I, OP_J, OP_K, OP_N, OP_M, OP_P, OP_Q,   // counters and sizes of the machine
  OP_SAVED,                                   // plain words the driver may add follow
};

// A record for applying derived function d to a (null: monadic) and w, all
// borrowed, with `extra_slots` and `extra_plain` zeroed words for the driver.
Pocket* op_record_new(Pocket* d, Pocket* a, Pocket* w, uint32_t extra_slots, uint32_t extra_plain);

// One step (the record is held by a root). True when OS_RESULT holds the
// result (a counted reference, or 0 for none).
bool op_step(Pocket* rec);

// Whether a record that a loaded workspace's state indicator holds can go
// on: a machine that has started, with the arrays it reads in their slots
// and no zero that it divides by. Its indices are checked as it reads. A
// system operator's machine is checked by its module (below).
bool op_record_resumable(Pocket* rec);

// Applies a derived function natively: every call is made at once. For
// derived functions none of whose calls needs a frame.
Pocket* op_apply(Pocket* d, Pocket* a, Pocket* w);

// System operators (⎕R, ⎕S) run machines of their own modules. The module's
// step routine (its sysname operator slot, type-erased) gets the record,
// held by a root, for every step: the first with OP_STAGE 0 (the routine
// keeps its own stages there), the later ones after the driver made the
// call it asked for, whose value is in OS_VALUE. It asks for a call by
// op_ask and finishes by op_finish, as the primitive operators' machines
// do. The same routine runs when the derived function is the left operand
// of ⍠: the options are then the right operand of the derived function in
// OS_DERIVED (op_system_parts finds the parts).
using SysOpStep = bool (*)(Pocket* rec);
struct SysOpParts {
  Addr left, right;     // operands of the system operator (borrowed)
  uint8_t op;           // its operator code, 240 + index byte
  Addr options[8];      // ⍠ right operands, innermost first (borrowed)
  uint32_t noptions;
};
SysOpParts op_system_parts(Pocket* derived);
// The module's check of a loaded record of its machine (as
// op_record_resumable); without one such a record is refused.
using SysOpResumable = bool (*)(Pocket* rec);
void op_set_system_resumable(uint8_t op, SysOpResumable check);
bool op_ask(Pocket* rec, Addr fn, Addr left, Addr right);   // always false
bool op_finish(Pocket* rec, Pocket* z);                      // always true; consumes z

// The right operands of a chain of ⍠ (f⍠o1⍠o2…), innermost first: later
// sets add to and override earlier ones. Addresses (borrowed from the
// derived function); read them before allocating.
struct VariantSets {
  Addr set[8];
  uint32_t n = 0;
};

// Functions that take variant options (f⍠options), by function code: a is
// null for the monadic form; all borrowed.
using VariantFn = Pocket* (*)(Pocket* a, Pocket* w, const VariantSets& options);
extern VariantFn variant_fn[256];

// Installs the operator routines.
void op_register();
