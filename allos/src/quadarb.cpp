#include "quadarb.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "qfile1.h"
#include "qfile2.h"
#include "sesloop.h"
#include "symbol.h"
#include "sysname.h"
#include "textcodec.h"

constexpr uint8_t FN_ARBIN = 0x7F;
constexpr uint8_t FN_ARBOUT = 0x7E;
constexpr size_t READ_PIECE = 4096;
constexpr uint32_t MAX_TERMINATORS = 256;

// The elements of a simple array as doubles (characters as code points).
static std::vector<double> values_of(Pocket* w_in, bool* chars) {
  LocalRoot w(w_in);
  uint32_t n = count_of(w.p());
  std::vector<double> v(n);
  *chars = eltype_desc[eltype_of(w.p())].flags & EF_CHAR;
  Cursor c;
  cursor_open(&c, &w);
  if (!*chars) cursor_set_target(&c, float64);
  for (uint32_t k = 0; k < n; k++) {
    cursor_next(&c);
    v[k] = *chars ? double(c.as_char()) : c.as_double();
  }
  w.cursor = nullptr;
  return v;
}

static bool is_simple(Pocket* p) { return is_array(p) && kind_of(p) == KIND_SIMPLE; }

// One device number: not nested, one element, an integer.
static int64_t device_of(Pocket* a) {
  if (!is_simple(a)) raise_error(DOMAIN_ERROR);
  if (count_of(a) != 1) raise_error(LENGTH_ERROR);
  bool chars;
  std::vector<double> v = values_of(a, &chars);
  if (chars || v[0] != std::nearbyint(v[0])) raise_error(DOMAIN_ERROR);
  return int64_t(v[0]);
}

static void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(char(c));
  } else if (c < 0x800) {
    out->push_back(char(0xC0 | c >> 6));
    out->push_back(char(0x80 | (c & 63)));
  } else if (c < 0x10000) {
    out->push_back(char(0xE0 | c >> 12));
    out->push_back(char(0x80 | (c >> 6 & 63)));
    out->push_back(char(0x80 | (c & 63)));
  } else {
    out->push_back(char(0xF0 | c >> 18));
    out->push_back(char(0x80 | (c >> 12 & 63)));
    out->push_back(char(0x80 | (c >> 6 & 63)));
    out->push_back(char(0x80 | (c & 63)));
  }
}

// device ⎕ARBOUT data: numbers are bytes (¯128 … 255), characters are
// written in UTF-8. Only standard output (1) and standard error (2) are
// devices: the interpreter's other descriptors are its own files.
static Pocket* arbout_dyadic(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  int64_t device = device_of(a.p());
  if (!is_array(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  if (kind_of(w.p()) != KIND_SIMPLE) raise_error(DOMAIN_ERROR);
  if (device != 1 && device != 2) raise_error(DOMAIN_ERROR);
  bool chars;
  std::vector<double> v = values_of(w.p(), &chars);
  std::string bytes;
  for (double d : v) {
    if (chars) {
      append_utf8(&bytes, uint32_t(d));
      continue;
    }
    if (d != std::nearbyint(d) || d < -128 || d > 255) raise_error(DOMAIN_ERROR);
    bytes.push_back(char(int(d) & 255));
  }
  session_flush();
  std::fflush(device == 1 ? stdout : stderr);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(int(device), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) raise_error_os(DOMAIN_ERROR, 0, n < 0 ? errno : EIO);
    done += size_t(n);
  }
  return nullptr;
}

static Pocket* arbout_monadic(Pocket*) { raise_error(SYNTAX_ERROR); }

// (input output) ⎕ARBIN request: reads from the input device (0, standard
// input); the output device (0 none, 1 or 2) is checked and takes nothing.
// A scalar n reads n bytes (fewer at the end of the input); a vector of
// codes reads until one of them arrives (the code ends the read and is not
// part of the result); an empty vector reads up to a line feed.
static Pocket* arbin_dyadic(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  if (!is_simple(a.p())) raise_error(DOMAIN_ERROR);
  if (count_of(a.p()) != 2) raise_error(LENGTH_ERROR);
  bool chars;
  std::vector<double> devices = values_of(a.p(), &chars);
  if (chars || devices[0] != 0 || (devices[1] != 0 && devices[1] != 1 && devices[1] != 2))
    raise_error(DOMAIN_ERROR);
  if (!is_simple(w.p())) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) > 1) raise_error(RANK_ERROR);
  std::vector<double> request = values_of(w.p(), &chars);
  if (chars) raise_error(DOMAIN_ERROR);
  for (double d : request)
    if (d != std::nearbyint(d) || d < 0) raise_error(DOMAIN_ERROR);
  session_flush();
  std::vector<uint8_t> got;
  auto read_some = [&](uint8_t* buf, size_t n) -> ssize_t {
    for (;;) {
      ssize_t r = ::read(0, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) raise_error_os(DOMAIN_ERROR, 0, errno);
      return r;
    }
  };
  if (rank_of(w.p()) == 0) {
    double want = request[0];
    if (want > double(UINT32_MAX)) raise_error(LIMIT_ERROR);
    size_t left = size_t(want);
    uint8_t buf[READ_PIECE];
    while (left > 0) {
      ssize_t r = read_some(buf, std::min(left, READ_PIECE));
      if (r == 0) break;
      got.insert(got.end(), buf, buf + r);
      left -= size_t(r);
    }
  } else {
    if (request.size() > MAX_TERMINATORS) raise_error(LENGTH_ERROR);
    bool stop[256] = {};
    if (request.empty()) stop[10] = true;
    for (double d : request)
      if (d < 256) stop[int(d)] = true;
    for (;;) {
      uint8_t b;
      if (read_some(&b, 1) == 0 || stop[b]) break;
      got.push_back(b);
      if (got.size() >= UINT32_MAX) raise_error(LIMIT_ERROR);
    }
  }
  Pocket* z = new_vector(int16, uint32_t(got.size()));
  int16_t* d = static_cast<int16_t*>(data_of(z));
  for (size_t k = 0; k < got.size(); k++) d[k] = got[k];
  narrow_in_place(z);
  return z;
}

static Pocket* arbin_monadic(Pocket*) { raise_error(SYNTAX_ERROR); }

// ================================================================ ⎕XT

// An external variable is a name whose value lives in component 1 of a
// component file. The value is read from the file when the name is bound,
// and written to the file whenever the name gets a new value: whole,
// indexed, modified and selective assignment alike, because the binding
// holds a reference to the value the file has, so that an indexed
// assignment copies it instead of changing it where it lies, and every form
// ends in sym_assign. Erasing the name ends the binding; while a function
// has localised the name, its local values are not written.
//
// The bindings are listed in a root slot, so that a saved workspace keeps
// them: a nested vector of four items a binding (the symbol, the file's
// name, the value last written, 1 when the name was localised at binding).
// A binding that ended has an empty vector in place of its symbol.

constexpr uint8_t FN_XT = 0x5D;
constexpr int FILE_INDEX_ERROR = 20;
constexpr uint32_t XT_SYM = 0, XT_FILE = 1, XT_VALUE = 2, XT_LOCAL = 3, XT_ITEMS = 4;

namespace {
// A component file open for one operation, closed whatever happens.
struct XtFile {
  CFile f;
  bool in_op = false;
  XtFile(const std::string& path, bool update) {
    cf_open(&f, path, !update);
    cf_begin_op(&f, update);
    in_op = true;
  }
  ~XtFile() {
    if (in_op) cf_end_op(&f);
    cf_close(&f);
  }
  XtFile(const XtFile&) = delete;
  XtFile& operator=(const XtFile&) = delete;
};
}  // namespace

static std::string text_utf8(Pocket* p) {
  std::string out;
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  for (uint32_t k = 0; k < count_of(r.p()); k++) {
    cursor_next(&c);
    uint32_t cp = c.as_char();
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
  }
  r.cursor = nullptr;
  return out;
}

static bool is_text(Pocket* p) {
  return is_array(p) && kind_of(p) == KIND_SIMPLE && (eltype_desc[eltype_of(p)].flags & EF_CHAR);
}

// Component 1 of the file, or null when it has none.
static Pocket* xt_read(const std::string& path) {
  XtFile x(path, false);
  if (x.f.h.first > 1 || x.f.h.next <= 1) return nullptr;
  uint64_t at = cf_find(&x.f, 1);
  return at ? cf_read_block(&x.f, at) : nullptr;
}

// Makes v component 1 of the file.
static void xt_write(const std::string& path, Pocket* v) {
  XtFile x(path, true);
  CfUpdate u(&x.f);
  if (u.h.first > 1) raise_error(FILE_INDEX_ERROR);
  uint64_t old = u.h.next > 1 ? cf_entry(&u, 1) : 0;
  uint64_t at = cf_put_array(&u, v, 1);
  if (old) cf_free_component(&u, old);
  cf_set_entry(&u, 1, at);
  if (u.h.next < 2) u.h.next = 2;
  cf_commit(&u);
}

static Pocket* xt_list() {
  Pocket* l = root_pocket(RS_EXTERNAL);
  return l && is_array(l) && eltype_of(l) == nested && count_of(l) % XT_ITEMS == 0 ? l : nullptr;
}

// The binding of symbol s: its first item's index in the list, or -1.
static int64_t xt_find(Pocket* s) {
  Pocket* l = xt_list();
  if (!l) return -1;
  Addr a = addr_of(s);
  for (uint32_t i = 0; i < count_of(l); i += XT_ITEMS)
    if (slots_of(l)[i + XT_SYM] == a) return i;
  return -1;
}

// Replaces item i of the list with p (a reference is taken).
static void xt_put(uint32_t i, Pocket* p) {
  Addr* slot = &slots_of(xt_list())[i];
  take_ref(p);
  Addr old = *slot;
  *slot = addr_of(p);
  if (is_pocket_ref(old)) release(pk(old));
}

static bool xt_quiet = false;   // the binding itself assigns the name

// After an assignment to s: a bound variable's new value goes to its file;
// a name that is no longer a variable ends its binding. Allocates nothing.
static void xt_watch(Pocket* s) {
  if (xt_quiet || !root_pocket(RS_EXTERNAL)) return;
  int64_t i = xt_find(s);
  if (i < 0) return;
  uint32_t k = uint32_t(i);
  Addr v = sym_value(s);
  if (sym_class(s) != NC_VARIABLE || !is_pocket_ref(v) || !is_array(pk(v))) {
    xt_put(k + XT_SYM, perm_empty_num());   // erased, or no longer a variable
    xt_put(k + XT_VALUE, perm_empty_num());
    return;
  }
  Pocket* l = xt_list();
  bool local_now = s->type & SYM_LOCALISED;
  if (local_now != (slots_of(l)[k + XT_LOCAL] == addr_of(perm_one()))) return;
  if (slots_of(l)[k + XT_VALUE] == v) return;
  xt_write(text_utf8(pk(slots_of(l)[k + XT_FILE])), pk(v));
  xt_put(k + XT_VALUE, pk(v));
}

// file ⎕XT name: binds the name to the file, made when it does not exist.
static Pocket* xt_dyadic(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  if (!is_array(a.p()) || (!is_text(a.p()) && count_of(a.p()))) raise_error(DOMAIN_ERROR);
  if (rank_of(a.p()) > 1) raise_error(RANK_ERROR);
  if (!is_text(w.p()) || rank_of(w.p()) > 1) raise_error(DOMAIN_ERROR);
  std::string path = text_utf8(a.p());
  if (path.empty()) raise_error(DOMAIN_ERROR);
  std::u32string name;
  {
    std::string n8 = text_utf8(w.p());
    const uint8_t* p = reinterpret_cast<const uint8_t*>(n8.data());
    const uint8_t* end = p + n8.size();
    while (p < end) name.push_back(char32_t(text_utf8_next(p, end)));
    while (!name.empty() && name.back() == U' ') name.pop_back();
    size_t lead = name.find_first_not_of(U' ');
    name.erase(0, lead == std::u32string::npos ? name.size() : lead);
  }
  if (!sym_valid_name(name.data(), name.size())) raise_error(DOMAIN_ERROR);
  LocalRoot s(sym_find(name.data(), uint32_t(name.size()), wchar32));
  uint32_t c = sym_class(s.p());
  if (c != NC_UNDEFINED && c != NC_VARIABLE) raise_error(DOMAIN_ERROR);
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists) {
    CFile f;
    uint8_t type = qfile_default_type();
    cf_create(&f, path, type ? type : 1, cf_user, 0);
    cf_close(&f);
  }
  LocalRoot value(exists ? xt_read(path) : nullptr, true);
  if (value.p()) {
    xt_quiet = true;
    take_ref(value.p());
    try {
      sym_assign(s.p(), value.a, NC_VARIABLE);
    } catch (...) {
      xt_quiet = false;
      throw;
    }
    xt_quiet = false;
  } else if (c == NC_VARIABLE && is_array(pk(sym_value(s.p())))) {
    value.set(pk(sym_value(s.p())));
    take_ref(value.p());
    xt_write(path, value.p());
  }
  // The binding: a new list with this one in place of any it replaces.
  int64_t at = xt_find(s.p());
  LocalRoot file(new_vector(wchar32, uint32_t(count_of(a.p()))), true);
  {
    Cursor cu;
    cursor_open(&cu, &a);
    for (uint32_t k = 0; k < count_of(a.p()); k++) {
      cursor_next(&cu);
      static_cast<uint32_t*>(data_of(file.p()))[k] = cu.as_char();
    }
    a.cursor = nullptr;
  }
  narrow_in_place(file.p());
  if (at < 0) {
    Pocket* old = xt_list();
    uint32_t n = old ? count_of(old) : 0;
    Pocket* l = new_vector(nested, n + XT_ITEMS);
    old = xt_list();
    for (uint32_t k = 0; k < n; k++) {
      slots_of(l)[k] = slots_of(old)[k];
      take_ref(pk(slots_of(l)[k]));
    }
    for (uint32_t k = n; k < n + XT_ITEMS; k++) {
      take_ref(perm_empty_num());
      slots_of(l)[k] = addr_of(perm_empty_num());
    }
    LocalRoot rl(l, true);
    root_set(RS_EXTERNAL, rl.p());
    at = n;
  }
  uint32_t k = uint32_t(at);
  xt_put(k + XT_SYM, s.p());
  xt_put(k + XT_FILE, file.p());
  xt_put(k + XT_VALUE, value.p() ? value.p() : perm_empty_num());
  xt_put(k + XT_LOCAL, (s.p()->type & SYM_LOCALISED) ? perm_one() : perm_zero());
  sysfn_shy = true;
  take_ref(file.p());
  return file.p();
}

// ⎕XT name: the file of an external variable, else an empty vector.
static Pocket* xt_monadic(Pocket* w_in) {
  LocalRoot w(w_in);
  if (!is_text(w.p()) || rank_of(w.p()) > 1) raise_error(DOMAIN_ERROR);
  std::string n8 = text_utf8(w.p());
  std::u32string name;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(n8.data());
  const uint8_t* end = p + n8.size();
  while (p < end) name.push_back(char32_t(text_utf8_next(p, end)));
  while (!name.empty() && name.back() == U' ') name.pop_back();
  Pocket* s = name.empty() ? nullptr : sym_find(name.data(), uint32_t(name.size()), wchar32, sym_create_none);
  int64_t i = s ? xt_find(s) : -1;
  Pocket* z = i < 0 ? perm_empty_char() : pk(slots_of(xt_list())[uint32_t(i) + XT_FILE]);
  take_ref(z);
  return z;
}

static void xt_forget() { root_set(RS_EXTERNAL, nullptr); }

void quadarb_register() {
  sysname_set_monadic(FN_ARBOUT, arbout_monadic);
  sysname_set_dyadic(FN_ARBOUT, arbout_dyadic);
  sysname_set_monadic(FN_ARBIN, arbin_monadic);
  sysname_set_dyadic(FN_ARBIN, arbin_dyadic);
  sysname_set_monadic(FN_XT, xt_monadic);
  sysname_set_dyadic(FN_XT, xt_dyadic);
  sym_assign_watch = xt_watch;
  clear_ws_add_hook(CLEAR_ROOT_NS, xt_forget);
}
