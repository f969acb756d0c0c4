#include "replicate.h"

#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "arith.h"
#include "bits.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "struct.h"
#include "struct_template.h"
#include "sysvar.h"

// Message ids of the errors these functions give.
enum ReplicateMessage {
  MSG_INVALID_AXIS = 43,
  MSG_RANK_LIMIT = 46,   // "Rank of resultant array would exceed maximum permitted"
};

// ================================================================ small helpers

static Pocket* ref(Pocket* p) {
  take_ref(p);
  return p;
}

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }
static bool is_simple_scalar(Pocket* p) { return kind_of(p) == KIND_SIMPLE && rank_of(p) == 0; }

static uint64_t product(const uint32_t* s, uint32_t from, uint32_t to) {
  uint64_t n = 1;
  for (uint32_t i = from; i < to; i++) n *= s[i];
  return n;
}

// A new array of the given shape; `shape` must not lie inside a pocket.
static Pocket* new_shaped(ElType t, uint32_t rank, const uint32_t* shape) {
  uint32_t n = element_count(rank, shape);
  Pocket* z = new_array(t, rank, n);
  std::memcpy(shape_of(z), shape, rank * sizeof(uint32_t));
  return z;
}

// ================================================================ arguments

// An integer read tolerantly from a floating value: DOMAIN ERROR when it is
// not within 1e-14 (relative) of one or outside the 32-bit range.
static int64_t integer_of(double x) {
  // Counts, lengths and amounts are 32-bit integers: beyond that range the
  // value is refused as no valid integer at all.
  if (!(x > -2147483648.5 && x < 2147483647.5)) raise_error(DOMAIN_ERROR);
  double r = std::nearbyint(x);
  if (x != r && std::fabs(x - r) > 1e-14 * std::fabs(x) && std::fabs(x) > 1e-14) raise_error(DOMAIN_ERROR);
  return static_cast<int64_t>(r);
}

static int64_t int32_range(int64_t v) {
  if (v != static_cast<int32_t>(v)) raise_error(DOMAIN_ERROR);
  return v;
}

// The elements of a simple numeric array as integers (DOMAIN ERROR for
// characters, nested arrays and non-integral values).
static std::vector<int64_t> integers_read(Pocket* p) {
  if (!is_array(p) || kind_of(p) != KIND_SIMPLE || is_char_type(eltype_of(p))) raise_error(DOMAIN_ERROR);
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  ElType s = eltype_of(p);
  ElType t = s == int64 ? int64 : (s == boolean || s == int8 || s == int16 || s == int32) ? int32 : float64;
  cursor_set_target(&c, t);
  std::vector<int64_t> out(c.count);
  for (uint32_t i = 0, n = c.count; i < n; i++) {
    cursor_next(&c);
    out[i] = t == int64 ? int32_range(c.as_int64()) : t == int32 ? c.as_int() : integer_of(c.as_double());
  }
  return out;
}

uint32_t replicate_axis(Pocket* k, uint32_t limit) {
  if (!is_array(k)) raise_error(SYNTAX_ERROR);
  if (rank_of(k) > 1) raise_error(RANK_ERROR, MSG_INVALID_AXIS);
  if (kind_of(k) != KIND_SIMPLE || is_char_type(eltype_of(k))) raise_error(DOMAIN_ERROR, MSG_INVALID_AXIS);
  if (count_of(k) != 1) raise_error(LENGTH_ERROR, MSG_INVALID_AXIS);
  LocalRoot rk(k);
  Cursor c;
  cursor_open(&c, &rk, MSG_INVALID_AXIS);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  double v = c.as_double() - sysvar_int(SV_IO);
  if (v != std::nearbyint(v) || v < 0 || v >= limit) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
  return static_cast<uint32_t>(v);
}

// ================================================================ results as the system holds them

static int family_of(ElType t) { return t == char8 ? 2 : is_char_type(t) ? 1 : 0; }

// The result as the system holds it (consumes z): a boolean array of at most
// one element is int8; a nested array whose items are all simple scalars of
// one family is simple.
static Pocket* finish(Pocket* z) {
  ElType t = eltype_of(z);
  uint32_t n = count_of(z);
  if (t == boolean) {
    if (n > 1) return z;
    uint8_t v = n ? bit_get(data_of(z), 0) : 0;
    z->type = array_type_word[int8][rank_of(z)];
    if (n) {
      std::memset(data_of(z), 0, 4);
      *static_cast<uint8_t*>(data_of(z)) = v;
    }
    return z;
  }
  if (t != nested) return z;
  const Addr* s = slots_of(z);
  int family = -1;
  bool has_int64 = false, all_int64 = true;
  for (uint32_t i = 0; i < (n ? n : 1); i++) {
    Pocket* it = pk(s[i]);
    if (!is_simple_scalar(it)) return z;
    ElType et = eltype_of(it);
    if (family < 0) family = family_of(et);
    else if (family != family_of(et)) return z;
    has_int64 |= et == int64;
    all_int64 &= et == int64;
  }
  if (has_int64 && !all_int64) return z;   // int64 converts only to itself
  LocalRoot rz(z, true);
  uint32_t shape[MAX_RANK];
  std::memcpy(shape, shape_of(z), rank_of(z) * sizeof(uint32_t));
  if (n == 0) return new_shaped(family == 2 ? char8 : family == 1 ? wchar8 : int8, rank_of(z), shape);
  LocalRoot flat(struct_enlist(rz.p()), true);
  return struct_reshape_to(flat.p(), rank_of(rz.p()), shape);
}

// ================================================================ replicate and expand

// A piece of the result along the axis: len items of Y from item src (or
// len fill items when src is negative), the whole piece repeated reps times.
namespace {
struct Piece {
  int64_t src;
  uint64_t len;
  uint64_t reps;
};
}  // namespace

// Adds c copies of item s; single copies of neighbouring items join one
// piece, so selected runs move as blocks.
static void pieces_take(std::vector<Piece>& p, uint64_t s, uint64_t c) {
  if (c == 1 && !p.empty() && p.back().src >= 0 && p.back().reps == 1 &&
      uint64_t(p.back().src) + p.back().len == s) {
    p.back().len++;
    return;
  }
  p.push_back({int64_t(s), 1, c});
}

static void pieces_fill(std::vector<Piece>& p, uint64_t c) {
  if (c == 0) return;
  if (!p.empty() && p.back().src < 0) p.back().len += c;
  else p.push_back({-1, c, 1});
}

// The pieces of X/Y for an axis of length n; their total goes to *total.
static std::vector<Piece> replicate_pieces(const std::vector<int64_t>& x, uint64_t n, uint64_t* total) {
  uint64_t nx = x.size();
  if (nx != 1 && n != 1 && nx != n) raise_error(LENGTH_ERROR);
  uint64_t m = nx == 1 ? n : nx;
  std::vector<Piece> p;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < m; i++) {
    int64_t c = x[nx == 1 ? 0 : i];
    uint64_t s = n == 1 ? 0 : i;
    if (c > 0) pieces_take(p, s, uint64_t(c));
    else pieces_fill(p, uint64_t(-c));
    sum += c < 0 ? uint64_t(-c) : uint64_t(c);
    if (sum > UINT32_MAX) raise_error(LIMIT_ERROR);
  }
  *total = sum;
  return p;
}

// The pieces of X\Y: a positive count takes the next item of Y that many
// times, 0 inserts one fill item and a negative count as many as it says.
static std::vector<Piece> expand_pieces(const std::vector<int64_t>& x, uint64_t n, uint64_t* total) {
  uint64_t taken = 0;
  for (int64_t c : x) taken += c > 0;
  if (taken != n && n != 1) raise_error(LENGTH_ERROR);
  std::vector<Piece> p;
  uint64_t sum = 0, next = 0;
  for (int64_t c : x) {
    if (c > 0) pieces_take(p, n == 1 ? 0 : next++, uint64_t(c));
    else pieces_fill(p, c == 0 ? 1 : uint64_t(-c));
    sum += c == 0 ? 1 : c < 0 ? uint64_t(-c) : uint64_t(c);
    if (sum > UINT32_MAX) raise_error(LIMIT_ERROR);
  }
  *total = sum;
  return p;
}

// The pieces of X/Y or X\Y for a packed boolean X of nx elements: its 1s are
// counted a byte at a time, bytes of 0s skipped whole and runs of 1s taken as
// single pieces.
static std::vector<Piece> boolean_pieces(Pocket* a, uint64_t n, bool expand, uint64_t* total) {
  const uint8_t* d = static_cast<const uint8_t*>(data_of(a));
  uint64_t nx = count_of(a), ones = 0;
  ones = bits_count(d, 0, nx);
  std::vector<Piece> p;
  if (!expand) {
    if (nx != n && n != 1) raise_error(LENGTH_ERROR);
    *total = ones;
    if (n == 1) {   // Y extended: its one item, once for each 1
      if (ones) p.push_back({0, 1, ones});
      return p;
    }
    for (uint64_t i = 0; i < nx;) {
      if ((i & 7) == 0 && i + 8 <= nx && d[i >> 3] == 0) {
        i += 8;
        continue;
      }
      if (bit_get(d, uint32_t(i))) pieces_take(p, i, 1);
      i++;
    }
    return p;
  }
  if (ones != n && n != 1) raise_error(LENGTH_ERROR);
  *total = nx;
  for (uint64_t i = 0, next = 0; i < nx; i++) {
    if (bit_get(d, uint32_t(i))) pieces_take(p, n == 1 ? 0 : next++, 1);
    else pieces_fill(p, 1);
  }
  return p;
}

// ---------------------------------------------------------------- compress of a vector by a boolean mask

// Elements of width T where the mask (n bits, packed) has a 1, in order; a
// mask byte of all 0s or all 1s moves as a whole.
// The result holds `ones` elements: a byte's every element is stored (each
// advancing the place only when chosen) while eight more places exist.
template <class T> static void compress_elements(const uint8_t* mask, const T* w, T* z, uint64_t n, uint64_t ones) {
  uint64_t j = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint8_t b = mask[i >> 3];
    if (b == 0) continue;
    if (b == 0xFF) {
      std::memcpy(z + j, w + i, 8 * sizeof(T));
      j += 8;
      continue;
    }
    if (j + 8 <= ones) {
      for (int k = 0; k < 8; k++) {
        z[j] = w[i + k];
        j += (b >> (7 - k)) & 1;
      }
    } else {
      for (int k = 0; k < 8; k++)
        if ((b >> (7 - k)) & 1) z[j++] = w[i + k];
    }
  }
  for (; i < n; i++)
    if (bit_get(mask, uint32_t(i))) z[j++] = w[i];
}

static uint64_t load_be(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
static void store_be(uint8_t* p, uint64_t v) {
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// The bits of d where m has 1s, packed to the low end in order.
__attribute__((target("bmi2"))) static uint64_t extract_bmi2(uint64_t d, uint64_t m) { return _pext_u64(d, m); }
static uint64_t extract_plain(uint64_t d, uint64_t m) {
  uint64_t r = 0;
  for (uint64_t bit = 1; m; bit <<= 1, m &= m - 1)
    if (d & m & -m) r |= bit;
  return r;
}

// Bits of w where the mask has a 1, 64 at a time, appended to z (packed,
// first element in the high bit of the first byte).
static void compress_bits(const uint8_t* mask, const uint8_t* w, uint8_t* z, uint64_t n) {
  static const bool bmi2 = __builtin_cpu_supports("bmi2");
  uint64_t acc = 0, out = 0;
  int used = 0;
  uint64_t i = 0;
  auto append = [&](uint64_t e, int c) {   // c low bits of e, the first one highest
    if (c == 0) return;
    if (used + c < 64) {
      acc |= e << (64 - used - c);
      used += c;
      return;
    }
    int first = 64 - used;
    acc |= first == 64 ? e >> (c - 64) : e >> (c - first);
    store_be(z + out, acc);
    out += 8;
    used = c - first;
    acc = used ? e << (64 - used) : 0;
  };
  for (; i + 64 <= n; i += 64) {
    uint64_t m = load_be(mask + i / 8);
    if (m == 0) continue;
    uint64_t d = load_be(w + i / 8);
    int c = __builtin_popcountll(m);
    append(bmi2 ? extract_bmi2(d, m) : extract_plain(d, m), c);
  }
  for (; i < n; i++)
    if (bit_get(mask, uint32_t(i))) append(bit_get(w, uint32_t(i)), 1);
  for (int k = 0; k < (used + 7) / 8; k++) z[out + k] = uint8_t(acc >> (56 - 8 * k));
}

// ---------------------------------------------------------------- long masks in parallel

// Compress and where of a long mask, its bits split into chunks among the
// worker threads: a chunk's results start where the 1s before it end, found
// from a count of the 1s before each block of the mask.
namespace {
constexpr uint64_t MASK_BLOCK = 4096;
struct MaskJob {
  const uint8_t* mask;
  std::vector<uint64_t> before;   // the 1s before each block
  // Bits i .. i+n-1 of the mask, whose ones 1s go from result element j.
  void (*run)(const MaskJob& job, uint64_t i, uint64_t n, uint64_t j, uint64_t ones);
  const uint8_t* w;
  uint8_t* z;
  unsigned width;
  int64_t io;
};
}  // namespace

static uint64_t ones_before(const MaskJob& job, uint64_t i) {
  uint64_t b = i / MASK_BLOCK;
  return job.before[b] + bits_count(job.mask, b * MASK_BLOCK, i - b * MASK_BLOCK);
}

static uint32_t mask_chunk(const void* a, const void* b, void*, size_t n, uint32_t) {
  const MaskJob& job = *static_cast<const MaskJob*>(b);
  uint64_t i = uint64_t(static_cast<const uint8_t*>(a) - job.mask) * 8;   // chunks start on words
  uint64_t j = ones_before(job, i);
  job.run(job, i, n, j, ones_before(job, i + n) - j);
  return 0;
}

static void mask_parallel(MaskJob& job, uint64_t n) {
  uint64_t blocks = n / MASK_BLOCK + 1, c = 0;
  job.before.resize(blocks);
  for (uint64_t b = 0; b < blocks; b++) {
    job.before[b] = c;
    uint64_t from = b * MASK_BLOCK;
    if (from < n) c += bits_count(job.mask, from, n - from < MASK_BLOCK ? n - from : MASK_BLOCK);
  }
  parallel_blocks({mask_chunk, job.mask, &job, nullptr, 1, 0, 0, n, 0});
}

static void compress_run(const MaskJob& job, uint64_t i, uint64_t n, uint64_t j, uint64_t ones) {
  bits_compress(job.width, job.mask + i / 8, job.w + i * job.width, job.z + j * job.width, n, ones);
}

// X/Y of a boolean X and a simple vector Y of the same length: the result
// straight from the mask, or null when Y is of no width handled here.
static Pocket* compress_vector(Pocket* a, Pocket* w_in, uint64_t ones) {
  ElType t = eltype_of(w_in);
  uint32_t bytes = eltype_desc[t].bytes;
  if (t == nested || (t != boolean && bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8)) return nullptr;
  LocalRoot ra(a), rw(w_in);
  LocalRoot z(new_vector(t, uint32_t(ones)), true);
  const uint8_t* m = static_cast<const uint8_t*>(data_of(ra.p()));
  const void* wd = data_of(rw.p());
  void* zd = data_of(z.p());
  uint64_t n = count_of(rw.p());
  // (A compress of no items only tells whether the fast path exists.)
  if (t != boolean && n >= PARALLEL_KERNEL_MIN && bits_compress(bytes, m, wd, zd, 0, 0)) {
    MaskJob job{m, {}, compress_run, static_cast<const uint8_t*>(wd), static_cast<uint8_t*>(zd), bytes, 0};
    mask_parallel(job, n);
    n = 0;   // done: the switch below only finishes
  }
  switch (t == boolean ? 0 : bits_compress(bytes, m, wd, zd, n, ones) ? 16 : bytes) {
    case 16: break;
    case 0: compress_bits(m, static_cast<const uint8_t*>(wd), static_cast<uint8_t*>(zd), n); break;
    case 1: compress_elements(m, static_cast<const uint8_t*>(wd), static_cast<uint8_t*>(zd), n, ones); break;
    case 2: compress_elements(m, static_cast<const uint16_t*>(wd), static_cast<uint16_t*>(zd), n, ones); break;
    case 4: compress_elements(m, static_cast<const uint32_t*>(wd), static_cast<uint32_t*>(zd), n, ones); break;
    default: compress_elements(m, static_cast<const uint64_t*>(wd), static_cast<uint64_t*>(zd), n, ones); break;
  }
  if (eltype_desc[t].flags & EF_CHAR || t == boolean) return finish(z.give());
  narrow_in_place(z.p());
  return finish(z.give());
}

Pocket* replicate_along(Pocket* a, Pocket* w, Pocket* axis, bool first_axis, bool expand) {
  if (!is_array(a) || !is_array(w)) raise_error(DOMAIN_ERROR);
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  uint32_t r = rank_of(w), rz = r ? r : 1;
  uint32_t k = axis ? replicate_axis(axis, rz) : first_axis ? 0 : rz - 1;
  bool packed = eltype_of(a) == boolean && count_of(a) > 1;   // one-element booleans are held as int8
  std::vector<int64_t> x;
  if (!packed) x = integers_read(a);
  uint32_t s[MAX_RANK];
  if (r) std::memcpy(s, shape_of(w), r * sizeof(uint32_t));
  else s[0] = 1;
  uint64_t n = s[k];
  ElType t = eltype_of(w);
  if (!expand && x.size() == 1 && (x[0] == 0 || x[0] == 1)) {
    if (x[0] == 1) return r ? ref(w) : struct_ravel(w, nullptr);
    if (rz == 1 && t != nested) return ref(is_char_type(t) ? perm_empty_char() : perm_empty_num());
  }
  if (packed && !expand && rz == 1 && count_of(a) == n && n > 1) {
    const uint8_t* d = static_cast<const uint8_t*>(data_of(a));
    uint64_t ones = 0, nx = count_of(a);
    ones = bits_count(d, 0, nx);
    if (Pocket* z = compress_vector(a, w, ones)) return z;
  }
  uint64_t total;
  std::vector<Piece> pieces = packed   ? boolean_pieces(a, n, expand, &total)
                              : expand ? expand_pieces(x, n, &total)
                                       : replicate_pieces(x, n, &total);
  bool fills = false;
  for (const Piece& q : pieces) fills |= q.src < 0;
  LocalRoot rw(w);
  uint32_t zs[MAX_RANK];
  std::memcpy(zs, s, rz * sizeof(uint32_t));
  zs[k] = static_cast<uint32_t>(total);
  uint64_t outer = product(s, 0, k), inner = product(s, k + 1, rz), zcount = outer * inner * total;
  LocalRoot hold(nullptr, true);   // the fill item of a nested result
  if (t == nested && (fills || zcount == 0)) hold.set(fill_element(rw.p()));
  LocalRoot rz_(new_shaped(t, rz, zs), true);
  uint8_t fill[16];
  if (t == nested) {
    std::memset(fill, 0, 16);
    std::memcpy(fill, &hold.a, 4);
  } else {
    simple_fill_bytes(t, fill);
  }
  if (zcount == 0) {
    if (t == nested) {
      slots_of(rz_.p())[0] = hold.a;
      hold.give();
    }
    return finish(rz_.give());
  }
  void* zd = data_of(rz_.p());
  const void* wd = data_of(rw.p());
  uint64_t at = 0;
  for (uint64_t o = 0; o < outer; o++) {
    uint64_t base = o * n * inner;
    for (const Piece& q : pieces) {
      uint64_t run = q.len * inner;
      for (uint64_t j = 0; j < q.reps; j++) {
        if (q.src < 0) elements_fill(t, zd, at, run, fill);
        else elements_copy(t, zd, at, wd, base + uint64_t(q.src) * inner, run);
        at += run;
      }
    }
  }
  return finish(rz_.give());
}

// ================================================================ index generator

// ⍳N: ⎕IO ... ⎕IO+N-1 in the narrowest type that holds the largest.
static Pocket* iota_vector(uint64_t n, int io) {
  if (n == 0) return ref(perm_empty_num());
  if (n > UINT32_MAX) raise_error(LIMIT_ERROR);
  uint32_t m = static_cast<uint32_t>(n);
  uint64_t top = n - 1 + uint64_t(io);
  ElType t = top < 128 ? int8 : top < 32768 ? int16 : top < (uint64_t(1) << 31) ? int32 : float64;
  Pocket* z = new_vector(t, m);
  void* d = data_of(z);
  switch (t) {
    case int8: for (uint32_t i = 0; i < m; i++) static_cast<int8_t*>(d)[i] = static_cast<int8_t>(i + io); break;
    case int16: for (uint32_t i = 0; i < m; i++) static_cast<int16_t*>(d)[i] = static_cast<int16_t>(i + io); break;
    case int32: for (uint32_t i = 0; i < m; i++) static_cast<int32_t*>(d)[i] = static_cast<int32_t>(i + io); break;
    default: for (uint32_t i = 0; i < m; i++) static_cast<double*>(d)[i] = double(i) + io; break;
  }
  z->type |= TW_NARROWED;
  return z;
}

// ⍳ of a shape: at each position the vector of its indices.
static Pocket* iota_shape(const std::vector<int64_t>& v, int io) {
  uint32_t rank = static_cast<uint32_t>(v.size()), shape[MAX_RANK];
  for (uint32_t i = 0; i < rank; i++) {
    if (v[i] > int64_t(UINT32_MAX)) raise_error(LIMIT_ERROR);
    shape[i] = static_cast<uint32_t>(v[i]);
  }
  LocalRoot rz(new_shaped(nested, rank, shape), true);
  uint32_t n = count_of(rz.p());
  int32_t idx[MAX_RANK] = {};
  for (uint32_t e = 0; e < (n ? n : 1); e++) {
    Pocket* item = new_vector(int32, rank);
    for (uint32_t i = 0; i < rank; i++) static_cast<int32_t*>(data_of(item))[i] = n ? idx[i] + io : 0;
    narrow_in_place(item);
    slots_of(rz.p())[e] = addr_of(item);
    for (uint32_t i = rank; i-- > 0;) {   // the next position in ravel order
      if (++idx[i] < int32_t(shape[i])) break;
      idx[i] = 0;
    }
  }
  return rz.give();
}

Pocket* replicate_iota(Pocket* w) {
  if (!is_array(w) || kind_of(w) != KIND_SIMPLE) raise_error(DOMAIN_ERROR);
  if (rank_of(w) > 1) raise_error(RANK_ERROR);
  if (count_of(w) > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  std::vector<int64_t> v = integers_read(w);
  for (int64_t x : v)
    if (x < 0) raise_error(DOMAIN_ERROR);
  int io = sysvar_int(SV_IO);
  if (rank_of(w) == 0 || v.size() == 1) return iota_vector(uint64_t(v[0]), io);
  return iota_shape(v, io);
}

// ================================================================ where

namespace {
// For each byte of a mask (first element in the high bit), the positions of
// its 1s in order, padded with 0s.
struct WhereTable {
  uint8_t pos[256][8];
  WhereTable() {
    for (int b = 0; b < 256; b++) {
      int j = 0;
      for (int k = 0; k < 8; k++)
        if ((b >> (7 - k)) & 1) pos[b][j++] = uint8_t(k);
      for (; j < 8; j++) pos[b][j] = 0;
    }
  }
};
const WhereTable where_table;
}  // namespace

// The indices (plus io) of the 1s of n mask bits into z, which holds `ones`
// elements. A byte's eight candidates are stored together while eight more
// places exist; the place then advances by the byte's 1s.
template <class T> static void where_elements(const uint8_t* mask, T* z, uint64_t n, uint64_t ones, int64_t io) {
  uint64_t j = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    uint8_t b = mask[i >> 3];
    if (b == 0) continue;
    const uint8_t* p = where_table.pos[b];
    T base = static_cast<T>(int64_t(i) + io);
    if (j + 8 <= ones) {
      for (int k = 0; k < 8; k++) z[j + k] = static_cast<T>(base + p[k]);
    } else {
      for (int k = 0; k < __builtin_popcount(b); k++) z[j + k] = static_cast<T>(base + p[k]);
    }
    j += uint64_t(__builtin_popcount(b));
  }
  for (; i < n; i++)
    if (bit_get(mask, uint32_t(i))) z[j++] = static_cast<T>(int64_t(i) + io);
}

__attribute__((target("avx2"))) static void where_int32_avx2(const uint8_t* mask, int32_t* z, uint64_t n,
                                                              uint64_t ones, int64_t io) {
  uint64_t j = 0, i = 0;
  for (; i + 8 <= n && j + 8 <= ones; i += 8) {
    uint8_t b = mask[i >> 3];
    if (b == 0) continue;
    __m128i p = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(where_table.pos[b]));
    __m256i v = _mm256_add_epi32(_mm256_cvtepu8_epi32(p), _mm256_set1_epi32(int32_t(int64_t(i) + io)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + j), v);
    j += uint64_t(__builtin_popcount(b));
  }
  for (; i < n; i++)
    if (bit_get(mask, uint32_t(i))) z[j++] = int32_t(int64_t(i) + io);
}

// 64 mask bits a step, as four registers of 16 candidate indices each packed
// to the chosen ones and stored whole while the result has room for all 64.
__attribute__((target("avx512f"))) static void where_int32_avx512(const uint8_t* mask, int32_t* z, uint64_t n,
                                                                  uint64_t ones, int64_t io) {
  uint64_t j = 0, i = 0;
  const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i sixteen = _mm512_set1_epi32(16);
  for (; i + 64 <= n && j + 64 <= ones; i += 64) {
    uint64_t m;
    std::memcpy(&m, mask + (i >> 3), 8);
    if (m == 0) continue;
    m = bits_lsb_first(m);
    __m512i v = _mm512_add_epi32(lanes, _mm512_set1_epi32(int32_t(int64_t(i) + io)));
    for (int q = 0; q < 4; q++, m >>= 16, v = _mm512_add_epi32(v, sixteen)) {
      __mmask16 k = __mmask16(m);
      _mm512_storeu_si512(z + j, _mm512_maskz_compress_epi32(k, v));
      j += uint64_t(__builtin_popcount(unsigned(k)));
    }
  }
  for (; i < n; i++)
    if (bit_get(mask, uint32_t(i))) z[j++] = int32_t(int64_t(i) + io);
}

static void where_run(const MaskJob& job, uint64_t i, uint64_t n, uint64_t j, uint64_t ones) {
  where_int32_avx512(job.mask + i / 8, reinterpret_cast<int32_t*>(job.z) + j, n, ones, job.io + int64_t(i));
}

Pocket* replicate_where(Pocket* mask, uint64_t ones, int io) {
  uint64_t n = count_of(mask);
  uint64_t top = n - 1 + uint64_t(io);
  ElType t = top < 128 ? int8 : top < 32768 ? int16 : int32;   // as ⍳n would hold its items
  LocalRoot rm(mask);
  LocalRoot z(new_vector(t, uint32_t(ones)), true);
  const uint8_t* m = static_cast<const uint8_t*>(data_of(rm.p()));
  void* zd = data_of(z.p());
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx512 = __builtin_cpu_supports("avx512f");
  switch (t) {
    case int8: where_elements(m, static_cast<int8_t*>(zd), n, ones, io); break;
    case int16: where_elements(m, static_cast<int16_t*>(zd), n, ones, io); break;
    default:
      if (avx512 && n >= PARALLEL_KERNEL_MIN) {
        MaskJob job{m, {}, where_run, nullptr, static_cast<uint8_t*>(zd), 4, io};
        mask_parallel(job, n);
      } else if (avx512) where_int32_avx512(m, static_cast<int32_t*>(zd), n, ones, io);
      else if (avx2) where_int32_avx2(m, static_cast<int32_t*>(zd), n, ones, io);
      else where_elements(m, static_cast<int32_t*>(zd), n, ones, io);
      break;
  }
  narrow_in_place(z.p());
  return finish(z.give());
}

// ================================================================ registration

static Pocket* slash_dyadic(Pocket* a, Pocket* w) { return replicate_along(a, w, nullptr, false, false); }
static Pocket* slash_bar_dyadic(Pocket* a, Pocket* w) { return replicate_along(a, w, nullptr, true, false); }
static Pocket* bslash_dyadic(Pocket* a, Pocket* w) { return replicate_along(a, w, nullptr, false, true); }
static Pocket* bslash_bar_dyadic(Pocket* a, Pocket* w) { return replicate_along(a, w, nullptr, true, true); }
// The axis forms; without a left argument these are operators, not functions.
static Pocket* slash_axis(Pocket* a, Pocket* w, Pocket* k) {
  if (!a) raise_error(SYNTAX_ERROR);
  return replicate_along(a, w, k, false, false);
}
static Pocket* bslash_axis(Pocket* a, Pocket* w, Pocket* k) {
  if (!a) raise_error(SYNTAX_ERROR);
  return replicate_along(a, w, k, false, true);
}

void replicate_register() {
  monadic_fn[TK_IOTA] = replicate_iota;
  dyadic_fn[TK_SLASH] = slash_dyadic;
  dyadic_fn[TK_SLASH_BAR] = slash_bar_dyadic;
  dyadic_fn[TK_BSLASH] = bslash_dyadic;
  dyadic_fn[TK_BSLASH_BAR] = bslash_bar_dyadic;
  axis_fn[TK_SLASH] = slash_axis;
  axis_fn[TK_SLASH_BAR] = slash_axis;
  axis_fn[TK_BSLASH] = bslash_axis;
  axis_fn[TK_BSLASH_BAR] = bslash_axis;
}
