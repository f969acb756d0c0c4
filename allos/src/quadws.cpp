/*
 * Implements the workspace system functions as handlers placed in the system-name table by
 * quadws_register. The handlers cover saving, loading and copying workspaces through the ws file
 * routines, measuring objects, locking traditional functions, listing the names a function refers
 * to, and making object representations. Each handler checks its arguments first (name_arg,
 * single_number) and reports faults through raise_error. ⎕LOAD and ⎕CLEAR change nothing in place:
 * they throw a SessionUnwind whose closure does the work. Registration also installs or_record and
 * or_made as the externalisation hooks, so function objects are written to component files as
 * records and rebuilt from them.
 */
#include "quadws.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "aplfun.h"
#include "chartext.h"
#include "externalise.h"
#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "qfile2.h"
#include "qsym.h"
#include "scan.h"
#include "sesloop.h"
#include "space.h"
#include "stack.h"
#include "startup.h"
#include "symbol.h"
#include "sysname.h"
#include "syscmd.h"
#include "wscheck.h"
#include "wscopy.h"
#include "wsfile.h"

constexpr int MSG_INVALID_LEFT = 41;
constexpr int MSG_INVALID_RIGHT = 42;
constexpr int MSG_FILE_NAME_TOO_LONG = 53;
constexpr int MSG_LOAD_FAILED = 508;

// Widens each element to UTF-32 by the array's element type. Callers pass only character arrays,
// because any type not listed is read as 32-bit units.
static std::u32string text_of(Pocket* p) {
  uint32_t n = count_of(p);
  std::u32string out(n, U' ');
  const void* d = data_of(p);
  for (uint32_t i = 0; i < n; i++) {
    switch (eltype_of(p)) {
      case char8: out[i] = static_cast<const uint8_t*>(d)[i]; break;
      case wchar8: out[i] = static_cast<const uint8_t*>(d)[i]; break;
      case wchar16: out[i] = static_cast<const uint16_t*>(d)[i]; break;
      default: out[i] = static_cast<const uint32_t*>(d)[i]; break;
    }
  }
  return out;
}

// Text means an array whose element type has EF_CHAR in eltype_desc. An empty numeric vector is
// not text, so callers that accept it test the count separately.
static bool is_text(Pocket* p) { return is_array(p) && (eltype_desc[eltype_of(p)].flags & EF_CHAR); }

// A workspace or function name: a character scalar or vector, blanks trimmed.
static std::u32string name_arg(Pocket* w, int msgid = MSG_INVALID_RIGHT) {
  if (!is_array(w)) raise_error(DOMAIN_ERROR, msgid);
  if (rank_of(w) > 1) raise_error(RANK_ERROR);
  // An empty array of any type is taken as the empty name. A non-empty array that is not text
  // raises DOMAIN ERROR with the caller's message.
  if (!is_text(w) && count_of(w) != 0) raise_error(DOMAIN_ERROR, msgid);
  std::u32string s = is_text(w) ? text_of(w) : U"";
  while (!s.empty() && s.back() == U' ') s.pop_back();
  size_t i = 0;
  while (i < s.size() && s[i] == U' ') i++;
  return s.substr(i);
}

// Raises DOMAIN ERROR with the non-zero ws result code, negated, in the place of the message id.
[[noreturn]] static void raise_code(int code) { raise_error(DOMAIN_ERROR, -code); }

// A single simple number from a left argument.
static double single_number(Pocket* a) {
  // Rejects nested and character arrays, anything above rank 1 and any count but 1, so ,5 passes
  // as well as 5. Complex, decimal and rational values are then refused, and the one element is
  // read through a cursor set to float64.
  if (!is_array(a) || eltype_of(a) == nested || is_text(a)) raise_error(DOMAIN_ERROR, MSG_INVALID_LEFT);
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  if (count_of(a) != 1) raise_error(LENGTH_ERROR);
  if (eltype_of(a) == cmpx || eltype_of(a) == decf_dpd || eltype_of(a) == rats) raise_error(DOMAIN_ERROR, MSG_INVALID_LEFT);
  LocalRoot r(a);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  return c.as_double();
}

// ================================================================ ⎕SAVE

static Pocket* quad_save(Pocket* a, Pocket* w) {
  // Saving is refused while a component file hold is in force.
  if (qfile_holding()) raise_error(HOLD_ERROR);
  if (a) {
    double d = single_number(a);
    // The optional left argument may only be 0 or 1. Beyond this check it has no effect here.
    if (d != 0 && d != 1) raise_error(DOMAIN_ERROR, MSG_INVALID_LEFT);
  }
  std::u32string name = name_arg(w);
  if (name.empty()) raise_error(DOMAIN_ERROR, MSG_INVALID_RIGHT);
  std::string path = ws_with_extension(session_utf8_encode(name));
  // The length is counted in characters of the decoded path, extension included, and must stay
  // under 260.
  if (session_utf8_decode(path).size() >= 260) raise_error(LIMIT_ERROR, MSG_FILE_NAME_TOO_LONG);
  // The arguments are not used past this point: saving compacts the heap.
  int c = ws_save(path);
  if (c) raise_code(c);
  // Verification after the save runs only when either of those DFLAGS bits is set.
  if (startup_flags.DFLAGS & (256 | 512)) ws_verify(0);
  // The result is the shared permanent 1, so its reference count is raised for the reference
  // handed to the caller.
  Pocket* one = perm_one();
  one->refc++;
  return one;
}
static Pocket* quad_save_m(Pocket* w) { return quad_save(nullptr, w); }

// ================================================================ ⎕LOAD

static Pocket* quad_load(Pocket* w) {
  std::u32string name = name_arg(w);
  // Names longer than 249 characters are refused before any search.
  if (name.size() > 249) raise_error(DOMAIN_ERROR, MSG_INVALID_RIGHT);
  std::string path = ws_find(session_utf8_encode(name));
  // An empty path from ws_find means no workspace matched, reported as ENOENT.
  if (path.empty()) raise_error_os(DOMAIN_ERROR, MSG_LOAD_FAILED, ENOENT, {});
  // The image is held by a shared_ptr so the closure copies can keep it alive after this frame
  // unwinds.
  auto img = std::make_shared<WsImage>();
  int c = ws_read(path, WT_MAIN, *img);
  // A not-found result from the read reports the errno left by the read; other non-zero codes go
  // through raise_code.
  if (c == ws_code(WSE_NOT_FOUND)) raise_error_os(DOMAIN_ERROR, MSG_LOAD_FAILED, errno, {});
  if (c) raise_code(c);
  std::u32string id = session_utf8_decode(path);
  // Nothing is installed before the throw. The closure drops the root slots RS_X_TOKSTR through
  // RS_X_RESULT and zeroes the first 16 plain words of the root record. It then installs the image
  // with the path as its id, and verifies the workspace.
  throw SessionUnwind{[img, id] {
    for (int s = RS_X_TOKSTR; s <= RS_X_RESULT; s++) root_set(s, nullptr);
    std::memset(root_record->plain, 0, 16 * sizeof root_record->plain[0]);
    syscmd_install(*img, id, true);
    ws_verify(0);
  }};
}

// ================================================================ ⎕CLEAR

// The workspace is cleared once the running line is left, as )CLEAR does.
static Pocket* quad_clear() {
  // As in ⎕LOAD, the root slots and plain words are emptied before the workspace is cleared.
  // ns_after_load is then run on the cleared workspace.
  throw SessionUnwind{[] {
    for (int s = RS_X_TOKSTR; s <= RS_X_RESULT; s++) root_set(s, nullptr);
    std::memset(root_record->plain, 0, 16 * sizeof root_record->plain[0]);
    clear_workspace();
    ns_after_load();
  }};
}

// ================================================================ ⎕CY

static Pocket* quad_cy(Pocket* a_in, Pocket* w_in) {
  // Both arguments stay rooted for the whole copy, across the reads and the copy itself.
  LocalRoot a(a_in), w(w_in);
  std::vector<std::u32string> names;
  if (a.p()) {
    if (!is_array(a.p())) raise_error(DOMAIN_ERROR, MSG_INVALID_LEFT);
    if (rank_of(a.p()) > 2) raise_error(RANK_ERROR);
    // The left argument is a list of names, up to a matrix; an empty one of any type gives no
    // names.
    if (!is_text(a.p()) && count_of(a.p()) != 0) raise_error(DOMAIN_ERROR, MSG_INVALID_LEFT);
    names = qsym_names(a.p(), true);
    // An empty name list copies nothing and returns at once with a shy empty numeric result.
    if (names.empty()) {
      sysfn_shy = true;
      Pocket* z = perm_empty_num();
      z->refc++;
      return z;
    }
  }
  std::u32string name = name_arg(w.p());
  std::string path = ws_find(session_utf8_encode(name));
  if (path.empty()) raise_error_os(DOMAIN_ERROR, MSG_LOAD_FAILED, ENOENT, {});
  WsImage img;
  int c = ws_read(path, WT_COPY, img);
  if (c == ws_code(WSE_NOT_FOUND)) raise_error_os(DOMAIN_ERROR, MSG_LOAD_FAILED, errno, {});
  if (c) raise_code(c);
  // When there is no left argument, names stays empty for the copy.
  WsCopyOutcome out = ws_copy(img, names, false, true);
  if (out.code) raise_code(out.code);
  // Any name not found, or found but not copied, raises the matching ws code after ws_copy has
  // run.
  if (!out.not_found.empty()) raise_code(ws_code(WSE_NAMES_NOT_FOUND));
  if (!out.not_copied.empty()) raise_code(ws_code(WSE_NOT_COPIED));
  sysfn_shy = true;
  Pocket* z = perm_empty_num();
  z->refc++;
  return z;
}
static Pocket* quad_cy_m(Pocket* w) { return quad_cy(nullptr, w); }

// ================================================================ ⎕SIZE

namespace {
struct SizeWalk {
  std::unordered_set<Addr> seen;
  std::vector<Addr> todo;
  Addr home_body = 0;   // the namespace being measured, whose members count
  double bytes = 0;
};

// Called for each reference slot of a pocket being measured. The address is marked seen before the
// filters run, so a pocket refused here is never counted by any later path. Symbols are followed
// only while a namespace is measured. Other namespace bodies are not entered, and a namespace
// reference counts only when its words[3] is the home body.
void size_slot(Addr* slot, void* ctx) {
  auto* s = static_cast<SizeWalk*>(ctx);
  Addr a = *slot;
  if (!s->seen.insert(a).second) return;
  Pocket* p = pk(a);
  if (kind_of(p) == KIND_SYMBOL && !s->home_body) return;
  if (ns_is_body(p) && a != s->home_body) return;
  if (ns_is_ref(p) && words(p)[3] != s->home_body) return;
  s->todo.push_back(a);
}
}  // namespace

double object_size(Addr value) {
  // Values that are not pocket references take no pockets and measure 0.
  if (!is_pocket_ref(value)) return 0;
  SizeWalk s;
  if (Pocket* b = ns_body(value)) s.home_body = addr_of(b);
  s.seen.insert(value);
  s.todo.push_back(value);
  // For a namespace, its body is queued along with the value, so its members are reached through
  // the body.
  if (s.home_body && s.seen.insert(s.home_body).second) s.todo.push_back(s.home_body);
  while (!s.todo.empty()) {
    Addr a = s.todo.back();
    s.todo.pop_back();
    Pocket* p = pk(a);
    // size_of counts 4-byte words, so the total is in bytes.
    s.bytes += 4.0 * size_of(p);
    // A member symbol of the namespace measured counts; its owner link and
    // the body's parent do not lead out of it.
    if (kind_of(p) == KIND_SYMBOL) {
      // Only the value and the left and right symbol links of the member tree are followed.
      Addr v = words(p)[SYM_VALUE];
      if (is_pocket_ref(v)) size_slot(&v, &s);
      for (uint32_t wd : {uint32_t(SYM_LEFT), uint32_t(SYM_RIGHT)}) {
        Addr l = words(p)[wd];
        if (is_pocket_ref(l) && kind_of(pk(l)) == KIND_SYMBOL) size_slot(&l, &s);
      }
      continue;
    }
    if (ns_is_body(p)) {
      // From a body only the member tree slot is followed. Its other frame slots, the parent among
      // them, are not.
      Addr* sl = frame_slots(p);
      Addr t = sl[NSS_TREE];
      if (is_pocket_ref(t)) size_slot(&t, &s);
      continue;
    }
    // Any other pocket has all its references offered to size_slot.
    walk_pocket(p, size_slot, &s);
  }
  return s.bytes;
}

static Pocket* quad_size(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 2) raise_error(RANK_ERROR);
  // A simple argument of rank below 2 names one object and gives a scalar. A nested argument or a
  // matrix gives a vector with one size per name.
  bool one = eltype_of(w.p()) != nested && rank_of(w.p()) < 2;
  std::vector<std::u32string> names = qsym_names(w.p(), false);
  // An empty simple name is still measured once, and gives 0.
  if (one && names.empty()) names.push_back(U"");
  std::vector<double> sizes;
  for (const std::u32string& n : names) {
    Pocket* holder = nullptr;
    std::u32string last;
    Pocket* s = nullptr;
    // Names beginning with ⎕ and names that do not split or validate give 0. The lookup never
    // creates a symbol.
    if (!n.empty() && n[0] != U'⎕' && ns_split_name(n, &holder, &last) && sym_valid_name(last.data(), last.size()))
      s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
    double b = s && sym_class(s) != NC_UNDEFINED ? object_size(sym_value(s)) : 0;
    // A total that is not finite raises LIMIT ERROR instead of being returned.
    if (!std::isfinite(b)) raise_error(LIMIT_ERROR);
    sizes.push_back(b);
  }
  Pocket* z = one ? new_scalar(float64) : new_vector(float64, uint32_t(sizes.size()));
  std::copy(sizes.begin(), sizes.end(), static_cast<double*>(data_of(z)));
  narrow_in_place(z);
  return z;
}

// ================================================================ ⎕LOCK

static Pocket* function_symbol(Pocket* w) {
  std::u32string n = name_arg(w);
  Pocket* holder = nullptr;
  std::u32string last;
  Pocket* s = nullptr;
  if (!n.empty() && ns_split_name(n, &holder, &last) && sym_valid_name(last.data(), last.size()))
    s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
  if (!s || (sym_class(s) != NC_FUNCTION && sym_class(s) != NC_OPERATOR)) raise_error(DOMAIN_ERROR);
  return s;
}

static Pocket* quad_lock(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  // Without a left argument both lock bits are set, bit 1 for showing and bit 2 for suspending.
  uint32_t bits = 3;
  if (a.p()) {
    if (!is_array(a.p()) || is_text(a.p()) || eltype_of(a.p()) == nested) raise_error(DOMAIN_ERROR);
    if (count_of(a.p()) != 1) raise_error(LENGTH_ERROR);
    double d = single_number(a.p());
    // Only 0, 1, 2 and 3 are accepted. 0 passes all checks but locks nothing.
    if (d != 0 && d != 1 && d != 2 && d != 3) raise_error(DOMAIN_ERROR);
    bits = uint32_t(d);
  }
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  LocalRoot s(function_symbol(w.p()));
  // Every path from here returns a shy empty numeric result.
  sysfn_shy = true;
  Pocket* z = perm_empty_num();
  z->refc++;
  if (bits == 0) return z;
  LocalRoot rz(z, true);
  Addr v = sym_value(s.p());
  // A value that is not a traditional function is left as it is.
  if (!is_pocket_ref(v) || !aplfun_is(pk(v))) return rz.give();
  // New bits are ORed with the function's present lock bits, so locks only accumulate. For
  // example, a function locked with 1 and given 2 ends with 3.
  uint32_t all = fn_lock_bits(pk(v)) | bits;
  // A copy is changed and assigned, so the function pocket already in use is not altered.
  LocalRoot copy(aplfun_copy(pk(v)), true);
  // Both permission flags are cleared, then one is set again for each lock bit that is absent.
  // With all = 3, neither flag is set again.
  uint32_t t = copy.p()->type & ~(FN_MAY_SHOW | FN_MAY_SUSPEND);
  if (!(all & 1)) t |= FN_MAY_SHOW;
  if (!(all & 2)) t |= FN_MAY_SUSPEND;
  copy.p()->type = t | FN_LOCKED;
  sym_assign(s.p(), addr_of(copy.give()), sym_class(s.p()));
  return rz.give();
}
static Pocket* quad_lock_m(Pocket* w) { return quad_lock(nullptr, w); }

// ================================================================ ⎕REFS

static Pocket* quad_refs(Pocket* w_in) {
  LocalRoot w(w_in);
  Pocket* fn = nullptr;
  // A function value is taken directly. Otherwise the argument must name a function or operator.
  if (aplfun_is(w.p())) {
    fn = w.p();
  } else {
    if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
    if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
    Pocket* s = function_symbol(w.p());
    Addr v = sym_value(s);
    if (!is_pocket_ref(v) || !aplfun_is(pk(v))) {
      // A named function that is not a traditional function refers to nothing, and gives an empty
      // 0×0 character matrix.
      Pocket* z = new_matrix(wchar8, 0, 0);
      return z;
    }
    fn = pk(v);
  }
  std::vector<std::u32string> names;
  Pocket* list = aplfun_names(fn);
  for (uint32_t i = 0, n = namelist_count(list); i < n; i++) {
    Pocket* e = namelist_entry(list, i);
    // Only symbol entries that are not constants count. Names are kept once each, then sorted by
    // character code.
    if (kind_of(e) != KIND_SYMBOL || sym_is_constant(e)) continue;
    std::u32string t = sym_text(e);
    if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(t);
  }
  std::sort(names.begin(), names.end());
  size_t cols = 0;
  for (const auto& t : names) cols = std::max(cols, t.size());
  // Each row is padded with blanks to the longest name. For example, X and ALPHA give a 2×5 matrix
  // with rows 'ALPHA' and 'X    '.
  Pocket* z = new_matrix(wchar32, uint32_t(names.size()), uint32_t(cols));
  char32_t* d = static_cast<char32_t*>(data_of(z));
  for (size_t i = 0; i < names.size(); i++) {
    std::copy(names[i].begin(), names[i].end(), d + i * cols);
    std::fill(d + i * cols + names[i].size(), d + (i + 1) * cols, U' ');
  }
  narrow_in_place(z);
  return z;
}

// ================================================================ registration

// ================================================================ ⎕OR
//
// The object representation of a name's value, given as a value. A
// namespace is its reference. A traditional function or operator becomes an
// object that holds it: an external object (so that nothing enters it or
// lists it as a namespace) with one member, the function under its own name,
// shown by that name. ⎕FX of it fixes the function again, lock included.

static Pocket* function_object(const std::u32string& name, uint32_t cls, Addr fn) {
  Addr code = is_pocket_ref(fn) ? 0 : fn;
  LocalRoot hold(code ? nullptr : pk(fn));
  LocalRoot ref(ns_new(ns_root(), nullptr), true);
  ns_add_flags(ns_body(ref.a), NSF_EXTERNAL | NSF_FNREP);
  Pocket* s = sym_find_in(ns_body(ref.a), name.data(), uint32_t(name.size()), wchar32, sym_create_standard);
  if (hold.p()) take_ref(hold.p());
  sym_assign(s, code ? code : hold.a, cls);
  Pocket* shown = new_vector(wchar32, uint32_t(name.size()));
  std::copy(name.begin(), name.end(), static_cast<char32_t*>(data_of(shown)));
  narrow_in_place(shown);
  LocalRoot rs(shown, true);
  ns_set_display_form(ns_body(ref.a), rs.p());
  return ref.give();
}

static Pocket* quad_or(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_array(w.p())) {
    // A non-array must be a namespace reference, and a new reference to it is returned.
    if (!ns_body(w.a)) raise_error(DOMAIN_ERROR);
    take_ref(w.p());
    return w.give();
  }
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  std::u32string n = name_arg(w.p());
  Pocket* holder = nullptr;
  std::u32string last;
  Pocket* s = nullptr;
  if (!n.empty() && ns_split_name(n, &holder, &last) && sym_valid_name(last.data(), last.size()))
    s = sym_find_in(holder, last.data(), uint32_t(last.size()), wchar32, sym_create_none);
  // A name without a value raises VALUE ERROR, which the checks below do not give.
  if (!s || sym_class(s) == NC_UNDEFINED) raise_error(VALUE_ERROR);
  s = sym_resolve(s);
  Addr v = sym_value(s);
  uint32_t c = sym_class(s);
  // A namespace yields its own reference, with one more count for the caller.
  if (c == NC_NAMESPACE && ns_body(v)) {
    take_ref(pk(v));
    return pk(v);
  }
  // Any other function or operator value (a dfn, a derived function, a
  // train) is held the same way.
  if ((c == NC_FUNCTION || c == NC_OPERATOR) && v) return function_object(sym_text(s), c, v);
  // Variables and other classes have no object representation.
  raise_error(DOMAIN_ERROR);
}

// ---------------------------------------------------------------- in component files
//
// A function's object goes into the externalised form (a component, a
// serialised array) as a record: the kind 1, its name, its lines as ⎕NR
// gives them, its lock bits (0-3), its time of fixing (7 numbers, or none)
// and its author. Read back, the record makes the function again from its
// lines in the current namespace, with its lock and fix record, and the
// object that holds it; ⎕FX of that object fixes it under its name.

enum OrRecord : uint32_t { OR_KIND, OR_NAME, OR_LINES, OR_LOCK, OR_TIME, OR_AUTHOR, OR_ITEMS };

// A new reference to p.
static Pocket* ref(Pocket* p) {
  take_ref(p);
  return p;
}

// Puts a new reference into item i of nested z (which held a shared scalar).
static void put_item(LocalRoot& z, uint32_t i, Pocket* v) {
  Addr old = slots_of(z.p())[i];
  slots_of(z.p())[i] = addr_of(v);
  release(pk(old));
}

// Every slot starts as the shared permanent zero, with its count raised once per slot. max(n, 1)
// also covers an empty vector's single prototype slot; for example, n = 0 still fills and counts
// one slot.
static Pocket* zeros_vector(uint32_t n) {
  Pocket* z = new_vector(nested, n);
  for (uint32_t i = 0; i < std::max(n, 1u); i++) slots_of(z)[i] = addr_of(perm_zero());
  perm_zero()->refc += std::max(n, 1u);
  return z;
}

// Item indices of a kind 2 record, used for function values that are not traditional functions:
// the kind, the name and the tree from function_record.
enum OrValueRecord : uint32_t { ORV_KIND, ORV_NAME, ORV_TREE, ORV_ITEMS };

static Pocket* or_value_record(Pocket* member) {
  LocalRoot m(member);
  LocalRoot tree(function_record(sym_value(m.p())), true);
  LocalRoot z(zeros_vector(ORV_ITEMS), true);
  put_item(z, ORV_KIND, make_int_scalar(2));
  put_item(z, ORV_NAME, chartext_vector(sym_text(m.p())));
  put_item(z, ORV_TREE, tree.give());
  return z.give();
}

static Pocket* or_record(Pocket* obj) {
  Pocket* b = ns_body(addr_of(obj));
  // Only an object made by function_object, with a body flagged NSF_FNREP, gives a record;
  // anything else gives null.
  if (!b || !(ns_flags(b) & NSF_FNREP)) return nullptr;
  Pocket* f = wrapped_function(obj);
  if (!f) {
    // When no traditional function is wrapped, the object's member is written as a kind 2 record,
    // or null when there is none.
    Pocket* m = fnrep_member(obj);
    return m ? or_value_record(m) : nullptr;
  }
  LocalRoot fn(f);
  std::vector<std::u32string> lines = aplfun_lines_text(fn.p());
  LocalRoot z(zeros_vector(OR_ITEMS), true);
  put_item(z, OR_KIND, make_int_scalar(1));
  put_item(z, OR_NAME, chartext_vector(sym_text(aplfun_name(fn.p()))));
  LocalRoot ls(zeros_vector(uint32_t(lines.size())), true);
  for (uint32_t i = 0; i < lines.size(); i++) put_item(ls, i, chartext_vector(lines[i]));
  put_item(z, OR_LINES, ls.give());
  put_item(z, OR_LOCK, make_int_scalar(fn_lock_bits(fn.p())));
  Addr t = words(fn.p())[FN_FIXTIME], a = words(fn.p())[FN_AUTHOR];
  // A missing fix time is written as an empty numeric vector, and a missing author as empty text.
  put_item(z, OR_TIME, ref(is_pocket_ref(t) ? pk(t) : perm_empty_num()));
  put_item(z, OR_AUTHOR, ref(is_pocket_ref(a) ? pk(a) : perm_empty_char()));
  return z.give();
}

// A record's item i, which must be an array of rank at most `rank`.
static Pocket* or_item(Pocket* rec, uint32_t i, uint32_t rank) {
  Pocket* p = pk(slots_of(rec)[i]);
  if (!is_array(p) || rank_of(p) > rank) raise_error(DOMAIN_ERROR);
  return p;
}

// A record of the kind 2: the value made again from its tree, an operator
// when it is an operator without its operands.
static Pocket* or_value_made(Pocket* rec_in) {
  LocalRoot rec(rec_in);
  Pocket* name = or_item(rec.p(), ORV_NAME, 1);
  if (!is_text(name)) raise_error(DOMAIN_ERROR);
  std::u32string n = text_of(name);
  if (!sym_valid_name(n.data(), n.size()) || n[0] == U'⎕' || n[0] == U'#') raise_error(DOMAIN_ERROR);
  Addr v = function_from_record(or_item(rec.p(), ORV_TREE, 1));
  LocalRoot rv(is_pocket_ref(v) ? pk(v) : nullptr, true);
  bool op = is_derived(v) && df_slots(pk(v))[0] == 0;
  return function_object(n, op ? NC_OPERATOR : NC_FUNCTION, rv.p() ? rv.a : v);
}

static Pocket* or_made(Pocket* rec_in) {
  LocalRoot rec(rec_in);
  if (rank_of(rec.p()) == 1 && count_of(rec.p()) == ORV_ITEMS && eltype_of(rec.p()) == nested) {
    Pocket* kind = or_item(rec.p(), OR_KIND, 0);
    // A 3-item nested vector whose first item is the number 2 is read as a kind 2 record; anything
    // else must pass as kind 1.
    if (!is_text(kind) && eltype_of(kind) != nested && single_number(kind) == 2) return or_value_made(rec.p());
  }
  if (rank_of(rec.p()) != 1 || count_of(rec.p()) != OR_ITEMS) raise_error(DOMAIN_ERROR);
  Pocket* kind = or_item(rec.p(), OR_KIND, 0);
  Pocket* lock = or_item(rec.p(), OR_LOCK, 0);
  if (is_text(kind) || eltype_of(kind) == nested || single_number(kind) != 1) raise_error(DOMAIN_ERROR);
  // A lock item that is text or nested becomes -1, so the range check below rejects it.
  double bits = is_text(lock) || eltype_of(lock) == nested ? -1 : single_number(lock);
  if (bits != 0 && bits != 1 && bits != 2 && bits != 3) raise_error(DOMAIN_ERROR);
  Pocket* lines = or_item(rec.p(), OR_LINES, 1);
  Pocket* when = or_item(rec.p(), OR_TIME, 1);
  Pocket* who = or_item(rec.p(), OR_AUTHOR, 1);
  // The name must be text, and the author text or empty. The time must be simple numeric with
  // either 0 or 7 items.
  if (!is_text(or_item(rec.p(), OR_NAME, 1)) || (!is_text(who) && count_of(who)) || eltype_of(when) == nested ||
      is_text(when) || (count_of(when) != 0 && count_of(when) != 7))
    raise_error(DOMAIN_ERROR);
  std::vector<std::u32string> text;
  if (eltype_of(lines) != nested) raise_error(DOMAIN_ERROR);
  for (uint32_t i = 0; i < count_of(lines); i++) {
    Pocket* l = pk(slots_of(lines)[i]);
    // Each line must be a text vector or scalar; an empty line of any type is read as empty text.
    if (!is_array(l) || rank_of(l) > 1 || (!is_text(l) && count_of(l))) raise_error(DOMAIN_ERROR);
    text.push_back(count_of(l) ? text_of(l) : U"");
  }
  LocalRoot fn;
  // The function is rebuilt from its lines; any status but FIX_OK raises DOMAIN ERROR.
  if (aplfun_build(text, fn).status != FIX_OK) raise_error(DOMAIN_ERROR);
  Pocket* f = fn.p();
  uint32_t b = uint32_t(bits);
  // Locked as ⎕LOCK locks: a permission bit cleared for each lock bit.
  if (b) f->type = (f->type & ~(FN_MAY_SHOW | FN_MAY_SUSPEND)) | FN_LOCKED | (b ^ 3) << 24;
  // The fix record it had, when it had one.
  Addr old_time = words(f)[FN_FIXTIME], old_author = words(f)[FN_AUTHOR];
  Pocket* t = pk(slots_of(rec.p())[OR_TIME]);
  Pocket* a = pk(slots_of(rec.p())[OR_AUTHOR]);
  // Only a record with a fix time replaces the fix record, and the old time and author are
  // released after the new ones are stored.
  if (count_of(t)) {
    words(f)[FN_FIXTIME] = addr_of(ref(t));
    words(f)[FN_AUTHOR] = addr_of(ref(a));
    if (is_pocket_ref(old_time)) release(pk(old_time));
    if (is_pocket_ref(old_author)) release(pk(old_author));
  }
  uint32_t flags = aplfun_flags(fn.p());
  // A function that takes a left or right operand is wrapped as an operator.
  uint32_t cls = flags & (FNF_LEFT_OPERAND | FNF_RIGHT_OPERAND) ? NC_OPERATOR : NC_FUNCTION;
  return function_object(sym_text(aplfun_name(fn.p())), cls, fn.a);
}

// Looks a system name up by its NUL-terminated text, giving 0 when the table has no such name.
static uint8_t fn_index(const char16_t* name) {
  size_t n = 0;
  while (name[n]) n++;
  const SysName* e = sysname_find(name, n);
  return e ? sysname_index(e->code) : 0;
}

void quadws_register() {
  // These hooks let the externalisation code turn function objects into records and records back
  // into objects.
  ext_object_record = or_record;
  ext_object_made = or_made;
  uint8_t save = fn_index(u"SAVE"), load = fn_index(u"LOAD"), cy = fn_index(u"CY");
  uint8_t size = fn_index(u"SIZE"), lock = fn_index(u"LOCK"), refs = fn_index(u"REFS");
  sysname_set_monadic(save, quad_save_m);
  sysname_set_dyadic(save, quad_save);
  sysname_set_monadic(load, quad_load);
  sysname_set_monadic(cy, quad_cy_m);
  sysname_set_dyadic(cy, quad_cy);
  sysname_set_monadic(size, quad_size);
  sysname_set_monadic(lock, quad_lock_m);
  sysname_set_dyadic(lock, quad_lock);
  sysname_set_monadic(refs, quad_refs);
  sysname_set_monadic(fn_index(u"OR"), quad_or);
  // ⎕CLEAR is niladic, and it is registered only when the name table has an entry for it.
  if (const SysName* e = sysname_find(u"CLEAR", 5)) sysname_set_niladic(sysname_index(e->code), quad_clear);
}
