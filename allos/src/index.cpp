#include "index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "error.h"
#include "index_template.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "stack.h"
#include "struct.h"
#include "symbol.h"
#include "sysvar.h"

enum IndexMessage {
  MSG_CHANGE_CLASS = 6,       // "Can't change nameclass on assignment"
  MSG_INVALID_MODIFIED = 7,   // "Invalid modified assignment, or an attempt was made to change nameclass …"
  MSG_REPEATED_AXIS = 39,
  MSG_INVALID_AXIS = 43,
  MSG_RANK_LIMIT = 46,     // "Rank of resultant array would exceed maximum permitted"
  MSG_QUAD_RL_TARGET = 67, // "⎕RL indexed and selective assignment is not permitted"
};

// A selection position that no run of the context holds: the tag was built
// wrongly.
constexpr int SYSERR_LOST_POSITION = 701;

// ================================================================ small helpers

static Pocket* ref(Pocket* p) {
  take_ref(p);
  return p;
}

static bool is_simple_scalar(Pocket* p) { return kind_of(p) == KIND_SIMPLE && rank_of(p) == 0; }
static bool is_numeric_type(ElType t) { return t != nested && (eltype_desc[t].flags & EF_NUMERIC); }

// Item i of an array (a new reference): a nested array's item, or a simple
// array's element as a scalar.
static Pocket* item_of(Pocket* a, uint32_t i) {
  if (eltype_of(a) == nested) return ref(pk(slots_of(a)[i]));
  return struct_element(a, i);
}

// A new array of type t with p's shape; the caller fills the data.
static Pocket* new_like(ElType t, Pocket* p) {
  uint32_t r = rank_of(p), shape[MAX_RANK];
  std::memcpy(shape, shape_of(p), r * sizeof(uint32_t));
  Pocket* z = new_array(t, r, element_count(r, shape));
  std::memcpy(shape_of(z), shape, r * sizeof(uint32_t));
  return z;
}

static Pocket* new_shaped(ElType t, const std::vector<uint32_t>& shape, uint32_t count) {
  Pocket* z = new_array(t, uint32_t(shape.size()), count);
  for (size_t k = 0; k < shape.size(); k++) shape_of(z)[k] = shape[k];
  return z;
}

// The element type V's values need: its own, except that a one-element int8
// array holding 0 or 1 counts as boolean (such arrays are held as int8).
static ElType value_type(Pocket* v) {
  ElType t = eltype_of(v);
  if (t == int8 && count_of(v) == 1) {
    int8_t x = *static_cast<int8_t*>(data_of(v));
    if (x == 0 || x == 1) return boolean;
  }
  return t;
}

// The element type that holds both A's and V's elements.
static ElType common_type(ElType ta, ElType tv) {
  if (ta == tv) return ta;
  if (ta == nested || tv == nested) return nested;
  bool ca = eltype_desc[ta].flags & EF_CHAR, cv = eltype_desc[tv].flags & EF_CHAR;
  if (ca != cv) return nested;
  if (ca) return eltype_desc[ta].width_class >= eltype_desc[tv].width_class ? ta : tv;
  if (ta == cmpx || tv == cmpx) return cmpx;
  return eltype_desc[ta].order >= eltype_desc[tv].order ? ta : tv;
}

// A copy of a in element type t (nested items gain a reference each).
static Pocket* converted(Pocket* a_in, ElType t) {
  LocalRoot a(a_in);
  uint32_t n = count_of(a.p());
  LocalRoot z(new_like(t, a.p()), true);
  if (n && t == eltype_of(a.p()) && t != nested) {
    std::memcpy(data_of(z.p()), data_of(a.p()), t == boolean ? (n + 7) / 8 : size_t(n) * eltype_desc[t].bytes);
  } else if (n) {
    Cursor c;
    cursor_open(&c, &a);
    cursor_set_target(&c, t);
    uint32_t b = eltype_desc[t].bytes;
    for (uint32_t i = 0; i < n; i++) {
      cursor_next(&c);
      if (t == nested) {
        Pocket* e = pk(c.as_pocket());
        take_ref(e);
        slots_of(z.p())[i] = addr_of(e);
      } else if (t == boolean) {
        bit_set(data_of(z.p()), i, c.as_int() & 1);
      } else {
        std::memcpy(static_cast<char*>(data_of(z.p())) + size_t(i) * b, c.value, b);
      }
    }
    a.cursor = nullptr;
  } else if (t == nested) {
    slots_of(z.p())[0] = addr_of(fill_element(a.p()));
  }
  return z.give();
}

// A float64 index: integral within 1e-14 (DOMAIN ERROR otherwise). An
// integral value beyond 32 bits is kept, so that it fails as out of range.
static int64_t float_index(double x) {
  if (!std::isfinite(x)) raise_error(DOMAIN_ERROR);
  double r = std::nearbyint(x);
  if (std::fabs(x - r) > 1e-14 * std::fmax(1.0, std::fabs(x))) raise_error(DOMAIN_ERROR);
  return std::fabs(r) < 0x1p40 ? int64_t(r) : (r < 0 ? -(int64_t(1) << 40) : int64_t(1) << 40);
}

// The elements of an index array as integers, ⎕IO not applied: DOMAIN
// ERROR for characters, nested items and non-integral numbers.
static void read_ints(Pocket* p_in, std::vector<int64_t>& out) {
  LocalRoot p(p_in);
  uint32_t n = count_of(p.p());
  out.clear();
  if (n == 0) return;
  ElType t = eltype_of(p.p());
  if (!is_numeric_type(t)) raise_error(DOMAIN_ERROR);
  out.reserve(n);
  Cursor c;
  cursor_open(&c, &p);
  cursor_set_target(&c, t == float64 ? float64 : int32);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    out.push_back(t == float64 ? float_index(c.as_double()) : c.as_int());
  }
  p.cursor = nullptr;
}

// Element i of an integer array of positions.
static uint32_t position_at(Pocket* p, uint32_t i) {
  const void* d = data_of(p);
  int64_t v;
  switch (eltype_of(p)) {
    case boolean: v = bit_get(d, i); break;
    case int8: v = static_cast<const int8_t*>(d)[i]; break;
    case int16: v = static_cast<const int16_t*>(d)[i]; break;
    case int32: v = static_cast<const int32_t*>(d)[i]; break;
    default: raise_error(SYNTAX_ERROR);   // positions are never of another type
  }
  if (v < 0) raise_error(SYNTAX_ERROR);
  return static_cast<uint32_t>(v);
}

// V must be a single item or have the selection's shape.
static void check_fit(Pocket* v, uint32_t rank, const uint32_t* shape) {
  if (count_of(v) == 1) return;
  if (rank_of(v) != rank) raise_error(RANK_ERROR);
  for (uint32_t k = 0; k < rank; k++)
    if (shape_of(v)[k] != shape[k]) raise_error(LENGTH_ERROR);
}

// ================================================================ positions

// The selection: the positions in A's ravel, in the order of the result's
// ravel, and the result's shape.
struct Selection {
  std::vector<uint32_t> pos;
  std::vector<uint32_t> shape;
};

// Reads one index array for an axis of length len as offsets (⎕IO
// subtracted, each within the axis). Integer index arrays are checked by
// their smallest and largest values and then converted without a test.
static void axis_offsets(Pocket* p_in, uint32_t len, int32_t io, std::vector<uint32_t>& out) {
  LocalRoot p(p_in);
  uint32_t n = count_of(p.p());
  out.clear();
  if (n == 0) return;
  ElType t = eltype_of(p.p());
  if (!is_numeric_type(t)) raise_error(DOMAIN_ERROR);
  out.resize(n);
  int64_t lo, hi;
  const void* d = data_of(p.p());
  void (*offsets)(const void*, uint32_t, int32_t, uint32_t*) = nullptr;
  switch (t) {
    case int8: index_bounds<int8_t>(d, n, &lo, &hi); offsets = index_offsets<int8_t>; break;
    case int16: index_bounds<int16_t>(d, n, &lo, &hi); offsets = index_offsets<int16_t>; break;
    case int32: index_bounds<int32_t>(d, n, &lo, &hi); offsets = index_offsets<int32_t>; break;
    case boolean:
      for (uint32_t i = 0; i < n; i++) {
        int64_t v = int64_t(bit_get(d, i)) - io;
        if (v < 0 || v >= int64_t(len)) raise_error(INDEX_ERROR);
        out[i] = uint32_t(v);
      }
      return;
    default: {
      std::vector<int64_t> v;
      read_ints(p.p(), v);
      for (uint32_t i = 0; i < n; i++) {
        int64_t x = v[i] - io;
        if (x < 0 || x >= int64_t(len)) raise_error(INDEX_ERROR);
        out[i] = uint32_t(x);
      }
      return;
    }
  }
  if (lo - io < 0 || hi - io >= int64_t(len)) raise_error(INDEX_ERROR);
  offsets(d, n, io, out.data());
}

static Selection select(Pocket* a, Pocket* list_in) {
  LocalRoot list(list_in);
  uint32_t r = rank_of(a);
  uint32_t n = frame_slot_count(list.p());
  Selection s;
  if (r == 0) {
    // A scalar: only the empty position list of A[] selects it.
    if (n == 1 && frame_slots(list.p())[0] == 0) {
      s.pos.push_back(0);
      return s;
    }
    raise_error(RANK_ERROR);
  }
  if (n != r) raise_error(RANK_ERROR);
  int32_t io = sysvar_int(SV_IO);
  std::vector<std::vector<uint32_t>> axes(r);
  std::vector<uint32_t> lens(shape_of(a), shape_of(a) + r);
  uint32_t result_rank = 0;
  for (uint32_t k = 0; k < r; k++) {
    Addr slot = frame_slots(list.p())[k];
    if (!slot) {
      axes[k].resize(lens[k]);
      for (uint32_t i = 0; i < lens[k]; i++) axes[k][i] = i;
      s.shape.push_back(lens[k]);
      result_rank++;
    } else {
      Pocket* ix = pk(slot);
      if (!is_array(ix)) raise_error(DOMAIN_ERROR);
      result_rank += rank_of(ix);
      if (result_rank > MAX_RANK) raise_error(LIMIT_ERROR, MSG_RANK_LIMIT);
      for (uint32_t d = 0; d < rank_of(ix); d++) s.shape.push_back(shape_of(ix)[d]);
      axis_offsets(ix, lens[k], io, axes[k]);
    }
  }
  uint64_t total = 1;
  for (auto& ax : axes) total *= ax.size();
  if (total > 0x7FFFFFFF) raise_error(LIMIT_ERROR);
  if (r == 1) {
    s.pos = std::move(axes[0]);
    return s;
  }
  // Row-major: each axis scales what is built so far by its length and adds
  // its offsets.
  std::vector<uint32_t> next;
  s.pos.assign(1, 0);
  for (uint32_t k = 0; k < r; k++) {
    next.clear();
    next.reserve(s.pos.size() * axes[k].size());
    for (uint32_t p : s.pos)
      for (uint32_t x : axes[k]) next.push_back(p * lens[k] + x);
    s.pos.swap(next);
  }
  return s;
}

// ================================================================ selection tags (declarations)

static bool is_selection_record(Pocket* p) {
  uint32_t tag = p->type & 0xFFFF;
  return tag == TARGET_INDEXED || tag == TARGET_SELECTION;
}
static Pocket* tag_of_target(Pocket* w);
static Pocket* tag_new(Pocket* positions, Pocket* context, bool picked = false);
static Pocket* tag_open(Pocket* tag);
static Pocket* tag_descend(Pocket* context, uint32_t position);

// ================================================================ bracket indexing

static Pocket* gather(Pocket* a_in, const Selection& s) {
  LocalRoot a(a_in);
  uint32_t n = uint32_t(s.pos.size());
  ElType t = eltype_of(a.p());
  LocalRoot z(new_shaped(t, s.shape, n), true);
  if (t == nested) {
    Addr* zs = slots_of(z.p());
    const Addr* as = slots_of(a.p());
    for (uint32_t j = 0; j < n; j++) {
      Addr e = as[s.pos[j]];
      if (is_pocket_ref(e)) take_ref(pk(e));
      zs[j] = e;
    }
    if (n == 0) slots_of(z.p())[0] = addr_of(fill_element(a.p()));   // keeps A's prototype
  } else if (t == boolean) {
    index_gather_bits(data_of(z.p()), data_of(a.p()), s.pos.data(), n);
  } else {
    index_loops[eltype_desc[t].log2bytes].gather(data_of(z.p()), data_of(a.p()), s.pos.data(), n);
  }
  return struct_hold(z.give());
}

Pocket* index_bracket(Pocket* a_in, Pocket* list_in) {
  LocalRoot a(a_in), list(list_in);
  if (!is_array(a.p())) {
    if (kind_of(a.p()) == KIND_SYMBOL || is_selection_record(a.p())) {
      // A[I] inside a selection expression.
      LocalRoot tag(tag_of_target(a.p()), true);
      LocalRoot opened(tag_open(tag.p()), true);
      LocalRoot p(index_bracket(opened.p(), list.p()), true);
      return tag_new(p.give(), pk(frame_slots(tag.p())[1]));
    }
    raise_error(SYNTAX_ERROR);
  }
  Selection s = select(a.p(), list.p());
  return gather(a.p(), s);
}

// ================================================================ squad

Pocket* index_squad(Pocket* i_in, Pocket* a_in, Pocket* k_in) {
  LocalRoot ri(i_in), ra(a_in), rk(k_in);
  if (!is_array(ra.p())) raise_error(NONCE_ERROR);   // objects: their properties are not served here
  if (!is_array(ri.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(ri.p()) > 1) raise_error(RANK_ERROR);
  uint32_t ni = count_of(ri.p()), r = rank_of(ra.p());
  std::vector<uint32_t> axes(ni);
  if (rk.p()) {
    std::vector<int64_t> k;
    if (rank_of(rk.p()) > 1) raise_error(RANK_ERROR, MSG_INVALID_AXIS);
    read_ints(rk.p(), k);
    if (k.size() != ni) raise_error(LENGTH_ERROR, MSG_INVALID_AXIS);
    int32_t io = sysvar_int(SV_IO);
    std::vector<bool> seen(r, false);
    for (uint32_t j = 0; j < ni; j++) {
      int64_t x = k[j] - io;
      if (x < 0 || x >= int64_t(r)) raise_error(INDEX_ERROR, MSG_INVALID_AXIS);
      if (seen[size_t(x)]) raise_error(INDEX_ERROR, MSG_REPEATED_AXIS);
      seen[size_t(x)] = true;
      axes[j] = uint32_t(x);
    }
  } else {
    if (ni > r) raise_error(LENGTH_ERROR);
    for (uint32_t j = 0; j < ni; j++) axes[j] = j;
  }
  if (r == 0) return ref(ra.p());   // ⍬⌷S: nothing to index
  // Carried out as A[…] with I's items at their axes and every other
  // position elided.
  LocalRoot list(object_new(INDEX_LIST, r, 0), true);
  for (uint32_t j = 0; j < ni; j++) {
    Pocket* item = item_of(ri.p(), j);
    frame_slots(list.p())[axes[j]] = addr_of(item);
  }
  return index_bracket(ra.p(), list.p());
}

static Pocket* squad_monadic(Pocket* w) { return ref(w); }
static Pocket* squad_dyadic(Pocket* a, Pocket* w) { return index_squad(a, w, nullptr); }
static Pocket* squad_axis(Pocket* a, Pocket* w, Pocket* k) {
  if (!a) raise_error(SYNTAX_ERROR);
  return index_squad(a, w, k);
}

// ================================================================ pick

// One level of pick: the item of x that the index ix names, disclosed. A
// scalar index serves a vector; otherwise a vector of one index per axis.
static Pocket* pick_level(Pocket* x_in, Pocket* ix_in, int32_t io) {
  LocalRoot x(x_in), ix(ix_in);
  if (!is_array(x.p())) raise_error(RANK_ERROR);
  if (count_of(ix.p()) && !is_numeric_type(eltype_of(ix.p()))) raise_error(DOMAIN_ERROR);
  uint32_t r = rank_of(x.p());
  std::vector<int64_t> v;
  if (rank_of(ix.p()) == 0) {
    if (r != 1) raise_error(RANK_ERROR);
  } else {
    if (rank_of(ix.p()) > 1) raise_error(RANK_ERROR);
    if (count_of(ix.p()) != r) raise_error(LENGTH_ERROR);
  }
  read_ints(ix.p(), v);
  uint64_t off = 0;
  for (uint32_t k = 0; k < r; k++) {
    int64_t i = v[k] - io;
    uint32_t len = shape_of(x.p())[k];
    if (i < 0 || i >= int64_t(len)) raise_error(INDEX_ERROR);
    off = off * len + uint64_t(i);
  }
  return item_of(x.p(), uint32_t(off));
}

// I⊃A, level by level. With a selection context, A is an array of
// positions: a position reached before the last level stands for an item of
// the target, whose own positions the next level picks from.
static Pocket* pick_path(Pocket* i_in, Pocket* a_in, Pocket* context) {
  LocalRoot ri(i_in), cx(context);
  if (!is_array(ri.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(ri.p()) > 1) raise_error(RANK_ERROR);
  uint32_t n = count_of(ri.p());
  int32_t io = sysvar_int(SV_IO);
  LocalRoot cur(ref(a_in), true);
  for (uint32_t k = 0; k < n; k++) {
    if (cx.p() && k > 0 && is_simple_scalar(cur.p())) cur.set(tag_descend(cx.p(), position_at(cur.p(), 0)));
    LocalRoot ix(item_of(ri.p(), k), true);
    cur.set(pick_level(cur.p(), ix.p(), io));
  }
  return cur.give();
}

Pocket* index_pick(Pocket* i, Pocket* a) { return pick_path(i, a, nullptr); }

// ================================================================ storing items

// The value of an assignment target (a new reference): a variable's array
// or a system variable's value. A name of another class is SYNTAX ERROR with
// `class_msg` (the message of the assignment form).
static Pocket* target_value(Pocket* target, int class_msg) {
  if (kind_of(target) == KIND_SYMBOL) {
    uint32_t cls = sym_class(target);
    if (cls == NC_UNDEFINED) raise_error(VALUE_ERROR);
    if (cls == NC_NAMESPACE) raise_error(NONCE_ERROR);
    if (cls != NC_VARIABLE && cls != NC_MEMBER) raise_error(SYNTAX_ERROR, class_msg);
    Addr v = sym_value(target);
    if (!is_pocket_ref(v) || !is_array(pk(v))) raise_error(SYNTAX_ERROR);
    return ref(pk(v));
  }
  if (target->type == TARGET_SYSVAR) {
    int index = static_cast<int>(words(target)[3]);
    if (index == SV_RL) raise_error(SYNTAX_ERROR, MSG_QUAD_RL_TARGET);
    if (index == SV_QUAD || index == SV_QUOTE_QUAD) raise_error(SYNTAX_ERROR);   // output, not a value
    return sysvar_ref(index);
  }
  raise_error(SYNTAX_ERROR, 7);
}

// The references to the target's value that belong to the assignment: the
// one the caller holds and the variable's own. A value with more holders is
// copied before it changes. A system variable's value is always copied: the
// new value is checked when it is set.
static uint32_t own_holders(Pocket* target, Pocket* value) {
  return kind_of(target) == KIND_SYMBOL && sym_value(target) == addr_of(value) ? 2 : 1;
}

// Gives the target its changed value (borrowed).
static void target_put(Pocket* target, Pocket* z) {
  if (kind_of(target) == KIND_SYMBOL) {
    if (sym_value(target) == addr_of(z)) return;   // changed where it lies
    take_ref(z);
    sym_assign(target, addr_of(z), NC_VARIABLE);
    return;
  }
  sysvar_set(static_cast<int>(words(target)[3]), z);
}

// Stores V's items at positions pos of `base`, the target's value, and gives
// the target the result. Position j takes V's item vidx[j] (or item j when
// vidx is null), or V's one item when V has one. `holders` counts the
// references to base that belong to the assignment; with more, base is
// copied so that other holders keep the old value. Everything that can fail
// (the common type, the copies) comes before the first store.
static void store_items(Pocket* target_in, Pocket* base_in, const std::vector<uint32_t>& pos,
                        const std::vector<uint32_t>* vidx, Pocket* v_in, uint32_t holders) {
  uint32_t n = uint32_t(pos.size());
  if (n == 0) return;
  LocalRoot target(target_in), base(base_in), v(v_in);
  ElType tb = eltype_of(base.p());
  ElType t = common_type(tb, value_type(v.p()));
  // Simple items going into a nested array become scalars first.
  LocalRoot src(ref(v.p()), true);
  if (t == nested && eltype_of(v.p()) != nested) src.set(converted(v.p(), nested));
  LocalRoot z(nullptr, true);
  bool mapped = base.p()->type & TW_MAPPED;
  if (t != tb || (base.p()->refc > holders && !mapped)) {
    z.set(converted(base.p(), t));
  } else {
    z.set(ref(base.p()));
  }
  uint32_t vn = count_of(src.p());
  auto vat = [&](uint32_t j) { return vn == 1 ? 0 : vidx ? (*vidx)[j] : j; };
  if (t == nested) {
    Addr* zs = slots_of(z.p());
    const Addr* vs = slots_of(src.p());
    for (uint32_t j = 0; j < n; j++) {
      Addr e = vs[vat(j)];
      take_ref(pk(e));
      Addr old = zs[pos[j]];
      zs[pos[j]] = e;
      if (is_pocket_ref(old)) release(pk(old));
    }
  } else if (eltype_of(src.p()) == t && t != boolean) {
    const IndexLoops& loops = index_loops[eltype_desc[t].log2bytes];
    if (vn == 1) {
      loops.scatter_one(data_of(z.p()), pos.data(), data_of(src.p()), n);
    } else if (!vidx) {
      loops.scatter(data_of(z.p()), pos.data(), data_of(src.p()), n);
    } else {
      uint32_t b = eltype_desc[t].bytes;
      char* zd = static_cast<char*>(data_of(z.p()));
      const char* vd = static_cast<const char*>(data_of(src.p()));
      for (uint32_t j = 0; j < n; j++) std::memcpy(zd + size_t(pos[j]) * b, vd + size_t(vat(j)) * b, b);
    }
  } else {
    // Conversion on the way: V is read in order (vidx only moves forward).
    Cursor c;
    cursor_open(&c, &src);
    cursor_set_target(&c, t);
    uint32_t b = eltype_desc[t].bytes, read = 0;
    for (uint32_t j = 0; j < n; j++) {
      uint32_t want = vat(j);
      while (read <= want) {
        cursor_next(&c);
        read++;
      }
      if (t == boolean) bit_set(data_of(z.p()), pos[j], c.as_int() & 1);
      else std::memcpy(static_cast<char*>(data_of(z.p())) + size_t(pos[j]) * b, c.value, b);
    }
    src.cursor = nullptr;
  }
  z.p()->type &= ~TW_NARROWED;
  if (t == nested) {
    LocalRoot held(struct_hold(z.give()), true);
    target_put(target.p(), held.p());
    return;
  }
  target_put(target.p(), z.p());
}

// name[list]←V (or a system variable's).
static void index_assign(Pocket* target_in, Pocket* list_in, Pocket* v_in) {
  LocalRoot target(target_in), list(list_in), v(v_in);
  LocalRoot base(target_value(target.p(), MSG_CHANGE_CLASS), true);
  Selection s = select(base.p(), list.p());
  check_fit(v.p(), uint32_t(s.shape.size()), s.shape.data());
  store_items(target.p(), base.p(), s.pos, nullptr, v.p(), own_holders(target.p(), base.p()));
}

// ================================================================ selection tags
//
// A tag (TARGET_SELECTION): slot 0 the positions, slot 1 the context of the
// selective assignment it belongs to; plain word 0 is 1 when the tag stands
// for one item that first or pick disclosed: assigned, it is that one
// position, but a further selection works on the item's own positions.
// The context (SELECTION_CONTEXT):
//   slot 0   the target: a symbol or a system-variable target
//   slot 1   the target's value when the selection began
//   slot 2   the runs of positions given to items (int32, three per run:
//            the first position, how many, the position of the item)
//   plain 0  n, the element count of the target's value: positions 1 … n
//            are its elements
//   plain 1  the next position to give out
//   plain 2  runs recorded
// Runs are given out in increasing order, so a position's run is found by
// a binary search.

constexpr uint32_t SELECTION_CONTEXT = frame_tag(9, 4);
enum { CX_TARGET, CX_VALUE, CX_RUNS, CX_SLOTS };
enum { CX_COUNT, CX_NEXT, CX_RUNS_USED, CX_PLAIN };
constexpr uint32_t POSITION_LIMIT = 0x7FFFFFFF;

static Pocket* tag_positions(Pocket* tag) { return pk(frame_slots(tag)[0]); }
static Pocket* tag_context(Pocket* tag) { return pk(frame_slots(tag)[1]); }
static Pocket* cx_value(Pocket* cx) { return pk(frame_slots(cx)[CX_VALUE]); }

// An int32 array of like's shape holding first, first+1, …
static Pocket* positions_like(Pocket* like, uint32_t first) {
  Pocket* z = new_like(int32, like);
  int32_t* d = static_cast<int32_t*>(data_of(z));
  uint32_t n = count_of(z);
  for (uint32_t i = 0; i < n; i++) d[i] = int32_t(first + i);
  return z;
}

// A new tag holding the positions (consumed) in the context (borrowed).
static Pocket* tag_new(Pocket* positions, Pocket* context, bool picked) {
  LocalRoot p(positions, true), cx(context);
  Pocket* t = object_new(TARGET_SELECTION, 2, 1);
  frame_slots(t)[0] = addr_of(p.give());
  frame_slots(t)[1] = addr_of(ref(cx.p()));
  frame_plain(t)[0] = picked && is_simple_scalar(pk(frame_slots(t)[0]));
  return t;
}

// The tag that stands for an assignment target: a name's or a system
// variable's value (a new selection), an indexed name, or a tag.
static Pocket* tag_of_target(Pocket* w_in) {
  LocalRoot w(w_in);
  uint32_t tag = w.p()->type & 0xFFFF;
  if (tag == TARGET_SELECTION) return ref(w.p());
  if (tag == TARGET_INDEXED) {
    LocalRoot base(tag_of_target(pk(frame_slots(w.p())[0])), true);
    LocalRoot p(index_bracket(tag_positions(base.p()), pk(frame_slots(w.p())[1])), true);
    return tag_new(p.give(), tag_context(base.p()));
  }
  LocalRoot value(target_value(w.p(), 0), true);
  uint32_t n = count_of(value.p());
  if (n >= POSITION_LIMIT) raise_error(LIMIT_ERROR);
  LocalRoot cx(object_new(SELECTION_CONTEXT, CX_SLOTS, CX_PLAIN), true);
  frame_slots(cx.p())[CX_TARGET] = addr_of(ref(w.p()));
  frame_slots(cx.p())[CX_VALUE] = addr_of(ref(value.p()));
  frame_plain(cx.p())[CX_COUNT] = n;
  frame_plain(cx.p())[CX_NEXT] = n + 1;
  Pocket* p = positions_like(value.p(), 1);
  return tag_new(p, cx.p());
}

// The path from the target's value to the element at a position: one
// offset per level, the outermost first.
static void position_path(Pocket* cx, uint32_t a, std::vector<uint32_t>& path) {
  path.clear();
  uint32_t n = frame_plain(cx)[CX_COUNT];
  while (a > n) {
    uint32_t used = frame_plain(cx)[CX_RUNS_USED];
    if (!used) system_error(SYSERR_LOST_POSITION, int(a));
    const int32_t* runs = static_cast<const int32_t*>(data_of(pk(frame_slots(cx)[CX_RUNS])));
    uint32_t lo = 0, hi = used;   // the last run whose first position is at most a
    while (hi - lo > 1) {
      uint32_t mid = (lo + hi) / 2;
      if (uint32_t(runs[3 * mid]) <= a) lo = mid;
      else hi = mid;
    }
    uint32_t first = uint32_t(runs[3 * lo]), count = uint32_t(runs[3 * lo + 1]);
    if (a < first || a - first >= count) system_error(SYSERR_LOST_POSITION, int(a));
    path.push_back(a - first);
    a = uint32_t(runs[3 * lo + 2]);
  }
  if (a == 0) system_error(SYSERR_LOST_POSITION, 0);
  path.push_back(a - 1);
  std::reverse(path.begin(), path.end());
}

// The item of the target's value at a position (a new reference); position
// 0, a fill, gives the value's fill element.
static Pocket* value_at(Pocket* cx_in, uint32_t a) {
  LocalRoot cx(cx_in);
  if (a == 0) return fill_element(cx_value(cx.p()));
  std::vector<uint32_t> path;
  position_path(cx.p(), a, path);
  Pocket* cur = cx_value(cx.p());
  for (size_t d = 0; d + 1 < path.size(); d++) {
    if (eltype_of(cur) != nested) system_error(SYSERR_LOST_POSITION, int(a));
    cur = pk(slots_of(cur)[path[d]]);
  }
  return item_of(cur, path.back());
}

// Records a run of positions for the items of the item at `parent`.
static void run_record(Pocket* cx_in, uint32_t first, uint32_t count, uint32_t parent) {
  LocalRoot cx(cx_in);
  uint32_t used = frame_plain(cx.p())[CX_RUNS_USED];
  Addr t = frame_slots(cx.p())[CX_RUNS];
  uint32_t cap = t ? count_of(pk(t)) / 3 : 0;
  if (used == cap) {
    Pocket* bigger = new_vector(int32, 3 * (2 * cap + 4));
    bigger->type |= TW_FIXED_TYPE;   // a working table: never narrowed
    Addr* slot = &frame_slots(cx.p())[CX_RUNS];
    if (*slot) std::memcpy(data_of(bigger), data_of(pk(*slot)), 12 * size_t(used));
    release_slot(slot);
    *slot = addr_of(bigger);
  }
  int32_t* r = static_cast<int32_t*>(data_of(pk(frame_slots(cx.p())[CX_RUNS]))) + 3 * used;
  r[0] = int32_t(first);
  r[1] = int32_t(count);
  r[2] = int32_t(parent);
  frame_plain(cx.p())[CX_RUNS_USED] = used + 1;
}

// The positions of the items of the item at position a: new positions of
// the item's shape. A simple scalar has no items but itself: its own
// position stands for it.
static Pocket* tag_descend(Pocket* cx_in, uint32_t a) {
  LocalRoot cx(cx_in);
  LocalRoot v(value_at(cx.p(), a), true);
  if (a == 0 || !is_array(v.p()) || is_simple_scalar(v.p())) return make_int_scalar(a);
  uint32_t m = count_of(v.p());
  uint32_t first = frame_plain(cx.p())[CX_NEXT];
  if (uint64_t(first) + m >= POSITION_LIMIT) raise_error(LIMIT_ERROR);
  LocalRoot p(positions_like(v.p(), first), true);
  run_record(cx.p(), first, m, a);
  frame_plain(cx.p())[CX_NEXT] = first + m;
  return p.give();
}

// The positions a function of the selection works on (a new reference): a
// disclosed item's own positions.
static Pocket* tag_open(Pocket* tag) {
  Pocket* p = tag_positions(tag);
  if (!frame_plain(tag)[0]) return ref(p);
  return tag_descend(tag_context(tag), position_at(p, 0));
}

// What each function may do with a tag, by function code.
enum SelectionUse : uint8_t {
  SEL_MONADIC = 1,
  SEL_DYADIC = 2,
  SEL_AXIS_MONADIC = 4,
  SEL_AXIS_DYADIC = 8,
  SEL_FIRST_LOW_ML = 16,    // monadic: first while ⎕ML < 2 (else mix, which cannot select)
  SEL_FIRST_HIGH_ML = 32,   // monadic: first while ⎕ML ≥ 2
  SEL_PICK = 64,            // dyadic: pick, reaching into items
};

constexpr std::array<uint8_t, 256> make_selection_uses() {
  std::array<uint8_t, 256> t{};
  t[TK_RHO] = SEL_DYADIC;
  t[TK_COMMA] = SEL_MONADIC | SEL_AXIS_MONADIC;
  t[TK_COMMA_BAR] = SEL_MONADIC | SEL_AXIS_MONADIC;
  t[TK_UP_ARROW] = SEL_DYADIC | SEL_AXIS_DYADIC | SEL_FIRST_HIGH_ML;
  t[TK_DOWN_ARROW] = SEL_DYADIC | SEL_AXIS_DYADIC;
  t[TK_ROTATE] = SEL_MONADIC | SEL_DYADIC | SEL_AXIS_MONADIC | SEL_AXIS_DYADIC;
  t[TK_ROTATE_FIRST] = SEL_MONADIC | SEL_DYADIC | SEL_AXIS_MONADIC | SEL_AXIS_DYADIC;
  t[TK_SLASH] = SEL_DYADIC | SEL_AXIS_DYADIC;
  t[TK_SLASH_BAR] = SEL_DYADIC | SEL_AXIS_DYADIC;
  t[TK_BSLASH] = SEL_DYADIC | SEL_AXIS_DYADIC;
  t[TK_BSLASH_BAR] = SEL_DYADIC | SEL_AXIS_DYADIC;
  t[TK_TRANSPOSE] = SEL_MONADIC | SEL_DYADIC;
  t[TK_DISCLOSE] = SEL_FIRST_LOW_ML | SEL_PICK;
  t[TK_SQUAD] = SEL_MONADIC | SEL_DYADIC | SEL_AXIS_DYADIC;
  return t;
}
constexpr auto selection_uses = make_selection_uses();

static bool is_function_code(FnValue f) { return f != 0 && f < TAG_LIMIT; }

// A derived function's operands and operator (parse.h: left, operator, right).
static bool derived_parts(FnValue f, Addr* left, Addr* op, Addr* right) {
  if (!is_pocket_ref(f) || kind_of(pk(f)) != KIND_OPT3 || (pk(f)->type & DF_TRAIN)) return false;
  *left = words(pk(f))[3];
  *op = words(pk(f))[4];
  *right = words(pk(f))[5];
  return true;
}

static Pocket* tag_apply(FnValue f, Pocket* a, Pocket* tag);

// f¨ over a tag: f applies to the positions of each selected item (the item
// of the target at a position, or the positions an earlier step selected in
// it); the results are the items of the new positions.
static Pocket* tag_each(FnValue g_in, Pocket* a_in, Pocket* p_in, Pocket* cx_in) {
  LocalRoot a(a_in), p(p_in), cx(cx_in);
  LocalRoot g(is_pocket_ref(g_in) ? pk(g_in) : nullptr);   // a derived function moves with the compactor
  uint32_t n = count_of(p.p());
  uint32_t an = a.p() ? count_of(a.p()) : 1;
  if (a.p() && an != 1) {
    if (rank_of(a.p()) != rank_of(p.p())) raise_error(RANK_ERROR);
    for (uint32_t k = 0; k < rank_of(p.p()); k++)
      if (shape_of(a.p())[k] != shape_of(p.p())[k]) raise_error(LENGTH_ERROR);
  }
  if (n == 0) return tag_new(ref(p.p()), cx.p());
  LocalRoot z(new_like(nested, p.p()), true);
  for (uint32_t j = 0; j < n; j++) {
    LocalRoot sub(nullptr, true);
    if (eltype_of(p.p()) != nested) {
      sub.set(tag_descend(cx.p(), position_at(p.p(), j)));
    } else {
      Pocket* item = pk(slots_of(p.p())[j]);
      sub.set(is_simple_scalar(item) ? tag_descend(cx.p(), position_at(item, 0)) : ref(item));
    }
    LocalRoot st(tag_new(sub.give(), cx.p()), true);
    LocalRoot aj(a.p() ? item_of(a.p(), an == 1 ? 0 : j) : nullptr, true);
    LocalRoot r(tag_apply(g.p() ? g.a : g_in, aj.p(), st.p()), true);
    slots_of(z.p())[j] = addr_of(ref(tag_positions(r.p())));
  }
  return tag_new(struct_hold(z.give()), cx.p());
}

// Applies a function of a selection expression to a tag: the function
// applies itself to the positions, and a new tag carries the result.
static Pocket* tag_apply(FnValue f, Pocket* a_in, Pocket* tag_in) {
  LocalRoot a(a_in), tag(tag_in);
  LocalRoot rf(is_pocket_ref(f) ? pk(f) : nullptr);
  if (a.p() && !is_array(a.p())) raise_error(SYNTAX_ERROR);
  LocalRoot cx(tag_context(tag.p()));
  LocalRoot p(tag_open(tag.p()), true);
  LocalRoot z(nullptr, true);
  bool picks = false;   // first and pick disclose the item they select
  Addr left, op, right;
  if (is_function_code(f)) {
    uint8_t use = f < 112 ? selection_uses[f] : 0;
    bool ml_high = sysvar_int(SV_ML) >= 2;
    if (!a.p()) {
      if (((use & SEL_FIRST_LOW_ML) && !ml_high) || ((use & SEL_FIRST_HIGH_ML) && ml_high)) {
        z.set(struct_first(p.p()));
        picks = true;
      }
      else if ((use & SEL_MONADIC) && monadic_fn[f])
        z.set(monadic_fn[f](p.p()));
      else
        raise_error(SYNTAX_ERROR);
    } else if (use & SEL_PICK) {
      z.set(pick_path(a.p(), p.p(), cx.p()));
      picks = true;
    } else if ((use & SEL_DYADIC) && dyadic_fn[f]) {
      z.set(dyadic_fn[f](a.p(), p.p()));
    } else {
      raise_error(SYNTAX_ERROR);
    }
  } else if (derived_parts(rf.a, &left, &op, &right)) {
    if (op == TK_EACH) return tag_each(left, a.p(), p.p(), cx.p());
    if (op != OP_AXIS || !is_function_code(left) || left >= 112) raise_error(SYNTAX_ERROR);
    uint8_t use = selection_uses[left];
    if (!(use & (a.p() ? SEL_AXIS_DYADIC : SEL_AXIS_MONADIC)) || !axis_fn[left]) raise_error(SYNTAX_ERROR);
    if (!is_pocket_ref(right) || !is_array(pk(right))) raise_error(SYNTAX_ERROR);
    z.set(axis_fn[left](a.p(), p.p(), pk(right)));   // borrowed from the derived function, which rf holds
  } else {
    raise_error(SYNTAX_ERROR);
  }
  return tag_new(z.give(), cx.p(), picks);
}

static Pocket* selection_apply(FnValue f, Pocket* a, Pocket* w) {
  LocalRoot ra(a), rf(is_pocket_ref(f) ? pk(f) : nullptr);
  if (a && !is_array(a)) raise_error(SYNTAX_ERROR);   // a target on the left
  LocalRoot tag(tag_of_target(w), true);
  return tag_apply(rf.p() ? rf.a : f, ra.p(), tag.p());
}

// ---------------------------------------------------------------- values of a selection

// The items the positions select now, in the positions' arrangement.
static Pocket* tag_values(Pocket* cx_in, Pocket* p_in) {
  LocalRoot cx(cx_in), p(p_in);
  uint32_t n = count_of(p.p());
  if (n == 0) {
    Pocket* base = cx_value(cx.p());
    if (eltype_of(base) != nested) return new_like(eltype_of(base), p.p());
    LocalRoot f(fill_element(base), true);
    Pocket* z = new_like(nested, p.p());
    slots_of(z)[0] = addr_of(f.give());
    return z;
  }
  LocalRoot z(new_like(nested, p.p()), true);
  for (uint32_t j = 0; j < n; j++) {
    Pocket* item;
    if (eltype_of(p.p()) != nested) {
      item = value_at(cx.p(), position_at(p.p(), j));
    } else {
      Pocket* pj = pk(slots_of(p.p())[j]);
      item = is_simple_scalar(pj) ? value_at(cx.p(), position_at(pj, 0)) : tag_values(cx.p(), pj);
    }
    slots_of(z.p())[j] = addr_of(item);
  }
  return struct_hold(z.give());
}

// ---------------------------------------------------------------- assigning through a tag

// A growing list of items (counted), kept in a nested vector so that the
// compactor sees it.
struct ItemList {
  LocalRoot root{nullptr, true};
  uint32_t used = 0;

  Pocket* at(uint32_t i) const { return pk(slots_of(root.p())[i]); }
  // Takes over the reference to p.
  void push(Pocket* p_in) {
    LocalRoot p(p_in, true);
    uint32_t cap = root.p() ? count_of(root.p()) : 0;
    if (used == cap) {
      Pocket* bigger = new_vector(nested, 2 * cap + 16);
      if (Pocket* old = root.p()) {   // the references move with the slots
        std::memcpy(slots_of(bigger), slots_of(old), used * sizeof(Addr));
        std::memset(slots_of(old), 0, used * sizeof(Addr));
      }
      for (uint32_t i = used; i < 2 * cap + 16; i++) slots_of(bigger)[i] = addr_of(perm_zero());
      perm_zero()->refc += 2 * cap + 16 - used;
      root.set(bigger);
    }
    Addr* s = &slots_of(root.p())[used++];
    release(pk(*s));
    *s = addr_of(p.give());
  }
  // The items as a nested vector (a new reference); the list is left empty.
  Pocket* take() {
    LocalRoot z(new_vector(nested, used), true);
    if (used == 0) {
      slots_of(z.p())[0] = addr_of(ref(perm_zero()));
      return z.give();
    }
    std::memcpy(slots_of(z.p()), slots_of(root.p()), used * sizeof(Addr));
    for (uint32_t i = 0; i < used; i++) slots_of(root.p())[i] = addr_of(ref(perm_zero()));
    used = 0;
    return z.give();
  }
};

// Pairs each position of a selection with its item of V: V fits the
// positions' shape or is a single item, level by level where the positions
// are nested (the positions an each made inside each item).
static void tag_pairs(Pocket* p_in, Pocket* v_in, std::vector<uint32_t>& at, ItemList& items) {
  LocalRoot p(p_in), v(v_in);
  check_fit(v.p(), rank_of(p.p()), shape_of(p.p()));
  uint32_t n = count_of(p.p()), vn = count_of(v.p());
  for (uint32_t j = 0; j < n; j++) {
    uint32_t k = vn == 1 ? 0 : j;
    if (eltype_of(p.p()) != nested) {
      at.push_back(position_at(p.p(), j));
      items.push(item_of(v.p(), k));
      continue;
    }
    Pocket* pj = pk(slots_of(p.p())[j]);
    if (is_simple_scalar(pj)) {
      at.push_back(position_at(pj, 0));
      items.push(item_of(v.p(), k));
      continue;
    }
    LocalRoot vj(item_of(v.p(), k), true);
    tag_pairs(pk(slots_of(p.p())[j]), vj.p(), at, items);
  }
}

// The array at depth d of the path below top (top itself at depth 0).
static Pocket* path_container(LocalRoot& top, const std::vector<uint32_t>& path, size_t d) {
  Pocket* c = top.p();
  for (size_t i = 0; i < d; i++) c = pk(slots_of(c)[path[i]]);
  return c;
}

// Puts c (consumed) in place of the array at depth d.
static void path_replace(LocalRoot& top, const std::vector<uint32_t>& path, size_t d, Pocket* c) {
  if (d == 0) {
    top.set(c);
    return;
  }
  Addr* s = &slots_of(path_container(top, path, d - 1))[path[d - 1]];
  Addr old = *s;
  *s = addr_of(c);
  release(pk(old));
}

// Stores item (borrowed) at the end of the path. Every array on the way is
// made the assignment's own first: top is; an item that others share too is
// copied.
static void store_at_path(LocalRoot& top, const std::vector<uint32_t>& path, Pocket* item_in) {
  LocalRoot item(item_in);
  size_t depth = path.size();
  for (size_t d = 0; d + 1 < depth; d++) {
    Pocket* c = path_container(top, path, d);
    if (eltype_of(c) != nested) system_error(SYSERR_LOST_POSITION, int(d));
    Pocket* child = pk(slots_of(c)[path[d]]);
    if (child->refc > 1 || (child->type & TW_MAPPED)) {
      Pocket* copy = converted(child, eltype_of(child));
      path_replace(top, path, d + 1, copy);
    }
  }
  Pocket* c = path_container(top, path, depth - 1);
  ElType t = eltype_of(c);
  ElType ct = common_type(t, is_simple_scalar(item.p()) ? value_type(item.p()) : nested);
  if (ct != t) {
    path_replace(top, path, depth - 1, converted(c, ct));
    c = path_container(top, path, depth - 1);
  }
  uint32_t i = path.back();
  if (ct == nested) {
    Addr* s = &slots_of(c)[i];
    Addr old = *s;
    *s = addr_of(ref(item.p()));
    if (is_pocket_ref(old)) release(pk(old));
  } else {
    Cursor cur;
    cursor_open(&cur, &item);
    cursor_set_target(&cur, ct);
    cursor_next(&cur);
    c = path_container(top, path, depth - 1);
    if (ct == boolean) bit_set(data_of(c), i, cur.as_int() & 1);
    else std::memcpy(static_cast<char*>(data_of(c)) + size_t(i) * eltype_desc[ct].bytes, cur.value,
                     eltype_desc[ct].bytes);
    item.cursor = nullptr;
  }
  c->type &= ~TW_NARROWED;
}

// (sel A)←V: V goes to the positions the tag holds.
static void selective_assign(Pocket* tag_in, Pocket* v_in) {
  LocalRoot tag(tag_in), v(v_in);
  LocalRoot cx(tag_context(tag.p()));
  LocalRoot p(tag_positions(tag.p()));
  LocalRoot target(pk(frame_slots(cx.p())[CX_TARGET]));
  LocalRoot base(cx_value(cx.p()));
  uint32_t n = count_of(p.p()), top_count = frame_plain(cx.p())[CX_COUNT];
  bool flat = eltype_of(p.p()) != nested;
  for (uint32_t j = 0; flat && j < n; j++) flat = position_at(p.p(), j) <= top_count;
  if (flat) {
    // Positions in the target's value alone: stored as by indexed assignment.
    check_fit(v.p(), rank_of(p.p()), shape_of(p.p()));
    std::vector<uint32_t> pos, vidx;
    pos.reserve(n);
    vidx.reserve(n);
    for (uint32_t j = 0; j < n; j++) {
      uint32_t a = position_at(p.p(), j);
      if (a == 0) continue;   // a fill receives nothing
      pos.push_back(a - 1);
      vidx.push_back(j);
    }
    store_items(target.p(), base.p(), pos, pos.size() == n ? nullptr : &vidx, v.p(),
                own_holders(target.p(), base.p()));
    return;
  }
  // Nested positions (from each) pair with V item by item; every pair is
  // settled before anything is stored.
  std::vector<uint32_t> at;
  ItemList items;
  tag_pairs(p.p(), v.p(), at, items);
  if (std::all_of(at.begin(), at.end(), [&](uint32_t a) { return a <= top_count; })) {
    // The target's own elements after all: stored as by indexed assignment.
    std::vector<uint32_t> pos, vidx;
    for (uint32_t j = 0; j < at.size(); j++) {
      if (at[j] == 0) continue;
      pos.push_back(at[j] - 1);
      vidx.push_back(j);
    }
    LocalRoot vz(struct_hold(items.take()), true);
    store_items(target.p(), base.p(), pos, &vidx, vz.p(), own_holders(target.p(), base.p()));
    return;
  }
  // Positions inside items: the pairs are stored in turn into a copy of the
  // value, which the target receives at the end.
  LocalRoot top(converted(base.p(), eltype_of(base.p())), true);
  std::vector<uint32_t> path;
  std::vector<std::vector<uint32_t>> containers;
  for (uint32_t j = 0; j < at.size(); j++) {
    if (at[j] == 0) continue;
    position_path(cx.p(), at[j], path);
    store_at_path(top, path, items.at(j));
    containers.emplace_back(path.begin(), path.end() - 1);
  }
  // The arrays that changed, held as the system holds arrays.
  std::sort(containers.begin(), containers.end());
  containers.erase(std::unique(containers.begin(), containers.end()), containers.end());
  for (const auto& c : containers) {
    Pocket* x = path_container(top, c, c.size());
    if (eltype_of(x) != nested) continue;
    Pocket* held = struct_hold(ref(x));
    if (held == path_container(top, c, c.size())) release(held);
    else path_replace(top, c, c.size(), held);
  }
  target_put(target.p(), top.p());
}

// ================================================================ the executor's hooks

static void assign_hook(Pocket* target, Pocket* v) {
  if ((target->type & 0xFFFF) == TARGET_SELECTION) {
    selective_assign(target, v);
    return;
  }
  index_assign(pk(frame_slots(target)[0]), pk(frame_slots(target)[1]), v);
}

static Pocket* values_hook(Pocket* target_in) {
  LocalRoot target(target_in);
  if ((target.p()->type & 0xFFFF) == TARGET_SELECTION)
    return tag_values(tag_context(target.p()), tag_positions(target.p()));
  LocalRoot base(target_value(pk(frame_slots(target.p())[0]), MSG_INVALID_MODIFIED), true);
  return index_bracket(base.p(), pk(frame_slots(target.p())[1]));
}

void index_register() {
  index_fn = index_bracket;
  indexed_assign_fn = assign_hook;
  indexed_values_fn = values_hook;
  selection_apply_fn = selection_apply;
  monadic_fn[TK_SQUAD] = squad_monadic;
  dyadic_fn[TK_SQUAD] = squad_dyadic;
  axis_fn[TK_SQUAD] = squad_axis;
  dyadic_fn[TK_DISCLOSE] = index_pick;
}
