#include "arith.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <semaphore>
#include <thread>
#include <utility>

#include <unistd.h>

#include "arith_su.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "nans.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "quaddr.h"
#include "scalarscalar.h"
#include "simd.h"
#include "stack.h"
#include "startup.h"
#include "sysvar.h"

// System error codes of this module.
constexpr int SYSERR_SCALAR_TABLES = 6101;   // the kernel runs do not match the rows
constexpr int SYSERR_SCALAR_ESCAPE = 6102;   // an escape from a kernel that cannot retry

constexpr int MSG_DIVIDE_BY_ZERO = 1;
constexpr int MSG_INVALID_AXIS = 43;

// ================================================================ the cells

double scalar_ct = 1e-14;
Decf scalar_dct = {};
int32_t scalar_div = 0;

void scalar_escape() { throw ScalarEscape{}; }

// ================================================================ tables

static ScalarTables tables_645, tables_1287;
const ScalarTables* scalar_tables = &tables_645;

const ScalarTables* scalar_tables_for(int fr) { return fr == 1287 ? &tables_1287 : &tables_645; }

void scalar_tables_select(int fr) {
  if (fr == 645) scalar_tables = &tables_645;
  else if (fr == 1287) scalar_tables = &tables_1287;
}

static bool row_has_kernels(int code, const ScalarRow& row) {
  return row.last != 0 || code == SF_PROTOTYPE || row.pre;
}

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }

// Start-up registration. Rows are visited from the last to the first and
// take their runs of kernels from the end of the array backwards; a run ends
// at the kernel whose first-of-function byte is 0. Each row's slots start at
// its last kernel; then, from the last kernel of the run towards the first,
// each kernel registers itself for every type of the same class whose
// promotion rank does not exceed its operand's, so that the earliest kernel
// able to hold a type keeps the slot. A kernel with registration byte 0
// stops registration for those before it.
static void register_rows(ScalarRow* rows, int nrows, ScalarKernelSet set) {
  int k = set.count - 1;
  for (int code = nrows - 1; code >= 0; code--) {
    ScalarRow& row = rows[code];
    if (!set.has_kernels[code]) {
      row.last = 0;
      continue;
    }
    int end = k, start = k;
    while (start >= 0 && set.kernels[start].first != 0) start--;
    if (start < 0) system_error(SYSERR_SCALAR_TABLES, code);
    k = start - 1;
    row.last = static_cast<uint16_t>(end);
    std::fill(std::begin(row.slot), std::end(row.slot), static_cast<uint8_t>(end));
    bool closed = false;
    for (int j = end; j >= start; j--) {
      ScalarKernel& kern = set.kernels[j];
      if (!closed && kern.operand != nested) {
        uint8_t rank = eltype_desc[kern.operand].order;
        bool chars = is_char_type(kern.operand);
        for (int t = 0; t < ELTYPE_COUNT; t++)
          if (eltype_desc[t].order <= rank && is_char_type(ElType(t)) == chars) row.slot[t] = static_cast<uint8_t>(j);
      }
      if (kern.registration == REG_CLOSE) closed = true;
      kern.first = static_cast<uint8_t>(code);
    }
  }
  if (k != -1) system_error(SYSERR_SCALAR_TABLES, k);
}

// ================================================================ shapes

static uint32_t arg_count(Pocket* p) { return is_array(p) ? count_of(p) : 1; }
static uint32_t arg_rank(Pocket* p) { return is_array(p) ? rank_of(p) : 0; }

static void shape_take(ScalarShape* s, Pocket* p) {
  s->rank = arg_rank(p);
  s->count = arg_count(p);
  if (s->rank) std::memcpy(s->shape, shape_of(p), 4 * s->rank);
}

// One element extends to the other's shape, whatever its rank; when both
// have one element the higher rank wins (the right argument's on a tie).
static void conform(Pocket* a, Pocket* w, ScalarShape* s) {
  uint32_t na = arg_count(a), nw = arg_count(w);
  if (na == 1) {
    shape_take(s, nw == 1 && arg_rank(a) > arg_rank(w) ? a : w);
    return;
  }
  if (nw == 1) {
    shape_take(s, a);
    return;
  }
  if (rank_of(a) != rank_of(w)) raise_error(RANK_ERROR);
  if (std::memcmp(shape_of(a), shape_of(w), 4 * rank_of(a)) != 0) raise_error(LENGTH_ERROR);
  shape_take(s, a);
}

// ================================================================ results

// A result pocket of (t, shape) followed by extra words for scratch areas.
static Pocket* result_alloc(ElType t, const ScalarShape& s, uint64_t extra_words) {
  uint64_t n = uint64_t(data_size(t, s.rank, s.count)) + extra_words;
  if (n > 0x7FFFFFFFu) raise_error(WS_FULL);
  Pocket* p = heap_get_aligned(static_cast<uint32_t>(n), s.rank, eltype_desc[t].align_words);
  p->refc = 1;
  p->type = array_type_word[t][s.rank];
  if (s.rank) std::memcpy(shape_of(p), s.shape, 4 * s.rank);
  if (eltype_desc[t].flags & EF_POINTERS) std::memset(data_of(p), 0, 4 * size_t(n - 3 - s.rank));
  return p;
}

// Clears what follows the last element in its word (word-wide scans must
// see zeros there) and gives back the scratch words.
static void result_finish(Pocket* z) {
  ElType t = eltype_of(z);
  uint32_t n = count_of(z), r = rank_of(z);
  uint32_t need = data_size(t, r, n);
  if (!(eltype_desc[t].flags & EF_POINTERS)) {
    unsigned char* d = static_cast<unsigned char*>(data_of(z));
    uint64_t bits = uint64_t(n) << eltype_desc[t].log2bits;
    size_t data_bytes = 4 * size_t(need - 3 - r);
    if (bits % 8) d[bits / 8] &= static_cast<unsigned char>(0xFF00u >> (bits % 8));
    size_t from = (bits + 7) / 8;
    if (from < data_bytes) std::memset(d + from, 0, data_bytes - from);
  }
  if (need < size_of(z)) heap_shrink(z, need);
}

static Pocket* boolean_constant(const ScalarShape& s, bool v) {
  if (s.rank == 0) {
    Pocket* p = v ? perm_one() : perm_zero();
    take_ref(p);
    return p;
  }
  Pocket* p = result_alloc(boolean, s, 0);
  std::memset(data_of(p), v ? 0xFF : 0, (size_t(s.count) + 7) / 8);
  result_finish(p);
  return p;
}

// ================================================================ descriptors

static void fetch_nothing(Cursor*) {}

// Prepares an argument's cursor for a kernel: the target is the operand
// type (a character keeps its own type: the value is its code point); a
// one-element argument is converted once, and its fetch routine then does
// nothing.
static void descriptor_open(Cursor* c, LocalRoot* root, ElType operand) {
  cursor_open(c, root);
  ElType target = operand;
  if (is_char_type(operand) && is_char_type(c->source)) target = c->source;
  cursor_set_target(c, target);
  if (c->count == 1) {
    c->fetch(c);
    c->fetch = fetch_nothing;
  }
}

// The cursor's current value as raw data of the operand type.
static void value_store(const Cursor* c, ElType op, void* out, size_t i) {
  char* o = static_cast<char*>(out);
  switch (op) {
    case boolean: bit_set(out, static_cast<uint32_t>(i), c->as_int() & 1); break;
    case int8: o[i] = static_cast<char>(c->as_int()); break;
    case int16: { int16_t v = static_cast<int16_t>(c->as_int()); std::memcpy(o + 2 * i, &v, 2); break; }
    case int32: { int32_t v = c->as_int(); std::memcpy(o + 4 * i, &v, 4); break; }
    case float64: std::memcpy(o + 8 * i, c->value, 8); break;
    case cmpx: case decf_dpd: std::memcpy(o + 16 * i, c->value, 16); break;
    case char8: case wchar8: o[i] = static_cast<char>(c->as_char()); break;
    case wchar16: { uint16_t v = static_cast<uint16_t>(c->as_char()); std::memcpy(o + 2 * i, &v, 2); break; }
    case wchar32: { uint32_t v = c->as_char(); std::memcpy(o + 4 * i, &v, 4); break; }
    default: system_error(SYSERR_SCALAR_TABLES, op);
  }
}

// ================================================================ bulk conversion

using WidenFn = void (*)(const void* src, void* dst, size_t n);

static constexpr std::array<std::array<WidenFn, ELTYPE_COUNT>, ELTYPE_COUNT> make_widen_table() {
  std::array<std::array<WidenFn, ELTYPE_COUNT>, ELTYPE_COUNT> t{};
  t[boolean][int8] = widen_into<boolean, int8>;
  t[boolean][int16] = widen_into<boolean, int16>;
  t[boolean][int32] = widen_into<boolean, int32>;
  t[boolean][float64] = widen_into<boolean, float64>;
  t[boolean][cmpx] = widen_into<boolean, cmpx>;
  t[int8][int16] = widen_into<int8, int16>;
  t[int8][int32] = widen_into<int8, int32>;
  t[int8][float64] = widen_into<int8, float64>;
  t[int8][cmpx] = widen_into<int8, cmpx>;
  t[int16][int32] = widen_into<int16, int32>;
  t[int16][float64] = widen_into<int16, float64>;
  t[int16][cmpx] = widen_into<int16, cmpx>;
  t[int32][float64] = widen_into<int32, float64>;
  t[int32][cmpx] = widen_into<int32, cmpx>;
  t[float64][cmpx] = widen_into<float64, cmpx>;
  t[wchar8][wchar16] = widen_chars_into<wchar8, wchar16>;
  t[wchar8][wchar32] = widen_chars_into<wchar8, wchar32>;
  t[wchar16][wchar32] = widen_chars_into<wchar16, wchar32>;
  return t;
}
static constexpr auto widen_table = make_widen_table();

// Converts every element of the argument to the operand type into dst:
// the exact widenings raw, everything else through a cursor (which applies
// the conversion rules and signals their errors).
// A raw widening as a block loop: the mode names the pair of types.
static uint32_t widen_block(const void* a, const void*, void* z, size_t n, uint32_t mode) {
  widen_table[mode / ELTYPE_COUNT][mode % ELTYPE_COUNT](a, z, n);
  return 0;
}

static void convert_into(LocalRoot* root, ElType op, void* dst) {
  Pocket* p = root->p();
  uint32_t n = count_of(p);
  ElType src = eltype_of(p);
  if (widen_table[src][op]) {
    // Split across the worker threads like the kernels themselves.
    ScalarWork w;
    w.loop = widen_block;
    w.a = data_of(p);
    w.b = nullptr;
    w.z = dst;
    w.abits = 1u << eltype_desc[src].log2bits;
    w.bbits = 0;
    w.zbits = 1u << eltype_desc[op].log2bits;
    w.n = n;
    w.mode = uint32_t(src) * ELTYPE_COUNT + uint32_t(op);
    if (scalar_block_run(w, true) & SS_INTERRUPT) {
      interrupts_armed = false;
      interrupt_pending = false;
      raise_error(INTERRUPT);
    }
    return;
  }
  Cursor c;
  LocalRoot r(p);
  cursor_open(&c, &r);
  cursor_set_target(&c, op);
  for (uint32_t i = 0; i < n; i++) {
    c.fetch(&c);
    value_store(&c, op, dst, i);
  }
}

// Data of this source type serve the operand type as they are.
static bool raw_serves(ElType src, ElType op) { return src == op || (src == char8 && op == wchar8); }

// ================================================================ running a kernel

static void load_cells(const ScalarKernel& k, int fr) {
  if (k.flags & (KF_TOLERANCE | KF_OWN_CT)) {
    sysvar_dct(&scalar_dct);
    scalar_ct = fr == 1287 && !(k.flags & KF_OWN_CT) ? decimal_to_double(scalar_dct) : sysvar_ct();
  }
  if (k.flags & KF_DIVISION) scalar_div = sysvar_int(SV_DIV);
}

static uint32_t element_path(const ScalarKernel& k, LocalRoot* ra, LocalRoot* rw, void* z, uint32_t n) {
  if (k.operand == nested) return k.element(nullptr, nullptr, z, n);
  Cursor ca, cw;
  LocalRoot la(ra ? ra->p() : nullptr), lw(rw->p());
  if (ra) descriptor_open(&ca, &la, k.operand);
  descriptor_open(&cw, &lw, k.operand);
  nans_clear();
  uint32_t st = k.element(ra ? &ca : nullptr, &cw, z, n);
  if (nans_raised()) st |= SS_FP;
  return st;
}

// Whether a loop on plain numbers moves enough bytes to be split.
static bool large_work(const ScalarWork& w) {
  return uint64_t(w.n) * (w.abits + w.bbits + w.zbits) / 8 >= SCALAR_PARALLEL_BYTES;
}

// The block path: each array argument whose type is not the operand type is
// converted in bulk into a scratch area in the result's own allocation; a
// one-element argument is converted once and passed as a value.
static Pocket* block_path(const ScalarKernel& k, LocalRoot* ra, LocalRoot* rw, const ScalarShape& s,
                          uint32_t* status) {
  ElType op = k.operand;
  uint32_t opbits = 1u << eltype_desc[op].log2bits;
  size_t n = s.count;
  struct Side {
    LocalRoot* root;
    bool scalar = false, convert = false;
    alignas(16) unsigned char value[16] = {};
    size_t scratch_bytes = 0;
    const void* data = nullptr;
  } side[2];
  side[0].root = ra;
  side[1].root = rw;
  uint64_t extra = 0;
  for (Side& sd : side) {
    if (!sd.root) continue;
    Pocket* p = sd.root->p();
    if (count_of(p) == 1) {
      sd.scalar = true;
      Cursor c;
      LocalRoot r(p);
      descriptor_open(&c, &r, op);
      if (op == boolean) sd.value[0] = c.as_int() & 1;
      else value_store(&c, op, sd.value, 0);
    } else if (!raw_serves(eltype_of(p), op)) {
      sd.convert = true;
      sd.scratch_bytes = ((n * opbits + 7) / 8 + 15) & ~size_t(15);
      extra += sd.scratch_bytes / 4 + 4;
    }
  }
  LocalRoot rz(result_alloc(k.result, s, extra), true);
  char* zdata = static_cast<char*>(data_of(rz.p()));
  uintptr_t scratch = reinterpret_cast<uintptr_t>(zdata) + 4 * size_t(data_size(k.result, s.rank, s.count) - 3 - s.rank);
  for (Side& sd : side) {
    if (!sd.root) continue;
    if (sd.scalar) {
      sd.data = sd.value;
    } else if (sd.convert) {
      scratch = (scratch + 15) & ~uintptr_t(15);
      convert_into(sd.root, op, reinterpret_cast<void*>(scratch));
      sd.data = reinterpret_cast<void*>(scratch);
      scratch += sd.scratch_bytes;
    } else {
      sd.data = data_of(sd.root->p());
    }
  }
  ScalarWork w;
  w.loop = k.block;
  w.a = side[0].data;
  w.b = side[1].data;
  w.z = data_of(rz.p());
  w.abits = ra && !side[0].scalar ? opbits : 0;
  w.bbits = side[1].scalar ? 0 : opbits;
  w.zbits = 1u << eltype_desc[k.result].log2bits;
  w.n = n;
  w.mode = side[0].scalar ? BM_LEFT_SCALAR : side[1].scalar ? BM_RIGHT_SCALAR : BM_ARRAYS;
  *status = scalar_block_run(w, (k.flags & KF_PARALLEL) || ((k.flags & KF_PARALLEL_LARGE) && large_work(w)));
  return rz.give();
}

static bool has_non_finite(Pocket* z) {
  uint32_t n = count_of(z);
  switch (eltype_of(z)) {
    case float64: return nans_find_float64(data_of(z), n) < n;
    case cmpx: return nans_find_cmpx(data_of(z), n) < n;
    case decf_dpd: return nans_find_decf(data_of(z), n) < n;
    default: return false;
  }
}

// Acts on a loop's status: errors, the escape, then the post-check.
static void status_act(uint32_t st, const ScalarKernel& k, Pocket* z) {
  if (st & SS_INTERRUPT) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
  if (st & SS_DIVIDE) raise_error(DOMAIN_ERROR, MSG_DIVIDE_BY_ZERO);
  if (st & SS_DOMAIN) raise_error(DOMAIN_ERROR);
  if (st & SS_ESCAPE) {
    if (!(k.flags & KF_RETRY)) system_error(SYSERR_SCALAR_ESCAPE, k.first);
    scalar_escape();
  }
  if (!(st & SS_FP)) return;
  switch (k.post) {
    case PC_PLAIN: raise_error(DOMAIN_ERROR);
    case PC_DIVISION:
      if (z && has_non_finite(z)) raise_error(DOMAIN_ERROR);
      return;
    case PC_RETRY: scalar_escape();
    default: return;
  }
}

static Pocket* run_kernel(const ScalarTables* t, bool dyadic, int ki, LocalRoot* ra, LocalRoot* rw,
                          const ScalarShape& s) {
  const ScalarKernel& k = (dyadic ? t->dyadic_kernels : t->monadic_kernels)[ki];
  load_cells(k, t->fr);
  if (s.rank == 0 && k.result == boolean) {
    // A rank-0 boolean result is one of the shared scalars.
    uint8_t byte = 0;
    status_act(element_path(k, ra, rw, &byte, 1), k, nullptr);
    Pocket* r = (byte & 0x80) ? perm_one() : perm_zero();
    take_ref(r);
    return r;
  }
  LocalRoot rz(nullptr, true);
  uint32_t st = 0;
  if (s.count == 0) {
    rz.set(result_alloc(k.result, s, 0));
  } else if (s.count >= 8 && k.block) {
    rz.set(block_path(k, ra, rw, s, &st));
  } else {
    rz.set(result_alloc(k.result, s, 0));
    st = element_path(k, ra, rw, data_of(rz.p()), s.count);
  }
  status_act(st, k, rz.p());
  result_finish(rz.p());
  narrow_in_place(rz.p());
  return rz.give();
}

// Runs kernel ki; an escape re-runs the whole operation with the next kernel,
// keeping nothing of the attempt (its result was released while unwinding).
static Pocket* run_with_retry(bool dyadic, int ki, LocalRoot* ra, LocalRoot* rw, const ScalarShape& s) {
  const ScalarTables* t = scalar_tables;
  int count = dyadic ? t->dyadic_count : t->monadic_count;
  for (;;) {
    try {
      return run_kernel(t, dyadic, ki, ra, rw, s);
    } catch (const ScalarEscape&) {
      const ScalarKernel& k = (dyadic ? t->dyadic_kernels : t->monadic_kernels)[ki];
      if (!(k.flags & KF_RETRY) || ki + 1 >= count) system_error(SYSERR_SCALAR_ESCAPE, ki);
      ki++;
    }
  }
}

// ================================================================ small integers
//
// + − × of int8, int16 and int32 arrays (or an array and one item) read each
// side at its own width, so no conversion pass comes first. A sum or
// difference is written at the wider width of the two and made again twice
// as wide if it leaves it, which no sum of narrower items can; a product
// is written twice as wide as its wider factor. The loop keeps the range of
// what it wrote, so no narrowing scan comes after. A result that leaves
// int32 goes to the kernel that gives floats.

template <int CODE, class TA, class TB, class TZ, int MODE>
[[gnu::always_inline]] inline uint32_t small_int_body(const void* a, const void* b, void* z, size_t n) {
  const TA* pa = static_cast<const TA*>(a);
  const TB* pb = static_cast<const TB*>(b);
  TZ* pz = static_cast<TZ*>(z);
  constexpr uint32_t fits = sizeof(TZ) == 1 ? 0x80 : sizeof(TZ) == 2 ? 0x8000 : 0;
  // A sum that leaves the width is usually found within the first block:
  // blocks are short, so that little is done twice.
  constexpr size_t block = 512;
  uint32_t raw = 0, mag = 0, over = 0;
  for (size_t i0 = 0; i0 < n; i0 += block) {
    size_t i1 = n - i0 < block ? n : i0 + block;
    for (size_t i = i0; i < i1; i++) {
      int32_t x = side_at<MODE, BM_LEFT_SCALAR>(pa, i), y = side_at<MODE, BM_RIGHT_SCALAR>(pb, i);
      int32_t v;
      if constexpr (sizeof(TZ) < 4) {
        // Items narrower than the result's int32 cannot overflow here.
        v = CODE == SF_PLUS ? x + y : CODE == SF_MINUS ? x - y : x * y;
      } else if constexpr (CODE == SF_TIMES) {
        int64_t p = int64_t(x) * y;
        v = static_cast<int32_t>(p);
        over |= uint32_t(p != v);
      } else {
        uint32_t ux = uint32_t(x), uy = uint32_t(y);
        uint32_t r = CODE == SF_PLUS ? ux + uy : ux - uy;
        over |= (CODE == SF_PLUS ? (ux ^ r) & (uy ^ r) : (ux ^ uy) & (ux ^ r)) >> 31;
        v = static_cast<int32_t>(r);
      }
      raw |= uint32_t(v);
      mag |= uint32_t(v ^ (v >> 31));
      pz[i] = static_cast<TZ>(v);
    }
    if constexpr (fits != 0) over |= mag >= fits;
    if (over) return SS_ESCAPE;
  }
  return ((raw & ~1u) ? uint32_t(SS_NOT_BOOLEAN) : 0u) | (mag >= 0x80 ? uint32_t(SS_NOT_INT8) : 0u) |
         (mag >= 0x8000 ? uint32_t(SS_NOT_INT16) : 0u);
}

#if defined(__x86_64__)
template <int CODE, class TA, class TB, class TZ, int MODE>
__attribute__((target(SIMD_TARGET_AVX512))) static uint32_t small_int_avx512(const void* a, const void* b, void* z,
                                                                            size_t n) {
  return small_int_body<CODE, TA, TB, TZ, MODE>(a, b, z, n);
}
template <int CODE, class TA, class TB, class TZ, int MODE>
__attribute__((target(SIMD_TARGET_AVX2))) static uint32_t small_int_avx2(const void* a, const void* b, void* z,
                                                                        size_t n) {
  return small_int_body<CODE, TA, TB, TZ, MODE>(a, b, z, n);
}
#endif

template <int CODE, class TA, class TB, class TZ, int MODE>
static uint32_t small_int_block(const void* a, const void* b, void* z, size_t n, uint32_t) {
#if defined(__x86_64__)
  if (simd_level >= SIMD_AVX512) return small_int_avx512<CODE, TA, TB, TZ, MODE>(a, b, z, n);
  if (simd_level >= SIMD_AVX2) return small_int_avx2<CODE, TA, TB, TZ, MODE>(a, b, z, n);
#endif
  return small_int_body<CODE, TA, TB, TZ, MODE>(a, b, z, n);
}

template <int CODE, class TA, class TB, int MODE> static BlockLoop small_int_by_result(ElType tz) {
  constexpr size_t wide = sizeof(TA) > sizeof(TB) ? sizeof(TA) : sizeof(TB);
  if constexpr (wide == 1) {
    if (tz == int8) return small_int_block<CODE, TA, TB, int8_t, MODE>;
  }
  if constexpr (wide <= 2) {
    if (tz == int16) return small_int_block<CODE, TA, TB, int16_t, MODE>;
  }
  return small_int_block<CODE, TA, TB, int32_t, MODE>;
}

template <int CODE, class TA, int MODE> static BlockLoop small_int_by_right(ElType tw, ElType tz) {
  switch (tw) {
    case int8: return small_int_by_result<CODE, TA, int8_t, MODE>(tz);
    case int16: return small_int_by_result<CODE, TA, int16_t, MODE>(tz);
    default: return small_int_by_result<CODE, TA, int32_t, MODE>(tz);
  }
}

template <int CODE, int MODE> static BlockLoop small_int_by_left(ElType ta, ElType tw, ElType tz) {
  switch (ta) {
    case int8: return small_int_by_right<CODE, int8_t, MODE>(tw, tz);
    case int16: return small_int_by_right<CODE, int16_t, MODE>(tw, tz);
    default: return small_int_by_right<CODE, int32_t, MODE>(tw, tz);
  }
}

template <int CODE> static BlockLoop small_int_loop(uint32_t mode, ElType ta, ElType tw, ElType tz) {
  switch (mode) {
    case BM_LEFT_SCALAR: return small_int_by_left<CODE, BM_LEFT_SCALAR>(ta, tw, tz);
    case BM_RIGHT_SCALAR: return small_int_by_left<CODE, BM_RIGHT_SCALAR>(ta, tw, tz);
    default: return small_int_by_left<CODE, BM_ARRAYS>(ta, tw, tz);
  }
}

enum SmallIntOutcome { SI_NOT_MINE, SI_DONE, SI_INT32_OVERFLOW };

static bool small_int_type(Pocket* p) {
  ElType t = eltype_of(p);
  return kind_of(p) == KIND_SIMPLE && (t == int8 || t == int16 || t == int32);
}

// The narrowest type by a loop's range bits.
static ElType range_type(uint32_t st) {
  if (st & SS_NOT_INT16) return int32;
  if (st & SS_NOT_INT8) return int16;
  if (st & SS_NOT_BOOLEAN) return int8;
  return boolean;
}

static SmallIntOutcome small_int_dyadic(int code, LocalRoot* ra, LocalRoot* rw, const ScalarShape& s, Pocket** out) {
  if (code != SF_PLUS && code != SF_MINUS && code != SF_TIMES) return SI_NOT_MINE;
  Pocket* a = ra->p();
  Pocket* w = rw->p();
  if (s.count < 8 || !small_int_type(a) || !small_int_type(w)) return SI_NOT_MINE;
  uint32_t na = count_of(a), nw = count_of(w);
  uint32_t mode = na == 1 ? BM_LEFT_SCALAR : nw == 1 ? BM_RIGHT_SCALAR : BM_ARRAYS;
  ElType ta = eltype_of(a), tw = eltype_of(w);
  uint32_t abits = 1u << eltype_desc[ta].log2bits, wbits = 1u << eltype_desc[tw].log2bits;
  ElType tz = abits >= wbits ? ta : tw;
  // A product takes twice the width of its wider factor (never more than
  // int32), where no product of those factors overflows.
  if (code == SF_TIMES) tz = tz == int8 ? int16 : int32;
  for (;;) {
    BlockLoop loop = code == SF_PLUS    ? small_int_loop<SF_PLUS>(mode, ta, tw, tz)
                     : code == SF_MINUS ? small_int_loop<SF_MINUS>(mode, ta, tw, tz)
                                        : small_int_loop<SF_TIMES>(mode, ta, tw, tz);
    LocalRoot rz(result_alloc(tz, s, 0), true);
    ScalarWork work;
    work.loop = loop;
    work.a = data_of(ra->p());
    work.b = data_of(rw->p());
    work.z = data_of(rz.p());
    work.abits = mode == BM_LEFT_SCALAR ? 0 : abits;
    work.bbits = mode == BM_RIGHT_SCALAR ? 0 : wbits;
    work.zbits = 1u << eltype_desc[tz].log2bits;
    work.n = s.count;
    work.mode = mode;
    uint32_t st = scalar_block_run(work, large_work(work));
    if (st & SS_INTERRUPT) {
      interrupts_armed = false;
      interrupt_pending = false;
      raise_error(INTERRUPT);
    }
    if (st & SS_ESCAPE) {
      if (tz == int32) return SI_INT32_OVERFLOW;
      tz = tz == int8 ? int16 : int32;
      continue;
    }
    result_finish(rz.p());
    narrow_in_place_to(rz.p(), range_type(st));
    *out = rz.give();
    return SI_DONE;
  }
}

// ================================================================ pre-selectors

// Both arguments one pocket, neither character nor cmpx.
static bool same_plain_pocket(ScalarCall* c) {
  Pocket* a = c->a->p();
  ElType t = eltype_of(a);
  return a == c->w->p() && !is_char_type(t) && t != cmpx;
}

static int pre_max_min(ScalarCall* c) {
  if (!same_plain_pocket(c)) return 0;
  c->result = c->a->p();
  take_ref(c->result);
  return 1;
}

static int pre_order(ScalarCall* c) {
  if (!same_plain_pocket(c)) return 0;
  c->result = boolean_constant(c->shape, c->code == SF_LESS_EQUAL || c->code == SF_GREATER_EQUAL);
  return 1;
}

// A cmpx argument whose imaginary parts are all 0 is replaced by its real parts.
static void demote_cmpx(LocalRoot* r) {
  Pocket* p = r->p();
  if (eltype_of(p) != cmpx) return;
  uint32_t n = count_of(p);
  const double* d = static_cast<const double*>(data_of(p));
  for (uint32_t i = 0; i < n; i++)
    if (d[2 * i + 1] != 0) return;
  ScalarShape s;
  shape_take(&s, p);
  Pocket* q = result_alloc(float64, s, 0);
  d = static_cast<const double*>(data_of(r->p()));
  double* out = static_cast<double*>(data_of(q));
  for (uint32_t i = 0; i < n; i++) out[i] = d[2 * i];
  r->set(q);
  r->owns = true;
}

// Kernels of = and ≠ counted back from the last: cmpx, F, int32, int16,
// int8, boolean, generic, wchar32, wchar16, wchar8.
constexpr int EQ_GENERIC = 6, EQ_WCHAR32 = 7, EQ_WCHAR16 = 8, EQ_WCHAR8 = 9;

static int pre_equal(ScalarCall* c) {
  demote_cmpx(c->a);
  demote_cmpx(c->w);
  ElType ta = eltype_of(c->a->p()), tw = eltype_of(c->w->p());
  bool ca = is_char_type(ta), cw = is_char_type(tw);
  if (ca != cw) return EQ_GENERIC;   // a character is never equal to a number
  if (ca) {
    if ((ta == char8) != (tw == char8)) raise_error(NONCE_ERROR);
    uint8_t width = std::max(eltype_desc[ta].width_class, eltype_desc[tw].width_class);
    return width == 4 ? EQ_WCHAR32 : width == 2 ? EQ_WCHAR16 : EQ_WCHAR8;
  }
  if (!same_plain_pocket(c)) return 0;
  c->result = boolean_constant(c->shape, c->code == SF_EQUAL);
  return 1;
}

// Adds delta to every element in place; on overflow puts back what it
// changed and says so.
template <class T> static bool bump_in_place(void* data, uint32_t n, int delta) {
  T* d = static_cast<T*>(data);
  if constexpr (std::is_floating_point_v<T>) {
    for (uint32_t i = 0; i < n; i++) d[i] += delta;
    return true;
  } else {
    T limit = delta > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    for (uint32_t i = 0; i < n; i++) {
      if (d[i] == limit) {
        while (i-- > 0) d[i] = static_cast<T>(d[i] - delta);
        return false;
      }
      d[i] = static_cast<T>(d[i] + delta);
    }
    return true;
  }
}

// 1+X, X+1 and X−1 with the shared scalar 1, X a simple int8, int16, int32
// or (645) float64 array that only the caller holds: X changes in place.
// X−X gives boolean zeros.
static int pre_plus_minus(ScalarCall* c) {
  Pocket* a = c->a->p();
  Pocket* w = c->w->p();
  if (c->code == SF_MINUS && a == w && !is_char_type(eltype_of(a))) {
    c->result = boolean_constant(c->shape, false);
    return 1;
  }
  Pocket* one = perm_one();
  Pocket* x = nullptr;
  int delta = c->code == SF_PLUS ? 1 : -1;
  if (w == one) x = a;
  else if (a == one && c->code == SF_PLUS) x = w;
  if (!x || x == one || x->refc != c->spare_refs || c->spare_refs == 0) return 0;
  if (kind_of(x) != KIND_SIMPLE || (x->type & TW_MAPPED) || count_of(x) == 0) return 0;
  bool done;
  switch (eltype_of(x)) {
    case int8: done = bump_in_place<int8_t>(data_of(x), count_of(x), delta); break;
    case int16: done = bump_in_place<int16_t>(data_of(x), count_of(x), delta); break;
    case int32: done = bump_in_place<int32_t>(data_of(x), count_of(x), delta); break;
    case float64: done = scalar_tables->fr == 645 && bump_in_place<double>(data_of(x), count_of(x), delta); break;
    default: done = false;
  }
  if (!done) return 0;
  x->type &= ~TW_NARROWED;
  narrow_in_place(x);
  take_ref(x);
  c->result = x;
  return 1;
}

// After narrowing both arguments: 0∨B and B∨0 are B, 1∨B and B∨1 are ones;
// 1∧B and B∧1 are B, 0∧B and B∧0 are zeros (B boolean; 0 and 1 the shared
// scalars).
static int pre_or_and(ScalarCall* c) {
  for (LocalRoot* r : {c->a, c->w})
    if (kind_of(r->p()) == KIND_SIMPLE) narrow_in_place(r->p());
  Pocket* a = c->a->p();
  Pocket* w = c->w->p();
  bool is_or = c->code == SF_OR;
  Pocket* neutral = is_or ? perm_zero() : perm_one();
  Pocket* absorbing = is_or ? perm_one() : perm_zero();
  bool ba = eltype_of(a) == boolean, bw = eltype_of(w) == boolean;
  if ((a == neutral && bw) || (w == neutral && ba)) {
    c->result = a == neutral && bw ? w : a;
    take_ref(c->result);
    return 1;
  }
  if ((a == absorbing && bw) || (w == absorbing && ba)) {
    c->result = boolean_constant(c->shape, is_or);
    return 1;
  }
  return 0;
}

// A*B with A a numeric scalar and B boolean: each element is A or 1, in A's type.
static int pre_power(ScalarCall* c) {
  Pocket* a = c->a->p();
  Pocket* w = c->w->p();
  ElType t = eltype_of(a);
  if (rank_of(a) != 0 || eltype_of(w) != boolean || is_char_type(t) || t == boolean || t == int64 || t == rats)
    return 0;
  alignas(16) unsigned char av[16], one[16] = {};
  size_t size = eltype_desc[t].bytes;
  std::memcpy(av, data_of(a), size);
  switch (t) {
    case int8: one[0] = 1; break;
    case int16: { int16_t v = 1; std::memcpy(one, &v, 2); break; }
    case int32: { int32_t v = 1; std::memcpy(one, &v, 4); break; }
    case float64: { double v = 1; std::memcpy(one, &v, 8); break; }
    case cmpx: { double v = 1; std::memcpy(one, &v, 8); break; }
    case decf_dpd: { Decf v = decimal_one(); std::memcpy(one, &v, 16); break; }
    default: return 0;
  }
  LocalRoot rz(result_alloc(t, c->shape, 0), true);
  w = c->w->p();
  char* z = static_cast<char*>(data_of(rz.p()));
  for (uint32_t i = 0; i < c->shape.count; i++) std::memcpy(z + i * size, bit_get(data_of(w), i) ? av : one, size);
  result_finish(rz.p());
  narrow_in_place(rz.p());
  c->result = rz.give();
  return 1;
}

// 2|X of integers: the lowest bits, as booleans.
static int pre_residue(ScalarCall* c) {
  Pocket* a = c->a->p();
  Pocket* w = c->w->p();
  ElType t = eltype_of(w);
  if (eltype_of(a) != int8 || rank_of(a) != 0 || *static_cast<int8_t*>(data_of(a)) != 2) return 0;
  if (t != int8 && t != int16 && t != int32) return 0;
  LocalRoot rz(result_alloc(boolean, c->shape, 0), true);
  w = c->w->p();
  void* z = data_of(rz.p());
  const char* d = static_cast<const char*>(data_of(w));
  size_t size = eltype_desc[t].bytes;
  for (uint32_t i = 0; i < c->shape.count; i++) bit_set(z, i, d[i * size] & 1);   // little-endian: the low byte first
  result_finish(rz.p());
  if (c->shape.rank == 0) {
    bool v = bit_get(z, 0);
    c->result = boolean_constant(c->shape, v);
    return 1;
  }
  c->result = rz.give();
  return 1;
}

static int pre_conjugate(ScalarCall* c) {
  Pocket* w = c->w->p();
  if (is_array(w) && (eltype_of(w) == nested || eltype_of(w) == cmpx)) return 0;
  c->result = w;
  take_ref(w);
  return 1;
}

static int pre_boolean_identity(ScalarCall* c) {
  Pocket* w = c->w->p();
  if (kind_of(w) != KIND_SIMPLE || eltype_of(w) != boolean) return 0;
  c->result = w;
  take_ref(w);
  return 1;
}

static int pre_integer_identity(ScalarCall* c) {
  Pocket* w = c->w->p();
  if (kind_of(w) != KIND_SIMPLE || !eltype_is_small_int(eltype_of(w))) return 0;
  c->result = w;
  take_ref(w);
  return 1;
}

static PreSelector whole_routines[MONADIC_ROWS];

static void assign_pre_selectors(ScalarTables* t) {
  for (int code = 0; code < MONADIC_ROWS; code++)
    if (whole_routines[code]) t->monadic[code].pre = whole_routines[code];
  t->dyadic[SF_PLUS].pre = pre_plus_minus;
  t->dyadic[SF_MINUS].pre = pre_plus_minus;
  t->dyadic[SF_CEILING].pre = pre_max_min;
  t->dyadic[SF_FLOOR].pre = pre_max_min;
  t->dyadic[SF_STAR].pre = pre_power;
  t->dyadic[SF_STILE].pre = pre_residue;
  t->dyadic[SF_OR].pre = pre_or_and;
  t->dyadic[SF_AND].pre = pre_or_and;
  for (int code : {SF_LESS, SF_LESS_EQUAL, SF_GREATER_EQUAL, SF_GREATER}) t->dyadic[code].pre = pre_order;
  t->dyadic[SF_EQUAL].pre = pre_equal;
  t->dyadic[SF_NOT_EQUAL].pre = pre_equal;
  t->monadic[SF_PLUS].pre = pre_conjugate;
  t->monadic[SF_TIMES].pre = pre_boolean_identity;
  t->monadic[SF_STILE].pre = pre_boolean_identity;
  t->monadic[SF_CEILING].pre = pre_integer_identity;
  t->monadic[SF_FLOOR].pre = pre_integer_identity;
  t->monadic[SF_ROUND].pre = pre_integer_identity;
}

void scalar_install_whole(int monadic_code, PreSelector whole) {
  if (monadic_code <= SF_PROTOTYPE || monadic_code >= MONADIC_ROWS) system_error(SYSERR_SCALAR_TABLES, monadic_code);
  whole_routines[monadic_code] = whole;
  tables_645.monadic[monadic_code].pre = whole;
  tables_1287.monadic[monadic_code].pre = whole;
}

// ================================================================ simple arguments

// A reference or another object among the arguments: no bridge to external
// objects is built, so only the prototype function, = and ≠ (by identity)
// proceed.
static Pocket* object_dyadic(int code, Pocket* a, Pocket* w) {
  if (code == SF_PROTOTYPE || code == SF_EQUAL || code == SF_NOT_EQUAL) {
    ScalarShape s;
    conform(a, w, &s);
    bool same = a == w;
    return boolean_constant(s, code == SF_EQUAL ? same : code == SF_NOT_EQUAL ? !same : false);
  }
  raise_error(DOMAIN_ERROR, 98);
}

static Pocket* simple_dyadic(int code, LocalRoot* ra, LocalRoot* rw, uint32_t spare_refs) {
  const ScalarTables* t = scalar_tables;
  const ScalarRow& row = t->dyadic[code];
  if (!row_has_kernels(code, row)) raise_error(NONCE_ERROR);
  if (!is_array(ra->p()) || !is_array(rw->p())) return object_dyadic(code, ra->p(), rw->p());
  ScalarCall c{static_cast<uint8_t>(code), ra, rw, {}, nullptr, spare_refs};
  conform(ra->p(), rw->p(), &c.shape);
  int ki = -1;
  if (row.pre) {
    int r = row.pre(&c);
    if (r == 1) return c.result;
    if (r > 1) ki = row.last - r;
  }
  if (ki < 0) {
    Pocket* r = nullptr;
    switch (small_int_dyadic(code, ra, rw, c.shape, &r)) {
      case SI_DONE: return r;
      case SI_INT32_OVERFLOW: {
        // The kernel after the int32 one takes int32 operands to floats.
        int next = row.slot[int32] + 1;
        if (next <= row.last && t->dyadic_kernels[next].operand == int32) return run_with_retry(true, next, ra, rw, c.shape);
        break;
      }
      case SI_NOT_MINE: break;
    }
    ElType ta = eltype_of(ra->p()), tw = eltype_of(rw->p());
    ElType wider = eltype_desc[ta].order > eltype_desc[tw].order ? ta : tw;
    ki = row.slot[wider];
  }
  return run_with_retry(true, ki, ra, rw, c.shape);
}

static Pocket* simple_monadic(int code, LocalRoot* rw) {
  const ScalarTables* t = scalar_tables;
  const ScalarRow& row = t->monadic[code];
  if (!is_array(rw->p())) {
    if (code == SF_PROTOTYPE) return boolean_constant(ScalarShape{0, 1, {}}, false);
    raise_error(DOMAIN_ERROR, 98);
  }
  ScalarShape s;
  shape_take(&s, rw->p());
  return run_with_retry(false, row.slot[eltype_of(rw->p())], nullptr, rw, s);
}

// ================================================================ nested pervasion
//
// A pervasion frame is a kind-5 object linked to the frame below it through
// word 3, holding the two arguments, the result under construction (a
// nested array of the result shape), and the code, item count and current
// item of its level. The loop in scalar_apply goes down a level by pushing
// a frame, and up by storing an item result and moving to the next item or
// popping. The frames hang from a local root: an error releases the lot.

constexpr uint32_t FR_PERVADE = frame_tag(5, 211);
enum PervadeSlot { PV_LEFT, PV_RIGHT, PV_RESULT, PV_SLOTS };
enum PervadePlain { PV_CODE, PV_COUNT, PV_INDEX, PV_FLAGS, PV_PLAIN };
enum PervadeFlag : uint32_t {
  PVF_DYADIC = 1,
  PVF_EMPTY = 2,      // the one item processed is the arguments' prototypes
  PVF_SIMPLIFY = 4,   // = and ≠: a result of simple scalars becomes a simple array
};

static bool nested_array(Pocket* p) { return is_array(p) && eltype_of(p) == nested; }

static bool pervades(Pocket* a, Pocket* w) {
  if (!a) return nested_array(w);
  if (nested_array(a) || nested_array(w)) return true;
  return (!is_array(a) && arg_count(w) > 1) || (!is_array(w) && arg_count(a) > 1);
}

static void pervasion_push(LocalRoot* top, int code, LocalRoot* ra, LocalRoot* rw) {
  bool dyadic = ra->p() != nullptr;
  ScalarShape s;
  if (dyadic) conform(ra->p(), rw->p(), &s);
  else shape_take(&s, rw->p());
  LocalRoot f(object_new(FR_PERVADE, PV_SLOTS, PV_PLAIN), true);
  Pocket* z = new_array(nested, s.rank, s.count);
  if (s.rank) std::memcpy(shape_of(z), s.shape, 4 * s.rank);
  Addr* slots = frame_slots(f.p());
  slots[PV_RESULT] = addr_of(z);
  for (auto [slot, root] : {std::pair{PV_LEFT, ra}, std::pair{PV_RIGHT, rw}}) {
    if (Pocket* p = root->p()) {
      take_ref(p);
      slots[slot] = addr_of(p);
    }
  }
  uint32_t* plain = frame_plain(f.p());
  uint32_t flags = dyadic ? uint32_t(PVF_DYADIC) : 0u;
  if (code == SF_EQUAL || code == SF_NOT_EQUAL) flags |= PVF_SIMPLIFY;
  if (s.count == 0) flags |= PVF_EMPTY;
  plain[PV_CODE] = static_cast<uint32_t>(code);
  plain[PV_COUNT] = s.count ? s.count : 1;
  plain[PV_INDEX] = 0;
  plain[PV_FLAGS] = flags;
  // The new frame takes over the reference the root held to the one below.
  Pocket* nf = f.give();
  words(nf)[3] = top->a;
  top->a = addr_of(nf);
}

// A new reference to item i of the argument in the frame's slot, or to its
// prototype. An item of a simple array is a new scalar.
static Pocket* pervasion_item(LocalRoot* frame, int slot, uint32_t i, bool prototype) {
  Pocket* p = pk(frame_slots(frame->p())[slot]);
  if (!is_array(p)) {
    take_ref(p);
    return p;
  }
  ElType t = eltype_of(p);
  if (t == nested) {
    Addr item = slots_of(p)[prototype || count_of(p) == 1 ? 0 : i];
    Pocket* q = is_pocket_ref(item) ? pk(item) : perm_zero();
    take_ref(q);
    return q;
  }
  if (prototype) {
    Pocket* q = is_char_type(t) ? perm_constant(CONST_BLANK) : perm_zero();
    take_ref(q);
    return q;
  }
  if (count_of(p) == 1) i = 0;
  if (t == boolean) {
    Pocket* q = bit_get(data_of(p), i) ? perm_one() : perm_zero();
    take_ref(q);
    return q;
  }
  Pocket* q = new_scalar(t);
  p = pk(frame_slots(frame->p())[slot]);
  size_t size = eltype_desc[t].bytes;
  std::memcpy(data_of(q), static_cast<const char*>(data_of(p)) + size * i, size);
  return q;
}

// Sets the arguments to the frame's current item; false when the frame is done.
static bool pervasion_next(LocalRoot* top, LocalRoot* ra, LocalRoot* rw, int* code) {
  Pocket* f = top->p();
  uint32_t* plain = frame_plain(f);
  if (plain[PV_INDEX] >= plain[PV_COUNT]) return false;
  uint32_t i = plain[PV_INDEX];
  bool empty = plain[PV_FLAGS] & PVF_EMPTY;
  bool dyadic = plain[PV_FLAGS] & PVF_DYADIC;
  // Empty arguments: their prototypes, under the prototype function (monadic
  // + keeps the prototype as it is).
  *code = static_cast<int>(plain[PV_CODE]);
  if (empty && !(!dyadic && *code == SF_PLUS)) *code = SF_PROTOTYPE;
  LocalRoot frame(f);
  ra->set(dyadic ? pervasion_item(&frame, PV_LEFT, i, empty) : nullptr);
  ra->owns = true;
  rw->set(pervasion_item(&frame, PV_RIGHT, i, empty));
  rw->owns = true;
  return true;
}

// A nested array whose items are all simple scalars of one class becomes a
// simple array of the widest of their types, then narrowed.
static Pocket* simplify(LocalRoot* rz) {
  Pocket* z = rz->p();
  uint32_t n = count_of(z);
  if (n == 0) return rz->give();
  int chars = 0, numbers = 0;
  ElType widest = boolean;
  for (uint32_t i = 0; i < n; i++) {
    Pocket* item = pk(slots_of(z)[i]);
    if (kind_of(item) != KIND_SIMPLE || rank_of(item) != 0) return rz->give();
    ElType t = eltype_of(item);
    if (t == int64 || t == rats) return rz->give();
    (is_char_type(t) ? chars : numbers)++;
    if (eltype_desc[t].order > eltype_desc[widest].order) widest = t;
  }
  if (chars && numbers) return rz->give();
  ScalarShape s;
  shape_take(&s, z);
  LocalRoot out(result_alloc(widest, s, 0), true);
  Cursor c;
  LocalRoot src(rz->p());
  cursor_open(&c, &src);
  cursor_set_target(&c, widest);
  void* d = data_of(out.p());
  for (uint32_t i = 0; i < n; i++) {
    c.fetch(&c);
    value_store(&c, widest, d, i);
  }
  result_finish(out.p());
  narrow_in_place(out.p());
  return out.give();
}

// Pops the top frame; its result (finished) becomes the value.
static void pervasion_pop(LocalRoot* top, LocalRoot* value) {
  Pocket* f = top->p();
  Addr* slots = frame_slots(f);
  LocalRoot rz(pk(slots[PV_RESULT]), true);
  slots[PV_RESULT] = 0;
  bool simplify_it = frame_plain(f)[PV_FLAGS] & PVF_SIMPLIFY;
  Addr below = words(f)[3];
  words(f)[3] = 0;
  top->a = below;   // the root takes the frame's reference to the one below
  release(f);
  value->set(simplify_it ? simplify(&rz) : rz.give());
  value->owns = true;
}

// The drivers' one loop. Each step evaluates the current (code, arguments):
// a pair that pervades pushes a frame and continues with its first item;
// any other gives a value, which goes up into the frames until one has
// another item to do, or out as the result.
static Pocket* scalar_apply(int code, Pocket* a, Pocket* w) {
  LocalRoot top(nullptr, true);
  LocalRoot ra(a, true), rw(w, true);
  if (a) take_ref(a);
  take_ref(w);
  LocalRoot value(nullptr, true);
  int cur = code;
  // The caller's reference and ours: the arguments at the top level may be
  // reused in place when nobody else holds them.
  uint32_t spare_refs = 2;
  for (;;) {
    bool deliver = true;
    if (!ra.p()) {
      const ScalarRow& row = scalar_tables->monadic[cur];
      if (!row_has_kernels(cur, row)) raise_error(NONCE_ERROR);
      ScalarCall c{static_cast<uint8_t>(cur), nullptr, &rw, {}, nullptr, 0};
      if (row.pre && is_array(rw.p())) shape_take(&c.shape, rw.p());
      if (row.pre && row.pre(&c) == 1) {
        value.set(c.result);
      } else if (pervades(nullptr, rw.p())) {
        pervasion_push(&top, cur, &ra, &rw);
        deliver = false;
      } else {
        Pocket* r = scalarscalar_monadic(cur, rw.p());
        value.set(r ? r : simple_monadic(cur, &rw));
      }
    } else if (pervades(ra.p(), rw.p())) {
      pervasion_push(&top, cur, &ra, &rw);
      deliver = false;
    } else {
      Pocket* r = scalarscalar_dyadic(cur, ra.p(), rw.p());
      value.set(r ? r : simple_dyadic(cur, &ra, &rw, top.p() ? 0 : spare_refs));
    }
    value.owns = true;
    for (;;) {
      if (deliver) {
        Pocket* f = top.p();
        if (!f) return value.give();
        uint32_t* plain = frame_plain(f);
        Pocket* z = pk(frame_slots(f)[PV_RESULT]);
        slots_of(z)[plain[PV_INDEX]] = addr_of(value.give());
        plain[PV_INDEX]++;
      }
      deliver = true;
      if (pervasion_next(&top, &ra, &rw, &cur)) break;
      pervasion_pop(&top, &value);
    }
  }
}

// ================================================================ axis form

// S extended to H's shape along the axes that K does not name: element
// (i0 i1 ...) of the result is S[i_K0; i_K1; ...].
static Pocket* axis_extend(LocalRoot* rs, const ScalarShape& h, const uint32_t* k) {
  Pocket* s = rs->p();
  ElType t = eltype_of(s);
  uint32_t srank = rank_of(s);
  LocalRoot re(result_alloc(t, h, 0), true);
  s = rs->p();
  uint32_t step[MAX_RANK] = {};   // the move in S per step along each axis of H
  uint32_t stride = 1;
  for (uint32_t j = srank; j-- > 0;) {
    step[k[j]] = stride;
    stride *= shape_of(s)[j];
  }
  uint32_t idx[MAX_RANK] = {};
  const char* from = static_cast<const char*>(data_of(s));
  char* to = static_cast<char*>(data_of(re.p()));
  size_t size = eltype_desc[t].bytes;
  uint32_t at = 0;
  for (uint32_t i = 0; i < h.count; i++) {
    if (t == boolean) {
      bit_set(to, i, bit_get(from, at));
    } else {
      std::memcpy(to + size * i, from + size * at, size);
      if (t == nested) take_ref(pk(slots_of(s)[at]));
    }
    for (uint32_t d = h.rank; d-- > 0;) {   // the odometer
      at += step[d];
      if (++idx[d] < h.shape[d]) break;
      at -= step[d] * h.shape[d];
      idx[d] = 0;
    }
  }
  if (h.count == 0 && t == nested) {
    Addr proto = slots_of(s)[0];
    slots_of(re.p())[0] = proto;
    if (is_pocket_ref(proto)) take_ref(pk(proto));
  }
  result_finish(re.p());
  return re.give();
}

// A f[K] B: the axes K name, in order, the axes of the argument of higher
// rank H along which the other argument S lies; S is extended along the
// remaining axes of H.
Pocket* scalar_dyadic_axis(int code, Pocket* a, Pocket* w, Pocket* axis) {
  LocalRoot ra(a), rw(w), rk(axis);
  if (!is_array(a) || !is_array(w)) raise_error(DOMAIN_ERROR);
  bool left_high = rank_of(a) > rank_of(w);
  Pocket* h = left_high ? a : w;
  Pocket* s = left_high ? w : a;
  if (!is_array(axis) || rank_of(axis) > 1) raise_error(RANK_ERROR, MSG_INVALID_AXIS);
  uint32_t nk = count_of(axis);
  if (nk != rank_of(s)) raise_error(RANK_ERROR);
  uint32_t k[MAX_RANK];
  bool seen[MAX_RANK] = {};
  int32_t io = sysvar_int(SV_IO);
  bool trailing = true;
  {
    Cursor c;
    cursor_open(&c, &rk, MSG_INVALID_AXIS);
    cursor_set_target(&c, int32);
    for (uint32_t j = 0; j < nk; j++) {
      cursor_next(&c);
      int64_t v = int64_t(c.as_int()) - io;
      if (v < 0 || v >= rank_of(h) || seen[v]) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
      seen[v] = true;
      k[j] = static_cast<uint32_t>(v);
      if (k[j] != rank_of(h) - nk + j) trailing = false;
    }
    rk.cursor = nullptr;
  }
  for (uint32_t j = 0; j < nk; j++)
    if (shape_of(s)[j] != shape_of(h)[k[j]]) raise_error(LENGTH_ERROR);
  // S of rank 0, or already in place along H's trailing axes (the driver's
  // one-element or equal-shape rules cover both only when S has one
  // element or the ranks agree).
  if (nk == 0 || (trailing && nk == rank_of(h))) return scalar_dyadic(code, a, w);
  ScalarShape hs;
  shape_take(&hs, h);
  LocalRoot ext(axis_extend(left_high ? &rw : &ra, hs, k), true);
  return left_high ? scalar_dyadic(code, ra.p(), ext.p()) : scalar_dyadic(code, ext.p(), rw.p());
}

// ================================================================ public drivers

Pocket* scalar_monadic(int code, Pocket* w) {
  if (code < 0 || code >= MONADIC_ROWS) system_error(SYSERR_SCALAR_TABLES, code);
  return scalar_apply(code, nullptr, w);
}

// + − × of short integer vectors (or a vector and a scalar), the calls an
// interpreted loop makes over and over: computed exactly in 64 bits, without
// the driver's set-up; the result narrowed as the driver narrows it. Null
// when the call is not of that kind or a value leaves int32 (the driver
// then gives the float result).
static constexpr uint32_t SHORT_INT_MAX = 16;

template <class T> static inline void short_read(const void* d, uint32_t n, int64_t* out) {
  const T* p = static_cast<const T*>(d);
  for (uint32_t i = 0; i < n; i++) out[i] = p[i];
}

static bool short_int_read(Pocket* p, uint32_t n, int64_t* out) {
  uint32_t m = count_of(p);
  int64_t one[1];
  int64_t* dst = m == n ? out : one;
  switch (eltype_of(p)) {
    case int8: short_read<int8_t>(data_of(p), m, dst); break;
    case int16: short_read<int16_t>(data_of(p), m, dst); break;
    case int32: short_read<int32_t>(data_of(p), m, dst); break;
    default: return false;
  }
  if (m != n)
    for (uint32_t i = 0; i < n; i++) out[i] = one[0];
  return true;
}

static Pocket* short_int_dyadic(int code, Pocket* a, Pocket* w) {
  if (code != SF_PLUS && code != SF_MINUS && code != SF_TIMES) return nullptr;
  // X−X and a change by the shared 1 in place stay with their pre-selector.
  if (code != SF_TIMES && (a == w || a == perm_one() || w == perm_one())) return nullptr;
  if (kind_of(a) != KIND_SIMPLE || kind_of(w) != KIND_SIMPLE || (a->type & TW_MAPPED) || (w->type & TW_MAPPED))
    return nullptr;
  uint32_t ra = rank_of(a), rw = rank_of(w);
  if (ra > 1 || rw > 1 || (ra == 0 && rw == 0)) return nullptr;
  uint32_t n = ra ? count_of(a) : count_of(w);
  if (n == 0 || n > SHORT_INT_MAX || (ra && rw && count_of(w) != n)) return nullptr;
  int64_t x[SHORT_INT_MAX], y[SHORT_INT_MAX], z[SHORT_INT_MAX];
  if (!short_int_read(a, n, x) || !short_int_read(w, n, y)) return nullptr;
  for (uint32_t i = 0; i < n; i++) {
    z[i] = code == SF_PLUS ? x[i] + y[i] : code == SF_MINUS ? x[i] - y[i] : x[i] * y[i];
    if (z[i] < INT32_MIN || z[i] > INT32_MAX) return nullptr;
  }
  Pocket* r = new_vector(int32, n);
  int32_t* d = static_cast<int32_t*>(data_of(r));
  for (uint32_t i = 0; i < n; i++) d[i] = int32_t(z[i]);
  narrow_in_place(r);
  return r;
}

Pocket* scalar_dyadic(int code, Pocket* a, Pocket* w) {
  if (code < 0 || code >= DYADIC_ROWS) system_error(SYSERR_SCALAR_TABLES, code);
  if (Pocket* r = scalarscalar_dyadic(code, a, w)) return r;
  if (a && w && is_array(a) && is_array(w))
    if (Pocket* r = short_int_dyadic(code, a, w)) return r;
  return scalar_apply(code, a, w);
}

// ================================================================ the executor's entries

template <int CODE> static Pocket* entry_monadic(Pocket* w) { return scalar_monadic(CODE, w); }
template <int CODE> static Pocket* entry_dyadic(Pocket* a, Pocket* w) { return scalar_dyadic(CODE, a, w); }
template <int CODE> static Pocket* entry_axis(Pocket* a, Pocket* w, Pocket* axis) {
  if (!a) raise_error(SYNTAX_ERROR);   // no monadic scalar function takes an axis
  return scalar_dyadic_axis(CODE, a, w, axis);
}

template <int... C> static void register_dyadic(std::integer_sequence<int, C...>) {
  ((dyadic_fn[C] = entry_dyadic<C>, axis_fn[C] = entry_axis<C>), ...);
}
template <int... C> static void register_monadic(std::integer_sequence<int, C...>) {
  ((monadic_fn[C] = entry_monadic<C>), ...);
}

// ================================================================ registration

static void (*fr_changed_before)() = nullptr;

static void fr_changed() {
  scalar_tables_select(sysvar_int(SV_FR));
  if (fr_changed_before) fr_changed_before();
}

static void tables_build(ScalarTables* t, int fr) {
  *t = ScalarTables{};
  t->fr = fr;
  ScalarKernelSet m = arith_su_monadic(fr), d = arith_su_dyadic(fr);
  register_rows(t->monadic, MONADIC_ROWS, m);
  register_rows(t->dyadic, DYADIC_ROWS, d);
  t->monadic_kernels = m.kernels;
  t->monadic_count = m.count;
  t->dyadic_kernels = d.kernels;
  t->dyadic_count = d.count;
  assign_pre_selectors(t);
}

void arith_register() {
  static bool done = false;
  if (done) return;
  done = true;
  tables_build(&tables_645, 645);
  tables_build(&tables_1287, 1287);
  nans_clear();
  register_dyadic(std::integer_sequence<int, SF_PLUS, SF_MINUS, SF_TIMES, SF_DIVIDE, SF_CEILING, SF_FLOOR,
                                         SF_STAR, SF_LOG, SF_STILE, SF_SHRIEK, SF_CIRCLE, SF_OR, SF_AND, SF_NOR,
                                         SF_NAND, SF_LESS, SF_LESS_EQUAL, SF_EQUAL, SF_GREATER_EQUAL,
                                         SF_GREATER, SF_NOT_EQUAL>{});
  register_monadic(std::integer_sequence<int, SF_PLUS, SF_MINUS, SF_TIMES, SF_DIVIDE, SF_CEILING, SF_FLOOR,
                                          SF_STAR, SF_LOG, SF_STILE, SF_SHRIEK, SF_CIRCLE, SF_TILDE>{});
  fr_changed_before = sysvar_fr_changed;
  sysvar_fr_changed = fr_changed;
  quaddr_register();
}

// ================================================================ parallel block loops
//
// Worker threads are created on first use, each waiting on its own
// semaphore, and kept. A loop of n elements on k threads gives each of the
// first k−1 workers w elements, w chosen so that every chunk starts on a
// 64-bit boundary of every array (boolean ones included), and the rest to
// the interpreter thread. The interpreter waits for every chunk before it
// looks at the statuses: when scalar_block_run returns, no worker touches
// the arrays any more. Workers never allocate in the workspace.

constexpr int MAX_WORKERS = 64;
// Elements a chunk runs between looks at the abort flag and the interrupt.
constexpr size_t CHUNK_STEP = 65536;
static_assert(CHUNK_STEP % 64 == 0);

struct Worker {
  std::binary_semaphore go{0};
  const ScalarWork* work = nullptr;
  size_t from = 0, count = 0;
  uint32_t status = 0;
};

static Worker* workers[MAX_WORKERS];
static int workers_started = 0;
static std::counting_semaphore<MAX_WORKERS> chunks_done{0};
static std::atomic<bool> chunks_abort{false};

static int parallel_threads = 0;
static int64_t parallel_min = 0;

static void parallel_configure() {
  if (parallel_threads) return;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  int64_t t = param_get_int("APL_MAX_THREADS", cpus);
  if (t > 16 * cpus) t = 16 * cpus;
  int64_t m = param_get_int("APL_MIN_PARALLEL", 32768);
  scalar_parallel_set(static_cast<int>(std::clamp<int64_t>(t, 1, MAX_WORKERS)), m);
}

void scalar_parallel_set(int threads, int64_t min_parallel) {
  parallel_threads = std::clamp(threads, 1, MAX_WORKERS);
  parallel_min = min_parallel < 1 ? 1 : min_parallel;
}

int scalar_parallel_threads() {
  parallel_configure();
  return parallel_threads;
}

int64_t scalar_parallel_min() {
  parallel_configure();
  return parallel_min;
}

int scalar_parallel_workers_started() { return workers_started; }

static const void* advance(const void* p, size_t i, uint32_t bits) {
  return bits ? static_cast<const char*>(p) + i * bits / 8 : p;
}

// One chunk, in steps: each step is a call of the block loop; between steps
// the chunk looks at the abort flag (another chunk met an error or escape)
// and at a pending interrupt. Floating-point flags are this thread's own.
static uint32_t chunk_run(const ScalarWork& w, size_t from, size_t count) {
  nans_clear();
  uint32_t st = 0;
  for (size_t done = 0; done < count; done += CHUNK_STEP) {
    size_t i = from + done;
    size_t m = std::min(CHUNK_STEP, count - done);
    st |= w.loop(advance(w.a, i, w.abits), advance(w.b, i, w.bbits),
                 const_cast<void*>(advance(w.z, i, w.zbits)), m, w.mode);
    if (st & SS_STOP) break;
    if (chunks_abort.load(std::memory_order_relaxed)) break;
    if (interrupt_pending && interrupts_armed) {
      st |= SS_INTERRUPT;
      break;
    }
  }
  if (nans_raised()) st |= SS_FP;
  if (st & SS_STOP) chunks_abort.store(true, std::memory_order_relaxed);
  return st;
}

static void worker_main(Worker* me) {
  for (;;) {
    me->go.acquire();
    me->status = chunk_run(*me->work, me->from, me->count);
    chunks_done.release();
  }
}

// Makes sure `want` workers exist; fewer when the system refuses threads.
static int workers_ensure(int want) {
  while (workers_started < want) {
    Worker* w = new Worker;
    try {
      std::thread(worker_main, w).detach();
    } catch (...) {
      delete w;
      break;
    }
    workers[workers_started++] = w;
  }
  return std::min(want, workers_started);
}

// The block loop on the worker threads as well when `parallel`, the
// threads allow it and n reaches `min` (the configured minimum when < 0).
static uint32_t block_run(const ScalarWork& w, bool parallel, int64_t min) {
  chunks_abort.store(false, std::memory_order_relaxed);
  if (!parallel || w.n < 2) return chunk_run(w, 0, w.n);
  parallel_configure();
  if (parallel_threads < 2 || int64_t(w.n) < (min < 0 ? parallel_min : min)) return chunk_run(w, 0, w.n);
  uint64_t u = 128;
  for (uint32_t bits : {w.abits, w.bbits, w.zbits})
    if (bits && bits < u) u = bits;
  int helpers = workers_ensure(parallel_threads - 1);
  int k = helpers + 1;
  size_t per = static_cast<size_t>((u * w.n / k) / 64 * 64 / u);
  if (helpers == 0 || per == 0) return chunk_run(w, 0, w.n);
  for (int i = 0; i < helpers; i++) {
    workers[i]->work = &w;
    workers[i]->from = per * i;
    workers[i]->count = per;
    workers[i]->go.release();
  }
  uint32_t st = chunk_run(w, per * helpers, w.n - per * helpers);
  for (int i = 0; i < helpers; i++) chunks_done.acquire();
  for (int i = 0; i < helpers; i++) st |= workers[i]->status;
  return st;
}

uint32_t scalar_block_run(const ScalarWork& w, bool parallel) { return block_run(w, parallel, -1); }

void parallel_blocks(const ScalarWork& w) {
  if (block_run(w, true, 2) & SS_INTERRUPT) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
}
