/*
 * Builds and sizes the workspace's array pockets and keeps its permanent values: the shared zero,
 * one and empties, the constant list and the small-integer cache, all held in root slots. Sizes
 * are computed in 64 bits and any result that would not fit raises LIMIT_ERROR before the heap is
 * touched. The number makers hand back shared permanent scalars where they can and fresh narrowed
 * scalars otherwise. clear_workspace empties the main heap, then rebuilds the roots in a fixed
 * order of hook phases and permanent pockets; workspace_init runs it once, after the modules have
 * registered their hooks.
 */
#include "pockutil.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "error.h"
#include "interp.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"

// ---------------------------------------------------------------- sizes

uint32_t data_size(ElType t, uint32_t rank, uint32_t count) {
  // The size in words is the header (3), the shape (rank) and the data. Types of 16 bits or less
  // pack 2^(5-d) elements to a word, so 33 booleans take 2 words; wider types take 2^(d-5) words
  // each.
  uint32_t d = eltype_desc[t].log2bits;
  uint64_t data;
  if (d <= 4) {
    uint32_t sh = 5 - d;
    data = (count >> sh) + ((count & ((1u << sh) - 1)) ? 1 : 0);
  } else {
    // Shifting count left by d-5 must not carry out of 32 bits: float64 (d=6) allows counts below
    // 2^31, cmpx (d=7) below 2^30.
    if (count >> (32 - (d - 4))) raise_error(LIMIT_ERROR);   // top d-4 bits
    data = uint64_t(count) << (d - 5);
  }
  // An empty nested array still keeps one slot, for its prototype.
  uint64_t total = data + 3 + rank + (t == nested && count == 0 ? 1 : 0);
  // The limit is 0x7FFFFFFF because the length word holds the negated size as an int32.
  if (total > 0x7FFFFFFFu) raise_error(LIMIT_ERROR);
  return static_cast<uint32_t>(total);
}

uint32_t element_count(uint32_t rank, const uint32_t* shape) {
  uint64_t n = 1;
  for (uint32_t i = 0; i < rank; i++) {
    n *= shape[i];
    // Once the product passes 32 bits, a later zero axis still makes the array empty: 70000 70000
    // 0 gives 0, not LIMIT_ERROR.
    if (n >> 32) {
      for (uint32_t j = i + 1; j < rank; j++)
        if (shape[j] == 0) return 0;
      raise_error(LIMIT_ERROR);
    }
  }
  return static_cast<uint32_t>(n);
}

uint32_t multiply_counts(uint32_t a, uint32_t b) {
  uint64_t n = uint64_t(a) * b;
  if (n >> 32) raise_error(LIMIT_ERROR);
  return static_cast<uint32_t>(n);
}

// ---------------------------------------------------------------- new arrays

Pocket* new_array(ElType t, uint32_t rank, uint32_t count) {
  if (rank > MAX_RANK) raise_error(LIMIT_ERROR);
  uint32_t n = data_size(t, rank, count);
  Pocket* p = heap_get_aligned(n, rank, eltype_desc[t].align_words);
  p->refc = 1;
  p->type = array_type_word[t][rank];
  // Only the first axis is set here; a caller of rank 2 or more writes the whole shape, as
  // new_matrix does.
  if (rank) shape_of(p)[0] = count;
  // Pointer slots start at 0, below TAG_LIMIT, so walkers skip any slot not yet filled.
  if (eltype_desc[t].flags & EF_POINTERS)
    std::memset(data_of(p), 0, 4 * size_t(n - 3 - rank));
  return p;
}

Pocket* new_vector(ElType t, uint32_t n) { return new_array(t, 1, n); }
Pocket* new_scalar(ElType t) { return new_array(t, 0, 1); }

Pocket* new_matrix(ElType t, uint32_t rows, uint32_t cols) {
  Pocket* p = new_array(t, 2, multiply_counts(rows, cols));
  shape_of(p)[0] = rows;
  shape_of(p)[1] = cols;
  return p;
}

Pocket* nested_zeros(uint32_t rank, const uint32_t* shape) {
  uint32_t n = element_count(rank, shape);
  Pocket* z = new_array(nested, rank, n);
  for (uint32_t k = 0; k < rank; k++) shape_of(z)[k] = shape[k];
  Pocket* zero = perm_zero();
  // Every slot is filled, the prototype slot of an empty array too, and the zero's count rises by
  // the number of slots written.
  uint32_t m = n ? n : 1;
  for (uint32_t i = 0; i < m; i++) slots_of(z)[i] = addr_of(zero);
  zero->refc += m;
  return z;
}

// The caller's reference to v passes to z; the value it replaces is released.
void nested_put(Pocket* z, uint32_t i, Pocket* v) {
  Addr* slot = slots_of(z) + i;
  Addr old = *slot;
  *slot = addr_of(v);
  release(pk(old));
}

// ---------------------------------------------------------------- scalars

Pocket* perm_zero() { return root_pocket(RS_ZERO); }
Pocket* perm_one() { return root_pocket(RS_ONE); }
Pocket* perm_empty_num() { return root_pocket(RS_EMPTY_NUM); }
Pocket* perm_empty_char() { return root_pocket(RS_EMPTY_CHAR); }

Pocket* perm_constant(int i) {
  Pocket* list = root_pocket(RS_CONSTANTS);
  // The list's entry count is held in bits 4-15 of its type word; a missing list, an index past
  // that count or a tag in the slot all give null.
  if (!list || uint32_t(i) >= ((list->type >> 4) & 0xFFF)) return nullptr;
  Addr a = words(list)[3 + i];
  return is_pocket_ref(a) ? pk(a) : nullptr;
}

// Picks the smallest integer type that holds v, e.g. 200 becomes int16, and flags the result as
// already narrowed.
static Pocket* new_int_scalar_narrowed(int64_t v) {
  Pocket* p;
  if (v >= -128 && v <= 127) {
    p = new_scalar(int8);
    *static_cast<int8_t*>(data_of(p)) = static_cast<int8_t>(v);
  } else if (v >= -32768 && v <= 32767) {
    p = new_scalar(int16);
    *static_cast<int16_t*>(data_of(p)) = static_cast<int16_t>(v);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    p = new_scalar(int32);
    *static_cast<int32_t*>(data_of(p)) = static_cast<int32_t>(v);
  } else {
    p = new_scalar(int64);
    std::memcpy(data_of(p), &v, 8);
  }
  p->type |= TW_NARROWED;
  return p;
}

Pocket* make_int_scalar(int64_t v) {
  Pocket* cache = root_pocket(RS_INT_CACHE);
  // The cache's slot for v is v-lo: with lo = -128, 5 is slot 133. Only the cache's hold on it is
  // shared; the caller gets a reference of its own.
  if (cache && count_of(cache) && v >= root_record->int_cache_lo && v <= root_record->int_cache_hi) {
    Pocket* p = pk(slots_of(cache)[v - root_record->int_cache_lo]);
    take_ref(p);
    return p;
  }
  if ((v == 0 || v == 1) && root_pocket(v ? RS_ONE : RS_ZERO)) {
    Pocket* p = root_pocket(v ? RS_ONE : RS_ZERO);
    take_ref(p);
    return p;
  }
  return new_int_scalar_narrowed(v);
}

Pocket* make_int64_scalar(uint32_t lo, uint32_t hi) {
  // The halves are taken as one two's-complement value: hi = lo = 0xFFFFFFFF gives -1.
  return make_int_scalar(static_cast<int64_t>((uint64_t(hi) << 32) | lo));
}

bool plain_number_type(ElType t) {
  return t == boolean || t == int8 || t == int16 || t == int32 || t == int64 || t == float64;
}

std::vector<double> pocket_numbers(Pocket* p_in, int msgid) {
  if (!p_in || !is_array(p_in) || kind_of(p_in) != KIND_SIMPLE || !(eltype_desc[eltype_of(p_in)].flags & EF_NUMERIC))
    raise_error(DOMAIN_ERROR, msgid);
  // The LocalRoot keeps the argument alive while the cursor reads every element converted to
  // float64.
  LocalRoot p(p_in);
  uint32_t n = count_of(p.p());
  std::vector<double> v(n);
  Cursor c;
  cursor_open(&c, &p, msgid);
  cursor_set_target(&c, float64);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    v[i] = c.as_double();
  }
  // The cursor lives in this frame, so the root drops its link to it before returning.
  p.cursor = nullptr;
  return v;
}

double plain_number_at(Pocket* p, uint32_t i) {
  const void* d = data_of(p);
  switch (eltype_of(p)) {
    case boolean: return bit_get(d, i);
    case int8: return static_cast<const int8_t*>(d)[i];
    case int16: return static_cast<const int16_t*>(d)[i];
    case int32: return static_cast<const int32_t*>(d)[i];
    case int64: return double(static_cast<const int64_t*>(d)[i]);
    case float64: return static_cast<const double*>(d)[i];
    // Any type other than the plain numbers yields NaN.
    default: return NAN;
  }
}

Pocket* make_float_scalar(double d) {
  Pocket* p = new_scalar(float64);
  std::memcpy(data_of(p), &d, 8);
  return p;
}

Pocket* make_float_type_scalar(ElType t, const void* bytes16) {
  if (t != float64 && t != cmpx && t != decf_dpd) raise_error(DOMAIN_ERROR);
  Pocket* p = new_scalar(t);
  std::memcpy(data_of(p), bytes16, t == float64 ? 8 : 16);
  // The copied value may be stored in a narrower type afterwards, so callers go by the element
  // type of the result, not by t.
  narrow_in_place(p);
  return p;
}

// ---------------------------------------------------------------- permanent pockets

// A wchar8 vector of the given Latin-1 text, narrowed (so flagged).
static Pocket* latin1_vector(const char* s) {
  uint32_t n = static_cast<uint32_t>(std::strlen(s));
  Pocket* p = new_vector(wchar8, n);
  std::memcpy(data_of(p), s, n);
  p->type |= TW_NARROWED;
  return p;
}

static Pocket* new_ptrlist(uint32_t capacity) {
  Pocket* p = heap_get_space(3 + capacity);
  p->refc = 1;
  p->type = KIND_PTRLIST;
  // The entry count in bits 4-15 of the type word starts at 0; the capacity words are zeroed so
  // unused ones read as empty.
  std::memset(words(p) + 3, 0, 4 * capacity);
  return p;
}

// Appends q (taking a reference) to the pointer list held by the root slot.
static void ptrlist_append(int root, Pocket* q) {
  LocalRoot rq(q);
  Pocket* list = root_pocket(root);
  uint32_t n = (list->type >> 4) & 0xFFF;
  // 4095 is the most that the 12-bit count field can hold.
  if (n >= 4095) raise_error(LIMIT_ERROR);
  if (3 + n >= size_of(list)) {
    // A full list grows by 4 words and is read again from its root slot, since growing may move
    // it.
    grow(&root_slot(root), 4);
    list = root_pocket(root);
  }
  words(list)[3 + n] = rq.a;
  take_ref(rq.p());
  // Adding 16 raises the entry count held from bit 4.
  list->type += 16;
}

// The constant list's entries in order; a list saved with fewer has the
// missing ones appended.
static Pocket* make_constant(int i) {
  switch (i) {
    case CONST_ALPHABET: return latin1_vector("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    case CONST_DIGITS: return latin1_vector("0123456789");
    default: {
      Pocket* p = new_scalar(wchar8);
      *static_cast<uint8_t*>(data_of(p)) = ' ';
      p->type |= TW_NARROWED;
      return p;
    }
  }
}

void constants_ensure() {
  if (!root_pocket(RS_CONSTANTS)) {
    Pocket* list = new_ptrlist(CONST_COUNT);
    root_set(RS_CONSTANTS, list);
    release(list);
  }
  // Starts at the count the list already has, so a saved list with fewer entries gets only the
  // missing ones.
  for (int i = (root_pocket(RS_CONSTANTS)->type >> 4) & 0xFFF; i < CONST_COUNT; i++) {
    LocalRoot c(make_constant(i), true);
    ptrlist_append(RS_CONSTANTS, c.p());
  }
}

static void set_root_new(int slot, Pocket* p) {
  root_set(slot, p);
  // Drops the reference the maker returned, once the root slot holds p.
  release(p);
}

void int_cache_ensure() {
  Pocket* cache = root_pocket(RS_INT_CACHE);
  if (cache && count_of(cache)) return;
  root_record->int_cache_lo = 0;
  // Slot i holds the integer i-128.
  root_record->int_cache_hi = -1;   // empty while it is built: make_int_scalar makes new scalars
  set_root_new(RS_INT_CACHE, new_vector(nested, 256));
  for (int i = 0; i < 256; i++) {
    Pocket* s = new_int_scalar_narrowed(i - 128);   // one reference: the cache's
    slots_of(root_pocket(RS_INT_CACHE))[i] = addr_of(s);
  }
  root_record->int_cache_lo = -128;
  root_record->int_cache_hi = 127;
}

// ---------------------------------------------------------------- clear workspace

static std::vector<void (*)()> clear_hooks[CLEAR_PHASES];
void clear_ws_add_hook(ClearPhase phase, void (*hook)()) { clear_hooks[phase].push_back(hook); }

static void run_clear_hooks(ClearPhase phase) {
  for (auto hook : clear_hooks[phase]) hook();
}

void roots_init();   // memory3

void clear_workspace() {
  temp_release_all();
  Heap* h = &heaps[HEAP_MAIN];
  heap = h;
  // The roots are zeroed before the heap is reset, so no root slot is left pointing into the
  // discarded blocks.
  std::memset(root_record->slot, 0, sizeof root_record->slot);
  root_record->int_cache_lo = 0;
  root_record->int_cache_hi = -1;
  h->top = h->sediment = h->rover = h->base;
  // A length of 0 at the base marks the end of an empty heap.
  pk(h->base)->len = 0;
  heap_quick_clear();
  heap_raise_top(0);

  run_clear_hooks(CLEAR_SYMTAB);
  run_clear_hooks(CLEAR_SYSVAR_DESC);
  run_clear_hooks(CLEAR_VALUE_BLOCKS);
  // The zero, one and empty arrays are made after the symbol, system-variable descriptor and
  // value-block hooks, and before the constants, the cache and the later phases, which may use
  // them.
  Pocket* z = new_scalar(int8);
  *static_cast<int8_t*>(data_of(z)) = 0;
  z->type |= TW_NARROWED;
  set_root_new(RS_ZERO, z);
  Pocket* o = new_scalar(int8);
  *static_cast<int8_t*>(data_of(o)) = 1;
  o->type |= TW_NARROWED;
  set_root_new(RS_ONE, o);
  Pocket* en = new_vector(int8, 0);
  en->type |= TW_NARROWED;
  set_root_new(RS_EMPTY_NUM, en);
  Pocket* ec = new_vector(wchar8, 0);
  ec->type |= TW_NARROWED;
  set_root_new(RS_EMPTY_CHAR, ec);
  constants_ensure();
  int_cache_ensure();
  run_clear_hooks(CLEAR_PERMANENT);
  run_clear_hooks(CLEAR_ROOT_NS);
  run_clear_hooks(CLEAR_THREADS);
  run_clear_hooks(CLEAR_SYSVARS);
  // Compacts once the rebuild is done, then returns the pages above the heap's new top.
  compact(0);
  heap_trim(heap, heap->top, true);   // a cleared workspace gives its pages back
}

void workspace_init(Addr base, uint64_t bytes) {
  // Modules register their clear hooks first, and the roots exist before the heap is set up and
  // cleared.
  interp_register_modules();
  roots_init();
  heap_init(&heaps[HEAP_MAIN], base, bytes, compact_full_handler);
  heap = &heaps[HEAP_MAIN];
  clear_workspace();
}
