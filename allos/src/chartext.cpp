/*
 * Converts between the interpreter's character arrays and host text. It reads code points out of a
 * character array of any width, builds the narrowest character vector or a nested list of them,
 * and decodes and encodes UTF-8.
 */
#include "chartext.h"

#include <cstring>

#include "memory3.h"
#include "narrow.h"
#include "pockutil.h"

// A null pointer gives false.
bool chartext_is(Pocket* p) { return p && is_array(p) && (eltype_desc[eltype_of(p)].flags & EF_CHAR); }

std::u32string chartext_read(Pocket* p) {
  uint32_t n = count_of(p);
  std::u32string s(n, 0);
  const void* d = data_of(p);
  // The width class picks the unit size; any class other than 1 or 2 is read as 4-byte units.
  switch (eltype_desc[eltype_of(p)].width_class) {
    case 1:
      for (uint32_t i = 0; i < n; i++) s[i] = static_cast<const uint8_t*>(d)[i];
      break;
    case 2:
      for (uint32_t i = 0; i < n; i++) s[i] = static_cast<const uint16_t*>(d)[i];
      break;
    default:
      std::memcpy(s.data(), d, size_t(n) * 4);
      break;
  }
  return s;
}

Pocket* chartext_vector(std::u32string_view s) {
  char32_t top = 0;
  for (char32_t c : s) top = c > top ? c : top;
  // The type is the narrowest that holds the largest code point: U"aé" (0xE9) gives wchar8 and
  // U"€" (0x20AC) gives wchar16. An empty text gives wchar8.
  ElType t = top < 0x100 ? wchar8 : top < 0x10000 ? wchar16 : wchar32;
  uint32_t n = uint32_t(s.size());
  Pocket* z = new_vector(t, n);
  void* d = data_of(z);
  if (t == wchar8)
    for (uint32_t i = 0; i < n; i++) static_cast<uint8_t*>(d)[i] = uint8_t(s[i]);
  else if (t == wchar16)
    for (uint32_t i = 0; i < n; i++) static_cast<uint16_t*>(d)[i] = uint16_t(s[i]);
  else
    std::memcpy(d, s.data(), size_t(n) * 4);
  // TW_NARROWED is set on the type word because the type was already chosen as the narrowest
  // above.
  z->type |= TW_NARROWED;
  return z;
}

Pocket* chartext_list(const std::vector<std::u32string>& texts) {
  uint32_t n = uint32_t(texts.size());
  // z stays in a LocalRoot while chartext_vector allocates each item; give() hands it back at the
  // end.
  LocalRoot z(nested_zeros(1, &n), true);
  // With no texts, the single prototype slot is filled with an empty character vector.
  if (n == 0) nested_put(z.p(), 0, chartext_vector(U""));
  for (uint32_t i = 0; i < n; i++) nested_put(z.p(), i, chartext_vector(texts[i]));
  return z.give();
}

std::u32string chartext_from_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    uint8_t b = uint8_t(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      i++;
      continue;
    }
    // Lead byte to sequence length. 0xC0 and 0xC1, which could only start overlong forms, and
    // continuation bytes 0x80..0xBF give 0.
    int len = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // Bytes 0xF5..0xFF fail the first test and fall to b >= 0xE0, which gives them 3; this resets
    // them to 0.
    if (b >= 0xF5) len = 0;
    char32_t c = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
    // A sequence cut off by the end of the text fails here.
    bool ok = len && i + len <= n;
    for (int k = 1; ok && k < len; k++) {
      uint8_t t = uint8_t(s[i + k]);
      if ((t & 0xC0) != 0x80) ok = false;
      c = c << 6 | (t & 0x3F);
    }
    // Overlong 3-byte forms, surrogates, and 4-byte forms below 0x10000 or above 0x10FFFF fail.
    // Example: F4 90 80 80 builds 0x110000 and is rejected.
    if (ok && ((len == 3 && (c < 0x800 || (c >= 0xD800 && c < 0xE000))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))))
      ok = false;
    // A failure emits one U+FFFD and skips only the lead byte, so each following continuation byte
    // yields its own U+FFFD: a trailing E2 82 gives two.
    if (!ok) {
      out.push_back(0xFFFD);
      i++;
      continue;
    }
    out.push_back(c);
    i += size_t(len);
  }
  return out;
}

std::string chartext_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | c >> 6));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | c >> 12));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18 & 7)));
      out.push_back(char(0x80 | (c >> 12 & 0x3F)));
      out.push_back(char(0x80 | (c >> 6 & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}
