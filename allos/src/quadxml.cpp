/*
 * Implements ⎕XML, which converts between XML text and a matrix of nodes with the columns level,
 * tag, data, attributes and type. xml_apply gathers options from the variant sets and the left
 * argument, then parses character text and writes any other array. Parsing moves an XmlParser
 * through the text, keeping a stack of open elements and a run of pending character data. The run
 * is flushed before each new row, and node_matrix turns the finished rows into the result. Writing
 * first reads and checks every row into XmlOut records with read_rows, then write_text produces
 * indented text from them.
 */
#include "quadxml.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "chartext.h"
#include "display.h"
#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "msgcat.h"
#include "op.h"
#include "parse.h"
#include "pockutil.h"
#include "sysname.h"

// The system function index under which the monadic, dyadic and variant handlers are registered.
constexpr uint8_t FN_XML = 0x1A;
constexpr int MSG_VARIANT = 2;   // "Invalid use of variant%ls"

// ================================================================ messages

// The "XML conversion" messages, found in the catalogue by their text once
// at registration. Every one ends in the place where the fault lies.
enum XmMsg {
  XM_LEFT, XM_RIGHT, XM_COLUMNS, XM_COMMENT, XM_CDATA, XM_NESTING, XM_CHAR, XM_MARKUP, XM_PI, XM_DASHES,
  XM_GT, XM_ATTR_GT, XM_CDATA_END, XM_ENTITY, XM_CREF_END, XM_CREF, XM_CREF_CHAR, XM_MISMATCH, XM_IMBALANCE,
  XM_EQ, XM_QUOTE, XM_VALUE_END, XM_LT_VALUE, XM_LEVEL_NUM, XM_LEVEL_NEG, XM_OUTER, XM_INCREMENT,
  XM_TAG_CHARS, XM_ATTR_ARRAY, XM_ATTR_COLS, XM_ATTR_NO_TAG, XM_ATTR_NAME_CHARS, XM_ATTR_NAME_EMPTY,
  XM_ATTR_NAME, XM_ATTR_VALUE, XM_SPACE, XM_DATA, XM_DATA_CHAR, XM_TYPE, XM_TAG, XM_VALUE_CHAR, XM_ORPHAN,
  XM_OPT_NAME, XM_OPT_VALUE, XM_COUNT,
};
// Each text must match a catalogue entry exactly, and the entries must stay in XmMsg order, since
// xm_ids is indexed by the same enumerator.
static const char16_t* const xm_texts[XM_COUNT] = {
    u"Invalid left argument%ls", u"Invalid right argument%ls", u"Array has invalid number of columns%ls",
    u"Unterminated comment%ls", u"Unterminated <![CDATA[%ls", u"Too many levels of nesting%ls",
    u"Invalid character%ls", u"Unterminated markup%ls", u"Unterminated processing instruction%ls",
    u"Invalid '--' in comment%ls", u"'>' expected%ls", u"Attribute, '>' or '/>' expected%ls",
    u"Invalid ']]>'%ls", u"Invalid entity reference%ls", u"Unterminated character reference%ls",
    u"Invalid character reference%ls", u"Invalid character from character reference%ls", u"Tag mismatch%ls",
    u"Tag imbalance%ls", u"'=' expected%ls", u"Quote expected at start of attribute value%ls",
    u"Unterminated attribute value%ls", u"'<' not allowed in attribute value%ls",
    u"Numeric value expected in level column%ls", u"Level must be a non-negative value%ls",
    u"Outer level must be 0%ls", u"Level increment must be no greater than 1%ls",
    u"Character vector expected in tag column%ls", u"Invalid attribute array%ls",
    u"Attribute list should have two columns%ls", u"Attribute list but no tag%ls",
    u"Character vector expected for attribute name%ls", u"Zero-length attribute name%ls",
    u"Invalid attribute name%ls", u"Numeric scalar or character vector expected for attribute value%ls",
    u"Invalid xml:space attribute value%ls", u"Numeric scalar or character vector expected in data column%ls",
    u"Invalid character in data%ls", u"Numeric value expected in type column%ls", u"Invalid tag name%ls",
    u"Invalid character in attribute value%ls", u"Orphaned data%ls", u"Invalid option name%ls",
    u"Invalid option value%ls",
};
// An id stays 0 when its text is not found in the catalogue.
static int xm_ids[XM_COUNT];

// For each message, every id in catalogue slot 8 is compared; when texts repeat, the last matching
// id wins.
static void find_message_ids() {
  int slot = 8, first = msgcat_first_id(slot), n = msgcat_count(slot);
  for (int m = 0; m < XM_COUNT; m++)
    for (int id = first; id < first + n; id++)
      if (std::u16string_view(msgcat_text(id)) == xm_texts[m]) xm_ids[m] = id;
}

[[noreturn]] static void fail(XmMsg m, const std::string& where = "") {
  // The place text is passed as the argument for the message's %ls.
  raise_error(DOMAIN_ERROR, xm_ids[m], {ErrorArg(where)});
}

// Where character i of the text is: its number, line and column, from 1.
// CR, LF and CR LF each end a line.
static std::string place(const std::u32string& s, size_t i) {
  if (i >= s.size()) return " at end of text";
  if (i == 0) return " at start of text";
  size_t line = 1, col = 1;
  for (size_t k = 0; k < i; k++) {
    char32_t c = s[k];
    if (c == 10 || (c == 13 && !(k + 1 < s.size() && s[k + 1] == 10))) {
      line++;
      col = 1;
    } else if (c != 13) {
      col++;
    }
  }
  return " at character " + std::to_string(i + 1) + " (line " + std::to_string(line) + ", column " +
         std::to_string(col) + ")";
}

// Rows are reported counting from 1.
static std::string in_row(size_t row) { return " in row " + std::to_string(row + 1); }

// ================================================================ characters and names

static bool xml_char(char32_t c) {
  // The character set allowed by XML 1.0; surrogates, U+FFFE, U+FFFF and most control characters
  // are excluded.
  return c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

static bool xml_space(char32_t c) { return c == 9 || c == 10 || c == 13 || c == 32; }

// XML 1.0 name start characters, with the colon allowed like any other.
static bool name_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

static bool name_char(char32_t c) {
  // Name characters add digits, '-', '.', U+B7 and the combining ranges to the start set.
  return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// A name is non-empty, begins with a start character and holds only name characters; no namespace
// prefix rules are checked.
static bool valid_name(const std::u32string& s) {
  if (s.empty() || !name_start(s[0])) return false;
  for (char32_t c : s)
    if (!name_char(c)) return false;
  return true;
}

// ================================================================ parsing

namespace {
// One result row before conversion. type holds XF flags, and attrs alternates names and values.
struct XmlRow {
  uint32_t level;
  uint32_t type;
  std::u32string tag, data;
  std::vector<std::u32string> attrs;   // name, value, name, value …
};

struct XmlOpen {
  uint32_t row;
  uint32_t flags;       // the content flags met so far
  XmlWhitespace ws;     // the mode in force for its content
  bool data_held;       // its one piece of text sits in its own data column
};

// s and o are references, so the text and options must outlive the parse. i is the read position,
// open the stack of unclosed elements and run the pending text.
struct XmlParser {
  const std::u32string& s;
  const XmlOptions& o;
  size_t i = 0;
  std::vector<XmlRow> rows;
  std::vector<XmlOpen> open;
  std::u32string run;    // character data since the last row
  size_t run_at = 0;
};
}  // namespace

// Element rows gain the content flags when their end tag is read. For example, an element with a
// child element and text gets 1|2|4 = 7, while a self-closing element keeps 1.
enum : uint32_t { XF_ELEMENT = 1, XF_CHILD = 2, XF_DATA = 4, XF_MARKUP = 8, XF_COMMENT = 16, XF_PI = 32 };

[[noreturn]] static void fail_at(XmlParser& p, XmMsg m, size_t at) { fail(m, place(p.s, at)); }

// Matching is bounds-checked, so a word running past the end of the text never matches.
static bool looking_at(const XmlParser& p, size_t at, const char32_t* w) {
  for (size_t k = 0; w[k]; k++)
    if (at + k >= p.s.size() || p.s[at + k] != w[k]) return false;
  return true;
}

// Before a new row of content in the open element: text held in the
// element's own data column moves to a character-data row of its own, so
// that mixed content keeps its order, one row per piece.
static void before_content(XmlParser& p) {
  if (p.open.empty()) return;
  XmlOpen& e = p.open.back();
  if (!e.data_held) return;
  e.data_held = false;
  // The moved-out data row sits one level below the element, with type XF_DATA.
  XmlRow r{p.rows[e.row].level + 1, XF_DATA, {}, std::move(p.rows[e.row].data), {}};
  // The moved-from string is cleared, so the element's data column is empty for certain.
  p.rows[e.row].data.clear();
  p.rows.push_back(std::move(r));
}

static void add_row(XmlParser& p, uint32_t type, std::u32string data) {
  before_content(p);
  // The new row's level is the number of open elements, and its type is recorded in the parent's
  // content flags.
  uint32_t level = uint32_t(p.open.size());
  if (!p.open.empty()) p.open.back().flags |= type;
  p.rows.push_back(XmlRow{level, type, {}, std::move(data), {}});
}

// The character data gathered since the last row, after the white-space
// treatment in force.
static void flush_text(XmlParser& p) {
  if (p.run.empty()) return;
  std::u32string t = std::move(p.run);
  p.run.clear();
  if (p.open.empty()) return;   // only white space reaches here outside the root
  XmlWhitespace ws = p.open.back().ws;
  // In strip mode a run of nothing but white space is dropped, and other runs are kept whole. Trim
  // mode also cuts white space from both ends, so '  a b ' LF becomes 'a b'. Preserve keeps every
  // run.
  if (ws != XW_PRESERVE) {
    size_t a = 0, z = t.size();
    while (a < z && xml_space(t[a])) a++;
    if (a == z) return;
    if (ws == XW_TRIM) {
      while (z > a && xml_space(t[z - 1])) z--;
      t = t.substr(a, z - a);
    }
  }
  XmlOpen& e = p.open.back();
  // Text coming straight after its element's row goes into that row's data column. For
  // '<a>x<b/>y</a>', x first sits in a's data; the b tag moves it to its own row, and y becomes
  // another row.
  if (p.rows.size() == e.row + 1 && !e.data_held && p.rows[e.row].data.empty()) {
    p.rows[e.row].data = std::move(t);
    e.data_held = true;
    e.flags |= XF_DATA;
    return;
  }
  add_row(p, XF_DATA, std::move(t));
}

// Reads name characters from the position and may return empty text; callers check the result.
static std::u32string read_name(XmlParser& p) {
  size_t a = p.i;
  while (p.i < p.s.size() && name_char(p.s[p.i])) p.i++;
  return p.s.substr(a, p.i - a);
}

static void skip_space(XmlParser& p) {
  while (p.i < p.s.size() && xml_space(p.s[p.i])) p.i++;
}

// A reference from its ampersand, decoded onto out.
static void read_reference(XmlParser& p, std::u32string& out) {
  const std::u32string& s = p.s;
  size_t at = p.i, n = s.size();
  p.i++;
  if (p.i < n && s[p.i] == '#') {
    p.i++;
    // Only a lowercase x marks a hex reference.
    bool hex = p.i < n && s[p.i] == 'x';
    if (hex) p.i++;
    uint64_t v = 0;
    size_t digits = 0;
    for (; p.i < n; p.i++, digits++) {
      char32_t c = s[p.i];
      int d = c >= '0' && c <= '9' ? int(c - '0')
              : hex && c >= 'a' && c <= 'f' ? int(c - 'a' + 10)
              : hex && c >= 'A' && c <= 'F' ? int(c - 'A' + 10) : -1;
      if (d < 0) break;
      // The value is capped at 0x7FFFFFFF so long digit strings cannot overflow; a capped value
      // then fails the character check.
      v = std::min<uint64_t>(v * (hex ? 16 : 10) + uint64_t(d), 0x7FFFFFFF);
    }
    // A name character other than ';' after the digits, as in '&#12a;', is an invalid reference.
    // Any other character, or the end of text, means the reference is unterminated.
    if (p.i < n && s[p.i] != ';' && name_char(s[p.i])) fail_at(p, XM_CREF, at);
    if (p.i >= n || s[p.i] != ';') fail_at(p, XM_CREF_END, at);
    if (digits == 0) fail_at(p, XM_CREF, at);
    // For example '&#0;' is refused, since character 0 is not an XML character.
    if (!xml_char(char32_t(v))) fail_at(p, XM_CREF_CHAR, at);
    p.i++;
    out += char32_t(v);
    return;
  }
  std::u32string name = read_name(p);
  if (name.empty() || p.i >= n || s[p.i] != ';') fail_at(p, XM_ENTITY, at);
  p.i++;
  static const struct {
    const char32_t* name;
    char32_t c;
  } predefined[] = {{U"quot", '"'}, {U"amp", '&'}, {U"apos", '\''}, {U"lt", '<'}, {U"gt", '>'}};
  for (auto& e : predefined)
    if (name == e.name) {
      out += e.c;
      return;
    }
  // Unknown: no definition is ever read, so nothing can expand.
  if (p.o.keep_unknown) out += s.substr(at, p.i - at);
  else out += char32_t(0xFFFD);
}

// A start tag from its '<': the element row, and the element opened unless
// the tag closes itself.
static void read_start_tag(XmlParser& p) {
  const std::u32string& s = p.s;
  size_t at = p.i, n = s.size();
  p.i++;
  if (p.i >= n || !name_start(s[p.i])) fail_at(p, XM_CHAR, p.i);
  std::u32string tag = read_name(p);
  std::vector<std::u32string> attrs;
  XmlWhitespace ws = p.open.empty() ? p.o.whitespace : p.open.back().ws;
  bool closed = false;
  for (;;) {
    size_t before = p.i;
    skip_space(p);
    if (p.i >= n) fail_at(p, XM_ATTR_GT, p.i);
    if (s[p.i] == '>') {
      p.i++;
      break;
    }
    if (s[p.i] == '/' && p.i + 1 < n && s[p.i + 1] == '>') {
      p.i += 2;
      closed = true;
      break;
    }
    // An attribute must follow white space. In '<a b="1"c="2">' nothing was skipped before c, so
    // the tag fails there.
    if (p.i == before || !name_start(s[p.i])) fail_at(p, XM_ATTR_GT, p.i);
    std::u32string name = read_name(p);
    skip_space(p);
    if (p.i >= n || s[p.i] != '=') fail_at(p, XM_EQ, p.i);
    p.i++;
    skip_space(p);
    if (p.i >= n || (s[p.i] != '"' && s[p.i] != '\'')) fail_at(p, XM_QUOTE, p.i);
    char32_t quote = s[p.i];
    size_t value_at = p.i;
    p.i++;
    std::u32string value;
    for (;;) {
      if (p.i >= n) fail_at(p, XM_VALUE_END, value_at);
      char32_t c = s[p.i];
      if (c == quote) break;
      if (c == '<') fail_at(p, XM_LT_VALUE, p.i);
      if (c == '&') {
        read_reference(p, value);
        continue;
      }
      if (!xml_char(c)) fail_at(p, XM_CHAR, p.i);
      // White space written literally in a value becomes a blank, while characters from references
      // are added as decoded, so '&#10;' stays a line feed.
      value += xml_space(c) ? U' ' : c;
      p.i++;
    }
    p.i++;
    // xml:space sets the mode for this element's content; 'default' returns to the mode from the
    // options.
    if (name == U"xml:space") {
      if (value == U"preserve") ws = XW_PRESERVE;
      else if (value == U"default") ws = p.o.whitespace;
      else fail_at(p, XM_SPACE, value_at);
    }
    attrs.push_back(std::move(name));
    attrs.push_back(std::move(value));
  }
  // Pending text is flushed and held data moved out before the row is added, so the order of
  // content is kept.
  flush_text(p);
  before_content(p);
  if (!p.open.empty()) p.open.back().flags |= XF_CHILD;
  // Nesting depth is capped so levels fit a 32-bit value.
  if (p.open.size() >= 0x7FFFFFFF) fail_at(p, XM_NESTING, at);
  uint32_t row = uint32_t(p.rows.size());
  p.rows.push_back(XmlRow{uint32_t(p.open.size()), XF_ELEMENT, std::move(tag), {}, std::move(attrs)});
  // A self-closing tag is never pushed, so its row keeps type XF_ELEMENT alone.
  if (!closed) p.open.push_back(XmlOpen{row, 0, ws, false});
}

static void read_end_tag(XmlParser& p) {
  size_t at = p.i;
  p.i += 2;
  std::u32string tag = read_name(p);
  skip_space(p);
  if (p.i >= p.s.size() || p.s[p.i] != '>') fail_at(p, XM_GT, p.i);
  p.i++;
  // An end tag with no element open is an imbalance; one whose name differs from the open tag is a
  // mismatch.
  if (p.open.empty()) fail_at(p, XM_IMBALANCE, at);
  if (tag != p.rows[p.open.back().row].tag) fail_at(p, XM_MISMATCH, at);
  // Text is flushed before the element is popped, so it counts as the element's content.
  flush_text(p);
  XmlOpen e = p.open.back();
  p.open.pop_back();
  p.rows[e.row].type = XF_ELEMENT | e.flags;
}

// The end of a construct that began at `at`: the index after `close`, or
// the error when the text ends first.
static size_t find_end(XmlParser& p, size_t from, const char32_t* close, XmMsg m, size_t at) {
  // Returns the index where close begins, and callers add its length themselves.
  for (size_t k = from; k < p.s.size(); k++)
    if (looking_at(p, k, close)) return k;
  fail_at(p, m, at);
}

static void read_comment(XmlParser& p) {
  size_t at = p.i, from = p.i + 4;
  // from points past '<!--'. The first '--' found must be followed by '>', so '<!-- a -- b -->'
  // fails at the first pair of dashes.
  size_t k = find_end(p, from, U"--", XM_COMMENT, at);
  if (k + 2 >= p.s.size()) fail_at(p, XM_COMMENT, at);
  if (p.s[k + 2] != '>') fail_at(p, XM_DASHES, k);
  for (size_t j = from; j < k; j++)
    if (!xml_char(p.s[j])) fail_at(p, XM_CHAR, j);
  p.i = k + 3;
  if (!p.o.keep_markup) return;   // the text on either side runs on
  flush_text(p);
  // The row holds the comment's text without its delimiters.
  add_row(p, XF_COMMENT, p.s.substr(from, k - from));
}

static void read_pi(XmlParser& p) {
  size_t at = p.i, from = p.i + 2;
  size_t k = find_end(p, from, U"?>", XM_PI, at);
  for (size_t j = from; j < k; j++)
    if (!xml_char(p.s[j])) fail_at(p, XM_CHAR, j);
  p.i = k + 2;
  if (!p.o.keep_markup) return;
  flush_text(p);
  // The row holds the target and content without '<?' and '?>'.
  add_row(p, XF_PI, p.s.substr(from, k - from));
}

// A CDATA section is character data: kept as a markup row when markup is
// kept, else its text joins the character data around it, so that nothing
// of the document's data is lost by default.
static void read_cdata(XmlParser& p) {
  size_t at = p.i, from = p.i + 9;
  size_t k = find_end(p, from, U"]]>", XM_CDATA, at);
  for (size_t j = from; j < k; j++)
    if (!xml_char(p.s[j])) fail_at(p, XM_CHAR, j);
  p.i = k + 3;
  // A CDATA section is allowed only inside the root element.
  if (p.open.empty()) fail_at(p, XM_CHAR, at);
  if (p.o.keep_markup) {
    flush_text(p);
    // As a markup row the section is kept whole, delimiters included.
    add_row(p, XF_MARKUP, p.s.substr(at, p.i - at));
    return;
  }
  // Appended raw, so references inside it are never decoded; the white-space mode still applies
  // when the run is flushed.
  p.run.append(p.s, from, k - from);
}

// Other markup (a DOCTYPE with its internal subset, for one) is read to its
// closing '>' past quoted strings, brackets and comments, and kept as it
// stands; what it declares is never acted on.
static void read_markup(XmlParser& p) {
  const std::u32string& s = p.s;
  size_t at = p.i, n = s.size(), k = p.i + 2;
  size_t depth = 0;
  for (;;) {
    if (k >= n) fail_at(p, XM_MARKUP, at);
    char32_t c = s[k];
    if (!xml_char(c)) fail_at(p, XM_CHAR, k);
    size_t skip_to = k;
    if (c == '"' || c == '\'') {
      skip_to = k + 1;
      while (skip_to < n && s[skip_to] != c) skip_to++;
      if (skip_to >= n) fail_at(p, XM_MARKUP, at);
      skip_to++;
    } else if (looking_at(p, k, U"<!--")) {
      skip_to = find_end(p, k + 4, U"-->", XM_MARKUP, at) + 3;
    }
    if (skip_to != k) {
      for (size_t j = k; j < skip_to; j++)
        if (!xml_char(s[j])) fail_at(p, XM_CHAR, j);
      k = skip_to;
      continue;
    }
    // Brackets are counted, so in '<!DOCTYPE a [<!ENTITY x "y">]>' the '>' inside the subset is at
    // depth 1 and only the last '>' ends it.
    if (c == '[') depth++;
    else if (c == ']' && depth) depth--;
    else if (c == '>' && depth == 0) break;
    k++;
  }
  p.i = k + 1;
  if (!p.o.keep_markup) return;
  flush_text(p);
  add_row(p, XF_MARKUP, s.substr(at, p.i - at));
}

static void parse_text(XmlParser& p) {
  const std::u32string& s = p.s;
  size_t n = s.size();
  while (p.i < n) {
    char32_t c = s[p.i];
    if (c == '<') {
      // '<!--' and '<![CDATA[' must be tested before the general '<!', or they would be read as
      // other markup.
      if (looking_at(p, p.i, U"<!--")) read_comment(p);
      else if (looking_at(p, p.i, U"<![CDATA[")) read_cdata(p);
      else if (looking_at(p, p.i, U"<!")) read_markup(p);
      else if (looking_at(p, p.i, U"<?")) read_pi(p);
      else if (looking_at(p, p.i, U"</")) read_end_tag(p);
      else read_start_tag(p);
      // A pending weak interrupt is taken only after markup, when the row count is a multiple of
      // 65536; the flag is cleared before INTERRUPT is raised.
      if ((p.rows.size() & 0xFFFF) == 0 && exec_weak_interrupt) {
        exec_weak_interrupt = false;
        raise_error(INTERRUPT);
      }
      continue;
    }
    // Character data; outside the root element only white space may stand.
    if (p.open.empty() && !xml_space(c)) fail_at(p, XM_CHAR, p.i);
    if (c == '&') {
      read_reference(p, p.run);
      continue;
    }
    if (!xml_char(c)) fail_at(p, XM_CHAR, p.i);
    // ']]>' may not stand in content outside a CDATA section.
    if (c == ']' && looking_at(p, p.i, U"]]>")) fail_at(p, XM_CDATA_END, p.i);
    p.run += c;
    p.i++;
  }
  // Any element left open at the end of text is an imbalance.
  if (!p.open.empty()) fail(XM_IMBALANCE, " at end of text");
  // With nothing open, only white space can remain in the run, and flush_text drops it.
  flush_text(p);
}

// ================================================================ the node matrix

static Pocket* nested_matrix(uint32_t rows, uint32_t cols) {
  uint32_t shape[2] = {rows, cols};
  return nested_zeros(2, shape);
}

// An n×2 attribute matrix; 0×2 (of empty texts) when there are none.
static Pocket* attribute_matrix(const std::vector<std::u32string>& attrs) {
  uint32_t n = uint32_t(attrs.size() / 2);
  LocalRoot m(nested_matrix(n, 2), true);
  // An empty 0×2 matrix still has a prototype slot, which gets empty text.
  if (n == 0) {
    Pocket* e = chartext_vector(U"");
    nested_put(m.p(), 0, e);
  }
  // Items are stored in row-major order: name then value for each attribute.
  for (uint32_t k = 0; k < 2 * n; k++) {
    Pocket* t = chartext_vector(attrs[k]);
    nested_put(m.p(), k, t);
  }
  return m.give();
}

// The room the matrix will take, made in one step before it is built, so
// that a large document does not fill the heap and compact it over and over
// on the way. When the region cannot give it, the heap grows as it needs.
static void make_room(const std::vector<XmlRow>& rows) {
  uint64_t words = 0;
  // The estimate is 30 words a row, plus half the tag and data characters, plus 8 for each
  // attribute string. For example, 10000 rows with 20 characters and no attributes come to 400000
  // words.
  for (const XmlRow& r : rows) words += 30 + (r.tag.size() + r.data.size()) / 2 + 8 * r.attrs.size();
  // Estimates under 65536 words are left to the normal allocation.
  if (words < (1u << 16)) return;
  // Free words lie between the heap's base and top, less those already used; only the shortfall is
  // added.
  uint64_t free = (uint64_t(heap->top) - heap->base) / 4 - heap_used_words(heap);
  if (words > free) heap_raise_top(words - free);
}

static Pocket* node_matrix(const std::vector<XmlRow>& rows) {
  // The matrix has 5 items per row, so the row count is held to keep that product within 31 bits.
  if (rows.size() > 0x7FFFFFFF / 5) raise_error(WS_FULL);
  make_room(rows);
  uint32_t n = uint32_t(rows.size());
  LocalRoot z(nested_matrix(n, 5), true);
  // Rows without attributes all share this one empty matrix, each taking a reference.
  LocalRoot none(attribute_matrix({}), true);
  if (n == 0) {
    // The prototype row: level 0, empty tag and data, no attributes.
    Pocket* e = chartext_vector(U"");
    nested_put(z.p(), 0, e);
  }
  for (uint32_t i = 0; i < n; i++) {
    const XmlRow& r = rows[i];
    Pocket* v = make_int_scalar(r.level);
    nested_put(z.p(), 5 * i, v);
    v = chartext_vector(r.tag);
    nested_put(z.p(), 5 * i + 1, v);
    v = chartext_vector(r.data);
    nested_put(z.p(), 5 * i + 2, v);
    if (r.attrs.empty()) {
      v = none.p();
      take_ref(v);
    } else {
      v = attribute_matrix(r.attrs);
    }
    nested_put(z.p(), 5 * i + 3, v);
    v = make_int_scalar(r.type);
    nested_put(z.p(), 5 * i + 4, v);
    // A pending weak interrupt is checked once every 65536 rows.
    if ((i & 0xFFFF) == 0xFFFF && exec_weak_interrupt) {
      exec_weak_interrupt = false;
      raise_error(INTERRUPT);
    }
  }
  return z.give();
}

Pocket* xml_parse(const std::u32string& text, const XmlOptions& o) {
  XmlParser p{text, o, 0, {}, {}, {}, 0};
  parse_text(p);
  return node_matrix(p.rows);
}

// ================================================================ writing: reading the rows

namespace {
// One item of the argument: a pocket of a nested array, or element k of a
// simple one.
struct XmlCell {
  Pocket* p;
  uint32_t k;
  bool simple;
};

// A row as read and checked, ready to write.
struct XmlOut {
  uint32_t level;
  uint32_t type;
  std::u32string tag, data;
  std::vector<std::u32string> attrs;
  XmlWhitespace ws;    // for an element with xml:space
  bool has_space;
};
}  // namespace

// For a nested argument, item k is its own pocket. For a simple argument the cell is the whole
// array with the element index k.
static XmlCell cell(Pocket* w, uint32_t k) {
  if (eltype_of(w) == nested) return XmlCell{pk(slots_of(w)[k]), 0, false};
  return XmlCell{w, k, true};
}

static bool cell_number(const XmlCell& c, double* d) {
  if (c.simple) {
    if (!plain_number_type(eltype_of(c.p))) return false;
    *d = plain_number_at(c.p, c.k);
    return true;
  }
  // A nested item counts as a number only when it is a numeric scalar; a one-element vector is
  // refused.
  if (!is_array(c.p) || !plain_number_type(eltype_of(c.p)) || rank_of(c.p) != 0) return false;
  *d = plain_number_at(c.p, 0);
  return true;
}

// Text: a character vector or scalar; an empty vector of any type is empty
// text.
static bool cell_text(const XmlCell& c, std::u32string* t) {
  if (c.simple) {
    if (!chartext_is(c.p)) return false;
    std::u32string all = chartext_read(c.p);
    *t = all.substr(c.k, 1);
    return true;
  }
  if (!is_array(c.p) || rank_of(c.p) > 1) return false;
  // An empty vector that is not nested, such as an empty numeric vector, counts as empty text.
  if (count_of(c.p) == 0 && rank_of(c.p) == 1 && eltype_of(c.p) != nested) {
    t->clear();
    return true;
  }
  if (!chartext_is(c.p)) return false;
  *t = chartext_read(c.p);
  return true;
}

// A number as data text: the shortest form that reads back the same.
static std::u32string number_text(double d) {
  char buf[40];
  // std::to_chars without a format gives the shortest text that reads back to the same double, for
  // example "0.1" or "1e+21".
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::u32string t;
  for (char* q = buf; q < res.ptr; q++) t += char32_t(*q);
  return t;
}

static bool text_or_number(const XmlCell& c, std::u32string* t) {
  // Text is tried first, so a character cell is never read as a number.
  if (cell_text(c, t)) return true;
  double d;
  if (!cell_number(c, &d)) return false;
  *t = number_text(d);
  return true;
}

static void read_attributes(const XmlCell& c, size_t row, XmlOut& out, const XmlOptions& o) {
  if (c.simple) {
    // A simple argument gives no attributes. The check is on the whole array, which must be
    // character text whose count is not 1.
    if (count_of(c.p) == 1 || !chartext_is(c.p)) fail(XM_ATTR_ARRAY, in_row(row));
    return;
  }
  Pocket* a = c.p;
  if (!is_array(a)) fail(XM_ATTR_ARRAY, in_row(row));
  // An empty vector or matrix of any type means no attributes.
  if (count_of(a) == 0 && rank_of(a) >= 1 && rank_of(a) <= 2) return;
  if (eltype_of(a) != nested || rank_of(a) == 0 || rank_of(a) > 2) fail(XM_ATTR_ARRAY, in_row(row));
  uint32_t n;
  // A 2-item vector is one name/value pair; a matrix must have two columns, one row per attribute.
  if (rank_of(a) == 1) {
    if (count_of(a) != 2) fail(XM_ATTR_COLS, in_row(row));
    n = 1;
  } else {
    if (shape_of(a)[1] != 2) fail(XM_ATTR_COLS, in_row(row));
    n = shape_of(a)[0];
  }
  for (uint32_t k = 0; k < n; k++) {
    std::u32string name, value;
    if (!cell_text(cell(a, 2 * k), &name)) fail(XM_ATTR_NAME_CHARS, in_row(row));
    if (name.empty()) fail(XM_ATTR_NAME_EMPTY, in_row(row));
    if (!valid_name(name)) fail(XM_ATTR_NAME, in_row(row));
    if (!text_or_number(cell(a, 2 * k + 1), &value)) fail(XM_ATTR_VALUE, in_row(row));
    for (char32_t ch : value)
      if (!xml_char(ch)) fail(XM_VALUE_CHAR, in_row(row));
    // xml:space is kept as an attribute and also sets the mode written for this element's content.
    if (name == U"xml:space") {
      if (value == U"preserve") out.ws = XW_PRESERVE;
      else if (value == U"default") out.ws = o.whitespace;
      else fail(XM_SPACE, in_row(row));
      out.has_space = true;
    }
    out.attrs.push_back(std::move(name));
    out.attrs.push_back(std::move(value));
  }
}

// Every row read and checked, column by column, before anything is written.
static std::vector<XmlOut> read_rows(Pocket* w, const XmlOptions& o) {
  uint32_t rank = rank_of(w);
  if (rank == 0 || rank > 2) fail(XM_RIGHT);
  uint32_t rows = rank == 1 ? 1 : shape_of(w)[0];
  uint32_t cols = rank == 1 ? count_of(w) : shape_of(w)[1];
  // The argument needs level, tag and data columns, with attributes and type optional.
  if (cols < 3 || cols > 5) fail(XM_COLUMNS);
  std::vector<XmlOut> out;
  out.reserve(rows);
  // Rows may share one long text many times; what is copied out of them is
  // held to what the workspace could hold.
  uint64_t limit = heap_region_words(heap) * 4, copied = 0;
  for (uint32_t i = 0; i < rows; i++) {
    if (i) {
      copied += out.back().tag.size() + out.back().data.size();
      for (const std::u32string& t : out.back().attrs) copied += t.size();
      if (copied > limit) raise_error(WS_FULL);
    }
    XmlOut r{};
    uint32_t base = i * cols;
    double level;
    // The level must be a whole number, 0 in the first row, and at most one deeper than the row
    // before.
    if (!cell_number(cell(w, base), &level) || level != std::nearbyint(level)) fail(XM_LEVEL_NUM, in_row(i));
    if (level < 0) fail(XM_LEVEL_NEG, in_row(i));
    if (i == 0 && level != 0) fail(XM_OUTER, in_row(i));
    if (i > 0 && level > out.back().level + 1.0) fail(XM_INCREMENT, in_row(i));
    // A row may be deeper than the one before only when that row has a tag, since text rows cannot
    // hold content.
    if (i > 0 && level > out.back().level && out.back().tag.empty()) fail(XM_ORPHAN, in_row(i));
    r.level = uint32_t(level);
    if (!cell_text(cell(w, base + 1), &r.tag)) fail(XM_TAG_CHARS, in_row(i));
    if (!r.tag.empty() && !valid_name(r.tag)) fail(XM_TAG, in_row(i));
    if (!text_or_number(cell(w, base + 2), &r.data)) fail(XM_DATA, in_row(i));
    for (char32_t ch : r.data)
      if (!xml_char(ch)) fail(XM_DATA_CHAR, in_row(i));
    if (cols >= 4) read_attributes(cell(w, base + 3), i, r, o);
    if (!r.attrs.empty() && r.tag.empty()) fail(XM_ATTR_NO_TAG, in_row(i));
    r.type = r.tag.empty() ? XF_DATA : XF_ELEMENT;
    if (cols == 5) {
      double t;
      if (!cell_number(cell(w, base + 4), &t)) fail(XM_TYPE, in_row(i));
      // A type of 8, 16 or 32 is taken exactly and only on tagless rows; any other value keeps the
      // default. For example, 16.5 is ignored and 4 stays data.
      uint32_t k = t >= 0 && t <= 64 ? uint32_t(t) : 0;
      if (r.tag.empty() && (k == XF_MARKUP || k == XF_COMMENT || k == XF_PI) && k == t) r.type = k;
    }
    // Text at level 0 would stand outside the root element, so it is refused.
    if (r.tag.empty() && r.type == XF_DATA && r.level == 0 && !r.data.empty()) fail(XM_ORPHAN, in_row(i));
    // A comment or processing instruction must not end early, or the text
    // written would not read back.
    if (r.type == XF_COMMENT && (r.data.find(U"--") != std::u32string::npos || (!r.data.empty() && r.data.back() == '-')))
      fail(XM_DATA_CHAR, in_row(i));
    // A processing instruction cannot contain '?>', which would end it early.
    if (r.type == XF_PI && r.data.find(U"?>") != std::u32string::npos) fail(XM_DATA_CHAR, in_row(i));
    out.push_back(std::move(r));
  }
  return out;
}

// ================================================================ writing: the text

static void escaped(std::u32string& out, const std::u32string& t, bool attribute) {
  // '&', '<' and '>' are always escaped; '"' only in attributes, which are written between double
  // quotes.
  for (char32_t c : t) {
    switch (c) {
      case '&': out += U"&amp;"; break;
      case '<': out += U"&lt;"; break;
      case '>': out += U"&gt;"; break;
      case '"':
        if (attribute) out += U"&quot;";
        else out += c;
        break;
      case 9: case 10: case 13:
        // Written as references so that reading the value back gives the
        // same characters, not blanks.
        if (attribute) out += c == 9 ? U"&#9;" : c == 10 ? U"&#10;" : U"&#13;";
        else out += c;
        break;
      default: out += c;
    }
  }
}

namespace {
// tag points into the rows being written, which outlive the loop. had_children decides whether the
// end tag goes on a line of its own.
struct XmlWriteOpen {
  const std::u32string* tag;
  XmlWhitespace ws;
  bool had_children;
};
}  // namespace

static std::u32string write_text(const std::vector<XmlOut>& rows, const XmlOptions& o) {
  std::u32string out;
  std::vector<XmlWriteOpen> open;
  // No line break is written in preserve mode or at the start of the text. Indentation is two
  // blanks per level, up to 60.
  auto new_line = [&](XmlWhitespace ws, size_t depth) {
    if (ws == XW_PRESERVE || out.empty()) return;
    out += o.line_break;
    out.append(std::min<size_t>(2 * depth, 60), U' ');
  };
  auto close = [&]() {
    XmlWriteOpen e = open.back();
    open.pop_back();
    if (e.had_children) new_line(e.ws, open.size());
    out += U"</";
    out += *e.tag;
    out += U'>';
  };
  // No text longer than the workspace could hold is made: rows that share
  // one long text many times must not exhaust the host's memory.
  size_t limit = size_t(heap_region_words(heap)) * 4;
  for (const XmlOut& r : rows) {
    if (out.size() > limit) raise_error(WS_FULL);
    while (open.size() > r.level) close();
    XmlWhitespace parent = open.empty() ? o.whitespace : open.back().ws;
    // Tagless rows are written inline with no line break; comments, processing instructions and
    // markup are not escaped.
    if (r.tag.empty()) {
      switch (r.type) {
        case XF_COMMENT: out += U"<!--" + r.data + U"-->"; break;
        case XF_PI: out += U"<?" + r.data + U"?>"; break;
        case XF_MARKUP: out += r.data; break;
        default: escaped(out, r.data, false);
      }
      continue;
    }
    if (!open.empty()) open.back().had_children = true;
    new_line(parent, r.level);
    out += U'<';
    out += r.tag;
    for (size_t k = 0; k < r.attrs.size(); k += 2) {
      out += U' ';
      out += r.attrs[k];
      out += U"=\"";
      escaped(out, r.attrs[k + 1], true);
      out += U'"';
    }
    out += U'>';
    escaped(out, r.data, false);
    // The element's content is written in its own xml:space mode when it has one, else in its
    // parent's.
    open.push_back(XmlWriteOpen{&r.tag, r.has_space ? r.ws : parent, false});
  }
  while (!open.empty()) close();
  return out;
}

Pocket* xml_write(Pocket* w, const XmlOptions& o) {
  std::vector<XmlOut> rows = read_rows(w, o);
  return chartext_vector(write_text(rows, o));
}

// ================================================================ options and entry

static std::u32string option_word(std::u32string s) {
  std::u32string r;
  for (char32_t c : s) {
    if (c == '-') continue;
    // Hyphens are dropped and ASCII letters lowered, so 'Unknown-Entity' reads as 'unknownentity'.
    r += c >= 'A' && c <= 'Z' ? c + 32 : c;
  }
  return r;
}

static void set_option(XmlOptions& o, Pocket* name, Pocket* value) {
  if (!is_array(name) || !chartext_is(name) || rank_of(name) > 1) fail(XM_OPT_NAME);
  std::u32string n = option_word(chartext_read(name));
  if (!is_array(value) || !chartext_is(value) || rank_of(value) > 1) fail(XM_OPT_VALUE);
  std::u32string v = option_word(chartext_read(value));
  if (n == U"whitespace") {
    if (v == U"strip") o.whitespace = XW_STRIP;
    else if (v == U"trim") o.whitespace = XW_TRIM;
    else if (v == U"preserve") o.whitespace = XW_PRESERVE;
    else fail(XM_OPT_VALUE);
  } else if (n == U"markup") {
    if (v == U"strip") o.keep_markup = false;
    else if (v == U"preserve") o.keep_markup = true;
    else fail(XM_OPT_VALUE);
  } else if (n == U"unknownentity") {
    if (v == U"replace") o.keep_unknown = false;
    else if (v == U"preserve") o.keep_unknown = true;
    else fail(XM_OPT_VALUE);
  } else {
    fail(XM_OPT_NAME);
  }
}

// A pair is a 2-item nested vector whose first item is character text.
static bool is_pair(Pocket* p) {
  return is_array(p) && eltype_of(p) == nested && rank_of(p) == 1 && count_of(p) == 2 &&
         is_array(pk(slots_of(p)[0])) && chartext_is(pk(slots_of(p)[0]));
}

// Name/value pairs: one pair, a vector of pairs, or an n×2 matrix.
// Returns false when the array is none of these.
static bool read_pairs(XmlOptions& o, Pocket* p) {
  if (!is_array(p) || eltype_of(p) != nested) return false;
  if (is_pair(p)) {
    set_option(o, pk(slots_of(p)[0]), pk(slots_of(p)[1]));
    return true;
  }
  if (rank_of(p) == 2 && shape_of(p)[1] == 2) {
    for (uint32_t i = 0; i < shape_of(p)[0]; i++) set_option(o, pk(slots_of(p)[2 * i]), pk(slots_of(p)[2 * i + 1]));
    return true;
  }
  if (rank_of(p) != 1) return false;
  // Every item of a vector is checked before any is applied, so a bad vector sets no options.
  for (uint32_t i = 0; i < count_of(p); i++)
    if (!is_pair(pk(slots_of(p)[i]))) return false;
  for (uint32_t i = 0; i < count_of(p); i++) {
    Pocket* q = pk(slots_of(p)[i]);
    set_option(o, pk(slots_of(q)[0]), pk(slots_of(q)[1]));
  }
  return true;
}

static Pocket* xml_apply(Pocket* a, Pocket* w, XmlOptions o) {
  // The options come in by value, so the left argument's pairs apply to this call alone and
  // override any set by variant.
  if (a && !read_pairs(o, a)) fail(XM_LEFT);
  {
    DisplayOptions d;
    int32_t avu[256];
    display_options_current(&d, avu);
    // When the display options report avu, the line break comes from avu[3].
    if (d.avu) o.line_break = char32_t(avu[3]);
  }
  if (!is_array(w)) fail(XM_RIGHT);
  // Character text of rank 0 or 1 is parsed; any other array is written.
  if (chartext_is(w) && rank_of(w) <= 1) return xml_parse(chartext_read(w), o);
  return xml_write(w, o);
}

static Pocket* xml_monadic(Pocket* w) { return xml_apply(nullptr, w, XmlOptions{}); }
static Pocket* xml_dyadic(Pocket* a, Pocket* w) { return xml_apply(a, w, XmlOptions{}); }

static Pocket* xml_variant(Pocket* a, Pocket* w, const VariantSets& sets) {
  XmlOptions o;
  for (uint32_t k = 0; k < sets.n; k++)
    if (!read_pairs(o, pk(sets.set[k]))) raise_error(DOMAIN_ERROR, MSG_VARIANT, {ErrorArg("")});
  return xml_apply(a, w, o);
}

void quadxml_register() {
  // Message ids must be found before any handler can fail, since fail uses xm_ids.
  find_message_ids();
  sysname_set_monadic(FN_XML, xml_monadic);
  sysname_set_dyadic(FN_XML, xml_dyadic);
  variant_fn[sysfn_code(FN_XML)] = xml_variant;
}
