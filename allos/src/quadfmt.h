// quadfmt: dyadic ⎕FMT, report formatting by a format.
//
// The format is a small language of phrases separated by commas: a
// repetition count, qualifiers (B C L Z K O) and decorations (M N P Q R S),
// and a code (A E F G I T X), or a delimited text; counted groups of phrases
// in parentheses nest up to 15 deep. The right argument is cut into columns
// (a simple array, or a nested vector of simple scalars, vectors and
// matrices); the phrases serve the columns in turn, starting again from the
// first when the format runs out. A measuring pass finds the result's
// shape, a writing pass fills it.
#pragma once
#include <cstdint>
#include <string>

#include "pocket.h"

// X ⎕FMT Y: a new character matrix. Borrows both arguments.
Pocket* quadfmt_dyadic(Pocket* x, Pocket* y);

// Installs dyadic ⎕FMT.
void quadfmt_register();
