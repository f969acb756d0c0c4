// struct: the structural primitives ⍴ , ⍪ ⌽ ⊖ ⍉ ↑ ↓ ⊂ ⊃ ∊ ≡ ≢ (monadic ⊃ and
// ∊, monadic ≡ and ≢), their axis forms, and the fill and prototype rules.
//
// Every routine borrows its arguments and hands back a new reference. A
// result equal to an argument is that argument with its count raised.
// Results are held as the system holds every array: a boolean-valued array
// of at most one element is int8, and a nested array whose items are all
// simple scalars of one family (numbers or characters) is held simple.
#pragma once
#include <cstdint>

#include "pocket.h"

// Installs the primitives in the executor's dispatch tables.
void struct_register();

// ---------------------------------------------------------------- fill and prototype

// The prototype (type) of an array: its structure with every number replaced
// by 0 and every character by a blank. Builds nested arrays of any depth
// without native recursion.
Pocket* prototype(Pocket* w);

// The fill element of an array, as an item: the scalar 0 for numbers, a
// blank for characters, the prototype of the first item for nested arrays
// (an empty nested array's prototype item as it holds it).
Pocket* fill_element(Pocket* w);

// ---------------------------------------------------------------- element runs

// Copies n elements of type t from element si of src to element di of dst
// (data areas); nested elements gain one reference each.
void elements_copy(ElType t, void* dst, uint64_t di, const void* src, uint64_t si, uint64_t n);
// n copies of one element from element di. v holds the element: for a
// boolean its value in v[0], for nested the item's address (n references
// are taken).
void elements_fill(ElType t, void* dst, uint64_t di, uint64_t n, const uint8_t* v);
// The fill of a simple element type as element bytes (boolean: the value in
// byte 0): 0, a blank, or a decimal zero.
void simple_fill_bytes(ElType t, uint8_t out[16]);

// ---------------------------------------------------------------- the primitives

Pocket* struct_shape(Pocket* w);                       // ⍴Y
Pocket* struct_reshape(Pocket* a, Pocket* w);          // X⍴Y
// Y with the given shape, its elements repeated cyclically (fill elements
// when Y is empty); for callers that have the shape in hand.
Pocket* struct_reshape_to(Pocket* w, uint32_t rank, const uint32_t* shape);
Pocket* struct_ravel(Pocket* w, Pocket* axis);         // ,Y ,[K]Y (axis may be null)
Pocket* struct_table(Pocket* w);                       // ⍪Y
// X,Y X⍪Y X,[K]Y: axis null means the last axis, or the first with first_axis.
Pocket* struct_catenate(Pocket* a, Pocket* w, Pocket* axis, bool first_axis);
// ⌽Y ⊖Y X⌽Y X⊖Y and their axis forms; a null for reverse.
Pocket* struct_rotate(Pocket* a, Pocket* w, Pocket* axis, bool first_axis);
Pocket* struct_transpose(Pocket* a, Pocket* w);        // ⍉Y X⍉Y (a null: monadic)
Pocket* struct_take(Pocket* a, Pocket* w, Pocket* axis);
Pocket* struct_drop(Pocket* a, Pocket* w, Pocket* axis);
Pocket* struct_first(Pocket* w);
// Element i of a simple array as a scalar (integers narrowed, booleans the
// permanent 0 or 1).
Pocket* struct_element(Pocket* w, uint32_t i);
// z as the system holds arrays (consumes z): a nested array of simple
// scalars of one family becomes simple, a boolean array of at most one
// element int8.
Pocket* struct_hold(Pocket* z);
Pocket* struct_mix(Pocket* w, Pocket* axis);
Pocket* struct_split(Pocket* w, Pocket* axis);
Pocket* struct_enclose(Pocket* w, Pocket* axis);
// X⊂Y: partitioned enclose (boolean X) or, with `partition`, partition.
Pocket* struct_partition(Pocket* a, Pocket* w, Pocket* axis, bool partition);
Pocket* struct_enlist(Pocket* w);
Pocket* struct_depth(Pocket* w);
Pocket* struct_tally(Pocket* w);

// ---------------------------------------------------------------- for other modules

// The result as the system holds it (consumes z): see the module comment.
Pocket* struct_finish(Pocket* z);
// Element i of an array as an item: a simple element as a scalar, a nested
// one as its item (a new reference either way).
Pocket* struct_item(Pocket* w, uint32_t i);
