/*
 * Tests for the tokeniser and detokeniser, run against a live workspace. Each test goes through
 * the `Line` helper or calls `tokenise_line` directly, then checks one of the following: the token
 * bytes after the 16-byte prefix, the prefix words, the entries of the name list, or the text the
 * detokeniser writes back. Several tests pass one `ScanContext` and one name list across lines, as
 * a function's lines would share them. The workspace-level tests compact the heap or call
 * `ws_verify` after scanning. This checks that a refused line, a dropped line or a moved pocket
 * leaves the symbols, constants and heap sound.
 */
#include "scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"
#include "symbol.h"
#include "sysvar.h"
#include "unit_support.h"
#include "wscheck.h"

namespace {

// Encodes code points as UTF-8 only so that gtest can compare and print APL text; it uses 1 to 4
// bytes by range. For example ⍳ (U+2373) is below 0x10000 and becomes E2 8D B3.
std::string utf8(const std::u32string& s) {
  std::string o;
  for (char32_t c : s) {
    if (c < 0x80) {
      o.push_back(char(c));
    } else if (c < 0x800) {
      o.push_back(char(0xC0 | c >> 6));
      o.push_back(char(0x80 | (c & 63)));
    } else if (c < 0x10000) {
      o.push_back(char(0xE0 | c >> 12));
      o.push_back(char(0x80 | (c >> 6 & 63)));
      o.push_back(char(0x80 | (c & 63)));
    } else {
      o.push_back(char(0xF0 | c >> 18));
      o.push_back(char(0x80 | (c >> 12 & 63)));
      o.push_back(char(0x80 | (c >> 6 & 63)));
      o.push_back(char(0x80 | (c & 63)));
    }
  }
  return o;
}

// One tokenised line with its own name list (or a shared one).
struct Line {
  // Each `Line` owns its name list unless a shared context is passed, so its names and constants
  // are numbered from entry 0.
  LocalRoot names{nullptr, true};
  LocalRoot tokens{nullptr, true};
  ScanResult r{};
  explicit Line(const std::u32string& text, ScanContext* ctx = nullptr) { scan(text, ctx); }
  void scan(const std::u32string& text, ScanContext* ctx = nullptr) {
    r = tokenise_line(text.data(), text.size(), names, tokens, ctx);
  }
  // Only the bytes after the prefix, starting with the line marker at position 0, which are what
  // the token-code expectations list.
  std::vector<int> bytes() const {
    Pocket* t = tokens.p();
    return std::vector<int>(tokstr_tokens(t), tokstr_tokens(t) + tokstr_length(t));
  }
  std::u32string text() const { return detokenise_text(tokens.p(), names.p()); }
  Pocket* entry(uint32_t i) const { return namelist_entry(names.p(), i); }
  uint32_t count() const { return namelist_count(names.p()); }
};

// Widens each byte to one code point, so it is only right for ASCII input such as generated names
// and numbers.
std::u32string spell(const std::string& ascii) { return std::u32string(ascii.begin(), ascii.end()); }

}  // namespace

// Canonical lines come back exactly; every tokenise-detokenise of the result
// gives the same text again.
TEST(Scan, RoundTripsCanonicalLines) {
  const char32_t* lines[] = {
      U"+/⍳10",
      U"x←1 2 3",
      U"r←a f b",
      U"'it''s' 'a' '' 'b'",
      U"z←'q'",
      U"x←1 ¯2.5 3E10 ¯1.5e¯3 2J3 0j¯1 .5 1. 007",
      U"y←1E400 1.50 ¯0",
      U"y←1.0 1.50 0.5",
      U"A ⍝ comment",
      U"A     ⍝  spaced   comment",
      U"⍝ only a comment",
      U"    indented←1",
      U"   ⍝ indented comment",
      U"⎕IO←0 ⋄ ⎕A ⋄ ⎕ML",
      U"⎕←x",
      U"⍞←'prompt'",
      U"⎕ ⎕IO",
      U"{⍺+⍵}/1 2",
      U"f←{⍺←0 ⋄ ⍺+⍵}",
      U"{⍺⍺ ⍵}",
      U"{⍵⍵ ⍺⍺ ⍵}",
      U"g←{⍵>0:⍵ ⋄ 0::'err' ⋄ -⍵}",
      U"{{⍵+1}¨⍵}",
      U":If x>0",
      U":ElseIf y",
      U":AndIf z",
      U":EndIf",
      U":For i :In ⍳3",
      U":For a b :InEach (1 2)(3 4)",
      U":While 1 ⋄ :Leave ⋄ :EndWhile",
      U":Select x ⋄ :Case 1 ⋄ :CaseList 2 3 ⋄ :Else ⋄ :EndSelect",
      U":Trap 11 ⍝ trap it",
      U":Return",
      U"L:x←1",
      U"L: :If x",
      U"→L",
      U"a.b.c←1",
      U"(x y).z",
      U"+.×",
      U"∘.×",
      U"#.x ⋄ ##.y",
      U"x[1;2]←3",
      U"(a b)←1 2",
      U"()",
      U"⍬≡⍳0",
      U"2 3⍴⍳6",
      U"⌊0.5+x",
      U"foo ⍝⍝ doubled lamp",
      U"x←'unclosed",
      U"@ $ ⍝ unscannable",
      U"⎕NOTANAME 1",
      U"x∆⍙_1 Ⓐ ÀÖ",
      U"⍺ ⍺⍺ ⍵ ⍵⍵ ∇ ∇∇",
      U"1 E5",
      U"1 .x",
      U"¯ 1",
      U"a:b",
      U"x ¯1",
      U"}",
      U"x←1 ⋄ ⍝ after diamond",
  };
  // Two checks per line: the detokenised text equals the input exactly, and tokenising that text
  // again yields identical bytes. Together they show that canonical text is a fixed point.
  for (const char32_t* text : lines) {
    Line a(text);
    EXPECT_EQ(utf8(a.text()), utf8(text));
    Line b(a.text());
    EXPECT_EQ(a.bytes(), b.bytes()) << utf8(text);
  }
}

TEST(Scan, CanonicalForms) {
  struct Case {
    const char32_t* in;
    const char32_t* out;
  } cases[] = {
      {U"x  ←  1    2", U"x←1 2"},
      {U"  ⎕io←0", U"  ⎕IO←0"},
      {U":if x", U":If x"},
      {U":ENDIF", U":EndIf"},
      {U"a⋄b", U"a ⋄ b"},
      {U"x^y∣z", U"x∧y|z"},
      {U"( )", U"()"},
      {U"\tx", U" x"},
      {U"x⍝c   ", U"x⍝c"},
      {U"x   ", U"x"},
      {U"1.2.3", U"1.2 .3"},
      {U"1¯2", U"1 ¯2"},
      {U"'a''b'", U"'a''b'"},
      {U"1'a'", U"1 'a'"},
      {U"⎕FOO+1", U"⎕FOO +1"},
      {U"⎕FOO  +1", U"⎕FOO +1"},
      {U"{x:y}", U"{x:y}"},
      {U"{ ⍺ ← 1 ⋄ ⍵ }", U"{⍺←1 ⋄ ⍵}"},
      {U":Foo", U":Foo"},
      {U"@@x", U"@@x"},
      {U": For", U": For"},
      {U"1.J3", U"1.J3"},
      {U"1.⍝", U"1.⍝"},
      {U"(1. J3)", U"(1. J3)"},
      {U"1 :For", U"1: For"},
      {U"{x:If}", U"{x: If}"},
  };
  // The second scan of the canonical output must give the same text and bytes. For example,
  // "1.2.3" becomes "1.2 .3" and stays so, a tab indent becomes one blank, and trailing blanks
  // vanish.
  for (const Case& c : cases) {
    Line a(c.in);
    EXPECT_EQ(utf8(a.text()), utf8(c.out)) << utf8(c.in);
    Line b(a.text());
    EXPECT_EQ(utf8(b.text()), utf8(c.out));
    EXPECT_EQ(a.bytes(), b.bytes()) << utf8(c.in);
  }
}

// Token bytes of representative lines. Names and constants are numbered in
// the order the line meets them (entries 0, 1, ...; name token 112 + i).
TEST(Scan, TokenCodes) {
  struct Case {
    const char32_t* text;
    std::vector<int> bytes;
  } cases[] = {
      {U"1 2 3", {103, 0, 86}},
      {U"1 'a'", {103, 0, 87, 1, 87}},
      {U"x←2", {103, 112, 58, 1, 87}},
      {U"A.B", {103, 112, 0, 1, 28, 113}},
      {U"(A).B", {103, 96, 112, 97, 0, 3, 28, 113}},
      {U"+.×", {103, 2, 68, 4}},
      {U"x.5", {103, 112, 1, 87}},
      {U"⎕io", {103, 2, 62}},
      {U"⎕ML←⎕", {103, 15, 62, 58, 59}},
      {U"⎕NL 2", {103, 0x6D, 61, 0, 87}},
      {U"⎕TS", {103, 0x1A, 63}},
      {U"⎕FOO", {103, 0, 0, 81}},
      {U":if x", {103, 0, 0, 0, 0, 111, 112}},
      {U":Foo", {103, 0, 0, 0, 28, 111, 112}},
      {U"x:y", {103, 112, 106, 113}},
      {U"1:y", {103, 0, 87, 0, 1, 81, 114}},
      {U"{⍺+⍵}", {103, 0, 0, 0, 27, 111, 0, 76, 2, 1, 76, 0, 0, 1, 30, 111}},
      {U"{⍺⍺ ⍵}", {103, 0, 0, 0, 27, 111, 3, 76, 1, 76, 0, 0, 1, 31, 111}},
      {U"{⍵⍵ ⍵}", {103, 0, 0, 0, 27, 111, 4, 76, 1, 76, 0, 0, 1, 32, 111}},
      {U"{⍺←1}", {103, 0, 0, 0, 27, 111, 0, 0, 1, 33, 111, 0, 87, 0, 0, 6, 30, 111}},
      {U"{x:⍵}", {103, 0, 0, 0, 27, 111, 112, 0, 0, 1, 28, 111, 1, 76, 0, 0, 7, 30, 111}},
      {U"{⍵⋄⍵}", {103, 0, 0, 0, 27, 111, 1, 76, 0, 0, 1, 29, 111, 1, 76, 0, 0, 8, 30, 111}},
      {U"{1::2}", {103, 0, 0, 0, 27, 111, 0, 87, 0, 0, 1, 34, 111, 1, 87, 0, 0, 8, 30, 111}},
      {U"a⋄b", {103, 112, 1, 0, 102, 113}},
      {U"a+b⋄c", {103, 112, 2, 113, 3, 0, 102, 114}},
      {U"L:x⋄y", {103, 112, 106, 113, 1, 0, 102, 114}},
      {U":ElseIf x", {103, 0, 0, 0, 3, 111, 112, 0, 0, 1, 17, 111}},
      {U":Case 1⋄x", {103, 0, 0, 0, 15, 111, 0, 87, 0, 0, 1, 17, 111, 12, 0, 102, 113}},
      {U":For i :In 2", {103, 0, 0, 0, 11, 111, 112, 0, 0, 1, 12, 111, 1, 87}},
      {U"x ⍝ c", {103, 112, 1, 94, 0, 1, 13}},
      {U"⍝c", {103, 0, 0, 13}},
      {U"()", {103, 96, 0, 0, 81, 97}},
      {U"x['a']", {103, 112, 98, 1, 87, 99}},
      {U"'ab", {103, 0, 0, 81}},
      {U"#.a ⋄ ##", {103, 78, 0, 1, 28, 112, 5, 0, 102, 77}},
      {U"⍬", {103, 107}},
      {U"}", {103, 109}},
      // Idiom markers follow the token that completes an idiom.
      {U"/⍳", {103, 64, 35, 2, 1, 27}},
      {U"0=⍴⍴", {103, 0, 87, 21, 32, 4, 15, 27, 32, 8, 16, 27}},
      {U"⌊0.5+x", {103, 7, 0, 87, 2, 4, 58, 27, 113}},
      {U"{⍵[⍋⍵]}", {103, 0, 0, 0, 27, 111, 1, 76, 98, 40, 1, 76, 99, 0, 0, 1, 30, 111, 17, 43, 27}},
      {U"⍴x⍴", {103, 32, 112, 32}},
  };
  // A fresh name list per case makes name bytes predictable. In "x←2", x is entry 0 (byte 112), so
  // the constant 2 is entry 1 and appears as the operand byte 1 before its code.
  for (const Case& c : cases) {
    Line a(c.text);
    EXPECT_EQ(a.bytes(), c.bytes) << utf8(c.text);
  }
}

TEST(Scan, PrefixAndStatus) {
  {
    // An unclosed string still yields a token string and text that comes back unchanged; only the
    // status is 2. The low half of the state word is 0xFFFF because the line has no dfn marker.
    Line a(U"   x←'open");
    EXPECT_EQ(a.r.status, SCAN_OPEN_QUOTE);
    EXPECT_STREQ(scan_status_message(a.r.status), "open quote error");
    EXPECT_EQ(tokstr_word(a.tokens.p(), TS_INDENT), 3u);
    EXPECT_EQ(tokstr_word(a.tokens.p(), TS_STATE) & 0xFFFF, 0xFFFFu);
    EXPECT_EQ(utf8(a.text()), utf8(U"   x←'open"));
  }
  {
    // Unmatched brackets are only warnings: the status stays OK, and the same bits are stored in
    // the high half of the prefix's state word.
    Line a(U"(1 2]");
    EXPECT_EQ(a.r.status, SCAN_OK);
    EXPECT_EQ(a.r.warnings, uint32_t(SW_PARENS | SW_BRACKETS));
    EXPECT_EQ(tokstr_word(a.tokens.p(), TS_STATE) >> 16, a.r.warnings);
  }
  {
    Line a(U"(x[1])");
    EXPECT_EQ(a.r.warnings, 0u);
    EXPECT_EQ(scan_status_message(a.r.status), nullptr);
  }
  {
    // Indentation of 256 or more blanks does not fit the prefix and is stored as 0.
    Line a(std::u32string(300, U' ') + U"x");
    EXPECT_EQ(tokstr_word(a.tokens.p(), TS_INDENT), 0u);
  }
  {
    Line a(U"{⍵}");
    EXPECT_EQ(tokstr_word(a.tokens.p(), TS_STATE) & 0xFFFF, 8u);   // the last dfn marker: }
  }
  EXPECT_STREQ(scan_status_message(SCAN_NAMES_FULL), "too many names");
}

// Names and constants met again reuse their entries; names are symbols of the
// current namespace and constants are interned across lines.
TEST(Scan, NameListEntries) {
  // x and 1 each occur twice but take one entry each, so the count is 5.
  Line a(U"x←x+1 ⋄ y←'s' ⋄ z←1 ⋄ 1");
  ASSERT_EQ(a.count(), 5u);   // x, 1, y, 's', z
  EXPECT_EQ(a.entry(0), sym_find(U"x", 1, wchar32, sym_create_none));
  EXPECT_TRUE(sym_is_constant(a.entry(1)));
  EXPECT_FALSE(sym_is_constant(a.entry(2)));
  // Line b has its own name list, yet entry 1 (the constant 1, after q at entry 0) is the same
  // pocket as in a, because constants are interned.
  Line b(U"q←1");
  EXPECT_EQ(b.entry(1), a.entry(1));   // one interned constant 1
  // 1.0 has the same value as 1 but another spelling, so it gets its own constant and detokenises
  // as written.
  Line c(U"q←1.0");
  EXPECT_NE(c.entry(1), a.entry(1));   // spelt otherwise
  EXPECT_EQ(utf8(c.text()), "q←1.0");
}

TEST(Scan, LongIndexesUseTheExtension) {
  std::u32string text;
  // Each iteration adds a name v_i and a constant 1000+i, so v_i is entry 2i and 1000+i is entry
  // 2i+1. With the final 0 that gives 2×300+1 = 601 entries.
  for (int i = 0; i < 300; i++) text += spell("v" + std::to_string(i) + "+" + std::to_string(1000 + i) + "+");
  text += U"0";
  Line a(text);
  ASSERT_EQ(a.r.status, SCAN_OK);
  EXPECT_EQ(a.count(), 601u);
  std::vector<int> b = a.bytes();
  // v72 is entry 144: the first four-byte name token.
  std::vector<int> name144 = {112, 0, 144, 95};
  EXPECT_NE(std::search(b.begin(), b.end(), name144.begin(), name144.end()), b.end());
  // The constant 1128 is entry 257: [1][87][1][1][95].
  std::vector<int> const257 = {1, 87, 1, 1, 95};
  EXPECT_NE(std::search(b.begin(), b.end(), const257.begin(), const257.end()), b.end());
  EXPECT_EQ(utf8(a.text()), utf8(text));
}

// The name list grows 144 → 1023 → 2047 → 3071 → 4095 entries and no further:
// a line that needs a 4096th entry is refused and adds nothing.
TEST(Scan, NameListLimit) {
  StressPause pause;
  ScanContext ctx;
  LocalRoot names(nullptr, true);
  std::vector<uint32_t> sizes;
  uint32_t n = 0;
  // Each line adds 35 new names through one context and one name list. The usable room is the
  // pocket size less the three header words (entries start at word 3), and each new room size is
  // recorded once.
  while (n < 4095) {
    std::u32string line;
    for (int k = 0; k < 35 && n < 4095; k++, n++) line += spell("nl" + std::to_string(n) + " ");
    LocalRoot tokens(nullptr, true);
    ScanResult r = tokenise_line(line.data(), line.size(), names, tokens, &ctx);
    ASSERT_EQ(r.status, SCAN_OK) << n;
    uint32_t room = size_of(names.p()) - 3;
    if (sizes.empty() || sizes.back() != room) sizes.push_back(room);
  }
  EXPECT_EQ(sizes, (std::vector<uint32_t>{144, 1023, 2047, 3071, 4095}));
  EXPECT_EQ(namelist_count(names.p()), 4095u);

  LocalRoot tokens(nullptr, true);
  std::u32string known = U"nl0 nl4094 nl17";
  // Names already in the full list need no new entry, so this line is accepted.
  EXPECT_EQ(tokenise_line(known.data(), known.size(), names, tokens, &ctx).status, SCAN_OK);
  std::u32string more = U"nl1 brand_new nl2";
  // brand_new would be entry 4096. The whole line is refused: tokens stays null, and the count is
  // unchanged even though nl1 and nl2 are known.
  ScanResult r = tokenise_line(more.data(), more.size(), names, tokens, &ctx);
  EXPECT_EQ(r.status, SCAN_NAMES_FULL);
  EXPECT_EQ(tokens.p(), nullptr);
  EXPECT_EQ(namelist_count(names.p()), 4095u);
  std::u32string constant = U"nl3+'new constant'";
  // A new constant is refused the same way as a new name.
  EXPECT_EQ(tokenise_line(constant.data(), constant.size(), names, tokens, &ctx).status, SCAN_NAMES_FULL);
  // The symbol created for the refused name does not survive in the symbol tree.
  EXPECT_EQ(sym_find(U"brand_new", 9, wchar32, sym_create_none), nullptr);   // released again
  ws_verify(0);
}

TEST(Scan, Numbers) {
  auto value_of = [](const Line& a, uint32_t i) { return pk(sym_value(a.entry(i))); };
  {
    // 1E300 fits a double, while 1E400 and 1E¯400 lie outside its range and become decimal; a
    // strand with 2.5 is a float vector.
    Line a(U"1E300 ⋄ 1E400 ⋄ 1E¯400 ⋄ 2J3 ⋄ 1 2.5");
    EXPECT_EQ(eltype_of(value_of(a, 0)), float64);
    EXPECT_EQ(eltype_of(value_of(a, 1)), decf_dpd);
    EXPECT_EQ(eltype_of(value_of(a, 2)), decf_dpd);
    EXPECT_EQ(eltype_of(value_of(a, 3)), cmpx);
    EXPECT_EQ(rank_of(value_of(a, 4)), 1u);
    EXPECT_EQ(eltype_of(value_of(a, 4)), float64);
  }
  {
    // The strand is one constant, whose values fit eight-bit integers because 1E2 is 100.
    Line a(U"3 ¯4 1E2");
    Pocket* v = value_of(a, 0);
    EXPECT_EQ(eltype_of(v), int8);
    EXPECT_EQ(static_cast<int8_t*>(data_of(v))[1], -4);
    EXPECT_EQ(static_cast<int8_t*>(data_of(v))[2], 100);
  }
  // ⎕FR 1287 reads every strand without a J as decimal.
  {
    // The old ⎕FR is saved first and restored right after scanning, before any expectation can
    // fail, so that later tests keep the usual setting.
    LocalRoot fr(make_int_scalar(1287), true), back(make_int_scalar(sysvar_int(SV_FR)), true);
    sysvar_set(SV_FR, fr.p());
    Line a(U"1.5 ⋄ 1J2");
    sysvar_set(SV_FR, back.p());
    EXPECT_EQ(eltype_of(value_of(a, 0)), decf_dpd);
    EXPECT_EQ(eltype_of(value_of(a, 1)), cmpx);
  }
  // Numbers that cannot be represented: DOMAIN ERROR, and nothing is added.
  for (const char32_t* bad : {U"x←1E400J1", U"x←1E99999", U"x←2 1E99999"}) {
    LocalRoot names(nullptr, true), tokens(nullptr, true);
    std::u32string t = bad;
    try {
      tokenise_line(t.data(), t.size(), names, tokens);
      ADD_FAILURE() << utf8(t);
    } catch (const AplError& e) {
      EXPECT_EQ(e.en, DOMAIN_ERROR);
    }
    EXPECT_EQ(namelist_count(names.p()), 0u);
    EXPECT_EQ(tokens.p(), nullptr);
  }
}

// A dfn that goes on past the end of a line: each continued line starts with
// the dfn-line marker, and the closing marker knows the operands used on
// earlier lines.
TEST(Scan, ContinuationAcrossLines) {
  ScanContext ctx;
  LocalRoot names(nullptr, true);
  const char32_t* lines[] = {U"op←{", U"  ⍺⍺ ⍵", U"  {⍵", U"}}", U"x"};
  std::vector<std::vector<int>> got;
  std::vector<uint32_t> conts;
  for (const char32_t* l : lines) {
    LocalRoot tokens(nullptr, true);
    std::u32string t = l;
    // All lines share ctx and names. The continuation word rises while a dfn stays open and
    // returns to 0 once "}}" closes both.
    ASSERT_EQ(tokenise_line(t.data(), t.size(), names, tokens, &ctx).status, SCAN_OK);
    got.push_back(std::vector<int>(tokstr_tokens(tokens.p()), tokstr_tokens(tokens.p()) + tokstr_length(tokens.p())));
    conts.push_back(tokstr_word(tokens.p(), TS_CONT0));
    EXPECT_EQ(utf8(detokenise_text(tokens.p(), names.p())), utf8(t));
  }
  EXPECT_EQ(conts, (std::vector<uint32_t>{1, 0x101, 0x102, 0, 0}));
  // The continued line's tokens, including the marker at byte 6 that begins a dfn line carried
  // over from the line before.
  EXPECT_EQ(got[1], (std::vector<int>{103, 0, 0, 0, 0, 0, 35, 111, 3, 76, 1, 76}));
  EXPECT_EQ(got[2][6], 35);
  EXPECT_EQ(got[3], (std::vector<int>{103, 0, 0, 1, 0, 0, 35, 111, 1, 0, 1, 30, 111, 0, 0, 8, 31, 111}));
  EXPECT_EQ(got[4], (std::vector<int>{103, 113}));
}

// Anything at all either tokenises or is refused with a signalled error, and
// the workspace stays sound.
TEST(Scan, BadInput) {
  StressPause pause;
  std::vector<std::u32string> lines = {
      U"\uFFFD\uFFFD x←\uFFFD",
      std::u32string(U"\x01\x02\x1b[0m\r\n\x7f"),
      std::u32string(1, char32_t(0xFFFFFFFF)) + U"'\U0010FFFF" + char32_t(0x110000) + U"'",
      std::u32string(U"a\0b", 3),
      U"((((]]]]))",
      U"{{{}",
      U"}}}",
      U"[;;;]",
      U":::::::",
      U"⍺←⍺←⍺←",
      U"..........",
      U"¯¯¯¯1",
      U"'''",
      U"⎕⎕⎕AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
  };
  lines.push_back(U"a" + std::u32string(10000, U'b'));
  std::u32string big;
  while (big.size() < (1u << 20)) big += U"1+";
  lines.push_back(big);
  std::u32string braces(1u << 20, U'{');
  lines.push_back(braces);
  std::u32string dfns;
  while (dfns.size() < (1u << 20)) dfns += U"{⍵}";
  lines.push_back(dfns);
  std::u32string diamonds;
  while (diamonds.size() < (1u << 20)) diamonds += U"x⋄";
  lines.push_back(diamonds);
  lines.push_back(std::u32string(1u << 20, U'x'));
  std::vector<int> outcomes;
  // Every line either scans, in which case the detokenised text must survive a second
  // tokenise-detokenise unchanged, or throws, leaving tokens null. `ws_verify` runs after each
  // line either way.
  for (const auto& t : lines) {
    LocalRoot names(nullptr, true), tokens(nullptr, true);
    try {
      ScanResult r = tokenise_line(t.data(), t.size(), names, tokens);
      outcomes.push_back(r.status);
      std::u32string back = detokenise_text(tokens.p(), names.p());
      LocalRoot names2(nullptr, true), tokens2(nullptr, true);
      tokenise_line(back.data(), back.size(), names2, tokens2);
      EXPECT_EQ(utf8(detokenise_text(tokens2.p(), names2.p())), utf8(back));
    } catch (const AplError& e) {
      outcomes.push_back(100 + e.en);
      EXPECT_EQ(tokens.p(), nullptr);
    }
    ws_verify(0);
  }
  // The two that exceed the limits: 255 nested dfns, dfn markers past 65535.
  std::vector<int> want(lines.size(), SCAN_OK);
  // Entry 12 is "'''": a doubled quote inside a string that never closes.
  want[12] = SCAN_OPEN_QUOTE;
  // The last six lines are appended in order. Counting back, size−4 is the 2^20 open braces and
  // size−3 is the 2^20 "{⍵}" dfns.
  want[lines.size() - 4] = 100 + LIMIT_ERROR;
  want[lines.size() - 3] = 100 + LIMIT_ERROR;
  EXPECT_EQ(outcomes, want);
}

TEST(Scan, SurvivesCompaction) {
  const char32_t* text = U"r←{⍺+⍵×2.5}/⍳n ⋄ ⎕IO←0 ⍝ note";
  Line a(text);
  // Forty vectors are allocated and released so that `compact` has freed space to close, and the
  // line's pockets may move. Detokenising must then still give the exact text.
  for (int i = 0; i < 40; i++) release(new_vector(int32, 64));
  compact(0);
  ws_verify(0);
  EXPECT_EQ(utf8(a.text()), utf8(text));
}

TEST(Scan, DetokeniserColumns) {
  Line a(U"  abc←1+⎕IO ⍝ c");
  // Positions: 0 line marker, 1 abc, 2 ←, 3-4 constant, 5 +, 6-7 ⎕IO, 8-9 blanks, 10-12 comment.
  struct Case {
    int64_t pos, column;
  } cases[] = {{1, 2}, {2, 5}, {3, 6}, {4, 6}, {5, 7}, {7, 8}, {8, 11}, {11, 12}, {99, -1}};
  for (const Case& c : cases) {
    // The writer discards the characters; only the returned column is checked.
    int64_t col = detokenise(a.tokens.p(), a.names.p(), [](char32_t, void*) {}, nullptr, c.pos);
    EXPECT_EQ(col, c.column) << c.pos;
  }
}

TEST(Scan, KeywordTable) {
  EXPECT_EQ(keyword_find(U":if", 3)->code, KW_IF);
  EXPECT_EQ(keyword_find(U":ENDSELECT", 10)->code, KW_ENDSELECT);
  EXPECT_EQ(keyword_find(U":InEach", 7)->code, KW_INEACH);
  // ":Inn" matches no keyword even after folding, and the dotless ı is outside a-z, so ":ıf" is
  // not folded to ":IF".
  EXPECT_EQ(keyword_find(U":Inn", 4), nullptr);
  EXPECT_EQ(keyword_find(U"::", 2), nullptr);
  EXPECT_EQ(keyword_find(U":ıf", 3), nullptr);
  int with_spelling = 0;
  // Every table entry must be the one `keyword_by_code` returns for its code, and 50 of the 64
  // entries have a folded spelling.
  for (const Keyword& k : keyword_table) {
    EXPECT_EQ(keyword_by_code(k.code), &k);
    if (k.upper[0]) with_spelling++;
  }
  EXPECT_EQ(with_spelling, 50);
  EXPECT_EQ(keyword_by_code(20), nullptr);
  EXPECT_EQ(keyword_by_code(DFN_OPEN)->context, 0x0804);
  EXPECT_EQ(keyword_by_code(DFN_DEFAULT_ALPHA)->context, 0x0810);
  EXPECT_TRUE(keyword_by_code(KW_SELECT)->opens);
  EXPECT_TRUE(keyword_by_code(KW_ENDSELECT)->continues);
}

// Lines tokenised and dropped leave the workspace as it was: their names
// leave the symbol tree and their constants the constant table.
TEST(Scan, NothingLeftBehind) {
  StressPause pause;
  compact(0);
  // The baseline is taken after a compaction, so that the final comparison of heap words after
  // another compaction counts only what the scanned lines left behind.
  uint64_t used = heap_used_words(&heaps[HEAP_MAIN]);
  uint32_t constants = sym_constant_count();
  for (int i = 0; i < 200; i++) {
    std::u32string t = spell("fresh" + std::to_string(i) + "←'s" + std::to_string(i) + "' " +
                             std::to_string(i) + ".25 ⋄ :If q" + std::to_string(i) + " ⍝ c" + std::to_string(i));
    // Both Lines are destroyed at the end of each iteration, dropping their token strings and name
    // lists; 200 distinct names and constants make any leak visible.
    Line a(t);
    Line b(U"1E400 ⎕NONAME {⍺⍺ ⍵} x.y[1;]←() @");
  }
  {
    LocalRoot names(nullptr, true), tokens(nullptr, true);
    std::u32string t = U"fresh_more 1E99999";
    // A line refused with an error must release fresh_more as well.
    EXPECT_THROW(tokenise_line(t.data(), t.size(), names, tokens), AplError);
  }
  compact(0);
  EXPECT_EQ(sym_constant_count(), constants);
  EXPECT_EQ(sym_find(U"fresh0", 6, wchar32, sym_create_none), nullptr);
  EXPECT_EQ(sym_find(U"fresh_more", 10, wchar32, sym_create_none), nullptr);
  EXPECT_EQ(heap_used_words(&heaps[HEAP_MAIN]), used);
}
