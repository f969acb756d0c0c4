/*
 * Exercises the catalogue end to end. Each category's id range and ENX are checked at both ends,
 * and selected texts are compared exactly. The formatter's directives, failures and buffer
 * doubling are tested, along with help address escaping and the UTF-8 and UTF-16 converters.
 * Results are compared as UTF-8 through the u8 helpers.
 */
#include "msgcat.h"

#include <gtest/gtest.h>

#include <string>

static std::string u8(const std::u16string& s) { return msgcat_utf8(s); }
// A null text, as returned for invalid ids, becomes the marker "(null)" instead of being passed to
// msgcat_utf8.
static std::string u8(const char16_t* s) { return s ? msgcat_utf8(s) : std::string("(null)"); }

// ================================================================ ids, categories, ENX

TEST(Msgcat, IdsCountThroughTheCategoriesInOrder) {
  // slot, name, first id, last id: the catalogue's ranges.
  struct Range { int slot; const char* name; int first, last; } ranges[] = {
      {1, "General", 1, 69}, {2, "Gui", 70, 80}, {3, "Numeric conversion", 81, 90},
      {4, "Internal", 91, 95}, {5, ".NET interface", 96, 101},
      {6, "Object oriented programming", 102, 103}, {7, "Core to aplcore conversion", 104, 115},
      {8, "XML conversion", 116, 159}, {9, "Search Replace", 160, 197},
      {10, "Component file system", 198, 301}, {11, "Native files", 302, 355},
      {12, "Name association", 356, 360}, {13, "File mapping", 361, 370}, {14, "OLE", 371, 380},
      {15, "Data exchange", 381, 393}, {16, "Profiling", 394, 395},
      {17, "Data compression", 396, 406}, {18, "Isolates and futures", 407, 410},
      {20, "Word expansion", 411, 419}, {21, "Data binding", 420, 424},
      {22, "External workspace", 425, 442}, {23, "Development environment", 443, 443},
      {24, "JSON conversion", 444, 468}, {25, "Compiler", 469, 470}, {26, "Load and save", 471, 513},
      {27, "Remote development", 514, 514}, {28, "Externalise data", 515, 515},
      {29, "Source Code Files", 516, 520}};
  // Checking both the first and the last id of each range catches a shift anywhere in msgcat.def,
  // since the ids are counted through every category.
  for (const Range& r : ranges) {
    EXPECT_EQ(u8(msgcat_category_name(r.slot)), r.name) << "slot " << r.slot;
    EXPECT_EQ(msgcat_first_id(r.slot), r.first) << r.name;
    EXPECT_EQ(msgcat_count(r.slot), r.last - r.first + 1) << r.name;
    for (int id : {r.first, r.last}) {
      EXPECT_EQ(msgcat_category(id), r.slot) << "id " << id;
      EXPECT_EQ(msgcat_enx(id), id - r.first + 1) << "id " << id;
    }
  }
  // Slot 19 takes no ids; the slots at both ends are empty.
  EXPECT_EQ(u8(msgcat_category_name(19)), "unused");
  EXPECT_EQ(msgcat_count(19), 0);
  // Slots 31 and -1 lie outside the table and must behave like the empty end slots.
  for (int slot : {0, 30, 31, -1}) {
    EXPECT_EQ(u8(msgcat_category_name(slot)), "") << slot;
    EXPECT_EQ(msgcat_count(slot), 0) << slot;
  }
}

TEST(Msgcat, MessagesByIdWithTheirExactText) {
  struct Case { int id; const char* text; } cases[] = {
      {1, "Divide by zero"},
      {2, "Invalid use of variant%ls"},
      {9, "Invalid error number for signal"},
      {10, "Unexpected name in signalled ⎕DMX specification"},
      {23, "The function requires a left argument"},
      {36, "Unicode character ⎕UCS %lu has no equivalent in Classic (not in ⎕AVU)"},
      {62, "Operation cannot be completed with an \"external\" call on the stack"},
      {69, "The program could not be created"},
      {70, "%ls%ls"},
      {91, "\"%ls\" is false"},
      {97, "A .NET exception has occurred. Check ⎕EXCEPTION for details"},
      {182, "Non-Unicode interpreter: invalid character \\x{%x} in result"},
      {301, "Component length miscalculation"},
      {355, "NEL line ending (133) not supported by the selected file encoding"},
      {410, "isolate function %ls does not exist or is not valid"},
      {411, "Left argument is not NOCMD or SHOWERR or UNDEF"},
      {514, "Disabled in this environment"},
      {520, "The prefix \"file://\" was expected"},
  };
  // Texts are compared with their placeholders still unfilled.
  for (const Case& c : cases) EXPECT_EQ(u8(msgcat_text(c.id)), c.text) << "id " << c.id;
  // 521 is one past MSGCAT_COUNT.
  for (int id : {0, -1, 521}) {
    EXPECT_EQ(msgcat_text(id), nullptr) << id;
    EXPECT_EQ(msgcat_category(id), 0) << id;
    EXPECT_EQ(msgcat_enx(id), 0) << id;
  }
}

// ================================================================ formatting

TEST(Msgcat, FormatsEveryDirective) {
  // The case with the most negative int64_t checks that negation does not overflow.
  struct Case { const char16_t* fmt; std::vector<ErrorArg> args; const char* want; } cases[] = {
      {u"%ls not supported", {u"⎕SM"}, "⎕SM not supported"},
      {u"%ls%ls", {u"a", u"bc"}, "abc"},
      {u"offset %d: %ls", {-12, u"x"}, "offset -12: x"},
      {u"%i", {int64_t(-9223372036854775807LL - 1)}, "-9223372036854775808"},
      {u"%u %lu", {7, uint64_t(4294967296ull)}, "7 4294967296"},
      {u"\\x{%x}", {0x2395}, "\\x{2395}"},
      {u"100%% %i", {0}, "100% 0"},
      {u"no directives", {}, "no directives"},
      {u"", {}, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::u16string> t = msgcat_format(c.fmt, c.args.data(), c.args.size());
    ASSERT_TRUE(t.has_value()) << u8(c.fmt);
    EXPECT_EQ(u8(*t), c.want) << u8(c.fmt);
  }
}

TEST(Msgcat, FormattingFailsOnBadDirectivesAndArguments) {
  // "50%" ends with a cut-off directive, which the formatter must reject without reading past the
  // terminator.
  struct Case { const char16_t* fmt; std::vector<ErrorArg> args; } cases[] = {
      {u"%ls", {}},            // missing argument
      {u"%i %i", {1}},         // the second is missing
      {u"%i", {u"text"}},      // a text for a number
      {u"%ls", {5}},           // a number for a text
      {u"%s", {u"narrow"}},    // narrow text: not this formatter's
      {u"%q", {1}},            // unknown directive
      {u"50%", {}},            // directive cut off
  };
  for (const Case& c : cases)
    EXPECT_FALSE(msgcat_format(c.fmt, c.args.data(), c.args.size()).has_value()) << u8(c.fmt);
  // The Message property says so instead.
  EXPECT_EQ(u8(msgcat_message(2, nullptr, 0)), "An error occurred retrieving the error message.");
  ErrorArg ok[] = {u": bad option"};
  EXPECT_EQ(u8(msgcat_message(2, ok, 1)), "Invalid use of variant: bad option");
  EXPECT_EQ(u8(msgcat_message(0, nullptr, 0)), "");
}

TEST(Msgcat, TooSmallABufferIsDoubledUntilTheMessageFits) {
  // The buffer must hold the text and its terminator.
  char16_t buf[8];
  size_t n = 0;
  ErrorArg a[] = {u"abcdef"};
  // "abcdef!" is 7 characters. A capacity of 7 leaves no place for the terminator, while 8 just
  // fits.
  EXPECT_EQ(msgcat_format_into(buf, 7, u"%ls!", a, 1, &n), FORMAT_NO_ROOM);
  EXPECT_EQ(msgcat_format_into(buf, 8, u"%ls!", a, 1, &n), FORMAT_OK);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(std::u16string(buf), u"abcdef!");
  // Capacity 0 reports no room even though the format is empty.
  EXPECT_EQ(msgcat_format_into(buf, 0, u"", nullptr, 0, &n), FORMAT_NO_ROOM);
  // A failure is reported as such, whatever the room.
  EXPECT_EQ(msgcat_format_into(buf, 1, u"%i", nullptr, 0, &n), FORMAT_FAILED);

  // From one character up, and far beyond the first buffer.
  std::u16string long_text(10000, u'x');
  long_text += u"⍝end";
  ErrorArg big[] = {long_text};
  // Starting sizes 1, 3 and 256 all double past the 10005 places the text needs. Example: from 3
  // the size reaches 12288.
  for (size_t initial : {size_t(1), size_t(3), MSGCAT_BUFFER}) {
    // Passes only if message 37's text is exactly one %ls, so that the output equals the argument.
    std::optional<std::u16string> t = msgcat_format(msgcat_text(37), big, 1, initial);
    ASSERT_TRUE(t.has_value()) << initial;
    EXPECT_EQ(*t, long_text) << initial;
  }
  ErrorArg arg[] = {u"⎕WC"};
  // The result must not depend on the starting buffer size.
  EXPECT_EQ(msgcat_format(msgcat_text(4), arg, 1, 1), msgcat_format(msgcat_text(4), arg, 1));
}

// ================================================================ help address

TEST(Msgcat, HelpUrlEscapesTheCategoryName) {
  std::string host = MSGCAT_HELP_HOST;
  // The expected paths show blanks dropped, '.' escaped as %2E and the ENX as the last segment.
  struct Case { int id; const char* path; } cases[] = {
      {23, "dmx/15.0/General/23"},
      {96, "dmx/15.0/%2ENETinterface/1"},            // "." escaped
      {104, "dmx/15.0/Coretoaplcoreconversion/1"},   // blanks dropped
      {520, "dmx/15.0/SourceCodeFiles/5"},
      {514, "dmx/15.0/Remotedevelopment/1"},
  };
  for (const Case& c : cases) EXPECT_EQ(u8(msgcat_help_url(c.id)), host + c.path) << c.id;
  EXPECT_EQ(u8(msgcat_help_url(0)), "");
  // 600 is beyond MSGCAT_COUNT, so the ENX is 0 and the address is empty.
  EXPECT_EQ(u8(msgcat_help_url(600)), "");
}

// ================================================================ text

TEST(Msgcat, Utf8AndUtf16RoundTrip) {
  // The string mixes 1-, 2-, 3- and 4-byte UTF-8 characters, the last one needing a surrogate
  // pair.
  std::u16string s = u"⎕DMX a\u00e9 \U0001F600";
  EXPECT_EQ(msgcat_utf16(msgcat_utf8(s)), s);
  EXPECT_EQ(msgcat_utf8(s), "⎕DMX a\xc3\xa9 \xf0\x9f\x98\x80");
  // Broken input becomes U+FFFD, one per bad byte; nothing is dropped silently.
  EXPECT_EQ(msgcat_utf16("a\xff" "b"), u"a\uFFFDb");
  EXPECT_EQ(msgcat_utf16("\xc0\xaf"), u"\uFFFD\uFFFD");   // overlong
  // E2 announces three bytes but only two follow, so each byte becomes U+FFFD.
  EXPECT_EQ(msgcat_utf16("\xe2\x8e"), u"\uFFFD\uFFFD");   // cut short
  EXPECT_EQ(msgcat_utf8(std::u16string(1, char16_t(0xD800))), "\xef\xbf\xbd");
}
