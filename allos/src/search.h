// search: the primitives that compare whole items — match and not-match
// (X≡Y X≢Y), index-of (X⍳Y), membership (X∊Y), unique and union (∪), inter-
// section (∩), without (X~Y), find (X⍷Y), grade (⍋ ⍒, with and without a
// collating sequence) — and the grouping that key (⌸) runs on.
//
// They share one notion of item equality: tolerant for floating values
// (⎕CT; ⎕DCT for decimals, and for float64 too while ⎕FR is 1287, as the
// scalar comparisons do), exact for integers and characters, a character
// never equal to a number, nested items compared structurally. ⎕IO and the
// tolerances are read at the start of each call.
//
// One engine serves every search: a linear scan when either side has 10
// items or fewer, otherwise a table built from the haystack — a direct table
// for integers and characters of a small range, else a hash table — probed
// with each needle. Floating candidates are confirmed with the tolerant
// comparison (ix_template.h).
//
// Every routine borrows its arguments and hands back a new reference.
#pragma once
#include <cstdint>

#include "pocket.h"

// Installs the primitives in the executor's dispatch tables: dyadic ≡ ≢ ⍳ ∊
// ∪ ∩ ~ ⍷ ⍋ ⍒, monadic ∪ ⍋ ⍒ (monadic ≡ ≢ ∊ ⍳ belong to other modules).
void search_register();

// ---------------------------------------------------------------- the primitives

// X≡Y: same rank, shape and items; empty arrays also need equal prototypes;
// namespace references and other non-arrays only match themselves.
bool search_match(Pocket* a, Pocket* w);

Pocket* search_index_of(Pocket* a, Pocket* w);      // X⍳Y
Pocket* search_member(Pocket* a, Pocket* w);        // X∊Y
Pocket* search_unique(Pocket* w);                   // ∪Y
Pocket* search_union(Pocket* a, Pocket* w);         // X∪Y
Pocket* search_intersection(Pocket* a, Pocket* w);  // X∩Y
Pocket* search_without(Pocket* a, Pocket* w);       // X~Y
Pocket* search_find(Pocket* a, Pocket* w);          // X⍷Y
// ⍋Y ⍒Y, and X⍋Y X⍒Y with a collating sequence when a is not null.
Pocket* search_grade(Pocket* a, Pocket* w, bool down);

// ---------------------------------------------------------------- key

// The checks of X f⌸Y (a not null) and f⌸Y: both arguments arrays (DOMAIN
// ERROR), of rank at least 1 (RANK ERROR), with as many major cells (LENGTH
// ERROR).
void search_key_check(Pocket* a, Pocket* w);

// Groups the major cells of keys (rank at least 1) by match equality. The
// result is the distinct keys, major cells in order of first appearance
// (keys' rank, its first axis shortened); *groups_out receives a nested
// vector with one item per distinct key, in the same order: the vector of
// the ⎕IO-based positions at which that key occurs, ascending, each in its
// narrowest type. Both are new
// references. With no cells, the result has none and *groups_out is an
// empty vector whose prototype is an empty numeric vector.
Pocket* search_key_groups(Pocket* keys, Pocket** groups_out);

// Operands of key that sum or count each group: {+/⍵}, {≢⍵} and {⍺,≢⍵}.
enum KeySummary { KEY_SUM = 1, KEY_COUNT, KEY_KEY_COUNT };

// X f⌸Y (a not null) or f⌸Y for an operand of one of those forms, computed
// from the group each cell falls in without calling the operand: exactly
// what the calls would give. Null when the arguments are of a kind this does
// not cover (the caller then calls the operand on each group): sums for a
// vector Y of integers whose every group sum fits 32 bits, key and count
// for a vector of integer keys, counts for any keys; none when there are no
// cells. Raises what search_key_check raises.
Pocket* search_key_summary(Pocket* a, Pocket* w, KeySummary form);

// ---------------------------------------------------------------- for idioms

// Y[⍋Y] and Y[⍒Y] (and Y[⍋Y;…]): Y's major cells in graded order, without
// the index vector. Raises what grade raises.
Pocket* search_sort(Pocket* w, bool down);
