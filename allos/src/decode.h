// decode: decode (X⊥Y), encode (X⊤Y) and matrix division (X⌹Y, ⌹Y), the
// numeric primitives that combine whole axes rather than single elements.
//
// Integer arguments are computed exactly and give float64 results only
// where a value leaves int32; cmpx arguments compute in cmpx; other
// arguments in float64, or in decf_dpd under ⎕FR 1287 (or with a decf_dpd
// argument). A non-finite result is DOMAIN ERROR. Every routine borrows its
// arguments and hands back a new reference.
#pragma once
#include <cstdint>

#include "pocket.h"

// Installs ⊥ ⊤ and ⌹ in the executor's dispatch tables.
void decode_register();

Pocket* decode_decode(Pocket* a, Pocket* w);
Pocket* decode_encode(Pocket* a, Pocket* w);
// a null: ⌹Y, the inverse (left pseudo-inverse when Y has more rows than
// columns).
Pocket* decode_domino(Pocket* a, Pocket* w);
