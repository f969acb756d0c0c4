/*
 * Tests of the traditional-function module. The keyword matcher is checked on bare code sequences:
 * ring links, nesting levels, loop heads, recoding and structure faults. Header reading is checked
 * through the flags and localisation template of one-line functions built without a name. The
 * fixed pocket is checked for its line table, its five-byte keyword markers, its text round trip
 * and its limits. Naming through aplfun_fix comes last. Built fixes lines in isolation, and the
 * helpers read symbol names and template entries back for comparison.
 */
#include "aplfun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "memory3.h"
#include "pockutil.h"
#include "scan.h"
#include "symbol.h"
#include "unit_support.h"

namespace {

// Encodes each code point as one to three UTF-8 bytes, so header text can be shown in failure
// messages; for example ← (U+2190) gives E2 86 90.
std::string utf8(const std::u32string& s) {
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

// Copies the symbol's 16-bit name up to its terminating zero, one code unit per character, so
// names compare directly with U"" literals.
std::u32string text_of(Pocket* sym) {
  std::u32string t;
  for (const char16_t* u = sym_name(sym); *u; u++) t.push_back(*u);
  return t;
}

// ================================================================ the matcher
//
// Keyword sequences in text order, written with short names; links are the
// indices of the linked keywords (-1: not linked).

enum : uint8_t {
  // Short aliases for the keyword codes keep the case tables on one line each; CE is the
  // clause-end marker, and LBRACE and RBRACE are dfn markers, which the matcher passes over.
  IF = KW_IF, ANDIF = KW_ANDIF, ORIF = KW_ORIF, ELSEIF = KW_ELSEIF, ELSE = KW_ELSE, ENDIF = KW_ENDIF,
  WHILE = KW_WHILE, ENDWHILE = KW_ENDWHILE, REPEAT = KW_REPEAT, UNTIL = KW_UNTIL,
  ENDREPEAT = KW_ENDREPEAT, FOR = KW_FOR, IN = KW_IN, INEACH = KW_INEACH, ENDFOR = KW_ENDFOR,
  SELECT = KW_SELECT, CASE = KW_CASE, CASELIST = KW_CASELIST, CE = KW_CLAUSE_END,
  ENDSELECT = KW_ENDSELECT, END = KW_END, GOTO = KW_GOTO, RETURN = KW_RETURN,
  CONTINUE = KW_CONTINUE, LEAVE = KW_LEAVE, TRAP = KW_TRAP, ENDTRAP = KW_ENDTRAP, HOLD = KW_HOLD,
  ENDHOLD = KW_ENDHOLD, WITH = KW_WITH, ENDWITH = KW_ENDWITH, DISP = KW_DISPOSABLE,
  ENDDISP = KW_ENDDISPOSABLE, LBRACE = DFN_OPEN, RBRACE = DFN_CLOSE, ACCESS = KW_ACCESS,
  CLASS = KW_CLASS,
};

// One matcher case: the input codes, the expected link index per keyword, optional levels, the
// expected fault index (-1 for none) and the expected codes after recoding.
struct MatchCase {
  const char* what;
  std::vector<uint8_t> codes;
  std::vector<int32_t> link;
  std::vector<int> level;      // empty: not checked
  int32_t fault;
  std::vector<uint8_t> recoded;   // empty: codes unchanged
};

// When recoded is empty, the matcher must hand back the input codes unchanged; otherwise only the
// listed recodings (21, 22) may differ.
void check(const MatchCase& c) {
  KeywordMatch m = aplfun_match_keywords(c.codes.data(), c.codes.size());
  EXPECT_EQ(m.link, c.link) << c.what;
  if (!c.level.empty()) {
    EXPECT_EQ(std::vector<int>(m.level.begin(), m.level.end()), c.level) << c.what;
  }
  EXPECT_EQ(m.fault, c.fault) << c.what;
  EXPECT_EQ(m.code, c.recoded.empty() ? c.codes : c.recoded) << c.what;
}

TEST(AplfunMatch, EveryStructureFormsItsRing) {
  // In the first case the ring runs :If(0) → marker(2) → :ElseIf(1) → :Else(3) → :EndIf(4) →
  // :If(0): the keyword before the clause-end marker links to it, and the marker links back to its
  // own :ElseIf.
  const MatchCase cases[] = {
      {"if elseif else", {IF, ELSEIF, CE, ELSE, ENDIF}, {2, 3, 1, 4, 0}, {0, 0, 0, 0, 0}, -1, {}},
      {"if and-chain", {IF, ANDIF, ANDIF, ENDIF}, {1, 2, 3, 0}, {}, -1, {}},
      {"if or-chain then elseif", {IF, ORIF, ELSEIF, CE, END}, {1, 3, 4, 2, 0}, {}, -1, {}},
      {"while and-chain", {WHILE, ANDIF, ENDWHILE}, {1, 2, 0}, {}, -1, {}},
      {"while closed by until", {WHILE, UNTIL}, {1, 0}, {}, -1, {}},
      {"while until or-chain", {WHILE, ORIF, UNTIL, ORIF}, {1, 2, 3, 0}, {}, -1, {WHILE, ORIF, UNTIL, 22}},
      {"repeat until and-chain", {REPEAT, UNTIL, ANDIF, ANDIF}, {1, 2, 3, 0}, {}, -1,
       {REPEAT, UNTIL, 21, 21}},
      {"repeat endrepeat", {REPEAT, ENDREPEAT}, {1, 0}, {}, -1, {}},
      {"for: :For to :EndFor to :In to :For", {FOR, IN, ENDFOR}, {2, 0, 1}, {}, -1, {}},
      {"for ineach", {FOR, INEACH, END}, {2, 0, 1}, {}, -1, {}},
      {"select", {SELECT, CASE, CE, CASELIST, CE, ELSE, ENDSELECT}, {2, 4, 1, 5, 3, 6, 0}, {}, -1, {}},
      {"select without cases", {SELECT, ENDSELECT}, {1, 0}, {}, -1, {}},
      {"select else only", {SELECT, ELSE, END}, {1, 2, 0}, {}, -1, {}},
      {"trap with cases", {TRAP, CASE, CE, ELSE, ENDTRAP}, {2, 3, 1, 4, 0}, {}, -1, {}},
      {"hold else", {HOLD, ELSE, ENDHOLD}, {1, 2, 0}, {}, -1, {}},
      {"with", {WITH, ENDWITH}, {1, 0}, {}, -1, {}},
      {"disposable", {DISP, END}, {1, 0}, {}, -1, {}},
      {"goto and return link to themselves", {GOTO, IF, RETURN, ENDIF}, {0, 3, 2, 1}, {0, 0, 1, 0}, -1, {}},
      {"continue and leave outside loops", {CONTINUE, IF, LEAVE, ENDIF}, {-1, 3, -1, 1}, {}, -1, {}},
  };
  for (const MatchCase& c : cases) check(c);
}

TEST(AplfunMatch, NestingLevelsAndLoopHeads) {
  // In "innermost loop", :Leave at index 2 links to the :While at 1. The :Continue at 4 comes
  // after :EndWhile, so its innermost loop is the :Repeat at 0.
  const MatchCase cases[] = {
      {"leave inside if inside while", {WHILE, IF, LEAVE, ENDIF, ENDWHILE}, {4, 3, 0, 1, 0}, {0, 1, 2, 1, 0}, -1, {}},
      {"continue goes to the :In of a :For",
       {FOR, IN, IF, CONTINUE, ENDIF, ENDFOR}, {5, 0, 4, 1, 2, 1}, {0, 0, 1, 2, 1, 0}, -1, {}},
      {"innermost loop", {REPEAT, WHILE, LEAVE, ENDWHILE, CONTINUE, UNTIL},
       {5, 3, 1, 1, 0, 0}, {0, 1, 2, 1, 1, 0}, -1, {}},
      {"clause-end marker takes its structure's level", {FOR, IN, SELECT, CASE, CE, ENDSELECT, ENDFOR},
       {6, 0, 4, 5, 3, 2, 1}, {0, 0, 1, 1, 1, 1, 0}, -1, {}},
      {"until hands a keyword to the enclosing :If", {IF, REPEAT, UNTIL, ELSE, ENDIF},
       {3, 2, 1, 4, 0}, {0, 1, 1, 0, 0}, -1, {}},
      {"dfn markers are passed over", {IF, LBRACE, RBRACE, ELSEIF, LBRACE, RBRACE, CE, ENDIF},
       {6, -1, -1, 7, -1, -1, 3, 0}, {}, -1, {}},
      {"declaration statements are passed over", {ACCESS, IF, ENDIF}, {-1, 2, 1}, {}, -1, {}},
  };
  for (const MatchCase& c : cases) check(c);
}

TEST(AplfunMatch, StructureErrorsClearLinksToTheEnd) {
  // The fault is the index of the outermost faulty opener or the stray keyword, and every link
  // from there on is -1. For example, in "last :If lacks :EndIf" the closed :While pair keeps
  // links 1 and 0, and the fault is 2.
  const MatchCase cases[] = {
      {"or-chain after and-chain", {IF, ANDIF, ORIF, ENDIF}, {-1, -1, -1, -1}, {}, 0, {}},
      {"last :If lacks :EndIf: earlier structures keep their links",
       {WHILE, ENDWHILE, IF, GOTO}, {1, 0, -1, -1}, {}, 2, {}},
      {"unclosed inner structure: from the outermost opener",
       {WHILE, ENDWHILE, FOR, IN, IF, ENDFOR}, {1, 0, -1, -1, -1, -1}, {}, 2, {}},
      {":EndIf closing a :While", {IF, WHILE, ENDIF, ENDWHILE}, {-1, -1, -1, -1}, {}, 0, {}},
      {"stray closer at function level", {IF, ENDIF, ENDIF, WHILE, ENDWHILE}, {1, 0, -1, -1, -1}, {}, 2, {}},
      {"nested structure before the first :Case", {SELECT, GOTO, CASE, CE, END}, {-1, -1, -1, -1, -1}, {}, 0, {}},
      {":For without :In", {FOR, ENDFOR}, {-1, -1}, {}, 0, {}},
      {":ElseIf without its marker", {IF, ELSEIF, ELSE, ENDIF}, {-1, -1, -1, -1}, {}, 0, {}},
      {":Until inside an :If", {IF, UNTIL, ENDIF}, {-1, -1, -1}, {}, 0, {}},
      {"keyword after :Until taken at function level", {REPEAT, UNTIL, ELSE, IF, ENDIF},
       {1, 0, -1, -1, -1}, {}, 2, {}},
      {"or after an until and-chain ends the loop", {REPEAT, UNTIL, ANDIF, ORIF}, {1, 2, 0, -1}, {}, 3,
       {REPEAT, UNTIL, 21, ORIF}},
      {"class script keyword", {IF, CLASS, ENDIF}, {-1, -1, -1}, {}, 0, {}},
      {"dfn markers after a fault keep no link either", {IF, LBRACE, RBRACE}, {-1, -1, -1}, {}, 0, {}},
      {"else twice", {IF, ELSE, ELSE, ENDIF}, {-1, -1, -1, -1}, {}, 0, {}},
  };
  for (const MatchCase& c : cases) check(c);
}

TEST(AplfunMatch, DeepNestingNeedsNoNativeStack) {
  // 20,000 :If openers, then 20,000 :EndIf closers. The outermost pair is 0 and 39999 and the
  // innermost is 19999 and 20000; the matcher must reach depth 20,000 without recursing, and the
  // byte-sized level saturates at 255.
  std::vector<uint8_t> codes(20000, IF);
  codes.resize(40000, ENDIF);
  KeywordMatch m = aplfun_match_keywords(codes.data(), codes.size());
  EXPECT_EQ(m.fault, -1);
  EXPECT_EQ(m.link[0], 39999);
  EXPECT_EQ(m.link[39999], 0);
  EXPECT_EQ(m.link[19999], 20000);
  EXPECT_EQ(m.level[19999], 255);   // levels beyond 255 share the last
}

// ================================================================ fixing

// Builds a function from lines without naming it.
struct Built {
  // Holds the new function only when the status is FIX_OK; otherwise the tests expect p() to be
  // null.
  LocalRoot fn{nullptr, true};
  FixOutcome o{};
  explicit Built(const std::vector<std::u32string>& lines) { o = aplfun_build(lines, fn); }
  Pocket* p() const { return fn.p(); }
};

// One template entry as the tests compare it: the symbol's name and the low four bits of the
// entry's third word.
struct Entry {
  std::u32string name;
  uint32_t kind;
};

// Reads each localisation-frame entry: word 0 is the symbol and word 2 carries the kind in its low
// four bits. The cases below list entries in the order result, left argument, operands, right
// argument, then the locals after the semicolons.
std::vector<Entry> template_of(Pocket* fn) {
  std::vector<Entry> out;
  Pocket* f = aplfun_template(fn);
  for (uint32_t i = 0; i < local_frame_count(f); i++) {
    uint32_t* e = local_frame_entry(f, i);
    out.push_back({text_of(pk(e[0])), e[2] & 15});
  }
  return out;
}

TEST(AplfunHeader, FlagsAndShadowEntries) {
  struct Case {
    std::u32string header;
    uint32_t flags;
    std::u32string name;
    std::vector<Entry> entries;
  } cases[] = {
      {U"hN", 0, U"hN", {}},
      {U"hM w", FNF_RIGHT, U"hM", {{U"w", 3}}},
      {U"a hD w", FNF_LEFT | FNF_RIGHT, U"hD", {{U"a", 2}, {U"w", 3}}},
      {U"{a} hA w", FNF_LEFT | FNF_LEFT_OPTIONAL | FNF_RIGHT, U"hA", {{U"a", 2}, {U"w", 3}}},
      {U"r←hR", FNF_RESULT, U"hR", {{U"r", 7}}},
      {U"{r}←{a}hS w", FNF_RESULT | FNF_RESULT_SHY | FNF_LEFT | FNF_LEFT_OPTIONAL | FNF_RIGHT, U"hS",
       {{U"r", 7}, {U"a", 2}, {U"w", 3}}},
      {U"(r s)←hT", FNF_RESULT, U"hT", {{U"r", 7}, {U"s", 7}}},
      {U"{(r s)}←hU", FNF_RESULT | FNF_RESULT_SHY, U"hU", {{U"r", 7}, {U"s", 7}}},
      {U"r←hL (a b c)", FNF_RESULT | FNF_RIGHT | FNF_RIGHT_LIST, U"hL", {{U"r", 7}, {U"a", 3}, {U"b", 3}, {U"c", 3}}},
      {U"r←(f hO)w", FNF_RESULT | FNF_LEFT_OPERAND | FNF_RIGHT, U"hO", {{U"r", 7}, {U"f", 4}, {U"w", 3}}},
      {U"r←a(f hP g)w;x;⎕IO", FNF_RESULT | FNF_LEFT | FNF_LEFT_OPERAND | FNF_RIGHT_OPERAND | FNF_RIGHT, U"hP",
       {{U"r", 7}, {U"a", 2}, {U"f", 4}, {U"g", 5}, {U"w", 3}, {U"x", 0}, {U"⎕IO", 15}}},
      {U"(f hQ g)", FNF_LEFT_OPERAND | FNF_RIGHT_OPERAND, U"hQ", {{U"f", 4}, {U"g", 5}}},
      {U"hV;a b;c;⎕ML   ⍝ locals", 0, U"hV", {{U"a", 0}, {U"b", 0}, {U"c", 0}, {U"⎕ML", 15}}},
      {U"  r ← a  hW  w  ", FNF_RESULT | FNF_LEFT | FNF_RIGHT, U"hW", {{U"r", 7}, {U"a", 2}, {U"w", 3}}},
  };
  // Each header is fixed as a one-line function. aplfun_is_operator must agree with whether either
  // operand flag is set.
  for (const Case& c : cases) {
    Built b({c.header});
    ASSERT_EQ(b.o.status, FIX_OK) << utf8(c.header);
    EXPECT_EQ(aplfun_flags(b.p()), c.flags) << utf8(c.header);
    EXPECT_EQ(text_of(aplfun_name(b.p())), c.name) << utf8(c.header);
    EXPECT_EQ(aplfun_is_operator(b.p()), bool(c.flags & (FNF_LEFT_OPERAND | FNF_RIGHT_OPERAND)));
    std::vector<Entry> got = template_of(b.p());
    ASSERT_EQ(got.size(), c.entries.size()) << utf8(c.header);
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].name, c.entries[i].name) << utf8(c.header) << " entry " << i;
      EXPECT_EQ(got[i].kind, c.entries[i].kind) << utf8(c.header) << " entry " << i;
    }
  }
}

TEST(AplfunHeader, UnreadableHeadersFailOnTheFirstLine) {
  const std::u32string bad[] = {
      U"",            U"r←",         U"a b c d",     U"{a}hX",     U"hX;",         U"hX;;y",
      U"r←hX 1",      U"(a b c d)w", U"hX ⎕PP",      U"hX;⎕FX",    U"r←hX⋄y",      U"a{b}c",
      U"r s←hX",      U":If x",      U"r←←hX",       U"hX w;(y)",  U"(a)w",        U"{a b}hX w",
      U"r←(f g h i)", U"hX[1]",      U"r←(hX)",      U"⍺ hX ⍵",    U"r←{(a)}b c d e",
  };
  for (const std::u32string& h : bad) {
    Built b({h, U"x←1"});
    EXPECT_EQ(b.o.status, FIX_HEADER) << utf8(h);
    EXPECT_EQ(b.o.line, 0u) << utf8(h);
    EXPECT_EQ(b.p(), nullptr);
  }
  Built none({});
  EXPECT_EQ(none.o.status, FIX_HEADER);
}

TEST(AplfunHeader, LabelsCarryTheirLineNumbers) {
  Built b({U"r←hLab", U"top:r←1", U"", U" next: →top", U"x←'a:b'"});
  ASSERT_EQ(b.o.status, FIX_OK);
  Pocket* f = aplfun_template(b.p());
  // Three entries: the result r first, then the labels in line order.
  ASSERT_EQ(local_frame_count(f), 3u);
  struct { const char32_t* name; int line; } want[] = {{U"top", 1}, {U"next", 3}};
  for (int i = 0; i < 2; i++) {
    uint32_t* e = local_frame_entry(f, 1 + i);
    EXPECT_EQ(text_of(pk(e[0])), want[i].name);
    EXPECT_EQ(e[2] & 15, uint32_t(SHADOW_LABEL));
    Pocket* v = pk(e[1]);
    ASSERT_TRUE(is_array(v));
    EXPECT_EQ(rank_of(v), 0u);
    int value = eltype_of(v) == boolean ? bit_get(data_of(v), 0) : static_cast<int8_t*>(data_of(v))[0];
    EXPECT_EQ(value, want[i].line);
  }
}

// ================================================================ the pocket

TEST(AplfunPocket, LinesLinksAndText) {
  std::vector<std::u32string> lines = {
      U"r←hBody x;i",
      U":If x",
      U"    r←1 ⍝ one",
      U":ElseIf x>1",
      U"    :For i :In x",
      U"        :Continue",
      U"    :EndFor",
      U":Else",
      U"    r←{⍵+1}x",
      U":EndIf",
  };
  Built b(lines);
  ASSERT_EQ(b.o.status, FIX_OK);
  Pocket* fn = b.p();
  ASSERT_EQ(aplfun_line_count(fn), lines.size());
  // Each line's range starts with its line marker, and aplfun_line_of maps both its first and last
  // byte back to that line.
  const uint8_t* t = aplfun_token_bytes(fn);
  EXPECT_EQ(aplfun_line_start(fn, 0), 0u);
  EXPECT_EQ(aplfun_line_start(fn, uint32_t(lines.size())), tokstr_length(aplfun_tokens(fn)));
  for (uint32_t i = 0; i < lines.size(); i++) {
    uint32_t s = aplfun_line_start(fn, i), e = aplfun_line_end(fn, i);
    ASSERT_LT(s, e);
    EXPECT_EQ(t[s], TK_LINE) << i;
    EXPECT_EQ(aplfun_line_of(fn, s), i);
    EXPECT_EQ(aplfun_line_of(fn, e - 1), i);
    EXPECT_EQ(*aplfun_line_word(fn, i) & (LINE_STOP | LINE_TRACE), 0u);
  }
  // The detokenised text must reproduce every line exactly, indentation and the comment included.
  EXPECT_EQ(aplfun_lines_text(fn), lines);
  EXPECT_EQ(aplfun_structure_fault(fn), 0u);

  // Follow the ring from the :If on line 1: each link is the end of a
  // marker whose code is that of the next keyword.
  auto marker_end = [&](uint32_t line, uint8_t code) -> uint32_t {
    // p is a marker's end position, so the code byte sits at p-2 and the level byte at p-5; the
    // scan starts past the line marker at the earliest end a five-byte marker allows.
    for (uint32_t p = aplfun_line_start(fn, line) + 5; p <= aplfun_line_end(fn, line); p++)
      if (t[p - 1] == TK_DFN && t[p - 2] == code) return p;
    return 0;
  };
  // The link is stored big-endian in the two bytes after the level byte, at end-4 and end-3.
  auto link_of = [&](uint32_t end) { return uint32_t(t[end - 4]) << 8 | t[end - 3]; };
  uint32_t at = marker_end(1, KW_IF);
  ASSERT_NE(at, 0u);
  struct { uint32_t line; uint8_t code; } ring[] = {
      {3, KW_CLAUSE_END}, {3, KW_ELSEIF}, {7, KW_ELSE}, {9, KW_ENDIF}, {1, KW_IF}};
  for (auto r : ring) {
    uint32_t next = link_of(at);
    EXPECT_EQ(next, marker_end(r.line, r.code)) << "to line " << r.line;
    EXPECT_EQ(t[next - 5], 0) << "level, line " << r.line;
    at = next;
  }
  uint32_t cont = marker_end(5, KW_CONTINUE);
  EXPECT_EQ(link_of(cont), marker_end(4, KW_IN));
  EXPECT_EQ(t[cont - 5], 2);
  EXPECT_EQ(t[marker_end(4, KW_FOR) - 5], 1);
  EXPECT_EQ(aplfun_line_of(fn, link_of(marker_end(6, KW_ENDFOR))), 4u);
}

TEST(AplfunPocket, StructureErrorStillFixes) {
  Built b({U"hBroken", U":While 1", U":EndWhile", U":If 0", U"x←1"});
  ASSERT_EQ(b.o.status, FIX_OK);
  Pocket* fn = b.p();
  const uint8_t* t = aplfun_token_bytes(fn);
  uint32_t if_end = aplfun_line_start(fn, 3) + 6;
  ASSERT_EQ(t[if_end - 2], KW_IF);
  EXPECT_EQ(aplfun_structure_fault(fn), if_end);
  EXPECT_EQ(t[if_end - 4], 0);
  EXPECT_EQ(t[if_end - 3], 0);
  uint32_t while_end = aplfun_line_start(fn, 1) + 6;
  EXPECT_EQ(uint32_t(t[while_end - 4]) << 8 | t[while_end - 3], aplfun_line_start(fn, 2) + 6);
}

TEST(AplfunPocket, Limits) {
  StressPause quiet;
  // 4095 lines, the header included, is the largest function that fixes; a 4096th line gives
  // FIX_TOO_MANY_LINES.
  std::vector<std::u32string> lines(APLFUN_MAX_LINES, U"");
  lines[0] = U"hLimit";
  EXPECT_EQ(Built(lines).o.status, FIX_OK);
  lines.push_back(U"");
  EXPECT_EQ(Built(lines).o.status, FIX_TOO_MANY_LINES);

  // Header "f" is 2 bytes, the line table 2 × 3: the body line may take
  // 65,527 bytes, one line marker and 65,526 one-byte name tokens.
  std::u32string names;
  for (int i = 0; i < 65526; i++) names += U"a ";
  EXPECT_EQ(Built({U"f", names}).o.status, FIX_OK);
  names += U"a";
  Built big({U"f", names});
  EXPECT_EQ(big.o.status, FIX_TOO_LARGE);
  EXPECT_EQ(big.o.line, 0u);
}

TEST(AplfunPocket, LinesThatCannotBeTokenised) {
  Built quote({U"hQuote", U"x←1", U"y←'open"});
  EXPECT_EQ(quote.o.status, FIX_LINE);
  EXPECT_EQ(quote.o.line, 2u);

  // The 4096th name-list entry does not fit: the line that needs it fails.
  StressPause quiet;
  std::vector<std::u32string> lines = {U"hMany"};
  for (int i = 0; i < 41; i++) {
    std::u32string l;
    for (int j = 0; j < 100; j++) {
      std::string n = "n" + std::to_string(i * 100 + j) + " ";
      l += std::u32string(n.begin(), n.end());
    }
    lines.push_back(l);
  }
  Built many(lines);
  EXPECT_EQ(many.o.status, FIX_LINE);
  EXPECT_EQ(many.o.line, 41u);
}

// ================================================================ naming

Pocket* find(const std::u32string& name) {
  // Looks up a name given as 32-bit characters, passing sym_create_standard; the tests also use it
  // for dVar before that name has any value.
  return sym_find(name.data(), uint32_t(name.size()), wchar32, sym_create_standard);
}

TEST(AplfunDefine, GivesTheNameItsValueUnlessAVariableHoldsIt) {
  LocalRoot fn;
  // Passing fn makes aplfun_fix return the new function as well as naming it, so the symbol's
  // value can be compared with that pocket.
  FixOutcome o = aplfun_fix({U"r←dFirst", U"r←1"}, &fn);
  ASSERT_EQ(o.status, FIX_OK);
  Pocket* s = find(U"dFirst");
  EXPECT_EQ(sym_class(s), uint32_t(NC_FUNCTION));
  EXPECT_EQ(sym_value(s), addr_of(fn.p()));

  // A second fix replaces the first.
  ASSERT_EQ(aplfun_fix({U"r←dFirst", U"r←2"}).status, FIX_OK);
  // The second fix gives the name a new pocket, which holds the new body line; fn still holds the
  // first one.
  s = find(U"dFirst");
  EXPECT_NE(sym_value(s), addr_of(fn.p()));
  EXPECT_EQ(aplfun_lines_text(pk(sym_value(s)))[1], U"r←2");

  // A header with an operand name makes the fixed name class an operator rather than a function.
  ASSERT_EQ(aplfun_fix({U"r←(f dOp)w"}).status, FIX_OK);
  EXPECT_EQ(sym_class(find(U"dOp")), uint32_t(NC_OPERATOR));

  LocalRoot five(make_int_scalar(5), true);
  Pocket* var = find(U"dVar");
  sym_assign(var, addr_of(five.give()), NC_VARIABLE);
  o = aplfun_fix({U"dVar", U"x←1"});
  EXPECT_EQ(o.status, FIX_NAME_IN_USE);
  EXPECT_EQ(o.line, 0u);
  EXPECT_EQ(sym_class(find(U"dVar")), uint32_t(NC_VARIABLE));
}

}  // namespace
