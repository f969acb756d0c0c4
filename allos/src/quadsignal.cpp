#include "quadsignal.h"

#include <string>

#include "error.h"
#include "errrec.h"
#include "memory3.h"
#include "msgcat.h"
#include "narrow.h"
#include "sysname.h"

// ================================================================ reading arguments

static bool is_simple(Pocket* p) { return is_array(p) && eltype_of(p) != nested; }
static bool is_char_array(Pocket* p) { return is_simple(p) && (eltype_desc[eltype_of(p)].flags & EF_CHAR); }
static bool is_numeric_array(Pocket* p) {
  return is_simple(p) && (eltype_desc[eltype_of(p)].flags & EF_NUMERIC);
}
static Pocket* item(Pocket* p, uint32_t i) { return pk(slots_of(p)[i]); }

// The characters of a character scalar or vector; false when one of them
// needs 32 bits (messages are kept as 16-bit text).
static bool read_chars(Pocket* p, std::u16string* out) {
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, wchar32);
  out->clear();
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    if (c.as_char() > 0xFFFF) return false;
    out->push_back(static_cast<char16_t>(c.as_char()));
  }
  return true;
}

// A text value: a character scalar or vector of 16-bit characters.
static bool read_text(Pocket* p, std::u16string* out) {
  return is_char_array(p) && rank_of(p) <= 1 && read_chars(p, out);
}

// A single integer: a simple numeric array of one element, rank 0 or 1.
// DOMAIN ERROR with msgid when it is no integer.
static bool read_integer(Pocket* p, int32_t* out, int msgid) {
  if (!is_numeric_array(p) || rank_of(p) > 1 || count_of(p) != 1) return false;
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r, msgid);
  cursor_set_target(&c, int32, msgid);
  cursor_next(&c);
  *out = c.as_int();
  return true;
}

static bool signal_number_ok(int32_t n) { return n >= 1 && n <= 999; }

[[noreturn]] static void raise_signalled(AplError e) {
  e.flags |= ERR_SIGNALLED;
  raise_event(std::move(e));
}

// ================================================================ ⎕DMX-style name-value pairs

enum PairName { PAIR_EN, PAIR_EM, PAIR_MESSAGE, PAIR_OS_ERROR, PAIR_VENDOR, PAIR_NAMES };
static const char16_t* const pair_names[PAIR_NAMES] = {u"EN", u"EM", u"Message", u"OSError", u"Vendor"};

static int pair_name(Pocket* name) {
  std::u16string s;
  if (!read_text(name, &s)) raise_error(DOMAIN_ERROR, MSG_DMX_NAME);
  for (int k = 0; k < PAIR_NAMES; k++)
    if (s == pair_names[k]) return k;
  raise_error(DOMAIN_ERROR, MSG_DMX_NAME);
}

// OSError: (system) (code) (text).
static void pair_os_error(Pocket* v, AplError& e) {
  if (!is_array(v) || eltype_of(v) != nested || rank_of(v) != 1 || count_of(v) != 3)
    raise_error(DOMAIN_ERROR, MSG_DMX_VALUE);
  int32_t source, code;
  if (!read_integer(item(v, 0), &source, MSG_DMX_VALUE) || !read_integer(item(v, 1), &code, MSG_DMX_VALUE) ||
      !read_text(item(v, 2), &e.os_text))
    raise_error(DOMAIN_ERROR, MSG_DMX_VALUE);
  e.os_source = source;
  e.os_code = code;
}

static void pair_value(int k, Pocket* v, AplError& e) {
  switch (k) {
    case PAIR_EN: {
      int32_t n;
      if (!read_integer(v, &n, MSG_DMX_VALUE)) raise_error(DOMAIN_ERROR, MSG_DMX_VALUE);
      if (!signal_number_ok(n)) raise_error(DOMAIN_ERROR, MSG_SIGNAL_NUMBER);
      e.en = n;
      return;
    }
    case PAIR_EM:
      if (!read_text(v, &e.em)) raise_error(DOMAIN_ERROR, MSG_DMX_VALUE);
      if (!e.em.empty()) e.flags |= ERR_EM;
      return;
    case PAIR_MESSAGE:
      if (!read_text(v, &e.message)) raise_error(DOMAIN_ERROR, MSG_DMX_VALUE);
      e.flags |= ERR_MESSAGE;
      return;
    case PAIR_OS_ERROR: pair_os_error(v, e); return;
    case PAIR_VENDOR:
      if (!read_text(v, &e.vendor)) raise_error(DOMAIN_ERROR, MSG_DMX_VALUE);
      return;
  }
}

// The pairs stand as a vector of two-item vectors, as one such pair alone
// (its name is simple text where a list would have a pair), or as the rows
// of a two-column matrix; the whole may be enclosed.
[[noreturn]] static void signal_pairs(Pocket* w) {
  Pocket* v = w;
  if (rank_of(v) == 0) v = item(v, 0);
  if (!is_array(v) || eltype_of(v) != nested || rank_of(v) == 0 || rank_of(v) > 2)
    raise_error(RANK_ERROR, MSG_DMX_FORMAT);
  uint32_t pairs;
  bool one_pair = false;
  if (rank_of(v) == 2) {
    if (shape_of(v)[1] != 2) raise_error(LENGTH_ERROR, MSG_DMX_FORMAT);
    pairs = shape_of(v)[0];
  } else {
    one_pair = count_of(v) == 2 && is_char_array(item(v, 0));
    pairs = one_pair ? 1 : count_of(v);
  }
  AplError e{0, 0};
  bool seen[PAIR_NAMES] = {};
  for (uint32_t i = 0; i < pairs; i++) {
    Pocket *name, *value;
    if (rank_of(v) == 2 || one_pair) {
      name = item(v, 2 * i);
      value = item(v, 2 * i + 1);
    } else {
      Pocket* pair = item(v, i);
      if (rank_of(pair) != 1) raise_error(RANK_ERROR, MSG_DMX_FORMAT);
      if (count_of(pair) != 2) raise_error(LENGTH_ERROR, MSG_DMX_FORMAT);
      // A simple pair would name a property with one character: there is none.
      if (eltype_of(pair) != nested) raise_error(DOMAIN_ERROR, MSG_DMX_NAME);
      name = item(pair, 0);
      value = item(pair, 1);
    }
    int k = pair_name(name);
    if (seen[k]) raise_error(DOMAIN_ERROR, MSG_DMX_DUPLICATE);
    seen[k] = true;
    pair_value(k, value, e);
  }
  if (!seen[PAIR_EN]) raise_error(DOMAIN_ERROR, MSG_DMX_FORMAT);
  raise_signalled(std::move(e));
}

// ================================================================ ⎕SIGNAL

static Pocket* signal(Pocket* a, Pocket* w) {
  if (!is_array(w)) raise_error(DOMAIN_ERROR, MSG_SIGNAL_NUMBER);
  if (eltype_of(w) == nested) {
    if (count_of(w) == 0) return nullptr;
    if (a) raise_error(DOMAIN_ERROR, MSG_DMX_WITH_LEFT);
    signal_pairs(w);
  }
  if (rank_of(w) > 1) raise_error(RANK_ERROR, MSG_SIGNAL_NUMBER);
  if (count_of(w) == 0) return nullptr;
  if (!is_numeric_array(w)) raise_error(DOMAIN_ERROR, MSG_SIGNAL_NUMBER);
  int32_t first = 0;
  {
    LocalRoot rw(w);
    Cursor c;
    cursor_open(&c, &rw, MSG_SIGNAL_NUMBER);
    cursor_set_target(&c, int32, MSG_SIGNAL_NUMBER);
    for (uint32_t i = 0; i < c.count; i++) {
      cursor_next(&c);
      if (!signal_number_ok(c.as_int())) raise_error(DOMAIN_ERROR, MSG_SIGNAL_NUMBER);
      if (i == 0) first = c.as_int();
    }
  }
  AplError e{first, 0};
  if (a) {
    if (!is_char_array(a)) raise_error(DOMAIN_ERROR, MSG_SIGNAL_TEXT);
    if (rank_of(a) > 1 || !read_chars(a, &e.em)) raise_error(RANK_ERROR, MSG_SIGNAL_TEXT);
    // An empty text leaves the standard message.
    if (!e.em.empty()) e.flags |= ERR_EM;
  }
  raise_signalled(std::move(e));
}

Pocket* quadsignal_monadic(Pocket* w) { return signal(nullptr, w); }
Pocket* quadsignal_dyadic(Pocket* a, Pocket* w) { return signal(a, w); }

// The index byte of ⎕SIGNAL.
constexpr uint8_t FN_SIGNAL = 0x67;

void quadsignal_register() {
  sysname_set_monadic(FN_SIGNAL, quadsignal_monadic);
  sysname_set_dyadic(FN_SIGNAL, quadsignal_dyadic);
}
