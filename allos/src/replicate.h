// replicate: replicate and compress (X/Y X⌿Y X/[K]Y), expand (X\Y X⍀Y
// X\[K]Y) and the index generator (⍳Y).
//
// Every routine borrows its arguments and hands back a new reference.
// Replicate and expand share one routine that is told the axis and which of
// the two it does; fill items come from the fill element of Y.
#pragma once
#include <cstdint>

#include "pocket.h"

// Installs the functions in the executor's dispatch tables (the dyadic and
// axis forms of / ⌿ \ ⍀, monadic ⍳).
void replicate_register();

// X/Y X⌿Y X\Y X⍀Y: axis null means the last axis, or the first with
// first_axis; expand chooses expand over replicate.
// The axis of X/[K]Y X\[K]Y, f/[K]Y and the like: one integer (⎕IO applied)
// below `limit`, message 43 with the errors.
uint32_t replicate_axis(Pocket* k, uint32_t limit);

Pocket* replicate_along(Pocket* a, Pocket* w, Pocket* axis, bool first_axis, bool expand);

// ⍳Y.
Pocket* replicate_iota(Pocket* w);

// M/⍳⍴M for a packed boolean vector M of two or more elements with `ones`
// 1s, the n-1+io below 2*31: the indices of its 1s, held as the compress of
// ⍳n would hold them.
Pocket* replicate_where(Pocket* mask, uint64_t ones, int io);
