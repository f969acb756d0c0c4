#include "index.h"

#include <cstring>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "stack.h"
#include "struct.h"
#include "symbol.h"
#include "sysvar.h"

// ---------------------------------------------------------------- positions

// The selection: the linear positions in A, in the order of the result's
// ravel, and the result's shape.
struct Selection {
  std::vector<uint32_t> pos;
  std::vector<uint32_t> shape;
};

// Reads one index array for an axis of length len: integers (floats must be
// integral within 1e-14), ⎕IO subtracted, each within the axis.
static void axis_indices(Pocket* p_in, uint32_t len, int32_t io, std::vector<uint32_t>& out) {
  LocalRoot p(p_in);
  uint32_t n = count_of(p.p());
  out.clear();
  if (n == 0) return;
  ElType t = eltype_of(p.p());
  if (t == nested || !(eltype_desc[t].flags & EF_NUMERIC)) raise_error(DOMAIN_ERROR);
  out.reserve(n);
  Cursor c;
  cursor_open(&c, &p);
  cursor_set_target(&c, int32);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    int64_t v = int64_t(c.as_int()) - io;
    if (v < 0 || v >= int64_t(len)) raise_error(INDEX_ERROR);
    out.push_back(uint32_t(v));
  }
  p.cursor = nullptr;
}

static Selection select(Pocket* a, Pocket* list) {
  uint32_t r = rank_of(a);
  uint32_t n = frame_slot_count(list);
  Selection s;
  if (r == 0) {
    // A scalar: only the empty position list of A[] selects it.
    if (n == 1 && frame_slots(list)[0] == 0) {
      s.pos.push_back(0);
      return s;
    }
    raise_error(RANK_ERROR);
  }
  if (n != r) raise_error(RANK_ERROR);
  int32_t io = sysvar_int(SV_IO);
  std::vector<std::vector<uint32_t>> axes(r);
  uint32_t result_rank = 0;
  for (uint32_t k = 0; k < r; k++) {
    uint32_t len = shape_of(a)[k];
    Addr slot = frame_slots(list)[k];
    if (!slot) {
      axes[k].resize(len);
      for (uint32_t i = 0; i < len; i++) axes[k][i] = i;
      s.shape.push_back(len);
      result_rank++;
    } else {
      Pocket* ix = pk(slot);
      if (!is_array(ix)) raise_error(DOMAIN_ERROR);
      result_rank += rank_of(ix);
      if (result_rank > MAX_RANK) raise_error(LIMIT_ERROR, 46);
      for (uint32_t d = 0; d < rank_of(ix); d++) s.shape.push_back(shape_of(ix)[d]);
      axis_indices(ix, len, io, axes[k]);
    }
  }
  if (result_rank > MAX_RANK) raise_error(LIMIT_ERROR, 46);
  // Strides of A and the odometer over the index arrays.
  std::vector<uint64_t> stride(r, 1);
  for (uint32_t k = r - 1; k-- > 0;) stride[k] = stride[k + 1] * shape_of(a)[k + 1];
  uint64_t total = 1;
  for (auto& ax : axes) total *= ax.size();
  if (total > 0x7FFFFFFF) raise_error(LIMIT_ERROR);
  s.pos.reserve(size_t(total));
  if (total == 0) return s;
  std::vector<uint32_t> at(r, 0);
  for (uint64_t i = 0; i < total; i++) {
    uint64_t p = 0;
    for (uint32_t k = 0; k < r; k++) p += stride[k] * axes[k][at[k]];
    s.pos.push_back(uint32_t(p));
    for (uint32_t k = r; k-- > 0;) {
      if (++at[k] < axes[k].size()) break;
      at[k] = 0;
    }
  }
  return s;
}

// ---------------------------------------------------------------- elements

static void copy_element(Pocket* from, uint32_t i, Pocket* to, uint32_t j) {
  ElType t = eltype_of(from);
  if (t == boolean) {
    bit_set(data_of(to), j, bit_get(data_of(from), i));
  } else if (t == nested) {
    Addr e = slots_of(from)[i];
    if (is_pocket_ref(e)) take_ref(pk(e));
    slots_of(to)[j] = e;
  } else {
    uint32_t b = eltype_desc[t].bytes;
    std::memcpy(static_cast<char*>(data_of(to)) + size_t(j) * b,
                static_cast<char*>(data_of(from)) + size_t(i) * b, b);
  }
}

static Pocket* new_shaped(ElType t, const std::vector<uint32_t>& shape, uint32_t count) {
  Pocket* z = new_array(t, uint32_t(shape.size()), count);
  for (size_t k = 0; k < shape.size(); k++) shape_of(z)[k] = shape[k];
  return z;
}

Pocket* index_bracket(Pocket* a_in, Pocket* list_in) {
  LocalRoot a(a_in), list(list_in);
  if (!is_array(a.p())) raise_error(SYNTAX_ERROR);
  Selection s = select(a.p(), list.p());
  uint32_t n = uint32_t(s.pos.size());
  ElType t = eltype_of(a.p());
  LocalRoot z(new_shaped(t, s.shape, n), true);
  for (uint32_t j = 0; j < n; j++) copy_element(a.p(), s.pos[j], z.p(), j);
  if (t == nested && n == 0) {
    // An empty result keeps the array's prototype.
    Pocket* f = fill_element(a.p());
    slots_of(z.p())[0] = addr_of(f);
  }
  return z.give();
}

// ---------------------------------------------------------------- assignment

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

// A copy of a in element type t.
static Pocket* converted(Pocket* a_in, ElType t) {
  LocalRoot a(a_in);
  uint32_t n = count_of(a.p());
  std::vector<uint32_t> shape(shape_of(a.p()), shape_of(a.p()) + rank_of(a.p()));
  LocalRoot z(new_shaped(t, shape, n), true);
  if (n) {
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

void index_assign(Pocket* sym_in, Pocket* list_in, Pocket* value_in) {
  LocalRoot sym(sym_in), list(list_in), value(value_in);
  if (sym_class(sym.p()) != NC_VARIABLE) raise_error(sym_class(sym.p()) ? SYNTAX_ERROR : VALUE_ERROR);
  if (!is_pocket_ref(sym_value(sym.p())) || !is_array(pk(sym_value(sym.p())))) raise_error(SYNTAX_ERROR);
  if (!is_array(value.p())) raise_error(SYNTAX_ERROR, 6);
  LocalRoot a(pk(sym_value(sym.p())));
  Selection s = select(a.p(), list.p());
  uint32_t n = uint32_t(s.pos.size());
  uint32_t vn = count_of(value.p());
  if (vn != 1) {
    if (rank_of(value.p()) != s.shape.size()) raise_error(RANK_ERROR);
    for (size_t k = 0; k < s.shape.size(); k++)
      if (shape_of(value.p())[k] != s.shape[k]) raise_error(LENGTH_ERROR);
  }
  if (n == 0) return;
  // The value's elements in the common type, read once.
  ElType t = common_type(eltype_of(a.p()), eltype_of(value.p()));
  LocalRoot target(nullptr, true);
  if (t != eltype_of(a.p())) {
    target.set(converted(a.p(), t));
  } else if (a.p()->refc > 1 || (a.p()->type & TW_MAPPED)) {
    // Other holders keep the old value; a mapped array is written in place.
    if (a.p()->type & TW_MAPPED) {
      take_ref(a.p());
      target.set(a.p());
    } else {
      target.set(converted(a.p(), t));
    }
  } else {
    take_ref(a.p());
    target.set(a.p());
  }
  Cursor c;
  cursor_open(&c, &value);
  cursor_set_target(&c, t);
  uint32_t b = eltype_desc[t].bytes;
  for (uint32_t j = 0; j < n; j++) {
    if (j == 0 || vn != 1) cursor_next(&c);
    uint32_t p = s.pos[j];
    if (t == nested) {
      Pocket* e = pk(c.as_pocket());
      take_ref(e);
      Addr old = slots_of(target.p())[p];
      slots_of(target.p())[p] = addr_of(e);
      if (is_pocket_ref(old)) release(pk(old));
    } else if (t == boolean) {
      bit_set(data_of(target.p()), p, c.as_int() & 1);
    } else {
      std::memcpy(static_cast<char*>(data_of(target.p())) + size_t(p) * b, c.value, b);
    }
  }
  value.cursor = nullptr;
  target.p()->type &= ~TW_NARROWED;
  if (target.a != a.a) sym_assign(sym.p(), addr_of(target.give()), NC_VARIABLE);
}

void index_register() {
  index_fn = index_bracket;
  indexed_assign_fn = index_assign;
}
