#include "sysvar.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "space.h"
#include "stack.h"
#include "startup.h"
#include "sysname.h"

// The decimal library as narrow.cpp uses it: arguments by value, the
// rounding mode and the status flags passed on every call.
#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

// ================================================================ ⎕AVU of a clear workspace

const uint16_t avu_default[256] = {
    0, 8, 10, 13, 32, 12, 6, 7, 27, 9, 9014, 619, 37, 39, 9082, 9077,
    95, 97, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 1, 2, 175, 46, 9068,
    48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 3, 8866, 165, 36, 163, 162,
    8710, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79,
    80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 4, 5, 253, 183, 127,
    9049, 193, 194, 195, 199, 200, 202, 203, 204, 205, 206, 207, 208, 210, 211, 212,
    213, 217, 218, 219, 221, 254, 227, 236, 240, 242, 245, 123, 8364, 125, 8867, 9015,
    168, 192, 196, 197, 198, 9064, 201, 209, 214, 216, 220, 223, 224, 225, 226, 228,
    229, 230, 231, 232, 233, 234, 235, 237, 238, 239, 241, 91, 47, 9023, 92, 9024,
    60, 8804, 61, 8805, 62, 8800, 8744, 8743, 45, 43, 247, 215, 63, 8714, 9076, 126,
    8593, 8595, 9075, 9675, 42, 8968, 8970, 8711, 8728, 40, 8834, 8835, 8745, 8746, 8869, 8868,
    124, 59, 44, 9073, 9074, 9042, 9035, 9033, 9021, 8854, 9055, 9017, 33, 9045, 9038, 9067,
    9066, 8801, 8802, 243, 244, 246, 248, 34, 35, 30, 38, 180, 9496, 9488, 9484, 9492,
    9532, 9472, 9500, 9508, 9524, 9516, 9474, 64, 249, 250, 251, 94, 252, 96, 8739, 182,
    58, 9079, 191, 161, 8900, 8592, 8594, 9053, 41, 93, 31, 160, 167, 9109, 9054, 9059,
};

// ================================================================ small builders

static Pocket* fixed(Pocket* p) {
  p->type |= TW_FIXED_TYPE;
  return p;
}

static Pocket* fixed_int32(int32_t v) {
  Pocket* p = new_scalar(int32);
  std::memcpy(data_of(p), &v, 4);
  return fixed(p);
}

static Pocket* fixed_float(double d) {
  Pocket* p = new_scalar(float64);
  std::memcpy(data_of(p), &d, 8);
  return fixed(p);
}

static Pocket* shared_ref(Pocket* p) {
  take_ref(p);
  return p;
}

static Pocket* wchar32_vector(const std::u32string& s) {
  Pocket* p = new_vector(wchar32, uint32_t(s.size()));
  std::memcpy(data_of(p), s.data(), 4 * s.size());
  return p;
}

static Pocket* utf16_vector(const char16_t* s, size_t n) {
  Pocket* p = new_vector(wchar16, uint32_t(n));
  std::memcpy(data_of(p), s, 2 * n);
  return p;
}

// ================================================================ decimals

static BID_UINT128 dpd_load(const void* p) {
  BID_UINT128 d;
  std::memcpy(&d, p, 16);
  return bid_dpd_to_bid128(d);
}

static Pocket* fixed_decimal(const char* text) {
  _IDEC_flags flags = 0;
  BID_UINT128 b = bid128_from_string(const_cast<char*>(text), BID_ROUNDING_TO_NEAREST, &flags);
  BID_UINT128 d = bid_to_dpd128(b);
  Pocket* p = new_scalar(decf_dpd);
  std::memcpy(data_of(p), &d, 16);
  return fixed(p);
}

// ================================================================ where each variable lives

constexpr int SYSERR_SYSVAR_BLOCK = 1020;   // a value block is missing, short, or holds a bad value

struct Placement {
  int8_t root;   // RS_SV_SESSION, RS_SV_WORKSPACE, RS_SV_NAMESPACE; -1: kept in no block
  int8_t slot;
};

static const Placement placement[SYSVAR_COUNT] = {
    {RS_SV_NAMESPACE, NS_CT},    {RS_SV_NAMESPACE, NS_DIV},  {RS_SV_NAMESPACE, NS_IO},
    {RS_SV_WORKSPACE, WS_LX},    {RS_SV_NAMESPACE, NS_PP},   {RS_SV_SESSION, SS_PW},
    {RS_SV_NAMESPACE, NS_RL},    {RS_SV_NAMESPACE, NS_RTL},  {RS_SV_WORKSPACE, WS_TRAP},
    {RS_SV_WORKSPACE, WS_SM},    {RS_SV_WORKSPACE, WS_WSID}, {-1, 0},   // ⎕
    {-1, 0},                     {RS_SV_SESSION, SS_SE},     {-1, 0},   // ⍞, ⎕SE, unused
    {RS_SV_NAMESPACE, NS_ML},    {RS_SV_SESSION, SS_PATH},   {RS_SV_NAMESPACE, NS_WX},
    {RS_SV_NAMESPACE, NS_USING}, {RS_SV_NAMESPACE, NS_AVU},  {RS_SV_WORKSPACE, WS_TNAME},
    {RS_SV_WORKSPACE, WS_FR},    {RS_SV_WORKSPACE, WS_DCT},  {RS_SV_WORKSPACE, WS_DMX},
};

static Addr* slot_addr(int index) {
  const Placement& pl = placement[index];
  Pocket* block = root_pocket(pl.root);
  if (!block || count_of(block) <= uint32_t(pl.slot)) system_error(SYSERR_SYSVAR_BLOCK, index);
  return &slots_of(block)[pl.slot];
}

Pocket* sysvar_slot(int index) {
  if (index < 0 || index >= SYSVAR_COUNT || placement[index].root < 0) return nullptr;
  Addr a = *slot_addr(index);
  return is_pocket_ref(a) ? pk(a) : nullptr;
}

// ================================================================ starting values

struct StartRow {
  uint8_t index;
  int32_t before, lo, hi;
  const char* param;
};
static const StartRow start_rows[] = {
    {SV_DIV, 0, 0, 1, "DEFAULT_DIV"},
    {SV_IO, 1, 0, 1, "DEFAULT_IO"},
    {SV_PP, 10, 1, 34, "DEFAULT_PP"},
    {SV_PW, 76, 42, 32767, "SESSION_COLS"},
    {SV_RL, 16807, 1, 2147483646, "DEFAULT_RL"},
    {SV_RTL, 0, 0, 32767, "DEFAULT_RTL"},
    {SV_ML, 1, 0, 3, "DEFAULT_ML"},
    {SV_WX, 3, 0, 3, "DEFAULT_WX"},
    {SV_FR, 645, 645, 1287, "DEFAULT_FR"},
};

static int32_t starting[SYSVAR_COUNT];
static bool config_read = false;

static const StartRow* start_row(int index) {
  for (const StartRow& r : start_rows)
    if (r.index == index) return &r;
  return nullptr;
}

// The configured value replaces the starting value only when it is a number
// within the row's range: text without leading digits counts as missing.
void sysvar_read_config() {
  for (int i = SV_DCT; i >= 0; i--) {
    const StartRow* r = start_row(i);
    if (!r) continue;
    starting[i] = r->before;
    std::optional<std::string> text = param_get(r->param);
    if (!text) continue;
    const char* s = text->c_str();
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (end == s) continue;
    if (i == SV_PW) {
      if (v >= 43 && v <= 32768) starting[i] = int32_t(v - 1);
      continue;
    }
    if (v < r->lo || v > r->hi) continue;
    if (i == SV_FR && v != 645 && v != 1287) continue;
    starting[i] = int32_t(v);
  }
  config_read = true;
}

int32_t sysvar_starting_value(int index) {
  if (!config_read) sysvar_read_config();
  return starting[index];
}

// ================================================================ checking values
//
// Each check takes the value offered (borrowed) and returns the pocket to
// store, with a reference for the slot; it raises before anything changes.

static void need_array(Pocket* v) {
  if (!v || !is_array(v)) raise_error(DOMAIN_ERROR);
}

static bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }

// One element converted to `to`: LENGTH ERROR unless exactly one, DOMAIN
// ERROR when the element does not convert exactly.
static void one_element(Pocket* v, ElType to, Cursor* c) {
  need_array(v);
  if (count_of(v) != 1) raise_error(LENGTH_ERROR);
  LocalRoot r(v);
  cursor_open(c, &r);
  cursor_set_target(c, to);
  cursor_next(c);
}

static int32_t one_int(Pocket* v) {
  Cursor c;
  one_element(v, int32, &c);
  return c.as_int();
}

static Pocket* int_in_range(Pocket* v, int32_t lo, int32_t hi) {
  int32_t x = one_int(v);
  if (x < lo || x > hi) raise_error(DOMAIN_ERROR);
  return fixed_int32(x);
}

// ⎕IO and ⎕DIV hold the shared scalars 0 and 1 themselves.
static Pocket* boolean_value(Pocket* v) {
  Cursor c;
  one_element(v, boolean, &c);
  return shared_ref(c.as_int() ? perm_one() : perm_zero());
}

static Pocket* check_ct(Pocket* v) {
  Cursor c;
  one_element(v, float64, &c);
  double x = c.as_double();
  if (!(x >= 0 && x <= std::ldexp(1.0, -32))) raise_error(DOMAIN_ERROR);
  return fixed_float(x);
}

static Pocket* check_dct(Pocket* v) {
  Cursor c;
  one_element(v, decf_dpd, &c);
  BID_UINT128 x = dpd_load(c.value);
  _IDEC_flags flags = 0;
  BID_UINT128 limit = bid128_from_string(const_cast<char*>("2.3283064365386962890625E-10"),
                                         BID_ROUNDING_TO_NEAREST, &flags);
  if (!bid128_isFinite(x) || (bid128_isSigned(x) && !bid128_isZero(x)) ||
      bid128_quiet_greater(x, limit, &flags))
    raise_error(DOMAIN_ERROR);
  Pocket* p = new_scalar(decf_dpd);
  std::memcpy(data_of(p), c.value, 16);
  return fixed(p);
}

static Pocket* check_io(Pocket* v) { return boolean_value(v); }
static Pocket* check_div(Pocket* v) { return boolean_value(v); }
static Pocket* check_pp(Pocket* v) { return int_in_range(v, 1, 34); }
static Pocket* check_pw(Pocket* v) { return int_in_range(v, 42, 32767); }
static Pocket* check_rtl(Pocket* v) { return int_in_range(v, 0, 32767); }
static Pocket* check_ml(Pocket* v) { return int_in_range(v, 0, 3); }

static Pocket* check_wx(Pocket* v) {
  int32_t x = one_int(v);
  if (x != 0 && x != 1 && x != 3) raise_error(DOMAIN_ERROR);
  return fixed_int32(x);
}

static Pocket* check_fr(Pocket* v) {
  int32_t x = one_int(v);
  if (x != 645 && x != 1287) raise_error(DOMAIN_ERROR);
  return fixed_int32(x);
}

// The characters of a rank 0 or 1 value, converted to wchar32 (DOMAIN ERROR
// for anything but characters; an empty value has none).
static std::u32string text_of(Pocket* v) {
  need_array(v);
  if (rank_of(v) > 1) raise_error(RANK_ERROR);
  LocalRoot r(v);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, wchar32);
  std::u32string s;
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    s.push_back(char32_t(c.as_char()));
  }
  return s;
}

static Pocket* check_lx(Pocket* v) {
  std::u32string s = text_of(v);
  Pocket* p = new_array(wchar32, rank_of(v), uint32_t(s.size()));
  std::memcpy(data_of(p), s.data(), 4 * s.size());
  return fixed(p);
}

constexpr int MSG_NAME_TOO_LONG = 53;
constexpr size_t WSID_LIMIT = 260;

static bool is_path_separator(char32_t c) { return c == U'/' || c == U'\\' || c == U':'; }

// The first extension of WSEXT (".vws" by default), or none.
static std::u32string wsid_extension() {
  std::string list = param_get("WSEXT").value_or(".vws:");
  std::string first = list.substr(0, list.find(':'));
  return std::u32string(first.begin(), first.end());
}

static Pocket* check_wsid(Pocket* v) {
  std::u32string s = text_of(v);
  if (s.size() >= WSID_LIMIT) raise_error(LENGTH_ERROR, MSG_NAME_TOO_LONG);
  // An empty name is no name: it gets no extension.
  if (!s.empty() && !is_path_separator(s.back())) {
    size_t dot = s.rfind(U'.');
    size_t sep = s.find_last_of(U"/\\:");
    if (dot == std::u32string::npos || (sep != std::u32string::npos && dot < sep))
      s += wsid_extension();
  }
  if (s.size() >= WSID_LIMIT) raise_error(LENGTH_ERROR, MSG_NAME_TOO_LONG);
  return fixed(wchar32_vector(s));
}

// A simple character array of rank 0 or 1.
static void simple_text(Pocket* v) {
  need_array(v);
  if (!is_char_type(eltype_of(v))) raise_error(DOMAIN_ERROR);
  if (rank_of(v) > 1) raise_error(RANK_ERROR);
}

static Pocket* check_path(Pocket* v) {
  simple_text(v);
  if (rank_of(v) == 1) return shared_ref(v);
  std::u32string s = text_of(v);
  if (s[0] > 0xFFFF) raise_error(DOMAIN_ERROR);
  char16_t c = char16_t(s[0]);
  return fixed(utf16_vector(&c, 1));
}

static Pocket* check_tname(Pocket* v) {
  simple_text(v);
  return shared_ref(v);
}

static Pocket* check_avu(Pocket* v) {
  need_array(v);
  if (rank_of(v) != 1) raise_error(RANK_ERROR);
  if (count_of(v) != 256) raise_error(LENGTH_ERROR);
  int32_t x[256];
  {
    LocalRoot r(v);
    Cursor c;
    cursor_open(&c, &r);
    cursor_set_target(&c, int32);
    bool seen[65536] = {};
    for (int i = 0; i < 256; i++) {
      cursor_next(&c);
      x[i] = c.as_int();
      if (x[i] < 0 || x[i] > 65535 || seen[x[i]]) raise_error(DOMAIN_ERROR);
      seen[x[i]] = true;
    }
  }
  Pocket* p = new_vector(int32, 256);
  std::memcpy(data_of(p), x, sizeof x);
  return fixed(p);
}

// ⎕SM belongs to the character-mode screen manager, which this system does
// not have: any matrix is kept as given.
static Pocket* check_sm(Pocket* v) {
  need_array(v);
  if (rank_of(v) != 2) raise_error(RANK_ERROR);
  return shared_ref(v);
}

// ⎕USING belongs to the .NET bridge, which this system does not have: a
// character vector or a vector of them is kept as given.
static void using_item(Pocket* item) {
  need_array(item);
  if (count_of(item) && !is_char_type(eltype_of(item))) raise_error(DOMAIN_ERROR);
  if (rank_of(item) > 1) raise_error(RANK_ERROR);
}

static Pocket* check_using(Pocket* v) {
  need_array(v);
  if (rank_of(v) > 1) raise_error(RANK_ERROR);
  if (eltype_of(v) == nested) {
    uint32_t n = count_of(v);
    for (uint32_t i = 0; i < n; i++) using_item(pk(slots_of(v)[i]));
  } else {
    using_item(v);
  }
  return shared_ref(v);
}

// ---------------------------------------------------------------- ⎕TRAP
// A list of specifications (numbers, action[, expression]); a single one may
// stand unenclosed. The whole value is checked before it is kept as given.

static Pocket* item_of(Pocket* v, uint32_t i) { return pk(slots_of(v)[i]); }

static bool is_simple_numeric(Pocket* p) {
  return is_array(p) && eltype_of(p) != nested && (eltype_desc[eltype_of(p)].flags & EF_NUMERIC);
}

static void trap_numbers(Pocket* p) {
  if (!is_simple_numeric(p)) raise_error(DOMAIN_ERROR);
  if (rank_of(p) > 1) raise_error(RANK_ERROR);
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, int32);
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    if (c.as_int() < 0) raise_error(DOMAIN_ERROR);
  }
}

static char32_t trap_action(Pocket* p) {
  need_array(p);
  if (eltype_of(p) == nested) raise_error(DOMAIN_ERROR);
  if (rank_of(p) != 0) raise_error(RANK_ERROR);
  if (!is_char_type(eltype_of(p))) raise_error(DOMAIN_ERROR);
  char32_t a = text_of(p)[0];
  if (a != U'C' && a != U'E' && a != U'N' && a != U'S') raise_error(DOMAIN_ERROR);
  return a;
}

static void trap_spec(Pocket* s) {
  need_array(s);
  if (rank_of(s) > 1) raise_error(RANK_ERROR);
  uint32_t n = count_of(s);
  if (rank_of(s) == 0 || eltype_of(s) != nested) {
    // A simple value cannot hold numbers and an action together.
    if (rank_of(s) == 1 && n != 2 && n != 3) raise_error(LENGTH_ERROR);
    raise_error(DOMAIN_ERROR);
  }
  if (n != 2 && n != 3) raise_error(LENGTH_ERROR);
  trap_numbers(item_of(s, 0));
  char32_t a = trap_action(item_of(s, 1));
  bool expression = a == U'C' || a == U'E';
  if ((n == 3) != expression) raise_error(LENGTH_ERROR);
  if (n == 3) simple_text(item_of(s, 2));
}

static Pocket* check_trap(Pocket* v) {
  need_array(v);
  if (count_of(v) == 0) return shared_ref(v);
  if (eltype_of(v) != nested || is_simple_numeric(item_of(v, 0))) {
    trap_spec(v);
  } else {
    if (rank_of(v) > 1) raise_error(RANK_ERROR);
    uint32_t n = count_of(v);
    for (uint32_t i = 0; i < n; i++) trap_spec(item_of(v, i));
  }
  return shared_ref(v);
}

// ---------------------------------------------------------------- refusals

static Pocket* check_se(Pocket*) { raise_error(SYNTAX_ERROR); }
static Pocket* check_dmx(Pocket*) { raise_error(NONCE_ERROR); }
static Pocket* check_unavailable(Pocket*) { raise_error(NONCE_ERROR); }
static Pocket* check_unused(Pocket*) { raise_error(SYNTAX_ERROR); }

// ================================================================ starting values as pockets

static Pocket* start_int(int index) { return fixed_int32(sysvar_starting_value(index)); }
static Pocket* start_bool(int index) {
  return shared_ref(sysvar_starting_value(index) ? perm_one() : perm_zero());
}

static Pocket* default_ct() { return fixed_float(1e-14); }
static Pocket* default_dct() { return fixed_decimal("1E-28"); }
static Pocket* default_div() { return start_bool(SV_DIV); }
static Pocket* default_io() { return start_bool(SV_IO); }
static Pocket* default_pp() { return start_int(SV_PP); }
static Pocket* default_pw() { return start_int(SV_PW); }
static Pocket* default_rl() { return start_int(SV_RL); }
static Pocket* default_rtl() { return start_int(SV_RTL); }
static Pocket* default_ml() { return start_int(SV_ML); }
static Pocket* default_wx() { return start_int(SV_WX); }
static Pocket* default_fr() { return start_int(SV_FR); }
static Pocket* default_empty_text() { return shared_ref(perm_empty_char()); }
static Pocket* default_trap() { return shared_ref(perm_empty_num()); }
static Pocket* default_sm() { return new_matrix(int8, 0, 0); }
static Pocket* default_wsid() { return fixed(wchar32_vector(U"CLEAR WS")); }
static Pocket* default_avu() {
  Pocket* p = new_vector(int32, 256);
  int32_t* d = static_cast<int32_t*>(data_of(p));
  for (int i = 0; i < 256; i++) d[i] = avu_default[i];
  return fixed(p);
}
static Pocket* default_none() { return nullptr; }

// ================================================================ the variable table

using Check = Pocket* (*)(Pocket* v);
using Default = Pocket* (*)();

enum DefaultMode : uint8_t {
  DM_STORE,   // store the default's value
  DM_CLEAR,   // empty the slot
  DM_KEEP,    // leave the slot alone
};

struct SysVarRow {
  Check check;
  Default dflt;
  DefaultMode mode;
};

static const SysVarRow sysvar_rows[SYSVAR_COUNT] = {
    {check_ct, default_ct, DM_STORE},                  // 0 ⎕CT
    {check_div, default_div, DM_STORE},                // 1 ⎕DIV
    {check_io, default_io, DM_STORE},                  // 2 ⎕IO
    {check_lx, default_empty_text, DM_STORE},          // 3 ⎕LX
    {check_pp, default_pp, DM_STORE},                  // 4 ⎕PP
    {check_pw, default_pw, DM_STORE},                  // 5 ⎕PW
    {check_unavailable, default_rl, DM_STORE},         // 6 ⎕RL: the random-number module
    {check_rtl, default_rtl, DM_STORE},                // 7 ⎕RTL
    {check_trap, default_trap, DM_STORE},              // 8 ⎕TRAP
    {check_sm, default_sm, DM_STORE},                  // 9 ⎕SM
    {check_wsid, default_wsid, DM_STORE},              // 10 ⎕WSID
    {check_unavailable, default_none, DM_KEEP},        // 11 ⎕: the session
    {check_unavailable, default_none, DM_KEEP},        // 12 ⍞: the session
    {check_se, default_none, DM_KEEP},                 // 13 ⎕SE
    {check_unused, default_none, DM_KEEP},             // 14
    {check_ml, default_ml, DM_STORE},                  // 15 ⎕ML
    {check_path, default_empty_text, DM_STORE},        // 16 ⎕PATH
    {check_wx, default_wx, DM_STORE},                  // 17 ⎕WX
    {check_using, default_empty_text, DM_STORE},       // 18 ⎕USING
    {check_avu, default_avu, DM_STORE},                // 19 ⎕AVU
    {check_tname, default_empty_text, DM_STORE},       // 20 ⎕TNAME
    {check_fr, default_fr, DM_STORE},                  // 21 ⎕FR
    {check_dct, default_dct, DM_STORE},                // 22 ⎕DCT
    {check_dmx, default_none, DM_CLEAR},               // 23 ⎕DMX: the error module
};

struct SysVarHooks {
  SysVarRef ref;
  SysVarSet set;
  SysVarSave save;
  SysVarUnsave unsave;
};
static SysVarHooks hooks[SYSVAR_COUNT];

void (*sysvar_attach_block)() = nullptr;
void (*sysvar_detach_block)() = nullptr;
void (*sysvar_wsid_changed)() = nullptr;
void (*sysvar_fr_changed)() = nullptr;

void sysvar_set_hooks(int index, SysVarRef ref, SysVarSet set) {
  if (index < 0 || index >= SYSVAR_COUNT) system_error(SYSERR_SYSVAR_BLOCK, index);
  hooks[index].ref = ref;
  hooks[index].set = set;
}

void sysvar_set_save_hooks(int index, SysVarSave save, SysVarUnsave unsave) {
  if (index < 0 || index >= SYSVAR_COUNT) system_error(SYSERR_SYSVAR_BLOCK, index);
  hooks[index].save = save;
  hooks[index].unsave = unsave;
}

static void check_index(int index) {
  // Only a token string from outside could hold another index.
  if (index < 0 || index >= SYSVAR_COUNT || index == SV_UNUSED) raise_error(SYNTAX_ERROR);
}

// ================================================================ set and reference

// Puts the value held by nv into the variable's slot (nv gives up its
// reference to the slot) and releases what the slot held.
// Assignments to ⎕RL go to the random-number module, which keeps its slot
// in step itself; what reaches here for ⎕RL is a starting value or a restored
// one, and those must not leak into another namespace either.
static void store(int index, LocalRoot& nv) {
  const Placement& pl = placement[index];
  if (pl.root == RS_SV_NAMESPACE) {
    // The current namespace lets go of its block first, so that a block
    // that only it uses is changed in place.
    if (sysvar_detach_block) sysvar_detach_block();
    try {
      unshare(&root_slot(RS_SV_NAMESPACE));   // may copy the block: re-read it below
    } catch (...) {
      if (sysvar_attach_block) sysvar_attach_block();
      throw;
    }
    if (sysvar_attach_block) sysvar_attach_block();
  }
  Addr* slot = slot_addr(index);
  Addr old = *slot;
  *slot = nv.p() ? addr_of(nv.give()) : 0;
  if (is_pocket_ref(old)) release(pk(old));
}

void sysvar_set(int index, Pocket* v) {
  check_index(index);
  const SysVarRow& row = sysvar_rows[index];
  if (v && hooks[index].set) {
    hooks[index].set(v);
    return;
  }
  if (!v && row.mode == DM_KEEP) return;
  LocalRoot nv(nullptr, true);
  if (v) {
    LocalRoot rv(v);
    nv.set(row.check(v));
  } else {
    nv.set(row.dflt());
  }
  store(index, nv);
  if (index == SV_FR && sysvar_fr_changed) sysvar_fr_changed();
  if (index == SV_WSID && v && sysvar_wsid_changed) sysvar_wsid_changed();
}

void sysvar_restore(int index, Pocket* saved) {
  LocalRoot nv(saved, true);
  check_index(index);
  if (placement[index].root < 0) return;
  store(index, nv);
  if (index == SV_FR && sysvar_fr_changed) sysvar_fr_changed();
  if (index == SV_WSID && sysvar_wsid_changed) sysvar_wsid_changed();
}

Pocket* sysvar_save(int index) {
  check_index(index);
  if (hooks[index].save) return hooks[index].save();
  return sysvar_ref(index);
}

void sysvar_unsave(int index, Pocket* saved) {
  check_index(index);
  if (hooks[index].unsave) {
    hooks[index].unsave(saved);
    return;
  }
  sysvar_restore(index, saved);
}

Pocket* sysvar_ref(int index) {
  check_index(index);
  if (hooks[index].ref) return hooks[index].ref();
  if (placement[index].root < 0 || index == SV_DMX) raise_error(NONCE_ERROR);
  Pocket* p = sysvar_slot(index);
  if (!p) raise_error(index == SV_SE ? NONCE_ERROR : VALUE_ERROR);
  take_ref(p);
  return p;
}

// ---------------------------------------------------------------- fast reads

static Pocket* numeric_slot(int index) {
  Pocket* p = sysvar_slot(index);
  if (!p || !is_array(p) || eltype_of(p) == nested || !count_of(p))
    system_error(SYSERR_SYSVAR_BLOCK, index);
  return p;
}

int32_t sysvar_int(int index) {
  Pocket* p = numeric_slot(index);
  const void* d = data_of(p);
  switch (eltype_of(p)) {
    case boolean: return bit_get(d, 0);
    case int8: return *static_cast<const int8_t*>(d);
    case int16: { int16_t v; std::memcpy(&v, d, 2); return v; }
    case int32: { int32_t v; std::memcpy(&v, d, 4); return v; }
    case float64: { double v; std::memcpy(&v, d, 8); return int32_t(v); }
    default: system_error(SYSERR_SYSVAR_BLOCK, index);
  }
}

double sysvar_ct() {
  Pocket* p = numeric_slot(SV_CT);
  if (eltype_of(p) != float64) return sysvar_int(SV_CT);
  double v;
  std::memcpy(&v, data_of(p), 8);
  return v;
}

void sysvar_dct(void* out16) {
  Pocket* p = numeric_slot(SV_DCT);
  if (eltype_of(p) != decf_dpd) system_error(SYSERR_SYSVAR_BLOCK, SV_DCT);
  std::memcpy(out16, data_of(p), 16);
}

// ================================================================ blocks and descriptors

// A block slot's name, found by the reverse lookup; three slots of the
// workspace block are internal and listed under the names ⎕MAP, ⎕TNAME, ⎕DMX.
struct SlotName {
  uint8_t index;
  uint8_t kind;
};
static const SlotName session_names[SESSION_SLOTS] = {{SV_PW, 1}, {SV_SE, 1}, {SV_PATH, 1}};
static const SlotName workspace_names[WORKSPACE_SLOTS] = {
    {SV_LX, 1}, {0x28, 0}, {SV_SM, 1}, {SV_TRAP, 1}, {SV_WSID, 1},
    {SV_FR, 1}, {SV_DCT, 1}, {SV_TNAME, 1}, {SV_DMX, 1}};
static const SlotName namespace_names[NAMESPACE_SLOTS] = {
    {SV_CT, 1}, {SV_DIV, 1}, {SV_IO, 1}, {SV_ML, 1}, {SV_PP, 1},
    {SV_RL, 1}, {SV_RTL, 1}, {SV_WX, 1}, {SV_USING, 1}, {SV_AVU, 1}};

// ⎕ followed by the entry's name, as a wchar16 vector.
static Pocket* name_vector(const SysName* e) {
  char16_t buf[40];
  size_t n = 0;
  buf[n++] = u'⎕';
  if (e)
    for (const char16_t* s = e->name; *s && n < 40; s++) buf[n++] = *s;
  return utf16_vector(buf, n);
}

static Pocket* names_of(const SlotName* names, int n) {
  LocalRoot list(new_vector(nested, uint32_t(n)), true);
  for (int i = 0; i < n; i++) {
    Pocket* item = name_vector(sysname_reverse(names[i].index, names[i].kind));
    slots_of(list.p())[i] = addr_of(item);   // the list owns the item's one reference
  }
  return list.give();
}

Pocket* sysvar_block_names() {
  LocalRoot all(new_vector(nested, 3), true);
  const SlotName* names[3] = {session_names, workspace_names, namespace_names};
  const int counts[3] = {SESSION_SLOTS, WORKSPACE_SLOTS, NAMESPACE_SLOTS};
  for (int b = 0; b < 3; b++) {
    Pocket* item = names_of(names[b], counts[b]);
    slots_of(all.p())[b] = addr_of(item);
  }
  return all.give();
}

// The descriptors: one name vector per variable index (⎕ and ⍞ for 11 and
// 12; the unused 14 an empty vector).
static void create_descriptors() {
  Pocket* list = heap_get_space(3 + SYSVAR_COUNT);
  list->refc = 1;
  list->type = KIND_PTRLIST;
  std::memset(words(list) + 3, 0, 4 * SYSVAR_COUNT);
  root_set(RS_SYSVAR_DESC, list);
  release(list);
  for (int i = 0; i < SYSVAR_COUNT; i++) {
    Pocket* d;
    if (i == SV_QUAD || i == SV_QUOTE_QUAD) {
      char16_t c = i == SV_QUAD ? u'⎕' : u'⍞';
      d = utf16_vector(&c, 1);
    } else if (i == SV_UNUSED) {
      d = new_vector(wchar16, 0);
    } else {
      d = name_vector(sysname_reverse(uint8_t(i), SK_VARIABLE));
    }
    Pocket* l = root_pocket(RS_SYSVAR_DESC);
    words(l)[3 + i] = addr_of(d);   // the list owns the descriptor's one reference
    l->type += 16;                  // entries in use, counted in bits 4-15
  }
}

Pocket* sysvar_descriptor(int index) {
  Pocket* l = root_pocket(RS_SYSVAR_DESC);
  if (!l || index < 0 || index >= int((l->type >> 4) & 0xFFF)) return nullptr;
  Addr a = words(l)[3 + index];
  return is_pocket_ref(a) ? pk(a) : nullptr;
}

static void create_value_blocks() {
  const int roots[3] = {RS_SV_SESSION, RS_SV_WORKSPACE, RS_SV_NAMESPACE};
  const uint32_t sizes[3] = {SESSION_SLOTS, WORKSPACE_SLOTS, NAMESPACE_SLOTS};
  for (int b = 0; b < 3; b++) {
    Pocket* p = new_vector(nested, sizes[b]);
    root_set(roots[b], p);
    release(p);
  }
}

// Every variable from 23 down to 0 takes its starting value; ⎕SE is the
// session's and keeps whatever it has.
static void set_starting_values() {
  for (int i = SV_DMX; i >= 0; i--)
    if (i != SV_SE && i != SV_UNUSED) sysvar_set(i, nullptr);
}

// The numeric variables that the fast readers take as they stand.
static const uint8_t numeric_vars[] = {SV_CT, SV_DIV, SV_IO, SV_PP, SV_PW, SV_RTL, SV_ML, SV_WX, SV_FR, SV_DCT};

// The numeric values of a block that a loaded workspace brought (held by
// the caller), stored again as an assignment stores them; an empty one gets
// its starting value. False when one is no value its variable may have.
static bool block_numbers_loaded(Pocket* block_in, int root) {
  LocalRoot block(block_in);
  for (uint8_t i : numeric_vars) {
    const Placement& pl = placement[i];
    if (pl.root != root || uint32_t(pl.slot) >= count_of(block.p())) continue;
    Addr v = slots_of(block.p())[pl.slot];
    Pocket* z;
    try {
      z = is_pocket_ref(v) ? sysvar_rows[i].check(pk(v)) : sysvar_rows[i].dflt();
    } catch (const AplError&) {
      return false;
    }
    Addr* slot = &slots_of(block.p())[pl.slot];
    Addr old = *slot;
    *slot = addr_of(z);
    if (is_pocket_ref(old)) release(pk(old));
  }
  return true;
}

bool sysvar_blocks_loaded() {
  // Every namespace's block and the three of the root slots, held in one
  // list while their values are checked (checking allocates).
  uint32_t blocks = 3;
  Heap* h = &heaps[HEAP_MAIN];
  for (Addr a = h->base; a < h->top;) {
    int32_t l = pk(a)->len;
    if (l < 0 && ns_is_body(pk(a)) && is_pocket_ref(frame_slots(pk(a))[NSS_BLOCK])) blocks++;
    a += 4 * uint32_t(l < 0 ? -l : l);
  }
  {
    LocalRoot list(new_vector(nested, blocks), true);
    Addr* s = slots_of(list.p());
    uint32_t k = 0;
    bool roots = true;
    for (int r : {RS_SV_SESSION, RS_SV_WORKSPACE, RS_SV_NAMESPACE}) {
      Pocket* b = root_pocket(r);
      roots = roots && b;
      if (b) take_ref(b);
      s[k++] = b ? addr_of(b) : 0;
    }
    for (Addr a = h->base; a < h->top && k < blocks;) {
      int32_t l = pk(a)->len;
      if (l < 0 && ns_is_body(pk(a)) && is_pocket_ref(frame_slots(pk(a))[NSS_BLOCK])) {
        take_ref(pk(frame_slots(pk(a))[NSS_BLOCK]));
        s[k++] = frame_slots(pk(a))[NSS_BLOCK];
      }
      a += 4 * uint32_t(l < 0 ? -l : l);
    }
    if (!roots) return false;
    for (uint32_t i = 0; i < k; i++) {
      int root = i == 0 ? RS_SV_SESSION : i == 1 ? RS_SV_WORKSPACE : RS_SV_NAMESPACE;
      if (!block_numbers_loaded(pk(slots_of(list.p())[i]), root)) return false;
    }
  }
  Pocket* old = root_pocket(RS_SV_WORKSPACE);
  uint32_t n = old ? count_of(old) : 0;
  if (n < WORKSPACE_SLOTS) {
    LocalRoot wide(new_vector(nested, WORKSPACE_SLOTS), true);
    old = root_pocket(RS_SV_WORKSPACE);
    if (old) {
      // The slots move over with their references; the old block is left empty.
      for (uint32_t i = 0; i < n; i++) {
        slots_of(wide.p())[i] = slots_of(old)[i];
        slots_of(old)[i] = 0;
      }
    }
    root_set(RS_SV_WORKSPACE, wide.p());
  }
  const uint8_t refill[] = {SV_LX, SV_TRAP, SV_SM, SV_WSID, SV_FR, SV_DCT, SV_TNAME};
  for (uint8_t i : refill)
    if (!sysvar_slot(i)) sysvar_set(i, nullptr);
  return true;
}

// ================================================================ niladic names

constexpr uint8_t NL_A = 0x10, NL_AV = 0x12, NL_D = 0x14, NL_TC = 0x19, NL_TS = 0x1A,
                  NL_WA = 0x1B, NL_A_ACUTE = 0x1D, NL_AN = 0x1E, NL_FAVAIL = 0x1F;

static Pocket* niladic_a() { return shared_ref(perm_constant(CONST_ALPHABET)); }
static Pocket* niladic_d() { return shared_ref(perm_constant(CONST_DIGITS)); }

// Characters of the current ⎕AVU at the given positions.
static Pocket* avu_chars(const uint8_t* at, uint32_t n, bool narrow) {
  LocalRoot avu(sysvar_ref(SV_AVU), true);
  Pocket* z = new_vector(wchar32, n);
  Cursor c;
  cursor_open(&c, &avu);
  cursor_set_target(&c, int32);
  uint32_t* d = static_cast<uint32_t*>(data_of(z));
  for (uint32_t i = 0, k = 0; i < c.count && k < n; i++) {
    cursor_next(&c);
    for (uint32_t j = 0; j < n; j++)
      if (at[j] == i) d[j] = uint32_t(c.as_int()), k++;
  }
  if (narrow) narrow_in_place(z);
  return z;
}

// ⎕AVU with its element type changed to wchar32.
static Pocket* niladic_av() {
  uint8_t all[256];
  for (int i = 0; i < 256; i++) all[i] = uint8_t(i);
  return avu_chars(all, 256, false);
}

static Pocket* niladic_tc() {
  // Backspace, linefeed, newline; with ⎕ML 3 the last two change places.
  uint8_t at[3] = {1, 2, 3};
  if (sysvar_int(SV_ML) == 3) at[1] = 3, at[2] = 2;
  return avu_chars(at, 3, true);
}

static Pocket* niladic_a_acute() {
  uint8_t at[26];
  for (int i = 0; i < 26; i++) at[i] = uint8_t('a' + i);
  return avu_chars(at, 26, true);
}

static Pocket* niladic_ts() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  localtime_r(&ts.tv_sec, &t);
  Pocket* z = new_vector(int32, 7);
  int32_t v[7] = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  int32_t(ts.tv_nsec / 1000000)};
  std::memcpy(data_of(z), v, sizeof v);
  return z;
}

// ⎕WA: an int32 while it fits, else a float64 (never an int64 scalar, which
// arithmetic does not take).
static Pocket* niladic_wa() {
  uint64_t n = workspace_available();
  return n <= uint64_t(INT32_MAX) ? make_int_scalar(int64_t(n)) : make_float_scalar(double(n));
}
static Pocket* niladic_favail() { return make_int_scalar(1); }

// The user name from the password database, fetched once.
Pocket* sysvar_account_name() {
  static std::u16string name;
  static bool fetched = false;
  if (!fetched) {
    fetched = true;
    const char* s = nullptr;
    if (passwd* pw = getpwuid(getuid())) s = pw->pw_name;
    for (; s && *s; s++) name.push_back(char16_t(static_cast<unsigned char>(*s)));
  }
  if (name.empty()) return shared_ref(perm_empty_char());
  Pocket* z = utf16_vector(name.data(), name.size());
  narrow_in_place(z);
  return z;
}

static Pocket* niladic_an() { return sysvar_account_name(); }

// ================================================================ registration

void sysvar_register() {
  clear_ws_add_hook(CLEAR_SYSVAR_DESC, create_descriptors);
  clear_ws_add_hook(CLEAR_VALUE_BLOCKS, create_value_blocks);
  clear_ws_add_hook(CLEAR_SYSVARS, set_starting_values);
  sysname_set_niladic(NL_A, niladic_a);
  sysname_set_niladic(NL_AV, niladic_av);
  sysname_set_niladic(NL_D, niladic_d);
  sysname_set_niladic(NL_TC, niladic_tc);
  sysname_set_niladic(NL_TS, niladic_ts);
  sysname_set_niladic(NL_WA, niladic_wa);
  sysname_set_niladic(NL_A_ACUTE, niladic_a_acute);
  sysname_set_niladic(NL_AN, niladic_an);
  sysname_set_niladic(NL_FAVAIL, niladic_favail);
}
