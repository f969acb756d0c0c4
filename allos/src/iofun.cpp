#include "iofun.h"

#include <cstring>
#include <string>
#include <vector>

#include "aplfun.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "qsym.h"
#include "quadws.h"
#include "space.h"
#include "stack.h"
#include "symbol.h"
#include "sysname.h"

// Integrity code of a system-name table without ⎕AT.
constexpr int CHK_IOFUN = 174;

// ================================================================ what a name holds

namespace {

// The value behind a name, as far as ⎕AT tells them apart.
enum AtKind { AT_OTHER, AT_VARIABLE, AT_TRADFN, AT_DFN, AT_DERIVED, AT_EXTERNAL };

struct AtName {
  AtKind kind = AT_OTHER;
  Pocket* fn = nullptr;   // the function pocket or dfn record (borrowed)
  Addr value = 0;         // the name's value
};

}  // namespace

// Dfn records carry their kind in plain word 2: 0 a function, 4 a monadic
// operator, 5 a dyadic one (the executor's layout).
constexpr uint32_t DFN_KIND_WORD = 2;

static bool is_dfn_record(Addr v) { return is_pocket_ref(v) && (pk(v)->type & 0xFFFF) == FR_DFN; }

static AtName at_lookup(const std::u32string& n) {
  AtName r;
  Pocket* holder = nullptr;
  std::u32string last;
  if (n.empty() || n[0] == U'⎕' || !ns_split_name(n, &holder, &last) || !sym_valid_name(last.data(), last.size()))
    return r;
  Pocket* s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
  if (!s) return r;
  s = sym_resolve(s);
  uint32_t c = sym_class(s);
  Addr v = sym_value(s);
  r.value = v;
  if (c == NC_LABEL || c == NC_VARIABLE) {
    r.kind = AT_VARIABLE;
    return r;
  }
  if (c == NC_EXTERNAL_FN) {
    r.kind = AT_EXTERNAL;
    return r;
  }
  if (c != NC_FUNCTION && c != NC_OPERATOR) return r;
  // A function bound to its namespace is looked through.
  if (is_pocket_ref(v) && kind_of(pk(v)) == KIND_OPT3 && words(pk(v))[4] == OP_NSBOUND) v = words(pk(v))[3];
  // An operator held by a name is a derived function without operands.
  if (c == NC_OPERATOR && is_pocket_ref(v) && kind_of(pk(v)) == KIND_OPT3 && words(pk(v))[3] == 0)
    v = words(pk(v))[4];
  if (is_pocket_ref(v) && aplfun_is(pk(v))) {
    r.kind = AT_TRADFN;
    r.fn = pk(v);
  } else if (is_dfn_record(v)) {
    r.kind = AT_DFN;
    r.fn = pk(v);
  } else if (is_pocket_ref(v) && kind_of(pk(v)) == KIND_OPT3) {
    r.kind = AT_DERIVED;
  }
  return r;
}

// ================================================================ the attributes

// Result, function valence and operator valence. The monadic form tells a
// shy result (¯1) and a left argument in braces (¯2); the dyadic form has no
// negative codes.
static void at_valence(const AtName& a, bool signed_codes, int32_t out[3]) {
  out[0] = out[1] = out[2] = 0;
  if (a.kind == AT_TRADFN) {
    uint32_t f = aplfun_flags(a.fn);
    out[0] = f & FNF_RESULT_SHY ? (signed_codes ? -1 : 1) : f & FNF_RESULT ? 1 : 0;
    out[1] = f & FNF_LEFT_OPTIONAL ? (signed_codes ? -2 : 2) : f & FNF_LEFT ? 2 : f & FNF_RIGHT ? 1 : 0;
    out[2] = f & FNF_RIGHT_OPERAND ? 2 : f & FNF_LEFT_OPERAND ? 1 : 0;
  } else if (a.kind == AT_DFN) {
    uint32_t k = frame_plain(a.fn)[DFN_KIND_WORD];
    out[0] = 1;
    out[1] = signed_codes ? -2 : 2;
    out[2] = k == 5 ? 2 : k == 4 ? 1 : 0;
  } else if (a.kind == AT_VARIABLE && !signed_codes) {
    out[0] = 1;
  }
}

// The fix record a function shows: a dfn's own, or a traditional
// function's when it has one and is not locked against display. Borrowed;
// null when there is none.
static Pocket* fix_time_of(const AtName& a) {
  if (a.kind == AT_DFN) return dfn_fix_time(a.fn);
  if (a.kind == AT_TRADFN && !(fn_lock_bits(a.fn) & 1) && is_pocket_ref(words(a.fn)[FN_FIXTIME]))
    return pk(words(a.fn)[FN_FIXTIME]);
  return nullptr;
}

static void at_fix_time(const AtName& a, int32_t out[7]) {
  std::fill_n(out, 7, 0);
  Pocket* when = fix_time_of(a);
  if (!when) return;
  LocalRoot t(when);
  Cursor c;
  cursor_open(&c, &t);
  cursor_set_target(&c, int32);
  uint32_t n = std::min<uint32_t>(7, count_of(t.p()));
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    out[i] = c.as_int();
  }
}

// The author, a new reference.
static Pocket* at_author(const AtName& a) {
  Pocket* p = nullptr;
  if (fix_time_of(a)) {
    if (a.kind == AT_DFN) p = dfn_author(a.fn);
    else if (is_pocket_ref(words(a.fn)[FN_AUTHOR])) p = pk(words(a.fn)[FN_AUTHOR]);
  }
  if (!p) p = perm_empty_char();
  take_ref(p);
  return p;
}

static Pocket* int_vector(const int32_t* v, uint32_t n) {
  Pocket* z = new_vector(int32, n);
  std::memcpy(data_of(z), v, 4 * size_t(n));
  narrow_in_place(z);
  return z;
}

// ================================================================ ⎕AT

static std::vector<std::u32string> at_names(Pocket* w) {
  if (!is_array(w)) raise_error(DOMAIN_ERROR);
  return qsym_names(w, false);
}

// Monadic: one row per name, four attributes.
static Pocket* quad_at_m(Pocket* w_in) {
  LocalRoot w(w_in);
  std::vector<std::u32string> names = at_names(w.p());
  uint32_t n = uint32_t(names.size());
  LocalRoot z(new_matrix(nested, n, 4), true);
  uint32_t slots = n ? 4 * n : 1;   // an empty result keeps its prototype
  std::fill_n(slots_of(z.p()), slots, addr_of(perm_zero()));
  perm_zero()->refc += slots;
  for (uint32_t i = 0; i < n; i++) {
    AtName a = at_lookup(names[i]);
    int32_t val[3], ts[7];
    at_valence(a, true, val);
    at_fix_time(a, ts);
    int32_t lock = a.kind == AT_TRADFN ? int32_t(fn_lock_bits(a.fn)) : 0;
    Pocket* items[4];
    LocalRoot author(at_author(a), true);
    LocalRoot v(int_vector(val, 3), true), t(int_vector(ts, 7), true), l(make_int_scalar(lock), true);
    items[0] = v.give();
    items[1] = t.give();
    items[2] = l.give();
    items[3] = author.give();
    for (uint32_t k = 0; k < 4; k++) {
      Addr* slot = &slots_of(z.p())[4 * i + k];
      Addr old = *slot;
      *slot = addr_of(items[k]);
      release(pk(old));
    }
  }
  return z.give();
}

// Dyadic: one group of numbers per name.
static Pocket* quad_at(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  if (!is_array(a.p())) raise_error(DOMAIN_ERROR);
  if (count_of(a.p()) != 1) raise_error(LENGTH_ERROR);
  if (eltype_of(a.p()) == nested || !(eltype_desc[eltype_of(a.p())].flags & EF_NUMERIC)) raise_error(DOMAIN_ERROR);
  Cursor c;
  cursor_open(&c, &a);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  double kd = c.as_double();
  a.cursor = nullptr;
  if (kd != 1 && kd != 2 && kd != 3 && kd != 4) raise_error(DOMAIN_ERROR);
  int k = int(kd);
  std::vector<std::u32string> names = at_names(w.p());
  uint32_t n = uint32_t(names.size());
  static const uint32_t widths[5] = {0, 3, 7, 4, 2};
  uint32_t cols = widths[k];
  std::vector<double> cells(size_t(n) * cols, 0);
  for (uint32_t i = 0; i < n; i++) {
    AtName at = at_lookup(names[i]);
    double* row = &cells[size_t(i) * cols];
    if (k == 1 || k == 2) {
      int32_t v[7];
      if (k == 1) at_valence(at, false, v);
      else at_fix_time(at, v);
      for (uint32_t j = 0; j < cols; j++) row[j] = v[j];
    } else if (k == 3) {
      if (at.kind == AT_TRADFN) {
        uint32_t bits = fn_lock_bits(at.fn);
        row[0] = bits & 1;
        row[1] = (bits >> 1) & 1;
      } else if (at.kind == AT_EXTERNAL) {
        row[0] = row[1] = row[2] = 1;
      } else if (at.kind == AT_DERIVED) {
        row[1] = row[2] = 1;
      }
    } else if (at.kind == AT_TRADFN || at.kind == AT_DFN || at.kind == AT_DERIVED || at.kind == AT_EXTERNAL) {
      row[0] = row[1] = object_size(at.value);
    }
  }
  Pocket* z = new_matrix(float64, n, cols);
  std::copy(cells.begin(), cells.end(), static_cast<double*>(data_of(z)));
  // The sizes stay float64; the other groups are small integers.
  if (k != 4) narrow_in_place(z);
  return z;
}

// ================================================================ registration

void iofun_register() {
  const SysName* e = sysname_find(u"AT", 2);
  if (!e) system_error(CHK_IOFUN);
  sysname_set_monadic(sysname_index(e->code), quad_at_m);
  sysname_set_dyadic(sysname_index(e->code), quad_at);
}
