#include "numread.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

static std::string utf8(const std::u32string& s) {
  std::string o;
  for (char32_t c : s) {
    if (c < 0x80) {
      o.push_back(char(c));
    } else if (c < 0x800) {
      o.push_back(char(0xC0 | c >> 6));
      o.push_back(char(0x80 | (c & 63)));
    } else {
      o.push_back(char(0xE0 | c >> 12));
      o.push_back(char(0x80 | (c >> 6 & 63)));
      o.push_back(char(0x80 | (c & 63)));
    }
  }
  return o;
}

static NumRead read_text(const std::u32string& s, ElType want = float64, size_t pos = 0,
                         const NumSyntax& syn = numread_apl_syntax) {
  return numread_read(s.data(), s.size(), pos, syn, want);
}

// The decimal result as the library prints it (sign, digits, exponent).
static std::string dec_text(const NumRead& r) {
  BID_UINT128 d;
  std::memcpy(&d, r.dec, 16);
  BID_UINT128 b = bid_dpd_to_bid128(d);
  char buf[64];
  _IDEC_flags flags = 0;
  bid128_to_string(buf, b, &flags);
  return buf;
}

TEST(NumRead, AcceptsTheAplForms) {
  struct Case {
    std::u32string text;
    double re, im;
    bool complex;
    uint32_t consumed;
  } cases[] = {
      {U"¯2.5E¯3", -0.0025, 0, false, 7},
      {U"3J4", 3, 4, true, 3},
      {U"3j¯4.5e1", 3, -45, true, 8},
      {U"¯1.5E2J2E¯1", -150, 0.2, true, 11},
      {U"42", 42, 0, false, 2},
      {U".5", 0.5, 0, false, 2},
      {U"¯.25", -0.25, 0, false, 4},
      {U"5.", 5, 0, false, 2},
      {U"1.E2", 100, 0, false, 4},
      {U"1e5", 1e5, 0, false, 3},
      {U"0.000123", 0.000123, 0, false, 8},
      {U"007", 7, 0, false, 3},
      {U"0E¯400", 0, 0, false, 6},      // zero is never an underflow
      // Where the number ends: the rest is left for the caller.
      {U"1E", 1, 0, false, 1},
      {U"1E¯", 1, 0, false, 1},
      {U"1Ex", 1, 0, false, 1},
      {U"3J", 3, 0, false, 1},
      {U"3J¯", 3, 0, false, 1},
      {U"3JE", 3, 0, false, 1},
      {U"1.2.3", 1.2, 0, false, 3},
      {U"12 34", 12, 0, false, 2},
      {U"2¯3", 2, 0, false, 1},
      {U"1,000", 1, 0, false, 1},       // no group separators in APL text
      {U"1E2E3", 100, 0, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    NumRead r = read_text(c.text);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_EQ(r.complex, c.complex);
    EXPECT_DOUBLE_EQ(r.re, c.re);
    EXPECT_DOUBLE_EQ(r.im, c.im);
    EXPECT_FALSE(r.range_error);
  }
}

TEST(NumRead, RejectsWhatIsNoNumber) {
  const char32_t* texts[] = {U"-2", U"¯", U".", U"¯.", U"E5", U"J4", U"x1", U" 1", U"", U"¯¯1", U".E1"};
  for (const char32_t* t : texts) {
    std::u32string s(t);
    EXPECT_EQ(read_text(s).consumed, 0u) << utf8(s);
  }
}

TEST(NumRead, StartsAtThePositionGiven) {
  std::u32string s = U"+¯7 8";
  NumRead r = read_text(s, float64, 1);
  EXPECT_EQ(r.consumed, 2u);
  EXPECT_EQ(r.re, -7);
  // The reader never looks past len, even where the text goes on.
  NumRead cut = numread_read(s.data(), 2, 1, numread_apl_syntax, float64);
  EXPECT_EQ(cut.consumed, 0u);
  std::u32string e = U"12E5";
  NumRead ce = numread_read(e.data(), 3, 0, numread_apl_syntax, float64);
  EXPECT_EQ(ce.consumed, 2u);
  EXPECT_EQ(ce.re, 12);
}

TEST(NumRead, Float64IsCorrectlyRounded) {
  struct Case {
    std::u32string text;
    double want;
  } cases[] = {
      {U"0.1", 0.1},
      {U"1.7976931348623157E308", std::numeric_limits<double>::max()},
      {U"2.2250738585072014E¯308", std::numeric_limits<double>::min()},
      {U"4.9406564584124654E¯324", std::numeric_limits<double>::denorm_min()},
      {U"2.4703282292062328E¯324", std::numeric_limits<double>::denorm_min()},   // just above half: rounds up
      // Halfway between 1 and the next double, then a hair above: ties to even, then up.
      {U"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {U"1.00000000000000011102230246251565404236316680908203126", std::nextafter(1.0, 2.0)},
      {U"9007199254740993", 9007199254740992.0},
      {U"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    NumRead r = read_text(c.text);
    EXPECT_EQ(r.consumed, c.text.size());
    EXPECT_EQ(r.re, c.want);
    EXPECT_FALSE(r.range_error);
  }
}

TEST(NumRead, ReportsRangeErrors) {
  struct Case {
    std::u32string text;
    ElType want;
    bool overflow;
  } cases[] = {
      {U"1E309", float64, true},
      {U"¯1E309", float64, true},
      {U"1.7976931348623159E308", float64, true},   // rounds to infinity
      {U"1E¯400", float64, false},
      {U"2.4703282292062327E¯324", float64, false},  // just below half the smallest: zero
      {U"1E99999999999999999999", float64, true},
      {U"1E¯99999999999999999999", float64, false},
      {U"1E6145", decf_dpd, true},
      {U"1E¯6177", decf_dpd, false},
      {U"1E400J1", float64, true},                  // either part of a complex number
      {U"1J1E¯400", float64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    NumRead r = read_text(c.text, c.want);
    EXPECT_EQ(r.consumed, c.text.size());
    EXPECT_TRUE(r.range_error);
    EXPECT_EQ(r.overflow, c.overflow);
  }
  EXPECT_TRUE(std::isinf(read_text(U"¯1E309").re));
  EXPECT_LT(read_text(U"¯1E309").re, 0);
}

TEST(NumRead, ReadsDecimals) {
  struct Case {
    std::u32string text;
    std::string want;   // the library's own rendering
  } cases[] = {
      {U"1E400", "+1E+400"},
      {U"¯2.5E¯3", "-25E-4"},
      {U"0.1", "+1E-1"},
      {U"1234567890123456789012345678901234", "+1234567890123456789012345678901234E+0"},
      {U"1.234567890123456789012345678901234", "+1234567890123456789012345678901234E-33"},
      // 35 digits: rounded to 34, half to even.
      {U"12345678901234567890123456789012345", "+1234567890123456789012345678901234E+1"},
      {U"12345678901234567890123456789012355", "+1234567890123456789012345678901236E+1"},
      // A tie broken by a digit far to the right rounds up.
      {U"12345678901234567890123456789012345000000000001", "+1234567890123456789012345678901235E+13"},
      {U"9.999999999999999999999999999999999E6144", "+9999999999999999999999999999999999E+6111"},
      {U"1E¯6176", "+1E-6176"},
      {U"0", "+0E+0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    NumRead r = read_text(c.text, decf_dpd);
    EXPECT_EQ(r.consumed, c.text.size());
    EXPECT_FALSE(r.range_error);
    EXPECT_EQ(dec_text(r), c.want);
    EXPECT_EQ(r.re, 0);
  }
  // A complex number is read in float64 whatever is wanted.
  NumRead z = read_text(U"1J2", decf_dpd);
  EXPECT_TRUE(z.complex);
  EXPECT_EQ(z.re, 1);
  EXPECT_EQ(z.im, 2);
}

TEST(NumRead, FollowsAnotherSyntaxRecord) {
  // A record for plain text: '-' negative, ',' decimal point, '.' and '_'
  // grouping digits, 'D' exponent, 'i' complex.
  NumSyntax syn{{U'-'}, {U','}, {U'D'}, {U'i'}, {U'.', U'_'}};
  struct Case {
    std::u32string text;
    double re, im;
    uint32_t consumed;
  } cases[] = {
      {U"-1.234,5", -1234.5, 0, 8},
      {U"1_000D-2", 10, 0, 8},
      {U"2i-3", 2, -3, 4},
      {U"1..2", 1, 0, 1},        // a separator stands between two digits only
      {U"1.", 1, 0, 1},
      {U",5", 0.5, 0, 2},
      {U"¯1", 0, 0, 0},
      {U"1E5", 1, 0, 1},
      {U"5,0,1", 5, 0, 3},       // a second point ends the number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf8(c.text));
    NumRead r = read_text(c.text, float64, 0, syn);
    EXPECT_EQ(r.consumed, c.consumed);
    EXPECT_DOUBLE_EQ(r.re, c.re);
    EXPECT_DOUBLE_EQ(r.im, c.im);
  }
}
