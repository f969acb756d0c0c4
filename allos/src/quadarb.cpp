#include "quadarb.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "error.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "sesloop.h"
#include "sysname.h"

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

void quadarb_register() {
  sysname_set_monadic(FN_ARBOUT, arbout_monadic);
  sysname_set_dyadic(FN_ARBOUT, arbout_dyadic);
  sysname_set_monadic(FN_ARBIN, arbin_monadic);
  sysname_set_dyadic(FN_ARBIN, arbin_dyadic);
}
