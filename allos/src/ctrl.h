// ctrl: traditional functions at run time. The function frame, calls,
// stepping from line to line, branches, return, suspension and resumption,
// and the control-structure engine that moves between the clauses of a
// structure by following the keyword rings linked at fix time (aplfun.h),
// with the structure records and the frames of :Trap and :Hold.
//
// It runs inside the executor's statement loop (parse.h) and works on its
// registers: nothing here recurses natively into the function it calls.
#pragma once
#include <cstdint>

#include "parse.h"
#include "pocket.h"

// The function frame (FR_TRADFN, FR_TRADFN_SUSPENDED): pointer slots, then
// plain words. TS_SAVED and TP_SAVED hold the caller's registers.
// TS_NS: the namespace current at the call, made current again when the
// frame goes (a ⎕CS inside lasts until the function returns).
enum TradfnSlot : uint32_t { TS_FN, TS_DERIVED, TS_RECORDS, TS_NS, TS_SAVED };
constexpr uint32_t TRADFN_SLOTS = TS_SAVED + XR_SAVED;
enum TradfnPlain : uint32_t {
  TP_NOSTOP,    // 1: the line resumed at does not stop again at once
  TP_LINE,      // the line running (or suspended at)
  TP_RESUME,    // the caller's phase to resume with the result
  TP_JUMP,      // 1: a branch chose TP_LINE as the next line
  TP_ENTER,     // 1: the jump enters a clause statement: skip its clause-end marker
  TP_SAVED,     // the caller's plain registers follow
};
constexpr uint32_t TRADFN_PLAIN = TP_SAVED + XP_WORDS;

bool is_tradfn_frame(const Pocket* f);
// Whether a function value calls a traditional function or operator.
bool is_tradfn_callable(Addr f);
// The innermost traditional-function frame, or null.
Pocket* tradfn_innermost();

// Calls f: its frames go on the state indicator and its first line is the
// next to run; its result comes back through the value register and the
// phase `resume`.
void tradfn_call(Addr f, bool dyadic, Phase resume, bool niladic = false);
// The running line is done: on to the next (or the branch's target), or
// return when there is none.
void tradfn_next_line();
// A branch (target 0: the naked branch), in a function or from the session.
// True when it took control (the statement is over).
bool tradfn_branch(Addr target);
// Whether the running line was entered as a clause (the flag clears).
bool tradfn_take_enter();

// Whether a frame directly above a function frame belongs to the function:
// its localisation frames and the frames of its open :Trap and :Hold.
bool is_function_own_frame(const Pocket* f);
// Pops every frame above the function frame t except those that belong to it.
void cut_back_to_function(Pocket* t);
// Makes the function frame t's function the running context again.
void tradfn_reenter(Pocket* t);
// After an error: suspends the innermost function above the executor's base.
// False when there is none.
bool tradfn_suspend();

// Executes control keyword `code` whose marker ends at `me`, with the value
// of the expression to its right (a counted reference, consumed; 0 for none;
// is_fn: that value is a function).
void ctrl_execute(uint8_t code, uint32_t me, Addr value, bool is_fn);
// The :Trap whose catch frame c took error number error_number (as raised) goes on:
// with the reported number as the value of its case selection, else in its
// :Else clause, else after it.
void ctrl_trap_caught(Pocket* c, int error_number);

// A function frame's structure records as a loaded workspace brought them:
// each a record, a :For's index inside the count of what it iterates. Each
// record spends one of *budget (a cycle runs out).
bool ctrl_records_valid(Addr head, uint32_t* budget);
