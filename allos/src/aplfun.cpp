#include "aplfun.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "scan.h"
#include "space.h"
#include "symbol.h"
#include "sysname.h"
#include "sysvar.h"

void (*aplfun_link_dfns)(Pocket* tokens) = nullptr;

// ================================================================ keyword matcher
//
// A state machine over the keyword markers in text order. The state of the
// innermost open structure and the class of the next keyword select a step:
// an action and the state that follows. Nested structures push a record on
// an explicit stack, so the depth of nesting costs no native stack.

namespace {

// Keyword classes: what the matcher makes of a marker's code.
enum KwClass : uint8_t {
  KC_OTHER,          // accepted nowhere: a structure error
  KC_SKIP,           // dfn markers and declaration statements: passed over
  KC_IF, KC_WHILE, KC_REPEAT, KC_FOR, KC_SELECT, KC_TRAP, KC_HOLD, KC_WITH, KC_DISPOSABLE,
  KC_JUMP,           // :GoTo :Return
  KC_LOOP_JUMP,      // :Continue :Leave
  KC_ANDIF, KC_ORIF, KC_ELSEIF, KC_ELSE, KC_CASE, KC_CLAUSE_END, KC_IN, KC_UNTIL,
  KC_END, KC_ENDIF, KC_ENDWHILE, KC_ENDREPEAT, KC_ENDFOR, KC_ENDSELECT, KC_ENDTRAP,
  KC_ENDHOLD, KC_ENDWITH, KC_ENDDISPOSABLE,
  KC_EOF,            // the end of the function
  KC_COUNT,
};

constexpr std::array<uint8_t, 256> make_kw_class() {
  std::array<uint8_t, 256> t{};   // KC_OTHER
  t[KW_IF] = KC_IF;
  t[KW_WHILE] = KC_WHILE;
  t[KW_REPEAT] = KC_REPEAT;
  t[KW_FOR] = KC_FOR;
  t[KW_SELECT] = KC_SELECT;
  t[KW_TRAP] = KC_TRAP;
  t[KW_HOLD] = KC_HOLD;
  t[KW_WITH] = KC_WITH;
  t[KW_DISPOSABLE] = KC_DISPOSABLE;
  t[KW_GOTO] = t[KW_RETURN] = KC_JUMP;
  t[KW_CONTINUE] = t[KW_LEAVE] = KC_LOOP_JUMP;
  t[KW_ANDIF] = t[KW_UNTIL_ANDIF] = KC_ANDIF;
  t[KW_ORIF] = t[KW_UNTIL_ORIF] = KC_ORIF;
  t[KW_ELSEIF] = KC_ELSEIF;
  t[KW_ELSE] = KC_ELSE;
  t[KW_CASE] = t[KW_CASELIST] = KC_CASE;
  t[KW_CLAUSE_END] = KC_CLAUSE_END;
  t[KW_IN] = t[KW_INEACH] = KC_IN;
  t[KW_UNTIL] = KC_UNTIL;
  t[KW_END] = KC_END;
  t[KW_ENDIF] = KC_ENDIF;
  t[KW_ENDWHILE] = KC_ENDWHILE;
  t[KW_ENDREPEAT] = KC_ENDREPEAT;
  t[KW_ENDFOR] = KC_ENDFOR;
  t[KW_ENDSELECT] = KC_ENDSELECT;
  t[KW_ENDTRAP] = KC_ENDTRAP;
  t[KW_ENDHOLD] = KC_ENDHOLD;
  t[KW_ENDWITH] = KC_ENDWITH;
  t[KW_ENDDISPOSABLE] = KC_ENDDISPOSABLE;
  for (int c = DFN_OPEN; c <= DFN_LINE; c++) t[c] = KC_SKIP;
  // Statements of class scripts that may stand in a method's body; the
  // script fixer reads them, the structures ignore them.
  for (uint8_t c : {KW_ACCESS, KW_IMPLEMENTS, KW_REQUIRE, KW_PRAGMA, KW_SIGNATURE, KW_ATTRIBUTE,
                    KW_FIELD, KW_INCLUDE, KW_USING})
    t[c] = KC_SKIP;
  return t;
}
constexpr auto kw_class = make_kw_class();

// States: the context of the innermost open structure.
enum MatchState : uint8_t {
  S_FN,                                  // function level
  S_IF, S_IF_AND, S_IF_OR, S_IF_ELSE,    // :If / :ElseIf clause, and-chain, or-chain, :Else clause
  S_WHILE, S_WHILE_AND, S_WHILE_OR,
  S_REPEAT,
  S_UNTIL, S_UNTIL_AND, S_UNTIL_OR,      // after :Until, and its chains
  S_FOR_IN, S_FOR,                       // :For before its :In, and its body
  S_SELECT, S_SELECT_CASE, S_SELECT_ELSE,
  S_TRAP, S_TRAP_ELSE,
  S_HOLD, S_HOLD_ELSE,
  S_WITH, S_DISPOSABLE,
  S_CLAUSE_END,                          // after :ElseIf/:Case/:CaseList: its marker 17 next
  S_COUNT,
};

enum MatchAction : uint8_t {
  A_FAULT,        // structure error
  A_SKIP,
  A_OPEN,         // push a structure whose first state is `next`
  A_JUMP,         // :GoTo :Return: linked to itself
  A_LOOP_JUMP,    // :Continue :Leave: linked to the innermost loop head
  A_CLAUSE,       // a clause keyword joins the ring
  A_CLAUSE_OPEN,  // :ElseIf :Case :CaseList: joins the ring at its marker 17
  A_CLAUSE_END,   // the marker 17 of the pending clause keyword
  A_IN,           // :In :InEach: the head of a :For
  A_CLOSE,        // the closing keyword links back to the head
  A_UNTIL_END,    // after :Until: the structure ends here; the keyword goes to the enclosing context
  A_DONE,         // the end of the function at function level
  A_COUNT,
};

struct MatchStep {
  uint8_t action = A_FAULT;
  uint8_t next = 0;
  uint8_t recode = 0;   // code written over the keyword's (0: kept)
};

using MatchTable = std::array<std::array<MatchStep, KC_COUNT>, S_COUNT>;

constexpr MatchTable make_match_table() {
  MatchTable t{};
  for (auto& row : t) row[KC_SKIP] = {A_SKIP};
  auto nested = [&t](uint8_t s) {
    t[s][KC_IF] = {A_OPEN, S_IF};
    t[s][KC_WHILE] = {A_OPEN, S_WHILE};
    t[s][KC_REPEAT] = {A_OPEN, S_REPEAT};
    t[s][KC_FOR] = {A_OPEN, S_FOR_IN};
    t[s][KC_SELECT] = {A_OPEN, S_SELECT};
    t[s][KC_TRAP] = {A_OPEN, S_TRAP};
    t[s][KC_HOLD] = {A_OPEN, S_HOLD};
    t[s][KC_WITH] = {A_OPEN, S_WITH};
    t[s][KC_DISPOSABLE] = {A_OPEN, S_DISPOSABLE};
    t[s][KC_JUMP] = {A_JUMP};
    t[s][KC_LOOP_JUMP] = {A_LOOP_JUMP};
  };
  auto closes = [&t](uint8_t s, uint8_t own) {
    t[s][KC_END] = {A_CLOSE};
    t[s][own] = {A_CLOSE};
  };

  nested(S_FN);
  t[S_FN][KC_EOF] = {A_DONE};

  // :If. An and-chain takes no :OrIf and an or-chain no :AndIf; the body
  // after a chain may hold nested structures as any clause may.
  for (uint8_t s : {S_IF, S_IF_AND, S_IF_OR}) {
    nested(s);
    t[s][KC_ELSEIF] = {A_CLAUSE_OPEN, S_IF};
    t[s][KC_ELSE] = {A_CLAUSE, S_IF_ELSE};
    closes(s, KC_ENDIF);
  }
  t[S_IF][KC_ANDIF] = t[S_IF_AND][KC_ANDIF] = {A_CLAUSE, S_IF_AND};
  t[S_IF][KC_ORIF] = t[S_IF_OR][KC_ORIF] = {A_CLAUSE, S_IF_OR};
  nested(S_IF_ELSE);
  closes(S_IF_ELSE, KC_ENDIF);

  // :While, closed by :EndWhile or by a test at :Until.
  for (uint8_t s : {S_WHILE, S_WHILE_AND, S_WHILE_OR}) {
    nested(s);
    closes(s, KC_ENDWHILE);
    t[s][KC_UNTIL] = {A_CLAUSE, S_UNTIL};
  }
  t[S_WHILE][KC_ANDIF] = t[S_WHILE_AND][KC_ANDIF] = {A_CLAUSE, S_WHILE_AND};
  t[S_WHILE][KC_ORIF] = t[S_WHILE_OR][KC_ORIF] = {A_CLAUSE, S_WHILE_OR};

  nested(S_REPEAT);
  closes(S_REPEAT, KC_ENDREPEAT);
  t[S_REPEAT][KC_UNTIL] = {A_CLAUSE, S_UNTIL};

  // After :Until only a chain of one kind continues the test, recoded to
  // 21 or 22; any other keyword ends the structure.
  for (uint8_t s : {S_UNTIL, S_UNTIL_AND, S_UNTIL_OR}) {
    for (auto& step : t[s]) step = {A_UNTIL_END};
    t[s][KC_SKIP] = {A_SKIP};
  }
  t[S_UNTIL][KC_ANDIF] = t[S_UNTIL_AND][KC_ANDIF] = {A_CLAUSE, S_UNTIL_AND, KW_UNTIL_ANDIF};
  t[S_UNTIL][KC_ORIF] = t[S_UNTIL_OR][KC_ORIF] = {A_CLAUSE, S_UNTIL_OR, KW_UNTIL_ORIF};

  t[S_FOR_IN][KC_IN] = {A_IN, S_FOR};
  nested(S_FOR);
  closes(S_FOR, KC_ENDFOR);

  // :Select takes no nested structure before its first case.
  for (uint8_t s : {S_SELECT, S_SELECT_CASE}) {
    t[s][KC_CASE] = {A_CLAUSE_OPEN, S_SELECT_CASE};
    t[s][KC_ELSE] = {A_CLAUSE, S_SELECT_ELSE};
    closes(s, KC_ENDSELECT);
  }
  nested(S_SELECT_CASE);
  nested(S_SELECT_ELSE);
  closes(S_SELECT_ELSE, KC_ENDSELECT);

  nested(S_TRAP);
  t[S_TRAP][KC_CASE] = {A_CLAUSE_OPEN, S_TRAP};
  t[S_TRAP][KC_ELSE] = {A_CLAUSE, S_TRAP_ELSE};
  closes(S_TRAP, KC_ENDTRAP);
  nested(S_TRAP_ELSE);
  closes(S_TRAP_ELSE, KC_ENDTRAP);

  nested(S_HOLD);
  t[S_HOLD][KC_ELSE] = {A_CLAUSE, S_HOLD_ELSE};
  closes(S_HOLD, KC_ENDHOLD);
  nested(S_HOLD_ELSE);
  closes(S_HOLD_ELSE, KC_ENDHOLD);

  nested(S_WITH);
  closes(S_WITH, KC_ENDWITH);
  nested(S_DISPOSABLE);
  closes(S_DISPOSABLE, KC_ENDDISPOSABLE);

  t[S_CLAUSE_END][KC_CLAUSE_END] = {A_CLAUSE_END};
  return t;
}
constexpr MatchTable match_table = make_match_table();
static_assert(match_table[S_FN][KC_EOF].action == A_DONE);
static_assert(match_table[S_WHILE][KC_ENDIF].action == A_FAULT);
static_assert(match_table[S_IF_AND][KC_ORIF].action == A_FAULT);

// One open structure.
struct OpenStructure {
  uint8_t kind;      // its first state: S_IF, S_WHILE, ...
  uint8_t state;
  uint8_t after;     // the state that follows the pending clause's marker 17
  uint8_t level;
  int32_t opener;
  int32_t head;      // the ring's head (the :In of a :For)
  int32_t prev;      // the ring member whose link the next member fills
  int32_t pending;   // the :ElseIf/:Case/:CaseList awaiting its marker 17
};

enum StepResult : uint8_t { NEXT_KEYWORD, SAME_KEYWORD, STOP };

struct Matcher {
  const uint8_t* codes;
  size_t n;
  KeywordMatch m;
  std::vector<OpenStructure> open;

  uint8_t depth() const { return uint8_t(std::min<size_t>(open.size(), 255)); }
  void link(int32_t from, int32_t to) { m.link[size_t(from)] = to; }
};

using MatchActionFn = StepResult (*)(Matcher& x, int32_t k, const MatchStep& s);

StepResult act_fault(Matcher& x, int32_t k, const MatchStep&) {
  int32_t from = x.open.empty() ? k : x.open.front().opener;
  for (size_t j = size_t(from); j < x.n; j++)
    if (kw_class[x.codes[j]] != KC_SKIP) x.m.link[j] = -1;
  x.m.fault = from;
  return STOP;
}

StepResult act_skip(Matcher&, int32_t, const MatchStep&) { return NEXT_KEYWORD; }

StepResult act_open(Matcher& x, int32_t k, const MatchStep& s) {
  x.m.level[size_t(k)] = x.depth();
  x.open.push_back({s.next, s.next, 0, x.depth(), k, k, k, -1});
  return NEXT_KEYWORD;
}

StepResult act_jump(Matcher& x, int32_t k, const MatchStep&) {
  x.m.level[size_t(k)] = x.depth();
  x.link(k, k);
  return NEXT_KEYWORD;
}

StepResult act_loop_jump(Matcher& x, int32_t k, const MatchStep&) {
  x.m.level[size_t(k)] = x.depth();
  for (size_t i = x.open.size(); i-- > 0;) {
    uint8_t kind = x.open[i].kind;
    if (kind == S_WHILE || kind == S_REPEAT || kind == S_FOR_IN) {
      x.link(k, x.open[i].head);
      break;
    }
  }
  return NEXT_KEYWORD;
}

StepResult act_clause(Matcher& x, int32_t k, const MatchStep& s) {
  OpenStructure& o = x.open.back();
  x.m.level[size_t(k)] = o.level;
  if (s.recode) x.m.code[size_t(k)] = s.recode;
  x.link(o.prev, k);
  o.prev = k;
  o.state = s.next;
  return NEXT_KEYWORD;
}

StepResult act_clause_open(Matcher& x, int32_t k, const MatchStep& s) {
  OpenStructure& o = x.open.back();
  x.m.level[size_t(k)] = o.level;
  o.pending = k;
  o.after = s.next;
  o.state = S_CLAUSE_END;
  return NEXT_KEYWORD;
}

StepResult act_clause_end(Matcher& x, int32_t k, const MatchStep&) {
  OpenStructure& o = x.open.back();
  x.m.level[size_t(k)] = o.level;
  x.link(o.prev, k);
  x.link(k, o.pending);
  o.prev = o.pending;
  o.state = o.after;
  return NEXT_KEYWORD;
}

StepResult act_in(Matcher& x, int32_t k, const MatchStep& s) {
  OpenStructure& o = x.open.back();
  x.m.level[size_t(k)] = o.level;
  x.link(k, o.opener);
  o.head = k;
  o.state = s.next;
  return NEXT_KEYWORD;
}

StepResult act_close(Matcher& x, int32_t k, const MatchStep&) {
  OpenStructure& o = x.open.back();
  x.m.level[size_t(k)] = o.level;
  x.link(o.prev, k);
  x.link(k, o.head);
  x.open.pop_back();
  return NEXT_KEYWORD;
}

StepResult act_until_end(Matcher& x, int32_t, const MatchStep&) {
  OpenStructure& o = x.open.back();
  x.link(o.prev, o.head);
  x.open.pop_back();
  return SAME_KEYWORD;
}

StepResult act_done(Matcher&, int32_t, const MatchStep&) { return STOP; }

constexpr std::array<MatchActionFn, A_COUNT> make_actions() {
  std::array<MatchActionFn, A_COUNT> t{};
  t[A_FAULT] = act_fault;
  t[A_SKIP] = act_skip;
  t[A_OPEN] = act_open;
  t[A_JUMP] = act_jump;
  t[A_LOOP_JUMP] = act_loop_jump;
  t[A_CLAUSE] = act_clause;
  t[A_CLAUSE_OPEN] = act_clause_open;
  t[A_CLAUSE_END] = act_clause_end;
  t[A_IN] = act_in;
  t[A_CLOSE] = act_close;
  t[A_UNTIL_END] = act_until_end;
  t[A_DONE] = act_done;
  return t;
}
constexpr auto match_actions = make_actions();

}  // namespace

bool aplfun_keyword_untouched(uint8_t code) { return code >= DFN_OPEN && code <= DFN_LINE; }

KeywordMatch aplfun_match_keywords(const uint8_t* codes, size_t n) {
  Matcher x{codes, n, {}, {}};
  x.m.link.assign(n, -1);
  x.m.level.assign(n, 0);
  x.m.code.assign(codes, codes + n);
  size_t i = 0;
  for (;;) {
    uint8_t kc = i < n ? kw_class[codes[i]] : uint8_t(KC_EOF);
    uint8_t state = x.open.empty() ? uint8_t(S_FN) : x.open.back().state;
    const MatchStep& s = match_table[state][kc];
    StepResult r = match_actions[s.action](x, int32_t(i), s);
    if (r == STOP) break;
    if (r == NEXT_KEYWORD) i++;
  }
  return std::move(x.m);
}

// ================================================================ the function pocket

const uint8_t* aplfun_token_bytes(Pocket* fn) { return tokstr_tokens(aplfun_tokens(fn)); }

static const uint16_t* line_starts(Pocket* fn) {
  return reinterpret_cast<const uint16_t*>(words(aplfun_line_table(fn)) + 4);
}

uint32_t aplfun_line_start(Pocket* fn, uint32_t line) { return line_starts(fn)[line]; }
uint32_t aplfun_line_end(Pocket* fn, uint32_t line) { return line_starts(fn)[line + 1]; }

uint32_t aplfun_line_of(Pocket* fn, uint32_t pos) {
  const uint16_t* s = line_starts(fn);
  uint32_t lo = 0, hi = aplfun_line_count(fn);   // the line is in [lo, hi)
  while (hi - lo > 1) {
    uint32_t mid = (lo + hi) / 2;
    if (s[mid] <= pos) lo = mid;
    else hi = mid;
  }
  return lo;
}

uint32_t* aplfun_line_word(Pocket* fn, uint32_t line) {
  return words(aplfun_line_table(fn)) + aplfun_line_info_word(aplfun_line_count(fn)) + line;
}


std::u32string aplfun_display_text(Pocket* fn) { return sym_text(aplfun_name(fn)); }

bool (*aplfun_may_replace)(Pocket* old_fn, Pocket* new_fn) = nullptr;
void (*aplfun_replaced)(Pocket* old_fn, Pocket* new_fn) = nullptr;

Pocket* aplfun_copy(Pocket* fn_in) {
  LocalRoot fn(fn_in);
  uint32_t n = size_of(aplfun_line_table(fn.p()));
  LocalRoot table(heap_get_space(n), true);
  std::memcpy(words(table.p()) + 1, words(aplfun_line_table(fn.p())) + 1, 4 * size_t(n - 1));
  table.p()->refc = 1;
  Pocket* c = heap_get_space(FN_WORDS);
  std::memcpy(words(c) + 1, words(fn.p()) + 1, 4 * size_t(FN_WORDS - 1));
  c->refc = 1;
  for (uint32_t w : {FN_NAME, FN_TOKENS, FN_NAMES, FN_TEMPLATE, FN_FIXTIME, FN_AUTHOR, FN_SPARE})
    if (is_pocket_ref(words(c)[w])) take_ref(pk(words(c)[w]));
  words(c)[FN_LINES] = addr_of(table.give());
  return c;
}

// ================================================================ reading the lines

namespace {

// A token of a line: [start, end) relative to the line's marker.
struct Span {
  uint32_t start, end;
};

// The tokens of one line, left to right, found by reading right to left as
// the executor does.
std::vector<Span> line_spans(const uint8_t* t, uint32_t len) {
  std::vector<Span> spans;
  for (uint32_t pos = len; pos > 0;) {
    uint32_t s = token_start_before(t, pos);
    if (s == ~0u) system_error(160, int(pos));
    spans.push_back({s, pos});
    pos = s;
  }
  std::reverse(spans.begin(), spans.end());
  return spans;
}

// The name-list index of a name token, or -1.
int32_t name_index(const uint8_t* t, Span k) {
  uint8_t c = t[k.end - 1];
  if (c >= TK_NAME && k.end - k.start == 1) return c - TK_NAME;
  if (c == TK_EXT && t[k.start] == TK_NAME) return int32_t(t[k.end - 3]) << 8 | t[k.end - 2];
  return -1;
}

// ---------------------------------------------------------------- the header

enum HeadKind : uint8_t {
  HT_NAME, HT_SYSVAR, HT_LBRACE, HT_RBRACE, HT_LPAREN, HT_RPAREN, HT_ASSIGN, HT_SEMI, HT_OTHER,
};
struct HeadToken {
  uint8_t kind;
  uint32_t index;   // name-list index, or the system variable's index byte
};

HeadToken head_token(const uint8_t* t, Span k) {
  int32_t ni = name_index(t, k);
  if (ni >= 0) return {HT_NAME, uint32_t(ni)};
  uint8_t c = t[k.end - 1];
  switch (c) {
    case TK_QVAR: return {HT_SYSVAR, t[k.start]};
    case TK_LPAREN: return {HT_LPAREN, 0};
    case TK_RPAREN: return {HT_RPAREN, 0};
    case TK_ASSIGN: return {HT_ASSIGN, 0};
    case TK_SEMICOLON: return {HT_SEMI, 0};
    case TK_DFN: {
      uint8_t s = t[k.end - 2];
      if (s == DFN_OPEN) return {HT_LBRACE, 0};
      if (s == DFN_CLOSE) return {HT_RBRACE, 0};
      return {HT_OTHER, 0};
    }
    default: return {HT_OTHER, 0};
  }
}

// One entry of the localisation template: a name-list entry (or a system
// variable) and its shadow kind.
struct HeadEntry {
  uint32_t index;
  uint8_t kind;
  bool sysvar;
};

namespace {
struct Header {
  uint32_t flags = 0;
  uint32_t name = 0;   // name-list index of the function's name
  std::vector<HeadEntry> entries;
};
}  // namespace

// An element of the header: a name, a name in braces, a parenthesised list
// of names, or such a list in braces (a shy result only).
enum ElemKind : uint8_t { E_NAME, E_BRACED, E_LIST, E_BRACED_LIST };
namespace {
struct Elem {
  uint8_t kind;
  std::vector<uint32_t> names;
};
}  // namespace

// Reads the names of a parenthesised list from toks[i] (its "("); returns
// the position after its ")", or 0 when there is no such list.
size_t read_list(const std::vector<HeadToken>& toks, size_t i, size_t end, std::vector<uint32_t>& names) {
  if (i >= end || toks[i].kind != HT_LPAREN) return 0;
  for (i++; i < end && toks[i].kind == HT_NAME; i++) names.push_back(toks[i].index);
  if (i >= end || toks[i].kind != HT_RPAREN || names.empty()) return 0;
  return i + 1;
}

// Reads elements from toks[i..end); false when anything else stands there.
bool read_elems(const std::vector<HeadToken>& toks, size_t i, size_t end, std::vector<Elem>& out) {
  while (i < end) {
    Elem e{E_NAME, {}};
    uint8_t k = toks[i].kind;
    if (k == HT_NAME) {
      e.names.push_back(toks[i++].index);
    } else if (k == HT_LPAREN) {
      e.kind = E_LIST;
      i = read_list(toks, i, end, e.names);
      if (!i) return false;
    } else if (k == HT_LBRACE) {
      size_t j = i + 1;
      if (j < end && toks[j].kind == HT_NAME) {
        e.kind = E_BRACED;
        e.names.push_back(toks[j++].index);
      } else {
        e.kind = E_BRACED_LIST;
        j = read_list(toks, j, end, e.names);
        if (!j) return false;
      }
      if (j >= end || toks[j].kind != HT_RBRACE) return false;
      i = j + 1;
    } else {
      return false;
    }
    out.push_back(std::move(e));
  }
  return true;
}

// The header's tokens: [result ←] [left] name-or-operator-group [right] [; locals]
// [comment]. False when it cannot be read.
bool header_read(const std::vector<HeadToken>& toks, Header& h) {
  size_t semi = 0;
  while (semi < toks.size() && toks[semi].kind != HT_SEMI) semi++;
  size_t assign = toks.size();
  for (size_t i = 0; i < semi; i++)
    if (toks[i].kind == HT_ASSIGN) {
      if (assign != toks.size()) return false;
      assign = i;
    }
  // The result.
  size_t from = 0;
  if (assign != toks.size()) {
    std::vector<Elem> r;
    if (!read_elems(toks, 0, assign, r) || r.size() != 1) return false;
    bool shy = r[0].kind == E_BRACED || r[0].kind == E_BRACED_LIST;
    h.flags |= FNF_RESULT | (shy ? FNF_RESULT_SHY : 0);
    for (uint32_t n : r[0].names) h.entries.push_back({n, SHADOW_RESULT, false});
    from = assign + 1;
  }
  // Arguments and the name or the operator's group.
  std::vector<Elem> e;
  if (!read_elems(toks, from, semi, e) || e.empty() || e.size() > 3) return false;
  const Elem* left = e.size() == 3 ? &e[0] : nullptr;
  const Elem& fn = e.size() == 3 ? e[1] : e[0];
  const Elem* right = e.size() >= 2 ? &e.back() : nullptr;
  if (left && left->kind != E_NAME && left->kind != E_BRACED) return false;
  if (fn.kind != E_NAME && fn.kind != E_LIST) return false;
  if (right && right->kind != E_NAME && right->kind != E_LIST) return false;
  if (fn.kind == E_LIST && (fn.names.size() < 2 || fn.names.size() > 3)) return false;
  if (left) {
    h.flags |= FNF_LEFT | (left->kind == E_BRACED ? FNF_LEFT_OPTIONAL : 0);
    h.entries.push_back({left->names[0], SHADOW_LEFT_ARG, false});
  }
  if (fn.kind == E_NAME) {
    h.name = fn.names[0];
  } else {
    h.name = fn.names[1];
    h.flags |= FNF_LEFT_OPERAND;
    h.entries.push_back({fn.names[0], SHADOW_LEFT_OPERAND, false});
    if (fn.names.size() == 3) {
      h.flags |= FNF_RIGHT_OPERAND;
      h.entries.push_back({fn.names[2], SHADOW_RIGHT_OPERAND, false});
    }
  }
  if (right) {
    h.flags |= FNF_RIGHT | (right->kind == E_LIST ? FNF_RIGHT_LIST : 0);
    for (uint32_t n : right->names) h.entries.push_back({n, SHADOW_RIGHT_ARG, false});
  }
  // Locals: names and system variables, between semicolons.
  for (size_t i = semi; i < toks.size();) {
    size_t j = i + 1;
    if (j >= toks.size() || toks[j].kind == HT_SEMI) return false;
    for (; j < toks.size() && toks[j].kind != HT_SEMI; j++) {
      if (toks[j].kind == HT_NAME) h.entries.push_back({toks[j].index, SHADOW_LOCAL, false});
      else if (toks[j].kind == HT_SYSVAR) h.entries.push_back({toks[j].index, SHADOW_SYSVAR, true});
      else return false;
    }
    i = j;
  }
  return true;
}

// ---------------------------------------------------------------- building

// Errors that mean the line cannot be tokenised; the others (WS FULL,
// interrupts) stop the fix as they stop anything.
bool fails_line(int en) { return en != WS_FULL && en < 1000; }

namespace {
struct Marker {
  uint32_t end;   // absolute end position
  uint8_t code;
};
}  // namespace

struct LineLabel {
  uint32_t line;
  uint32_t name;
};

}  // namespace

Pocket* fix_time_vector() {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t secs = system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  int32_t ms = int32_t(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  int32_t ts[7] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
  Pocket* v = new_vector(int32, 7);
  std::memcpy(data_of(v), ts, sizeof ts);
  narrow_in_place(v);
  return v;
}

FixOutcome aplfun_build(const std::vector<std::u32string>& lines, LocalRoot& out) {
  LocalRoot names(namelist_new(), true);
  ScanContext ctx;
  std::vector<uint8_t> body;
  std::vector<uint32_t> starts;
  std::vector<uint8_t> indents;
  for (uint32_t i = 0; i < lines.size(); i++) {
    LocalRoot tokens;
    ScanResult r;
    try {
      r = tokenise_line(lines[i].data(), lines[i].size(), names, tokens, &ctx);
    } catch (const AplError& e) {
      if (!fails_line(e.en)) throw;
      return {FIX_LINE, i};
    }
    if (r.status != SCAN_OK) return {FIX_LINE, i};
    starts.push_back(uint32_t(body.size()));
    indents.push_back(uint8_t(tokstr_word(tokens.p(), TS_INDENT)));
    const uint8_t* t = tokstr_tokens(tokens.p());
    body.insert(body.end(), t, t + tokstr_length(tokens.p()));
  }
  uint32_t n = uint32_t(lines.size());
  if (n == 0) return {FIX_HEADER, 0};
  if (n > APLFUN_MAX_LINES) return {FIX_TOO_MANY_LINES, 0};
  if (body.size() + 2 * (uint64_t(n) + 1) > APLFUN_MAX_BODY) return {FIX_TOO_LARGE, 0};
  starts.push_back(uint32_t(body.size()));

  // Walk every line's tokens: the header's, the labels, the keyword markers.
  std::vector<HeadToken> head;
  std::vector<Marker> markers;
  std::vector<LineLabel> labels;
  for (uint32_t i = 0; i < n; i++) {
    const uint8_t* t = body.data() + starts[i];
    std::vector<Span> spans = line_spans(t, starts[i + 1] - starts[i]);
    if (i > 0 && spans.size() >= 3 && t[spans[2].end - 1] == TK_LABEL) {
      int32_t ni = name_index(t, spans[1]);
      if (ni >= 0) labels.push_back({i, uint32_t(ni)});
    }
    for (const Span& k : spans) {
      uint8_t c = t[k.end - 1];
      if (c == TK_DFN) markers.push_back({starts[i] + k.end, t[k.end - 2]});
      if (i > 0) continue;
      if (c == TK_LINE || c == TK_IDIOM || c == TK_BLANKS || c == TK_COMMENT) continue;
      head.push_back(head_token(t, k));
    }
  }
  Header h;
  if (!header_read(head, h)) return {FIX_HEADER, 0};
  {
    Pocket* s = namelist_entry(names.p(), h.name);
    if (kind_of(s) != KIND_SYMBOL || sym_is_constant(s)) return {FIX_HEADER, 0};
  }

  // Link the control structures in place.
  std::vector<uint8_t> codes;
  for (const Marker& m : markers) codes.push_back(m.code);
  KeywordMatch km = aplfun_match_keywords(codes.data(), codes.size());
  uint32_t fault = 0;
  for (size_t j = 0; j < markers.size(); j++) {
    if (aplfun_keyword_untouched(markers[j].code)) continue;
    uint8_t* m = body.data() + markers[j].end - 5;
    uint32_t to = km.link[j] < 0 ? 0 : markers[size_t(km.link[j])].end;
    m[0] = km.level[j];
    m[1] = uint8_t(to >> 8);
    m[2] = uint8_t(to & 0xFF);
    m[3] = km.code[j];
  }
  if (km.fault >= 0) fault = markers[size_t(km.fault)].end;

  // The token string.
  LocalRoot tokens(new_vector(int8, uint32_t(TOKSTR_PREFIX + body.size())), true);
  tokens.p()->type |= TW_FIXED_TYPE;
  {
    uint32_t prefix[4] = {0xFFFF, 0, 0, 0};
    uint8_t* d = static_cast<uint8_t*>(data_of(tokens.p()));
    std::memcpy(d, prefix, TOKSTR_PREFIX);
    std::memcpy(d + TOKSTR_PREFIX, body.data(), body.size());
  }
  if (aplfun_link_dfns) aplfun_link_dfns(tokens.p());

  // The line table.
  uint32_t info = aplfun_line_info_word(n);
  Pocket* lt = heap_get_space(info + n);
  std::fill_n(words(lt) + 1, info + n - 1, 0u);
  lt->refc = 1;
  lt->type = KIND_PLAIN14;
  words(lt)[3] = n;
  uint16_t* offsets = reinterpret_cast<uint16_t*>(words(lt) + 4);
  for (uint32_t i = 0; i <= n; i++) offsets[i] = uint16_t(starts[i]);
  for (uint32_t i = 0; i < n; i++) words(lt)[info + i] = uint32_t(indents[i]) << LINE_INDENT_SHIFT;
  LocalRoot table(lt, true);

  // The localisation template: header names in order, then the labels.
  LocalRoot frame(local_frame_new(uint32_t(h.entries.size() + labels.size())), true);
  for (const HeadEntry& e : h.entries) {
    Pocket* s = e.sysvar ? sym_find_system(e.index) : namelist_entry(names.p(), e.index);
    if (!s || kind_of(s) != KIND_SYMBOL || sym_is_constant(s)) return {FIX_HEADER, 0};
    local_frame_add(frame.p(), s, e.kind, 0);
  }
  for (const LineLabel& l : labels) {
    Pocket* v = make_int_scalar(l.line);
    local_frame_add(frame.p(), namelist_entry(names.p(), l.name), SHADOW_LABEL, addr_of(v));
  }

  LocalRoot when(fix_time_vector(), true);
  LocalRoot who(sysvar_account_name(), true);

  Pocket* fn = heap_get_space(FN_WORDS);
  std::fill_n(words(fn) + 1, FN_WORDS - 1, 0u);
  fn->refc = 1;
  fn->type = KIND_REC3 | h.flags;
  Pocket* name = namelist_entry(names.p(), h.name);
  take_ref(name);
  words(fn)[FN_NAME] = addr_of(name);
  words(fn)[FN_TOKENS] = addr_of(tokens.give());
  words(fn)[FN_NAMES] = addr_of(names.give());
  words(fn)[FN_LINES] = addr_of(table.give());
  words(fn)[FN_COUNT] = n;
  words(fn)[FN_TEMPLATE] = addr_of(frame.give());
  words(fn)[FN_FIXTIME] = addr_of(when.give());
  words(fn)[FN_AUTHOR] = addr_of(who.give());
  words(fn)[FN_FAULT] = fault;
  out.owns = true;
  out.set(fn);
  return {FIX_OK, 0};
}

FixOutcome aplfun_define(Pocket* fn_in) {
  LocalRoot fn(fn_in);
  Pocket* sym = aplfun_name(fn.p());
  uint32_t cls = sym_class(sym);
  if (cls != NC_UNDEFINED && cls != NC_FUNCTION && cls != NC_OPERATOR && cls != NC_EXTERNAL_FN)
    return {FIX_NAME_IN_USE, 0};
  if (cls == NC_UNDEFINED && sym_value(sym)) return {FIX_NAME_IN_USE, 0};
  // The definition replaced, kept alive until the executor has been told.
  LocalRoot old(nullptr, true);
  Addr v = sym_value(sym);
  if (is_pocket_ref(v) && aplfun_is(pk(v))) {
    take_ref(pk(v));
    old.a = v;
  }
  if (old.p() && aplfun_may_replace && !aplfun_may_replace(old.p(), fn.p())) return {FIX_NOT_NOW, 0};
  take_ref(fn.p());
  sym_assign(aplfun_name(fn.p()), fn.a, aplfun_is_operator(fn.p()) ? NC_OPERATOR : NC_FUNCTION);
  if (old.p() && aplfun_replaced) aplfun_replaced(old.p(), fn.p());
  return {FIX_OK, 0};
}

FixOutcome aplfun_fix(const std::vector<std::u32string>& lines, LocalRoot* out) {
  LocalRoot fn;
  FixOutcome o = aplfun_build(lines, fn);
  if (o.status != FIX_OK) return o;
  o = aplfun_define(fn.p());
  if (o.status == FIX_OK && out) {
    out->owns = true;
    out->set(fn.give());
  }
  return o;
}

const char* aplfun_fix_message(FixStatus s) {
  static const char* const text[] = {
      "",
      "defn error: a line cannot be tokenised",
      "defn error: more than 4095 lines",
      "defn error: function too large",
      "defn error: invalid header",
      "defn error: name in use",
      "defn error: function is on the stack",
  };
  return s < std::size(text) ? text[s] : "defn error";
}

// ================================================================ header and labels for the editor

namespace {

// The tokens of one line of text (tokenised in the current namespace);
// false when the line cannot be tokenised.
bool line_head_tokens(std::u32string_view text, LocalRoot& names, std::vector<HeadToken>* head,
                      std::vector<Span>* spans_out, LocalRoot& tokens) {
  ScanResult r;
  try {
    r = tokenise_line(text.data(), text.size(), names, tokens);
  } catch (const AplError& e) {
    if (!fails_line(e.en)) throw;
    return false;
  }
  if (r.status != SCAN_OK) return false;
  const uint8_t* t = tokstr_tokens(tokens.p());
  std::vector<Span> spans = line_spans(t, tokstr_length(tokens.p()));
  for (const Span& k : spans) {
    uint8_t c = t[k.end - 1];
    if (c == TK_LINE || c == TK_IDIOM || c == TK_BLANKS || c == TK_COMMENT) continue;
    if (head) head->push_back(head_token(t, k));
  }
  if (spans_out) *spans_out = std::move(spans);
  return true;
}

}  // namespace

bool aplfun_header_info(std::u32string_view text, HeaderInfo* out) {
  *out = HeaderInfo{};
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  std::vector<HeadToken> head;
  if (!line_head_tokens(text, names, &head, nullptr, tokens)) return false;
  Header h;
  if (!header_read(head, h)) return false;
  Pocket* fn = namelist_entry(names.p(), h.name);
  if (kind_of(fn) != KIND_SYMBOL || sym_is_constant(fn)) return false;
  out->name = sym_text(fn);
  out->names.push_back(out->name);
  out->name_alone = head.size() == 1;
  for (const HeadEntry& e : h.entries) {
    if (e.sysvar) continue;
    Pocket* s = namelist_entry(names.p(), e.index);
    if (kind_of(s) != KIND_SYMBOL || sym_is_constant(s)) return false;
    std::u32string n = sym_text(s);
    if (std::find(out->names.begin(), out->names.end(), n) != out->names.end()) out->duplicate = true;
    out->names.push_back(std::move(n));
  }
  out->valid = true;
  return true;
}

std::u32string aplfun_label_name(std::u32string_view text) {
  LocalRoot names(nullptr, true), tokens(nullptr, true);
  std::vector<Span> spans;
  if (!line_head_tokens(text, names, nullptr, &spans, tokens)) return {};
  const uint8_t* t = tokstr_tokens(tokens.p());
  if (spans.size() < 3 || t[spans[2].end - 1] != TK_LABEL) return {};
  int32_t ni = name_index(t, spans[1]);
  if (ni < 0) return {};
  Pocket* s = namelist_entry(names.p(), uint32_t(ni));
  return kind_of(s) == KIND_SYMBOL && !sym_is_constant(s) ? sym_text(s) : std::u32string();
}

// ================================================================ text

std::u32string aplfun_line_text(Pocket* fn_in, uint32_t line, int64_t token_pos, int64_t* column) {
  LocalRoot fn(fn_in);
  uint32_t start = aplfun_line_start(fn.p(), line), end = aplfun_line_end(fn.p(), line);
  LocalRoot ts(new_vector(int8, TOKSTR_PREFIX + end - start), true);
  ts.p()->type |= TW_FIXED_TYPE;
  uint32_t indent = (*aplfun_line_word(fn.p(), line) >> LINE_INDENT_SHIFT) & 0xFF;
  uint32_t prefix[4] = {0xFFFF, indent, 0, 0};
  uint8_t* d = static_cast<uint8_t*>(data_of(ts.p()));
  std::memcpy(d, prefix, TOKSTR_PREFIX);
  std::memcpy(d + TOKSTR_PREFIX, aplfun_token_bytes(fn.p()) + start, end - start);
  std::u32string text;
  int64_t pos = token_pos >= int64_t(start) && token_pos < int64_t(end) ? token_pos - start : -1;
  int64_t col = detokenise(ts.p(), aplfun_names(fn.p()),
                           [](char32_t c, void* x) { static_cast<std::u32string*>(x)->push_back(c); },
                           &text, pos);
  if (column) *column = pos < 0 ? -1 : col;
  return text;
}

std::vector<std::u32string> aplfun_lines_text(Pocket* fn_in) {
  LocalRoot fn(fn_in);
  std::vector<std::u32string> lines;
  for (uint32_t i = 0, n = aplfun_line_count(fn.p()); i < n; i++) lines.push_back(aplfun_line_text(fn.p(), i));
  return lines;
}

static Pocket* char_vector(const std::u32string& s) {
  Pocket* v = new_vector(wchar32, uint32_t(s.size()));
  std::memcpy(data_of(v), s.data(), 4 * s.size());
  narrow_in_place(v);
  return v;
}

static Pocket* char_matrix(const std::vector<std::u32string>& lines) {
  size_t cols = 0;
  for (const auto& l : lines) cols = std::max(cols, l.size());
  Pocket* m = new_matrix(wchar32, uint32_t(lines.size()), uint32_t(cols));
  char32_t* d = static_cast<char32_t*>(data_of(m));
  for (size_t i = 0; i < lines.size(); i++) {
    std::copy(lines[i].begin(), lines[i].end(), d + i * cols);
    std::fill(d + i * cols + lines[i].size(), d + (i + 1) * cols, U' ');
  }
  narrow_in_place(m);
  return m;
}

static Pocket* nested_lines(const std::vector<std::u32string>& lines) {
  LocalRoot z(new_vector(nested, uint32_t(lines.size())), true);
  if (lines.empty()) {
    Pocket* proto = perm_empty_char();
    take_ref(proto);
    slots_of(z.p())[0] = addr_of(proto);
    return z.give();
  }
  for (size_t i = 0; i < lines.size(); i++) {
    Pocket* v = char_vector(lines[i]);
    slots_of(z.p())[i] = addr_of(v);
  }
  return z.give();
}

// The ⎕VR form: the ∇ lines and the line numbers.
static std::u32string vr_text(const std::vector<std::u32string>& lines) {
  std::u32string s = U"     ∇ ";
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) {
      s.push_back(U'\r');
      std::u32string num = U"[";
      for (char c : std::to_string(i)) num.push_back(char32_t(c));
      num.push_back(U']');
      while (num.size() < 7) num.push_back(U' ');
      s += num;
    }
    s += lines[i];
  }
  s += U"\r     ∇";
  return s;
}

// A function locked against display has no source to give.
static std::vector<std::u32string> shown_lines(Pocket* fn) {
  if ((fn->type & FN_LOCKED) && !(fn->type & FN_MAY_SHOW)) return {};
  return aplfun_lines_text(fn);
}

Pocket* aplfun_cr(Pocket* fn) { return char_matrix(shown_lines(fn)); }
Pocket* aplfun_nr(Pocket* fn) { return nested_lines(shown_lines(fn)); }
Pocket* aplfun_vr(Pocket* fn) {
  std::vector<std::u32string> lines = shown_lines(fn);
  return char_vector(lines.empty() ? std::u32string() : vr_text(lines));
}

// ================================================================ system functions

namespace {

bool is_char_type(ElType t) { return eltype_desc[t].flags & EF_CHAR; }

// The characters of a simple character array, through a cursor (char8 holds
// ⎕AV positions).
std::u32string chars_of(Pocket* p) {
  LocalRoot r(p);
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, wchar32);
  std::u32string s;
  for (uint32_t i = 0, n = count_of(r.p()); i < n; i++) {
    cursor_next(&c);
    s.push_back(char32_t(c.as_char()));
  }
  return s;
}

// The lines of ⎕FX's right argument.
std::vector<std::u32string> fx_lines(Pocket* w) {
  std::vector<std::u32string> lines;
  if (kind_of(w) == KIND_SIMPLE) {
    if (!is_char_type(eltype_of(w))) raise_error(DOMAIN_ERROR);
    if (rank_of(w) > 2) raise_error(RANK_ERROR);
    std::u32string all = chars_of(w);
    if (rank_of(w) == 2) {
      uint32_t rows = shape_of(w)[0], cols = shape_of(w)[1];
      for (uint32_t i = 0; i < rows; i++) lines.push_back(all.substr(size_t(i) * cols, cols));
      return lines;
    }
    std::u32string line;
    for (char32_t c : all) {
      if (c == 13 || c == 133) {
        lines.push_back(line);
        line.clear();
      } else {
        line.push_back(c);
      }
    }
    lines.push_back(line);
    return lines;
  }
  if (kind_of(w) != KIND_NESTED) raise_error(DOMAIN_ERROR);
  if (rank_of(w) > 1) raise_error(RANK_ERROR);
  LocalRoot rw(w);
  for (uint32_t i = 0, n = count_of(rw.p()); i < n; i++) {
    Pocket* item = pk(slots_of(rw.p())[i]);
    if (kind_of(item) != KIND_SIMPLE || !is_char_type(eltype_of(item)) || rank_of(item) > 1)
      raise_error(DOMAIN_ERROR);
    lines.push_back(chars_of(item));
  }
  return lines;
}

}  // namespace

// A traditional function inside a function value, or null: the value itself,
// or the function that a derived function without an operator wraps.
// The object ⎕OR makes of a function holds it as its one member.
Pocket* fnrep_member(Pocket* w) {
  Pocket* b = ns_body(addr_of(w));
  if (!b || !(ns_flags(b) & NSF_FNREP)) return nullptr;
  Pocket* s = sym_first(b);
  while (s && sym_is_constant(s)) s = sym_next(s);
  return s;
}

Pocket* wrapped_function(Pocket* w) {
  if (aplfun_is(w)) return w;
  if (ns_body(addr_of(w))) {
    Pocket* s = fnrep_member(w);
    Addr v = s ? sym_value(s) : 0;
    return is_pocket_ref(v) && aplfun_is(pk(v)) ? pk(v) : nullptr;
  }
  if (kind_of(w) == KIND_OPT3) {
    Addr* s = words(w) + 3;
    if ((s[1] == 0 || s[1] == OP_NSBOUND) && is_pocket_ref(s[0]) && aplfun_is(pk(s[0]))) return pk(s[0]);
  }
  return nullptr;
}

namespace {

Pocket* name_vector(Pocket* sym) { return char_vector(sym_text(sym)); }

Pocket* quad_fx(Pocket* w) {
  LocalRoot rw(w);
  std::vector<std::u32string> lines;
  uint32_t locked = 0;   // the lock of a function fixed again from its value
  if (is_array(w)) {
    lines = fx_lines(w);
  } else if (Pocket* f = wrapped_function(w)) {
    lines = aplfun_lines_text(f);
    locked = f->type & (FN_LOCKED | FN_MAY_SHOW | FN_MAY_SUSPEND);
  } else if (Pocket* m = fnrep_member(w)) {
    // Another function value (a dfn, a derived function): its name gets it
    // in the current namespace, unless the name holds something else.
    std::u32string name = sym_text(m);
    uint32_t cls = sym_class(m);
    Addr code = is_pocket_ref(sym_value(m)) ? 0 : sym_value(m);
    LocalRoot v(code ? nullptr : pk(sym_value(m)));
    if (cls != NC_FUNCTION && cls != NC_OPERATOR) raise_error(DOMAIN_ERROR);
    Pocket* s = sym_find(name.data(), uint32_t(name.size()), wchar32, sym_create_standard);
    s = sym_resolve(s);
    Addr value = code ? code : v.a;
    uint32_t now = sym_class(s);
    if (now != NC_UNDEFINED && now != NC_FUNCTION && now != NC_OPERATOR)
      return make_int_scalar(int64_t(sysvar_int(SV_IO)));
    if (is_pocket_ref(value)) take_ref(pk(value));
    sym_assign(s, value, cls);
    return name_vector(s);
  } else {
    raise_error(DOMAIN_ERROR);
  }
  LocalRoot fn;
  FixOutcome o = aplfun_fix(lines, &fn);
  if (o.status != FIX_OK) return make_int_scalar(int64_t(sysvar_int(SV_IO)) + o.line);
  if (locked & FN_LOCKED) {
    // Its source stays as hidden as it was: the name gets a locked copy.
    Pocket* s = aplfun_name(fn.p());
    LocalRoot copy(aplfun_copy(fn.p()), true);
    copy.p()->type = (copy.p()->type & ~(FN_MAY_SHOW | FN_MAY_SUSPEND)) | locked;
    sym_assign(s, addr_of(copy.give()), sym_class(s));
  }
  return name_vector(aplfun_name(fn.p()));
}

// The value named by ⎕CR ⎕NR ⎕VR's argument: a traditional function, another
// function value (shown by its text), or 0.
Addr named_function(Pocket* w) {
  if (!is_array(w) || kind_of(w) != KIND_SIMPLE) raise_error(DOMAIN_ERROR);
  if (rank_of(w) > 1) raise_error(RANK_ERROR);
  if (count_of(w) && !is_char_type(eltype_of(w))) raise_error(DOMAIN_ERROR);
  std::u32string name = count_of(w) ? chars_of(w) : U"";
  size_t b = name.find_first_not_of(U' '), e = name.find_last_not_of(U' ');
  if (b == std::u32string::npos || !sym_valid_name(name.data() + b, e - b + 1)) return 0;
  Pocket* s = sym_find(name.data() + b, uint32_t(e - b + 1), wchar32, sym_create_none);
  if (!s) return 0;
  uint32_t cls = sym_class(s);
  if (cls != NC_FUNCTION && cls != NC_OPERATOR) return 0;
  return sym_value(s);
}

enum Form : uint8_t { FORM_CR, FORM_NR, FORM_VR };

Pocket* representation(Pocket* w, Form form) {
  Addr f = named_function(w);
  if (is_pocket_ref(f) && aplfun_is(pk(f))) {
    Pocket* fn = pk(f);
    return form == FORM_CR ? aplfun_cr(fn) : form == FORM_NR ? aplfun_nr(fn) : aplfun_vr(fn);
  }
  std::vector<std::u32string> lines;
  if (f) lines.push_back(function_text(f));
  if (form == FORM_CR) {
    if (lines.empty()) return new_matrix(wchar8, 0, 0);
    return char_matrix(lines);
  }
  if (form == FORM_NR) return lines.empty() ? char_vector(U"") : nested_lines(lines);
  return char_vector(lines.empty() ? U"" : lines[0]);
}

Pocket* quad_cr(Pocket* w) { return representation(w, FORM_CR); }
Pocket* quad_nr(Pocket* w) { return representation(w, FORM_NR); }
Pocket* quad_vr(Pocket* w) { return representation(w, FORM_VR); }

uint8_t fn_index(const char16_t* name) {
  const SysName* e = sysname_find(name, std::char_traits<char16_t>::length(name));
  if (!e || e->kind != SK_FUNCTION) system_error(170, 0);
  return sysname_index(e->code);
}

}  // namespace

void aplfun_register() {
  sysname_set_monadic(fn_index(u"FX"), quad_fx);
  sysname_set_monadic(fn_index(u"CR"), quad_cr);
  sysname_set_monadic(fn_index(u"NR"), quad_nr);
  sysname_set_monadic(fn_index(u"VR"), quad_vr);
}
