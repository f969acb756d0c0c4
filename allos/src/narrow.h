// narrow: element cursors, the conversion table and narrowing in place.
//
// Arrays are held in the narrowest element type that holds their values.
// A cursor reads any array's elements in ravel order converted to a requested
// element type; narrowing finds the narrowest type and converts in place.
//
// A decf_dpd element is the 128-bit densely-packed-decimal encoding stored
// little-endian (the low 64 bits first), like every other element.
#pragma once
#include <cstdint>
#include <cstring>

#include "pocket.h"

struct Cursor;
using FetchFn = void (*)(Cursor* c);

// The current value, by target type:
//   boolean, int8, int16, int32     int32 (as_int)
//   int64                           int64 (as_int64)
//   float64                         double (as_double)
//   cmpx                            two doubles, real then imaginary
//   decf_dpd                        the 16 bytes of the element
//   char8                           the ⎕AV index; wchar8/16/32 the code point (as_char)
//   nested                          a pocket address (as_pocket): borrowed from the
//                                   source, or a new scalar with count 0 that the
//                                   caller must take before it allocates again
struct Cursor {
  alignas(16) unsigned char value[16];  // last element read, in the target type
  char* pos;              // next element (interior pointer: the compactor moves it)
  char* start;            // first element (interior pointer)
  FetchFn fetch;          // conversion routine for (source, target)
  ElType target;
  ElType source;
  uint8_t rank;
  int flag;               // message id passed on when a conversion fails
  uint32_t count;         // elements
  uint32_t index;         // elements read so far
  uint8_t mask;           // next bit of a boolean source (starts at 128)
  uint32_t shape[15];

  // Typed views of the current value.
  int32_t as_int() const { int32_t v; std::memcpy(&v, value, 4); return v; }
  int64_t as_int64() const { int64_t v; std::memcpy(&v, value, 8); return v; }
  double as_double() const { double v; std::memcpy(&v, value, 8); return v; }
  double as_imag() const { double v; std::memcpy(&v, value + 8, 8); return v; }
  uint32_t as_char() const { uint32_t v; std::memcpy(&v, value, 4); return v; }
  Addr as_pocket() const { Addr v; std::memcpy(&v, value, 4); return v; }
};

// Attaches a cursor to the pocket in a root: the root's cursor field points at
// it, so the compactor moves its interior pointers. Simple and nested arrays
// only (DOMAIN ERROR with msgid otherwise). The target is the source type
// until set; msgid becomes the cursor's flag.
void cursor_open(Cursor* c, struct LocalRoot* root, int msgid = 0);
void cursor_open_temp(Cursor* c, int temp_slot, int msgid = 0);

// Selects the conversion to `target` and rewinds. flag replaces the message id
// unless it is CURSOR_KEEP_FLAG. An empty source yields its prototype in the
// target type as the current value.
constexpr int CURSOR_KEEP_FLAG = -1;
void cursor_set_target(Cursor* c, ElType target, int flag = CURSOR_KEEP_FLAG);

// Converts the next element into c->value and advances. DOMAIN ERROR or
// NONCE ERROR (with the cursor's flag as message id) when it cannot. Only
// conversions to nested allocate.
void cursor_next(Cursor* c);

// The narrowest element type that holds `count` elements of type t at data
// (exact tests; -0 counts as 0). Types that never narrow come back unchanged.
ElType narrowest_type(ElType t, const void* data, uint32_t count);

// Narrows a simple array in place (unless fixed-type, already narrowed or
// mapped), setting the narrowed flag and freeing the tail. Never allocates or
// fails; safe during the compaction sweep.
void narrow_in_place(Pocket* p);

// The same when the narrowest type is already known (the loop that wrote the
// data kept the range of its values): no scan.
void narrow_in_place_to(Pocket* p, ElType to);

// 64-bit integers from outside: to 32 bits, LIMIT ERROR (msg 84) when one does
// not fit, before anything is written; swap_bytes reverses the byte order of
// each input first. in and out may be the same buffer.
void narrow_int64_to_int32(const void* in, int32_t* out, uint32_t n, bool swap_bytes);
