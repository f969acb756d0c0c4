// numread: reading numbers from text.
//
// The inverse of numeric display. The tokeniser reads numeric constants with
// it, ⎕VFI and ⎕FMT's O qualifier read numeric text with it. The reader
// signals nothing: it says how many characters made a number and whether the
// value fell outside the wanted type's range, and its caller decides.
//
// The form read, with the roles taken from a syntax record:
//   number   := real [ complex-marker real ]
//   real     := [ negative ] mantissa [ exponent-marker [ negative ] digits ]
//   mantissa := digits [ point [ digits ] ]  |  point digits
// Group separators are skipped where they stand between two digits of the
// mantissa. An exponent marker counts only when a digit, or a negative sign
// and a digit, follow it; otherwise the number ends before the marker (so
// "1E" reads 1 and leaves "E"). Likewise a complex marker counts only when a
// real follows it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "pocket.h"

// The characters accepted in each role; each list ends at its first 0.
struct NumSyntax {
  char32_t negative[4];
  char32_t point[4];
  char32_t exponent[4];
  char32_t complex[4];
  char32_t group[4];     // skipped between mantissa digits; empty in APL text
};

// APL text: ¯ as the negative sign, ".", E or e, J or j, no group separators.
extern const NumSyntax numread_apl_syntax;

struct NumRead {
  double re;                        // float64 result, or the real part of a complex one
  double im;                        // imaginary part (0 unless complex)
  alignas(16) unsigned char dec[16];  // decf_dpd result: DPD, low 64 bits first
  uint32_t consumed;                // characters that made the number; 0: none starts here
  bool complex;                     // a complex marker was read
  bool range_error;                 // the value overflowed or underflowed the wanted type
  bool overflow;                    // with range_error: overflow (true) or underflow (false)
};

// Reads the number that starts at text[pos] (text holds len characters; the
// reader never looks at text[len]). want is float64 or decf_dpd. A complex
// number is always read as two float64 parts, whatever is wanted; for
// decf_dpd the value is in dec and re/im are left 0.
//
// Range: overflow when the correctly rounded value is infinite; underflow when
// the digits are not all zero but the rounded value is zero. Subnormal
// float64 values are read as they are, without a range error. On a range
// error the value is still the rounded one (an infinity or a zero).
NumRead numread_read(const char32_t* text, size_t len, size_t pos, const NumSyntax& syntax,
                     ElType want);
