#include "textcodec.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// ---------------------------------------------------------------- UTF-8 in blocks (AVX2)
//
// Most text files are well-formed UTF-8. Where the processor has AVX2 (asked
// once, at run time) such text is checked, counted and split into lines 64
// bytes at a time: the check is the usual three-table lookup on the high and
// low halves of each byte and the one before it, and bit masks give the
// characters (the bytes that are no continuation byte), the line ends and
// the bytes that start a character needing 2 or 4 bytes of width. Text that
// fails the check (or, proving, holds a character a text does not hold) is
// laid out by the portable code above, which keeps ill-formed bytes.

#if defined(__x86_64__)
#define TEXT_AVX2 __attribute__((target("avx2,popcnt,bmi")))
#define ALWAYS_INLINE __attribute__((always_inline))

static bool cpu_has_avx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
static bool cpu_has_avx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
  }();
  return has;
}
int text_vector_best() { return cpu_has_avx512() ? 2 : cpu_has_avx2() ? 1 : 0; }

static int vector_unit = -1;   // -1: as the processor allows; else the level in use

static bool use_vector_unit() {
  if (vector_unit < 0) vector_unit = text_vector_best();
  return vector_unit > 0;
}
void text_use_vector_unit(bool on) { vector_unit = on ? text_vector_best() : 0; }
void text_use_vector_level(int level) { vector_unit = std::min(level, text_vector_best()); }

namespace {
// The masks of one 64-byte block, bit i for byte i.
struct BlockMasks {
  uint64_t chars;   // bytes that start a character
  uint64_t wide2;   // leads of characters from U+0100 up
  uint64_t wide4;   // leads of characters from U+10000 up
  uint64_t ends;    // last byte of a line ending: 10 … 13, NEL, LS, PS
};

struct Utf8Scan {
  __m256i prev, error;
  bool prove;
};
}  // namespace

TEXT_AVX2 ALWAYS_INLINE static inline __m256i lookup16(__m256i idx, const int8_t (&t)[16]) {
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(h), idx);
}

template <int N>
TEXT_AVX2 ALWAYS_INLINE static inline __m256i before(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

TEXT_AVX2 ALWAYS_INLINE static inline uint32_t bits(__m256i v) { return uint32_t(_mm256_movemask_epi8(v)); }

// in >= k and in <= k + span, unsigned.
TEXT_AVX2 ALWAYS_INLINE static inline __m256i within(__m256i in, int k, int span) {
  __m256i d = _mm256_sub_epi8(in, _mm256_set1_epi8(char(k)));
  return _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(char(span))), d);
}

// The control characters a text does not hold: below 32 other than 7 … 13
// and 27, and DEL.
TEXT_AVX2 ALWAYS_INLINE static inline __m256i unheld_controls(__m256i in) {
  __m256i ctl = _mm256_andnot_si256(_mm256_or_si256(within(in, 7, 6), _mm256_cmpeq_epi8(in, _mm256_set1_epi8(27))),
                                    within(in, 0, 31));
  return _mm256_or_si256(ctl, _mm256_cmpeq_epi8(in, _mm256_set1_epi8(127)));
}

// One 32-byte half: checks it and gives its masks.
TEXT_AVX2 ALWAYS_INLINE static inline void scan32(Utf8Scan& s, __m256i in, uint32_t* chars, uint32_t* w2, uint32_t* w4,
                                   uint32_t* ends) {
  constexpr int8_t TOO_SHORT = 1, TOO_LONG = 2, OVERLONG_3 = 4, TOO_LARGE = 8, SURROGATE = 16, OVERLONG_2 = 32,
                   TOO_LARGE_1000 = 64, OVERLONG_4 = 64, TWO_CONTS = -128;
  constexpr int8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;
  static const int8_t high1[16] = {
      TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
      TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,
      TOO_SHORT | OVERLONG_2, TOO_SHORT, TOO_SHORT | OVERLONG_3 | SURROGATE,
      TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4};
  static const int8_t low1[16] = {
      CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY,
      CARRY | TOO_LARGE, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE, CARRY | TOO_LARGE | TOO_LARGE_1000,
      CARRY | TOO_LARGE | TOO_LARGE_1000};
  static const int8_t high2[16] = {
      TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
      TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
      TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT};
  const __m256i nib = _mm256_set1_epi8(0x0F);
  __m256i p1 = before<1>(in, s.prev), p2 = before<2>(in, s.prev), p3 = before<3>(in, s.prev);
  __m256i sc = _mm256_and_si256(
      _mm256_and_si256(lookup16(_mm256_and_si256(_mm256_srli_epi16(p1, 4), nib), high1), lookup16(_mm256_and_si256(p1, nib), low1)),
      lookup16(_mm256_and_si256(_mm256_srli_epi16(in, 4), nib), high2));
  __m256i third = _mm256_subs_epu8(p2, _mm256_set1_epi8(char(0xE0 - 0x80)));
  __m256i fourth = _mm256_subs_epu8(p3, _mm256_set1_epi8(char(0xF0 - 0x80)));
  __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(char(0x80)));
  s.error = _mm256_or_si256(s.error, _mm256_xor_si256(must23, sc));
  __m256i c2 = _mm256_cmpeq_epi8(p1, _mm256_set1_epi8(char(0xC2)));
  if (s.prove) {
    // Control characters other than 7 … 13 and 27, DEL, and U+0080 … U+009F
    // other than NEL.
    __m256i ctl = unheld_controls(in);
    __m256i c1 = _mm256_andnot_si256(_mm256_cmpeq_epi8(in, _mm256_set1_epi8(char(0x85))),
                                     _mm256_and_si256(c2, within(in, 0x80, 0x1F)));
    s.error = _mm256_or_si256(s.error, _mm256_or_si256(ctl, c1));
  }
  __m256i cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), in);
  *chars = ~bits(cont);
  *w2 = bits(_mm256_cmpeq_epi8(_mm256_max_epu8(in, _mm256_set1_epi8(char(0xC4))), in));
  *w4 = bits(_mm256_cmpeq_epi8(_mm256_max_epu8(in, _mm256_set1_epi8(char(0xF0))), in));
  __m256i nel = _mm256_and_si256(c2, _mm256_cmpeq_epi8(in, _mm256_set1_epi8(char(0x85))));
  __m256i lsps = _mm256_and_si256(
      _mm256_cmpeq_epi8(_mm256_or_si256(in, _mm256_set1_epi8(1)), _mm256_set1_epi8(char(0xA9))),
      _mm256_and_si256(_mm256_cmpeq_epi8(p1, _mm256_set1_epi8(char(0x80))),
                       _mm256_cmpeq_epi8(p2, _mm256_set1_epi8(char(0xE2)))));
  *ends = bits(_mm256_or_si256(within(in, 10, 3), _mm256_or_si256(nel, lsps)));
  s.prev = in;
}

TEXT_AVX2 ALWAYS_INLINE static inline BlockMasks scan64(Utf8Scan& s, const uint8_t* q) {
  __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
  __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32));
  if (!_mm256_movemask_epi8(_mm256_or_si256(v0, v1))) {
    // All ASCII: only a sequence left open before the block can be wrong.
    const __m256i open = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, char(0xF0 - 1), char(0xE0 - 1),
                                          char(0xC0 - 1));
    __m256i err = _mm256_subs_epu8(s.prev, open);
    if (s.prove) err = _mm256_or_si256(err, _mm256_or_si256(unheld_controls(v0), unheld_controls(v1)));
    s.error = _mm256_or_si256(s.error, err);
    s.prev = v1;
    uint64_t ends = uint64_t(bits(within(v0, 10, 3))) | uint64_t(bits(within(v1, 10, 3))) << 32;
    return {~uint64_t(0), 0, 0, ends};
  }
  uint32_t c[2], a[2], b[2], e[2];
  scan32(s, v0, &c[0], &a[0], &b[0], &e[0]);
  scan32(s, v1, &c[1], &a[1], &b[1], &e[1]);
  auto join = [](const uint32_t* v) { return uint64_t(v[0]) | uint64_t(v[1]) << 32; };
  return {join(c), join(a), join(b), join(e)};
}

// The width mark of a line: the largest code point of its width.
static inline uint32_t width_mark(bool w2, bool w4) { return w4 ? 0x10FFFF : w2 ? 0xFFFF : 0xFF; }

// Lays out well-formed UTF-8 (see layout_in); false when the data are not
// (or, proving, hold a character a text does not hold).
TEXT_AVX2 static bool layout_utf8_blocks(const uint8_t* p, size_t n, bool prove, bool want_lines, TextLayout* out) {
  Utf8Scan s{_mm256_setzero_si256(), _mm256_setzero_si256(), prove};
  size_t chars = 0, crlf_lf = SIZE_MAX;
  uint32_t max = 0;
  LineEnding ending = LE_NONE;
  size_t line_begin = 0, line_prefix = 0;   // characters before the line
  size_t prefix = 0;                        // characters before the block
  int64_t last_w2 = -1, last_w4 = -1;       // the last wide leads seen before the block
  uint8_t tail[64];
  for (size_t base = 0;; base += 64) {
    const uint8_t* q = p + base;
    uint64_t valid = ~uint64_t(0);
    bool last = n - base < 64 || base == n;
    if (last) {
      // The rest, padded with blanks: they close any sequence left open.
      size_t k = n - base;
      std::memset(tail, ' ', 64);
      if (k) std::memcpy(tail, q, k);
      q = tail;
      valid = k ? ~uint64_t(0) >> (64 - k) : 0;
    }
    BlockMasks m = scan64(s, q);
    m.chars &= valid, m.wide2 &= valid, m.wide4 &= valid, m.ends &= valid;
    auto prefix_to = [&](size_t at) {   // characters before global offset at (in this block, or its end)
      size_t k = at - base;
      return prefix + size_t(__builtin_popcountll(k >= 64 ? m.chars : m.chars & ((uint64_t(1) << k) - 1)));
    };
    auto last_below = [&](uint64_t mask, size_t at, int64_t carried) -> int64_t {
      size_t k = at - base;
      uint64_t b = k >= 64 ? mask : mask & ((uint64_t(1) << k) - 1);
      return b ? int64_t(base + 63 - size_t(__builtin_clzll(b))) : carried;
    };
    for (uint64_t e = m.ends; e; e &= e - 1) {
      size_t pos = base + size_t(__builtin_ctzll(e));
      uint8_t b = p[pos];
      if (pos == crlf_lf) {   // the LF of CR LF
        line_begin = pos + 1;
        line_prefix = prefix_to(pos + 1);
        continue;
      }
      size_t len = b == 0x85 ? 2 : b >= 0xA8 ? 3 : 1;
      size_t line_chars = prefix_to(pos + 1) - line_prefix - 1;
      uint32_t mark;
      if (len == 3) {
        // LS or PS: its own lead is wide; the line's width is found by hand.
        uint8_t top = 0;
        for (size_t k = line_begin; k + 2 < pos; k++) top = p[k] > top ? p[k] : top;
        mark = width_mark(top >= 0xC4, top >= 0xF0);
      } else {
        mark = width_mark(last_below(m.wide2, pos, last_w2) >= int64_t(line_begin),
                          last_below(m.wide4, pos, last_w4) >= int64_t(line_begin));
      }
      if (want_lines) out->lines.push_back({line_begin, pos + 1 - len, line_chars, mark});
      chars += line_chars + 1;
      if (line_chars && mark > max) max = mark;
      if (b == 13) {
        if (pos + 1 < n && p[pos + 1] == 10) {
          crlf_lf = pos + 1;
          if (ending == LE_NONE) ending = LE_CRLF;
        } else if (ending == LE_NONE) {
          ending = LE_CR;
        }
      } else if (ending == LE_NONE) {
        if (b == 10) ending = LE_LF;
        if (b == 0x85) ending = LE_NEL;
      }
      line_begin = pos + 1;
      line_prefix = prefix_to(pos + 1);
    }
    last_w2 = last_below(m.wide2, base + 64, last_w2);
    last_w4 = last_below(m.wide4, base + 64, last_w4);
    prefix = prefix_to(base + 64);
    if (last) break;
  }
  if (!_mm256_testz_si256(s.error, s.error)) return false;
  if (line_begin < n) {
    size_t line_chars = prefix - line_prefix;
    uint32_t mark = width_mark(last_w2 >= int64_t(line_begin), last_w4 >= int64_t(line_begin));
    if (want_lines) out->lines.push_back({line_begin, n, line_chars, mark});
    chars += line_chars + 1;
    if (line_chars && mark > max) max = mark;
  }
  if (chars && max < CP_LF) max = CP_LF;
  out->chars = chars;
  out->max_cp = max;
  out->ending = ending;
  return true;
}

// Decodes UTF-8 whose characters are all below U+0100 into bytes, 32 input
// bytes a step, while at least 33 bytes remain and 32 bytes of room. A step
// that meets anything but plain characters (a line ending other than LF, a
// lead of a wider character, an ill-formed byte) is left to the caller:
// returns where it stopped, with *z advanced.
namespace {
// Shuffles that gather the bytes named by an 8-bit mask to the front.
struct GatherTable {
  uint64_t v[256] = {};
  constexpr GatherTable() {
    for (int m = 0; m < 256; m++) {
      int k = 0;
      for (int i = 0; i < 8; i++)
        if (m >> i & 1) v[m] |= uint64_t(i) << (8 * k++);
    }
  }
};
}  // namespace
static constexpr GatherTable gather;

// Writes the bytes of val that keep marks, in order, at z: 32 bytes are
// stored, of which the first (returned count) are the result.
TEXT_AVX2 ALWAYS_INLINE static inline uint32_t keep32(__m256i val, uint32_t keep, uint8_t* z) {
  __m128i half[2] = {_mm256_castsi256_si128(val), _mm256_extracti128_si256(val, 1)};
  uint8_t* z0 = z;
  for (int g = 0; g < 4; g++) {
    uint32_t m = keep >> (8 * g) & 0xFF;
    __m128i s = _mm_cvtsi64_si128(int64_t(gather.v[m]));
    if (g & 1) s = _mm_add_epi8(s, _mm_set1_epi8(8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(z), _mm_shuffle_epi8(half[g >> 1], s));
    z += __builtin_popcount(m);
  }
  return uint32_t(z - z0);
}

TEXT_AVX2 static const uint8_t* narrow_utf8_run(const uint8_t* p, const uint8_t* end, uint8_t*& z,
                                                 const uint8_t* zend) {
  const __m256i cont_top = _mm256_set1_epi8(-64), two = _mm256_set1_epi8(char(0xC2)),
                three = _mm256_set1_epi8(char(0xC3));
  while (end - p >= 33 && zend - z >= 32) {
    __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i nx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    // The byte before each, within the step: a step starts on a character,
    // so a continuation there is a byte of its own.
    __m256i pv = _mm256_alignr_epi8(in, _mm256_permute2x128_si256(in, in, 0x08), 15);
    __m256i cont = _mm256_cmpgt_epi8(cont_top, in);
    if (!_mm256_movemask_epi8(_mm256_or_si256(in, nx)) && !_mm256_movemask_epi8(within(in, 11, 2))) {
      // Plain ASCII (LF included): as it stands.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), in);
      z += 32;
      p += 32;
      continue;
    }
    __m256i lead = _mm256_or_si256(_mm256_cmpeq_epi8(in, two), _mm256_cmpeq_epi8(in, three));
    __m256i pv_lead = _mm256_or_si256(_mm256_cmpeq_epi8(pv, two), _mm256_cmpeq_epi8(pv, three));
    __m256i nx_cont = _mm256_cmpgt_epi8(cont_top, nx);
    // VT FF CR; a high byte that is neither a continuation nor C2 C3; a
    // continuation without its lead; a lead without its continuation; NEL.
    __m256i odd = within(in, 11, 2);
    odd = _mm256_or_si256(odd, _mm256_andnot_si256(_mm256_or_si256(cont, lead), _mm256_cmpgt_epi8(_mm256_setzero_si256(), in)));
    odd = _mm256_or_si256(odd, _mm256_xor_si256(cont, pv_lead));
    odd = _mm256_or_si256(odd, _mm256_andnot_si256(nx_cont, lead));
    odd = _mm256_or_si256(odd, _mm256_and_si256(_mm256_cmpeq_epi8(in, two), _mm256_cmpeq_epi8(nx, _mm256_set1_epi8(char(0x85)))));
    if (_mm256_movemask_epi8(odd)) break;
    __m256i hi = _mm256_and_si256(_mm256_slli_epi16(in, 6), _mm256_set1_epi8(char(0xC0)));
    __m256i val = _mm256_blendv_epi8(in, _mm256_or_si256(hi, _mm256_and_si256(nx, _mm256_set1_epi8(0x3F))), lead);
    // A lead in the last byte takes its continuation, the byte after the
    // step, with it: the next step starts on a character.
    uint32_t lead_last = uint32_t(_mm256_movemask_epi8(lead)) >> 31;
    uint32_t keep = ~uint32_t(_mm256_movemask_epi8(cont));
    z += keep32(val, keep, z);
    p += 32 + lead_last;
  }
  return p;
}

// Decodes 32 bytes of UTF-8 that holds no character from U+0100 up into
// bytes at z, line endings made LF (a CR before an LF dropped); nx is the
// data one byte on. Writes 32 bytes at z, of which the first (returned
// count) are the result.
TEXT_AVX2 ALWAYS_INLINE static inline uint32_t narrow32(__m256i in, __m256i nx, uint32_t valid, uint8_t* z) {
  __m256i cont = _mm256_cmpgt_epi8(_mm256_set1_epi8(-64), in);
  __m256i c2 = _mm256_cmpeq_epi8(in, _mm256_set1_epi8(char(0xC2)));
  __m256i lead = _mm256_or_si256(c2, _mm256_cmpeq_epi8(in, _mm256_set1_epi8(char(0xC3))));
  __m256i hi = _mm256_and_si256(_mm256_slli_epi16(in, 6), _mm256_set1_epi8(char(0xC0)));
  __m256i val = _mm256_blendv_epi8(in, _mm256_or_si256(hi, _mm256_and_si256(nx, _mm256_set1_epi8(0x3F))), lead);
  __m256i cr = _mm256_cmpeq_epi8(in, _mm256_set1_epi8(13));
  __m256i crlf = _mm256_and_si256(cr, _mm256_cmpeq_epi8(nx, _mm256_set1_epi8(10)));
  __m256i to_lf = _mm256_or_si256(_mm256_andnot_si256(crlf, cr), within(in, 11, 1));
  to_lf = _mm256_or_si256(to_lf, _mm256_and_si256(c2, _mm256_cmpeq_epi8(nx, _mm256_set1_epi8(char(0x85)))));
  val = _mm256_blendv_epi8(val, _mm256_set1_epi8(10), to_lf);
  uint32_t keep = ~bits(_mm256_or_si256(cont, crlf)) & valid;
  return keep32(val, keep, z);
}

// ---------------------------------------------------------------- narrowing in place
//
// The single-vector form of UTF-8 text whose characters all lie below U+0100
// is made in one pass, 64 bytes a step. Such text holds no bytes above 127
// but the leads C2 and C3, each followed by one continuation byte, so its
// check is a few bit masks, not the full three-table check of the layout:
// any other byte above 127 (a wider character or an ill-formed byte), a
// continuation that does not follow a lead or a lead that is not followed by
// one spoils the pass, and the caller reads the text the general way.

namespace {
struct NarrowState {
  uint64_t bad = 0;     // nonzero once the text does not fit the pass
  uint64_t carry = 0;   // 1 when the last step ended on a lead byte
  LineEnding le = LE_NONE;
  bool prove = false;
};
}  // namespace

// The line ending named by the first candidate in ends (bit i for q[i]: an
// LF, a CR, or the C2 of a NEL); q[i + 1] is readable.
static inline LineEnding first_ending(const uint8_t* q, uint64_t ends) {
  size_t i = size_t(__builtin_ctzll(ends));
  if (q[i] == 10) return LE_LF;
  if (q[i] == 13) return q[i + 1] == 10 ? LE_CRLF : LE_CR;
  return LE_NEL;
}

// One run of steps: `blocks` steps of 64 bytes from p (each reads one byte
// past its 64), the last of which keeps only the bytes in last_valid. The
// characters go to z, which never runs ahead of p; returns z advanced.
using NarrowRun = uint8_t* (*)(const uint8_t* p, size_t blocks, uint64_t last_valid, uint8_t* z, NarrowState& s);

TEXT_AVX2 ALWAYS_INLINE static inline uint64_t mask64(__m256i lo, __m256i hi) {
  return uint64_t(bits(lo)) | uint64_t(bits(hi)) << 32;
}

TEXT_AVX2 static uint8_t* narrow_run_avx2(const uint8_t* p, size_t blocks, uint64_t last_valid, uint8_t* z,
                                          NarrowState& s) {
  const __m256i c2v = _mm256_set1_epi8(char(0xC2)), n85 = _mm256_set1_epi8(char(0x85)),
                fe = _mm256_set1_epi8(char(0xFE)), top = _mm256_set1_epi8(-64), lf = _mm256_set1_epi8(10),
                cr = _mm256_set1_epi8(13);
  for (size_t b = 0; b < blocks; b++, p += 64) {
    uint64_t valid = b + 1 == blocks ? last_valid : ~uint64_t(0);
    __m256i in0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i in1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i nx0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    __m256i nx1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 33));
    uint64_t high = mask64(in0, in1);
    uint64_t ctl = mask64(within(in0, 10, 3), within(in1, 10, 3));   // LF VT FF CR
    uint64_t lfs = mask64(_mm256_cmpeq_epi8(in0, lf), _mm256_cmpeq_epi8(in1, lf));
    uint64_t crs = mask64(_mm256_cmpeq_epi8(in0, cr), _mm256_cmpeq_epi8(in1, cr));
    if (s.prove) s.bad |= mask64(unheld_controls(in0), unheld_controls(in1));
    if (!high) {
      s.bad |= s.carry;
      s.carry = 0;
      if (s.le == LE_NONE && ((lfs | crs) & valid)) s.le = first_ending(p, (lfs | crs) & valid);
      if (!(ctl & ~lfs & valid)) {
        // Plain ASCII, no line ending but LF: as it stands.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(z), in0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + 32), in1);
        z += __builtin_popcountll(valid);
        continue;
      }
    } else {
      uint64_t cont = mask64(_mm256_cmpgt_epi8(top, in0), _mm256_cmpgt_epi8(top, in1));
      uint64_t lead = mask64(_mm256_cmpeq_epi8(_mm256_and_si256(in0, fe), c2v), _mm256_cmpeq_epi8(_mm256_and_si256(in1, fe), c2v));
      s.bad |= high & ~(cont | lead);
      s.bad |= cont ^ (lead << 1 | s.carry);
      s.carry = lead >> 63;
      uint64_t nel = mask64(_mm256_and_si256(_mm256_cmpeq_epi8(in0, c2v), _mm256_cmpeq_epi8(nx0, n85)),
                            _mm256_and_si256(_mm256_cmpeq_epi8(in1, c2v), _mm256_cmpeq_epi8(nx1, n85)));
      if (s.prove) {
        // U+0080 … U+009F other than NEL: C2 followed by 80 … 9F.
        uint64_t c1 = mask64(_mm256_and_si256(_mm256_cmpeq_epi8(in0, c2v), within(nx0, 0x80, 0x1F)),
                             _mm256_and_si256(_mm256_cmpeq_epi8(in1, c2v), within(nx1, 0x80, 0x1F)));
        s.bad |= c1 & ~nel;
      }
      if (s.le == LE_NONE && ((lfs | crs | nel) & valid)) s.le = first_ending(p, (lfs | crs | nel) & valid);
    }
    if (s.bad) return z;
    uint32_t k0 = narrow32(in0, nx0, uint32_t(valid), z);
    z += k0;
    z += narrow32(in1, nx1, uint32_t(valid >> 32), z);
  }
  return z;
}

#define TEXT_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt,bmi")))

TEXT_AVX512 static uint8_t* narrow_run_avx512(const uint8_t* p, size_t blocks, uint64_t last_valid, uint8_t* z,
                                              NarrowState& s) {
  const __m512i c2v = _mm512_set1_epi8(char(0xC2)), lf = _mm512_set1_epi8(10);
  for (size_t b = 0; b < blocks; b++, p += 64) {
    uint64_t valid = b + 1 == blocks ? last_valid : ~uint64_t(0);
    __m512i in = _mm512_loadu_si512(p), nx = _mm512_loadu_si512(p + 1);
    uint64_t high = _mm512_movepi8_mask(in);
    uint64_t ctl = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(in, lf), _mm512_set1_epi8(4));   // LF VT FF CR
    uint64_t lfs = _mm512_cmpeq_epi8_mask(in, lf);
    if (s.prove) {
      // Below 32 other than 7 … 13 and 27, and DEL.
      uint64_t low = _mm512_cmplt_epu8_mask(in, _mm512_set1_epi8(32));
      uint64_t held = _mm512_cmplt_epu8_mask(_mm512_sub_epi8(in, _mm512_set1_epi8(7)), _mm512_set1_epi8(7)) |
                      _mm512_cmpeq_epi8_mask(in, _mm512_set1_epi8(27));
      s.bad |= (low & ~held) | _mm512_cmpeq_epi8_mask(in, _mm512_set1_epi8(127));
    }
    if (!high) {
      s.bad |= s.carry;
      s.carry = 0;
      if (s.le == LE_NONE) {
        uint64_t ends = (lfs | _mm512_cmpeq_epi8_mask(in, _mm512_set1_epi8(13))) & valid;
        if (ends) s.le = first_ending(p, ends);
      }
      if (!(ctl & ~lfs & valid)) {
        _mm512_storeu_si512(z, in);
        z += __builtin_popcountll(valid);
        continue;
      }
    }
    uint64_t cont = _mm512_cmplt_epi8_mask(in, _mm512_set1_epi8(-64));
    uint64_t c2 = _mm512_cmpeq_epi8_mask(in, c2v);
    uint64_t lead = c2 | _mm512_cmpeq_epi8_mask(in, _mm512_set1_epi8(char(0xC3)));
    uint64_t nel = c2 & _mm512_cmpeq_epi8_mask(nx, _mm512_set1_epi8(char(0x85)));
    s.bad |= high & ~(cont | lead);
    s.bad |= cont ^ (lead << 1 | s.carry);
    s.carry = lead >> 63;
    if (s.prove) s.bad |= c2 & _mm512_cmplt_epu8_mask(nx, _mm512_set1_epi8(char(0xA0))) & ~nel;
    uint64_t cr = _mm512_cmpeq_epi8_mask(in, _mm512_set1_epi8(13));
    if (s.le == LE_NONE && ((lfs | cr | nel) & valid)) s.le = first_ending(p, (lfs | cr | nel) & valid);
    if (s.bad) return z;
    __m512i hi = _mm512_and_si512(_mm512_slli_epi16(in, 6), _mm512_set1_epi8(char(0xC0)));
    __m512i val = _mm512_mask_blend_epi8(lead, in, _mm512_or_si512(hi, _mm512_and_si512(nx, _mm512_set1_epi8(0x3F))));
    uint64_t crlf = cr & _mm512_cmpeq_epi8_mask(nx, lf);
    uint64_t to_lf = (ctl & ~lfs & ~crlf) | nel;   // CR alone, VT, FF, NEL
    val = _mm512_mask_mov_epi8(val, to_lf, lf);
    uint64_t keep = ~(cont | crlf) & valid;
    _mm512_storeu_si512(z, _mm512_maskz_compress_epi8(keep, val));
    z += __builtin_popcountll(keep);
  }
  return z;
}

static NarrowResult narrow_in_place_blocks(uint8_t* buf, size_t from, size_t have, size_t cap, const TextFill& fill,
                                           bool prove, size_t* got, size_t* chars, LineEnding* ending) {
  // Data come a chunk at a time, so that each is decoded while the cache
  // still holds it.
  constexpr size_t CHUNK = size_t(256) << 10;
  NarrowRun run = vector_unit >= 2 ? narrow_run_avx512 : narrow_run_avx2;
  NarrowState s;
  s.prove = prove;
  const uint8_t* p = buf + from;
  uint8_t* z = buf;
  bool eof = !fill;
  size_t base = 0;
  for (;;) {
    if (!eof) {
      size_t room = cap - have;
      size_t k = room ? fill(buf + have, std::min(room, CHUNK)) : 0;
      if (k == 0) eof = true;
      have += k;
    }
    const size_t n = have - from;
    // Whole steps while one byte lies beyond them.
    if (n - base >= 65) {
      size_t blocks = (n - base - 1) / 64;
      z = run(p + base, blocks, ~uint64_t(0), z, s);
      if (s.bad) return NARROW_SPOILED;
      base += 64 * blocks;
    }
    if (eof) break;
  }
  // The rest (at most 64 bytes), padded with blanks: they close no sequence
  // left open, so a lead at the very end spoils the pass.
  alignas(64) uint8_t tin[128];
  alignas(64) uint8_t tout[64];
  size_t k = have - from - base;
  std::memset(tin, ' ', sizeof tin);
  std::memcpy(tin, p + base, k);
  uint64_t valid = k >= 64 ? ~uint64_t(0) : k ? ~uint64_t(0) >> (64 - k) : 0;
  size_t kept = size_t(run(tin, 1, valid, tout, s) - tout);
  if (s.bad || s.carry) return NARROW_SPOILED;
  std::memcpy(z, tout, kept);
  z += kept;
  *got = have;
  if (z != buf && z[-1] != 10) *z++ = 10;
  *chars = size_t(z - buf);
  *ending = s.le;
  return NARROW_DONE;
}

// ---------------------------------------------------------------- UTF-8 of any width (AVX-512)
//
// Stores UTF-8 of one- to three-byte characters as code points of T, 32
// bytes a step: each byte is widened to 16 bits, a lead and the bytes after
// it give the code point, and the byte compress keeps one value for each
// character. With ENDINGS, line endings become LF as in the single-vector
// form (a CR before an LF dropped). A step holding anything else (a
// four-byte character, an ill-formed or overlong sequence, a surrogate) is
// left to the caller, which decodes a character at a time up to *stop.
// Returns where it stopped, on a character: end when all is done. Loads
// and stores are masked, so nothing past end or past the result is touched.
template <class T, bool ENDINGS>
TEXT_AVX512 static const uint8_t* utf8_run_avx512(const uint8_t* p, const uint8_t* end, T*& zr,
                                                  const uint8_t** stop) {
  auto low = [](size_t k) -> uint32_t { return k >= 32 ? ~uint32_t(0) : (uint32_t(1) << k) - 1; };
  const __m512i c0 = _mm512_set1_epi16(0xC0), x80 = _mm512_set1_epi16(0x80), x3f = _mm512_set1_epi16(0x3F),
                lf = _mm512_set1_epi16(10);
  T* z = zr;
  uint32_t carry = 0;   // continuation bytes at the start of the step that belong to the last one
  while (p < end) {
    size_t left = size_t(end - p);
    uint32_t valid = low(left);
    __m512i in = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(valid, p));
    __m512i nx = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(low(left - 1), p + 1));
    __m512i nx2 = _mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(low(left >= 2 ? left - 2 : 0), p + 2));
    uint32_t cont = _mm512_cmpeq_epi16_mask(_mm512_and_si512(in, c0), x80);
    uint32_t ascii = _mm512_cmplt_epu16_mask(in, x80);
    uint32_t lead2 = _mm512_cmplt_epu16_mask(_mm512_sub_epi16(in, _mm512_set1_epi16(0xC2)), _mm512_set1_epi16(0x1E));
    uint32_t lead3 = _mm512_cmplt_epu16_mask(_mm512_sub_epi16(in, _mm512_set1_epi16(0xE0)), _mm512_set1_epi16(0x10));
    uint32_t nx_cont = _mm512_cmpeq_epi16_mask(_mm512_and_si512(nx, c0), x80);
    uint32_t nx2_cont = _mm512_cmpeq_epi16_mask(_mm512_and_si512(nx2, c0), x80);
    uint64_t follow = uint64_t(lead2 | lead3) << 1 | uint64_t(lead3) << 2;
    uint32_t bad = ~(ascii | cont | lead2 | lead3) & valid;
    bad |= cont & ~(uint32_t(follow) | carry);
    bad |= ((lead2 | lead3) & ~nx_cont) | (lead3 & ~nx2_cont);
    // Overlong three-byte forms (E0 below A0) and surrogates (ED from A0 up).
    bad |= _mm512_cmpeq_epi16_mask(in, _mm512_set1_epi16(0xE0)) & _mm512_cmplt_epu16_mask(nx, _mm512_set1_epi16(0xA0));
    bad |= _mm512_cmpeq_epi16_mask(in, _mm512_set1_epi16(0xED)) & _mm512_cmpge_epu16_mask(nx, _mm512_set1_epi16(0xA0));
    if (bad) {
      *stop = p + std::min<size_t>(left, 32);
      zr = z;
      return p + __builtin_popcount(carry);
    }
    __m512i v2 = _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(in, _mm512_set1_epi16(0x1F)), 6),
                                 _mm512_and_si512(nx, x3f));
    __m512i v3 = _mm512_or_si512(_mm512_slli_epi16(in, 12),
                                 _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(nx, x3f), 6),
                                                 _mm512_and_si512(nx2, x3f)));
    __m512i cp = _mm512_mask_mov_epi16(_mm512_mask_mov_epi16(in, lead2, v2), lead3, v3);
    uint32_t keep = ~cont & valid;
    if constexpr (ENDINGS) {
      uint32_t cr = _mm512_cmpeq_epi16_mask(in, _mm512_set1_epi16(13));
      uint32_t crlf = cr & _mm512_cmpeq_epi16_mask(nx, lf);
      uint32_t to_lf = (cr & ~crlf) | _mm512_cmpeq_epi16_mask(in, _mm512_set1_epi16(11)) |
                       _mm512_cmpeq_epi16_mask(in, _mm512_set1_epi16(12)) |
                       (lead2 & _mm512_cmpeq_epi16_mask(cp, _mm512_set1_epi16(0x85))) |
                       (lead3 & _mm512_cmpeq_epi16_mask(_mm512_or_si512(cp, _mm512_set1_epi16(1)),
                                                        _mm512_set1_epi16(0x2029)));
      cp = _mm512_mask_mov_epi16(cp, to_lf, lf);
      keep &= ~crlf;
    }
    __m512i out = _mm512_maskz_compress_epi16(keep, cp);
    uint32_t k = uint32_t(__builtin_popcount(keep));
    if constexpr (sizeof(T) == 1) {
      _mm512_mask_cvtepi16_storeu_epi8(z, low(k), out);
    } else if constexpr (sizeof(T) == 2) {
      _mm512_mask_storeu_epi16(z, low(k), out);
    } else {
      // (The zero-masked forms: GCC takes the plain ones' undefined filler for an uninitialised read.)
      _mm512_mask_storeu_epi32(z, __mmask16(low(k)), _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xFF, out, 0)));
      if (k > 16)
        _mm512_mask_storeu_epi32(z + 16, __mmask16(low(k - 16)),
                                 _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xFF, out, 1)));
    }
    z += k;
    carry = uint32_t(follow >> 32);
    p += std::min<size_t>(left, 32);
  }
  zr = z;
  return end;
}

// Whether the AVX-512 decoder above is in use.
static bool use_avx512() { return use_vector_unit() && vector_unit >= 2; }
#else
static bool use_vector_unit() { return false; }
void text_use_vector_unit(bool) {}
void text_use_vector_level(int) {}
int text_vector_best() { return 0; }
static NarrowResult narrow_in_place_blocks(uint8_t*, size_t, size_t, size_t, const TextFill&, bool, size_t*, size_t*,
                                           LineEnding*) {
  return NARROW_UNTRIED;
}
static bool layout_utf8_blocks(const uint8_t*, size_t, bool, bool, TextLayout*) { return false; }
static const uint8_t* narrow_utf8_run(const uint8_t* p, const uint8_t*, uint8_t*&, const uint8_t*) {
  return p;
}

template <class T, bool ENDINGS>
static const uint8_t* utf8_run_avx512(const uint8_t* p, const uint8_t*, T*&, const uint8_t** stop) {
  *stop = p;
  return p;
}
static bool use_avx512() { return false; }
#endif

template <TextEncoding E, class T>
static void store_vector_in(const uint8_t* p, size_t n, T* z, size_t room) {
  const uint8_t* end = p + n;
  T* const z0 = z;
  [[maybe_unused]] const bool wide_vec = E == TE_UTF8 && use_avx512();
  [[maybe_unused]] const bool vec = E == TE_UTF8 && sizeof(T) == 1 && use_vector_unit() && !wide_vec;
  [[maybe_unused]] const uint8_t* stop = p;   // the wide decoder's next try
  (void)room;
  while (p < end) {
    if constexpr (E == TE_UTF8) {
      if (wide_vec && p >= stop) {
        p = utf8_run_avx512<T, true>(p, end, z, &stop);
        if (p == end) break;
      }
    }
    if constexpr (E == TE_UTF8 && sizeof(T) == 1) {
      if (vec) {
        uint8_t* zz = reinterpret_cast<uint8_t*>(z);
        p = narrow_utf8_run(p, end, zz, reinterpret_cast<uint8_t*>(z0 + room));
        z = reinterpret_cast<T*>(zz);
        if (p == end) break;
      }
    }
    if constexpr (E == TE_UTF8 || E == TE_ASCII || E == TE_WIN1252) {
      const uint8_t* q = plain_run(p, end);
      if constexpr (sizeof(T) == 1) {
        std::memmove(z, p, size_t(q - p));
        z += q - p;
      } else {
        for (const uint8_t* r = p; r < q; r++) *z++ = T(*r);
      }
      if (q != p) {
        p = q;
        if (p == end) break;
      }
    }
    uint32_t cp = next_cp<E>(p, end);
    if (!is_line_end(cp)) {
      *z++ = T(cp);
      continue;
    }
    if (cp == CP_CR && p < end) {
      const uint8_t* q = p;
      if (next_cp<E>(q, end) == CP_LF) p = q;
    }
    *z++ = T(CP_LF);
  }
  // Every LF written ends a line; text after the last one gains its own.
  if (z != z0 && z[-1] != T(CP_LF)) *z++ = T(CP_LF);
}

template <TextEncoding E, class T>
static void store_line_in(const uint8_t* p, const TextLine& line, T* z) {
  const uint8_t* q = p + line.begin;
  const uint8_t* end = p + line.end;
  if constexpr (E == TE_UTF8) {
    if (use_avx512()) {
      const uint8_t* stop = q;
      while (q < end) {
        if (q >= stop) {
          q = utf8_run_avx512<T, false>(q, end, z, &stop);
          if (q == end) break;
        }
        *z++ = T(next_cp<E>(q, end));
      }
      return;
    }
  }
  if constexpr (E == TE_UTF8 && sizeof(T) == 1) {
    if (use_vector_unit()) {
      uint8_t* zz = reinterpret_cast<uint8_t*>(z);
      q = narrow_utf8_run(q, end, zz, zz + line.chars);
      z = reinterpret_cast<T*>(zz);
    }
  }
  while (q < end) *z++ = T(next_cp<E>(q, end));
}

template <TextEncoding E>
static void store_vector_w(const uint8_t* p, size_t n, void* out, int width, size_t room) {
  if (width == 1) return store_vector_in<E>(p, n, static_cast<uint8_t*>(out), room);
  if (width == 2) return store_vector_in<E>(p, n, static_cast<uint16_t*>(out), room);
  store_vector_in<E>(p, n, static_cast<uint32_t*>(out), room);
}

template <TextEncoding E>
static void store_line_w(const uint8_t* p, const TextLine& line, void* out, int width) {
  if (width == 1) return store_line_in<E>(p, line, static_cast<uint8_t*>(out));
  if (width == 2) return store_line_in<E>(p, line, static_cast<uint16_t*>(out));
  store_line_in<E>(p, line, static_cast<uint32_t*>(out));
}

struct DecodeRoutines {
  bool (*layout)(const uint8_t*, size_t, bool, TextLayout*);
  void (*vector)(const uint8_t*, size_t, void*, int, size_t);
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
  if (e == TE_UTF8 && use_vector_unit()) {
    if (layout_utf8_blocks(p, n, false, want_lines, out)) return true;
    out->lines.clear();   // ill-formed bytes: kept, character by character
  }
  return decode_table[e].layout(p, n, want_lines, out);
}

bool text_layout_proving(const uint8_t* p, size_t n, bool want_lines, TextLayout* out) {
  out->lines.clear();
  if (use_vector_unit()) return layout_utf8_blocks(p, n, true, want_lines, out);
  return layout_in<TE_UTF8, true>(p, n, want_lines, out);
}

void text_store_vector(TextEncoding e, const uint8_t* p, size_t n, void* out, int width, size_t chars) {
  decode_table[e].vector(p, n, out, width, chars);
}

NarrowResult text_utf8_narrow(uint8_t* buf, size_t from, size_t have, size_t cap, const TextFill& fill, bool prove,
                              size_t* got, size_t* chars, LineEnding* ending) {
  if (!use_vector_unit()) return NARROW_UNTRIED;
  return narrow_in_place_blocks(buf, from, have, cap, fill, prove, got, chars, ending);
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
