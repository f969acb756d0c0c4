// index: bracket indexing A[I;J;…] and indexed assignment A[I]←V.
//
// The executor hands over the array (or the variable's symbol) and the index
// list it built from the brackets: one index array per position, or an
// empty slot where a position is elided. ⎕IO is applied to every index; all
// checks are made before anything is stored, so an error leaves the variable
// as it was.
#pragma once

#include "pocket.h"

// A[list]: a new reference. Borrows both.
Pocket* index_bracket(Pocket* a, Pocket* list);

// name[list]←value: changes the variable's value. Borrows all three.
void index_assign(Pocket* sym, Pocket* list, Pocket* value);

// Fills the executor's hooks.
void index_register();
