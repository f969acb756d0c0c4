/*
 * Converts between JSON text and workspace values, and keeps one shared null object. json_read
 * parses a character vector in its own width, or the rows of a character matrix joined with CR,
 * into a flat vector of JNode in document order, with string texts held as spans in Texts. It then
 * builds form 0 (nested arrays and namespaces), form 1 (a level, name, value, type matrix) or form
 * 2 (nested three-column matrices). json_write walks a value, a form 1 matrix or a form 2 matrix
 * with explicit stacks instead of recursion, appends to a host string and returns it as one
 * character vector. json_register must run first, since every error raised here looks up a message
 * id that find_message_ids fills in.
 */
#include "json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "chartext.h"
#include "display.h"
#include "error.h"
#include "ibeam.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "narrow.h"
#include "parse.h"
#include "pockutil.h"
#include "space.h"
#include "stack.h"
#include "struct.h"
#include "symbol.h"
#include "sysname.h"

// ================================================================ messages

enum JsMsg {
  // Each enumerator indexes both js_texts and js_ids, so this order must match the order of the
  // texts below; JM_COUNT sizes both arrays.
  JM_END, JM_EXPECT_END, JM_CHAR, JM_NUMBER, JM_RANGE, JM_STRING, JM_HEX, JM_UTF16, JM_ARRAY, JM_OBJECT,
  JM_UNSUPPORTED, JM_MATRIX, JM_LEVEL, JM_LEVEL0, JM_NONZERO, JM_INCREMENT, JM_NAME, JM_NAME_NOT, JM_TYPE_INT,
  JM_TYPE, JM_MISMATCH, JM_TOLERANCE, JM_CIRCULAR, JM_OUTPUT, JM_COUNT,
};
// These texts are matched word for word against the message catalogue. %ls takes the " at offset
// N" or " in row N" suffix; texts without %ls are raised with no argument.
static const char16_t* const js_texts[JM_COUNT] = {
    u"Unexpected end of input", u"End of input expected%ls", u"Invalid character%ls", u"Invalid number%ls",
    u"Number out of range%ls", u"Invalid string%ls", u"Invalid hexadecimal digit%ls", u"Invalid UTF-16 encoding%ls",
    u"Invalid array%ls", u"Invalid object%ls", u"Array unsupported by JSON", u"Invalid matrix or sub-matrix%ls",
    u"Level must be a non-negative integer%ls", u"Level 0 expected%ls", u"Non-zero level expected%ls",
    u"Level increment must be no greater than 1%ls", u"Name must be a character vector or scalar%ls",
    u"Name not expected%ls", u"Type must be an integer%ls", u"Invalid type%ls",
    u"Value does not match the specified type%ls",
    u"Conversion format does not support tolerance of invalid data", u"Circular namespace reference", u"Output failure",
};
// Catalogue id of each message, filled by find_message_ids; an entry whose text is not found stays
// 0.
static int js_ids[JM_COUNT];
// Ids of the generic argument messages, 0 until found; bad_left and bad_right raise them.
static int general_left, general_right;

// Compares every message against every id in the range that msgcat_first_id(24) and
// msgcat_count(24) give. When a text appears twice, the later id wins.
static void find_message_ids() {
  int first = msgcat_first_id(24), n = msgcat_count(24);
  for (int m = 0; m < JM_COUNT; m++)
    for (int id = first; id < first + n; id++)
      if (std::u16string_view(msgcat_text(id)) == js_texts[m]) js_ids[m] = id;
  // For the generic messages the whole catalogue is searched, ids without text are skipped, and
  // the first match wins because of the zero tests.
  for (int id = 1; id <= MSGCAT_COUNT; id++) {
    const char16_t* t = msgcat_text(id);
    if (!t) continue;
    if (!general_left && std::u16string_view(t) == u"Invalid left argument") general_left = id;
    if (!general_right && std::u16string_view(t) == u"Invalid right argument") general_right = id;
  }
}

// JM_END has no %ls, so it gets no argument. The offset counts characters of the text actually
// parsed. For a matrix that is the joined text, where each row gains one CR: in a 2×5 matrix, row
// 1, column 0 is offset 6.
[[noreturn]] static void fail_at(JsMsg m, size_t offset) {
  if (m == JM_END) raise_error(DOMAIN_ERROR, js_ids[m]);
  raise_error(DOMAIN_ERROR, js_ids[m], {ErrorArg(" at offset " + std::to_string(offset))});
}
// Rows are numbered from 0, as the matrix writer's loop counts them.
[[noreturn]] static void fail_row(JsMsg m, size_t row) {
  raise_error(DOMAIN_ERROR, js_ids[m], {ErrorArg(" in row " + std::to_string(row))});
}
// Only for messages that carry no suffix: unsupported value, tolerance with a matrix form,
// circular reference, output failure.
[[noreturn]] static void fail(int en, JsMsg m) { raise_error(en, js_ids[m]); }
[[noreturn]] static void bad_left(int en) { raise_error(en, general_left); }
[[noreturn]] static void bad_right(int en) { raise_error(en, general_right); }

// ================================================================ the null object

// One null object per workspace, held by a root slot: a namespace body
// that nothing can enter and that shows as [Null].

static void make_null() {
  // The LocalRoot keeps the new namespace reachable while its flags are set. The root slot then
  // holds it, so later calls to json_null reuse it.
  LocalRoot r(ns_new(ns_root(), nullptr), true);
  frame_plain(ns_body(r.a))[NSP_FLAGS] |= NSF_EXTERNAL | NSF_NULL;
  root_set(RS_NULL, r.p());
}

// The object is made lazily, on the first call and again after clear_null empties the slot. Each
// call adds one reference, which the caller owns.
Pocket* json_null() {
  if (!root_pocket(RS_NULL)) make_null();
  Pocket* p = root_pocket(RS_NULL);
  take_ref(p);
  return p;
}

// ns_is_ref is tested before ns_body, so only namespace references are examined; a null pointer or
// an ordinary namespace gives false.
static bool is_null(Pocket* p) { return p && ns_is_ref(p) && (ns_flags(ns_body(addr_of(p))) & NSF_NULL); }

// ================================================================ names

static bool plain_apl_name(const std::u32string& s) {
  if (!sym_valid_name(s.data(), s.size())) return false;
  for (char32_t c : s)
    if (c == U'⎕' || c == U'⍞' || c == U'⍺' || c == U'⍵' || c == U'∇' || c == U'#') return false;
  return true;
}

// Every character of a name that fails the test is written as "_" followed by its decimal code
// point, after a leading ⍙. For example, "a-b" becomes "⍙_97_45_98".
std::u32string json_name_to_apl(const std::u32string& name) {
  if (plain_apl_name(name)) return name;
  std::u32string r = U"⍙";
  for (char32_t c : name) {
    r += U'_';
    for (char ch : std::to_string(uint32_t(c))) r += char32_t(ch);
  }
  return r;
}

// The inverse of json_name_to_apl. The name comes back unchanged when it is shorter than 3
// characters, lacks the leading ⍙, has a segment that is not "_" and digits, or names a code point
// above 0x10FFFF. It also comes back unchanged when the decoded text is itself a plain name:
// "⍙_65" stays, since "A" would never have been mangled.
std::u32string json_name_from_apl(const std::u32string& name) {
  if (name.size() < 3 || name[0] != U'⍙') return name;
  std::u32string out;
  size_t i = 1, n = name.size();
  while (i < n) {
    if (name[i] != '_' || i + 1 >= n || name[i + 1] < '0' || name[i + 1] > '9') return name;
    i++;
    uint64_t v = 0;
    while (i < n && name[i] >= '0' && name[i] <= '9') {
      v = v * 10 + (name[i++] - '0');
      // The test runs after each digit, so v stays below about 11 million and cannot overflow.
      if (v > 0x10FFFF) return name;
    }
    out += char32_t(v);
  }
  return plain_apl_name(out) ? name : out;
}

// ================================================================ small readers

// Item i of an array as a pocket (borrowed for nested, else null).
static Pocket* nested_item(Pocket* p, uint32_t i) {
  // For a simple array there is no item pocket, so null is returned and the caller reads the
  // number from the array itself.
  return eltype_of(p) == nested ? pk(slots_of(p)[i]) : nullptr;
}

// Integral values with magnitude below 2^31 become integers, so 3.0 gives 3. 2147483648 and
// −2147483648 stay float, since the test is strict. A −0 becomes integer 0.
static Pocket* number_scalar(double d) {
  if (d == std::nearbyint(d) && std::fabs(d) < 2147483648.0) return make_int_scalar(int64_t(d));
  return make_float_scalar(d);
}

// Makes the nested scalar that is_literal recognises, so values read with the default true and
// false write back as JSON literals. t stays rooted while z is allocated; give() then hands t's
// reference to z's slot.
static Pocket* enclosed_text(const char32_t* s) {
  LocalRoot t(chartext_vector(s), true);
  LocalRoot z(new_array(nested, 0, 1), true);
  slots_of(z.p())[0] = t.a;
  t.give();
  return z.give();
}

// ================================================================ reading: the tree

enum JType : uint8_t { JT_OBJECT = 1, JT_ARRAY, JT_NUMBER, JT_STRING, JT_NULL, JT_TRUE, JT_FALSE };

namespace {
// Links are indices into the node vector, and UINT32_MAX means none. level is the number of
// containers open when the node was added, so the top value has level 0. first_child, next and
// last_child chain the children in document order, and count is how many there are.
struct JNode {
  JType type;
  uint32_t level;
  uint32_t first_child = UINT32_MAX, next = UINT32_MAX, last_child = UINT32_MAX, count = 0;
  uint32_t name = UINT32_MAX;   // a text, for members of an object
  uint32_t text = UINT32_MAX;   // a string's text
  double number = 0;
};

// The texts of strings and names. One without escapes is read where it
// stands in the source (a character array held by the caller, or the rows
// of a matrix joined); one with escapes is decoded into the pool.
struct Texts {
  // at is an offset into the pool when pooled is set, and otherwise into the source or the joined
  // rows.
  struct Span {
    uint32_t at, length;
    bool pooled;
  };
  std::vector<Span> spans;
  std::u32string pool;
  const LocalRoot* source = nullptr;   // the character array (its data move with it)
  const std::u32string* joined = nullptr;   // or the rows joined

  size_t length(uint32_t k) const { return spans[k].length; }
  // The characters of text k, in a host string.
  std::u32string str(uint32_t k) const {
    const Span& s = spans[k];
    if (s.pooled) return pool.substr(s.at, s.length);
    if (joined) return joined->substr(s.at, s.length);
    std::u32string t(s.length, 0);
    const void* d = data_of(source->p());
    switch (eltype_desc[eltype_of(source->p())].width_class) {
      case 1:
        for (uint32_t k2 = 0; k2 < s.length; k2++) t[k2] = static_cast<const uint8_t*>(d)[s.at + k2];
        break;
      case 2:
        for (uint32_t k2 = 0; k2 < s.length; k2++) t[k2] = static_cast<const uint16_t*>(d)[s.at + k2];
        break;
      default:
        std::memcpy(t.data(), static_cast<const char32_t*>(d) + s.at, size_t(s.length) * 4);
    }
    return t;
  }
  // Text k as a character vector of the narrowest type.
  Pocket* vector(uint32_t k) const {
    const Span& s = spans[k];
    if (s.pooled) return chartext_vector(std::u32string_view(pool).substr(s.at, s.length));
    if (joined) return chartext_vector(std::u32string_view(*joined).substr(s.at, s.length));
    if (eltype_desc[eltype_of(source->p())].width_class == 1) {
      // Bytes stay bytes: copied as they are.
      Pocket* z = new_vector(wchar8, s.length);
      std::memcpy(data_of(z), static_cast<const uint8_t*>(data_of(source->p())) + s.at, s.length);
      z->type |= TW_NARROWED;
      return z;
    }
    return chartext_vector(str(k));
  }
};

// s and n are the characters being parsed, in width T. i is the cursor. texts is shared with the
// Parsed that receives the result.
template <class T>
struct Reader {
  const T* s;
  size_t n;
  size_t i = 0;
  std::vector<JNode> nodes;
  Texts& texts;
};
}  // namespace

// Only tab, LF, CR and space count as white space; every other character below 32 is rejected by
// skip_space.
static bool json_space(char32_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// Stops at the first character that is not white space, or at the end with r.i == n; callers test
// for the end themselves.
template <class T>
static void skip_space(Reader<T>& r) {
  while (r.i < r.n) {
    char32_t c = r.s[r.i];
    if (json_space(c)) {
      r.i++;
      continue;
    }
    if (c < 32) fail_at(JM_CHAR, r.i);
    return;
  }
}

// Gives −1 for a character that is not a hexadecimal digit; u4 turns that into an error.
static int hex_digit(char32_t c) {
  return c >= '0' && c <= '9' ? int(c - '0') : c >= 'a' && c <= 'f' ? int(c - 'a' + 10)
                                                : c >= 'A' && c <= 'F' ? int(c - 'A' + 10) : -1;
}

// A string from the opening quote; returns its text's number.
template <class T>
static uint32_t read_string(Reader<T>& r) {
  // On entry r.i is at the opening quote. The fast scan stops at a quote, a backslash or a control
  // character. Only when it stops at a quote is the text used in place as an unpooled span.
  const T* s = r.s;
  size_t n = r.n;
  r.i++;
  // The common case: no escape before the closing quote.
  size_t start = r.i, k = r.i;
  while (k < n && s[k] != '"' && s[k] != '\\' && s[k] >= 32) k++;
  // Spans keep 32-bit offsets and lengths, so larger sources raise LIMIT_ERROR.
  if (k - start > UINT32_MAX || start > UINT32_MAX) raise_error(LIMIT_ERROR);
  if (k < n && s[k] == '"') {
    r.i = k + 1;
    r.texts.spans.push_back({uint32_t(start), uint32_t(k - start), false});
    return uint32_t(r.texts.spans.size() - 1);
  }
  std::u32string& t = r.texts.pool;
  size_t at0 = t.size();
  // The characters already scanned are copied to the pool first, so a pooled text is whole.
  for (size_t q = start; q < k; q++) t += char32_t(s[q]);
  r.i = k;
  // Reads four hex digits starting at at. If fewer than four characters remain, it reports the end
  // of input.
  auto u4 = [&](size_t at) -> uint32_t {
    if (at + 4 > n) fail_at(JM_END, n);
    uint32_t v = 0;
    for (size_t q = 0; q < 4; q++) {
      int d = hex_digit(s[at + q]);
      if (d < 0) fail_at(JM_HEX, at + q);
      v = v * 16 + uint32_t(d);
    }
    return v;
  };
  for (;;) {
    if (r.i >= n) fail_at(JM_END, n);
    char32_t c = s[r.i];
    if (c == '"') {
      r.i++;
      break;
    }
    if (c < 32) fail_at(JM_STRING, r.i);
    if (c != '\\') {
      t += c;
      r.i++;
      continue;
    }
    if (r.i + 1 >= n) fail_at(JM_END, n);
    char32_t e = s[r.i + 1];
    r.i += 2;
    switch (e) {
      case '"': t += '"'; break;
      case '\\': t += '\\'; break;
      case '/': t += '/'; break;
      case 'b': t += 8; break;
      case 'f': t += 12; break;
      case 'n': t += 10; break;
      case 'r': t += 13; break;
      case 't': t += 9; break;
      case 'u': {
        uint32_t v = u4(r.i);
        // at is the offset of the backslash, so UTF-16 errors point at the escape.
        size_t at = r.i - 2;
        r.i += 4;
        if (v >= 0xDC00 && v < 0xE000) fail_at(JM_UTF16, at);
        if (v >= 0xD800 && v < 0xDC00) {
          if (r.i + 1 >= n || s[r.i] != '\\' || s[r.i + 1] != 'u') fail_at(JM_UTF16, at);
          uint32_t w = u4(r.i + 2);
          if (w < 0xDC00 || w >= 0xE000) fail_at(JM_UTF16, at);
          // Steps over the six characters of the low half's escape.
          r.i += 6;
          v = 0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00);
        }
        t += char32_t(v);
        break;
      }
      default: fail_at(JM_STRING, r.i - 2);
    }
  }
  // The same 32-bit limit as above, applied to the pool.
  if (t.size() - at0 > UINT32_MAX || at0 > UINT32_MAX) raise_error(LIMIT_ERROR);
  r.texts.spans.push_back({uint32_t(at0), uint32_t(t.size() - at0), true});
  return uint32_t(r.texts.spans.size() - 1);
}

// Follows the JSON grammar: an optional minus, then "0" or a run of digits, an optional fraction
// with at least one digit, and an optional exponent. "01" reads as 0, and the parser then rejects
// the "1". A leading "+" or "." fails with JM_NUMBER at the start.
template <class T>
static double read_number(Reader<T>& r) {
  const T* s = r.s;
  size_t n = r.n, start = r.i, i = r.i;
  auto digit = [&](size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
  if (i < n && s[i] == '-') i++;
  if (!digit(i)) fail_at(JM_NUMBER, start);
  // digit(i) has just checked that i < n, so s[i] is in range.
  if (s[i] == '0') i++;
  else while (digit(i)) i++;
  if (i < n && s[i] == '.') {
    i++;
    if (!digit(i)) fail_at(JM_NUMBER, start);
    while (digit(i)) i++;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    if (i < n && (s[i] == '+' || s[i] == '-')) i++;
    if (!digit(i)) fail_at(JM_NUMBER, start);
    while (digit(i)) i++;
  }
  double d = 0;
  // Numbers up to 40 characters use the stack buffer, longer ones a string. The narrowing to char
  // is exact, since the scan accepted only ASCII.
  char small[40];
  std::string big;
  const char* a;
  size_t len = i - start;
  if (len <= sizeof small) {
    for (size_t k = start; k < i; k++) small[k - start] = char(s[k]);
    a = small;
  } else {
    big.resize(len);
    for (size_t k = start; k < i; k++) big[k - start] = char(s[k]);
    a = big.data();
  }
  // An out-of-range result is zero when the exponent is negative ("1e-400" reads as 0) and an
  // error otherwise ("1e400"). The grammar puts a sign or digit after "e", so v[e + 1] is within
  // the text.
  auto res = std::from_chars(a, a + len, d);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    std::string_view v(a, len);
    size_t e = v.find_first_of("eE");
    if (e == std::string_view::npos || v[e + 1] != '-') fail_at(JM_RANGE, start);
    d = 0;
  } else if (!std::isfinite(d)) {
    fail_at(JM_RANGE, start);
  }
  r.i = i;
  return d;
}

// The error offset is where the word starts. A word cut short by the end of input, such as "nul",
// reports JM_END instead.
template <class T>
static void expect_word(Reader<T>& r, const char* w) {
  size_t at = r.i;
  for (const char* p = w; *p; p++, r.i++) {
    if (r.i >= r.n) fail_at(JM_END, r.n);
    if (r.s[r.i] != T(*p)) fail_at(JM_CHAR, at);
  }
}

// Parses the whole text into r.nodes (document order).
template <class T>
static void parse(Reader<T>& r) {
  std::vector<uint32_t> open;   // containers being read
  enum { VALUE, MEMBER_OR_END, VALUE_OR_END, COMMA_OR_END, NAME } state = VALUE;
  uint32_t pending_name = UINT32_MAX;
  const T* s = r.s;
  const size_t n = r.n;
  // Room for the nodes of a text of small values: few copies as it grows.
  r.nodes.reserve(std::min<size_t>(n / 8, size_t(1) << 26) + 16);
  // Links the new node as the last child of the innermost open container. The reference p is used
  // up before push_back, which may move the vector.
  auto add = [&](JType t) -> uint32_t {
    JNode nd{};
    nd.type = t;
    nd.level = uint32_t(open.size());
    nd.name = pending_name;
    pending_name = UINT32_MAX;
    uint32_t k = uint32_t(r.nodes.size());
    if (!open.empty()) {
      JNode& p = r.nodes[open.back()];
      if (p.last_child == UINT32_MAX) p.first_child = k;
      else r.nodes[p.last_child].next = k;
      p.last_child = k;
      p.count++;
    }
    r.nodes.push_back(nd);
    return k;
  };
  for (;;) {
    skip_space(r);
    if (r.i >= n) fail_at(JM_END, n);
    char32_t c = s[r.i];
    // In state NAME a "}" fails, so a trailing comma as in {"a":1,} is JM_OBJECT.
    if (state == NAME || state == MEMBER_OR_END) {
      if (c == '}' && state == MEMBER_OR_END) {
        r.i++;
        open.pop_back();
      } else {
        if (c != '"') fail_at(JM_OBJECT, r.i);
        pending_name = read_string(r);
        skip_space(r);
        if (r.i >= n) fail_at(JM_END, n);
        if (s[r.i] != ':') fail_at(JM_OBJECT, r.i);
        r.i++;
        state = VALUE;
        continue;
      }
    } else if (state == COMMA_OR_END) {
      // The innermost container decides whether "}" or "]" closes it and which error is reported.
      bool object = r.nodes[open.back()].type == JT_OBJECT;
      if (c == ',') {
        r.i++;
        state = object ? NAME : VALUE;
        continue;
      }
      if (c != (object ? '}' : ']')) fail_at(object ? JM_OBJECT : JM_ARRAY, r.i);
      r.i++;
      open.pop_back();
    } else {   // a value (VALUE_OR_END: or the end of an empty array)
      // VALUE_OR_END occurs only right after "[", so "[]" closes but "[1,]" fails at its "]".
      if (c == ']' && state == VALUE_OR_END) {
        r.i++;
        open.pop_back();
      } else if (c == ']' || c == '}') {
        // A closer at top level, where nothing is open, reports JM_ARRAY.
        fail_at(!open.empty() && r.nodes[open.back()].type == JT_OBJECT ? JM_OBJECT : JM_ARRAY, r.i);
      } else if (c == '"') {
        uint32_t k = add(JT_STRING);
        r.nodes[k].text = read_string(r);
      } else if (c == '[' || c == '{') {
        uint32_t k = add(c == '[' ? JT_ARRAY : JT_OBJECT);
        r.i++;
        open.push_back(k);
        state = c == '[' ? VALUE_OR_END : MEMBER_OR_END;
        continue;
      } else if (c == 't') {
        expect_word(r, "true");
        add(JT_TRUE);
      } else if (c == 'f') {
        expect_word(r, "false");
        add(JT_FALSE);
      } else if (c == 'n') {
        expect_word(r, "null");
        add(JT_NULL);
      } else {
        double d = read_number(r);
        r.nodes[add(JT_NUMBER)].number = d;
      }
    }
    // The loop ends when the top value is complete: a scalar at top level or the outermost closer.
    // Empty input fails earlier with JM_END, so the node vector is never empty.
    if (open.empty()) break;
    state = COMMA_OR_END;
  }
  // Trailing white space is accepted; anything else after the top value is JM_EXPECT_END.
  skip_space(r);
  if (r.i < n) fail_at(JM_EXPECT_END, r.i);
}

// The nodes of a text, whatever the width of its characters.
namespace {
// The caller sets texts.source or texts.joined before parsing; node text fields index texts.spans.
struct Parsed {
  std::vector<JNode> nodes;
  Texts texts;
};
}  // namespace

template <class T>
static void parse_into(Parsed& out, const T* s, size_t n) {
  Reader<T> r{s, n, 0, {}, out.texts};
  parse(r);
  out.nodes = std::move(r.nodes);
}

// ================================================================ reading: the values

namespace {
// form is 0, 1 or 2. truth and falsity are kept rooted by json_read's locals for the whole call.
struct ReadOptions {
  int form = 0;
  Addr truth = 0, falsity = 0;   // borrowed (0: the defaults)
};
}  // namespace

// A given value is returned with one more reference. Otherwise the enclosed text 'true' or 'false'
// is made.
static Pocket* literal_value(const ReadOptions& o, bool t) {
  Addr v = t ? o.truth : o.falsity;
  if (v) {
    take_ref(pk(v));
    return pk(v);
  }
  return enclosed_text(t ? U"true" : U"false");
}

// Containers hit the default case, giving the empty character vector that form 1 puts in their
// value column.
static Pocket* leaf_value(const Parsed& r, const JNode& nd, const ReadOptions& o) {
  switch (nd.type) {
    case JT_NUMBER: return number_scalar(nd.number);
    case JT_STRING: return r.texts.vector(nd.text);
    case JT_NULL: return json_null();
    case JT_TRUE: return literal_value(o, true);
    case JT_FALSE: return literal_value(o, false);
    default: return chartext_vector(U"");
  }
}

// Array items and the top value have no name and get an empty character vector.
static Pocket* name_value(const Parsed& r, const JNode& nd) {
  return nd.name == UINT32_MAX ? chartext_vector(U"") : r.texts.vector(nd.name);
}

// The room the values will take, made in one step before they are built:
// left to itself the heap would fill and be compacted (with a census of
// its namespaces each time) over and over as a large document is built.
// The estimate is what a document of small objects takes, a little over; when the region
// cannot give it, the heap grows as it needs instead.
static void make_room(const Parsed& r) {
  // The estimate is 12 words per node, plus 4 + length÷2 words per text. Below 65536 words nothing
  // is done: 10000 nodes alone ask for 120000 words. Free space counts 4-byte words between base
  // and top, less the words in use.
  uint64_t words = uint64_t(r.nodes.size()) * 12;
  for (const Texts::Span& t : r.texts.spans) words += 4 + t.length / 2;
  if (words < (1u << 16)) return;
  uint64_t free = (uint64_t(heap->top) - heap->base) / 4 - heap_used_words(heap);
  if (words > free) heap_raise_top(words - free);
}

// Form 1: one row per value: level, name, value, type.
static Pocket* matrix_form(const Parsed& r, const ReadOptions& o) {
  uint32_t n = uint32_t(r.nodes.size());
  make_room(r);
  uint32_t shape[2] = {n, 4};
  LocalRoot z(nested_zeros(2, shape), true);
  for (uint32_t i = 0; i < n; i++) {
    const JNode& nd = r.nodes[i];
    nested_put(z.p(), 4 * i, make_int_scalar(nd.level));
    nested_put(z.p(), 4 * i + 1, name_value(r, nd));
    nested_put(z.p(), 4 * i + 2, leaf_value(r, nd, o));
    nested_put(z.p(), 4 * i + 3, make_int_scalar(nd.type > JT_NULL ? 6 : nd.type));
  }
  return z.give();
}

// Forms 0 and 2: the values from the leaves up. A node's children all come
// after it in document order, so building in reverse order finds every
// child's value made; `built` holds them until their parent takes them.
static Pocket* build_values(const Parsed& r, const ReadOptions& o) {
  uint32_t n = uint32_t(r.nodes.size());
  make_room(r);
  // One slot per node, indexed by node number.
  LocalRoot built(nested_zeros(1, &n), true);
  for (uint32_t i = n; i-- > 0;) {
    const JNode& nd = r.nodes[i];
    Pocket* v;
    if (nd.type == JT_ARRAY && o.form == 0) {
      if (nd.count == 0) {
        v = new_vector(int8, 0);
      } else {
        LocalRoot a(nested_zeros(1, &nd.count), true);
        uint32_t k = 0;
        for (uint32_t c = nd.first_child; c != UINT32_MAX; c = r.nodes[c].next, k++) {
          Addr* from = slots_of(built.p()) + c;
          nested_put(a.p(), k, pk(*from));
          *from = addr_of(perm_zero());
          perm_zero()->refc++;
        }
        v = struct_finish(a.give());
      }
    } else if (nd.type == JT_OBJECT && o.form == 0) {
      // Each object becomes a new namespace whose parent is the current namespace. Member names
      // are mangled with json_name_to_apl.
      LocalRoot ns(ns_new(sym_current_ns(), nullptr), true);
      for (uint32_t c = nd.first_child; c != UINT32_MAX; c = r.nodes[c].next) {
        std::u32string name = json_name_to_apl(r.texts.str(r.nodes[c].name));
        Pocket* s = sym_find_in(ns_body(ns.a), name.data(), uint32_t(name.size()), wchar32, sym_create_standard);
        Addr* from = slots_of(built.p()) + c;
        Addr val = *from;
        *from = addr_of(perm_zero());
        perm_zero()->refc++;
        // A value that is a namespace is assigned with namespace class; every other value is
        // assigned as a variable.
        sym_assign(s, val, sym_class_of_value(val) == NC_NAMESPACE ? NC_NAMESPACE : NC_VARIABLE);
      }
      v = ns.give();
    } else if ((nd.type == JT_ARRAY || nd.type == JT_OBJECT) && o.form == 2) {
      uint32_t shape[2] = {nd.count, 3};
      LocalRoot m(nested_zeros(2, shape), true);
      uint32_t k = 0;
      for (uint32_t c = nd.first_child; c != UINT32_MAX; c = r.nodes[c].next, k++) {
        nested_put(m.p(), 3 * k, name_value(r, r.nodes[c]));
        Addr* from = slots_of(built.p()) + c;
        nested_put(m.p(), 3 * k + 1, pk(*from));
        *from = addr_of(perm_zero());
        perm_zero()->refc++;
        JType t = r.nodes[c].type;
        nested_put(m.p(), 3 * k + 2, make_int_scalar(t > JT_NULL ? 6 : t));
      }
      v = m.give();
    } else {
      v = leaf_value(r, nd, o);
    }
    nested_put(built.p(), i, v);
    // Interrupts are checked once every 4096 nodes. i counts down, so node 0 is always checked.
    if ((i & 4095) == 0 && exec_weak_interrupt) {
      exec_weak_interrupt = false;
      raise_error(INTERRUPT);
    }
  }
  // Node 0 is the top value. It gets its own reference because `built` releases its slots when its
  // LocalRoot ends. Form 2 wraps it in a one-row matrix with an empty name.
  Pocket* top = pk(slots_of(built.p())[0]);
  take_ref(top);
  if (o.form != 2) return top;
  LocalRoot rt(top, true);
  uint32_t shape[2] = {1, 3};
  LocalRoot z(nested_zeros(2, shape), true);
  nested_put(z.p(), 0, chartext_vector(U""));
  nested_put(z.p(), 1, rt.give());
  JType t = r.nodes[0].type;
  nested_put(z.p(), 2, make_int_scalar(t > JT_NULL ? 6 : t));
  return z.give();
}

// The left argument holds up to three items: form, true value, false value. Only the form is
// checked in this loop; the other two are taken after parsing.
Pocket* json_read(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  ReadOptions o;
  if (a.p()) {
    if (!is_array(a.p())) bad_left(DOMAIN_ERROR);
    if (rank_of(a.p()) > 1) bad_left(RANK_ERROR);
    uint32_t n = count_of(a.p());
    if (n > 3) bad_left(LENGTH_ERROR);
    for (uint32_t i = 0; i < n; i++) {
      Pocket* it = nested_item(a.p(), i);
      if (i == 0) {
        // The form may sit in a nested item or in a simple numeric vector. Anything else gives
        // NaN, which fails all three equalities, so the left argument is rejected.
        double d = it ? (is_array(it) && plain_number_type(eltype_of(it)) && count_of(it) == 1 ? plain_number_at(it, 0) : NAN)
                      : plain_number_type(eltype_of(a.p())) ? plain_number_at(a.p(), 0) : NAN;
        if (d != 0 && d != 1 && d != 2) bad_left(DOMAIN_ERROR);
        o.form = int(d);
      }
    }
  }
  // The right argument must be a character scalar, vector or matrix.
  if (!is_array(w.p()) || !chartext_is(w.p()) || rank_of(w.p()) > 2) bad_right(DOMAIN_ERROR);
  Parsed r;
  std::u32string joined;
  // Each matrix row is followed by CR, which JSON treats as white space, so rows split tokens and
  // nothing else. A 2×3 matrix gives 8 characters. A string cannot run across a row break, since
  // CR is a control character.
  if (rank_of(w.p()) == 2) {
    std::u32string text = chartext_read(w.p());
    uint32_t rows = shape_of(w.p())[0], cols = shape_of(w.p())[1];
    for (uint32_t i = 0; i < rows; i++) {
      joined.append(text, size_t(i) * cols, cols);
      joined += char32_t(13);
    }
    r.texts.joined = &joined;
    parse_into(r, joined.data(), joined.size());
  } else {
    // Read where it lies: nothing allocates in the workspace while parsing.
    r.texts.source = &w;
    const void* d = data_of(w.p());
    size_t n = count_of(w.p());
    switch (eltype_desc[eltype_of(w.p())].width_class) {
      case 1: parse_into(r, static_cast<const uint8_t*>(d), n); break;
      case 2: parse_into(r, static_cast<const uint16_t*>(d), n); break;
      default: parse_into(r, static_cast<const char32_t*>(d), n); break;
    }
  }
  // The true and false values, taken now: nothing has moved since a was read.
  LocalRoot t(nullptr, true), f(nullptr, true);
  if (a.p() && count_of(a.p()) > 1) {
    t.set(struct_item(a.p(), 1));
    if (count_of(a.p()) > 2) f.set(struct_item(a.p(), 2));
  }
  o.truth = t.a;
  o.falsity = f.a;
  if (o.form == 1) return matrix_form(r, o);
  return build_values(r, o);
}

// ================================================================ writing

namespace {
// out holds the text being built. layout adds line breaks and indentation. strict turns an
// unsupported value into an error, where it would otherwise be written as "*".
struct Writer {
  std::u32string out;
  bool layout = false, strict = true;
  char32_t line_break = 13;
  // No text longer than the workspace could hold is made: a value that
  // shares one long string many times must not exhaust the host's memory.
  size_t limit = size_t(heap_region_words(heap)) * 4;
};
}  // namespace

// Raises LIMIT_ERROR with the output message once the text would pass the limit; callers pass the
// size they are about to add.
static void check_room(Writer& wr, size_t more) {
  if (wr.out.size() + more > wr.limit) raise_error(LIMIT_ERROR, js_ids[JM_OUTPUT]);
}

// Two spaces per level, capped at 40 characters: depth 3 gives CR and 6 spaces, and depth 20 or
// more gives 40.
static void indent(Writer& wr, size_t depth) {
  if (!wr.layout) return;
  wr.out += wr.line_break;
  wr.out.append(std::min<size_t>(2 * depth, 40), U' ');
}

static void write_string(Writer& wr, std::u32string_view s) {
  check_room(wr, s.size());
  wr.out += '"';
  for (char32_t c : s) {
    switch (c) {
      case '"': wr.out += U"\\\""; break;
      case '\\': wr.out += U"\\\\"; break;
      case 8: wr.out += U"\\b"; break;
      case 9: wr.out += U"\\t"; break;
      case 10: wr.out += U"\\n"; break;
      case 12: wr.out += U"\\f"; break;
      case 13: wr.out += U"\\r"; break;
      default:
        if (c < 32) {
          static const char hex[] = "0123456789ABCDEF";
          wr.out += U"\\u00";
          wr.out += char32_t(hex[c >> 4]);
          wr.out += char32_t(hex[c & 15]);
        } else {
          wr.out += c;
        }
    }
  }
  wr.out += '"';
}

// "%.16g" in the C locale, whatever the process locale says.
static void write_number(Writer& wr, double d) {
  check_room(wr, 64);
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 16);
  for (char* p = buf; p < res.ptr; p++) wr.out += char32_t(*p);
}

// A decf_dpd number with all its digits, in the shape "%.34g" would give.
static void write_decimal(Writer& wr, const void* dpd) {
  check_room(wr, 64);
  NumberDigits nd;
  number_digits_decf(dpd, 34, &nd);
  std::string t;
  if (nd.negative) t += '-';
  int e = nd.exp - 1;   // the exponent of the first digit
  if (nd.count == 1 && nd.d[0] == '0') {
    t += '0';
  } else if (e < -4 || e >= 34) {
    t += nd.d[0];
    if (nd.count > 1) {
      t += '.';
      t.append(nd.d + 1, size_t(nd.count - 1));
    }
    t += e < 0 ? "e-" : "e+";
    std::string x = std::to_string(e < 0 ? -e : e);
    if (x.size() < 2) t += '0';
    t += x;
  } else if (e < 0) {
    t += "0.";
    t.append(size_t(-e - 1), '0');
    t.append(nd.d, size_t(nd.count));
  } else {
    for (int k = 0; k <= e || k < nd.count; k++) {
      if (k == e + 1) t += '.';
      t += k < nd.count ? nd.d[k] : '0';
    }
  }
  for (char c : t) wr.out += char32_t(c);
}

// Without strict mode a "*" stands in the output where the value would go.
static void unsupported(Writer& wr) {
  if (wr.strict) fail(DOMAIN_ERROR, JM_UNSUPPORTED);
  wr.out += '*';
}

// A value the writer can open: an array of items or an object's members.
// An array of rank 2 or more is written as an array of its major cells, so
// each level lists one axis: `axis` is the axis listed and `base` the ravel
// index where the cell being listed starts.
namespace {
// For an object, p is the namespace body and sym the next symbol to consider. For an array, i and
// n count the cells along axis. first marks whether a comma is needed before an object member.
struct Open {
  Pocket* p;          // the array, or the namespace body
  Pocket* sym;        // the next member of an object
  uint32_t i, n;      // the next item of an array
  bool object;
  bool first;
  uint32_t axis = 0;
  uint64_t base = 0;
};
}  // namespace

static bool writable_number(ElType t) { return plain_number_type(t) || t == decf_dpd; }

// Element k of a simple numeric array.
static void write_element(Writer& wr, Pocket* v, uint64_t k) {
  if (eltype_of(v) == decf_dpd) write_decimal(wr, static_cast<const uint8_t*>(data_of(v)) + 16 * k);
  else write_number(wr, plain_number_at(v, uint32_t(k)));
}

// Matches only a nested scalar whose item is a character vector equal to the word, the shape
// enclosed_text makes.
static bool is_literal(Pocket* p, const char32_t* word) {
  if (!is_array(p) || eltype_of(p) != nested || rank_of(p) != 0) return false;
  Pocket* t = pk(slots_of(p)[0]);
  return is_array(t) && chartext_is(t) && rank_of(t) == 1 && chartext_read(t) == word;
}

// Writes the whole value; nothing is allocated in the workspace on the way,
// so the raw pointers on the stack stay valid.
static void write_value(Writer& wr, Pocket* top) {
  std::vector<Open> stack;
  std::vector<Pocket*> bodies;   // the namespaces being written: a cycle is an error
  std::u32string ravel;          // the characters of the last character array of rank 2 or more
  Pocket* ravel_of = nullptr;
  // Leaves are written at once. Namespaces and arrays of rank 2 or more are pushed for the loop
  // below.
  auto value = [&](Pocket* v) {
    // Writes a leaf, or opens a container.
    check_room(wr, 64);
    if (!is_array(v)) {
      if (is_null(v)) {
        wr.out += U"null";
        return;
      }
      // A pocket that is neither an array nor a namespace reference is unsupported.
      if (!ns_is_ref(v)) return unsupported(wr);
      Pocket* body = ns_body(addr_of(v));
      if (ns_flags(body) & NSF_SPECIAL) return unsupported(wr);
      for (Pocket* b : bodies)
        if (b == body) fail(DOMAIN_ERROR, JM_CIRCULAR);
      bodies.push_back(body);
      wr.out += '{';
      stack.push_back(Open{body, sym_first(body), 0, 0, true, true});
      return;
    }
    ElType t = eltype_of(v);
    uint32_t r = rank_of(v);
    // Character scalars and vectors become strings; matrices of characters are opened like other
    // arrays.
    if (r <= 1 && chartext_is(v)) return write_string(wr, chartext_read(v));
    // The first axis is listed first: base 0, and n the length of axis 0.
    if (r > 1) {
      if (t != nested && !chartext_is(v) && !writable_number(t)) return unsupported(wr);
      wr.out += '[';
      stack.push_back(Open{v, nullptr, 0, shape_of(v)[0], false, true, 0, 0});
      return;
    }
    if (t == nested) {
      // Of the nested scalars, only the true and false literals and boxed namespace references are
      // written; every other one is unsupported.
      if (r == 0) {
        if (is_literal(v, U"true")) wr.out += U"true";
        else if (is_literal(v, U"false")) wr.out += U"false";
        else if (!is_array(pk(slots_of(v)[0])) && ns_is_ref(pk(slots_of(v)[0]))) {
          // A namespace reference boxed as a scalar: the reference itself.
          Pocket* in = pk(slots_of(v)[0]);
          if (is_null(in)) {
            wr.out += U"null";
            return;
          }
          Pocket* body = ns_body(addr_of(in));
          if (ns_flags(body) & NSF_SPECIAL) return unsupported(wr);
          for (Pocket* b : bodies)
            if (b == body) fail(DOMAIN_ERROR, JM_CIRCULAR);
          bodies.push_back(body);
          wr.out += '{';
          stack.push_back(Open{body, sym_first(body), 0, 0, true, true});
        } else {
          unsupported(wr);
        }
        return;
      }
      wr.out += '[';
      stack.push_back(Open{v, nullptr, 0, count_of(v), false, true});
      return;
    }
    // A simple numeric vector is written whole here, not through the stack. Its items sit one
    // level deeper than its bracket, hence stack.size() + 1.
    if (!writable_number(t)) return unsupported(wr);
    if (r == 0) return write_element(wr, v, 0);
    wr.out += '[';
    uint32_t n = count_of(v);
    for (uint32_t i = 0; i < n; i++) {
      if (i) wr.out += ',';
      indent(wr, stack.size() + 1);
      write_element(wr, v, i);
    }
    if (n) indent(wr, stack.size());
    wr.out += ']';
  };
  value(top);
  // Each turn writes one member or cell of the innermost open value, or closes it.
  while (!stack.empty()) {
    Open& o = stack.back();
    if (o.object) {
      Pocket* s = o.sym;
      while (s && sym_class(s) != NC_VARIABLE && sym_class(s) != NC_NAMESPACE) s = sym_next(s);
      // When the members run out, the object is closed and its body leaves the cycle list. An
      // object with no members written gives {}.
      if (!s) {
        bool any = !o.first;
        stack.pop_back();
        bodies.pop_back();
        if (any) indent(wr, stack.size());
        wr.out += '}';
        continue;
      }
      o.sym = sym_next(s);
      if (!o.first) wr.out += ',';
      o.first = false;
      indent(wr, stack.size());
      // Names are decoded with json_name_from_apl, so names mangled on reading come back as they
      // were.
      write_string(wr, json_name_from_apl(sym_text(s)));
      wr.out += ':';
      Addr v = sym_value(s);
      if (!is_pocket_ref(v)) unsupported(wr);
      else value(pk(v));
      continue;
    }
    if (o.i >= o.n) {
      bool any = o.n > 0;
      stack.pop_back();
      if (any) indent(wr, stack.size());
      wr.out += ']';
      continue;
    }
    if (o.i) wr.out += ',';
    uint32_t i = o.i++;
    indent(wr, stack.size());
    Pocket* p = o.p;
    // cell is the product of the axes after this one, and at is the ravel index of cell i. In a 2
    // 3 4 array, axis 0 and i 1 give cell 12 and at 12; then axis 1 and i 2 give cell 4 and at 20.
    uint32_t r = rank_of(p), axis = o.axis;
    uint64_t cell = 1;
    for (uint32_t k = axis + 1; k < r; k++) cell *= shape_of(p)[k];
    uint64_t at = o.base + i * cell;
    // On the last axis the cell is a single element. One axis before the last, a character array
    // writes each row as a string: a 2×3 matrix of 'abc' and 'def' gives ["abc","def"].
    if (axis + 1 >= r) {
      if (eltype_of(p) == nested) value(pk(slots_of(p)[at]));
      else write_element(wr, p, at);
    } else if (axis + 2 == r && chartext_is(p)) {
      if (ravel_of != p) {
        ravel = chartext_read(p);
        ravel_of = p;
      }
      write_string(wr, std::u32string_view(ravel).substr(size_t(at), size_t(cell)));
    } else {
      wr.out += '[';
      stack.push_back(Open{p, nullptr, 0, shape_of(p)[axis + 1], false, true, axis + 1, at});
    }
  }
}

// A value of type 3 to 6 of the matrix forms; false when it doesn't fit.
static bool write_leaf(Writer& wr, int t, Pocket* v) {
  switch (t) {
    case 3:
      if (!is_array(v) || rank_of(v) != 0 || !writable_number(eltype_of(v))) return false;
      write_element(wr, v, 0);
      return true;
    case 4:
      if (!is_array(v) || !chartext_is(v) || rank_of(v) > 1) return false;
      write_string(wr, chartext_read(v));
      return true;
    case 5:
      if (!is_null(v)) return false;
      wr.out += U"null";
      return true;
    default:
      if (is_literal(v, U"true")) wr.out += U"true";
      else if (is_literal(v, U"false")) wr.out += U"false";
      else return false;
      return true;
  }
}

// Form 2: the nested matrix form. Every matrix has three columns (name,
// value, type); the value of an object or array row is the matrix of its
// members; the whole is a one-row matrix. Errors name the path of row
// numbers from the top.
static void write_nested_form(Writer& wr, Pocket* top) {
  auto matrix = [](Pocket* m) {
    // A 0×3 matrix is accepted whatever its element type; other matrices must be nested.
    return is_array(m) && rank_of(m) == 2 && shape_of(m)[1] == 3 && (eltype_of(m) == nested || shape_of(m)[0] == 0);
  };
  std::vector<uint32_t> path;
  auto where = [&]() {
    std::string t = " in row ";
    for (uint32_t k : path) t += std::to_string(k) + ",";
    return t;
  };
  auto bad = [&](JsMsg m) { raise_error(DOMAIN_ERROR, js_ids[m], {ErrorArg(where())}); };
  if (!matrix(top) || shape_of(top)[0] != 1) raise_error(DOMAIN_ERROR, js_ids[JM_MATRIX], {ErrorArg("")});
  struct Level {
    Pocket* m;
    uint32_t i, n;
    bool object;
  };
  std::vector<Level> stack;
  // Writes row i of m, opening it when it is an object or an array.
  auto row = [&](Pocket* m, uint32_t i) {
    Pocket* v = pk(slots_of(m)[3 * i + 1]);
    Pocket* ty = pk(slots_of(m)[3 * i + 2]);
    // A type that is not a single number gives NaN, which differs from nearbyint of itself and so
    // reports JM_TYPE_INT.
    double t = is_array(ty) && plain_number_type(eltype_of(ty)) && count_of(ty) == 1 ? plain_number_at(ty, 0) : NAN;
    if (t != std::nearbyint(t)) bad(JM_TYPE_INT);
    if (t < 1 || t > 6) bad(JM_TYPE);
    if (t == 1 || t == 2) {
      if (!matrix(v)) bad(JM_MATRIX);
      wr.out += t == 1 ? '{' : '[';
      stack.push_back(Level{v, 0, shape_of(v)[0], t == 1});
    } else if (!write_leaf(wr, int(t), v)) {
      bad(JM_MISMATCH);
    }
  };
  path.push_back(0);
  row(top, 0);
  while (!stack.empty()) {
    Level& l = stack.back();
    // The path is cut back to the open depth before the current row number is added.
    path.resize(stack.size());
    if (l.i >= l.n) {
      bool object = l.object, any = l.n > 0;
      stack.pop_back();
      if (any) indent(wr, stack.size());
      wr.out += object ? '}' : ']';
      continue;
    }
    uint32_t i = l.i++;
    Pocket* m = l.m;
    path.push_back(i);
    if (i) wr.out += ',';
    indent(wr, stack.size());
    Pocket* nm = pk(slots_of(m)[3 * i]);
    if (l.object) {
      if (!is_array(nm) || !chartext_is(nm) || rank_of(nm) > 1) bad(JM_NAME);
      write_string(wr, chartext_read(nm));
      wr.out += ':';
    } else if (!is_array(nm) || count_of(nm) != 0) {
      bad(JM_NAME_NOT);
    }
    row(m, i);
  }
}

// Form 1: the rows of the matrix form, written as the values they describe.
static void write_matrix(Writer& wr, Pocket* m) {
  if (!is_array(m) || rank_of(m) != 2 || shape_of(m)[1] != 4 || eltype_of(m) != nested)
    raise_error(DOMAIN_ERROR, js_ids[JM_MATRIX], {ErrorArg("")});
  uint32_t rows = shape_of(m)[0];
  std::vector<bool> open_object, open_first;   // the containers open, innermost last
  auto close = [&]() {
    bool object = open_object.back(), any = !open_first.back();
    open_object.pop_back();
    open_first.pop_back();
    if (any) indent(wr, open_object.size());
    wr.out += object ? '}' : ']';
  };
  // prev starts at −1, so the first row's level 0 passes the increment test.
  int64_t prev = -1, prev_type = 0;
  for (uint32_t i = 0; i < rows; i++) {
    Pocket* lv = pk(slots_of(m)[4 * i]);
    Pocket* nm = pk(slots_of(m)[4 * i + 1]);
    Pocket* v = pk(slots_of(m)[4 * i + 2]);
    Pocket* ty = pk(slots_of(m)[4 * i + 3]);
    double l = is_array(lv) && plain_number_type(eltype_of(lv)) && count_of(lv) == 1 ? plain_number_at(lv, 0) : NAN;
    // !(l >= 0) also catches NaN from a level that is not a single number.
    if (!(l >= 0) || l != std::nearbyint(l)) fail_row(JM_LEVEL, i);
    if (i == 0 && l != 0) fail_row(JM_LEVEL0, i);
    if (i > 0 && l == 0) fail_row(JM_NONZERO, i);
    if (int64_t(l) > prev + 1) fail_row(JM_INCREMENT, i);
    if (int64_t(l) == prev + 1 && i > 0 && prev_type != 1 && prev_type != 2) fail_row(JM_INCREMENT, i);
    double t = is_array(ty) && plain_number_type(eltype_of(ty)) && count_of(ty) == 1 ? plain_number_at(ty, 0) : NAN;
    if (t != std::nearbyint(t)) fail_row(JM_TYPE_INT, i);
    if (t < 1 || t > 6) fail_row(JM_TYPE, i);
    while (open_object.size() > size_t(l)) close();
    if (!open_object.empty()) {
      if (!open_first.back()) wr.out += ',';
      open_first.back() = false;
      indent(wr, open_object.size());
      if (open_object.back()) {
        if (!is_array(nm) || !chartext_is(nm) || rank_of(nm) > 1) fail_row(JM_NAME, i);
        write_string(wr, chartext_read(nm));
        wr.out += ':';
      } else if (!is_array(nm) || count_of(nm) != 0) {
        fail_row(JM_NAME_NOT, i);
      }
    }
    if (t == 1 || t == 2) {
      wr.out += t == 1 ? '{' : '[';
      open_object.push_back(t == 1);
      open_first.push_back(true);
    } else if (!write_leaf(wr, int(t), v)) {
      fail_row(JM_MISMATCH, i);
    }
    prev = int64_t(l);
    prev_type = int64_t(t);
  }
  while (!open_object.empty()) close();
}

// The left argument is form (0 to 2), layout (0 or 1) and strict (0 or 1). Strict defaults on and
// layout off.
Pocket* json_write(Pocket* a_in, Pocket* w_in) {
  LocalRoot a(a_in), w(w_in);
  int form = 0;
  Writer wr;
  if (a.p()) {
    if (!is_array(a.p())) bad_left(DOMAIN_ERROR);
    if (rank_of(a.p()) > 1) bad_left(RANK_ERROR);
    uint32_t n = count_of(a.p());
    if (n > 3) bad_left(LENGTH_ERROR);
    if (!plain_number_type(eltype_of(a.p()))) bad_left(DOMAIN_ERROR);
    for (uint32_t i = 0; i < n; i++) {
      double d = plain_number_at(a.p(), i);
      double top = i == 0 ? 2 : 1;
      // The first item may go up to 2; the others only to 1.
      if (d != std::nearbyint(d) || d < 0 || d > top) bad_left(DOMAIN_ERROR);
      if (i == 0) form = int(d);
      if (i == 1) wr.layout = d == 1;
      if (i == 2) wr.strict = d == 1;
    }
  }
  // Writing "*" for unsupported values is allowed only in form 0.
  if (form != 0 && !wr.strict) fail(DOMAIN_ERROR, JM_TOLERANCE);
  if (form == 0) write_value(wr, w.p());
  else if (form == 1) write_matrix(wr, w.p());
  else write_nested_form(wr, w.p());
  return chartext_vector(wr.out);
}

// ================================================================ 7161 and 7162

static bool single_boolean(Pocket* p, bool* b) {
  if (!p || !is_array(p) || count_of(p) != 1) return false;
  if (!plain_number_type(eltype_of(p))) return false;
  double d = plain_number_at(p, 0);
  if (d != 0 && d != 1) return false;
  *b = d == 1;
  return true;
}

// The left argument is ignored. 1 gives the enclosed text 'true' and 0 gives 'false'.
Pocket* json_literal(Pocket* a, Pocket* w) {
  if (!is_array(w) || count_of(w) != 1) bad_right(LENGTH_ERROR);
  bool b;
  if (!single_boolean(w, &b)) bad_right(DOMAIN_ERROR);
  return enclosed_text(b ? U"true" : U"false");
}

// A left argument of 1 decodes a mangled name and 0 mangles one; the right argument must be a
// character scalar or vector.
Pocket* json_name(Pocket* a, Pocket* w) {
  if (!a || !is_array(a) || count_of(a) != 1) bad_left(LENGTH_ERROR);
  bool back;
  if (!single_boolean(a, &back)) bad_left(DOMAIN_ERROR);
  if (!is_array(w) || !chartext_is(w)) bad_right(DOMAIN_ERROR);
  if (rank_of(w) > 1) bad_right(RANK_ERROR);
  std::u32string s = chartext_read(w);
  return chartext_vector(back ? json_name_from_apl(s) : json_name_to_apl(s));
}

// ================================================================ registration

constexpr uint8_t NILADIC_NULL = 0x2F;
// ⎕EXCEPTION: the last exception of an external bridge. No bridge runs in
// this system, so there never is one: the null object.
constexpr uint8_t NILADIC_EXCEPTION = 0x2E;

// Empties the slot when the workspace is cleared, so the next json_null makes a fresh object.
static void clear_null() { root_set(RS_NULL, nullptr); }

// The message ids are found before anything else is installed. Both niladic names answer with the
// same null object.
void json_register() {
  find_message_ids();
  ibeam_set(7159, IBV_AMBIVALENT, json_read);
  ibeam_set(7160, IBV_AMBIVALENT, json_write);
  ibeam_set(7161, IBV_MONADIC, json_literal);
  ibeam_set(7162, IBV_DYADIC, json_name);
  sysname_set_niladic(NILADIC_NULL, json_null);
  sysname_set_niladic(NILADIC_EXCEPTION, json_null);
  clear_ws_add_hook(CLEAR_ROOT_NS, clear_null);
}
