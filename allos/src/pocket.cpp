#include "pocket.h"

#include "memory3.h"

// ---------------------------------------------------------------- element types

//  flags                       bytes log2bits log2bytes width align order
const ElDesc eltype_desc[ELTYPE_COUNT] = {
    {EF_CHAR,                     1, 3, 0, 1, 1, 8, 0},   // char8
    {EF_NUMERIC,                  0, 0, 0, 0, 1, 0, 0},   // boolean
    {EF_NUMERIC,                  1, 3, 0, 0, 1, 1, 0},   // int8
    {EF_NUMERIC,                  2, 4, 1, 0, 1, 2, 0},   // int16
    {EF_NUMERIC,                  4, 5, 2, 0, 1, 3, 0},   // int32
    {EF_NUMERIC | EF_FLOAT,       8, 6, 3, 0, 2, 6, 0},   // float64
    {EF_POINTERS,                 4, 5, 2, 0, 1, 12, 0},  // nested
    {EF_CHAR,                     1, 3, 0, 1, 1, 9, 0},   // wchar8
    {EF_CHAR,                     2, 4, 1, 2, 1, 10, 0},  // wchar16
    {EF_CHAR,                     4, 5, 2, 4, 1, 11, 0},  // wchar32
    {EF_NUMERIC | EF_FLOAT,      16, 7, 4, 0, 2, 7, 0},   // cmpx
    {EF_NUMERIC | EF_POINTERS,    8, 6, 3, 0, 1, 5, 0},   // rats
    {EF_NUMERIC | EF_FLOAT,      16, 7, 4, 0, 4, 6, 0},   // decf_dpd
    {EF_NUMERIC,                  8, 6, 3, 0, 2, 4, 0},   // int64
};

const char* const eltype_names[16] = {
    "char8", "boolean", "int8", "int16", "int32", "float64", "nested", "wchar8",
    "wchar16", "wchar32", "cmpx", "rats", "decf_dpd", "int64", "reference", "quad-OR"};

const int eltype_dr[ELTYPE_COUNT] = {82, 11, 83, 163, 323, 645, 326, 80, 160, 320, 1289, 0, 1287, 643};

static constexpr std::array<std::array<uint32_t, MAX_RANK + 1>, ELTYPE_COUNT> make_type_words() {
  std::array<std::array<uint32_t, MAX_RANK + 1>, ELTYPE_COUNT> t{};
  for (int e = 0; e < ELTYPE_COUNT; e++)
    for (int r = 0; r <= MAX_RANK; r++)
      t[e][r] = (e == nested ? KIND_NESTED : KIND_SIMPLE) | uint32_t(r) << 4 | uint32_t(e) << 8;
  return t;
}
static constexpr auto type_words = make_type_words();
const uint32_t array_type_word[ELTYPE_COUNT][MAX_RANK + 1] = {
#define ROW(e) {type_words[e][0], type_words[e][1], type_words[e][2], type_words[e][3], \
    type_words[e][4], type_words[e][5], type_words[e][6], type_words[e][7], type_words[e][8], \
    type_words[e][9], type_words[e][10], type_words[e][11], type_words[e][12], type_words[e][13], \
    type_words[e][14], type_words[e][15]}
    ROW(0), ROW(1), ROW(2), ROW(3), ROW(4), ROW(5), ROW(6), ROW(7), ROW(8), ROW(9),
    ROW(10), ROW(11), ROW(12), ROW(13)
#undef ROW
};

// ---------------------------------------------------------------- walkers
//
// Each kind's walker alone knows where that kind keeps pocket pointers. A
// walker reads only header words, shapes and counts, never the values of the
// slots it visits: the compactor threads slots while it walks.

struct Walk {
  SlotVisitor v;
  void* ctx;
  bool all;
};

static inline void visit(const Walk& w, uint32_t* slot) {
  if (w.all || is_pocket_ref(*slot)) w.v(reinterpret_cast<Addr*>(slot), w.ctx);
}
static inline void visit_range(const Walk& w, uint32_t* from, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) visit(w, from + i);
}

static void walk_root(Pocket* p, const Walk& w) { visit_range(w, words(p) + 3, RS_COUNT); }

static void walk_symbol(Pocket* p, const Walk& w) {
  visit_range(w, words(p) + 3, (p->type & 0x80000000u) ? 4 : 3);
}

static void walk_ptrlist(Pocket* p, const Walk& w) {
  visit_range(w, words(p) + 3, (p->type >> 4) & 0xFFF);
}

static void walk_rec3(Pocket* p, const Walk& w) {
  static const uint8_t at[] = {3, 4, 5, 6, 8, 9, 10, 11};
  for (uint8_t i : at) visit(w, words(p) + i);
}

static void walk_rec4(Pocket* p, const Walk& w) { visit_range(w, words(p) + 3, 4); }

// Kind 5: word 3 always (a frame's link to the frame below). Classes 2, 3,
// 5, 7 and 9 keep a count n in word 4 and n pointer slots from word 5 (plain
// words may follow them; release in memory2.cpp walks these in line, so a
// change here goes there too); class 4, the localisation frame, keeps a count n in
// word 4 and n three-word shadow entries from word 5, whose first two words
// (the symbol and the saved value) are pointers.
static void walk_object(Pocket* p, const Walk& w) {
  visit(w, words(p) + 3);
  uint32_t cls = (p->type >> 12) & 15;
  switch (cls) {
    case 2: case 3: case 5: case 7: case 9:
      visit_range(w, words(p) + 5, words(p)[4]);
      break;
    case 4:
      for (uint32_t i = 0, n = words(p)[4]; i < n; i++) visit_range(w, words(p) + 5 + 3 * i, 2);
      break;
    default:
      break;
  }
}

// Words 3 and 4, then as many more as bits 20-23 of the type word say.
static void walk_varrec6(Pocket* p, const Walk& w) {
  visit_range(w, words(p) + 3, 2 + ((p->type >> 20) & 15));
}

static void walk_nested(Pocket* p, const Walk& w) {
  uint32_t n = count_of(p);
  visit_range(w, reinterpret_cast<uint32_t*>(slots_of(p)), n ? n : 1);
}

// Bits 4-7 count the pointer words from word 3.
static void walk_varrec8(Pocket* p, const Walk& w) {
  visit_range(w, words(p) + 3, (p->type >> 4) & 15);
}

static void walk_opt3(Pocket* p, const Walk& w) { visit_range(w, words(p) + 3, 3); }

// Kind 10: subtype in bits 4-15; each subtype that holds pointers registers
// a walker of its own.
static void (*subtype_walkers[4096])(Pocket*, SlotVisitor, void*, bool);
void kind10_register_walker(uint32_t subtype, void (*fn)(Pocket*, SlotVisitor, void*, bool)) {
  subtype_walkers[subtype & 0xFFF] = fn;
}
static void walk_subtyped(Pocket* p, const Walk& w) {
  auto fn = subtype_walkers[(p->type >> 4) & 0xFFF];
  if (fn) fn(p, w.v, w.ctx, w.all);
}

// Kind 12: with bits 8-15 equal to 6, word 3 holds n and n + 2 four-word
// entries follow from word 4; the third word of each is a pointer.
static void walk_table12(Pocket* p, const Walk& w) {
  if (((p->type >> 8) & 0xFF) != 6) return;
  uint32_t n = words(p)[3] + 2;
  for (uint32_t i = 0; i < n; i++) visit(w, words(p) + 4 + 4 * i + 2);
}

// Kind 13: records of a size chosen by bits 12-15, from word 3 to the end
// of the block; a record's first word is its tag, its second a pointer when
// the tag's low four bits are 6.
static const uint8_t rectable_words[16] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
static void walk_rectable(Pocket* p, const Walk& w) {
  uint32_t rec = rectable_words[(p->type >> 12) & 15];
  uint32_t n = (size_of(p) - 3) / rec;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t* r = words(p) + 3 + i * rec;
    if ((r[0] & 15) == 6) visit(w, r + 1);
  }
}

static void walk_none(Pocket*, const Walk&) {}

using Walker = void (*)(Pocket*, const Walk&);
static const Walker walkers[16] = {
    walk_root, walk_symbol, walk_ptrlist, walk_rec3, walk_rec4, walk_object, walk_varrec6,
    walk_nested, walk_varrec8, walk_opt3, walk_subtyped, walk_none, walk_table12,
    walk_rectable, walk_none, walk_none};

void walk_pocket(Pocket* p, SlotVisitor v, void* ctx, bool all_slots) {
  walkers[kind_of(p)](p, Walk{v, ctx, all_slots});
}

//                                           0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15
const uint32_t kind_release_threshold[16] = {0, 2, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0};
ReleaseHook kind_release_hook[16] = {};
