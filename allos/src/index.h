// index: selection by position and the assignments that change selected
// items. Bracket indexing A[I;J;…], squad I⌷A and I⌷[K]A, pick I⊃A; indexed
// assignment name[I]←V, and selective assignment (sel name)←V, where a
// selection expression of structural functions names the items to replace.
//
// The executor hands over the array (or the assignment target) and the index
// list it built from the brackets: one index array per position, or an empty
// slot where a position is elided. ⎕IO is applied to every index. All checks
// are made before the first item is stored, so an error leaves the variable
// as it was. A value held by nobody but the variable is changed where it
// lies; one that others hold is copied first.
//
// Selective assignment. While the selection expression is evaluated, the
// target's value is stood for by a selection tag (a TARGET_SELECTION record):
// an array of positions in the target, int32 1 2 3 … of the target's shape
// to begin with, whatever ⎕IO is. The functions that may select apply
// themselves to the positions, so the tag that comes out names the items
// selected, and V is stored there as by indexed assignment. A position 0 is
// a fill (from an overtake or an expand) and receives nothing. Pick and each
// reach into items: the items of the item at position p get positions of
// their own, above every position given so far, and the selection's context
// records where each such run of positions lies.
#pragma once

#include "pocket.h"

// A[list]: a new reference. Borrows both. A may be an assignment target
// (in a selection expression): the result is then a selection tag.
Pocket* index_bracket(Pocket* a, Pocket* list);

// I⌷A, I⌷[K]A (k null without an axis), ⌷A. New references; borrow.
Pocket* index_squad(Pocket* i, Pocket* a, Pocket* k);
// I⊃A. A new reference; borrows.
Pocket* index_pick(Pocket* i, Pocket* a);

// Fills the executor's hooks and the dispatch-table entries of ⌷ and dyadic ⊃.
void index_register();
