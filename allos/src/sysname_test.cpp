/*
 * Checks the system-name table and every way of reaching it: the counts and uniqueness of its
 * entries, the flag bytes, exact-length lookup by name, reverse lookup by index and kind, the
 * tokeniser's case-folding lookup, function codes and valences, and dispatch through the handler
 * slots. Handler slots are shared state. The slot tests either put back the handlers they replaced
 * or leave a slot empty at the end.
 */
#include "sysname.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include "error.h"
#include "memory2.h"
#include "pockutil.h"

// Widens each UTF-16 unit to one char32_t and stops at the first zero. This only suits names
// without surrogate pairs.
static std::u32string u32(const char16_t* s) {
  std::u32string o;
  for (; *s; s++) o.push_back(*s);
  return o;
}

// Counts units up to the terminating zero. sysname_find takes an explicit length, so the tests
// pass it this count.
static size_t u16len(const char16_t* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

// Renders the entry as ⎕ and its name into a 64-byte buffer. It is used only as a failure message,
// so a failing check names its entry.
static std::string name_of(const SysName& e) {
  char buf[64];
  sysname_text(&e, buf, sizeof buf);
  return buf;
}

// Each entry needs a kind below SK_COUNT, a unique (index byte, kind) pair, a unique name and a
// code that fits in 16 bits. The per-kind totals are pinned at 110, 23, 33 and 4.
TEST(SysName, TableHasItsKindsAndUniqueIndexBytes) {
  int per_kind[SK_COUNT] = {};
  std::set<std::pair<int, int>> keys;
  std::set<std::u16string> names;
  for (const SysName& e : sysname_table) {
    // Uses ASSERT rather than EXPECT because the next line indexes per_kind by kind and would run
    // past the array.
    ASSERT_LT(e.kind, uint32_t(SK_COUNT));
    per_kind[e.kind]++;
    // The key pairs the index byte with the kind, so one index may serve two kinds. For example,
    // ⎕QQUOTE (variable) and ⎕VARIANT (operator) both have code 0x00C in the spot checks.
    EXPECT_TRUE(keys.insert({sysname_index(e.code), e.kind}).second) << name_of(e);
    EXPECT_TRUE(names.insert(e.name).second) << name_of(e);
    EXPECT_EQ(e.code >> 16, 0u) << name_of(e);
  }
  EXPECT_EQ(per_kind[SK_FUNCTION], 110);
  EXPECT_EQ(per_kind[SK_VARIABLE], 23);
  EXPECT_EQ(per_kind[SK_NILADIC], 33);
  EXPECT_EQ(per_kind[SK_OPERATOR], 4);
}

TEST(SysName, FlagBytesAreSevenExceptTheInternalNames) {
  const std::pair<const char16_t*, int> odd[] = {
      {u"QNULL", 0}, {u"QQUOTE", 0}, {u"OLDDMX", 0}, {u"Á", 1}, {u"VARIANT", 0},
      {u"CATCH", 0}, {u"HOLD", 0},   {u"MM", 0},     {u"WD", 1}};
  for (const SysName& e : sysname_table) {
    int want = 7;
    // A name absent from odd keeps the flag value 7.
    for (auto& [n, f] : odd)
      if (std::u16string(n) == e.name) want = f;
    EXPECT_EQ(sysname_flags(e.code), want) << name_of(e);
  }
}

TEST(SysName, EveryEntryIsReachableByBothLookups) {
  for (const SysName& e : sysname_table) {
    // Both lookups must return the address of the table entry itself.
    EXPECT_EQ(sysname_find(e.name, u16len(e.name)), &e) << name_of(e);
    EXPECT_EQ(sysname_reverse(sysname_index(e.code), e.kind), &e) << name_of(e);
  }
  // Pairs and names that are not there; a prefix of a name is not the name.
  EXPECT_EQ(sysname_reverse(14, SK_VARIABLE), nullptr);
  EXPECT_EQ(sysname_reverse(0x18, SK_NILADIC), nullptr);
  EXPECT_EQ(sysname_reverse(0x10, SK_FUNCTION), nullptr);
  EXPECT_EQ(sysname_reverse(0x0C, 4), nullptr);
  // FAPPEND is in the table, so a shorter and a longer length both fail here: a match needs the
  // exact length.
  EXPECT_EQ(sysname_find(u"FAPPEN", 6), nullptr);
  EXPECT_EQ(sysname_find(u"FAPPENDX", 8), nullptr);
  EXPECT_EQ(sysname_find(u"", 0), nullptr);
}

TEST(SysName, SpotChecksOfTheTable) {
  struct Case {
    const char16_t* name;
    uint32_t kind;
    uint32_t code;
  } cases[] = {
      {u"CT", SK_VARIABLE, 0x700}, {u"DMX", SK_VARIABLE, 0x717}, {u"QQUOTE", SK_VARIABLE, 0x00C},
      {u"A", SK_NILADIC, 0x710},   {u"RSI", SK_NILADIC, 0x734},  {u"Á", SK_NILADIC, 0x11D},
      {u"R", SK_OPERATOR, 0x709},  {u"VARIANT", SK_OPERATOR, 0x00C},
      {u"ARBIN", SK_FUNCTION, 0x77F}, {u"NPUT", SK_FUNCTION, 0x711}, {u"WD", SK_FUNCTION, 0x147},
  };
  for (const Case& c : cases) {
    const SysName* e = sysname_find(c.name, u16len(c.name));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->kind, c.kind) << name_of(*e);
    EXPECT_EQ(e->code, c.code) << name_of(*e);
  }
  char buf[16];
  // The UTF-8 for ⎕ takes 3 bytes and Á takes 2, so with the terminator 6 of the 16 bytes are
  // used.
  sysname_text(sysname_find(u"Á", 1), buf, sizeof buf);
  EXPECT_STREQ(buf, "⎕Á");
  // Five bytes hold ⎕ (3), F (1) and the terminator, so the text stops after F.
  sysname_text(sysname_find(u"FAPPEND", 7), buf, 5);   // cut to fit, still terminated
  EXPECT_STREQ(buf, "⎕F");
}

// Takes UTF-32 text and folds only ASCII a to z to upper case. In these cases the token class is
// 62 for variables, 63 for niladics, 61 for functions and 69 for operators.
TEST(SysName, TokeniserLookupFoldsOnlyAtoZ) {
  struct Case {
    std::u32string text;
    bool found;
    uint8_t kind, index, token_class;
  } cases[] = {
      {U"IO", true, SK_VARIABLE, 2, 62},
      {U"io", true, SK_VARIABLE, 2, 62},
      {U"Io", true, SK_VARIABLE, 2, 62},
      {U"ÍO", false, 0, 0, 0},
      {U"á", false, 0, 0, 0},          // only a-z fold: ⎕Á is written as it is
      {U"Á", true, SK_NILADIC, 0x1D, 63},
      {U"fappend", true, SK_FUNCTION, 0x5B, 61},
      {U"R", true, SK_OPERATOR, 9, 69},
      {U"opt", true, SK_OPERATOR, 0x0B, 69},
      {U"ts", true, SK_NILADIC, 0x1A, 63},
      {U"QNULL", false, 0, 0, 0},     // ⎕ and ⍞ themselves, never spelt out
      {U"QQUOTE", false, 0, 0, 0},
      {U"qnull", false, 0, 0, 0},
      {U"NOSUCH", false, 0, 0, 0},
      {U"", false, 0, 0, 0},
      {U"I\U0001F600", false, 0, 0, 0},
      {std::u32string(32, U'A'), false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SysNameHit h = sysname_lookup(c.text.data(), c.text.size());
    // Narrows each char32_t to char, so the trace reads correctly only for ASCII names.
    SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
    EXPECT_EQ(h.found, c.found);
    if (!c.found) {
      EXPECT_EQ(h.entry, nullptr);
      continue;
    }
    EXPECT_EQ(h.kind, c.kind);
    EXPECT_EQ(h.index, c.index);
    EXPECT_EQ(h.token_class, c.token_class);
    // The hit's code keeps the index byte in the low 8 bits and the entry's flag byte above it.
    EXPECT_EQ(h.code, sysname_index(h.code) | sysname_flags(h.entry->code) << 8);
  }
  // Every entry but the two internal spellings is found by its own name and
  // by its name in lower case.
  for (const SysName& e : sysname_table) {
    std::u32string s = u32(e.name), lower = s;
    for (char32_t& c : lower)
      if (c >= U'A' && c <= U'Z') c += 32;
    // Variable indexes 11 and 12 are the internal spellings; ⎕QQUOTE is 12 in the spot checks. The
    // tokeniser must never return them.
    bool internal = e.kind == SK_VARIABLE && (sysname_index(e.code) == 11 || sysname_index(e.code) == 12);
    EXPECT_EQ(sysname_lookup(s.data(), s.size()).entry, internal ? nullptr : &e) << name_of(e);
    EXPECT_EQ(sysname_lookup(lower.data(), lower.size()).entry, internal ? nullptr : &e) << name_of(e);
  }
}

TEST(SysName, FunctionCodesAndValences) {
  int per_valence[4] = {};
  for (const SysName& e : sysname_table) {
    if (e.kind != SK_FUNCTION) continue;
    uint8_t i = sysname_index(e.code);
    EXPECT_GE(sysfn_code(i), 0x70) << name_of(e);
    EXPECT_LE(sysfn_code(i), 0xDE) << name_of(e);
    // sysfn_index must undo sysfn_code for every function index.
    EXPECT_EQ(sysfn_index(sysfn_code(i)), i);
    per_valence[sysfn_valence(i)]++;
  }
  // The four valence totals add up to the 110 functions counted in the first test.
  EXPECT_EQ(per_valence[SFV_BOTH], 50);
  EXPECT_EQ(per_valence[SFV_MONADIC], 37);
  EXPECT_EQ(per_valence[SFV_DYADIC], 19);
  EXPECT_EQ(per_valence[SFV_NEITHER], 4);
  for (const char16_t* n : {u"CATCH", u"HOLD", u"MM", u"WD"})
    EXPECT_EQ(sysfn_valence(sysname_index(sysname_find(n, u16len(n))->code)), SFV_NEITHER);
  // Index 0x7F maps to 0x70, the lowest code allowed above.
  EXPECT_EQ(sysfn_code(0x7F), 0x70);   // ⎕ARBIN
}

// Dereferences the lookup result unchecked, so the name must be in the table.
static uint8_t index_of(const char16_t* n) { return sysname_index(sysname_find(n, u16len(n))->code); }

// A call that returns normally records a failure. Exceptions other than AplError are not caught
// here.
static void expect_error(void (*f)(), int en, int msgid) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << error_name(en);
  } catch (const AplError& e) {
    EXPECT_EQ(e.en, en);
    EXPECT_EQ(e.msgid, msgid);
  }
}

// Reads the argument's first element as an int8 and returns a new scalar of twice that value.
static Pocket* twice(Pocket* w) {
  return make_int_scalar(2 * *static_cast<int8_t*>(data_of(w)));
}

TEST(SysName, DispatchSignalsTheRightErrors) {
  struct Case {
    const char* what;
    void (*call)();
    // The cases use capture-free lambdas because only those convert to the plain function pointer
    // stored in call.
    int en, msgid;
  } cases[] = {
      {"⎕FAPPEND monadic", [] { sysfn_call_monadic(index_of(u"FAPPEND"), perm_zero()); }, SYNTAX_ERROR, 23},
      {"⎕CR dyadic", [] { sysfn_call_dyadic(index_of(u"CR"), perm_zero(), perm_zero()); }, SYNTAX_ERROR, 24},
      {"⎕MM 1", [] { sysfn_call_monadic(index_of(u"MM"), perm_one()); }, SYNTAX_ERROR, 0},
      {"⎕WD dyadic", [] { sysfn_call_dyadic(index_of(u"WD"), perm_one(), perm_one()); }, SYNTAX_ERROR, 0},
      {"⎕HOLD", [] { sysfn_call_monadic(index_of(u"HOLD"), perm_one()); }, SYNTAX_ERROR, 0},
      {"⎕OLDDMX", [] { sysniladic_eval(0x35); }, SYNTAX_ERROR, 0},
      {"function index naming nothing", [] { sysfn_call_monadic(0x10, perm_one()); }, SYNTAX_ERROR, 0},
      {"operator index naming nothing", [] { sysop_handler(0x20); }, SYNTAX_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(c.call, c.en, c.msgid);
  }
  // The niladic slots without a name do nothing.
  for (uint8_t i : {0x18, 0x1C, 0x22, 0x27, 0x33}) EXPECT_EQ(sysniladic_eval(i), nullptr);
}

// A slot with no handler is NONCE ERROR, whichever kind it is. The slots are
// emptied for the test and given back after, since the modules fill them.
TEST(SysName, EmptySlotsAreNonce) {
  uint8_t sh = index_of(u"SH"), fmt = index_of(u"FMT");
  SysMonadic m = sysfn_monadic(sh);
  SysDyadic d = sysfn_dyadic(fmt);
  SysNiladic n = sysniladic_fn(0x2E);
  SysOperator r = sysop_fn(9), v = sysop_fn(12);
  sysname_set_monadic(sh, nullptr);
  sysname_set_dyadic(fmt, nullptr);
  sysname_set_niladic(0x2E, nullptr);
  sysname_set_operator(9, nullptr);
  sysname_set_operator(12, nullptr);
  // The lambdas cannot capture sh or fmt, so they look the index up again.
  expect_error([] { sysfn_call_monadic(index_of(u"SH"), perm_one()); }, NONCE_ERROR, 0);
  expect_error([] { sysfn_call_dyadic(index_of(u"FMT"), perm_one(), perm_one()); }, NONCE_ERROR, 0);
  expect_error([] { sysniladic_eval(0x2E); }, NONCE_ERROR, 0);
  expect_error([] { sysop_handler(9); }, NONCE_ERROR, 0);
  expect_error([] { sysop_handler(12); }, NONCE_ERROR, 0);
  // expect_error records failures without leaving the test early, so this restore always runs.
  sysname_set_monadic(sh, m);
  sysname_set_dyadic(fmt, d);
  sysname_set_niladic(0x2E, n);
  sysname_set_operator(9, r);
  sysname_set_operator(12, v);
}

TEST(SysName, FilledSlotsAreCalled) {
  uint8_t wc = index_of(u"WC");
  sysname_set_monadic(wc, twice);
  EXPECT_EQ(sysfn_monadic(wc), twice);
  Pocket* r = sysfn_call_monadic(wc, perm_one());
  EXPECT_EQ(*static_cast<int8_t*>(data_of(r)), 2);
  // Drops the test's reference to the result the handler created.
  release(r);
  // The dyadic slot of the same name is separate.
  expect_error([] { sysfn_call_dyadic(index_of(u"WC"), perm_one(), perm_one()); }, NONCE_ERROR, 0);
  // Leaves the ⎕WC monadic slot empty at the end, as it was before twice was set.
  sysname_set_monadic(wc, nullptr);
  expect_error([] { sysfn_call_monadic(index_of(u"WC"), perm_one()); }, NONCE_ERROR, 0);
}
