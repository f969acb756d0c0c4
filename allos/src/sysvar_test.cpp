/*
 * Tests the system-variable module through its public calls: starting values and their configured
 * replacements, the checking of each assignment, the form a value is stored in, the three value
 * blocks, localisation, compaction, loading and the hooks of later modules. Values to offer are
 * built by makers, so each intermediate pocket is rooted while others are allocated; text_of and
 * ints_of read results back through a cursor. The SysVar fixture keeps the registered namespace
 * block hooks at setup. At teardown it drops the test's configuration, reads it again, clears the
 * hooks and resets the variables to their starting values, so each test starts from the same
 * state. run_cases drives the validation tables: each case offers one value and compares the error
 * number and message id, and for a refused value it checks that the slot still holds the very same
 * pocket.
 */
#include "sysvar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "startup.h"
#include "sysname.h"
#include "wscheck.h"

// Sets the decimal library's calling convention before its headers: arguments and results go by
// value, the rounding mode is passed to each call and the exception flags come back through a
// pointer, which is the form the calls in decimal() use.
#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

// ================================================================ building values
// Values are made by makers, so that a nested value allocates its list first
// and stores each item as soon as it exists: nothing is held outside a root.

using Maker = Pocket* (*)();

// An int32 vector of the given items; the copy is skipped for an empty list, which gives ⍬ of type
// int32.
static Pocket* ivec(std::initializer_list<int32_t> v) {
  Pocket* p = new_vector(int32, uint32_t(v.size()));
  if (v.size()) std::memcpy(data_of(p), v.begin(), 4 * v.size());
  return p;
}

// An int32 vector of from, from+1, …, from+n-1. For example iota(256, 65280) ends at 65535 and
// iota(256, 65281) at 65536, the two sides of the ⎕AVU range checked below.
static Pocket* iota(uint32_t n, int32_t from = 0) {
  Pocket* p = new_vector(int32, n);
  for (uint32_t i = 0; i < n; i++) static_cast<int32_t*>(data_of(p))[i] = from + int32_t(i);
  return p;
}

static Pocket* fscalar(double d) { return make_float_scalar(d); }

// A wchar32 array whose last axis holds the characters of s: rank 1 gives a vector, and chr passes
// rank 0 with a single character to get a scalar.
static Pocket* text(const std::u32string& s, uint32_t rank = 1) {
  Pocket* p = new_array(wchar32, rank, uint32_t(s.size()));
  if (s.size()) std::memcpy(data_of(p), s.data(), 4 * s.size());
  return p;
}

static Pocket* matrix_of(Pocket* p, uint32_t rows, uint32_t cols) {
  // Reshapes a fresh vector of rows×cols elements in place: same words.
  uint32_t n = count_of(p);
  // Owning root: new_matrix may move p, so the copy reads through r.p() after that allocation, and
  // p's reference is dropped when r goes out of scope.
  LocalRoot r(p, true);
  Pocket* m = new_matrix(eltype_of(p), rows, cols);
  // Boolean items are packed bits, so 5 items take (5+7)/8 = 1 byte; other types take the count
  // times the element size.
  std::memcpy(data_of(m), data_of(r.p()), eltype_of(p) == boolean ? (n + 7) / 8 : n * eltype_desc[eltype_of(p)].bytes);
  return m;
}

// A decimal scalar in the DPD form that ⎕DCT stores: the string is parsed to binary-integer
// decimal, rounding to nearest, then re-encoded as DPD. The flags are not inspected.
static Pocket* decimal(const char* s) {
  _IDEC_flags flags = 0;
  BID_UINT128 b = bid128_from_string(const_cast<char*>(s), BID_ROUNDING_TO_NEAREST, &flags);
  BID_UINT128 d = bid_to_dpd128(b);
  Pocket* p = new_scalar(decf_dpd);
  std::memcpy(data_of(p), &d, 16);
  return p;
}

static Pocket* nest(std::initializer_list<Maker> items) {
  // The list is rooted and owned before any maker runs. Each item goes into its slot at once, so
  // it is reachable while the next item allocates; give hands the list's reference to the caller.
  LocalRoot list(new_vector(nested, uint32_t(items.size())), true);
  uint32_t i = 0;
  for (Maker m : items) {
    Pocket* item = m();
    slots_of(list.p())[i++] = addr_of(item);
  }
  return list.give();
}

// Capture-free makers, so they convert to Maker: an integer scalar, a character scalar and the
// expression text '→0' used in ⎕TRAP specifications.
template <int N> static Pocket* num() { return make_int_scalar(N); }
template <char32_t C> static Pocket* chr() { return text(std::u32string(1, C), 0); }
static Pocket* expr() { return text(U"→0"); }

// ================================================================ reading values

static std::u32string text_of(Pocket* p) {
  // Non-owning root: the caller keeps its reference. The cursor converts from the stored type, so
  // a wchar16 ⎕PATH reads the same as a wchar32 vector.
  LocalRoot r(p);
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

static std::vector<int32_t> ints_of(Pocket* p) {
  // The same walk with int32 as the target, in ravel order; used for ⎕AVU tables and niladic
  // results.
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, int32);
  std::vector<int32_t> v;
  for (uint32_t i = 0; i < c.count; i++) {
    cursor_next(&c);
    v.push_back(c.as_int());
  }
  return v;
}

// Encodes the code points as UTF-8 for SCOPED_TRACE messages: one byte below 0x80, two below
// 0x800, otherwise three.
static std::string utf8(const std::u32string& s) {
  std::string o;
  for (char32_t c : s) {
    if (c < 0x80) {
      o.push_back(char(c));
    } else if (c < 0x800) {
      o.push_back(char(0xC0 | c >> 6));
      o.push_back(char(0x80 | (c & 63)));
    } else {
      o.push_back(char(0xE0 | c >> 12));
      o.push_back(char(0x80 | (c >> 6 & 63)));
      o.push_back(char(0x80 | (c & 63)));
    }
  }
  return o;
}

// ================================================================ fixture

static std::map<std::string, std::string> host_params;
// Answers from host_params, or null for a name the test did not set.
static const char* host_lookup(const char* name) {
  auto it = host_params.find(name);
  return it == host_params.end() ? nullptr : it->second.c_str();
}

// Gives the starting value (null set) to each index from ⎕DMX down to 0, passing over ⎕SE and the
// unused index 14, whose assignments are refused with SYNTAX ERROR.
static void reset_all() {
  for (int i = SV_DMX; i >= 0; i--)
    if (i != SV_SE && i != SV_UNUSED) sysvar_set(i, nullptr);
}

class SysVar : public testing::Test {
 protected:
  // The namespace module's block hooks, which a test may replace.
  void (*attach)() = nullptr;
  void (*detach)() = nullptr;
  // Keeps the hooks the namespace module registered, so that a test may replace them and TearDown
  // can put them back.
  void SetUp() override {
    attach = sysvar_attach_block;
    detach = sysvar_detach_block;
  }
  void TearDown() override {
    // The configuration is dropped and read again first, so that reset_all at the end stores the
    // unconfigured starting values rather than the ones a test configured.
    host_params.clear();
    param_host_lookup = nullptr;
    sysvar_read_config();
    // Removes any reference or set hook a test installed, so none stays in force for later tests.
    for (int i = 0; i < SYSVAR_COUNT; i++) sysvar_set_hooks(i, nullptr, nullptr);
    // The registered block hooks are back before reset_all, so any change it makes to the
    // namespace block goes through them.
    sysvar_attach_block = attach;
    sysvar_detach_block = detach;
    // Cleared before reset_all, so resetting ⎕WSID and ⎕FR calls no lambda a test left behind.
    sysvar_wsid_changed = nullptr;
    sysvar_fr_changed = nullptr;
    reset_all();
  }
  // Configuration that the test controls, ahead of every other source.
  void configure(std::map<std::string, std::string> params) {
    // Replaces the whole map, so a parameter from an earlier call is not kept; reading again makes
    // the new values the starting values at once.
    host_params = std::move(params);
    param_host_lookup = host_lookup;
    sysvar_read_config();
  }
};

// Calls set and returns the error it raised (0 when it accepted the value).
static AplError try_set(int index, Maker make) {
  // Owning root: sysvar_set only borrows the maker's value, and the root releases it on both
  // paths.
  LocalRoot v(make(), true);
  try {
    sysvar_set(index, v.p());
  } catch (const AplError& e) {
    // A refused value: the error's number and message id go back to the caller.
    return e;
  }
  // Error number 0 marks acceptance, as it does in SetCase's en.
  return AplError{0, 0};
}

static Pocket* current(int index) {
  // The pointer comes back without a reference of its own. It stays meaningful only while the slot
  // keeps that value and nothing moves it, so callers use it at once.
  Pocket* p = sysvar_ref(index);
  release(p);   // the slot still holds it
  return p;
}

// ================================================================ starting values

TEST_F(SysVar, StartingValuesOfAClearWorkspace) {
  // No test parameters, then reset_all, so the values read below are the starting values in force.
  configure({});
  reset_all();
  // ⎕CT's starting value is compared exactly and must be stored as float64.
  EXPECT_EQ(sysvar_ct(), 1e-14);
  EXPECT_EQ(eltype_of(current(SV_CT)), float64);
  struct Case {
    int index;
    int32_t value;
  } ints[] = {{SV_DIV, 0}, {SV_IO, 1}, {SV_PP, 10}, {SV_PW, 76}, {SV_RL, 16807},
              {SV_RTL, 0}, {SV_ML, 1}, {SV_WX, 3},  {SV_FR, 645}};
  for (const Case& c : ints) EXPECT_EQ(sysvar_int(c.index), c.value) << "index " << c.index;
  unsigned char dct[16];
  // ⎕DCT is read as its 16 raw bytes and compared with the DPD encoding of 1E¯28 built the same
  // way, so the encoding is fixed and not only the number.
  sysvar_dct(dct);
  LocalRoot want(decimal("1E-28"), true);
  EXPECT_EQ(std::memcmp(dct, data_of(want.p()), 16), 0);

  EXPECT_EQ(text_of(current(SV_WSID)), U"CLEAR WS");
  // These four start empty but of a character type, not as ⍬.
  for (int i : {SV_LX, SV_PATH, SV_TNAME, SV_USING}) {
    EXPECT_EQ(count_of(current(i)), 0u) << "index " << i;
    EXPECT_TRUE(eltype_desc[eltype_of(current(i))].flags & EF_CHAR) << "index " << i;
  }
  EXPECT_EQ(count_of(current(SV_TRAP)), 0u);
  EXPECT_EQ(rank_of(current(SV_SM)), 2u);
  std::vector<int32_t> avu = ints_of(current(SV_AVU));
  ASSERT_EQ(avu.size(), 256u);
  // The starting ⎕AVU matches the exported table item for item.
  for (int i = 0; i < 256; i++) EXPECT_EQ(avu[i], avu_default[i]) << i;
  EXPECT_EQ(avu[1], 8);
  EXPECT_EQ(avu[175], 126);   // ~
  EXPECT_EQ(avu[255], 9059);
}

TEST_F(SysVar, ConfigurationReplacesStartingValues) {
  struct Case {
    const char* param;
    const char* value;
    int index;
    int32_t want;
  } cases[] = {
      {"SESSION_COLS", "80", SV_PW, 79},
      {"SESSION_COLS", "42", SV_PW, 76},      // taken as 43..32768, less one
      {"SESSION_COLS", "43", SV_PW, 42},
      {"SESSION_COLS", "32768", SV_PW, 32767},
      {"SESSION_COLS", "32769", SV_PW, 76},
      {"DEFAULT_PW", "100", SV_PW, 76},       // ⎕PW follows the session's width only
      {"DEFAULT_IO", "0", SV_IO, 0},
      {"DEFAULT_IO", "2", SV_IO, 1},
      {"DEFAULT_IO", "0 trailing text", SV_IO, 0},
      {"DEFAULT_IO", "zero", SV_IO, 1},       // no digits: as if missing
      {"DEFAULT_IO", "", SV_IO, 1},
      {"DEFAULT_DIV", "1", SV_DIV, 1},
      {"DEFAULT_PP", "34", SV_PP, 34},
      {"DEFAULT_PP", "35", SV_PP, 10},
      {"DEFAULT_PP", "0", SV_PP, 10},
      {"DEFAULT_RL", "2147483646", SV_RL, 2147483646},
      {"DEFAULT_RL", "2147483647", SV_RL, 16807},
      {"DEFAULT_RL", "99999999999999999999", SV_RL, 16807},
      {"DEFAULT_RTL", "32767", SV_RTL, 32767},
      {"DEFAULT_ML", "3", SV_ML, 3},
      {"DEFAULT_ML", "-1", SV_ML, 1},
      {"DEFAULT_WX", "2", SV_WX, 2},          // within the starting range, though ⎕WX←2 is refused
      {"DEFAULT_FR", "1287", SV_FR, 1287},
      {"DEFAULT_FR", "1000", SV_FR, 645},
  };
  // Each case configures one parameter alone. For example, SESSION_COLS 80 lies within 43..32768
  // and gives ⎕PW 79, while 42 or 32769 is out of range and the built-in 76 stays. DEFAULT_RL
  // stops at 2147483646, and leading digits count even with text after them.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.param) + "=" + c.value);
    configure({{c.param, c.value}});
    EXPECT_EQ(sysvar_starting_value(c.index), c.want);
    // A null set stores the starting value, which sysvar_int then reads back from the slot.
    sysvar_set(c.index, nullptr);
    EXPECT_EQ(sysvar_int(c.index), c.want);
  }
}

TEST_F(SysVar, ClearWorkspaceTakesTheConfiguredValues) {
  // clear_workspace must take the configured values for the variables it resets, while ⎕PP, which
  // is not configured here, keeps 10.
  configure({{"SESSION_COLS", "80"}, {"DEFAULT_IO", "0"}, {"DEFAULT_FR", "1287"}});
  clear_workspace();
  EXPECT_EQ(sysvar_int(SV_PW), 79);
  EXPECT_EQ(sysvar_int(SV_IO), 0);
  EXPECT_EQ(sysvar_int(SV_FR), 1287);
  EXPECT_EQ(sysvar_int(SV_PP), 10);
  ws_verify(0);
  // With the configuration dropped, the next clear gives ⎕PW 76 again: a clear takes the starting
  // values in force at that moment.
  configure({});
  clear_workspace();
  EXPECT_EQ(sysvar_int(SV_PW), 76);
}

// ================================================================ validation

struct SetCase {
  const char* what;
  int index;
  Maker make;
  int en;      // 0: accepted
  // Expected message id; 0 for the cases that carry none.
  int msgid;
};

static void run_cases(const SetCase* cases, size_t n) {
  for (size_t k = 0; k < n; k++) {
    const SetCase& c = cases[k];
    SCOPED_TRACE(c.what);
    LocalRoot before(sysvar_slot(c.index));   // the value may move while the offer is built
    AplError e = try_set(c.index, c.make);
    EXPECT_EQ(e.en, c.en);
    EXPECT_EQ(e.msgid, c.msgid);
    // Only refused values are compared, and by identity: the slot must hold the same pocket, not
    // merely an equal one.
    if (c.en) {
      EXPECT_EQ(sysvar_slot(c.index), before.p()) << "a refused value must leave the old one";
    }
    // Each case starts from the starting values, so an accepted value cannot change the outcome of
    // the next case.
    reset_all();
  }
}

TEST_F(SysVar, NumericVariablesCheckTheirValues) {
  // A numeric variable takes one item of any rank (,1 and 1 1⍴0 pass; ⍬ and two items give LENGTH
  // ERROR), and a whole float counts as an integer. The bounds are inclusive: ⎕PP 1..34, ⎕PW
  // 42..32767, ⎕CT and ⎕DCT from 0 to 2*¯32, and ⎕WX 0, 1 or 3.
  const SetCase cases[] = {
      {"⎕IO←0", SV_IO, num<0>, 0, 0},
      {"⎕IO←,1", SV_IO, [] { return ivec({1}); }, 0, 0},
      {"⎕IO←1 1⍴0", SV_IO, [] { return matrix_of(ivec({0}), 1, 1); }, 0, 0},
      {"⎕IO←1.0", SV_IO, [] { return fscalar(1.0); }, 0, 0},
      {"⎕IO←⍬", SV_IO, [] { return ivec({}); }, LENGTH_ERROR, 0},
      {"⎕IO←0 1", SV_IO, [] { return ivec({0, 1}); }, LENGTH_ERROR, 0},
      {"⎕IO←2", SV_IO, num<2>, DOMAIN_ERROR, 0},
      {"⎕IO←0.5", SV_IO, [] { return fscalar(0.5); }, DOMAIN_ERROR, 0},
      {"⎕IO←'1'", SV_IO, chr<U'1'>, DOMAIN_ERROR, 0},
      {"⎕DIV←1", SV_DIV, num<1>, 0, 0},
      {"⎕DIV←¯1", SV_DIV, num<-1>, DOMAIN_ERROR, 0},
      {"⎕CT←2*¯32", SV_CT, [] { return fscalar(std::ldexp(1.0, -32)); }, 0, 0},
      {"⎕CT←0", SV_CT, num<0>, 0, 0},
      {"⎕CT←¯1E¯20", SV_CT, [] { return fscalar(-1e-20); }, DOMAIN_ERROR, 0},
      {"⎕CT←1E¯9", SV_CT, [] { return fscalar(1e-9); }, DOMAIN_ERROR, 0},
      {"⎕CT←⍬", SV_CT, [] { return ivec({}); }, LENGTH_ERROR, 0},
      {"⎕CT←'a'", SV_CT, chr<U'a'>, DOMAIN_ERROR, 0},
      {"⎕DCT←2*¯32 exactly", SV_DCT, [] { return decimal("2.3283064365386962890625E-10"); }, 0, 0},
      {"⎕DCT just above", SV_DCT, [] { return decimal("2.328306436538696289062500000000001E-10"); }, DOMAIN_ERROR, 0},
      {"⎕DCT←¯1E¯30", SV_DCT, [] { return decimal("-1E-30"); }, DOMAIN_ERROR, 0},
      {"⎕DCT←0", SV_DCT, num<0>, 0, 0},
      {"⎕DCT←1E¯20 (float)", SV_DCT, [] { return fscalar(1e-20); }, 0, 0},
      {"⎕DCT←1 2", SV_DCT, [] { return ivec({1, 2}); }, LENGTH_ERROR, 0},
      {"⎕PP←1", SV_PP, num<1>, 0, 0},
      {"⎕PP←34", SV_PP, num<34>, 0, 0},
      {"⎕PP←0", SV_PP, num<0>, DOMAIN_ERROR, 0},
      {"⎕PP←35", SV_PP, num<35>, DOMAIN_ERROR, 0},
      {"⎕PP←3.5", SV_PP, [] { return fscalar(3.5); }, DOMAIN_ERROR, 0},
      {"⎕PW←42", SV_PW, num<42>, 0, 0},
      {"⎕PW←32767", SV_PW, [] { return ivec({32767}); }, 0, 0},
      {"⎕PW←41", SV_PW, num<41>, DOMAIN_ERROR, 0},
      {"⎕PW←32768", SV_PW, [] { return ivec({32768}); }, DOMAIN_ERROR, 0},
      {"⎕RTL←32767", SV_RTL, [] { return ivec({32767}); }, 0, 0},
      {"⎕RTL←¯1", SV_RTL, num<-1>, DOMAIN_ERROR, 0},
      {"⎕ML←3", SV_ML, num<3>, 0, 0},
      {"⎕ML←4", SV_ML, num<4>, DOMAIN_ERROR, 0},
      {"⎕WX←0", SV_WX, num<0>, 0, 0},
      {"⎕WX←1", SV_WX, num<1>, 0, 0},
      {"⎕WX←3", SV_WX, num<3>, 0, 0},
      {"⎕WX←2", SV_WX, num<2>, DOMAIN_ERROR, 0},
      {"⎕FR←1287", SV_FR, [] { return ivec({1287}); }, 0, 0},
      {"⎕FR←645", SV_FR, [] { return fscalar(645); }, 0, 0},
      {"⎕FR←1000", SV_FR, [] { return ivec({1000}); }, DOMAIN_ERROR, 0},
      {"⎕FR←645 1287", SV_FR, [] { return ivec({645, 1287}); }, LENGTH_ERROR, 0},
  };
  run_cases(cases, std::size(cases));
}

TEST_F(SysVar, TextVariablesCheckTheirValues) {
  // ⎕LX, ⎕WSID and ⎕TNAME take characters of rank 0 or 1, and ⎕LX also takes ⍬. ⎕PATH refuses ⍬
  // and characters above U+FFFF. ⎕USING takes text or a vector of texts, and ⎕SM must be a matrix.
  // For ⎕WSID, 255 characters plus .vws make 259 and pass, while 256 make 260 and fail with
  // message 53; a last part that holds a dot gets no extension, so 259 given characters pass.
  const SetCase cases[] = {
      {"⎕LX←'f'", SV_LX, [] { return text(U"f 1"); }, 0, 0},
      {"⎕LX←scalar", SV_LX, chr<U'f'>, 0, 0},
      {"⎕LX←⍬", SV_LX, [] { return ivec({}); }, 0, 0},
      {"⎕LX←matrix", SV_LX, [] { return matrix_of(text(U"abcd"), 2, 2); }, RANK_ERROR, 0},
      {"⎕LX←1 2 3", SV_LX, [] { return ivec({1, 2, 3}); }, DOMAIN_ERROR, 0},
      {"⎕WSID←'abc'", SV_WSID, [] { return text(U"abc"); }, 0, 0},
      {"⎕WSID←matrix", SV_WSID, [] { return matrix_of(text(U"ab"), 1, 2); }, RANK_ERROR, 0},
      {"⎕WSID←5", SV_WSID, num<5>, DOMAIN_ERROR, 0},
      {"⎕WSID←255 chars", SV_WSID, [] { return text(std::u32string(255, U'w')); }, 0, 0},
      {"⎕WSID←256 chars: too long with .vws", SV_WSID, [] { return text(std::u32string(256, U'w')); },
       LENGTH_ERROR, 53},
      {"⎕WSID←259 chars with a dot", SV_WSID, [] { return text(U"a." + std::u32string(257, U'w')); }, 0, 0},
      {"⎕WSID←260 chars", SV_WSID, [] { return text(U"a." + std::u32string(258, U'w')); }, LENGTH_ERROR, 53},
      {"⎕PATH←'a b'", SV_PATH, [] { return text(U"a b"); }, 0, 0},
      {"⎕PATH←'#'", SV_PATH, chr<U'#'>, 0, 0},
      {"⎕PATH←scalar above U+FFFF", SV_PATH, chr<U'\U0001F600'>, DOMAIN_ERROR, 0},
      {"⎕PATH←5", SV_PATH, num<5>, DOMAIN_ERROR, 0},
      {"⎕PATH←⍬", SV_PATH, [] { return ivec({}); }, DOMAIN_ERROR, 0},
      {"⎕PATH←matrix", SV_PATH, [] { return matrix_of(text(U"ab"), 1, 2); }, RANK_ERROR, 0},
      {"⎕PATH←nested", SV_PATH, [] { return nest({chr<U'a'>, num<1>}); }, DOMAIN_ERROR, 0},
      {"⎕TNAME←'worker'", SV_TNAME, [] { return text(U"worker"); }, 0, 0},
      {"⎕TNAME←matrix", SV_TNAME, [] { return matrix_of(text(U"ab"), 2, 1); }, RANK_ERROR, 0},
      {"⎕TNAME←5", SV_TNAME, num<5>, DOMAIN_ERROR, 0},
      {"⎕USING←'System'", SV_USING, [] { return text(U"System"); }, 0, 0},
      {"⎕USING←'System' 'IO'", SV_USING, [] { return nest({[] { return text(U"System"); }, expr}); }, 0, 0},
      {"⎕USING←5", SV_USING, num<5>, DOMAIN_ERROR, 0},
      {"⎕USING←matrix", SV_USING, [] { return matrix_of(text(U"ab"), 2, 1); }, RANK_ERROR, 0},
      {"⎕USING←'a' 5", SV_USING, [] { return nest({chr<U'a'>, num<5>}); }, DOMAIN_ERROR, 0},
      {"⎕SM←2 3⍴0", SV_SM, [] { return matrix_of(iota(6), 2, 3); }, 0, 0},
      {"⎕SM←vector", SV_SM, [] { return iota(3); }, RANK_ERROR, 0},
  };
  run_cases(cases, std::size(cases));
}

TEST_F(SysVar, AvuChecksItsTable) {
  // The table is a vector of exactly 256 integers, each in 0..65535: a start of 65280 reaches
  // 65535 and passes, while a start of 65281 reaches 65536 and fails, as does ¯1. A table of 256
  // zeros and a table of characters both give DOMAIN ERROR.
  const SetCase cases[] = {
      {"⎕AVU←⍳256", SV_AVU, [] { return iota(256); }, 0, 0},
      {"⎕AVU←65280+⍳256", SV_AVU, [] { return iota(256, 65280); }, 0, 0},
      {"⎕AVU←255⍴0", SV_AVU, [] { return iota(255); }, LENGTH_ERROR, 0},
      {"⎕AVU←256⍴0", SV_AVU,
       [] {
         // Starts from ⍳256 to get the right length and type, then zeroes all 256 items.
         Pocket* p = iota(256);
         std::memset(data_of(p), 0, 4 * 256);
         return p;
       },
       DOMAIN_ERROR, 0},
      {"⎕AVU←1 256⍴⍳256", SV_AVU, [] { return matrix_of(iota(256), 1, 256); }, RANK_ERROR, 0},
      {"⎕AVU←scalar", SV_AVU, num<0>, RANK_ERROR, 0},
      {"⎕AVU←¯1+⍳256", SV_AVU, [] { return iota(256, -1); }, DOMAIN_ERROR, 0},
      {"⎕AVU←65281+⍳256", SV_AVU, [] { return iota(256, 65281); }, DOMAIN_ERROR, 0},
      {"⎕AVU←256 chars", SV_AVU, [] { return text(std::u32string(256, U'a')); }, DOMAIN_ERROR, 0},
  };
  run_cases(cases, std::size(cases));
}

TEST_F(SysVar, TrapChecksEverySpecification) {
  // A specification holds codes, an action character and, for 'E' and 'C', an expression: 'S' and
  // 'N' take two items, 'E' and 'C' three. ⎕TRAP may also be ⍬, a list of specifications or one
  // enclosed specification; a single bad specification in a list refuses the whole list.
  const SetCase cases[] = {
      {"⎕TRAP←⍬", SV_TRAP, [] { return ivec({}); }, 0, 0},
      {"⎕TRAP←0 'S'", SV_TRAP, [] { return nest({num<0>, chr<U'S'>}); }, 0, 0},
      {"⎕TRAP←11 'E' '→0'", SV_TRAP, [] { return nest({num<11>, chr<U'E'>, expr}); }, 0, 0},
      {"⎕TRAP←(5 11)'C' '→0'", SV_TRAP, [] { return nest({[] { return ivec({5, 11}); }, chr<U'C'>, expr}); }, 0, 0},
      {"⎕TRAP←⍬ 'N'", SV_TRAP, [] { return nest({[] { return ivec({}); }, chr<U'N'>}); }, 0, 0},
      {"⎕TRAP←(0 'S')(5 'N')", SV_TRAP,
       [] { return nest({[] { return nest({num<0>, chr<U'S'>}); }, [] { return nest({num<5>, chr<U'N'>}); }}); }, 0, 0},
      {"⎕TRAP←⊂0 'E' 'x'", SV_TRAP,
       [] {
         // Owning root for the specification while the scalar is allocated; give moves its
         // reference into the scalar's one slot.
         LocalRoot s(nest({num<0>, chr<U'E'>, expr}), true);
         Pocket* z = new_scalar(nested);
         slots_of(z)[0] = addr_of(s.give());
         return z;
       },
       0, 0},
      {"⎕TRAP←0 'C' (no expression)", SV_TRAP, [] { return nest({num<0>, chr<U'C'>}); }, LENGTH_ERROR, 0},
      {"⎕TRAP←0 'S' '→0'", SV_TRAP, [] { return nest({num<0>, chr<U'S'>, expr}); }, LENGTH_ERROR, 0},
      {"⎕TRAP←4 items", SV_TRAP, [] { return nest({num<0>, chr<U'E'>, expr, expr}); }, LENGTH_ERROR, 0},
      {"⎕TRAP←0 'X'", SV_TRAP, [] { return nest({num<0>, chr<U'X'>}); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←0 ':'", SV_TRAP, [] { return nest({num<0>, chr<U':'>}); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←0 (,'S')", SV_TRAP, [] { return nest({num<0>, [] { return text(U"S"); }}); }, RANK_ERROR, 0},
      {"⎕TRAP←0 5", SV_TRAP, [] { return nest({num<0>, num<5>}); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←¯1 'S'", SV_TRAP, [] { return nest({num<-1>, chr<U'S'>}); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←0.5 'S'", SV_TRAP, [] { return nest({[] { return fscalar(0.5); }, chr<U'S'>}); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←(1 1⍴0) 'S'", SV_TRAP, [] { return nest({[] { return matrix_of(ivec({0}), 1, 1); }, chr<U'S'>}); },
       RANK_ERROR, 0},
      {"⎕TRAP←'1' 'S' in a list", SV_TRAP,
       [] { return nest({[] { return nest({chr<U'1'>, chr<U'S'>}); }}); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←0 'E' 5", SV_TRAP, [] { return nest({num<0>, chr<U'E'>, num<5>}); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←0 'E' matrix", SV_TRAP,
       [] { return nest({num<0>, chr<U'E'>, [] { return matrix_of(text(U"ab"), 1, 2); }}); }, RANK_ERROR, 0},
      {"⎕TRAP←5", SV_TRAP, num<5>, DOMAIN_ERROR, 0},
      {"⎕TRAP←'abc'", SV_TRAP, [] { return text(U"abc"); }, DOMAIN_ERROR, 0},
      {"⎕TRAP←1 2 3 4", SV_TRAP, [] { return ivec({1, 2, 3, 4}); }, LENGTH_ERROR, 0},
      {"⎕TRAP←good, bad", SV_TRAP,
       [] { return nest({[] { return nest({num<0>, chr<U'S'>}); }, [] { return nest({num<5>, chr<U'Q'>}); }}); },
       DOMAIN_ERROR, 0},
      {"⎕TRAP←list matrix", SV_TRAP,
       [] {
         LocalRoot s(nest({[] { return nest({num<0>, chr<U'S'>}); }}), true);
         Pocket* z = new_matrix(nested, 1, 1);
         // The list's only item goes into a 1 1 matrix, and take_ref gives the matrix its own
         // reference, because s releases the list, and with it the list's reference to the item,
         // on return.
         slots_of(z)[0] = slots_of(s.p())[0];
         take_ref(pk(slots_of(z)[0]));
         return z;
       },
       RANK_ERROR, 0},
  };
  run_cases(cases, std::size(cases));
}

TEST_F(SysVar, VariablesThatRefuseAssignment) {
  // With no module registered: ⎕SE gives SYNTAX ERROR and ⎕DMX NONCE ERROR, while ⎕RL, ⎕ and ⍞
  // give NONCE ERROR until their modules install set hooks. Index 14 and the first index past the
  // table give SYNTAX ERROR.
  const SetCase cases[] = {
      {"⎕SE←0", SV_SE, num<0>, SYNTAX_ERROR, 0},
      {"⎕DMX←0", SV_DMX, num<0>, NONCE_ERROR, 0},
      {"⎕RL←1 before random numbers are built", SV_RL, num<1>, NONCE_ERROR, 0},
      {"⎕←1 before the session is built", SV_QUAD, num<1>, NONCE_ERROR, 0},
      {"⍞←1 before the session is built", SV_QUOTE_QUAD, num<1>, NONCE_ERROR, 0},
      {"index 14", SV_UNUSED, num<1>, SYNTAX_ERROR, 0},
      {"index 24", SYSVAR_COUNT, num<1>, SYNTAX_ERROR, 0},
  };
  run_cases(cases, std::size(cases));
  // Their references likewise until the modules that build them register
  // (⎕DMX's is the error module's, which registers with the interpreter).
  for (int i : {int(SV_SE), int(SV_QUAD), int(SV_QUOTE_QUAD)}) {
    try {
      sysvar_ref(i);
      // Reached only when the reference did not throw.
      ADD_FAILURE() << "index " << i;
    } catch (const AplError& e) {
      EXPECT_EQ(e.en, NONCE_ERROR) << "index " << i;
    }
  }
}

// ================================================================ what is stored

TEST_F(SysVar, AcceptedValuesAreStoredInTheirOwnType) {
  {
    LocalRoot v(fscalar(5.0), true);
    // The float 5.0 is stored as an int32 scalar carrying the fixed-type flag.
    sysvar_set(SV_PP, v.p());
  }
  Pocket* pp = current(SV_PP);
  EXPECT_EQ(eltype_of(pp), int32);
  EXPECT_EQ(rank_of(pp), 0u);
  EXPECT_TRUE(pp->type & TW_FIXED_TYPE);
  EXPECT_EQ(sysvar_int(SV_PP), 5);

  // ⎕IO holds the shared scalars themselves, whatever was offered.
  {
    LocalRoot v(ivec({0}), true);
    sysvar_set(SV_IO, v.p());
  }
  // Identity, not equality: the offered ,0 is replaced by the permanent zero.
  EXPECT_EQ(current(SV_IO), perm_zero());
  EXPECT_EQ(sysvar_int(SV_IO), 0);

  {
    LocalRoot v(num<0>(), true);
    // ⎕CT converts an integer 0 to float64, ⎕DCT a float to decf_dpd, and ⎕PATH a character scalar
    // to a one-item wchar16 vector.
    sysvar_set(SV_CT, v.p());
  }
  EXPECT_EQ(eltype_of(current(SV_CT)), float64);
  EXPECT_EQ(sysvar_ct(), 0.0);

  {
    LocalRoot v(fscalar(1e-20), true);
    sysvar_set(SV_DCT, v.p());
  }
  EXPECT_EQ(eltype_of(current(SV_DCT)), decf_dpd);

  {
    LocalRoot v(chr<U'#'>(), true);
    sysvar_set(SV_PATH, v.p());
  }
  Pocket* path = current(SV_PATH);
  EXPECT_EQ(eltype_of(path), wchar16);
  EXPECT_EQ(rank_of(path), 1u);
  EXPECT_EQ(text_of(path), U"#");

  // Values kept as given are the very pocket offered.
  LocalRoot name(text(U"worker"), true);
  sysvar_set(SV_TNAME, name.p());
  EXPECT_EQ(current(SV_TNAME), name.p());
  // Two references: the root's and the slot's.
  EXPECT_EQ(name.p()->refc, 2u);
  sysvar_set(SV_TNAME, name.p());   // the same value again: counts stay right
  EXPECT_EQ(name.p()->refc, 2u);
}

TEST_F(SysVar, WsidGetsTheWorkspaceExtension) {
  struct Case {
    // Only a last part without a dot gets .vws. A dot in a directory ('a.b/c') does not count, and
    // '/', '\' and ':' all end a part, so 'dir/', 'c:', '.hidden' and the empty name stay as
    // given.
    std::u32string given, want;
  } cases[] = {
      {U"abc", U"abc.vws"},   {U"a.b/c", U"a.b/c.vws"}, {U"c.x", U"c.x"},
      {U"dir/", U"dir/"},     {U"d:\\x", U"d:\\x.vws"}, {U"a\\b.c\\d", U"a\\b.c\\d.vws"},
      {U"c:", U"c:"},         {U".hidden", U".hidden"}, {U"", U""},
  };
  // Static, so the capture-free lambda can reach it; set to zero on each run.
  static int told;
  told = 0;
  sysvar_wsid_changed = [] { told++; };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.given));
    LocalRoot v(text(c.given), true);
    sysvar_set(SV_WSID, v.p());
    EXPECT_EQ(text_of(current(SV_WSID)), c.want);
  }
  // The hook ran once for each of the nine assignments, the empty name included.
  EXPECT_EQ(told, int(std::size(cases)));
  // The first extension of WSEXT.
  configure({{"WSEXT", ".ws2:.vws:"}});
  LocalRoot v(text(U"abc"), true);
  sysvar_set(SV_WSID, v.p());
  // WSEXT lists extensions separated by ':', and the first, .ws2, is the one appended.
  EXPECT_EQ(text_of(current(SV_WSID)), U"abc.ws2");
}

// ================================================================ blocks

TEST_F(SysVar, BlocksHoldTheirSlots) {
  // The block sizes equal the slot counts of SessionSlot, WorkspaceSlot and NamespaceSlot.
  EXPECT_EQ(count_of(root_pocket(RS_SV_SESSION)), 3u);
  EXPECT_EQ(count_of(root_pocket(RS_SV_WORKSPACE)), 9u);
  EXPECT_EQ(count_of(root_pocket(RS_SV_NAMESPACE)), 10u);
  // sysvar_slot reads straight from the block slot that the index maps to.
  EXPECT_EQ(sysvar_slot(SV_IO), pk(slots_of(root_pocket(RS_SV_NAMESPACE))[NS_IO]));
  EXPECT_EQ(sysvar_slot(SV_PW), pk(slots_of(root_pocket(RS_SV_SESSION))[SS_PW]));
  EXPECT_EQ(sysvar_slot(SV_DCT), pk(slots_of(root_pocket(RS_SV_WORKSPACE))[WS_DCT]));

  // The names come in slot order, matching the three enums.
  LocalRoot names(sysvar_block_names(), true);
  ASSERT_EQ(count_of(names.p()), 3u);
  const std::u32string want[3][10] = {
      {U"⎕PW", U"⎕SE", U"⎕PATH"},
      {U"⎕LX", U"⎕MAP", U"⎕SM", U"⎕TRAP", U"⎕WSID", U"⎕FR", U"⎕DCT", U"⎕TNAME", U"⎕DMX"},
      {U"⎕CT", U"⎕DIV", U"⎕IO", U"⎕ML", U"⎕PP", U"⎕RL", U"⎕RTL", U"⎕WX", U"⎕USING", U"⎕AVU"}};
  const uint32_t counts[3] = {3, 9, 10};
  for (int b = 0; b < 3; b++) {
    Pocket* list = pk(slots_of(names.p())[b]);
    ASSERT_EQ(count_of(list), counts[b]);
    for (uint32_t i = 0; i < counts[b]; i++) EXPECT_EQ(text_of(pk(slots_of(list)[i])), want[b][i]);
  }

  EXPECT_EQ(text_of(sysvar_descriptor(SV_IO)), U"⎕IO");
  EXPECT_EQ(text_of(sysvar_descriptor(SV_AVU)), U"⎕AVU");
  EXPECT_EQ(text_of(sysvar_descriptor(SV_QUAD)), U"⎕");
  EXPECT_EQ(text_of(sysvar_descriptor(SV_QUOTE_QUAD)), U"⍞");
  // The unused index has an empty descriptor, and the first index past the table has none at all.
  EXPECT_EQ(count_of(sysvar_descriptor(SV_UNUSED)), 0u);
  EXPECT_EQ(sysvar_descriptor(SYSVAR_COUNT), nullptr);
}

TEST_F(SysVar, SharedNamespaceBlockIsCopiedOnChange) {
  // A second namespace holding the same block, as namespaces share it.
  LocalRoot other(root_pocket(RS_SV_NAMESPACE));
  // The extra reference makes the block's count 2, so a change to ⎕IO must copy the block rather
  // than write into it.
  take_ref(other.p());
  other.owns = true;
  static int attached;
  attached = 0;
  // Counts the attach calls; detach stays as the namespace module registered it.
  sysvar_attach_block = [] { attached++; };

  LocalRoot zero(num<0>(), true);
  sysvar_set(SV_IO, zero.p());
  EXPECT_NE(root_pocket(RS_SV_NAMESPACE), other.p());
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(sysvar_int(SV_IO), 0);
  EXPECT_EQ(pk(slots_of(other.p())[NS_IO]), perm_one());   // the other still sees ⎕IO 1
  // The new current block is held by the root alone, the attach hook ran once, and the shared
  // block still holds the permanent one for ⎕IO.
  EXPECT_EQ(root_pocket(RS_SV_NAMESPACE)->refc, 1u);

  // A workspace variable leaves the namespace block alone.
  Pocket* ns = root_pocket(RS_SV_NAMESPACE);
  LocalRoot lx(text(U"go"), true);
  sysvar_set(SV_LX, lx.p());
  // Workspace variables live in the workspace block, so there is neither a copy nor an attach.
  EXPECT_EQ(root_pocket(RS_SV_NAMESPACE), ns);
  EXPECT_EQ(attached, 1);
  ws_verify(0);
}

TEST_F(SysVar, LocalisationRestoresTheSavedValue) {
  // What a function that localises ⎕IO and ⎕WSID does: save, set, restore.
  Pocket* io = sysvar_ref(SV_IO);
  Pocket* wsid = sysvar_ref(SV_WSID);
  // These references are what a localisation frame keeps; the owning roots hold them until give
  // passes them to restore, which consumes them.
  LocalRoot saved_io(io, true), saved_wsid(wsid, true);
  LocalRoot other(root_pocket(RS_SV_NAMESPACE));   // a second namespace sharing the block
  take_ref(other.p());
  other.owns = true;
  LocalRoot zero(num<0>(), true), name(text(U"inner"), true);
  // ⎕IO is set while the block is shared, so the block is copied and unique before the restores.
  sysvar_set(SV_IO, zero.p());
  sysvar_set(SV_WSID, name.p());
  EXPECT_EQ(sysvar_int(SV_IO), 0);
  Pocket* ns = root_pocket(RS_SV_NAMESPACE);
  // Restore takes the saved values without checking them; the block is already unique, so it is
  // kept.
  sysvar_restore(SV_IO, saved_io.give());
  sysvar_restore(SV_WSID, saved_wsid.give());
  EXPECT_EQ(sysvar_int(SV_IO), 1);
  EXPECT_EQ(root_pocket(RS_SV_NAMESPACE), ns);   // already unique: not copied again
  EXPECT_EQ(text_of(current(SV_WSID)), U"CLEAR WS");
  // Restoring ⎕RL into a shared block copies the block too.
  LocalRoot again(root_pocket(RS_SV_NAMESPACE));
  take_ref(again.p());
  again.owns = true;
  // again makes the block shared once more, so restoring ⎕RL copies it first and the shared block
  // keeps 16807.
  sysvar_restore(SV_RL, make_int_scalar(5));
  EXPECT_EQ(sysvar_int(SV_RL), 5);
  EXPECT_EQ(ints_of(pk(slots_of(again.p())[NS_RL]))[0], 16807);
  ws_verify(0);
}

TEST_F(SysVar, ValuesSurviveCompaction) {
  LocalRoot lx(text(U"start"), true);
  sysvar_set(SV_LX, lx.p());
  LocalRoot pw(num<100>(), true);
  sysvar_set(SV_PW, pw.p());
  // ⎕AVU from 1000 to 1255, checked through its last item once compaction has moved it.
  LocalRoot avu(iota(256, 1000), true);
  sysvar_set(SV_AVU, avu.p());
  {
    // Garbage between the blocks' values, so that compaction moves them.
    LocalRoot junk(iota(5000), true);
  }
  // Compaction moves the blocks' values; the reads after it go through the blocks and the
  // descriptor table.
  compact(0);
  ws_verify(0);
  EXPECT_EQ(text_of(current(SV_LX)), U"start");
  EXPECT_EQ(sysvar_int(SV_PW), 100);
  EXPECT_EQ(ints_of(current(SV_AVU))[255], 1255);
  EXPECT_EQ(text_of(current(SV_WSID)), U"CLEAR WS");
  EXPECT_EQ(text_of(sysvar_descriptor(SV_CT)), U"⎕CT");
}

TEST_F(SysVar, LoadedWorkspaceBlockIsWidened) {
  // A saved workspace block of 7 slots: ⎕LX set, ⎕TRAP empty.
  {
    // A nested vector of 7 slots; only WS_LX is filled, and the rest stay as new_vector made them.
    LocalRoot old(new_vector(nested, 7), true);
    LocalRoot lx(text(U"main"), true);
    slots_of(old.p())[WS_LX] = addr_of(lx.give());
    // Replaces the workspace block, as loading a workspace does.
    root_set(RS_SV_WORKSPACE, old.p());
  }
  // The result is not checked. The block grows to 9 slots, keeps ⎕LX, and its empty slots take
  // their starting values, among them ⎕WSID's 'CLEAR WS' and ⎕FR's 645.
  sysvar_blocks_loaded();
  ASSERT_EQ(count_of(root_pocket(RS_SV_WORKSPACE)), 9u);
  EXPECT_EQ(text_of(current(SV_LX)), U"main");
  EXPECT_EQ(text_of(current(SV_WSID)), U"CLEAR WS");
  EXPECT_EQ(sysvar_int(SV_FR), 645);
  EXPECT_EQ(count_of(current(SV_TNAME)), 0u);
  EXPECT_EQ(count_of(current(SV_TRAP)), 0u);
  ws_verify(0);
}

// ================================================================ hooks and niladic names

static Pocket* rl_state() { return make_int_scalar(42); }
static int rl_sets;
// Adds the number of items offered, which shows whether the hook ran.
static void rl_set(Pocket* v) { rl_sets += count_of(v); }

TEST_F(SysVar, LaterModulesTakeOverAVariable) {
  rl_sets = 0;
  sysvar_set_hooks(SV_RL, rl_state, rl_set);
  LocalRoot v(ivec({7, 1}), true);
  // With hooks installed, the value goes to the set hook (2 items) and the reference comes from
  // the reference hook.
  sysvar_set(SV_RL, v.p());
  EXPECT_EQ(rl_sets, 2);
  LocalRoot r(sysvar_ref(SV_RL), true);
  EXPECT_EQ(ints_of(r.p())[0], 42);
  // Starting values still go to the slot.
  sysvar_set(SV_RL, nullptr);
  EXPECT_EQ(rl_sets, 2);
  // sysvar_int reads the slot, so it sees the starting value and not the hook's 42.
  EXPECT_EQ(sysvar_int(SV_RL), 16807);
}

static std::u32string niladic_text(const char16_t* name) {
  size_t n = 0;
  while (name[n]) n++;
  // Looks the name up by its UTF-16 text, with the length counted up to the terminating zero, then
  // evaluates the niladic that the entry's code selects.
  const SysName* e = sysname_find(name, n);
  LocalRoot z(sysniladic_eval(sysname_index(e->code)), true);
  return text_of(z.p());
}

TEST_F(SysVar, NiladicNamesReadTheCurrentValues) {
  // With ⎕ML 1, ⎕TC is ⎕AVU items 1, 2 and 3 (8 10 13); under ⎕ML 3 the last two swap.
  EXPECT_EQ(niladic_text(u"TC"), std::u32string({8, 10, 13}));
  EXPECT_EQ(niladic_text(u"A"), U"ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(niladic_text(u"D"), U"0123456789");
  EXPECT_EQ(niladic_text(u"Á"), U"ÁÂÃÇÈÊËÌÍÎÏÐÒÓÔÕÙÚÛÝþãìðòõ");
  {
    // Index 0x12 gives a 256-character wchar32 vector equal to the starting ⎕AVU.
    LocalRoot av(sysniladic_eval(0x12), true);
    EXPECT_EQ(eltype_of(av.p()), wchar32);
    std::u32string s = text_of(av.p());
    ASSERT_EQ(s.size(), 256u);
    for (int i = 0; i < 256; i++) EXPECT_EQ(s[i], avu_default[i]);
  }
  LocalRoot ml(num<3>(), true);
  sysvar_set(SV_ML, ml.p());
  EXPECT_EQ(niladic_text(u"TC"), std::u32string({8, 13, 10}));
  // ⎕TC follows ⎕AVU.
  LocalRoot avu(iota(256, 100), true);
  sysvar_set(SV_AVU, avu.p());
  // With ⎕AVU←100+⍳256, item k is 100+k, so under ⎕ML 3 items 1, 3, 2 give 101 103 102: ⎕TC is
  // read through the table, not fixed.
  EXPECT_EQ(niladic_text(u"TC"), std::u32string({101, 103, 102}));

  LocalRoot ts(sysniladic_eval(0x1A), true);
  std::vector<int32_t> t = ints_of(ts.p());
  // Only the shape and bounds are checked: seven integers, the second in 1..12 and the seventh
  // below 1000.
  ASSERT_EQ(t.size(), 7u);
  EXPECT_GE(t[0], 2024);
  EXPECT_GE(t[1], 1);
  EXPECT_LE(t[1], 12);
  EXPECT_LT(t[6], 1000);
  LocalRoot wa(sysniladic_eval(0x1B), true);
  // Index 0x1B must give a positive first item.
  EXPECT_GT(ints_of(wa.p())[0], 0);
  LocalRoot fa(sysniladic_eval(0x1F), true);
  EXPECT_EQ(ints_of(fa.p())[0], 1);
}
