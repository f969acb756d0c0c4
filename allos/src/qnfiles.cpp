/*
 * Serves the native-file system functions, the whole-file text functions ⎕NGET and ⎕NPUT, the
 * file-name services, and two I-beams. A fixed table of 128 NativeTie entries links each negative
 * tie number to an open descriptor, a position, a high-water mark and an optional byte translate
 * table. ⎕NTIE and ⎕NCREATE fill an entry. Reads, writes, locks, resizes, renames and erases find
 * that entry through tie_of, and qnfiles_untie_all, hooked to the clear workspace, closes every
 * entry. The text and name functions take path names through qnfiles_path and use no tie.
 * qnfiles_register must run first, because it sets the default translate table to the identity and
 * installs every handler.
 */
#include "qnfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "op.h"
#include "parse.h"
#include "pockutil.h"
#include "regexpr.h"
#include "sysname.h"
#include "sysvar.h"
#include "textcodec.h"

// Index bytes of the names served here.
constexpr uint8_t FN_NPUT = 0x11, FN_NGET = 0x12, FN_NEXISTS = 0x13, FN_NPARTS = 0x14,
                  FN_MKDIR = 0x15, FN_NDELETE = 0x16, FN_NINFO = 0x17, FN_NLOCK = 0x29,
                  FN_NXLATE = 0x30, FN_NUNTIE = 0x31, FN_NTIE = 0x32, FN_NSIZE = 0x33,
                  FN_NRESIZE = 0x34, FN_NREPLACE = 0x35, FN_NRENAME = 0x36, FN_NREAD = 0x37,
                  FN_NERASE = 0x38, FN_NCREATE = 0x39, FN_NAPPEND = 0x3A;
// These niladic index bytes go to sysname_set_niladic, which is not the call FN_NLOCK goes to, so
// NL_NNAMES shares the value 0x29 with FN_NLOCK.
constexpr uint8_t NL_NNAMES = 0x29, NL_NNUMS = 0x2A;

// Message ids.
constexpr int MSG_FILE_NAME_LONG = 53;
constexpr int MSG_LEFT = 302, MSG_RIGHT = 303, MSG_TIE_NUMBER = 304, MSG_CREATE = 305,
              MSG_DELETE = 306, MSG_MISMATCH = 307, MSG_STATUS = 310,
              MSG_LOCK = 311, MSG_NOT_TIED = 312, MSG_OPEN = 313, MSG_READ = 314,
              MSG_IN_USE = 316, MSG_TOO_MANY = 317, MSG_TRUNCATE = 318, MSG_WRITE = 319,
              MSG_COUNT = 320, MSG_OFFSET = 321, MSG_LENGTH = 322, MSG_CODE = 323, MSG_MODE = 324,
              MSG_LOCK_TYPE = 325, MSG_TIMEOUT = 326, MSG_XLATE_LENGTH = 331,
              MSG_XLATE_VALUE = 332, MSG_TOO_LARGE = 336, MSG_NO_SUCH_NAME = 339,
              MSG_RMDIR = 340, MSG_DIR_EXISTS = 341, MSG_MKDIR = 342, MSG_NORMALISE = 346,
              MSG_GET_RIGHT = 347, MSG_PUT_LEFT = 348, MSG_ENCODING = 350, MSG_DECODE = 351,
              MSG_ENCODE = 352, MSG_TEXT = 353, MSG_ENDING = 354, MSG_NEL = 355;
constexpr int MSG_RENAME = 236;   // "Unable to rename file" (component-file category)

// These error numbers are passed as the first argument of raise_error and os_fail.
// name_error_number picks among FILE_NAME_ERROR, FILE_ACCESS_ERROR, FILE_NO_SPACE and
// DOMAIN_ERROR.
constexpr int FILE_NAME_ERROR = 22;
constexpr int FILE_NO_SPACE = 34;
constexpr int TRANSLATION_ERROR = 92;
constexpr int TIMEOUT = 1006;

// Both tests read the flag bits of the element type's descriptor, so every character width counts
// as character and every numeric width counts as numeric.
static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }
static bool is_numeric_type(ElType t) { return eltype_desc[t].flags & EF_NUMERIC; }

// ================================================================ arguments and results

// The characters of a simple character scalar or vector.
static std::u32string chars_of(Pocket* w_in, int msgid) {
  // The checks come before the LocalRoot, in this order: an argument that is not an array, or not
  // character, is a DOMAIN ERROR, and a matrix is a RANK ERROR. A scalar has rank 0 and gives one
  // character.
  if (!is_array(w_in) || !is_char_type(eltype_of(w_in))) raise_error(DOMAIN_ERROR, msgid);
  if (rank_of(w_in) > 1) raise_error(RANK_ERROR, msgid);
  LocalRoot w(w_in);
  uint32_t n = count_of(w.p());
  std::u32string s(n, 0);
  Cursor c;
  cursor_open(&c, &w);
  // The cursor converts every character width to 32-bit code points, so s gets one char32_t per
  // element whatever the stored type.
  cursor_set_target(&c, wchar32);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    s[i] = c.as_char();
  }
  // The cursor is detached from the root before the root goes out of scope.
  w.cursor = nullptr;
  return s;
}

// Encodes code points as UTF-8 for host calls. If the writer fails on a code point, the result is
// a DOMAIN ERROR with the no-such-name message, whatever the caller.
static std::string utf8_of(std::u32string_view s) {
  TextWriter tw(TE_UTF8, LE_LF);
  for (char32_t c : s) tw.put(c);
  if (tw.failed) raise_error(DOMAIN_ERROR, MSG_NO_SUCH_NAME);
  return tw.out;
}

// Trailing blanks are dropped and leading ones are kept. For example, 'a.txt  ' names "a.txt", so
// a blank-padded row of the ⎕NNAMES matrix names the same file again.
std::string qnfiles_path(Pocket* w, int msgid) {
  std::u32string s = chars_of(w, msgid);
  while (!s.empty() && s.back() == U' ') s.pop_back();
  // A NUL would end the name early once it is passed to the host as a C string, so it is refused.
  if (s.find(U'\0') != std::u32string::npos) raise_error(DOMAIN_ERROR, msgid);
  return utf8_of(s);
}

// The value must be finite and equal to its nearest integer: 3 passes and 2.5 and infinity fail.
// Very large floats such as 1e300 also pass, so callers still bound the range.
static bool is_whole(double d) { return std::isfinite(d) && d == std::nearbyint(d); }

// A whole number in [lo, hi], else DOMAIN ERROR with msgid.
static int64_t whole_in(double d, double lo, double hi, int msgid) {
  // Callers pass hi no larger than 9.2e18, which keeps the int64_t conversion below 2^63.
  if (!is_whole(d) || d < lo || d > hi) raise_error(DOMAIN_ERROR, msgid);
  return int64_t(d);
}

// A simple numeric scalar or vector of lo..hi items.
static std::vector<double> numeric_list(Pocket* w, size_t lo, size_t hi, int msgid) {
  // The rank is tested only for arrays, so a non-array scalar reaches pocket_numbers. The
  // item-count bounds are tested after conversion and give LENGTH ERROR.
  if (is_array(w) && rank_of(w) > 1) raise_error(RANK_ERROR, msgid);
  std::vector<double> v = pocket_numbers(w, msgid);
  if (v.size() < lo || v.size() > hi) raise_error(LENGTH_ERROR, msgid);
  return v;
}

// A character vector of code points, narrowed.
static Pocket* char_vector(const std::u32string& s) {
  // Copies 4 bytes per code point into a 32-bit character vector. narrow_in_place then lowers it
  // to the narrowest type that holds every code point.
  Pocket* z = new_vector(wchar32, uint32_t(s.size()));
  std::memcpy(data_of(z), s.data(), 4 * s.size());
  // After this call the vector may no longer be wchar32, so callers must not assume a width.
  narrow_in_place(z);
  return z;
}

// Text from the host (UTF-8, ill-formed bytes kept).
static Pocket* utf8_vector(std::string_view s) {
  // text_utf8_next moves p forward itself. Ill-formed bytes still yield a character each, so a
  // host name that is not UTF-8 is not refused here.
  std::u32string u;
  auto p = reinterpret_cast<const uint8_t*>(s.data()), end = p + s.size();
  while (p < end) u.push_back(text_utf8_next(p, end));
  return char_vector(u);
}

// Values are stored as float64 and then narrowed, so a list of small whole numbers ends up as a
// narrow integer vector.
static Pocket* int_vector(const std::vector<int64_t>& v) {
  Pocket* z = new_vector(float64, uint32_t(v.size()));
  for (size_t i = 0; i < v.size(); i++) static_cast<double*>(data_of(z))[i] = double(v[i]);
  narrow_in_place(z);
  return z;
}

// The item's reference passes into the slot, since put takes none. The empty case in nested_of
// calls take_ref first because the shared empty vector is not new.
static void put(LocalRoot& r, uint32_t i, Pocket* item) { slots_of(r.p())[i] = addr_of(item); }

// A nested vector of the items made by `make(i)`; the empty one has an
// empty character vector as its prototype.
template <class F> static Pocket* nested_of(size_t n, F make) {
  // The root is made with its second argument true and handed out by give(), so the caller
  // receives the vector.
  LocalRoot z(new_vector(nested, uint32_t(n)), true);
  // An empty nested vector still has slot 0 for its prototype. It is filled with the shared empty
  // character vector, so ⎕NINFO with a wildcard that matches nothing still yields a typed empty.
  if (n == 0) {
    take_ref(perm_empty_char());
    slots_of(z.p())[0] = addr_of(perm_empty_char());
    return z.give();
  }
  for (size_t i = 0; i < n; i++) put(z, uint32_t(i), make(i));
  return z.give();
}

// The default err is read from errno at the call. Callers that make another host call first, such
// as close, save errno beforehand and pass it in.
[[noreturn]] static void os_fail(int en, int msgid, int err = errno) { raise_error_os(en, msgid, err); }

// The error number for a failure of the host on a name.
static int name_error_number(int err) {
  // Only the listed codes are mapped. Any other code, for example EIO or ENOTEMPTY, becomes
  // DOMAIN_ERROR.
  switch (err) {
    case ENOENT: case ENOTDIR: case EEXIST: case ENAMETOOLONG: case EISDIR: case ELOOP:
      return FILE_NAME_ERROR;
    case EACCES: case EPERM: case EROFS: case ETXTBSY:
      return FILE_ACCESS_ERROR;
    case ENOSPC: case EDQUOT:
      return FILE_NO_SPACE;
    default:
      return DOMAIN_ERROR;
  }
}

// ================================================================ the tie table

constexpr int TIE_MAX = 128;

// An entry is free exactly when fd is -1. The index of an entry in ties is unrelated to its tie
// number, which is found only by scanning.
struct NativeTie {
  int fd = -1;              // -1: the entry is free
  int tie = 0;              // negative
  int64_t pos = 0;          // current position
  int64_t high = 0;         // highest position written
  bool has_table = false;   // a translate table of its own
  uint8_t table[256];
  std::string name;         // as given, UTF-8
};

// The table has a fixed size, so at most TIE_MAX files are tied at once. tie_pick enforces this
// before tie_open looks for a free entry.
static NativeTie ties[TIE_MAX];
// This table serves every tie whose has_table is false, and tie 0 in ⎕NXLATE means this table.
// qnfiles_register and qnfiles_untie_all set it to the identity.
static uint8_t default_table[256];

static void identity(uint8_t* t) {
  for (int i = 0; i < 256; i++) t[i] = uint8_t(i);
}

// Scans all 128 entries and matches only entries in use, so a stale tie value left in a freed
// entry is never found.
static NativeTie* tie_find(int tie) {
  for (NativeTie& t : ties)
    if (t.fd >= 0 && t.tie == tie) return &t;
  return nullptr;
}

// The tie number of an argument item: a negative whole number in use.
static NativeTie& tie_of(double d) {
  // Zero, positive, fractional and out-of-range numbers are a DOMAIN ERROR. A valid negative
  // number with no open entry is a FILE TIE ERROR.
  if (!is_whole(d) || d >= 0 || d < INT32_MIN) raise_error(DOMAIN_ERROR, MSG_TIE_NUMBER);
  NativeTie* t = tie_find(int(d));
  if (!t) raise_error(FILE_TIE_ERROR, MSG_NOT_TIED);
  return *t;
}

// Unlike tie_of, this returns -1 instead of raising, so callers such as I-beam 181 choose their
// own error.
int qnfiles_descriptor(int64_t tie) {
  if (tie >= 0 || tie < INT32_MIN) return -1;
  NativeTie* t = tie_find(int(tie));
  return t ? t->fd : -1;
}

// has_table and the table bytes are left as they are. tie_open clears has_table when it reuses the
// entry, so a new tie never inherits a table.
static void tie_close(NativeTie& t) {
  close(t.fd);
  t.fd = -1;
  t.name.clear();
}

// Besides closing every tie, this resets the shared translate table, so after a clear workspace
// both monadic ⎕NXLATE 0 and new ties see the identity.
void qnfiles_untie_all() {
  for (NativeTie& t : ties)
    if (t.fd >= 0) tie_close(t);
  identity(default_table);
}

// The tie number to use for a request of `want` (0: the first free).
static int tie_pick(double want) {
  // A request of 0 means pick a number. Positive or fractional requests are a DOMAIN ERROR.
  if (!is_whole(want) || want > 0 || want < INT32_MIN) raise_error(DOMAIN_ERROR, MSG_TIE_NUMBER);
  int used = 0;
  for (NativeTie& t : ties) used += t.fd >= 0;
  if (want != 0) {
    // An explicit number already in use is refused, not replaced, so the open tie keeps its file.
    if (tie_find(int(want))) raise_error(DOMAIN_ERROR, MSG_IN_USE);
    if (used >= TIE_MAX) raise_error(DOMAIN_ERROR, MSG_TOO_MANY);
    return int(want);
  }
  // This count check guarantees that tie_open's loop over ties finds a free entry, and that the
  // downward search below ends within 129 steps.
  if (used >= TIE_MAX) raise_error(DOMAIN_ERROR, MSG_TOO_MANY);
  // Counts down from -1 and returns the first number not in use. For example, with -1 and -3 tied
  // the result is -2.
  for (int k = -1;; k--)
    if (!tie_find(k)) return k;
}

// Mode: access in the low four bits (0 read, 1 write, 2 both), sharing in the
// high four (0x00-0x40).
static int check_mode(double d) {
  // Example: 0x42, that is 66, gives access 2 (read and write) and sharing 4.
  int64_t m = whole_in(d, 0, 255, MSG_MODE);
  // An access nibble above 2, as in 0x23, or a sharing nibble above 4, as in 0x50, is refused.
  if ((m & 15) > 2 || (m >> 4) > 4) raise_error(DOMAIN_ERROR, MSG_MODE);
  return int(m);
}

// Opens and ties `name` (create: a new file, failing when it exists).
static Pocket* tie_open(Pocket* a, Pocket* w, bool create) {
  // Validation runs before any host call: the name, then the one or two numbers on the right, then
  // the tie number, then the mode. A bad argument therefore opens nothing.
  std::string name = qnfiles_path(a, MSG_LEFT);
  if (name.empty()) raise_error(DOMAIN_ERROR, MSG_LEFT);
  std::vector<double> arg = numeric_list(w, 1, 2, MSG_RIGHT);
  int tie = tie_pick(arg[0]);
  bool given = arg.size() > 1;
  // Without a mode the code uses 0x42: read and write access, sharing 4, and therefore a shared
  // flock below.
  int mode = given ? check_mode(arg[1]) : 0x42;
  // O_EXCL makes ⎕NCREATE fail when the name already exists instead of truncating it.
  int flags = O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0);
  int access = mode & 15;
  int fd;
  // With no mode given, a read-write open is tried first. When the host refuses it for access, a
  // read-only file system or a directory, a read-only open follows, but only for ⎕NTIE, because
  // create needs write access.
  if (!given) {
    fd = open(name.c_str(), flags | O_RDWR, 0666);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR) && !create) fd = open(name.c_str(), flags | O_RDONLY);
  } else {
    fd = open(name.c_str(), flags | (access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR), 0666);
  }
  if (fd < 0) {
    int err = errno;
    // A failed create is always reported as FILE_NAME_ERROR. A failed open is mapped by the errno
    // saved on the previous line.
    os_fail(create ? FILE_NAME_ERROR : name_error_number(err), create ? MSG_CREATE : MSG_OPEN, err);
  }
  struct stat st;
  // A directory can succeed in the read-only fallback open, so it is caught here and reported as a
  // name error with EISDIR.
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    close(fd);
    os_fail(FILE_NAME_ERROR, MSG_OPEN, EISDIR);
  }
  int share = mode >> 4;
  // Sharing values 1 to 3 take an exclusive flock. Values 0 and 4 take a shared one, so several
  // shared ties of one file can coexist.
  bool exclusive = share >= 1 && share <= 3;
  // The lock does not block. A conflicting holder gives EWOULDBLOCK, reported as FILE_TIED. Any
  // other failure is a DOMAIN ERROR.
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    // A file that ⎕NCREATE has just made is removed again, so a failed create leaves no file
    // behind.
    if (create) unlink(name.c_str());
    os_fail(err == EWOULDBLOCK ? FILE_TIED : DOMAIN_ERROR, MSG_OPEN, err);
  }
  // Fills the first free entry. Position and high mark start at 0, and the name is kept exactly as
  // given for rename, erase, ⎕NNAMES and ⎕NINFO.
  for (NativeTie& t : ties) {
    if (t.fd >= 0) continue;
    t.fd = fd;
    t.tie = tie;
    t.pos = 0;
    t.high = 0;
    t.has_table = false;
    t.name = name;
    break;
  }
  return make_int_scalar(tie);
}

static Pocket* ntie(Pocket* a, Pocket* w) { return tie_open(a, w, false); }
static Pocket* ncreate(Pocket* a, Pocket* w) { return tie_open(a, w, true); }

static Pocket* nuntie(Pocket* w) {
  // An empty argument is allowed and unties nothing.
  std::vector<double> v = numeric_list(w, 0, SIZE_MAX, MSG_RIGHT);
  std::vector<int64_t> done;
  for (double d : v) {
    if (!is_whole(d) || d >= 0 || d < INT32_MIN) raise_error(DOMAIN_ERROR, MSG_TIE_NUMBER);
    NativeTie* t = tie_find(int(d));
    // Numbers that are not tied are skipped silently. Example: ⎕NUNTIE ¯1 ¯5 with only ¯1 tied
    // closes ¯1 and returns ,¯1. A later bad number still raises, but ties already closed in this
    // call stay closed.
    if (!t) continue;
    tie_close(*t);
    done.push_back(int64_t(d));
  }
  Pocket* z = new_vector(int32, uint32_t(done.size()));
  for (size_t i = 0; i < done.size(); i++) static_cast<int32_t*>(data_of(z))[i] = int32_t(done[i]);
  // The fixed-type bit keeps the result as int32, not narrowed like int_vector's results.
  z->type |= TW_FIXED_TYPE;
  return z;
}

static Pocket* nnums() {
  // Tie numbers come out in table order, which is the order entries were filled, not sorted.
  std::vector<int64_t> v;
  for (NativeTie& t : ties)
    if (t.fd >= 0) v.push_back(t.tie);
  return int_vector(v);
}

static Pocket* nnames() {
  // Each stored name is decoded from UTF-8, and cols becomes the longest name in characters. With
  // no ties the result is a 0 by 0 matrix.
  std::vector<std::u32string> names;
  size_t cols = 0;
  for (NativeTie& t : ties) {
    if (t.fd < 0) continue;
    std::u32string u;
    auto p = reinterpret_cast<const uint8_t*>(t.name.data()), end = p + t.name.size();
    while (p < end) u.push_back(text_utf8_next(p, end));
    cols = std::max(cols, u.size());
    names.push_back(u);
  }
  Pocket* z = new_matrix(wchar32, uint32_t(names.size()), uint32_t(cols));
  auto d = static_cast<uint32_t*>(data_of(z));
  // Shorter names are padded with blanks, which qnfiles_path strips again if a row is passed back
  // as a name.
  for (size_t i = 0; i < names.size(); i++)
    for (size_t j = 0; j < cols; j++) d[i * cols + j] = j < names[i].size() ? names[i][j] : U' ';
  narrow_in_place(z);
  return z;
}

static int64_t file_size(NativeTie& t) {
  struct stat st;
  // The size comes from fstat on the open descriptor, so it follows the file even after a rename
  // by another process.
  if (fstat(t.fd, &st) != 0) os_fail(DOMAIN_ERROR, MSG_STATUS);
  return st.st_size;
}

static Pocket* nsize(Pocket* w) {
  std::vector<double> v = numeric_list(w, 1, SIZE_MAX, MSG_RIGHT);
  // A scalar tie gives a scalar size. A vector, even of one item, gives a vector. Every tie is
  // checked by tie_of, so one untied number fails the whole call.
  if (v.size() == 1 && rank_of(w) == 0) return make_float_scalar(double(file_size(tie_of(v[0]))));
  std::vector<int64_t> sizes;
  for (double d : v) sizes.push_back(file_size(tie_of(d)));
  return int_vector(sizes);
}

static Pocket* nresize(Pocket* a, Pocket* w) {
  std::vector<double> sv = numeric_list(a, 1, 1, MSG_LEFT);
  // The new size is a whole number from 0 to 9.2e18, and ftruncate may shrink or extend the file.
  int64_t size = whole_in(sv[0], 0, 9.2e18, MSG_LENGTH);
  std::vector<double> v = numeric_list(w, 1, 1, MSG_RIGHT);
  NativeTie& t = tie_of(v[0]);
  // The error number comes from the host's errno through name_error_number, so, for example, EROFS
  // reports FILE ACCESS ERROR.
  if (ftruncate(t.fd, size) != 0) os_fail(name_error_number(errno), MSG_TRUNCATE);
  // After a shrink, the position and the high mark are clamped to the new end, so neither points
  // past the file. A growth leaves them unchanged.
  if (t.pos > size) t.pos = size;
  if (t.high > size) t.high = size;
  return make_int_scalar(t.tie);
}

static Pocket* nrename(Pocket* a, Pocket* w) {
  std::string name = qnfiles_path(a, MSG_LEFT);
  std::vector<double> v = numeric_list(w, 1, 1, MSG_RIGHT);
  NativeTie& t = tie_of(v[0]);
  // Renames the path the tie was opened with, relative to the current directory at this call. The
  // descriptor stays open on the same file.
  if (rename(t.name.c_str(), name.c_str()) != 0) os_fail(name_error_number(errno), MSG_RENAME);
  // The stored name is updated only after a successful rename, so ⎕NNAMES, ⎕NERASE and ⎕NINFO use
  // the new name.
  t.name = name;
  return make_int_scalar(t.tie);
}

static Pocket* nerase(Pocket* a, Pocket* w) {
  std::string name = qnfiles_path(a, MSG_LEFT);
  std::vector<double> v = numeric_list(w, 1, 1, MSG_RIGHT);
  NativeTie& t = tie_of(v[0]);
  // The name must match the stored bytes exactly after trailing blanks are stripped. For example,
  // "./a" and "a" do not match even when they are one file.
  if (name != t.name) raise_error(FILE_NAME_ERROR, MSG_MISMATCH);
  int tie = t.tie;
  // The tie is closed before the unlink, so it is gone even when the unlink then fails.
  tie_close(t);
  if (unlink(name.c_str()) != 0) os_fail(name_error_number(errno), MSG_DELETE);
  return make_int_scalar(tie);
}

// ---------------------------------------------------------------- translate tables

static Pocket* table_vector(const uint8_t* table) {
  // A 256-item int16 vector of the table's bytes. The fixed-type bit keeps it int16 instead of
  // letting it narrow.
  Pocket* z = new_vector(int16, 256);
  for (int i = 0; i < 256; i++) static_cast<int16_t*>(data_of(z))[i] = table[i];
  z->type |= TW_FIXED_TYPE;
  return z;
}

static uint8_t* table_of(double d, bool* own) {
  // Tie 0 names the shared default table, and *own is false for it.
  if (d == 0) {
    *own = false;
    return default_table;
  }
  // A tie without a table of its own reports the default table, so monadic ⎕NXLATE shows the table
  // that is actually in force.
  NativeTie& t = tie_of(d);
  *own = t.has_table;
  return t.has_table ? t.table : default_table;
}

static Pocket* nxlate_monadic(Pocket* w) {
  // The own flag is computed but not used: the monadic form returns the table in force either way.
  std::vector<double> v = numeric_list(w, 1, 1, MSG_RIGHT);
  bool own;
  return table_vector(table_of(v[0], &own));
}

static Pocket* nxlate_dyadic(Pocket* a, Pocket* w) {
  // The left argument must be a vector of exactly 256 whole numbers in 0..255, all checked before
  // any table changes.
  if (!is_array(a) || rank_of(a) != 1) raise_error(RANK_ERROR, MSG_LEFT);
  std::vector<double> tv = pocket_numbers(a, MSG_LEFT);
  if (tv.size() != 256) raise_error(LENGTH_ERROR, MSG_XLATE_LENGTH);
  uint8_t table[256];
  bool ident = true;
  // ident records whether the new table maps every byte to itself.
  for (int i = 0; i < 256; i++) {
    table[i] = uint8_t(whole_in(tv[i], 0, 255, MSG_XLATE_VALUE));
    ident &= table[i] == i;
  }
  std::vector<double> v = numeric_list(w, 1, 1, MSG_RIGHT);
  bool own;
  // table_of also checks the tie number, so an untied number fails before anything changes.
  uint8_t* old = table_of(v[0], &own);
  // The old table is copied into the result before the memcpy below, because old may point at the
  // very array being overwritten.
  LocalRoot z(table_vector(old), true);
  if (v[0] == 0) {
    std::memcpy(default_table, table, 256);
  } else {
    NativeTie& t = tie_of(v[0]);
    // has_table is set only for a table that is not the identity. After an identity table the tie
    // reads and writes through default_table.
    t.has_table = !ident;
    std::memcpy(t.table, table, 256);
  }
  return z.give();
}

// ================================================================ reading and writing

struct Conversion {
  // code is the number given to ⎕NREAD, ⎕NAPPEND and ⎕NREPLACE; type is the element type of the
  // array read; bits is the width of one element in the file.
  int code;
  ElType type;
  uint32_t bits;
};
// Codes 80 and 82 both read into wchar8. Only 82 goes through the translate table and ⎕AVU in
// nread and bytes_for.
static const Conversion conversions[] = {
    {11, boolean, 1},   {80, wchar8, 8},    {82, wchar8, 8},   {83, int8, 8},
    {160, wchar16, 16}, {163, int16, 16},   {320, wchar32, 32}, {323, int32, 32},
    {645, float64, 64}, {1287, decf_dpd, 128}, {1289, cmpx, 128},
};

// The code must equal one in the table exactly. Any other number is a DOMAIN ERROR.
static const Conversion& conversion_of(double d) {
  for (const Conversion& c : conversions)
    if (d == c.code) return c;
  // raise_error does not return, so control never leaves the function without a value.
  raise_error(DOMAIN_ERROR, MSG_CODE);
}

// The code that writes an array of type t as it stands.
static const Conversion& own_conversion(ElType t) {
  // Used when ⎕NAPPEND or ⎕NREPLACE gets no code: most types are written as they stand.
  switch (t) {
    case boolean: return conversion_of(11);
    // char8 maps to code 82, so it is written through ⎕AVU and the translate table.
    case char8: return conversion_of(82);
    case wchar8: return conversion_of(80);
    case wchar16: return conversion_of(160);
    case wchar32: return conversion_of(320);
    case int8: return conversion_of(83);
    case int16: return conversion_of(163);
    case int32: return conversion_of(323);
    case cmpx: return conversion_of(1289);
    case decf_dpd: return conversion_of(1287);
    // Any other element type is written as 64-bit floats.
    default: return conversion_of(645);
  }
}

// Whether 16 bytes hold a decimal infinity or NaN (the combination field).
static bool decf_special(const uint8_t* b) { return ((b[15] >> 2) & 0x1F) >= 0x1E; }

// Full pread/pwrite: what the host gave, -1 on a failure.
static int64_t read_at(int fd, void* buf, uint64_t n, int64_t at) {
  // Loops until n bytes are read or end of file, retrying on EINTR. A short count therefore means
  // end of file, and -1 means a host failure.
  uint64_t done = 0;
  while (done < n) {
    ssize_t k = pread(fd, static_cast<char*>(buf) + done, n - done, at + int64_t(done));
    // An interrupted call is simply retried, from the same offset plus what is done.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return -1;
    // A zero-byte read is the end of the file, so the loop stops with what it has.
    if (k == 0) break;
    done += uint64_t(k);
  }
  return int64_t(done);
}

static int64_t write_at(int fd, const void* buf, uint64_t n, int64_t at) {
  // Like read_at, except that a failure after some bytes are written reports the partial count,
  // not -1. write_bytes treats any short count as out of space.
  uint64_t done = 0;
  while (done < n) {
    ssize_t k = pwrite(fd, static_cast<const char*>(buf) + done, n - done, at + int64_t(done));
    if (k < 0 && errno == EINTR) continue;
    // A zero-byte write also stops the loop, which prevents an endless retry.
    if (k <= 0) return done ? int64_t(done) : -1;
    done += uint64_t(k);
  }
  return int64_t(done);
}

// The code point of each of the 256 char8 codes: the ⎕AVU in force, or the
// clear workspace's when it holds something else.
static void avu_current(uint32_t avu[256]) {
  // Starts from the clear workspace's table, so a missing or unsuitable ⎕AVU leaves every entry at
  // its default.
  for (int i = 0; i < 256; i++) avu[i] = avu_default[i];
  Pocket* a = sysvar_slot(SV_AVU);
  // The value is used only if it is a simple, non-character array of exactly 256 items.
  if (!a || !is_array(a) || kind_of(a) != KIND_SIMPLE || (eltype_desc[eltype_of(a)].flags & EF_CHAR) ||
      count_of(a) != 256)
    return;
  LocalRoot ra(a);
  Cursor c;
  cursor_open(&c, &ra);
  cursor_set_target(&c, int32);
  for (int i = 0; i < 256; i++) {
    cursor_next(&c);
    int32_t v = c.as_int();
    // An item outside 0..0x10FFFF keeps the default for that position, so one bad item does not
    // reject the whole table.
    if (v >= 0 && v <= 0x10FFFF) avu[i] = uint32_t(v);
  }
  ra.cursor = nullptr;
}

// ⎕NREAD tie code count [offset].
static Pocket* nread(Pocket* w) {
  // The right argument holds the tie, the code, the count and an optional offset, 3 or 4 numbers
  // in all.
  std::vector<double> v = numeric_list(w, 3, 4, MSG_RIGHT);
  NativeTie& t = tie_of(v[0]);
  const Conversion& cv = conversion_of(v[1]);
  double count = v[2];
  // The count must be a whole number of zero or more. Zero reads nothing but still moves the
  // position to the offset.
  if (!is_whole(count) || count < 0) raise_error(DOMAIN_ERROR, MSG_COUNT);
  // Without an offset the read continues at the tie's position, which reads and writes both
  // advance.
  int64_t at = v.size() > 3 ? whole_in(v[3], 0, 9.2e18, MSG_OFFSET) : t.pos;
  // Bytes asked for: code 11 counts bytes, the others elements.
  double want = cv.code == 11 ? count : std::ceil(count * cv.bits / 8);
  // Example: code 163 with count 5 wants ceil(5×16÷8) = 10 bytes. For code 11, a count of 3 wants
  // 3 bytes, which is 24 booleans.
  if (want > 9.2e18) raise_error(DOMAIN_ERROR, MSG_TOO_LARGE);
  struct stat st;
  if (fstat(t.fd, &st) != 0) os_fail(DOMAIN_ERROR, MSG_STATUS);
  std::string buf;
  uint64_t bytes;
  // For a regular file the request is clipped to the bytes past at, and an offset at or past the
  // end gives an empty result.
  if (S_ISREG(st.st_mode)) {
    uint64_t avail = st.st_size > at ? uint64_t(st.st_size - at) : 0;
    bytes = std::min<uint64_t>(uint64_t(want), avail);
  } else {
    // For other kinds of file the size is unknown, so the full request is attempted.
    bytes = uint64_t(want);
  }
  // Code 11 works in bytes, so its elem_bytes is 1. Every other code works in whole elements.
  uint64_t elem_bytes = cv.bits >= 8 ? cv.bits / 8 : 1;
  // Example: code 163 with 7 bytes left drops the odd byte, reading 6 bytes as 3 elements.
  bytes -= bytes % elem_bytes;
  uint64_t elems = cv.code == 11 ? bytes * 8 : bytes / elem_bytes;
  // The element count must fit the 32-bit length of a vector.
  if (elems > UINT32_MAX) raise_error(LIMIT_ERROR);
  // A stream's length is known only after it is read, so the bytes are read into buf first and the
  // result is sized afterwards.
  if (!S_ISREG(st.st_mode)) {
    buf.resize(bytes);
    // Any failure of pread, such as ESPIPE on a pipe, leads to the sequential read loop below.
    int64_t got = read_at(t.fd, buf.data(), bytes, at);
    if (got < 0) {
      // A stream cannot be read at an offset: read it in order.
      got = 0;
      while (uint64_t(got) < bytes) {
        ssize_t k = read(t.fd, buf.data() + got, bytes - uint64_t(got));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) os_fail(DOMAIN_ERROR, MSG_READ);
        if (k == 0) break;
        got += k;
      }
    }
    // The count is trimmed to whole elements of what actually arrived, which may be less than
    // asked.
    bytes = uint64_t(got) - uint64_t(got) % elem_bytes;
    elems = cv.code == 11 ? bytes * 8 : bytes / elem_bytes;
  }
  // For a regular file the vector is sized before the read, from the clipped byte count.
  LocalRoot z(new_vector(cv.type, uint32_t(elems)), true);
  void* d = data_of(z.p());
  if (S_ISREG(st.st_mode)) {
    int64_t got = read_at(t.fd, d, bytes, at);
    if (got < 0) os_fail(DOMAIN_ERROR, MSG_READ);
    if (uint64_t(got) != bytes) raise_error(DOMAIN_ERROR, MSG_READ);   // the file shrank meanwhile
  } else {
    std::memcpy(d, buf.data(), bytes);
  }
  // The position moves past the bytes returned, from the offset used, whether that offset was
  // given or taken from the tie.
  t.pos = at + int64_t(bytes);
  if (cv.code == 82) {
    // Bytes back through the inverse table: the smallest code written as b.
    const uint8_t* tab = t.has_table ? t.table : default_table;
    // For each file byte b, inverse[b] is the smallest code c whose table entry is b. Bytes that
    // no code maps to get 0. Example: if 65 and 97 both map to 65, byte 65 reads back as 65.
    uint8_t inverse[256];
    std::memset(inverse, 0, 256);
    bool seen[256] = {};
    // seen marks byte values already claimed, so the first and therefore smallest c wins.
    for (int c = 0; c < 256; c++)
      if (!seen[tab[c]]) seen[tab[c]] = true, inverse[tab[c]] = uint8_t(c);
    uint32_t avu[256];
    avu_current(avu);
    uint32_t cp[256], top = 0;
    // cp maps each file byte to a code point through the inverse table and ⎕AVU. top is the
    // largest code point present, which picks the width of the result.
    for (int b = 0; b < 256; b++) cp[b] = avu[inverse[b]];
    auto p = static_cast<uint8_t*>(d);
    for (uint64_t i = 0; i < bytes; i++) top = std::max(top, cp[p[i]]);
    // When every code point is below 256, the wchar8 vector is rewritten in place.
    if (top < 256) {
      for (uint64_t i = 0; i < bytes; i++) p[i] = uint8_t(cp[p[i]]);
    } else {
      // The bytes are copied out before y is made, so nothing is read through d, which points into
      // z, after that allocation.
      std::vector<uint8_t> codes(p, p + bytes);
      Pocket* y = new_vector(top < 65536 ? wchar16 : wchar32, uint32_t(elems));
      if (top < 65536)
        for (uint64_t i = 0; i < bytes; i++) static_cast<uint16_t*>(data_of(y))[i] = uint16_t(cp[codes[i]]);
      else
        for (uint64_t i = 0; i < bytes; i++) static_cast<uint32_t*>(data_of(y))[i] = cp[codes[i]];
      // The wider vector replaces the wchar8 one as the result.
      z.set(y);
    }
  } else if (cv.type == float64 || cv.type == cmpx) {
    // Complex values are checked as pairs of doubles, 8 bytes each. Any infinity or NaN read from
    // the file is a DOMAIN ERROR.
    auto p = static_cast<const double*>(d);
    uint64_t n = bytes / 8;
    for (uint64_t i = 0; i < n; i++)
      if (!std::isfinite(p[i])) raise_error(DOMAIN_ERROR);
  } else if (cv.type == decf_dpd) {
    // Each 16-byte decimal whose combination field marks infinity or NaN is refused the same way.
    auto p = static_cast<const uint8_t*>(d);
    for (uint64_t i = 0; i < elems; i++)
      if (decf_special(p + 16 * i)) raise_error(DOMAIN_ERROR);
  }
  return z.give();
}

// The bytes that write array w under a conversion.
static std::string bytes_for(Pocket* w_in, const Conversion& cv, NativeTie* t) {
  // Nested or non-array data cannot be written.
  if (!is_array(w_in) || eltype_of(w_in) == nested) raise_error(DOMAIN_ERROR, MSG_LEFT);
  LocalRoot w(w_in);
  uint32_t n = count_of(w.p());
  bool chars = is_char_type(eltype_of(w.p()));
  bool want_chars = is_char_type(cv.type);
  // Character data needs a character code and numbers need a numeric code. An empty array passes
  // whatever its type.
  if (chars != want_chars && n) raise_error(DOMAIN_ERROR, MSG_LEFT);
  // Code 11 rounds bits up to whole bytes, so 10 booleans take 2 bytes. Other codes take n×bits÷8
  // bytes.
  uint64_t total = cv.code == 11 ? (uint64_t(n) + 7) / 8 : uint64_t(n) * cv.bits / 8;
  std::string out(total, '\0');
  // When the stored type already matches, the bytes are copied as they stand. Code 82 is excluded
  // even for wchar8 data, because it needs ⎕AVU and the table.
  if (eltype_of(w.p()) == cv.type && cv.code != 82) {
    std::memcpy(out.data(), data_of(w.p()), total);
    return out;
  }
  Cursor c;
  cursor_open(&c, &w, MSG_LEFT);
  // For code 82 the cursor yields code points for the ⎕AVU lookup. For other codes it converts to
  // the code's own type.
  cursor_set_target(&c, cv.code == 82 ? wchar32 : cv.type);
  auto o = reinterpret_cast<uint8_t*>(out.data());
  // A tie without its own table writes through the shared default table.
  const uint8_t* tab = t && t->has_table ? t->table : default_table;
  uint32_t avu[256];
  if (cv.code == 82) avu_current(avu);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    switch (cv.code) {
      // out starts zeroed, so only 1 bits need setting, and unused bits of the last byte stay 0.
      case 11: bit_set(o, i, c.as_int()); break;
      case 83: o[i] = uint8_t(c.as_int()); break;
      case 163: { int16_t x = int16_t(c.as_int()); std::memcpy(o + 2 * i, &x, 2); break; }
      case 323: { int32_t x = c.as_int(); std::memcpy(o + 4 * i, &x, 4); break; }
      case 645: { double x = c.as_double(); std::memcpy(o + 8 * i, &x, 8); break; }
      // Decimal and complex elements are copied as the cursor's 16 raw bytes.
      case 1287: case 1289: std::memcpy(o + 16 * i, c.value, 16); break;
      case 80: o[i] = uint8_t(c.as_char()); break;
      case 160: { uint16_t x = uint16_t(c.as_char()); std::memcpy(o + 2 * i, &x, 2); break; }
      case 320: { uint32_t x = c.as_char(); std::memcpy(o + 4 * i, &x, 4); break; }
      case 82: {
        // A character goes to its ⎕AV index, then through the table.
        uint32_t cp = c.as_char();
        int code = -1;
        // Finds the first ⎕AVU position that holds the code point. A character absent from ⎕AVU is
        // a DOMAIN ERROR. Example: a code point at position 65 with an identity table writes byte
        // 65.
        for (int k = 0; k < 256 && code < 0; k++)
          if (avu[k] == cp) code = k;
        if (code < 0) raise_error(DOMAIN_ERROR, MSG_LEFT);
        o[i] = tab[code];
        break;
      }
    }
  }
  w.cursor = nullptr;
  return out;
}

// Writes at `at`, moving the position and the high mark; FILE SYSTEM NO
// SPACE when the host writes less.
static void write_bytes(NativeTie& t, const std::string& b, int64_t at) {
  // write_at returns a short count or -1, and both count as a failure here.
  int64_t done = write_at(t.fd, b.data(), b.size(), at);
  if (done != int64_t(b.size())) {
    // A short write with no host error is reported as ENOSPC.
    int err = done < 0 ? errno : ENOSPC;
    struct stat st;
    // After a failed write the position is set to the file's current size, since how much landed
    // is not tracked.
    if (fstat(t.fd, &st) == 0) t.pos = st.st_size;
    os_fail(FILE_NO_SPACE, MSG_WRITE, err);
  }
  // On success the position follows the last byte written, and the high mark only ever rises.
  t.pos = at + done;
  if (t.pos > t.high) t.high = t.pos;
}

static Pocket* nappend(Pocket* a, Pocket* w) {
  std::vector<double> v = numeric_list(w, 1, 2, MSG_RIGHT);
  NativeTie& t = tie_of(v[0]);
  // Without a code the data are written in their own type, as chosen by own_conversion.
  const Conversion& cv = v.size() > 1 ? conversion_of(v[1]) : own_conversion(eltype_of(a));
  std::string b = bytes_for(a, cv, &t);
  // Appends at the file's size read now, not at the tie's position, so another writer's growth is
  // respected.
  write_bytes(t, b, file_size(t));
  // The result is the new position, which is the new end of the file.
  return make_float_scalar(double(t.pos));
}

static Pocket* nreplace(Pocket* a, Pocket* w) {
  std::vector<double> v = numeric_list(w, 2, 3, MSG_RIGHT);
  NativeTie& t = tie_of(v[0]);
  // The offset may lie past the end of the file. Writing there extends the file.
  int64_t at = whole_in(v[1], 0, 9.2e18, MSG_OFFSET);
  const Conversion& cv = v.size() > 2 ? conversion_of(v[2]) : own_conversion(eltype_of(a));
  std::string b = bytes_for(a, cv, &t);
  write_bytes(t, b, at);
  return make_float_scalar(double(t.pos));
}

// ---------------------------------------------------------------- ⎕DR's companion: nothing here

// ================================================================ locks

// type [timeout] ⎕NLOCK tie [offset [length]]
static Pocket* nlock(Pocket* a, Pocket* w) {
  std::vector<double> l = numeric_list(a, 1, 2, MSG_LEFT);
  // Lock types: 0 unlocks, 1 is a read lock and 2 a write lock, as mapped to fl.l_type below.
  int64_t type = whole_in(l[0], 0, 2, MSG_LOCK_TYPE);
  double timeout = -1;
  // Without a timeout the wait is unbounded, shown as -1.
  if (l.size() > 1) timeout = double(whole_in(l[1], 0, 2147483647, MSG_TIMEOUT));
  std::vector<double> v = numeric_list(w, 1, 3, MSG_RIGHT);
  NativeTie& t = tie_of(v[0]);
  // The offset defaults to 0, the start of the file.
  int64_t off = v.size() > 1 ? whole_in(v[1], 0, 9.2e18, MSG_OFFSET) : 0;
  // The rest of the 64-bit range: as far as the host's signed offsets go
  // (a length of 0 locks to the end of every possible file).
  int64_t len = 0;
  if (v.size() > 2) {
    double lv = v[2];
    if (!is_whole(lv) || lv < 0) raise_error(DOMAIN_ERROR, MSG_LENGTH);
    // A length that reaches 9.2e18 from the offset becomes 0, which fcntl takes as to the end of
    // any file. Example: offset 100 with length 1e19 gives 0.
    len = lv >= 9.2e18 - double(off) ? 0 : int64_t(lv);
    if (lv == 0) {
      // An empty range holds nothing: report it as done.
      take_ref(w);
      return w;
    }
  }
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  // The lock request holds one byte range from the offset, measured from the start of the file.
  fl.l_type = short(type == 0 ? F_UNLCK : type == 1 ? F_RDLCK : F_WRLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = off;
  fl.l_len = len;
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // F_OFD_SETLK does not wait. The locks belong to this tie's open file description, not to the
    // process.
    if (fcntl(t.fd, F_OFD_SETLK, &fl) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    // ENOLCK means the host's lock table is full, which is a LIMIT ERROR. Any other error except
    // contention is a DOMAIN ERROR.
    if (err == ENOLCK) os_fail(LIMIT_ERROR, MSG_LOCK, err);
    if (err != EAGAIN && err != EACCES) os_fail(DOMAIN_ERROR, MSG_LOCK, err);
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The wait is measured from the first attempt. A timeout of 0 fails at once on contention, and
    // a timeout of 2 fails after about two one-second waits.
    if (timeout >= 0 && waited >= timeout) os_fail(TIMEOUT, MSG_LOCK, err);
    // A second at a time, in slices, so that an interrupt ends the wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < until) {
      if (exec_weak_interrupt || interrupt_pending) raise_error(INTERRUPT);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The result is the right argument itself, with a reference taken for the caller.
  take_ref(w);
  return w;
}

// ================================================================ whole text files

// The name and flags of ⎕NGET's and ⎕NPUT's right argument.
struct NameFlags {
  // The name is UTF-8 with trailing blanks removed. Of flags, only bit 1 is used, by ⎕NGET for
  // lines and by ⎕NPUT for overwrite.
  std::string name;
  int64_t flags = 0;
};

static NameFlags name_and_flags(Pocket* w) {
  NameFlags r;
  if (!is_array(w)) raise_error(DOMAIN_ERROR, MSG_GET_RIGHT);
  if (rank_of(w) > 1) raise_error(RANK_ERROR, MSG_GET_RIGHT);
  // A simple character argument is the name alone, with flags left at 0.
  if (eltype_of(w) != nested) {
    r.name = qnfiles_path(w, MSG_GET_RIGHT);
  } else {
    uint32_t n = count_of(w);
    // A nested argument holds the name and optional flags, 1 or 2 items.
    if (n < 1 || n > 2) raise_error(LENGTH_ERROR, MSG_GET_RIGHT);
    LocalRoot rw(w);
    r.name = qnfiles_path(pk(slots_of(rw.p())[0]), MSG_GET_RIGHT);
    if (n > 1) {
      Pocket* f = pk(slots_of(rw.p())[1]);
      std::vector<double> fv = pocket_numbers(f, MSG_GET_RIGHT);
      // The flags must be one number, as a scalar or one-item vector.
      if (fv.size() != 1 || rank_of(f) > 1) raise_error(DOMAIN_ERROR, MSG_GET_RIGHT);
      r.flags = whole_in(fv[0], 0, 2147483647, MSG_GET_RIGHT);
    }
  }
  // An empty name, including one of blanks only, is refused.
  if (r.name.empty()) raise_error(DOMAIN_ERROR, MSG_GET_RIGHT);
  return r;
}

static TextEncoding encoding_named(Pocket* a, TextBom* bom) {
  // The name is parsed by text_encoding_parse, which also reports whether a byte-order mark was
  // asked for.
  std::u32string s = chars_of(a, MSG_ENCODING);
  TextEncoding e;
  // An encoding name the parser does not know is a DOMAIN ERROR.
  if (!text_encoding_parse(s, &e, bom)) raise_error(DOMAIN_ERROR, MSG_ENCODING);
  return e;
}

namespace {
// The bytes of a whole file, in a buffer that is never zeroed first.
struct FileBytes {
  // size bytes are filled, and room bytes are allocated.
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0, room = 0;

  // Moves the filled bytes into a fresh buffer of want bytes. Failure to allocate is WS FULL
  // rather than an exception.
  void grow(size_t want) {
    // Plain new[] of uint8_t leaves the bytes unset, avoiding the cost of zeroing a buffer the
    // reads overwrite.
    std::unique_ptr<uint8_t[]> d(new (std::nothrow) uint8_t[want]);
    if (!d) raise_error(WS_FULL);
    if (size) std::memcpy(d.get(), data.get(), size);
    data = std::move(d);
    room = want;
  }
};
}  // namespace

// The whole of a file (LIMIT ERROR at 4 GiB).
static FileBytes file_bytes(const std::string& name) {
  // A missing or unreadable file is mapped to a name, access or domain error through errno.
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) os_fail(name_error_number(errno), MSG_OPEN);
  // The descriptor is closed on every path out, including the errors raised below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) os_fail(DOMAIN_ERROR, MSG_STATUS, errno);
  if (S_ISDIR(st.st_mode)) os_fail(FILE_NAME_ERROR, MSG_OPEN, EISDIR);
  // The limit is 4 GiB. A regular file of that size or more is refused before anything is read.
  constexpr uint64_t limit = 4ull << 30;
  FileBytes b;
  if (S_ISREG(st.st_mode)) {
    if (uint64_t(st.st_size) >= limit) raise_error(LIMIT_ERROR, MSG_LENGTH);
    // One byte more than the size, so that the read that proves the end
    // (the file may have grown) needs no second buffer.
    b.grow(size_t(st.st_size) + 1);
  }
  for (;;) {
    // A full buffer grows by at least 64 KiB or by half. For a regular file this happens only when
    // it grew after the fstat.
    if (b.size == b.room) b.grow(b.room + std::max<size_t>(65536, b.room / 2));
    ssize_t k = read(fd, b.data.get() + b.size, b.room - b.size);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) os_fail(DOMAIN_ERROR, MSG_READ, errno);
    if (k == 0) break;
    b.size += size_t(k);
    // Files that are not regular, or that grow, are checked against the same limit while reading.
    if (b.size >= limit) raise_error(LIMIT_ERROR, MSG_LENGTH);
  }
  return b;
}

static ElType char_type_for(uint32_t max) {
  // text_width's result of 1, 2 or otherwise chooses 8-, 16- or 32-bit characters.
  int w = text_width(max);
  return w == 1 ? wchar8 : w == 2 ? wchar16 : wchar32;
}

static Pocket* ending_vector(LineEnding le) {
  // The codes of the line ending form an int16 vector, which the fixed-type bit keeps at that
  // type.
  std::vector<uint32_t> codes = text_ending_codes(le);
  Pocket* z = new_vector(int16, uint32_t(codes.size()));
  for (size_t i = 0; i < codes.size(); i++) static_cast<int16_t*>(data_of(z))[i] = int16_t(codes[i]);
  z->type |= TW_FIXED_TYPE;
  return z;
}

static Pocket* nget(Pocket* a, Pocket* w) {
  // TE_COUNT stands for no encoding named. With no left argument the text's mark or a guess
  // decides.
  TextEncoding given = TE_COUNT;
  TextBom bom_unused;
  if (a) given = encoding_named(a, &bom_unused);
  NameFlags nf = name_and_flags(w);
  FileBytes data = file_bytes(nf.name);
  const uint8_t* p = data.data.get();
  size_t skip;
  // A byte-order mark sets the encoding and the count of bytes to skip.
  TextEncoding e = text_bom_detect(p, data.size, &skip);
  bool bom = e != TE_COUNT;
  // A mark in the file wins over the encoding named on the left.
  if (!bom && given != TE_COUNT) e = given;
  p += skip;
  size_t n = data.size - skip;
  // Flag bit 1 asks for a vector of lines instead of one text.
  bool lines = nf.flags & 1;
  TextLayout lay;
  // Without a mark or a name the text is laid out as UTF-8, which proves
  // the guess as it goes; only a text that is not UTF-8 is read again.
  bool laid = false;
  // With neither a mark nor a name, laying out as UTF-8 both checks and lays out the text, so
  // UTF-8 text is scanned once.
  if (e == TE_COUNT) {
    laid = text_layout_proving(p, n, lines, &lay);
    e = laid ? TE_UTF8 : text_guess_not_utf8(p, n);
  }
  // A named or marked encoding that fails to decode, and a guessed one, give TRANSLATION ERROR.
  if (!laid && !text_layout(e, p, n, lines, &lay)) raise_error(TRANSLATION_ERROR, MSG_DECODE);
  // The character count and the line count must each fit a 32-bit length.
  if (lay.chars > UINT32_MAX || lay.lines.size() > UINT32_MAX) raise_error(LIMIT_ERROR, MSG_LENGTH);
  LocalRoot z(new_vector(nested, 3), true);
  // The data are outside the workspace, so no allocation moves them.
  if (!lines) {
    // The vector is sized from the layout's counts, with the narrowest type that fits the largest
    // code point.
    ElType t = char_type_for(lay.max_cp);
    Pocket* v = new_vector(t, uint32_t(lay.chars));
    text_store_vector(e, p, n, data_of(v), eltype_desc[t].bytes);
    put(z, 0, v);
  } else {
    // Room for every line at once: a million small pockets would otherwise
    // fill the top again and again, each time after a compaction.
    uint64_t need = data_size(nested, 1, uint32_t(lay.lines.size()));
    for (const TextLine& l : lay.lines) need += data_size(char_type_for(l.max_cp), 1, uint32_t(l.chars)) + 1;
    // need counts the nested vector, and for each line its vector plus one.
    heap_raise_top(need);   // else the allocations find their room as usual
    LocalRoot ls(new_vector(nested, uint32_t(lay.lines.size())), true);
    // With no lines, slot 0 holds the prototype, the shared empty character vector with a
    // reference taken.
    if (lay.lines.empty()) {
      take_ref(perm_empty_char());
      slots_of(ls.p())[0] = addr_of(perm_empty_char());
    }
    for (size_t i = 0; i < lay.lines.size(); i++) {
      const TextLine& l = lay.lines[i];
      ElType t = char_type_for(l.max_cp);
      Pocket* v = new_vector(t, uint32_t(l.chars));
      text_store_line(e, p, l, data_of(v), eltype_desc[t].bytes);
      put(ls, uint32_t(i), v);
    }
    put(z, 0, ls.give());
  }
  // The second item names the encoding used, with the mark shown only when the file had one.
  put(z, 1, utf8_vector(text_encoding_name(e, bom ? BOM_YES : BOM_NO)));
  // The third item is the line ending found, as codes.
  put(z, 2, ending_vector(lay.ending));
  return z.give();
}

static Pocket* nget_monadic(Pocket* w) { return nget(nullptr, w); }

static LineEnding ending_named(Pocket* w) {
  // Only the exact forms 13 10, 10, 13 and 133 are accepted. For example, 10 13 is a DOMAIN ERROR.
  if (!is_array(w)) raise_error(DOMAIN_ERROR, MSG_ENDING);
  if (rank_of(w) > 1) raise_error(RANK_ERROR, MSG_ENDING);
  std::vector<double> v = pocket_numbers(w, MSG_ENDING);
  if (v.size() == 2 && v[0] == 13 && v[1] == 10) return LE_CRLF;
  if (v.size() == 1 && v[0] == 10) return LE_LF;
  if (v.size() == 1 && v[0] == 13) return LE_CR;
  if (v.size() == 1 && v[0] == 133) return LE_NEL;
  raise_error(DOMAIN_ERROR, MSG_ENDING);
}

// Whether w is simple character content (a scalar or vector).
static bool simple_text(Pocket* w) { return is_array(w) && eltype_of(w) != nested && is_char_type(eltype_of(w)); }

// Writes content (simple text or a vector of lines) into tw.
static void put_content(Pocket* c_in, TextWriter& tw) {
  LocalRoot c(c_in);
  // The content must be a vector or scalar: simple text, or a vector of lines.
  if (!is_array(c.p())) raise_error(DOMAIN_ERROR, MSG_TEXT);
  if (rank_of(c.p()) > 1) raise_error(RANK_ERROR, MSG_TEXT);
  // A simple array is one text. An empty numeric array is allowed and writes empty text.
  if (eltype_of(c.p()) != nested) {
    if (!is_char_type(eltype_of(c.p())) && count_of(c.p())) raise_error(DOMAIN_ERROR, MSG_TEXT);
    std::u32string s = count_of(c.p()) ? chars_of(c.p(), MSG_TEXT) : std::u32string();
    // Simple text goes through put_text and finish_text, unlike lines, which use put and end_line.
    for (char32_t ch : s) tw.put_text(ch);
    tw.finish_text();
    return;
  }
  uint32_t n = count_of(c.p());
  for (uint32_t i = 0; i < n; i++) {
    Pocket* line = pk(slots_of(c.p())[i]);
    if (!is_array(line)) raise_error(DOMAIN_ERROR, MSG_TEXT);
    if (rank_of(line) > 1) raise_error(RANK_ERROR, MSG_TEXT);
    if (eltype_of(line) == nested || (!is_char_type(eltype_of(line)) && count_of(line)))
      raise_error(DOMAIN_ERROR, MSG_TEXT);
    std::u32string s = count_of(line) ? chars_of(line, MSG_TEXT) : std::u32string();
    // Each item is one line, and end_line closes it with the chosen ending. An empty numeric item
    // writes an empty line.
    for (char32_t ch : s) tw.put(ch);
    tw.end_line();
  }
}

static Pocket* nput(Pocket* a_in, Pocket* w) {
  // The argument is kept rooted, since items are taken from its slots below.
  LocalRoot a(a_in);
  Pocket* content;
  TextEncoding enc = TE_UTF8;
  TextBom bom = BOM_NO;
  // The defaults are UTF-8 without a mark, with CR LF line endings.
  LineEnding le = LE_CRLF;
  if (!is_array(a.p())) raise_error(DOMAIN_ERROR, MSG_PUT_LEFT);
  // Simple text, or any empty simple array, is the content itself.
  if (simple_text(a.p()) || (eltype_of(a.p()) != nested && count_of(a.p()) == 0)) {
    content = a.p();
  } else if (eltype_of(a.p()) == nested && rank_of(a.p()) == 0) {
    // A scalar enclosure holds the content alone (a vector of lines, most often).
    content = pk(slots_of(a.p())[0]);
  } else {
    // Otherwise the argument must be a nested vector of 1 to 3 items: content, then encoding, then
    // line ending.
    if (eltype_of(a.p()) != nested || rank_of(a.p()) != 1) raise_error(DOMAIN_ERROR, MSG_PUT_LEFT);
    // Content, then the optional encoding and line ending: a vector of
    // lines is always the first item.
    uint32_t n = count_of(a.p());
    if (n < 1 || n > 3) raise_error(LENGTH_ERROR, MSG_PUT_LEFT);
    content = pk(slots_of(a.p())[0]);
    if (n > 1) enc = encoding_named(pk(slots_of(a.p())[1]), &bom);
    if (n > 2) le = ending_named(pk(slots_of(a.p())[2]));
  }
  // NEL line endings cannot be combined with the ASCII or Windows-1252 encodings.
  if (le == LE_NEL && (enc == TE_ASCII || enc == TE_WIN1252)) raise_error(DOMAIN_ERROR, MSG_NEL);
  // The content, possibly an item of a, is rooted while the text is encoded.
  LocalRoot ct(content);
  NameFlags nf = name_and_flags(w);
  TextWriter tw(enc, le);
  if (bom == BOM_YES) tw.bom();
  put_content(ct.p(), tw);
  if (tw.failed) raise_error(TRANSLATION_ERROR, MSG_ENCODE);
  // The whole text is encoded before the file is opened, so an encoding failure leaves no file.
  // Flag 1 replaces an existing file, and without it O_EXCL refuses an existing name.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | ((nf.flags & 1) ? O_TRUNC : O_EXCL);
  int fd = open(nf.name.c_str(), flags, 0666);
  if (fd < 0) {
    int err = errno;
    // An existing name, or a missing folder, is a FILE NAME ERROR. Other failures are mapped
    // through errno.
    os_fail(err == EEXIST || err == ENOENT ? FILE_NAME_ERROR : name_error_number(err), MSG_CREATE, err);
  }
  // errno is saved before close can change it.
  int64_t done = write_at(fd, tw.out.data(), tw.out.size(), 0);
  int err = errno;
  close(fd);
  if (done != int64_t(tw.out.size())) os_fail(FILE_NO_SPACE, MSG_WRITE, done < 0 ? err : ENOSPC);
  // The result is the number of bytes written, mark included.
  return make_float_scalar(double(tw.out.size()));
}

// ================================================================ names in the file system

static Pocket* nexists(Pocket* w) {
  // The name is stripped of trailing blanks and encoded as UTF-8 first.
  std::string name = qnfiles_path(w, MSG_RIGHT);
  struct stat st;
  // lstat is used, so a symbolic link whose target is missing still counts as existing. An empty
  // name gives 0.
  return make_int_scalar(!name.empty() && lstat(name.c_str(), &st) == 0);
}

// A single whole number from 0 to 2147483647, with no bits outside allowed.
static int64_t flags_left(Pocket* a, int64_t allowed) {
  std::vector<double> v = numeric_list(a, 1, 1, MSG_LEFT);
  int64_t f = whole_in(v[0], 0, 2147483647, MSG_LEFT);
  if (f & ~allowed) raise_error(DOMAIN_ERROR, MSG_LEFT);
  return f;
}

static Pocket* ndelete(Pocket* a, Pocket* w) {
  // Only flag 1 is allowed. It turns a missing name into a result of 0.
  int64_t flags = a ? flags_left(a, 1) : 0;
  std::string name = qnfiles_path(w, MSG_RIGHT);
  struct stat st;
  // An empty name is handled as the host's ENOENT would be.
  if (name.empty() || lstat(name.c_str(), &st) != 0) {
    int err = name.empty() ? ENOENT : errno;
    if ((flags & 1) && err == ENOENT) return make_int_scalar(0);
    os_fail(name_error_number(err), MSG_NO_SUCH_NAME, err);
  }
  // A symbolic link goes itself, never what it points to.
  if (S_ISDIR(st.st_mode)) {
    // rmdir removes only empty folders. A folder with contents gives ENOTEMPTY, which
    // name_error_number maps to DOMAIN ERROR.
    if (rmdir(name.c_str()) != 0) os_fail(name_error_number(errno), MSG_RMDIR);
  } else if (unlink(name.c_str()) != 0) {
    os_fail(name_error_number(errno), MSG_DELETE);
  }
  return make_int_scalar(1);
}

static Pocket* ndelete_monadic(Pocket* w) { return ndelete(nullptr, w); }

// stat follows links, so a link to a folder counts as a folder here.
static bool is_directory(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static Pocket* mkdir_fn(Pocket* a, Pocket* w) {
  // Flag 1 makes an existing folder give 0, and flag 2 creates missing parents.
  int64_t flags = a ? flags_left(a, 3) : 0;
  std::string name = qnfiles_path(w, MSG_RIGHT);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (name.empty()) raise_error(DOMAIN_ERROR, MSG_RIGHT);
  // Trailing slashes were stripped above, except for a lone "/", so "a/" and "a" are the same
  // folder.
  if (is_directory(name)) {
    if (flags & 1) return make_int_scalar(0);
    raise_error(FILE_NAME_ERROR, MSG_DIR_EXISTS);
  }
  if (flags & 2) {
    // Each missing parent in turn, along the "/"-separated path.
    for (size_t at = name.find('/', 1); at != std::string::npos; at = name.find('/', at + 1)) {
      // The search starts at index 1, so a leading slash never yields an empty parent. Example:
      // "a/b/c" with flag 2 makes "a", then "a/b", then "a/b/c".
      std::string parent = name.substr(0, at);
      // Parents that are already folders are skipped.
      if (parent.empty() || is_directory(parent)) continue;
      // EEXIST is passed over here. If a parent is an existing non-folder, the final mkdir fails
      // instead.
      if (mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) os_fail(name_error_number(errno), MSG_MKDIR);
    }
  }
  // The final mkdir creates the folder itself.
  if (mkdir(name.c_str(), 0777) != 0) {
    int err = errno;
    // A folder made by someone else since the check above still counts as existing under flag 1.
    if (err == EEXIST && (flags & 1) && is_directory(name)) return make_int_scalar(0);
    os_fail(err == EEXIST ? FILE_NAME_ERROR : name_error_number(err), err == EEXIST ? MSG_DIR_EXISTS : MSG_MKDIR, err);
  }
  return make_int_scalar(1);
}

static Pocket* mkdir_monadic(Pocket* w) { return mkdir_fn(nullptr, w); }

// ---------------------------------------------------------------- ⎕NPARTS

static std::string normalise(const std::string& name) {
  // Backslashes become slashes and relative names get the current folder in front.
  std::string s = name;
  for (char& c : s)
    if (c == '\\') c = '/';
  // An empty name becomes the current folder.
  if (s.empty() || s[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) os_fail(DOMAIN_ERROR, MSG_NORMALISE);
    s = std::string(cwd) + "/" + s;
  }
  // Resolve "." and ".." and doubled slashes textually; a trailing slash stays.
  bool dir = s.size() > 1 && s.back() == '/';
  // Example: "/a/./b/../c/" gives "/a/c/". Links are not resolved, so ".." removes the text of a
  // part even if that part is a link.
  std::vector<std::string> parts;
  size_t i = 0;
  // i <= s.size() lets the last part, after the final slash, be taken.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    // ".." at the root removes nothing, so "/.." gives "/".
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const std::string& p : parts) out += "/" + p;
  // The trailing slash is restored only for a non-root result.
  if (out.empty()) out = "/";
  else if (dir) out += "/";
  return out;
}

static Pocket* nparts(Pocket* a, Pocket* w) {
  // A left argument must be a single 0 or 1, where 1 normalises first.
  bool norm = false;
  if (a) {
    if (is_array(a) && rank_of(a) > 1) raise_error(RANK_ERROR, MSG_LEFT);
    std::vector<double> v = pocket_numbers(a, MSG_LEFT);
    if (v.size() != 1) raise_error(LENGTH_ERROR, MSG_LEFT);
    // whole_in gives 0 or 1, which converts to the bool.
    norm = whole_in(v[0], 0, 1, MSG_LEFT);
  }
  if (is_array(w) && rank_of(w) > 1) raise_error(RANK_ERROR, MSG_RIGHT);
  // An empty right argument of any type is an empty name, and yields three empty parts.
  std::u32string s = is_array(w) && count_of(w) == 0 ? std::u32string() : chars_of(w, MSG_RIGHT);
  if (norm) {
    // Normalising goes through UTF-8 and back, since normalise works on host bytes.
    std::string n = normalise(utf8_of(s));
    s.clear();
    auto p = reinterpret_cast<const uint8_t*>(n.data()), end = p + n.size();
    while (p < end) s.push_back(text_utf8_next(p, end));
  }
  size_t cut = 0;
  // A leading drive letter and colon, as in "C:x", count as part of the path.
  if (s.size() >= 2 && s[1] == U':' && ((s[0] | 32) >= U'a' && (s[0] | 32) <= U'z')) cut = 2;
  size_t slash = s.find_last_of(U"/\\");
  // The path ends after the last slash or backslash, if that lies beyond the drive prefix.
  if (slash != std::u32string::npos && slash + 1 > cut) cut = slash + 1;
  std::u32string path = s.substr(0, cut), base = s.substr(cut), ext;
  // The names "." and ".." are kept whole as the base, with no extension.
  if (base != U"." && base != U"..") {
    size_t dot = base.rfind(U'.');
    // dot > 0 keeps a leading dot in the base, so ".profile" has no extension. Example:
    // "/x/y.tar.gz" gives "/x/", "y.tar" and ".gz".
    if (dot != std::u32string::npos && dot > 0) {
      ext = base.substr(dot);
      base.resize(dot);
    }
  }
  std::u32string items[3] = {path, base, ext};
  // The three parts come back as a nested vector of character vectors.
  return nested_of(3, [&](size_t i) { return char_vector(items[i]); });
}

static Pocket* nparts_monadic(Pocket* w) { return nparts(nullptr, w); }

// ---------------------------------------------------------------- ⎕NINFO

namespace {
// When exists is false, st is all zero and is_link is false.
struct Entry {
  std::string name;
  struct stat st;
  bool exists;
  bool is_link;
};
}  // namespace

// lstat comes first, so a link is seen as a link. It is replaced by its target only if following
// was asked for and the target exists.
static Entry entry_of(const std::string& name, bool follow) {
  Entry e{name, {}, false, false};
  struct stat lst;
  if (lstat(name.c_str(), &lst) != 0) return e;
  e.exists = true;
  e.is_link = S_ISLNK(lst.st_mode);
  e.st = lst;
  // A link whose target is missing stays a link even when following is asked for.
  if (follow && e.is_link) {
    struct stat tst;
    if (stat(name.c_str(), &tst) == 0) {
      e.st = tst;
      e.is_link = false;
    }
  }
  return e;
}

// Codes: 0 missing, 1 folder, 2 regular file, 3 character or block device, 4 symbolic link, 5
// anything else.
static int type_of(const Entry& e) {
  if (!e.exists) return 0;
  if (e.is_link) return 4;
  mode_t m = e.st.st_mode;
  if (S_ISDIR(m)) return 1;
  if (S_ISREG(m)) return 2;
  if (S_ISCHR(m) || S_ISBLK(m)) return 3;
  return 5;
}

// Properties by number: 0 name, 1 type, 2 size, 3 time, 4 owner id, 5 owner name, 6 hidden, 7 link
// target. Other numbers give an empty numeric vector.
static Pocket* property(const Entry& e, int64_t prop) {
  switch (prop) {
    case 0: return utf8_vector(e.name);
    case 1: return make_int_scalar(type_of(e));
    // Folders and missing names report size 0.
    case 2: return make_float_scalar(e.exists && type_of(e) != 1 ? double(e.st.st_size) : 0);
    case 3: {
      // Time of last change: year, month, day, hour, minute, second and milliseconds in local
      // time, or 7 zeros when the name is missing.
      std::vector<int64_t> ts(7, 0);
      if (e.exists) {
        struct tm tm;
        time_t secs = e.st.st_mtim.tv_sec;
        // localtime_r converts to the host's local time zone.
        localtime_r(&secs, &tm);
        ts = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
              e.st.st_mtim.tv_nsec / 1000000};
      }
      return int_vector(ts);
    }
    // The owner's numeric id as text, or empty text when the name is missing.
    case 4: return utf8_vector(e.exists ? std::to_string(e.st.st_uid) : "");
    case 5: {
      if (!e.exists) return utf8_vector("");
      struct passwd pw, *res = nullptr;
      char buf[4096];
      // The owner's account belongs to this machine: its name is the domain.
      char host[256] = {};
      // When gethostname fails the domain part is empty, giving "\name".
      if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
      bool named = getpwuid_r(e.st.st_uid, &pw, buf, sizeof buf, &res) == 0 && res;
      // The user's account name is used, or the numeric id when the account is unknown.
      return utf8_vector(std::string(host) + "\\" + (named ? std::string(res->pw_name) : std::to_string(e.st.st_uid)));
    }
    case 6: {
      if (!e.exists) return make_int_scalar(-1);
      size_t slash = e.name.find_last_of('/');
      std::string base = slash == std::string::npos ? e.name : e.name.substr(slash + 1);
      // Hidden means a base name that starts with "." and has more than one character, other than
      // "..". A missing name gives -1.
      return make_int_scalar(base.size() > 1 && base[0] == '.' && base != "..");
    }
    case 7: {
      if (!e.exists || !e.is_link) return utf8_vector("");
      char buf[PATH_MAX + 1];
      // readlink does not end the text with a NUL, so only k bytes are used. A failure gives empty
      // text.
      ssize_t k = readlink(e.name.c_str(), buf, PATH_MAX);
      return utf8_vector(k > 0 ? std::string(buf, size_t(k)) : std::string());
    }
    // An unknown property number gives an empty numeric vector rather than an error.
    default: return new_vector(float64, 0);
  }
}

// The names that match a wildcard pattern in the last part of `name`.
static std::vector<std::string> wildcard_names(const std::string& name) {
  // Wildcards count only in the last part of the name. The folder part, slash included, is put
  // back in front of each match.
  size_t slash = name.find_last_of('/');
  std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  std::string pat = slash == std::string::npos ? name : name.substr(slash + 1);
  // A pattern longer than 260 bytes is a LIMIT ERROR.
  if (pat.size() > 260) raise_error(LIMIT_ERROR, MSG_FILE_NAME_LONG);
  // * becomes .* and ? becomes . in an anchored, case-insensitive pattern, with regex special
  // characters escaped. Example: "a*.txt" becomes "^(?:a.*\.txt)$".
  std::string re = "^(?:";
  for (char c : pat) {
    if (c == '*') re += ".*";
    else if (c == '?') re += ".";
    else if (std::strchr("\\^$.|()[]{}+", c)) re += '\\', re += c;
    else re += c;
  }
  re += ")$";
  RegexError err;
  // RX_DOTALL lets * and ? match any character, line breaks included.
  RegexRef rx = regex_compile(re, RX_DEFAULT | RX_CASELESS | RX_DOTALL, &err);
  if (!rx) raise_error(DOMAIN_ERROR, MSG_RIGHT);
  std::vector<std::string> out;
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  // A folder that cannot be opened gives no matches, not an error.
  if (!d) return out;
  std::vector<int64_t> ov;
  while (struct dirent* de = readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    // Names that are not UTF-8 are matched as the characters they read as.
    std::u32string u;
    auto p = reinterpret_cast<const uint8_t*>(n.data()), end = p + n.size();
    while (p < end) u.push_back(text_utf8_next(p, end));
    std::string subject;
    // A name that regex_utf8 cannot convert is passed over.
    if (!regex_utf8(u.data(), u.size(), subject)) continue;
    // A name is kept when regex_match returns more than 0.
    if (regex_match(*rx, subject.data(), subject.size(), 0, 0, ov, nullptr) > 0) out.push_back(dir + n);
  }
  closedir(d);
  // Matches are sorted by their bytes, so their order does not depend on the host's listing.
  std::sort(out.begin(), out.end());
  return out;
}

Pocket* qnfiles_info(Pocket* a_in, Pocket* w_in, bool wildcard, bool follow) {
  LocalRoot a(a_in), w(w_in);
  // With no left argument the result is the name alone.
  std::vector<int64_t> props{0};
  bool scalar = true;
  if (a.p()) {
    if (is_array(a.p()) && rank_of(a.p()) > 1) raise_error(RANK_ERROR, MSG_LEFT);
    std::vector<double> v = pocket_numbers(a.p(), MSG_LEFT);
    props.clear();
    for (double d : v) props.push_back(whole_in(d, -2147483648.0, 2147483647, MSG_LEFT));
    // A scalar left argument gives a single property. A vector gives a nested vector with one item
    // per property, in order.
    scalar = rank_of(a.p()) == 0;
  }
  std::string name;
  // A numeric right argument is a native tie number, and the name it was tied with is used.
  if (is_array(w.p()) && eltype_of(w.p()) != nested && is_numeric_type(eltype_of(w.p()))) {
    std::vector<double> t = numeric_list(w.p(), 1, 1, MSG_RIGHT);
    name = tie_of(t[0]).name;
  } else {
    name = qnfiles_path(w.p(), MSG_RIGHT);
  }
  std::vector<Entry> entries;
  // With wildcards on and a * or ? present, every match is listed. With wildcards on and none
  // present, a missing name gives an empty list.
  if (wildcard && name.find_first_of("*?") != std::string::npos) {
    for (const std::string& n : wildcard_names(name)) entries.push_back(entry_of(n, follow));
  } else if (wildcard) {
    // Without a wildcard the name is listed only if it exists.
    Entry e = entry_of(name, follow);
    if (e.exists) entries.push_back(e);
  } else {
    // With wildcards off there is one entry, even for a missing name, whose type then reads 0.
    entries.push_back(entry_of(name, follow));
  }
  // With wildcards on each property is a vector with one item per entry. Otherwise it is the
  // single value.
  auto item = [&](int64_t prop) -> Pocket* {
    if (!wildcard) return property(entries[0], prop);
    return nested_of(entries.size(), [&](size_t i) { return property(entries[i], prop); });
  };
  // Example: 0 1 ⎕NINFO 'x' gives the name and the type as a two-item vector.
  if (scalar) return item(props[0]);
  return nested_of(props.size(), [&](size_t i) { return item(props[i]); });
}

// The dyadic form uses no wildcards and does not follow links.
static Pocket* ninfo(Pocket* a, Pocket* w) { return qnfiles_info(a, w, false, false); }

// ⎕NINFO⍠options: a single value (Wildcard), one (name value) pair, or a
// vector of pairs; each value 0 or 1.
constexpr int MSG_VARIANT = 2, MSG_VARIANT_VALUE = 25;

static void ninfo_option(const std::u32string& name, Pocket* v, bool* wildcard, bool* follow) {
  // Only the names "Wildcard" and "Follow" are known, matched case-sensitively. Any other name is
  // reported with the name in the message.
  bool* slot = name == U"Wildcard" ? wildcard : name == U"Follow" ? follow : nullptr;
  if (!slot) {
    std::u16string n(name.begin(), name.end());
    raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg(u": unknown option '" + n + u"'")});
  }
  // The value must be a single simple number.
  if (!is_array(v) || eltype_of(v) == nested || !is_numeric_type(eltype_of(v)) || count_of(v) != 1)
    raise_error(DOMAIN_ERROR, MSG_VARIANT_VALUE);
  double d = pocket_numbers(v, MSG_VARIANT_VALUE)[0];
  // Only 0 and 1 are accepted.
  if (d != 0 && d != 1) raise_error(DOMAIN_ERROR, MSG_VARIANT_VALUE);
  *slot = d == 1;
}

static Pocket* ninfo_variant(Pocket* a, Pocket* w, Pocket* o) {
  bool wildcard = false, follow = false;
  // A pair is a two-item nested vector whose first item is simple character. A vector of two pairs
  // therefore fails this test, since its first item is nested.
  auto is_pair = [](Pocket* p) {
    if (!is_array(p) || eltype_of(p) != nested || rank_of(p) != 1 || count_of(p) != 2) return false;
    Pocket* n = pk(slots_of(p)[0]);
    return is_array(n) && eltype_of(n) != nested && is_char_type(eltype_of(n));
  };
  if (!is_array(o)) raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
  // A simple value sets Wildcard.
  if (eltype_of(o) != nested) {
    // The Follow default stays off.
    ninfo_option(U"Wildcard", o, &wildcard, &follow);
  } else if (is_pair(o)) {
    ninfo_option(chars_of(pk(slots_of(o)[0]), MSG_VARIANT_VALUE), pk(slots_of(o)[1]), &wildcard, &follow);
  } else {
    // Otherwise each item must be a pair, and later pairs override earlier ones for the same
    // option.
    if (rank_of(o) > 1) raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
    for (uint32_t i = 0; i < count_of(o); i++) {
      Pocket* p = pk(slots_of(o)[i]);
      if (!is_pair(p)) raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
      ninfo_option(chars_of(pk(slots_of(p)[0]), MSG_VARIANT_VALUE), pk(slots_of(p)[1]), &wildcard, &follow);
    }
  }
  return qnfiles_info(a, w, wildcard, follow);
}
// The monadic form uses no wildcards and does not follow links.
static Pocket* ninfo_monadic(Pocket* w) { return qnfiles_info(nullptr, w, false, false); }

// ================================================================ registration


// ================================================================ searching files (4454⌶)

constexpr int MSG_LITERAL = 37;   // "%ls"

// The name list of the files below `root` that match `pattern` and hold
// `needle`. Folders are walked with an explicit stack and symbolic links
// are not followed, so no folder is entered twice by a cycle of links. Each
// file is read in pieces that overlap by the needle's length less one, so a
// match across two pieces is seen. A file or folder that cannot be read is
// passed over.
static std::vector<std::string> search_files(const std::string& root, const std::string& pattern,
                                             const std::string& needle) {
  // found holds the files that match, and folders is the stack of folders still to walk.
  std::vector<std::string> found;
  std::vector<std::string> folders;
  auto consider = [&](const std::string& path, const char* leaf) {
    // An empty pattern accepts every file. Otherwise the leaf name alone is matched by fnmatch
    // with no flags.
    if (!pattern.empty() && fnmatch(pattern.c_str(), leaf, 0) != 0) return;
    // O_NOFOLLOW refuses to open a link. A file that cannot be opened is passed over.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    constexpr size_t PIECE = 1 << 20;
    std::string buf;
    // keep is the number of tail bytes carried into the next piece. For the needle "abc" it is 2.
    size_t keep = needle.size() - 1;
    for (;;) {
      size_t had = buf.size();
      buf.resize(had + PIECE);
      ssize_t got = read(fd, buf.data() + had, PIECE);
      if (got <= 0) break;
      buf.resize(had + size_t(got));
      // buf holds the carried tail plus the new piece, so a match split across two reads is found.
      // The file counts once and reading stops.
      if (memmem(buf.data(), buf.size(), needle.data(), needle.size())) {
        found.push_back(path);
        break;
      }
      // Only the last keep bytes stay, and the rest of the piece is dropped.
      if (buf.size() > keep) buf.erase(0, buf.size() - keep);
    }
    close(fd);
  };
  struct stat st;
  // The starting path must exist.
  if (lstat(root.c_str(), &st) != 0) raise_error(DOMAIN_ERROR, MSG_LITERAL, {u"Initial path does not exist"});
  // A regular file as the root is the only file considered, against its own leaf name.
  if (S_ISREG(st.st_mode)) {
    size_t slash = root.find_last_of('/');
    consider(root, root.c_str() + (slash == std::string::npos ? 0 : slash + 1));
    return found;
  }
  // A root that is neither a folder nor a regular file gives nothing.
  if (!S_ISDIR(st.st_mode)) return found;
  folders.push_back(root);
  // The walk is depth-first, taking the last folder pushed first. The sort at the end hides that
  // order.
  while (!folders.empty()) {
    std::string dir = std::move(folders.back());
    folders.pop_back();
    DIR* d = opendir(dir.c_str());
    if (!d) continue;
    // A slash is added unless the folder name already ends in one.
    std::string prefix = dir.back() == '/' ? dir : dir + "/";
    while (dirent* e = readdir(d)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      std::string path = prefix + e->d_name;
      // lstat is used here, so links are neither entered nor read.
      if (lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) folders.push_back(path);
      else if (S_ISREG(st.st_mode)) consider(path, e->d_name);
    }
    closedir(d);
  }
  // The full names are sorted by their bytes.
  std::sort(found.begin(), found.end());
  return found;
}

// [pattern] (4454⌶) path text: the full names, sorted, of the files below
// path (or path itself) whose name matches the pattern (the wildcards * and
// ?; every file without one) and whose bytes hold the text in UTF-8.
static Pocket* file_search(Pocket* a, Pocket* w_in) {
  LocalRoot w(w_in);
  std::string pattern;
  // The pattern passes through qnfiles_path, so trailing blanks are stripped.
  if (a) pattern = qnfiles_path(a, 0);
  // The right argument must be a two-item nested vector of root path and text.
  if (!is_array(w.p()) || kind_of(w.p()) != KIND_NESTED) raise_error(DOMAIN_ERROR);
  if (rank_of(w.p()) != 1) raise_error(RANK_ERROR);
  if (count_of(w.p()) != 2) raise_error(LENGTH_ERROR);
  std::string root = qnfiles_path(pk(slots_of(w.p())[0]), 0);
  Pocket* t = pk(slots_of(w.p())[1]);
  if (!is_array(t) || !is_char_type(eltype_of(t))) raise_error(DOMAIN_ERROR);
  if (rank_of(t) > 1) raise_error(RANK_ERROR);
  std::string needle = utf8_of(chars_of(t, 0));
  // An empty needle or an empty root is a DOMAIN ERROR.
  if (needle.empty() || root.empty()) raise_error(DOMAIN_ERROR);
  std::vector<std::string> found = search_files(root, pattern, needle);
  // No match gives the shared empty numeric vector, with a reference taken.
  if (found.empty()) {
    Pocket* z = perm_empty_num();
    take_ref(z);
    return z;
  }
  LocalRoot z(new_vector(nested, uint32_t(found.size())), true);
  // The slots are filled directly with new vectors, as put does.
  for (size_t i = 0; i < found.size(); i++) slots_of(z.p())[i] = addr_of(utf8_vector(found[i]));
  return z.give();
}


// 181 tie: the operating system's descriptor of a native tie.
static Pocket* native_descriptor(Pocket*, Pocket* w) {
  // Any shape is accepted as long as it holds exactly one number.
  std::vector<double> v = pocket_numbers(w, MSG_TIE_NUMBER);
  if (v.size() != 1) raise_error(LENGTH_ERROR, MSG_TIE_NUMBER);
  if (!is_whole(v[0])) raise_error(DOMAIN_ERROR, MSG_TIE_NUMBER);
  // qnfiles_descriptor returns -1 for zero, positive and untied numbers, and that gives FILE TIE
  // ERROR here.
  int fd = qnfiles_descriptor(int64_t(v[0]));
  if (fd < 0) raise_error(FILE_TIE_ERROR, MSG_NOT_TIED);
  return make_int_scalar(fd);
}

void qnfiles_register() {
  ibeam_set(181, IBV_MONADIC, native_descriptor);
  ibeam_set(4454, IBV_AMBIVALENT, file_search);
  // The default table is set to the identity before any tie can read or write through it.
  identity(default_table);
  // Every native tie is closed when the workspace is cleared.
  clear_ws_add_hook(CLEAR_PERMANENT, qnfiles_untie_all);
  sysname_set_dyadic(FN_NTIE, ntie);
  sysname_set_dyadic(FN_NCREATE, ncreate);
  sysname_set_monadic(FN_NUNTIE, nuntie);
  sysname_set_niladic(NL_NNUMS, nnums);
  sysname_set_niladic(NL_NNAMES, nnames);
  sysname_set_monadic(FN_NSIZE, nsize);
  sysname_set_dyadic(FN_NRESIZE, nresize);
  sysname_set_dyadic(FN_NRENAME, nrename);
  sysname_set_dyadic(FN_NERASE, nerase);
  sysname_set_monadic(FN_NXLATE, nxlate_monadic);
  sysname_set_dyadic(FN_NXLATE, nxlate_dyadic);
  sysname_set_monadic(FN_NREAD, nread);
  sysname_set_dyadic(FN_NAPPEND, nappend);
  sysname_set_dyadic(FN_NREPLACE, nreplace);
  sysname_set_dyadic(FN_NLOCK, nlock);
  sysname_set_monadic(FN_NGET, nget_monadic);
  sysname_set_dyadic(FN_NGET, nget);
  sysname_set_dyadic(FN_NPUT, nput);
  sysname_set_monadic(FN_NEXISTS, nexists);
  sysname_set_monadic(FN_NDELETE, ndelete_monadic);
  sysname_set_dyadic(FN_NDELETE, ndelete);
  sysname_set_monadic(FN_MKDIR, mkdir_monadic);
  sysname_set_dyadic(FN_MKDIR, mkdir_fn);
  sysname_set_monadic(FN_NPARTS, nparts_monadic);
  sysname_set_dyadic(FN_NPARTS, nparts);
  sysname_set_monadic(FN_NINFO, ninfo_monadic);
  sysname_set_dyadic(FN_NINFO, ninfo);
  // ⎕NINFO with the variant operator goes to ninfo_variant, which reads the options and then calls
  // qnfiles_info.
  variant_fn[sysfn_code(FN_NINFO)] = ninfo_variant;
}
