#include "struct.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "arith.h"
#include "bits.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "struct_template.h"
#include "sysvar.h"

// Message ids of the errors these functions give.
enum StructMessage {
  MSG_REPEATED_AXIS = 39,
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
static uint32_t elem_bytes(ElType t) { return eltype_desc[t].bytes; }

// Element i's address in a data area (not for booleans).
static char* elem_at(void* d, ElType t, uint64_t i) { return static_cast<char*>(d) + i * elem_bytes(t); }
static const char* elem_at(const void* d, ElType t, uint64_t i) {
  return static_cast<const char*>(d) + i * elem_bytes(t);
}

static uint64_t product(const uint32_t* s, uint32_t from, uint32_t to) {
  uint64_t n = 1;
  for (uint32_t i = from; i < to; i++) n *= s[i];
  return n;
}

static void copy_shape(uint32_t* out, Pocket* p) {
  std::memcpy(out, shape_of(p), rank_of(p) * sizeof(uint32_t));
}

// A new array of the given shape; the caller fills the data. `shape` must not
// lie inside a pocket (the allocation may move it).
static Pocket* new_shaped(ElType t, uint32_t rank, const uint32_t* shape) {
  if (rank > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t n = element_count(rank, shape);
  Pocket* z = new_array(t, rank, n);
  std::memcpy(shape_of(z), shape, rank * sizeof(uint32_t));
  return z;
}

static void refs_raise(const Addr* s, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) pk(s[i])->refc++;
}

// Stores the cursor's current value as element i of a data area of type t.
static void cursor_store(const Cursor& c, ElType t, void* d, uint64_t i) {
  switch (eltype_desc[t].log2bits) {
    case 0: bit_set(d, static_cast<uint32_t>(i), c.as_int() != 0); break;
    case 3: static_cast<uint8_t*>(d)[i] = static_cast<uint8_t>(c.as_int()); break;
    case 4: {
      uint16_t v = static_cast<uint16_t>(c.as_int());
      std::memcpy(elem_at(d, t, i), &v, 2);
      break;
    }
    case 5: std::memcpy(elem_at(d, t, i), c.value, 4); break;
    case 6: std::memcpy(elem_at(d, t, i), c.value, 8); break;
    default: std::memcpy(elem_at(d, t, i), c.value, 16); break;
  }
}

// ================================================================ element runs

void elements_copy(ElType t, void* dst, uint64_t di, const void* src, uint64_t si, uint64_t n) {
  if (n == 0) return;
  if (t == boolean) {
    bits_copy(dst, di, src, si, n);
    return;
  }
  uint32_t b = elem_bytes(t);
  std::memmove(static_cast<char*>(dst) + di * b, static_cast<const char*>(src) + si * b, n * b);
  if (t == nested) refs_raise(static_cast<Addr*>(dst) + di, n);
}

// n copies of one element from element di. v holds the element: for a boolean
// its value in v[0], for nested the item's address (n references taken).
void elements_fill(ElType t, void* dst, uint64_t di, uint64_t n, const uint8_t* v) {
  if (n == 0) return;
  if (t == boolean) {
    bits_fill(dst, di, n, v[0] != 0);
  } else if (elem_bytes(t) == 1) {
    std::memset(static_cast<char*>(dst) + di, v[0], n);
  } else {
    width_loops[eltype_desc[t].log2bits].fill(dst, di, v, n);
    if (t == nested) {
      Addr a;
      std::memcpy(&a, v, 4);
      pk(a)->refc += static_cast<uint32_t>(n);
    }
  }
}

// ================================================================ fill elements

// The 16 bytes of a decimal zero, read once through the conversion table.
static const uint8_t* decimal_zero_bytes() {
  static uint8_t zero[16];
  static bool known = false;
  if (!known) {
    LocalRoot r(perm_empty_num());
    Cursor c;
    cursor_open(&c, &r);
    cursor_set_target(&c, decf_dpd);   // an empty source: the prototype, without reading
    std::memcpy(zero, c.value, 16);
    known = true;
  }
  return zero;
}

// The fill of a simple type as element bytes (boolean: the value in byte 0).
void simple_fill_bytes(ElType t, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (t == char8) out[0] = 4;   // the blank's place in ⎕AV
  else if (is_char_type(t)) out[0] = ' ';
  else if (t == decf_dpd) std::memcpy(out, decimal_zero_bytes(), 16);
}

// The fill element of a simple type as a scalar (a new reference).
static Pocket* simple_fill_scalar(ElType t) {
  if (!is_char_type(t)) return ref(perm_zero());
  if (t != char8) return ref(perm_constant(CONST_BLANK));
  Pocket* z = new_scalar(char8);
  *static_cast<uint8_t*>(data_of(z)) = 4;
  return z;
}

// The type an array of the fills of type t is held in.
static ElType fill_type(ElType t) {
  return t == char8 ? char8 : is_char_type(t) ? wchar8 : boolean;
}

// ================================================================ results as the system holds them

static ElType widest(ElType a, ElType b) {
  return eltype_desc[b].order > eltype_desc[a].order ? b : a;
}

// Families that convert among themselves: numbers, Unicode characters, and
// the classic characters (which convert to neither).
static int family_of(ElType t) { return t == char8 ? 2 : is_char_type(t) ? 1 : 0; }

// A nested array of simple scalars of one family, held simple: consumes z.
static Pocket* simplify(Pocket* z) {
  uint32_t n = count_of(z);
  const Addr* s = slots_of(z);
  int family = -1;
  ElType t = boolean;
  bool has_int64 = false;
  for (uint32_t i = 0; i < (n ? n : 1); i++) {
    Pocket* it = pk(s[i]);
    if (!is_simple_scalar(it)) return z;
    ElType et = eltype_of(it);
    if (family < 0) family = family_of(et);
    else if (family != family_of(et)) return z;
    has_int64 |= et == int64;
    t = i ? widest(t, et) : et;
  }
  if (has_int64 && t != int64) return z;   // int64 converts only to itself
  LocalRoot rz(z, true);
  uint32_t shape[MAX_RANK];
  copy_shape(shape, z);
  if (n == 0) return new_shaped(fill_type(t) == boolean ? int8 : fill_type(t), rank_of(z), shape);
  LocalRoot rs(new_shaped(t, rank_of(z), shape), true);
  for (uint32_t i = 0; i < n; i++) {
    LocalRoot item(pk(slots_of(rz.p())[i]));
    Cursor c;
    cursor_open(&c, &item);
    cursor_set_target(&c, t);
    cursor_next(&c);
    cursor_store(c, t, data_of(rs.p()), i);
  }
  narrow_in_place(rs.p());
  return rs.give();
}

// The result as the system holds it (consumes z): a boolean array of at most
// one element becomes int8 (a scalar the permanent 0 or 1); a nested array
// of simple scalars of one family becomes simple.
static Pocket* finish(Pocket* z) {
  ElType t = eltype_of(z);
  if (t == nested) return simplify(z);
  if (t != boolean) return z;
  uint32_t n = count_of(z);
  if (n > 1) return z;
  uint8_t v = n ? bit_get(data_of(z), 0) : 0;
  if (rank_of(z) == 0) {
    release(z);
    return ref(v ? perm_one() : perm_zero());
  }
  // The same data words: one word for one element, none for none.
  z->type = array_type_word[int8][rank_of(z)];
  if (n) {
    std::memset(data_of(z), 0, 4);
    *static_cast<uint8_t*>(data_of(z)) = v;
  }
  return z;
}

// The element type an array's values need: its own, except that a one-element
// int8 array holding 0 or 1 counts as boolean (such arrays are held as int8).
static ElType value_type(Pocket* p) {
  ElType t = eltype_of(p);
  if (t == int8 && count_of(p) == 1) {
    int8_t v = *static_cast<int8_t*>(data_of(p));
    if (v == 0 || v == 1) return boolean;
  }
  return t;
}

// Classic characters (char8, positions in ⎕AV) beside Unicode ones join as
// Unicode: each becomes the code point that ⎕AVU gives its position.
static bool is_unicode_char(ElType t) { return is_char_type(t) && t != char8; }
static bool classic_beside_unicode(ElType a, ElType b) {
  return (a == char8 && is_unicode_char(b)) || (b == char8 && is_unicode_char(a));
}

// p (char8) as Unicode characters of type t, same shape (a new array).
static Pocket* classic_to_unicode(Pocket* p, ElType t) {
  LocalRoot rp(p);
  uint32_t avu[256];
  if (Pocket* table = sysvar_slot(SV_AVU)) {
    LocalRoot rt(table);
    Cursor c;
    cursor_open(&c, &rt);
    cursor_set_target(&c, int32);
    for (uint32_t i = 0; i < 256; i++) {
      cursor_next(&c);
      avu[i] = static_cast<uint32_t>(c.as_int());
    }
    rt.cursor = nullptr;
  } else {
    for (uint32_t i = 0; i < 256; i++) avu[i] = avu_default[i];
  }
  uint32_t n = count_of(p), shape[MAX_RANK];
  copy_shape(shape, p);
  Pocket* z = new_shaped(t, rank_of(p), shape);
  const uint8_t* from = static_cast<const uint8_t*>(data_of(rp.p()));
  for (uint32_t i = 0; i < n; i++) {
    uint32_t c = avu[from[i]];
    switch (elem_bytes(t)) {
      case 1: static_cast<uint8_t*>(data_of(z))[i] = static_cast<uint8_t>(c); break;
      case 2: static_cast<uint16_t*>(data_of(z))[i] = static_cast<uint16_t>(c); break;
      default: static_cast<uint32_t*>(data_of(z))[i] = c; break;
    }
  }
  return z;
}

// The type that holds the values of two types: the wider within a family,
// nested when the families differ. Classic characters beside Unicode ones
// take room for any code point ⎕AVU may give them (the result is narrowed).
static ElType join_type(ElType a, ElType b) {
  if (a == b) return a;
  if (classic_beside_unicode(a, b)) return a == wchar32 || b == wchar32 ? wchar32 : wchar16;
  if (a == nested || b == nested || family_of(a) != family_of(b)) return nested;
  return widest(a, b);
}

// p's elements in type t, same shape (a new array). Nested targets hold each
// element as a scalar.
static Pocket* convert_array(Pocket* p, ElType t) {
  if (eltype_of(p) == char8 && is_unicode_char(t)) return classic_to_unicode(p, t);
  LocalRoot rp(p);
  uint32_t n = count_of(p), shape[MAX_RANK];
  copy_shape(shape, p);
  LocalRoot rz(new_shaped(t, rank_of(p), shape), true);
  Cursor c;
  cursor_open(&c, &rp);
  cursor_set_target(&c, t);
  if (t == nested) {
    if (n == 0) {   // the prototype: the shared 0 or blank, or p's own
      Addr a = c.as_pocket();
      pk(a)->refc++;
      slots_of(rz.p())[0] = a;
    }
    for (uint32_t i = 0; i < n; i++) {
      cursor_next(&c);   // may allocate a scalar that nobody holds yet
      Addr a = c.as_pocket();
      pk(a)->refc++;
      slots_of(rz.p())[i] = a;
    }
  } else {
    for (uint32_t i = 0; i < n; i++) {
      cursor_next(&c);
      cursor_store(c, t, data_of(rz.p()), i);
    }
  }
  return rz.give();
}

// The one element of a scalar as element bytes of type t (boolean: the value
// in byte 0; nested: the address of the item, a simple scalar standing for
// itself). Never allocates.
static void scalar_bytes(Pocket* x, ElType t, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (t == nested) {
    Addr a = eltype_of(x) == nested ? slots_of(x)[0] : addr_of(x);
    std::memcpy(out, &a, 4);
    return;
  }
  LocalRoot rx(x);
  Cursor c;
  cursor_open(&c, &rx);
  cursor_set_target(&c, t);
  cursor_next(&c);
  if (t == boolean) out[0] = static_cast<uint8_t>(c.as_int());
  else cursor_store(c, t, out, 0);
}

// ================================================================ fill element and prototype

// An array of p's shape holding p's fills.
static Pocket* simple_prototype(Pocket* p) {
  ElType t = eltype_of(p);
  if (rank_of(p) == 0) return simple_fill_scalar(t);
  uint32_t shape[MAX_RANK];
  copy_shape(shape, p);
  ElType ft = fill_type(t);
  Pocket* z = new_shaped(ft, rank_of(p), shape);
  uint8_t v[16];
  simple_fill_bytes(ft, v);
  elements_fill(ft, data_of(z), 0, count_of(z), v);
  return finish(z);
}

// A nested array with p's shape and every slot empty.
static Pocket* new_nested_like(Pocket* p) {
  uint32_t shape[MAX_RANK];
  copy_shape(shape, p);
  return new_shaped(nested, rank_of(p), shape);
}

// A stack of pockets kept in a nested vector, so that what it holds survives
// allocation and moves with the compactor. Slots above the top are empty.
struct PocketStack {
  LocalRoot root{nullptr, true};
  uint32_t top = 0;

  Pocket* at(uint32_t i) const { return pk(slots_of(root.p())[i]); }
  // Room for k more pushes (may allocate).
  void reserve(uint32_t k) {
    Pocket* s = root.p();
    uint32_t cap = s ? count_of(s) : 0;
    if (top + k <= cap) return;
    Pocket* bigger = new_vector(nested, 2 * cap + k + 14);
    s = root.p();
    if (s) {   // the references move with the slots
      std::memcpy(slots_of(bigger), slots_of(s), top * sizeof(Addr));
      std::memset(slots_of(s), 0, top * sizeof(Addr));
    }
    root.set(bigger);
  }
  // Takes a reference to p; room must have been reserved.
  void push(Pocket* p) {
    take_ref(p);
    slots_of(root.p())[top++] = addr_of(p);
  }
  // Hands the stack's reference on.
  Pocket* pop() {
    Addr* s = &slots_of(root.p())[--top];
    Pocket* p = pk(*s);
    *s = 0;
    return p;
  }
};

Pocket* prototype(Pocket* w) {
  if (!is_array(w)) return ref(w);
  if (kind_of(w) == KIND_SIMPLE) return simple_prototype(w);
  // Frame f is the source at slot 2f and the result being built at 2f+1;
  // next[f] the source item it is at.
  PocketStack st;
  std::vector<uint32_t> next;
  {
    LocalRoot rw(w);
    st.reserve(2);
    Pocket* d = new_nested_like(rw.p());
    st.push(rw.p());
    st.push(d);
    release(d);
    next.push_back(0);
  }
  for (;;) {
    uint32_t f = static_cast<uint32_t>(next.size()) - 1;
    Pocket* src = st.at(2 * f);
    uint32_t n = count_of(src);
    if (next[f] == (n ? n : 1)) {   // finished: hand the result to the frame below
      Pocket* done = st.pop();
      release(st.pop());
      next.pop_back();
      done = finish(done);
      if (next.empty()) return done;
      slots_of(st.at(st.top - 1))[next.back()++] = addr_of(done);
      continue;
    }
    Pocket* item = pk(slots_of(src)[next[f]]);
    if (!is_array(item)) {
      take_ref(item);
      slots_of(st.at(2 * f + 1))[next[f]++] = addr_of(item);
    } else if (kind_of(item) == KIND_SIMPLE) {
      Pocket* p = simple_prototype(item);
      slots_of(st.at(2 * f + 1))[next[f]++] = addr_of(p);
    } else {
      st.reserve(2);
      LocalRoot ri(pk(slots_of(st.at(2 * f))[next[f]]));
      Pocket* d = new_nested_like(ri.p());
      st.push(ri.p());
      st.push(d);
      release(d);
      next.push_back(0);
    }
  }
}

Pocket* fill_element(Pocket* w) {
  if (!is_array(w)) return ref(w);
  ElType t = eltype_of(w);
  if (t != nested) return simple_fill_scalar(t);
  Pocket* item = pk(slots_of(w)[0]);
  if (count_of(w) == 0) return ref(item);   // kept as a prototype already
  return prototype(item);
}

// The fill of w for padding a result of type t: element bytes for a simple
// result; for a nested one the fill item, placed in `hold` (take its address
// from hold.a when it is used: an allocation in between may move it).
static void fill_for(Pocket* w, ElType t, LocalRoot& hold, uint8_t out[16]) {
  if (t != nested) simple_fill_bytes(t, out);
  else hold.set(fill_element(w));
}

// The fill item held in `hold` as element bytes.
static void fill_item_bytes(const LocalRoot& hold, uint8_t out[16]) {
  std::memset(out, 0, 16);
  std::memcpy(out, &hold.a, 4);
}

// Sets the prototype slot of an empty nested result to the fill of `from`.
static void set_prototype(LocalRoot& z, Pocket* from) {
  LocalRoot rf(fill_element(from), true);
  slots_of(z.p())[0] = rf.a;
  rf.give();
}

// ================================================================ arguments

// An integer read tolerantly from a floating value: DOMAIN ERROR when it is
// not within 1e-14 (relative) of one or outside the 32-bit range.
static int64_t integer_of(double x, int msgid) {
  // Counts, lengths and amounts are 32-bit integers: beyond that range the
  // value is refused as no valid integer at all.
  if (!(x > -2147483648.5 && x < 2147483647.5)) raise_error(DOMAIN_ERROR, msgid);
  double r = std::nearbyint(x);
  if (x != r && std::fabs(x - r) > 1e-14 * std::fabs(x) && std::fabs(x) > 1e-14)
    raise_error(DOMAIN_ERROR, msgid);
  return static_cast<int64_t>(r);
}

static int64_t int32_range(int64_t v, int msgid) {
  if (v != static_cast<int32_t>(v)) raise_error(DOMAIN_ERROR, msgid);
  return v;
}

// The elements of p as integers, into out (count_of(p) of them).
static void read_integers(Pocket* p, int64_t* out, int msgid = 0) {
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r, msgid);
  ElType s = eltype_of(p);
  ElType t = s == int64 ? int64 : (s == boolean || s == int8 || s == int16 || s == int32) ? int32 : float64;
  cursor_set_target(&c, t);
  for (uint32_t i = 0, n = c.count; i < n; i++) {
    cursor_next(&c);
    out[i] = t == int64 ? int32_range(c.as_int64(), msgid) : t == int32 ? c.as_int() : integer_of(c.as_double(), msgid);
  }
}

// A length along an axis: a non-negative integer below 2^32.
static uint32_t length_of(int64_t v) {
  if (v < 0) raise_error(DOMAIN_ERROR);
  if (v > int64_t(UINT32_MAX)) raise_error(LIMIT_ERROR);
  return static_cast<uint32_t>(v);
}

// An axis as written, with ⎕IO taken off each value.
struct AxisArg {
  uint32_t n;
  double v[MAX_RANK + 1];
};

static void axis_read(Pocket* k, AxisArg* ax) {
  if (!is_array(k)) raise_error(SYNTAX_ERROR);
  if (rank_of(k) > 1) raise_error(RANK_ERROR, MSG_INVALID_AXIS);
  uint32_t n = count_of(k);
  if (n > MAX_RANK + 1) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
  LocalRoot rk(k);
  Cursor c;
  cursor_open(&c, &rk, MSG_INVALID_AXIS);
  if (is_char_type(eltype_of(k))) raise_error(DOMAIN_ERROR, MSG_INVALID_AXIS);
  cursor_set_target(&c, float64);
  int io = sysvar_int(SV_IO);
  ax->n = n;
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    ax->v[i] = c.as_double() - io;
  }
}

static bool is_integral(double v) { return v == std::nearbyint(v); }

// An integer axis below `limit`.
static uint32_t axis_index(double v, uint32_t limit) {
  if (!is_integral(v) || v < 0 || v >= limit) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
  return static_cast<uint32_t>(v);
}

// The single axis of catenate, rotate, split and partition: one value.
static double axis_single(Pocket* k) {
  if (is_array(k) && rank_of(k) > 1) raise_error(RANK_ERROR, MSG_INVALID_AXIS);
  AxisArg ax;
  axis_read(k, &ax);
  if (ax.n != 1) raise_error(LENGTH_ERROR, MSG_INVALID_AXIS);
  return ax.v[0];
}

// ================================================================ boxes and transposes

// A box of elements copied between two arrays of the same rank.
struct Box {
  uint32_t rank;
  uint32_t len[MAX_RANK];      // extent along each axis
  uint32_t sshape[MAX_RANK];   // shape of the source
  uint32_t zshape[MAX_RANK];   // shape of the destination
  uint32_t soff[MAX_RANK];     // where the box starts in the source
  uint32_t zoff[MAX_RANK];     // and in the destination
};

// Copies the box (never allocates). The arrays start at elements sbase and
// zbase of their data areas. Trailing axes that both arrays hold whole merge
// into one run, so whole rows and planes move as single block copies.
static void box_copy(ElType t, void* zd, uint64_t zbase, const void* sd, uint64_t sbase, const Box& b) {
  uint32_t r = b.rank;
  if (r == 0) {
    elements_copy(t, zd, zbase, sd, sbase, 1);
    return;
  }
  for (uint32_t i = 0; i < r; i++)
    if (b.len[i] == 0) return;
  uint64_t sst[MAX_RANK], zst[MAX_RANK];
  sst[r - 1] = zst[r - 1] = 1;
  for (uint32_t i = r - 1; i > 0; i--) {
    sst[i - 1] = sst[i] * b.sshape[i];
    zst[i - 1] = zst[i] * b.zshape[i];
  }
  uint64_t s0 = sbase, z0 = zbase;
  for (uint32_t i = 0; i < r; i++) s0 += b.soff[i] * sst[i], z0 += b.zoff[i] * zst[i];
  uint32_t last = r - 1;
  uint64_t run = b.len[last];
  while (last > 0 && b.len[last] == b.sshape[last] && b.len[last] == b.zshape[last]) {
    last--;
    run *= b.len[last];
  }
  uint32_t idx[MAX_RANK] = {};
  for (;;) {
    elements_copy(t, zd, z0, sd, s0, run);
    int i = static_cast<int>(last) - 1;
    for (; i >= 0; i--) {
      if (++idx[i] < b.len[i]) {
        s0 += sst[i], z0 += zst[i];
        break;
      }
      s0 -= (b.len[i] - 1) * sst[i], z0 -= (b.len[i] - 1) * zst[i];
      idx[i] = 0;
    }
    if (i < 0) return;
  }
}

// A boolean transpose other than the plain one (rank rz, shape zs; src[j]
// the bit stride in Y along result axis j; p the result axis that Y's last
// axis alone becomes, or rz). The result is written row by row along its
// last axis: a row whose bits lie together in Y is a bit run; when Y's last
// axis became result axis p, rows go eight at a time as 8 x 8 blocks between
// axis p and the last; otherwise each row gathers 64 bits per write.
static void bits_transpose_general(void* zd, const void* wd, uint32_t rz, const uint32_t* zs, const uint64_t* src,
                                   uint32_t p) {
  uint32_t last = rz - 1;
  uint64_t zst[MAX_RANK];
  zst[last] = 1;
  for (uint32_t j = last; j > 0; j--) zst[j - 1] = zst[j] * zs[j];
  enum { RUNS, BLOCKS, GATHER } mode = src[last] == 1 ? RUNS : p < last && src[p] == 1 ? BLOCKS : GATHER;
  // The odometer walks the result axes but the last (and p for blocks).
  uint32_t axes[MAX_RANK], na = 0;
  for (uint32_t j = 0; j < last; j++)
    if (!(mode == BLOCKS && j == p)) axes[na++] = j;
  uint32_t idx[MAX_RANK] = {};
  uint64_t s0 = 0, z0 = 0, row = zs[last];
  for (;;) {
    if (mode == RUNS) bits_copy(zd, z0, wd, s0, row);
    else if (mode == BLOCKS) bits_transpose_strided(zd, z0, zst[p], wd, s0, src[last], row, zs[p]);
    else bits_gather(zd, z0, wd, s0, src[last], row);
    int i = static_cast<int>(na) - 1;
    for (; i >= 0; i--) {
      uint32_t a = axes[i];
      if (++idx[i] < zs[a]) {
        s0 += src[a], z0 += zst[a];
        break;
      }
      s0 -= (zs[a] - 1) * src[a], z0 -= (zs[a] - 1) * zst[a];
      idx[i] = 0;
    }
    if (i < 0) return;
  }
}

// A plane's columns in chunks among the worker threads: each chunk writes
// the rows of the result that its columns become.
namespace {
struct PlaneJob {
  const char* y;
  char* z;
  uint64_t rows, cols, size;
  WidthLoops loops;
};
}  // namespace

static uint32_t plane_chunk(const void* a, const void* b, void*, size_t n, uint32_t) {
  const PlaneJob& job = *static_cast<const PlaneJob*>(b);
  uint64_t c0 = uint64_t(static_cast<const char*>(a) - job.y) / job.size;
  job.loops.transpose(job.z, job.y, job.rows, job.cols, c0, c0 + n);
  return 0;
}

// Y's axis i becomes the result's axis x[i]; axes that meet take the
// diagonal. The values of x cover 0 .. max without a gap (checked by the
// callers).
static Pocket* transpose_core(Pocket* w, const uint32_t* x) {
  uint32_t r = rank_of(w), rz = 0;
  bool identity = true;
  for (uint32_t i = 0; i < r; i++) {
    rz = x[i] + 1 > rz ? x[i] + 1 : rz;
    identity &= x[i] == i;
  }
  if (identity) return ref(w);
  uint32_t ws[MAX_RANK], zs[MAX_RANK];
  uint64_t wst[MAX_RANK], src[MAX_RANK];   // strides of Y; Y stride of each result axis
  copy_shape(ws, w);
  wst[r - 1] = 1;
  for (uint32_t i = r - 1; i > 0; i--) wst[i - 1] = wst[i] * ws[i];
  for (uint32_t j = 0; j < rz; j++) zs[j] = UINT32_MAX, src[j] = 0;
  for (uint32_t i = 0; i < r; i++) {
    uint32_t j = x[i];
    zs[j] = ws[i] < zs[j] ? ws[i] : zs[j];
    src[j] += wst[i];
  }
  ElType t = eltype_of(w);
  uint32_t n = element_count(rz, zs);
  LocalRoot rw(w);
  LocalRoot rz_(new_shaped(t, rz, zs), true);
  if (n == 0) {
    if (t == nested) set_prototype(rz_, rw.p());
    return finish(rz_.give());
  }
  Pocket* z = rz_.p();
  void* zd = data_of(z);
  const void* wd = data_of(rw.p());
  uint32_t lb = eltype_desc[t].log2bits;
  bool swap_last_two = rz == r && r >= 2 && x[r - 1] == r - 2 && x[r - 2] == r - 1;
  for (uint32_t i = 0; swap_last_two && i + 2 < r; i++) swap_last_two = x[i] == i;
  if (swap_last_two) {   // matrices, or planes of them: in tiles
    uint64_t rows = ws[r - 2], cols = ws[r - 1], plane = rows * cols, sz = elem_bytes(t);
    for (uint64_t b = 0, nb = n / plane; b < nb; b++) {
      char* zp = static_cast<char*>(zd) + b * plane * sz;
      const char* yp = static_cast<const char*>(wd) + b * plane * sz;
      if (t == boolean) {
        bits_transpose(zd, b * plane, wd, b * plane, rows, cols);
      } else if (plane >= PARALLEL_KERNEL_MIN && cols > 1 && t != nested) {   // (as for rotate)
        PlaneJob job{yp, zp, rows, cols, sz, width_loops[lb]};
        parallel_blocks({plane_chunk, yp, &job, nullptr, uint32_t(8 * sz), 0, 0, cols, 0});
      } else {
        width_loops[lb].transpose(zp, yp, rows, cols, 0, cols);
      }
    }
  } else if (t == boolean) {
    uint32_t p = x[r - 1];   // where Y's last axis goes, if no other axis meets it there
    for (uint32_t i = 0; i + 1 < r; i++)
      if (x[i] == p) p = rz;
    bits_transpose_general(zd, wd, rz, zs, src, p);
  } else {
    uint64_t inner = zs[rz - 1], stride = src[rz - 1], s0 = 0, pos = 0;
    uint32_t idx[MAX_RANK] = {};
    for (;;) {
      width_loops[lb].gather(elem_at(zd, t, pos), wd, s0, stride, inner);
      pos += inner;
      int i = static_cast<int>(rz) - 2;
      for (; i >= 0; i--) {
        if (++idx[i] < zs[i]) {
          s0 += src[i];
          break;
        }
        s0 -= (zs[i] - 1) * src[i];
        idx[i] = 0;
      }
      if (i < 0) break;
    }
  }
  if (t == nested) refs_raise(slots_of(z), n);
  return finish(rz_.give());
}

// ================================================================ shape, reshape, ravel, table

Pocket* struct_shape(Pocket* w) {
  uint32_t r = rank_of(w);
  if (r == 0) return ref(perm_empty_num());
  uint32_t s[MAX_RANK];
  copy_shape(s, w);
  bool big = false;
  for (uint32_t i = 0; i < r; i++) big |= s[i] > uint32_t(INT32_MAX);
  Pocket* z = new_vector(big ? float64 : int32, r);
  for (uint32_t i = 0; i < r; i++) {
    if (big) static_cast<double*>(data_of(z))[i] = s[i];
    else static_cast<int32_t*>(data_of(z))[i] = static_cast<int32_t>(s[i]);
  }
  return z;
}

Pocket* struct_reshape(Pocket* a, Pocket* w) {
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  uint32_t n = count_of(a);
  if (n > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  int64_t v[MAX_RANK];
  read_integers(a, v);
  uint32_t s[MAX_RANK];
  for (uint32_t i = 0; i < n; i++) s[i] = length_of(v[i]);
  return struct_reshape_to(w, n, s);
}

Pocket* struct_reshape_to(Pocket* w, uint32_t rank, const uint32_t* shape) {
  if (rank > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t n = element_count(rank, shape);
  if (rank == rank_of(w) && std::memcmp(shape, shape_of(w), rank * sizeof(uint32_t)) == 0) return ref(w);
  ElType t = eltype_of(w);
  uint32_t m = count_of(w);
  LocalRoot rw(w);
  LocalRoot hold(nullptr, true);
  uint8_t v[16];
  if (n == 0 || m == 0) {   // nothing to repeat: fill elements, or an empty result
    ElType zt = t == nested ? nested : n == 0 ? t : fill_type(t);
    fill_for(rw.p(), zt, hold, v);
    LocalRoot rz(new_shaped(zt, rank, shape), true);
    if (zt == nested) fill_item_bytes(hold, v);
    elements_fill(zt, data_of(rz.p()), 0, n ? n : zt == nested, v);   // an empty result: the prototype
    return finish(rz.give());
  }
  if (m == 1) {   // one element: a fill by words, booleans by a byte pattern
    ElType zt = value_type(w) == boolean && n > 1 ? boolean : t;
    Pocket* z = new_shaped(zt, rank, shape);
    scalar_bytes(rw.p(), zt, v);
    elements_fill(zt, data_of(z), 0, n, v);
    return finish(z);
  }
  Pocket* z = new_shaped(t, rank, shape);
  void* zd = data_of(z);
  uint64_t filled = m < n ? m : n;
  elements_copy(t, zd, 0, data_of(rw.p()), 0, filled);
  while (filled < n) {   // doubling copies of whole periods
    uint64_t k = n - filled < filled ? n - filled : filled;
    elements_copy(t, zd, filled, zd, 0, k);
    filled += k;
  }
  return finish(z);
}

// w's elements under another shape of the same count.
static Pocket* reshape_view(Pocket* w, uint32_t rank, const uint32_t* shape) {
  if (rank == rank_of(w) && std::memcmp(shape, shape_of(w), rank * sizeof(uint32_t)) == 0) return ref(w);
  LocalRoot rw(w);
  ElType t = eltype_of(w);
  uint32_t n = count_of(w);
  Pocket* z = new_shaped(t, rank, shape);
  w = rw.p();
  elements_copy(t, data_of(z), 0, data_of(w), 0, n ? n : (t == nested ? 1 : 0));
  return z;
}

Pocket* struct_ravel(Pocket* w, Pocket* axis) {
  uint32_t r = rank_of(w);
  if (!axis) {
    uint32_t n = count_of(w);
    return reshape_view(w, 1, &n);
  }
  AxisArg ax;
  axis_read(axis, &ax);
  uint32_t s[MAX_RANK], zs[MAX_RANK + 1], zr;
  copy_shape(s, w);
  if (ax.n == 0) {   // a new last axis
    zr = r + 1;
    std::memcpy(zs, s, r * sizeof(uint32_t));
    zs[r] = 1;
  } else if (ax.n == 1 && !is_integral(ax.v[0])) {   // a new axis between two
    double q = ax.v[0];
    if (!(q > -1 && q < r)) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
    uint32_t p = static_cast<uint32_t>(std::floor(q) + 1);
    zr = r + 1;
    for (uint32_t i = 0, j = 0; i < zr; i++) zs[i] = i == p ? 1 : s[j++];
  } else {   // consecutive axes merge into one
    uint32_t first = axis_index(ax.v[0], r);
    for (uint32_t i = 1; i < ax.n; i++)
      if (axis_index(ax.v[i], r) != first + i) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
    zr = r - ax.n + 1;
    std::memcpy(zs, s, first * sizeof(uint32_t));
    zs[first] = element_count(ax.n, s + first);
    std::memcpy(zs + first + 1, s + first + ax.n, (r - first - ax.n) * sizeof(uint32_t));
  }
  if (zr > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  return reshape_view(w, zr, zs);
}

Pocket* struct_table(Pocket* w) {
  uint32_t r = rank_of(w), s[MAX_RANK], zs[2] = {1, 1};
  copy_shape(s, w);
  if (r > 0) zs[0] = s[0], zs[1] = element_count(r - 1, s + 1);
  return reshape_view(w, 2, zs);
}

// ================================================================ catenate and laminate

// Joins a and w along axis k of the result (rank rz). sa and sw are the
// arguments' shapes seen at rank rz (length 1 along k for a lower rank); an
// extended argument is a scalar repeated over its whole block.
static Pocket* join(Pocket* a, Pocket* w, uint32_t rz, const uint32_t* sa, const uint32_t* sw, uint32_t k,
                    bool ext_a, bool ext_w) {
  for (uint32_t i = 0; i < rz; i++)
    if (i != k && sa[i] != sw[i]) raise_error(LENGTH_ERROR);
  uint64_t lk = uint64_t(sa[k]) + sw[k];
  if (lk > UINT32_MAX) raise_error(LIMIT_ERROR);
  uint32_t zs[MAX_RANK];
  std::memcpy(zs, sa, rz * sizeof(uint32_t));
  zs[k] = static_cast<uint32_t>(lk);
  uint32_t n = element_count(rz, zs);
  uint64_t outer = product(zs, 0, k), inner = product(zs, k + 1, rz);
  uint64_t na = sa[k] * inner, nw = sw[k] * inner;   // per block of the outer axes
  // The result type: an argument that adds no elements does not count.
  ElType ta = value_type(a), tw = value_type(w), zt;
  bool a_adds = outer * na > 0, w_adds = outer * nw > 0;
  zt = a_adds && !w_adds ? ta : w_adds && !a_adds ? tw : !a_adds ? eltype_of(a) : join_type(ta, tw);
  LocalRoot xa(a), xw(w), ca(nullptr, true), cw(nullptr, true), hold(nullptr, true);
  // An extended scalar is converted as it is stored, except a classic
  // character, which only a conversion of its own makes Unicode.
  bool classic = a_adds && w_adds && classic_beside_unicode(eltype_of(a), eltype_of(w));
  if (a_adds && (!ext_a || classic) && eltype_of(a) != zt) ca.set(convert_array(xa.p(), zt));
  // (a conversion may have moved w: it is read through its root)
  if (w_adds && (!ext_w || classic) && eltype_of(xw.p()) != zt) cw.set(convert_array(xw.p(), zt));
  LocalRoot rz_(new_shaped(zt, rz, zs), true);
  if (n == 0) {
    if (zt == nested) set_prototype(rz_, xa.p());   // nested only when X is
    return finish(rz_.give());
  }
  Pocket* pa = ca.p() ? ca.p() : xa.p();
  Pocket* pw = cw.p() ? cw.p() : xw.p();
  uint8_t fa[16], fw[16];
  if (ext_a) scalar_bytes(pa, zt, fa);
  if (ext_w) scalar_bytes(pw, zt, fw);
  void* zd = data_of(rz_.p());
  const void* ad = data_of(pa);
  const void* wd = data_of(pw);
  uint64_t pos = 0;
  for (uint64_t o = 0; o < outer; o++) {
    if (ext_a) elements_fill(zt, zd, pos, na, fa);
    else elements_copy(zt, zd, pos, ad, o * na, na);
    pos += na;
    if (ext_w) elements_fill(zt, zd, pos, nw, fw);
    else elements_copy(zt, zd, pos, wd, o * nw, nw);
    pos += nw;
  }
  if (classic) narrow_in_place(rz_.p());
  return finish(rz_.give());
}

// The shape of an argument of rank r seen at rank rz along axis k: its own,
// or with a length-1 axis put in at k, or (a scalar) the other's shape with
// length 1 at k.
static void shape_at_rank(Pocket* p, Pocket* other, uint32_t rz, uint32_t k, uint32_t* out, bool* ext) {
  uint32_t r = rank_of(p);
  *ext = false;
  if (r == rz) {
    copy_shape(out, p);
  } else if (r + 1 == rz) {
    const uint32_t* s = shape_of(p);
    for (uint32_t i = 0, j = 0; i < rz; i++) out[i] = i == k ? 1 : s[j++];
  } else {   // a scalar beside an array of rank 2 or more
    copy_shape(out, other);
    out[k] = 1;
    *ext = true;
  }
}

static Pocket* laminate(Pocket* a, Pocket* w, double q) {
  uint32_t ra = rank_of(a), rw = rank_of(w);
  if (ra && rw && ra != rw) raise_error(RANK_ERROR);
  Pocket* big = rw ? w : a;
  uint32_t r = rank_of(big);
  if (ra && rw && std::memcmp(shape_of(a), shape_of(w), r * sizeof(uint32_t)) != 0) raise_error(LENGTH_ERROR);
  if (!(q > -1 && q < r)) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
  if (r + 1 > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t p = static_cast<uint32_t>(std::floor(q) + 1);
  uint32_t s[MAX_RANK + 1];
  const uint32_t* bs = shape_of(big);
  for (uint32_t i = 0, j = 0; i <= r; i++) s[i] = i == p ? 1 : bs[j++];
  return join(a, w, r + 1, s, s, p, ra == 0 && r > 0, rw == 0 && r > 0);
}

// X,Y of two non-empty vectors or scalars of one type, the commonest case,
// without the general join's bookkeeping. Not for int8 beside a single
// element, which may be a boolean held as int8.
static bool catenate_is_plain(Pocket* a, Pocket* w) {
  ElType t = eltype_of(a);
  if (rank_of(a) > 1 || rank_of(w) > 1 || t != eltype_of(w)) return false;
  uint32_t na = count_of(a), nw = count_of(w);
  return na && nw && !(t == int8 && (na == 1 || nw == 1));
}

static Pocket* catenate_plain(Pocket* a, Pocket* w) {
  ElType t = eltype_of(a);
  uint64_t na = count_of(a), nw = count_of(w);
  if (na + nw > UINT32_MAX) raise_error(LIMIT_ERROR);
  LocalRoot ra(a), rw(w);
  Pocket* z = new_vector(t, static_cast<uint32_t>(na + nw));
  elements_copy(t, data_of(z), 0, data_of(ra.p()), 0, na);
  elements_copy(t, data_of(z), na, data_of(rw.p()), 0, nw);
  return z;
}

Pocket* struct_catenate(Pocket* a, Pocket* w, Pocket* axis, bool first_axis) {
  if (!axis && catenate_is_plain(a, w)) return catenate_plain(a, w);
  uint32_t ra = rank_of(a), rw = rank_of(w), r = ra > rw ? ra : rw;
  uint32_t rz = r ? r : 1;
  uint32_t k;
  if (axis) {
    double q = axis_single(axis);
    if (!is_integral(q)) return laminate(a, w, q);
    k = axis_index(q, rz);
  } else {
    k = first_axis ? 0 : rz - 1;
  }
  if (ra && rw && ra != rw && ra + 1 != rw && rw + 1 != ra) raise_error(RANK_ERROR);
  uint32_t sa[MAX_RANK], sw[MAX_RANK];
  bool ext_a, ext_w;
  shape_at_rank(a, w, rz, k, sa, &ext_a);
  shape_at_rank(w, a, rz, k, sw, &ext_w);
  return join(a, w, rz, sa, sw, k, ext_a, ext_w);
}

// ================================================================ reverse and rotate

static Pocket* reverse(Pocket* w, uint32_t k) {
  uint32_t r = rank_of(w), s[MAX_RANK];
  copy_shape(s, w);
  uint64_t n = s[k], outer = product(s, 0, k), inner = product(s, k + 1, r);
  if (n <= 1 || outer * inner == 0) return ref(w);
  ElType t = eltype_of(w);
  LocalRoot rw(w);
  Pocket* z = new_shaped(t, r, s);
  void* zd = data_of(z);
  const void* wd = data_of(rw.p());
  if (inner == 1) {
    for (uint64_t o = 0; o < outer; o++) {
      if (t == boolean) bits_reverse_copy(zd, o * n, wd, o * n, n);
      else width_loops[eltype_desc[t].log2bits].reverse(elem_at(zd, t, o * n), elem_at(wd, t, o * n), n);
    }
    if (t == nested) refs_raise(slots_of(z), outer * n);
  } else {
    for (uint64_t o = 0; o < outer; o++)
      for (uint64_t j = 0; j < n; j++)
        elements_copy(t, zd, (o * n + j) * inner, wd, (o * n + n - 1 - j) * inner, inner);
  }
  return z;
}

// Boolean columns rotated each by its own amount (0 <= m < n): the n x inner
// bit matrix of each block of the outer axes is taken 64 columns at a time,
// transposed so that each column is a row, rotated by two bit runs, and
// transposed back. Never allocates in the workspace.
static void bits_rotate_columns(void* zd, const void* wd, uint64_t outer, uint64_t n, uint64_t inner,
                                const int64_t* amount) {
  uint64_t row_bytes = (n + 7) / 8 + 1;   // each column starts on a byte
  const uint64_t BLOCK = n <= (1u << 23) ? 64 : 8;   // very long columns a few at a time
  std::vector<uint8_t> cols(BLOCK * row_bytes), rotated(BLOCK * row_bytes);
  uint64_t stride = 8 * row_bytes;
  for (uint64_t o = 0; o < outer; o++) {
    uint64_t base = o * n * inner;
    for (uint64_t i0 = 0; i0 < inner; i0 += BLOCK) {
      uint64_t k = inner - i0 < BLOCK ? inner - i0 : BLOCK;
      bits_transpose_strided(cols.data(), 0, stride, wd, base + i0, inner, n, k);
      for (uint64_t c = 0; c < k; c++) {
        uint64_t m = static_cast<uint64_t>(amount[o * inner + i0 + c]);
        bits_copy(rotated.data(), c * stride, cols.data(), c * stride + m, n - m);
        bits_copy(rotated.data(), c * stride + n - m, cols.data(), c * stride, m);
      }
      bits_transpose_strided(zd, base + i0, inner, rotated.data(), 0, stride, k, n);
    }
  }
}

// A rotate by one amount of a large array in chunks of the result among the
// worker threads: each vector along the axis (`len` elements of `size`
// bytes, the axis and the axes after it) is its source from element m on,
// then its start.
namespace {
struct RotateJob {
  const char* w;
  char* z;
  uint64_t len, m, size;
};
}  // namespace

static uint32_t rotate_chunk(const void*, const void* b, void* z, size_t n, uint32_t) {
  const RotateJob& job = *static_cast<const RotateJob*>(b);
  uint64_t e = uint64_t(static_cast<char*>(z) - job.z) / job.size, end = e + n;
  while (e < end) {
    uint64_t row = e / job.len, at = e % job.len, from = at + job.m;
    if (from >= job.len) from -= job.len;
    uint64_t run = std::min({end - e, job.len - at, job.len - from});   // to the row's end or the wrap
    std::memcpy(job.z + e * job.size, job.w + (row * job.len + from) * job.size, run * job.size);
    e += run;
  }
  return 0;
}

static Pocket* rotate(Pocket* a, Pocket* w, uint32_t k) {
  uint32_t r = rank_of(w), s[MAX_RANK];
  copy_shape(s, w);
  uint64_t n = s[k], outer = product(s, 0, k), inner = product(s, k + 1, r);
  uint32_t na = count_of(a);
  bool single = na == 1;
  if (!single) {   // one amount per vector along k
    if (rank_of(a) != r - 1) raise_error(RANK_ERROR);
    const uint32_t* sa = shape_of(a);
    for (uint32_t i = 0, j = 0; i < r; i++)
      if (i != k && sa[j++] != s[i]) raise_error(LENGTH_ERROR);
  }
  std::vector<int64_t> amount(na);
  read_integers(a, amount.data());
  if (n <= 1 || outer * inner == 0) return ref(w);
  bool moves = false;
  for (int64_t& x : amount) {
    x %= int64_t(n);
    if (x < 0) x += n;
    moves |= x != 0;
  }
  if (!moves) return ref(w);
  ElType t = eltype_of(w);
  LocalRoot rw(w);
  Pocket* z = new_shaped(t, r, s);
  void* zd = data_of(z);
  const void* wd = data_of(rw.p());
  uint64_t count = outer * n * inner;
  // (Not nested: chunks an interrupt stopped would leave slots whose counts
  // were never raised.)
  if (single && t != boolean && t != nested && count >= PARALLEL_KERNEL_MIN) {
    uint32_t sz = elem_bytes(t);
    RotateJob job{static_cast<const char*>(wd), static_cast<char*>(zd), n * inner, uint64_t(amount[0]) * inner, sz};
    LocalRoot rz(z, true);   // an interrupt releases it
    parallel_blocks({rotate_chunk, nullptr, &job, zd, 0, 0, 8 * sz, count, 0});
    return rz.give();
  }
  if (single || inner == 1) {   // each vector along k is one run: two block copies
    for (uint64_t o = 0; o < outer; o++) {
      uint64_t m = amount[single ? 0 : o], base = o * n * inner;
      elements_copy(t, zd, base, wd, base + m * inner, (n - m) * inner);
      elements_copy(t, zd, base + (n - m) * inner, wd, base, m * inner);
    }
    return z;
  }
  if (t == boolean) {
    bits_rotate_columns(zd, wd, outer, n, inner, amount.data());
    return z;
  }
  for (uint64_t o = 0; o < outer; o++) {
    for (uint64_t i = 0; i < inner; i++) {
      uint64_t m = amount[o * inner + i], base = o * n * inner + i;
      width_loops[eltype_desc[t].log2bits].rotate_column(elem_at(zd, t, base), elem_at(wd, t, base), n, inner, m);
    }
  }
  if (t == nested) refs_raise(slots_of(z), outer * n * inner);
  return z;
}

Pocket* struct_rotate(Pocket* a, Pocket* w, Pocket* axis, bool first_axis) {
  uint32_t r = rank_of(w);
  uint32_t k;
  if (axis) {
    k = axis_index(axis_single(axis), r);
  } else if (r == 0) {   // a scalar: nothing moves, but the amount must be one
    if (a) {
      if (count_of(a) != 1) raise_error(RANK_ERROR);
      int64_t v;
      read_integers(a, &v);
    }
    return ref(w);
  } else {
    k = first_axis ? 0 : r - 1;
  }
  return a ? rotate(a, w, k) : reverse(w, k);
}

// ================================================================ transpose

Pocket* struct_transpose(Pocket* a, Pocket* w) {
  uint32_t r = rank_of(w), x[MAX_RANK];
  if (!a) {
    for (uint32_t i = 0; i < r; i++) x[i] = r - 1 - i;
    return r <= 1 ? ref(w) : transpose_core(w, x);
  }
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  if (count_of(a) != r) raise_error(LENGTH_ERROR);
  int64_t v[MAX_RANK];
  read_integers(a, v);
  int io = sysvar_int(SV_IO);
  bool seen[MAX_RANK] = {};
  uint32_t rz = 0;
  for (uint32_t i = 0; i < r; i++) {
    int64_t j = v[i] - io;
    if (j < 0 || j >= int64_t(r)) raise_error(DOMAIN_ERROR);
    x[i] = static_cast<uint32_t>(j);
    seen[j] = true;
    rz = x[i] + 1 > rz ? x[i] + 1 : rz;
  }
  for (uint32_t j = 0; j < rz; j++)
    if (!seen[j]) raise_error(RANK_ERROR);
  return transpose_core(w, x);
}

// ================================================================ take and drop

static Pocket* take_drop(Pocket* a, Pocket* w, Pocket* axis, bool drop) {
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  uint32_t nx = count_of(a), r = rank_of(w), rz = r;
  uint32_t axes[MAX_RANK];
  if (axis) {
    AxisArg ax;
    axis_read(axis, &ax);
    bool used[MAX_RANK] = {};
    for (uint32_t i = 0; i < ax.n; i++) {
      axes[i] = axis_index(ax.v[i], r);
      if (used[axes[i]]) raise_error(INDEX_ERROR, MSG_REPEATED_AXIS);
      used[axes[i]] = true;
    }
    if (nx != ax.n) raise_error(LENGTH_ERROR);
  } else {
    if (nx > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
    if (r == 0) rz = nx;   // a scalar has as many axes of length 1 as X has items
    else if (nx > r) raise_error(RANK_ERROR);
    for (uint32_t i = 0; i < nx; i++) axes[i] = i;
  }
  int64_t v[MAX_RANK];
  read_integers(a, v);
  uint32_t ws[MAX_RANK];
  if (r) copy_shape(ws, w);
  else std::fill(ws, ws + rz, 1u);
  // Per axis: the result's length and where it starts in Y (negative: fill first).
  uint32_t len[MAX_RANK];
  int64_t start[MAX_RANK];
  for (uint32_t j = 0; j < rz; j++) len[j] = ws[j], start[j] = 0;
  for (uint32_t i = 0; i < nx; i++) {
    uint32_t j = axes[i];
    int64_t x = v[i];
    // Dropping more than the length leaves nothing, however much more.
    uint64_t amount = x < 0 ? uint64_t(-x) : uint64_t(x);
    uint32_t mag = drop ? uint32_t(std::min<uint64_t>(amount, ws[j])) : length_of(int64_t(amount));
    if (!drop) {
      len[j] = mag;
      start[j] = x >= 0 ? 0 : int64_t(ws[j]) - mag;
    } else {
      len[j] = mag >= ws[j] ? 0 : ws[j] - mag;
      start[j] = x >= 0 ? (mag < ws[j] ? mag : ws[j]) : 0;
    }
  }
  bool same = rz == r;
  for (uint32_t j = 0; j < rz && same; j++) same = len[j] == ws[j] && start[j] == 0;
  if (same) return ref(w);
  if (rz > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t n = element_count(rz, len);
  // The part of Y that the result holds, and whether anything is padding.
  Box b;
  b.rank = rz;
  bool pad = false, any = true;
  for (uint32_t j = 0; j < rz; j++) {
    int64_t lo = start[j] > 0 ? start[j] : 0;
    int64_t hi = start[j] + len[j] < ws[j] ? start[j] + len[j] : ws[j];
    if (hi <= lo) any = false, hi = lo;
    pad |= lo > start[j] || hi < start[j] + len[j];
    b.len[j] = static_cast<uint32_t>(hi - lo);
    b.sshape[j] = ws[j];
    b.zshape[j] = len[j];
    b.soff[j] = static_cast<uint32_t>(lo);
    b.zoff[j] = static_cast<uint32_t>(lo - start[j]);
  }
  ElType t = eltype_of(w);
  LocalRoot rw(w), hold(nullptr, true);
  uint8_t fill[16];
  if (pad || n == 0) fill_for(rw.p(), t, hold, fill);
  LocalRoot rz_(new_shaped(t, rz, len), true);
  void* zd = data_of(rz_.p());
  if (n == 0) {
    if (t == nested) slots_of(rz_.p())[0] = hold.a, take_ref(hold.p());
    return finish(rz_.give());
  }
  if (pad && t != nested) {
    // When the box is one run of the result (every axis but the first whole),
    // only what lies before and after it is filled.
    bool run = any;
    for (uint32_t j = 1; j < rz && run; j++) run = b.len[j] == len[j];
    uint64_t from = 0, to = 0;
    if (run) {
      uint64_t slab = product(len, 1, rz);
      from = b.zoff[0] * slab;
      to = from + b.len[0] * slab;
    }
    elements_fill(t, zd, 0, from, fill);
    elements_fill(t, zd, to, n - to, fill);
  }
  if (any) box_copy(t, zd, 0, data_of(rw.p()), 0, b);
  if (pad && t == nested) {   // the slots the box left empty get the fill item
    Addr* s = slots_of(rz_.p());
    for (uint32_t i = 0; i < n; i++)
      if (!s[i]) s[i] = hold.a, hold.p()->refc++;
  }
  return finish(rz_.give());
}

Pocket* struct_take(Pocket* a, Pocket* w, Pocket* axis) { return take_drop(a, w, axis, false); }
Pocket* struct_drop(Pocket* a, Pocket* w, Pocket* axis) { return take_drop(a, w, axis, true); }

// ================================================================ first, enclose

// Element i of a simple array as a scalar.
static Pocket* element_scalar(Pocket* w, uint32_t i) {
  ElType t = eltype_of(w);
  const void* d = data_of(w);
  switch (t) {
    case boolean: return ref(bit_get(d, i) ? perm_one() : perm_zero());
    case int8: return make_int_scalar(static_cast<const int8_t*>(d)[i]);
    case int16: return make_int_scalar(static_cast<const int16_t*>(d)[i]);
    case int32: return make_int_scalar(static_cast<const int32_t*>(d)[i]);
    default: break;
  }
  LocalRoot rw(w);
  Pocket* z = new_scalar(t);
  std::memcpy(data_of(z), elem_at(data_of(rw.p()), t, i), elem_bytes(t));
  return z;
}

Pocket* struct_element(Pocket* w, uint32_t i) { return element_scalar(w, i); }
Pocket* struct_hold(Pocket* z) { return finish(z); }

Pocket* struct_first(Pocket* w) {
  if (!is_array(w)) return ref(w);
  ElType t = eltype_of(w);
  if (t == nested) return ref(pk(slots_of(w)[0]));   // of an empty array: its prototype
  if (rank_of(w) == 0) return ref(w);
  if (count_of(w) == 0) return simple_fill_scalar(t);
  return element_scalar(w, 0);
}

// ⊂Y: a simple scalar (or an object) stands for itself.
static Pocket* enclose_whole(Pocket* w) {
  if (!is_array(w) || is_simple_scalar(w)) return ref(w);
  LocalRoot rw(w);
  Pocket* z = new_scalar(nested);
  slots_of(z)[0] = rw.a;
  take_ref(rw.p());
  return z;
}

// The items of w along the axes k[0..q): the result has w's other axes, and
// each item the sub-array along k, its axes in the order of k.
static Pocket* cut_items(Pocket* w, const uint32_t* k, uint32_t q) {
  uint32_t r = rank_of(w), ws[MAX_RANK], x[MAX_RANK], zs[MAX_RANK], is[MAX_RANK];
  copy_shape(ws, w);
  bool in_k[MAX_RANK] = {};
  for (uint32_t j = 0; j < q; j++) in_k[k[j]] = true;
  uint32_t zr = 0;
  for (uint32_t i = 0; i < r; i++)
    if (!in_k[i]) x[i] = zr, zs[zr++] = ws[i];
  for (uint32_t j = 0; j < q; j++) x[k[j]] = zr + j, is[j] = ws[k[j]];
  ElType t = eltype_of(w);
  if (q == 0 && t != nested) return ref(w);   // every simple scalar encloses to itself
  uint64_t outer = product(zs, 0, zr), isize = product(is, 0, q);
  LocalRoot rw(w);
  if (outer == 0) {   // no items: the prototype is an item of fills
    LocalRoot f(fill_element(rw.p()), true);
    LocalRoot e(enclose_whole(f.p()), true);
    LocalRoot proto(struct_reshape_to(e.p(), q, is), true);
    LocalRoot rz(new_shaped(nested, zr, zs), true);
    slots_of(rz.p())[0] = proto.a;
    proto.give();
    return finish(rz.give());
  }
  LocalRoot rt(transpose_core(rw.p(), x), true);
  LocalRoot rz(new_shaped(nested, zr, zs), true);
  for (uint64_t o = 0; o < outer; o++) {
    Pocket* item;
    if (q == 0) {
      item = enclose_whole(pk(slots_of(rt.p())[o]));
    } else {
      LocalRoot ri(new_shaped(t, q, is), true);
      if (isize == 0 && t == nested) set_prototype(ri, rt.p());
      elements_copy(t, data_of(ri.p()), 0, data_of(rt.p()), o * isize, isize);
      item = finish(ri.give());
    }
    slots_of(rz.p())[o] = addr_of(item);
  }
  return finish(rz.give());
}

Pocket* struct_enclose(Pocket* w, Pocket* axis) {
  if (!axis) return enclose_whole(w);
  AxisArg ax;
  axis_read(axis, &ax);
  uint32_t r = rank_of(w), k[MAX_RANK];
  bool used[MAX_RANK] = {};
  for (uint32_t j = 0; j < ax.n; j++) {
    k[j] = axis_index(ax.v[j], r);
    if (used[k[j]]) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
    used[k[j]] = true;
  }
  return cut_items(w, k, ax.n);
}

// ================================================================ mix and split

Pocket* struct_mix(Pocket* w, Pocket* axis) {
  if (!is_array(w) || eltype_of(w) != nested) return ref(w);
  uint32_t ry = rank_of(w), n = count_of(w), m = n ? n : 1;
  // The items' largest rank, the shape that holds each of them, and the type.
  uint32_t ri = 0;
  const Addr* s = slots_of(w);
  for (uint32_t i = 0; i < m; i++) {
    Pocket* it = pk(s[i]);
    uint32_t q = is_array(it) ? rank_of(it) : 0;
    ri = q > ri ? q : ri;
  }
  if (ry + ri > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
  uint32_t S[MAX_RANK] = {};
  ElType zt = boolean;
  bool scalars_only = true;
  for (uint32_t i = 0; i < m; i++) {
    Pocket* it = pk(s[i]);
    if (!is_array(it)) {
      zt = nested;
      for (uint32_t a = 0; a < ri; a++) S[a] = S[a] ? S[a] : 1;
      continue;
    }
    uint32_t q = rank_of(it);
    scalars_only &= kind_of(it) == KIND_SIMPLE && q == 0;
    for (uint32_t a = 0; a < ri; a++) {
      uint32_t l = a < ri - q ? 1 : shape_of(it)[a - (ri - q)];
      S[a] = l > S[a] ? l : S[a];
    }
    ElType et = value_type(it);
    zt = i == 0 ? et : join_type(zt, et);
  }
  if (scalars_only && n) return ref(w);   // a simple array, held nested
  // Where the item axes go: the default puts them last.
  uint32_t rz = ry + ri, x[MAX_RANK];
  for (uint32_t i = 0; i < rz; i++) x[i] = i;
  if (axis) {
    AxisArg ax;
    axis_read(axis, &ax);
    bool used[MAX_RANK] = {};
    uint32_t pos[MAX_RANK];
    if (ax.n == 1 && !is_integral(ax.v[0])) {
      double q = ax.v[0];
      if (!(q > -1 && q < ry)) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
      uint32_t p = static_cast<uint32_t>(std::floor(q) + 1);
      for (uint32_t j = 0; j < ri; j++) pos[j] = p + j;
    } else {
      if (ax.n != ri) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
      for (uint32_t j = 0; j < ri; j++) pos[j] = axis_index(ax.v[j], rz);
    }
    for (uint32_t j = 0; j < ri; j++) {
      if (used[pos[j]]) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
      used[pos[j]] = true;
      x[ry + j] = pos[j];
    }
    for (uint32_t i = 0, p = 0; i < ry; i++) {
      while (used[p]) p++;
      x[i] = p++;
    }
  }
  uint32_t zs[MAX_RANK];
  copy_shape(zs, w);
  std::memcpy(zs + ry, S, ri * sizeof(uint32_t));
  uint64_t P = product(S, 0, ri);
  LocalRoot rw(w);
  uint32_t zn = element_count(rz, zs);
  if (zn == 0) {   // the result's prototype comes from the first item
    Pocket* first = pk(slots_of(rw.p())[0]);
    LocalRoot rf(first);
    if (is_array(first) && kind_of(first) == KIND_SIMPLE) zt = eltype_of(first);
    LocalRoot rz_(new_shaped(zt, rz, zs), true);
    if (zt == nested) set_prototype(rz_, rf.p());
    LocalRoot t(finish(rz_.give()), true);
    return transpose_core(t.p(), x);
  }
  LocalRoot rz_(new_shaped(zt, rz, zs), true);
  for (uint32_t i = 0; i < n; i++) {
    Pocket* it = pk(slots_of(rw.p())[i]);
    if (!is_array(it)) {   // an object stands as a scalar item: pad with it
      uint8_t v[16] = {};
      std::memcpy(v, &slots_of(rw.p())[i], 4);
      elements_fill(nested, data_of(rz_.p()), i * P, P, v);
      continue;
    }
    LocalRoot item(it), hold(nullptr, true), conv(nullptr, true);
    uint32_t q = rank_of(it);
    Box b;
    b.rank = ri;
    bool pad = false;
    for (uint32_t a = 0; a < ri; a++) {
      uint32_t l = a < ri - q ? 1 : shape_of(it)[a - (ri - q)];
      b.len[a] = b.sshape[a] = l;
      b.zshape[a] = S[a];
      b.soff[a] = b.zoff[a] = 0;
      pad |= l != S[a];
    }
    uint8_t fill[16];
    if (pad) fill_for(item.p(), zt, hold, fill);
    if (count_of(item.p()) && eltype_of(item.p()) != zt) conv.set(convert_array(item.p(), zt));
    Pocket* src = conv.p() ? conv.p() : item.p();
    void* zd = data_of(rz_.p());
    if (pad && zt != nested) elements_fill(zt, zd, i * P, P, fill);
    if (count_of(src)) box_copy(zt, zd, i * P, data_of(src), 0, b);
    if (pad && zt == nested) {
      Addr* zs_ = slots_of(rz_.p()) + i * P;
      for (uint64_t e = 0; e < P; e++)
        if (!zs_[e]) zs_[e] = hold.a, hold.p()->refc++;
    }
  }
  LocalRoot t(finish(rz_.give()), true);
  return transpose_core(t.p(), x);
}

Pocket* struct_split(Pocket* w, Pocket* axis) {
  if (!is_array(w)) return ref(w);
  uint32_t r = rank_of(w);
  uint32_t k = r ? r - 1 : 0;
  if (axis) k = axis_index(axis_single(axis), r);
  if (r == 0) return enclose_whole(w);
  return cut_items(w, &k, 1);
}

// ================================================================ partitions

// The items that a boolean mask of n bits marks: for a partition, each run
// of 1s; for a partitioned enclose, each 1 up to the next (0s before the
// first 1 mark nothing). The mask is read 64 bits at a time, first position
// in the low bit, and the items come from the positions where it changes.
static void mask_items(const uint8_t* d, uint32_t n, bool partition, std::vector<uint32_t>& start,
                       std::vector<uint32_t>& len) {
  uint64_t carry = 0;   // the bit before the word
  uint64_t bytes = (uint64_t(n) + 7) / 8;
  for (uint64_t base = 0; base < n; base += 64) {
    uint64_t x = 0, b = base / 8;
    std::memcpy(&x, d + b, bytes - b < 8 ? bytes - b : 8);
    x = bits_lsb_first(x);
    if (n - base < 64) x &= (uint64_t(1) << (n - base)) - 1;
    if (partition) {
      uint64_t before = (x << 1) | carry, rise = x & ~before;
      for (uint64_t ev = rise | (~x & before); ev; ev &= ev - 1) {
        uint32_t q = uint32_t(base) + uint32_t(__builtin_ctzll(ev));
        if (rise & (ev & -ev)) start.push_back(q);
        else len.push_back(q - start.back());
      }
      carry = x >> 63;
    } else {
      for (uint64_t ev = x; ev; ev &= ev - 1) {
        uint32_t q = uint32_t(base) + uint32_t(__builtin_ctzll(ev));
        if (!start.empty()) len.push_back(q - start.back());
        start.push_back(q);
      }
    }
  }
  if (start.size() > len.size()) len.push_back(n - start.back());
}

Pocket* struct_partition(Pocket* a, Pocket* w, Pocket* axis, bool partition) {
  uint32_t r = rank_of(w);
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  uint32_t k = r ? r - 1 : 0;
  if (axis) k = axis_index(axis_single(axis), r);
  if (r == 0) raise_error(RANK_ERROR);
  uint32_t ws[MAX_RANK];
  copy_shape(ws, w);
  uint32_t n = ws[k], na = count_of(a);
  bool single = rank_of(a) == 0;
  if (!single && na != n) raise_error(LENGTH_ERROR);
  // The items along k: where each starts and how long it is.
  // Partitioned enclose: an item starts at each 1 and runs to the next.
  // Partition: an item starts where X rises, and X = 0 drops its position.
  std::vector<uint32_t> start, len;
  int64_t prev = 0;
  bool open = false;
  auto step = [&](uint32_t i, int64_t v) {
    if (partition ? v > prev : v == 1) {
      start.push_back(i);
      len.push_back(1);
      open = true;
    } else if (partition && v == 0) {
      open = false;
    } else if (open) {
      len.back()++;
    }
    prev = v;
  };
  if (!single && eltype_of(a) == boolean && na > 1) {
    mask_items(static_cast<const uint8_t*>(data_of(a)), n, partition, start, len);
  } else {
    std::vector<int64_t> x(na);
    read_integers(a, x.data());
    for (int64_t v : x)
      if (v < 0 || (!partition && v > 1)) raise_error(DOMAIN_ERROR);
    for (uint32_t i = 0; i < n; i++) step(i, x[single ? 0 : i]);
  }
  uint32_t m = static_cast<uint32_t>(start.size());
  uint32_t zs[MAX_RANK];
  std::memcpy(zs, ws, r * sizeof(uint32_t));
  zs[k] = m;
  uint64_t outer = product(ws, 0, k), inner = product(ws, k + 1, r);
  ElType t = eltype_of(w);
  LocalRoot rw(w);
  LocalRoot rz(new_shaped(nested, r, zs), true);
  if (outer * m * inner == 0) {   // the prototype: an empty vector of Y's fill
    uint32_t zero = 0;
    LocalRoot f(fill_element(rw.p()), true);
    LocalRoot e(enclose_whole(f.p()), true);
    Pocket* proto = struct_reshape_to(e.p(), 1, &zero);
    slots_of(rz.p())[0] = addr_of(proto);
    return finish(rz.give());
  }
  if (inner == 1 && t != boolean) {   // each item one run of Y
    for (uint64_t o = 0; o < outer; o++)
      for (uint32_t j = 0; j < m; j++) {
        Pocket* item = new_vector(t, len[j]);   // may move Y and the result
        elements_copy(t, data_of(item), 0, data_of(rw.p()), o * n + start[j], len[j]);
        slots_of(rz.p())[o * m + j] = addr_of(item);
      }
    return finish(rz.give());
  }
  for (uint64_t o = 0; o < outer; o++) {
    for (uint32_t j = 0; j < m; j++) {
      for (uint64_t i = 0; i < inner; i++) {
        LocalRoot item(new_vector(t, len[j]), true);
        void* d = data_of(item.p());
        const void* wd = data_of(rw.p());
        uint64_t from = (o * n + start[j]) * inner + i;
        if (inner == 1) elements_copy(t, d, 0, wd, from, len[j]);
        else
          for (uint32_t e = 0; e < len[j]; e++) elements_copy(t, d, e, wd, from + e * inner, 1);
        Pocket* done = finish(item.give());
        slots_of(rz.p())[(o * m + j) * inner + i] = addr_of(done);
      }
    }
  }
  return finish(rz.give());
}

// ================================================================ enlist, depth, tally

struct WalkFrame {
  Pocket* p;
  uint32_t i, n;
};

// Visits the leaves of w depth first: simple arrays (simple scalars among
// them) and objects; empty nested arrays add nothing. The visitor must not
// allocate: the walk holds plain pointers.
template <class Visit>
static void leaves_walk(Pocket* w, Visit&& visit) {
  if (!is_array(w) || kind_of(w) == KIND_SIMPLE) {
    visit(w);
    return;
  }
  std::vector<WalkFrame> st{{w, 0, count_of(w)}};
  while (!st.empty()) {
    WalkFrame& f = st.back();
    if (f.i == f.n) {
      st.pop_back();
      continue;
    }
    Pocket* it = pk(slots_of(f.p)[f.i++]);
    if (is_array(it) && kind_of(it) == KIND_NESTED) st.push_back({it, 0, count_of(it)});
    else visit(it);
  }
}

// Copies p's elements into z's data from element pos, converted to type t.
static void convert_into(ElType t, void* zd, uint64_t pos, Pocket* p) {
  LocalRoot rp(p);
  Cursor c;
  cursor_open(&c, &rp);
  cursor_set_target(&c, t);
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    cursor_store(c, t, zd, pos + i);
  }
}

// ∊ of a nested array whose items are all simple arrays of one type (the
// commonest case: a vector of vectors): one pass to count, one to copy. Null
// when the items are otherwise, or an int8 item of one element might be a
// boolean held as int8.
static Pocket* enlist_items_of_one_type(Pocket* w) {
  uint32_t n = count_of(w);
  if (n == 0) return nullptr;
  const Addr* s = slots_of(w);
  Pocket* first = pk(s[0]);
  if (!is_array(first) || kind_of(first) != KIND_SIMPLE) return nullptr;
  ElType t = eltype_of(first);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    Pocket* it = pk(s[i]);
    if (!is_array(it) || kind_of(it) != KIND_SIMPLE || eltype_of(it) != t) return nullptr;
    uint32_t c = count_of(it);
    if (t == int8 && c == 1) return nullptr;
    total += c;
  }
  if (total > UINT32_MAX) raise_error(LIMIT_ERROR);
  if (total == 0) return nullptr;
  LocalRoot rw(w);
  Pocket* z = new_vector(t, static_cast<uint32_t>(total));
  s = slots_of(rw.p());
  uint64_t pos = 0;
  for (uint32_t i = 0; i < n; i++) {
    Pocket* it = pk(s[i]);
    uint32_t c = count_of(it);
    elements_copy(t, data_of(z), pos, data_of(it), 0, c);
    pos += c;
  }
  return finish(z);
}

Pocket* struct_enlist(Pocket* w) {
  if (is_array(w) && kind_of(w) == KIND_SIMPLE) return struct_ravel(w, nullptr);
  if (Pocket* z = is_array(w) ? enlist_items_of_one_type(w) : nullptr) return z;
  uint64_t total = 0;
  bool objects = false;
  ElType zt = boolean;
  bool typed = false;
  leaves_walk(w, [&](Pocket* p) {
    if (!is_array(p)) {
      objects = true;
      total++;
      return;
    }
    uint32_t c = count_of(p);
    if (c == 0) return;
    total += c;
    ElType t = value_type(p);
    zt = typed ? join_type(zt, t) : t;
    typed = true;
  });
  if (total > UINT32_MAX) raise_error(LIMIT_ERROR);
  if (objects) zt = nested;
  if (total == 0) {   // the type of the first leaf, found through the prototypes
    Pocket* p = w;
    while (is_array(p) && kind_of(p) == KIND_NESTED) p = pk(slots_of(p)[0]);
    ElType t = is_array(p) ? eltype_of(p) : int8;
    if (t == char8) return new_vector(char8, 0);
    return ref(is_char_type(t) ? perm_empty_char() : perm_empty_num());
  }
  LocalRoot rw(w);
  LocalRoot rz(new_vector(zt, static_cast<uint32_t>(total)), true);
  void* zd = data_of(rz.p());
  uint64_t pos = 0;
  if (zt != nested) {
    leaves_walk(rw.p(), [&](Pocket* p) {
      uint32_t c = count_of(p);
      if (eltype_of(p) == zt) elements_copy(zt, zd, pos, data_of(p), 0, c);
      else convert_into(zt, zd, pos, p);
      pos += c;
    });
    return finish(rz.give());
  }
  // Mixed: each simple array first stands in the slot of its first element,
  // then its elements are made scalars one at a time (that allocates).
  Addr* zs = slots_of(rz.p());
  leaves_walk(rw.p(), [&](Pocket* p) {
    uint32_t c = is_array(p) ? count_of(p) : 1;
    if (c == 0) return;
    zs[pos] = addr_of(p);
    take_ref(p);
    pos += c;
  });
  for (uint64_t i = 0; i < total;) {
    Pocket* p = pk(slots_of(rz.p())[i]);
    if (!is_array(p) || rank_of(p) == 0) {
      i++;
      continue;
    }
    LocalRoot rp(p, true);   // the slot's reference moves to the root
    slots_of(rz.p())[i] = 0;
    Cursor c;
    cursor_open(&c, &rp);
    cursor_set_target(&c, nested);
    for (uint32_t j = 0; j < c.count; j++) {
      cursor_next(&c);
      Addr a = c.as_pocket();
      pk(a)->refc++;
      slots_of(rz.p())[i + j] = a;
    }
    i += c.count;
  }
  return finish(rz.give());
}

struct DepthFrame {
  Pocket* p;
  uint32_t i, n;
  int32_t max, first;
  bool uneven;
};

static void depth_fold(DepthFrame& f, int32_t d, bool uneven) {
  if (f.first < 0) f.first = d;
  else if (d != f.first) f.uneven = true;
  f.uneven |= uneven;
  f.max = d > f.max ? d : f.max;
}

Pocket* struct_depth(Pocket* w) {
  int32_t d = 0;
  bool uneven = false;
  if (is_array(w) && kind_of(w) == KIND_SIMPLE) {
    d = rank_of(w) ? 1 : 0;
  } else if (is_array(w)) {
    auto frame = [](Pocket* p) {
      uint32_t n = count_of(p);
      return DepthFrame{p, 0, n ? n : 1, 0, -1, false};
    };
    std::vector<DepthFrame> st{frame(w)};
    for (;;) {
      DepthFrame& f = st.back();
      if (f.i == f.n) {
        d = 1 + f.max;
        uneven = f.uneven;
        st.pop_back();
        if (st.empty()) break;
        depth_fold(st.back(), d, uneven);
        continue;
      }
      Pocket* it = pk(slots_of(f.p)[f.i++]);
      if (is_array(it) && kind_of(it) == KIND_NESTED) st.push_back(frame(it));
      else depth_fold(f, is_array(it) && rank_of(it) ? 1 : 0, false);
    }
  }
  if (uneven && sysvar_int(SV_ML) < 2) d = -d;
  return make_int_scalar(d);
}

Pocket* struct_tally(Pocket* w) {
  if (!is_array(w) || rank_of(w) == 0) return make_int_scalar(1);
  uint32_t n = shape_of(w)[0];
  return n > uint32_t(INT32_MAX) ? make_float_scalar(n) : make_int_scalar(n);
}

// ================================================================ dispatch

// Objects (namespace references) stand as scalars: the function sees them
// enclosed, and an enclosed object in the result is the object again.
static Pocket* object_box(Pocket* p) {
  if (kind_of(p) != KIND_OBJECT) raise_error(SYNTAX_ERROR);
  LocalRoot rp(p);
  Pocket* z = new_scalar(nested);
  slots_of(z)[0] = rp.a;
  take_ref(rp.p());
  return z;
}

static Pocket* object_unbox(Pocket* z) {
  if (eltype_of(z) != nested || rank_of(z) != 0 || is_array(pk(slots_of(z)[0]))) return z;
  Pocket* o = ref(pk(slots_of(z)[0]));
  release(z);
  return o;
}

template <Pocket* (*F)(Pocket*)>
static Pocket* on_objects(Pocket* w) {
  if (is_array(w)) return F(w);
  LocalRoot b(object_box(w), true);
  return object_unbox(F(b.p()));
}

template <Pocket* (*F)(Pocket*, Pocket*)>
static Pocket* on_objects(Pocket* a, Pocket* w) {
  if (is_array(a) && is_array(w)) return F(a, w);
  LocalRoot ra(a), rw(w);
  LocalRoot ba(is_array(a) ? nullptr : object_box(a), true);
  LocalRoot bw(is_array(rw.p()) ? nullptr : object_box(rw.p()), true);
  return object_unbox(F(ba.p() ? ba.p() : ra.p(), bw.p() ? bw.p() : rw.p()));
}

template <Pocket* (*F)(Pocket*, Pocket*, Pocket*)>
static Pocket* on_objects(Pocket* a, Pocket* w, Pocket* k) {
  if ((!a || is_array(a)) && is_array(w)) return F(a, w, k);
  LocalRoot ra(a), rw(w);
  LocalRoot ba(!a || is_array(a) ? nullptr : object_box(a), true);
  LocalRoot bw(is_array(rw.p()) ? nullptr : object_box(rw.p()), true);
  return object_unbox(F(ba.p() ? ba.p() : ra.p(), bw.p() ? bw.p() : rw.p(), k));
}

static bool ml_at_least(int level) { return sysvar_int(SV_ML) >= level; }

static Pocket* rho_dyadic(Pocket* a, Pocket* w) { return struct_reshape(a, w); }
static Pocket* comma_monadic(Pocket* w) { return struct_ravel(w, nullptr); }
static Pocket* comma_dyadic(Pocket* a, Pocket* w) { return struct_catenate(a, w, nullptr, false); }
static Pocket* comma_axis(Pocket* a, Pocket* w, Pocket* k) {
  return a ? struct_catenate(a, w, k, false) : struct_ravel(w, k);
}
static Pocket* table_dyadic(Pocket* a, Pocket* w) { return struct_catenate(a, w, nullptr, true); }
static Pocket* table_axis(Pocket* a, Pocket* w, Pocket* k) {
  return a ? struct_catenate(a, w, k, true) : struct_ravel(w, k);
}
static Pocket* reverse_last(Pocket* w) { return struct_rotate(nullptr, w, nullptr, false); }
static Pocket* rotate_last(Pocket* a, Pocket* w) { return struct_rotate(a, w, nullptr, false); }
static Pocket* rotate_last_axis(Pocket* a, Pocket* w, Pocket* k) { return struct_rotate(a, w, k, false); }
static Pocket* reverse_first(Pocket* w) { return struct_rotate(nullptr, w, nullptr, true); }
static Pocket* rotate_first(Pocket* a, Pocket* w) { return struct_rotate(a, w, nullptr, true); }
static Pocket* rotate_first_axis(Pocket* a, Pocket* w, Pocket* k) { return struct_rotate(a, w, k, true); }
static Pocket* transpose_monadic(Pocket* w) { return struct_transpose(nullptr, w); }
static Pocket* up_monadic(Pocket* w) { return ml_at_least(2) ? struct_first(w) : struct_mix(w, nullptr); }
static Pocket* up_dyadic(Pocket* a, Pocket* w) { return struct_take(a, w, nullptr); }
static Pocket* up_axis(Pocket* a, Pocket* w, Pocket* k) {
  if (a) return struct_take(a, w, k);
  if (ml_at_least(2)) raise_error(SYNTAX_ERROR);   // first takes no axis
  return struct_mix(w, k);
}
static Pocket* down_monadic(Pocket* w) { return struct_split(w, nullptr); }
static Pocket* down_dyadic(Pocket* a, Pocket* w) { return struct_drop(a, w, nullptr); }
static Pocket* down_axis(Pocket* a, Pocket* w, Pocket* k) { return a ? struct_drop(a, w, k) : struct_split(w, k); }
static Pocket* enclose_monadic(Pocket* w) { return struct_enclose(w, nullptr); }
static Pocket* enclose_dyadic(Pocket* a, Pocket* w) { return struct_partition(a, w, nullptr, ml_at_least(3)); }
static Pocket* enclose_axis(Pocket* a, Pocket* w, Pocket* k) {
  return a ? struct_partition(a, w, k, ml_at_least(3)) : struct_enclose(w, k);
}
static Pocket* disclose_monadic(Pocket* w) { return ml_at_least(2) ? struct_mix(w, nullptr) : struct_first(w); }
static Pocket* disclose_axis(Pocket* a, Pocket* w, Pocket* k) {
  if (a || !ml_at_least(2)) raise_error(SYNTAX_ERROR);   // pick and first take no axis
  return struct_mix(w, k);
}
static Pocket* epsilon_monadic(Pocket* w) { return ml_at_least(1) ? struct_enlist(w) : prototype(w); }

// ⊣ and ⊢: the argument itself.
static Pocket* same(Pocket* w) { return ref(w); }
static Pocket* left_tack(Pocket* a, Pocket*) { return ref(a); }
static Pocket* right_tack(Pocket*, Pocket* w) { return ref(w); }

void struct_register() {
  monadic_fn[TK_LEFT_TACK] = same;
  monadic_fn[TK_RIGHT_TACK] = same;
  dyadic_fn[TK_LEFT_TACK] = left_tack;
  dyadic_fn[TK_RIGHT_TACK] = right_tack;
  monadic_fn[TK_RHO] = on_objects<struct_shape>;
  dyadic_fn[TK_RHO] = on_objects<rho_dyadic>;
  monadic_fn[TK_COMMA] = on_objects<comma_monadic>;
  dyadic_fn[TK_COMMA] = on_objects<comma_dyadic>;
  axis_fn[TK_COMMA] = on_objects<comma_axis>;
  monadic_fn[TK_COMMA_BAR] = on_objects<struct_table>;
  dyadic_fn[TK_COMMA_BAR] = on_objects<table_dyadic>;
  axis_fn[TK_COMMA_BAR] = on_objects<table_axis>;
  monadic_fn[TK_ROTATE] = on_objects<reverse_last>;
  dyadic_fn[TK_ROTATE] = on_objects<rotate_last>;
  axis_fn[TK_ROTATE] = on_objects<rotate_last_axis>;
  monadic_fn[TK_ROTATE_FIRST] = on_objects<reverse_first>;
  dyadic_fn[TK_ROTATE_FIRST] = on_objects<rotate_first>;
  axis_fn[TK_ROTATE_FIRST] = on_objects<rotate_first_axis>;
  monadic_fn[TK_TRANSPOSE] = on_objects<transpose_monadic>;
  dyadic_fn[TK_TRANSPOSE] = on_objects<struct_transpose>;
  monadic_fn[TK_UP_ARROW] = on_objects<up_monadic>;
  dyadic_fn[TK_UP_ARROW] = on_objects<up_dyadic>;
  axis_fn[TK_UP_ARROW] = on_objects<up_axis>;
  monadic_fn[TK_DOWN_ARROW] = on_objects<down_monadic>;
  dyadic_fn[TK_DOWN_ARROW] = on_objects<down_dyadic>;
  axis_fn[TK_DOWN_ARROW] = on_objects<down_axis>;
  monadic_fn[TK_ENCLOSE] = enclose_monadic;
  dyadic_fn[TK_ENCLOSE] = on_objects<enclose_dyadic>;
  axis_fn[TK_ENCLOSE] = on_objects<enclose_axis>;
  monadic_fn[TK_DISCLOSE] = on_objects<disclose_monadic>;
  axis_fn[TK_DISCLOSE] = on_objects<disclose_axis>;
  monadic_fn[TK_EPSILON] = on_objects<epsilon_monadic>;
  monadic_fn[TK_MATCH] = struct_depth;
  monadic_fn[TK_NOT_MATCH] = struct_tally;
}

Pocket* struct_finish(Pocket* z) { return finish(z); }

Pocket* struct_item(Pocket* w, uint32_t i) {
  if (!is_array(w)) return ref(w);
  if (i >= std::max(count_of(w), 1u)) raise_error(INDEX_ERROR);
  if (eltype_of(w) == nested) return ref(pk(slots_of(w)[i]));
  return element_scalar(w, i);
}
