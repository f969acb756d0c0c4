// quadsignal: ⎕SIGNAL, events raised by APL code.
//
//   ⎕SIGNAL n          n an integer 1-999, a scalar or a vector (its first
//                      number is raised); an empty n does nothing
//   'text' ⎕SIGNAL n   the text is the event message (first display line)
//   ⎕SIGNAL ⊂pairs     name-value pairs (a vector of pairs, one pair,
//                      or a two-column matrix) naming EN and, optionally, EM,
//                      Message, OSError and Vendor
//
// The event is raised with ERR_SIGNALLED set: the executor cuts the state
// indicator back past the function that called ⎕SIGNAL before it records
// and displays the event, so that it shows as raised by the caller.
#pragma once

#include "pocket.h"

void quadsignal_register();

// The two valences (borrowed arguments). They return only for an empty
// right argument: null, no value.
Pocket* quadsignal_monadic(Pocket* w);
Pocket* quadsignal_dyadic(Pocket* a, Pocket* w);
