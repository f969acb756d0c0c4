// pocket: the one representation of every value and object in the workspace.
//
// A pocket is a run of 32-bit words inside the arena (platform/vmem.h) with a
// three-word header: length word, reference count, type word. A pocket
// pointer as stored in any workspace slot is a 32-bit arena address (Addr);
// C++ code works with Pocket* host pointers. pk() and addr_of() are the only
// conversions between the two, so the address model lives here alone.
//
// Slot values below TAG_LIMIT hold no pocket: 0 is empty, 1..511 are tags
// owned by the structure that holds the slot.
#pragma once
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <array>

#include "vmem.h"

constexpr Addr TAG_LIMIT = 512;

struct Pocket {
  int32_t len;     // -size in words while in use; > 0 a free block; 0 the end marker
  uint32_t refc;   // holders; links the release work list while a release runs
  uint32_t type;   // kind, rank, element type and flags (below)
};

inline Pocket* pk(Addr a) { return reinterpret_cast<Pocket*>(arena_base + a); }
inline Addr addr_of(const void* p) {
  return static_cast<Addr>(static_cast<const char*>(p) - arena_base);
}
inline uint32_t* words(Pocket* p) { return reinterpret_cast<uint32_t*>(p); }
inline bool is_pocket_ref(Addr a) { return a >= TAG_LIMIT; }

// ---------------------------------------------------------------- type word

enum Kind : uint32_t {
  KIND_ROOT = 0, KIND_SYMBOL = 1, KIND_PTRLIST = 2, KIND_REC3 = 3, KIND_REC4 = 4,
  KIND_OBJECT = 5, KIND_VARREC6 = 6, KIND_NESTED = 7, KIND_VARREC8 = 8,
  KIND_OPT3 = 9, KIND_SUBTYPED = 10, KIND_PLAIN11 = 11, KIND_TABLE12 = 12,
  KIND_RECTABLE = 13, KIND_PLAIN14 = 14, KIND_SIMPLE = 15,
};

constexpr uint32_t TW_KIND = 0xF;
constexpr uint32_t TW_FIXED_TYPE = 1u << 12;  // working buffer: never narrowed
constexpr uint32_t TW_NARROWED = 1u << 13;    // already in its narrowest type
constexpr uint32_t TW_SWEEP = 1u << 14;       // set only during a compaction sweep
constexpr uint32_t TW_MAPPED = 1u << 16;      // data live in a mapped file
constexpr uint32_t TW_PAD_SHIFT = 17;         // alignment padding during compaction
constexpr uint32_t TW_PAD = 3u << TW_PAD_SHIFT;

inline uint32_t kind_of(const Pocket* p) { return p->type & TW_KIND; }
inline uint32_t rank_of(const Pocket* p) { return (p->type >> 4) & 15; }
inline uint32_t size_of(const Pocket* p) { return static_cast<uint32_t>(-p->len); }
inline bool is_array(const Pocket* p) {
  uint32_t k = kind_of(p);
  return k == KIND_SIMPLE || k == KIND_NESTED;
}

// ---------------------------------------------------------------- element types

enum ElType : uint8_t {
  char8 = 0, boolean = 1, int8 = 2, int16 = 3, int32 = 4, float64 = 5, nested = 6,
  wchar8 = 7, wchar16 = 8, wchar32 = 9, cmpx = 10, rats = 11, decf_dpd = 12, int64 = 13,
};
constexpr int ELTYPE_COUNT = 14;
constexpr int MAX_RANK = 15;

inline ElType eltype_of(const Pocket* p) { return static_cast<ElType>((p->type >> 8) & 15); }

// Descriptor flags.
constexpr uint8_t EF_CHAR = 1, EF_NUMERIC = 2, EF_POINTERS = 4, EF_FLOAT = 16;

struct ElDesc {
  uint8_t flags;
  uint8_t bytes;        // bytes per element; 0 for boolean
  uint8_t log2bits;     // log2 of bits per element
  uint8_t log2bytes;    // log2 of bytes per element (0 for boolean too)
  uint8_t width_class;  // character width class: 1, 2, 4 bytes for characters, else 0
  uint8_t align_words;  // data alignment in words: 1, 2 or 4
  uint8_t order;        // promotion order for the scalar functions
  uint8_t spare;
};
extern const ElDesc eltype_desc[ELTYPE_COUNT];
extern const char* const eltype_names[16];   // continues with "reference", "quad-OR"
extern const int eltype_dr[ELTYPE_COUNT];    // ⎕DR code; 0 for rats

// Type word of a fresh array: kind | rank*16 | element type*256.
extern const uint32_t array_type_word[ELTYPE_COUNT][MAX_RANK + 1];

// ---------------------------------------------------------------- arrays

inline uint32_t* shape_of(Pocket* p) { return words(p) + 3; }
inline void* data_of(Pocket* p) { return words(p) + 3 + rank_of(p); }
inline Addr* slots_of(Pocket* p) { return reinterpret_cast<Addr*>(words(p) + 3 + rank_of(p)); }

// Element count of an array pocket (product of its shape, already validated).
inline uint32_t count_of(Pocket* p) {
  uint32_t r = rank_of(p), n = 1;
  const uint32_t* s = shape_of(p);
  for (uint32_t i = 0; i < r; i++) n *= s[i];
  return n;
}

// Boolean element i is bit 0x80 >> (i mod 8) of byte i div 8.
inline bool bit_get(const void* data, uint32_t i) {
  return (static_cast<const uint8_t*>(data)[i >> 3] >> (7 - (i & 7))) & 1;
}
inline void bit_set(void* data, uint32_t i, bool v) {
  uint8_t* b = static_cast<uint8_t*>(data) + (i >> 3);
  uint8_t m = static_cast<uint8_t>(0x80 >> (i & 7));
  *b = v ? (*b | m) : (*b & ~m);
}

// ---------------------------------------------------------------- walkers

// A visitor receives the address of every pocket pointer slot. Slots whose
// value is below TAG_LIMIT are skipped unless the walk asks for all slots.
using SlotVisitor = void (*)(Addr* slot, void* ctx);
void walk_pocket(Pocket* p, SlotVisitor v, void* ctx, bool all_slots = false);

// Release threshold of a kind: release frees the pocket when its count falls
// to this value (0 for arrays).
extern const uint32_t kind_release_threshold[16];
// A kind's release hook; true keeps the object alive although its count fell
// to the threshold (a namespace and its back reference freed together).
using ReleaseHook = bool (*)(Pocket* p);
extern ReleaseHook kind_release_hook[16];

// Kind 10 records: the walker of one subtype (bits 4-15 of the type word).
void kind10_register_walker(uint32_t subtype, void (*fn)(Pocket* p, SlotVisitor v, void* ctx, bool all));
