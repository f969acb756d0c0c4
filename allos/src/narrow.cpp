// narrow: element cursors, the conversion table and narrowing in place.
//
// The conversion table holds one fetch routine per (source, target) pair,
// stamped out by fetch_for<S, T>; conv_class() decides at compile time which
// rule a pair follows, so the rules live in one place.
//
// A fetch routine reads one element at c->pos, advances, and writes the
// converted value into c->value. Only the conversions to nested allocate, and
// they read and advance first: when the allocation compacts, the compactor
// moves c->pos and c->start with the pocket (the cursor hangs off a root).
#include "narrow.h"

#include <array>
#include <cmath>
#include <utility>

#include "error.h"
#include "memory1.h"
#include "memory3.h"
#include "pockutil.h"

// The decimal library is used with arguments by value, the rounding mode and
// the status flags passed on every call: the settings libbidgcc000 was built
// with (its three digits are call-by-reference, global rounding, global flags).
#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

// ================================================================ decimals
// Every use of the decimal library is in these few routines. Elements are
// held in DPD; the library computes in BID.

static BID_UINT128 decf_load(const void* p) {
  BID_UINT128 d;
  std::memcpy(&d, p, 16);
  return bid_dpd_to_bid128(d);
}

static void decf_store(void* p, BID_UINT128 b) {
  BID_UINT128 d = bid_to_dpd128(b);
  std::memcpy(p, &d, 16);
}

static double decf_to_double(const void* p) {
  _IDEC_flags flags = 0;
  return bid128_to_binary64(decf_load(p), BID_ROUNDING_TO_NEAREST, &flags);
}

static void decf_from_double(void* p, double x) {
  _IDEC_flags flags = 0;
  decf_store(p, binary64_to_bid128(x, BID_ROUNDING_TO_NEAREST, &flags));
}

static void decf_from_int(void* p, int32_t v) { decf_store(p, bid128_from_int32(v)); }

// True with *out set when the decimal is exactly an integer within int32.
static bool decf_exact_int(const void* p, int32_t* out) {
  _IDEC_flags flags = 0;
  int v = bid128_to_int32_xint(decf_load(p), &flags);  // inexact or invalid flag otherwise
  *out = v;
  return flags == 0;
}

// ================================================================ type classes

static constexpr bool is_small_int(ElType t) {
  return t == boolean || t == int8 || t == int16 || t == int32;
}
static constexpr bool is_wchar(ElType t) { return t == wchar8 || t == wchar16 || t == wchar32; }
static constexpr bool is_char(ElType t) { return t == char8 || is_wchar(t); }

// The rule that converts a source type to a target type.
enum ConvClass {
  CONV_COPY,         // same type
  CONV_NUMERIC,      // number to number: exact, fit test, or tolerant tests
  CONV_WIDTH,        // wchar to wchar: the code point must fit the target
  CONV_DOMAIN,       // number to character or back
  CONV_NONCE,        // char8 with wchar, rats, int64 to anything but itself and nested
  CONV_TO_NESTED,    // a new scalar per element
  CONV_FROM_NESTED,  // a simple scalar item, converted by its own type's routine
};

static constexpr ConvClass conv_class(ElType s, ElType t) {
  if (s == t) return CONV_COPY;                 // nested to nested copies the pointer
  if (s == rats || t == rats) return CONV_NONCE;
  if (s == int64 && t != nested) return CONV_NONCE;
  if (s == nested) return CONV_FROM_NESTED;
  if (t == nested) return CONV_TO_NESTED;
  if ((s == char8 && is_wchar(t)) || (is_wchar(s) && t == char8)) return CONV_NONCE;
  if (is_char(s) != is_char(t)) return CONV_DOMAIN;
  if (is_char(s)) return CONV_WIDTH;
  return CONV_NUMERIC;
}

// ================================================================ reading

template <class T> static T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T> static T read_raw(Cursor* c) {
  T v = load<T>(c->pos);
  c->pos += sizeof(T);
  return v;
}

static int32_t read_bit(Cursor* c) {
  int32_t v = (static_cast<uint8_t>(*c->pos) & c->mask) != 0;
  c->mask >>= 1;
  if (c->mask == 0) {
    c->mask = 128;
    c->pos++;
  }
  return v;
}

// The integer value of an element of boolean, int8, int16 or int32.
template <ElType S> static int32_t read_int(Cursor* c) {
  if constexpr (S == boolean) return read_bit(c);
  else if constexpr (S == int8) return read_raw<int8_t>(c);
  else if constexpr (S == int16) return read_raw<int16_t>(c);
  else return read_raw<int32_t>(c);
}

// The code point (or ⎕AV index) of a character element.
template <ElType S> static uint32_t read_char(Cursor* c) {
  if constexpr (S == char8 || S == wchar8) return read_raw<uint8_t>(c);
  else if constexpr (S == wchar16) return read_raw<uint16_t>(c);
  else return read_raw<uint32_t>(c);
}

// ================================================================ writing

template <class T> static void put(Cursor* c, T v) {
  std::memset(c->value, 0, sizeof c->value);
  std::memcpy(c->value, &v, sizeof v);
}

static void put_cmpx(Cursor* c, double re, double im) {
  std::memcpy(c->value, &re, 8);
  std::memcpy(c->value + 8, &im, 8);
}

[[noreturn]] static void fail(Cursor* c, int en) { raise_error(en, c->flag); }

// ================================================================ tolerance
// The tolerance is the fixed 1e-14, not ⎕CT: these are representation
// changes, and must agree however ⎕CT is set.

constexpr double TOL = 1e-14;

static bool in_int32_range(double a) { return a >= -2147483648.5 && a <= 2147483647.5; }

// x within a relative 1e-14 of an int32: that integer; else DOMAIN ERROR.
static int32_t tolerant_int(Cursor* c, double x) {
  double a = x * (1 + TOL);
  if (!in_int32_range(a)) fail(c, DOMAIN_ERROR);  // NaN lands here too
  double r = std::trunc(a);
  if (r == 0 && std::fabs(x) <= TOL) return 0;
  double b = x * (1 - TOL);
  if (!in_int32_range(b)) fail(c, DOMAIN_ERROR);
  if (std::trunc(b) != r) return static_cast<int32_t>(r);
  fail(c, DOMAIN_ERROR);
}

static int32_t tolerant_bool(Cursor* c, double x) {
  if (x >= -TOL && x <= TOL) return 0;
  if (x >= 1 - TOL && x <= 1 + TOL) return 1;
  fail(c, DOMAIN_ERROR);
}

static bool negligible_imag(double re, double im) {
  return std::fabs(im) <= TOL || std::fabs(im) <= TOL * std::fabs(re);
}

// ================================================================ numeric targets

// An exact integer into target T: the fit test of the target.
template <ElType T> static void put_int(Cursor* c, int32_t v) {
  if constexpr (T == boolean) {
    if (v != 0 && v != 1) fail(c, DOMAIN_ERROR);
    put<int32_t>(c, v);
  } else if constexpr (T == int8) {
    if (v < INT8_MIN || v > INT8_MAX) fail(c, DOMAIN_ERROR);
    put<int32_t>(c, v);
  } else if constexpr (T == int16) {
    if (v < INT16_MIN || v > INT16_MAX) fail(c, DOMAIN_ERROR);
    put<int32_t>(c, v);
  } else if constexpr (T == int32) {
    put<int32_t>(c, v);
  } else if constexpr (T == int64) {
    put<int64_t>(c, v);
  } else if constexpr (T == float64) {
    put<double>(c, v);
  } else if constexpr (T == cmpx) {
    put_cmpx(c, v, 0);
  } else {
    static_assert(T == decf_dpd);
    decf_from_int(c->value, v);
  }
}

// A real value into target T: tolerant tests for the integer targets.
template <ElType T> static void put_real(Cursor* c, double x) {
  if constexpr (T == boolean) put<int32_t>(c, tolerant_bool(c, x));
  else if constexpr (T == float64) put<double>(c, x);
  else if constexpr (T == cmpx) put_cmpx(c, x, 0);
  else if constexpr (T == decf_dpd) decf_from_double(c->value, x);
  else put_int<T>(c, tolerant_int(c, x));
}

template <ElType S, ElType T> static void fetch_numeric(Cursor* c) {
  if constexpr (is_small_int(S)) {
    put_int<T>(c, read_int<S>(c));
  } else if constexpr (S == float64) {
    put_real<T>(c, read_raw<double>(c));
  } else if constexpr (S == cmpx) {
    double re = load<double>(c->pos), im = load<double>(c->pos + 8);
    c->pos += 16;
    if (!negligible_imag(re, im)) fail(c, DOMAIN_ERROR);
    put_real<T>(c, re);
  } else {
    static_assert(S == decf_dpd);
    const char* p = c->pos;
    c->pos += 16;
    // A decimal beyond the float64 range has no float64 value.
    double x = decf_to_double(p);
    if (!std::isfinite(x)) fail(c, DOMAIN_ERROR);
    put_real<T>(c, x);
  }
}

// ================================================================ characters

template <ElType S, ElType T> static void fetch_width(Cursor* c) {
  uint32_t v = read_char<S>(c);
  if constexpr (T == wchar8) {
    if (v > 0xFF) fail(c, DOMAIN_ERROR);
  } else if constexpr (T == wchar16) {
    if (v > 0xFFFF) fail(c, DOMAIN_ERROR);
  }
  put<uint32_t>(c, v);
}

// ================================================================ copy

template <ElType S> static void fetch_copy(Cursor* c) {
  if constexpr (is_small_int(S)) put<int32_t>(c, read_int<S>(c));
  else if constexpr (is_char(S)) put<uint32_t>(c, read_char<S>(c));
  else if constexpr (S == nested) put<Addr>(c, read_raw<Addr>(c));
  else if constexpr (S == float64) put<double>(c, read_raw<double>(c));
  else if constexpr (S == int64) put<int64_t>(c, read_raw<int64_t>(c));
  else if constexpr (S == rats) {
    std::memset(c->value, 0, 16);
    std::memcpy(c->value, c->pos, 8);
    c->pos += 8;
  } else {
    static_assert(S == cmpx || S == decf_dpd);
    std::memcpy(c->value, c->pos, 16);
    c->pos += 16;
  }
}

// ================================================================ to nested
// Each element becomes a scalar pocket handed out with count 0. The element
// is read (and the cursor advanced) before anything is allocated.

// make_int_scalar and friends hand back a counted reference: a new pocket at
// count 1, or a cached one with its count raised. Dropping that reference
// without releasing leaves a new pocket floating at 0 and a cached one at the
// count it had.
static void put_floating(Cursor* c, Pocket* p) {
  p->refc--;
  put<Addr>(c, addr_of(p));
}

static bool is_int32_valued(double x) {
  return x >= -2147483648.0 && x <= 2147483647.0 && x == std::trunc(x);
}

template <ElType S> static void fetch_to_nested(Cursor* c) {
  if constexpr (S == boolean) {
    put<Addr>(c, addr_of(read_bit(c) ? perm_one() : perm_zero()));  // permanent: no count
  } else if constexpr (is_small_int(S)) {
    put_floating(c, make_int_scalar(read_int<S>(c)));
  } else if constexpr (S == int64) {
    uint64_t v = read_raw<uint64_t>(c);
    put_floating(c, make_int64_scalar(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)));
  } else if constexpr (S == float64) {
    double x = read_raw<double>(c);
    put_floating(c, is_int32_valued(x) ? make_int_scalar(static_cast<int64_t>(x))
                                       : make_float_scalar(x));
  } else if constexpr (S == cmpx || S == decf_dpd) {
    alignas(16) unsigned char bytes[16];
    std::memcpy(bytes, c->pos, 16);
    c->pos += 16;
    put_floating(c, make_float_type_scalar(S, bytes));
  } else {
    static_assert(is_char(S));
    uint32_t v = read_char<S>(c);
    Pocket* p = new_scalar(S);
    if constexpr (S == wchar32) std::memcpy(data_of(p), &v, 4);
    else if constexpr (S == wchar16) {
      uint16_t h = static_cast<uint16_t>(v);
      std::memcpy(data_of(p), &h, 2);
    } else {
      *static_cast<uint8_t*>(data_of(p)) = static_cast<uint8_t>(v);
    }
    put_floating(c, p);
  }
}

// ================================================================ from nested

static FetchFn conversion_of(ElType s, ElType t);  // the table, below

// The item must be a simple scalar; its value goes through its own type's
// routine. That routine allocates nothing (the target is simple), so a
// private cursor over the item's data is safe without a root.
template <ElType T> static void fetch_from_nested(Cursor* c) {
  Addr a = read_raw<Addr>(c);
  if (!is_pocket_ref(a)) fail(c, DOMAIN_ERROR);
  Pocket* item = pk(a);
  if (kind_of(item) != KIND_SIMPLE || rank_of(item) != 0) fail(c, DOMAIN_ERROR);
  Cursor sub;
  sub.start = sub.pos = static_cast<char*>(data_of(item));
  sub.mask = 128;
  sub.flag = c->flag;
  sub.source = eltype_of(item);
  sub.target = T;
  conversion_of(sub.source, T)(&sub);
  std::memcpy(c->value, sub.value, sizeof c->value);
}

// ================================================================ errors

template <int EN> static void fetch_error(Cursor* c) { fail(c, EN); }

// ================================================================ the table

template <ElType S, ElType T> static constexpr FetchFn fetch_for() {
  constexpr ConvClass k = conv_class(S, T);
  if constexpr (k == CONV_COPY) return fetch_copy<S>;
  else if constexpr (k == CONV_NUMERIC) return fetch_numeric<S, T>;
  else if constexpr (k == CONV_WIDTH) return fetch_width<S, T>;
  else if constexpr (k == CONV_DOMAIN) return fetch_error<DOMAIN_ERROR>;
  else if constexpr (k == CONV_NONCE) return fetch_error<NONCE_ERROR>;
  else if constexpr (k == CONV_TO_NESTED) return fetch_to_nested<S>;
  else return fetch_from_nested<T>;
}

template <size_t S, size_t... T>
static constexpr std::array<FetchFn, ELTYPE_COUNT> conversion_row(std::index_sequence<T...>) {
  return {fetch_for<static_cast<ElType>(S), static_cast<ElType>(T)>()...};
}

template <size_t... S>
static constexpr std::array<std::array<FetchFn, ELTYPE_COUNT>, ELTYPE_COUNT> conversion_rows(
    std::index_sequence<S...>) {
  return {conversion_row<S>(std::make_index_sequence<ELTYPE_COUNT>{})...};
}

// Row: source type; column: target type.
static constexpr std::array<std::array<FetchFn, ELTYPE_COUNT>, ELTYPE_COUNT> conversion_table =
    conversion_rows(std::make_index_sequence<ELTYPE_COUNT>{});

static FetchFn conversion_of(ElType s, ElType t) { return conversion_table[s][t]; }

static_assert(conv_class(int64, float64) == CONV_NONCE);
static_assert(conv_class(int64, wchar8) == CONV_NONCE);
static_assert(conv_class(char8, wchar32) == CONV_NONCE);
static_assert(conv_class(int32, char8) == CONV_DOMAIN);
static_assert(conv_class(nested, nested) == CONV_COPY);
static_assert(conv_class(rats, nested) == CONV_NONCE);

// ================================================================ cursors

// Blank is position 4 of the classic character set; U+0020 for Unicode.
constexpr uint32_t CHAR8_BLANK = 4;

// The prototype of an empty source, in the cursor's target type.
static void cursor_prototype(Cursor* c) {
  std::memset(c->value, 0, sizeof c->value);
  ElType t = c->target;
  if (t == char8) {
    put<uint32_t>(c, CHAR8_BLANK);
  } else if (is_wchar(t)) {
    put<uint32_t>(c, 0x20);
  } else if (t == decf_dpd) {
    decf_from_int(c->value, 0);
  } else if (t == nested) {
    Pocket* proto = c->source == nested ? nullptr
                    : is_char(c->source) ? perm_constant(CONST_BLANK)
                                         : perm_zero();
    put<Addr>(c, proto ? addr_of(proto) : load<Addr>(c->start));
  }
  // Every other numeric target's zero is all zero bytes.
}

static void cursor_rewind(Cursor* c) {
  c->pos = c->start;
  c->index = 0;
  c->mask = 128;
  c->fetch = conversion_table[c->source][c->target];
  if (c->count == 0) cursor_prototype(c);
  else std::memset(c->value, 0, sizeof c->value);
}

static void cursor_attach(Cursor* c, Pocket* p, int msgid) {
  if (p == nullptr || !is_array(p)) raise_error(DOMAIN_ERROR, msgid);
  c->source = c->target = eltype_of(p);
  c->rank = static_cast<uint8_t>(rank_of(p));
  std::memcpy(c->shape, shape_of(p), c->rank * sizeof(uint32_t));
  c->count = count_of(p);
  c->flag = msgid;
  c->start = static_cast<char*>(data_of(p));
  cursor_rewind(c);
}

void cursor_open(Cursor* c, LocalRoot* root, int msgid) {
  cursor_attach(c, root->p(), msgid);
  root->cursor = c;
}

void cursor_open_temp(Cursor* c, int temp_slot, int msgid) {
  TempSlot& s = temp_slots[temp_slot];
  cursor_attach(c, is_pocket_ref(s.p) ? pk(s.p) : nullptr, msgid);
  s.cursor = c;
}

void cursor_set_target(Cursor* c, ElType target, int flag) {
  c->target = target;
  if (flag != CURSOR_KEEP_FLAG) c->flag = flag;
  cursor_rewind(c);
}

void cursor_next(Cursor* c) {
  c->fetch(c);
  c->index++;
}

// ================================================================ narrowest type
// Each scanner ORs a block of elements into a summary and tests the summary
// once per block, so the inner loops carry no branches; it stops at the end
// of the first block that proves the widest answer.

constexpr uint32_t SCAN_BLOCK = 1024;  // elements tested between early-exit checks

// Levels of the integer ladder, narrowest first.
enum IntLevel { LEVEL_BOOLEAN, LEVEL_INT8, LEVEL_INT16, LEVEL_INT32 };
constexpr ElType level_type[] = {boolean, int8, int16, int32};

// Folds one int32 into the summaries: `raw` keeps every bit set anywhere
// (boolean while it is 0 or 1), `mag` the magnitude bits of v ^ (v >> 31),
// below 128 for int8 and below 32768 for int16.
static IntLevel int_level(uint32_t raw, uint32_t mag) {
  if ((raw & ~1u) == 0) return LEVEL_BOOLEAN;
  if (mag < 0x80) return LEVEL_INT8;
  if (mag < 0x8000) return LEVEL_INT16;
  return LEVEL_INT32;
}

// Blocks of whole words [i, end) of a run of `words` words.
static uint32_t block_end(uint32_t i, uint32_t words) {
  return words - i > SCAN_BLOCK ? i + SCAN_BLOCK : words;
}

static uint32_t word_at(const void* d, uint32_t i) {
  return load<uint32_t>(static_cast<const char*>(d) + 4 * i);
}

static ElType scan_int8(const uint8_t* d, uint32_t n) {
  uint32_t words = n / 4, acc = 0, i = 0;
  while (i < words) {
    for (uint32_t end = block_end(i, words); i < end; i++) acc |= word_at(d, i);
    if (acc & 0xFEFEFEFEu) return int8;  // four elements at once
  }
  for (i = 4 * words; i < n; i++) acc |= d[i];
  return (acc & 0xFEFEFEFEu) ? int8 : boolean;
}

static ElType scan_int16(const int16_t* d, uint32_t n) {
  uint32_t words = n / 2, raw = 0, mag = 0, i = 0;
  while (i < words) {
    for (uint32_t end = block_end(i, words); i < end; i++) {
      uint32_t w = word_at(d, i);
      raw |= w;
      // Each half's sign spread over its half and folded away: what remains
      // are the magnitude bits of both halves.
      mag |= w ^ (((w & 0x80008000u) >> 15) * 0xFFFFu);
    }
    if (mag & 0xFF80FF80u) return int16;
  }
  if (n & 1) {
    int32_t v = d[n - 1];
    raw |= static_cast<uint16_t>(v);
    mag |= static_cast<uint32_t>(v ^ (v >> 31));
  }
  if ((raw & ~0x00010001u) == 0) return boolean;  // two elements at once
  return (mag & 0xFF80FF80u) ? int16 : int8;
}

static ElType scan_int32(const int32_t* d, uint32_t n) {
  uint32_t raw = 0, mag = 0, i = 0;
  while (i < n) {
    for (uint32_t end = block_end(i, n); i < end; i++) {
      int32_t v = d[i];
      raw |= static_cast<uint32_t>(v);
      mag |= static_cast<uint32_t>(v ^ (v >> 31));
    }
    if (mag >= 0x8000) return int32;
  }
  return level_type[int_level(raw, mag)];
}

// The integer level of one exactly-integral double, or -1 when it is not one
// (non-integral, out of the int32 range, NaN or infinite). -0 is 0.
static int real_level(double x) {
  if (x == 0 || x == 1) return LEVEL_BOOLEAN;
  if (!(x >= -2147483648.0 && x <= 2147483647.0) || x != std::trunc(x)) return -1;
  int32_t v = static_cast<int32_t>(x);
  return int_level(static_cast<uint32_t>(v) | 2, static_cast<uint32_t>(v ^ (v >> 31)));
}

// float64 values (stride 1) or the real parts of cmpx values (stride 2).
static ElType scan_reals(const double* d, uint32_t n, uint32_t stride) {
  int level = LEVEL_BOOLEAN;
  for (uint32_t i = 0; i < n; i++) {
    int l = real_level(d[i * stride]);
    if (l < 0) return float64;
    if (l > level) level = l;
  }
  return level_type[level];
}

static ElType scan_float64(const double* d, uint32_t n) { return scan_reals(d, n, 1); }

static ElType scan_cmpx(const double* d, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (d[2 * i + 1] != 0) return cmpx;  // -0 counts as 0
  return scan_reals(d, n, 2);
}

static ElType scan_decf(const unsigned char* d, uint32_t n) {
  int level = LEVEL_BOOLEAN;
  for (uint32_t i = 0; i < n; i++) {
    int32_t v;
    if (!decf_exact_int(d + 16 * i, &v)) return decf_dpd;
    int l = int_level(static_cast<uint32_t>(v), static_cast<uint32_t>(v ^ (v >> 31)));
    if (l > level) level = l;
  }
  return level_type[level];
}

static ElType scan_wchar16(const uint16_t* d, uint32_t n) {
  uint32_t words = n / 2, acc = 0, i = 0;
  while (i < words) {
    for (uint32_t end = block_end(i, words); i < end; i++) acc |= word_at(d, i);
    if (acc & 0xFF00FF00u) return wchar16;  // two code points at once
  }
  if (n & 1) acc |= d[n - 1];
  return (acc & 0xFF00FF00u) ? wchar16 : wchar8;
}

static ElType scan_wchar32(const uint32_t* d, uint32_t n) {
  uint32_t acc = 0, i = 0;
  while (i < n) {
    for (uint32_t end = block_end(i, n); i < end; i++) acc |= d[i];
    if (acc > 0xFFFF) return wchar32;
  }
  return acc > 0xFF ? wchar16 : wchar8;
}

using ScanFn = ElType (*)(const void* data, uint32_t n);

template <class E, ElType (*F)(const E*, uint32_t)>
static ElType scan_as(const void* data, uint32_t n) {
  return F(static_cast<const E*>(data), n);
}

// Null: the type never narrows.
static constexpr std::array<ScanFn, ELTYPE_COUNT> make_scanners() {
  std::array<ScanFn, ELTYPE_COUNT> s{};
  s[int8] = scan_as<uint8_t, scan_int8>;
  s[int16] = scan_as<int16_t, scan_int16>;
  s[int32] = scan_as<int32_t, scan_int32>;
  s[float64] = scan_as<double, scan_float64>;
  s[cmpx] = scan_as<double, scan_cmpx>;
  s[decf_dpd] = scan_as<unsigned char, scan_decf>;
  s[wchar16] = scan_as<uint16_t, scan_wchar16>;
  s[wchar32] = scan_as<uint32_t, scan_wchar32>;
  return s;
}
static constexpr auto scanners = make_scanners();

ElType narrowest_type(ElType t, const void* data, uint32_t count) {
  ScanFn f = t < ELTYPE_COUNT ? scanners[t] : nullptr;
  return f ? f(data, count) : t;
}

// ================================================================ narrowing in place
// The scanner has proved that every element fits the narrower type exactly,
// so the rewrite needs no tests: one typed loop per (source, target) pair
// writes over the data area from its start. The narrower element never
// overtakes the element being read, and packed bits are stored only after the
// eight elements of their byte are read.

// The value of element i of a source as an integer (or code point).
template <ElType S> static int32_t int_at(const char* d, size_t i) {
  if constexpr (S == int8) return load<int8_t>(d + i);
  else if constexpr (S == int16) return load<int16_t>(d + 2 * i);
  else if constexpr (S == int32) return load<int32_t>(d + 4 * i);
  else if constexpr (S == wchar16) return load<uint16_t>(d + 2 * i);
  else if constexpr (S == wchar32) return static_cast<int32_t>(load<uint32_t>(d + 4 * i));
  else if constexpr (S == float64) return static_cast<int32_t>(load<double>(d + 8 * i));
  else if constexpr (S == cmpx) return static_cast<int32_t>(load<double>(d + 16 * i));
  else {
    static_assert(S == decf_dpd);
    int32_t v;
    decf_exact_int(d + 16 * i, &v);
    return v;
  }
}

// The C type of a narrowing target's element.
template <ElType T> struct Stored;
template <> struct Stored<int8> { using type = int8_t; };
template <> struct Stored<int16> { using type = int16_t; };
template <> struct Stored<int32> { using type = int32_t; };
template <> struct Stored<float64> { using type = double; };
template <> struct Stored<wchar8> { using type = uint8_t; };
template <> struct Stored<wchar16> { using type = uint16_t; };

template <ElType S, ElType T> static void rewrite(char* d, uint32_t n) {
  if constexpr (T == boolean) {
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint8_t byte = 0;
      for (uint32_t k = 0; k < 8; k++) byte = static_cast<uint8_t>(byte << 1 | int_at<S>(d, i + k));
      d[i >> 3] = static_cast<char>(byte);
    }
    if (i < n) {  // the last byte is padded with zero bits
      uint8_t byte = 0;
      for (uint32_t k = 0; k < 8; k++)
        byte = static_cast<uint8_t>(byte << 1 | (i + k < n ? int_at<S>(d, i + k) : 0));
      d[i >> 3] = static_cast<char>(byte);
    }
  } else {
    // Through a small buffer: a chunk is read whole before it is written, and
    // the conversion loop, free of the overlap, vectorises.
    using Out = typename Stored<T>::type;
    constexpr uint32_t CHUNK = 512;
    Out buf[CHUNK];
    for (uint32_t i = 0; i < n; i += CHUNK) {
      uint32_t k = n - i < CHUNK ? n - i : CHUNK;
      size_t at = i;  // 64-bit indexing: contiguous loads that vectorise
      if constexpr (S == cmpx && T == float64)
        for (size_t j = 0; j < k; j++) buf[j] = load<double>(d + 16 * (at + j));
      else
        for (size_t j = 0; j < k; j++) buf[j] = static_cast<Out>(int_at<S>(d, at + j));
      std::memcpy(d + sizeof(Out) * i, buf, sizeof(Out) * k);
    }
  }
}

using RewriteFn = void (*)(char* d, uint32_t n);

// Every (source, narrower target) pair that a scanner can answer.
static constexpr std::array<std::array<RewriteFn, ELTYPE_COUNT>, ELTYPE_COUNT> make_rewrites() {
  std::array<std::array<RewriteFn, ELTYPE_COUNT>, ELTYPE_COUNT> r{};
  r[int8][boolean] = rewrite<int8, boolean>;
  r[int16][boolean] = rewrite<int16, boolean>;
  r[int16][int8] = rewrite<int16, int8>;
  r[int32][boolean] = rewrite<int32, boolean>;
  r[int32][int8] = rewrite<int32, int8>;
  r[int32][int16] = rewrite<int32, int16>;
  r[float64][boolean] = rewrite<float64, boolean>;
  r[float64][int8] = rewrite<float64, int8>;
  r[float64][int16] = rewrite<float64, int16>;
  r[float64][int32] = rewrite<float64, int32>;
  r[cmpx][boolean] = rewrite<cmpx, boolean>;
  r[cmpx][int8] = rewrite<cmpx, int8>;
  r[cmpx][int16] = rewrite<cmpx, int16>;
  r[cmpx][int32] = rewrite<cmpx, int32>;
  r[cmpx][float64] = rewrite<cmpx, float64>;
  r[decf_dpd][boolean] = rewrite<decf_dpd, boolean>;
  r[decf_dpd][int8] = rewrite<decf_dpd, int8>;
  r[decf_dpd][int16] = rewrite<decf_dpd, int16>;
  r[decf_dpd][int32] = rewrite<decf_dpd, int32>;
  r[wchar16][wchar8] = rewrite<wchar16, wchar8>;
  r[wchar32][wchar8] = rewrite<wchar32, wchar8>;
  r[wchar32][wchar16] = rewrite<wchar32, wchar16>;
  return r;
}
static constexpr auto rewrites = make_rewrites();

// Data words of count elements of type t: whole words, as the allocator sizes them.
static uint32_t data_words(ElType t, uint32_t count) {
  uint64_t bits = static_cast<uint64_t>(count) << eltype_desc[t].log2bits;
  return static_cast<uint32_t>((bits + 31) / 32);
}

// Rewrites the data of p, of type `from`, as the narrower type `to`.
static void narrow_rewrite(Pocket* p, ElType from, ElType to) {
  uint32_t n = count_of(p);
  char* d = static_cast<char*>(data_of(p));
  if (to == boolean && n <= 1) {  // a one-element boolean is held as int8
    to = int8;
    if (from == int8) return;
  }

  RewriteFn f = rewrites[from][to];
  if (f == nullptr) system_error(2301, from * 16 + to);
  f(d, n);
  p->type = (p->type & ~(15u << 8)) | static_cast<uint32_t>(to) << 8;

  // Clear what follows the data in its last word, so that word-wide scans of
  // the array never see stale elements (a boolean rewrite pads its last byte
  // with zero bits itself).
  uint32_t dw = data_words(to, n);
  uint64_t used_bits = static_cast<uint64_t>(n) << eltype_desc[to].log2bits;
  char* end = d + (used_bits + 7) / 8;
  std::memset(end, 0, static_cast<size_t>(d + 4 * dw - end));

  uint32_t size = 3 + rank_of(p) + dw;
  if (size < size_of(p)) heap_shrink(p, size);
}

void narrow_in_place(Pocket* p) {
  constexpr uint32_t skip = TW_FIXED_TYPE | TW_NARROWED | TW_MAPPED;
  if (kind_of(p) != KIND_SIMPLE || (p->type & skip)) return;  // a mapped file is never written
  p->type |= TW_NARROWED;

  ElType from = eltype_of(p);
  ElType to = narrowest_type(from, data_of(p), count_of(p));
  if (to != from) narrow_rewrite(p, from, to);
}

void narrow_in_place_to(Pocket* p, ElType to) {
  constexpr uint32_t skip = TW_FIXED_TYPE | TW_NARROWED | TW_MAPPED;
  if (kind_of(p) != KIND_SIMPLE || (p->type & skip)) return;
  p->type |= TW_NARROWED;
  ElType from = eltype_of(p);
  if (to != from) narrow_rewrite(p, from, to);
}

// ================================================================ 64-bit from outside

constexpr int MSG_INT64_RANGE = 84;

static int64_t int64_at(const char* in, uint32_t i, bool swap_bytes) {
  uint64_t v = load<uint64_t>(in + 8 * i);
  if (swap_bytes) v = __builtin_bswap64(v);
  return static_cast<int64_t>(v);
}

void narrow_int64_to_int32(const void* in, int32_t* out, uint32_t n, bool swap_bytes) {
  const char* src = static_cast<const char*>(in);
  // Check everything first: an error leaves the output untouched.
  for (uint32_t i = 0; i < n; i++) {
    int64_t v = int64_at(src, i, swap_bytes);
    if (v != static_cast<int32_t>(v)) raise_error(LIMIT_ERROR, MSG_INT64_RANGE);
  }
  char* dst = reinterpret_cast<char*>(out);
  for (uint32_t i = 0; i < n; i++) {
    int32_t v = static_cast<int32_t>(int64_at(src, i, swap_bytes));
    std::memcpy(dst + 4 * i, &v, 4);
  }
}
