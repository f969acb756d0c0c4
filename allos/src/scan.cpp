/*
 * Turns one line of APL text into a token string, and turns token strings back into text. Scanner
 * walks the line once, classifies each character through class_tables and appends tokens to a byte
 * buffer whose last byte is always the token code, so token_start_before can find tokens again
 * walking backward. Names, numbers, strings, comments and unscannable text go into a shared name
 * list, and tokens hold their index. ScanContext keeps an address index into that list and the dfn
 * levels still open for the next line. An idiom trie watches the token stream and appends TK_IDIOM
 * markers after matches, and detokenise renders the string piece by piece, placing blanks with
 * blank_between.
 */
#include "scan.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "numread.h"
#include "pockutil.h"
#include "symbol.h"
#include "sysname.h"
#include "sysvar.h"

// ================================================================ tables

static constexpr std::array<const char32_t*, 112> make_glyphs() {
  // Indexed by token code; codes absent from tokens.def keep a null glyph. This constexpr copy
  // lets make_class_tables and the scanner use glyphs at compile time.
  std::array<const char32_t*, 112> t{};
#define TOKEN(code, name, glyph, bytes) t[code] = glyph;
#include "tokens.def"
#undef TOKEN
  return t;
}
static constexpr auto glyphs = make_glyphs();
// The exported glyph table, filled in tokens.def row order.
const char32_t* const token_glyph[112] = {
#define TOKEN(code, name, glyph, bytes) glyph,
#include "tokens.def"
#undef TOKEN
};

// Byte length of each token by code. token_start_before uses it for every token whose length does
// not vary.
static constexpr std::array<uint8_t, 112> make_lengths() {
  std::array<uint8_t, 112> t{};
#define TOKEN(code, name, glyph, bytes) t[code] = bytes;
#include "tokens.def"
#undef TOKEN
  return t;
}
static constexpr auto lengths = make_lengths();
const uint8_t token_size[112] = {
#define TOKEN(code, name, glyph, bytes) bytes,
#include "tokens.def"
#undef TOKEN
};
// The rows are in code order, so the arrays filled in row order agree with
// the tables built by index.
static_assert(lengths[TK_DFN] == 5 && lengths[TK_EXT] == 3 && lengths[TK_LINE] == 1);

// One entry per KEYWORD row, in keywords.def order; keyword_index maps each keyword code to its
// position here.
const Keyword keyword_table[KEYWORD_COUNT] = {
#define KEYWORD(code, name, display, upper, continues, opens, mask) \
  {display, upper, code, continues != 0, opens != 0, mask},
#include "keywords.def"
#undef KEYWORD
};

// Maps a keyword code byte to its position in keyword_table. -1 marks codes that are not keywords,
// and keyword_by_code turns that into null.
static constexpr std::array<int8_t, 256> make_keyword_index() {
  std::array<int8_t, 256> t{};
  for (auto& x : t) x = -1;
  int8_t i = 0;
#define KEYWORD(code, name, display, upper, continues, opens, mask) t[code] = i++;
#include "keywords.def"
#undef KEYWORD
  return t;
}
static constexpr auto keyword_index = make_keyword_index();

const Keyword* keyword_by_code(uint8_t code) {
  int8_t i = keyword_index[code];
  return i < 0 ? nullptr : &keyword_table[i];
}

// a holds n characters without a terminator and z is terminated; they match only if z is exactly n
// long. For a = "ab", n = 2 and z = "abc", the loop passes but z[2] is 'c', so the result is
// false.
static bool text_equals(const char32_t* a, size_t n, const char32_t* z) {
  size_t i = 0;
  for (; i < n; i++)
    if (!z[i] || z[i] != a[i]) return false;
  return z[i] == 0;
}

// Tries the exact display spelling first, then the text with ASCII a–z raised to capitals against
// the upper spelling, so a lower-case spelling still matches. Lengths outside 2..32 never match,
// which also keeps folded within its 32 slots. Entries with an empty upper spelling are skipped in
// both passes.
const Keyword* keyword_find(const char32_t* text, size_t len) {
  if (len < 2 || len > 32) return nullptr;
  for (const Keyword& k : keyword_table)
    if (k.upper[0] && text_equals(text, len, k.display)) return &k;
  char32_t folded[32];
  for (size_t i = 0; i < len; i++) folded[i] = (text[i] >= 'a' && text[i] <= 'z') ? text[i] - 32 : text[i];
  for (const Keyword& k : keyword_table)
    if (k.upper[0] && text_equals(folded, len, k.upper)) return &k;
  return nullptr;
}

const Idiom idiom_table[IDIOM_COUNT] = {
#define IDIOM(j, name, kind, text) {kind, text},
#include "idioms.def"
#undef IDIOM
};

// ---------------------------------------------------------------- character classes

enum CharClass : uint8_t {
  CC_OTHER, CC_BLANK, CC_TOKEN, CC_DIGIT, CC_HIGH_MINUS, CC_QUOTE, CC_NAME, CC_QUAD, CC_LAMP,
  CC_COLON, CC_ALPHA, CC_OMEGA, CC_DEL, CC_DIAMOND, CC_DOT, CC_HASH, CC_ASSIGN, CC_LBRACE,
  CC_RBRACE, CC_LPAREN, CC_RPAREN, CC_LBRACKET, CC_RBRACKET,
};

// A character's class and, for CC_TOKEN, its token code. char_kind returns one of these for any
// character.
struct CharKind {
  char32_t c;
  uint8_t cls;
  uint8_t code;   // the token code of a CC_TOKEN character
};

// The glyphs that are tokens by themselves.
static constexpr uint8_t direct_codes[] = {
    TK_PLUS, TK_MINUS, TK_TIMES, TK_DIVIDE, TK_CEILING, TK_FLOOR, TK_STAR, TK_LOG, TK_STILE,
    TK_SHRIEK, TK_CIRCLE, TK_TILDE, TK_OR, TK_AND, TK_NOR, TK_NAND, TK_LESS, TK_LESS_EQUAL,
    TK_EQUAL, TK_GREATER_EQUAL, TK_GREATER, TK_NOT_EQUAL, TK_MATCH, TK_NOT_MATCH, TK_RHO,
    TK_COMMA, TK_COMMA_BAR, TK_IOTA, TK_UP_ARROW, TK_DOWN_ARROW, TK_QUERY, TK_GRADE_DOWN,
    TK_GRADE_UP, TK_TRANSPOSE, TK_ROTATE, TK_ROTATE_FIRST, TK_EPSILON, TK_DECODE, TK_ENCODE,
    TK_EXECUTE, TK_FORMAT, TK_DOMINO, TK_ENCLOSE, TK_DISCLOSE, TK_UNION, TK_INTERSECTION,
    TK_FIND, TK_SQUAD, TK_JOT, TK_BRANCH, TK_QUOTE_QUAD, TK_SLASH, TK_SLASH_BAR, TK_BSLASH,
    TK_BSLASH_BAR, TK_EACH, TK_POWER, TK_SPAWN, TK_SWAP, TK_IBEAM, TK_LEFT_TACK, TK_RIGHT_TACK,
    TK_VARIANT, TK_RANK, TK_KEY, TK_SEMICOLON, TK_ZILDE,
};

// Characters that need their own sub-scanner, plus ^ and ∣ as second spellings of TK_AND and
// TK_STILE.
static constexpr CharKind special_chars[] = {
    {U' ', CC_BLANK, 0},       {U'\t', CC_BLANK, 0},     {U'¯', CC_HIGH_MINUS, 0},
    {U'\'', CC_QUOTE, 0},      {U'⎕', CC_QUAD, 0},       {U'⍝', CC_LAMP, 0},
    {U':', CC_COLON, 0},       {U'⍺', CC_ALPHA, 0},      {U'⍵', CC_OMEGA, 0},
    {U'∇', CC_DEL, 0},         {U'⋄', CC_DIAMOND, 0},    {U'.', CC_DOT, 0},
    {U'#', CC_HASH, 0},        {U'←', CC_ASSIGN, 0},     {U'{', CC_LBRACE, 0},
    {U'}', CC_RBRACE, 0},      {U'(', CC_LPAREN, 0},     {U')', CC_RPAREN, 0},
    {U'[', CC_LBRACKET, 0},    {U']', CC_RBRACKET, 0},   {U'^', CC_TOKEN, TK_AND},
    {U'∣', CC_TOKEN, TK_STILE},
};

// An upper bound on wide entries, since each direct code and each special character adds at most
// one entry, either below 256 or wide.
constexpr size_t WIDE_KINDS = std::size(direct_codes) + std::size(special_chars);

struct ClassTables {
  std::array<CharKind, 256> latin;          // by character
  std::array<CharKind, WIDE_KINDS> wide;    // the others, sorted by character
  size_t nwide;
};

// ASCII letters, underscore and the listed Latin-1 ranges start a name in the table below 256.
// Characters above 256 are checked with sym_is_name_start instead.
static constexpr bool latin_name_start(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xDD) || (c >= 0xDF && c <= 0xF6) || (c >= 0xF8 && c <= 0xFC) || c == 0xFE;
}

// Built at compile time. Digits and name starts are set first, then token glyphs, then special
// characters; a later entry overwrites an earlier one for the same character. Wide entries are
// sorted so that char_kind can binary-search them.
static constexpr ClassTables make_class_tables() {
  ClassTables t{};
  for (char32_t c = 0; c < 256; c++) {
    t.latin[c] = {c, CC_OTHER, 0};
    if (c >= '0' && c <= '9') t.latin[c].cls = CC_DIGIT;
    else if (latin_name_start(c)) t.latin[c].cls = CC_NAME;
  }
  t.nwide = 0;
  auto add = [&t](CharKind k) {
    if (k.c < 256) t.latin[k.c] = k;
    else t.wide[t.nwide++] = k;
  };
  for (uint8_t code : direct_codes) add({glyphs[code][0], CC_TOKEN, code});
  for (CharKind k : special_chars) add(k);
  std::sort(t.wide.begin(), t.wide.begin() + t.nwide, [](const CharKind& a, const CharKind& b) { return a.c < b.c; });
  return t;
}
static constexpr ClassTables class_tables = make_class_tables();

// Characters below 256 index the table directly. Above that, a name start wins over any table
// entry; otherwise a lower-bound binary search finds the character, or the result falls back to
// CC_OTHER.
static CharKind char_kind(char32_t c) {
  if (c < 256) return class_tables.latin[c];
  if (sym_is_name_start(c)) return {c, CC_NAME, 0};
  size_t lo = 0, hi = class_tables.nwide;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (class_tables.wide[mid].c < c) lo = mid + 1;
    else hi = mid;
  }
  if (lo < class_tables.nwide && class_tables.wide[lo].c == c) return class_tables.wide[lo];
  return {c, CC_OTHER, 0};
}

static bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------- idiom trie
//
// Built once from the idiom texts. Matching feeds the text of each token as a
// unit; a token that does not continue the current match starts again from
// the root.

struct TrieNode {
  // Edges as (character, child index) pairs, searched linearly. idiom is the idiom_table index of
  // the idiom ending at this node, or -1.
  std::vector<std::pair<char32_t, int32_t>> next;
  int16_t idiom = -1;
};

// Folds ^ and ∣ onto ∧ and |, the same pairs that special_chars maps to TK_AND and TK_STILE, so
// either spelling in an idiom text builds the same path.
static char32_t idiom_fold(char32_t c) { return c == U'^' ? U'∧' : c == U'∣' ? U'|' : c; }

// Built once on the first call, as a function-local static. Node 0 is the root. Idioms with empty
// text are skipped, and texts that share a prefix share nodes.
static const std::vector<TrieNode>& idiom_trie() {
  static const std::vector<TrieNode> trie = [] {
    std::vector<TrieNode> t(1);
    for (int j = 0; j < IDIOM_COUNT; j++) {
      const char32_t* s = idiom_table[j].text;
      if (!*s) continue;
      int32_t n = 0;
      for (; *s; s++) {
        char32_t c = idiom_fold(*s);
        int32_t to = -1;
        for (auto& [g, k] : t[n].next)
          if (g == c) to = k;
        if (to < 0) {
          to = int32_t(t.size());
          t[n].next.push_back({c, to});
          t.emplace_back();
        }
        n = to;
      }
      t[n].idiom = int16_t(j);
    }
    return t;
  }();
  return trie;
}

// Follows n characters from node and returns the node reached, which may be an interior node.
// Returns -1 as soon as a character has no edge.
static int32_t trie_walk(int32_t node, const char32_t* s, size_t n) {
  const auto& t = idiom_trie();
  for (size_t i = 0; i < n; i++) {
    int32_t to = -1;
    for (auto& [g, k] : t[node].next)
      if (g == s[i]) {
        to = k;
        break;
      }
    if (to < 0) return -1;
    node = to;
  }
  return node;
}

// ================================================================ name lists

constexpr uint32_t NAMELIST_FIRST = 144;

// Allocates a 3-word header plus NAMELIST_FIRST slots and zeroes every word after the first, so
// the list starts with no entries; the caller owns its single reference.
Pocket* namelist_new() {
  Pocket* p = heap_get_space(3 + NAMELIST_FIRST);
  std::memset(words(p) + 1, 0, 4 * size_t(2 + NAMELIST_FIRST));
  p->refc = 1;
  p->type = KIND_PTRLIST;
  return p;
}

// Returns the new slot index, or -1 once NAMELIST_MAX entries exist. Each entry adds 16 to type,
// and namelist_truncate subtracts it again. The list takes its own reference to entry.
int32_t namelist_append(LocalRoot& list, Pocket* entry) {
  uint32_t n = namelist_count(list.p());
  if (n >= NAMELIST_MAX) return -1;
  uint32_t room = size_of(list.p()) - 3;
  // Growing may move heap objects, so entry is held in a root across grow and read back afterward.
  // The first growth goes to 1023 slots and later ones add 1024, up to NAMELIST_MAX: 144 slots
  // become 1023, then 2047.
  if (n >= room) {
    LocalRoot re(entry);
    uint32_t to = room < 1023 ? 1023 : std::min(room + 1024, NAMELIST_MAX);
    grow(&list.a, to - room);
    entry = re.p();
  }
  Pocket* l = list.p();
  words(l)[3 + n] = addr_of(entry);
  take_ref(entry);
  l->type += 16;
  return int32_t(n);
}

// ================================================================ the scanner

namespace {

// Thrown when namelist_append refuses an entry. tokenise_line undoes the line's entries and turns
// this into SCAN_NAMES_FULL.
struct NamesFull {};

// One open dfn. stmt_start and clause_end hold the outer statement's values, which scan_rbrace
// restores.
struct DfnLevel {
  uint16_t flags;          // uses ⍵ 4, ⍺ 8, ⍺← 0x10, ⍺⍺ 0x80, ⍵⍵ 0x100
  uint32_t open;           // position of its {
  uint32_t stmt_start;     // the enclosing statement, resumed at }
  bool clause_end;
};

constexpr uint16_t USES_OMEGA = 4, USES_ALPHA = 8, USES_DEFAULT_ALPHA = 0x10;
constexpr uint16_t USES_ALPHA_ALPHA = 0x80, USES_OMEGA_OMEGA = 0x100;
constexpr uint32_t MAX_DFN_DEPTH = 255;
// The continuation packs the depth into 8 bits and two flag bits per level, all in 64 bits: 8 + 2
// × 28 = 64.
constexpr uint32_t CONT_LEVELS = 28;   // dfn levels the continuation words can carry

// A token as written: its code, its start offset in out and the operand byte passed to done.
struct Prev {
  uint8_t code = TK_LINE;   // TK_NAME for every name token
  uint32_t start = 0;
  uint8_t operand = 0;
};

namespace {
// Scans one line left to right: pos indexes text, and every token is appended to out. run is
// called once; continuation then reads the dfn levels left open.
struct Scanner {
  const char32_t* text;
  size_t len;
  size_t pos = 0;
  LocalRoot& names;
  ScanContext& ctx;
  bool decimal = false;

  // The token bytes that follow the prefix. out[0] is the TK_LINE token, so the first real token
  // starts at offset 1.
  std::vector<uint8_t> out;
  // Offset of the last dfn marker, or -1 before any. Each marker records the previous one,
  // chaining the markers backward.
  int64_t last_marker = -1;
  // Offset where the current statement's bytes begin; 1 skips the TK_LINE byte.
  uint32_t stmt_start = 1;
  bool at_stmt_start = true;
  bool clause_end = false;
  bool for_statement = false;       // the statement began with :For: :In or :InEach follows
  std::vector<DfnLevel> dfns;
  std::vector<uint32_t> parens;     // positions of the open (
  std::vector<int64_t> brackets;    // reference starts saved at [
  bool paren_bad = false, bracket_bad = false;
  uint32_t warnings = 0;
  int status = SCAN_OK;
  Prev prev, prev2;
  bool any_token = false;
  // Offset of the token that starts the current reference, which a namespace dot measures back to;
  // -1 when no reference is open.
  int64_t ref_start = -1;
  std::u32string other;             // unscannable characters not yet written
  uint32_t blanks = 0;              // blanks and tabs since the last token
  int32_t trie_node = 0;
  uint32_t trie_start = 0;

  Scanner(const char32_t* t, size_t n, LocalRoot& nl, ScanContext& c) : text(t), len(n), names(nl), ctx(c) {
    out.reserve(128);
  }

  // Values beyond U+10FFFF are read as U+FFFD.
  char32_t at(size_t i) const {
    char32_t c = text[i];
    return c > 0x10FFFF ? U'\uFFFD' : c;
  }
  uint32_t here() const { return uint32_t(out.size()); }
  void put(uint8_t b) { out.push_back(b); }

  // Every value written as two bytes must fit in 16 bits; a larger one signals LIMIT ERROR.
  static void limit(uint64_t v) {
    if (v > 0xFFFF) raise_error(LIMIT_ERROR);
  }

  // Every token from the text passes here once written.
  void done(uint8_t code, uint32_t start, uint8_t operand = 0) {
    // prev2 is kept so that scan_assign, scan_dot and primary can see the token before the last
    // one.
    prev2 = prev;
    prev = {code, start, operand};
    any_token = true;
    at_stmt_start = false;
    blanks = 0;
  }

  // ---------------------------------------------------------------- idioms

  void idiom_break() { trie_node = 0; }

  // First tries to extend the current match. Failing that, it restarts from the root with this
  // token as the match start. At a node where an idiom ends, it writes [k][j][TK_IDIOM] after the
  // token, where k is the number of bytes from the match start; a match begun at offset 10 with
  // here() at 16 gives k = 6. The match stays open so that a longer idiom can still complete.
  void idiom_feed(const char32_t* g, size_t n, uint32_t start) {
    int32_t node = trie_node ? trie_walk(trie_node, g, n) : -1;
    if (node < 0) {
      node = trie_walk(0, g, n);
      trie_start = start;
    }
    if (node <= 0) {
      trie_node = 0;
      return;
    }
    trie_node = node;
    int16_t j = idiom_trie()[node].idiom;
    if (j >= 0) {
      uint32_t k = here() - trie_start;
      if (k > 255) raise_error(LIMIT_ERROR);
      put(uint8_t(k));
      put(uint8_t(j));
      put(TK_IDIOM);
    }
  }

  // Feeds the glyph of the code byte just written, so it must directly follow writing a one-byte
  // token.
  void idiom_glyph(uint32_t start) {
    uint8_t code = out.back();
    const char32_t* g = glyphs[code];
    idiom_feed(g, std::char_traits<char32_t>::length(g), start);
  }

  // ---------------------------------------------------------------- name list

  void index_refresh() {
    // ctx.index maps an entry's address to its slot. A heap compaction changes addresses, and a
    // list shorter than what was indexed means entries were removed; either case rebuilds the
    // index. Otherwise only slots added since the last call are indexed.
    Pocket* l = names.p();
    uint32_t n = namelist_count(l);
    if (ctx.index_epoch != heap_stats.compactions || ctx.indexed > n) {
      ctx.index.clear();
      ctx.indexed = 0;
      ctx.index_epoch = heap_stats.compactions;
    }
    for (uint32_t i = ctx.indexed; i < n; i++) ctx.index.emplace(words(l)[3 + i], i);
    ctx.indexed = n;
  }

  // The index of an entry (borrowed; the list takes its own reference).
  uint32_t entry_index(Pocket* e) {
    index_refresh();
    auto it = ctx.index.find(addr_of(e));
    // A hit counts only if the slot still holds this address.
    if (it != ctx.index.end() && words(names.p())[3 + it->second] == addr_of(e)) return it->second;
    int32_t i = namelist_append(names, e);
    if (i < 0) {
      // A symbol or constant made for this entry alone leaves its tree again.
      take_ref(e);
      release(e);
      throw NamesFull{};
    }
    index_refresh();
    return uint32_t(i);
  }

  // The value is held in a root while sym_intern_constant builds the constant with its spelling.
  // Texts pass an empty spelling.
  uint32_t intern(Pocket* value, const std::u16string& spelling) {
    LocalRoot v(value, true);
    Pocket* c = sym_intern_constant(v, spelling.data(), uint32_t(spelling.size()));
    return entry_index(c);
  }

  // Builds a wchar32 array, then narrows it in place. A scalar is only requested for n = 1.
  static Pocket* char_vector(const char32_t* s, size_t n, bool scalar) {
    Pocket* p = scalar ? new_scalar(wchar32) : new_vector(wchar32, uint32_t(n));
    std::memcpy(data_of(p), s, 4 * n);
    narrow_in_place(p);
    return p;
  }

  // ---------------------------------------------------------------- writing tokens

  // Short index with the extension when it does not fit.
  void put_indexed(uint32_t i, uint8_t code) {
    uint32_t start = here();
    // The layout is [lo][code], plus [hi][lo][TK_EXT] when i > 255. For i = 300 the bytes are
    // 0x2C, code, 0x01, 0x2C, TK_EXT, the five bytes that token_start_before steps over.
    put(uint8_t(i & 0xFF));
    put(code);
    if (i > 255) {
      limit(i);
      put(uint8_t(i >> 8));
      put(uint8_t(i & 0xFF));
      put(TK_EXT);
    }
    done(code, start, uint8_t(i));
  }

  // Three bytes, [hi][lo][code]; v must fit in 16 bits.
  void put_hilo(uint32_t v, uint8_t code) {
    limit(v);
    uint32_t start = here();
    put(uint8_t(v >> 8));
    put(uint8_t(v & 0xFF));
    put(code);
    done(code, start);
  }

  // Indexes below TK_SHORT_NAMES are folded into the code byte itself. Larger ones take the four
  // bytes [TK_NAME][hi][lo][TK_EXT], which token_start_before recognises by finding a name code
  // four bytes back.
  void put_name_token(uint32_t i) {
    uint32_t start = here();
    if (i < TK_SHORT_NAMES) {
      put(uint8_t(TK_NAME + i));
    } else {
      put(TK_NAME);
      put(uint8_t(i >> 8));
      put(uint8_t(i & 0xFF));
      put(TK_EXT);
    }
    done(TK_NAME, start);
  }

  // A dfn marker [first][hi][lo][s][111]: hi/lo is the previous marker of the
  // line (0, the line marker, for the first).
  void put_marker(uint8_t s, uint8_t first, uint16_t extra = 0) {
    uint32_t start = here();
    // DFN_LINE puts two flag bytes in front, making a 7-byte token instead of the usual 5, as
    // token_start_before expects. last_marker records the token's first byte.
    uint32_t at_marker = start + (s == DFN_LINE ? 2 : 0);
    limit(at_marker);
    if (s == DFN_LINE) {
      put(uint8_t(extra >> 8));
      put(uint8_t(extra & 0xFF));
    }
    uint32_t before = last_marker < 0 ? 0 : uint32_t(last_marker);
    put(first);
    put(uint8_t(before >> 8));
    put(uint8_t(before & 0xFF));
    put(s);
    put(TK_DFN);
    last_marker = start;
    done(TK_DFN, start, s);
  }

  // The pending text is swapped out first, so other is already empty when put_text runs.
  void flush_other() {
    if (other.empty()) return;
    std::u32string t;
    t.swap(other);
    put_text(TK_UNSCANNABLE, t);
  }

  // Unscannable text or a comment: a character vector constant.
  void put_text(uint8_t code, const std::u32string& t) {
    // Written as a 3-byte hi/lo token, so the index must fit in 16 bits.
    uint32_t i = intern(char_vector(t.data(), t.size(), false), u"");
    put_hilo(i, code);
    idiom_break();
  }

  // Before any token but unscannable text.
  void begin() { flush_other(); }

  // A primary that a namespace dot may follow.
  void primary(uint32_t start) {
    // Behind a namespace dot the reference started earlier, so ref_start keeps that earlier start.
    // For A.B, a later dot still measures back to A.
    if (prev2.code != TK_NSDOT) ref_start = start;
  }

  // ---------------------------------------------------------------- sub-scanners

  void scan_name() {
    begin();
    size_t e = pos + 1;
    while (e < len && sym_is_name_char(at(e))) e++;
    // The name's text is looked up among existing symbols; a null result is a system error, not a
    // scan status.
    Pocket* s = sym_find(text + pos, uint32_t(e - pos), wchar32);
    if (!s) system_error(160, 5);
    uint32_t start = here();
    put_name_token(entry_index(s));
    primary(start);
    idiom_break();
    pos = e;
  }

  // A number starts with a digit, or with ., ¯ or ¯. immediately followed by a digit.
  bool starts_number(size_t p) const {
    if (p >= len) return false;
    char32_t c = at(p);
    if (is_digit(c)) return true;
    if (c == U'.') return p + 1 < len && is_digit(at(p + 1));
    if (c == U'¯') return p + 1 < len && (is_digit(at(p + 1)) || (at(p + 1) == U'.' && p + 2 < len && is_digit(at(p + 2))));
    return false;
  }

  // A number strand: numbers separated by blanks, one constant.
  void scan_number() {
    std::vector<NumRead> reads;
    std::vector<std::pair<size_t, size_t>> spans;
    size_t p = pos;
    for (;;) {
      // Reads numbers until one fails, or until the text after the following blanks does not start
      // a number. Those trailing blanks stay unread and are counted as blanks by run.
      NumRead r = numread_read(text, len, p, numread_apl_syntax, float64);
      if (r.consumed == 0) break;
      reads.push_back(r);
      spans.push_back({p, r.consumed});
      p += r.consumed;
      size_t q = p;
      while (q < len && (at(q) == U' ' || at(q) == U'\t')) q++;
      if (!starts_number(q)) break;
      p = q;
    }
    if (reads.empty()) {   // a lone ¯
      other.push_back(at(pos++));
      return;
    }
    begin();
    bool complex = false, range = false;
    for (const NumRead& r : reads) {
      complex |= r.complex;
      range |= r.range_error;
    }
    uint32_t n = uint32_t(reads.size());
    // Any complex value makes the whole strand cmpx. A range error or decimal mode makes it
    // decf_dpd, with each span read again in decimal; otherwise it is float64. Non-finite values
    // and decimal overflow release v, then signal DOMAIN ERROR.
    ElType t = complex ? cmpx : (range || decimal) ? decf_dpd : float64;
    Pocket* v = n == 1 ? new_scalar(t) : new_vector(t, n);
    unsigned char* d = static_cast<unsigned char*>(data_of(v));
    for (uint32_t i = 0; i < n; i++) {
      const NumRead& r = reads[i];
      if (t == decf_dpd) {
        NumRead x = numread_read(text, len, spans[i].first, numread_apl_syntax, decf_dpd);
        if (x.range_error && x.overflow) {
          release(v);
          raise_error(DOMAIN_ERROR);
        }
        std::memcpy(d + 16 * i, x.dec, 16);
      } else if (t == cmpx) {
        if (!std::isfinite(r.re) || !std::isfinite(r.im)) {
          release(v);
          raise_error(DOMAIN_ERROR);
        }
        std::memcpy(d + 16 * i, &r.re, 8);
        std::memcpy(d + 16 * i + 8, &r.im, 8);
      } else {
        if (!std::isfinite(r.re)) {
          release(v);
          raise_error(DOMAIN_ERROR);
        }
        std::memcpy(d + 8 * i, &r.re, 8);
      }
    }
    narrow_in_place(v);
    // The spelling joins each number's own text with one blank, so "1   2.50" is spelt "1 2.50",
    // and detokenise writes it back that way.
    std::u16string spelling;
    for (uint32_t i = 0; i < n; i++) {
      if (i) spelling.push_back(u' ');
      for (size_t k = 0; k < spans[i].second; k++) spelling.push_back(char16_t(at(spans[i].first + k)));
    }
    uint32_t start = here();
    put_indexed(intern(v, spelling), n == 1 ? TK_ITEM : TK_STRAND);
    primary(start);
    // The idiom texts know the scalars 0, 1 and 0.5 (as Á).
    const char32_t* g = nullptr;
    if (n == 1 && !complex) g = reads[0].re == 0 ? U"0" : reads[0].re == 1 ? U"1" : reads[0].re == 0.5 ? U"Á" : nullptr;
    if (g) idiom_feed(g, 1, start);
    else idiom_break();
    pos = p;
  }

  void scan_string() {
    begin();
    std::u32string s;
    size_t p = pos + 1;
    bool closed = false;
    while (p < len) {
      char32_t c = at(p);
      if (c == U'\'') {
        // A doubled quote inside the string stands for one quote character.
        if (p + 1 < len && at(p + 1) == U'\'') {
          s.push_back(c);
          p += 2;
          continue;
        }
        closed = true;
        p++;
        break;
      }
      s.push_back(c);
      p++;
    }
    if (!closed) {   // the rest of the line, kept as it stands
      std::u32string rest;
      for (size_t i = pos; i < len; i++) rest.push_back(at(i));
      put_text(TK_UNSCANNABLE, rest);
      status = SCAN_OPEN_QUOTE;
      warnings |= SW_OPEN_QUOTE;
      pos = len;
      return;
    }
    uint32_t start = here();
    // A one-character string becomes a scalar; every other length, including empty, becomes a
    // vector.
    put_indexed(intern(char_vector(s.data(), s.size(), s.size() == 1), u""), TK_ITEM);
    primary(start);
    // The idiom trie sees the string as written, with its quotes doubled again: the characters
    // it's are fed as 'it''s'.
    std::u32string g = U"'";
    for (char32_t c : s) {
      g.push_back(c);
      if (c == U'\'') g.push_back(c);
    }
    g.push_back(U'\'');
    idiom_feed(g.data(), g.size(), start);
    pos = p;
  }

  void scan_comment() {
    flush_other();
    // Blanks before the comment are kept as a TK_BLANKS token, capped at 0xFFFF, when a token
    // precedes it, so the comment returns to its column. Trailing blanks of the comment text are
    // dropped.
    if (any_token && blanks) {
      uint32_t n = std::min<uint32_t>(blanks, 0xFFFF);
      put_indexed(n, TK_BLANKS);
    }
    size_t e = len;
    while (e > pos + 1 && at(e - 1) == U' ') e--;
    std::u32string t;
    for (size_t i = pos + 1; i < e; i++) t.push_back(at(i));
    put_text(TK_COMMENT, t);
    pos = len;
  }

  void scan_quad() {
    size_t p = pos + 1;
    // ⎕ followed by a name is a system name. A known one becomes the 2-byte token [index][class];
    // an unknown one is kept as unscannable text.
    if (p < len && sym_is_name_start(at(p))) {
      size_t e = p;
      while (e < len && sym_is_name_char(at(e))) e++;
      std::u32string name;
      for (size_t i = p; i < e; i++) name.push_back(at(i));
      SysNameHit hit = sysname_lookup(name.data(), name.size());
      begin();
      if (hit.found) {
        uint32_t start = here();
        put(hit.index);
        put(hit.token_class);
        done(hit.token_class, start, hit.index);
        primary(start);
        idiom_break();
      } else {
        // Kept as text with a blank after it, which takes the place of one
        // blank of the line.
        put_text(TK_UNSCANNABLE, U"⎕" + name + U" ");
        if (e < len && (at(e) == U' ' || at(e) == U'\t')) e++;
      }
      pos = e;
      return;
    }
    // A bare ⎕ is its own one-byte token.
    begin();
    uint32_t start = here();
    put(TK_QUAD);
    done(TK_QUAD, start);
    idiom_break();
    pos++;
  }

  void scan_colon() {
    if (dfns.empty()) {
      // A name that is the line's first token (offset 1, after TK_LINE), followed by a colon, is a
      // label; what comes after the colon starts a new statement.
      if (prev.code == TK_NAME && prev.start == 1) {   // L: at the start of the line
        begin();
        uint32_t start = here();
        put(TK_LABEL);
        done(TK_LABEL, start);
        idiom_break();
        stmt_start = here();
        at_stmt_start = true;
        pos++;
        return;
      }
      // A colon that is not at a statement start, or that would join pending unscannable text,
      // becomes text. After :For, the statement may still accept :In or :InEach.
      if ((!at_stmt_start && !for_statement) || !other.empty()) {
        other.push_back(U':');
        pos++;
        return;
      }
      // The word is either :: or the colon plus the name characters that follow, and it is looked
      // up only if it is at most 32 long.
      size_t q = pos + 1, e = q;
      if (q < len && at(q) == U':') e = q + 1;
      else
        while (e < len && sym_is_name_char(at(e))) e++;
      const Keyword* kw = nullptr;
      if (e - pos <= 32) {
        std::u32string word;
        for (size_t i = pos; i < e; i++) word.push_back(at(i));
        kw = keyword_find(word.data(), word.size());
      }
      // In the middle of a statement, only :In and :InEach are accepted.
      if (!at_stmt_start && !(kw && (kw->code == KW_IN || kw->code == KW_INEACH))) {
        other.push_back(U':');
        pos++;
        return;
      }
      begin();
      at_stmt_start = false;
      idiom_break();
      // A recognised keyword becomes a marker carrying its code, and :ElseIf, :Case and :CaseList
      // also request a clause-end marker when the statement ends. An unknown word writes DFN_GUARD
      // for the colon alone and leaves the word to be scanned next.
      if (kw) {
        put_marker(kw->code, 0);
        if (kw->code == KW_ELSEIF || kw->code == KW_CASE || kw->code == KW_CASELIST) clause_end = true;
        for_statement = kw->code == KW_FOR;
        pos = e;
      } else {
        put_marker(DFN_GUARD, 0);
        pos++;
      }
      return;
    }
    // Inside a dfn, :: is an error guard and : is a guard, each marked with the depth of the
    // innermost dfn (0 for the outermost).
    begin();
    idiom_break();
    uint8_t depth = uint8_t(dfns.size() - 1);
    if (pos + 1 < len && at(pos + 1) == U':') {
      put_marker(DFN_ERROR_GUARD, depth);
      pos += 2;
    } else {
      put_marker(DFN_GUARD, depth);
      pos++;
    }
    at_stmt_start = false;
  }

  void scan_special(char32_t c) {
    begin();
    bool twice = pos + 1 < len && at(pos + 1) == c;
    // k is 0 for ⍺, 1 for ⍵, 2 for ∇, 3 for ⍺⍺, 4 for ⍵⍵ and 5 for ∇∇, the order that piece_of's
    // specials table reads back. uses records ⍺, ⍵, ⍺⍺ and ⍵⍵ in the innermost dfn's flags.
    uint8_t k = c == U'⍺' ? (twice ? 3 : 0) : c == U'⍵' ? (twice ? 4 : 1) : (twice ? 5 : 2);
    static constexpr uint16_t uses[6] = {USES_ALPHA, USES_OMEGA, 0, USES_ALPHA_ALPHA, USES_OMEGA_OMEGA, 0};
    if (!dfns.empty()) dfns.back().flags |= uses[k];
    uint32_t start = here();
    put(k);
    put(TK_SPECIAL);
    done(TK_SPECIAL, start, k);
    primary(start);
    // Only a single ⍺ or ⍵ takes part in idioms.
    if (k == 0) idiom_feed(U"⍺", 1, start);
    else if (k == 1) idiom_feed(U"⍵", 1, start);
    else idiom_break();
    pos += twice ? 2 : 1;
  }

  void scan_assign() {
    begin();
    // prev.start + 2 == here() means the two bytes of the ⍺ token were the last ones written, so
    // blanks between ⍺ and ← still qualify.
    if (!dfns.empty() && prev.code == TK_SPECIAL && prev.operand == 0 && prev.start + 2 == here()) {
      // ⍺← in a dfn: the default left argument marker stands for both.
      out.resize(prev.start);
      prev = prev2;
      dfns.back().flags |= USES_DEFAULT_ALPHA;
      put_marker(DFN_DEFAULT_ALPHA, uint8_t(dfns.size() - 1));
      idiom_break();
    } else {
      uint32_t start = here();
      put(TK_ASSIGN);
      done(TK_ASSIGN, start);
      idiom_glyph(start);
    }
    pos++;
  }

  void scan_diamond() {
    begin();
    idiom_break();
    // In a dfn, a diamond is a marker and the dfn continues; outside a dfn, it ends the statement.
    if (!dfns.empty()) {
      put_marker(DFN_DIAMOND, uint8_t(dfns.size() - 1));
      at_stmt_start = true;
      pos++;
      return;
    }
    end_statement();
    uint32_t start = here();
    // Outside dfns, the diamond records the statement's byte length low byte first, so 0x0105 is
    // written as 0x05 0x01. The next statement starts after it.
    uint32_t n = start - stmt_start;
    limit(n);
    put(uint8_t(n & 0xFF));
    put(uint8_t(n >> 8));
    put(TK_DIAMOND);
    done(TK_DIAMOND, start);
    stmt_start = here();
    at_stmt_start = true;
    ref_start = -1;
    pos++;
  }

  // A statement that began with :ElseIf, :Case or :CaseList ends with the
  // clause-end marker.
  void end_statement() {
    if (clause_end) put_marker(KW_CLAUSE_END, 0);
    clause_end = false;
    for_statement = false;
  }

  // Codes after which a dot is the product operator rather than a namespace dot. The ranges rely
  // on the order of the TK_ codes in tokens.def.
  bool product_follows(uint8_t c) const {
    return (c >= TK_PLUS && c <= TK_NOT_EQUAL && c != TK_COMMENT) || (c >= TK_MATCH && c <= TK_QUOTE_QUAD) ||
           c == TK_QFN || c == TK_QOP || (c >= TK_SLASH && c <= TK_BSLASH_BAR) || c == TK_EACH ||
           c == TK_SWAP || c == TK_IBEAM || (c >= TK_LEFT_TACK && c <= TK_RANK);
  }

  void scan_dot() {
    if (starts_number(pos)) {
      scan_number();
      return;
    }
    begin();
    // A diamond marker in a dfn is skipped, so the decision rests on the token before it.
    const Prev& p = (prev.code == TK_DFN && prev.operand == DFN_DIAMOND) ? prev2 : prev;
    uint32_t start = here();
    // After a dfn the dot is the product operator ({⍺+⍵}.×): a dfn is no
    // namespace.
    if (product_follows(p.code) || (p.code == TK_DFN && p.operand == DFN_CLOSE)) {
      put(TK_DOT);
      done(TK_DOT, start);
      idiom_glyph(start);
    } else {
      // A namespace dot stores how far back its reference starts: ref_start 5 with the dot at 9
      // gives 4. It stores 0 when no reference is open.
      uint32_t back = ref_start < 0 ? 0 : start - uint32_t(ref_start);
      put_hilo(back, TK_NSDOT);
      idiom_break();
    }
    pos++;
  }

  void scan_hash() {
    begin();
    bool twice = pos + 1 < len && at(pos + 1) == U'#';
    uint32_t start = here();
    // ## is the parent namespace and # is the root.
    uint8_t code = twice ? TK_PARENT : TK_ROOT;
    put(code);
    done(code, start);
    primary(start);
    idiom_break();
    pos += twice ? 2 : 1;
  }

  void scan_lbrace() {
    begin();
    if (dfns.size() >= MAX_DFN_DEPTH) raise_error(LIMIT_ERROR);
    uint32_t start = here();
    // The marker carries the depth before this dfn, 0 for the outermost. The outer statement's
    // start and clause-end flag are saved and then cleared, so a dfn inside a :ElseIf line writes
    // no clause end of its own.
    put_marker(DFN_OPEN, uint8_t(dfns.size()));
    dfns.push_back({0, start, stmt_start, clause_end});
    clause_end = false;
    at_stmt_start = true;
    idiom_feed(U"{", 1, start);
    pos++;
  }

  void scan_rbrace() {
    begin();
    uint32_t start = here();
    // A } with no open dfn is its own token.
    if (dfns.empty()) {
      put(TK_RBRACE);
      done(TK_RBRACE, start);
      idiom_break();
      pos++;
      return;
    }
    DfnLevel l = dfns.back();
    dfns.pop_back();
    // ⍵⍵ makes the dfn a dyadic operator even when ⍺⍺ also appears; ⍺⍺ alone makes it a monadic
    // one.
    uint8_t code = (l.flags & USES_OMEGA_OMEGA)   ? DFN_CLOSE_DYADIC
                   : (l.flags & USES_ALPHA_ALPHA) ? DFN_CLOSE_MONADIC
                                                  : DFN_CLOSE;
    put_marker(code, uint8_t(dfns.size()));
    stmt_start = l.stmt_start;
    clause_end = l.clause_end;
    at_stmt_start = false;
    // The whole dfn then counts as the current reference, just as a name would.
    ref_start = l.open;
    idiom_feed(U"}", 1, start);
    pos++;
  }

  void scan_paren(bool open) {
    begin();
    uint32_t start = here();
    if (open) {
      parens.push_back(start);
      put(TK_LPAREN);
      done(TK_LPAREN, start);
      idiom_glyph(start);
    } else {
      // An empty pair () gets an empty unscannable text token between its parentheses.
      if (prev.code == TK_LPAREN && prev.start + 1 == here()) {
        put_text(TK_UNSCANNABLE, U"");
        start = here();
      }
      uint32_t opened = start;
      // An unmatched ) is flagged for SW_PARENS. A matched one makes its ( the reference start.
      if (parens.empty()) paren_bad = true;
      else {
        opened = parens.back();
        parens.pop_back();
      }
      put(TK_RPAREN);
      done(TK_RPAREN, start);
      ref_start = opened;
      idiom_glyph(start);
    }
    pos++;
  }

  void scan_bracket(bool open) {
    begin();
    uint32_t start = here();
    if (open) {
      // [ saves the reference start and the matching ] restores it, so the bracket's contents do
      // not change where a following dot measures back to.
      brackets.push_back(ref_start);
      put(TK_LBRACKET);
      done(TK_LBRACKET, start);
    } else {
      int64_t saved = start;
      if (brackets.empty()) bracket_bad = true;
      else {
        saved = brackets.back();
        brackets.pop_back();
      }
      put(TK_RBRACKET);
      done(TK_RBRACKET, start);
      ref_start = saved;
    }
    idiom_glyph(start);
    pos++;
  }

  void scan_token(uint8_t code) {
    begin();
    uint32_t start = here();
    put(code);
    done(code, start);
    idiom_glyph(start);
    pos++;
  }

  // ---------------------------------------------------------------- the line

  void run(uint32_t cont0, uint32_t cont1) {
    put(TK_LINE);
    // The carried word holds the depth in bits 0–7 and two bits per level from bit 8 (1 for ⍺⍺, 2
    // for ⍵⍵). cont0 = 0x902 restores two levels: the outer uses ⍺⍺ and the inner uses ⍵⍵.
    uint64_t cont = uint64_t(cont1) << 32 | cont0;
    uint32_t depth = cont & 0xFF;
    if (depth > CONT_LEVELS) depth = CONT_LEVELS;
    for (uint32_t i = 0; i < depth; i++) {
      uint32_t f = (cont >> (8 + 2 * i)) & 3;
      dfns.push_back({uint16_t((f & 1 ? USES_ALPHA_ALPHA : 0) | (f & 2 ? USES_OMEGA_OMEGA : 0)), 0, 1, false});
    }
    // A line inside open dfns starts with a DFN_LINE marker carrying the innermost flags.
    // any_token is cleared so that a comment right after the marker records no blanks.
    if (depth) {
      put_marker(DFN_LINE, uint8_t(depth - 1), dfns.back().flags);
      any_token = false;
      at_stmt_start = true;
    }
    while (pos < len) {
      char32_t c = at(pos);
      CharKind k = char_kind(c);
      switch (k.cls) {
        case CC_BLANK:
          // A blank ends pending unscannable text and is only counted; blanks produce bytes only
          // before a comment.
          flush_other();
          blanks++;
          pos++;
          break;
        case CC_OTHER:
          other.push_back(c);
          pos++;
          break;
        case CC_TOKEN: scan_token(k.code); break;
        case CC_DIGIT:
        case CC_HIGH_MINUS: scan_number(); break;
        case CC_DOT: scan_dot(); break;
        case CC_QUOTE: scan_string(); break;
        case CC_NAME: scan_name(); break;
        case CC_QUAD: scan_quad(); break;
        case CC_LAMP: scan_comment(); break;
        case CC_COLON: scan_colon(); break;
        case CC_ALPHA:
        case CC_OMEGA:
        case CC_DEL: scan_special(c); break;
        case CC_DIAMOND: scan_diamond(); break;
        case CC_HASH: scan_hash(); break;
        case CC_ASSIGN: scan_assign(); break;
        case CC_LBRACE: scan_lbrace(); break;
        case CC_RBRACE: scan_rbrace(); break;
        case CC_LPAREN: scan_paren(true); break;
        case CC_RPAREN: scan_paren(false); break;
        case CC_LBRACKET: scan_bracket(true); break;
        case CC_RBRACKET: scan_bracket(false); break;
      }
    }
    flush_other();
    // Open dfns carry the statement onto the next line, so the statement ends here only when none
    // remain.
    if (dfns.empty()) end_statement();
    if (paren_bad || !parens.empty()) warnings |= SW_PARENS;
    if (bracket_bad || !brackets.empty()) warnings |= SW_BRACKETS;
  }

  // The dfn levels still open, for the next line.
  uint64_t continuation() const {
    // More than CONT_LEVELS open dfns cannot be carried, so the line fails with LIMIT ERROR.
    if (dfns.size() > CONT_LEVELS) raise_error(LIMIT_ERROR);
    uint64_t c = dfns.size();
    for (size_t i = 0; i < dfns.size(); i++) {
      uint64_t f = (dfns[i].flags & USES_ALPHA_ALPHA ? 1 : 0) | (dfns[i].flags & USES_OMEGA_OMEGA ? 2 : 0);
      c |= f << (8 + 2 * i);
    }
    return c;
  }
};
}  // namespace

// Takes the entries a failed line added off the name list again.
void namelist_truncate(Pocket* list, uint32_t n) {
  while (namelist_count(list) > n) {
    uint32_t i = namelist_count(list) - 1;
    list->type -= 16;
    release_slot(reinterpret_cast<Addr*>(words(list) + 3 + i));
  }
}

}  // namespace

// Scans one line and stores a new token string in tokens: a TOKSTR_PREFIX-byte header, then the
// scanner's bytes. Without ctx a local context is used, so nothing carries over to the next line,
// and names is created when it is empty. On any failure the list is cut back to its length before
// the line and the index is forced to rebuild; NamesFull becomes SCAN_NAMES_FULL, and anything
// else is rethrown.
ScanResult tokenise_line(const char32_t* text, size_t len, LocalRoot& names, LocalRoot& tokens,
                         ScanContext* ctx) {
  ScanContext local;
  ScanContext& c = ctx ? *ctx : local;
  tokens.set(nullptr);
  if (!names.p()) {
    names.owns = true;
    names.set(namelist_new());
  }
  uint32_t before = namelist_count(names.p());
  // Leading blanks are skipped and their count is kept in the header, or 0 when there are 256 or
  // more.
  size_t indent = 0;
  while (indent < len && (text[indent] == U' ' || text[indent] == U'\t')) indent++;
  Scanner s(text, len, names, c);
  s.pos = indent;
  Pocket* ns_block = root_pocket(RS_SV_NAMESPACE);
  // Numbers are read as decimals when the root slot RS_SV_NAMESPACE holds a pocket and SV_FR reads
  // 1287.
  s.decimal = ns_block && sysvar_int(SV_FR) == 1287;
  try {
    s.run(c.cont[0], c.cont[1]);
    uint64_t cont = s.continuation();
    Pocket* t = new_vector(int8, TOKSTR_PREFIX + s.here());
    t->type |= TW_FIXED_TYPE;
    // The header words are the last marker offset (0xFFFF when there is none or it is larger) with
    // the warnings shifted left 16, the indent, and the two halves of the continuation.
    uint32_t prefix[4] = {
        uint32_t(s.last_marker < 0 ? 0xFFFF : std::min<int64_t>(s.last_marker, 0xFFFF)) | s.warnings << 16,
        indent < 256 ? uint32_t(indent) : 0, uint32_t(cont), uint32_t(cont >> 32)};
    uint8_t* d = static_cast<uint8_t*>(data_of(t));
    std::memcpy(d, prefix, TOKSTR_PREFIX);
    std::memcpy(d + TOKSTR_PREFIX, s.out.data(), s.out.size());
    tokens.owns = true;   // the root holds the new string's one reference
    tokens.set(t);
    c.cont[0] = uint32_t(cont);
    c.cont[1] = uint32_t(cont >> 32);
    return {s.status, s.warnings};
  } catch (const NamesFull&) {
    namelist_truncate(names.p(), before);
    c.index_epoch = ~0ull;
    return {SCAN_NAMES_FULL, 0};
  } catch (...) {
    namelist_truncate(names.p(), before);
    c.index_epoch = ~0ull;
    throw;
  }
}

// Messages exist only for SCAN_NAMES_FULL and SCAN_OPEN_QUOTE; every other status gives null.
const char* scan_status_message(int status) {
  switch (status) {
    case SCAN_NAMES_FULL: return "too many names";
    case SCAN_OPEN_QUOTE: return "open quote error";
    default: return nullptr;
  }
}

// ================================================================ token boundaries

uint32_t token_start_before(const uint8_t* t, uint32_t pos) {
  // pos must be the end of a token, with the code byte at pos − 1. Name codes are one byte. TK_EXT
  // tokens are 4 bytes for names or 5 for items, strands and blanks. Dfn markers are 5 or 7 bytes
  // by their subcode, and other tokens have their fixed length. ~0u means the start of the string
  // or bytes that form no token.
  if (pos == 0) return ~0u;
  uint8_t c = t[pos - 1];
  if (c >= TK_NAME) return pos - 1;
  uint32_t n;
  if (c == TK_EXT) {
    if (pos < 4) return ~0u;
    uint8_t inner = t[pos - 4];
    if (inner >= TK_NAME) return pos - 4;
    if (inner != TK_STRAND && inner != TK_ITEM && inner != TK_BLANKS) return ~0u;
    n = 5;
  } else if (c == TK_DFN) {
    if (pos < 2) return ~0u;
    n = t[pos - 2] == DFN_LINE ? 7 : 5;
  } else {
    n = lengths[c];
  }
  return pos >= n ? pos - n : ~0u;
}

// ================================================================ detokenising

namespace {

enum PieceKind : uint8_t {
  PK_NONE,         // writes nothing
  PK_PLAIN,
  PK_NUMBER,
  PK_KEYWORD,      // a control keyword: a blank follows it
  PK_DIAMOND,      // blanks around it
  PK_LABEL,
  PK_UNSCANNABLE,
  PK_COMMENT,      // these two stand exactly where they were
  PK_BLANKS,
};

namespace {
struct Piece {
  std::u32string text;
  PieceKind kind = PK_NONE;
};
}  // namespace

// Converts UTF-16 to code points. The surrogate pair D83D DE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600; an unpaired surrogate passes through unchanged.
void append_units(std::u32string& out, const char16_t* u) {
  for (; *u; u++) {
    char32_t c = *u;
    if (c >= 0xD800 && c < 0xDC00 && u[1] >= 0xDC00 && u[1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[1] - 0xDC00);
      u++;
    }
    out.push_back(c);
  }
}

// The characters of a simple character array.
void append_chars(std::u32string& out, Pocket* v) {
  uint32_t n = count_of(v);
  const void* d = data_of(v);
  switch (eltype_of(v)) {
    case char8:
    case wchar8:
      for (uint32_t i = 0; i < n; i++) out.push_back(static_cast<const uint8_t*>(d)[i]);
      break;
    case wchar16:
      for (uint32_t i = 0; i < n; i++) out.push_back(static_cast<const uint16_t*>(d)[i]);
      break;
    case wchar32:
      for (uint32_t i = 0; i < n; i++) out.push_back(static_cast<const uint32_t*>(d)[i]);
      break;
    default: break;
  }
}

bool is_char_array(Pocket* v) { return eltype_desc[eltype_of(v)].flags & EF_CHAR; }

// A number written without its spelling (a constant not made from text).
void append_number(std::u32string& out, double x) {
  char buf[40];
  // %.17g keeps enough digits to read the same double back. - becomes ¯, e becomes E and + is
  // dropped, so -1.5e+20 is written ¯1.5E20.
  std::snprintf(buf, sizeof buf, "%.17g", x);
  for (char* p = buf; *p; p++) {
    if (*p == '-') out.push_back(U'¯');
    else if (*p == 'e') out.push_back(U'E');
    else if (*p != '+') out.push_back(char32_t(*p));
  }
}

void append_value(std::u32string& out, Pocket* v) {
  uint32_t n = count_of(v);
  // int64 values are written from their integer digits, not through double, so large values stay
  // exact; negating as unsigned also covers the most negative value.
  if (eltype_of(v) == int64) {
    for (uint32_t i = 0; i < n; i++) {
      int64_t x;
      std::memcpy(&x, static_cast<const int64_t*>(data_of(v)) + i, 8);
      if (i) out.push_back(U' ');
      if (x < 0) out.push_back(U'¯');
      for (char ch : std::to_string(x < 0 ? -uint64_t(x) : uint64_t(x))) out.push_back(char32_t(ch));
    }
    return;
  }
  // Other types are read through a cursor targeting float64 or cmpx, with v rooted while the
  // cursor is open. Complex elements are written as re J im.
  LocalRoot r(v);
  bool complex = eltype_of(v) == cmpx;
  Cursor c;
  cursor_open(&c, &r);
  cursor_set_target(&c, complex ? cmpx : float64);
  for (uint32_t i = 0; i < n; i++) {
    if (i) out.push_back(U' ');
    cursor_next(&c);
    append_number(out, c.as_double());
    if (complex) {
      out.push_back(U'J');
      append_number(out, c.as_imag());
    }
  }
}

// Renders the token in t[start..end) as text. A missing or non-symbol list entry gives "?" rather
// than failing.
Piece piece_of(const uint8_t* t, uint32_t start, uint32_t end, Pocket* names) {
  Piece p;
  uint8_t code = t[end - 1];
  auto entry = [&](uint32_t i) -> Pocket* {
    if (!names || i >= namelist_count(names)) return nullptr;
    Addr a = words(names)[3 + i];
    return is_pocket_ref(a) ? pk(a) : nullptr;
  };
  auto index_of = [&]() -> uint32_t {
    if (code == TK_EXT) return uint32_t(t[end - 3]) << 8 | t[end - 2];
    return t[start];
  };
  // For an extended token, the kind code is the byte after its short low index, because the short
  // form [lo][code] opens the token.
  uint8_t kind_code = code == TK_EXT ? t[start + 1] : code;
  if (code >= TK_NAME || (code == TK_EXT && t[start] >= TK_NAME)) {
    uint32_t i = code == TK_EXT ? index_of() : uint32_t(code - TK_NAME);
    Pocket* s = entry(i);
    p.kind = PK_PLAIN;
    if (s && kind_of(s) == KIND_SYMBOL) append_units(p.text, sym_name(s));
    else p.text = U"?";
    return p;
  }
  switch (kind_code) {
    case TK_STRAND:
    case TK_ITEM: {
      Pocket* c = entry(index_of());
      p.kind = PK_PLAIN;
      if (!c || kind_of(c) != KIND_SYMBOL || !is_pocket_ref(sym_value(c))) {
        p.text = U"?";
        break;
      }
      Pocket* v = pk(sym_value(c));
      if (is_char_array(v)) {
        p.text.push_back(U'\'');
        std::u32string s;
        append_chars(s, v);
        for (char32_t ch : s) {
          p.text.push_back(ch);
          if (ch == U'\'') p.text.push_back(ch);
        }
        p.text.push_back(U'\'');
      } else {
        p.kind = PK_NUMBER;
        // Numbers use the spelling saved at scan time; a constant without one is written from its
        // value.
        if (sym_name(c)[0]) append_units(p.text, sym_name(c));
        else if (is_array(v) && eltype_of(v) != nested) append_value(p.text, v);
      }
      break;
    }
    case TK_BLANKS:
      p.kind = PK_BLANKS;
      p.text.assign(index_of(), U' ');
      break;
    case TK_COMMENT:
    case TK_UNSCANNABLE: {
      // Comment and unscannable tokens hold a hi/lo index in front of their code.
      Pocket* c = entry(uint32_t(t[start]) << 8 | t[start + 1]);
      p.kind = code == TK_COMMENT ? PK_COMMENT : PK_UNSCANNABLE;
      if (code == TK_COMMENT) p.text = U"⍝";
      if (c && kind_of(c) == KIND_SYMBOL && is_pocket_ref(sym_value(c))) append_chars(p.text, pk(sym_value(c)));
      break;
    }
    case TK_QFN:
    case TK_QVAR:
    case TK_QNILADIC:
    case TK_QOP: {
      uint32_t kind = code == TK_QFN ? SK_FUNCTION : code == TK_QVAR ? SK_VARIABLE : code == TK_QNILADIC ? SK_NILADIC : SK_OPERATOR;
      const SysName* e = sysname_reverse(t[start], kind);
      p.kind = PK_PLAIN;
      p.text = U"⎕";
      if (e) append_units(p.text, e->name);
      else p.text += U"?";
      break;
    }
    case TK_SPECIAL: {
      static const char32_t* const specials[6] = {U"⍺", U"⍵", U"∇", U"⍺⍺", U"⍵⍵", U"∇∇"};
      p.kind = PK_PLAIN;
      p.text = t[start] < 6 ? specials[t[start]] : U"?";
      break;
    }
    case TK_DFN: {
      uint8_t s = t[end - 2];
      const Keyword* k = keyword_by_code(s);
      p.text = k ? k->display : U"";
      // Markers whose code is up to KW_LEAVE, or from KW_TRAP on, are treated as keywords and get
      // blanks around them. Other markers with a display spelling are plain, and markers without
      // one write nothing.
      p.kind = p.text.empty() ? PK_NONE : (s <= KW_LEAVE || s >= KW_TRAP) ? PK_KEYWORD : PK_PLAIN;
      if (s == DFN_DIAMOND) p.kind = PK_DIAMOND;
      break;
    }
    case TK_DIAMOND:
      p.kind = PK_DIAMOND;
      p.text = U"⋄";
      break;
    case TK_LABEL:
      p.kind = PK_LABEL;
      p.text = U":";
      break;
    // The line token and idiom markers write nothing.
    case TK_LINE:
    case TK_IDIOM:
      break;
    default:
      p.text = glyphs[kind_code];
      p.kind = p.text.empty() ? PK_NONE : PK_PLAIN;
      break;
  }
  return p;
}

bool word_char(char32_t c) {
  return sym_is_name_char(c) || c == U'⎕' || c == U'¯' || c == U'\'' || c == U'⍺' || c == U'⍵' || c == U'∇';
}
bool special_char(char32_t c) { return c == U'⍺' || c == U'⍵' || c == U'∇'; }

// Whether a blank must stand between two pieces so that the text reads back
// as the same tokens (or, for keywords and diamonds, the canonical layout).
bool blank_between(const Piece& a, const Piece& b) {
  // Comments and kept blank runs carry their own spacing.
  if (b.kind == PK_COMMENT || b.kind == PK_BLANKS) return false;
  if (a.kind == PK_KEYWORD || b.kind == PK_KEYWORD || a.kind == PK_DIAMOND || b.kind == PK_DIAMOND) return true;
  if (a.kind == PK_LABEL && b.kind == PK_KEYWORD) return true;
  if (a.text.empty() || b.text.empty()) return false;
  // Two unscannable texts in a row are separated unless the first already ends with a blank, as an
  // unknown ⎕ name does.
  if (a.kind == PK_UNSCANNABLE && b.kind == PK_UNSCANNABLE) return a.text.back() != U' ';
  char32_t x = a.text.back(), y = b.text.front();
  // ⍺⍵ reads back as two names; ⍺ ⍺ would read as ⍺⍺.
  if (word_char(x) && word_char(y))
    return !(special_char(x) && special_char(y) && x != y && a.text.size() == 1 && b.text.size() == 1);
  // ## or :: would read back as one token.
  if ((x == U'#' && y == U'#') || (x == U':' && y == U':')) return true;
  // A colon kept as text must not run into a name and read as a keyword, nor
  // may a guard's colon before a name spelt like a keyword.
  if (a.kind == PK_UNSCANNABLE && x == U':' && word_char(y)) return true;
  if (a.text == U":" && b.text.size() < 32 && keyword_find((U":" + b.text).data(), b.text.size() + 1)) return true;
  // A . before a digit would read back as a decimal fraction.
  if (x == U'.' && is_digit(y)) return true;
  if (a.kind == PK_NUMBER && (y == U'.' || y == U'¯' || word_char(y))) return true;   // 1. J3 is no 1.J3
  // A ¯ before a digit or dot would read back as a negative number.
  if (x == U'¯' && (is_digit(y) || y == U'.')) return true;
  return false;
}

}  // namespace

// Writes the text of a token string one character at a time through out and returns the column
// where the token containing byte offset token_pos begins, or -1. Spans are first found walking
// backward from the end, stopping at the first ~0u, then reversed into reading order. Both pockets
// stay rooted while pieces are built.
int64_t detokenise(Pocket* tokens, Pocket* names, DetokOut out, void* ctx, int64_t token_pos) {
  LocalRoot rt(tokens), rn(names);
  std::vector<std::pair<uint32_t, uint32_t>> spans;
  uint32_t n = tokstr_length(tokens);
  for (uint32_t pos = n; pos > 0;) {
    uint32_t s = token_start_before(tokstr_tokens(rt.p()), pos);
    if (s == ~0u) break;
    spans.push_back({s, pos});
    pos = s;
  }
  std::reverse(spans.begin(), spans.end());
  int64_t column = 0, found = -1;
  auto emit = [&](const std::u32string& text) {
    for (char32_t c : text) {
      out(c, ctx);
      column++;
    }
  };
  // Output starts with the stored indent, and column counts every character emitted, indent
  // included.
  emit(std::u32string(tokstr_word(rt.p(), TS_INDENT), U' '));
  Piece last;
  bool any = false;
  for (auto [s, e] : spans) {
    Piece p = piece_of(tokstr_tokens(rt.p()), s, e, rn.p());
    bool here = token_pos >= int64_t(s) && token_pos < int64_t(e);
    if (p.kind == PK_NONE) {
      // A token that writes nothing reports the column where the next text would go.
      if (here) found = column;
      continue;
    }
    if (any && blank_between(last, p)) emit(U" ");
    if (here) found = column;
    emit(p.text);
    last = std::move(p);
    any = true;
  }
  return found;
}

// Collects the detokenised text into a string.
std::u32string detokenise_text(Pocket* tokens, Pocket* names) {
  std::u32string s;
  detokenise(tokens, names, [](char32_t c, void* x) { static_cast<std::u32string*>(x)->push_back(c); }, &s);
  return s;
}
