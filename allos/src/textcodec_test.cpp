// The text codec: marks, the guess, decoding with every line ending into the
// narrowest width, and writing text back.
#include "textcodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(uint8_t(x));
  return v;
}
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Decodes data as a file reader does: mark, else the given encoding, else the
// guess; returns the single-vector form as code points.
struct Decoded {
  TextEncoding enc;
  bool bom;
  std::u32string text;
  std::vector<std::u32string> lines;
  LineEnding ending;
  int width;
};

Decoded decode(const std::vector<uint8_t>& d, TextEncoding given = TE_COUNT) {
  Decoded r{};
  size_t skip;
  TextEncoding e = text_bom_detect(d.data(), d.size(), &skip);
  r.bom = e != TE_COUNT;
  if (e == TE_COUNT) e = given != TE_COUNT ? given : text_guess(d.data(), d.size());
  r.enc = e;
  const uint8_t* p = d.data() + skip;
  size_t n = d.size() - skip;
  TextLayout lay;
  EXPECT_TRUE(text_layout(e, p, n, true, &lay));
  r.ending = lay.ending;
  r.width = text_width(lay.max_cp);
  std::vector<uint32_t> buf(lay.chars);
  text_store_vector(e, p, n, buf.data(), 4, lay.chars);
  r.text.assign(buf.begin(), buf.end());
  for (const TextLine& l : lay.lines) {
    std::vector<uint32_t> lb(l.chars);
    text_store_line(e, p, l, lb.data(), 4);
    r.lines.emplace_back(lb.begin(), lb.end());
  }
  return r;
}

TEST(TextCodec, MarksFixTheEncodingAndUtf32BeatsUtf16) {
  struct Case {
    std::vector<uint8_t> data;
    TextEncoding enc;
    size_t len;
  } cases[] = {
      {bytes({0xEF, 0xBB, 0xBF, 'a'}), TE_UTF8, 3},
      {bytes({0xFF, 0xFE, 0, 0, 'a', 0, 0, 0}), TE_UTF32LE, 4},
      {bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 'a'}), TE_UTF32BE, 4},
      {bytes({0xFF, 0xFE, 'a', 0}), TE_UTF16LE, 2},
      {bytes({0xFE, 0xFF, 0, 'a'}), TE_UTF16BE, 2},
      {bytes({'a', 'b'}), TE_COUNT, 0},
      {bytes({0xEF, 0xBB}), TE_COUNT, 0},
  };
  for (const Case& c : cases) {
    size_t len = 99;
    EXPECT_EQ(text_bom_detect(c.data.data(), c.data.size(), &len), c.enc);
    EXPECT_EQ(len, c.len);
  }
}

TEST(TextCodec, GuessFromTheBytes) {
  auto utf16 = [](const std::u16string& s, bool big) {
    std::vector<uint8_t> v;
    for (char16_t c : s) {
      uint8_t hi = uint8_t(c >> 8), lo = uint8_t(c);
      if (big) v.push_back(hi), v.push_back(lo);
      else v.push_back(lo), v.push_back(hi);
    }
    return v;
  };
  struct Case {
    std::vector<uint8_t> data;
    TextEncoding enc;
  } cases[] = {
      {{}, TE_UTF8},
      {bytes("plain text\r\n"), TE_UTF8},
      {bytes("caf\xC3\xA9\n"), TE_UTF8},
      {bytes("caf\xE9\n"), TE_WIN1252},          // a lone Latin-1 byte
      {bytes("\xC0\xAF"), TE_WIN1252},           // overlong form: not UTF-8
      {utf16(u"ab cd\n", false), TE_UTF16LE},
      {utf16(u"ab cd\n", true), TE_UTF16BE},
      {bytes({1, 1, 1, 1}), TE_UTF16LE},          // both orders read U+0101 twice: a tie goes to LE
      {bytes({'a', 0, 0, 0, ' ', 0, 0, 0}), TE_UTF32LE},   // U+0000 is no text as UTF-16
      {bytes({0x01, 0x02, 0x03}), TE_UTF8},      // nothing fits
  };
  for (const Case& c : cases) EXPECT_EQ(text_guess(c.data.data(), c.data.size()), c.enc);
  // The two steps of a whole-file read agree with it, for the table and for
  // longer texts whose odd byte falls anywhere in a word.
  auto two_step = [](const std::vector<uint8_t>& d) {
    TextLayout lay;
    return text_layout_proving(d.data(), d.size(), false, &lay) ? TE_UTF8 : text_guess_not_utf8(d.data(), d.size());
  };
  for (const Case& c : cases) EXPECT_EQ(two_step(c.data), c.enc);
  for (int odd : {0x01, 0x09, 0x0E, 0x1B, 0x1F, 0x7F, 0x80, 0x85, 0xA0, 0xC3, 0xE9, 0xFF}) {
    for (size_t at = 0; at < 19; at++) {
      std::vector<uint8_t> d = bytes("The quick brown fox jumps\n");
      d[at] = uint8_t(odd);
      EXPECT_EQ(two_step(d), text_guess(d.data(), d.size())) << odd << " at " << at;
      d.insert(d.begin() + long(at) + 1, 0xA9);   // é when odd is C3
      EXPECT_EQ(two_step(d), text_guess(d.data(), d.size())) << odd << " at " << at << ", A9 after";
    }
  }
}

TEST(TextCodec, EveryLineEndingAndTheFirstOneNamed) {
  struct Case {
    std::string data;
    std::u32string text;
    std::vector<std::u32string> lines;
    LineEnding ending;
  } cases[] = {
      {"ab\r\nc", U"ab\nc\n", {U"ab", U"c"}, LE_CRLF},
      {"ab\nc\n", U"ab\nc\n", {U"ab", U"c"}, LE_LF},
      {"ab\rc\r\n", U"ab\nc\n", {U"ab", U"c"}, LE_CR},
      {"a\xC2\x85" "b", U"a\nb\n", {U"a", U"b"}, LE_NEL},
      {"a\vb\fc\n", U"a\nb\nc\n", {U"a", U"b", U"c"}, LE_LF},   // VT FF end lines, name nothing
      {"a\xE2\x80\xA8" "b", U"a\nb\n", {U"a", U"b"}, LE_NONE},   // LS
      {"\n\n", U"\n\n", {U"", U""}, LE_LF},
      {"\r\r\n", U"\n\n", {U"", U""}, LE_CR},
      {"", U"", {}, LE_NONE},
      {"abc", U"abc\n", {U"abc"}, LE_NONE},
  };
  for (const Case& c : cases) {
    Decoded d = decode(bytes(c.data));
    EXPECT_EQ(d.text, c.text) << c.data;
    EXPECT_EQ(d.lines, c.lines) << c.data;
    EXPECT_EQ(d.ending, c.ending) << c.data;
  }
}

TEST(TextCodec, InvalidUtf8BytesAreKept) {
  // Explicitly UTF-8: a stray continuation, a truncated sequence, an
  // overlong form and an encoded surrogate each keep their bytes.
  Decoded d = decode(bytes("a\x80" "b\xE2\x82\n\xC0\xAF\xED\xA0\x80"), TE_UTF8);
  EXPECT_EQ(d.text, (std::u32string{'a', 0x80, 'b', 0xE2, 0x82, '\n', 0xC0, 0xAF, 0xED, 0xA0, 0x80, '\n'}));
  EXPECT_EQ(d.width, 1);
}

TEST(TextCodec, NarrowestWidthAndEveryEncodingDecodes) {
  std::u32string text = U"a\u00E9\u2340\U0001F600\n";
  struct Case {
    TextEncoding enc;
    int width;
  } cases[] = {{TE_UTF8, 4}, {TE_UTF16LE, 4}, {TE_UTF16BE, 4}, {TE_UTF32LE, 4}, {TE_UTF32BE, 4}};
  for (const Case& c : cases) {
    TextWriter w(c.enc, LE_LF);
    w.bom();
    for (char32_t ch : text) w.put_text(ch);
    w.finish_text();
    ASSERT_FALSE(w.failed);
    Decoded d = decode(bytes(w.out));
    EXPECT_EQ(d.enc, c.enc);
    EXPECT_TRUE(d.bom);
    EXPECT_EQ(d.text, text);
    EXPECT_EQ(d.width, c.width);
  }
  EXPECT_EQ(decode(bytes("abc")).width, 1);
  EXPECT_EQ(decode(bytes("a\xE2\x8D\x80")).width, 2);
  EXPECT_EQ(decode(bytes("\x80\x9F"), TE_WIN1252).text, (std::u32string{0x20AC, 0x0178, '\n'}));
}

TEST(TextCodec, UndecodableData) {
  TextLayout lay;
  auto fails = [&](TextEncoding e, std::vector<uint8_t> d) { return !text_layout(e, d.data(), d.size(), false, &lay); };
  EXPECT_TRUE(fails(TE_ASCII, bytes("a\x80")));
  EXPECT_TRUE(fails(TE_UTF16LE, bytes({'a', 0, 'b'})));        // half a unit at the end
  EXPECT_TRUE(fails(TE_UTF32LE, bytes({0, 0, 0x11, 0})));      // above U+10FFFF
  EXPECT_FALSE(fails(TE_UTF16LE, bytes({0x00, 0xD8, 'a', 0})));  // a lone surrogate is kept
}

TEST(TextCodec, WritingLineEndings) {
  struct Case {
    std::u32string text;
    LineEnding le;
    std::string out;
  } cases[] = {
      {U"abc", LE_CRLF, "abc\r\n"},
      {U"a\nb\n", LE_CRLF, "a\r\nb\r\n"},
      {U"a\r\nb", LE_LF, "a\r\nb\n"},          // a CR LF in the text stays
      {U"a\u2028", LE_CRLF, "a\xE2\x80\xA8"},  // already ends a line
      {U"a\n", LE_NEL, "a\xC2\x85"},
      {U"", LE_CRLF, ""},
  };
  for (const Case& c : cases) {
    TextWriter w(TE_UTF8, c.le);
    for (char32_t ch : c.text) w.put_text(ch);
    w.finish_text();
    EXPECT_EQ(w.out, c.out);
  }
  TextWriter a(TE_ASCII, LE_LF);
  a.put(0xE9);
  EXPECT_TRUE(a.failed);
  TextWriter w(TE_WIN1252, LE_LF);
  w.put(0x20AC);
  w.put(0xE9);
  EXPECT_EQ(w.out, "\x80\xE9");
  EXPECT_FALSE(w.failed);
}

TEST(TextCodec, Names) {
  TextEncoding e;
  TextBom b;
  ASSERT_TRUE(text_encoding_parse(U"utf-16le-bom", &e, &b));
  EXPECT_EQ(e, TE_UTF16LE);
  EXPECT_EQ(b, BOM_YES);
  ASSERT_TRUE(text_encoding_parse(U"Windows-1252", &e, &b));
  EXPECT_EQ(e, TE_WIN1252);
  EXPECT_EQ(b, BOM_UNSAID);
  EXPECT_FALSE(text_encoding_parse(U"UTF-16", &e, &b));
  EXPECT_FALSE(text_encoding_parse(U"UTF-8-BOMX", &e, &b));
  EXPECT_EQ(text_encoding_name(TE_UTF8, BOM_NO), "UTF-8-NOBOM");
  EXPECT_EQ(text_encoding_name(TE_ASCII, BOM_NO), "ASCII");
}


// The vector unit's UTF-8 path against the portable one, on texts built to
// put every kind of character, line ending and ill-formed byte at each
// offset around the 16-, 32- and 64-byte steps it takes.
struct Reading {
  bool proved, laid;
  TextLayout lay;
  std::vector<uint32_t> text;
  std::vector<std::vector<uint32_t>> lines;
};

Reading read_utf8(const std::vector<uint8_t>& d, int level, int width) {
  text_use_vector_level(level);
  Reading r{};
  TextLayout probe;
  r.proved = text_layout_proving(d.data(), d.size(), true, &probe);
  r.laid = text_layout(TE_UTF8, d.data(), d.size(), true, &r.lay);
  // Stored at the width asked for (the data's own when 0), into exact room.
  int w = width ? width : text_width(r.lay.max_cp);
  auto store = [&](auto zero, size_t n, auto&& fill) {
    std::vector<decltype(zero)> buf(n);
    fill(buf.data());
    return std::vector<uint32_t>(buf.begin(), buf.end());
  };
  auto with_width = [&](size_t n, auto&& fill) {
    if (w == 1) return store(uint8_t(0), n, fill);
    if (w == 2) return store(uint16_t(0), n, fill);
    return store(uint32_t(0), n, fill);
  };
  r.text = with_width(r.lay.chars, [&](void* z) { text_store_vector(TE_UTF8, d.data(), d.size(), z, w, r.lay.chars); });
  for (const TextLine& l : r.lay.lines)
    r.lines.push_back(with_width(l.chars, [&](void* z) { text_store_line(TE_UTF8, d.data(), l, z, w); }));
  text_use_vector_unit(true);
  return r;
}

// Every vector level this processor has (AVX2, AVX-512) against the portable code.
void expect_same_reading_at(const std::vector<uint8_t>& d, const std::string& what, int level) {
  Reading a = read_utf8(d, 0, 0), b = read_utf8(d, level, 0);
  ASSERT_EQ(a.proved, b.proved) << what;
  ASSERT_EQ(a.laid, b.laid) << what;
  ASSERT_EQ(a.lay.chars, b.lay.chars) << what;
  ASSERT_EQ(text_width(a.lay.max_cp), text_width(b.lay.max_cp)) << what;
  ASSERT_EQ(a.lay.ending, b.lay.ending) << what;
  ASSERT_EQ(a.lay.lines.size(), b.lay.lines.size()) << what;
  for (size_t i = 0; i < a.lay.lines.size(); i++) {
    ASSERT_EQ(a.lay.lines[i].begin, b.lay.lines[i].begin) << what << " line " << i;
    ASSERT_EQ(a.lay.lines[i].end, b.lay.lines[i].end) << what << " line " << i;
    ASSERT_EQ(a.lay.lines[i].chars, b.lay.lines[i].chars) << what << " line " << i;
    ASSERT_EQ(text_width(a.lay.lines[i].max_cp), text_width(b.lay.lines[i].max_cp)) << what << " line " << i;
  }
  ASSERT_EQ(a.text, b.text) << what;
  ASSERT_EQ(a.lines, b.lines) << what;
  // At a wider width than needed, too.
  ASSERT_EQ(read_utf8(d, 0, 4).text, read_utf8(d, level, 4).text) << what;
  // In one pass, where the data lie: done exactly for well-formed text of
  // one byte a character (LS and PS, which need two, send it the long way).
  bool lsps = false;
  for (size_t i = 0; i + 2 < d.size(); i++) lsps |= d[i] == 0xE2 && d[i + 1] == 0x80 && (d[i + 2] | 1) == 0xA9;
  text_use_vector_level(level);
  for (bool prove : {true, false}) {
    std::vector<uint8_t> buf = d;
    buf.push_back(0);
    size_t chars = 0;
    LineEnding le = LE_NONE;
    // All at once, and a byte at a time.
    size_t got = 0, at = 0;
    std::vector<uint8_t> buf2(d.size() + 1);
    size_t chars2 = 0;
    LineEnding le2 = LE_NONE;
    NarrowResult r2 = text_utf8_narrow(
        buf2.data(), 0, 0, d.size(), [&](uint8_t* into, size_t) { return at < d.size() ? (*into = d[at++], 1) : 0; },
        prove, &got, &chars2, &le2);
    NarrowResult r = text_utf8_narrow(buf.data(), 0, d.size(), d.size(), nullptr, prove, &got, &chars, &le);
    ASSERT_EQ(r, r2) << what;
    if (r == NARROW_DONE) {
      ASSERT_EQ(chars, chars2) << what;
      ASSERT_EQ(le, le2) << what;
      ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + chars, buf2.begin())) << what;
    }
    ASSERT_NE(r, NARROW_UNTRIED);
    bool fits = a.proved && text_width(a.lay.max_cp) == 1 && !lsps;
    if (prove || fits) {
      ASSERT_EQ(r == NARROW_DONE, fits) << what << (prove ? " proving" : "");
    }
    if (r != NARROW_DONE) continue;
    ASSERT_EQ(le, a.lay.ending) << what;
    ASSERT_EQ(std::vector<uint32_t>(buf.begin(), buf.begin() + chars), a.text) << what;
  }
  text_use_vector_unit(true);
}

void expect_same_reading(const std::vector<uint8_t>& d, const std::string& what) {
  for (int level = 1; level <= text_vector_best(); level++)
    ASSERT_NO_FATAL_FAILURE(expect_same_reading_at(d, what + " at level " + std::to_string(level), level));
}

TEST(TextCodec, VectorUnitReadsUtf8AsThePortableCodeDoes) {
  const std::vector<std::string> pieces = {
      "\xC3\xA9",          "\xC2\x85",     "\xE2\x80\xA8", "\xE2\x80\xA9", "\xCE\xB1", "\xE2\x8D\xB3",
      "\xF0\x9D\x90\x80",  "\r\n",         "\r",           "\n",           "\v",       "\f",
      "\xC2\x80",          "\x7F",         "\x01",         "\x1B",         "\t",       "\xC0\xAF",
      "\xED\xA0\x80",      "\xF4\x90\x80\x80", "\x80",     "\xC3",         "\xE2\x80", "\xFF",
      "\xF0\x9D\x90",      "\xC2",         "\xE9",        "\xE0\x80\x80", "\xE0\xA0\x80", "\xEF\xBF\xBF",
      "\xED\x9F\xBF",
  };
  const std::string fill = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-*/=~abcdefghijklmnopqrstuvwxyz0123456789AB";
  ASSERT_NO_FATAL_FAILURE(expect_same_reading({}, "empty"));
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 95, 96, 127, 128, 129})
    ASSERT_NO_FATAL_FAILURE(expect_same_reading(bytes(fill.substr(0, len)), "plain " + std::to_string(len)));
  for (size_t k = 0; k < pieces.size(); k++)
    for (size_t at : {0, 1, 6, 7, 8, 14, 15, 16, 17, 30, 31, 32, 33, 62, 63, 64, 65, 66, 94, 95, 126, 127}) {
      for (size_t tail : {0, 1, 2, 40}) {
        std::string s = fill.substr(0, at) + pieces[k] + fill.substr(0, tail);
        ASSERT_NO_FATAL_FAILURE(expect_same_reading(bytes(s), "piece " + std::to_string(k) + " at " + std::to_string(at) + " tail " + std::to_string(tail)));
      }
    }
  // Mixed texts: pieces strewn through Latin-1 text of many lines.
  uint32_t seed = 12345;
  for (int round = 0; round < 400; round++) {
    std::string s;
    size_t len = (round * 37) % 300;
    while (s.size() < len) {
      seed = seed * 1103515245 + 12345;
      uint32_t r = seed >> 16;
      if (r % 5 == 0) s += pieces[r / 5 % (round % 3 == 0 ? pieces.size() : 13)];
      else if (r % 7 == 0) s += "\xC3\xA9";
      else s += fill[r % fill.size()];
    }
    ASSERT_NO_FATAL_FAILURE(expect_same_reading(bytes(s), "mixed " + std::to_string(round)));
  }
}

}  // namespace
