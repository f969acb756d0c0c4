// display: turning arrays into text.
//
// Every rendering is first a Picture: a blank-filled grid of code points.
// Simple arrays are drawn directly; a nested array is drawn from the pictures
// of its items, which are made first. Nesting is walked with an explicit
// stack of frames, not by recursion, so that a deeply nested value cannot
// exhaust the C stack. The session's display then cuts the picture at ⎕PW.
//
// Numbers go through three steps. A column record (NumColumn) is first told
// every value of its column, which decides whether the column is in
// exponential notation; then each value is rendered into a NumCell (its text
// and the widths of its parts), widening the record; finally each cell is
// written into the picture with the padding that aligns it in its column.
// Number text is held in bytes where '-' stands for the high minus.
//
// The display never allocates in the workspace while it reads an array, so
// the pockets it reads stay where they are. The one exception is the hook for
// objects that are not arrays: after calling it the frames re-read their
// pockets from the root (frames_refresh).
#include "display.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "decimal.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "numread.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "sysname.h"
#include "sysvar.h"

// The decimal library is used with arguments by value, the rounding mode and
// the status flags passed on every call (see narrow.cpp).
#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

DisplayObjectFn display_object_hook = nullptr;

// A write outside a picture is an internal fault of the layout arithmetic.
constexpr int SYSERR_DISPLAY_BUFFER = 99;

constexpr char32_t HIGH_MINUS = U'\u00AF';
constexpr int MAX_PP_FLOAT = 17;
constexpr int MAX_PP_DECF = 34;

static int pp_float(int pp) { return std::clamp(pp, 1, MAX_PP_FLOAT); }
static int pp_decf(int pp) { return std::clamp(pp, 1, MAX_PP_DECF); }

// ================================================================ digits

static void digits_zero(NumberDigits* r) {
  r->d[0] = '0';
  r->count = 1;
  r->exp = 1;
  r->negative = false;
}

static void digits_strip(NumberDigits* r) {
  while (r->count > 1 && r->d[r->count - 1] == '0') r->count--;
}

// Adds one unit in the last of the first p digits, which are kept; all
// nines become "1" with the exponent one higher.
static void digits_carry(NumberDigits* r, int p) {
  r->count = p;
  int i = p - 1;
  while (i >= 0 && r->d[i] == '9') r->d[i--] = '0';
  if (i < 0) {
    r->d[0] = '1';
    r->count = 1;
    r->exp++;
  } else {
    r->d[i]++;
  }
}

// Reads "d.ddde±x" (as to_chars and printf write it) into r.
static void digits_parse_sci(const char* s, const char* end, NumberDigits* r) {
  r->count = 0;
  for (; s < end && *s != 'e'; s++)
    if (*s >= '0' && *s <= '9' && r->count < int(sizeof r->d)) r->d[r->count++] = *s;
  int e = 0;
  if (s < end) std::from_chars(s + 1 + (s[1] == '+'), end, e);
  r->exp = e + 1;
}

static constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The shortest digits of ax (positive, finite) when it is a decimal of at
// most 16 digits: the fewest places k after the point such that some
// integer m, with m / 10^k correctly rounded, is ax again. Below 2^50 the
// nearest integer to ax*10^k is that m whenever one exists (the rounding of
// the product errs by less than half a unit), and 10^k and m are exact, so
// the division decides. False when there is none; to_chars then finds the
// digits.
static bool digits_short_decimal(double ax, NumberDigits* r) {
  static constexpr double pow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                     1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16};
  constexpr double LIMIT = 1125899906842624.0;   // 2^50
  if (!(ax < LIMIT) || ax < 1e-6) return false;
  for (int k = 0; k <= 16; k++) {
    double scaled = ax * pow10[k];
    if (!(scaled < LIMIT)) return false;
    // The nearest integer (a tie has no m either way): scaled + 0.5 is exact
    // below 2^51, and the conversion truncates.
    uint64_t v = uint64_t(scaled + 0.5);
    if (v == 0 || double(v) / pow10[k] != ax) continue;
    char tmp[48];   // the digits end at tmp[23]; a fixed 24 bytes from the first are copied
    int n = 0;
    for (; v >= 100; v /= 100, n += 2) std::memcpy(tmp + 22 - n, digit_pairs + 2 * (v % 100), 2);
    if (v >= 10) {
      std::memcpy(tmp + 22 - n, digit_pairs + 2 * v, 2);
      n += 2;
    } else {
      tmp[23 - n] = char('0' + v);
      n += 1;
    }
    std::memcpy(r->d, tmp + 24 - n, 24);
    r->count = n;
    r->exp = n - k;
    digits_strip(r);
    return true;
  }
  return false;
}

void number_digits(double x, int pp, NumberDigits* r) {
  int p = pp_float(pp);
  if (x == 0 || !std::isfinite(x)) {
    digits_zero(r);
    return;
  }
  r->negative = x < 0;
  double ax = std::fabs(x);
  char buf[64];
  if (!digits_short_decimal(ax, r)) {
    auto res = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific);
    digits_parse_sci(buf, res.ptr, r);
  }
  if (r->count > p) {
    char first = r->d[p];
    if (first == '5' && r->count == p + 1) {
      // An exact half in the shortest form: the binary value decides.
      // (to_chars with a precision rounds the exact binary value, as
      // printf does, and far faster.)
      auto cut = std::to_chars(buf, buf + sizeof buf, ax, std::chars_format::scientific, p - 1);
      digits_parse_sci(buf, cut.ptr, r);
    } else if (first >= '5') {
      digits_carry(r, p);
    } else {
      r->count = p;
    }
  }
  digits_strip(r);
}

// The exact digits of a decimal; false for an infinity or a NaN.
static bool decf_exact_digits(const void* dpd, NumberDigits* r) {
  BID_UINT128 d;
  std::memcpy(&d, dpd, 16);
  BID_UINT128 b = bid_dpd_to_bid128(d);
  char s[80];
  _IDEC_flags flags = 0;
  bid128_to_string(s, b, &flags);
  const char* q = s;
  bool neg = *q == '-';
  if (*q == '+' || *q == '-') q++;
  if (*q < '0' || *q > '9') {
    digits_zero(r);
    r->negative = neg;
    return false;
  }
  while (*q == '0' && q[1] >= '0' && q[1] <= '9') q++;   // leading zeros
  r->count = 0;
  for (; *q >= '0' && *q <= '9'; q++)
    if (r->count < int(sizeof r->d)) r->d[r->count++] = *q;
  int e = 0;
  if (*q == 'E') std::from_chars(q + 1 + (q[1] == '+'), s + std::strlen(s), e);
  if (r->count == 1 && r->d[0] == '0') {
    digits_zero(r);
    return true;
  }
  r->negative = neg;
  r->exp = r->count + e;
  digits_strip(r);
  return true;
}

// Round half-even to p digits: the decimal digits are exact, so a half is a
// true tie.
static void digits_round_even(NumberDigits* r, int p) {
  if (r->count <= p) return;
  char first = r->d[p];
  bool rest = false;
  for (int i = p + 1; i < r->count; i++) rest |= r->d[i] != '0';
  bool up = first > '5' || (first == '5' && (rest || ((r->d[p - 1] - '0') & 1)));
  if (up)
    digits_carry(r, p);
  else
    r->count = p;
  digits_strip(r);
}

void number_digits_decf(const void* dpd, int pp, NumberDigits* r) {
  decf_exact_digits(dpd, r);
  digits_round_even(r, pp_decf(pp));
}

// ================================================================ number text

// One real number's text. Parts, in order: integer (sign included), fraction
// (point included; 0 when none), exponent ("E" and its sign included; 0 in
// plain notation). '-' stands for the high minus, '~' for infinity.
struct RealText {
  char s[72];
  uint8_t iw, fw, ew;
};

static int put_uint(char* out, uint64_t v) {
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  for (int i = 0; i < n; i++) out[i] = tmp[n - 1 - i];
  return n;
}

static void real_text_int(int64_t v, RealText* t) {
  int n = 0;
  uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  if (v < 0) t->s[n++] = '-';
  n += put_uint(t->s + n, m);
  t->iw = uint8_t(n);
  t->fw = t->ew = 0;
}

// Plain or exponential notation from rounded digits (steps 5 and 6 of the
// float rules): exponential when the column is, or when the point lies
// further than 5 places before the first digit or beyond p digits after it.
static void real_text_digits(const NumberDigits& d, int p, bool col_e, RealText* t) {
  char* s = t->s;
  int n = 0, k = d.count, e = d.exp;
  if (d.negative) s[n++] = '-';
  if (col_e || e < -5 || e > p) {
    s[n++] = d.d[0];
    t->iw = uint8_t(n);
    if (k > 1) {
      s[n++] = '.';
      std::memcpy(s + n, d.d + 1, k - 1);
      n += k - 1;
    }
    t->fw = uint8_t(k > 1 ? k : 0);
    int start = n;
    s[n++] = 'E';
    int x = e - 1;
    if (x < 0) s[n++] = '-';
    n += put_uint(s + n, uint64_t(x < 0 ? -int64_t(x) : x));
    t->ew = uint8_t(n - start);
    return;
  }
  t->ew = 0;
  if (e <= 0) {
    s[n++] = '0';
    t->iw = uint8_t(n);
    s[n++] = '.';
    for (int i = 0; i < -e; i++) s[n++] = '0';
    std::memcpy(s + n, d.d, k);
    t->fw = uint8_t(1 - e + k);
  } else if (e < k) {
    std::memcpy(s + n, d.d, e);
    n += e;
    t->iw = uint8_t(n);
    s[n++] = '.';
    std::memcpy(s + n, d.d + e, k - e);
    t->fw = uint8_t(1 + k - e);
  } else {
    std::memcpy(s + n, d.d, k);
    n += k;
    for (int i = 0; i < e - k; i++) s[n++] = '0';
    t->iw = uint8_t(n);
    t->fw = 0;
  }
}

static bool float_is_int32(double x) {
  return x == std::trunc(x) && x >= -2147483648.0 && x <= 2147483647.0;
}

static void real_text_float(double x, int pp, bool col_e, RealText* t) {
  if (!std::isfinite(x)) {
    const char* s = std::isnan(x) ? "NaN" : x < 0 ? "-~" : "~";
    int n = int(std::strlen(s));
    std::memcpy(t->s, s, n);
    t->iw = uint8_t(n);
    t->fw = t->ew = 0;
    return;
  }
  if (!col_e && float_is_int32(x)) {
    real_text_int(int64_t(x), t);
    return;
  }
  NumberDigits d;
  number_digits(x, pp, &d);
  real_text_digits(d, pp_float(pp), col_e, t);
}

static void real_text_decf(const void* dpd, int pp, bool col_e, RealText* t) {
  NumberDigits d;
  if (!decf_exact_digits(dpd, &d)) {
    real_text_float(d.negative ? -HUGE_VAL : HUGE_VAL, pp, col_e, t);
    return;
  }
  // Integral and within 32 bits: digits only.
  if (!col_e && d.exp >= d.count && d.exp <= 10) {
    int64_t v = 0;
    for (int i = 0; i < d.exp; i++) v = v * 10 + (i < d.count ? d.d[i] - '0' : 0);
    if (d.negative) v = -v;
    if (v >= INT32_MIN && v <= INT32_MAX) {
      real_text_int(v, t);
      return;
    }
  }
  int p = pp_decf(pp);
  digits_round_even(&d, p);
  real_text_digits(d, p, col_e, t);
}

// ================================================================ numeric columns

enum NumKind : uint8_t { NV_INT, NV_FLOAT, NV_CMPX, NV_DECF };

// One number read from an array.
struct NumVal {
  alignas(16) unsigned char dec[16];
  double re, im;
  int64_t i;
  NumKind kind;
};

using NumReader = void (*)(const void* data, uint32_t i, NumVal* v);

template <class T>
static void read_int(const void* data, uint32_t i, NumVal* v) {
  T x;
  std::memcpy(&x, static_cast<const char*>(data) + sizeof(T) * size_t(i), sizeof(T));
  v->kind = NV_INT;
  v->i = x;
}
static void read_boolean(const void* data, uint32_t i, NumVal* v) {
  v->kind = NV_INT;
  v->i = bit_get(data, i);
}
static void read_float(const void* data, uint32_t i, NumVal* v) {
  std::memcpy(&v->re, static_cast<const char*>(data) + 8 * size_t(i), 8);
  v->kind = NV_FLOAT;
}
static void read_cmpx(const void* data, uint32_t i, NumVal* v) {
  const char* p = static_cast<const char*>(data) + 16 * size_t(i);
  std::memcpy(&v->re, p, 8);
  std::memcpy(&v->im, p + 8, 8);
  v->kind = v->im == 0 ? NV_FLOAT : NV_CMPX;   // a zero imaginary part shows as a real
}
static void read_decf(const void* data, uint32_t i, NumVal* v) {
  std::memcpy(v->dec, static_cast<const char*>(data) + 16 * size_t(i), 16);
  v->kind = NV_DECF;
}

// Null for the types that hold no numbers.
static constexpr std::array<NumReader, ELTYPE_COUNT> make_num_readers() {
  std::array<NumReader, ELTYPE_COUNT> t{};
  t[boolean] = read_boolean;
  t[int8] = read_int<int8_t>;
  t[int16] = read_int<int16_t>;
  t[int32] = read_int<int32_t>;
  t[int64] = read_int<int64_t>;
  t[float64] = read_float;
  t[cmpx] = read_cmpx;
  t[decf_dpd] = read_decf;
  return t;
}
static constexpr auto num_readers = make_num_readers();

// The column record: the widest parts seen so far, and the notation chosen
// before any value is rendered.
struct NumColumn {
  int iw = 0, fw = 0, ew = 0;       // real parts
  int jiw = 0, jfw = 0, jew = 0;    // imaginary parts
  bool e_re = false, e_im = false;  // exponential notation
  bool has_im = false;              // a non-zero imaginary part was seen
  int width() const { return iw + fw + ew + (has_im ? 1 + jiw + jfw + jew : 0); }
};

static const double pow10_table[MAX_PP_FLOAT + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17};

// Whether a value puts its column into exponential notation: below 1e-6 or
// at least 10 to the power min(⎕PP,17) in magnitude, zero excepted.
static bool float_needs_e(double x, int pp) {
  double a = std::fabs(x);
  if (a == 0 || !std::isfinite(a)) return false;
  return a < 1e-6 || a >= pow10_table[std::min(pp_float(pp), MAX_PP_FLOAT)];
}
static bool decf_needs_e(const void* dpd, int pp) {
  NumberDigits d;
  if (!decf_exact_digits(dpd, &d) || (d.count == 1 && d.d[0] == '0')) return false;
  // |x| < 1e-6 when the point stands 6 or more places before the first
  // digit; |x| >= 10^m when more than m digits stand before it.
  return d.exp <= -5 - 1 || d.exp > std::min(pp_decf(pp), MAX_PP_FLOAT);
}

static void num_column_scan(NumColumn* c, const NumVal& v, int pp) {
  switch (v.kind) {
    case NV_INT: break;
    case NV_FLOAT: c->e_re |= float_needs_e(v.re, pp); break;
    case NV_CMPX:
      c->e_re |= float_needs_e(v.re, pp);
      c->e_im |= float_needs_e(v.im, pp);
      break;
    case NV_DECF: c->e_re |= decf_needs_e(v.dec, pp); break;
  }
}

// A rendered number: its text in a pool, and its parts' widths.
struct NumCell {
  uint32_t off;
  uint8_t iw, fw, ew;
  uint8_t jiw, jfw, jew;
  bool has_im;
};

struct CellPool {
  std::vector<char> text;   // the cells' texts in the first `used` bytes; the rest is room
  size_t used = 0;
  std::vector<NumCell> cells;
  // Appends the first n bytes of t's text. The whole buffer is copied: a
  // copy of a fixed size is a few moves, where a short copy of a varying
  // length pays a string instruction's start-up for every number.
  void append(const RealText& t, size_t n) {
    if (text.size() < used + sizeof t.s) text.resize(std::max(2 * text.size(), used + sizeof t.s + 4096));
    std::memcpy(text.data() + used, t.s, sizeof t.s);
    used += n;
  }
};

static void real_text_of(const NumVal& v, double x, int pp, bool col_e, RealText* t) {
  if (v.kind == NV_INT)
    real_text_int(v.i, t);
  else if (v.kind == NV_DECF)
    real_text_decf(v.dec, pp, col_e, t);
  else
    real_text_float(x, pp, col_e, t);
}

// Renders v, widens the column, and returns the cell's index.
static uint32_t num_cell_render(CellPool* pool, NumColumn* c, const NumVal& v, int pp) {
  RealText re;
  real_text_of(v, v.re, pp, c->e_re, &re);
  NumCell cell{};
  cell.off = uint32_t(pool->used);
  cell.iw = re.iw;
  cell.fw = re.fw;
  cell.ew = re.ew;
  pool->append(re, re.iw + re.fw + re.ew);
  c->iw = std::max<int>(c->iw, re.iw);
  c->fw = std::max<int>(c->fw, re.fw);
  c->ew = std::max<int>(c->ew, re.ew);
  if (v.kind == NV_CMPX) {
    RealText im;
    real_text_float(v.im, pp, c->e_im, &im);
    cell.has_im = true;
    cell.jiw = im.iw;
    cell.jfw = im.fw;
    cell.jew = im.ew;
    pool->append(im, im.iw + im.fw + im.ew);
    c->has_im = true;
    c->jiw = std::max<int>(c->jiw, im.iw);
    c->jfw = std::max<int>(c->jfw, im.fw);
    c->jew = std::max<int>(c->jew, im.ew);
  }
  pool->cells.push_back(cell);
  return uint32_t(pool->cells.size() - 1);
}

// A number's text is ASCII with '-' for the high minus and '~' for infinity:
// a table maps it without a branch per character.
static constexpr auto text_char_table = [] {
  std::array<char32_t, 256> t{};
  for (int c = 0; c < 256; c++) t[c] = char32_t(c);
  t['-'] = HIGH_MINUS;
  t['~'] = U'\u221E';
  return t;
}();
static inline char32_t text_char(char ch) { return text_char_table[static_cast<unsigned char>(ch)]; }

static char32_t* put_text(char32_t* out, const char* s, int n) {
  for (int i = 0; i < n; i++) *out++ = text_char(s[i]);
  return out;
}
static char32_t* put_fill(char32_t* out, char32_t ch, int n) {
  for (int i = 0; i < n; i++) *out++ = ch;
  return out;
}

// A fraction padded with zeros to `width` (the point added when there is
// none): exponential mantissas and the real parts of complex numbers, so
// that the "E" or the "J" after them line up.
static char32_t* put_zero_padded_fraction(char32_t* out, const char* s, int fw, int width) {
  if (width == 0) return out;
  if (fw == 0) {
    *out++ = U'.';
    return put_fill(out, U'0', width - 1);
  }
  out = put_text(out, s, fw);
  return put_fill(out, U'0', width - fw);
}

// Writes the cell into exactly c.width() characters: blanks so that its
// integer part ends where the column's does, its text, blanks to the width.
static void num_cell_write(char32_t* out, const NumCell& cell, const char* pool, const NumColumn& c) {
  const char* s = pool + cell.off;
  char32_t* end = out + c.width();
  out = put_fill(out, U' ', c.iw - cell.iw);
  out = put_text(out, s, cell.iw);
  s += cell.iw;
  if (cell.has_im) {
    out = put_zero_padded_fraction(out, s, cell.fw, c.fw);
    s += cell.fw;
    out = put_text(out, s, cell.ew);
    out = put_fill(out, U' ', c.ew - cell.ew);
    s += cell.ew;
    *out++ = U'J';
    out = put_text(out, s, cell.jiw);
    s += cell.jiw;
    if (c.e_im)
      out = put_zero_padded_fraction(out, s, cell.jfw, c.jfw);
    else
      out = put_text(out, s, cell.jfw);
    s += cell.jfw;
    out = put_text(out, s, cell.jew);
  } else if (c.e_re && cell.ew > 0) {
    out = put_zero_padded_fraction(out, s, cell.fw, c.fw);
    out = put_text(out, s + cell.fw, cell.ew);
  } else {
    out = put_text(out, s, cell.fw + cell.ew);
  }
  if (out > end) system_error(SYSERR_DISPLAY_BUFFER, 1);
  put_fill(out, U' ', int(end - out));
}

// One number alone, as its own column.
static std::u32string single_number(const NumVal& v, int pp) {
  NumColumn c;
  CellPool pool;
  num_column_scan(&c, v, pp);
  uint32_t k = num_cell_render(&pool, &c, v, pp);
  std::u32string s(c.width(), U' ');
  num_cell_write(s.data(), pool.cells[k], pool.text.data(), c);
  return s;
}

// ================================================================ UTF-8

static uint32_t utf8_valid(uint32_t c) { return (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ? 0xFFFD : c; }

// Code points to UTF-8 (invalid ones as U+FFFD). Numbers are ASCII with the
// odd high minus, so characters below U+0800 take a path without branches.
static void append_utf8(std::string* out, const char32_t* s, size_t n) {
  size_t bytes = 0;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    bytes += 1 + (c >= 0x80) + (c >= 0x800) + (c >= 0x10000) - (c > 0x10FFFF);
  }
  size_t at = out->size();
  out->resize(at + bytes + 1);   // one spare byte for the two-byte store
  char* p = out->data() + at;
  for (size_t i = 0; i < n; i++) {
    uint32_t c = s[i];
    if (c < 0x800) {
      bool two = c >= 0x80;
      p[0] = two ? char(0xC0 | (c >> 6)) : char(c);
      p[1] = char(0x80 | (c & 0x3F));
      p += 1 + two;
      continue;
    }
    c = utf8_valid(c);
    if (c < 0x10000) {
      *p++ = char(0xE0 | (c >> 12));
    } else {
      *p++ = char(0xF0 | (c >> 18));
      *p++ = char(0x80 | ((c >> 12) & 0x3F));
    }
    *p++ = char(0x80 | ((c >> 6) & 0x3F));
    *p++ = char(0x80 | (c & 0x3F));
  }
  out->resize(at + bytes);
}

static std::string utf8_of(const std::u32string& s) {
  std::string r;
  append_utf8(&r, s.data(), s.size());
  return r;
}

std::string number_text(double x, int pp) {
  NumVal v{};
  v.kind = NV_FLOAT;
  v.re = x;
  return utf8_of(single_number(v, pp));
}

std::string number_text_cmpx(double re, double im, int pp) {
  NumVal v{};
  v.kind = im == 0 ? NV_FLOAT : NV_CMPX;
  v.re = re;
  v.im = im;
  return utf8_of(single_number(v, pp));
}

std::string number_text_decf(const void* dpd, int pp) {
  NumVal v{};
  v.kind = NV_DECF;
  std::memcpy(v.dec, dpd, 16);
  return utf8_of(single_number(v, pp));
}

std::string number_text_int(int64_t i) {
  RealText t;
  real_text_int(i, &t);
  std::string r;
  for (int k = 0; k < t.iw; k++) {
    char32_t c = text_char(t.s[k]);
    append_utf8(&r, &c, 1);
  }
  return r;
}

// ================================================================ pictures

// ================================================================ host memory

// The display's own memory (pictures, cells, the records of items) lies
// outside the workspace. It is counted, and a display that would hold more
// at once than four bytes for every byte of the workspace's region (a
// picture holds four bytes a character, where the text as an array holds
// one) and 64 MB besides is WS FULL, so that showing a huge array cannot
// exhaust the host. A long rendering also polls for interrupts.
namespace {
uint64_t host_held = 0;    // bytes held by live charges
uint64_t host_limit = 0;   // set by the outermost display call
int host_depth = 0;        // display calls in progress (an object's hook may display)
bool poll_weak = false;    // the session's display: the first interrupt stops it too

// Bytes of display memory, given back when the charge ends.
class HostCharge {
 public:
  HostCharge() = default;
  explicit HostCharge(uint64_t bytes) { add(bytes); }
  HostCharge(HostCharge&& o) noexcept : bytes_(o.bytes_) { o.bytes_ = 0; }
  HostCharge& operator=(HostCharge&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  HostCharge(const HostCharge&) = delete;
  HostCharge& operator=(const HostCharge&) = delete;
  ~HostCharge() { release(); }

  void add(uint64_t bytes) {
    if (bytes > host_limit || host_held > host_limit - bytes) raise_error(WS_FULL);
    host_held += bytes;
    bytes_ += bytes;
  }
  // Charges up to `bytes` in total.
  void grow_to(uint64_t bytes) {
    if (bytes > bytes_) add(bytes - bytes_);
  }
  void release() {
    host_held -= bytes_;
    bytes_ = 0;
  }

 private:
  uint64_t bytes_ = 0;
};

// Opens and closes the outermost display call.
class HostScope {
 public:
  explicit HostScope(bool weak) {
    if (host_depth++ == 0) {
      host_held = 0;
      host_limit = display_host_limit();
      poll_weak = weak;
    }
  }
  ~HostScope() { host_depth--; }
  HostScope(const HostScope&) = delete;
  HostScope& operator=(const HostScope&) = delete;
};

// An interrupt stops a rendering: the strong one always, the first one too
// while the session's display is being made.
void display_poll() {
  if (interrupt_pending && interrupts_armed) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
  if (poll_weak && (interrupt_pending || exec_weak_interrupt)) {
    interrupt_pending = false;
    exec_weak_interrupt = false;
    raise_error(INTERRUPT);
  }
}
// Polls every 64K steps.
inline void display_tick(uint64_t i) {
  if ((i & 0xFFFF) == 0xFFFF) display_poll();
}
}  // namespace

uint64_t display_host_limit() { return heap_region_words(&heaps[HEAP_MAIN]) * 16 + (uint64_t(64) << 20); }

struct Picture {
  size_t h = 0, w = 0;
  std::vector<char32_t> c;
  HostCharge charge;

  void init(size_t hh, size_t ww) {
    if (ww && hh > SIZE_MAX / 4 / ww) raise_error(WS_FULL);
    c.clear();
    c.shrink_to_fit();
    charge.release();
    charge.add(uint64_t(hh) * ww * sizeof(char32_t));
    h = hh;
    w = ww;
    c.assign(hh * ww, U' ');
  }
  char32_t* at(size_t y, size_t x) {
    if (y >= h || x > w) system_error(SYSERR_DISPLAY_BUFFER, 2);
    return c.data() + y * w + x;
  }
};

static void picture_blit(Picture* dst, size_t y, size_t x, const Picture& src) {
  if (y + src.h > dst->h || x + src.w > dst->w) system_error(SYSERR_DISPLAY_BUFFER, 3);
  for (size_t r = 0; r < src.h; r++)
    std::copy_n(src.c.data() + r * src.w, src.w, dst->c.data() + (y + r) * dst->w + x);
}

static void picture_from_lines(const std::vector<std::u32string>& lines, Picture* p) {
  size_t w = 0;
  for (const auto& l : lines) w = std::max(w, l.size());
  p->init(lines.size(), w);
  for (size_t r = 0; r < lines.size(); r++) std::copy(lines[r].begin(), lines[r].end(), p->at(r, 0));
}

// ================================================================ planes

// Separating lines after `done` rows of an array of this rank and shape: one
// for each axis, from the second-last towards the first, whose length times
// the lengths already counted divides `done`; the first that does not stops.
static int plane_separators(uint32_t rank, const uint32_t* shape, uint64_t done) {
  int n = 0;
  uint64_t m = 1;
  for (int a = int(rank) - 2; a >= 0; a--) {
    m *= shape[a];
    if (m == 0 || done % m) break;
    n++;
  }
  return n;
}

// The rows along all axes but the last, and the line where each starts, for
// rows of the given heights (null: every row one line) with the separating
// lines between planes when `separators` is set. Returns the total height.
static size_t plane_row_starts(uint32_t rank, const uint32_t* shape, uint64_t rows,
                               const std::vector<size_t>* heights, bool separators,
                               std::vector<size_t>* starts) {
  starts->resize(rows);
  size_t y = 0;
  for (uint64_t r = 0; r < rows; r++) {
    (*starts)[r] = y;
    y += heights ? (*heights)[r] : 1;
    if (separators && rank >= 3 && r + 1 < rows) y += plane_separators(rank, shape, r + 1);
  }
  return y;
}

// ================================================================ simple arrays

struct DisplayContext {
  int pp;
  char32_t avu[256];
};

static void context_init(DisplayContext* cx, const DisplayOptions& o) {
  cx->pp = o.pp;
  for (int i = 0; i < 256; i++) cx->avu[i] = o.avu ? char32_t(uint32_t(o.avu[i])) : char32_t(i);
}

// Rows and columns of an array as the display sees it: the last axis is the
// columns, every other axis counts rows. A scalar is one row of one column.
struct ArrayGrid {
  uint32_t rank;
  const uint32_t* shape;
  uint32_t cols;
  uint64_t rows;
  uint32_t count;
};

static ArrayGrid array_grid(Pocket* a) {
  ArrayGrid g;
  g.rank = rank_of(a);
  g.shape = shape_of(a);
  g.count = count_of(a);
  g.cols = g.rank ? g.shape[g.rank - 1] : 1;
  g.rows = 1;
  for (uint32_t i = 0; i + 1 < g.rank; i++) g.rows *= g.shape[i];
  return g;
}

static int int_width(int64_t v) {
  uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  int n = v < 0 ? 2 : 1;
  while (m >= 10) {
    m /= 10;
    n++;
  }
  return n;
}

// Writes v right-aligned so that its last digit is at end[-1].
static void put_int_right(char32_t* end, int64_t v) {
  uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  do {
    *--end = char32_t(U'0' + m % 10);
    m /= 10;
  } while (m);
  if (v < 0) *--end = HIGH_MINUS;
}

// ---------------------------------------------------------------- characters

static char32_t char_at(Pocket* a, uint32_t i, const DisplayContext& cx) {
  const unsigned char* d = static_cast<const unsigned char*>(data_of(a));
  switch (eltype_of(a)) {
    case char8: return cx.avu[d[i]];
    case wchar8: return d[i];
    case wchar16: {
      uint16_t c;
      std::memcpy(&c, d + 2 * size_t(i), 2);
      return c;
    }
    default: {
      uint32_t c;
      std::memcpy(&c, d + 4 * size_t(i), 4);
      return c;
    }
  }
}

static bool is_layout_control(char32_t c) { return c == 8 || c == 10 || c == 13 || c == 133; }

// ---------------------------------------------------------------- overstrike

struct Overstrike {
  char32_t a, b, composed;
};

static const Overstrike overstrike_pairs[] = {
    {U'\'', U'.', U'!'},  {U'\'', U'⎕', U'⍞'}, {U':', U'⎕', U'⍠'},  {U'⎕', U'=', U'⌸'},
    {U'∘', U'¨', U'⍤'},  {U'_', U'∆', U'⍙'},  {U'_', U'=', U'≡'},  {U'_', U'≠', U'≢'},
    {U'_', U'∊', U'⍷'},  {U'0', U'~', U'⍬'},  {U'L', U'-', U'£'},  {U'S', U'|', U'$'},
    {U'∆', U'|', U'⍋'},  {U'¨', U'~', U'⍨'},  {U'¨', U'*', U'⍣'},  {U'[', U'∘', U'{'},
    {U'[', U']', U'⌷'},  {U'/', U'-', U'⌿'},  {U'\\', U'-', U'⍀'}, {U'\\', U'○', U'⍉'},
    {U'<', U'>', U'⋄'},  {U'∨', U'∧', U'⋄'},  {U'∨', U'~', U'⍱'},  {U'∧', U'~', U'⍲'},
    {U'-', U'○', U'⊖'},  {U'-', U'|', U'ɫ'},  {U'-', U',', U'⍪'},  {U'-', U'(', U'⊢'},
    {U'-', U')', U'⊣'},  {U'-', U'E', U'€'},  {U'÷', U'⎕', U'⌹'},  {U'~', U'∇', U'⍫'},
    {U'○', U'*', U'⍟'},  {U'○', U'|', U'⌽'},  {U'∇', U'|', U'⍒'},  {U'∘', U'∩', U'⍝'},
    {U'∘', U'⊥', U'⍎'},  {U'∘', U'⊤', U'⍕'},  {U'∘', U']', U'}'},  {U'⊂', U'|', U'¢'},
    {U'⊥', U'⊤', U'⌶'},  {U'⌸', U'⊤', U'⌶'},
};
// With the 26 pairs of "_" and a capital letter, 68 pairs in all.
static_assert(sizeof overstrike_pairs / sizeof overstrike_pairs[0] + 26 == 68);

char32_t display_overstrike(char32_t a, char32_t b) {
  for (int k = 0; k < 2; k++) {
    if (a == U'_' && b >= U'A' && b <= U'Z') return U'\u24B6' + (b - U'A');
    for (const Overstrike& o : overstrike_pairs)
      if (o.a == a && o.b == b) return o.composed;
    std::swap(a, b);
  }
  return 0;
}

// Character data with line feeds, carriage returns, next-lines or
// backspaces, laid out as a terminal shows it. Every row of the array
// starts a new output row at column 0.
static void char_layout_picture(Pocket* a, const ArrayGrid& g, const DisplayContext& cx, Picture* pic) {
  std::vector<std::u32string> lines;
  size_t row = 0, col = 0;
  uint32_t i = 0;
  for (uint64_t r = 0; r < g.rows; r++) {
    if (r > 0) row++;
    col = 0;
    if (lines.size() <= row) lines.resize(row + 1);
    for (uint32_t k = 0; k < g.cols; k++, i++) {
      char32_t c = char_at(a, i, cx);
      if (c == 10 || c == 13 || c == 133) {
        row++;
        if (c != 10) col = 0;
        if (lines.size() <= row) lines.resize(row + 1);
        continue;
      }
      if (c == 8) {
        if (col > 0) col--;
        continue;
      }
      std::u32string& line = lines[row];
      if (line.size() <= col) line.resize(col + 1, U' ');
      char32_t old = line[col];
      if (old == U' ' || old == c)
        line[col] = c;
      else if (c != U' ') {
        char32_t comp = display_overstrike(old, c);
        line[col] = comp ? comp : c;
      }
      col++;
    }
  }
  picture_from_lines(lines, pic);
}

static bool char_has_layout_control(Pocket* a, const DisplayContext& cx) {
  uint32_t n = count_of(a);
  for (uint32_t i = 0; i < n; i++)
    if (is_layout_control(char_at(a, i, cx))) return true;
  return false;
}

// ---------------------------------------------------------------- rows of simple arrays
//
// A simple array (without control characters) is measured once and then
// written row by row: into a picture, or straight to the session a row at a
// time, so that a large display never leaves the cache between being drawn
// and being written.

// Integer types: every column as wide as its widest number, right-aligned,
// one blank between columns. Packed booleans are all one wide.
template <class T>
static int64_t int_value(const void* data, uint32_t i) {
  if constexpr (std::is_same_v<T, bool>) {
    return bit_get(data, i);
  } else {
    T x;
    std::memcpy(&x, static_cast<const char*>(data) + sizeof(T) * size_t(i), sizeof(T));
    return x;
  }
}

template <class T>
static void int_row(const void* data, uint32_t first, uint32_t cols, const int* widths, char32_t* row) {
  size_t x = 0;
  for (uint32_t k = 0; k < cols; k++) {
    x += (k > 0) + widths[k];
    put_int_right(row + x, int_value<T>(data, first + k));
  }
}

template <class T>
static void int_widths(const void* data, uint32_t count, uint32_t cols, int* widths) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < count; i++) {
    int w = int_width(int_value<T>(data, i));
    if (w > widths[k]) widths[k] = w;
    if (++k == cols) k = 0;
  }
}

using IntRowFn = void (*)(const void*, uint32_t, uint32_t, const int*, char32_t*);
using IntWidthsFn = void (*)(const void*, uint32_t, uint32_t, int*);

struct IntKernels {
  IntWidthsFn widths;  // null: every column one wide
  IntRowFn row;
};

static constexpr std::array<IntKernels, ELTYPE_COUNT> make_int_kernels() {
  std::array<IntKernels, ELTYPE_COUNT> t{};
  t[boolean] = {nullptr, int_row<bool>};
  t[int8] = {int_widths<int8_t>, int_row<int8_t>};
  t[int16] = {int_widths<int16_t>, int_row<int16_t>};
  t[int32] = {int_widths<int32_t>, int_row<int32_t>};
  t[int64] = {int_widths<int64_t>, int_row<int64_t>};
  return t;
}
static constexpr auto int_kernels = make_int_kernels();

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }

// A simple array measured for writing row by row.
enum RowsKind : uint8_t { ROWS_INT, ROWS_NUM, ROWS_CHAR };

struct SimpleRows {
  Pocket* a;
  ArrayGrid g;
  RowsKind kind;
  size_t width;
  const DisplayContext* cx;
  IntRowFn int_row;
  std::vector<int> int_widths;   // ROWS_INT: column widths
  std::vector<NumColumn> cols;   // ROWS_NUM: column records
  CellPool pool;                 // ROWS_NUM: the rendered cells, in ravel order
  HostCharge charge;             // the records above
};

// Measures a simple array; a type without a rendering (rats) is not supported.
static void simple_rows_prepare(Pocket* a, const DisplayContext& cx, SimpleRows* s) {
  s->a = a;
  s->g = array_grid(a);
  s->cx = &cx;
  const ArrayGrid& g = s->g;
  ElType t = eltype_of(a);
  if (is_char_type(t)) {
    s->kind = ROWS_CHAR;
    s->width = g.cols;
    return;
  }
  size_t w = g.count ? g.cols - 1 : 0;   // no rows: no width either
  if (int_kernels[t].row) {
    const IntKernels& kern = int_kernels[t];
    s->kind = ROWS_INT;
    s->int_row = kern.row;
    s->charge.add(uint64_t(g.cols) * sizeof(int));
    s->int_widths.assign(g.cols, kern.widths || !g.count ? 0 : 1);
    if (kern.widths && g.count) kern.widths(data_of(a), g.count, g.cols, s->int_widths.data());
    for (int x : s->int_widths) w += x;
    s->width = w;
    return;
  }
  NumReader read = num_readers[t];
  if (!read) raise_error(NONCE_ERROR);
  // float64, cmpx and decf_dpd: the column records first, then the cells.
  s->kind = ROWS_NUM;
  const void* data = data_of(a);
  s->charge.add(uint64_t(g.cols) * sizeof(NumColumn) + uint64_t(g.count) * sizeof(NumCell));
  s->cols.assign(g.cols, NumColumn{});
  NumVal v;
  uint32_t k = 0;
  for (uint32_t i = 0; i < g.count; i++) {
    display_tick(i);
    read(data, i, &v);
    num_column_scan(&s->cols[k], v, cx.pp);
    if (++k == g.cols) k = 0;
  }
  s->pool.cells.reserve(g.count);
  uint64_t fixed = uint64_t(g.cols) * sizeof(NumColumn) + uint64_t(g.count) * sizeof(NumCell);
  k = 0;
  for (uint32_t i = 0; i < g.count; i++) {
    if ((i & 0xFFF) == 0xFFF) {
      display_poll();
      s->charge.grow_to(fixed + s->pool.text.capacity());
    }
    read(data, i, &v);
    num_cell_render(&s->pool, &s->cols[k], v, cx.pp);
    if (++k == g.cols) k = 0;
  }
  s->charge.grow_to(fixed + s->pool.text.capacity());
  for (const NumColumn& c : s->cols) w += c.width();
  s->width = w;
}

// Writes row r into `row`, s.width characters already blank.
static void simple_rows_write(const SimpleRows& s, uint64_t r, char32_t* row) {
  if (!s.g.count) return;
  uint32_t first = uint32_t(r * s.g.cols);
  switch (s.kind) {
    case ROWS_INT: s.int_row(data_of(s.a), first, s.g.cols, s.int_widths.data(), row); break;
    case ROWS_CHAR:
      for (uint32_t k = 0; k < s.g.cols; k++) row[k] = char_at(s.a, first + k, *s.cx);
      break;
    case ROWS_NUM: {
      size_t x = 0;
      for (uint32_t k = 0; k < s.g.cols; k++) {
        const NumColumn& c = s.cols[k];
        if (x + c.width() > s.width) system_error(SYSERR_DISPLAY_BUFFER, 4);
        num_cell_write(row + x, s.pool.cells[first + k], s.pool.text.data(), c);
        x += c.width() + 1;
      }
      break;
    }
  }
}

// Any simple array, as a picture.
static void simple_picture(Pocket* a, const DisplayContext& cx, bool separators, Picture* pic) {
  if (is_char_type(eltype_of(a)) && char_has_layout_control(a, cx)) {
    char_layout_picture(a, array_grid(a), cx, pic);
    return;
  }
  SimpleRows s;
  simple_rows_prepare(a, cx, &s);
  std::vector<size_t> starts;
  size_t h = plane_row_starts(s.g.rank, s.g.shape, s.g.rows, nullptr, separators, &starts);
  pic->init(h, s.width);
  for (uint64_t r = 0; r < s.g.rows; r++) {
    if ((r & 0xFF) == 0xFF) display_poll();
    simple_rows_write(s, r, pic->at(starts[r], 0));
  }
}

// ================================================================ objects

static void object_picture(Pocket* obj, const DisplayOptions& o, Picture* pic) {
  if (!display_object_hook) raise_error(NONCE_ERROR);
  std::vector<std::u32string> lines;
  LocalRoot hold(obj);
  display_object_hook(obj, o, &lines);
  picture_from_lines(lines, pic);
}

// ================================================================ nested arrays

// An item of a nested array as its row and column see it: a simple numeric
// scalar (aligned with the column's other numbers), a simple character, or a
// picture. A picture of a non-scalar or nested item is a block, which the
// layout sets off with blanks.
enum ItemKind : uint8_t { IT_NUM, IT_CHAR, IT_PICTURE };

namespace {
struct Item {
  ItemKind kind = IT_PICTURE;
  bool block = false;
  char32_t ch = 0;
  uint32_t cell = 0;   // IT_NUM in a numeric column: its cell
  NumVal num{};
  Picture pic;

  size_t width(const CellPool& pool) const {
    if (kind == IT_CHAR) return 1;
    if (kind == IT_PICTURE) return pic.w;
    const NumCell& c = pool.cells[cell];
    return size_t(c.iw) + c.fw + c.ew + (c.has_im ? 1 + c.jiw + c.jfw + c.jew : 0);
  }
  size_t height() const { return kind == IT_PICTURE ? pic.h : 1; }
};
}  // namespace

struct Frame {
  Pocket* p;
  uint32_t next = 0;
  uint32_t count;
  std::vector<Item> items;
  HostCharge charge;   // the items' records
};

static Frame frame_open(Pocket* p) {
  Frame f{p, 0, count_of(p), {}, HostCharge(uint64_t(count_of(p)) * sizeof(Item))};
  f.items.reserve(f.count);
  return f;
}

// Column flags of a nested array's layout.
struct LayoutColumn {
  bool numeric;      // every item is a simple numeric scalar
  bool spaced;       // every item a simple scalar, some of them numbers: spaced as numbers
  bool block;        // some item is a block
  bool block_width;  // the widest item is a block
  size_t width;
  NumColumn num;
};

// Lays out a nested array from its items' pictures.
static void nested_compose(Pocket* a, std::vector<Item>& items, const DisplayContext& cx, Picture* pic) {
  ArrayGrid g = array_grid(a);
  HostCharge charge(uint64_t(g.count) * sizeof(NumCell) + uint64_t(g.cols) * (sizeof(LayoutColumn) + 2 * sizeof(size_t)) +
                    uint64_t(g.rows) * 2 * sizeof(size_t));
  CellPool pool;
  std::vector<LayoutColumn> cols(g.cols);
  for (uint32_t k = 0; k < g.cols; k++) {
    display_tick(k);
    LayoutColumn& c = cols[k];
    c.numeric = g.count > 0;
    c.block = false;
    bool scalars = g.count > 0, number = false;
    for (uint32_t i = k; i < g.count; i += g.cols) {
      c.numeric &= items[i].kind == IT_NUM;
      scalars &= items[i].kind == IT_NUM || items[i].kind == IT_CHAR;
      number |= items[i].kind == IT_NUM;
    }
    c.spaced = scalars && number;
    if (c.numeric) {
      for (uint32_t i = k; i < g.count; i += g.cols) num_column_scan(&c.num, items[i].num, cx.pp);
      for (uint32_t i = k; i < g.count; i += g.cols)
        items[i].cell = num_cell_render(&pool, &c.num, items[i].num, cx.pp);
      c.width = c.num.width();
      c.block_width = false;
      c.spaced = true;
      continue;
    }
    size_t wblock = 0, wother = 0;
    for (uint32_t i = k; i < g.count; i += g.cols) {
      Item& it = items[i];
      if (it.kind == IT_NUM) {   // a number among other things shows alone, left-aligned
        std::u32string s = single_number(it.num, cx.pp);
        it.kind = IT_PICTURE;
        picture_from_lines({s}, &it.pic);
      }
      if (it.block) {
        c.block = true;
        wblock = std::max(wblock, it.pic.w);
      } else {
        wother = std::max(wother, it.width(pool));
      }
    }
    c.width = std::max(wblock, wother);
    c.block_width = c.block && wblock >= wother;
  }

  // Blanks before and after each column.
  std::vector<size_t> pre(g.cols), post(g.cols);
  size_t w = 0;
  for (uint32_t k = 0; k < g.cols; k++) {
    const LayoutColumn& c = cols[k];
    // A column of simple scalars with numbers among them is spaced as a
    // numeric column is: a blank apart from its neighbours.
    pre[k] = (k > 0 && c.spaced) + c.block_width;
    if (k > 0 && cols[k - 1].spaced && !cols[k - 1].block && (!c.spaced || c.block_width)) pre[k]++;
    post[k] = c.block;
    w += pre[k] + c.width + post[k];
  }

  // Each row as tall as its tallest item.
  std::vector<size_t> heights(g.rows, g.cols ? 0 : 1);
  for (uint32_t i = 0; i < g.count; i++) {
    size_t& h = heights[i / g.cols];
    h = std::max(h, items[i].height());
  }
  std::vector<size_t> starts;
  size_t h = plane_row_starts(g.rank, g.shape, g.rows, &heights, true, &starts);
  pic->init(h, w);
  uint32_t i = 0;
  for (uint64_t r = 0; r < g.rows && i < g.count; r++) {
    display_poll();
    size_t x = 0, y = starts[r];
    for (uint32_t k = 0; k < g.cols; k++, i++) {
      x += pre[k];
      Item& it = items[i];
      if (it.kind == IT_NUM) {
        if (x + cols[k].width > w) system_error(SYSERR_DISPLAY_BUFFER, 5);
        num_cell_write(pic->at(y, x), pool.cells[it.cell], pool.text.data(), cols[k].num);
      } else if (it.kind == IT_CHAR) {
        *pic->at(y, x) = it.ch;
      } else {
        picture_blit(pic, y, x, it.pic);
      }
      x += cols[k].width + post[k];
    }
  }
}

// The frames' pockets again, from the root down, after something that may
// have moved them.
static void frames_refresh(std::vector<Frame>& frames, const LocalRoot& root) {
  frames[0].p = root.p();
  for (size_t k = 1; k < frames.size(); k++)
    frames[k].p = pk(slots_of(frames[k - 1].p)[frames[k - 1].next - 1]);
}

static void nested_picture(Pocket* a, const DisplayContext& cx, const DisplayOptions& o, Picture* out) {
  LocalRoot root(a);
  std::vector<Frame> frames;
  frames.push_back(frame_open(a));
  uint64_t steps = 0;
  for (;;) {
    display_tick(steps++);
    Frame& f = frames.back();
    if (f.next == f.count) {
      Picture pic;
      nested_compose(f.p, f.items, cx, &pic);
      frames.pop_back();
      if (frames.empty()) {
        *out = std::move(pic);
        return;
      }
      Item it;
      it.block = true;
      it.pic = std::move(pic);
      frames.back().items.push_back(std::move(it));
      continue;
    }
    Addr slot = slots_of(f.p)[f.next++];
    if (!is_pocket_ref(slot)) system_error(SYSERR_DISPLAY_BUFFER, 6);
    Pocket* q = pk(slot);
    if (!is_array(q)) {
      Item it;
      it.block = true;   // set off with blanks, as a block is
      object_picture(q, o, &it.pic);
      frames_refresh(frames, root);
      frames.back().items.push_back(std::move(it));
      continue;
    }
    if (kind_of(q) == KIND_NESTED) {
      frames.push_back(frame_open(q));
      continue;
    }
    ElType t = eltype_of(q);
    Item it;
    if (rank_of(q) == 0 && num_readers[t]) {
      it.kind = IT_NUM;
      num_readers[t](data_of(q), 0, &it.num);
    } else if (rank_of(q) == 0 && is_char_type(t) && !is_layout_control(char_at(q, 0, cx))) {
      it.kind = IT_CHAR;
      it.ch = char_at(q, 0, cx);
    } else {
      it.block = rank_of(q) > 0;
      simple_picture(q, cx, true, &it.pic);
    }
    f.items.push_back(std::move(it));
  }
}

// ================================================================ the engine

struct Rendering {
  Picture pic;
  int rank;        // rank for the empty lines between ⎕PW pieces
  bool character;  // a simple character array: pieces end at the width limit
};

static void render(Pocket* a, const DisplayOptions& o, bool separators, Rendering* r) {
  DisplayContext cx;
  context_init(&cx, o);
  r->rank = 0;
  r->character = false;
  if (!is_array(a)) {
    object_picture(a, o, &r->pic);
    return;
  }
  r->rank = int(rank_of(a));
  if (kind_of(a) == KIND_NESTED) {
    nested_picture(a, cx, o, &r->pic);
    return;
  }
  r->character = is_char_type(eltype_of(a));
  if (r->character && r->rank < 2 && char_has_layout_control(a, cx)) r->rank = 2;
  simple_picture(a, cx, separators, &r->pic);
}

// Runs f, turning the exhaustion of host memory into WS FULL.
template <class F>
static auto host_memory_guard(F f) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    raise_error(WS_FULL);
  }
}

std::vector<std::string> display_render(Pocket* a, const DisplayOptions& o) {
  HostScope scope(false);
  return host_memory_guard([&] {
    Rendering r;
    render(a, o, true, &r);
    std::vector<std::string> lines(r.pic.h);
    HostCharge text;
    for (size_t y = 0; y < r.pic.h; y++) {
      display_poll();
      append_utf8(&lines[y], r.pic.c.data() + y * r.pic.w, r.pic.w);
      text.add(lines[y].size() + sizeof(std::string));
    }
    return lines;
  });
}

// ⎕PW folding: a rendering wider than ⎕PW is written in pieces of columns.
static void write_folded(const Rendering& r, int pw, DisplayWriteFn write, void* ctx) {
  const Picture& p = r.pic;
  std::string line;
  auto emit = [&](size_t y, size_t from, size_t to, bool indent) {
    line.clear();
    if (indent) line.append(6, ' ');
    append_utf8(&line, p.c.data() + y * p.w + from, to - from);
    write(line.data(), line.size(), ctx);
  };
  size_t limit0 = size_t(std::max(pw, 1));
  if (p.w <= limit0) {
    for (size_t y = 0; y < p.h; y++) emit(y, 0, p.w, false);
    return;
  }
  std::vector<bool> blank(p.w, true);
  if (!r.character)
    for (size_t y = 0; y < p.h; y++) {
      display_tick(y);
      for (size_t x = 0; x < p.w; x++)
        if (p.c[y * p.w + x] != U' ') blank[x] = false;
    }
  size_t start = 0;
  bool first = true;
  for (;;) {
    size_t limit = first ? limit0 : size_t(std::max(pw - 6, 1));
    size_t end, next;
    if (start + limit >= p.w) {
      end = next = p.w;
    } else {
      end = next = start + limit;
      if (!r.character) {
        // The last column blank in every row, looking back over at most 43.
        size_t lowest = start + limit >= 42 ? start + limit - 42 : 0;
        for (size_t c = start + limit; c > start && c >= lowest; c--)
          if (blank[c]) {
            end = c;
            next = c + 1;
            break;
          }
      }
    }
    for (size_t y = 0; y < p.h; y++) emit(y, start, end, !first);
    if (end == p.w) return;
    for (int k = 0; k < r.rank - 1; k++) write("", 0, ctx);
    start = next;
    first = false;
  }
}

// A simple array no wider than ⎕PW goes to the session a row at a time. The
// writer may allocate, so the array is read through a root.
static bool write_simple_rows(Pocket* a, const DisplayOptions& o, DisplayWriteFn write, void* ctx) {
  if (!is_array(a) || kind_of(a) != KIND_SIMPLE) return false;
  DisplayContext cx;
  context_init(&cx, o);
  if (is_char_type(eltype_of(a)) && char_has_layout_control(a, cx)) return false;
  LocalRoot root(a);
  SimpleRows s;
  simple_rows_prepare(a, cx, &s);
  if (s.width > size_t(std::max(o.pw, 1))) return false;
  HostCharge buffers(3 * s.width * sizeof(char32_t));
  std::u32string row;
  std::string line, blank;
  append_utf8(&blank, std::u32string(s.width, U' ').data(), s.width);
  for (uint64_t r = 0; r < s.g.rows; r++) {
    row.assign(s.width, U' ');
    s.a = root.p();
    s.g.shape = shape_of(s.a);
    simple_rows_write(s, r, row.data());
    line.clear();
    append_utf8(&line, row.data(), row.size());
    write(line.data(), line.size(), ctx);
    if (s.g.rank >= 3 && r + 1 < s.g.rows)
      for (int k = plane_separators(s.g.rank, shape_of(root.p()), r + 1); k > 0; k--)
        write(blank.data(), blank.size(), ctx);
  }
  return true;
}

void display_array(Pocket* a, const DisplayOptions& o, DisplayWriteFn write, void* ctx) {
  HostScope scope(true);
  host_memory_guard([&] {
    if (write_simple_rows(a, o, write, ctx)) return 0;
    Rendering r;
    render(a, o, true, &r);
    write_folded(r, o.pw, write, ctx);
    return 0;
  });
}

std::vector<std::string> display_lines(Pocket* a, const DisplayOptions& o) {
  HostScope scope(false);
  HostCharge text;
  struct Collect {
    std::vector<std::string>* lines;
    HostCharge* text;
  };
  std::vector<std::string> lines;
  Collect c{&lines, &text};
  display_array(
      a, o,
      [](const char* s, size_t n, void* ctx) {
        Collect* c = static_cast<Collect*>(ctx);
        c->text->add(n + sizeof(std::string));
        c->lines->emplace_back(s, n);
      },
      &c);
  return lines;
}
// ---------------------------------------------------------------- character results

// A new character array of the given shape holding the picture's rows, in
// the narrowest of wchar8, wchar16 and wchar32 that holds them.
static Pocket* picture_to_array(const Picture& p, uint32_t rank, const uint32_t* shape) {
  char32_t top = 0;
  for (char32_t c : p.c) top = std::max(top, c);
  ElType t = top < 0x100 ? wchar8 : top < 0x10000 ? wchar16 : wchar32;
  uint32_t n = 1;
  for (uint32_t i = 0; i < rank; i++) n = multiply_counts(n, shape[i]);
  if (n != p.c.size()) system_error(SYSERR_DISPLAY_BUFFER, 7);
  Pocket* z = new_array(t, rank, n);
  for (uint32_t i = 0; i < rank; i++) shape_of(z)[i] = shape[i];
  unsigned char* d = static_cast<unsigned char*>(data_of(z));
  for (uint32_t i = 0; i < n; i++) {
    display_tick(i);
    uint32_t c = p.c[i];
    if (t == wchar8)
      d[i] = uint8_t(c);
    else if (t == wchar16) {
      uint16_t h = uint16_t(c);
      std::memcpy(d + 2 * size_t(i), &h, 2);
    } else {
      std::memcpy(d + 4 * size_t(i), &c, 4);
    }
  }
  return z;
}

static uint32_t narrow_extent(size_t v) {
  if (v > UINT32_MAX) raise_error(LIMIT_ERROR);
  return uint32_t(v);
}

Pocket* format_array(Pocket* a, const DisplayOptions& o) {
  if (is_array(a) && kind_of(a) == KIND_SIMPLE && is_char_type(eltype_of(a))) {
    take_ref(a);
    return a;
  }
  HostScope scope(false);
  return host_memory_guard([&] {
    LocalRoot hold(a);
    Rendering r;
    bool simple = is_array(a) && kind_of(a) == KIND_SIMPLE;
    render(a, o, !simple, &r);
    uint32_t shape[MAX_RANK];
    uint32_t rank;
    if (simple && r.rank >= 2) {
      rank = uint32_t(r.rank);
      std::copy_n(shape_of(hold.p()), rank - 1, shape);
      shape[rank - 1] = narrow_extent(r.pic.w);
    } else if (r.pic.h == 1 && r.rank <= 1) {
      rank = 1;
      shape[0] = narrow_extent(r.pic.w);
    } else {
      rank = 2;
      shape[0] = narrow_extent(r.pic.h);
      shape[1] = narrow_extent(r.pic.w);
    }
    return picture_to_array(r.pic, rank, shape);
  });
}

Pocket* format_matrix(Pocket* a, const DisplayOptions& o) {
  HostScope scope(false);
  return host_memory_guard([&] {
    LocalRoot hold(a);
    Rendering r;
    render(a, o, true, &r);
    uint32_t shape[2] = {narrow_extent(r.pic.h), narrow_extent(r.pic.w)};
    return picture_to_array(r.pic, 2, shape);
  });
}

// ================================================================ ⎕VFI

// The code points of a simple character scalar or vector: DOMAIN ERROR for
// another type, RANK ERROR for rank 2 or more.
static std::u32string vfi_text(Pocket* a, const DisplayContext& cx) {
  if (!is_array(a) || kind_of(a) != KIND_SIMPLE || !is_char_type(eltype_of(a))) raise_error(DOMAIN_ERROR);
  if (rank_of(a) > 1) raise_error(RANK_ERROR);
  uint32_t n = count_of(a);
  std::u32string s(n, U' ');
  const unsigned char* d = static_cast<const unsigned char*>(data_of(a));
  switch (eltype_of(a)) {
    case char8: for (uint32_t i = 0; i < n; i++) s[i] = cx.avu[d[i]]; break;
    case wchar8: for (uint32_t i = 0; i < n; i++) s[i] = d[i]; break;
    default: for (uint32_t i = 0; i < n; i++) s[i] = char_at(a, i, cx); break;
  }
  return s;
}

// One field as read: only what the result keeps (the decimal value is kept
// aside, and only when that is the type wanted).
struct VfiField {
  double re = 0, im = 0;
  bool valid = false;
  bool complex = false;
};

// Reads one field, blanks around it ignored: valid when the number reader
// takes all of it as one number that does not overflow.
static VfiField vfi_read(const std::u32string& text, size_t from, size_t to, ElType want,
                         std::vector<std::array<unsigned char, 16>>* decs) {
  while (from < to && text[from] == U' ') from++;
  while (to > from && text[to - 1] == U' ') to--;
  VfiField f{};
  NumRead r{};
  if (from < to) {
    r = numread_read(text.data() + from, to - from, 0, numread_apl_syntax, want);
    f.valid = r.consumed == to - from && !(r.range_error && r.overflow);
    f.re = r.re;
    f.im = r.im;
    f.complex = r.complex;
  }
  if (decs) {
    decs->emplace_back();
    std::memcpy(decs->back().data(), r.dec, 16);
  }
  return f;
}

Pocket* display_vfi(Pocket* a, Pocket* w, const DisplayOptions& o) {
  DisplayContext cx;
  context_init(&cx, o);
  std::u32string text = vfi_text(w, cx);
  std::u32string seps = a ? vfi_text(a, cx) : std::u32string(1, U' ');
  ElType want = o.fr == 1287 ? decf_dpd : float64;
  bool ascii_sep[128] = {};
  for (char32_t c : seps)
    if (c < 128) ascii_sep[c] = true;
  auto is_sep = [&](char32_t c) {
    return c < 128 ? ascii_sep[c] : seps.find(c) != std::u32string::npos;
  };

  // The non-blank separators cut the text into pieces. When blank is a
  // separator too, each piece is cut at its runs of blanks, and a piece of
  // blanks only gives one empty field (none when the text has no other
  // separator). An empty field is invalid.
  bool blank_sep = is_sep(U' ');
  bool only_blank = blank_sep && seps.find_first_not_of(U' ') == std::u32string::npos;
  std::vector<VfiField> fields;
  std::vector<std::array<unsigned char, 16>> decs;
  std::vector<std::array<unsigned char, 16>>* dp = nullptr;
  if (want == decf_dpd) dp = &decs;
  if (only_blank) {
    // Blank alone separates (monadic ⎕VFI): each run of non-blanks is a
    // field, and blanks alone give none.
    size_t n = text.size();
    for (size_t k = 0; k < n;) {
      if (text[k] == U' ') {
        k++;
        continue;
      }
      size_t e = k + 1;
      while (e < n && text[e] != U' ') e++;
      fields.push_back(vfi_read(text, k, e, want, dp));
      k = e;
    }
  }
  bool cut = false;
  size_t from = 0;
  for (size_t i = only_blank ? text.size() + 1 : 0; i <= text.size(); i++) {
    if (i < text.size() && (text[i] == U' ' || !is_sep(text[i]))) continue;
    cut |= i < text.size();
    if (!blank_sep) {
      fields.push_back(vfi_read(text, from, i, want, dp));
    } else {
      size_t before = fields.size();
      for (size_t k = from; k < i;) {
        if (text[k] == U' ') {
          k++;
          continue;
        }
        size_t e = k;
        while (e < i && text[e] != U' ') e++;
        fields.push_back(vfi_read(text, k, e, want, dp));
        k = e;
      }
      if (fields.size() == before && cut) fields.push_back(vfi_read(text, 0, 0, want, dp));
    }
    from = i + 1;
  }

  bool any_complex = false;
  for (const VfiField& f : fields) any_complex |= f.valid && f.complex && f.im != 0;
  ElType vt = any_complex ? cmpx : want;
  uint32_t n = uint32_t(fields.size());
  if (vt == cmpx && want == decf_dpd) {
    // A real field read as a decimal (⎕FR 1287) joins a complex result as
    // the nearest float64; one beyond the float64 range is not valid there.
    for (uint32_t i = 0; i < n; i++) {
      VfiField& f = fields[i];
      if (!f.valid || f.complex) continue;
      Decf x;
      std::memcpy(&x, decs[i].data(), 16);
      f.re = decimal_to_double(x);
      if (!std::isfinite(f.re)) f = VfiField{};
    }
  }
  try {
    LocalRoot z(new_vector(nested, 2), true);
    Pocket* valid = new_vector(int8, n);
    slots_of(z.p())[0] = addr_of(valid);
    int8_t* vd = static_cast<int8_t*>(data_of(valid));
    for (uint32_t i = 0; i < n; i++) vd[i] = fields[i].valid;
    narrow_in_place(valid);
    Pocket* vals = new_vector(vt, n);
    slots_of(z.p())[1] = addr_of(vals);
    char* d = static_cast<char*>(data_of(vals));
    if (vt == float64) {
      double* dd = reinterpret_cast<double*>(d);
      for (uint32_t i = 0; i < n; i++) dd[i] = fields[i].valid ? fields[i].re : 0;
      return z.give();
    }
    for (uint32_t i = 0; i < n; i++) {
      const VfiField& f = fields[i];
      if (vt == decf_dpd) {
        if (f.valid && !f.complex) {
          std::memcpy(d + 16 * size_t(i), decs[i].data(), 16);
        } else {
          BID_UINT128 zero = bid_to_dpd128(bid128_from_int32(0));
          std::memcpy(d + 16 * size_t(i), &zero, 16);
        }
      } else {
        double re = f.valid ? f.re : 0, im = f.valid ? f.im : 0;
        std::memcpy(d + 16 * size_t(i), &re, 8);
        std::memcpy(d + 16 * size_t(i) + 8, &im, 8);
      }
    }
    return z.give();
  } catch (const AplError& e) {
    if (e.en == WS_FULL) raise_error(LIMIT_ERROR);
    throw;
  }
}

// ================================================================ the primitives

void display_options_current(DisplayOptions* o, int32_t avu[256]) {
  o->pp = sysvar_int(SV_PP);
  o->pw = sysvar_int(SV_PW);
  o->fr = sysvar_int(SV_FR);
  o->avu = nullptr;
  Pocket* a = sysvar_slot(SV_AVU);
  if (!a || !is_array(a) || eltype_of(a) == nested || count_of(a) != 256) return;
  LocalRoot ra(a);
  Cursor c;
  cursor_open(&c, &ra);
  cursor_set_target(&c, int32);
  for (int i = 0; i < 256; i++) {
    cursor_next(&c);
    avu[i] = c.as_int();
  }
  ra.cursor = nullptr;
  o->avu = avu;
}

static Pocket* format_monadic(Pocket* w) {
  DisplayOptions o;
  int32_t avu[256];
  display_options_current(&o, avu);
  o.pw = 1 << 30;   // ⍕ folds nothing
  return format_array(w, o);
}

static Pocket* fmt_monadic(Pocket* w) {
  DisplayOptions o;
  int32_t avu[256];
  display_options_current(&o, avu);
  o.pw = 1 << 30;
  return format_matrix(w, o);
}

static Pocket* vfi_monadic(Pocket* w) {
  DisplayOptions o;
  int32_t avu[256];
  display_options_current(&o, avu);
  return display_vfi(nullptr, w, o);
}

static Pocket* vfi_dyadic(Pocket* a, Pocket* w) {
  DisplayOptions o;
  int32_t avu[256];
  display_options_current(&o, avu);
  return display_vfi(a, w, o);
}

constexpr uint8_t FN_FMT = 0x75;
constexpr uint8_t FN_VFI = 0x5E;

void display_register() {
  monadic_fn[TK_FORMAT] = format_monadic;
  sysname_set_monadic(FN_FMT, fmt_monadic);
  sysname_set_monadic(FN_VFI, vfi_monadic);
  sysname_set_dyadic(FN_VFI, vfi_dyadic);
}
