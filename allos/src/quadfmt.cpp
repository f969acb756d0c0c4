/*
 * Implements dyadic ⎕FMT, turning a format string and a right argument of simple items into a
 * character matrix. Parser turns the left argument into a Spec: phrases plus a flat list of group
 * open and close items. read_item copies each right item into an ItemData, and each of an item's
 * columns becomes one Column. run then walks the Spec with a Walker twice: first with an Output
 * that writes nothing, only to learn the result's width, then again to fill the allocated matrix,
 * with Renderer building numeric fields. The result is wchar8 when widest_character finds every
 * character that can appear below 256, else wchar32.
 */
#include "quadfmt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "display.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"
#include "sysname.h"
#include "sysvar.h"

// The system-name index byte under which quadfmt_register installs the dyadic handler.
constexpr uint8_t FN_FMT = 0x75;
// number() raises FORMAT_ERROR as soon as the digits read so far exceed this, so "16380" fails on
// its last digit; this bounds counts, widths, digit counts and K scales.
constexpr int64_t MAX_NUMBER = 16379;   // the largest number a format may hold
// The top-level list is depth 0, and element refuses a "(" that would go deeper than this.
constexpr int MAX_GROUP_DEPTH = 15;
// Phrase applications one ⎕FMT may make beyond one per column: a guard
// against formats whose nested repetitions produce nothing for ages.
constexpr uint64_t STEP_ALLOWANCE = uint64_t(1) << 26;

namespace {

// Bits of Phrase::flags. flag() rejects a repeat of B, C, L, Z or K; QO is set directly for each
// O, so several O qualifiers may be given.
enum QualifierFlag : uint32_t { QB = 1, QC = 2, QL = 4, QZ = 8, QK = 16, QO = 32 };
// Positions in Phrase::decorations and indices into Phrase::deco for M, N, P, Q, R and S.
enum Decoration { DM, DN, DP, DQ, DR, DS, DECORATIONS };
// Indices into Phrase::sym, which S can override one by one.
enum Symbol { SYM_9, SYM_Z, SYM_STAR, SYM_POINT, SYM_COMMA, SYM_UNDER, SYM_ZERO, SYM_BLANK, SYMBOLS };
constexpr char32_t standard_symbols[SYMBOLS] = {U'9', U'Z', U'*', U'.', U',', U'_', U'0', U' '};

struct Phrase {
  uint32_t rep = 1;
  char32_t code = 0;          // A E F G I T X, or 0 for a text phrase
  int64_t width = 0;          // T: the position (0: none given); X: the count
  bool has_width = false;
  // E: the significant digits shown; F: the digits after the point.
  int64_t digits = 0;
  // K's power of ten, added to the exponent of every nonzero value before rounding.
  int64_t scale = 0;
  uint32_t flags = 0;
  uint32_t decorations = 0;   // bit i: decoration i given
  std::u32string deco[DECORATIONS];
  std::vector<std::pair<double, std::u32string>> values;   // O qualifiers
  std::u32string text;        // a text phrase's text; G's pattern
  std::u32string minus;       // what stands before a negative number: M's text, else "¯"
  // Starts as standard_symbols and is then changed by S.
  char32_t sym[SYMBOLS];
};

// The format as a flat list: phrases, and the two ends of each group.
enum ItemKind : uint8_t { IT_PHRASE, IT_OPEN, IT_CLOSE };
struct SpecItem {
  ItemKind kind;
  uint32_t rep;    // IT_OPEN: the group's count
  uint32_t link;   // IT_PHRASE: the phrase; IT_CLOSE: its IT_OPEN item
};

// Phrases are held once and referred to from items by index, so a repeated group reuses the same
// Phrase objects.
struct Spec {
  std::vector<Phrase> phrases;
  std::vector<SpecItem> items;
};

// These codes, together with A, are the only phrases that consume a column in run.
bool is_numeric_code(char32_t c) { return c == U'E' || c == U'F' || c == U'G' || c == U'I'; }

// ================================================================ parsing

class Parser {
 public:
  // Keeps a reference to s, so the string must outlive the parser.
  Parser(const std::u32string& s, Spec* spec) : s_(s), spec_(spec) {}

  // list returns at the end of the text or at a ")", so anything left over can only be a ")" with
  // no matching "(".
  void parse() {
    list(0);
    if (at_end()) return;
    fail();   // a ")" with no "(" to match
  }

 private:
  const std::u32string& s_;
  Spec* spec_;
  size_t i_ = 0;

  // Every syntax error in the format raises FORMAT_ERROR.
  [[noreturn]] static void fail() { raise_error(FORMAT_ERROR); }
  void skip() {
    while (i_ < s_.size() && s_[i_] == U' ') i_++;
  }
  bool at_end() {
    skip();
    return i_ >= s_.size();
  }
  // Returns 0 at the end of the text; 0 matches no expected character, so callers treat it as the
  // end.
  char32_t peek() {
    skip();
    return i_ < s_.size() ? s_[i_] : 0;
  }
  static bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
  // "<" closes with ">" and "⊂" with "⊃"; the other three close with themselves.
  static bool is_delimiter(char32_t c) {
    return c == U'<' || c == U'⊂' || c == U'¨' || c == U'⍞' || c == U'⎕';
  }

  // Leading blanks are skipped by peek, but the digits themselves must be contiguous, so "1 2"
  // reads 1 and leaves "2" as the next token.
  int64_t number() {
    if (!is_digit(peek())) fail();
    int64_t n = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      n = n * 10 + (s_[i_++] - U'0');
      if (n > MAX_NUMBER) fail();
    }
    return n;
  }

  // The sign must be followed at once by a digit: "X¯3" gives ¯3, while "X¯ 3" fails.
  int64_t signed_number() {
    bool negative = false;
    char32_t c = peek();
    if (c == U'¯' || c == U'-') {
      negative = true;
      i_++;
      if (i_ >= s_.size() || !is_digit(s_[i_])) fail();
    }
    int64_t n = number();
    return negative ? -n : n;
  }

  // Returns the text verbatim, blanks included, up to the first closing character; the closing
  // character cannot appear in the text, and a missing close fails.
  std::u32string delimited() {
    char32_t open = peek();
    if (!is_delimiter(open)) fail();
    char32_t close = open == U'<' ? U'>' : open == U'⊂' ? U'⊃' : open;
    size_t start = ++i_;
    while (i_ < s_.size() && s_[i_] != close) i_++;
    if (i_ >= s_.size()) fail();
    std::u32string t = s_.substr(start, i_ - start);
    i_++;
    return t;
  }

  // An empty element fails in qualifiers_and_code, so an empty format or a doubled comma raises
  // FORMAT_ERROR.
  void list(int depth) {
    for (;;) {
      element(depth);
      char32_t c = peek();
      if (c == 0 || c == U')') return;
      if (c != U',') fail();
      i_++;
    }
  }

  // An optional count followed by either a parenthesised group or a single phrase.
  void element(int depth) {
    int64_t rep = 1;
    bool counted = false;
    if (is_digit(peek())) {
      rep = number();
      counted = true;
    }
    if (peek() == U'(') {
      // An explicit count of 0 before a group fails; a group with no count repeats once.
      if (counted && rep == 0) fail();
      if (depth + 1 > MAX_GROUP_DEPTH) fail();
      i_++;
      // The index of the IT_OPEN item, stored in IT_CLOSE so the Walker can jump back into the
      // group.
      uint32_t open = uint32_t(spec_->items.size());
      spec_->items.push_back({IT_OPEN, uint32_t(rep), 0});
      list(depth + 1);
      if (peek() != U')') fail();
      i_++;
      spec_->items.push_back({IT_CLOSE, 0, open});
      return;
    }
    // A phrase with an explicit count of 0 fails.
    if (rep == 0) fail();
    Phrase p;
    p.rep = uint32_t(rep);
    std::copy(standard_symbols, standard_symbols + SYMBOLS, p.sym);
    if (is_delimiter(peek())) {
      p.text = delimited();
    } else {
      qualifiers_and_code(&p);
    }
    // The link is the index the phrase is about to take in spec_->phrases.
    spec_->items.push_back({IT_PHRASE, 0, uint32_t(spec_->phrases.size())});
    spec_->phrases.push_back(std::move(p));
  }

  // Rejects a qualifier given twice, so "BBI5" fails.
  void flag(Phrase* p, uint32_t f) {
    if (p->flags & f) fail();
    p->flags |= f;
    i_++;
  }

  // Reads qualifiers in any order until a code letter ends the phrase.
  void qualifiers_and_code(Phrase* p) {
    for (;;) {
      char32_t c = peek();
      switch (c) {
        case U'B': flag(p, QB); continue;
        case U'C': flag(p, QC); continue;
        case U'L': flag(p, QL); continue;
        case U'Z': flag(p, QZ); continue;
        case U'K':
          flag(p, QK);
          // K's scale follows it at once, as in "K3" or "K¯2".
          p->scale = signed_number();
          continue;
        case U'M': case U'N': case U'P': case U'Q': case U'R': case U'S': {
          int d = c == U'M' ? DM : c == U'N' ? DN : c == U'P' ? DP : c == U'Q' ? DQ : c == U'R' ? DR : DS;
          if (p->decorations & (1u << d)) fail();
          p->decorations |= 1u << d;
          i_++;
          p->deco[d] = delimited();
          continue;
        }
        // The value is an optional decimal, built by adding each fractional digit times a falling
        // power of ten, and it defaults to 0: "O1.5<x>" gives the pair (1.5, "x").
        case U'O': {
          i_++;
          p->flags |= QO;
          double v = 0;
          if (is_digit(peek())) {
            v = double(number());
            if (peek() == U'.') {
              i_++;
              double scale = 0.1;
              if (!is_digit(peek())) fail();
              while (i_ < s_.size() && is_digit(s_[i_])) {
                v += scale * (s_[i_++] - U'0');
                scale /= 10;
              }
            }
          }
          p->values.emplace_back(v, delimited());
          continue;
        }
        case U'A': case U'I':
          i_++;
          p->code = c;
          p->width = number();
          p->has_width = true;
          break;
        case U'X':
          i_++;
          p->code = c;
          p->width = signed_number();
          p->has_width = true;
          break;
        // E and F need width.digits, as in "F8.2"; a missing point or missing digits fails.
        case U'E': case U'F':
          i_++;
          p->code = c;
          p->width = number();
          p->has_width = true;
          if (peek() != U'.') fail();
          i_++;
          p->digits = number();
          break;
        // T's position is optional; with none, run moves to the furthest position reached so far.
        case U'T':
          i_++;
          p->code = c;
          if (is_digit(peek())) {
            p->width = number();
            p->has_width = true;
          }
          break;
        // G's field width is the pattern's length.
        case U'G':
          i_++;
          p->code = c;
          p->text = delimited();
          p->width = int64_t(p->text.size());
          break;
        default:
          fail();
      }
      // Only a code letter reaches this point, because qualifiers continue the loop; it ends the
      // qualifier loop.
      break;
    }
    // Without M, a negative number is preceded by "¯".
    p->minus = p->decorations & (1u << DM) ? p->deco[DM] : U"¯";
    bool qualified = p->flags || p->decorations;
    // Qualifiers and decorations are allowed only with E, F, G and I, so "BA5" or "CX2" fails.
    if (!is_numeric_code(p->code) && qualified) fail();
    // Runs last because which symbols may be replaced depends on the code.
    if (p->decorations & (1u << DS)) substitutions(p);
  }

  // S<…>: pairs of (standard symbol, replacement).
  static void substitutions(Phrase* p) {
    const std::u32string& t = p->deco[DS];
    // An odd length leaves a symbol without a replacement.
    if (t.size() % 2) fail();
    bool seen[SYMBOLS] = {};
    for (size_t k = 0; k < t.size(); k += 2) {
      const char32_t* at = std::find(standard_symbols, standard_symbols + SYMBOLS, t[k]);
      if (at == standard_symbols + SYMBOLS) fail();
      int s = int(at - standard_symbols);
      // Each standard symbol may be replaced only once.
      if (seen[s]) fail();
      seen[s] = true;
      // 9 and Z may be replaced only under G, and the point only under F.
      bool allowed = s == SYM_9 || s == SYM_Z ? p->code == U'G'
                     : s == SYM_POINT         ? p->code == U'F'
                     : s == SYM_ZERO          ? p->code != U'G'
                                              : true;
      if (!allowed) fail();
      p->sym[s] = t[k + 1];
    }
    // The pattern code tells digit positions apart by these two symbols, so they must stay
    // distinct.
    if (p->sym[SYM_9] == p->sym[SYM_Z]) fail();
  }
};

// ================================================================ the right argument

enum ValueKind : uint8_t { VK_DOUBLE, VK_INT64, VK_DECF, VK_CHAR, VK_OTHER };

// One item of the right argument (or the whole of a simple one), read out.
struct ItemData {
  // Only the vector matching kind is filled. A scalar is 1×1, a vector is n rows of one column,
  // and a matrix is rows×cols.
  ValueKind kind = VK_DOUBLE;
  uint32_t rows = 0, cols = 0;
  std::vector<double> num;
  std::vector<int64_t> i64;
  std::vector<std::array<unsigned char, 16>> dec;
  std::vector<char32_t> ch;
};

// One output column: an index into items and a column number within that item.
struct Column {
  uint32_t item;
  uint32_t j;
};

// Each item must be a simple array of rank 2 or less. decf_dpd, int64 and float64 data are copied
// raw; cmpx and rats keep no data and are rejected in run if they have rows; other numeric types
// are converted to float64 through a cursor.
void read_item(Pocket* p_in, const DisplayOptions& o, ItemData* it) {
  LocalRoot p(p_in);
  if (!is_array(p.p()) || kind_of(p.p()) != KIND_SIMPLE) raise_error(DOMAIN_ERROR);
  uint32_t r = rank_of(p.p());
  if (r > 2) raise_error(RANK_ERROR);
  // A vector becomes n rows of one column, so its elements run down the field.
  it->rows = r == 0 ? 1 : shape_of(p.p())[0];
  it->cols = r == 2 ? shape_of(p.p())[1] : 1;
  ElType t = eltype_of(p.p());
  uint32_t n = count_of(p.p());
  Cursor c;
  if (eltype_desc[t].flags & EF_CHAR) {
    it->kind = VK_CHAR;
    it->ch.resize(n);
    cursor_open(&c, &p);
    for (uint32_t k = 0; k < n; k++) {
      cursor_next(&c);
      uint32_t v = c.as_char();
      // char8 codes are mapped through the display's avu table when one is set.
      if (t == char8 && o.avu) v = uint32_t(o.avu[v & 255]);
      it->ch[k] = v;
    }
  } else if (t == decf_dpd) {
    it->kind = VK_DECF;
    it->dec.resize(n);
    std::memcpy(it->dec.data(), data_of(p.p()), size_t(n) * 16);
    return;
  } else if (t == int64) {
    it->kind = VK_INT64;
    it->i64.resize(n);
    std::memcpy(it->i64.data(), data_of(p.p()), size_t(n) * 8);
    return;
  } else if (t == cmpx || t == rats) {
    it->kind = VK_OTHER;
    return;
  } else {
    it->kind = VK_DOUBLE;
    it->num.resize(n);
    if (t == float64) {
      std::memcpy(it->num.data(), data_of(p.p()), size_t(n) * 8);
      return;
    }
    cursor_open(&c, &p);
    cursor_set_target(&c, float64);
    for (uint32_t k = 0; k < n; k++) {
      cursor_next(&c);
      it->num[k] = c.as_double();
    }
  }
  // Reached only by the paths that opened the cursor; the early returns never open one.
  p.cursor = nullptr;
}

// ================================================================ digits

// A number's significant digits: value 0.d1d2… × 10^exp; count 0 for zero.
struct Digits {
  // ASCII digits with no leading zero; the value is 0.d1d2… × 10^exp.
  char d[48];
  int count;
  int64_t exp;
  bool negative;
};

void from_number_digits(const NumberDigits& nd, Digits* g) {
  g->negative = nd.negative;
  g->exp = nd.exp;
  g->count = nd.count;
  std::memcpy(g->d, nd.d, size_t(nd.count));
  // A single "0" digit becomes count 0, the form every later step tests for zero.
  if (g->count == 1 && g->d[0] == '0') g->count = 0;
}

// Rounds to n significant digits, half away from zero.
void round_significant(Digits* g, int64_t n) {
  if (g->count == 0 || n >= g->count) return;
  if (n < 0) {
    g->count = 0;
    return;
  }
  bool up = g->d[n] >= '5';
  g->count = int(n);
  if (up) {
    int k = int(n) - 1;
    while (k >= 0 && g->d[k] == '9') k--;
    if (k < 0) {
      g->d[0] = '1';
      g->count = 1;
      g->exp++;
    } else {
      g->d[k]++;
      g->count = k + 1;
    }
  }
  while (g->count > 0 && g->d[g->count - 1] == '0') g->count--;
}

// pp is 34 when ⎕FR is 1287 and 16 otherwise; the scratch buffers are mutable so the const methods
// can reuse them.
struct Renderer {
  const Spec& spec;
  std::vector<ItemData>& items;
  int pp;   // significant digits available: 16 or 34

  // Doubles ask for at most 17 digits and are then rounded to pp; int64 gets its exact decimal,
  // with the magnitude taken by unsigned negation so the most negative value works. Example: 1200
  // gives count 2 ("12") with exp 4.
  void digits_of(const ItemData& it, size_t k, Digits* g) const {
    NumberDigits nd;
    switch (it.kind) {
      case VK_DOUBLE:
        number_digits(it.num[k], std::min(pp, 17), &nd);
        from_number_digits(nd, g);
        if (pp < 17) round_significant(g, pp);
        break;
      case VK_DECF:
        number_digits_decf(it.dec[k].data(), pp, &nd);
        from_number_digits(nd, g);
        break;
      default: {   // VK_INT64
        int64_t v = it.i64[k];
        uint64_t m = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        char buf[24];
        int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(m));
        g->negative = v < 0;
        g->exp = n;
        g->count = n;
        std::memcpy(g->d, buf, size_t(n));
        while (g->count > 0 && g->d[g->count - 1] == '0') g->count--;
        round_significant(g, pp);
      }
    }
  }

  // The value compared exactly against O qualifiers; decf goes through 17 significant digits,
  // printed as text and read back by strtod.
  double value_of(const ItemData& it, size_t k) const {
    switch (it.kind) {
      case VK_DOUBLE: return it.num[k];
      case VK_INT64: return double(it.i64[k]);
      default: {
        NumberDigits nd;
        number_digits_decf(it.dec[k].data(), 17, &nd);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s0.%.*se%d", nd.negative ? "-" : "", nd.count, nd.d, nd.exp);
        return std::strtod(buf, nullptr);
      }
    }
  }

  // R's text repeats across the field: R<ab> over width 5 gives "ababa". Without R the field is
  // filled with the blank symbol.
  static void background(const Phrase& p, char32_t* f, int64_t w) {
    if (p.decorations & (1u << DR) && !p.deco[DR].empty()) {
      const std::u32string& r = p.deco[DR];
      for (int64_t k = 0; k < w; k++) f[k] = r[size_t(k) % r.size()];
    } else {
      std::fill(f, f + w, p.sym[SYM_BLANK]);
    }
  }
  static void overflow(const Phrase& p, char32_t* f, int64_t w) { std::fill(f, f + w, p.sym[SYM_STAR]); }

  // The character of significant digit i (counted from the first digit).
  char32_t digit_at(const Phrase& p, const Digits& g, int64_t i) const {
    if (g.count == 0 || i < 0) return U'0';
    if (i < g.count) return char32_t(g.d[i]);
    return i < pp ? U'0' : p.sym[SYM_UNDER];
  }

  // Writes one numeric field of width w (G: the pattern's width) at f.
  void numeric(const Phrase& p, const ItemData& it, size_t k, char32_t* f) const {
    int64_t w = p.width;
    // An O match is tested on the unrounded value; the text goes right-aligned, or left-aligned
    // under L, and a text longer than the field overflows.
    if (p.flags & QO) {
      double v = value_of(it, k);
      for (const auto& [value, text] : p.values) {
        if (value != v) continue;
        background(p, f, w);
        if (int64_t(text.size()) > w) return overflow(p, f, w);
        int64_t at = p.flags & QL ? 0 : w - int64_t(text.size());
        std::copy(text.begin(), text.end(), f + at);
        return;
      }
    }
    Digits g;
    digits_of(it, k, &g);
    // K3 turns 1.5 into 1500 by raising the exponent, without touching the digits.
    if (g.count) g.exp += p.scale;
    if (p.code == U'G') return pattern(p, &g, f);
    if (p.code == U'E') round_significant(&g, std::max<int64_t>(p.digits, 1));
    else round_significant(&g, g.exp + (p.code == U'F' ? p.digits : 0));
    bool zero = g.count == 0;
    bool negative = g.negative && !zero;
    background(p, f, w);
    // Under B a zero shows only the background.
    if ((p.flags & QB) && zero) return;
    // A negative value takes M (or "¯") before it and N after; others take P before and Q after.
    const std::u32string& left = negative ? p.minus : p.deco[DP];
    const std::u32string& right = negative ? p.deco[DN] : p.deco[DQ];
    // The number's own characters, built right to left in a buffer no wider
    // than the field (anything wider overflows).
    int64_t room = w - int64_t(left.size()) - int64_t(right.size());
    if (room < 0) return overflow(p, f, w);
    std::vector<char32_t>& buf = scratch;
    buf.clear();
    // Returns false once the buffer has more characters than room, so every caller overflows at
    // once.
    auto put = [&](char32_t c) {
      buf.push_back(c);
      return int64_t(buf.size()) <= room;
    };
    // The buffer is filled right to left: exponent digits, "¯", "E", the fraction digits, the
    // point, then the first digit. E9.3 on 1234.5 rounds to 123 with exp 4, and reversed the
    // buffer reads "1.23E3".
    if (p.code == U'E') {
      int64_t e = zero ? 0 : g.exp - 1;
      uint64_t m = e < 0 ? uint64_t(-e) : uint64_t(e);
      do {
        if (!put(char32_t(U'0' + m % 10))) return overflow(p, f, w);
        m /= 10;
      } while (m);
      if (e < 0 && !put(U'¯')) return overflow(p, f, w);
      if (!put(U'E')) return overflow(p, f, w);
      int64_t d = std::max<int64_t>(p.digits, 1);
      for (int64_t i = d - 1; i >= 1; i--)
        if (!put(digit_at(p, g, i))) return overflow(p, f, w);
      if (d > 1 && !put(p.sym[SYM_POINT])) return overflow(p, f, w);
      if (!put(digit_at(p, g, 0))) return overflow(p, f, w);
    } else {
      int64_t d = p.code == U'F' ? p.digits : 0;
      // The fraction digits are put without a check, which is only sound because this test ensures
      // they fit.
      if (d > room) return overflow(p, f, w);
      // q = ¯1 is the first digit after the point. For 3.14 (exp 1) with two decimals, q=¯2 gives
      // '4' and q=¯1 gives '1'.
      for (int64_t q = -d; q <= -1; q++) put(digit_at(p, g, g.exp - 1 - q));
      if (d > 0 && !put(p.sym[SYM_POINT])) return overflow(p, f, w);
      // A value below 1 gets a single integer digit, 0.
      int64_t int_digits = g.count && g.exp > 0 ? g.exp : 1;
      // Checked before the loop, so a huge exponent overflows without building its digits.
      if (int_digits > room) return overflow(p, f, w);
      for (int64_t q = 0; q < int_digits; q++) {
        // Under C a comma symbol goes before every third integer digit counting from the point.
        if (q && q % 3 == 0 && (p.flags & QC) && !put(p.sym[SYM_COMMA])) return overflow(p, f, w);
        if (!put(g.count && g.exp > 0 ? digit_at(p, g, g.exp - 1 - q) : U'0')) return overflow(p, f, w);
      }
    }
    int64_t total = int64_t(left.size() + buf.size() + right.size());
    // Under Z or L the number starts at the field's left; otherwise it ends at the right edge.
    int64_t at = p.flags & QZ ? 0 : p.flags & QL ? 0 : w - total;
    std::copy(left.begin(), left.end(), f + at);
    at += int64_t(left.size());
    if (p.flags & QZ) {
      // Z fills the gap after the left decoration with the zero symbol: Z I5 on 42 gives "00042".
      for (int64_t z = total; z < w; z++) f[at++] = p.sym[SYM_ZERO];
    }
    for (size_t b = buf.size(); b-- > 0;) f[at++] = buf[b];
    std::copy(right.begin(), right.end(), f + at);
  }

  // G: the digits of the rounded value placed into the pattern.
  void pattern(const Phrase& p, Digits* g, char32_t* f) const {
    const std::u32string& pt = p.text;
    int64_t w = int64_t(pt.size());
    // G shows only integers after K's scaling, so it rounds at the units digit.
    round_significant(g, g->exp);
    bool zero = g->count == 0;
    bool negative = g->negative && !zero;
    int64_t ndig = zero ? 0 : g->exp;
    std::vector<int64_t>& pos = positions;
    pos.clear();
    for (int64_t k = 0; k < w; k++)
      if (pt[k] == p.sym[SYM_9] || pt[k] == p.sym[SYM_Z]) pos.push_back(k);
    background(p, f, w);
    // More integer digits than digit positions overflows.
    if (ndig > int64_t(pos.size())) return overflow(p, f, w);
    if (pos.empty()) {
      std::copy(pt.begin(), pt.end(), f);
      return;
    }
    int64_t first9 = -1;
    for (int64_t k : pos)
      if (pt[k] == p.sym[SYM_9]) {
        first9 = k;
        break;
      }
    // The digits fill the rightmost ndig digit positions.
    int64_t first_assigned = ndig ? pos[pos.size() - ndig] : w;
    // Printing starts at the earlier of the first digit and the first 9; Z positions before both
    // stay background.
    int64_t first_printed = std::min(first_assigned, first9 < 0 ? w : first9);
    int64_t last = pos.back();
    if (first_printed > last) first_printed = last + 1;
    // Pattern text before the first and after the last digit position is always copied.
    for (int64_t k = 0; k < pos.front(); k++) f[k] = pt[k];
    for (int64_t k = last + 1; k < w; k++) f[k] = pt[k];
    size_t slot = pos.size() - size_t(ndig);   // the index in pos of the first assigned position
    for (int64_t k = first_printed; k <= last; k++) {
      bool digit_pos = pt[k] == p.sym[SYM_9] || pt[k] == p.sym[SYM_Z];
      if (!digit_pos) {
        f[k] = pt[k];
        continue;
      }
      if (k >= first_assigned) {
        int64_t i = int64_t(slot++) - int64_t(pos.size() - size_t(ndig));
        f[k] = i < g->count ? char32_t(g->d[i]) : U'0';
      } else {
        // Positions from the first 9 on that come before the digits show the zero symbol.
        f[k] = p.sym[SYM_ZERO];
      }
    }
    const std::u32string& left = negative ? p.minus : p.deco[DP];
    const std::u32string& right = negative ? p.deco[DN] : p.deco[DQ];
    // The left decoration goes just before first_printed and the right one just after last; either
    // one not fitting overflows the whole field.
    if (int64_t(left.size()) > first_printed) return overflow(p, f, w);
    if (last + 1 + int64_t(right.size()) > w) return overflow(p, f, w);
    std::copy(left.begin(), left.end(), f + first_printed - int64_t(left.size()));
    std::copy(right.begin(), right.end(), f + last + 1);
  }

  mutable std::vector<char32_t> scratch;
  mutable std::vector<int64_t> positions;
};

// ================================================================ the passes

// Steps through the format, starting again from the first phrase
// when it runs out, until every column has had its field; the phrases that
// take no column and follow the last field are applied too.
struct Walker {
  // at indexes spec.items, and each Level records a group's IT_OPEN item and the passes it has
  // left.
  const Spec& spec;
  size_t at = 0;
  struct Level {
    uint32_t open;
    uint32_t left;
  };
  std::vector<Level> stack;

  // The next phrase, or null at the end of the format.
  const Phrase* next() {
    while (at < spec.items.size()) {
      const SpecItem& it = spec.items[at];
      if (it.kind == IT_OPEN) {
        stack.push_back({uint32_t(at), it.rep});
        at++;
      } else if (it.kind == IT_CLOSE) {
        // Example: "2(I3,X1)" yields I3, X1, I3, X1 and then leaves the group.
        if (--stack.back().left > 0) {
          at = stack.back().open + 1;
        } else {
          stack.pop_back();
          at++;
        }
      } else {
        at++;
        return &spec.phrases[it.link];
      }
    }
    return nullptr;
  }
  // Used by run when columns remain after the format ends.
  void restart() {
    at = 0;
    stack.clear();
  }
};

// What a pass does at each field and text; the measuring pass does nothing.
// A result whose characters all lie below 256 is written a byte each: the
// fields are built in `field` and copied.
struct Output {
  // In byte mode, at() hands out the field buffer and done() copies its low bytes, which keeps
  // every value because byte mode is chosen only when widest_character is below 256.
  char32_t* data = nullptr;   // rows × width
  uint8_t* bytes = nullptr;   // or this; both null while measuring
  int64_t rows = 0, width = 0;
  std::vector<char32_t> field;
  bool writing() const { return data || bytes; }
  char32_t* at(int64_t row, int64_t pos, int64_t w) {
    if (data) return data + row * width + pos;
    if (int64_t(field.size()) < w) field.resize(size_t(w));
    return field.data();
  }
  void done(int64_t row, int64_t pos, const char32_t* f, int64_t w) {
    if (!bytes) return;
    uint8_t* o = bytes + row * width + pos;
    for (int64_t k = 0; k < w; k++) o[k] = uint8_t(f[k]);
  }
};

// A long format stops for an interrupt.
void fmt_poll() {
  // Clears the pending interrupt and disarms interrupts before raising INTERRUPT.
  if (interrupt_pending && interrupts_armed) {
    interrupts_armed = false;
    interrupt_pending = false;
    raise_error(INTERRUPT);
  }
}

void run(const Spec& spec, const std::vector<Column>& cols, Renderer& r, int64_t* furthest_out,
         Output* out) {
  Walker wk{spec, 0, {}};
  int64_t pos = 0, furthest = 0;
  size_t col = 0;
  bool used_since_start = false;
  // Every repetition of every phrase counts as a step, so deeply nested counted groups of X0 hit
  // LIMIT_ERROR.
  uint64_t steps = 0, allowance = STEP_ALLOWANCE + cols.size();
  auto advance = [&](int64_t to) {
    // X¯5 at position 2 would move before position 0.
    if (to < 0) raise_error(FORMAT_ERROR);
    if (to > INT32_MAX) raise_error(LIMIT_ERROR);
    pos = to;
    furthest = std::max(furthest, pos);
  };
  for (;;) {
    const Phrase* p = wk.next();
    if (!p) {
      if (col >= cols.size()) break;
      // A format with no field-taking phrase would otherwise restart forever.
      if (!used_since_start) raise_error(FORMAT_ERROR);   // no phrase takes a column
      used_since_start = false;
      wk.restart();
      continue;
    }
    bool takes_column = p->code == U'A' || is_numeric_code(p->code);
    if (takes_column && col >= cols.size()) break;
    for (uint32_t k = 0; k < p->rep; k++) {
      if (++steps > allowance) raise_error(LIMIT_ERROR);
      if (takes_column) {
        // With 2 columns left, "5I3" uses only 2 of its repetitions.
        if (col >= cols.size()) break;
        const Column& c = cols[col++];
        used_since_start = true;
        const ItemData& it = r.items[c.item];
        bool chars = it.kind == VK_CHAR;
        // A needs a character item and the other codes a numeric one; an item with no rows passes.
        if (chars != (p->code == U'A') && it.rows && it.cols) raise_error(DOMAIN_ERROR);
        if (it.kind == VK_OTHER && it.rows) raise_error(DOMAIN_ERROR);
        int64_t w = p->width;
        fmt_poll();
        // Items with fewer rows than the result leave their lower rows as the blanks filled in
        // beforehand.
        if (out && out->writing() && w > 0) {
          for (uint32_t row = 0; row < it.rows; row++) {
            // Interrupts are also checked every 65536 rows of a tall item.
            if ((row & 0xFFFF) == 0xFFFF) fmt_poll();
            char32_t* f = out->at(row, pos, w);
            size_t e = size_t(row) * it.cols + c.j;
            if (chars) {
              // A shows the character at the field's first position, followed by blanks.
              std::fill(f, f + w, U' ');
              f[0] = it.ch[e];
            } else {
              r.numeric(*p, it, e, f);
            }
            out->done(row, pos, f, w);
          }
        }
        advance(pos + w);
        continue;
      }
      switch (p->code) {
        case U'X': advance(pos + p->width); break;
        // T positions count from 1, so T5 moves to index 4; a bare T returns to the furthest
        // position so far, possibly a right move after a left X.
        case U'T': advance(p->has_width ? std::max<int64_t>(p->width - 1, 0) : furthest); break;
        default: {   // a text
          int64_t n = int64_t(p->text.size());
          if (out && out->writing() && n > 0) {
            // Text goes into every row of the result, not just the rows of some item.
            for (int64_t row = 0; row < out->rows; row++) {
              char32_t* f = out->at(row, pos, n);
              std::copy(p->text.begin(), p->text.end(), f);
              out->done(row, pos, f, n);
            }
          }
          advance(pos + n);
        }
      }
    }
  }
  *furthest_out = furthest;
}

// The largest code point that the format or the character items can put
// into the result.
char32_t widest_character(const Spec& spec, const std::vector<ItemData>& items) {
  // Starts at "¯", the default minus; digits, "E" and the default symbols are all ASCII.
  char32_t most = U'¯';
  auto text = [&](const std::u32string& t) {
    for (char32_t c : t) most = std::max(most, c);
  };
  for (const Phrase& p : spec.phrases) {
    text(p.text);
    text(p.minus);
    for (const std::u32string& d : p.deco) text(d);
    for (const auto& v : p.values) text(v.second);
    for (char32_t c : p.sym) most = std::max(most, c);
  }
  for (const ItemData& it : items)
    for (char32_t c : it.ch) most = std::max(most, c);
  return most;
}

}  // namespace

// ================================================================ ⎕FMT

Pocket* quadfmt_dyadic(Pocket* x_in, Pocket* y_in) {
  LocalRoot x(x_in), y(y_in);
  if (!is_array(x.p()) || kind_of(x.p()) != KIND_SIMPLE) raise_error(DOMAIN_ERROR);
  if (rank_of(x.p()) != 1) raise_error(RANK_ERROR);
  ElType xt = eltype_of(x.p());
  uint32_t xn = count_of(x.p());
  // An empty vector of any type passes this check; the parser then rejects the empty format.
  if (!(eltype_desc[xt].flags & EF_CHAR) && xn) raise_error(DOMAIN_ERROR);
  DisplayOptions o;
  int32_t avu[256];
  // Supplies the avu table used to map char8 codes, here and in read_item.
  display_options_current(&o, avu);
  std::u32string text;
  {
    Cursor c;
    cursor_open(&c, &x);
    for (uint32_t k = 0; k < xn; k++) {
      cursor_next(&c);
      uint32_t v = c.as_char();
      if (xt == char8 && o.avu) v = uint32_t(o.avu[v & 255]);
      text.push_back(v);
    }
    x.cursor = nullptr;
  }
  Spec spec;
  Parser(text, &spec).parse();

  // The right argument's items and their columns.
  std::vector<ItemData> items;
  std::vector<Column> cols;
  if (!is_array(y.p())) raise_error(DOMAIN_ERROR);
  // The items are read out into memory outside the workspace: at most the
  // bound the display keeps to.
  {
    // An estimate of the memory the ItemData copies and columns will need outside the workspace,
    // refused with WS_FULL before anything is read.
    uint64_t bytes = 0;
    auto add = [&](Pocket* p) {
      if (is_array(p)) bytes += uint64_t(count_of(p)) * (sizeof(int64_t) + sizeof(Column));
    };
    if (kind_of(y.p()) == KIND_NESTED) {
      uint32_t n = count_of(y.p());
      bytes += uint64_t(n) * sizeof(ItemData);
      for (uint32_t k = 0; k < n; k++)
        if (is_pocket_ref(slots_of(y.p())[k])) add(pk(slots_of(y.p())[k]));
    } else {
      add(y.p());
    }
    if (bytes > display_host_limit()) raise_error(WS_FULL);
  }
  // A nested argument must be a scalar or vector, and each item must be a pocket reference; other
  // slots raise DOMAIN_ERROR.
  if (kind_of(y.p()) == KIND_NESTED) {
    if (rank_of(y.p()) > 1) raise_error(RANK_ERROR);
    uint32_t n = count_of(y.p());
    items.resize(n);
    for (uint32_t k = 0; k < n; k++) {
      Addr a = slots_of(y.p())[k];
      if (!is_pocket_ref(a)) raise_error(DOMAIN_ERROR);
      read_item(pk(a), o, &items[k]);
    }
  } else {
    items.resize(1);
    read_item(y.p(), o, &items[0]);
  }
  // Example: a 3×2 matrix and a 5-vector give 5 rows and the columns (0,0), (0,1), (1,0).
  int64_t rows = 0;
  for (uint32_t k = 0; k < items.size(); k++) {
    rows = std::max<int64_t>(rows, items[k].rows);
    for (uint32_t j = 0; j < items[k].cols; j++) cols.push_back({k, j});
  }

  Renderer r{spec, items, sysvar_int(SV_FR) == 1287 ? 34 : 16, {}, {}};
  int64_t width = 0;
  Output measure;
  // The first pass only measures: nothing is written, and the width is the furthest position
  // reached.
  run(spec, cols, r, &width, &measure);
  if (rows * width > int64_t(INT32_MAX)) raise_error(LIMIT_ERROR);
  // Every character that can appear lies below 256, so the result is one byte per character.
  bool bytes = widest_character(spec, items) < 256;
  LocalRoot z(new_matrix(bytes ? wchar8 : wchar32, uint32_t(rows), uint32_t(width)), true);
  Output out;
  out.rows = rows;
  out.width = width;
  if (bytes) {
    out.bytes = static_cast<uint8_t*>(data_of(z.p()));
    // Positions no field or text writes stay blank.
    std::memset(out.bytes, ' ', size_t(rows * width));
  } else {
    out.data = static_cast<char32_t*>(data_of(z.p()));
    std::fill(out.data, out.data + rows * width, U' ');
  }
  int64_t again = 0;
  // Runs the same spec over the same columns, so the positions match the measured ones.
  run(spec, cols, r, &again, &out);
  // The wide result is passed to narrow_in_place.
  if (!bytes) narrow_in_place(z.p());
  return z.give();
}

void quadfmt_register() { sysname_set_dyadic(FN_FMT, quadfmt_dyadic); }
