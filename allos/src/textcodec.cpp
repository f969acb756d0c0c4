#include "textcodec.h"

#include <cstring>

// ---------------------------------------------------------------- names

static const char* const encoding_names[TE_COUNT] = {
    "ASCII", "Windows-1252", "UTF-8", "UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE",
};

bool text_has_bom(TextEncoding e) { return e >= TE_UTF8; }

std::string text_encoding_name(TextEncoding e, TextBom bom) {
  std::string s = encoding_names[e];
  if (text_has_bom(e) && bom != BOM_UNSAID) s += bom == BOM_YES ? "-BOM" : "-NOBOM";
  return s;
}

static char32_t upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

static bool same_folded(std::u32string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; i++)
    if (upper(a[i]) != upper(char32_t(b[i]))) return false;
  return true;
}

bool text_encoding_parse(std::u32string_view name, TextEncoding* e, TextBom* bom) {
  for (int k = 0; k < TE_COUNT; k++) {
    size_t n = std::strlen(encoding_names[k]);
    if (name.size() < n || !same_folded(name.substr(0, n), encoding_names[k])) continue;
    std::u32string_view rest = name.substr(n);
    TextBom b;
    if (rest.empty()) {
      b = BOM_UNSAID;
    } else if (same_folded(rest, "-BOM")) {
      b = BOM_YES;
    } else if (same_folded(rest, "-NOBOM")) {
      b = BOM_NO;
    } else {
      continue;
    }
    *e = TextEncoding(k);
    *bom = b;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- detection

TextEncoding text_bom_detect(const uint8_t* p, size_t n, size_t* len) {
  struct Mark {
    uint8_t bytes[4];
    size_t len;
    TextEncoding enc;
  };
  static const Mark marks[] = {
      {{0xEF, 0xBB, 0xBF}, 3, TE_UTF8},        {{0xFF, 0xFE, 0x00, 0x00}, 4, TE_UTF32LE},
      {{0x00, 0x00, 0xFE, 0xFF}, 4, TE_UTF32BE}, {{0xFF, 0xFE}, 2, TE_UTF16LE},
      {{0xFE, 0xFF}, 2, TE_UTF16BE},
  };
  for (const Mark& m : marks) {
    if (n >= m.len && std::memcmp(p, m.bytes, m.len) == 0) {
      *len = m.len;
      return m.enc;
    }
  }
  *len = 0;
  return TE_COUNT;
}

// Class bits of each byte value for the guess.
constexpr uint8_t CL_ASCII = 1, CL_1252 = 2, CL_UTF8 = 4;

struct ByteClasses {
  uint8_t bits[256];
  constexpr ByteClasses() : bits{} {
    for (int b = 0; b < 256; b++) {
      bool ascii = (b >= 7 && b <= 13) || b == 27 || (b >= 32 && b <= 126);
      bool w1252 = ascii || b == 128 || (b >= 130 && b <= 140) || b == 142 ||
                   (b >= 145 && b <= 156) || b >= 158;
      bool utf8 = ascii || (b >= 128 && b <= 191) || (b >= 194 && b <= 244);
      bits[b] = uint8_t((ascii ? CL_ASCII : 0) | (w1252 ? CL_1252 : 0) | (utf8 ? CL_UTF8 : 0));
    }
  }
};
static constexpr ByteClasses byte_classes;

// A code point that a text file may hold: below 256 only the printable and
// the layout characters.
static bool acceptable(uint32_t cp) {
  if (cp >= 256) return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
  return (cp >= 7 && cp <= 13) || cp == 27 || (cp >= 32 && cp <= 126) || cp == 133 || cp >= 160;
}

// ---------------------------------------------------------------- word-wise scans

// Eight bytes at a time; memcpy keeps the loads legal at any alignment. In a
// mask of flagged bytes the lowest set bit names the first flagged byte in
// memory (a borrow can only flag bytes after it).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word-wise scans read bytes low first");
static inline uint64_t word_at(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;

static inline const uint8_t* first_flagged(const uint8_t* p, uint64_t mask) {
  return p + (__builtin_ctzll(mask) >> 3);
}

// The end of the run at p of ASCII bytes that end no line and need no
// decoding (14 … 127); with PRINTABLE, of printable ASCII (32 … 126).
template <bool PRINTABLE = false>
static inline const uint8_t* plain_run(const uint8_t* p, const uint8_t* end) {
  constexpr uint64_t below = PRINTABLE ? 0x20 : 0x0E, above = PRINTABLE ? 0x7F : 0x80;
  while (end - p >= 8) {
    uint64_t w = word_at(p);
    uint64_t m = ((w - ONES * below) & ~w & HIGHS) | (((w + ONES * (0x80 - above)) | w) & HIGHS);
    if (m) return first_flagged(p, m);
    p += 8;
  }
  while (p < end && *p < above && *p >= below) p++;
  return p;
}

static bool utf8_strict(const uint8_t* p, size_t n) {
  const uint8_t* end = p + n;
  while (p < end) {
    // ASCII bytes have passed the class test already.
    if (end - p >= 8) {
      uint64_t m = word_at(p) & HIGHS;
      if (!m) {
        p += 8;
        continue;
      }
      p = first_flagged(p, m);
    } else if (*p < 0x80) {
      p++;
      continue;
    }
    const uint8_t* q = p;
    uint32_t cp = text_utf8_next(p, end);
    // A kept byte (one step for a byte above 127) is not UTF-8.
    if (*q >= 0x80 && p == q + 1) return false;
    if (!acceptable(cp)) return false;
  }
  return true;
}

static bool is_marker(uint32_t cp) { return cp == 10 || cp == 13 || cp == 32 || cp == 133; }

// Tries the data as UTF-16 in one byte order: false when a unit sequence is
// not acceptable text, else the count of line ends and blanks.
static bool utf16_try(const uint8_t* p, size_t n, bool big, size_t* markers) {
  size_t m = 0;
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint32_t u = big ? (p[i] << 8 | p[i + 1]) : (p[i + 1] << 8 | p[i]);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= n) return false;
      uint32_t v = big ? (p[i + 2] << 8 | p[i + 3]) : (p[i + 3] << 8 | p[i + 2]);
      if (v < 0xDC00 || v > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      i += 2;
    }
    if (!acceptable(u)) return false;
    m += is_marker(u);
  }
  *markers = m;
  return true;
}

static bool utf32_try(const uint8_t* p, size_t n, bool big, size_t* markers) {
  size_t m = 0;
  for (size_t i = 0; i + 3 < n; i += 4) {
    uint32_t u = big ? (uint32_t(p[i]) << 24 | p[i + 1] << 16 | p[i + 2] << 8 | p[i + 3])
                     : (uint32_t(p[i + 3]) << 24 | p[i + 2] << 16 | p[i + 1] << 8 | p[i]);
    if (!acceptable(u)) return false;
    m += is_marker(u);
  }
  *markers = m;
  return true;
}

static TextEncoding pick_pair(bool le_ok, size_t le_m, bool be_ok, size_t be_m, TextEncoding le,
                              TextEncoding be) {
  if (le_ok && be_ok) return be_m > le_m ? be : le;
  if (le_ok) return le;
  if (be_ok) return be;
  return TE_COUNT;
}

TextEncoding text_guess_not_utf8(const uint8_t* p, size_t n) {
  uint8_t all = CL_1252;
  for (size_t i = 0; i < n && all; i++) all &= byte_classes.bits[p[i]];
  if (all) return TE_WIN1252;
  size_t lm = 0, bm = 0;
  if (n % 2 == 0) {
    bool lo = utf16_try(p, n, false, &lm), bo = utf16_try(p, n, true, &bm);
    TextEncoding e = pick_pair(lo, lm, bo, bm, TE_UTF16LE, TE_UTF16BE);
    if (e != TE_COUNT) return e;
  }
  if (n % 4 == 0) {
    bool lo = utf32_try(p, n, false, &lm), bo = utf32_try(p, n, true, &bm);
    TextEncoding e = pick_pair(lo, lm, bo, bm, TE_UTF32LE, TE_UTF32BE);
    if (e != TE_COUNT) return e;
  }
  return TE_UTF8;
}

TextEncoding text_guess(const uint8_t* p, size_t n) {
  // Which byte values occur, a block at a time, stopping once no class is
  // left: a store per byte depends on nothing before it.
  uint8_t all = CL_ASCII | CL_1252 | CL_UTF8;
  uint8_t seen[256] = {};
  for (size_t i = 0; i < n && all;) {
    size_t stop = n - i > 65536 ? i + 65536 : n;
    for (; i < stop; i++) seen[p[i]] = 1;
    for (int b = 0; b < 256; b++)
      if (seen[b]) all &= byte_classes.bits[b];
  }
  if (all & CL_ASCII) return TE_UTF8;
  if ((all & CL_UTF8) && utf8_strict(p, n)) return TE_UTF8;
  return text_guess_not_utf8(p, n);
}

// ---------------------------------------------------------------- decoding

// The characters 0x80-0x9F of Windows-1252; the five unassigned bytes stand
// for themselves.
static const uint16_t win1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr uint32_t BAD = 0xFFFFFFFF;

// One character of encoding E at p (p < end), advancing p; BAD when the data
// do not decode.
template <TextEncoding E>
static inline uint32_t next_cp(const uint8_t*& p, const uint8_t* end) {
  if constexpr (E == TE_UTF8) {
    return text_utf8_next(p, end);
  } else if constexpr (E == TE_ASCII) {
    uint32_t b = *p++;
    return b < 0x80 ? b : BAD;
  } else if constexpr (E == TE_WIN1252) {
    uint32_t b = *p++;
    return b >= 0x80 && b < 0xA0 ? win1252_high[b - 0x80] : b;
  } else if constexpr (E == TE_UTF16LE || E == TE_UTF16BE) {
    constexpr bool big = E == TE_UTF16BE;
    if (end - p < 2) {
      p = end;
      return BAD;
    }
    uint32_t u = big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
    p += 2;
    if (u >= 0xD800 && u <= 0xDBFF && end - p >= 2) {
      uint32_t v = big ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        p += 2;
        return 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00);
      }
    }
    return u;
  } else {
    constexpr bool big = E == TE_UTF32BE;
    if (end - p < 4) {
      p = end;
      return BAD;
    }
    uint32_t u = big ? (uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
                     : (uint32_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
    p += 4;
    return u <= 0x10FFFF ? u : BAD;
  }
}

// Whether cp ends a line, and which ending it names (LE_NONE for VT FF LS PS).
// CR is settled by the caller, which looks for an LF after it.
static inline bool is_line_end(uint32_t cp) {
  return cp == CP_LF || cp == CP_CR || cp == CP_NEL || cp == CP_VT || cp == CP_FF ||
         cp == CP_LS || cp == CP_PS;
}

// PROVE: also fail on bytes that are not well-formed UTF-8 and on
// characters that a text does not hold.
template <TextEncoding E, bool PROVE = false>
static bool layout_in(const uint8_t* p, size_t n, bool want_lines, TextLayout* out) {
  const uint8_t* s = p;
  const uint8_t* end = p + n;
  size_t chars = 0;
  uint32_t max = 0;
  LineEnding ending = LE_NONE;
  TextLine line{0, 0, 0, 0};
  size_t line_chars = 0;
  uint32_t line_max = 0;
  auto close_line = [&](const uint8_t* at) {
    if (want_lines) out->lines.push_back({line.begin, size_t(at - s), line_chars, line_max});
    chars += line_chars + 1;
    line_chars = 0;
    line_max = 0;
  };
  while (p < end) {
    if constexpr (E == TE_UTF8 || E == TE_ASCII || E == TE_WIN1252) {
      // The common case first: a run of plain ASCII that ends no line.
      const uint8_t* q = plain_run<PROVE>(p, end);
      uint8_t m = 0;
      for (const uint8_t* r = p; r < q; r++) m = *r > m ? *r : m;
      if (q != p) {
        line_chars += size_t(q - p);
        if (m > line_max) line_max = m;
        if (m > max) max = m;
        p = q;
        if (p == end) break;
      }
    }
    const uint8_t* at = p;
    uint32_t cp = next_cp<E>(p, end);
    if (cp == BAD) return false;
    if constexpr (PROVE) {
      if (!acceptable(cp) || (*at >= 0x80 && p == at + 1)) return false;
    }
    if (!is_line_end(cp)) {
      line_chars++;
      if (cp > line_max) line_max = cp;
      if (cp > max) max = cp;
      continue;
    }
    close_line(at);
    if (cp == CP_CR) {
      const uint8_t* q = p;
      if (q < end && next_cp<E>(q, end) == CP_LF) {
        p = q;
        if (ending == LE_NONE) ending = LE_CRLF;
      } else if (ending == LE_NONE) {
        ending = LE_CR;
      }
    } else if (ending == LE_NONE) {
      if (cp == CP_LF) ending = LE_LF;
      if (cp == CP_NEL) ending = LE_NEL;
    }
    line.begin = size_t(p - s);
  }
  // A last line without an ending still counts, and gains an LF in the
  // single-vector form.
  if (line.begin < n) close_line(end);
  if (chars && max < CP_LF) max = CP_LF;
  out->chars = chars;
  out->max_cp = max;
  out->ending = ending;
  return true;
}

template <TextEncoding E, class T>
static void store_vector_in(const uint8_t* p, size_t n, T* z) {
  const uint8_t* end = p + n;
  bool open = false;   // characters written since the last LF
  while (p < end) {
    if constexpr (E == TE_UTF8 || E == TE_ASCII || E == TE_WIN1252) {
      const uint8_t* q = plain_run(p, end);
      if constexpr (sizeof(T) == 1) {
        std::memcpy(z, p, size_t(q - p));
        z += q - p;
      } else {
        for (const uint8_t* r = p; r < q; r++) *z++ = T(*r);
      }
      if (q != p) {
        open = true;
        p = q;
        if (p == end) break;
      }
    }
    uint32_t cp = next_cp<E>(p, end);
    if (!is_line_end(cp)) {
      *z++ = T(cp);
      open = true;
      continue;
    }
    if (cp == CP_CR && p < end) {
      const uint8_t* q = p;
      if (next_cp<E>(q, end) == CP_LF) p = q;
    }
    *z++ = T(CP_LF);
    open = false;
  }
  if (open) *z++ = T(CP_LF);
}

template <TextEncoding E, class T>
static void store_line_in(const uint8_t* p, const TextLine& line, T* z) {
  const uint8_t* q = p + line.begin;
  const uint8_t* end = p + line.end;
  while (q < end) *z++ = T(next_cp<E>(q, end));
}

template <TextEncoding E>
static void store_vector_w(const uint8_t* p, size_t n, void* out, int width) {
  if (width == 1) return store_vector_in<E>(p, n, static_cast<uint8_t*>(out));
  if (width == 2) return store_vector_in<E>(p, n, static_cast<uint16_t*>(out));
  store_vector_in<E>(p, n, static_cast<uint32_t*>(out));
}

template <TextEncoding E>
static void store_line_w(const uint8_t* p, const TextLine& line, void* out, int width) {
  if (width == 1) return store_line_in<E>(p, line, static_cast<uint8_t*>(out));
  if (width == 2) return store_line_in<E>(p, line, static_cast<uint16_t*>(out));
  store_line_in<E>(p, line, static_cast<uint32_t*>(out));
}

struct DecodeRoutines {
  bool (*layout)(const uint8_t*, size_t, bool, TextLayout*);
  void (*vector)(const uint8_t*, size_t, void*, int);
  void (*line)(const uint8_t*, const TextLine&, void*, int);
};

template <TextEncoding E>
constexpr DecodeRoutines routines_of() {
  return {layout_in<E>, store_vector_w<E>, store_line_w<E>};
}

static const DecodeRoutines decode_table[TE_COUNT] = {
    routines_of<TE_ASCII>(),   routines_of<TE_WIN1252>(), routines_of<TE_UTF8>(),
    routines_of<TE_UTF16LE>(), routines_of<TE_UTF16BE>(), routines_of<TE_UTF32LE>(),
    routines_of<TE_UTF32BE>(),
};

bool text_layout(TextEncoding e, const uint8_t* p, size_t n, bool want_lines, TextLayout* out) {
  out->lines.clear();
  return decode_table[e].layout(p, n, want_lines, out);
}

bool text_layout_proving(const uint8_t* p, size_t n, bool want_lines, TextLayout* out) {
  out->lines.clear();
  return layout_in<TE_UTF8, true>(p, n, want_lines, out);
}

void text_store_vector(TextEncoding e, const uint8_t* p, size_t n, void* out, int width) {
  decode_table[e].vector(p, n, out, width);
}

void text_store_line(TextEncoding e, const uint8_t* p, const TextLine& line, void* out, int width) {
  decode_table[e].line(p, line, out, width);
}

// ---------------------------------------------------------------- encoding

std::vector<uint32_t> text_ending_codes(LineEnding le) {
  switch (le) {
    case LE_CRLF: return {CP_CR, CP_LF};
    case LE_LF: return {CP_LF};
    case LE_CR: return {CP_CR};
    case LE_NEL: return {CP_NEL};
    default: return {};
  }
}

void TextWriter::bom() {
  static const char* const marks[TE_COUNT] = {
      "", "", "\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF", "\xFF\xFE\x00\x00", "\x00\x00\xFE\xFF",
  };
  static const size_t lens[TE_COUNT] = {0, 0, 3, 2, 2, 4, 4};
  out.append(marks[enc], lens[enc]);
}

static int win1252_byte(uint32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return int(cp);
  for (int k = 0; k < 32; k++)
    if (win1252_high[k] == cp) return 0x80 + k;
  return -1;
}

void TextWriter::put(uint32_t cp) {
  last = cp;
  switch (enc) {
    case TE_ASCII:
      if (cp >= 0x80) {
        failed = true;
        return;
      }
      out.push_back(char(cp));
      return;
    case TE_WIN1252: {
      int b = win1252_byte(cp);
      if (b < 0) {
        failed = true;
        return;
      }
      out.push_back(char(b));
      return;
    }
    case TE_UTF8:
      if (cp < 0x80) {
        out.push_back(char(cp));
      } else if (cp < 0x800) {
        out.push_back(char(0xC0 | cp >> 6));
        out.push_back(char(0x80 | (cp & 0x3F)));
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        failed = true;   // a surrogate has no UTF-8 form
      } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | cp >> 12));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      } else if (cp <= 0x10FFFF) {
        out.push_back(char(0xF0 | cp >> 18));
        out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
      } else {
        failed = true;
      }
      return;
    case TE_UTF16LE:
    case TE_UTF16BE: {
      if (cp > 0x10FFFF) {
        failed = true;
        return;
      }
      auto unit = [&](uint32_t u) {
        char hi = char(u >> 8), lo = char(u & 0xFF);
        if (enc == TE_UTF16BE) {
          out.push_back(hi);
          out.push_back(lo);
        } else {
          out.push_back(lo);
          out.push_back(hi);
        }
      };
      if (cp < 0x10000) {
        unit(cp);
      } else {
        unit(0xD800 + ((cp - 0x10000) >> 10));
        unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      return;
    }
    default: {
      if (cp > 0x10FFFF) {
        failed = true;
        return;
      }
      char b[4] = {char(cp & 0xFF), char(cp >> 8 & 0xFF), char(cp >> 16 & 0xFF), char(cp >> 24)};
      if (enc == TE_UTF32BE) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
      out.append(b, 4);
      return;
    }
  }
}

void TextWriter::end_line() {
  for (uint32_t c : text_ending_codes(ending)) put(c);
}

void TextWriter::put_text(uint32_t cp) {
  any = true;
  if (cp == CP_LF && last != CP_CR) {
    end_line();
    last = CP_LF;
    return;
  }
  put(cp);
}

void TextWriter::finish_text() {
  if (!any || is_line_end(last)) return;
  end_line();
}
