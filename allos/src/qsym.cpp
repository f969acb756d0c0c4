/*
 * Implements ⎕NC, ⎕NL and ⎕EX. qsym_names turns an argument into a list of blank-trimmed names,
 * which ⎕NC and ⎕EX then process one by one; name_code checks every dotted part, splits the name
 * to its holding namespace and looks it up without creating anything, and qsym_class_code maps the
 * symbol's class and value to a two-digit code. ⎕NC shows that code divided by ten, ⎕NL walks the
 * current namespace and keeps symbols whose code was selected, and ⎕EX expunges. qsym_register
 * installs the three functions in the system-name table.
 */
#include "qsym.h"

#include <cmath>
#include <cstring>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "space.h"
#include "stack.h"
#include "symbol.h"
#include "sysname.h"

// ================================================================ reading names

static bool is_char_array(Pocket* p) {
  // A nested array never counts as characters, even when all its items are text.
  return is_array(p) && eltype_of(p) != nested && (eltype_desc[eltype_of(p)].flags & EF_CHAR);
}

// The characters of a simple array, in ravel order.
static std::u32string chars_of(Pocket* p_in) {
  // The root keeps the argument alive while the cursor walks it; targeting wchar32 makes every
  // character element type yield code points.
  LocalRoot p(p_in);
  uint32_t n = count_of(p.p());
  std::u32string t;
  if (!n) return t;
  Cursor c;
  cursor_open(&c, &p);
  cursor_set_target(&c, wchar32);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    t.push_back(c.as_char());
  }
  // Clears the root's cursor pointer so it no longer refers to the local cursor once that goes out
  // of scope.
  p.cursor = nullptr;
  return t;
}

// Only U+0020 is trimmed, at both ends; an all-blank text gives an empty string.
static std::u32string trim(const std::u32string& t) {
  size_t b = 0, e = t.size();
  while (b < e && t[b] == U' ') b++;
  while (e > b && t[e - 1] == U' ') e--;
  return t.substr(b, e - b);
}

std::vector<std::u32string> qsym_names(Pocket* w_in, bool split) {
  LocalRoot w(w_in);
  std::vector<std::u32string> names;
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  uint32_t n = count_of(w.p());
  if (eltype_of(w.p()) == nested) {
    if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
    for (uint32_t i = 0; i < n; i++) {
      Pocket* item = pk(slots_of(w.p())[i]);
      if (!is_array(item)) raise_error(DOMAIN_ERROR);
      if (rank_of(item) > 1) raise_error(RANK_ERROR);
      // An empty item of any type, ⍬ included, is accepted and lists an empty name.
      if (!is_char_array(item) && count_of(item)) raise_error(DOMAIN_ERROR);
      names.push_back(trim(chars_of(item)));
    }
    return names;
  }
  // A simple empty argument lists no names whatever its type, since this test comes before the
  // character check.
  if (n == 0) return names;
  if (!is_char_array(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 2) raise_error(RANK_ERROR);
  std::u32string all = chars_of(w.p());
  if (rank_of(w.p()) == 2) {
    uint32_t cols = shape_of(w.p())[1];
    // Row r is the cols characters from r×cols: a 2×3 matrix 'ab ' 'cd ' gives "ab" and "cd"; a
    // matrix with zero columns lists no names at all.
    for (uint32_t r = 0; cols && r < shape_of(w.p())[0]; r++) names.push_back(trim(all.substr(size_t(r) * cols, cols)));
    return names;
  }
  if (!split) {
    names.push_back(trim(all));
    return names;
  }
  // Runs of blanks separate words and empty words are dropped, so "  a  bc " gives "a" and "bc".
  std::u32string cur;
  for (char32_t ch : all) {
    if (ch == U' ') {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(ch);
    }
  }
  if (!cur.empty()) names.push_back(cur);
  return names;
}

// ================================================================ classes

static uint32_t function_code(Addr v) {
  // A namespace-bound derived function is classed by the function it wraps (words[3]),
  // recursively; everything not recognised falls to 33.
  if (!is_pocket_ref(v)) return 33;   // a primitive or system function
  Pocket* p = pk(v);
  if (kind_of(p) == KIND_REC3) return 31;
  if ((p->type & 0xFFFF) == FR_DFN) return 32;
  if (kind_of(p) == KIND_OPT3 && words(p)[4] == OP_NSBOUND) return function_code(words(p)[3]);
  return 33;
}

// For a derived pocket the operator in words[4] decides: 42 for a dfn, 41 for a REC3 pocket,
// otherwise 43.
static uint32_t operator_code(Addr v) {
  if (!is_pocket_ref(v)) return 43;
  Pocket* p = pk(v);
  if (kind_of(p) == KIND_REC3) return 41;
  if (kind_of(p) == KIND_OPT3) {
    Addr op = words(p)[4];
    if (is_pocket_ref(op) && (pk(op)->type & 0xFFFF) == FR_DFN) return 42;
    if (is_pocket_ref(op) && kind_of(pk(op)) == KIND_REC3) return 41;
  }
  return 43;
}

// The symbol is resolved first, so class and value come from what it resolves to. A namespace is
// tested for instance, then class, then interface flags; one with no body counts as 91. System
// symbols give 0, and any other class gives ten times its number.
uint32_t qsym_class_code(Pocket* s_in) {
  Pocket* s = sym_resolve(s_in);
  Addr v = sym_value(s);
  switch (sym_class(s)) {
    case NC_UNDEFINED: return 0;
    case NC_LABEL: return 11;
    case NC_VARIABLE: return 21;
    case NC_FUNCTION: return function_code(v);
    case NC_OPERATOR: return operator_code(v);
    case NC_EXTERNAL_FN: return 36;
    case NC_MEMBER: return 22;
    case NC_NAMESPACE: {
      Pocket* b = ns_body(v);
      uint32_t f = b ? ns_flags(b) : 0;
      return f & NSF_INSTANCE ? 92 : f & NSF_CLASS ? 94 : f & NSF_INTERFACE ? 95 : 91;
    }
    case NC_EXTERNAL_CLASS: return 96;
    case NC_SYSTEM: return 0;
    default: return 10 * sym_class(s);
  }
}

// The class of a ⎕-name by its kind in the system-name table.
static int32_t system_code(const std::u32string& name) {
  // Looked up without the leading ⎕; a name missing from the table gives -1, which ⎕NC shows as
  // ¯1.
  SysNameHit hit = sysname_lookup(name.data() + 1, name.size() - 1);
  if (!hit.found) return -1;
  static const int32_t by_kind[SK_COUNT] = {33, 21, 21, 43};
  return by_kind[hit.kind];
}

// The two-digit class of a name, −1 when the text is no name.
static int32_t name_code(const std::u32string& name) {
  if (name.empty()) return -1;
  if (name[0] == U'⎕') return system_code(name);
  if (name == U"#" || name == U"##") return 91;
  Pocket* holder = nullptr;
  std::u32string last;
  // Every part must be a name (a leading # or ## may stand first).
  size_t from = 0;
  // Every dot-separated part must be a valid name: "a..b" has an empty part and gives -1, and "#"
  // or "##" is allowed only first.
  for (;;) {
    size_t dot = name.find(U'.', from);
    std::u32string part = name.substr(from, dot == std::u32string::npos ? std::u32string::npos : dot - from);
    bool head = from == 0 && (part == U"#" || part == U"##");
    if (!head && !sym_valid_name(part.data(), part.size())) return -1;
    if (dot == std::u32string::npos) break;
    from = dot + 1;
  }
  // A prefix that does not split to a holder gives 0, as for an undefined name; the lookup uses
  // sym_create_none so nothing is created.
  if (!ns_split_name(name, &holder, &last)) return 0;
  Pocket* s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
  return s ? int32_t(qsym_class_code(s)) : 0;
}

static Pocket* quad_nc(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  bool nested_form = eltype_of(w.p()) == nested;
  std::vector<std::u32string> names = qsym_names(w.p(), false);
  if (nested_form) {
    // A nested argument gives a real per name, 21 becoming 2.1 and -1 staying ¯1, in the
    // argument's shape (rank 0 or 1).
    LocalRoot z(new_array(float64, rank_of(w.p()), uint32_t(names.size())), true);
    for (size_t i = 0; i < names.size(); i++) {
      int32_t c = name_code(names[i]);
      static_cast<double*>(data_of(z.p()))[i] = c < 0 ? -1.0 : c / 10.0;
    }
    narrow_in_place(z.p());
    return z.give();
  }
  // A simple scalar or vector is one name and gives a scalar; a matrix gives one code per row.
  // Integer division maps 92 to 9. An empty vector becomes one empty name, so the result is ¯1.
  bool one = rank_of(w.p()) < 2;
  if (one && names.empty()) names.push_back(U"");
  LocalRoot z(one ? new_scalar(int32) : new_vector(int32, uint32_t(names.size())), true);
  for (size_t i = 0; i < names.size(); i++) {
    int32_t c = name_code(names[i]);
    static_cast<int32_t*>(data_of(z.p()))[i] = c < 0 ? -1 : c / 10;
  }
  narrow_in_place(z.p());
  return z.give();
}

// ================================================================ ⎕NL

static Pocket* text_vector(const std::u32string& t) {
  // Builds a 32-bit character vector and narrows it to the smallest character type that holds it.
  Pocket* v = new_vector(wchar32, uint32_t(t.size()));
  for (size_t i = 0; i < t.size(); i++) static_cast<uint32_t*>(data_of(v))[i] = t[i];
  narrow_in_place(v);
  return v;
}

static Pocket* quad_nl(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  uint32_t n = count_of(w.p());
  if (n && (eltype_of(w.p()) == nested || !(eltype_desc[eltype_of(w.p())].flags & EF_NUMERIC)))
    raise_error(DOMAIN_ERROR);
  bool selected[256] = {};
  bool as_vectors = false;
  if (n) {
    Cursor c;
    cursor_open(&c, &w);
    cursor_set_target(&c, float64);
    for (uint32_t i = 0; i < n; i++) {
      cursor_next(&c);
      double x = c.as_double();
      if (x < 0) as_vectors = true;
      // Codes are rounded from ten times the magnitude: 2 gives 20, which selects 20 to 29, while
      // 2.1 gives 21 alone; a negative code anywhere asks for a vector result.
      double code = std::floor(10 * std::fabs(x) + 0.5);
      if (code >= 256) continue;
      uint32_t k = uint32_t(code);
      // 0, 140 and codes of 256 or more select nothing; 50, 60 and 70 select only themselves, not
      // ten codes.
      if (k == 0 || k == 140) continue;
      if (k % 10 == 0 && k <= 90 && k != 50 && k != 60 && k != 70) {
        for (uint32_t j = k; j < k + 10; j++) selected[j] = true;
      } else {
        selected[k] = true;
      }
    }
    w.cursor = nullptr;
  }
  // With a left argument a name is kept only if its first character is one of those letters; an
  // empty left argument filters nothing.
  std::u32string letters;
  if (a.p()) {
    if (!is_array(a.p())) raise_error(DOMAIN_ERROR);
    if (rank_of(a.p()) > 1) raise_error(RANK_ERROR);
    if (count_of(a.p()) && !is_char_array(a.p())) raise_error(DOMAIN_ERROR);
    letters = chars_of(a.p());
  }
  std::vector<std::u32string> found;
  size_t width = 0;
  for (Pocket* s = sym_first(sym_current_ns()); s; s = sym_next(s)) {
    // Constants, system symbols, undefined names (code 0) and ⎕ names never appear.
    if (sym_is_constant(s) || sym_class(s) == NC_SYSTEM) continue;
    uint32_t code = qsym_class_code(s);
    if (!code || !selected[code]) continue;
    std::u32string name;
    const char16_t* u = sym_name(s);
    for (uint32_t i = 0, len = sym_name_length(s); i < len; i++) name.push_back(u[i]);
    if (name.empty() || name[0] == U'⎕') continue;
    if (!letters.empty() && letters.find(name[0]) == std::u32string::npos) continue;
    width = std::max(width, name.size());
    found.push_back(std::move(name));
  }
  if (as_vectors) {
    LocalRoot z(new_vector(nested, uint32_t(found.size())), true);
    if (found.empty()) {
      Pocket* e = perm_empty_char();
      take_ref(e);
      slots_of(z.p())[0] = addr_of(e);
    }
    for (size_t i = 0; i < found.size(); i++) {
      Pocket* v = text_vector(found[i]);
      slots_of(z.p())[i] = addr_of(v);
    }
    return z.give();
  }
  // Otherwise a matrix with names padded by blanks to the longest one; no names gives a 0×0
  // matrix.
  Pocket* z = new_matrix(wchar32, uint32_t(found.size()), uint32_t(width));
  uint32_t* d = static_cast<uint32_t*>(data_of(z));
  for (size_t i = 0; i < found.size(); i++)
    for (size_t j = 0; j < width; j++) d[i * width + j] = j < found[i].size() ? found[i][j] : U' ';
  narrow_in_place(z);
  return z;
}
// Monadic ⎕NL is the dyadic form with no letter filter.
static Pocket* quad_nl_m(Pocket* w) { return quad_nl(nullptr, w); }

// ================================================================ ⎕EX

// 1 when the name is undefined afterwards; a label or a system name is left
// alone (0), and so is text that is no name.
static bool expunge(const std::u32string& name) {
  if (name.empty() || name[0] == U'⎕') return false;
  Pocket* holder = nullptr;
  std::u32string last;
  // A name without dots is checked whole; a dotted one has only its last part checked after
  // splitting.
  if (name.find(U'.') == std::u32string::npos) {
    if (!sym_valid_name(name.data(), name.size())) return false;
  }
  // When the prefix leads nowhere, or the name is not found, nothing is defined there, so the
  // result is 1.
  if (!ns_split_name(name, &holder, &last)) return true;
  if (!sym_valid_name(last.data(), last.size())) return false;
  Pocket* s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
  if (!s) return true;
  // The root keeps the symbol alive while sym_expunge works on it; its result decides 1 or 0.
  LocalRoot rs(s);
  return sym_expunge(rs.p());
}

static Pocket* quad_ex(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  // A simple scalar or vector gives a scalar, while a nested argument or a matrix gives a vector;
  // an empty simple vector becomes one empty name and yields 0.
  bool one = eltype_of(w.p()) != nested && rank_of(w.p()) < 2;
  std::vector<std::u32string> names = qsym_names(w.p(), false);
  if (one && names.empty()) names.push_back(U"");
  LocalRoot z(one ? new_scalar(int8) : new_vector(int8, uint32_t(names.size())), true);
  for (size_t i = 0; i < names.size(); i++) {
    bool gone = expunge(names[i]);
    static_cast<int8_t*>(data_of(z.p()))[i] = gone ? 1 : 0;
  }
  narrow_in_place(z.p());
  return z.give();
}

// ================================================================ registration

void qsym_register() {
  // A name missing from the system-name table is skipped, and only the non-null monadic and dyadic
  // entries are installed.
  struct {
    const char16_t* name;
    SysMonadic m;
    SysDyadic d;
  } fns[] = {{u"NC", quad_nc, nullptr}, {u"NL", quad_nl_m, quad_nl}, {u"EX", quad_ex, nullptr}};
  for (auto& f : fns) {
    const SysName* e = sysname_find(f.name, std::char_traits<char16_t>::length(f.name));
    if (!e) continue;
    if (f.m) sysname_set_monadic(sysname_index(e->code), f.m);
    if (f.d) sysname_set_dyadic(sysname_index(e->code), f.d);
  }
}
