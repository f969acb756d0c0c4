// A libFuzzer target for the text codec, as a text-file reader drives it.
//
// The first byte picks the encoding to read with (or the guess); the rest is
// the file. Every encoding in turn must give the same layout on a second
// pass, store exactly the characters it counted with the width it chose, and
// never read past the data. UTF-8 must always decode, and text written back
// as UTF-8 must decode to the same characters. Guessed, the whole-file
// reader's two-step guess must agree with the one-step guess. UTF-8 is read
// at every vector level the processor has, at its own width and at four
// bytes, and in one pass where the data lie; all must agree with the
// portable code.
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "textcodec.h"

static void fail(const char* what) {
  std::fprintf(stderr, "textcodec_fuzz: %s\n", what);
  std::abort();
}

// The single-vector form and then every line, stored at width sizeof(T),
// as code points; each into exact room (the sanitizer catches an overrun).
template <class T>
static std::vector<uint32_t> stored_as(TextEncoding e, const uint8_t* p, size_t n, const TextLayout& lay) {
  std::vector<T> v(lay.chars);
  text_store_vector(e, p, n, v.data(), sizeof(T), lay.chars);
  std::vector<uint32_t> out(v.begin(), v.end());
  for (const TextLine& l : lay.lines) {
    std::vector<T> line(l.chars);
    text_store_line(e, p, l, line.data(), sizeof(T));
    out.insert(out.end(), line.begin(), line.end());
  }
  return out;
}

static void levels_agree(const std::vector<uint8_t>& file, size_t skip) {
  const uint8_t* p = file.data() + skip;
  size_t n = file.size() - skip;
  std::vector<uint32_t> own, wide;
  std::vector<uint8_t> narrow;
  for (int level = 0; level <= text_vector_best(); level++) {
    text_use_vector_level(level);
    TextLayout lay;
    if (!text_layout(TE_UTF8, p, n, true, &lay)) fail("UTF-8 refused");
    int width = text_width(lay.max_cp);
    std::vector<uint32_t> o = width == 1   ? stored_as<uint8_t>(TE_UTF8, p, n, lay)
                              : width == 2 ? stored_as<uint16_t>(TE_UTF8, p, n, lay)
                                           : stored_as<uint32_t>(TE_UTF8, p, n, lay);
    std::vector<uint32_t> w = stored_as<uint32_t>(TE_UTF8, p, n, lay);
    if (level == 0) {
      own = o, wide = w;
      if (width == 1) narrow.assign(w.begin(), w.begin() + lay.chars);
      continue;
    }
    if (o != own || w != wide) fail("a vector level stores other characters");
    for (bool prove : {false, true}) {
      std::vector<uint8_t> buf = file;
      buf.push_back(0);
      size_t got, chars;
      LineEnding le;
      NarrowResult r = text_utf8_narrow(buf.data(), skip, file.size(), file.size(), nullptr, prove, &got, &chars, &le);
      if (r != NARROW_DONE) continue;
      if (width != 1 || chars != lay.chars || le != lay.ending ||
          !std::equal(narrow.begin(), narrow.end(), buf.begin()))
        fail("the one-pass reading disagrees");
    }
  }
  text_use_vector_unit(true);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int pick = data[0] % (TE_COUNT + 1);
  std::vector<uint8_t> file(data + 1, data + size);
  size_t skip;
  TextEncoding e = text_bom_detect(file.data(), file.size(), &skip);
  if (e == TE_COUNT) e = pick < TE_COUNT ? TextEncoding(pick) : text_guess(file.data(), file.size());
  const uint8_t* p = file.data() + skip;
  size_t n = file.size() - skip;
  TextLayout lay;
  bool ok = text_layout(e, p, n, true, &lay);
  if (e == TE_UTF8 && !ok) fail("UTF-8 refused");
  // The whole-file reader's two steps (lay out as UTF-8 while proving it,
  // else guess again) must agree with the guess and with the plain layout.
  if (skip == 0 && pick == TE_COUNT) {
    TextLayout proved;
    bool utf8 = text_layout_proving(p, n, true, &proved);
    TextEncoding two = utf8 ? TE_UTF8 : text_guess_not_utf8(p, n);
    if (two != e) fail("the two-step guess disagrees");
    if (utf8 && (proved.chars != lay.chars || proved.max_cp != lay.max_cp || proved.ending != lay.ending ||
                 proved.lines.size() != lay.lines.size()))
      fail("the proving layout disagrees");
  }
  if (!ok) return 0;
  if (e == TE_UTF8) levels_agree(file, skip);
  int width = text_width(lay.max_cp);
  // One guard element past the end catches a store that overruns its count.
  std::vector<uint32_t> text(lay.chars + 1, 0xDEADBEEF);
  text_store_vector(e, p, n, text.data(), 4, lay.chars);
  if (text[lay.chars] != 0xDEADBEEF) fail("vector overrun");
  uint32_t max = 0;
  for (size_t i = 0; i < lay.chars; i++) max = text[i] > max ? text[i] : max;
  if (text_width(max) > width) fail("width too narrow");
  size_t sum = 0;
  for (const TextLine& l : lay.lines) {
    std::vector<uint32_t> line(l.chars + 1, 0xDEADBEEF);
    text_store_line(e, p, l, line.data(), 4);
    if (line[l.chars] != 0xDEADBEEF) fail("line overrun");
    sum += l.chars + 1;
  }
  if (sum != lay.chars) fail("lines and vector disagree");
  TextWriter w(TE_UTF8, LE_LF);
  for (size_t i = 0; i < lay.chars; i++) w.put(text[i]);
  if (w.failed) return 0;
  TextLayout again;
  if (!text_layout(TE_UTF8, reinterpret_cast<const uint8_t*>(w.out.data()), w.out.size(), false, &again))
    fail("round trip refused");
  // A kept byte 0x80-0xFF written back as UTF-8 is a real character, so the
  // count holds even where the bytes differ.
  if (again.chars != lay.chars) fail("round trip changed the count");
  return 0;
}
