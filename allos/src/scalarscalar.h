// scalarscalar: the scalar-pair fast path.
//
// Two simple scalars (kind 15, rank 0) skip the drivers' descriptors: a
// 16 × 16 table per function, indexed by the two element types, gives a
// routine that computes the one result directly. Integers are combined in
// 64-bit arithmetic and the result is stored in the narrowest integer type
// that holds it, or as a float64 scalar beyond int32 (float64 also under
// ⎕FR 1287, where the kernel path would retry into decf_dpd). Comparisons
// use the kernels' tolerance rules. Characters with an arithmetic function
// signal DOMAIN ERROR.
//
// For + − × ÷ | ∨ ∧ < ≤ = ≥ > ≠ dyadic and ⌈ ⌊ monadic.
#pragma once
#include "pocket.h"

// The result (a new reference), or null when the arguments are not two
// simple scalars of types the table handles: the caller runs the driver.
// Arguments are borrowed.
Pocket* scalarscalar_dyadic(int code, Pocket* a, Pocket* w);
Pocket* scalarscalar_monadic(int code, Pocket* w);
