// externalise: the externalised form of one array, the bytes in which an
// array leaves the workspace (component files, serialised arrays, values
// passed by value to other processes) and comes back.
//
// The form is a sequence of pocket images in little-endian byte order. Each
// image is the pocket without its reference count: the length word (the
// pocket's size in words, header of three words included), the type word
// (kind | rank×16 | element type×256), the shape, then the data padded to a
// whole word. The first image is the array itself. In a nested array each
// data slot holds the index of an item's image in the sequence; an index is
// always greater than the index of the image that holds it, so the items of
// an array follow it and no sequence can describe a cycle. An item held
// several times is written once and shared again when read.
//
// Every array of the element types char8 to int64 round-trips with its
// element type, shape and prototype; rats (reserved) and items that are not
// arrays (namespace references, functions) are refused, except the objects
// that have a form of their own (below).
#pragma once
#include <cstddef>
#include <cstdint>

#include "pocket.h"

// Objects with a form of their own: a function's object representation
// (⎕OR) goes into the form as the image of its record, a nested vector
// that the module making such objects gives, with bit 31 of its type word
// set; reading makes the object again from the record. Set by that module.
//   ext_object_record: the record of an object (a new reference), or null
//     when it has no form.
//   ext_object_made: the object from a record (a new reference); DOMAIN
//     ERROR when the record makes none.
extern Pocket* (*ext_object_record)(Pocket* obj);
extern Pocket* (*ext_object_made)(Pocket* record);
constexpr uint32_t EXT_OBJECT_BIT = 0x80000000u;

// The value to size and write for `a` (borrowed): `a` itself, or, when it
// or an item of it is an object with a form, a copy that holds the
// objects' records, marked, in their places. A new reference; allocates.
// An object deeper than an item is DOMAIN ERROR, as any object is without
// this step.
Pocket* ext_prepare(Pocket* a);

// Bytes of the externalised form of `a` (borrowed). DOMAIN ERROR when it
// holds something that has no externalised form. Allocates nothing in the
// workspace.
uint64_t ext_size(Pocket* a);

// Writes the form of `a` (borrowed) to `out`, which has room for exactly
// ext_size(a) bytes; the array must not have changed since. Allocates
// nothing in the workspace and raises nothing.
void ext_write(Pocket* a, void* out);

// Reads flags.
constexpr uint32_t EXT_SWAPPED = 1;   // written by a machine of the other byte order

// Reads an array back from n bytes: a new reference. Every length, type,
// rank, shape, item index and element value is checked against the bytes
// before anything is allocated; a form that is not exactly n bytes long, or
// fails any check, signals DOMAIN ERROR. WS FULL when the array does not fit.
Pocket* ext_read(const void* bytes, size_t n, uint32_t flags = 0);

// The same from the bytes of an int8 vector (borrowed), from byte `from` to
// its end, read where they lie: no copy of the form is made, and the vector
// may move while the array is built.
Pocket* ext_read_pocket(Pocket* src, size_t from);
