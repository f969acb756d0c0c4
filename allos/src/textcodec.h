// textcodec: text files as bytes and characters. Shared by ⎕NGET and ⎕NPUT
// and by the search-and-replace functions when they read or write files.
//
// Knows the seven encodings (ASCII, Windows-1252, UTF-8, UTF-16 and UTF-32 in
// both byte orders), their byte-order marks, the guess made from the bytes of
// a file that has no mark, every line ending (LF, CR LF, CR, NEL, and VT FF
// LS PS which end a line without naming the file's line ending), and the
// narrowest character width that holds a run of text.
//
// Decoding never fails on UTF-8: a byte that does not begin a well-formed,
// shortest-form sequence is kept as the character with the byte's value.
// Other encodings fail (the caller raises) on what they cannot express: a byte
// above 127 as ASCII, a UTF-32 unit above U+10FFFF, a trailing partial unit.
// An unpaired UTF-16 surrogate is kept as it stands.
//
// Nothing here touches the workspace: the caller sizes its array from a
// first pass (text_layout) and fills it with a second (text_store_*).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum TextEncoding : uint8_t {
  TE_ASCII,
  TE_WIN1252,
  TE_UTF8,
  TE_UTF16LE,
  TE_UTF16BE,
  TE_UTF32LE,
  TE_UTF32BE,
  TE_COUNT,
};

// Whether a byte-order mark is present (decoding) or to be written (encoding).
enum TextBom : uint8_t { BOM_UNSAID, BOM_NO, BOM_YES };

// The line ending a file is said to use: the first LF, CR LF, CR or NEL met.
enum LineEnding : uint8_t { LE_NONE, LE_CRLF, LE_LF, LE_CR, LE_NEL };

constexpr uint32_t CP_LF = 10, CP_VT = 11, CP_FF = 12, CP_CR = 13, CP_NEL = 133;
constexpr uint32_t CP_LS = 0x2028, CP_PS = 0x2029;

// ---------------------------------------------------------------- names

// "UTF-16LE", "Windows-1252", ...; with "-BOM" or "-NOBOM" appended for the
// Unicode encodings when bom is said.
std::string text_encoding_name(TextEncoding e, TextBom bom);
// Parses a name as text_encoding_name writes it (letters in either case; the
// suffix optional). False for anything else.
bool text_encoding_parse(std::u32string_view name, TextEncoding* e, TextBom* bom);
// Whether the encoding has a byte-order mark at all.
bool text_has_bom(TextEncoding e);

// ---------------------------------------------------------------- detection

// The encoding fixed by a byte-order mark at the start of the data, and the
// mark's length in *len; TE_COUNT (and *len 0) when there is none. UTF-32LE's
// mark is tried before UTF-16LE's, which is its prefix.
TextEncoding text_bom_detect(const uint8_t* p, size_t n, size_t* len);
// The guess for data without a mark: plain ASCII text and well-formed UTF-8
// text are UTF-8, else Windows-1252 if every byte is text there, else a
// UTF-16 or UTF-32 reading that yields only acceptable characters (the one
// with more line ends and blanks wins), else UTF-8.
TextEncoding text_guess(const uint8_t* p, size_t n);

// The same guess in two steps, so that a large text is read once rather
// than three times: text_layout_proving lays the text out as UTF-8 and fails
// unless the guess would be UTF-8; then text_guess_not_utf8 gives the guess.
TextEncoding text_guess_not_utf8(const uint8_t* p, size_t n);

// ---------------------------------------------------------------- decoding

// One UTF-8 character starting at p (p < end), advancing p; an ill-formed
// byte is kept as the character of its value.
inline uint32_t text_utf8_next(const uint8_t*& p, const uint8_t* end) {
  uint32_t b = *p;
  if (b < 0x80) {
    p++;
    return b;
  }
  int len;
  uint32_t cp, min;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, cp = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, cp = b & 0x07, min = 0x10000;
  } else {
    p++;
    return b;
  }
  if (end - p < len) {
    p++;
    return b;
  }
  for (int k = 1; k < len; k++) {
    uint32_t c = p[k];
    if ((c & 0xC0) != 0x80) {
      p++;
      return b;
    }
    cp = cp << 6 | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    p++;
    return b;
  }
  p += len;
  return cp;
}

// Byte offsets of one line's content (its ending excluded) with what the
// second pass needs to store it.
struct TextLine {
  size_t begin, end;
  size_t chars;
  uint32_t max_cp;   // its largest code point (or the largest of its width)
};

struct TextLayout {
  size_t chars = 0;          // characters of the single-vector form
  uint32_t max_cp = 0;       // largest code point of the whole text (or of its width)
  LineEnding ending = LE_NONE;
  std::vector<TextLine> lines;   // filled when asked for
};

// First pass over data already stripped of its mark. The single-vector form
// turns every line ending into one LF and ends with an LF unless the data
// are empty. False when the data do not decode in e.
bool text_layout(TextEncoding e, const uint8_t* p, size_t n, bool want_lines, TextLayout* out);
// text_layout for UTF-8 that also fails when text_guess would not answer
// UTF-8: a byte that is no text ASCII and no part of well-formed UTF-8, or a
// character that a text does not hold.
bool text_layout_proving(const uint8_t* p, size_t n, bool want_lines, TextLayout* out);
// Second passes: the single-vector form, or one line, as characters of
// `width` bytes (1, 2 or 4) at out. The data must have passed text_layout.
// The single-vector form fills exactly `chars` characters (the layout's).
// At width 1 out may be the data themselves (out <= p): a character never
// takes fewer bytes of data than of result, so the result is written behind
// what is still to be read.
void text_store_vector(TextEncoding e, const uint8_t* p, size_t n, void* out, int width, size_t chars);
void text_store_line(TextEncoding e, const uint8_t* p, const TextLine& line, void* out, int width);

// The single-vector form of UTF-8 text that needs a byte a character, made
// in one pass with the text's check where the bytes lie. buf holds `have`
// bytes, the text from offset `from` on; fill (when given) reads more at
// its first argument, at most its second, and returns how many (0 at the
// end); buf has room for `cap` bytes. The result is written from buf on,
// behind what is still to be read: the count in *chars (the final LF
// included), the line ending in *ending, the bytes read in all in *got.
// NARROW_UNTRIED (no vector unit) leaves everything as it was;
// NARROW_SPOILED (the text is not well-formed UTF-8, or, proving, holds a
// character that a text does not, or needs a wider character) leaves buf
// undefined.
enum NarrowResult { NARROW_DONE, NARROW_UNTRIED, NARROW_SPOILED };
using TextFill = std::function<size_t(uint8_t*, size_t)>;
NarrowResult text_utf8_narrow(uint8_t* buf, size_t from, size_t have, size_t cap, const TextFill& fill, bool prove,
                              size_t* got, size_t* chars, LineEnding* ending);

// Whether UTF-8 is laid out and decoded with the processor's vector unit
// (AVX2, and AVX-512 where it has the byte compress) where it has one, which
// is the default; off, the portable code does all. For tests that compare
// them: text_use_vector_level picks 0 (portable), 1 (AVX2) or 2 (AVX-512),
// at most text_vector_best(), the best this processor has.
void text_use_vector_unit(bool on);
void text_use_vector_level(int level);
int text_vector_best();

// The narrowest character width (1, 2 or 4 bytes) that holds a code point.
inline int text_width(uint32_t max_cp) { return max_cp < 256 ? 1 : max_cp < 65536 ? 2 : 4; }

// ---------------------------------------------------------------- encoding

// Builds the bytes of a text file. put() writes one character as it stands;
// put_text() does so with the file's line ending for each LF that does not
// follow a CR; end_line() writes the line ending. A character the encoding
// cannot express sets `failed` and writes nothing.
struct TextWriter {
  TextEncoding enc;
  LineEnding ending;
  std::string out;
  bool failed = false;
  uint32_t last = 0;   // the last character given
  bool any = false;    // whether put_text has been given anything

  TextWriter(TextEncoding e, LineEnding le) : enc(e), ending(le) {}
  void bom();
  void put(uint32_t cp);
  void put_text(uint32_t cp);
  void end_line();
  // After single-vector content: the ending unless the text is empty or
  // already ends with one.
  void finish_text();
};

// The code points of an ending (13 10, 10, 13, 133; empty for none) and back.
std::vector<uint32_t> text_ending_codes(LineEnding le);
