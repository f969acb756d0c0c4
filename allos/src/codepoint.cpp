/*
 * Implements the system functions registered under FN_UCS and FN_DL. Monadic FN_UCS maps
 * characters to code points and integers to characters, keeping the shape. Dyadic FN_UCS takes an
 * encoding name on the left: it encodes a character vector to UTF-8 or UTF-16 units, decodes such
 * units back to characters, and treats UTF-32 as the monadic form. Each path reads its argument
 * into a std::vector<int64_t> with read_values, works on that, and builds the result with ints_of
 * or chars_of, which narrow it in place. FN_DL sleeps in short slices and returns the seconds
 * waited.
 */
#include "codepoint.h"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "sysname.h"

constexpr uint8_t FN_UCS = 0x1E;
constexpr uint8_t FN_DL = 0x7A;
constexpr int MSG_INVALID_UTF8 = 68;
constexpr int64_t LAST_CODE_POINT = 0x10FFFF;

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }

// The elements of a simple array as integers (characters as code points):
// DOMAIN ERROR for a number that is not an integer.
static std::vector<int64_t> read_values(Pocket* w_in) {
  // The argument stays in a LocalRoot while the cursor walks it; numbers are read as float64
  // whatever their stored type.
  LocalRoot w(w_in);
  uint32_t n = count_of(w.p());
  std::vector<int64_t> v(n);
  bool chars = is_char_type(eltype_of(w.p()));
  Cursor c;
  cursor_open(&c, &w);
  if (!chars) cursor_set_target(&c, float64);
  for (uint32_t i = 0; i < n; i++) {
    cursor_next(&c);
    if (chars) {
      v[i] = c.as_char();
      continue;
    }
    double d = c.as_double();
    // Only integral values within 9e15 pass. That is below 2^53, so each such double is an exact
    // integer and the cast cannot overflow; 2.5 or 1e16 raise DOMAIN ERROR.
    if (d != std::nearbyint(d) || std::fabs(d) > 9e15) raise_error(DOMAIN_ERROR);
    v[i] = static_cast<int64_t>(d);
  }
  // The root's cursor field is cleared before c, a local, goes out of scope.
  w.cursor = nullptr;
  return v;
}

// Characters with the given code points, shaped like `like` (null: a vector).
static Pocket* chars_of(const std::vector<int64_t>& v, Pocket* like) {
  LocalRoot rl(like);
  uint32_t n = uint32_t(v.size());
  Pocket* z;
  if (rl.p()) {
    uint32_t r = rank_of(rl.p());
    // A rank-0 model gives a scalar; otherwise the model's axes are copied, so the result takes
    // its shape.
    z = r ? new_array(wchar32, r, n) : new_scalar(wchar32);
    for (uint32_t k = 0; k < r; k++) shape_of(z)[k] = shape_of(rl.p())[k];
  } else {
    z = new_vector(wchar32, n);
  }
  for (uint32_t i = 0; i < n; i++) static_cast<uint32_t*>(data_of(z))[i] = static_cast<uint32_t>(v[i]);
  // The result is built as wchar32 and then narrowed, so each value only has to fit in 32 bits
  // here.
  narrow_in_place(z);
  return z;
}

static Pocket* ints_of(const std::vector<int64_t>& v, Pocket* like) {
  LocalRoot rl(like);
  uint32_t n = uint32_t(v.size());
  Pocket* z;
  if (rl.p()) {
    uint32_t r = rank_of(rl.p());
    z = r ? new_array(int32, r, n) : new_scalar(int32);
    for (uint32_t k = 0; k < r; k++) shape_of(z)[k] = shape_of(rl.p())[k];
  } else {
    z = new_vector(int32, n);
  }
  for (uint32_t i = 0; i < n; i++) static_cast<int32_t*>(data_of(z))[i] = static_cast<int32_t>(v[i]);
  narrow_in_place(z);
  return z;
}

static void need_simple(Pocket* w) {
  // Non-arrays and nested arrays raise DOMAIN ERROR.
  if (!is_array(w) || eltype_of(w) == nested) raise_error(DOMAIN_ERROR);
}

static Pocket* ucs_plain(Pocket* w) {
  std::vector<int64_t> v = read_values(w);
  // Characters become code points of the same shape. Numbers must lie in 0..0x10FFFF before they
  // become characters: 65 gives 'A'.
  if (is_char_type(eltype_of(w))) return ints_of(v, w);
  for (int64_t c : v)
    if (c < 0 || c > LAST_CODE_POINT) raise_error(DOMAIN_ERROR);
  return chars_of(v, w);
}

static Pocket* ucs_monadic(Pocket* w) {
  need_simple(w);
  return ucs_plain(w);
}

enum Encoding { ENC_UTF32, ENC_UTF16, ENC_UTF8 };

static Encoding encoding_named(Pocket* a) {
  // The name must be a character scalar or vector, matched exactly, case included, against the
  // three names; anything else is DOMAIN ERROR.
  if (!is_array(a) || !is_char_type(eltype_of(a)) || rank_of(a) > 1) raise_error(DOMAIN_ERROR);
  std::vector<int64_t> name = read_values(a);
  static const char* const names[] = {"UTF-32", "UTF-16", "UTF-8"};
  for (int e = 0; e < 3; e++) {
    std::string s = names[e];
    if (name.size() != s.size()) continue;
    bool same = true;
    for (size_t i = 0; i < s.size(); i++) same &= name[i] == s[i];
    if (same) return static_cast<Encoding>(e);
  }
  raise_error(DOMAIN_ERROR);
}

static std::vector<int64_t> utf16_units(const std::vector<int64_t>& cps) {
  std::vector<int64_t> out;
  out.reserve(cps.size() * 2);
  for (int64_t c : cps) {
    // Values below 65536 pass as one unit, lone surrogates included. Example: 0x1F600 gives
    // (0x1F600 - 65536) / 1024 = 0x3D, so 0xD83D, then 0x1F600 % 1024 = 0x200, so 0xDE00. The
    // modulus works because 65536 is a multiple of 1024.
    if (c < 65536) {
      out.push_back(c);
    } else {
      out.push_back(0xD800 + (c - 65536) / 1024);
      out.push_back(0xDC00 + c % 1024);
    }
  }
  return out;
}

static std::vector<int64_t> utf16_decode(const std::vector<int64_t>& u) {
  std::vector<int64_t> out;
  for (size_t i = 0; i < u.size(); i++) {
    int64_t x = u[i];
    // Every unit must lie in 0..0xFFFF. A high surrogate must be followed by a low one and the
    // pair is consumed together; a low surrogate alone is kept as it is.
    if (x < 0 || x > 0xFFFF) raise_error(DOMAIN_ERROR);
    if (x < 0xD800 || x > 0xDBFF) {
      out.push_back(x);
      continue;
    }
    if (i + 1 >= u.size() || u[i + 1] < 0xDC00 || u[i + 1] > 0xDFFF) raise_error(DOMAIN_ERROR);
    out.push_back(65536 + (x - 0xD800) * 1024 + (u[i + 1] - 0xDC00));
    i++;
  }
  return out;
}

static std::vector<int64_t> utf8_bytes(const std::vector<int64_t>& cps) {
  std::vector<int64_t> out;
  out.reserve(cps.size() * 4);
  for (int64_t c : cps) {
    if (c < 0x80) {
      out.push_back(c);
    } else if (c < 0x800) {
      out.push_back(0xC0 | (c >> 6));
      out.push_back(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out.push_back(0xE0 | (c >> 12));
      out.push_back(0x80 | ((c >> 6) & 0x3F));
      out.push_back(0x80 | (c & 0x3F));
    } else {
      out.push_back(0xF0 | (c >> 18));
      out.push_back(0x80 | ((c >> 12) & 0x3F));
      out.push_back(0x80 | ((c >> 6) & 0x3F));
      out.push_back(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The standard rules: shortest forms only, no surrogates, nothing above
// U+10FFFF.
static std::vector<int64_t> utf8_decode(const std::vector<int64_t>& b) {
  std::vector<int64_t> out;
  size_t i = 0, n = b.size();
  // Every failure raises DOMAIN ERROR with message MSG_INVALID_UTF8.
  auto bad = [] { raise_error(DOMAIN_ERROR, MSG_INVALID_UTF8); };
  while (i < n) {
    int64_t x = b[i];
    if (x < 0 || x > 255) bad();
    int len = 0;
    int64_t cp = 0, min = 0;
    // min is the smallest code point each length may encode: C0 80 decodes to 0, below 0x80, and
    // is rejected as overlong.
    if (x < 0x80) {
      len = 1, cp = x, min = 0;
    } else if ((x & 0xE0) == 0xC0) {
      len = 2, cp = x & 0x1F, min = 0x80;
    } else if ((x & 0xF0) == 0xE0) {
      len = 3, cp = x & 0x0F, min = 0x800;
    } else if ((x & 0xF8) == 0xF0) {
      len = 4, cp = x & 0x07, min = 0x10000;
    } else {
      bad();
    }
    // A sequence running past the end of the bytes fails.
    if (i + len > n) bad();
    for (int k = 1; k < len; k++) {
      int64_t y = b[i + k];
      if (y < 0 || y > 255 || (y & 0xC0) != 0x80) bad();
      cp = cp << 6 | (y & 0x3F);
    }
    if (cp < min || cp > LAST_CODE_POINT || (cp >= 0xD800 && cp <= 0xDFFF)) bad();
    out.push_back(cp);
    i += len;
  }
  return out;
}

static Pocket* ucs_dyadic(Pocket* a, Pocket* w) {
  need_simple(w);
  Encoding e = encoding_named(a);
  // The encoding is checked before the rank, so a bad name with a matrix gives DOMAIN ERROR rather
  // than RANK ERROR.
  if (rank_of(w) > 1) raise_error(RANK_ERROR);
  if (e == ENC_UTF32) return ucs_plain(w);
  bool chars = is_char_type(eltype_of(w));
  std::vector<int64_t> v = read_values(w);
  // Characters encode to integer units and numbers decode to characters. Results are always
  // vectors (nullptr model), since the unit count differs from the input's. Example: "UTF-8" with
  // 'é' gives 195 169.
  if (e == ENC_UTF16) return chars ? ints_of(utf16_units(v), nullptr) : chars_of(utf16_decode(v), nullptr);
  return chars ? ints_of(utf8_bytes(v), nullptr) : chars_of(utf8_decode(v), nullptr);
}

// ⎕DL: waits, a slice at a time so that an interrupt ends the wait.
static Pocket* dl_monadic(Pocket* w) {
  // Only a single number is accepted: characters or nested arrays raise DOMAIN ERROR, and any
  // count other than one raises LENGTH ERROR.
  if (!is_array(w) || eltype_of(w) == nested || is_char_type(eltype_of(w))) raise_error(DOMAIN_ERROR);
  if (count_of(w) != 1) raise_error(LENGTH_ERROR);
  LocalRoot rw(w);
  Cursor c;
  cursor_open(&c, &rw);
  cursor_set_target(&c, float64);
  cursor_next(&c);
  double s = c.as_double();
  rw.cursor = nullptr;
  if (s < 0) raise_error(DOMAIN_ERROR);
  // Waits above 2147483 seconds raise LIMIT ERROR; zero returns 0 at once, without reading the
  // clock.
  if (s > 2147483) raise_error(LIMIT_ERROR);
  if (s == 0) return make_float_scalar(0);
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration<double>(s);
  // Sleeps at most 50 ms at a time, rechecking the deadline and exec_weak_interrupt after each
  // slice, so an interrupt ends the wait within about one slice.
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    if (exec_weak_interrupt) break;   // the executor signals it at the next statement
    auto step = std::chrono::duration<double>(until - now);
    std::this_thread::sleep_for(step < std::chrono::milliseconds(50) ? step : std::chrono::duration<double>(0.05));
  }
  // Returns the seconds actually elapsed: fewer when interrupted, and possibly slightly more than
  // s because of sleep granularity.
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return make_float_scalar(waited);
}

void codepoint_register() {
  // Both valences of FN_UCS are registered under one key; FN_DL gets only a monadic form.
  sysname_set_monadic(FN_UCS, ucs_monadic);
  sysname_set_dyadic(FN_UCS, ucs_dyadic);
  sysname_set_monadic(FN_DL, dl_monadic);
}
