#include "numread.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>

// The decimal library is used as narrow.cpp uses it: arguments by value, the
// rounding mode and the status flags passed on every call.
#define DECIMAL_CALL_BY_REFERENCE 0
#define DECIMAL_GLOBAL_ROUNDING 0
#define DECIMAL_GLOBAL_EXCEPTION_FLAGS 0
#include <bid_conf.h>
#include <bid_functions.h>

const NumSyntax numread_apl_syntax = {
    {U'¯'}, {U'.'}, {U'E', U'e'}, {U'J', U'j'}, {},
};

static bool role_has(const char32_t (&list)[4], char32_t c) {
  for (char32_t r : list) {
    if (r == 0) return false;
    if (r == c) return true;
  }
  return false;
}

static bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// ---------------------------------------------------------------- scanning

// One real number taken apart: its sign, every mantissa digit with the point
// dropped, and the power of ten that scales those digits as an integer.
// Most numbers have few digits: the first SHORT_DIGITS of them are kept as
// an integer, and the text of the digits is made only for a longer number.
struct Real {
  bool negative;
  bool nonzero;        // some digit is not 0
  uint32_t kept;       // digits kept (leading zeros dropped)
  uint64_t mant;       // their value while kept <= SHORT_DIGITS
  std::string digits;  // ASCII, every kept digit, once kept > SHORT_DIGITS
  int64_t exp10;
};
constexpr uint32_t SHORT_DIGITS = 19;

// The kept digits as text.
static std::string real_digits(const Real& r) {
  if (r.kept > SHORT_DIGITS) return r.digits;
  return r.kept ? std::to_string(r.mant) : std::string();
}

// Exponents are saturated well beyond both types' ranges, so that a long
// exponent cannot overflow while the result (infinity or zero) stays right.
constexpr int64_t EXP_LIMIT = 1000000000;

namespace {
struct Scanner {
  const char32_t* text;
  size_t len;
  const NumSyntax& syn;

  // Mantissa digits from q, with group separators skipped between two
  // digits; returns the position after the last digit.
  size_t digits(size_t q, Real& r, int64_t& count) const {
    while (q < len) {
      char32_t c = text[q];
      if (is_digit(c)) {
        if (c != U'0') r.nonzero = true;
        if (r.nonzero) {
          if (r.kept < SHORT_DIGITS) {
            r.mant = r.mant * 10 + (c - U'0');
          } else {
            if (r.kept == SHORT_DIGITS) r.digits = std::to_string(r.mant);
            r.digits.push_back(static_cast<char>(c));
          }
          r.kept++;
        }
        count++;
        q++;
      } else if (count && role_has(syn.group, c) && q + 1 < len && is_digit(text[q + 1])) {
        q++;
      } else {
        break;
      }
    }
    return q;
  }

  // A real at p; returns its end, or p when none starts there.
  size_t real(size_t p, Real& r) const {
    r.negative = r.nonzero = false;
    r.kept = 0;
    r.mant = 0;
    r.digits.clear();
    r.exp10 = 0;
    size_t q = p;
    if (q < len && role_has(syn.negative, text[q])) {
      r.negative = true;
      q++;
    }
    int64_t whole = 0, frac = 0;
    q = digits(q, r, whole);
    if (q < len && role_has(syn.point, text[q])) {
      if (whole == 0 && !(q + 1 < len && is_digit(text[q + 1]))) return p;
      q = digits(q + 1, r, frac);
    }
    if (whole + frac == 0) return p;
    // The digits kept read as an integer (leading zeros change nothing), so
    // every fraction digit scales it down by ten.
    r.exp10 = -frac;
    if (q < len && role_has(syn.exponent, text[q])) {
      size_t e = q + 1;
      bool eneg = false;
      if (e < len && role_has(syn.negative, text[e])) {
        eneg = true;
        e++;
      }
      if (e < len && is_digit(text[e])) {
        int64_t x = 0;
        while (e < len && is_digit(text[e])) {
          if (x < EXP_LIMIT) x = x * 10 + (text[e] - U'0');
          e++;
        }
        r.exp10 += eneg ? -x : x;
        q = e;
      }
    }
    if (r.exp10 > EXP_LIMIT) r.exp10 = EXP_LIMIT;
    if (r.exp10 < -EXP_LIMIT) r.exp10 = -EXP_LIMIT;
    return q;
  }
};
}  // namespace

// ---------------------------------------------------------------- conversion

// The form both conversions read: [-]digits e exponent, in ASCII.
static std::string c_form(const Real& r, const std::string& digits, int64_t exp10) {
  std::string s;
  s.reserve(digits.size() + 16);
  if (r.negative) s.push_back('-');
  s += digits.empty() ? std::string("0") : digits;
  s.push_back('e');
  s += std::to_string(exp10);
  return s;
}

static locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Powers of ten that a float64 holds exactly.
static constexpr double EXACT_TEN[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Correctly rounded; the range is judged from the result.
static double to_float64(const Real& r, NumRead& out) {
  // At most 15 digits and a power of ten up to 22 either way: the digits and
  // the power are both exact as float64, so one multiplication or division
  // rounds the value correctly, as the library would, and nothing overflows.
  if (r.kept <= 15 && r.exp10 >= -22 && r.exp10 <= 22) {
    double d = double(r.mant);
    d = r.exp10 < 0 ? d / EXACT_TEN[-r.exp10] : d * EXACT_TEN[r.exp10];
    return r.negative ? -d : d;
  }
  std::string s = c_form(r, real_digits(r), r.exp10);
  double d = strtod_l(s.c_str(), nullptr, c_locale());
  if (std::isinf(d)) {
    out.range_error = true;
    out.overflow = true;
  } else if (d == 0 && r.nonzero) {
    out.range_error = true;
  }
  return d;
}

// 34 digits fit a decf_dpd; 35 digits and a sticky digit standing for the
// rest round exactly as all of them would.
static void to_decimal(const Real& r, NumRead& out) {
  std::string digits = real_digits(r);
  int64_t exp10 = r.exp10;
  if (digits.size() > 36) {
    bool rest = digits.find_first_not_of('0', 35) != std::string::npos;
    exp10 += static_cast<int64_t>(digits.size()) - 36;
    digits.resize(35);
    digits.push_back(rest ? '1' : '0');
  }
  // Far outside the decimal range the outcome is the same infinity or zero;
  // keep the exponent within what the library reads.
  if (exp10 > 20000) exp10 = 20000;
  if (exp10 < -20000) exp10 = -20000;
  std::string s = c_form(r, digits, exp10);
  _IDEC_flags flags = 0;
  BID_UINT128 b = bid128_from_string(s.data(), BID_ROUNDING_TO_NEAREST, &flags);
  if (bid128_isInf(b)) {
    out.range_error = true;
    out.overflow = true;
  } else if (bid128_isZero(b) && r.nonzero) {
    out.range_error = true;
  }
  BID_UINT128 d = bid_to_dpd128(b);
  std::memcpy(out.dec, &d, 16);
}

// ---------------------------------------------------------------- reading

NumRead numread_read(const char32_t* text, size_t len, size_t pos, const NumSyntax& syntax,
                     ElType want) {
  NumRead out{};
  if (pos >= len) return out;
  Scanner sc{text, len, syntax};
  Real re, im;
  size_t end = sc.real(pos, re);
  if (end == pos) return out;
  if (end < len && role_has(syntax.complex, text[end])) {
    size_t end2 = sc.real(end + 1, im);
    if (end2 != end + 1) {
      out.complex = true;
      out.re = to_float64(re, out);
      out.im = to_float64(im, out);
      out.consumed = static_cast<uint32_t>(end2 - pos);
      return out;
    }
  }
  if (want == decf_dpd)
    to_decimal(re, out);
  else
    out.re = to_float64(re, out);
  out.consumed = static_cast<uint32_t>(end - pos);
  return out;
}
