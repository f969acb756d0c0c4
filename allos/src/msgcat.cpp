/*
 * Builds the message catalogue at compile time from msgcat.def and answers lookups, formatting,
 * help addresses and UTF conversions. The def file is expanded twice, once for message rows and
 * once for category rows. make_slots folds both into a per-slot table of name, first id and count,
 * and static_asserts pin that table down. Lookups index the message rows by id minus one and the
 * slot table by category. msgcat_format_into writes through a bounded Out buffer; msgcat_format
 * retries it with doubled buffers, and msgcat_message and msgcat_help_url build on that.
 */
#include "msgcat.h"

#include <array>
#include <vector>

// ================================================================ the tables

struct MessageRow {
  // Slot number of the category the message belongs to, as given by the MESSAGE entry.
  int category;
  // Catalogue text with its placeholders still unfilled.
  const char16_t* text;
};

// First expansion of msgcat.def: CATEGORY expands to nothing, so only messages remain, and row i
// holds message id i + 1.
static constexpr MessageRow message_rows[] = {
#define CATEGORY(slot, name)
#define MESSAGE(slot, text) {slot, text},
#include "msgcat.def"
#undef CATEGORY
#undef MESSAGE
};
// Ties the table to MSGCAT_COUNT, so valid_id accepts exactly the ids that have a row.
static_assert(std::size(message_rows) == MSGCAT_COUNT);

struct CategoryRow {
  int slot;
  const char16_t* name;
};

// Second expansion of msgcat.def: this time only the category entries produce rows.
static constexpr CategoryRow category_rows[] = {
#define CATEGORY(slot, name) {slot, name},
#define MESSAGE(slot, text)
#include "msgcat.def"
#undef CATEGORY
#undef MESSAGE
};

// Messages must stand in category order, each after its category's row:
// the ids count through them.
static constexpr bool rows_in_order() {
  // Message categories may repeat but never decrease, so each category's messages form one
  // contiguous run of ids.
  for (size_t i = 1; i < std::size(message_rows); i++)
    if (message_rows[i].category < message_rows[i - 1].category) return false;
  // Category slots must strictly increase, which also rules out a slot named twice.
  for (size_t i = 1; i < std::size(category_rows); i++)
    if (category_rows[i].slot <= category_rows[i - 1].slot) return false;
  // Slots 0 and MSGCAT_SLOTS - 1 must stay free of categories.
  for (const CategoryRow& c : category_rows)
    if (c.slot <= 0 || c.slot >= MSGCAT_SLOTS - 1) return false;
  return true;
}
// A misordered msgcat.def fails the build instead of producing wrong ids.
static_assert(rows_in_order());

struct Slot {
  const char16_t* name;
  int first;   // id of the first message
  // Number of messages in the slot; 0 for empty slots such as 19, whose first then stays 0.
  int count;
};

// Built in one pass over the message rows. The first row seen for a category sets first to its
// 1-based id. Example: rows 0 to 68 are category 1, giving first 1 and count 69; row 69 is
// category 2, giving first 70.
static constexpr std::array<Slot, MSGCAT_SLOTS> make_slots() {
  std::array<Slot, MSGCAT_SLOTS> t{};
  // Every slot starts with an empty name, so msgcat_category_name returns "" and never null for an
  // unnamed slot.
  for (Slot& s : t) s = {u"", 0, 0};
  for (const CategoryRow& c : category_rows) t[c.slot].name = c.name;
  for (size_t i = 0; i < std::size(message_rows); i++) {
    Slot& s = t[message_rows[i].category];
    if (s.count++ == 0) s.first = static_cast<int>(i) + 1;
  }
  return t;
}
static constexpr std::array<Slot, MSGCAT_SLOTS> slots = make_slots();
// These asserts fix the catalogue's id ranges. Slot 1 covers ids 1 to 69, slot 2 starts at 70,
// slot 19 is empty and slot 29 starts at 516.
static_assert(slots[1].first == 1 && slots[1].count == 69);
static_assert(slots[2].first == 70 && slots[19].count == 0 && slots[29].first == 516);

// ================================================================ lookup

static bool valid_id(int msgid) { return msgid >= 1 && msgid <= MSGCAT_COUNT; }

// Rows are stored from id 1 upward, hence the index msgid - 1. Out-of-range ids give null, which
// msgcat_format_into reports as FORMAT_FAILED.
const char16_t* msgcat_text(int msgid) { return valid_id(msgid) ? message_rows[msgid - 1].text : nullptr; }

int msgcat_category(int msgid) { return valid_id(msgid) ? message_rows[msgid - 1].category : 0; }

int msgcat_enx(int msgid) {
  if (!valid_id(msgid)) return 0;
  // Position within the category, counted from 1. Example: id 70 lies in slot 2, whose first is
  // 70, giving ENX 1.
  return msgid - slots[message_rows[msgid - 1].category].first + 1;
}

const char16_t* msgcat_category_name(int slot) {
  return slot >= 0 && slot < MSGCAT_SLOTS ? slots[slot].name : u"";
}
int msgcat_first_id(int slot) { return slot >= 0 && slot < MSGCAT_SLOTS ? slots[slot].first : 0; }
int msgcat_count(int slot) { return slot >= 0 && slot < MSGCAT_SLOTS ? slots[slot].count : 0; }

// ================================================================ formatting
//
// The formatter writes into a buffer of fixed size and says when it ran out
// of room; the caller then tries again with twice the room. A directive
// takes the next argument; it must be of the directive's kind.

namespace {
// Counts every character even after the buffer is full, so n ends as the full text length and room
// records whether anything was dropped.
struct Out {
  char16_t* p;
  size_t cap;
  size_t n = 0;
  bool room = true;
  void put(char16_t c) {
    if (n + 1 < cap) p[n] = c;   // the last place is the terminator's
    else room = false;
    n++;
  }
  void put(std::u16string_view s) {
    for (char16_t c : s) put(c);
  }
};
}  // namespace

// Digits are collected least significant first and written out reversed. The do-while writes "0"
// for zero. 24 places hold the 20 decimal digits of the largest uint64_t.
static void put_unsigned(Out& o, uint64_t v, unsigned base) {
  char16_t digits[24];
  int k = 0;
  do {
    unsigned d = static_cast<unsigned>(v % base);
    digits[k++] = static_cast<char16_t>(d < 10 ? u'0' + d : u'a' + d - 10);
    v /= base;
  } while (v);
  while (k) o.put(digits[--k]);
}

// Reads the format once, taking arguments in order. Arguments left over are not an error. A bad
// directive returns FORMAT_FAILED at once, even when room has already run out.
FormatStatus msgcat_format_into(char16_t* out, size_t capacity, const char16_t* fmt,
                                const ErrorArg* args, size_t nargs, size_t* len) {
  // A null format, as msgcat_text returns for an unknown id, is a failure and not an empty text.
  if (!fmt) return FORMAT_FAILED;
  Out o{out, capacity};
  size_t next = 0;
  for (const char16_t* f = fmt; *f; f++) {
    if (*f != u'%') {
      o.put(*f);
      continue;
    }
    // After this step f may point at the terminator; conv is then 0 and is rejected, so a trailing
    // "%" or "%l" fails instead of running past the end.
    f++;
    if (*f == u'%') {
      o.put(u'%');
      continue;
    }
    bool is_long = *f == u'l';
    if (is_long) f++;
    char16_t conv = *f;
    if (conv != u's' && conv != u'i' && conv != u'd' && conv != u'u' && conv != u'x')
      return FORMAT_FAILED;
    // Only the long form %ls names a text argument.
    if (conv == u's' && !is_long) return FORMAT_FAILED;   // %s is narrow text: not in the catalogue
    if (next >= nargs) return FORMAT_FAILED;
    const ErrorArg& a = args[next++];
    // The argument's kind must match the directive: a text for %ls, a number for every other
    // directive.
    if (a.is_text != (conv == u's')) return FORMAT_FAILED;
    switch (conv) {
      case u's': o.put(a.text); break;
      case u'i':
      case u'd':
        if (a.number < 0) {
          o.put(u'-');
          // The negation is done in unsigned arithmetic so that the most negative int64_t also
          // works. -9223372036854775808 becomes 2^63, which prints correctly.
          put_unsigned(o, 0 - static_cast<uint64_t>(a.number), 10);
        } else {
          put_unsigned(o, static_cast<uint64_t>(a.number), 10);
        }
        break;
      case u'u': put_unsigned(o, static_cast<uint64_t>(a.number), 10); break;
      case u'x': put_unsigned(o, static_cast<uint64_t>(a.number), 16); break;
    }
  }
  // With capacity 0 nothing was ever refused when the format is empty, yet there is no place for
  // the terminator.
  if (!o.room || capacity == 0) return FORMAT_NO_ROOM;
  // Reached only with room left, so n < capacity and the terminator fits.
  out[o.n] = 0;
  if (len) *len = o.n;
  return FORMAT_OK;
}

// Far beyond any message; a formatter that keeps asking for more is broken.
constexpr size_t FORMAT_LIMIT = size_t(1) << 28;

std::optional<std::u16string> msgcat_format(const char16_t* fmt, const ErrorArg* args, size_t nargs,
                                            size_t initial) {
  // An initial size of 0 is raised to 1 so that doubling can grow it.
  std::vector<char16_t> buf(initial ? initial : 1);
  for (;;) {
    size_t n = 0;
    switch (msgcat_format_into(buf.data(), buf.size(), fmt, args, nargs, &n)) {
      case FORMAT_OK: return std::u16string(buf.data(), n);
      case FORMAT_FAILED: return std::nullopt;
      case FORMAT_NO_ROOM:
        // Sizes go 256, 512, … until the text and its terminator fit. Example: 10005 places need
        // 16384.
        if (buf.size() >= FORMAT_LIMIT) return std::nullopt;
        // The old contents are discarded because the next attempt formats from the start.
        buf.assign(buf.size() * 2, 0);
        break;
    }
  }
}

const char16_t* const MSGCAT_FORMAT_FAILED = u"An error occurred retrieving the error message.";

std::u16string msgcat_message(int msgid, const ErrorArg* args, size_t nargs) {
  // Id 0 means no detail. Any other invalid id reaches the formatter with a null text and gets the
  // failure text.
  if (msgid == 0) return u"";
  std::optional<std::u16string> t = msgcat_format(msgcat_text(msgid), args, nargs);
  return t ? *t : std::u16string(MSGCAT_FORMAT_FAILED);
}

// ================================================================ help address

// No public help site yet: the address is reserved so that it can't point
// anywhere by accident.
const char* const MSGCAT_HELP_HOST = "https://help.velmor.invalid/";
const char* const MSGCAT_VERSION = "15.0";

static bool url_keeps(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
}

// Uses msgcat_enx both to reject ids and to give the last path segment.
std::u16string msgcat_help_url(int msgid) {
  int enx = msgcat_enx(msgid);
  if (enx == 0) return u"";
  std::u16string u = msgcat_utf16(MSGCAT_HELP_HOST);
  u += u"dmx/";
  u += msgcat_utf16(MSGCAT_VERSION);
  u += u"/";
  static const char16_t hex[] = u"0123456789ABCDEF";
  // Escaped byte by byte of the name's UTF-8 form.
  for (unsigned char b : msgcat_utf8(msgcat_category_name(msgcat_category(msgid)))) {
    if (b == ' ') continue;
    // Only ASCII letters and digits pass as they are. Any byte of a multi-byte UTF-8 sequence is
    // escaped.
    if (url_keeps(b)) {
      u += static_cast<char16_t>(b);
    } else {
      u += u'%';
      u += hex[b >> 4];
      u += hex[b & 15];
    }
  }
  ErrorArg a[] = {enx};
  // The format holds one %d and its one numeric argument, which is why the result is dereferenced
  // without a check.
  u += *msgcat_format(u"/%d", a, 1);
  return u;
}

// ================================================================ text

std::string msgcat_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  // A high surrogate followed by a low one is combined into one code point. Example: D83D DE00
  // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
  for (size_t i = 0; i < s.size(); i++) {
    char32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      i++;
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string msgcat_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    // The lead byte sets the sequence length: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3 and
    // 11110xxx 4. A continuation byte or 0xF8 and above gives 0, which is invalid.
    int n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    // The whole sequence must lie inside the input. Each following byte must have the form
    // 10xxxxxx and adds six bits.
    bool ok = n != 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; k++) {
      unsigned char t = s[i + k];
      if ((t & 0xC0) != 0x80) ok = false;
      c = c << 6 | (t & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not characters.
    static const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // least[n] is the smallest value a sequence of n bytes may encode. Example: C0 AF decodes to
    // 0x2F, below 0x80, so it is rejected as overlong.
    if (ok && (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) ok = false;
    // On any error only the first byte is replaced and skipped. Each following byte is then tried
    // as a lead byte, so C0 AF becomes two U+FFFD.
    if (!ok) {
      out += u'\uFFFD';
      i++;
      continue;
    }
    // Code points above the BMP are split into a high and a low surrogate from the 20 bits of c -
    // 0x10000.
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}
