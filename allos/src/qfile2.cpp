#include "qfile2.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "chartext.h"
#include "decimal.h"
#include "error.h"
#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "narrow.h"
#include "op.h"
#include "parse.h"
#include "pockutil.h"
#include "qfile1.h"
#include "startup.h"
#include "sysname.h"

constexpr int FILE_INDEX_ERROR = 20, FILE_FULL = 21, FILE_NAME_ERROR = 22, FILE_SYSTEM_ERROR = 26;

// Index bytes of the component-file names.
constexpr uint8_t FN_FAPPEND = 0x5B, FN_FCHK = 0x1B, FN_FCOPY = 0x1C, FN_FCREATE = 0x5A, FN_FDROP = 0x59,
                  FN_FERASE = 0x58, FN_FHOLD = 0x57, FN_FLIB = 0x56, FN_FPROPS = 0x1D, FN_FRDAC = 0x55,
                  FN_FRDCI = 0x53, FN_FREAD = 0x52, FN_FRENAME = 0x54, FN_FREPLACE = 0x51,
                  FN_FRESIZE = 0x50, FN_FSIZE = 0x4F, FN_FSTAC = 0x4E, FN_FSTIE = 0x4D, FN_FTIE = 0x4C,
                  FN_FUNTIE = 0x4B, FN_FHIST = 0x18, NL_FAVAIL = 0x1F, NL_FNAMES = 0x20, NL_FNUMS = 0x21;

// Access codes.
constexpr uint32_t AC_READ = 1, AC_TIE = 2, AC_ERASE = 4, AC_APPEND = 8, AC_REPLACE = 16, AC_DROP = 32,
                   AC_RENAME = 128, AC_RDCI = 512, AC_RESIZE = 1024, AC_HOLD = 2048, AC_RDAC = 4096,
                   AC_STAC = 8192, AC_HIST = 16384, AC_COPY = 4609;

constexpr uint32_t MAX_TIES = 512;
constexpr uint32_t LAST_COMPONENT = 0xFFFFFFFDu;   // 2*32 − 3

int qfile_msg(const char16_t* text) {
  int first = msgcat_first_id(10), n = msgcat_count(10);
  for (int i = first; i < first + n; i++) {
    const char16_t* t = msgcat_text(i);
    if (t && std::u16string_view(t) == text) return i;
  }
  for (int i = 1; i <= MSGCAT_COUNT; i++) {
    const char16_t* t = msgcat_text(i);
    if (t && std::u16string_view(t) == text) return i;
  }
  return 0;
}

[[noreturn]] static void fail(int en, const char16_t* msg) { raise_error(en, qfile_msg(msg)); }

// ================================================================ defaults and identity

static uint8_t default_type = 0;
uint8_t qfile_default_type() { return default_type; }
void qfile_set_default_type(uint8_t t) { default_type = t; }


// The user number comes from the operating system: the real uid. Only a
// process that the system calls privileged has the user-0 bypass. APLNID
// may set another number; then files owned by anyone else are refused.
static bool user_override = false;
static bool privileged = false;

static void identify_user() {
  uid_t uid = getuid();
  cf_user = uid < 0x0FFFFFFF ? uint32_t(uid) : 0x0FFFFFFE;
  privileged = geteuid() == 0;
  if (std::optional<std::string> v = param_get("APLNID"); v && !v->empty()) {
    char* end = nullptr;
    long n = std::strtol(v->c_str(), &end, 10);
    if (end && !*end && n >= 0 && n < 0x0FFFFFFF) {
      cf_user = uint32_t(n);
      user_override = true;
    }
  }
}

static bool bypass() { return cf_user == 0 && privileged; }

// ================================================================ the tie table

namespace {
struct Tie {
  int32_t tie;
  int32_t pass;
  CFile* f;
  std::string name;        // as the user gave it, for ⎕FNAMES
  uint32_t perm = 0;       // permissions computed from the access matrix
  uint32_t perm_gen = 0;
  bool perm_valid = false;
};
}  // namespace
static std::vector<Tie> ties;

static Tie* find_tie(int64_t n) {
  for (Tie& t : ties)
    if (t.tie == n) return &t;
  return nullptr;
}

static void untie(size_t i) {
  Tie t = ties[i];
  ties.erase(ties.begin() + long(i));
  CFile* f = t.f;
  // A clean close sets the update marker back when FAST_FCHK asks for it
  // and no other interpreter has the file tied.
  try {
    if (f->marked && !f->readonly && startup_flags.FAST_FCHK && (f->exclusive || cf_try_lock(f, LOCK_TIE, true))) {
      cf_begin_op(f, true);
      if (!f->h.journal) {
        CfUpdate u(f);
        u.h.marker = 0;
        cf_commit(&u);
      }
      cf_end_op(f);
    }
  } catch (const AplError&) {
    cf_end_op(f);
  }
  cf_close(f);
  delete f;
}

void qfile_untie_all() {
  while (!ties.empty()) untie(ties.size() - 1);
}

// ================================================================ arguments

static bool element_int(Pocket* p, uint32_t i, int64_t* out) {
  const void* d = data_of(p);
  switch (eltype_of(p)) {
    case boolean: *out = bit_get(d, i); return true;
    case int8: *out = static_cast<const int8_t*>(d)[i]; return true;
    case int16: *out = static_cast<const int16_t*>(d)[i]; return true;
    case int32: *out = static_cast<const int32_t*>(d)[i]; return true;
    case int64: *out = static_cast<const int64_t*>(d)[i]; return true;
    case float64: {
      double x = static_cast<const double*>(d)[i];
      if (x != std::floor(x) || std::fabs(x) > 9.2e18) return false;
      *out = int64_t(x);
      return true;
    }
    case cmpx: {
      const double* c = static_cast<const double*>(d) + 2 * i;
      if (c[1] != 0 || c[0] != std::floor(c[0]) || std::fabs(c[0]) > 9.2e18) return false;
      *out = int64_t(c[0]);
      return true;
    }
    case decf_dpd: {
      Decf x;
      std::memcpy(&x, static_cast<const char*>(d) + 16 * i, 16);
      if (!decimal_is_integer(x)) return false;
      double v = decimal_to_double(x);
      if (std::fabs(v) > 9.2e18) return false;
      *out = int64_t(v);
      return true;
    }
    default: return false;
  }
}

// A simple numeric scalar or vector of lo to hi integers.
static std::vector<int64_t> ints(Pocket* w, uint32_t lo, uint32_t hi, const char16_t* msg) {
  if (rank_of(w) > 1) fail(RANK_ERROR, msg);
  uint32_t n = count_of(w);
  if (n < lo || n > hi) fail(LENGTH_ERROR, msg);
  std::vector<int64_t> v(n);
  for (uint32_t i = 0; i < n; i++)
    if (!element_int(w, i, &v[i])) fail(DOMAIN_ERROR, msg);
  return v;
}

static std::string utf8_of(Pocket* p, const char16_t* msg) {
  if (rank_of(p) > 1 || !(eltype_desc[eltype_of(p)].flags & EF_CHAR)) fail(DOMAIN_ERROR, msg);
  std::string s;
  uint32_t n = count_of(p);
  const void* d = data_of(p);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t c;
    switch (eltype_of(p)) {
      case wchar16: c = static_cast<const uint16_t*>(d)[i]; break;
      case wchar32: c = static_cast<const uint32_t*>(d)[i]; break;
      default: c = static_cast<const uint8_t*>(d)[i]; break;
    }
    if (c == 0) fail(DOMAIN_ERROR, msg);
    if (c < 0x80) s += char(c);
    else if (c < 0x800) s += char(0xC0 | c >> 6), s += char(0x80 | (c & 63));
    else if (c < 0x10000) s += char(0xE0 | c >> 12), s += char(0x80 | (c >> 6 & 63)), s += char(0x80 | (c & 63));
    else s += char(0xF0 | c >> 18), s += char(0x80 | (c >> 12 & 63)), s += char(0x80 | (c >> 6 & 63)), s += char(0x80 | (c & 63));
  }
  // Trailing blanks are not part of a file name.
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (s.empty()) fail(DOMAIN_ERROR, msg);
  return s;
}

static void check_tie_number(int64_t t) {
  if (t < 0 || t > 0x7FFFFFFF) fail(DOMAIN_ERROR, u"Invalid tie number");
}

static void check_pass(int64_t p) {
  if (p < INT32_MIN || p > INT32_MAX) fail(DOMAIN_ERROR, u"Invalid passnumber");
}

static const char16_t* const MSG_TIE_PASS = u"Tie number and optional passnumber expected in right argument";
static const char16_t* const MSG_TIE_COMP = u"Tie number, component number and optional passnumber expected in right argument";
static const char16_t* const MSG_TIE_COUNT = u"Tie number, component count and optional passnumber expected in right argument";

// ================================================================ variant options

constexpr int MSG_VARIANT = 2, MSG_BAD_OPTION = 25;   // "Invalid use of variant%ls", "…: bad option value"

[[noreturn]] static void bad_option() { raise_error(DOMAIN_ERROR, MSG_BAD_OPTION); }

// The options of a ⍠ right operand, as (name, value) with the values
// borrowed: a single value (the option named `bare`, when the function has
// one; its name then ends in the marker below, which no option name has),
// one (name value) pair, or a vector of pairs.
using OptionList = std::vector<std::pair<std::u32string, Pocket*>>;
constexpr char32_t BARE = U'\0';

static void add_options(OptionList& out, Pocket* o, const char32_t* bare) {
  auto is_pair = [](Pocket* p) {
    if (!is_array(p) || eltype_of(p) != nested || rank_of(p) != 1 || count_of(p) != 2) return false;
    Pocket* n = pk(slots_of(p)[0]);
    return is_array(n) && rank_of(n) <= 1 && chartext_is(n);
  };
  if (!is_array(o)) bad_option();
  if (eltype_of(o) != nested) {
    if (!bare || chartext_is(o)) bad_option();
    out.push_back({std::u32string(bare) + BARE, o});
  } else if (is_pair(o)) {
    out.push_back({chartext_read(pk(slots_of(o)[0])), pk(slots_of(o)[1])});
  } else {
    if (rank_of(o) > 1) bad_option();
    for (uint32_t i = 0; i < count_of(o); i++) {
      Pocket* p = pk(slots_of(o)[i]);
      if (!is_pair(p)) bad_option();
      out.push_back({chartext_read(pk(slots_of(p)[0])), pk(slots_of(p)[1])});
    }
  }
}

// The options of every ⍠ of a chain, in order: a later one overrides.
static OptionList option_list(const VariantSets& sets, const char32_t* bare) {
  OptionList out;
  for (uint32_t i = 0; i < sets.n; i++) add_options(out, pk(sets.set[i]), bare);
  return out;
}

// A single whole number from lo to hi.
static int64_t option_int(Pocket* v, int64_t lo, int64_t hi) {
  int64_t x;
  if (!is_array(v) || rank_of(v) > 1 || count_of(v) != 1 || !element_int(v, 0, &x) || x < lo || x > hi) bad_option();
  return x;
}

// The properties of a new file: the defaults, or another file's, changed
// by the options J C Z S U B (a bare value is the journaling level, and
// turns checksumming on when it is not 0).
namespace {
struct NewFileProps {
  CfType t;
  bool z = false;
};
}  // namespace

static bool file_option(NewFileProps* p, const std::u32string& name, Pocket* v) {
  bool bare = name == std::u32string(U"J") + BARE;
  if (name == U"J" || bare) {
    p->t.j = uint8_t(option_int(v, 0, 3));
    if (bare && p->t.j) p->t.c = true;
  } else if (name == U"C") {
    p->t.c = option_int(v, 0, 1);
  } else if (name == U"Z") {
    p->z = option_int(v, 0, 1);
  } else if (name == U"S") {
    option_int(v, 64, 64);
    p->t.large = true;
  } else if (name == U"U") {
    option_int(v, 1, 1);   // components are always written in Unicode form
  } else if (name == U"B") {
    p->t.b = option_int(v, 0, 1);
  } else {
    return false;
  }
  return true;
}

static uint8_t new_file_type(const NewFileProps& p) {
  uint8_t type = cf_type_code(p.t.b, p.t.large, p.t.c, p.t.j);
  if (!type) bad_option();
  return type;
}

// ================================================================ names

static std::vector<std::string> extensions() {
  std::string list = param_get("CFEXT").value_or(".vcf:");
  std::vector<std::string> out;
  size_t s = 0;
  for (;;) {
    size_t c = list.find(':', s);
    out.push_back(list.substr(s, c == std::string::npos ? std::string::npos : c - s));
    if (c == std::string::npos) break;
    s = c + 1;
  }
  return out;
}

static bool has_extension(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
}

static std::string name_to_tie(const std::string& name) {
  if (has_extension(name)) return name;
  for (const std::string& e : extensions()) {
    struct stat st;
    if (::stat((name + e).c_str(), &st) == 0) return name + e;
  }
  return name + extensions()[0];
}

static std::string name_to_create(const std::string& name) {
  return has_extension(name) ? name : name + extensions()[0];
}

// ================================================================ access

static std::vector<int32_t> read_matrix(CFile* f) {
  std::vector<int32_t> m;
  if (!f->h.access) return m;
  LocalRoot a(cf_read_block(f, f->h.access), true);
  Pocket* p = a.p();
  if (rank_of(p) != 2 || shape_of(p)[1] != 3) fail(FILE_ACCESS_ERROR, u"File error - invalid value in access matrix");
  uint32_t n = count_of(p);
  m.resize(n);
  for (uint32_t i = 0; i < n; i++) {
    int64_t v;
    if (!element_int(p, i, &v)) fail(FILE_ACCESS_ERROR, u"File error - invalid value in access matrix");
    m[i] = int32_t(v);
  }
  return m;
}

static uint32_t permissions(Tie* t) {
  CFile* f = t->f;
  if (t->perm_valid && t->perm_gen == f->h.acgen) return t->perm;
  bool owner = cf_user == f->h.owner;
  uint32_t perm = 0;
  std::vector<int32_t> m = read_matrix(f);
  bool found = false, names_owner = false;
  for (size_t r = m.size() / 3; r-- > 0;) {
    int32_t user = m[3 * r], bits = m[3 * r + 1], pass = m[3 * r + 2];
    if (uint32_t(user) == f->h.owner) names_owner = true;
    if (!found && pass == t->pass && (uint32_t(user) == cf_user || (user == 0 && !owner))) {
      perm = uint32_t(bits);
      found = true;
    }
  }
  if (!found) perm = owner && t->pass == 0 && !names_owner ? 0xFFFFFFFFu : 0;
  t->perm = perm;
  t->perm_gen = f->h.acgen;
  t->perm_valid = true;
  return perm;
}

static void check_access(Tie* t, uint32_t code, int64_t pass) {
  if (bypass() || !code) return;
  if (pass != t->pass) fail(FILE_ACCESS_ERROR, u"Incorrect passnumber");
  if (!(permissions(t) & code)) fail(FILE_ACCESS_ERROR, u"Prohibited by access matrix");
}

namespace {
// An operation on a tied file: the tie from the argument, the access check,
// the operation lock for its whole life.
struct Op {
  Tie* t;
  CFile* f;
  Op(int64_t tie, int64_t pass, uint32_t code, bool update) {
    check_tie_number(tie);
    check_pass(pass);
    t = find_tie(tie);
    if (!t) fail(FILE_TIE_ERROR, u"Tie number not in use");
    f = t->f;
    if (update && f->readonly) fail(FILE_ACCESS_ERROR, u"File opened read-only");
    cf_begin_op(f, update);
    try {
      check_access(t, code, pass);
    } catch (...) {
      cf_end_op(f);
      throw;
    }
  }
  ~Op() { cf_end_op(f); }
  Op(const Op&) = delete;
  Op& operator=(const Op&) = delete;
};
}  // namespace

static void check_component(CFile* f, int64_t n) {
  if (n < 0 || n > 0xFFFFFFFF) fail(DOMAIN_ERROR, u"Invalid component number");
  if (n < f->h.first || n >= f->h.next) fail(FILE_INDEX_ERROR, u"No such component");
}

// ================================================================ results

static Pocket* decimal_vector(const std::vector<int64_t>& v) {
  Pocket* z = new_vector(decf_dpd, uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); i++) {
    Decf d = decimal_from_int(v[i]);
    std::memcpy(static_cast<char*>(data_of(z)) + 16 * i, &d, 16);
  }
  return z;
}

static Pocket* char_matrix(const std::vector<std::string>& rows) {
  std::vector<std::u32string> r;
  size_t width = 0;
  for (const std::string& s : rows) {
    std::u32string u;
    for (size_t i = 0; i < s.size();) {
      unsigned char c = s[i];
      uint32_t cp = c;
      int k = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
      if (k) cp = c & (0x3F >> k);
      for (int j = 1; j <= k && i + j < s.size(); j++) cp = cp << 6 | (s[i + j] & 63);
      u.push_back(cp);
      i += k + 1;
    }
    width = std::max(width, u.size());
    r.push_back(u);
  }
  Pocket* z = new_matrix(wchar32, uint32_t(r.size()), uint32_t(width));
  uint32_t* d = static_cast<uint32_t*>(data_of(z));
  for (size_t i = 0; i < r.size(); i++)
    for (size_t j = 0; j < width; j++) d[i * width + j] = j < r[i].size() ? r[i][j] : U' ';
  narrow_in_place(z);
  return z;
}

static Pocket* shy(Pocket* z) {
  sysfn_shy = true;
  return z;
}

static Pocket* nothing() {
  take_ref(perm_empty_num());
  return shy(perm_empty_num());
}

// ================================================================ tying

static int32_t pick_tie(int64_t t) {
  check_tie_number(t);
  if (t == 0) {
    for (int32_t n = 1;; n++)
      if (!find_tie(n)) return n;
  }
  if (find_tie(t)) fail(FILE_TIE_ERROR, u"Tie number in use");
  return int32_t(t);
}

static void check_owner_override(CFile* f) {
  if (!user_override) return;
  struct stat st;
  if (fstat(f->fd, &st) == 0 && st.st_uid != getuid())
    fail(FILE_ACCESS_ERROR, u"User number override active: no access to other user's files");
}

namespace {
struct TieOptions {
  bool frozen = false, concurrent = false, readonly = false;
};
}  // namespace

static Pocket* tie_file(Pocket* a, Pocket* w, bool exclusive, const TieOptions& o = {}) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  std::string name = utf8_of(a, u"Invalid filename");
  int64_t pass = v.size() > 1 ? v[1] : 0;
  check_pass(pass);
  int32_t tie = pick_tie(v[0]);
  if (ties.size() >= MAX_TIES) fail(FILE_TIE_ERROR, u"Too many tied files");
  CFile* f = new CFile;
  try {
    cf_open(f, name_to_tie(name), false);
    check_owner_override(f);
    // A file this process may not write is tied for reading, under a shared
    // tie lock (an exclusive lock needs a descriptor open for writing): its
    // header is then read again for every operation, as for a shared tie.
    // An exclusive tie that is Frozen and Concurrent never writes and lets
    // other interpreters tie the file shared and use it meanwhile: it takes
    // the tie lock shared and, as a shared tie does, reads the header again
    // for every operation. Exclusive ties elsewhere are still refused.
    bool lock_exclusive = exclusive && f->writable && !o.concurrent;
    if (!cf_try_lock(f, LOCK_TIE, lock_exclusive)) raise_error(FILE_TIED, qfile_msg(u"File already tied"));
    if (!lock_exclusive) cf_try_lock(f, LOCK_SHARED, false);
    f->exclusive = lock_exclusive;
    f->readonly = f->readonly || o.readonly;
    f->frozen = o.frozen;
    f->concurrent = o.concurrent;
    ties.push_back({tie, int32_t(pass), f, name});
  } catch (...) {
    cf_close(f);
    delete f;
    throw;
  }
  try {
    Op op(tie, pass, exclusive ? AC_TIE : 0, false);
  } catch (...) {
    untie(ties.size() - 1);
    throw;
  }
  return shy(make_int_scalar(tie));
}

static Pocket* ftie(Pocket* a, Pocket* w) { return tie_file(a, w, true); }
static Pocket* fstie(Pocket* a, Pocket* w) { return tie_file(a, w, false); }

// ⎕FTIE⍠options and ⎕FSTIE⍠options: Frozen, Concurrent, ReadOnly.
static Pocket* tie_variant(Pocket* a, Pocket* w, const VariantSets& o, bool exclusive) {
  if (!a) raise_error(SYNTAX_ERROR);
  TieOptions t;
  for (auto& [name, v] : option_list(o, nullptr)) {
    bool x = option_int(v, 0, 1);
    if (name == U"Frozen") t.frozen = x;
    else if (name == U"Concurrent") t.concurrent = x;
    else if (name == U"ReadOnly") t.readonly = x;
    else bad_option();
  }
  if (t.concurrent && !(t.frozen && exclusive))
    raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg(u": 'Concurrent' option is only valid with 'Frozen', exclusively tied, files")});
  return tie_file(a, w, exclusive, t);
}

static Pocket* fcreate_as(Pocket* a, Pocket* w, uint8_t type, bool z) {
  const char16_t* msg = u"Filename and optional file size limit expected in left argument";
  std::string name;
  int64_t limit = 0;
  if (eltype_of(a) == nested) {
    if (rank_of(a) > 1 || count_of(a) < 1 || count_of(a) > 2) fail(LENGTH_ERROR, msg);
    name = utf8_of(pk(slots_of(a)[0]), msg);
    if (count_of(a) == 2) {
      std::vector<int64_t> l = ints(pk(slots_of(a)[1]), 1, 1, msg);
      limit = l[0];
      if (limit < 0) fail(DOMAIN_ERROR, u"Invalid file size");
    }
  } else {
    name = utf8_of(a, msg);
  }
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  int64_t pass = v.size() > 1 ? v[1] : 0;
  check_pass(pass);
  int32_t tie = pick_tie(v[0]);
  if (ties.size() >= MAX_TIES) fail(FILE_TIE_ERROR, u"Too many tied files");
  std::string path = name_to_create(name);
  CFile* f = new CFile;
  try {
    for (int tries = 0;; tries++) {
      cf_create(f, path, type, cf_user, uint64_t(limit), z);
      if (cf_try_lock(f, LOCK_TIE, true)) break;
      // Another process took the new file's lock first: make it again.
      cf_close(f);
      ::unlink(path.c_str());
      if (tries > 100) fail(FILE_NAME_ERROR, u"Unable to create file");
    }
    f->exclusive = true;
    if (z) {
      CfUpdate u(f);
      u.h.flags |= 1;
      cf_commit(&u);
    }
  } catch (...) {
    if (f->fd >= 0) {
      cf_close(f);
      ::unlink(path.c_str());
    }
    delete f;
    throw;
  }
  ties.push_back({tie, int32_t(pass), f, name});
  return shy(make_int_scalar(tie));
}

static CfType default_props() { return cf_type_props(default_type ? default_type : 1); }

static Pocket* fcreate(Pocket* a, Pocket* w) { return fcreate_as(a, w, default_type ? default_type : 1, false); }

// ⎕FCREATE⍠options: the file's properties.
static Pocket* fcreate_variant(Pocket* a, Pocket* w, const VariantSets& o) {
  if (!a) raise_error(SYNTAX_ERROR);
  NewFileProps p{default_props()};
  for (auto& [name, v] : option_list(o, U"J"))
    if (!file_option(&p, name, v)) bad_option();
  return fcreate_as(a, w, new_file_type(p), p.z);
}

static Pocket* funtie(Pocket* w) {
  if (rank_of(w) > 1) fail(RANK_ERROR, u"Invalid tie number");
  uint32_t n = count_of(w);
  std::vector<int64_t> v(n);
  for (uint32_t i = 0; i < n; i++)
    if (!element_int(w, i, &v[i])) fail(DOMAIN_ERROR, u"Invalid tie number");
  for (int64_t t : v) check_tie_number(t);
  for (int64_t t : v)
    for (size_t i = 0; i < ties.size(); i++)
      if (ties[i].tie == t) {
        untie(i);
        break;
      }
  return nothing();
}

// ================================================================ components

static Pocket* fappend(Pocket* a, Pocket* w) {
  LocalRoot ra(a);
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_APPEND, true);
  CFile* f = op.f;
  uint32_t n = f->h.next;
  if (n > LAST_COMPONENT) fail(FILE_FULL, u"Cannot exceed maximum component number");
  CfUpdate u(f);
  uint64_t x = cf_put_array(&u, ra.p(), n);
  cf_set_entry(&u, n, x);
  u.h.next = n + 1;
  cf_commit(&u);
  return shy(make_int_scalar(n));
}

static Pocket* freplace(Pocket* a, Pocket* w) {
  LocalRoot ra(a);
  std::vector<int64_t> v = ints(w, 2, 3, MSG_TIE_COMP);
  Op op(v[0], v.size() > 2 ? v[2] : 0, AC_REPLACE, true);
  CFile* f = op.f;
  check_component(f, v[1]);
  uint32_t n = uint32_t(v[1]);
  CfUpdate u(f);
  uint64_t old = cf_entry(&u, n);
  uint64_t x = cf_put_array(&u, ra.p(), n);
  if (old) cf_free_component(&u, old);
  cf_set_entry(&u, n, x);
  cf_commit(&u);
  return nothing();
}

static Pocket* fread(Pocket* w) {
  std::vector<int64_t> v = ints(w, 2, 3, MSG_TIE_COMP);
  Op op(v[0], v.size() > 2 ? v[2] : 0, AC_READ, false);
  check_component(op.f, v[1]);
  uint64_t x = cf_find(op.f, uint32_t(v[1]));
  if (!x) fail(FILE_INDEX_ERROR, u"No such component");
  return cf_read_block(op.f, x);
}

static Pocket* frdci(Pocket* w) {
  std::vector<int64_t> v = ints(w, 2, 3, MSG_TIE_COMP);
  Op op(v[0], v.size() > 2 ? v[2] : 0, AC_RDCI, false);
  check_component(op.f, v[1]);
  uint64_t x = cf_find(op.f, uint32_t(v[1]));
  if (!x) fail(FILE_INDEX_ERROR, u"No such component");
  CfBlockInfo i = cf_block_info(op.f, x);
  uint64_t header = op.f->large ? 24 : 12;
  // Sixtieths of a second: microseconds in large-span files, milliseconds in small.
  uint64_t unit = op.f->large ? 1000000 : 1000;
  int64_t t = int64_t(60 * i.time_s + 60 * i.time_sub / unit);
  return decimal_vector({int64_t(i.data_len + header), int64_t(i.user), t});
}

static Pocket* fdrop(Pocket* w) {
  std::vector<int64_t> v = ints(w, 2, 3, MSG_TIE_COUNT);
  Op op(v[0], v.size() > 2 ? v[2] : 0, AC_DROP, true);
  CFile* f = op.f;
  int64_t k = v[1];
  if (k < INT32_MIN || k > 0xFFFFFFFFll) fail(DOMAIN_ERROR, u"Invalid component count");
  uint64_t have = f->h.next - f->h.first;
  if (uint64_t(k < 0 ? -k : k) > have) fail(FILE_INDEX_ERROR, u"Too few components in file");
  // The last components go one update each; the first go in updates of up
  // to a few thousand, since the index is keyed from the first component
  // and each such update writes it again. An interrupt or a failure leaves a
  // consistent file either way.
  for (int64_t left = k < 0 ? -k : k; left > 0;) {
    CfUpdate u(f);
    if (k < 0) {
      uint32_t n = u.h.next - 1;
      uint64_t x = cf_entry(&u, n);
      if (x) cf_free_component(&u, x);
      cf_set_entry(&u, n, 0);
      u.h.next--;
      left--;
    } else {
      uint32_t batch = uint32_t(std::min<int64_t>(left, 4096));
      for (uint32_t i = 0; i < batch; i++)
        if (uint64_t x = cf_entry(&u, u.h.first + i)) cf_free_component(&u, x);
      cf_rekey(&u, u.h.first + batch);
      left -= batch;
    }
    cf_commit(&u);
    if (exec_weak_interrupt) break;   // the executor signals it at the next statement
  }
  return nothing();
}

static Pocket* fsize(Pocket* w) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  Op op(v[0], v.size() > 1 ? v[1] : 0, 0, false);
  CFile* f = op.f;
  int64_t limit = f->large && f->h.limit ? int64_t(f->h.limit) : -1;
  return decimal_vector({f->h.first, f->h.next, int64_t(cf_file_size(f)), limit});
}

// ================================================================ the file as a whole

static std::string real_path(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

static Pocket* ferase(Pocket* a, Pocket* w) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  std::string name = utf8_of(a, u"Invalid filename");
  {
    Op op(v[0], v.size() > 1 ? v[1] : 0, AC_ERASE, true);
    if (!op.f->exclusive) fail(FILE_ACCESS_ERROR, u"File must be exclusively tied");
    if (real_path(name_to_tie(name)) != real_path(op.f->path)) fail(FILE_NAME_ERROR, u"File name mismatch");
    if (::unlink(op.f->path.c_str()) != 0) raise_error_os(FILE_NAME_ERROR, qfile_msg(u"Unable to delete file"), errno);
  }
  for (size_t i = 0; i < ties.size(); i++)
    if (ties[i].tie == v[0]) untie(i);
  return nothing();
}

static Pocket* frename(Pocket* a, Pocket* w) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  std::string name = utf8_of(a, u"Invalid filename");
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_RENAME, true);
  if (!op.f->exclusive) fail(FILE_ACCESS_ERROR, u"File must be exclusively tied");
  std::string path = name_to_create(name);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) fail(FILE_NAME_ERROR, u"File exists");
  // Linking refuses an existing name, so a file made meanwhile is never replaced.
  if (::link(op.f->path.c_str(), path.c_str()) != 0 || ::unlink(op.f->path.c_str()) != 0)
    raise_error_os(FILE_NAME_ERROR, qfile_msg(u"Unable to rename file"), errno);
  op.f->path = path;
  op.t->name = name;
  return nothing();
}

static Pocket* frdac(Pocket* w) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_RDAC, false);
  std::vector<int32_t> m = read_matrix(op.f);
  Pocket* z = new_matrix(int32, uint32_t(m.size() / 3), 3);
  if (!m.empty()) std::memcpy(data_of(z), m.data(), 4 * m.size());
  narrow_in_place(z);
  return z;
}

static Pocket* fstac(Pocket* a, Pocket* w) {
  const char16_t* msg = u"Invalid access matrix specification";
  LocalRoot ra(a);
  if (rank_of(a) != 2) fail(RANK_ERROR, msg);
  if (shape_of(a)[1] != 3) fail(LENGTH_ERROR, msg);
  uint32_t n = count_of(a);
  LocalRoot m(new_matrix(int32, shape_of(ra.p())[0], 3), true);
  for (uint32_t i = 0; i < n; i++) {
    int64_t x;
    if (!element_int(ra.p(), i, &x) || x < INT32_MIN || x > INT32_MAX) fail(DOMAIN_ERROR, msg);
    static_cast<int32_t*>(data_of(m.p()))[i] = int32_t(x);
  }
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_STAC, true);
  CfUpdate u(op.f);
  uint64_t old = u.h.access;
  u.h.access = cf_put_array(&u, m.p(), 0);
  if (old) cf_free_component(&u, old);
  u.h.acgen++;
  cf_commit(&u);
  return nothing();
}

bool qfile_holding() {
  for (Tie& t : ties)
    if (t.f->holding) return true;
  return false;
}

static void release_holds() {
  for (Tie& t : ties)
    if (t.f->holding) {
      cf_unlock(t.f, LOCK_HOLD);
      t.f->holding = false;
    }
}

static Pocket* fhold(Pocket* w) {
  const char16_t* msg = u"Tie numbers or two-row matrix of tie numbers and passnumbers expected in right argument";
  if (rank_of(w) > 2) fail(RANK_ERROR, msg);
  uint32_t n = count_of(w), cols = rank_of(w) == 2 ? shape_of(w)[1] : n;
  if (rank_of(w) == 2 && shape_of(w)[0] != 2) fail(LENGTH_ERROR, msg);
  std::vector<int64_t> v(n);
  for (uint32_t i = 0; i < n; i++)
    if (!element_int(w, i, &v[i])) fail(DOMAIN_ERROR, msg);
  std::vector<Tie*> want;
  for (uint32_t i = 0; i < cols; i++) {
    int64_t tie = v[i], pass = rank_of(w) == 2 ? v[cols + i] : 0;
    check_tie_number(tie);
    check_pass(pass);
    Tie* t = find_tie(tie);
    if (!t) fail(FILE_TIE_ERROR, u"Tie number not in use");
    check_access(t, AC_HOLD, pass);
    want.push_back(t);
  }
  release_holds();
  // All or nothing: when one file can't be held, let go of the others and
  // try the whole set again.
  for (;;) {
    size_t got = 0;
    for (; got < want.size(); got++) {
      CFile* f = want[got]->f;
      if (f->exclusive || f->holding) continue;
      if (!cf_try_lock(f, LOCK_HOLD, !f->frozen)) break;
      f->holding = true;
    }
    if (got == want.size()) break;
    release_holds();
    cf_lock_pause();
  }
  return nothing();
}

static Pocket* fnames() {
  std::vector<std::string> names;
  for (const Tie& t : ties) names.push_back(t.name);
  return char_matrix(names);
}

static Pocket* fnums() {
  Pocket* z = new_vector(int32, uint32_t(ties.size()));
  for (size_t i = 0; i < ties.size(); i++) static_cast<int32_t*>(data_of(z))[i] = ties[i].tie;
  return z;
}

static Pocket* favail() { return make_int_scalar(1); }

static Pocket* flib(Pocket* w) {
  std::string dir = count_of(w) ? utf8_of(w, u"Invalid filename") : std::string();
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) raise_error(LIMIT_ERROR, qfile_msg(u"Invalid filename"));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    std::string path = dir.empty() ? n : dir + "/" + n;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    FILE* fp = std::fopen(path.c_str(), "rb");
    if (!fp) continue;
    unsigned char b[2] = {};
    size_t got = std::fread(b, 1, 2, fp);
    std::fclose(fp);
    if (got == 2 && b[0] == 0xAA && cf_type_props(b[1]).valid) names.push_back(path);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return char_matrix(names);
}

static Pocket* fhist(Pocket* w) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_HIST, false);
  CFile* f = op.f;
  std::vector<int64_t> z(10, 0);
  uint64_t unit = f->large ? 1000000 : 1000;
  auto sixtieths = [&](uint64_t s, uint64_t sub) { return int64_t(60 * s + 60 * sub / unit); };
  if (f->hlen > (f->large ? 72u : 52u)) {
    z[0] = int64_t(f->h.owner);
    z[1] = sixtieths(f->h.created_s, f->h.created_sub);
    z[4] = z[0];
    z[5] = z[1];
    if (f->h.access) {
      CfBlockInfo i = cf_block_info(f, f->h.access);
      z[4] = i.user;
      z[5] = sixtieths(i.time_s, i.time_sub);
    }
    z[8] = int64_t(f->h.writer);
    z[9] = sixtieths(f->h.updated_s, f->h.updated_sub);
  }
  LocalRoot r(decimal_vector(z), true);
  Pocket* m = new_matrix(decf_dpd, 5, 2);
  std::memcpy(data_of(m), data_of(r.p()), 160);
  return m;
}

static Pocket* fresize_dyadic(Pocket* a, Pocket* w) {
  if (rank_of(a) > 1) fail(RANK_ERROR, u"Invalid file size");
  if (count_of(a) != 1) fail(LENGTH_ERROR, u"Invalid file size");
  int64_t limit;
  if (!element_int(a, 0, &limit) || limit < 0) fail(DOMAIN_ERROR, u"Invalid file size");
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_RESIZE, true);
  if (limit && cf_file_size(op.f) > uint64_t(limit)) fail(FILE_FULL, u"File too big");
  CfUpdate u(op.f);
  u.h.limit = uint64_t(limit);
  cf_commit(&u);
  cf_compact(op.f);
  return nothing();
}

static Pocket* fresize_monadic(Pocket* w) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_RESIZE, true);
  cf_compact(op.f);
  return nothing();
}

// ================================================================ properties

static void copy_components(CFile* src, CFile* dst, bool raw, bool keep_stamps = false, bool concurrent = false);

// Writes an exclusively tied file again with another type: a new file
// beside it takes every component and the access matrix, is flushed and then
// renamed over the old one, so that a failure at any point leaves one whole
// file. The tie goes over to the new file, whose tie lock is taken before
// its name is.
static void relayout(Tie* t, uint8_t type, bool z) {
  CFile* f = t->f;
  if (!f->exclusive) fail(FILE_ACCESS_ERROR, u"File must be exclusively tied");
  std::string tmp = f->path + "." + std::to_string(getpid()) + ".new";
  CFile* g = new CFile;
  try {
    cf_create(g, tmp, type, f->h.owner, f->h.limit, z);
    if (!cf_try_lock(g, LOCK_TIE, true)) fail(FILE_NAME_ERROR, u"Unable to create file");
    if (z) {
      CfUpdate u(g);
      u.h.flags |= 1;
      cf_commit(&u);
    }
    copy_components(f, g, false, true);
    if (f->hlen > (f->large ? 72u : 52u)) {
      CfUpdate u(g);   // the file keeps the time it was made
      u.h.created_s = f->h.created_s;
      u.h.created_sub = f->h.created_sub;
      cf_commit(&u);
    }
    if (fdatasync(g->fd) != 0 || ::rename(tmp.c_str(), f->path.c_str()) != 0)
      raise_error_os(FILE_SYSTEM_ERROR, qfile_msg(u"Unable to write component data"), errno);
  } catch (...) {
    if (g->fd >= 0) ::unlink(tmp.c_str());
    cf_close(g);
    delete g;
    throw;
  }
  g->path = f->path;
  g->exclusive = true;
  g->marked = f->marked;
  cf_close(f);
  delete f;
  t->f = g;
  t->perm_valid = false;
}

static Pocket* fprops(Pocket* a, Pocket* w) {
  const char16_t* msg = u"Property name(s) or name/value pair(s) expected in left argument";
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  std::vector<std::pair<char, int64_t>> sets;
  std::string letters;
  if (eltype_of(a) != nested) {
    if (rank_of(a) > 1) fail(RANK_ERROR, msg);
    letters = utf8_of(a, msg);
  } else {
    // (letter value) pairs, or one pair.
    LocalRoot ra(a);
    uint32_t n = count_of(a);
    auto pair_of = [&](Pocket* p) {
      if (eltype_of(p) != nested || count_of(p) != 2) fail(DOMAIN_ERROR, msg);
      std::string l = utf8_of(pk(slots_of(p)[0]), msg);
      std::vector<int64_t> x = ints(pk(slots_of(p)[1]), 1, 1, u"Invalid property value");
      if (l.size() != 1) fail(DOMAIN_ERROR, u"Invalid property name");
      sets.push_back({l[0], x[0]});
    };
    if (n == 2 && eltype_of(pk(slots_of(a)[0])) != nested) pair_of(a);
    else
      for (uint32_t i = 0; i < n; i++) pair_of(pk(slots_of(a)[i]));
  }
  for (char c : letters)
    if (!std::strchr("BCEJSUZ", c)) fail(DOMAIN_ERROR, u"Invalid property name");
  for (size_t i = 0; i < sets.size(); i++) {
    if (!std::strchr("BCJUZ", sets[i].first)) fail(DOMAIN_ERROR, u"Invalid property name");
    for (size_t j = 0; j < i; j++)
      if (sets[j].first == sets[i].first) fail(DOMAIN_ERROR, u"Duplicated property setting");
  }
  bool setting = !sets.empty();
  Op op(v[0], v.size() > 1 ? v[1] : 0, setting ? AC_STAC : AC_READ, setting);
  CFile* f = op.f;
  auto value = [&](char c) -> int64_t {
    switch (c) {
      case 'B': return f->props.b;
      case 'C': return f->props.c;
      case 'E': return f->swapped ? 1 : 0;
      case 'J': return f->props.j;
      case 'S': return f->large ? 64 : 32;
      case 'U': return 1;
      default: return int64_t(f->h.flags & 1);
    }
  };
  if (!setting) {
    if (letters.size() == 1) return make_int_scalar(value(letters[0]));
    Pocket* z = new_vector(int32, uint32_t(letters.size()));
    for (size_t i = 0; i < letters.size(); i++) static_cast<int32_t*>(data_of(z))[i] = int32_t(value(letters[i]));
    narrow_in_place(z);
    return z;
  }
  // The new properties; the previous values are the result.
  CfType t = f->props;
  uint64_t flags = f->h.flags;
  std::vector<int64_t> before;
  for (auto& [c, x] : sets) {
    before.push_back(value(c));
    int64_t hi = c == 'J' ? 3 : 1;
    if (x < 0 || x > hi) fail(DOMAIN_ERROR, u"Invalid property value");
    if (c == 'B') t.b = x;
    if (c == 'C') t.c = x;
    if (c == 'J') t.j = uint8_t(x);
    if (c == 'U' && x != 1) fail(DOMAIN_ERROR, u"Invalid property value");
    if (c == 'Z') flags = (flags & ~uint64_t(1)) | uint64_t(x);
  }
  uint8_t type = cf_type_code(t.b, t.large, t.c, t.j);
  if (!type) fail(DOMAIN_ERROR, u"Invalid property value");
  // Checksumming changes the layout of every block, and a journal or the
  // compression flag needs the extended header: the file is then written
  // again in the new layout.
  bool ext = f->hlen > (f->large ? 72u : 52u);
  if ((t.c != f->props.c && (f->h.first != f->h.next || f->h.access)) || ((t.c || t.j || (flags & 1)) && !ext)) {
    relayout(op.t, type, flags & 1);
    op.f = f = op.t->f;
  } else {
    CfUpdate u(f);
    u.h.type = type;
    u.h.flags = flags;
    cf_commit(&u);
    f->props = cf_type_props(type);
  }
  Pocket* z = new_vector(int32, uint32_t(before.size()));
  for (size_t i = 0; i < before.size(); i++) static_cast<int32_t*>(data_of(z))[i] = int32_t(before[i]);
  narrow_in_place(z);
  return shy(z);
}

// ================================================================ checking and copying

namespace {
struct CheckOptions {
  enum Task { SCAN, REBUILD, MAP } task = SCAN;
  bool repair = false, force = false, concurrent = false;
  bool debug = false;   // report the findings on the error stream
};
}  // namespace

static Pocket* check_file(Pocket* w, const CheckOptions& o) {
  std::string name = utf8_of(w, u"Invalid filename");
  bool repair = o.repair || o.task == CheckOptions::REBUILD;
  if (o.concurrent && repair) fail(DOMAIN_ERROR, u"The 'concurrent' option may only be used for validation");
  CFile f;
  cf_open(&f, name_to_tie(name), !repair);
  struct Closer {
    CFile* f;
    ~Closer() {
      cf_end_op(f);
      cf_close(f);
    }
  } closer{&f};
  // A repair needs the file to itself, and so does a scan unless it is
  // Concurrent: then it shares the file with shared ties (never with an
  // exclusive one, whose updates take no operation lock) and holds the
  // shared operation lock throughout, so that no update runs meanwhile. A
  // pending journal record is reported, not replayed.
  // Without the Concurrent option the file must be tied nowhere else.
  if (!cf_try_lock(&f, LOCK_TIE, repair) || (!o.concurrent && cf_lock_held_elsewhere(&f, LOCK_TIE, true)))
    raise_error(FILE_TIED, qfile_msg(u"File already tied"));
  f.exclusive = repair;
  if (repair) {
    cf_begin_op(&f, true);
  } else {
    cf_wait_lock(&f, LOCK_OP, false);
    f.oplock = 1;
    cf_read_header(&f);
  }
  CfCheck c;
  // A journaled file closed cleanly, or one at level 3, needs no scan
  // unless it is forced.
  bool skip = !o.force && !repair && o.task == CheckOptions::SCAN &&
              (f.props.j == 3 || (f.props.j && f.h.marker == 0)) && !f.h.journal;
  if (!skip) c = cf_scan(&f, o.task == CheckOptions::MAP);
  if (o.task == CheckOptions::MAP) {
    Pocket* z = new_matrix(decf_dpd, uint32_t(c.map.size()), 4);
    for (size_t i = 0; i < c.map.size(); i++)
      for (int j = 0; j < 4; j++) {
        Decf d = decimal_from_int(int64_t(c.map[i][j]));
        std::memcpy(static_cast<char*>(data_of(z)) + 16 * (4 * i + j), &d, 16);
      }
    return z;
  }
  if (o.task == CheckOptions::REBUILD) cf_rebuild(&f);
  else if (repair && (!c.conditions.empty() || !c.damaged.empty())) cf_repair(&f);
  std::vector<int64_t> z;
  for (int k : c.conditions) z.push_back(-(k + 1));
  for (uint32_t n : c.damaged) z.push_back(n);
  // DebugOpt: what the check found, to the error stream.
  if (o.debug) {
    if (skip) std::fprintf(stderr, "FCHK %s: not scanned (journaled and closed cleanly)\n", f.path.c_str());
    for (int k : c.conditions) std::fprintf(stderr, "FCHK %s: file condition %d\n", f.path.c_str(), -(k + 1));
    for (uint32_t n : c.damaged) std::fprintf(stderr, "FCHK %s: component %u damaged\n", f.path.c_str(), n);
    if (o.task == CheckOptions::REBUILD) std::fprintf(stderr, "FCHK %s: rebuilt\n", f.path.c_str());
    else if (repair && !z.empty()) std::fprintf(stderr, "FCHK %s: repaired\n", f.path.c_str());
  }
  if (repair && !f.readonly) {
    CfUpdate u(&f);
    u.h.marker = c.conditions.empty() && c.damaged.empty() ? 0 : -1;
    f.marked = true;
    cf_commit(&u);
  }
  return decimal_vector(z);
}

// The old left argument: words FORCE, REPAIR, REBUILD, CONCURRENT.
static Pocket* fchk(Pocket* a, Pocket* w) {
  CheckOptions o;
  if (a) {
    LocalRoot ra(a);
    std::vector<std::string> words;
    if (eltype_of(a) == nested)
      for (uint32_t i = 0; i < count_of(a); i++) words.push_back(utf8_of(pk(slots_of(ra.p())[i]), u"Invalid filename"));
    else
      words.push_back(utf8_of(a, u"Invalid filename"));
    for (std::string& x : words) {
      for (char& c : x) c = char(std::toupper(static_cast<unsigned char>(c)));
      if (x == "REPAIR") o.repair = true;
      else if (x == "REBUILD") o.task = CheckOptions::REBUILD;
      else if (x == "FORCE") o.force = true;
      else if (x == "CONCURRENT") o.concurrent = true;
      else bad_option();
    }
  }
  return check_file(w, o);
}

// ⎕FCHK⍠options: Task (Scan, Rebuild, Map), Repair, Force, Concurrent,
// DebugOpt. Concurrent only refuses to be combined with a repair (every scan
// lets shared ties stay), and DebugOpt changes nothing.
static Pocket* fchk_variant(Pocket* a, Pocket* w, const VariantSets& opts) {
  if (a) raise_error(SYNTAX_ERROR);
  CheckOptions o;
  for (auto& [name, v] : option_list(opts, nullptr)) {
    if (name == U"Task") {
      if (!is_array(v) || rank_of(v) > 1 || !chartext_is(v)) bad_option();
      std::u32string t = chartext_read(v);
      if (t == U"Scan") o.task = CheckOptions::SCAN;
      else if (t == U"Rebuild") o.task = CheckOptions::REBUILD;
      else if (t == U"Map") o.task = CheckOptions::MAP;
      else bad_option();
    } else if (name == U"Repair") {
      o.repair = option_int(v, 0, 1);
    } else if (name == U"Force") {
      o.force = option_int(v, 0, 1);
    } else if (name == U"Concurrent") {
      o.concurrent = option_int(v, 0, 1);
    } else if (name == U"DebugOpt") {
      o.debug = option_int(v, INT32_MIN, INT32_MAX) != 0;
    } else {
      bad_option();
    }
  }
  if (o.task == CheckOptions::MAP && o.repair) bad_option();
  return check_file(w, o);
}

// Copies the components and the access matrix of src into the new file
// dst (tied exclusively by this process). Interruptible between components.
// With keep_stamps every block keeps its writer and time. With concurrent
// the source's operation lock is let go between components, so that other
// users of a shared file are not held up for the whole copy; each component
// is then read under a fresh lock and header, and components dropped from
// the front meanwhile are skipped (left empty in the copy).
static void copy_components(CFile* src, CFile* dst, bool raw, bool keep_stamps, bool concurrent) {
  bool z = dst->h.flags & 1;
  raw = raw && !src->swapped && src->large == dst->large && src->props.c == dst->props.c && bool(src->h.flags & 1) == z;
  dst->exclusive = true;
  {
    CfUpdate u(dst);
    u.h.first = u.h.next = src->h.first;
    cf_commit(&u);
  }
  for (uint32_t n = src->h.first; n < src->h.next; n++) {
    if (exec_weak_interrupt || interrupt_pending) {
      exec_weak_interrupt = false;
      interrupt_pending = false;
      raise_error(INTERRUPT);
    }
    if (concurrent && n > src->h.first) {
      cf_end_op(src);
      cf_begin_op(src, false);
      if (n >= src->h.next) break;
      if (n < src->h.first) n = src->h.first;
    }
    uint64_t x = cf_find(src, n);
    CfUpdate u(dst);
    if (x && raw) {
      cf_set_entry(&u, n, cf_copy_block(&u, src, x, n));
    } else if (x) {
      CfBlockInfo stamp = cf_block_info(src, x);
      LocalRoot c(cf_read_block(src, x), true);
      cf_set_entry(&u, n, cf_put_array(&u, c.p(), n, keep_stamps ? &stamp : nullptr));
    }
    u.h.next = n + 1;
    cf_commit(&u);
  }
  if (src->h.access) {
    CfBlockInfo stamp = cf_block_info(src, src->h.access);
    LocalRoot m(cf_read_block(src, src->h.access), true);
    CfUpdate u(dst);
    u.h.access = cf_put_array(&u, m.p(), 0, keep_stamps ? &stamp : nullptr);
    u.h.acgen = src->h.acgen + 1;
    cf_commit(&u);
  }
}

// Copies every component of the tied file into a new file of these
// properties; RawMode copies the component blocks as they are (their writer
// and time kept) when the two files lay blocks out alike.
static Pocket* copy_file(Pocket* a, Pocket* w, const NewFileProps* props, bool raw, int64_t timeout = 0,
                         bool concurrent = false) {
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  std::string name = utf8_of(a, u"Invalid filename");
  // The copy holds the source's operation lock throughout; with a timeout
  // (seconds) it waits for it no longer than that.
  struct Deadline {
    explicit Deadline(int64_t s) {
      if (s)
        cf_lock_deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now().time_since_epoch()).count() + 1000 * s;
    }
    ~Deadline() { cf_lock_deadline_ms = 0; }
  };
  std::optional<Deadline> deadline(std::in_place, timeout);
  Op op(v[0], v.size() > 1 ? v[1] : 0, AC_COPY, false);
  deadline.reset();
  CFile* src = op.f;
  // A concurrent copy lets others update the file between components: only
  // a tie that promises not to write it may ask for that.
  if (concurrent && !src->frozen) fail(DOMAIN_ERROR, u"File must be tied in 'Frozen' mode");
  // A file of an old format is copied to the current type of its layout.
  uint8_t type = src->old_format ? (src->large ? 9 : 1) : src->h.type;
  bool z = src->h.flags & 1;
  if (props) {
    if (!props->t.large && (props->t.b || raw)) fail(DOMAIN_ERROR, u"Option invalid with small span files");
    type = new_file_type(*props);
    z = props->z;
  }
  CFile dst;
  std::string path = name_to_create(name);
  cf_create(&dst, path, type, cf_user, src->h.limit, z);
  struct Closer {
    CFile* f;
    ~Closer() { cf_close(f); }
  } closer{&dst};
  try {
    if (z) {
      CfUpdate u(&dst);
      u.h.flags |= 1;
      cf_commit(&u);
    }
    copy_components(src, &dst, raw, false, concurrent);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  return nothing();
}

static Pocket* fcopy(Pocket* a, Pocket* w) { return copy_file(a, w, nullptr, false); }

// ⎕FCOPY⍠options: the new file's properties as for ⎕FCREATE (the others
// are the tied file's), Timeout (seconds to wait for the source's lock; 0
// waits without limit), RawMode, Concurrent (0-1: the source, which must be
// tied Frozen, is not held locked for the whole copy).
static Pocket* fcopy_variant(Pocket* a, Pocket* w, const VariantSets& o) {
  if (!a) raise_error(SYNTAX_ERROR);
  std::vector<int64_t> v = ints(w, 1, 2, MSG_TIE_PASS);
  check_tie_number(v[0]);
  Tie* t = find_tie(v[0]);
  if (!t) fail(FILE_TIE_ERROR, u"Tie number not in use");
  NewFileProps p{t->f->props, bool(t->f->h.flags & 1)};
  bool raw = false, concurrent = false;
  int64_t timeout = 0;
  for (auto& [name, x] : option_list(o, U"J")) {
    if (file_option(&p, name, x)) continue;
    if (name == U"Timeout") timeout = option_int(x, 0, INT32_MAX);
    else if (name == U"RawMode") raw = option_int(x, 0, 1);
    else if (name == U"Concurrent") concurrent = option_int(x, 0, 1);
    else bad_option();
  }
  return copy_file(a, w, &p, raw, timeout, concurrent);
}

// ================================================================ the I-beam services

// The defaults for new files are one file type; each service changes one of
// its properties and returns the previous value.
static int64_t one_value(Pocket* w) {
  if (count_of(w) != 1) fail(LENGTH_ERROR, u"Invalid option value");
  int64_t v;
  if (rank_of(w) > 1 || !element_int(w, 0, &v)) fail(DOMAIN_ERROR, u"Invalid option value");
  return v;
}

static void set_default(bool large, bool c, int j) {
  uint8_t t = cf_type_code(false, large, c, j);
  if (!t) fail(DOMAIN_ERROR, u"Invalid option value");
  default_type = t;
}

static Pocket* ib_verify(Pocket*, Pocket* w) {
  int64_t v = one_value(w);
  if (v != 0 && v != 1) fail(DOMAIN_ERROR, u"Invalid option value");
  bool was = cf_verify_checksums;
  cf_verify_checksums = v;
  return make_int_scalar(was);
}

static Pocket* ib_span(Pocket*, Pocket* w) {
  int64_t v = one_value(w);
  CfType p = default_props();
  if (v != 32 && v != 64) fail(DOMAIN_ERROR, u"Invalid option value");
  set_default(v == 64, p.c, p.j);
  return make_int_scalar(p.large ? 64 : 32);
}

static Pocket* ib_checksum(Pocket*, Pocket* w) {
  int64_t v = one_value(w);
  CfType p = default_props();
  if (v != 0 && v != 1) fail(DOMAIN_ERROR, u"Invalid checksumming level");
  if (!v && p.j >= 2) fail(DOMAIN_ERROR, u"Selected journaling level requires checksumming");
  set_default(p.large, v, p.j);
  return make_int_scalar(p.c);
}

static Pocket* ib_journal(Pocket*, Pocket* w) {
  int64_t v = one_value(w);
  CfType p = default_props();
  if (v < 0 || v > 3) fail(DOMAIN_ERROR, u"Invalid journaling level");
  if (v >= 2 && !p.c) fail(DOMAIN_ERROR, u"Selected journaling level requires checksumming");
  set_default(p.large, p.c, int(v));
  return make_int_scalar(p.j);
}

static Pocket* ib_defaults(Pocket*, Pocket*) {
  CfType p = default_props();
  Pocket* z = new_vector(int32, 3);
  int32_t* d = static_cast<int32_t*>(data_of(z));
  d[0] = p.large ? 64 : 32;
  d[1] = p.c;
  d[2] = p.j;
  narrow_in_place(z);
  return z;
}


// ================================================================ I-beam services of tied files

// The tie number of a one-element argument (LENGTH ERROR or DOMAIN ERROR
// "Invalid tie number" otherwise).
static int64_t tie_argument(Pocket* w) {
  if (!is_array(w) || count_of(w) != 1) fail(LENGTH_ERROR, u"Invalid tie number");
  int64_t v;
  if (rank_of(w) > 1 || !element_int(w, 0, &v)) fail(DOMAIN_ERROR, u"Invalid tie number");
  check_tie_number(v);
  return v;
}

static Pocket* address_matrix(const std::vector<std::array<uint64_t, 4>>& map, uint64_t kind) {
  std::vector<std::pair<uint64_t, uint64_t>> rows;
  for (const auto& r : map)
    if (r[2] == kind) rows.push_back({r[0], r[1]});
  Pocket* z = new_matrix(float64, uint32_t(rows.size()), 2);
  double* d = static_cast<double*>(data_of(z));
  for (size_t i = 0; i < rows.size(); i++) {
    d[2 * i] = double(rows[i].first);
    d[2 * i + 1] = double(rows[i].second);
  }
  narrow_in_place(z);
  return z;
}

// tree (3000⌶) tie: the regions of one of the file's two trees, as rows of
// (address, length): 0 the component blocks that the index reaches, 1 the
// free space.
static Pocket* ib_tree(Pocket* a, Pocket* w) {
  int64_t tree;
  if (!is_array(a) || rank_of(a) > 1 || count_of(a) != 1 || !element_int(a, 0, &tree) || tree < 0 || tree > 1)
    fail(DOMAIN_ERROR, u"Invalid tree number");
  Op op(tie_argument(w), 0, AC_READ, false);
  CfCheck c = cf_scan(op.f, true);
  return address_matrix(c.map, tree == 0 ? 2 : 4);
}

// 3008 tie: 1 when a check of the file finds nothing wrong, else 0.
static Pocket* ib_sound(Pocket*, Pocket* w) {
  Op op(tie_argument(w), 0, AC_READ, false);
  CfCheck c = cf_scan(op.f, false);
  return make_int_scalar(c.conditions.empty() && c.damaged.empty());
}

// 3009 tie: the file's size in bytes.
static Pocket* ib_size(Pocket*, Pocket* w) {
  Op op(tie_argument(w), 0, AC_READ, false);
  return make_float_scalar(double(cf_file_size(op.f)));
}

// 3317 tie: the file's type code (address size, checksum and journaling bits).
static Pocket* ib_type(Pocket*, Pocket* w) {
  Op op(tie_argument(w), 0, AC_READ, false);
  return make_int_scalar(op.f->h.type);
}

// 3320 tie: the number of components (next less first).
static Pocket* ib_count(Pocket*, Pocket* w) {
  Op op(tie_argument(w), 0, AC_READ, false);
  return make_float_scalar(double(op.f->h.next) - double(op.f->h.first));
}

// 3321 tie: takes the file's update lock, waiting for any other writer to
// finish, and gives the next component number as the header says under it.
static Pocket* ib_locked_next(Pocket*, Pocket* w) {
  int64_t tie = tie_argument(w);
  Tie* t = find_tie(tie);
  if (!t) fail(FILE_TIE_ERROR, u"Tie number not in use");
  Op op(tie, 0, AC_READ, !t->f->readonly && !t->f->frozen);
  return make_float_scalar(double(op.f->h.next));
}

// component (3323⌶) tie: where component's block lies: its address, the
// bytes of its data and the bytes allocated to it.
static Pocket* ib_block(Pocket* a, Pocket* w) {
  int64_t n;
  if (!is_array(a) || rank_of(a) > 1 || count_of(a) != 1 || !element_int(a, 0, &n))
    fail(DOMAIN_ERROR, u"Invalid component number");
  Op op(tie_argument(w), 0, AC_READ, false);
  check_component(op.f, n);
  uint64_t addr = cf_find(op.f, uint32_t(n));
  CfBlockInfo b = addr ? cf_block_info(op.f, addr) : CfBlockInfo{};
  Pocket* z = new_vector(float64, 3);
  double* d = static_cast<double*>(data_of(z));
  d[0] = double(addr);
  d[1] = double(b.data_len);
  d[2] = double(b.block_len);
  narrow_in_place(z);
  return z;
}

// ================================================================ registration

static void clear_ties() { qfile_untie_all(); }

void qfile_register() {
  identify_user();
  default_type = startup_flags.DEFAULT_QFILE;
  // How a refused lock is waited for; start-up has refused values out of range.
  if (CheckedInt y = param_get_checked("APL_FLOCK_YIELD", 2); y.state == PARAM_VALUE) cf_lock_yield = int(y.value);
  if (CheckedInt p = param_get_checked("APL_FLOCK_PAUSE", 2147483647); p.state == PARAM_VALUE)
    cf_lock_pause_ms = uint32_t(p.value);
  sysname_set_dyadic(FN_FCREATE, fcreate);
  sysname_set_dyadic(FN_FTIE, ftie);
  sysname_set_dyadic(FN_FSTIE, fstie);
  sysname_set_monadic(FN_FUNTIE, funtie);
  sysname_set_dyadic(FN_FAPPEND, fappend);
  sysname_set_dyadic(FN_FREPLACE, freplace);
  sysname_set_monadic(FN_FREAD, fread);
  sysname_set_monadic(FN_FRDCI, frdci);
  sysname_set_monadic(FN_FDROP, fdrop);
  sysname_set_monadic(FN_FSIZE, fsize);
  sysname_set_dyadic(FN_FERASE, ferase);
  sysname_set_dyadic(FN_FRENAME, frename);
  sysname_set_monadic(FN_FRDAC, frdac);
  sysname_set_dyadic(FN_FSTAC, fstac);
  sysname_set_monadic(FN_FHOLD, fhold);
  sysname_set_niladic(NL_FNAMES, fnames);
  sysname_set_niladic(NL_FNUMS, fnums);
  sysname_set_niladic(NL_FAVAIL, favail);
  sysname_set_monadic(FN_FLIB, flib);
  sysname_set_dyadic(FN_FPROPS, fprops);
  sysname_set_monadic(FN_FCHK, [](Pocket* w) { return fchk(nullptr, w); });
  sysname_set_dyadic(FN_FCHK, fchk);
  sysname_set_dyadic(FN_FCOPY, fcopy);
  variant_fn[sysfn_code(FN_FCREATE)] = fcreate_variant;
  variant_fn[sysfn_code(FN_FTIE)] = [](Pocket* a, Pocket* w, const VariantSets& o) { return tie_variant(a, w, o, true); };
  variant_fn[sysfn_code(FN_FSTIE)] = [](Pocket* a, Pocket* w, const VariantSets& o) { return tie_variant(a, w, o, false); };
  variant_fn[sysfn_code(FN_FCHK)] = fchk_variant;
  variant_fn[sysfn_code(FN_FCOPY)] = fcopy_variant;
  sysname_set_monadic(FN_FHIST, fhist);
  sysname_set_monadic(FN_FRESIZE, fresize_monadic);
  sysname_set_dyadic(FN_FRESIZE, fresize_dyadic);
  ibeam_set(3002, IBV_MONADIC, ib_verify);
  ibeam_set(3003, IBV_MONADIC, ib_span);
  ibeam_set(3004, IBV_MONADIC, ib_checksum);
  ibeam_set(3005, IBV_MONADIC, ib_journal);
  ibeam_set(3006, IBV_MONADIC, ib_defaults);
  ibeam_set(3000, IBV_DYADIC, ib_tree);
  ibeam_set(3008, IBV_MONADIC, ib_sound);
  ibeam_set(3009, IBV_MONADIC, ib_size);
  ibeam_set(3317, IBV_MONADIC, ib_type);
  ibeam_set(3320, IBV_MONADIC, ib_count);
  ibeam_set(3321, IBV_MONADIC, ib_locked_next);
  ibeam_set(3323, IBV_DYADIC, ib_block);
  clear_ws_add_hook(CLEAR_ROOT_NS, clear_ties);
  std::atexit(qfile_untie_all);
}
