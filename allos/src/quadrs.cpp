/*
 * Implements the ⎕R and ⎕S system operators, which search text by patterns and either replace
 * matches or collect results from them. prepare reads the derived function, its options and its
 * arguments into a Search, chooses between the literal matcher and compiled regular expressions,
 * parses the transformations, and picks the callback that each match goes to. run_search passes
 * each block (a line in mode L, the whole document otherwise) to search_block, which takes matches
 * in order of start across all patterns. replace_result or search_result builds the result, and
 * deliver optionally appends it to a tied native file. When the transformation is a function, the
 * matches are kept as a table in the record's slots, and the function is asked once per match
 * across rs_step calls; each step rebuilds its Search from the record instead of keeping it.
 */
#include "quadrs.h"

#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chartext.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "narrow.h"
#include "op.h"
#include "parse.h"
#include "pockutil.h"
#include "qnfiles.h"
#include "regexpr.h"
#include "space.h"
#include "stack.h"
#include "struct.h"
#include "symbol.h"
#include "sysname.h"
#include "textcodec.h"

// Operator numbers; the derived function's op is 240 plus these, which is how read_parts tells ⎕R
// from ⎕S.
constexpr uint8_t SYSOP_R = 0x09, SYSOP_S = 0x0A;
constexpr uint32_t MAX_PAIRS = 64;   // the whole match and 63 subpatterns

// ================================================================ messages

// The "Search Replace" messages this module raises, found in the catalogue
// by their text once at registration.
enum RsMsg {
  // Indexes both rs_texts and rs_ids, so its order must match rs_texts entry for entry.
  RM_ESCAPE, RM_REGEX, RM_OPT_INVALID, RM_OPT_SEARCH, RM_OPT_REPLACE, RM_OPT_LINE, RM_NO_NAME,
  RM_IN_NOT_TIED, RM_OUT_NOT_TIED, RM_OUT_ARRAY, RM_REGEX_FORMAT, RM_TRANS_FORMAT, RM_OUT_DEST, RM_IN_SOURCE,
  RM_TO_UTF8, RM_UNTERMINATED, RM_SUB_RANGE, RM_NUMERIC, RM_NAME_EXPECTED, RM_BAD_NAME, RM_TOO_MANY_RE,
  RM_TOO_MANY_BLOCKS, RM_TOO_MANY_SUB, RM_FN_VALUE, RM_FN_CHARS, RM_OPTIMISE, RM_HEX, RM_TEXT_LONG, RM_IN_CHAR,
  RM_OUT_TRANSLATE, RM_COUNT,
};
// Each text must equal a catalogue text exactly; one that matches nothing leaves its id in rs_ids
// at 0.
static const char16_t* const rs_texts[RM_COUNT] = {
    u"Invalid escape sequence in transformation string",
    u"Regular expression %d (indexed from 0), offset %d: %ls",
    u"Option '%ls': invalid value",
    u"Option '%ls': only allowed with search",
    u"Option '%ls': only allowed with replace",
    u"Option '%ls': not allowed in line mode",
    u"'%ls': invalid subpattern name",
    u"Input stream not tied",
    u"Output stream not tied",
    u"Output array cannot be written to a stream",
    u"Invalid regular expression format",
    u"Invalid transformation format",
    u"Invalid output destination",
    u"Invalid input source",
    u"Unicode to UTF-8 translation error",
    u"Unterminated sequence in transformation string",
    u"Subpattern reference out of range in transformation string",
    u"Invalid numeric in transformation string",
    u"Name expected between '<' and '>' in transformation string",
    u"Invalid subpattern name in transformation string",
    u"Too many regular expressions",
    u"Too many blocks",
    u"Too many subpatterns",
    u"Transformation function should return a value",
    u"Transformation function should return a character vector",
    u"Cannot optimise: %ls",
    u"Invalid hexadecimal codepoint",
    u"Text too long",
    u"Invalid character in input stream",
    u"Output stream translation error",
};
static int rs_ids[RM_COUNT];
constexpr int MSG_VARIANT = 2;   // "Invalid use of variant%ls"

// Compares every message text with every entry in catalogue slot 9; when texts repeat, the last
// matching id is kept.
static void find_message_ids() {
  int slot = 9, first = msgcat_first_id(slot), n = msgcat_count(slot);
  for (int m = 0; m < RM_COUNT; m++)
    for (int id = first; id < first + n; id++)
      if (std::u16string_view(msgcat_text(id)) == rs_texts[m]) rs_ids[m] = id;
}

[[noreturn]] static void fail(int en, RsMsg m) { raise_error(en, rs_ids[m]); }
[[noreturn]] static void fail(int en, RsMsg m, std::initializer_list<ErrorArg> args) {
  raise_error(en, rs_ids[m], args);
}

// ================================================================ small readers

static bool is_value(Addr a) { return is_pocket_ref(a) && is_array(pk(a)); }

// A single whole number (a scalar or one-item array), or false.
static bool single_whole(Pocket* p, int64_t* v) {
  // Accepts a plain number scalar or one-item vector. The value must be whole and no more than
  // 9e15 in magnitude, a range where doubles hold every integer exactly, so the conversion to
  // int64 loses nothing.
  if (!p || !is_array(p) || !plain_number_type(eltype_of(p)) || count_of(p) != 1 || rank_of(p) > 1) return false;
  double d = plain_number_at(p, 0);
  if (d != std::nearbyint(d) || std::fabs(d) > 9e15) return false;
  *v = int64_t(d);
  return true;
}

static bool is_text(Pocket* p) { return chartext_is(p) && rank_of(p) <= 1; }

// A nested vector whose items are all text: its items' texts.
static bool texts_of(Pocket* p, std::vector<std::u32string>* out) {
  // When it returns false, out may already hold the texts of the items before the failing one.
  if (!is_array(p) || rank_of(p) > 1) return false;
  if (eltype_of(p) != nested) return false;
  uint32_t n = count_of(p);
  for (uint32_t i = 0; i < n; i++) {
    Pocket* it = pk(slots_of(p)[i]);
    if (!is_array(it) || !is_text(it)) return false;
    out->push_back(chartext_read(it));
  }
  return true;
}

// Only a to z are changed; option and encoding names are compared through this, so their case does
// not matter.
static std::u32string upper_ascii(std::u32string s) {
  for (char32_t& c : s)
    if (c >= 'a' && c <= 'z') c -= 32;
  return s;
}

// ================================================================ case folding

static locale_t utf8_locale() {
  // Created on first use and kept. If the locale is unavailable it is null, and fold_case then
  // leaves non-ASCII characters unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  return loc;
}

// Mode 1 folds to upper case and 2 to lower case. ASCII is folded directly; other characters go
// through the C library's wide-character case mapping.
static void fold_case(std::u32string& s, int mode) {
  locale_t loc = utf8_locale();
  for (char32_t& c : s) {
    if (c < 0x80) {
      if (mode == 1 && c >= 'a' && c <= 'z') c -= 32;
      if (mode == 2 && c >= 'A' && c <= 'Z') c += 32;
    } else if (loc) {
      c = char32_t(mode == 1 ? towupper_l(wint_t(c), loc) : towlower_l(wint_t(c), loc));
    }
  }
}

// ================================================================ options

enum ResultText { RT_IMPLIED, RT_SIMPLE, RT_NESTED };
// eol_names and eol_texts are parallel arrays indexed by these values.
enum Eol { EOL_CR, EOL_LF, EOL_CRLF, EOL_VT, EOL_NEL, EOL_FF, EOL_LS, EOL_PS };
static const char32_t* const eol_names[] = {U"CR", U"LF", U"CRLF", U"VT", U"NEL", U"FF", U"LS", U"PS"};
static const char32_t* const eol_texts[] = {U"\r", U"\n", U"\r\n", U"\v", U"\x85", U"\f", U"\x2028", U"\x2029"};

// Defaults: line mode, CRLF line endings, ml 0 for no match limit, greedy matching, optimise 1
// (use the literal matcher when it can serve), UTF-8 input and implied output encoding.
struct Options {
  char mode = 'L';
  bool dotall = false, neol = false, greedy = true, ic = false, om = false;
  int eol = EOL_CRLF;
  int64_t ml = 0;
  int result_text = RT_IMPLIED;
  bool result_text_set = false;
  int optimise = 1;
  int in_enc = 3, out_enc = 0;
};

// Encoding names and their codes (16: with a byte-order mark).
static const struct {
  const char32_t* name;
  int code;
} encodings[] = {
    {U"Implied", 0}, {U"ASCII", 1}, {U"Windows-1252", 2}, {U"ANSI", 2}, {U"UTF-8", 3}, {U"UTF8", 3},
    {U"UTF-8-NOBOM", 3}, {U"UTF-8-BOM", 19}, {U"UTF8-BOM", 19}, {U"UTF-16LE", 20}, {U"UTF16LE", 20},
    {U"UTF-16", 20}, {U"UTF-16LE-BOM", 20}, {U"UTF-16-BOM", 20}, {U"UTF-16LE-NOBOM", 4}, {U"UTF-16-NOBOM", 4},
    {U"UTF-16BE", 21}, {U"UTF16BE", 21}, {U"UTF-16BE-BOM", 21}, {U"UTF-16BE-NOBOM", 5}, {U"UTF-32LE", 22},
    {U"UTF-32", 22}, {U"UTF-32LE-BOM", 22}, {U"UTF-32-BOM", 22}, {U"UTF-32LE-NOBOM", 6}, {U"UTF-32-NOBOM", 6},
    {U"UTF-32BE", 23}, {U"UTF-32BE-BOM", 23}, {U"UTF-32BE-NOBOM", 7},
};

// Each character is cut to 16 bits; this is used only to put option names into messages.
static std::u16string u16_of(std::u32string_view s) {
  std::u16string r;
  for (char32_t c : s) r.push_back(char16_t(c));
  return r;
}

// One option: its name (as given, for messages) and value.
static void set_option(Options& o, const std::u32string& name_in, Pocket* v, bool search) {
  // The name is matched case-insensitively; bad reports the name as the user gave it.
  std::u32string name = upper_ascii(name_in);
  auto bad = [&]() { fail(DOMAIN_ERROR, RM_OPT_INVALID, {u16_of(name_in)}); };
  auto flag = [&]() -> bool {
    int64_t x;
    // A flag must be exactly 0 or 1.
    if (!single_whole(v, &x) || (x != 0 && x != 1)) bad();
    return x;
  };
  auto word = [&]() -> std::u32string {
    if (!is_text(v)) bad();
    return upper_ascii(chartext_read(v));
  };
  if (name == U"MODE") {
    std::u32string w = word();
    if (w != U"L" && w != U"D" && w != U"M") bad();
    o.mode = char(w[0]);
  } else if (name == U"DOTALL") {
    o.dotall = flag();
  } else if (name == U"EOL") {
    std::u32string w = word();
    int k = -1;
    for (int i = 0; i < 8; i++)
      if (w == eol_names[i]) k = i;
    if (k < 0) bad();
    o.eol = k;
  } else if (name == U"NEOL") {
    o.neol = flag();
  } else if (name == U"ML") {
    int64_t x;
    // ML is a whole number within ±INT32_MAX; search_block treats its sign as choosing between a
    // limit and a single chosen match.
    if (!single_whole(v, &x) || x > INT32_MAX || x < -INT32_MAX) bad();
    o.ml = x;
  } else if (name == U"GREEDY") {
    o.greedy = flag();
  } else if (name == U"IC") {
    o.ic = flag();
  } else if (name == U"OM") {
    o.om = flag();
    // The value is checked before the search-only rule, so an invalid value is reported first.
    if (!search) fail(DOMAIN_ERROR, RM_OPT_SEARCH, {u"OM"});
  } else if (name == U"INENC" || name == U"OUTENC" || name == U"ENC") {
    if (!is_text(v)) bad();
    std::u32string w = upper_ascii(chartext_read(v));
    int code = -1;
    for (auto& e : encodings)
      if (upper_ascii(e.name) == w) code = e.code;
    if (code < 0) bad();
    // ENC sets both encodings. The input keeps only the low four bits, because a byte-order mark
    // is detected on input rather than requested; the output keeps the mark flag. For example,
    // UTF-8-BOM (19) gives in_enc 3 and out_enc 19.
    if (name != U"OUTENC") o.in_enc = code & 15;
    if (name != U"INENC") o.out_enc = code;
  } else if (name == U"RESULTTEXT") {
    std::u32string w = word();
    if (w == U"SIMPLE") o.result_text = RT_SIMPLE;
    else if (w == U"NESTED") o.result_text = RT_NESTED;
    else if (w == U"IMPLIED") o.result_text = RT_IMPLIED;
    else bad();
    if (search) fail(DOMAIN_ERROR, RM_OPT_REPLACE, {u"ResultText"});
    o.result_text_set = true;
  } else if (name == U"OPTIMISE" || name == U"OPTIMIZE") {
    int64_t x;
    if (!single_whole(v, &x) || x < 0 || x > 2) bad();
    o.optimise = int(x);
  } else {
    // Any other name raises the variant message with the name in it.
    raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg(u": unknown option '" + u16_of(name_in) + u"'")});
  }
}

// A ⍠ right operand: a single value (IC), one (name value) pair, or a
// vector of pairs.
static void read_options(Options& o, Pocket* w, bool search) {
  // A pair is a 2-item nested vector whose first item is text.
  auto pair = [&](Pocket* p) -> bool {
    if (!is_array(p) || eltype_of(p) != nested || rank_of(p) != 1 || count_of(p) != 2) return false;
    Pocket* n = pk(slots_of(p)[0]);
    return is_array(n) && is_text(n);
  };
  // A simple operand is allowed only as a single number, taken as the value of IC.
  if (eltype_of(w) != nested) {
    if (count_of(w) == 1 && plain_number_type(eltype_of(w))) {
      set_option(o, U"IC", w, search);
      return;
    }
    raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
  }
  // A 2-item vector whose first item is text is read as one pair before any attempt to read it as
  // a vector of pairs.
  if (pair(w)) {
    set_option(o, chartext_read(pk(slots_of(w)[0])), pk(slots_of(w)[1]), search);
    return;
  }
  if (rank_of(w) > 1) raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
  uint32_t n = count_of(w);
  for (uint32_t i = 0; i < n; i++) {
    Pocket* p = pk(slots_of(w)[i]);
    if (!pair(p)) raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
    set_option(o, chartext_read(pk(slots_of(p)[0])), pk(slots_of(p)[1]), search);
  }
}

// ================================================================ transformations

enum PieceKind : uint8_t { PC_TEXT, PC_WHOLE, PC_BLOCK, PC_GROUP };
namespace {
// kind picks the substitution; fold applies to the substituted text; group is used only by
// PC_GROUP and text only by PC_TEXT.
struct Piece {
  PieceKind kind;
  uint8_t fold;       // 0 none, 1 upper, 2 lower
  uint32_t group;
  std::u32string text;
};
}  // namespace

static bool name_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Parses a transformation string for a pattern (null: names not checked).
static std::vector<Piece> parse_transformation(const std::u32string& t, const Regex* re) {
  std::vector<Piece> out;
  uint8_t fold = 0;
  auto lit = [&](char32_t c) {
    // Consecutive literal characters are merged into one PC_TEXT piece.
    if (out.empty() || out.back().kind != PC_TEXT) out.push_back(Piece{PC_TEXT, 0, 0, {}});
    out.back().text.push_back(c);
  };
  auto code = [&](PieceKind k, uint32_t g) {
    out.push_back(Piece{k, fold, g, {}});
    fold = 0;
  };
  size_t n = t.size();
  for (size_t i = 0; i < n; i++) {
    char32_t c = t[i];
    if (c == '&') { code(PC_WHOLE, 0); continue; }
    if (c == '%') { code(PC_BLOCK, 0); continue; }
    if (c != '\\') { lit(c); continue; }
    if (++i >= n) fail(DOMAIN_ERROR, RM_UNTERMINATED);
    c = t[i];
    if (c >= '0' && c <= '9') {
      code(PC_GROUP, uint32_t(c - '0'));
    } else if (c == '(') {
      size_t j = i + 1;
      uint64_t v = 0;
      while (j < n && t[j] >= '0' && t[j] <= '9') v = std::min<uint64_t>(v * 10 + (t[j++] - '0'), 1u << 30);
      if (j >= n) fail(DOMAIN_ERROR, RM_UNTERMINATED);
      // \() with no digits, or digits not followed by ), is a numeric error.
      if (j == i + 1 || t[j] != ')') fail(DOMAIN_ERROR, RM_NUMERIC);
      if (v >= MAX_PAIRS) fail(DOMAIN_ERROR, RM_SUB_RANGE);
      code(PC_GROUP, uint32_t(v));
      i = j;
    } else if (c == '<') {
      size_t j = i + 1;
      while (j < n && t[j] != '>') j++;
      if (j >= n) fail(DOMAIN_ERROR, RM_UNTERMINATED);
      std::u32string name = t.substr(i + 1, j - i - 1);
      if (name.empty()) fail(DOMAIN_ERROR, RM_NAME_EXPECTED);
      if (name.size() >= 32 || !std::all_of(name.begin(), name.end(), name_char)) fail(DOMAIN_ERROR, RM_BAD_NAME);
      // Without a compiled pattern, as with the literal matcher, the name is not looked up and
      // becomes group 0, the whole match.
      int g = re ? regex_capture_number(*re, chartext_to_utf8(name)) : 0;
      if (g < 0) fail(DOMAIN_ERROR, RM_NO_NAME, {u16_of(name)});
      code(PC_GROUP, uint32_t(g));
      i = j;
    } else if (c == 'u' || c == 'l') {
      fold = c == 'u' ? 1 : 2;
    } else if (c == 'n') {
      lit('\n');
    } else if (c == 'r') {
      lit('\r');
    } else if (c == 'x') {
      if (i + 1 >= n) fail(DOMAIN_ERROR, RM_UNTERMINATED);
      if (t[i + 1] != '{') fail(DOMAIN_ERROR, RM_ESCAPE);
      size_t j = i + 2;
      uint64_t v = 0;
      bool digits = false, bad = false;
      for (; j < n && t[j] != '}'; j++) {
        char32_t h = t[j];
        int d = h >= '0' && h <= '9' ? int(h - '0') : h >= 'a' && h <= 'f' ? int(h - 'a' + 10) : h >= 'A' && h <= 'F' ? int(h - 'A' + 10) : -1;
        if (d < 0) bad = true;
        else v = std::min<uint64_t>(v * 16 + uint64_t(d), 0x7FFFFFFF);
        digits = true;
      }
      if (j >= n) fail(DOMAIN_ERROR, RM_UNTERMINATED);
      // Refuses empty braces, non-hex digits, surrogates and values beyond U+10FFFF.
      if (!digits || bad || v >= 0x110000 || (v >= 0xD800 && v < 0xE000)) fail(DOMAIN_ERROR, RM_HEX);
      lit(char32_t(v));
      i = j;
    } else if (c == '\\' || c == '&' || c == '%') {
      lit(c);
    } else {
      fail(DOMAIN_ERROR, RM_ESCAPE);
    }
  }
  return out;
}

// ================================================================ the search

// The input as lines: each line's text and the line ending that followed it
// (empty for the last, and for every line when line endings are not
// recognised in a simple vector).
struct Doc {
  std::vector<std::u32string> lines, ends;
  bool nested = false;
};

// The characters that NEOL treats as line endings; split_lines also takes CR LF as a single
// ending.
static bool is_line_end(char32_t c) {
  return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// With any set, every line-end character ends a line and CR LF counts as one ending; otherwise
// only the exact eol text does. A final line is always added, so "a\n" gives lines "a" and "" with
// ends "\n" and "", and an empty text gives one empty line.
static void split_lines(const std::u32string& s, bool any, const std::u32string& eol, Doc& d) {
  size_t start = 0, i = 0, n = s.size();
  while (i < n) {
    size_t len = 0;
    if (any) {
      if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') len = 2;
      else if (is_line_end(s[i])) len = 1;
    } else if (!eol.empty() && s.compare(i, eol.size(), eol) == 0) {
      len = eol.size();
    }
    if (!len) {
      i++;
      continue;
    }
    d.lines.push_back(s.substr(start, i - start));
    d.ends.push_back(s.substr(i, len));
    i += len;
    start = i;
  }
  d.lines.push_back(s.substr(start));
  d.ends.push_back(U"");
}

// A match acted on: its block, pattern, and offset pairs in characters
// relative to the block (−1 for a subpattern that took no part).
struct Found {
  uint32_t block, pattern, npairs;
  const int64_t* pairs;
};

namespace {
struct Search;
}  // namespace
using FoundFn = void (*)(Search& s, const Found& f);

namespace {
struct Search {
  bool replace;
  Options o;
  std::vector<std::u32string> patterns;
  std::vector<RegexRef> res;
  bool literal = false;
  // The line-ending convention given to the regular expressions, derived from NEOL and EOL in
  // read_parts.
  uint32_t newline = RXN_CRLF;
  Doc doc;
  std::u32string document;                // the whole input as one text (modes D and M)
  std::vector<size_t> line_starts;        // where each line begins in it
  std::u32string_view block;              // the block being searched
  // What becomes of each match.
  FoundFn found = nullptr;
  // Transformation strings (per pattern) or codes.
  std::vector<std::vector<Piece>> pieces;
  std::vector<int> codes;
  // ⎕R: the output of each block; ⎕S: the items.
  std::vector<std::u32string> outs;
  // The output of the current ⎕R block being built, and how many of the block's characters it has
  // consumed.
  std::u32string cur;
  size_t copied = 0;
  std::vector<std::u32string> items;
  std::vector<int64_t> numbers;
  // A transformation function: the matches recorded, stride words each.
  std::vector<int32_t> table;
  // Words per table row: block, pattern, pair count, then two offsets for each of the most pairs
  // any pattern can give.
  uint32_t stride = 0;
  // Matches acted on so far, used to space out interrupt checks.
  uint64_t taken = 0;
  // Native files: the input's encoding code (0 for an array input) and the
  // output's descriptor (-1 when the result is returned).
  int in_file_code = 0;
  int out_fd = -1;
  // count_made compares this running total with the heap's size.
  uint64_t made = 0;   // characters the transformations have made
};
}  // namespace

// Modes D and M search the whole document as a single block.
static uint32_t block_count(const Search& s) { return s.o.mode == 'L' ? uint32_t(s.doc.lines.size()) : 1; }

static std::u32string_view block_text(const Search& s, uint32_t b) {
  return s.o.mode == 'L' ? std::u32string_view(s.doc.lines[b]) : std::u32string_view(s.document);
}

// The text of pair k of a match ("" when unset).
static std::u32string pair_text(const Search& s, const Found& f, uint32_t k) {
  // A pair beyond those the match has, or one that took no part, gives empty text.
  if (k >= f.npairs || f.pairs[2 * k] < 0) return U"";
  return std::u32string(s.block.substr(size_t(f.pairs[2 * k]), size_t(f.pairs[2 * k + 1] - f.pairs[2 * k])));
}

static std::u32string transformed(const Search& s, const Found& f) {
  // A single transformation serves every pattern; otherwise each pattern has its own.
  const std::vector<Piece>& ps = s.pieces[s.pieces.size() == 1 ? 0 : f.pattern];
  std::u32string r;
  for (const Piece& p : ps) {
    if (p.kind == PC_TEXT) {
      r += p.text;
      continue;
    }
    std::u32string t = p.kind == PC_WHOLE ? pair_text(s, f, 0) : p.kind == PC_BLOCK ? std::u32string(s.block)
                                                                                   : pair_text(s, f, p.group);
    if (p.fold) fold_case(t, p.fold);
    r += t;
  }
  return r;
}

// ⎕R: text up to the match copied, the replacement put in its place.
// What the transformations make is held to what the workspace could hold:
// a long replacement, or the whole block, for each of many matches must
// not exhaust the host's memory.
static void count_made(Search& s, size_t n) {
  s.made += n;
  // The limit is the heap region's size in bytes (words times 4), compared with a count of
  // characters.
  if (s.made > uint64_t(heap_region_words(heap)) * 4) fail(LIMIT_ERROR, RM_TEXT_LONG);
}

// Copies the block text between the last copy point and the match, then the replacement. copied
// only moves forward, so a further match at the same start (OM) adds its replacement without
// copying anything twice. For example, block "abc" with match [1,2) and replacement "X" gives "aX"
// and copied 2; run_search appends "c" afterwards.
static void replace_put(Search& s, int64_t start, int64_t end, const std::u32string& rep) {
  count_made(s, rep.size());
  if (size_t(start) > s.copied) s.cur.append(s.block.substr(s.copied, size_t(start) - s.copied));
  s.cur += rep;
  s.copied = std::max(s.copied, size_t(end));
}

static void found_replace(Search& s, const Found& f) { replace_put(s, f.pairs[0], f.pairs[1], transformed(s, f)); }

static void found_strings(Search& s, const Found& f) {
  s.items.push_back(transformed(s, f));
  count_made(s, s.items.back().size());
}

// Offset and block number as the codes report them: in mixed mode the line
// of the match and the offset within it.
static void code_place(const Search& s, const Found& f, int64_t* offset, int64_t* block) {
  *offset = f.pairs[0];
  *block = f.block;
  if (s.o.mode == 'M') {
    auto it = std::upper_bound(s.line_starts.begin(), s.line_starts.end(), size_t(f.pairs[0]));
    size_t line = size_t(it - s.line_starts.begin()) - 1;
    *offset = f.pairs[0] - int64_t(s.line_starts[line]);
    *block = int64_t(line);
  }
}

// Pushes one number per code for each match: code 0 is the offset, 1 the length, 2 the block (or
// line) and 3 the pattern number.
static void found_codes(Search& s, const Found& f) {
  int64_t offset, block;
  code_place(s, f, &offset, &block);
  for (int c : s.codes)
    s.numbers.push_back(c == 0 ? offset : c == 1 ? f.pairs[1] - f.pairs[0] : c == 2 ? block : int64_t(f.pattern));
}

// Writes one stride-word row: block, pattern, the pair count the pattern can give (captures plus
// 1, or 1 for a literal), then the pairs. Unused words stay -1.
static void found_record(Search& s, const Found& f) {
  size_t at = s.table.size();
  s.table.resize(at + s.stride, -1);
  s.table[at] = int32_t(f.block);
  s.table[at + 1] = int32_t(f.pattern);
  s.table[at + 2] = int32_t(s.res[f.pattern] ? regex_captures(*s.res[f.pattern]) + 1 : 1);
  for (uint32_t k = 0; k < 2 * f.npairs; k++) s.table[at + 3 + k] = int32_t(f.pairs[k]);
  if (s.table.size() > 0x7FFFFFFF) raise_error(LIMIT_ERROR);
}

// The flag is cleared before raising, so one interrupt raises once.
static void interrupt_check() {
  if (exec_weak_interrupt) {
    exec_weak_interrupt = false;
    raise_error(INTERRUPT);
  }
}

// The patterns' most recent matches within the block.
struct Kept {
  bool valid = false, dead = false;
  int64_t start = 0, end = 0;
  std::vector<int64_t> ov;   // bytes (regular expressions) or characters (literals)
  int n = 0;
};

// Byte offsets of the block's UTF-8 form as character offsets: a cursor
// that walks from the last answer, since the offsets asked for stay close.
struct CharMap {
  const std::string* u;
  bool ascii;
  size_t byte = 0, ch = 0;
  int64_t at(int64_t b) {
    if (b < 0 || ascii) return b;
    size_t t = size_t(b);
    while (byte < t) ch += ((*u)[byte++] & 0xC0) != 0x80;
    while (byte > t) ch -= ((*u)[--byte] & 0xC0) != 0x80;
    return int64_t(ch);
  }
};

// Finds the matches in block b and hands each one acted on to s.found. At each step every live
// pattern is brought up to date, and the earliest match is taken; the lowest pattern number wins
// ties. Searching then resumes after the match, or just past it when the match is empty or OM is
// set.
static void search_block(Search& s, uint32_t b) {
  s.block = block_text(s, b);
  s.cur.clear();
  s.copied = 0;
  uint32_t np = uint32_t(s.patterns.size());
  std::vector<Kept> kept(np);
  std::string u;
  size_t len;
  if (!s.literal) {
    // Regular expressions run on the block's UTF-8 bytes; the literal matcher works on characters
    // directly.
    if (!regex_utf8(s.block.data(), s.block.size(), u)) fail(DOMAIN_ERROR, RM_TO_UTF8);
    len = u.size();
  } else {
    len = s.block.size();
  }
  CharMap map{&u, s.literal || u.size() == s.block.size()};
  bool crlf_ends = s.newline == RXN_CRLF || s.newline == RXN_ANY || s.newline == RXN_ANYCRLF;
  // One character on: a UTF-8 sequence, or a CR LF pair where that ends a line.
  auto advance = [&](size_t p) -> size_t {
    // A position at the end moves past it to len + 1, which exec takes as the end of the pattern's
    // matches.
    if (p >= len) return len + 1;
    if (s.literal) return p + 1;
    if (crlf_ends && u[p] == '\r' && p + 1 < len && u[p + 1] == '\n') return p + 2;
    p++;
    while (p < len && (u[p] & 0xC0) == 0x80) p++;
    return p;
  };
  // The position of an empty match just taken; the next search there must not produce another
  // empty match in the same place.
  int64_t empty_at = -1;
  std::string why;
  auto exec = [&](uint32_t p, size_t from) {
    Kept& k = kept[p];
    k.valid = false;
    if (from > len) {
      k.dead = true;
      return;
    }
    if (s.literal) {
      size_t at = s.block.find(s.patterns[p], from);
      if (at == std::u32string_view::npos) {
        k.dead = true;
        return;
      }
      k.ov.assign({int64_t(at), int64_t(at + s.patterns[p].size())});
      k.n = 1;
    } else {
      int rc = 0;
      // At the place of an empty match, the search first tries for a non-empty match anchored
      // there. If there is none, it moves one character on and searches normally, so empty matches
      // cannot repeat forever.
      if (int64_t(from) == empty_at) {
        rc = regex_match(*s.res[p], u.data(), len, from, RXM_ANCHORED | RXM_NOTEMPTY_ATSTART, k.ov, &why);
        if (rc == 0) from = advance(from);
      }
      if (rc == 0 && from <= len) rc = regex_match(*s.res[p], u.data(), len, from, 0, k.ov, &why);
      // The error's offset is reported in characters, not bytes.
      if (rc < 0) fail(DOMAIN_ERROR, RM_REGEX, {p, map.at(int64_t(from)), why});
      if (rc == 0) {
        k.dead = true;
        return;
      }
      k.n = rc;
    }
    k.valid = true;
    k.start = k.ov[0];
    k.end = k.ov[1];
  };
  size_t pos = 0;
  uint64_t count = 0;
  int64_t ml = s.o.ml;
  std::vector<int64_t> pairs;
  // Takes pattern p's kept match; false when the block's search ends.
  auto take = [&](uint32_t p) -> bool {
    Kept& k = kept[p];
    count++;
    // ML 0 or more acts on every match; a negative ML acts only on the -ML-th match. The return
    // value ends the block after ML matches, or at the -ML-th. For example, ML ¯2 counts the first
    // match without acting and acts on the second, which ends the block.
    bool acted = ml >= 0 || count == uint64_t(-ml);
    if (acted) {
      pairs.resize(size_t(2 * k.n));
      for (int i = 0; i < 2 * k.n; i++) pairs[size_t(i)] = map.at(k.ov[size_t(i)]);
      s.found(s, Found{b, p, uint32_t(k.n), pairs.data()});
      if ((++s.taken & 4095) == 0) interrupt_check();
    }
    return !((ml > 0 && count >= uint64_t(ml)) || (ml < 0 && count >= uint64_t(-ml)));
  };
  for (;;) {
    int best = -1;
    for (uint32_t p = 0; p < np; p++) {
      Kept& k = kept[p];
      if (k.dead) continue;
      // A pattern is searched again when it has no cached match, when its match starts before pos
      // (inside text already taken), or when its match is the empty match just taken.
      if (!k.valid || k.start < int64_t(pos) || (k.start == empty_at && k.end == k.start)) exec(p, pos);
      if (k.valid && (best < 0 || k.start < kept[size_t(best)].start)) best = int(p);
    }
    if (best < 0) break;
    Kept& k = kept[size_t(best)];
    int64_t a = k.start, z = k.end;
    if (!take(uint32_t(best))) break;
    // With OM, later patterns that match at the same start are also taken, and the search resumes
    // one character past the start, so overlapping matches are found.
    if (s.o.om) {
      bool more = true;
      for (uint32_t q = uint32_t(best) + 1; more && q < np; q++)
        if (kept[q].valid && kept[q].start == a) more = take(q);
      if (!more) break;
      pos = advance(size_t(a));
      empty_at = -1;
    } else if (z > a) {
      pos = size_t(z);
      empty_at = -1;
    } else {
      // An empty match leaves pos in place and marks empty_at, so the next search there must be
      // non-empty or move on.
      pos = size_t(a);
      empty_at = a;
    }
  }
}

// ================================================================ building results

static Pocket* int_vector(const int64_t* v, size_t n) {
  // Builds int32 when every value fits, float64 otherwise, then narrows the result.
  bool small = std::all_of(v, v + n, [](int64_t x) { return x >= INT32_MIN && x <= INT32_MAX; });
  Pocket* z = new_vector(small ? int32 : float64, uint32_t(n));
  for (size_t i = 0; i < n; i++) {
    if (small) static_cast<int32_t*>(data_of(z))[i] = int32_t(v[i]);
    else static_cast<double*>(data_of(z))[i] = double(v[i]);
  }
  narrow_in_place(z);
  return z;
}

// ⎕R's result from the outputs of the blocks.
static Pocket* replace_result(Search& s) {
  std::u32string all;
  if (s.o.mode == 'L') {
    for (size_t i = 0; i < s.outs.size(); i++) {
      all += s.outs[i];
      all += s.doc.ends[i];
    }
  } else if (!s.outs.empty()) {
    all = s.outs[0];
  }
  int form = s.o.result_text;
  if (form == RT_IMPLIED) form = s.doc.nested ? RT_NESTED : RT_SIMPLE;
  if (form == RT_SIMPLE) return chartext_vector(all);
  // With no input lines the result is an empty list; splitting would otherwise give one empty
  // line.
  if (s.doc.lines.empty()) return chartext_list({});
  Doc out;
  split_lines(all, s.o.neol, eol_texts[s.o.eol], out);
  return chartext_list(out.lines);
}

static Pocket* search_result(Search& s) {
  // With one code the result is a flat vector of numbers. With several, it is a nested vector
  // holding one n-item vector per match; with no matches, an empty numeric vector is put at index
  // 0 of the empty result.
  if (!s.codes.empty()) {
    size_t n = s.codes.size();
    if (n == 1) return int_vector(s.numbers.data(), s.numbers.size());
    size_t m = s.numbers.size() / n;
    uint32_t rows = uint32_t(m);
    LocalRoot z(nested_zeros(1, &rows), true);
    if (m == 0) nested_put(z.p(), 0, int_vector(s.numbers.data(), 0));
    for (size_t i = 0; i < m; i++) nested_put(z.p(), uint32_t(i), int_vector(s.numbers.data() + i * n, n));
    return z.give();
  }
  return chartext_list(s.items);
}

// ================================================================ preparing a search

static const char32_t regex_specials[] = U"$()*+.?[\\^{|";

// Why the literal matcher cannot serve (null when it can).
static const char16_t* literal_refusal(const Search& s, bool simple_input, bool function, bool to_file,
                                       bool numeric, const std::vector<std::u32string>& trans) {
  if (!simple_input) return u"single character array input required";
  if (function) return u"transformation is a function";
  if (s.o.ic) return u"IC option is set";
  if (s.o.neol) return u"NEOL option is set";
  if (s.o.ml) return u"ML option is set";
  if (to_file) return u"output is to file";
  if (s.patterns.empty()) return u"zero search patterns";
  if (s.patterns.size() > 16) return u"too many search patterns";
  for (auto& p : s.patterns)
    if (p.empty()) return u"zero length search pattern";
  for (auto& p : s.patterns)
    if (p.find_first_of(regex_specials) != std::u32string::npos) return u"regex in search pattern";
  if (numeric && s.codes.empty()) return u"zero transformation codes";
  if (numeric && s.codes.size() > 4) return u"too many transformation codes";
  for (auto& t : trans)
    if (t.find_first_of(U"%&\\") != std::u32string::npos) return u"transformation string is not a simple literal";
  if (s.o.result_text_set) return u"Option ResultText is set";
  return nullptr;
}

// Everything the derived function and its arguments say, read into s.
// Returns whether the transformation is a function.
// The options and the patterns.
static SysOpParts read_parts(Search& s, Pocket* rec) {
  // Fills only replace, the options, the patterns and newline. block_pocket and ask_call call it
  // on its own to rebuild these from the record.
  SysOpParts parts = op_system_parts(pk(frame_slots(rec)[OS_DERIVED]));
  s.replace = parts.op == 240 + SYSOP_R;
  for (uint32_t i = 0; i < parts.noptions; i++) read_options(s.o, pk(parts.options[i]), !s.replace);
  // DotAll has no use when each line is its own block, so it is refused in line mode.
  if (s.o.mode == 'L' && s.o.dotall) fail(DOMAIN_ERROR, RM_OPT_LINE, {u"DotAll"});
  if (!is_value(parts.left)) fail(DOMAIN_ERROR, RM_REGEX_FORMAT);
  Pocket* P = pk(parts.left);
  if (is_text(P)) s.patterns.push_back(chartext_read(P));
  else if (!texts_of(P, &s.patterns)) fail(DOMAIN_ERROR, RM_REGEX_FORMAT);
  if (s.patterns.size() > 0x7FFFFFFF) fail(LIMIT_ERROR, RM_TOO_MANY_RE);
  // NEOL means any line ending; EOL CR, LF and CRLF map directly, and the other endings fall back
  // to any.
  s.newline = s.o.neol ? RXN_ANY : s.o.eol == EOL_CR ? RXN_CR : s.o.eol == EOL_LF ? RXN_LF
                                 : s.o.eol == EOL_CRLF ? RXN_CRLF : RXN_ANY;
  return parts;
}

// The compile-option word the options give.
static uint32_t compile_options(const Search& s) {
  uint32_t options = RX_DEFAULT | s.newline << RX_NEWLINE_SHIFT;
  if (s.o.ic) options |= RX_CASELESS;
  if (s.o.mode == 'M') options |= RX_MULTILINE;
  if (s.o.dotall) options |= RX_DOTALL;
  if (!s.o.greedy) options |= RX_UNGREEDY;
  return options;
}

// ================================================================ native files

// The file tied to `tie`, read whole from its start and decoded into lines:
// by its byte-order mark when it has one, else in the InEnc encoding. The
// lines are then searched as a vector of lines would be.
static void read_tied(Search& s, int64_t tie, const std::u32string& eol) {
  // The tie number gives a descriptor, and the whole file is read with pread from its start,
  // whatever the file's position. The file is limited to 2^31-1 bytes.
  int fd = qnfiles_descriptor(tie);
  if (fd < 0) fail(FILE_TIE_ERROR, RM_IN_NOT_TIED);
  struct stat st;
  if (fstat(fd, &st) != 0) raise_error(FILE_ACCESS_ERROR);
  if (uint64_t(st.st_size) > 0x7FFFFFFFull) fail(LIMIT_ERROR, RM_TEXT_LONG);
  std::string data(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t k = pread(fd, data.data() + got, data.size() - got, off_t(got));
    if (k < 0) raise_error(FILE_ACCESS_ERROR);
    // A read of 0 bytes ends the loop early, and data is cut to what was read.
    if (k == 0) break;
    got += size_t(k);
  }
  data.resize(got);
  auto p = reinterpret_cast<const uint8_t*>(data.data());
  size_t skip;
  TextEncoding e = text_bom_detect(p, data.size(), &skip);
  bool bom = e != TE_COUNT;
  int base = s.o.in_enc & 15;
  // A byte-order mark wins. Without one, an InEnc from 1 to 7 gives the encoding, and an implied
  // InEnc lets the text be guessed.
  if (!bom) e = base >= 1 && base <= 7 ? TextEncoding(base - 1) : text_guess(p, data.size());
  // The input's code (the encoding number plus 1, with 16 when a mark was present) is kept for
  // deliver to use when OutEnc is implied.
  s.in_file_code = (int(e) + 1) | (bom ? 16 : 0);
  TextLayout lay;
  if (!text_layout(e, p + skip, data.size() - skip, true, &lay)) fail(DOMAIN_ERROR, RM_IN_CHAR);
  s.doc.nested = true;
  for (const TextLine& l : lay.lines) {
    std::u32string line(l.chars, U'\0');
    text_store_line(e, p + skip, l, line.data(), 4);
    s.doc.lines.push_back(std::move(line));
    s.doc.ends.push_back(eol);
  }
  // Every line but the last ends with the EOL text.
  if (!s.doc.ends.empty()) s.doc.ends.back().clear();
}

// The result, or, when it goes to a native file, the result's text appended
// to the file (the lines each with the EOL ending) in the OutEnc encoding,
// or in the input file's own when OutEnc is implied. A byte-order mark is
// written only at the start of an empty file. Gives the count of bytes
// written. Consumes z.
static Pocket* deliver(Search& s, Pocket* z_in) {
  // A simple text is written as it is; a list of texts has the EOL text after each line. The
  // encoding is OutEnc, else the input file's, else 3. The bytes are appended at the file's end,
  // and the result is the number of bytes written.
  LocalRoot z(z_in, true);
  if (s.out_fd < 0) return z.give();
  std::vector<std::u32string> lines;
  bool simple = is_array(z.p()) && is_text(z.p());
  if (simple) lines.push_back(chartext_read(z.p()));
  else if (!is_array(z.p()) || !texts_of(z.p(), &lines)) fail(DOMAIN_ERROR, RM_OUT_ARRAY);
  int code = s.o.out_enc ? s.o.out_enc : s.in_file_code ? s.in_file_code : 3;
  int base = code & 15;
  if (base < 1 || base > 7) base = 3;
  TextWriter w(TextEncoding(base - 1), LE_NONE);
  struct stat st;
  if (fstat(s.out_fd, &st) != 0) raise_error(FILE_ACCESS_ERROR);
  if ((code & 16) && st.st_size == 0 && text_has_bom(w.enc)) w.bom();
  const char32_t* eol = eol_texts[s.o.eol];
  for (const std::u32string& l : lines) {
    for (char32_t c : l) w.put(uint32_t(c));
    if (!simple)
      for (const char32_t* q = eol; *q; q++) w.put(uint32_t(*q));
  }
  if (w.failed) fail(DOMAIN_ERROR, RM_OUT_TRANSLATE);
  off_t at = lseek(s.out_fd, 0, SEEK_END);
  if (at < 0) raise_error(FILE_ACCESS_ERROR);
  size_t put = 0;
  while (put < w.out.size()) {
    ssize_t k = pwrite(s.out_fd, w.out.data() + put, w.out.size() - put, at + off_t(put));
    // A write of 0 bytes is treated as an error, so the loop always makes progress.
    if (k <= 0) raise_error(FILE_ACCESS_ERROR);
    put += size_t(k);
  }
  return make_int_scalar(int64_t(put));
}

// Reads the whole request into s and returns whether the transformation is a function.
static bool prepare(Search& s, Pocket* rec) {
  SysOpParts parts = read_parts(s, rec);
  bool search = !s.replace;
  // Transformations.
  std::vector<std::u32string> trans;
  // A right operand that is not an array value is a transformation function.
  bool function = !is_value(parts.right), numeric = false;
  if (!function) {
    Pocket* T = pk(parts.right);
    if (is_text(T)) {
      trans.push_back(chartext_read(T));
    } else if (plain_number_type(eltype_of(T)) && rank_of(T) <= 1) {
      // Numeric codes are allowed only for ⎕S: from 1 to 4 codes, each 0, 1, 2 or 3.
      if (!search) fail(DOMAIN_ERROR, RM_TRANS_FORMAT);
      numeric = true;
      uint32_t n = count_of(T);
      if (n == 0 || n > 4) fail(DOMAIN_ERROR, RM_TRANS_FORMAT);
      for (uint32_t i = 0; i < n; i++) {
        double d = plain_number_at(T, i);
        if (d != 0 && d != 1 && d != 2 && d != 3) fail(DOMAIN_ERROR, RM_TRANS_FORMAT);
        s.codes.push_back(int(d));
      }
    } else if (!texts_of(T, &trans)) {
      fail(DOMAIN_ERROR, RM_TRANS_FORMAT);
    }
    // Text transformations must be either one for all patterns or one for each pattern.
    if (!numeric && trans.size() != 1 && trans.size() != s.patterns.size()) fail(DOMAIN_ERROR, RM_TRANS_FORMAT);
  }
  // Output to a native file.
  Addr left = frame_slots(rec)[OS_LEFT];
  // A left argument means the result is appended to the native file with that tie number.
  bool to_file = is_pocket_ref(left);
  if (to_file) {
    Pocket* L = pk(left);
    if (!is_array(L) || rank_of(L) != 0 || !plain_number_type(eltype_of(L))) fail(DOMAIN_ERROR, RM_OUT_DEST);
    int64_t tie;
    if (!single_whole(L, &tie)) fail(DOMAIN_ERROR, RM_OUT_DEST);
    s.out_fd = qnfiles_descriptor(tie);
    if (s.out_fd < 0) fail(FILE_TIE_ERROR, RM_OUT_NOT_TIED);
  }
  // Input.
  Pocket* W = pk(frame_slots(rec)[OS_RIGHT]);
  std::u32string eol = eol_texts[s.o.eol];
  bool simple = false;
  int64_t tie;
  // The input is one of: a text, a nested vector of texts, an empty vector, or a negative scalar
  // tie number. Anything else is an invalid input source.
  if (is_array(W) && is_text(W)) {
    simple = true;
    std::u32string text = chartext_read(W);
    // A simple text is split into lines only under NEOL; otherwise it is one line.
    if (s.o.neol) {
      split_lines(text, true, eol, s.doc);
    } else {
      s.doc.lines.push_back(std::move(text));
      s.doc.ends.push_back(U"");
    }
  } else if (is_array(W) && eltype_of(W) == nested && texts_of(W, &s.doc.lines)) {
    s.doc.nested = true;
    s.doc.ends.assign(s.doc.lines.size(), eol);
    if (!s.doc.ends.empty()) s.doc.ends.back().clear();
  } else if (is_array(W) && rank_of(W) == 1 && count_of(W) == 0) {
    s.doc.nested = true;
  } else if (single_whole(W, &tie) && tie < 0 && rank_of(W) == 0) {
    read_tied(s, tie, eol);
  } else {
    fail(DOMAIN_ERROR, RM_IN_SOURCE);
  }
  if (s.doc.lines.size() > 0x7FFFFFFF) fail(LIMIT_ERROR, RM_TOO_MANY_BLOCKS);
  // Modes D and M join the lines with their endings into one document and record where each line
  // starts. At least one start is kept, so code_place's upper_bound minus 1 never falls before the
  // first entry.
  if (s.o.mode != 'L') {
    for (size_t i = 0; i < s.doc.lines.size(); i++) {
      s.line_starts.push_back(s.document.size());
      s.document += s.doc.lines[i];
      s.document += s.doc.ends[i];
    }
    if (s.line_starts.empty()) s.line_starts.push_back(0);
  }
  // The literal matcher, or the regular expressions.
  const char16_t* why = literal_refusal(s, simple, function, to_file, numeric, trans);
  // Optimise 2 requires the literal matcher, 1 uses it when it can serve, and 0 never uses it.
  if (s.o.optimise == 2 && why) fail(DOMAIN_ERROR, RM_OPTIMISE, {why});
  s.literal = s.o.optimise >= 1 && !why;
  // With Optimise 2, the literal matcher's refusal of zero patterns is reported first.
  if (s.patterns.empty()) fail(DOMAIN_ERROR, RM_REGEX_FORMAT);
  std::string u;
  // Transformations are converted only to check that they have a UTF-8 form; the bytes are
  // discarded.
  for (auto& t : trans) {
    u.clear();
    if (!regex_utf8(t.data(), t.size(), u)) fail(DOMAIN_ERROR, RM_TO_UTF8);
  }
  uint32_t options = compile_options(s);
  uint32_t most = 1;
  for (size_t i = 0; i < s.patterns.size(); i++) {
    const std::u32string& p = s.patterns[i];
    if (p.empty()) fail(DOMAIN_ERROR, RM_REGEX_FORMAT);
    u.clear();
    if (!regex_utf8(p.data(), p.size(), u)) fail(DOMAIN_ERROR, RM_TO_UTF8);
    if (s.literal) {
      // A null entry keeps res indexed like patterns.
      s.res.push_back(nullptr);
      continue;
    }
    RegexError err;
    RegexRef re = regex_compile(u, options, &err);
    if (!re) fail(DOMAIN_ERROR, RM_REGEX, {uint32_t(i), err.offset, err.text});
    // A pattern with 64 or more subpatterns is refused, which keeps its pairs within MAX_PAIRS.
    if (regex_captures(*re) >= MAX_PAIRS) fail(DOMAIN_ERROR, RM_TOO_MANY_SUB);
    most = std::max(most, regex_captures(*re) + 1);
    s.res.push_back(re);
  }
  // For example, a pattern with 2 subpatterns makes most 3 and the stride 9.
  s.stride = 3 + 2 * most;
  for (size_t i = 0; i < s.patterns.size() && !trans.empty(); i++)
    s.pieces.push_back(parse_transformation(trans[trans.size() == 1 ? 0 : i], s.res[i].get()));
  s.found = function ? found_record : s.replace ? found_replace : numeric ? found_codes : found_strings;
  return function;
}

// Runs the search over every block.
static void run_search(Search& s) {
  uint32_t nb = block_count(s);
  if (s.literal) {
    // The literal matcher never reaches the library: its text is checked here.
    std::string u;
    for (uint32_t b = 0; b < nb; b++) {
      std::u32string_view t = block_text(s, b);
      for (char32_t c : t)
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) fail(DOMAIN_ERROR, RM_TO_UTF8);
    }
  }
  for (uint32_t b = 0; b < nb; b++) {
    // An interrupt is checked every 1024 blocks.
    if ((b & 1023) == 1023) interrupt_check();
    search_block(s, b);
    if (s.replace) {
      // The block's text after its last match is appended, and outs stays indexed like the blocks.
      if (s.copied < s.block.size()) s.cur.append(s.block.substr(s.copied));
      s.outs.push_back(std::move(s.cur));
      s.cur.clear();
    }
  }
}

// ================================================================ transformation functions
//
// The record's own slots: OS_A the match table (int32, stride words a
// match: block, pattern, pairs, then the offset pairs), OS_B the values
// the calls gave, OS_C the text of the block last shown to the function.
// Plain: OP_I the match being called for, OP_N the matches, OP_K the
// stride, OP_J the block in OS_C plus 1, OP_STAGE 1 while calling.

static Pocket* int_list(const std::vector<int64_t>& v) { return int_vector(v.data(), v.size()); }

// Consumes v_in and assigns it as a variable of that name in the namespace, creating the name if
// needed.
static void ns_put(LocalRoot& ns, const char16_t* name, Pocket* v_in) {
  LocalRoot v(v_in, true);
  uint32_t len = uint32_t(std::char_traits<char16_t>::length(name));
  Pocket* s = sym_find_in(ns_body(ns.a), name, len, wchar16, sym_create_standard);
  sym_assign(s, addr_of(v.give()), NC_VARIABLE);
}

// A match table that does not fit what it is read against: only a record
// that a damaged workspace brought can hold one.
[[noreturn]] static void record_damaged() { raise_error(DOMAIN_ERROR); }

// The text of block b: the line of a nested input in line mode, else the
// part of the input document the block covers.
static Pocket* block_pocket(Pocket* rec, uint32_t b) {
  Pocket* W = pk(frame_slots(rec)[OS_RIGHT]);
  Search s;
  read_parts(s, rec);
  if (s.o.mode == 'L' && is_array(W) && eltype_of(W) == nested) {
    if (b >= count_of(W)) record_damaged();
    return chartext_vector(chartext_read(pk(slots_of(W)[b])));
  }
  prepare(s, rec);
  if (b >= block_count(s)) record_damaged();
  return chartext_vector(block_text(s, b));
}

// Whether the match's first pair lies in a block of `len` characters.
static bool match_in_block(const int32_t* m, size_t len) {
  return m[3] >= 0 && m[3] <= m[4] && size_t(m[4]) <= len;
}

// Calls the transformation function for row i of the match table. The text of the row's block is
// fetched again only when the block differs from the one held in OS_C (OP_J is block plus 1, with
// 0 meaning none). The pattern is recompiled only to learn its subpattern names, and a namespace
// of the match's details is built for the function.
static bool ask_call(LocalRoot& rec, uint32_t i) {
  uint32_t* P = frame_plain(rec.p());
  uint32_t stride = P[OP_K];
  std::vector<int32_t> m(stride);
  std::memcpy(m.data(), static_cast<int32_t*>(data_of(pk(frame_slots(rec.p())[OS_A]))) + size_t(i) * stride,
              stride * 4);
  uint32_t b = uint32_t(m[0]), p = uint32_t(m[1]), np = uint32_t(m[2]);
  // np counts the whole match as pair 0, and the row must have room for all its pairs.
  if (np == 0 || 3 + 2ull * np > stride) record_damaged();
  if (P[OP_J] != b + 1) {
    Pocket* t = block_pocket(rec.p(), b);
    Addr* S = frame_slots(rec.p());
    Addr old = S[OS_C];
    // The new text is stored before the old one is released.
    S[OS_C] = addr_of(t);
    if (is_pocket_ref(old)) release(pk(old));
    frame_plain(rec.p())[OP_J] = b + 1;
  }
  std::u32string block = chartext_read(pk(frame_slots(rec.p())[OS_C]));
  if (!match_in_block(m.data(), block.size())) record_damaged();
  SysOpParts parts = op_system_parts(pk(frame_slots(rec.p())[OS_DERIVED]));
  Pocket* pats = pk(parts.left);
  // A single text pattern allows only pattern 0.
  if (is_text(pats) ? p != 0 : p >= count_of(pats)) record_damaged();
  std::u32string pattern = is_text(pats) ? chartext_read(pats) : chartext_read(pk(slots_of(pats)[p]));
  bool replace = parts.op == 240 + SYSOP_R;
  std::vector<std::u32string> names;
  {
    Search s;
    read_parts(s, rec.p());
    std::string u;
    regex_utf8(pattern.data(), pattern.size(), u);
    RegexRef re = regex_compile(u, compile_options(s), nullptr);
    // Names for subpatterns 1 to np-1; they are empty when the pattern does not compile.
    for (uint32_t k = 1; k < np; k++) names.push_back(re ? chartext_from_utf8(regex_capture_name(*re, k)) : U"");
  }
  std::vector<int64_t> offsets, lengths;
  for (uint32_t k = 0; k < np; k++) {
    int64_t a = m[3 + 2 * k], z = m[4 + 2 * k];
    offsets.push_back(a);
    // A pair that took no part has length -1.
    lengths.push_back(a < 0 ? -1 : z - a);
  }
  LocalRoot ns(ns_new(sym_current_ns(), nullptr), true);
  ns_put(ns, u"Block", chartext_vector(block));
  ns_put(ns, u"Pattern", chartext_vector(pattern));
  ns_put(ns, u"Match", chartext_vector(std::u32string_view(block).substr(size_t(m[3]), size_t(m[4] - m[3]))));
  ns_put(ns, u"Offsets", int_list(offsets));
  ns_put(ns, u"Lengths", int_list(lengths));
  ns_put(ns, u"Names", chartext_list(names));
  ns_put(ns, u"ReplaceMode", make_int_scalar(replace));
  ns_put(ns, u"TextOnly", make_int_scalar(1));
  ns_put(ns, u"PatternNum", make_int_scalar(p));
  ns_put(ns, u"BlockNum", make_int_scalar(b));
  parts = op_system_parts(pk(frame_slots(rec.p())[OS_DERIVED]));
  return op_ask(rec.p(), parts.right, 0, ns.a);
}

// The result from the matches and the values the calls gave.
static bool assemble(LocalRoot& rec) {
  Search s;
  prepare(s, rec.p());
  uint32_t n = frame_plain(rec.p())[OP_N], stride = frame_plain(rec.p())[OP_K];
  if (!s.replace) {
    // The values given, in match order; calls that gave none add nothing.
    uint32_t k = 0;
    // k counts the calls that gave a value; each flag is 0 or 1.
    for (uint32_t i = 0; i < n; i++) k += static_cast<uint8_t*>(data_of(pk(frame_slots(rec.p())[OS_D])))[i];
    LocalRoot z(nested_zeros(1, &k), true);
    uint32_t j = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (!static_cast<uint8_t*>(data_of(pk(frame_slots(rec.p())[OS_D])))[i]) continue;
      Addr va = slots_of(pk(frame_slots(rec.p())[OS_B]))[i];
      if (!is_pocket_ref(va)) record_damaged();
      Pocket* v = pk(va);
      // OS_B keeps its own reference, so the result takes a new one.
      take_ref(v);
      nested_put(z.p(), j++, v);
    }
    // With no values, an empty character vector is put at index 0 of the empty result.
    if (k == 0) nested_put(z.p(), 0, chartext_vector(U""));
    return op_finish(rec.p(), deliver(s, struct_finish(z.give())));
  }
  uint32_t nb = block_count(s), i = 0;
  for (uint32_t b = 0; b < nb; b++) {
    s.block = block_text(s, b);
    s.cur.clear();
    s.copied = 0;
    for (; i < n; i++) {
      const int32_t* m = static_cast<int32_t*>(data_of(pk(frame_slots(rec.p())[OS_A]))) + size_t(i) * stride;
      // The rows are in block order, so a row for another block ends this block's matches.
      if (uint32_t(m[0]) != b) break;
      Addr va = slots_of(pk(frame_slots(rec.p())[OS_B]))[i];
      // rs_resume requires a value from every ⎕R call, so a missing one means the record is
      // damaged.
      if (!match_in_block(m, s.block.size()) || !is_pocket_ref(va)) record_damaged();
      Pocket* v = pk(va);
      replace_put(s, m[3], m[4], chartext_read(v));
    }
    if (s.copied < s.block.size()) s.cur.append(s.block.substr(s.copied));
    s.outs.push_back(std::move(s.cur));
    s.cur.clear();
  }
  return op_finish(rec.p(), deliver(s, replace_result(s)));
}

// Without a function the result is built at once. With one, the match table, a value slot for each
// match and the given flags are stored in the record, the plain words are set, and the first call
// is made, or the result is assembled at once when there are no matches.
static bool rs_start(LocalRoot& rec) {
  Search s;
  bool function = prepare(s, rec.p());
  run_search(s);
  if (!function) return op_finish(rec.p(), deliver(s, s.replace ? replace_result(s) : search_result(s)));
  uint32_t n = uint32_t(s.table.size() / s.stride);
  {
    Pocket* t = new_vector(int32, uint32_t(s.table.size()));
    std::memcpy(data_of(t), s.table.data(), s.table.size() * 4);
    // The given flags are also marked fixed-type, because both are read as raw words and bytes.
    t->type |= TW_FIXED_TYPE;   // read as int32 words: never narrowed
    frame_slots(rec.p())[OS_A] = addr_of(t);
    Pocket* v = nested_zeros(1, &n);
    frame_slots(rec.p())[OS_B] = addr_of(v);
    Pocket* given = new_vector(int8, n);
    std::memset(data_of(given), 0, n);
    given->type |= TW_FIXED_TYPE;
    frame_slots(rec.p())[OS_D] = addr_of(given);
  }
  uint32_t* P = frame_plain(rec.p());
  P[OP_N] = n;
  P[OP_I] = 0;
  P[OP_K] = s.stride;
  P[OP_J] = 0;
  P[OP_STAGE] = 1;
  if (n == 0) return assemble(rec);
  return ask_call(rec, 0);
}

// Takes the function's result from OS_VALUE and clears the slot. For ⎕R the result must be a
// character vector or an empty vector; for ⎕S any value, or none, is accepted. The value is
// stored, the match counter advances, and the next call or the final assembly follows.
static bool rs_resume(LocalRoot& rec) {
  uint32_t* P = frame_plain(rec.p());
  uint32_t i = P[OP_I];
  Addr* S = frame_slots(rec.p());
  Addr v = S[OS_VALUE];
  S[OS_VALUE] = 0;
  LocalRoot rv(is_pocket_ref(v) ? pk(v) : nullptr, true);
  bool replace = op_system_parts(pk(S[OS_DERIVED])).op == 240 + SYSOP_R;
  if (replace) {
    if (!rv.p()) fail(DOMAIN_ERROR, RM_FN_VALUE);
    // An empty vector of any type is accepted as empty replacement text.
    if (!is_array(rv.p()) || rank_of(rv.p()) > 1 || (!chartext_is(rv.p()) && count_of(rv.p()) != 0))
      fail(DOMAIN_ERROR, RM_FN_CHARS);
  }
  if (rv.p()) {
    LocalRoot vals(pk(frame_slots(rec.p())[OS_B]));
    nested_put(vals.p(), i, rv.give());
    static_cast<uint8_t*>(data_of(pk(frame_slots(rec.p())[OS_D])))[i] = 1;
  }
  P = frame_plain(rec.p());
  P[OP_I] = ++i;
  if (exec_weak_interrupt) interrupt_check();
  if (i < P[OP_N]) return ask_call(rec, i);
  return assemble(rec);
}

// A record that a loaded workspace brings, waiting for a transformation
// function: the match table, the values and the flags of the calls made, with
// the sizes the plain words give. The entries of the table are checked as
// they are read. Nothing else is kept: the patterns are compiled again from
// their text and the input read again when the next block is needed.
static bool rs_resumable(Pocket* rec) {
  // Accepts a record only at stage 1 with all three vectors of the right type and size, a stride
  // of at least 5 (three words plus one pair), a next match index within range, a block text
  // whenever OP_J names one, a pattern value and a right operand that is a function.
  const uint32_t* P = frame_plain(rec);
  Addr* S = frame_slots(rec);
  auto vector = [](Addr a, ElType t) -> Pocket* {
    if (!is_pocket_ref(a)) return nullptr;
    Pocket* v = pk(a);
    return is_array(v) && rank_of(v) == 1 && eltype_of(v) == t ? v : nullptr;
  };
  Pocket* table = vector(S[OS_A], int32);
  Pocket* values = vector(S[OS_B], nested);
  Pocket* given = vector(S[OS_D], int8);
  uint32_t n = P[OP_N], stride = P[OP_K];
  if (P[OP_STAGE] != 1 || !table || !values || !given || stride < 5 || P[OP_I] >= n) return false;
  if (uint64_t(n) * stride != count_of(table) || count_of(values) != n || count_of(given) != n) return false;
  if (P[OP_J] && !(is_pocket_ref(S[OS_C]) && chartext_is(pk(S[OS_C])))) return false;
  SysOpParts parts = op_system_parts(pk(S[OS_DERIVED]));
  return is_value(parts.left) && parts.right && !is_value(parts.right);
}

// Stage 0 means the search has not started; any other stage resumes after a call.
static bool rs_step(Pocket* rec_in) {
  LocalRoot rec(rec_in);
  if (frame_plain(rec.p())[OP_STAGE] == 0) return rs_start(rec);
  return rs_resume(rec);
}

// ================================================================ registration

void quadrs_register() {
  // The ids are looked up before either operator can raise one of these messages.
  find_message_ids();
  // Both operators share one step function; read_parts tells them apart by the derived function's
  // op.
  sysname_set_operator(SYSOP_R, reinterpret_cast<SysOperator>(rs_step));
  sysname_set_operator(SYSOP_S, reinterpret_cast<SysOperator>(rs_step));
  operator_fn[240 + SYSOP_R] = op_apply;
  operator_fn[240 + SYSOP_S] = op_apply;
  op_set_system_resumable(240 + SYSOP_R, rs_resumable);
  op_set_system_resumable(240 + SYSOP_S, rs_resumable);
}
