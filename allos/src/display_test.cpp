// The display engine: arrays built here, their display lines compared to the
// character, trailing blanks included. Every test starts from a clear
// workspace and leaves no counted pocket behind.
#include "display.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "error.h"
#include "memory1.h"
#include "memory2.h"
#include "memory3.h"
#include "pockutil.h"

// The Intel decimal library's settings must come before its headers: with these three at zero its
// functions take and return values and get the rounding mode and a pointer to the exception flags
// as arguments, which is the form the call in dpd_of uses.
#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

namespace {

// SetUp gives each test an empty workspace. TearDown removes any display hook so that a later test
// again sees no hook; ObjectsThroughTheHook expects NONCE ERROR before it installs one.
struct Display : testing::Test {
  void SetUp() override { clear_workspace(); }
  void TearDown() override { display_object_hook = nullptr; }
};

using Lines = std::vector<std::string>;
using Shape = std::vector<uint32_t>;

// An array maker: builds a fresh array (count 1) when called. Nested arrays
// call their items' makers one at a time, storing each item before the next
// allocation, so nothing is held outside the workspace's roots.
using Make = std::function<Pocket*()>;

// The product of the axis lengths: an empty shape (a scalar) gives 1, and any zero axis gives 0.
uint32_t count_of_shape(const Shape& s) {
  uint32_t n = 1;
  for (uint32_t x : s) n *= x;
  return n;
}

// The rank comes from the number of axes and the element count from their product; the axis
// lengths are then copied into the new pocket's shape.
Pocket* new_shaped(ElType t, const Shape& s) {
  Pocket* p = new_array(t, uint32_t(s.size()), count_of_shape(s));
  for (size_t i = 0; i < s.size(); i++) shape_of(p)[i] = s[i];
  return p;
}

// The values are captured by copy, so the maker can be called again and builds a fresh pocket each
// time. v is written element by element in the width of t.
Make ints(ElType t, const Shape& s, std::vector<int64_t> v) {
  return [=] {
    Pocket* p = new_shaped(t, s);
    char* d = static_cast<char*>(data_of(p));
    for (size_t i = 0; i < v.size(); i++) {
      switch (t) {
        // Booleans are packed one bit per element, so they are stored by index with bit_set rather
        // than by byte offset.
        case boolean: bit_set(d, uint32_t(i), v[i] != 0); break;
        case int8: d[i] = static_cast<char>(v[i]); break;
        case int16: { int16_t x = int16_t(v[i]); std::memcpy(d + 2 * i, &x, 2); break; }
        case int32: { int32_t x = int32_t(v[i]); std::memcpy(d + 4 * i, &x, 4); break; }
        case int64: std::memcpy(d + 8 * i, &v[i], 8); break;
        // ADD_FAILURE marks the test failed but goes on, so the pocket is still returned and
        // released by its caller.
        default: ADD_FAILURE() << "not an integer type";
      }
    }
    return p;
  };
}
// iv is an int32 vector as long as v; is is an int32 scalar, an empty shape with one value.
Make iv(std::vector<int64_t> v) { return ints(int32, {uint32_t(v.size())}, v); }
Make is(int64_t v) { return ints(int32, {}, {v}); }

// 1 .. n (origin 1) in the given shape.
Make iota(const Shape& s, int64_t from = 1) {
  // For example iota({2,2,3}, 8) holds 8 through 19, the values that RanksAndPlanes shows in two
  // planes.
  std::vector<int64_t> v(count_of_shape(s));
  for (size_t i = 0; i < v.size(); i++) v[i] = from + int64_t(i);
  return ints(int32, s, v);
}

Make fl(const Shape& s, std::vector<double> v) {
  return [=] {
    Pocket* p = new_shaped(float64, s);
    // memcpy is skipped for an empty v, whose data() may be null, as in the fl({2, 0}, {}) cases.
    if (!v.empty()) std::memcpy(data_of(p), v.data(), 8 * v.size());
    return p;
  };
}
Make fv(std::vector<double> v) { return fl({uint32_t(v.size())}, v); }
Make fs(double x) { return fl({}, {x}); }

// Each complex element takes 16 bytes, the real part in the first eight and the imaginary part in
// the next eight.
Make cx(const Shape& s, std::vector<std::pair<double, double>> v) {
  return [=] {
    Pocket* p = new_shaped(cmpx, s);
    char* d = static_cast<char*>(data_of(p));
    for (size_t i = 0; i < v.size(); i++) {
      std::memcpy(d + 16 * i, &v[i].first, 8);
      std::memcpy(d + 16 * i + 8, &v[i].second, 8);
    }
    return p;
  };
}

// Parses the text into a BID128 rounded to nearest, re-encodes it as DPD and returns its 16 bytes
// as a decf_dpd element stores them. The exception flags are ignored; const_cast only meets the
// library's non-const parameter.
std::array<unsigned char, 16> dpd_of(const char* text) {
  _IDEC_flags f = 0;
  BID_UINT128 b = bid128_from_string(const_cast<char*>(text), BID_ROUNDING_TO_NEAREST, &f);
  BID_UINT128 d = bid_to_dpd128(b);
  std::array<unsigned char, 16> r;
  std::memcpy(r.data(), &d, 16);
  return r;
}

// All strings are converted before the pocket is allocated; afterwards each element is a plain
// 16-byte copy.
Make dec(const Shape& s, std::vector<const char*> v) {
  return [=] {
    std::vector<std::array<unsigned char, 16>> bytes;
    for (const char* t : v) bytes.push_back(dpd_of(t));
    Pocket* p = new_shaped(decf_dpd, s);
    char* d = static_cast<char*>(data_of(p));
    for (size_t i = 0; i < v.size(); i++) std::memcpy(d + 16 * i, bytes[i].data(), 16);
    return p;
  };
}

// Characters from a UTF-32 literal, in the given type (char8 stores the
// ⎕AV index, here the low byte).
Make chars(const Shape& s, std::u32string v, ElType t = wchar32) {
  // wchar16 keeps only the low 16 bits of each code point; every type other than wchar16 and
  // wchar32 (char8, wchar8) stores the low byte.
  return [=] {
    Pocket* p = new_shaped(t, s);
    char* d = static_cast<char*>(data_of(p));
    for (size_t i = 0; i < v.size(); i++) {
      uint32_t c = v[i];
      if (t == wchar16) {
        uint16_t h = uint16_t(c);
        std::memcpy(d + 2 * i, &h, 2);
      } else if (t == wchar32) {
        std::memcpy(d + 4 * i, &c, 4);
      } else {
        d[i] = char(c);
      }
    }
    return p;
  };
}
Make cv(std::u32string v, ElType t = wchar32) { return chars({uint32_t(v.size())}, v, t); }
Make cs(char32_t c) { return chars({}, std::u32string(1, c)); }

Make nest(const Shape& s, std::vector<Make> items) {
  return [=] {
    // The new nested array is held by a LocalRoot while the item makers run, so it stays reachable
    // if one of their allocations moves or collects pockets; each item goes into its slot before
    // the next maker is called, and give() hands over the array with count 1.
    LocalRoot z(new_shaped(nested, s), true);
    for (size_t i = 0; i < items.size(); i++) {
      Pocket* item = items[i]();
      slots_of(z.p())[i] = addr_of(item);
    }
    return z.give();
  };
}
Make nv(std::vector<Make> items) { return nest({uint32_t(items.size())}, items); }
Make enclose(Make m) { return nest({}, {m}); }

// Only ⎕PP and ⎕PW are set; fr stays 645 and avu stays null, so char8 index i is shown as code
// point i.
DisplayOptions opts(int pp = 10, int pw = 76) {
  DisplayOptions o;
  o.pp = pp;
  o.pw = pw;
  return o;
}

// The array lives under a LocalRoot for the call, since display_lines only borrows it; it is
// released when the root goes out of scope.
Lines lines_of(const Make& m, const DisplayOptions& o = opts()) {
  LocalRoot a(m(), true);
  return display_lines(a.p(), o);
}

// Returns the error number of the AplError that f throws, or 0 when f returns normally; other
// exceptions pass through.
int error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AplError& e) {
    return e.en;
  }
  return 0;
}

struct Case {
  const char* what;
  Make make;
  Lines want;
  DisplayOptions o = opts();
};

void check_cases(const std::vector<Case>& cases) {
  // EXPECT rather than ASSERT, so every case runs and each failure names its case through what.
  for (const Case& c : cases) EXPECT_EQ(lines_of(c.make, c.o), c.want) << c.what;
}

// ---------------------------------------------------------------- element types

TEST_F(Display, EveryElementType) {
  check_cases({
      {"packed boolean", ints(boolean, {3}, {1, 0, 1}), {"1 0 1"}},
      {"boolean over a byte boundary", ints(boolean, {10}, {1, 1, 0, 0, 1, 0, 1, 1, 0, 1}),
       {"1 1 0 0 1 0 1 1 0 1"}},
      {"int8 with negatives", ints(int8, {4}, {5, -12, 0, 127}), {"5 ¯12 0 127"}},
      {"int16", ints(int16, {2}, {-300, 3000}), {"¯300 3000"}},
      {"int32", ints(int32, {2}, {70000, -2147483647 - 1}), {"70000 ¯2147483648"}},
      {"int64 beyond ⎕PP", ints(int64, {2}, {123456789012, -9223372036854775807 - 1}),
       {"123456789012 ¯9223372036854775808"}},
      {"float64", fv({0.5, -2.5, 7}), {"0.5 ¯2.5 7"}},
      {"cmpx", cx({4}, {{3, 4}, {3.5, -1}, {0, -0.25}, {-2, 0}}), {"3J4 3.5J¯1 0J¯0.25 ¯2"}},
      {"decf_dpd", dec({4}, {"1.25", "-0.1", "100", "1.50"}), {"1.25 ¯0.1 100 1.5"}},
      {"wchar8", cv(U"abc", wchar8), {"abc"}},
      {"wchar16", cv(U"⍴⍳x", wchar16), {"⍴⍳x"}},
      {"wchar32 beyond the BMP", cv(U"a𝔸b"), {"a𝔸b"}},
      {"code points that UTF-8 cannot carry show as U+FFFD",
       cv(std::u32string{U'x', char32_t(0xD800), char32_t(0x110000), U'¯'}), {"x\uFFFD\uFFFD¯"}},
      {"scalars", is(-42), {"¯42"}},
      {"a long int8 vector of digits", ints(int8, {500}, std::vector<int64_t>(500, 7)),
       {[] {
         // With ⎕PW 32767 nothing folds, so the whole vector is one line of 500 sevens joined by
         // single blanks.
         std::string s = "7";
         for (int i = 1; i < 500; i++) s += " 7";
         return s;
       }()},
       opts(10, 32767)},
      {"a long int8 vector with wider values", ints(int8, {450}, [] {
         std::vector<int64_t> v(450);
         // The values repeat ¯128, 5, 40 by i mod 3, so 450 values make 150 groups; the expected
         // line is the first group and 149 more.
         for (int i = 0; i < 450; i++) v[i] = i % 3 == 0 ? -128 : i % 3 == 1 ? 5 : 40;
         return v;
       }()),
       {[] {
         std::string s = "¯128 5 40";
         for (int i = 1; i < 150; i++) s += " ¯128 5 40";
         return s;
       }()},
       opts(10, 32767)},
      {"character scalar", cs(U'⍝'), {"⍝"}},
  });
}

TEST_F(Display, Char8GoesThroughAvu) {
  // The table maps every index to itself except 1 (⍳) and 2 (Z), so the element 'q' shows
  // unchanged while indices 1 and 2 are remapped.
  std::vector<int32_t> avu(256);
  for (int i = 0; i < 256; i++) avu[i] = i;
  avu[1] = 0x2373;   // ⍳
  avu[2] = 'Z';
  DisplayOptions o = opts();
  o.avu = avu.data();
  EXPECT_EQ(lines_of(chars({3}, {1, 2, 'q'}, char8), o), Lines{"⍳Zq"});
  // With the default options avu is null, so each char8 index is its own code point.
  EXPECT_EQ(lines_of(chars({2}, {'q', 'r'}, char8)), Lines{"qr"});   // no table: code point = index
}

// ---------------------------------------------------------------- ranks

TEST_F(Display, RanksAndPlanes) {
  check_cases({
      {"matrix of mixed widths", ints(int32, {3, 3}, {1, -20, 3, 400, 5, -6, 7, 8, 1000}),
       {"  1 ¯20    3", "400   5   ¯6", "  7   8 1000"}},
      {"rank 3: one blank line as wide as the display between planes", iota({2, 2, 3}, 8),
       {" 8  9 10", "11 12 13", "        ", "14 15 16", "17 18 19"}},
      {"rank 4: two lines between halves, one between planes", iota({2, 2, 1, 2}),
       {"1 2", "   ", "3 4", "   ", "   ", "5 6", "   ", "7 8"}},
      {"rank 3 of characters", chars({2, 1, 2}, U"abcd"), {"ab", "  ", "cd"}},
      {"an axis of length 1 before the last two", iota({1, 2, 2}), {"1 2", "3 4"}},
      {"rank 5", iota({2, 1, 1, 1, 1}), {"1", " ", " ", " ", "2"}},
  });
}

// ---------------------------------------------------------------- numbers

TEST_F(Display, FloatRenderingUnderPP) {
  // One case: the value, the ⎕PP to render it with, and the expected UTF-8 text; the failure
  // message prints both inputs.
  struct N {
    double x;
    int pp;
    const char* want;
  } cases[] = {
      {1.0 / 3, 10, "0.3333333333"},
      {1.0 / 3, 17, "0.3333333333333333"},     // the shortest form has 16 digits
      {2.0 / 3, 10, "0.6666666667"},
      {2.0 / 3, 5, "0.66667"},
      {123456.7, 10, "123456.7"},
      {1e10, 10, "1E10"},
      {1e9, 10, "1000000000"},
      {3e9, 10, "3000000000"},          // integral, beyond 32 bits, 10 digits: plain
      {123456789012.0, 10, "1.23456789E11"},
      {1e20, 10, "1E20"},
      {1e20, 17, "1E20"},
      {0.000001, 10, "0.000001"},
      {0.0000015, 10, "0.0000015"},
      {1e-7, 10, "1E¯7"},
      {-1.5e-7, 10, "¯1.5E¯7"},
      {-2.5, 10, "¯2.5"},
      {-0.0, 10, "0"},
      {0.125, 2, "0.12"},               // an exact half: the binary value rounds to even
      {0.375, 2, "0.38"},
      {2.675, 3, "2.67"},               // the shortest form ends in 5, the binary value lies below
      {0.15, 1, "0.1"},
      {1.5, 1, "2"},
      {0.1234567, 3, "0.123"},
      {0.99999999999, 10, "1"},         // rounding carries through the nines
      {9.9999999999e-3, 10, "0.01"},
      {99999.7, 5, "1E5"},              // the carry pushes the point beyond ⎕PP
      {1234.5, 3, "1.23E3"},            // the column is exponential from 1E3 up
      {1.7976931348623157e308, 10, "1.797693135E308"},
      {5e-324, 17, "5E¯324"},
      {0.1, 17, "0.1"},
      {0.1 + 0.2, 17, "0.30000000000000004"},
      {-1e100, 10, "¯1E100"},
      {2147483647.0, 10, "2147483647"},
      {-2147483648.0, 10, "¯2147483648"},
      {1e15 + 0.5, 17, "1000000000000000.5"},
      {12.5, 40, "12.5"},               // ⎕PP beyond 17 acts as 17 for float64
  };
  for (const N& c : cases) EXPECT_EQ(number_text(c.x, c.pp), c.want) << c.x << " at ⎕PP " << c.pp;
}

TEST_F(Display, DigitsForFormat) {
  NumberDigits d;
  // 0.125 at ⎕PP 2 gives digits 12 with exp 0, since 0.12 = 0.12 × 10^0.
  number_digits(0.125, 2, &d);
  EXPECT_EQ(std::string(d.d, d.count), "12");
  EXPECT_EQ(d.exp, 0);
  // 1234 = 0.1234 × 10^4, so exp is 4; the sign goes to negative and not into the digits.
  number_digits(-1234.0, 10, &d);
  EXPECT_EQ(std::string(d.d, d.count), "1234");
  EXPECT_EQ(d.exp, 4);
  EXPECT_TRUE(d.negative);
  number_digits(0.0, 10, &d);
  EXPECT_EQ(std::string(d.d, d.count), "0");
  EXPECT_FALSE(d.negative);
  // The trailing zero of 0.000123450 is dropped: 0.00012345 = 0.12345 × 10^¯3, so the digits are
  // 12345 and exp is ¯3.
  auto x = dpd_of("-0.000123450");
  number_digits_decf(x.data(), 34, &d);
  EXPECT_EQ(std::string(d.d, d.count), "12345");
  EXPECT_EQ(d.exp, -3);
  EXPECT_TRUE(d.negative);
  // Cutting 12345 to four digits meets an exact half; half-even keeps 1234 because its last digit,
  // 4, is even.
  number_digits_decf(x.data(), 4, &d);   // half-even on exact decimal digits
  EXPECT_EQ(std::string(d.d, d.count), "1234");
}

// The digits of a float64 at ⎕PP 17 are its shortest digits that read back
// as it, whichever way they are found: short decimals (the common case, found
// by scaling) and everything else must agree with the shortest conversion.
TEST_F(Display, ShortestDigitsAgreeWithConversion) {
  // std::to_chars with scientific format and no precision writes the shortest digits that read
  // back as the value. Removing the point and trailing zeros gives the digit string, and the
  // exponent is one more than the scientific one because NumberDigits puts the point before the
  // first digit: 1.5e2 is 0.15 × 10^3, exp 3.
  auto shortest = [](double x, std::string* digits, int* exp) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    for (size_t i = 0; i < e; i++)
      if (s[i] != '.') digits->push_back(s[i]);
    while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
    *exp = std::stoi(s.substr(e + 1)) + 1;
  };
  std::vector<double> xs = {1e-6, 9.99999e-7, 1e-7, 0.1, 0.2, 0.3, 0.1 + 0.2, 1.0 / 3, 2.0 / 3, 123456.789,
                            999999999.999, 1125899906842623.0, 1125899906842624.0, 1125899906842625.0,
                            112589990684262.4, 4503599627370497.0, 9007199254740993.0, 1e15 + 0.5,
                            0.000123, 5e-324, 1.7976931348623157e308, 100, 1200, 7e22, 0.5, 2.5e-6,
                            0.1234567890123456, 98765.43210987654, 1e16, 1e17, 123e10};
  // A fixed seed for the xorshift steps below, so every run checks the same numbers.
  uint64_t seed = 88172645463325252ull;
  auto next = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; i++) {
    // Short decimals of every length and scale, and raw bit patterns.
    int places = int(next() % 12), digits = 1 + int(next() % 16);
    // A random value below 10^16 divided by 10^(16−digits) has at most digits digits before its
    // point; truncating it and dividing by 10^places gives a short decimal. For example with
    // digits 3 and places 2, 412.77… truncates to 412 and becomes 4.12.
    double m = double(next() % 10000000000000000ull) / std::pow(10.0, 16 - digits);
    xs.push_back(std::trunc(m) / std::pow(10.0, places));
    uint64_t bits = next();
    double raw;
    std::memcpy(&raw, &bits, 8);
    // Random bit patterns cover every scale; infinities, NaNs and zeros are left out.
    if (std::isfinite(raw) && raw != 0) xs.push_back(raw);
  }
  for (double x : xs) {
    // Zero is skipped here; DigitsForFormat checks its digits separately.
    if (x == 0) continue;
    std::string want;
    int want_exp;
    shortest(x, &want, &want_exp);
    NumberDigits d;
    number_digits(x, 17, &d);
    ASSERT_EQ(std::string(d.d, d.count), want) << x;
    ASSERT_EQ(d.exp, want_exp) << x;
    // Negating x must set the sign flag exactly when x is positive, for the raw negative patterns
    // as well.
    number_digits(-x, 17, &d);
    ASSERT_EQ(d.negative, x > 0) << x;
  }
}

TEST_F(Display, SingleNumberTexts) {
  EXPECT_EQ(number_text_int(-5), "¯5");
  EXPECT_EQ(number_text_int(0), "0");
  EXPECT_EQ(number_text_cmpx(3, -4, 10), "3J¯4");
  // A zero imaginary part shows as the real number alone, with no J.
  EXPECT_EQ(number_text_cmpx(1.0 / 3, 0, 5), "0.33333");
  EXPECT_EQ(number_text_cmpx(-1e-8, 2e10, 10), "¯1E¯8J2E10");
  auto third = dpd_of("0.3333333333333333333333333333333333");
  EXPECT_EQ(number_text_decf(third.data(), 34), "0.3333333333333333333333333333333333");
  EXPECT_EQ(number_text_decf(third.data(), 10), "0.3333333333");
  auto big = dpd_of("12345678901234567890");
  EXPECT_EQ(number_text_decf(big.data(), 34), "1.234567890123456789E19");   // 1E17 and above: exponential
  auto exact = dpd_of("2147483647.000");
  // 2147483647.000 cut to three digits is 215 with exp 10, beyond ⎕PP 3, so it comes out
  // exponential as 2.15E9.
  EXPECT_EQ(number_text_decf(exact.data(), 3), "2.15E9");
  auto half = dpd_of("0.125");
  // The decimal 0.125 is exactly half way at two digits, and half-even on its own digits gives
  // 0.12.
  EXPECT_EQ(number_text_decf(half.data(), 2), "0.12");
  auto tiny = dpd_of("-1E-7");
  EXPECT_EQ(number_text_decf(tiny.data(), 10), "¯1E¯7");
}

TEST_F(Display, ColumnAlignment) {
  // The first column holds 5 and 0.5 and the second ¯8 and 0.125; each column is padded so its
  // points line up, and its integers stand where the integer parts of its fractions stand.
  check_cases({
      {"points align; integers stand under integer parts", fl({2, 2}, {5, -8, 0.5, 0.125}),
       {"5   ¯8    ", "0.5  0.125"}},
      {"each element of a vector is its own column", fv({1, 0.5, 1e-7}), {"1 0.5 1E¯7"}},
      {"an exponential column pads mantissas and aligns the E", fl({2, 1}, {1.5, 1e-7}),
       {"1.5E0 ", "1.0E¯7"}},
      {"exponential column with negatives and zero", fl({3, 1}, {-2.25, 1e12, 0}),
       {"¯2.25E0 ", " 1.00E12", " 0.00E0 "}},
      {"wide fractions in one column", fl({3, 2}, {1.5, 10, 22.125, -3, 0.001, 4}),
       {" 1.5   10", "22.125 ¯3", " 0.001  4"}},
      {"integral floats right-aligned", fl({2, 1}, {-7, 123}), {" ¯7", "123"}},
      {"decimal column", dec({2, 1}, {"1.5", "-20.25"}), {"  1.5 ", "¯20.25"}},
  });
}

TEST_F(Display, ComplexColumns) {
  // Complex columns align the real and the imaginary parts separately, with the J between them in
  // the same position on every row.
  check_cases({
      {"the real fraction is padded with zeros so that the J lines up",
       cx({2, 1}, {{3, 4}, {3.5, -1}}), {"3.0J4 ", "3.5J¯1"}},
      {"a value with a zero imaginary part shows as a real", cx({2, 1}, {{1, 0}, {3.5, 2}}),
       {"1    ", "3.5J2"}},
      {"negative real parts", cx({2, 1}, {{-10, 1}, {2, 2.5}}), {"¯10J1  ", "  2J2.5"}},
      {"vector", cx({3}, {{0, -0.3}, {-2.5, 0}, {1, 0}}), {"0J¯0.3 ¯2.5 1"}},
      {"exponential imaginary parts", cx({2, 1}, {{1, 1e-9}, {2, 0.5}}), {"1J1E¯9", "2J5E¯1"}},
  });
}

// ---------------------------------------------------------------- characters

TEST_F(Display, CharacterArrays) {
  // Code points of line feed, carriage return, backspace and next line, which the character
  // display treats as movements rather than as glyphs.
  const char32_t LF = 10, CR = 13, BS = 8, NEL = 133;
  check_cases({
      {"rows as they stand, trailing blanks kept", chars({2, 3}, U"ab  cd"), {"ab ", " cd"}},
      {"carriage returns start rows at column 0", cv(std::u32string(U"UP") + CR + U"DOWN" + CR + U"X"),
       {"UP  ", "DOWN", "X   "}},
      {"next line acts as a carriage return", cv(std::u32string(U"ab") + NEL + U"c"), {"ab", "c "}},
      {"a line feed keeps the column", cv(std::u32string(U"AB") + LF + U"CD"), {"AB  ", "  CD"}},
      {"backspace: a pair of the overstrike table composes",
       cv(std::u32string(U"x∘") + BS + U"¨y"), {"x⍤y"}},
      {"backspace: the pair in the other order", cv(std::u32string(U"~") + BS + U"∇"), {"⍫"}},
      {"backspace: another character replaces, a blank leaves",
       cv(std::u32string(U"ab") + BS + U"c" + BS + U" "), {"ac"}},
      {"backspace at column 0 stays there", cv(std::u32string(1, BS) + U"q"), {"q"}},
      {"underscore and a capital letter", cv(std::u32string(U"_") + BS + U"Q"), {"Ⓠ"}},
      {"a matrix with control characters: every row starts anew",
       chars({2, 3}, std::u32string(U"a") + LF + U"bcde"), {"a  ", " b ", "cde"}},
  });
  // The overstrike table is searched in either order; a pair it does not hold gives 0.
  EXPECT_EQ(display_overstrike(U'⊥', U'⊤'), U'⌶');
  EXPECT_EQ(display_overstrike(U'a', U'b'), char32_t(0));
}

// ---------------------------------------------------------------- nested arrays

TEST_F(Display, NestedArrays) {
  // Each non-scalar item is a block framed by one blank on either side; simple scalars take no
  // frame.
  check_cases({
      {"a blank before and after every block", nv({iv({5, 6}), iv({7, 8, 9})}), {" 5 6  7 8 9 "}},
      {"character scalars stand side by side, vectors as blocks", nv({cs(U'p'), cv(U"qr"), cs(U's')}),
       {"p qr s"}},
      {"depth 3", nv({cs(U'A'), cv(U"BC"), nv({cv(U"DEF"), cv(U"GHIJ")})}), {"A BC   DEF  GHIJ  "}},
      {"numbers, a block and a character", nv({is(1), iv({2, 3}), fs(4.5), cs(U'x')}), {"1  2 3  4.5 x"}},
      {"a block then a number", nv({iv({2, 3}), is(1)}), {" 2 3  1"}},
      {"an enclosed vector", enclose(iv({1, 2})), {" 1 2 "}},
      {"enclosed twice", enclose(enclose(iv({1, 2}))), {"  1 2  "}},
      {"an empty item is a block of width 0", nv({iv({5, 6, 7}), iv({}), iv({8, 9})}), {" 5 6 7    8 9 "}},
      {"columns as wide as their widest item, items left-aligned",
       nest({2, 2}, {iv({1}), cv(U"ab"), iv({10, 20}), cv(U"c")}), {" 1      ab ", " 10 20  c  "}},
      {"rows as tall as their tallest item, items top-aligned",
       nv({iota({2, 2}), cv(U"xy"), is(7)}), {" 1 2  xy  7", " 3 4       "}},
      {"numeric scalars of a nested column align their points", nest({2, 1}, {fs(1.5), is(100)}),
       {"  1.5", "100  "}},
      {"a nested array of rank 3", nest({2, 1, 1}, {cv(U"ab"), cv(U"cde")}), {" ab  ", "     ", " cde "}},
      {"a nested item of rank 3 keeps its blank line", enclose(iota({2, 1, 2})), {" 1 2 ", "     ", " 3 4 "}},
      {"a simple matrix among characters", nv({cs(U'a'), chars({2, 2}, U"bcde")}), {"a bc ", "  de "}},
  });
}

// ---------------------------------------------------------------- empty arrays

TEST_F(Display, EmptyArrays) {
  // An empty array shows one empty line per row it would have, and none when it has no rows or
  // planes.
  check_cases({
      {"empty numeric vector: one empty line", iv({}), {""}},
      {"empty character vector", cv(U""), {""}},
      {"no rows: nothing", ints(int32, {0, 3}, {}), {}},
      {"rows of no columns: an empty line each", ints(int32, {3, 0}, {}), {"", "", ""}},
      {"rank 3 without columns keeps its separating line", ints(int8, {2, 2, 0}, {}), {"", "", "", "", ""}},
      {"rank 3 without planes", ints(int8, {0, 2, 2}, {}), {}},
      {"empty nested vector", nest({0}, {iv({1, 2})}), {""}},
      {"empty nested matrix without rows", nest({0, 2}, {iv({1})}), {}},
      {"empty float and character matrices", fl({2, 0}, {}), {"", ""}},
  });
}

// ---------------------------------------------------------------- ⎕PW

TEST_F(Display, FoldingAtPW) {
  // v holds 101 to 120 and twice two copies of it, for a 2×20 matrix with equal rows. text is 50
  // letters cycling through a to z, and long_item 50 z's; every continuation piece is indented six
  // blanks.
  std::vector<int64_t> v(20);
  for (int i = 0; i < 20; i++) v[i] = 101 + i;
  std::vector<int64_t> twice(v);
  twice.insert(twice.end(), v.begin(), v.end());
  std::u32string text;
  for (int i = 0; i < 50; i++) text.push_back(U'a' + i % 26);
  std::u32string long_item(50, U'z');
  check_cases({
      {"a numeric vector ends each piece before a blank column", iv(v),
       {"101 102 103 104 105 106 107", "      108 109 110 111 112 113", "      114 115 116 117 118 119",
        "      120"},
       opts(10, 30)},
      {"a matrix gets one empty line between pieces", ints(int32, {2, 20}, twice),
       {"101 102 103 104 105 106 107", "101 102 103 104 105 106 107", "", "      108 109 110 111 112 113",
        "      108 109 110 111 112 113", "", "      114 115 116 117 118 119", "      114 115 116 117 118 119", "",
        "      120", "      120"},
       opts(10, 30)},
      {"a character vector is cut exactly at the width", cv(text),
       {"abcdefghijklmnopqrstuvwxyzabcd", "      efghijklmnopqrstuvwx"}, opts(10, 30)},
      {"rank 3: two empty lines between pieces", iota({2, 1, 8}, 1000),
       {"1000 1001 1002", "              ", "1008 1009 1010", "", "", "      1003 1004",
        "               ", "      1011 1012", "", "", "      1005 1006", "               ", "      1013 1014", "",
        "", "      1007", "          ", "      1015"},
       opts(10, 16)},
      {"no blank column within 43 columns: cut at the width", nv({cv(U"ab"), cv(long_item)}),
       {" ab  " + std::string(45, 'z'), "      " + std::string(5, 'z') + " "}, opts(10, 50)},
      {"exactly ⎕PW wide: one piece", iv({1234, 5678}), {"1234 5678"}, opts(10, 9)},
      {"a blank column just past the width lets the piece fill it", iv({1234, 5678, 9}),
       {"1234 5678", "      9"}, opts(10, 9)},
  });
}

// ---------------------------------------------------------------- ⍕ and ⎕FMT

struct CharResult {
  // The shape, the characters as code points, and the element type of a character result.
  std::vector<uint32_t> shape;
  std::u32string text;
  ElType type;
};

// wchar8 is read one byte per element, wchar16 two, and every other type four bytes.
CharResult char_result(Pocket* z) {
  CharResult r;
  r.type = eltype_of(z);
  for (uint32_t i = 0; i < rank_of(z); i++) r.shape.push_back(shape_of(z)[i]);
  uint32_t n = count_of(z);
  const unsigned char* d = static_cast<const unsigned char*>(data_of(z));
  for (uint32_t i = 0; i < n; i++) {
    uint32_t c = 0;
    if (r.type == wchar8) c = d[i];
    else if (r.type == wchar16) { uint16_t h; std::memcpy(&h, d + 2 * i, 2); c = h; }
    else std::memcpy(&c, d + 4 * i, 4);
    r.text.push_back(char32_t(c));
  }
  return r;
}

TEST_F(Display, FormatFunction) {
  struct F {
    const char* what;
    Make make;
    std::vector<uint32_t> shape;
    std::u32string text;
  } cases[] = {
      {"scalar number: a vector", fs(-0.5), {4}, U"¯0.5"},
      {"matrix keeps its rows", ints(int8, {2, 2}, {1, -10, 100, 2}), {2, 7}, U"  1 ¯10100   2"},
      {"rank 3 keeps its leading axes, without the blank line", iota({2, 1, 2}), {2, 1, 3}, U"1 23 4"},
      {"empty vector", iv({}), {0}, U""},
      {"no rows: no width", ints(int32, {0, 3}, {}), {0, 0}, U""},
      {"rows without columns", fl({2, 0}, {}), {2, 0}, U""},
      {"nested vector on one line: a vector", nv({iv({1, 2}), cs(U'x')}), {6}, U" 1 2 x"},
      {"nested with a tall item: a matrix", nv({iota({2, 1})}), {2, 3}, U" 1  2 "},
      {"booleans", ints(boolean, {3}, {0, 1, 1}), {5}, U"0 1 1"},
  };
  for (const F& c : cases) {
    LocalRoot a(c.make(), true);
    LocalRoot z(format_array(a.p(), opts()), true);
    CharResult r = char_result(z.p());
    EXPECT_EQ(r.shape, c.shape) << c.what;
    EXPECT_TRUE(r.text == c.text) << c.what;
    EXPECT_EQ(r.type, wchar8) << c.what;
    // The result must not carry the TW_FIXED_TYPE bit in its type word.
    EXPECT_FALSE(z.p()->type & TW_FIXED_TYPE) << c.what;
  }
  // A character array is its own result.
  LocalRoot t(cv(U"⍴⍴")(), true);
  LocalRoot z(format_array(t.p(), opts()), true);
  EXPECT_EQ(z.p(), t.p());
  EXPECT_EQ(t.p()->refc, 2u);
  // Wide characters make a wider result type.
  LocalRoot n(nv({cv(U"⍴"), cv(U"𝔸")})(), true);
  LocalRoot zn(format_array(n.p(), opts()), true);
  EXPECT_EQ(eltype_of(zn.p()), wchar32);
  EXPECT_TRUE(char_result(zn.p()).text == U" ⍴  𝔸 ");
}

TEST_F(Display, FormatMatrix) {
  // Three rows for a 2×1×2 array, the middle one the blank line between planes; a vector gives a
  // matrix of one row.
  LocalRoot a(iota({2, 1, 2})(), true);
  LocalRoot z(format_matrix(a.p(), opts()), true);
  CharResult r = char_result(z.p());
  EXPECT_EQ(r.shape, (std::vector<uint32_t>{3, 3}));
  EXPECT_TRUE(r.text == U"1 2   3 4");
  LocalRoot v(iv({7, 8})(), true);
  LocalRoot zv(format_matrix(v.p(), opts()), true);
  EXPECT_EQ(char_result(zv.p()).shape, (std::vector<uint32_t>{1, 3}));
}

// ---------------------------------------------------------------- ⎕VFI

struct Vfi {
  std::vector<int> valid;
  std::vector<double> values;
  ElType value_type;
};

// Builds w, and a when given (otherwise a null root), runs ⎕VFI with the given ⎕FR and reads the
// two items back. The validity may be packed booleans or int8. For complex values the imaginary
// part is kept, and for decimal values only NAN, since the tests check just their type.
Vfi vfi_of(const Make& w, const Make* a = nullptr, int fr = 645) {
  LocalRoot rw(w(), true);
  LocalRoot ra(a ? (*a)() : nullptr, true);
  DisplayOptions o = opts();
  o.fr = fr;
  LocalRoot z(display_vfi(ra.p(), rw.p(), o), true);
  Vfi r;
  EXPECT_EQ(count_of(z.p()), 2u);
  // pk turns the stored slot back into the pocket of each item.
  Pocket* v = pk(slots_of(z.p())[0]);
  Pocket* x = pk(slots_of(z.p())[1]);
  r.value_type = eltype_of(x);
  for (uint32_t i = 0; i < count_of(v); i++) {
    ElType t = eltype_of(v);
    r.valid.push_back(t == boolean ? bit_get(data_of(v), i) : static_cast<int8_t*>(data_of(v))[i]);
    if (r.value_type == float64)
      r.values.push_back(static_cast<double*>(data_of(x))[i]);
    else if (r.value_type == cmpx)
      r.values.push_back(static_cast<double*>(data_of(x))[2 * i + 1]);   // the imaginary part
    else
      r.values.push_back(NAN);
  }
  return r;
}

TEST_F(Display, Vfi) {
  // The fields are 1, 2.5, x, ¯3E2 and 1.5.5; an invalid field has value 0.
  Vfi r = vfi_of(cv(U"  1 2.5 x  ¯3E2 1.5.5 "));
  EXPECT_EQ(r.valid, (std::vector<int>{1, 1, 0, 1, 0}));
  EXPECT_EQ(r.values, (std::vector<double>{1, 2.5, 0, -300, 0}));
  EXPECT_EQ(r.value_type, float64);

  Make comma = cv(U",");
  // With only a comma as separator the fields are 1, the empty field, "2 ", -4 and " 5 6": the
  // empty field is invalid, -4 too because only ¯ is read as minus, and " 5 6" because its blank
  // is not a separator.
  r = vfi_of(cv(U"1,,2 ,-4, 5 6"), &comma);
  EXPECT_EQ(r.valid, (std::vector<int>{1, 0, 1, 0, 0}));
  EXPECT_EQ(r.values, (std::vector<double>{1, 0, 2, 0, 0}));

  Make both = cv(U", ");
  r = vfi_of(cv(U"1, 2 ,,3"), &both);
  EXPECT_EQ(r.valid, (std::vector<int>{1, 1, 0, 1}));

  // Blanks alone hold no field, so both result items are empty.
  r = vfi_of(cv(U"   "));
  EXPECT_TRUE(r.valid.empty());
  // 1E999 is beyond float64 and so invalid, while the other field still reads.
  r = vfi_of(cv(U"1E999 7"));
  EXPECT_EQ(r.valid, (std::vector<int>{0, 1}));
  // One complex field makes the whole values item cmpx; the imaginary parts read back are 4 and 0.
  r = vfi_of(cv(U"3J4 1"));
  EXPECT_EQ(r.value_type, cmpx);
  EXPECT_EQ(r.values, (std::vector<double>{4, 0}));
  // ⎕FR 1287 makes the values decf_dpd.
  r = vfi_of(cv(U"1.5 x"), nullptr, 1287);
  EXPECT_EQ(r.value_type, decf_dpd);
  EXPECT_EQ(r.valid, (std::vector<int>{1, 0}));
  // A character scalar is taken as a one-field text.
  r = vfi_of(cs(U'8'));
  EXPECT_EQ(r.valid, (std::vector<int>{1}));
  EXPECT_EQ(r.values, (std::vector<double>{8}));

  // Numeric text is a DOMAIN ERROR, a matrix a RANK ERROR, and numeric separators a DOMAIN ERROR.
  EXPECT_EQ(error_of([] { vfi_of(iv({1})); }), DOMAIN_ERROR);
  EXPECT_EQ(error_of([] { vfi_of(chars({1, 1}, U"1")); }), RANK_ERROR);
  Make bad = iv({1});
  EXPECT_EQ(error_of([&] { vfi_of(cv(U"1"), &bad); }), DOMAIN_ERROR);
}

// ---------------------------------------------------------------- objects

// A record that is not an array, standing for a namespace reference.
Pocket* new_object() {
  // A bare four-unit record with count 1 and kind KIND_PLAIN11, which the display does not treat
  // as an array.
  Pocket* p = heap_get_space(4);
  p->refc = 1;
  p->type = KIND_PLAIN11;
  return p;
}

// Allocates while it runs, as a real display form may, so that the nested
// display must find its pockets again.
void test_object_hook(Pocket* obj, const DisplayOptions&, std::vector<std::u32string>* lines) {
  EXPECT_EQ(kind_of(obj), uint32_t(KIND_PLAIN11));
  // The vector is rooted so that it survives compact(0), which may move the pockets the display is
  // working on.
  LocalRoot junk(new_vector(int32, 1000), true);
  compact(0);
  lines->push_back(U"#.ns");
}

TEST_F(Display, ObjectsThroughTheHook) {
  Make obj = [] { return new_object(); };
  // Before a hook is installed the object signals NONCE ERROR.
  EXPECT_EQ(error_of([&] { lines_of(obj); }), NONCE_ERROR);
  display_object_hook = test_object_hook;
  EXPECT_EQ(lines_of(obj), Lines{"#.ns"});
  // The object stands both at depth 2 and at depth 3 of a nested vector; the hook's lines are
  // framed as blocks like any other item.
  EXPECT_EQ(lines_of(nv({iv({1, 2}), obj, nv({obj, cv(U"ab")})})), Lines{" 1 2  #.ns   #.ns  ab  "});
}

// ---------------------------------------------------------------- size

TEST_F(Display, LargeMatrixOfIntegers) {
  // Column k holds k, 50+k, ...; every seventh value is negative.
  std::vector<int64_t> v(200 * 50);
  // Values at positions with remainder 3 mod 7 are negated, so negatives appear in many columns.
  for (size_t i = 0; i < v.size(); i++) v[i] = (i % 7 == 3) ? -int64_t(i) : int64_t(i);
  Lines l = lines_of(ints(int32, {200, 50}, v), opts(10, 32767));
  ASSERT_EQ(l.size(), 200u);
  auto code_points = [](const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (const std::string& s : l) EXPECT_EQ(code_points(s), code_points(l[0]));
  // Column widths include the blank before each value, so 0 and 1 stand right-aligned in columns
  // five and six characters wide.
  EXPECT_EQ(l[0].substr(0, 15), "    0     1    ");
  // The last value is at position 9999, which is 3 mod 7, so it shows as ¯9999.
  EXPECT_EQ(l[199].substr(l[199].size() - 7), " ¯9999");   // 9999 = 3 mod 7
}

}  // namespace
