// quadws: the workspace system functions. ⎕SAVE ⎕LOAD ⎕CY (the operations
// of wsfile and wscopy for APL code), ⎕SIZE (bytes taken by named objects),
// ⎕LOCK (locking traditional functions), ⎕REFS (the names a function
// refers to) and ⎕OR (the object representation of a function or a
// namespace).
#pragma once
#include <cstdint>

#include "pocket.h"

// The bytes taken by the pockets that make up the value of a name (the
// value's pocket and those it refers to, each once); 0 without a value.
double object_size(Addr value);

void quadws_register();
