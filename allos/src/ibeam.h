// ibeam: the I-beam operator N⌶ and its table of numbered services.
//
// N⌶ derives a function from the number N; the number is read and looked up
// each time the derived function is applied, so f←N⌶ names a service that
// may be installed later. A module that owns a service installs it from its
// own registration routine with ibeam_set, in any order relative to this
// module's registration:
//
//   ibeam_set(7159, IBV_AMBIVALENT, json_import);
//
// A handler borrows its arguments (a is null when the derived function is
// applied monadically) and returns a new reference, or null when the service
// gives no result. Errors are raised as anywhere else.
#pragma once
#include <cstdint>

#include "pocket.h"

enum IbeamValence : uint8_t {
  IBV_MONADIC = 1,      // a left argument: SYNTAX ERROR "The function does not take a left argument"
  IBV_DYADIC = 2,       // none: SYNTAX ERROR "The function requires a left argument"
  IBV_AMBIVALENT = 3,   // the handler decides what a missing left argument means
};

using IbeamService = Pocket* (*)(Pocket* a, Pocket* w);

// Installs (or replaces) the service under `number`.
void ibeam_set(uint32_t number, IbeamValence valence, IbeamService fn);

// Applies service `number` as the derived function N⌶ does: the withdrawn,
// unsupported and edition-only numbers, an unknown number and a missing or
// surplus left argument are refused with their errors.
Pocket* ibeam_call(int64_t number, Pocket* a, Pocket* w);

// The services written in APL (85 execute, 666 and 667) run through the
// executor: the derived function of such a number needs frames, and the
// operator machine applies ⍎ to the text that ibeam_apl_text gives (a new
// character vector; null for any other number, which ibeam_apply_operand
// serves at once). need_value: the text must give a value (event 85).
bool ibeam_runs_apl(Addr operand);
Pocket* ibeam_apl_text(Addr operand, Pocket* a, Pocket* w, bool* need_value);
Pocket* ibeam_apply_operand(Addr operand, Pocket* a, Pocket* w);

// Installs the operator ⌶ and this module's own services.
void ibeam_register();
