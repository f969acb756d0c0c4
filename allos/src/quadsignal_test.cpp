/*
 * Tests ⎕SIGNAL by building arguments from plain V descriptions, calling the monadic or dyadic
 * valence and catching the AplError it raises. make turns a V into a pocket. run roots both
 * arguments, makes the call and returns what was raised, or {0, 0} when the call returned. One
 * table checks the errors ⎕SIGNAL raises about its own arguments, by number and message id, and
 * another checks the fields of the events it signals. Empty right arguments and OSError are
 * checked separately.
 */
#include "quadsignal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "error.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "narrow.h"
#include "pockutil.h"

// ================================================================ values as data
// A value is described as plain data and made into pockets only when a case
// runs, each container before its items, so nothing is held outside a root.

struct V {
  // NUM makes a float64 array, TEXT a wchar32 array, and LIST and ENCLOSED a nested one whose
  // items come from items.
  enum Kind { NUM, TEXT, LIST, ENCLOSED } kind;
  std::vector<double> nums{};
  std::u32string text{};
  std::vector<V> items{};
  // Rank 0 when scalar is set; otherwise rank 2 when rows is non-zero, else rank 1.
  bool scalar = false;
  uint32_t rows = 0;   // > 0: a matrix of that many rows
};

// n and c make scalars; nv, t and l make vectors or, with rows, matrices; enc wraps one value in a
// nested scalar.
static V n(double x) { return V{V::NUM, {x}, {}, {}, true}; }
static V nv(std::vector<double> x, uint32_t rows = 0) { return V{V::NUM, x, {}, {}, false, rows}; }
static V t(std::u32string s, uint32_t rows = 0) { return V{V::TEXT, {}, s, {}, false, rows}; }
static V c(char32_t ch) { return V{V::TEXT, {}, std::u32string(1, ch), {}, true}; }
static V l(std::vector<V> items, uint32_t rows = 0) { return V{V::LIST, {}, {}, items, false, rows}; }
static V enc(V v) { return V{V::ENCLOSED, {}, {}, {v}, true}; }
// A pair is a two-item nested vector of name text and value; pair(U"EN", n(11)) is the vector of
// 'EN' and 11.
static V pair(std::u32string name, V value) { return l({t(name), value}); }

// The items of a nested array are built by calling make on each of them in turn.
static Pocket* make(const V& v) {
  uint32_t count = 0;
  switch (v.kind) {
    case V::NUM: count = uint32_t(v.nums.size()); break;
    case V::TEXT: count = uint32_t(v.text.size()); break;
    default: count = uint32_t(v.items.size());
  }
  uint32_t rank = v.scalar ? 0 : v.rows ? 2 : 1;
  ElType type = v.kind == V::NUM ? float64 : v.kind == V::TEXT ? wchar32 : nested;
  Pocket* p = new_array(type, rank, count);
  if (rank == 2) {
    shape_of(p)[0] = v.rows;
    // The column count is count divided by rows: six items in 2 rows give a 2×3 matrix, as in the
    // "three columns" case.
    shape_of(p)[1] = count / v.rows;
  }
  if (v.kind == V::NUM) {
    for (uint32_t i = 0; i < count; i++) static_cast<double*>(data_of(p))[i] = v.nums[i];
  } else if (v.kind == V::TEXT) {
    for (uint32_t i = 0; i < count; i++) static_cast<uint32_t*>(data_of(p))[i] = v.text[i];
  } else {
    LocalRoot r(p, true);
    for (uint32_t i = 0; i < count; i++) {
      Pocket* item = make(v.items[i]);
      slots_of(r.p())[i] = addr_of(item);
    }
    return r.give();
  }
  // Simple arrays are filled in their widest type, then narrow_in_place may store them in a
  // narrower one.
  narrow_in_place(p);
  return p;
}

// What a call raised: {0, 0} when it returned (the result must be null).
static AplError run(const V* a, const V& w) {
  // A null left argument gives a root that holds null and selects the monadic valence.
  LocalRoot ra(a ? make(*a) : nullptr, true);
  LocalRoot rw(make(w), true);
  try {
    Pocket* z = a ? quadsignal_dyadic(ra.p(), rw.p()) : quadsignal_monadic(rw.p());
    // A return is allowed only as null; a returned value fails the test but is still reported as
    // {0, 0}.
    EXPECT_EQ(z, nullptr);
    return AplError{0, 0};
  } catch (const AplError& e) {
    return e;
  }
}

// ================================================================ the cases

TEST(QuadSignal, ErrorsOfTheArguments) {
  // wide holds a character beyond 16 bits, which read_chars refuses, so that left text fails as
  // RANK_ERROR with the left argument's message id.
  V text = t(U"boom"), five = n(5), nested_text = l({t(U"ab"), t(U"cd")}), text_matrix = t(U"abcd", 2),
    wide = t(U"a\U0001F600");
  // Enclosure is unwrapped once only: in the doubly enclosed case the unwrapped value is still a
  // scalar and gives RANK_ERROR, and so does enclosed simple text, which isn't nested. A case's a
  // points at one of the locals above, which outlive the table.
  struct Case { const char* what; const V* a; V w; int en, msgid; } cases[] = {
      {"⎕SIGNAL 0", nullptr, n(0), DOMAIN_ERROR, 9},
      {"⎕SIGNAL 1000", nullptr, n(1000), DOMAIN_ERROR, 9},
      {"⎕SIGNAL 1.5", nullptr, n(1.5), DOMAIN_ERROR, 9},
      {"⎕SIGNAL 5 0", nullptr, nv({5, 0}), DOMAIN_ERROR, 9},
      {"⎕SIGNAL 'a'", nullptr, c(U'a'), DOMAIN_ERROR, 9},
      {"⎕SIGNAL 1 1⍴5", nullptr, nv({5}, 1), RANK_ERROR, 9},
      {"5 ⎕SIGNAL 11", &five, n(11), DOMAIN_ERROR, 15},
      {"(⊂'ab') ⎕SIGNAL 11", &nested_text, n(11), DOMAIN_ERROR, 15},
      {"(2 2⍴'abcd') ⎕SIGNAL 11", &text_matrix, n(11), RANK_ERROR, 15},
      {"32-bit text", &wide, n(11), RANK_ERROR, 15},
      {"text with pairs", &text, pair(U"EN", n(11)), DOMAIN_ERROR, 14},
      {"unknown name", nullptr, l({pair(U"EN", n(11)), pair(U"Foo", n(1))}), DOMAIN_ERROR, 10},
      {"name in another case", nullptr, pair(U"en", n(11)), DOMAIN_ERROR, 10},
      {"a property ⎕SIGNAL can't set", nullptr, l({pair(U"EN", n(11)), pair(U"DM", t(U"x"))}), DOMAIN_ERROR, 10},
      {"name not text", nullptr, l({pair(U"EN", n(11)), l({n(1), n(2)})}), DOMAIN_ERROR, 10},
      {"duplicate", nullptr, l({pair(U"EM", t(U"x")), pair(U"EN", n(30)), pair(U"EM", t(U"y"))}), DOMAIN_ERROR, 11},
      {"EN not a number", nullptr, pair(U"EN", t(U"x")), DOMAIN_ERROR, 12},
      {"EN two numbers", nullptr, pair(U"EN", nv({11, 12})), DOMAIN_ERROR, 12},
      {"EN 1.5", nullptr, pair(U"EN", n(1.5)), DOMAIN_ERROR, 12},
      {"EN 0", nullptr, pair(U"EN", n(0)), DOMAIN_ERROR, 9},
      {"EM a number", nullptr, l({pair(U"EN", n(11)), pair(U"EM", n(5))}), DOMAIN_ERROR, 12},
      {"Message a matrix", nullptr, l({pair(U"EN", n(11)), pair(U"Message", t(U"ab", 2))}), DOMAIN_ERROR, 12},
      {"OSError not three items", nullptr, l({pair(U"EN", n(11)), pair(U"OSError", nv({1, 2}))}), DOMAIN_ERROR, 12},
      {"OSError text a number", nullptr, l({pair(U"EN", n(11)), pair(U"OSError", l({n(1), n(2), n(3)}))}), DOMAIN_ERROR, 12},
      {"no EN", nullptr, l({pair(U"Message", t(U"x")), pair(U"Vendor", t(U"y"))}), DOMAIN_ERROR, 13},
      {"a pair of three", nullptr, l({pair(U"EN", n(11)), nv({1, 2, 3})}), LENGTH_ERROR, 13},
      {"a scalar for a pair", nullptr, l({pair(U"EN", n(11)), n(5)}), RANK_ERROR, 13},
      {"three columns", nullptr, l({t(U"EN"), n(11), n(0), t(U"EM"), t(U"x"), n(0)}, 2), LENGTH_ERROR, 13},
      {"enclosed simple text", nullptr, enc(t(U"EN")), RANK_ERROR, 13},
      {"doubly enclosed", nullptr, enc(enc(pair(U"EN", n(11)))), RANK_ERROR, 13},
  };
  // Every case runs even after one fails; the what text names the case in each failure message.
  for (const Case& k : cases) {
    AplError e = run(k.a, k.w);
    EXPECT_EQ(e.en, k.en) << k.what;
    EXPECT_EQ(e.msgid, k.msgid) << k.what;
    EXPECT_EQ(e.flags & ERR_SIGNALLED, 0u) << k.what << ": an error of ⎕SIGNAL itself is no signalled event";
  }
}

TEST(QuadSignal, EmptyRightArgumentsDoNothing) {
  V boom = t(U"boom");
  // An empty numeric, character and nested vector each return before any further check; the nested
  // one returns even before the left argument is looked at.
  for (const V& w : {nv({}), t(U""), l({})}) EXPECT_EQ(run(nullptr, w).en, 0);
  // The left text is never read when the right argument is empty, so even a valid text yields no
  // event.
  EXPECT_EQ(run(&boom, nv({})).en, 0);
}

// A two-column matrix is read row by row, item 2i a name and item 2i+1 its value, so 'EN' 6 'EM'
// 'e' signals EN 6 with EM 'e'.
TEST(QuadSignal, SignalledEvents) {
  V text = t(U"Disk on fire"), empty = t(U"");
  // flags holds the bits expected besides ERR_SIGNALLED; em, message and vendor are the texts
  // expected in the event, empty when the case sets none.
  struct Case {
    const char* what;
    const V* a;
    V w;
    int en;
    uint32_t flags;
    const char16_t *em, *message, *vendor;
  } cases[] = {
      {"⎕SIGNAL 500", nullptr, n(500), 500, 0, u"", u"", u""},
      {"first of a vector", nullptr, nv({11, 12}), 11, 0, u"", u"", u""},
      {"a one-item vector", nullptr, nv({999}), 999, 0, u"", u"", u""},
      {"with a text", &text, n(500), 500, ERR_EM, u"Disk on fire", u"", u""},
      {"with an empty text", &empty, n(11), 11, 0, u"", u"", u""},
      {"one pair", nullptr, pair(U"EN", n(200)), 200, 0, u"", u"", u""},
      {"one pair, EN a one-item vector", nullptr, pair(U"EN", nv({201})), 201, 0, u"", u"", u""},
      {"pairs", nullptr, l({pair(U"EN", n(17)), pair(U"EM", t(U"Not here")), pair(U"Message", t(U"why")),
                            pair(U"Vendor", t(U"Acme"))}),
       17, ERR_EM | ERR_MESSAGE, u"Not here", u"why", u"Acme"},
      {"enclosed pairs", nullptr, enc(l({pair(U"Message", t(U"m")), pair(U"EN", n(5))})), 5, ERR_MESSAGE, u"", u"m", u""},
      {"a two-column matrix", nullptr, l({t(U"EN"), n(6), t(U"EM"), c(U'e')}, 2), 6, ERR_EM, u"e", u"", u""},
      {"an enclosed matrix", nullptr, enc(l({t(U"Vendor"), t(U"v"), t(U"EN"), n(7)}, 2)), 7, 0, u"", u"", u"v"},
  };
  // Each signalled event must have msgid 0 and ERR_SIGNALLED set, with ERR_EM or ERR_MESSAGE only
  // where the case sets them; an empty left text leaves ERR_SIGNALLED alone.
  for (const Case& k : cases) {
    AplError e = run(k.a, k.w);
    EXPECT_EQ(e.en, k.en) << k.what;
    EXPECT_EQ(e.msgid, 0) << k.what;
    EXPECT_EQ(e.flags, ERR_SIGNALLED | k.flags) << k.what;
    EXPECT_EQ(e.em, k.em) << k.what;
    EXPECT_EQ(e.message, k.message) << k.what;
    EXPECT_EQ(e.vendor, k.vendor) << k.what;
    // No case in the table sets OSError, so os_source must keep its unset value.
    EXPECT_EQ(e.os_source, OS_NONE) << k.what;
  }
  // OSError is checked on its own because the table has no fields for it: source 1, code 5 and
  // text 'I/O' must reach os_source, os_code and os_text as given.
  AplError os = run(nullptr, l({pair(U"EN", n(19)), pair(U"OSError", l({n(1), n(5), t(U"I/O")}))}));
  EXPECT_EQ(os.en, 19);
  EXPECT_EQ(os.os_source, 1);
  EXPECT_EQ(os.os_code, 5);
  EXPECT_EQ(os.os_text, u"I/O");
}
